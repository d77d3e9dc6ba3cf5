// Server-directed UDP requests: eight slots, one datagram out and one in
// per poll, lazily opened non-blocking UDP sockets (see the header).
#include "CQVPeerMemoryClt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "CQVLog.h"
#include "qvBigEndian.h"
#include "qvDebug.h"
#include "qvOsSocket.h"

namespace {

using qvbe::GetU32;
using qvbe::PutU32;

bool IsIPv4(const QVNetAddr* addr)
{
    return qvAddrType(addr) == QV_ADDR_IPV4;
}

} // namespace

CQVPeerMemoryClt::~CQVPeerMemoryClt()
{
    Clean();
}

// Steps back from the list link inside a slot to the slot itself, by the link's offset. Null stays
// null, so the result of popping an empty list can be passed straight in.
CQVPeerMemoryClt::Slot* CQVPeerMemoryClt::FromLink(QVListLink* link)
{
    return link ? reinterpret_cast<Slot*>(reinterpret_cast<char*>(link) - offsetof(Slot, link))
                : nullptr;
}

int CQVPeerMemoryClt::Init()
{
    CQVAutoLock guard(m_lock);
    // A second call keeps the buffers and the queued slots as they are.
    if (m_uInit)
        return 1;
    m_pWork = static_cast<uint8_t*>(malloc(kBufSize));
    bool ok = m_pWork != nullptr;
    for (Slot& s : m_slots) {
        s.payload = static_cast<uint8_t*>(malloc(kBufSize));
        s.reply = static_cast<uint8_t*>(malloc(kBufSize));
        // The loop goes on after a failed allocation, so every pointer is either a new buffer or
        // null when the failure branch frees them all.
        ok = ok && s.payload && s.reply;
    }
    if (!ok) {
        free(m_pWork);
        m_pWork = nullptr;
        for (Slot& s : m_slots) {
            free(s.payload);
            free(s.reply);
            s.payload = s.reply = nullptr;
        }
        return 0;
    }
    m_uWorkSize = 0;
    m_used = m_free = CQVList{};
    // Every slot starts on the free list. From here on a slot is on exactly one of the two lists,
    // and SlotFree and RequestAdd move it between them.
    for (Slot& s : m_slots) {
        s.link = QVListLink{};
        s.state = kFree;
        qvListAppend(&m_free, &s.link);
    }
    m_uState = 0;
    m_uLastUse = 0;
    m_uInit = 1;
    return 1;
}

// Pointers and lists are reset along with the frees, so a repeated call, such as the destructor's
// after an explicit one, finds nothing left to free. Requests still queued are dropped without a
// result.
void CQVPeerMemoryClt::Clean()
{
    CQVAutoLock guard(m_lock);
    SockClose();
    free(m_pWork);
    m_pWork = nullptr;
    m_uWorkSize = 0;
    for (Slot& s : m_slots) {
        free(s.payload);
        free(s.reply);
        s.payload = s.reply = nullptr;
        s.link = QVListLink{};
        s.state = kFree;
    }
    m_used = m_free = CQVList{};
    m_uState = 0;
    m_uLastUse = 0;
    m_uInit = 0;
}

// Multiplies by 31 and adds each byte, modulo 2^32: "ab" gives 97 * 31 + 98 = 3105. Bytes from
// 0x80 up are added as negative numbers whatever the platform's plain char is, so the value is the
// same everywhere. Null counts as an empty text and gives 0.
uint32_t CQVPeerMemoryClt::TenantOf(const char* text)
{
    uint32_t h = 0;
    for (const char* c = text ? text : ""; *c; c++)
        h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)));
    return h;
}

void CQVPeerMemoryClt::SetTenant(const char* text)
{
    CQVAutoLock guard(m_lock);
    m_uTenant = TenantOf(text);
}

int CQVPeerMemoryClt::RequestAdd(uint32_t id, const QVNetAddr* target, uint32_t command,
                                 uint32_t param, const void* payload, uint32_t size,
                                 uint32_t timeout)
{
    CQVAutoLock guard(m_lock);
    // Checked before a slot is taken, so a refused request leaves both lists untouched.
    if (!m_uInit || !target || size > kPayloadMax || (size && !payload))
        return 0;
    Slot* s = FromLink(qvListPopFront(&m_free));
    if (!s)
        return 0;
    s->target = *target;
    s->state = kToSend;
    s->id = id;
    // The time of the last poll; RequestSend replaces it when the datagram leaves.
    s->queued = m_uNow;
    // The command travels as a single byte, so only its low eight bits are kept.
    s->command = command & 0xFF;
    s->param = param;
    s->timeout = timeout & 0xFF;
    s->status = s->value = s->code = 0;
    if (size)
        memcpy(s->payload, payload, size);
    s->payloadSize = size;
    s->replySize = 0;
    // Appending keeps the used list in order of arrival, which is the order in which requests are
    // sent and results are handed out.
    qvListAppend(&m_used, &s->link);
    m_uState |= kWaiting;
    // A request in the slots keeps the sockets open.
    m_uLastUse = 0;
    return 1;
}

// Runs one poll and returns the state bits, from which the caller sees whether ResultGet has
// something to fetch. The time is stored first because sending, time-outs and new requests all
// read it. Sending comes before receiving, so a quick answer can be picked up in the same poll.
uint32_t CQVPeerMemoryClt::OnTimer(uint32_t now)
{
    if (!m_uInit)
        return 0;
    m_uNow = now;
    if (m_uState & kWaiting) {
        RequestSend();
        RecvReply();
    }
    // m_uLastUse is nonzero only while no slot is in use, so sockets are closed only after an idle
    // stretch of kCloseAfter, never under a waiting request.
    if (m_uLastUse && now - m_uLastUse >= kCloseAfter) {
        CQVAutoLock guard(m_lock);
        SockClose();
        m_uLastUse = 0;
    }
    return m_uState;
}

// Time-outs of sent requests, then the first request still to send.
void CQVPeerMemoryClt::RequestSend()
{
    CQVAutoLock guard(m_lock);
    for (QVListLink* l = m_used.head; l; l = l->next) {
        Slot* s = FromLink(l);
        // With a time-out of 5 and a send at 100, the request expires in the poll at 105. The
        // unsigned difference stays right when the clock wraps. An expired slot becomes an
        // ordinary result with its own code, and an answer arriving later no longer matches it.
        if (s->state == kSent && m_uNow - s->queued >= s->timeout) {
            s->status = 0;
            s->value = 0;
            s->code = kCodeTimeout;
            s->replySize = 0;
            s->state = kResult;
            m_uState |= kReady;
            continue;
        }
        if (s->state != kToSend)
            continue;
        m_pWork[0] = static_cast<uint8_t>(s->command);
        // The work buffer is shared with receiving and may hold an old datagram, so the unused
        // bytes are cleared explicitly.
        m_pWork[1] = m_pWork[2] = m_pWork[3] = 0;
        PutU32(m_pWork + 4, m_uTenant);
        PutU32(m_pWork + 8, s->id);
        PutU32(m_pWork + 12, s->param);
        if (s->payloadSize)
            memcpy(m_pWork + kHeader, s->payload, s->payloadSize);
        if (SockSend(m_pWork, kHeader + s->payloadSize, &s->target)) {
            s->state = kSent;
            s->queued = m_uNow; // the time-out counts from here
        }
        // Ends the walk after one attempt. Three requests queued together leave in three
        // successive polls, as slots already sent are passed over above.
        break;
    }
}

void CQVPeerMemoryClt::RecvReply()
{
    CQVAutoLock guard(m_lock);
    QVNetAddr from{};
    const uint32_t size = SockRecv(&from);
    // Zero also stands for nothing received, so this covers an idle socket and keeps the size
    // subtraction below from wrapping.
    if (size < kHeader)
        return;
    const uint32_t id = GetU32(m_pWork + 8);
    for (QVListLink* l = m_used.head; l; l = l->next) {
        Slot* s = FromLink(l);
        // An answer must carry the id of a sent request and come from the address that request
        // went to; anything else is dropped. Ids are not checked for duplicates when queued, so
        // among equal ones the oldest sent slot takes the answer.
        if (s->state != kSent || s->id != id || !qvAddrEqual(&s->target, &from))
            continue;
        s->status = m_pWork[0];
        s->code = m_pWork[1];
        s->value = GetU32(m_pWork + 12);
        s->replySize = size - kHeader;
        if (s->replySize)
            memcpy(s->reply, m_pWork + kHeader, s->replySize);
        s->state = kResult;
        m_uState |= kReady;
        return;
    }
}

// Hands out the oldest finished request and frees its slot. The output pointers are optional,
// except that data is needed when the reply has bytes.
int CQVPeerMemoryClt::ResultGet(uint32_t* id, uint32_t* code, uint32_t* status, uint32_t* value,
                                void* data, uint32_t capacity, uint32_t* size)
{
    CQVAutoLock guard(m_lock);
    if (!m_uInit)
        return 0;
    Slot* s = nullptr;
    for (QVListLink* l = m_used.head; l && !s; l = l->next)
        if (FromLink(l)->state == kResult)
            s = FromLink(l);
    if (!s)
        return 0;
    int taken = 0;
    if (s->replySize <= capacity && (data || !s->replySize)) {
        if (id)
            *id = s->id;
        if (code)
            *code = s->code;
        if (status)
            *status = s->status;
        if (value)
            *value = s->value;
        if (s->replySize)
            memcpy(data, s->reply, s->replySize);
        if (size)
            *size = s->replySize;
        taken = 1;
    }
    // The slot is freed even when the reply did not fit, so such a result is lost and 0 is
    // returned; it cannot block the results behind it.
    SlotFree(s);
    bool ready = false;
    for (QVListLink* l = m_used.head; l && !ready; l = l->next)
        ready = FromLink(l)->state == kResult;
    // kReady must stay set while another result waits, since the caller fetches only on that bit.
    if (!ready)
        m_uState &= ~kReady;
    if (!m_used.head) {
        m_uState = 0;
        // Starts the idle clock for closing the sockets. Zero means the clock is not running, so a
        // time of 0 is stored as 1.
        m_uLastUse = m_uNow ? m_uNow : 1;
    }
    return taken;
}

// The caller holds the lock and passes a slot from the used list. The buffers stay allocated for
// the next request.
void CQVPeerMemoryClt::SlotFree(Slot* s)
{
    qvListRemove(&m_used, &s->link);
    s->state = kFree;
    s->payloadSize = s->replySize = 0;
    qvListAppend(&m_free, &s->link);
}

// ---- sockets ----

int CQVPeerMemoryClt::SockOpen(int family)
{
    const bool v4 = family == AF_INET;
    const uint32_t open = v4 ? kSock4Open : kSock6Open;
    const uint32_t failed = v4 ? kSock4Failed : kSock6Failed;
    // A reference to the member, so each assignment below also updates what SockClose will close.
    int& fd = v4 ? m_iSock4 : m_iSock6;
    if (m_uSockFlags & open)
        return fd;
    // A failed family is not tried again, nor logged again, until SockClose clears the marks.
    if (m_uSockFlags & failed)
        return -1;
    fd = qvOsSocketOpen(family, SOCK_DGRAM);
    if (fd < 0) {
        qvLog(0, "CQVPeerClient::SockOpen, socket failed, errno=%d", errno);
        m_uSockFlags |= failed;
        return -1;
    }
    if (!qvOsSocketSetNonBlocking(fd, true)) {
        qvLog(0, "CQVPeerClient::SockOpen, ioctlsocket failed, errno=%d", errno);
        qvOsSocketClose(fd);
        // Reset so that SockClose does not close the same descriptor number again.
        fd = -1;
        m_uSockFlags |= failed;
        return -1;
    }
    int r;
    if (v4) {
        // The port is left at zero, so the system picks a free one.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        r = bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    } else {
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        r = bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    }
    if (r != 0) {
        if (v4)
            qvLog(0, "CQVPeerClient::SockOpen, Bind socket4 failed, errno=%d", errno);
        else
            qvLog(0, "CQVPeerClient::SockOpen, Bind socket6 failed, errno=%d", errno);
        qvOsSocketClose(fd);
        fd = -1;
        m_uSockFlags |= failed;
        return -1;
    }
    m_uSockFlags |= open;
    return fd;
}

int CQVPeerMemoryClt::SockSend(const uint8_t* data, uint32_t size, const QVNetAddr* to)
{
    ssize_t r;
    if (IsIPv4(to)) {
        const int fd = SockOpen(AF_INET);
        if (fd < 0)
            return 0;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // An IPv4 address sits in the last four of the sixteen address bytes; SockRecv fills them
        // the same way so that RecvReply can compare the two.
        memcpy(&sa.sin_addr, to->ip + 12, 4);
        sa.sin_port = htons(to->port);
        r = qvOsSocketSendTo(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    } else {
        const int fd = SockOpen(AF_INET6);
        if (fd < 0)
            return 0;
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_addr, to->ip, 16);
        sa.sin6_port = htons(to->port);
        r = qvOsSocketSendTo(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    }
    // Catches both an error (-1) and a short count. The caller marks the request as sent only on
    // 1.
    if (r != static_cast<ssize_t>(size)) {
        qvDebugOut("CQVPeerClient::SockSend, sendto failed, errno=%d", errno);
        return 0;
    }
    return 1;
}

// Reads the IPv4 socket first and the IPv6 socket when nothing waits there,
// so that a reply over IPv6 is not held back while the IPv4 socket is open.
uint32_t CQVPeerMemoryClt::SockRecv(QVNetAddr* from)
{
    const int fds[2] = {(m_uSockFlags & kSock4Open) ? m_iSock4 : -1,
                        (m_uSockFlags & kSock6Open) ? m_iSock6 : -1};
    for (int fd : fds) {
        if (fd < 0)
            continue;
        sockaddr_storage sa{};
        socklen_t len = sizeof(sa);
        ssize_t r = recvfrom(fd, m_pWork, kBufSize, 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (r < 0)
            continue; // nothing waiting (or a reported error of an earlier send)
        m_uWorkSize = static_cast<uint32_t>(r);
        *from = QVNetAddr{};
        if (sa.ss_family == AF_INET) {
            const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&sa);
            memcpy(from->ip + 12, &in->sin_addr, 4);
            from->port = ntohs(in->sin_port);
        } else if (sa.ss_family == AF_INET6) {
            const sockaddr_in6* in = reinterpret_cast<const sockaddr_in6*>(&sa);
            memcpy(from->ip, &in->sin6_addr, 16);
            from->port = ntohs(in->sin6_port);
        }
        // A datagram too short for the header is reported as nothing, yet it has used up this
        // poll's read.
        return m_uWorkSize >= kHeader ? m_uWorkSize : 0;
    }
    return 0;
}

// Called with the lock held. Clearing the flags drops the open and the failed marks alike, so the
// next send may open either family afresh.
void CQVPeerMemoryClt::SockClose()
{
    if (m_iSock4 >= 0)
        qvOsSocketClose(m_iSock4);
    if (m_iSock6 >= 0)
        qvOsSocketClose(m_iSock6);
    m_iSock4 = m_iSock6 = -1;
    m_uSockFlags = 0;
}
