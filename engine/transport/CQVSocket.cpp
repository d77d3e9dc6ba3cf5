/*
 * Runs a table of reliable sockets over a connection manager: handshake, key exchange, data,
 * timers and events to the node. Calls and incoming packets take m_lock, change a socket or its
 * link, and leave work bits on the link and in the atomic m_uPending. DispatchOnce takes those
 * bits, runs the matching passes under the lock and then delivers queued events without it.
 * Unknown senders wait in a small table until Add turns them into sockets or the node refuses
 * them. Initialize has to succeed before traffic flows, and Clean stops the thread before it frees
 * the tables.
 */
#include "CQVSocket.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvHashInt.h"
#include "qvOsRandom.h"
#include "qvOsTime.h"
#include "qvSockConfig.h"
#include "qvSockPacket.h"
#include "qvSockPayload.h"

namespace {

// Link work bits and the QV_SOCKPEND bits share m_uPending. This mask picks out the former, so the
// two groups must not overlap.
constexpr uint32_t kLinkWork = QV_SOCKWORK_ALL;
constexpr uint32_t kNewHashBuckets = 8;
// Counted in timer rounds. TimerProc asks for a round every 5 ticks and counts 100 ticks as a
// second, so 10 rounds put about half a second between InitQ resends.
constexpr uint32_t kInitResendRounds = 10;

// Both parts must be zero: a zero IP with a port set, or an IP with port 0, does not count as
// empty.
bool AddrEmpty(const QVNetAddr* a)
{
    static const uint8_t zero[16] = {};
    return memcmp(a->ip, zero, 16) == 0 && a->port == 0;
}

} // namespace

// ---- dispatch thread ----

void CQVSocketDisp::Proc()
{
    m_pOwner->DispProc();
}

void CQVSocketDisp::WakeForStop()
{
    m_pOwner->WakeDispatch();
}

// ---- life cycle ----

CQVSocket::CQVSocket(IQVSockManager* pProc) : m_pProc(pProc), m_disp(this)
{
    // Initialize takes its sizes and limits from these values when SetConfig is not called first.
    m_cfg = qvSockConfigDefault();
    m_uDefaultMDU = QV_SOCK_DEFAULT_MDU;
    m_env.tryLimit = QV_SOCK_TRY_LIMIT_CLIENT;
}

// Clean calls into m_pProc, so the manager has to outlive this object.
CQVSocket::~CQVSocket()
{
    Clean();
}

// Table sizes are read by Initialize, so a change to them has no effect on tables that already
// exist. The try limit is derived again because the server mode may have changed; this replaces a
// limit set through SetMainAddr.
void CQVSocket::SetConfig(const QVSockConfig* pConfig)
{
    if (pConfig == nullptr)
        return;
    qvSockConfigApply(&m_cfg, *pConfig);
    m_env.tryLimit = m_cfg.serverMode ? QV_SOCK_TRY_LIMIT_SERVER : QV_SOCK_TRY_LIMIT_CLIENT;
}

// Initialize copies the value into m_env for the links, so it belongs before that call. Returns 1
// when stored, 0 when the value is refused.
int CQVSocket::SetMDU(uint32_t uMDU)
{
    if (!qvSockMDUValid(uMDU)) {
        qvLog(0, "CQVSocket::SetMDU, uMDU=%u", uMDU);
        return 0;
    }
    m_uDefaultMDU = uMDU;
    return 1;
}

// Returns 1 on success and 0 on failure or when already running. Each failure only records its
// text in pFail, so that the log and Clean come after the lock scope has ended; Clean takes m_lock
// itself.
int CQVSocket::Initialize(IQVSys*)
{
    if (m_bRunning.load())
        return 0;
    const char* pFail = nullptr;
    {
        CQVAutoLock lock(m_lock);
        m_pWork1 = new (std::nothrow) uint8_t[QV_PAYLOAD_WORK_SIZE];
        m_pWork2 = new (std::nothrow) uint8_t[QV_PAYLOAD_WORK_SIZE];
        QVSockManagerInit init{};
        memcpy(init.tryTime, m_cfg.tryTime, sizeof(init.tryTime));
        init.serverMode = m_cfg.serverMode;
        init.sockets = m_cfg.sockets;
        uint32_t hint = 0;
        for (uint32_t p = 0; p < 4; ++p)
            hint += m_cfg.sendSlots[p];
        hint += m_cfg.recvSlots[0] + m_cfg.recvSlots[1];
        // The hint grows by whole thousands of sockets: a slot sum of 500 becomes 2000 for 4096
        // sockets, but stays 500 for 1500, because 1500 / 1024 is 1.
        if (m_cfg.sockets > 1024)
            hint *= m_cfg.sockets / 1024;
        init.bufferHint = hint;
        init.option = m_cfg.option;
        init.connectDelay = m_cfg.connectDelay;
        // One waiting entry per 32 sockets, with 8 as the floor: 255 sockets give 8, 1024 give 32.
        m_uNewCount = m_cfg.sockets < 256 ? 8 : m_cfg.sockets / 32u;
        // The chain allocates as it tests, so each step runs only if those before it succeeded.
        // m_uCount is set right after the socket array exists and before the crypto step, so that
        // Clean releases the links if a later step fails.
        if (m_pWork1 == nullptr)
            pFail = "CQVSocket::Initialize, Alloc encrypt buffer failed";
        else if (m_pWork2 == nullptr)
            pFail = "CQVSocket::Initialize, Alloc compress buffer failed";
        else if (m_pProc == nullptr || !m_pProc->Initialize(&init, this))
            pFail = "CQVSocket::Initialize, Init SocketProc failed";
        else if ((m_socks = new (std::nothrow) Sock[m_cfg.sockets]) == nullptr)
            pFail = "CQVSocket::Initialize, Alloc socket list failed";
        else if ((m_uCount = m_cfg.sockets), !m_crypto.Initialize(m_uCount))
            pFail = "CQVSocket::Initialize, Initialize crypto failed";
        else if (!qvHashInit(&m_newHash, kNewHashBuckets))
            pFail = "CQVSocket::Initialize, Init new hash failed";
        else if ((m_news = new (std::nothrow) NewEntry[m_uNewCount]) == nullptr)
            pFail = "CQVSocket::Initialize, Alloc new list failed";
        if (pFail == nullptr) {
            for (uint32_t i = 0; i < m_uCount; ++i) {
                m_socks[i].index = i;
                // A cookie other than zero keeps the id of slot 0 from being 0, which SockById
                // treats as no socket.
                m_socks[i].cookie = Random16(0);
            }
            // Add takes a new id of 0 to mean that no entry is given, so these cookies must not be
            // zero either.
            for (uint32_t i = 0; i < m_uNewCount; ++i)
                m_news[i].cookie = Random16(0);
            m_pool.Clean();
            m_env.pool = &m_pool;
            m_env.out = this;
            // The links get the counter's address rather than its value, so they see the ticks
            // that TimerProc adds.
            m_env.tick = &m_uTick;
            m_env.work1 = m_pWork1;
            m_env.work2 = m_pWork2;
            m_env.defaultMDU = m_uDefaultMDU;
            memcpy(m_env.wndMin, m_cfg.wndMin, sizeof(m_env.wndMin));
            // The onWork, onTimer and onTick flags keep an index from being listed twice, so a
            // capacity of m_uCount is enough for each list.
            m_work.reserve(m_uCount);
            m_timers.reserve(m_uCount);
            m_ticks.reserve(m_uCount);
            // Manual mode starts neither timer nor thread; TimerProc and DispatchOnce must then be
            // driven from outside.
            if (!m_bManual && (m_uTimer = qvTimerAdd(10, this, 0)) == 0)
                pFail = "CQVSocket::Initialize, Add Timer failed";
        }
        if (pFail == nullptr) {
            // Set before the thread starts, because DispProc leaves its loop if it wakes and finds
            // the flag false. A failed start takes it back.
            m_bRunning = true;
            if (!m_bManual && !m_disp.Start(0, 0)) {
                m_bRunning = false;
                pFail = "CQVSocket::Initialize, Start dispatch thread failed";
            }
        }
    }
    if (pFail != nullptr) {
        qvLog(0, "%s", pFail);
        Clean();
        return 0;
    }
    qvLog(1, "Socket::Initialize, success");
    return 1;
}

// Order matters: clear the running flag, end the thread, delete the timer, clean the manager, then
// free the tables under the lock. It also runs after a failed Initialize and from the destructor,
// so each part copes with things that were not set up.
void CQVSocket::Clean()
{
    qvLog(1, "Socket: clean, begin");
    m_bRunning = false;
    // The thread waits without a time-out. This wakes it so that it sees the cleared flag and
    // leaves.
    m_event.Set();
    // Waited for without m_lock, since the thread takes that lock in DispatchOnce and could not
    // finish if it were held here.
    if (m_disp.IsRunning())
        m_disp.Wait();
    if (m_uTimer != 0) {
        qvTimerDelete(m_uTimer);
        m_uTimer = 0;
    }
    if (m_pProc != nullptr)
        m_pProc->Clean();
    {
        CQVAutoLock lock(m_lock);
        m_crypto.Clean();
        m_events.clear();
        {
            // The record lock is taken inside m_lock here and in StepTryTimeout and RunRecords.
            // Taking the two the other way round could deadlock.
            CQVAutoLock rl(m_recordLock);
            m_records.clear();
        }
        // The links are released before m_pool is cleaned, because the pool serves their blocks.
        if (m_socks != nullptr) {
            for (uint32_t i = 0; i < m_uCount; ++i)
                m_socks[i].link.Release();
            delete[] m_socks;
            m_socks = nullptr;
        }
        m_uCount = 0;
        m_work.clear();
        m_timers.clear();
        m_ticks.clear();
        m_pool.Clean();
        delete[] m_news;
        m_news = nullptr;
        m_uNewCount = 0;
        qvHashClean(&m_newHash);
        delete[] m_pWork1;
        delete[] m_pWork2;
        // Null pointers let a repeated Clean, for example from the destructor, delete nothing
        // twice.
        m_pWork1 = m_pWork2 = nullptr;
        m_uPending = 0;
    }
    qvLog(1, "Socket: clean, finish");
}

// ---- helpers ----

uint32_t CQVSocket::Random32()
{
    // Zero is kept out because it has a meaning in the handshake: an unknown peer cookie, or a
    // busy server's answer in InitR.
    uint32_t v;
    do {
        v = qvOsRandom32();
    } while (v == 0);
    return v;
}

uint16_t CQVSocket::Random16(uint16_t usPrev)
{
    // Differing from the previous cookie makes ids handed out for the slot's last use stop
    // matching. The lower bound 1 keeps zero out.
    uint16_t v;
    do {
        v = static_cast<uint16_t>(qvOsRandomRange(1, 32767));
    } while (v == usPrev);
    return v;
}

void CQVSocket::Wake()
{
    // In manual mode no thread waits on the event; the pending bits alone carry the request.
    if (!m_bManual)
        m_event.Set();
}

// Checks only the slot index, so a socket marked for release is still returned until SockFree
// clears inUse. The pointer is valid while m_lock is held.
CQVSocket::Sock* CQVSocket::SockOf(uint32_t uSock)
{
    if (m_socks == nullptr || uSock >= m_uCount || !m_socks[uSock].inUse)
        return nullptr;
    return &m_socks[uSock];
}

// The id holds the slot in the upper half and its cookie in the lower: 0x00030A21 is slot 3 with
// cookie 0x0A21. Ids from an earlier use of the slot and sockets being released give null.
CQVSocket::Sock* CQVSocket::SockById(uint32_t uSockID)
{
    if (uSockID == 0)
        return nullptr;
    Sock* s = SockOf(uSockID >> 16);
    return s != nullptr && s->cookie == (uSockID & 0xFFFF) && !s->release ? s : nullptr;
}

int CQVSocket::State(uint32_t uSock)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    return s != nullptr ? s->link.State() : -1;
}

void CQVSocket::RaiseWork(Sock& s, uint32_t uBits, uint32_t uPrio)
{
    s.link.RaiseWork(uBits, uPrio);
}

void CQVSocket::QueueEvent(uint32_t uKind, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                           uint32_t v5, uint32_t v6, uint32_t v7)
{
    // The last three values have fixed places that other code relies on: value[4] is the owner's
    // parameter, value[5] the unreliable flag and value[6] the socket index. No wake happens here,
    // so a caller outside the dispatch pass must raise a pending bit itself.
    QVSockEvent e{uKind, {v1, v2, v3, v4, v5, v6, v7}};
    m_events.push_back(e);
}

// ---- IQVSockLinkOut ----

void CQVSocket::LinkSend(CQVSockLink* pLink, const uint8_t* pPacket, uint32_t uLen)
{
    // Delete clears the peer at once while the link lives on until SockFree, so a packet sent in
    // between is dropped here.
    Sock& s = Of(pLink);
    if (s.peer != 0)
        m_pProc->PeerSend(s.peer, pPacket, uLen);
}

void CQVSocket::LinkWork(CQVSockLink* pLink)
{
    // The flag keeps the socket on the list once. The pending bits are raised even if it is
    // already listed, since DispatchOnce clears them before the pass runs.
    Sock& s = Of(pLink);
    if (!s.onWork) {
        s.onWork = true;
        m_work.push_back(s.index);
    }
    m_uPending.fetch_or(pLink->Work() & kLinkWork);
    Wake();
}

void CQVSocket::LinkTimer(CQVSockLink* pLink)
{
    // No wake is needed, as the list is read by the periodic round that TimerProc requests.
    Sock& s = Of(pLink);
    if (!s.onTimer) {
        s.onTimer = true;
        m_timers.push_back(s.index);
    }
}

void CQVSocket::LinkTickWait(CQVSockLink* pLink)
{
    // Listing alone raises nothing. DispatchOnce publishes the list's size in m_uTickWaiting, and
    // TimerProc then requests the tick pass while that is not zero.
    Sock& s = Of(pLink);
    if (!s.onTick) {
        s.onTick = true;
        m_ticks.push_back(s.index);
    }
}

void CQVSocket::LinkEvent(CQVSockLink* pLink, uint32_t uKind, uint32_t v1, uint32_t v2, uint32_t v3,
                          uint32_t v4, uint32_t uUnrel)
{
    Sock& s = Of(pLink);
    QueueEvent(uKind, v1, v2, v3, v4, s.cmnParam, uUnrel, s.index);
}

CQVAesCbc* CQVSocket::LinkCipher(CQVSockLink* pLink)
{
    // Null tells the link that no key slot is open for this socket.
    Sock& s = Of(pLink);
    return s.key != 0 ? m_crypto.Cipher(s.key) : nullptr;
}

void CQVSocket::LinkStall(CQVSockLink* pLink, uint32_t uFlag)
{
    Sock& s = Of(pLink);
    if (s.peer != 0)
        m_pProc->PeerStall(s.peer, uFlag);
}

void CQVSocket::LinkPathFailed(CQVSockLink* pLink)
{
    Sock& s = Of(pLink);
    if (s.peer != 0)
        m_pProc->PeerFailed(s.peer);
}

// ---- sockets ----

int CQVSocket::Add(QVNetAddr* pAddr, uint32_t uNewID, uint32_t uCmnParam, uint32_t uFlag)
{
    // Returns the socket index or -1. With uNewID the address comes from a waiting entry and is
    // copied to pAddr; otherwise pAddr must hold one. An address that already has a live socket
    // gets that socket back instead of a second one.
    if (!m_bRunning.load())
        return -1;
    CQVAutoLock lock(m_lock);
    NewEntry* ne = nullptr;
    QVNetAddr addr{};
    if (uNewID != 0) {
        ne = NewById(uNewID);
        if (ne == nullptr)
            return -1;
        addr = ne->addr;
        if (pAddr != nullptr)
            *pAddr = addr;
    } else {
        if (pAddr == nullptr || AddrEmpty(pAddr))
            return -1;
        addr = *pAddr;
    }
    Sock* s = nullptr;
    // The manager keeps the socket id as the peer's parameter. SockById rejects an outdated one,
    // so a peer whose socket has gone falls through to a new slot.
    uint32_t peer = m_pProc->PeerFind(&addr);
    if (peer != 0)
        s = SockById(m_pProc->PeerParam(peer));
    if (s == nullptr) {
        for (uint32_t i = 0; i < m_uCount && s == nullptr; ++i)
            if (!m_socks[i].inUse && !m_socks[i].release)
                s = &m_socks[i];
        if (s == nullptr)
            return -1;
        const uint16_t sendSlots[4] = {m_cfg.sendSlots[0], m_cfg.sendSlots[1], m_cfg.sendSlots[2],
                                       m_cfg.sendSlots[3]};
        const uint16_t recvSlots[4] = {m_cfg.recvSlots[0], m_cfg.recvSlots[1], m_cfg.recvSlots[2],
                                       m_cfg.recvSlots[3]};
        // The link is set up before the peer, and inUse is set after both. A failure on the way
        // therefore leaves the slot free, with the link released if it had been initialized.
        if (!s->link.Init(&m_env, sendSlots, recvSlots, s->index))
            return -1;
        if (peer != 0)
            m_pProc->PeerSetParam(peer, SockId(*s));
        else
            peer = m_pProc->PeerAlloc(&addr, SockId(*s));
        if (peer == 0) {
            s->link.Release();
            return -1;
        }
        s->peer = peer;
        s->inUse = true;
        s->ownCookie = Random32();
        s->peerCookie = 0;
        s->link.SetOwnCookie(s->ownCookie);
        qvDebugOut("CQVSocket::Add, New alloc, Sock=%u", s->index);
    }
    s->cmnParam = uCmnParam;
    // Flag bit 2 records that an owner is attached; the link is told as well.
    if (uFlag != 0) {
        s->flags |= 2;
        s->link.SetOwnerAttached(true);
    }
    if (ne != nullptr) {
        // An entry with a name came from an InitQ, so the peer's cookie is known and its query can
        // be answered at once. Entries made by other packets have neither, and just start a
        // handshake.
        if (ne->hasName) {
            s->flags |= ne->lan ? 1 : 0;
            memcpy(s->peerName, ne->name, kNameMax);
            s->peerCookie = ne->peerCookie;
            s->link.SetPeerCookie(s->peerCookie);
            s->answerPending = true;
            s->link.SetAnswerPending(true);
            RaiseWork(*s, QV_SOCKWORK_INITQUERY, 4);
        }
        // Freed after its name and cookie have been copied, because NewFree resets the entry.
        NewFree(*ne);
    }
    // This also applies to a socket found by address: its state returns to 0 and a new InitQ goes
    // out, with the same own cookie.
    RestartHandshake(*s, false);
    qvDebugOut("CQVSocket::Add, iRet=%d", static_cast<int>(s->index));
    return static_cast<int>(s->index);
}

// Only marks the socket; RunSteps frees it in the next work pass. The peer is freed here, so
// nothing more is sent, and the release flag makes SockById refuse packets meanwhile. A second
// call does nothing.
int CQVSocket::Delete(uint32_t uSock)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || s->release)
        return 0;
    if (s->peer != 0) {
        m_pProc->PeerFree(s->peer);
        s->peer = 0;
    }
    s->cmnParam = 0xFFFFFFFF;
    s->release = true;
    RaiseWork(*s, QV_SOCKWORK_RELEASE, 4);
    return 0;
}

// Called from RunSteps. RunSocketWork walks a swapped-out list and has cleared onWork by then, so
// erasing from the member lists does not disturb its loop.
void CQVSocket::SockFree(Sock& s)
{
    auto drop = [&](std::vector<uint32_t>& v, bool& flag) {
        if (flag)
            v.erase(std::remove(v.begin(), v.end(), s.index), v.end());
        flag = false;
    };
    drop(m_work, s.onWork);
    drop(m_timers, s.onTimer);
    drop(m_ticks, s.onTick);
    s.link.Release();
    // Delete normally has freed the peer already and set it to 0, so this does not free it twice.
    if (s.peer != 0)
        m_pProc->PeerFree(s.peer);
    if (s.key != 0)
        m_crypto.Close(s.key);
    const uint32_t index = s.index;
    // A different cookie makes ids of the old socket fail in SockById once the slot is reused.
    const uint16_t cookie = Random16(s.cookie);
    s.inUse = false;
    s.release = false;
    s.cookie = cookie;
    s.index = index;
    s.peer = 0;
    s.flags = 0;
    s.cmnParam = 0xFFFFFFFF;
    s.ownCookie = Random32();
    s.peerCookie = 0;
    s.peerCaps = 0;
    memset(s.peerName, 0, sizeof(s.peerName));
    s.key = 0;
    s.initQOut = false;
    s.initQCnt = 0;
    s.answerPending = false;
}

void CQVSocket::RestartHandshake(Sock& s, bool bNewCookie)
{
    // StepInitStart acts only in state 0, so the state must be reset before the work is raised.
    s.link.SetState(0);
    s.initQOut = false;
    // A new own cookie stops answers to earlier queries from matching. The peer's cookie is
    // forgotten with it; without this flag both are kept and the next InitQ repeats them.
    if (bNewCookie) {
        s.ownCookie = Random32();
        s.link.SetOwnCookie(s.ownCookie);
        s.peerCookie = 0;
        s.link.SetPeerCookie(0);
    }
    // Data priorities run from 0 to 3; socket-wide work is raised with 4.
    RaiseWork(s, QV_SOCKWORK_INITSTART, 4);
}

int CQVSocket::InitRestart(uint32_t uSock)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return -4;
    RestartHandshake(*s, true);
    return 0;
}

int CQVSocket::SetCmnParam(uint32_t uSock, uint32_t uValue)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return 0;
    // Events still queued under the old parameter are moved to the new owner. Kind 1 is left out
    // because its value[4] holds a new-socket id, and kind 0, the reports, keeps its old value.
    for (QVSockEvent& e : m_events) {
        if (e.value[6] == uSock && e.value[4] == s->cmnParam && e.kind != 1 && e.kind != 0) {
            qvDebugOut("CQVSocket::EventModifyParam: uSock=%u, uCmnParamOld=%u, uCmnParamNew=%u",
                       uSock, s->cmnParam, uValue);
            e.value[4] = uValue;
        }
    }
    s->cmnParam = uValue;
    s->flags |= 2;
    s->link.SetOwnerAttached(true);
    // Data that arrived before the change is announced again, so that the new owner learns of it.
    for (uint32_t p = 0; p < 4; ++p)
        if (s->link.Recv(p).leftover + s->link.Recv(p).readable > 0)
            RaiseWork(*s, QV_SOCKWORK_RECV, p);
    return 1;
}

int CQVSocket::GetSockFlag(uint32_t uSock, uint32_t* puFlag)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    // Bit 1 means the peer was seen over the LAN, bit 2 that an owner is attached.
    if (s == nullptr || puFlag == nullptr)
        return 0;
    *puFlag = s->flags;
    return 1;
}

int CQVSocket::GetPeerSockName(uint32_t uSock, char* pBuf, uint32_t uSize)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    // The name is given out only in the connected state, 2. It is cut to fit with its terminator:
    // a 12-character name in a buffer of 8 gives 7 characters and a zero.
    if (s == nullptr || pBuf == nullptr || uSize == 0 || s->link.State() != 2)
        return 0;
    const size_t n = std::min<size_t>(strnlen(s->peerName, kNameMax), uSize - 1);
    memcpy(pBuf, s->peerName, n);
    pBuf[n] = 0;
    return 1;
}

int CQVSocket::RecvEventPost(uint32_t uSock, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                             uint32_t v6)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return -4;
    QueueEvent(6, v1, v2, v3, v4, s->cmnParam, v6, uSock);
    // No record is added. The bit just makes a dispatch pass run, and that pass ends by delivering
    // the queued event.
    m_uPending.fetch_or(QV_SOCKPEND_RECORDS);
    Wake();
    return 0;
}

// ---- messages ----

int CQVSocket::Send(uint32_t uSock, QVSockMsg* pMsg, uint32_t uFlags)
{
    // The calls in this group return -5 when not running and -4 for a bad argument or unknown
    // socket; the link's own result is passed on otherwise. Receive and ReceiveUnrel use -5 for
    // both.
    if (!m_bRunning.load())
        return -5;
    if (pMsg == nullptr)
        return -4;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return -4;
    return s->link.Send(pMsg, uFlags);
}

int CQVSocket::SendUnrel(uint32_t uSock, QVSockMsg* pMsg, uint32_t uFlags)
{
    if (!m_bRunning.load())
        return -5;
    if (pMsg == nullptr)
        return -4;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return -4;
    return s->link.SendUnrel(pMsg, uFlags);
}

int CQVSocket::Receive(uint32_t uSock, QVSockMsg* pMsg)
{
    if (!m_bRunning.load() || pMsg == nullptr)
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return -5;
    return s->link.Receive(pMsg);
}

int CQVSocket::ReceiveUnrel(uint32_t uSock, QVSockMsg* pMsg)
{
    if (!m_bRunning.load() || pMsg == nullptr)
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return -5;
    return s->link.ReceiveUnrel(pMsg);
}

int CQVSocket::RecvCheck(uint32_t uSock, uint32_t* puPrio)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || puPrio == nullptr)
        return -4;
    return s->link.RecvCheck(puPrio);
}

int CQVSocket::RecvQueueSize(uint32_t uSock, uint32_t uPrio, uint32_t* puFree, uint32_t* puQueued)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || uPrio > 3)
        return -4;
    // The link counts blocks. Multiplying by the node's default MDU gives an approximate byte
    // size, so 10 free blocks at an MDU of 1000 read as 10000. A different MDU set for this socket
    // is not taken into account.
    if (puFree != nullptr)
        *puFree = s->link.RecvQueueFree(uPrio) * m_uDefaultMDU;
    if (puQueued != nullptr)
        *puQueued = s->link.RecvQueueCount(uPrio) * m_uDefaultMDU;
    return 0;
}

int CQVSocket::SendQueueSize(uint32_t uSock, uint32_t uPrio, uint32_t* puFree, uint32_t* puQueued)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || uPrio > 3)
        return -4;
    if (puFree != nullptr)
        *puFree = s->link.SendQueueFree(uPrio) * m_uDefaultMDU;
    if (puQueued != nullptr)
        *puQueued = s->link.SendQueueCount(uPrio) * m_uDefaultMDU;
    return 0;
}

int CQVSocket::SendQueueFree(uint32_t uSock, uint32_t uPrio)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || uPrio > 3)
        return -4;
    // Counted in blocks, unlike the byte figures of SendQueueSize.
    return static_cast<int>(s->link.SendQueueFree(uPrio));
}

int CQVSocket::SendDropHandle(uint32_t uSock, uint32_t uPrio, uint32_t uHandle)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    // Zero is refused because SendDrop compares tags directly and would remove the blocks whose
    // tag is 0.
    if (s == nullptr || uPrio > 3 || uHandle == 0)
        return -4;
    s->link.SendDrop(uPrio, uHandle, false);
    return 0;
}

int CQVSocket::SendDropObject(uint32_t uSock, uint32_t uPrio, uint32_t uObject)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || uPrio > 3 || uObject == 0)
        return -4;
    s->link.SendDrop(uPrio, uObject, true);
    return 0;
}

int CQVSocket::SendUpdatePending(uint32_t uSock, QVSockMsg* pMsg, uint32_t uFlags, uint32_t uFirst,
                                 uint32_t uEnd)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    // Streams are refused here, as the link's search skips stream blocks.
    if (s == nullptr || pMsg == nullptr || (uFlags & QV_SEND_STREAM) || pMsg->prio > 3 ||
        uEnd < uFirst)
        return -4;
    return s->link.SendUpdatePending(pMsg, uFirst, uEnd);
}

int CQVSocket::SendMove(uint32_t uSrc, uint32_t uDst)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* a = SockOf(uSrc);
    Sock* b = SockOf(uDst);
    // Source and target must differ: SendMoveTo pops until the queue is empty while pushing to the
    // target, so with one and the same queue it would not end.
    if (a == nullptr || b == nullptr || a == b)
        return -4;
    a->link.SendMoveTo(&b->link);
    return 0;
}

// ---- node-wide settings ----

int CQVSocket::SetSockName(const char* pName)
{
    // The name must be shorter than kNameMax, which leaves room for its terminator.
    if (!m_bRunning.load() || pName == nullptr || strnlen(pName, kNameMax) >= kNameMax)
        return 0;
    CQVAutoLock lock(m_lock);
    // An unchanged name returns early, because going on would restart the handshake of the live
    // sockets.
    if (strcmp(pName, m_szName) == 0)
        return 1;
    // Clearing first keeps the tail of a longer old name from remaining behind the new one.
    memset(m_szName, 0, sizeof(m_szName));
    memcpy(m_szName, pName, strlen(pName));
    // The name travels in the init packets, so peers learn the new one through a fresh handshake.
    // This also starts sockets that were added while the name was still empty, since StepInitStart
    // does nothing without a name.
    for (uint32_t i = 0; i < m_uCount; ++i)
        if (m_socks[i].inUse && !m_socks[i].release)
            RestartHandshake(m_socks[i], true);
    return 1;
}

int CQVSocket::SetRecvEnable(uint32_t uEnable)
{
    CQVAutoLock lock(m_lock);
    if (m_pProc != nullptr)
        m_pProc->SetRecvEnable(uEnable);
    return 1;
}

int CQVSocket::SetWndMin(uint32_t uValue)
{
    CQVAutoLock lock(m_lock);
    qvSockConfigSetWndMin(&m_cfg, uValue);
    // The links read m_env, not m_cfg, so the copy made by Initialize has to be refreshed.
    memcpy(m_env.wndMin, m_cfg.wndMin, sizeof(m_env.wndMin));
    return 1;
}

int CQVSocket::SetPeerMDU(uint32_t uSock, uint32_t uMDU)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || !qvSockMDUValid(uMDU)) {
        qvDebugOut("CQVSocket::SetPeerMDU, uSock=%u, uMDU=%u", uSock, uMDU);
        return 0;
    }
    s->link.SetMDU(uMDU);
    return 1;
}

int CQVSocket::SetPeerAddr(uint32_t uSock, const QVNetAddr* pAddr)
{
    if (pAddr == nullptr || !m_bRunning.load())
        return 0;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || s->peer == 0)
        return 0;
    return m_pProc->PeerSetAddr(s->peer, pAddr) ? 1 : 0;
}

int CQVSocket::SetPeerSockSel(uint32_t uSock, uint32_t uSel)
{
    if (uSel > QV_SOCKSEL_TCP || !m_bRunning.load())
        return 0;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || s->peer == 0)
        return 0;
    return m_pProc->PeerSetSockSel(s->peer, uSel) ? 1 : 0;
}

int CQVSocket::GetPeerAddrInfo(uint32_t uSock, uint32_t* puKind, QVNetAddr* pMain,
                               QVNetAddr* pAddr1, QVNetAddr* pAddr2, QVNetAddr* pSecond,
                               QVNetAddr* pAddr3)
{
    if (!m_bRunning.load())
        return 0;
    // Filled under the lock and copied to the caller's buffers after it is released. A null output
    // pointer is skipped.
    QVPeerAddrInfo info{};
    {
        CQVAutoLock lock(m_lock);
        Sock* s = SockOf(uSock);
        if (s == nullptr || s->peer == 0 || !m_pProc->PeerAddrInfo(s->peer, &info)) {
            qvDebugOut("CQVSocket::GetPeerAddrInfo, uSock=%u", uSock);
            return 0;
        }
    }
    if (puKind != nullptr)
        *puKind = info.kind;
    if (pMain != nullptr)
        *pMain = info.main;
    if (pAddr1 != nullptr)
        *pAddr1 = info.addr1;
    if (pAddr2 != nullptr)
        *pAddr2 = info.addr2;
    if (pSecond != nullptr)
        *pSecond = info.second;
    if (pAddr3 != nullptr)
        *pAddr3 = info.addr3;
    return 1;
}

int CQVSocket::SetRelayList(const QVRelayItem* pList, uint32_t uCount, uint32_t uFromServer)
{
    // A null list is accepted with a count of 0.
    if ((pList == nullptr && uCount != 0) || uFromServer > 1 || m_pProc == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    return m_pProc->SetRelayList(pList, uCount, uFromServer) ? 1 : 0;
}

int CQVSocket::SetLocalAddr(const QVNetAddr* pAddr)
{
    // A null address is passed on as an all-zero one, so the manager gets a valid pointer.
    const QVNetAddr none{};
    CQVAutoLock lock(m_lock);
    if (m_pProc != nullptr)
        m_pProc->SetLocalAddr(pAddr != nullptr ? pAddr : &none);
    return 1;
}

int CQVSocket::GetSelfAddr(QVNetAddr* pAddr, uint32_t uKind)
{
    if (pAddr == nullptr || m_pProc == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    return m_pProc->GetSelfAddr(pAddr, uKind) ? 1 : 0;
}

void* CQVSocket::GetDrivPriv(uint32_t uDriver)
{
    // Only the UDP4 (0) and LAN (3) drivers have a private interface.
    if ((uDriver != 0 && uDriver != 3) || m_pProc == nullptr)
        return nullptr;
    CQVAutoLock lock(m_lock);
    return m_pProc->GetDrivPriv(uDriver);
}

int CQVSocket::SetMainAddr(const QVNetAddr* pAddr, uint32_t uKind)
{
    if (pAddr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    if (m_pProc == nullptr || !m_pProc->SetMainAddr(pAddr, uKind))
        return 0;
    // A client's try limit is worked out again from the try times and whether the main address is
    // IPv6; a server keeps its own limit.
    if (!m_cfg.serverMode)
        m_env.tryLimit =
            qvSockTryLimitForMain(m_env.tryLimit, m_cfg.tryTime, qvAddrType(pAddr) == QV_ADDR_IPV6);
    return 1;
}

int CQVSocket::SetRequestLimit(uint32_t uLimit)
{
    // 0 turns the limit off. SockEventData compares it with the number of sockets that are in use
    // but not connected.
    CQVAutoLock lock(m_lock);
    m_uRequestLimit = uLimit;
    return 1;
}

// ---- handshake ----

void CQVSocket::SendInit(Sock& s, uint8_t ucType)
{
    // The packet echoes the peer's cookie, 0 if unknown, and carries our own. The receiver checks
    // the echo to tell whether the packet belongs to its current handshake.
    uint8_t pkt[QV_INIT_SIZE];
    qvInitWrite(ucType, QV_CAP_LOSS_RANGE, s.peerCookie, s.ownCookie, m_szName, pkt);
    if (s.peer != 0)
        m_pProc->PeerSend(s.peer, pkt, sizeof(pkt));
}

bool CQVSocket::StepInitStart(Sock& s)
{
    qvDebugOut("CQVSocket::DispInitStart: Sock=%u, Name=%s, uStamp=%u", s.index, s.peerName,
               qvOsTickMs());
    // Returning true clears the work bit even though nothing was sent. Setting a name later raises
    // it again.
    if (!s.inUse || m_szName[0] == 0 || s.link.State() != 0)
        return true;
    // State 1 means that our InitQ is out. The count starts over and the socket joins the timer
    // list, so that RunTimerRound can resend the query or give up.
    s.link.SetState(1);
    SendInit(s, QV_PKT_INITQ);
    s.initQOut = true;
    s.initQCnt = 0;
    LinkTimer(&s.link);
    return true;
}

bool CQVSocket::StepInitQuery(Sock& s)
{
    qvDebugOut("CQVSocket::DispInitQuery: Sock=%u, Name=%s, uStamp=%u", s.index, s.peerName,
               qvOsTickMs());
    if (!s.inUse || m_szName[0] == 0 || !s.answerPending || s.peer == 0)
        return true;
    uint8_t pkt[QV_INIT_SIZE];
    qvInitWrite(QV_PKT_INITR, QV_CAP_LOSS_RANGE, s.peerCookie, s.ownCookie, m_szName, pkt);
    // Unless the packet went out, answerPending stays set while the work bit is cleared. Besides a
    // new InitQ, a connect notice handled by RunRecords raises the work again.
    if (!m_pProc->PeerSend(s.peer, pkt, sizeof(pkt)))
        return true; // the answer stays pending until the peer's next InitQ
    s.answerPending = false;
    s.link.SetAnswerPending(false);
    s.link.Rebase();
    return true;
}

bool CQVSocket::StepInitReply(Sock& s)
{
    // Only a socket waiting for its answer connects, so a repeated InitR that arrives after state
    // 1 is ignored.
    if (!s.inUse || m_szName[0] == 0 || s.link.State() != 1)
        return true;
    s.initQOut = false;
    s.link.Connect(s.ownCookie, s.peerCookie, s.peerCaps);
    QueueEvent(2, 0, 0, 0, 0, s.cmnParam, 0, s.index);
    // A key from an earlier connection is dropped, so that a later exchange opens a new slot.
    if (s.key != 0) {
        m_crypto.Close(s.key);
        s.key = 0;
    }
    char addr[64] = {};
    m_pProc->PeerAddrText(s.peer, addr, sizeof(addr));
    qvDebugOut("CQVSocket::DispInitReply. Sock=%u, SockName=%s, Addr=%s", s.index, s.peerName,
               addr);
    return true;
}

void CQVSocket::StepKeyExchange(Sock& s)
{
    if (s.link.State() != 2)
        return;
    // An open slot is reused, so a retry exports from the same one. If none can be opened, the
    // step ends and a later timer round raises it again while a block waits for the key.
    if (s.key == 0 && (s.key = m_crypto.Open(1)) == 0)
        return;
    SendKeyPacket(s, QV_PKT_ENCQ, CQVCrypto::kExportMax, 1);
}

void CQVSocket::StepEncR(Sock& s)
{
    // RecvEncQ raises this work after an import succeeded; the slot may have been closed since, in
    // which case there is nothing to answer with.
    if (s.link.State() != 2 || s.key == 0)
        return;
    SendKeyPacket(s, QV_PKT_ENCR, CQVCrypto::kPrimeBytes, 0);
}

// Exports the key slot's query (EncQ) or answer (EncR) and sends it; a slot
// that failed or timed out is closed so the next round opens a fresh one.
void CQVSocket::SendKeyPacket(Sock& s, uint8_t type, uint32_t maxBody, int query)
{
    uint8_t pkt[QV_ENC_HEADER + CQVCrypto::kExportMax];
    uint32_t len = maxBody;
    uint16_t qid = 0;
    // The key goes straight behind the space for the header, and qvEncWrite then builds the packet
    // in the same buffer. Result 0 sends; a negative one closes the slot; a positive one keeps it
    // until its time-out.
    const int r = m_crypto.Export(s.key, pkt + QV_ENC_HEADER, &len, &qid, query);
    if (r == 0) {
        const uint32_t n = qvEncWrite(type, s.peerCookie, qid, pkt + QV_ENC_HEADER,
                                      static_cast<uint16_t>(len), pkt, QV_ENC_HEADER + maxBody);
        if (n != 0)
            m_pProc->PeerSend(s.peer, pkt, n);
    } else if (r < 0 || m_crypto.CheckTimeout(s.key) != 0) {
        m_crypto.Close(s.key);
        s.key = 0;
    }
}

void CQVSocket::StepTryTimeout(Sock& s)
{
    // The socket stays in the table in state 0. A report with value 1 goes through the record list
    // and becomes an event for the node in the next pass, as RunRecords has already had its turn
    // in this one.
    s.initQOut = false;
    s.link.SetState(0);
    CQVAutoLock rl(m_recordLock);
    m_records.push_back({0, SockId(s), 1});
    m_uPending.fetch_or(QV_SOCKPEND_RECORDS);
}

// ---- packets ----

void CQVSocket::SockEventData(const QVNetAddr* pSrc, const uint8_t* pData, uint32_t uLen,
                              uint32_t uSockID, uint32_t uLan)
{
    if (!m_bRunning.load() || pData == nullptr)
        return;
    CQVAutoLock lock(m_lock);
    // Clean may have freed the tables between the running check and getting the lock.
    if (m_socks == nullptr)
        return;
    const int type = qvPacketType(pData, uLen);
    Sock* s = SockById(uSockID);
    // The limit concerns packets that match no live socket; existing sockets are not held back.
    // While it is on, only an InitQ can get further.
    if (m_uRequestLimit != 0 && s == nullptr) {
        if (type != QV_PKT_INITQ)
            return;
        uint32_t handshaking = 0;
        for (uint32_t i = 0; i < m_uCount; ++i)
            if (m_socks[i].inUse && m_socks[i].link.State() != 2)
                ++handshaking;
        QVInitPacket q{};
        // At the limit a server answers with own cookie 0 and no capabilities, and keeps no entry
        // for the sender. RecvInitR on the other side ignores such an answer, so its timer goes on
        // asking.
        if (handshaking >= m_uRequestLimit && m_cfg.serverMode && qvInitRead(pData, uLen, &q) &&
            pSrc != nullptr) {
            uint8_t pkt[QV_INIT_SIZE];
            qvInitWrite(QV_PKT_INITR, 0, q.sndCookie, 0, m_szName, pkt);
            m_pProc->SendDirect(pSrc, uLan, pkt, sizeof(pkt));
            return;
        }
    }
    switch (type) {
    case QV_PKT_INITQ:
        RecvInitQ(pSrc, pData, uLen, s, uLan);
        break;
    case QV_PKT_INITR:
        RecvInitR(pData, uLen, s, uLan);
        break;
    case QV_PKT_ENCQ:
        RecvEncQ(pSrc, pData, uLen, s, uLan);
        break;
    case QV_PKT_ENCR:
        RecvEncR(pData, uLen, s);
        break;
    case QV_PKT_DATA:
        // Data without a socket may come from a peer that still believes it is connected. A client
        // notes the sender as a new entry; a server ignores the packet.
        if (s != nullptr)
            s->link.OnData(pData, uLen);
        else if (!m_cfg.serverMode && pSrc != nullptr && uLen >= QV_DATA_HEADER)
            NewAlloc(pSrc, nullptr, 0, uLan);
        break;
    case QV_PKT_ACK:
        if (s != nullptr)
            s->link.OnAck(pData, uLen);
        else
            qvDebugOut("CQVSocket::RecvAck: Socket not exist");
        break;
    case QV_PKT_NAMEQ:
        RecvNameQuery(pSrc, uLan, s);
        break;
    case QV_PKT_NAMER:
        break;
    default:
        qvDebugOut("CQVSocket::SockEventData, Invalid action: 0x%x", static_cast<unsigned>(type));
        break;
    }
}

void CQVSocket::RecvInitQ(const QVNetAddr* pSrc, const uint8_t* pData, uint32_t uLen, Sock* s,
                          uint32_t uLan)
{
    QVInitPacket q{};
    if (!qvInitRead(pData, uLen, &q)) {
        qvDebugOut("CQVSocket::RecvInitQ: Data size to short");
        return;
    }
    // No socket is created here. The entry is announced to the node by RunNewNotices and becomes a
    // socket if Add is called with its id.
    if (s == nullptr) {
        if (pSrc != nullptr)
            NewAlloc(pSrc, q.name, q.sndCookie, uLan);
        return;
    }
    memcpy(s->peerName, q.name, kNameMax);
    // A wrong echo means the peer does not know our current cookie, as with its first query, where
    // the echo is 0. Our side then queries too, except in state 1, where our InitQ is already out.
    if (q.rcvCookie != s->ownCookie && s->link.State() != 1) {
        qvDebugOut("CQVSocket::RecvInitQ: cookie not match, Sock=%u, CookieLcl=%u, CookieRecv=%u, "
                   "CookieSrc=%u",
                   s->index, s->ownCookie, q.rcvCookie, q.sndCookie);
        RestartHandshake(*s, false);
    }
    s->flags |= uLan ? 1 : 0;
    s->peerCaps = q.caps;
    // Stored after the restart but before its step runs, so the InitQ that follows echoes the
    // peer's new cookie.
    s->peerCookie = q.sndCookie;
    s->link.SetPeerCookie(q.sndCookie);
    s->answerPending = true;
    s->link.SetAnswerPending(true);
    RaiseWork(*s, QV_SOCKWORK_INITQUERY, 4);
}

void CQVSocket::RecvInitR(const uint8_t* pData, uint32_t uLen, Sock* s, uint32_t uLan)
{
    QVInitPacket r{};
    if (!qvInitRead(pData, uLen, &r)) {
        qvDebugOut("CQVSocket::RecvInitR: Data size to short");
        return;
    }
    if (s == nullptr) {
        qvDebugOut("CQVSocket::RecvInitR: Socket not exist.");
        return;
    }
    // Own cookie 0 is a busy server's answer: keep asking.
    if (r.sndCookie == 0)
        return;
    // Name and cookie are taken even if the echo turns out wrong, so that the restarted query
    // already carries the cookie the peer sent.
    memcpy(s->peerName, r.name, kNameMax);
    s->peerCookie = r.sndCookie;
    s->link.SetPeerCookie(r.sndCookie);
    // A matching echo shows that this answers our current query. The connect itself is left to
    // StepInitReply on the dispatch side.
    if (r.rcvCookie == s->ownCookie) {
        s->flags |= uLan ? 1 : 0;
        s->peerCaps = r.caps;
        RaiseWork(*s, QV_SOCKWORK_INITREPLY, 4);
    } else {
        qvDebugOut("CQVSocket::RecvInitR: cookie not match, Sock=%u, CookieLcl=%u, CookieRecv=%u, "
                   "CookieSrc=%u",
                   s->index, s->ownCookie, r.rcvCookie, r.sndCookie);
        RestartHandshake(*s, false);
    }
}

void CQVSocket::RecvEncQ(const QVNetAddr* pSrc, const uint8_t* pData, uint32_t uLen, Sock* s,
                         uint32_t uLan)
{
    QVEncPacket e{};
    const int r = qvEncRead(pData, uLen, &e);
    if (r == 0) {
        qvDebugOut("CQVSocket::RecvEncQ: Data size too short");
        return;
    }
    if (r < 0) {
        qvDebugOut("CQVSocket::RecvEncQ: Data size invalid");
        return;
    }
    if (s == nullptr) {
        if (pSrc != nullptr)
            NewAlloc(pSrc, nullptr, 0, uLan);
        return;
    }
    qvDebugOut("CQVSocket::RecvEncQ, uSock=%u, Name=%s", s->index, s->peerName);
    const uint16_t state = s->link.State();
    // In state 1 the handshake is still under way, so the packet is dropped; the initiator repeats
    // its query while it needs a key. In state 0 a handshake is started first.
    if (state == 1) {
        qvDebugOut("CQVSocket::RecvEncQ: Not in sec status");
        return;
    }
    if (state != 2) {
        RaiseWork(*s, QV_SOCKWORK_INITSTART, 4);
        return;
    }
    if (e.rcvCookie != s->ownCookie) {
        qvDebugOut("CQVSocket::RecvEncQ: cookie not match, ulCookie0=%u, ulCookie1=%u",
                   s->ownCookie, e.rcvCookie);
        RestartHandshake(*s, false);
        return;
    }
    // Both ends may start at once: the greater query id keeps the initiator
    // role; equal ids go to the end with the greater cookie.
    if (s->key != 0 && m_crypto.CheckQuery(s->key, e.queryId, s->ownCookie > s->peerCookie) == 1) {
        m_crypto.Close(s->key);
        s->key = 0;
    }
    if (s->key == 0 && (s->key = m_crypto.Open(0)) == 0)
        return;
    // 0 means the query was taken and an answer is due. A negative result closes the slot, while a
    // positive one leaves it open unless it has timed out, because an exchange may still be
    // running in it.
    const int ir = m_crypto.STA_ImportReply(s->key, e.pKey, e.keyLen, e.queryId, 1);
    if (ir == 0) {
        RaiseWork(*s, QV_SOCKWORK_ENCR, 4);
    } else if (ir < 0) {
        qvDebugOut("CQVSocket::RecvEncQ: Import failed.");
        m_crypto.Close(s->key);
        s->key = 0;
    } else {
        qvDebugOut("CQVSocket::RecvEncQ: Import status error.");
        if (m_crypto.CheckTimeout(s->key) != 0) {
            m_crypto.Close(s->key);
            s->key = 0;
        }
    }
}

void CQVSocket::RecvEncR(const uint8_t* pData, uint32_t uLen, Sock* s)
{
    QVEncPacket e{};
    const int r = qvEncRead(pData, uLen, &e);
    if (r == 0) {
        qvDebugOut("CQVSocket::RecvEncR: Data size too short");
        return;
    }
    if (r < 0) {
        qvDebugOut("CQVSocket::RecvEncR: Data size invalid");
        return;
    }
    if (s == nullptr) {
        qvDebugOut("CQVSocket::RecvEncR: Socket not exist.");
        return;
    }
    qvDebugOut("CQVSocket::RecvEncR, uSock=%u, Name=%s", s->index, s->peerName);
    const uint16_t state = s->link.State();
    if (state == 1)
        return;
    if (state != 2) {
        RaiseWork(*s, QV_SOCKWORK_INITSTART, 4);
        return;
    }
    if (e.rcvCookie != s->ownCookie) {
        qvDebugOut("CQVSocket::RecvEncR: cookie not match, ulCookie0=%u, ulCookie1=%u",
                   s->ownCookie, e.rcvCookie);
        RestartHandshake(*s, false);
        return;
    }
    // Without a slot there is no query of ours that this could answer.
    if (s->key == 0)
        return;
    const int ir = m_crypto.STA_ImportReply(s->key, e.pKey, e.keyLen, e.queryId, 0);
    if (ir == 0) {
        // With the key in place, priorities that hold queued blocks go through loss repair, so
        // what waited or was lost during the exchange gets another chance.
        for (uint32_t p = 0; p < 4; ++p)
            if (s->link.SendQueueCount(p) > 0)
                RaiseWork(*s, QV_SOCKWORK_LOSS, p);
    } else if (ir < 0) {
        qvDebugOut("CQVSocket::RecvEncR: Import failed.");
        m_crypto.Close(s->key);
        s->key = 0;
    } else {
        qvDebugOut("CQVSocket::RecvEncR: Import status error.");
        if (m_crypto.CheckTimeout(s->key) != 0) {
            m_crypto.Close(s->key);
            s->key = 0;
        }
    }
}

void CQVSocket::RecvNameQuery(const QVNetAddr* pSrc, uint32_t uLan, Sock* s)
{
    uint8_t pkt[QV_NAME_ANSWER_SIZE];
    qvNameAnswerWrite(m_szName, pkt);
    // A known socket is answered through its peer. Otherwise the answer goes directly to the
    // source address, without making an entry.
    if (s != nullptr && s->peer != 0)
        m_pProc->PeerSend(s->peer, pkt, sizeof(pkt));
    else if (pSrc != nullptr)
        m_pProc->SendDirect(pSrc, uLan, pkt, sizeof(pkt));
}

// ---- new-socket table ----

uint32_t CQVSocket::AddrHash(const QVNetAddr* pAddr)
{
    // Sums the port and the four 32-bit words of the IP; memcpy avoids unaligned reads. Different
    // addresses may share a sum, so NewFind compares them in full. An entry's address must not
    // change while it is hashed, or NewFree would look in the wrong bucket.
    uint32_t sum = pAddr->port;
    for (int i = 0; i < 4; ++i) {
        uint32_t w;
        memcpy(&w, pAddr->ip + 4 * i, 4);
        sum += w;
    }
    return sum;
}

CQVSocket::NewEntry* CQVSocket::NewFind(const QVNetAddr* pAddr)
{
    CQVList* bucket = qvHashIntBucket(&m_newHash, AddrHash(pAddr));
    for (QVListLink* l = bucket != nullptr ? bucket->head : nullptr; l != nullptr; l = l->next) {
        // The list link sits inside the entry, so subtracting its offset gives the entry itself.
        NewEntry* e = reinterpret_cast<NewEntry*>(reinterpret_cast<uint8_t*>(l) -
                                                  offsetof(NewEntry, hashLink));
        if (qvAddrEqual(&e->addr, pAddr))
            return e;
    }
    return nullptr;
}

// Same layout as a socket id: 0x00020005 is entry 2 with cookie 5. An id stops matching once its
// entry has been freed, because the cookie changes.
CQVSocket::NewEntry* CQVSocket::NewById(uint32_t uNewID)
{
    const uint32_t i = uNewID >> 16;
    if (m_news == nullptr || i >= m_uNewCount)
        return nullptr;
    NewEntry& e = m_news[i];
    return e.used && e.cookie == (uNewID & 0xFFFF) ? &e : nullptr;
}

uint32_t CQVSocket::NewAlloc(const QVNetAddr* pAddr, const char* pName, uint32_t uPeerCookie,
                             uint32_t uLan)
{
    // One entry per address: a repeated packet refreshes the name, cookie and LAN mark but keeps
    // the id and the notified flag, so the node is not told twice.
    NewEntry* e = NewFind(pAddr);
    if (e == nullptr) {
        for (uint32_t i = 0; i < m_uNewCount && e == nullptr; ++i)
            if (!m_news[i].used)
                e = &m_news[i];
        // With the table full the packet is dropped. A peer that is still querying resends its
        // InitQ and may find room later.
        if (e == nullptr) {
            qvLog(3, "Socket::NewAlloc: Not idle new unit.");
            return 0;
        }
        e->cookie = Random16(e->cookie);
        e->notified = false;
        e->addr = *pAddr;
        e->used = true;
        qvHashIntAdd(&m_newHash, &e->hashLink, AddrHash(pAddr));
    }
    e->hasName = pName != nullptr;
    if (pName != nullptr)
        memcpy(e->name, pName, kNameMax);
    e->peerCookie = uPeerCookie;
    e->lan = uLan;
    // The shift binds tighter than the OR, so the entry's position goes in the upper half and its
    // cookie in the lower.
    const uint32_t id = static_cast<uint32_t>(e - m_news) << 16 | e->cookie;
    m_uPending.fetch_or(QV_SOCKPEND_NEWSOCK);
    Wake();
    qvDebugOut("NewAlloc: uNewID=%u", id);
    return id;
}

void CQVSocket::NewFree(NewEntry& e)
{
    // Unlinked first, since the address needed for the hash is wiped by the reset. The fresh
    // cookie then invalidates ids still held in queued events or by the node.
    qvHashUnlink(&m_newHash, &e.hashLink, AddrHash(&e.addr));
    const uint16_t cookie = Random16(e.cookie);
    e = NewEntry{};
    e.cookie = cookie;
}

// ---- connection manager notices ----

void CQVSocket::SockEventConnect(uint32_t uSockID, uint32_t uAction)
{
    if (!m_bRunning.load())
        return;
    qvDebugOut("CQVSocket::SockEventConnect: uSockID=%u, uAction=%u", uSockID, uAction);
    // Only the record lock is taken, so the manager can report from inside a call made under
    // m_lock. The socket id is resolved later, in RunRecords.
    CQVAutoLock rl(m_recordLock);
    m_records.push_back({1, uSockID, uAction});
    m_uPending.fetch_or(QV_SOCKPEND_RECORDS);
    Wake();
}

void CQVSocket::SockEventReport(uint32_t uSockID, uint32_t uCode)
{
    if (!m_bRunning.load())
        return;
    qvDebugOut("CQVSocket::SockEventReport, uSockID=%u, uReport=%u", uSockID, uCode);
    CQVAutoLock rl(m_recordLock);
    // Type 0 is a report handed on to the node; type 1, used by SockEventConnect, makes the socket
    // resume sending.
    m_records.push_back({0, uSockID, uCode});
    m_uPending.fetch_or(QV_SOCKPEND_RECORDS);
    Wake();
}

// ---- timer ----

void CQVSocket::OnTimer(uint32_t, uintptr_t)
{
    TimerProc();
}

void CQVSocket::TimerProc()
{
    if (!m_bRunning.load()) {
        qvDebugOut("CQVSocket::TimerProc: Disable");
        return;
    }
    // Uses the value after the increment, so rounds fall on ticks 5, 10, 15 and the seconds
    // counter moves at 100, 200 and so on.
    const uint32_t tick = m_uTick.fetch_add(1) + 1;
    if (tick % 5 == 0) {
        m_uPending.fetch_or(QV_SOCKPEND_ROUND);
        Wake();
    }
    // The per-tick pass is requested only while sockets wait for it, which spares a wake on each
    // tick.
    if (m_uTickWaiting.load() != 0) {
        m_uPending.fetch_or(QV_SOCKPEND_TICK);
        Wake();
    }
    const uint32_t ms = qvOsTickMs();
    m_uLastTickMs = ms;
    // Called on the timer's path without m_lock.
    if (m_pNode != nullptr)
        m_pNode->OnTick(ms);
    if (tick % 100 == 0)
        m_uSeconds.fetch_add(1);
}

// ---- dispatch ----

void CQVSocket::DispProc()
{
    if (m_pNode != nullptr)
        m_pNode->ThreadHook(1);
    for (;;) {
        if (!m_event.Wait(QV_OS_INFINITE)) {
            qvDebugOut("CQVSocket::DispProc: m_EventDisp.Wait fail");
            break;
        }
        // Checked after each wake, because Clean clears the flag before it sets the event.
        if (!m_bRunning.load()) {
            qvDebugOut("CQVSocket::DispProc: Disable");
            break;
        }
        DispatchOnce();
    }
    if (m_pNode != nullptr)
        m_pNode->ThreadHook(0);
}

bool CQVSocket::DispatchOnce()
{
    // All bits are taken in one atomic step before the work. A bit raised during the pass stays
    // for the next one instead of being lost.
    const uint32_t w = m_uPending.exchange(0);
    {
        CQVAutoLock lock(m_lock);
        if (m_socks != nullptr) {
            if (w & QV_SOCKPEND_RECORDS)
                RunRecords();
            if (w & kLinkWork)
                RunSocketWork();
            if (w & QV_SOCKPEND_TICK)
                RunTickList();
            if (w & QV_SOCKPEND_ROUND)
                RunTimerRound();
            if (w & QV_SOCKPEND_NEWSOCK)
                RunNewNotices();
        }
        // Set at the end of the locked part, when the passes have finished adding to the tick
        // list.
        m_uTickWaiting = static_cast<uint32_t>(m_ticks.size());
    }
    DeliverEvents();
    // A bit raised during the pass leads to another one. In manual mode Wake does nothing, so the
    // return value tells the caller to call again.
    const bool bMore = m_uPending.load() != 0;
    if (bMore)
        Wake();
    return bMore;
}

void CQVSocket::RunSocketWork()
{
    std::vector<uint32_t> list;
    // Swapping the list out lets steps add sockets to m_work while this loop runs.
    list.swap(m_work);
    m_work.reserve(m_uCount);
    for (uint32_t idx : list) {
        Sock& s = m_socks[idx];
        // Cleared before the steps, so work they raise can list the socket again.
        s.onWork = false;
        if (!s.inUse)
            continue;
        RunSteps(s);
        // A step that could not finish keeps its bit. The socket is then listed again and a
        // further pass requested, unless LinkWork has already listed it.
        if (s.inUse && (s.link.Work() & kLinkWork) && !s.onWork) {
            s.onWork = true;
            m_work.push_back(idx);
            m_uPending.fetch_or(s.link.Work() & kLinkWork);
        }
    }
}

void CQVSocket::RunSteps(Sock& s)
{
    CQVSockLink& l = s.link;
    // Release comes before everything else, so a deleted socket does no more work. After SockFree
    // the slot must not be used by this pass.
    if (s.release) {
        SockFree(s);
        return;
    }
    // The steps go by this snapshot: a bit first raised by an earlier step stays set for the next
    // pass. A step that returns true has its own bit cleared, even if it raised that bit again
    // while running.
    const uint32_t w = l.Work();
    auto step = [&](uint32_t bit, auto&& fn) {
        if ((w & bit) && fn())
            l.ClearWork(bit);
    };
    // Handshake steps come first, so a socket that connects in this pass can go on to its send
    // steps. Loss repair runs before new data.
    step(QV_SOCKWORK_INITREPLY, [&] { return StepInitReply(s); });
    step(QV_SOCKWORK_INITSTART, [&] { return StepInitStart(s); });
    step(QV_SOCKWORK_INITQUERY, [&] { return StepInitQuery(s); });
    step(QV_SOCKWORK_ACKED, [&] { return l.StepAcked(); });
    step(QV_SOCKWORK_UNRELRECV, [&] { return l.StepUnrelRecv(); });
    step(QV_SOCKWORK_UNRELSEND, [&] { return l.StepUnrelSend(); });
    step(QV_SOCKWORK_RECV, [&] { return l.StepRecvEvents(); });
    step(QV_SOCKWORK_LOSS, [&] { return l.StepLossRepair(); });
    step(QV_SOCKWORK_SEND, [&] { return l.StepSendData(); });
    step(QV_SOCKWORK_KEYEXCHANGE, [&] {
        StepKeyExchange(s);
        return true;
    });
    step(QV_SOCKWORK_ENCR, [&] {
        StepEncR(s);
        return true;
    });
    step(QV_SOCKWORK_WNDUPDATE, [&] { return l.StepWindowUpdate(); });
    step(QV_SOCKWORK_TRYTIMEOUT, [&] {
        StepTryTimeout(s);
        return true;
    });
    l.ClearWork(QV_SOCKWORK_RELEASE);
}

void CQVSocket::RunRecords()
{
    std::deque<Record> records;
    {
        CQVAutoLock rl(m_recordLock);
        // The list is swapped so that the record lock is held briefly and not while the records
        // are worked on.
        records.swap(m_records);
    }
    for (const Record& r : records) {
        Sock* s = SockById(r.sockId);
        if (r.type == 0) {
            // A report reaches the node even if its socket has gone, with 0xFFFF as index and
            // 0xFFFFFFFF as parameter. The code goes into value[3].
            QueueEvent(0, 4, 0, 0, r.value, s != nullptr ? s->cmnParam : 0xFFFFFFFF, 0,
                       s != nullptr ? s->index : 0xFFFF);
        } else if (s != nullptr) {
            // The path is usable again: an answer that could not be sent is retried, an unfinished
            // handshake starts over, and priorities with queued blocks resume sending.
            if (s->answerPending)
                RaiseWork(*s, QV_SOCKWORK_INITQUERY, 4);
            if (s->link.State() != 2)
                RestartHandshake(*s, false);
            for (uint32_t p = 0; p < 4; ++p)
                if (s->link.SendQueueCount(p) > 0)
                    RaiseWork(*s, QV_SOCKWORK_SEND, p);
        }
    }
}

void CQVSocket::RunTimerRound()
{
    std::vector<uint32_t> list;
    list.swap(m_timers);
    m_timers.reserve(m_uCount);
    for (uint32_t idx : list) {
        Sock& s = m_socks[idx];
        s.onTimer = false;
        if (!s.inUse)
            continue;
        if (s.link.State() == 1 && s.initQOut) {
            ++s.initQCnt;
            // With a try limit of 100, the query is resent in rounds 10, 20 and so on up to 100,
            // and round 101 gives up.
            if (s.initQCnt % kInitResendRounds == 0) {
                SendInit(s, QV_PKT_INITQ);
                if (s.peer != 0)
                    m_pProc->PeerStall(s.peer, 0);
                qvDebugOut("CQVSocket::DispTimer: Sock=%u, uStamp=%u, Send init timeout", s.index,
                           qvOsTickMs());
            }
            if (s.initQCnt > m_env.tryLimit) {
                s.initQOut = false;
                s.initQCnt = 0;
                // The state change is left to StepTryTimeout, which runs in a work pass. Clearing
                // initQOut above stops the resends until then.
                RaiseWork(s, QV_SOCKWORK_TRYTIMEOUT, 4);
                if (s.peer != 0)
                    m_pProc->PeerStall(s.peer, 1);
            }
        }
        const bool bTimers = s.link.TimerRound();
        // A lost or early EncQ/EncR is never answered: while a block waits
        // for the key, every round retries (a slot older than its time-out
        // is closed and the next round opens a fresh one).
        const bool bKeyWait = s.link.State() == 2 && s.link.KeyWait();
        if (bKeyWait)
            RaiseWork(s, QV_SOCKWORK_KEYEXCHANGE, 4);
        // The socket stays on the list while its link has timers, its query is out or a block
        // waits for the key. LinkTimer may have listed it already during this round.
        if ((bTimers || s.initQOut || bKeyWait) && !s.onTimer) {
            s.onTimer = true;
            m_timers.push_back(idx);
        }
    }
}

void CQVSocket::RunTickList()
{
    std::vector<uint32_t> list;
    list.swap(m_ticks);
    m_ticks.reserve(m_uCount);
    for (uint32_t idx : list) {
        Sock& s = m_socks[idx];
        s.onTick = false;
        // TickWait decides whether the socket must wait for another tick. The second test of
        // onTick avoids listing it twice if the link asked for that itself.
        if (s.inUse && s.link.TickWait() && !s.onTick) {
            s.onTick = true;
            m_ticks.push_back(idx);
        }
    }
}

void CQVSocket::RunNewNotices()
{
    for (uint32_t i = 0; i < m_uNewCount; ++i) {
        NewEntry& e = m_news[i];
        if (e.used && !e.notified) {
            // The new id travels in value[4], where other events carry the owner's parameter, and
            // 0xFFFF stands in for the missing socket. The notified flag limits this to one event
            // per entry.
            QueueEvent(1, 0, 0, 0, 0, i << 16 | e.cookie, 0, 0xFFFF);
            e.notified = true;
        }
    }
}

// Hands each queued event to the node without the socket lock; a refused
// event releases what it announced.
void CQVSocket::DeliverEvents()
{
    for (;;) {
        QVSockEvent e;
        {
            // The lock is held for one event at a time, so the handler can call back into the
            // socket functions, such as Add or Receive.
            CQVAutoLock lock(m_lock);
            if (m_events.empty())
                return;
            e = m_events.front();
            m_events.pop_front();
        }
        // Without a node the events are still removed, and nothing is released for them.
        if (m_pNode == nullptr)
            continue;
        const int taken = m_pNode->SocketEvent(e.kind, e.value[0], e.value[1], e.value[2],
                                               e.value[3], e.value[4], e.value[5], e.value[6]);
        if (taken != 0)
            continue;
        CQVAutoLock lock(m_lock);
        // Kind 4 announces a received message: priority, method, object and param in value[0] to
        // value[3]. A refusal drops it from the queue so that it does not block what follows. The
        // socket is looked up again because it may have gone while the lock was free.
        if (e.kind == 4) {
            Sock* s = SockOf(e.value[6]);
            if (s != nullptr) {
                if (e.value[5])
                    s->link.ReceiveUnrelDrop(e.value[0], e.value[1], e.value[2]);
                else
                    s->link.ReceiveDrop(e.value[0], e.value[1], e.value[2], e.value[3]);
            }
        } else if (e.kind == 1) {
            // If the entry was already turned into a socket or freed, its cookie has changed,
            // NewById returns null and nothing is freed.
            if (NewEntry* ne = NewById(e.value[4]))
                NewFree(*ne);
        }
    }
}

void CQVSocket::DumpState(uint32_t uSock)
{
    // The lock is held for the whole dump, so the lines for the four priorities show one
    // consistent state.
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return;
    const CQVSockLink& l = s->link;
    qvDebugOut("Socket state: Sock=%u, State=%u, Work=0x%x, CommonTry=%u, OnWork=%d, OnTimer=%d, "
               "OnTick=%d",
               uSock, l.State(), l.Work(), l.CommonTry(), s->onWork, s->onTimer, s->onTick);
    for (uint32_t p = 0; p < 4; ++p) {
        const CQVSockLink::SendState& ss = l.Send(p);
        const CQVSockLink::RecvState& rs = l.Recv(p);
        qvDebugOut("  Prio=%u, PrioWork=0x%x, Timer=0x%x, Queued=%u, Head=%u, Top=%u, Acked=%u, "
                   "Wnd=%u, Budget=%u, "
                   "Rtt=%u, Closed=%u, Resend=%u, PeerWnd=%u | RecvQueued=%u, Base=%u, "
                   "Readable=%u, Marker=%u",
                   p, l.PrioWork(p), l.TimerBits(p), l.SendQueueCount(p), ss.head, ss.top, ss.acked,
                   ss.wnd, ss.tickBudget, ss.rtt, ss.closedCnt, ss.resendReq, ss.peerWnd,
                   l.RecvQueueCount(p), rs.base, rs.readable, rs.wndMarker);
    }
}
