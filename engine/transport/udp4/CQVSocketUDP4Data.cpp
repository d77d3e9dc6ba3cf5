// Sockets, the receive path and the send path of the UDP over IPv4 driver:
// opening and closing the main socket and the further IPv4 sockets, reading
// one datagram (oversized ones and ones from the driver's own address are
// dropped), sending plainly, with a per-datagram time to live or behind the
// data tunnel header, dispatching control datagrams by kind and handing
// transport packets to the connection manager.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"
#include "qvOsSocket.h"
#include "qvResolve.h"

namespace {

sockaddr_in ToSockAddr4(const QVNetAddr4& a)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = a.ip;
    sa.sin_port = htons(a.port);
    return sa;
}

// The socket address of dst on the main socket: IPv4, or its NAT64 form
// (nat64 may be null: the plain mapped form).
socklen_t SockAddrOf(const QVNetAddr4& dst, bool six, const CQVNat64* nat64, sockaddr_storage* to)
{
    if (!six) {
        reinterpret_cast<sockaddr_in&>(*to) = ToSockAddr4(dst);
        return sizeof(sockaddr_in);
    }
    QVNetAddr a = qvAddr4ToAddr(dst);
    if (nat64 != nullptr)
        nat64->AddrMap(&a);
    sockaddr_in6& sa = reinterpret_cast<sockaddr_in6&>(*to);
    sa = sockaddr_in6{};
    sa.sin6_family = AF_INET6;
    memcpy(&sa.sin6_addr, a.ip, 16);
    sa.sin6_port = htons(dst.port);
    return sizeof(sockaddr_in6);
}

} // namespace

// ---- Sockets ----

int CQVSocketUDP4::SockOpen()
{
    CQVAutoLock guard(m_lock);
    qvDebugOut("CQVSocketUDP4::SockOpen");
    if (m_sock.Fd() >= 0) {
        qvLog(3, "SocketUDP4::SockOpen, socket has opened");
        return 1;
    }
    const uint32_t size = qvSockDrivBufferSize(m_uBufferHint, m_uSockets, m_uServer);
    sockaddr_storage bound{};
    // A failed open leaves the local port as a close does.
    const uint32_t portLeft = m_uPortFixed ? m_addrLocal.port : 0;
    if (m_uNat64) {
        char addr[64];
        qvAddrToText(&m_bind6, addr, sizeof(addr));
        qvDebugOut("SocketUDP4::SockOpen, bind6, AddrLocal=%s", addr);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_addr, m_bind6.ip, 16);
        sa.sin6_port = htons(m_uPortFixed6 ? m_bind6.port : 0);
        if (!m_sock.Open(AF_INET6, size, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa),
                         &bound)) {
            m_addrLocal.port = static_cast<uint16_t>(portLeft);
            return 0;
        }
        m_bind6.port = ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
        m_addrLocal.port = m_bind6.port;
        return 1;
    }
    qvDebugOut("SocketUDP4::SockOpen, bind4, AddrLocal=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(m_addrLocal));
    QVNetAddr4 bindAddr = m_addrLocal;
    if (!m_uPortFixed)
        bindAddr.port = 0;
    const sockaddr_in sa = ToSockAddr4(bindAddr);
    if (!m_sock.Open(AF_INET, size, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), &bound)) {
        m_addrLocal.port = static_cast<uint16_t>(portLeft);
        return 0;
    }
    const sockaddr_in& got = reinterpret_cast<const sockaddr_in&>(bound);
    m_addrLocal.ip = got.sin_addr.s_addr;
    m_addrLocal.port = ntohs(got.sin_port);
    qvLog(3, "SocketUDP4::SockOpen, AddrLocal=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(m_addrLocal));
    return 1;
}

void CQVSocketUDP4::SockClose()
{
    CQVAutoLock guard(m_lock);
    if (m_sock.Fd() < 0)
        return;
    qvDebugOut("CQVSocketUDP4::SockClose");
    if (!m_uPortFixed)
        m_addrLocal.port = 0;
    m_sock.Close();
}

int CQVSocketUDP4::SockOpen4(int any, uint32_t tries, uint32_t* port)
{
    return CQVUDP4MainSock::OpenExtra(any ? 0 : m_addrLocal.ip, tries, port);
}

uint32_t CQVSocketUDP4::SockReceive(int fd, QVNetAddr4* src)
{
    sockaddr_storage from{};
    const uint32_t len = m_sock.Receive(fd, &from);
    return len != 0 && SourceOf(from, src) ? len : 0;
}

uint32_t CQVSocketUDP4::SockReceiveBatch(int fd, QVNetAddr4* src, uint32_t* len, uint32_t* seg)
{
    sockaddr_storage from[kRecvBatch];
    const uint32_t n = m_sock.ReceiveBatch(fd, from, len, seg);
    if (n == kNotOurSocket || n == 0)
        return n;
    CQVAutoLock guard(m_lock); // SourceOf reads the local address
    for (uint32_t i = 0; i < n; ++i) {
        if (len[i] != 0 && !SourceOf(from[i], &src[i]))
            len[i] = 0;
    }
    return n;
}

bool CQVSocketUDP4::SourceOf(const sockaddr_storage& from, QVNetAddr4* src)
{
    if (from.ss_family == AF_INET6) {
        const sockaddr_in6& s6 = reinterpret_cast<const sockaddr_in6&>(from);
        QVNetAddr a{};
        memcpy(a.ip, &s6.sin6_addr, 16);
        if (m_pNat64 == nullptr || !m_pNat64->AddrCheck(&a)) {
            qvDebugOut("SocketUDP4::SockReceive, v6, Not a nat64 address.");
            return false;
        }
        memcpy(&src->ip, a.ip + 12, 4);
        src->port = ntohs(s6.sin6_port);
        src->extra = 0;
        return true;
    }
    if (from.ss_family != AF_INET)
        return false;
    const sockaddr_in& s4 = reinterpret_cast<const sockaddr_in&>(from);
    src->ip = s4.sin_addr.s_addr;
    src->port = ntohs(s4.sin_port);
    src->extra = 0;
    return !qvAddr4Equal(*src, m_addrLocal);
}

int CQVSocketUDP4::SockSend64(const uint8_t* data, uint32_t len, const QVNetAddr4& dst)
{
    CQVAutoLock guard(m_lock);
    sockaddr_storage to{};
    const socklen_t toLen = SockAddrOf(dst, m_uNat64 != 0, m_pNat64, &to);
    int err = 0;
    const int n = m_sock.Send(data, len, reinterpret_cast<const sockaddr*>(&to), toLen, dst, &err);
    if (n == CQVUDP4MainSock::kClosed || n >= 1)
        return n;
    return SendFailed(err, len, dst);
}

int CQVSocketUDP4::SendFailed(int err, uint32_t len, const QVNetAddr4& dst)
{
    if (err == 0 || err == EAGAIN || err == EWOULDBLOCK)
        return 0;
    if (qvAddr4Equal(dst, m_addrMain)) {
        const uint32_t now = m_uTick.load();
        if (!m_bSendErr || now - m_uSendErrTick >= 5) {
            m_bSendErr = 1;
            m_uSendErrTick = now;
            m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 2, 0, 0);
        }
        qvDebugOut("SocketUDP4::SockSend64, errno=%d, m_hSocket=%u, uSize=%u, "
                   "Addr=%u.%u.%u.%u:%u",
                   err, static_cast<unsigned>(m_sock.Fd()), len, QV_ADDR4_ARGS(dst));
    }
    return -err;
}

void CQVSocketUDP4::MainSockFailed(int err, uint32_t len, const QVNetAddr4& dst)
{
    CQVAutoLock guard(m_lock);
    SendFailed(err, len, dst);
}

int CQVSocketUDP4::SockSendTtl(const uint8_t* data, uint32_t len, const QVNetAddr4& dst,
                               uint32_t ttl)
{
    if (dst.ip == 0 || dst.port == 0)
        return -1;
    if (ttl == 0)
        return SockSend64(data, len, dst);
    CQVAutoLock guard(m_lock);
    sockaddr_storage to{};
    const socklen_t toLen = SockAddrOf(dst, m_uNat64 != 0, m_pNat64, &to);
    return m_sock.SendTtl(data, len, reinterpret_cast<const sockaddr*>(&to), toLen, ttl);
}

int CQVSocketUDP4::SendWithHeader(QVDrivBuf* buf, const QVNetAddr4& dst)
{
    if (buf->offset < QV_UDP4_DATA_HEAD)
        return SockSend64(qvDrivBufBytes(buf), buf->length, dst);
    uint8_t* p = qvDrivBufBytes(buf) - QV_UDP4_DATA_HEAD;
    QVNetAddr4 pub{};
    {
        CQVAutoLock guard(m_lock);
        pub = m_addrPub;
    }
    pub.extra = 0;
    qvUDP4AddrMsgWrite(p, QV_UDP4_DATA, 0, pub);
    const int n = SockSend64(p, buf->length + QV_UDP4_DATA_HEAD, dst);
    return n > static_cast<int>(QV_UDP4_DATA_HEAD) ? n - static_cast<int>(QV_UDP4_DATA_HEAD) : n;
}

// ---- Receiving ----

void CQVSocketUDP4::SelectProc(int socket, uint32_t, uint32_t param, uint32_t tick)
{
    m_uNowMs.store(tick);
    if (param == 1) {
        HelperSockProc(socket);
        return;
    }
    if (param == 2) {
        SprayRead(socket, 1);
        return;
    }
    QVNetAddr4 src[kRecvBatch];
    uint32_t len[kRecvBatch];
    uint32_t seg[kRecvBatch];
    const uint32_t count = SockReceiveBatch(socket, src, len, seg);
    if (count == kNotOurSocket) {
        qvLog(1, "SocketUDP4::SelectProc, Socket fd not match.");
        return;
    }
    static_assert(kRecvBatch <= 32, "one bit a slot");
    const uint32_t first = DeliverUrgentFirst(src, len, seg, count);
    // In the order read, a joined run datagram by datagram. A control
    // datagram is handled at the start of the first slot, where every
    // single-datagram path of the driver reads its own (what it overwrites
    // there was handled before it).
    for (uint32_t i = 0; i < count; ++i) {
        if (first >> i & 1)
            continue;
        const uint32_t step = seg[i] != 0 ? seg[i] : len[i];
        for (uint32_t at = 0; step != 0 && at < len[i]; at += step) {
            const uint32_t n = std::min(step, len[i] - at);
            if (n <= kMinDatagram)
                continue;
            uint8_t* p = m_sock.RecvBuf(i) + at;
            if (p[1] < QV_UDP4_DATA) {
                DeliverTransport(p, n, src[i], nullptr);
                continue;
            }
            if (p != m_sock.RecvBuf() && p[1] != QV_UDP4_DATA) {
                memmove(m_sock.RecvBuf(), p, n);
                p = m_sock.RecvBuf();
            }
            Dispatch(p, n, src[i], socket);
        }
    }
}

// Under bulk a read holds thousands of datagrams (acknowledgements the
// kernel joined into runs), and an urgent message's block read behind them
// waited until all of them, and the bulk they let out, had been handled.
// A transport Data packet of priority 0 read alone in its slot is handed
// over first while only transport Data and Ack packets precede it in the
// read: each priority keeps its order, and nothing passes a handshake, key
// or driver packet. A joined run that holds an urgent block ends the scan
// (its blocks cannot be taken out of the run, and a later one must not
// pass them).
uint32_t CQVSocketUDP4::DeliverUrgentFirst(const QVNetAddr4* src, const uint32_t* len,
                                           const uint32_t* seg, uint32_t count)
{
    uint32_t done = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* base = m_sock.RecvBuf(i);
        const bool joined = seg[i] != 0 && seg[i] < len[i];
        const uint32_t step = joined ? seg[i] : len[i];
        for (uint32_t at = 0; step != 0 && at < len[i]; at += step) {
            const uint32_t n = std::min(step, len[i] - at);
            if (n <= kMinDatagram)
                continue;
            const uint8_t* p = base + at;
            const int order = p[1] < QV_UDP4_DATA ? m_pProc->OnDataOrder(p, n) : QV_DGRAM_KEEP;
            if (order == QV_DGRAM_KEEP)
                return done; // nothing passes it
            if (order == QV_DGRAM_PASSABLE)
                continue;
            if (joined)
                return done;
            DeliverTransport(base, n, src[i], nullptr);
            done |= 1u << i;
        }
    }
    return done;
}

void CQVSocketUDP4::Dispatch(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd)
{
    const uint32_t min = qvUDP4MinSize(p[1]);
    if (min == 0 || len < min)
        return;
    bool fromServer = false;
    {
        CQVAutoLock guard(m_lock);
        fromServer = qvAddr4Equal(src, m_addrMain);
    }
    if (DispatchShared(p, len, src, fd, fromServer))
        return;
    if (m_uServer)
        DispatchServer(p, len, src);
    else
        DispatchClient(p, len, src, fd, fromServer);
}

// The kinds both a server and a client handle; false for any other kind.
bool CQVSocketUDP4::DispatchShared(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd,
                                   bool fromServer)
{
    const uint8_t kind = p[1];
    switch (kind) {
    case QV_UDP4_DATA:
        ActDataTunnel(p, len, src);
        return true;
    case QV_UDP4_EXT_LOOP_REQUEST:
        ActExtLoopRequest(p, len, src, fd);
        return true;
    case QV_UDP4_PXY_REQ_DOWN:
        if (fromServer)
            ActHole(p, len, src);
        return true;
    case QV_UDP4_PXY_REPLY_DOWN:
        if (fromServer)
            ActHole(p, len, src);
        return true;
    case QV_UDP4_EXT_PXY_REQ_UP:
    case QV_UDP4_EXT_PXY_REPLY_UP:
        ActExtPxyUp(p, len, src, kind);
        return true;
    case QV_UDP4_FWD_REQUEST:
    case QV_UDP4_FWD_REPLY:
    case QV_UDP4_FWD_NOTIFY:
    case QV_UDP4_FWD_REPORT:
    case QV_UDP4_FWD_CONFIRM:
    case QV_UDP4_FWD_ACTIVE:
    case QV_UDP4_FWD_DATA:
    case QV_UDP4_FWD_REJECT:
        ActFwd(p, len, src, fromServer);
        return true;
    default:
        return false;
    }
}

void CQVSocketUDP4::DispatchServer(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    const uint8_t kind = p[1];
    switch (kind) {
    case QV_UDP4_LOOP_REQUEST: {
        CQVAutoLock guard(m_lock);
        m_server.LoopRequest(p, len, src);
        break;
    }
    case QV_UDP4_PXY_REQ_UP:
    case QV_UDP4_PXY_REPLY_UP: {
        CQVAutoLock guard(m_lock);
        m_server.ProxyUp(p, len, src, kind);
        break;
    }
    case QV_UDP4_AGE_REQUEST: {
        CQVAutoLock guard(m_lock);
        m_server.AgeRequest(p, len, src);
        break;
    }
    default:
        break;
    }
}

void CQVSocketUDP4::DispatchClient(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd,
                                   bool fromServer)
{
    const uint8_t kind = p[1];
    switch (kind) {
    case QV_UDP4_LOOP_REPLY:
        ActLoopReply(p, len, src);
        break;
    case QV_UDP4_FC_FORWARD:
        if (fromServer)
            ActExtFullConeForward(p, len, src);
        break;
    case QV_UDP4_FC_NOTICE:
        ActExtFullConeNotify(p, len, src);
        break;
    case QV_UDP4_EXT_LOOP_REPLY:
        ActExtLoopReply(p, len, src);
        break;
    case QV_UDP4_CNNT_REQUEST:
        ActHole(p, len, src);
        break;
    case QV_UDP4_CNNT_REPLY:
        ActHole(p, len, src);
        break;
    case QV_UDP4_EXT_PXY_REQ_DOWN:
        ActExtPxyRequestDown(p, len, src);
        break;
    case QV_UDP4_EXT_PXY_REPLY_DOWN:
        ActExtPxyReplyDown(p, len, src);
        break;
    case QV_UDP4_EXT_CNNT_REQUEST:
        ActExtCnntRequest(p, len, src, fd);
        break;
    case QV_UDP4_EXT_CNNT_REPLY:
    case QV_UDP4_EXT_LCL_CNNT_REPLY:
        ActExtCnntReply(p, len, src, kind, fd);
        break;
    case QV_UDP4_EXT_HOLE_REQUEST:
        ActHole(p, len, src);
        break;
    case QV_UDP4_EXT_HOLE_REPLY:
        ActHole(p, len, src);
        break;
    case QV_UDP4_EXT_LCL_CNNT_REQUEST:
        ActHole(p, len, src);
        break;
    default:
        break;
    }
}

void CQVSocketUDP4::DeliverTransport(uint8_t* p, uint32_t len, const QVNetAddr4& reported,
                                     const QVNetAddr4* actual)
{
    QVDrivBuf buf{p, 0, len, len, 0};
    QVNetAddr src = qvAddr4ToAddr(reported);
    src.extra = 0;
    if (m_uServer) {
        if (m_pProc->OnData(QV_ADDRTYPE_UDP4, &src, &buf, 60)) {
            CQVAutoLock guard(m_lock);
            m_server.Refresh(actual != nullptr ? *actual : reported);
        }
        return;
    }
    {
        CQVAutoLock guard(m_lock);
        if (m_addrPub.ip == 0)
            return;
        if (!qvAddr4Equal(reported, m_addrMain)) {
            const uint32_t now = m_uTick.load();
            const bool isPublic = IsPublic(reported.ip);
            // Private senders are taken only when hole punching knows them
            // (unless the server itself is in the local network).
            if (isPublic || m_uMainKind == 1) {
                if (Hole* hole = m_holeTab.Find(reported)) {
                    // A reached hole does not follow a header's claim: its
                    // new source is asked first and moves it by answering.
                    if (isPublic && actual != nullptr) {
                        if (!(hole->flags & kHoleReached)) {
                            hole->hole = *actual;
                            hole->flags |= kHoleReached;
                        } else if (!qvAddr4Equal(hole->hole, *actual)) {
                            m_holeTab.CheckSource(hole, *actual);
                        }
                    }
                    if (!isPublic || (hole->flags & (kHoleReached | kHoleDirectOnly)) ||
                        hole->fwd.state != QV_FWD_BLOCK_NONE)
                        hole->lastRecv = now;
                } else if (Hole* pByHole = m_holeTab.FindByHole(reported)) {
                    src = qvAddr4ToAddr(pByHole->main);
                    pByHole->lastRecv = now;
                } else if (!isPublic) {
                    return;
                }
            }
        }
    }
    m_pProc->OnData(QV_ADDRTYPE_UDP4, &src, &buf, 0);
}

void CQVSocketUDP4::ActDataTunnel(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    // Flag bit 0 ("register a relay address") is not honoured: it would let
    // any host redirect the traffic of any address it claims.
    QVNetAddr4 claimed = qvAddr4Read(p + 4);
    claimed.extra = 0;
    if (m_uServer && !qvAddr4Equal(claimed, src)) {
        {
            CQVAutoLock guard(m_lock);
            m_server.ReplyLoop(src, 0, len);
        }
        qvLog(3,
              "SocketUDP4::ActDataTunnel, Public address changed. Addr=%u.%u.%u.%u:%u, "
              "AddrOld=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(src), QV_ADDR4_ARGS(claimed));
        return;
    }
    if (len <= QV_UDP4_DATA_HEAD + kMinDatagram)
        return;
    DeliverTransport(p + QV_UDP4_DATA_HEAD, len - QV_UDP4_DATA_HEAD, claimed, &src);
}

void CQVSocketUDP4::ActExtLoopRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd)
{
    if (len < QV_UDP4_SMALL)
        return;
    CQVAutoLock guard(m_lock); // the main socket may be closing on another thread
    // Answered in place: the address as seen, 12 bytes back.
    QVNetAddr4 seen = src;
    seen.extra = 0;
    p[1] = QV_UDP4_EXT_LOOP_REPLY;
    qvAddr4Write(p + 4, seen);
    if (fd == m_sock.Fd()) {
        SockSend64(p, QV_UDP4_SMALL, src);
    } else {
        sockaddr_in sa = ToSockAddr4(src);
        qvOsSocketSendTo(fd, p, QV_UDP4_SMALL, 0, reinterpret_cast<const sockaddr*>(&sa),
                         sizeof(sa));
    }
    m_uExtLoop.fetch_add(1);
}

// ---- Sending ----

int CQVSocketUDP4::Send(const QVNetAddr* pDst, QVDrivBuf* buf, const QVNetAddr* pRelay,
                        uint32_t flag)
{
    if (pDst == nullptr || !qvDrivBufValid(buf) || buf->length == 0 || !m_uEnabled.load())
        return -1;
    QVNetAddr4 dst = qvAddr4FromAddr(pDst);
    dst.extra = 0;
    const uint8_t* data = qvDrivBufBytes(buf);
    if (m_uServer)
        return SockSend64(data, buf->length, dst);
    CQVAutoLock guard(m_lock);
    if (m_addrPub.ip == 0)
        EstablishPub();
    if (m_addrPub.ip == 0)
        return -1;
    if (m_uMainKind == 2)
        return SockSend64(data, buf->length, dst);
    if (!IsPublic(dst.ip))
        return -1;
    if (qvAddr4Equal(dst, m_addrMain)) {
        m_natDet.MarkSent();
        const int n = SendWithHeader(buf, dst);
        FwdTraffic(n);
        return n;
    }
    if (flag & 1)
        return SockSend64(data, buf->length, dst);
    QVNetAddr4 relay{};
    if (pRelay != nullptr)
        relay = qvAddr4FromAddr(pRelay);
    relay.extra = 0;
    QVNetAddr4 to{};
    uint32_t spray = 0;
    const uint32_t route =
        m_route.Route(dst, pRelay != nullptr ? &relay : nullptr, flag, &to, &spray);
    int n = -1;
    if (route & 8)
        n = HoleFwdSend(dst, buf);
    else if (!(route & 1))
        return route == 0 ? 0 : -1;
    else if (spray != 0)
        n = HoleSpraySend(spray, buf, to);
    else if (route & 4)
        n = SockSendTtl(data, buf->length, to, 4);
    else if (route & 2)
        n = SendWithHeader(buf, to);
    else
        n = SockSend64(data, buf->length, to);
    FwdTraffic(n); // own traffic of the forward-node role
    return n;
}
