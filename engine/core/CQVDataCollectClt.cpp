/*
 * Sends small records to a collection server over UDP and gathers its answers, driven by one call
 * of SecondProc per second. PutRequest only queues a session; the later steps move it from queued
 * through sent, waiting and receiving to finished and reported, or end it by timeout. Records and
 * answers travel in slices, and a bit mask per session tells which ones have arrived. The
 * sessions, sockets, buffer and clock are shared under the client's lock. A process-wide list
 * finds the client of a context, and its lock is taken before the client's, not after.
 */
#include "CQVDataCollectClt.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>

#include "qvBigEndian.h"
#include "qvDebug.h"
#include "qvOsRandom.h"
#include "qvOsSocket.h"
#include "qvResolve.h"

namespace {

// The one buffer serves both sending and receiving, so it must hold a header and a full slice as
// well as the largest datagram accepted.
constexpr uint32_t kBufSize = 2048;
// The test is "more than", so a session reported at second 10 is removed at 13 at the earliest.
constexpr uint32_t kReportedKeep = 2;   // seconds a reported session stays
constexpr uint32_t kResolveBurst = 4;   // failures before the back-off starts
constexpr uint32_t kReadPerSecond = 64; // datagrams read per second at most

// Bits of m_uWork: which steps SecondProc has to run. With neither set a second costs almost
// nothing.
enum : uint32_t {
    kWorkSessions = 1,
    kWorkReport = 2,
};
// Bits of m_uSockFlags. A failed bit stops further attempts for that family until SockCloseAll
// clears the flags.
enum : uint32_t {
    kSock4Open = 1,
    kSock4Failed = 2,
    kSock6Open = 4,
    kSock6Failed = 8,
};

// The mask with one bit for each slice: 3 slices give 0x7. A record without data still travels as
// one datagram and so counts as one slice. 32 is handled apart because shifting a 32-bit value by
// 32 is undefined.
uint32_t FullMask(uint32_t uSlices)
{
    const uint32_t n = std::max<uint32_t>(uSlices, 1);
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
}

} // namespace

// ---- Process-wide list ----

CQVDataCollectCltList& CQVDataCollectCltList::Instance()
{
    static CQVDataCollectCltList list;
    return list;
}

// Registers, replaces or, with a null client, removes the entry of a context; a context has at
// most one client.
int CQVDataCollectCltList::ClientSet(const void* pCtx, CQVDataCollectClt* pClt)
{
    if (pCtx == nullptr)
        return 0;
    qvDebugOut("CollectCltList::ClientSet: qvCtx=0x%p, lpClt=0x%p", pCtx, static_cast<void*>(pClt));
    CQVAutoLock guard(m_lock);
    auto it =
        std::find_if(m_list.begin(), m_list.end(), [&](const auto& e) { return e.first == pCtx; });
    if (pClt == nullptr) {
        if (it != m_list.end())
            m_list.erase(it);
    } else if (it != m_list.end()) {
        it->second = pClt;
    } else {
        m_list.emplace_back(pCtx, pClt);
    }
    return 1;
}

uint32_t CQVDataCollectCltList::WithClient(const void* pCtx,
                                           const std::function<uint32_t(CQVDataCollectClt*)>& fn)
{
    // The lock is held while fn runs, so a client cannot be taken off the list and torn down in
    // the middle of the call. fn is also called when no client is found, with null.
    CQVAutoLock guard(m_lock);
    auto it =
        std::find_if(m_list.begin(), m_list.end(), [&](const auto& e) { return e.first == pCtx; });
    return fn(it != m_list.end() ? it->second : nullptr);
}

uint32_t qvDataCollectPut(const void* pCtx, uint32_t uAction, uint32_t uValue, uint32_t uPriority,
                          uint32_t uTimeout, const void* pData, uint32_t uSize)
{
    if (pCtx == nullptr)
        return 0;
    return CQVDataCollectCltList::Instance().WithClient(pCtx, [&](CQVDataCollectClt* pClt) {
        return pClt != nullptr
            ? pClt->PutRequest(uAction, uValue, uPriority, uTimeout, pData, uSize)
            : 0u;
    });
}

// ---- Life cycle ----

CQVDataCollectClt::~CQVDataCollectClt()
{
    Clean();
}

int CQVDataCollectClt::Initialize(const void* pCtx)
{
    {
        CQVAutoLock guard(m_lock);
        // A repeated call succeeds and keeps the first context, whatever pCtx is given.
        if (m_bInit)
            return 1;
        m_pBuf = new (std::nothrow) uint8_t[kBufSize];
        if (m_pBuf == nullptr || pCtx == nullptr) {
            delete[] m_pBuf;
            m_pBuf = nullptr;
            return 0;
        }
        m_uClock = 0;
        m_bIdle = false;
        m_uWork = 0;
        m_pCtx = pCtx;
        m_bInit = true;
    }
    // The list's lock is taken outside the client's (the list calls the
    // client under its own).
    if (!CQVDataCollectCltList::Instance().ClientSet(pCtx, this)) {
        Clean();
        return 0;
    }
    return 1;
}

void CQVDataCollectClt::Clean()
{
    const void* pCtx = nullptr;
    {
        CQVAutoLock guard(m_lock);
        if (!m_bInit)
            return;
        pCtx = m_pCtx;
    }
    // The client leaves the list before anything is freed: ClientSet waits for a call running
    // under the list's lock, and later calls no longer find the client. The client's own lock is
    // released first to keep the lock order.
    CQVDataCollectCltList::Instance().ClientSet(pCtx, nullptr);
    CQVAutoLock guard(m_lock);
    SockCloseAll();
    delete[] m_pBuf;
    m_pBuf = nullptr;
    for (Session& s : m_sessions)
        FreeSession(s);
    // The hooks, the server pattern and the replaced random and resolver functions are kept for a
    // later Initialize.
    m_sessions.clear();
    m_bResolved = false;
    m_uRetry = 0;
    m_uFailTime = 0;
    m_server = QVNetAddr{};
    m_uWork = 0;
    m_bIdle = false;
    m_pCtx = nullptr;
    m_bInit = false;
}

void CQVDataCollectClt::SetServer(const char* pPattern, uint16_t uBasePort)
{
    CQVAutoLock guard(m_lock);
    m_pattern = pPattern != nullptr ? pPattern : "";
    m_uBasePort = uBasePort != 0 ? uBasePort : kBasePort;
    // Forgetting the address and the failure count makes the next step with sessions look the new
    // name up without waiting.
    m_bResolved = false;
    m_uRetry = 0;
    m_uFailTime = 0;
}

void CQVDataCollectClt::SetReportHook(uint32_t uAction, ReportHook hook)
{
    CQVAutoLock guard(m_lock);
    // Report looks hooks up with the same limit, so sessions with an action of 6 or more finish
    // without a call.
    if (uAction < 6)
        m_hooks[uAction] = std::move(hook);
}

void CQVDataCollectClt::SetRandom(std::function<uint32_t(uint32_t, uint32_t)> fn)
{
    CQVAutoLock guard(m_lock);
    m_fnRandom = std::move(fn);
}

void CQVDataCollectClt::SetResolver(std::function<int(const char*, QVNetAddr*)> fn)
{
    CQVAutoLock guard(m_lock);
    m_fnResolve = std::move(fn);
}

uint32_t CQVDataCollectClt::Random(uint32_t lo, uint32_t hi)
{
    return m_fnRandom ? m_fnRandom(lo, hi) : qvOsRandomRange(lo, hi);
}

// Picks an id that is not 0, which PutRequest uses for failure, not the one given last and not one
// in the list, since datagrams are matched to sessions by id alone. The caller holds the lock.
uint32_t CQVDataCollectClt::NewId()
{
    for (;;) {
        const uint32_t uId = Random(1, 0xFFFFFFFFu);
        const bool bUsed = std::any_of(m_sessions.begin(), m_sessions.end(),
                                       [&](const Session& s) { return s.id == uId; });
        if (uId != 0 && uId != m_uLastId && !bUsed) {
            m_uLastId = uId;
            return uId;
        }
    }
}

void CQVDataCollectClt::FreeSession(Session& s)
{
    delete[] s.data;
    s.data = nullptr;
    s.capacity = 0;
}

// A sampled sum: it starts at byte uPort, takes every eighth byte and stops at uLen or uId % 1024,
// whichever is smaller. With uLen 20, uId 1040 and uPort 3 the limit is 16, so bytes 3 and 11
// count and the result is p[3] * 31 + p[11]. With no byte in range it is 0.
uint32_t CQVDataCollectClt::Checksum(const uint8_t* pData, uint32_t uLen, uint32_t uId,
                                     uint32_t uPort)
{
    uint32_t h = 0;
    const uint32_t uLimit = std::min(uLen, uId % 1024);
    for (uint32_t i = uPort; i < uLimit; i += 8)
        h = h * 31 + pData[i];
    return h;
}

// ---- Records ----

uint32_t CQVDataCollectClt::PutRequest(uint32_t uAction, uint32_t uValue, uint32_t uPriority,
                                       uint32_t uTimeout, const void* pData, uint32_t uSize)
{
    if (uSize > kMaxRecord || (uSize > 0 && pData == nullptr))
        return 0;
    CQVAutoLock guard(m_lock);
    if (!m_bInit)
        return 0;
    auto it = m_sessions.end();
    if (m_sessions.size() < kMaxSessions) {
        m_sessions.push_back(Session{});
        it = std::prev(m_sessions.end());
    } else {
        // A full list: the queued session of this action with the smallest
        // priority value gives way.
        for (auto s = m_sessions.begin(); s != m_sessions.end(); ++s) {
            // Sessions already under way are not displaced. Among equal priorities the strict
            // comparison keeps the one nearest the front.
            if (s->state == kQueued && s->action == uAction &&
                (it == m_sessions.end() || s->priority < it->priority))
                it = s;
        }
        if (it == m_sessions.end())
            return 0;
        // The data must be freed here, because the slot is overwritten with an empty session below
        // and the pointer would be lost.
        FreeSession(*it);
        // The new record queues at the end unless its priority is lower than that of the one
        // displaced; then it takes over that place in the list.
        if (uPriority >= it->priority)
            m_sessions.splice(m_sessions.end(), m_sessions, it);
    }
    Session& s = *it;
    // Rounded up, so kSlice + 1 bytes need 2 slices and an empty record needs none.
    const uint32_t uSlices = (uSize + kSlice - 1) / kSlice;
    s = Session{};
    if (uSlices > 0) {
        s.data = new (std::nothrow) uint8_t[uSlices * kSlice];
        if (s.data == nullptr) {
            m_sessions.erase(it);
            return 0;
        }
        s.capacity = uSlices * kSlice;
        memcpy(s.data, pData, uSize);
    }
    // The session is already in the list, but its own id is still 0 and cannot clash with a new
    // one.
    s.id = NewId();
    s.action = uAction & 0xFF;
    s.value = uValue;
    s.priority = uPriority;
    s.state = kQueued;
    s.timeout = uTimeout != 0 ? uTimeout : kDefaultTimeout;
    s.sliceCount = uSlices;
    s.start = m_uClock;
    s.length = uSize;
    qvDebugOut("CQVDataCollectClt::PutRequest: uAction=%u, uSize=%u", uAction, uSize);
    m_uWork |= kWorkSessions;
    // New work ends the idle period, so open sockets are kept and used again.
    m_bIdle = false;
    return s.id;
}

// ---- Once a second ----

void CQVDataCollectClt::SecondProc(uint32_t uSeconds)
{
    uint32_t uWork = 0;
    {
        CQVAutoLock guard(m_lock);
        if (!m_bInit)
            return;
        m_uClock = uSeconds;
        uWork = m_uWork;
    }
    // The order matters: the acknowledgements read by Receive update the masks, so SendStep
    // repeats only slices still missing. Each step takes the lock itself, and other threads may
    // add sessions in between.
    if (uWork & kWorkSessions) {
        Resolve();
        Receive();
        SendStep();
    }
    {
        CQVAutoLock guard(m_lock);
        uWork = m_uWork; // sessions that finished just now are reported now
    }
    if (uWork & kWorkReport)
        Report();
    CQVAutoLock guard(m_lock);
    // The difference is unsigned and so stays right when the clock wraps around.
    if (m_bIdle && m_uClock - m_uIdleSince >= kIdleClose) {
        SockCloseAll();
        m_bIdle = false;
    }
}

void CQVDataCollectClt::Resolve()
{
    CQVAutoLock guard(m_lock);
    // For the first failures m_uFailTime stays 0 and a retry normally follows every second. From
    // the fifth on it holds the time of the failure, and the wait equals the failure count: 5
    // seconds, then 6, and so on.
    if (m_bResolved || m_pattern.empty() || m_uClock - m_uFailTime < m_uRetry)
        return;
    char szName[256];
    const size_t uAt = m_pattern.find("%u");
    std::string name = m_pattern;
    // The first "%u" becomes a number from 0 to 3, so a pattern like "host%u" spreads clients over
    // several names. The text is replaced by hand and never used as a format itself.
    if (uAt != std::string::npos)
        name.replace(uAt, 2, std::to_string(Random(0, 3)));
    snprintf(szName, sizeof(szName), "%s", name.c_str());
    QVNetAddr addr{};
    // The lookup runs with the lock held, so other calls on this client wait until it returns.
    const int bOk =
        m_fnResolve ? m_fnResolve(szName, &addr) : qvDomainToAddr(szName, 2, &addr, nullptr, 0, 1);
    if (bOk && qvAddrType(&addr) != QV_ADDR_NONE) {
        qvDebugOut("CollectClt::ResoluteProc: success, uInterval=%u", m_uRetry);
        m_server = addr;
        // The index is both the offset from the base port and the start byte of the checksum. With
        // index 5 the datagrams go to base port + 5 and sums start at byte 5, so port and index
        // must change together.
        m_uPortIndex = Random(0, 7);
        m_server.port = static_cast<uint16_t>(m_uBasePort + m_uPortIndex);
        m_uRetry = 0;
        m_uFailTime = 0;
        m_bResolved = true;
        return;
    }
    if (++m_uRetry > kResolveBurst)
        m_uFailTime = m_uClock;
}

// A start of 100 and a timeout of 10 give true from second 110 on. Queued sessions are not tested
// with it, so they wait as long as the server is unresolved.
bool CQVDataCollectClt::TimedOut(const Session& s) const
{
    return m_uClock - s.start >= s.timeout;
}

void CQVDataCollectClt::Finish(Session& s, uint32_t uResult)
{
    // A timed-out session keeps no partial data, so a reader cannot take it for an answer.
    if (uResult == kResultTimeout) {
        FreeSession(s);
        s.length = 0;
    }
    s.result = uResult;
    s.state = kFinished;
    m_uWork |= kWorkReport;
}

void CQVDataCollectClt::SetIdleIfEmpty()
{
    if (!m_sessions.empty())
        return;
    // Clearing m_uWork also stops the steps that call this, so m_uIdleSince is not moved on each
    // second and the sockets can reach their closing time.
    m_uIdleSince = m_uClock;
    m_bIdle = true;
    m_uWork = 0;
}

// ---- Sockets ----

int CQVDataCollectClt::SockFor(int family)
{
    const bool b4 = family == AF_INET;
    // A reference, so the descriptor opened below is stored in the member for later sends and for
    // closing.
    int& fd = b4 ? m_h4 : m_h6;
    const uint32_t uOpen = b4 ? kSock4Open : kSock6Open;
    const uint32_t uFailed = b4 ? kSock4Failed : kSock6Failed;
    if (m_uSockFlags & uOpen)
        return fd;
    if (m_uSockFlags & uFailed)
        return -1;
    fd = qvOsSocketOpen(family, SOCK_DGRAM);
    if (fd < 0)
        return -1;
    if (!qvOsSocketSetNonBlocking(fd, true)) {
        qvDebugOut("CQVDataCollectClt::SockOpen, ioctlsocket failed, errno=%d", errno);
        qvOsSocketClose(fd);
        fd = -1;
        return -1;
    }
    // The zeroed address binds to any local address and lets the system choose the port.
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (b4) {
        reinterpret_cast<sockaddr_in&>(sa).sin_family = AF_INET;
        len = sizeof(sockaddr_in);
    } else {
        reinterpret_cast<sockaddr_in6&>(sa).sin6_family = AF_INET6;
        len = sizeof(sockaddr_in6);
    }
    if (!qvOsSocketBind(fd, reinterpret_cast<const sockaddr*>(&sa), len)) {
        qvDebugOut(b4 ? "CQVDataCollectClt::SockOpen, Bind socket4 failed, errno=%d"
                      : "CQVDataCollectClt::SockOpen, Bind socket6 failed, errno=%d",
                   errno);
        qvOsSocketClose(fd);
        fd = -1;
        // Only a failed bind is remembered; a socket that could not be opened or made non-blocking
        // is tried again at the next send.
        m_uSockFlags |= uFailed;
        return -1;
    }
    m_uSockFlags |= uOpen;
    return fd;
}

void CQVDataCollectClt::SockCloseAll()
{
    if (m_h4 >= 0)
        qvOsSocketClose(m_h4);
    if (m_h6 >= 0)
        qvOsSocketClose(m_h6);
    m_h4 = m_h6 = -1;
    m_uSockFlags = 0;
}

int CQVDataCollectClt::SendTo(const uint8_t* pData, uint32_t uLen)
{
    const bool b4 = qvAddrType(&m_server) == QV_ADDR_IPV4;
    const int fd = SockFor(b4 ? AF_INET : AF_INET6);
    if (fd < 0)
        return 0;
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (b4) {
        sockaddr_in& s4 = reinterpret_cast<sockaddr_in&>(sa);
        s4.sin_family = AF_INET;
        // An IPv4 address lies in the last 4 of the 16 address bytes; Receive builds the sender's
        // address the same way.
        memcpy(&s4.sin_addr, m_server.ip + 12, 4);
        s4.sin_port = htons(m_server.port);
        len = sizeof(s4);
    } else {
        sockaddr_in6& s6 = reinterpret_cast<sockaddr_in6&>(sa);
        s6.sin6_family = AF_INET6;
        memcpy(&s6.sin6_addr, m_server.ip, 16);
        s6.sin6_port = htons(m_server.port);
        len = sizeof(s6);
    }
    return qvOsSocketSendTo(fd, pData, uLen, 0, reinterpret_cast<const sockaddr*>(&sa), len) ==
            static_cast<ssize_t>(uLen)
        ? 1
        : 0;
}

// ---- Sending ----

void CQVDataCollectClt::SendSlices(Session& s, bool bAll)
{
    // An empty record still needs one datagram, a bare header with slice 0 and count 0, to reach
    // the server.
    const uint32_t n = std::max<uint32_t>(s.sliceCount, 1);
    for (uint32_t i = 0; i < n; ++i) {
        if (!bAll && (s.sliceMask & (1u << i)))
            continue;
        const uint32_t uOff = i * kSlice;
        const uint32_t uLen = s.length > uOff ? std::min(kSlice, s.length - uOff) : 0;
        uint8_t* p = m_pBuf;
        // The buffer may still hold a received datagram. The zeroed byte 1 also marks this as
        // data, where an acknowledgement has bit 0 set.
        memset(p, 0, kHeader);
        p[0] = static_cast<uint8_t>(s.action);
        qvbe::PutU32(p + 4, s.id);
        p[8] = static_cast<uint8_t>(i);
        p[9] = static_cast<uint8_t>(s.sliceCount);
        if (uLen > 0) {
            qvbe::PutU32(p + 12, Checksum(s.data + uOff, uLen, s.id, m_uPortIndex));
            memcpy(p + kHeader, s.data + uOff, uLen);
        }
        if (!SendTo(p, kHeader + uLen))
            return; // the next second goes on
    }
}

void CQVDataCollectClt::SendAck(const Session& s)
{
    // A buffer of its own, because m_pBuf can hold the datagram being handled when this is called.
    uint8_t p[kHeader] = {};
    p[0] = static_cast<uint8_t>(s.action);
    p[1] = 1;
    qvbe::PutU32(p + 4, s.id);
    qvbe::PutU32(p + 8, s.sliceMask);
    SendTo(p, kHeader);
}

void CQVDataCollectClt::SendStep()
{
    CQVAutoLock guard(m_lock);
    // Sessions waiting for an answer time out on their own clock, also when
    // the server stays silent.
    for (Session& s : m_sessions) {
        if ((s.state == kWaitAnswer || s.state == kReceiving) && TimedOut(s))
            Finish(s, kResultTimeout);
    }
    if (!m_bResolved || m_pBuf == nullptr)
        return;
    // One session is served per second, the first in list order that has something to send. A sent
    // session therefore holds back those behind it until it is acknowledged in full or times out.
    auto it = std::find_if(m_sessions.begin(), m_sessions.end(), [](const Session& s) {
        return s.state == kQueued || s.state == kSent || s.state == kReceiving;
    });
    if (it == m_sessions.end())
        return;
    Session& s = *it;
    if (s.state == kSent && TimedOut(s)) {
        Finish(s, kResultTimeout);
    } else if (s.state == kQueued) {
        SendSlices(s, true);
        // The timeout counts from the first sending, not from the time the record was queued.
        s.start = s.lastSend = m_uClock;
        s.state = kSent;
        qvDebugOut("CollectClt::SendProc: PutRequest, uSessID=%u, uAction=%u, uSliceMask=0x%x, "
                   "uSize=%u",
                   s.id, s.action, s.sliceMask, s.length);
    } else if (s.state == kSent) {
        SendSlices(s, false);
        s.lastSend = m_uClock;
        qvDebugOut("CollectClt::SendProc: SendRequest, uSessID=%u, uAction=%u, uSliceMask=0x%x, "
                   "uSize=%u",
                   s.id, s.action, s.sliceMask, s.length);
    } else {
        // Repeating the mask tells the server which slices of its answer are still missing.
        SendAck(s);
    }
}

// ---- Receiving ----

void CQVDataCollectClt::Receive()
{
    CQVAutoLock guard(m_lock);
    if (m_pBuf == nullptr)
        return;
    const int fd = (m_uSockFlags & kSock4Open) ? m_h4 : (m_uSockFlags & kSock6Open) ? m_h6 : -1;
    for (uint32_t n = 0; fd >= 0 && n < kReadPerSecond; ++n) {
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        // MSG_TRUNC makes the call return the datagram's full length even when it was cut to the
        // buffer, so oversized ones are recognised and skipped below.
        const ssize_t got = qvOsSocketRecvFrom(fd, m_pBuf, kBufSize, MSG_TRUNC,
                                               reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 0)
            break;
        if (got > static_cast<ssize_t>(kBufSize) || !m_bResolved)
            continue;
        QVNetAddr src{};
        if (from.ss_family == AF_INET) {
            const sockaddr_in& s4 = reinterpret_cast<const sockaddr_in&>(from);
            memcpy(src.ip + 12, &s4.sin_addr, 4);
            src.port = ntohs(s4.sin_port);
        } else if (from.ss_family == AF_INET6) {
            const sockaddr_in6& s6 = reinterpret_cast<const sockaddr_in6&>(from);
            memcpy(src.ip, &s6.sin6_addr, 16);
            src.port = ntohs(s6.sin6_port);
        }
        // Only datagrams from the resolved server go on. The id occupies bytes 4 to 7, hence at
        // least 8 bytes.
        if (!qvAddrEqual(&src, &m_server) || got < 8)
            continue;
        OnDatagram(m_pBuf, static_cast<uint32_t>(got));
    }
    SetIdleIfEmpty();
}

void CQVDataCollectClt::OnDatagram(const uint8_t* p, uint32_t uLen)
{
    const uint32_t uId = qvbe::GetU32(p + 4);
    auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                           [&](const Session& s) { return s.id == uId; });
    if (it == m_sessions.end())
        return;
    Session& s = *it;
    // A late datagram must not revive a session whose time is up, so this comes before its content
    // is looked at.
    if ((s.state == kWaitAnswer || s.state == kReceiving) && TimedOut(s)) {
        Finish(s, kResultTimeout);
        return;
    }
    if (uLen < kHeader)
        return;
    if (!(p[1] & 1)) {
        if (s.state == kWaitAnswer || s.state == kReceiving)
            OnAnswerSlice(s, p, uLen);
        return;
    }
    if (s.state != kSent)
        return;
    // The mask is replaced, not merged: the server's latest word counts. For 3 slices a mask of
    // 0x5 leaves slice 1 to be sent again, and 0x7 completes the request.
    s.sliceMask = qvbe::GetU32(p + 8);
    if ((s.sliceMask & FullMask(s.sliceCount)) == FullMask(s.sliceCount)) {
        qvDebugOut("CollectClt::ReceiveProc: FinishRequest, uSessID=%u, uAction=%u, uSize=%u", s.id,
                   s.action, s.length);
        // From here the same fields describe the answer, so the request's data, count and mask are
        // cleared, and the timeout starts anew for the wait.
        FreeSession(s);
        s.state = kWaitAnswer;
        s.sliceCount = 0;
        s.sliceMask = 0;
        s.length = 0;
        s.start = m_uClock;
    }
}

void CQVDataCollectClt::OnAnswerSlice(Session& s, const uint8_t* p, uint32_t uLen)
{
    const uint32_t uIndex = p[8];
    const uint32_t uCount = p[9];
    const uint32_t uData = uLen - kHeader;
    // An answer names at most 32 slices (the mask's width); an empty answer
    // is one slice 0 without data. Anything else would write outside the
    // answer buffer.
    if (uData > kSlice || uCount > kMaxAnswerSlices ||
        (uCount == 0 && (uData != 0 || uIndex != 0)) || (uCount != 0 && uIndex >= uCount))
        return;
    // An answer without data has the sum 0, so its checksum field must be 0 too.
    if (qvbe::GetU32(p + 12) != Checksum(p + kHeader, uData, s.id, m_uPortIndex))
        return;
    // Whichever slice arrives first fixes the count and the buffer size. If memory runs out the
    // session keeps waiting, and a repeated slice can try again.
    if (s.state == kWaitAnswer) {
        if (uCount > 0) {
            s.data = new (std::nothrow) uint8_t[uCount * kSlice];
            if (s.data == nullptr)
                return;
            s.capacity = uCount * kSlice;
        }
        s.state = kReceiving;
        s.start = m_uClock;
        s.sliceCount = uCount;
        s.sliceMask = 0;
        s.length = 0;
    } else if (uCount != s.sliceCount) {
        // The buffer was sized for the first count, so a slice naming another one is dropped.
        return;
    }
    if (uData > 0)
        memcpy(s.data + uIndex * kSlice, p + kHeader, uData);
    const bool bLast = uCount == 0 || uIndex == uCount - 1;
    // Only the last slice tells the length: index 2 of 3 with 100 bytes gives 2 * kSlice + 100. It
    // may arrive before the others.
    if (bLast)
        s.length = uIndex * kSlice + uData;
    s.result = p[3];
    // A repeated slice sets the same bit again and so does not count twice.
    s.sliceMask |= 1u << uIndex;
    const bool bComplete = (s.sliceMask & FullMask(uCount)) == FullMask(uCount);
    // The last slice is acknowledged even with gaps before it, so the server learns at once what
    // to repeat.
    if (bComplete || bLast)
        SendAck(s);
    if (bComplete) {
        s.state = kFinished;
        m_uWork |= kWorkReport;
        qvDebugOut("CollectClt::ReceiveProc: FinishReply, uSessID=%u, uAction=%u, uSize=%u", s.id,
                   s.action, s.length);
    }
}

// ---- Report ----

void CQVDataCollectClt::Report()
{
    // No session has this action, so without a session to report the hook test below fails.
    uint32_t uAction = 0xFFFFFFFF;
    uint32_t uId = 0;
    uint32_t uResult = 0;
    ReportHook hook;
    const void* pCtx = nullptr;
    {
        CQVAutoLock guard(m_lock);
        bool bKept = false;
        bool bEnd = true;
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            Session& s = *it;
            if (s.state == kReported) {
                if (m_uClock - s.stamp > kReportedKeep) {
                    FreeSession(s);
                    it = m_sessions.erase(it);
                    continue;
                }
                bKept = true;
            } else if (s.state == kFinished) {
                bEnd = false;
                // Bit 0 of the value asks for no report: the session is removed at once and its
                // hook is not called.
                if (s.value & 1) {
                    FreeSession(s);
                    m_sessions.erase(it);
                } else {
                    // The session stays in the list for a while, so the hook and later callers can
                    // still read the answer through GetSession.
                    s.state = kReported;
                    s.stamp = m_uClock;
                    uAction = s.action;
                    uId = s.id;
                    uResult = s.result;
                }
                // At most one finished session is handled per call; bEnd is now false, so the work
                // bit stays set and the next second takes the next one.
                break;
            }
            ++it;
        }
        // The bit must also stay while reported sessions remain, or nothing would come back to
        // remove them.
        if (bEnd && !bKept)
            m_uWork &= ~static_cast<uint32_t>(kWorkReport);
        SetIdleIfEmpty();
        if (uAction < 6) {
            // The hook is copied and called after the lock is released, so it may call this
            // client, for example to queue a new record.
            hook = m_hooks[uAction];
            pCtx = m_pCtx;
        }
    }
    if (hook)
        hook(pCtx, uId, uResult);
}

// ---- Inspection ----

uint32_t CQVDataCollectClt::SessionCount()
{
    CQVAutoLock guard(m_lock);
    return static_cast<uint32_t>(m_sessions.size());
}

int CQVDataCollectClt::GetSession(uint32_t uIndex, SessionView* pView)
{
    CQVAutoLock guard(m_lock);
    if (pView == nullptr || uIndex >= m_sessions.size())
        return 0;
    // The index is a position in the list and can name another session once one is removed;
    // pView->id tells which one was read.
    const auto& s = *std::next(m_sessions.begin(), uIndex);
    pView->id = s.id;
    pView->state = s.state;
    pView->action = s.action;
    pView->result = s.result;
    pView->sliceCount = s.sliceCount;
    pView->sliceMask = s.sliceMask;
    pView->answer.clear();
    // Before kReceiving the data is still the request's own. The answer is copied under the lock,
    // so it outlives the session.
    if (s.state >= kReceiving && s.data != nullptr)
        pView->answer.assign(reinterpret_cast<const char*>(s.data), s.length);
    return 1;
}

uint32_t CQVDataCollectClt::SocketFlags()
{
    CQVAutoLock guard(m_lock);
    return m_uSockFlags;
}

QVNetAddr CQVDataCollectClt::ServerAddr()
{
    CQVAutoLock guard(m_lock);
    // An all-zero address is given while no server is resolved, also after SetServer has dropped
    // the old one.
    return m_bResolved ? m_server : QVNetAddr{};
}

uint32_t CQVDataCollectClt::PortIndex()
{
    CQVAutoLock guard(m_lock);
    return m_uPortIndex;
}
