// The main socket of the UDP over IPv4 driver: opening and binding it,
// reading it, plain and time-to-live sends, and the send batch.
#include "CQVUDP4MainSock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <new>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvOsSocket.h"

namespace {

// Socket buffers of a UDP driver: the rule's size, with the FORCE options
// when the system limit is lower (root may pass it); the sizes obtained are
// logged. 1 when at least the plain option was accepted.
int SetBuffers(int fd, uint32_t size, const char* what)
{
    const int bytes = static_cast<int>(size);
    for (int i = 0; i < 2; ++i) {
        const int force = i == 0 ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
        const int plain = i == 0 ? SO_SNDBUF : SO_RCVBUF;
        if (!qvOsSocketSetInt(fd, SOL_SOCKET, force, bytes) &&
            !qvOsSocketSetInt(fd, SOL_SOCKET, plain, bytes)) {
            qvLog(0, "%s, set %s buffer size failed, errno=%d, size=%u", what,
                  i == 0 ? "send" : "recv", errno, size);
            return 0;
        }
    }
    int snd = 0;
    int rcv = 0;
    qvOsSocketGetInt(fd, SOL_SOCKET, SO_SNDBUF, &snd);
    qvOsSocketGetInt(fd, SOL_SOCKET, SO_RCVBUF, &rcv);
    qvLog(3, "%s, buffer sizes, asked=%u, send=%d, recv=%d", what, size, snd, rcv);
    return 1;
}

// The main socket whose send batch is open on this thread.
thread_local const void* t_txOpen = nullptr;

} // namespace

CQVUDP4MainSock::~CQVUDP4MainSock()
{
    Close();
    Free();
}

// ---- slots ----

bool CQVUDP4MainSock::Init()
{
    CQVAutoLock tx(m_txLock);
    if (m_recv == nullptr)
        m_recv = new (std::nothrow) uint8_t[kRecvBatch * kRecvSlot];
    m_tx.Alloc(); // none: no send batches
    return m_recv != nullptr;
}

void CQVUDP4MainSock::Free()
{
    CQVAutoLock tx(m_txLock); // no send batch is open
    delete[] m_recv;
    m_recv = nullptr;
    m_tx.Free();
}

// ---- opening and closing ----

int CQVUDP4MainSock::Open(int family, uint32_t bufSize, const sockaddr* bind, socklen_t bindLen,
                          sockaddr_storage* bound)
{
    if (Fd() >= 0)
        return 1; // the driver checks first: *bound is not filled
    const int fd = qvOsSocketOpen(family, SOCK_DGRAM);
    if (fd < 0) {
        qvLog(0, "SocketUDP4::SockOpen, Open socket failed");
        return 0;
    }
    {
        std::unique_lock<std::shared_mutex> fdGuard(m_fdLock);
        m_fd = fd;
    }
    if (!qvOsSocketSetNonBlocking(fd, true)) {
        qvLog(0, "SocketUDP4::SockOpen, ioctlsocket failed, errno=%d", errno);
        Close();
        return 0;
    }
    if (!SetBuffers(fd, bufSize, "SocketUDP4::SockOpen")) {
        Close(); // SetBuffers said why
        return 0;
    }
    // The kernel may hand over a run of datagrams of one size from one
    // source joined (ReceiveBatch cuts it again): one read instead of one
    // for each. Without it each comes alone.
    qvOsSocketSetInt(fd, SOL_UDP, UDP_GRO, 1);
    const char* step = nullptr;
    if (!qvOsSocketBind(fd, bind, bindLen)) {
        step = family == AF_INET6 ? "Bind socket6" : "Bind socket4";
    } else {
        socklen_t len = sizeof(*bound);
        if (!qvOsSocketLocal(fd, reinterpret_cast<sockaddr*>(bound), &len))
            step = family == AF_INET6 ? "getsockname6" : "getsockname4";
    }
    if (step == nullptr)
        return 1;
    const int err = errno;
    if (family == AF_INET6) {
        qvLog(0, "SocketUDP4::SockOpen, %s failed, errno=%d", step, err);
    } else {
        const uint32_t ip = reinterpret_cast<const sockaddr_in*>(bind)->sin_addr.s_addr;
        qvLog(0, "SocketUDP4::SockOpen, %s failed, errno=%d, IP=%u.%u.%u.%u", step, err,
              QV_IP4_ARGS(ip));
    }
    Close();
    return 0;
}

void CQVUDP4MainSock::Close()
{
    std::unique_lock<std::shared_mutex> fdGuard(m_fdLock); // no batch is using it
    if (m_fd < 0)
        return;
    qvOsSocketClose(m_fd);
    m_fd = -1;
}

int CQVUDP4MainSock::Fd()
{
    std::shared_lock<std::shared_mutex> fdGuard(m_fdLock);
    return m_fd;
}

int CQVUDP4MainSock::OpenExtra(uint32_t ip, uint32_t tries, uint32_t* port)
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
    uint32_t next = *port;
    for (uint32_t i = 0; i < tries; ++i, ++next) {
        if (next > 65535)
            next = 1024;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = ip;
        sa.sin_port = htons(static_cast<uint16_t>(next));
        if (qvOsSocketBind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa))) {
            *port = next;
            return fd;
        }
    }
    qvLog(0, "SocketUDP4::SockOpen4, try bind failed, errno=%d", errno);
    qvOsSocketClose(fd);
    return -1;
}

// ---- receiving ----

uint32_t CQVUDP4MainSock::Receive(int fd, sockaddr_storage* from)
{
    if (fd < 0 || m_recv == nullptr)
        return 0;
    socklen_t len = sizeof(*from);
    // MSG_TRUNC answers the real length: a datagram larger than the buffer
    // is dropped instead of handed on cut.
    const ssize_t n = qvOsSocketRecvFrom(fd, m_recv, kRecvSize, MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(from), &len);
    if (n <= 0)
        return 0;
    if (n > static_cast<ssize_t>(kRecvSize)) {
        qvDebugOut("SocketUDP4::SockReceive, Datagram too large, dropped. uSize=%u",
                   static_cast<unsigned>(n));
        return 0;
    }
    return static_cast<uint32_t>(n);
}

uint32_t CQVUDP4MainSock::ReceiveBatch(int fd, sockaddr_storage* from, uint32_t* len, uint32_t* seg)
{
    if (fd < 0 || m_recv == nullptr)
        return kNotOurSocket;
    mmsghdr msgs[kRecvBatch];
    iovec iov[kRecvBatch];
    alignas(cmsghdr) uint8_t control[kRecvBatch][CMSG_SPACE(sizeof(int))];
    for (uint32_t i = 0; i < kRecvBatch; ++i) {
        iov[i] = iovec{RecvBuf(i), kRecvSlot};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
    }
    int n = 0;
    {
        // The socket's own lock, shared, keeps it open during the call; the
        // driver's main lock stays free for the send path, and a send batch
        // goes on.
        std::shared_lock<std::shared_mutex> fdGuard(m_fdLock);
        if (fd != m_fd)
            return kNotOurSocket;
        // MSG_TRUNC: each length is the datagram's real one, so that one
        // larger than a slot is dropped instead of handed on cut.
        n = qvOsSocketRecvBatch(fd, msgs, kRecvBatch, MSG_TRUNC | MSG_DONTWAIT);
    }
    if (n <= 0)
        return 0;
    for (int i = 0; i < n; ++i) {
        len[i] = msgs[i].msg_len;
        seg[i] = SegmentOf(msgs[i].msg_hdr);
        const uint32_t one = seg[i] != 0 ? seg[i] : len[i];
        if (len[i] > kRecvSlot || one > kRecvSize || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
            qvDebugOut("SocketUDP4::SockReceive, Datagram too large, dropped. uSize=%u", one);
            len[i] = 0;
        }
        if (seg[i] >= len[i])
            seg[i] = 0;
    }
    return static_cast<uint32_t>(n);
}

uint32_t CQVUDP4MainSock::SegmentOf(const msghdr& h)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            memcpy(&size, CMSG_DATA(c), sizeof(size));
            return size > 0 ? static_cast<uint32_t>(size) : 0;
        }
    }
    return 0;
}

// ---- sending ----

int CQVUDP4MainSock::Send(const uint8_t* data, uint32_t size, const sockaddr* to, socklen_t toLen,
                          const QVNetAddr4& dst, int* err)
{
    // The caller holds the driver's main lock, under which alone the socket
    // is opened and closed.
    const int fd = Fd();
    if (fd < 0)
        return kClosed;
    if (Hold(data, size, to, toLen, dst))
        return static_cast<int>(size);
    errno = 0;
    const ssize_t n = qvOsSocketSendTo(fd, data, size, 0, to, toLen);
    if (n >= 1)
        return static_cast<int>(n);
    *err = errno;
    return 0;
}

int CQVUDP4MainSock::SendTtl(const uint8_t* data, uint32_t size, const sockaddr* to,
                             socklen_t toLen, uint32_t ttl)
{
    if (t_txOpen == this)
        Flush(); // after the datagrams held before it
    const int fd = Fd();
    if (fd < 0)
        return -1;
    // The time to live rides on this datagram alone (a control message), so
    // the select thread's replies on the same socket keep the default.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    iovec iov{const_cast<uint8_t*>(data), size};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = toLen;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    const bool six = to->sa_family == AF_INET6;
    cmsg->cmsg_level = six ? IPPROTO_IPV6 : IPPROTO_IP;
    cmsg->cmsg_type = six ? IPV6_HOPLIMIT : IP_TTL;
    const int hops = static_cast<int>(ttl);
    memcpy(CMSG_DATA(cmsg), &hops, sizeof(hops));
    errno = 0;
    const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 1)
        return static_cast<int>(n);
    return (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

// ---- the send batch ----

void CQVUDP4MainSock::Batch(uint32_t open)
{
    if (open != 0) {
        // A batch busy on another thread (sending) leaves this run
        // unbatched rather than waiting for it.
        if (t_txOpen == this || !m_txLock.TryLock())
            return;
        if (!m_tx.Ready()) {
            m_txLock.Unlock();
            return;
        }
        t_txOpen = this;
        return;
    }
    if (t_txOpen != this)
        return;
    Flush();
    t_txOpen = nullptr;
    m_txLock.Unlock();
}

bool CQVUDP4MainSock::Hold(const uint8_t* data, uint32_t size, const sockaddr* to, socklen_t toLen,
                           const QVNetAddr4& dst)
{
    if (t_txOpen != this || size > kRecvSize || toLen > sizeof(sockaddr_storage))
        return false;
    if (m_tx.Full())
        Flush();
    return m_tx.Hold(data, size, to, toLen, dst);
}

void CQVUDP4MainSock::Flush()
{
    mmsghdr msgs[kSendBatch];
    iovec iov[kSendBatch];
    uint8_t control[kSendBatch][CQVUDP4SendBatch::kControlSize];
    uint32_t first[kSendBatch + 1];
    const uint32_t count = m_tx.Take(msgs, iov, control, first, m_gso);
    if (count == 0)
        return;
    // Only the socket's own lock is held across the system call (the
    // driver's main lock stays free for the select thread). A message that
    // fails is handled as its own send would be (a run by its first
    // datagram), after it, and the rest go on.
    int errs[kSendBatch];
    uint32_t failed[kSendBatch];
    uint32_t failCount = 0;
    {
        std::shared_lock<std::shared_mutex> fdGuard(m_fdLock);
        if (m_fd < 0)
            return;
        for (uint32_t i = 0; i < count;) {
            errno = 0;
            const int n = qvOsSocketSendBatch(m_fd, msgs + i, count - i, 0);
            if (n > 0) {
                i += static_cast<uint32_t>(n);
                continue;
            }
            const int err = errno;
            if (msgs[i].msg_hdr.msg_iovlen > 1 && GsoRefused(err)) {
                // The kernel or the route cannot segment: this run goes
                // datagram by datagram, and so does every later one.
                m_gso = false;
                qvLog(1, "SocketUDP4::Flush, no segmentation offload, errno=%d", err);
                SendRunSingly(msgs[i].msg_hdr);
            } else if (err != 0 && err != EAGAIN && err != EWOULDBLOCK) {
                errs[failCount] = err;
                failed[failCount++] = first[i];
            }
            ++i;
        }
    }
    for (uint32_t k = 0; k < failCount; ++k)
        m_env->MainSockFailed(errs[k], m_tx.Len(failed[k]), m_tx.Dst(failed[k]));
}

bool CQVUDP4MainSock::GsoRefused(int err)
{
    return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

void CQVUDP4MainSock::SendRunSingly(const msghdr& run)
{
    for (size_t k = 0; k < run.msg_iovlen; ++k)
        qvOsSocketSendTo(m_fd, static_cast<const uint8_t*>(run.msg_iov[k].iov_base),
                         static_cast<uint32_t>(run.msg_iov[k].iov_len), 0,
                         static_cast<const sockaddr*>(run.msg_name), run.msg_namelen);
}
