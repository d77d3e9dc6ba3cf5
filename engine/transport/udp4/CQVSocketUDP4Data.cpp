// Sockets, the receive path and the send path of the UDP over IPv4 driver:
// opening and closing the main socket and the further IPv4 sockets, reading
// one datagram (oversized ones and ones from the driver's own address are
// dropped), sending plainly, with a per-datagram time to live or behind the
// data tunnel header, dispatching control datagrams by kind and handing
// transport packets to the connection manager.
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

// Socket buffers of a UDP driver: the rule's size, with the FORCE options
// when the system limit is lower (root may pass it); the sizes obtained are
// logged. 1 when at least the plain option was accepted.
int SetBuffers(int fd, uint32_t uSize, const char* pWhat)
{
    const int iSize = static_cast<int>(uSize);
    for (int i = 0; i < 2; ++i) {
        const int iForce = i == 0 ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
        const int iPlain = i == 0 ? SO_SNDBUF : SO_RCVBUF;
        if (!qvOsSocketSetInt(fd, SOL_SOCKET, iForce, iSize) &&
            !qvOsSocketSetInt(fd, SOL_SOCKET, iPlain, iSize)) {
            qvLog(0, "%s, set %s buffer size failed, errno=%d, size=%u", pWhat,
                  i == 0 ? "send" : "recv", errno, uSize);
            return 0;
        }
    }
    int iSnd = 0;
    int iRcv = 0;
    qvOsSocketGetInt(fd, SOL_SOCKET, SO_SNDBUF, &iSnd);
    qvOsSocketGetInt(fd, SOL_SOCKET, SO_RCVBUF, &iRcv);
    qvLog(3, "%s, buffer sizes, asked=%u, send=%d, recv=%d", pWhat, uSize, iSnd, iRcv);
    return 1;
}

// The driver whose send batch is open on this thread.
thread_local const void* t_pTxOpen = nullptr;

} // namespace

// ---- Sockets ----

int CQVSocketUDP4::SockOpen()
{
    CQVAutoLock guard(m_lock);
    qvDebugOut("CQVSocketUDP4::SockOpen");
    if (m_hSocket >= 0) {
        qvLog(3, "SocketUDP4::SockOpen, socket has opened");
        return 1;
    }
    const int fd = qvOsSocketOpen(m_uNat64 ? AF_INET6 : AF_INET, SOCK_DGRAM);
    if (fd < 0) {
        qvLog(0, "SocketUDP4::SockOpen, Open socket failed");
        return 0;
    }
    {
        std::unique_lock<std::shared_mutex> fdGuard(m_fdLock);
        m_hSocket = fd;
    }
    if (!qvOsSocketSetNonBlocking(fd, true)) {
        qvLog(0, "SocketUDP4::SockOpen, ioctlsocket failed, errno=%d", errno);
        SockClose();
        return 0;
    }
    const uint32_t uSize = qvSockDrivBufferSize(m_uBufferHint, m_uSockets, m_uServer);
    if (!SetBuffers(fd, uSize, "SocketUDP4::SockOpen")) {
        SockClose();
        return 0;
    }
    if (m_uNat64) {
        char szAddr[64];
        qvAddrToText(&m_bind6, szAddr, sizeof(szAddr));
        qvDebugOut("SocketUDP4::SockOpen, bind6, AddrLocal=%s", szAddr);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_addr, m_bind6.ip, 16);
        sa.sin6_port = htons(m_uPortFixed6 ? m_bind6.port : 0);
        if (!qvOsSocketBind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa))) {
            qvLog(0, "SocketUDP4::SockOpen, Bind socket6 failed, errno=%d", errno);
            SockClose();
            return 0;
        }
        socklen_t len = sizeof(sa);
        if (!qvOsSocketLocal(fd, reinterpret_cast<sockaddr*>(&sa), &len)) {
            qvLog(0, "SocketUDP4::SockOpen, getsockname6 failed, errno=%d", errno);
            SockClose();
            return 0;
        }
        m_bind6.port = ntohs(sa.sin6_port);
        m_addrLocal.port = m_bind6.port;
        return 1;
    }
    qvDebugOut("SocketUDP4::SockOpen, bind4, AddrLocal=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(m_addrLocal));
    QVNetAddr4 bindAddr = m_addrLocal;
    if (!m_uPortFixed)
        bindAddr.port = 0;
    sockaddr_in sa = ToSockAddr4(bindAddr);
    if (!qvOsSocketBind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa))) {
        qvLog(0, "SocketUDP4::SockOpen, Bind socket4 failed, errno=%d, IP=%u.%u.%u.%u", errno,
              QV_IP4_ARGS(m_addrLocal.ip));
        SockClose();
        return 0;
    }
    socklen_t len = sizeof(sa);
    if (!qvOsSocketLocal(fd, reinterpret_cast<sockaddr*>(&sa), &len)) {
        qvLog(0, "SocketUDP4::SockOpen, getsockname4 failed, errno=%d, IP=%u.%u.%u.%u", errno,
              QV_IP4_ARGS(m_addrLocal.ip));
        SockClose();
        return 0;
    }
    m_addrLocal.ip = sa.sin_addr.s_addr;
    m_addrLocal.port = ntohs(sa.sin_port);
    qvLog(3, "SocketUDP4::SockOpen, AddrLocal=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(m_addrLocal));
    return 1;
}

void CQVSocketUDP4::SockClose()
{
    CQVAutoLock guard(m_lock);
    if (m_hSocket < 0)
        return;
    qvDebugOut("CQVSocketUDP4::SockClose");
    if (!m_uPortFixed)
        m_addrLocal.port = 0;
    std::unique_lock<std::shared_mutex> fdGuard(m_fdLock); // no batch is using it
    qvOsSocketClose(m_hSocket);
    m_hSocket = -1;
}

int CQVSocketUDP4::SockOpen4(int bAny, uint32_t uTries, uint32_t* pPort)
{
    const int fd = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
    if (fd < 0) {
        qvLog(0, "SocketUDP4::SockOpen4, Open socket failed, errno=%d", errno);
        return -1;
    }
    if (!qvOsSocketSetNonBlocking(fd, true)) {
        qvLog(0, "SocketUDP4::SockOpen4, ioctlsocket failed, errno=%d", errno);
        qvOsSocketClose(fd);
        return -1;
    }
    uint32_t uPort = *pPort;
    for (uint32_t i = 0; i < uTries; ++i, ++uPort) {
        if (uPort > 65535)
            uPort = 1024;
        QVNetAddr4 a{bAny ? 0 : m_addrLocal.ip, static_cast<uint16_t>(uPort), 0};
        sockaddr_in sa = ToSockAddr4(a);
        if (qvOsSocketBind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa))) {
            *pPort = uPort;
            return fd;
        }
    }
    qvLog(0, "SocketUDP4::SockOpen4, try bind failed, errno=%d", errno);
    qvOsSocketClose(fd);
    return -1;
}

uint32_t CQVSocketUDP4::SockReceive(int fd, QVNetAddr4* pSrc)
{
    if (fd < 0 || m_pRecv == nullptr)
        return 0;
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    // MSG_TRUNC answers the real length: a datagram larger than the buffer
    // is dropped instead of handed on cut.
    const ssize_t n = qvOsSocketRecvFrom(fd, m_pRecv, kRecvSize, MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0)
        return 0;
    if (n > static_cast<ssize_t>(kRecvSize)) {
        qvDebugOut("SocketUDP4::SockReceive, Datagram too large, dropped. uSize=%u",
                   static_cast<unsigned>(n));
        return 0;
    }
    return SourceOf(from, pSrc) ? static_cast<uint32_t>(n) : 0;
}

uint32_t CQVSocketUDP4::SockReceiveBatch(int fd, QVNetAddr4* pSrc, uint32_t* pLen)
{
    if (fd < 0 || m_pRecv == nullptr)
        return kNotOurSocket;
    mmsghdr msgs[kRecvBatch];
    iovec iov[kRecvBatch];
    sockaddr_storage from[kRecvBatch];
    for (uint32_t i = 0; i < kRecvBatch; ++i) {
        iov[i] = iovec{m_pRecv + static_cast<size_t>(i) * kRecvSize, kRecvSize};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = 0;
    {
        // The socket's own lock, shared, keeps it open during the call; the
        // main lock stays free for the send path, and a send batch goes on.
        std::shared_lock<std::shared_mutex> fdGuard(m_fdLock);
        if (fd != m_hSocket)
            return kNotOurSocket;
        // MSG_TRUNC: each length is the datagram's real one, so that one
        // larger than a slot is dropped instead of handed on cut.
        n = qvOsSocketRecvBatch(fd, msgs, kRecvBatch, MSG_TRUNC | MSG_DONTWAIT);
    }
    if (n <= 0)
        return 0;
    CQVAutoLock guard(m_lock); // SourceOf reads the local address
    for (int i = 0; i < n; ++i) {
        pLen[i] = 0;
        const uint32_t uLen = msgs[i].msg_len;
        if (uLen > kRecvSize || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
            qvDebugOut("SocketUDP4::SockReceive, Datagram too large, dropped. uSize=%u", uLen);
            continue;
        }
        if (uLen != 0 && SourceOf(from[i], &pSrc[i]))
            pLen[i] = uLen;
    }
    return static_cast<uint32_t>(n);
}

bool CQVSocketUDP4::SourceOf(const sockaddr_storage& from, QVNetAddr4* pSrc)
{
    if (from.ss_family == AF_INET6) {
        const sockaddr_in6& s6 = reinterpret_cast<const sockaddr_in6&>(from);
        QVNetAddr a{};
        memcpy(a.ip, &s6.sin6_addr, 16);
        if (m_pNat64 == nullptr || !m_pNat64->AddrCheck(&a)) {
            qvDebugOut("SocketUDP4::SockReceive, v6, Not a nat64 address.");
            return false;
        }
        memcpy(&pSrc->ip, a.ip + 12, 4);
        pSrc->port = ntohs(s6.sin6_port);
        pSrc->extra = 0;
        return true;
    }
    if (from.ss_family != AF_INET)
        return false;
    const sockaddr_in& s4 = reinterpret_cast<const sockaddr_in&>(from);
    pSrc->ip = s4.sin_addr.s_addr;
    pSrc->port = ntohs(s4.sin_port);
    pSrc->extra = 0;
    return !qvAddr4Equal(*pSrc, m_addrLocal);
}

int CQVSocketUDP4::SockSend64(const uint8_t* pData, uint32_t uLen, const QVNetAddr4& dst)
{
    CQVAutoLock guard(m_lock);
    if (m_hSocket < 0)
        return -1;
    ssize_t n = -1;
    errno = 0;
    if (m_uNat64) {
        QVNetAddr a = qvAddr4ToAddr(dst);
        if (m_pNat64 != nullptr)
            m_pNat64->AddrMap(&a);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_addr, a.ip, 16);
        sa.sin6_port = htons(dst.port);
        if (TxHold(pData, uLen, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), dst))
            return static_cast<int>(uLen);
        n = qvOsSocketSendTo(m_hSocket, pData, uLen, 0, reinterpret_cast<const sockaddr*>(&sa),
                             sizeof(sa));
    } else {
        sockaddr_in sa = ToSockAddr4(dst);
        if (TxHold(pData, uLen, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), dst))
            return static_cast<int>(uLen);
        n = qvOsSocketSendTo(m_hSocket, pData, uLen, 0, reinterpret_cast<const sockaddr*>(&sa),
                             sizeof(sa));
    }
    if (n >= 1)
        return static_cast<int>(n);
    return SendFailed(errno, uLen, dst);
}

int CQVSocketUDP4::SendFailed(int iErr, uint32_t uLen, const QVNetAddr4& dst)
{
    if (iErr == 0 || iErr == EAGAIN || iErr == EWOULDBLOCK)
        return 0;
    if (qvAddr4Equal(dst, m_addrMain)) {
        const uint32_t uNow = m_uTick.load();
        if (!m_bSendErr || uNow - m_uSendErrTick >= 5) {
            m_bSendErr = 1;
            m_uSendErrTick = uNow;
            m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 2, 0, 0);
        }
        qvDebugOut("SocketUDP4::SockSend64, errno=%d, m_hSocket=%u, uSize=%u, "
                   "Addr=%u.%u.%u.%u:%u",
                   iErr, static_cast<unsigned>(m_hSocket), uLen, QV_ADDR4_ARGS(dst));
    }
    return -iErr;
}

void CQVSocketUDP4::SendBatch(uint32_t uOpen)
{
    if (uOpen != 0) {
        // A batch busy on another thread (sending) leaves this run
        // unbatched rather than waiting for it.
        if (t_pTxOpen == this || !m_txLock.TryLock())
            return;
        if (!m_tx.Ready()) {
            m_txLock.Unlock();
            return;
        }
        t_pTxOpen = this;
        return;
    }
    if (t_pTxOpen != this)
        return;
    TxFlush();
    t_pTxOpen = nullptr;
    m_txLock.Unlock();
}

bool CQVSocketUDP4::TxHold(const uint8_t* pData, uint32_t uLen, const sockaddr* pTo,
                           socklen_t toLen, const QVNetAddr4& dst)
{
    if (t_pTxOpen != this || uLen > kRecvSize || toLen > sizeof(sockaddr_storage))
        return false;
    if (m_tx.Full())
        TxFlush();
    return m_tx.Hold(pData, uLen, pTo, toLen, dst);
}

void CQVSocketUDP4::TxFlush()
{
    mmsghdr msgs[kSendBatch];
    iovec iov[kSendBatch];
    const uint32_t uCount = m_tx.Take(msgs, iov);
    if (uCount == 0)
        return;
    // Only the socket's own lock is held across the system call (the main
    // lock stays free for the select thread). A datagram that fails is
    // handled as its own send would be, after it, and the rest go on.
    int iErr[kSendBatch];
    uint32_t uFailed[kSendBatch];
    uint32_t uFailCount = 0;
    {
        std::shared_lock<std::shared_mutex> fdGuard(m_fdLock);
        if (m_hSocket < 0)
            return;
        for (uint32_t i = 0; i < uCount;) {
            errno = 0;
            const int n = qvOsSocketSendBatch(m_hSocket, msgs + i, uCount - i, 0);
            if (n > 0) {
                i += static_cast<uint32_t>(n);
                continue;
            }
            if (errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                iErr[uFailCount] = errno;
                uFailed[uFailCount++] = i;
            }
            ++i;
        }
    }
    if (uFailCount == 0)
        return;
    CQVAutoLock guard(m_lock);
    for (uint32_t k = 0; k < uFailCount; ++k)
        SendFailed(iErr[k], m_tx.Len(uFailed[k]), m_tx.Dst(uFailed[k]));
}

int CQVSocketUDP4::SockSendTtl(const uint8_t* pData, uint32_t uLen, const QVNetAddr4& dst,
                               uint32_t uTtl)
{
    if (dst.ip == 0 || dst.port == 0)
        return -1;
    if (uTtl == 0)
        return SockSend64(pData, uLen, dst);
    CQVAutoLock guard(m_lock);
    if (t_pTxOpen == this)
        TxFlush(); // after the datagrams held before it
    if (m_hSocket < 0)
        return -1;
    // The time to live rides on this datagram alone (a control message), so
    // the select thread's replies on the same socket keep the default.
    sockaddr_storage to{};
    socklen_t toLen = 0;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    iovec iov{const_cast<uint8_t*>(pData), uLen};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* pCmsg = CMSG_FIRSTHDR(&msg);
    pCmsg->cmsg_len = CMSG_LEN(sizeof(int));
    const int iTtl = static_cast<int>(uTtl);
    if (m_uNat64) {
        QVNetAddr a = qvAddr4ToAddr(dst);
        if (m_pNat64 != nullptr)
            m_pNat64->AddrMap(&a);
        sockaddr_in6& sa = reinterpret_cast<sockaddr_in6&>(to);
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_addr, a.ip, 16);
        sa.sin6_port = htons(dst.port);
        toLen = sizeof(sa);
        pCmsg->cmsg_level = IPPROTO_IPV6;
        pCmsg->cmsg_type = IPV6_HOPLIMIT;
    } else {
        reinterpret_cast<sockaddr_in&>(to) = ToSockAddr4(dst);
        toLen = sizeof(sockaddr_in);
        pCmsg->cmsg_level = IPPROTO_IP;
        pCmsg->cmsg_type = IP_TTL;
    }
    memcpy(CMSG_DATA(pCmsg), &iTtl, sizeof(iTtl));
    msg.msg_name = &to;
    msg.msg_namelen = toLen;
    errno = 0;
    const ssize_t n = sendmsg(m_hSocket, &msg, MSG_NOSIGNAL);
    if (n >= 1)
        return static_cast<int>(n);
    return (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

int CQVSocketUDP4::SendWithHeader(QVDrivBuf* pBuf, const QVNetAddr4& dst)
{
    if (pBuf->offset < QV_UDP4_DATA_HEAD)
        return SockSend64(qvDrivBufBytes(pBuf), pBuf->length, dst);
    uint8_t* p = qvDrivBufBytes(pBuf) - QV_UDP4_DATA_HEAD;
    QVNetAddr4 pub{};
    {
        CQVAutoLock guard(m_lock);
        pub = m_addrPub;
    }
    pub.extra = 0;
    qvUDP4AddrMsgWrite(p, QV_UDP4_DATA, 0, pub);
    const int n = SockSend64(p, pBuf->length + QV_UDP4_DATA_HEAD, dst);
    return n > static_cast<int>(QV_UDP4_DATA_HEAD) ? n - static_cast<int>(QV_UDP4_DATA_HEAD) : n;
}

// ---- Receiving ----

void CQVSocketUDP4::SelectProc(int hSocket, uint32_t, uint32_t uParam, uint32_t uTick)
{
    m_uNowMs.store(uTick);
    if (uParam == 1) {
        HelperSockProc(hSocket);
        return;
    }
    if (uParam == 2) {
        SprayRead(hSocket, 1);
        return;
    }
    QVNetAddr4 src[kRecvBatch];
    uint32_t uLen[kRecvBatch];
    const uint32_t uCount = SockReceiveBatch(hSocket, src, uLen);
    if (uCount == kNotOurSocket) {
        qvLog(1, "SocketUDP4::SelectProc, Socket fd not match.");
        return;
    }
    // In the order read. A control datagram is handled in the first slot,
    // where every single-datagram path of the driver reads its own.
    for (uint32_t i = 0; i < uCount; ++i) {
        if (uLen[i] <= kMinDatagram)
            continue;
        uint8_t* p = m_pRecv + static_cast<size_t>(i) * kRecvSize;
        if (p[1] < QV_UDP4_DATA) {
            DeliverTransport(p, uLen[i], src[i], nullptr);
            continue;
        }
        if (p != m_pRecv && p[1] != QV_UDP4_DATA) {
            memcpy(m_pRecv, p, uLen[i]);
            p = m_pRecv;
        }
        Dispatch(p, uLen[i], src[i], hSocket);
    }
}

void CQVSocketUDP4::Dispatch(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, int fd)
{
    const uint32_t uMin = qvUDP4MinSize(p[1]);
    if (uMin == 0 || uLen < uMin)
        return;
    bool bFromServer = false;
    {
        CQVAutoLock guard(m_lock);
        bFromServer = qvAddr4Equal(src, m_addrMain);
    }
    if (DispatchShared(p, uLen, src, fd, bFromServer))
        return;
    if (m_uServer)
        DispatchServer(p, uLen, src);
    else
        DispatchClient(p, uLen, src, fd, bFromServer);
}

// The kinds both a server and a client handle; false for any other kind.
bool CQVSocketUDP4::DispatchShared(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, int fd,
                                   bool bFromServer)
{
    const uint8_t ucKind = p[1];
    switch (ucKind) {
    case QV_UDP4_DATA:
        ActDataTunnel(p, uLen, src);
        return true;
    case QV_UDP4_EXT_LOOP_REQUEST:
        ActExtLoopRequest(p, uLen, src, fd);
        return true;
    case QV_UDP4_PXY_REQ_DOWN:
        if (bFromServer)
            ActHole(p, uLen, src);
        return true;
    case QV_UDP4_PXY_REPLY_DOWN:
        if (bFromServer)
            ActHole(p, uLen, src);
        return true;
    case QV_UDP4_EXT_PXY_REQ_UP:
    case QV_UDP4_EXT_PXY_REPLY_UP:
        ActExtPxyUp(p, uLen, src, ucKind);
        return true;
    case QV_UDP4_FWD_REQUEST:
    case QV_UDP4_FWD_REPLY:
    case QV_UDP4_FWD_NOTIFY:
    case QV_UDP4_FWD_REPORT:
    case QV_UDP4_FWD_CONFIRM:
    case QV_UDP4_FWD_ACTIVE:
    case QV_UDP4_FWD_DATA:
    case QV_UDP4_FWD_REJECT:
        ActFwd(p, uLen, src, bFromServer);
        return true;
    default:
        return false;
    }
}

void CQVSocketUDP4::DispatchServer(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    const uint8_t ucKind = p[1];
    switch (ucKind) {
    case QV_UDP4_LOOP_REQUEST: {
        CQVAutoLock guard(m_lock);
        m_server.LoopRequest(p, uLen, src);
        break;
    }
    case QV_UDP4_PXY_REQ_UP:
    case QV_UDP4_PXY_REPLY_UP: {
        CQVAutoLock guard(m_lock);
        m_server.ProxyUp(p, uLen, src, ucKind);
        break;
    }
    case QV_UDP4_AGE_REQUEST: {
        CQVAutoLock guard(m_lock);
        m_server.AgeRequest(p, uLen, src);
        break;
    }
    default:
        break;
    }
}

void CQVSocketUDP4::DispatchClient(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, int fd,
                                   bool bFromServer)
{
    const uint8_t ucKind = p[1];
    switch (ucKind) {
    case QV_UDP4_LOOP_REPLY:
        ActLoopReply(p, uLen, src);
        break;
    case QV_UDP4_FC_FORWARD:
        if (bFromServer)
            ActExtFullConeForward(p, uLen, src);
        break;
    case QV_UDP4_FC_NOTICE:
        ActExtFullConeNotify(p, uLen, src);
        break;
    case QV_UDP4_EXT_LOOP_REPLY:
        ActExtLoopReply(p, uLen, src);
        break;
    case QV_UDP4_CNNT_REQUEST:
        ActHole(p, uLen, src);
        break;
    case QV_UDP4_CNNT_REPLY:
        ActHole(p, uLen, src);
        break;
    case QV_UDP4_EXT_PXY_REQ_DOWN:
        ActExtPxyRequestDown(p, uLen, src);
        break;
    case QV_UDP4_EXT_PXY_REPLY_DOWN:
        ActExtPxyReplyDown(p, uLen, src);
        break;
    case QV_UDP4_EXT_CNNT_REQUEST:
        ActExtCnntRequest(p, uLen, src, fd);
        break;
    case QV_UDP4_EXT_CNNT_REPLY:
    case QV_UDP4_EXT_LCL_CNNT_REPLY:
        ActExtCnntReply(p, uLen, src, ucKind, fd);
        break;
    case QV_UDP4_EXT_HOLE_REQUEST:
        ActHole(p, uLen, src);
        break;
    case QV_UDP4_EXT_HOLE_REPLY:
        ActHole(p, uLen, src);
        break;
    case QV_UDP4_EXT_LCL_CNNT_REQUEST:
        ActHole(p, uLen, src);
        break;
    default:
        break;
    }
}

void CQVSocketUDP4::DeliverTransport(uint8_t* p, uint32_t uLen, const QVNetAddr4& reported,
                                     const QVNetAddr4* pActual)
{
    QVDrivBuf buf{p, 0, uLen, uLen, 0};
    QVNetAddr src = qvAddr4ToAddr(reported);
    src.extra = 0;
    if (m_uServer) {
        if (m_pProc->OnData(QV_ADDRTYPE_UDP4, &src, &buf, 60)) {
            CQVAutoLock guard(m_lock);
            m_server.Refresh(pActual != nullptr ? *pActual : reported);
        }
        return;
    }
    {
        CQVAutoLock guard(m_lock);
        if (m_addrPub.ip == 0)
            return;
        if (!qvAddr4Equal(reported, m_addrMain)) {
            const uint32_t uNow = m_uTick.load();
            const bool bPublic = IsPublic(reported.ip);
            // Private senders are taken only when hole punching knows them
            // (unless the server itself is in the local network).
            if (bPublic || m_uMainKind == 1) {
                if (Hole* pHole = m_holeTab.Find(reported)) {
                    // A reached hole does not follow a header's claim: its
                    // new source is asked first and moves it by answering.
                    if (bPublic && pActual != nullptr) {
                        if (!(pHole->flags & kHoleReached)) {
                            pHole->hole = *pActual;
                            pHole->flags |= kHoleReached;
                        } else if (!qvAddr4Equal(pHole->hole, *pActual)) {
                            m_holeTab.CheckSource(pHole, *pActual);
                        }
                    }
                    if (!bPublic || (pHole->flags & (kHoleReached | kHoleDirectOnly)) ||
                        pHole->fwd.state != QV_FWD_BLOCK_NONE)
                        pHole->lastRecv = uNow;
                } else if (Hole* pByHole = m_holeTab.FindByHole(reported)) {
                    src = qvAddr4ToAddr(pByHole->main);
                    pByHole->lastRecv = uNow;
                } else if (!bPublic) {
                    return;
                }
            }
        }
    }
    m_pProc->OnData(QV_ADDRTYPE_UDP4, &src, &buf, 0);
}

void CQVSocketUDP4::ActDataTunnel(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    // Flag bit 0 ("register a relay address") is not honoured: it would let
    // any host redirect the traffic of any address it claims.
    QVNetAddr4 claimed = qvAddr4Read(p + 4);
    claimed.extra = 0;
    if (m_uServer && !qvAddr4Equal(claimed, src)) {
        {
            CQVAutoLock guard(m_lock);
            m_server.ReplyLoop(src, 0);
        }
        qvLog(3,
              "SocketUDP4::ActDataTunnel, Public address changed. Addr=%u.%u.%u.%u:%u, "
              "AddrOld=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(src), QV_ADDR4_ARGS(claimed));
        return;
    }
    if (uLen <= QV_UDP4_DATA_HEAD + kMinDatagram)
        return;
    DeliverTransport(p + QV_UDP4_DATA_HEAD, uLen - QV_UDP4_DATA_HEAD, claimed, &src);
}

void CQVSocketUDP4::ActExtLoopRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, int fd)
{
    if (uLen < QV_UDP4_SMALL)
        return;
    CQVAutoLock guard(m_lock); // the main socket may be closing on another thread
    // Answered in place: the address as seen, 12 bytes back.
    QVNetAddr4 seen = src;
    seen.extra = 0;
    p[1] = QV_UDP4_EXT_LOOP_REPLY;
    qvAddr4Write(p + 4, seen);
    if (fd == m_hSocket) {
        SockSend64(p, QV_UDP4_SMALL, src);
    } else {
        sockaddr_in sa = ToSockAddr4(src);
        qvOsSocketSendTo(fd, p, QV_UDP4_SMALL, 0, reinterpret_cast<const sockaddr*>(&sa),
                         sizeof(sa));
    }
    m_uExtLoop.fetch_add(1);
}

// ---- Sending ----

int CQVSocketUDP4::Send(const QVNetAddr* pDst, QVDrivBuf* pBuf, const QVNetAddr* pRelay,
                        uint32_t uFlag)
{
    if (pDst == nullptr || !qvDrivBufValid(pBuf) || pBuf->length == 0 || !m_uEnabled.load())
        return -1;
    QVNetAddr4 dst = qvAddr4FromAddr(pDst);
    dst.extra = 0;
    const uint8_t* pData = qvDrivBufBytes(pBuf);
    if (m_uServer)
        return SockSend64(pData, pBuf->length, dst);
    CQVAutoLock guard(m_lock);
    if (m_addrPub.ip == 0)
        EstablishPub();
    if (m_addrPub.ip == 0)
        return -1;
    if (m_uMainKind == 2)
        return SockSend64(pData, pBuf->length, dst);
    if (!IsPublic(dst.ip))
        return -1;
    if (qvAddr4Equal(dst, m_addrMain)) {
        m_natDet.MarkSent();
        const int n = SendWithHeader(pBuf, dst);
        FwdTraffic(n);
        return n;
    }
    if (uFlag & 1)
        return SockSend64(pData, pBuf->length, dst);
    QVNetAddr4 relay{};
    if (pRelay != nullptr)
        relay = qvAddr4FromAddr(pRelay);
    relay.extra = 0;
    QVNetAddr4 to{};
    uint32_t uSpray = 0;
    const uint32_t uRoute =
        m_route.Route(dst, pRelay != nullptr ? &relay : nullptr, uFlag, &to, &uSpray);
    int n = -1;
    if (uRoute & 8)
        n = HoleFwdSend(dst, pBuf);
    else if (!(uRoute & 1))
        return uRoute == 0 ? 0 : -1;
    else if (uSpray != 0)
        n = HoleSpraySend(uSpray, pBuf, to);
    else if (uRoute & 4)
        n = SockSendTtl(pData, pBuf->length, to, 4);
    else if (uRoute & 2)
        n = SendWithHeader(pBuf, to);
    else
        n = SockSend64(pData, pBuf->length, to);
    FwdTraffic(n); // own traffic of the forward-node role
    return n;
}
