/*
 * Opens one IPv6 datagram socket on request and carries packets between it and the IQVSocketProc
 * given to Initialize. Enable opens, binds and registers the socket and posts a message; MsgProc
 * later turns that message into an address report, while SelectProc turns a readable event into at
 * most one OnData call. Initialize has to succeed first, since Enable refuses while m_pProc is
 * null. Methods holding m_lock call others that take it again, so the lock has to be re-entrant.
 */
#include "CQVSocketUDP6.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <new>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvOsSocket.h"
#include "qvResolve.h"

namespace {

// Only the port changes byte order; the IP is kept in network order and copied as it is.
sockaddr_in6 ToSockAddr(const QVNetAddr& addr)
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(addr.port);
    memcpy(&sa.sin6_addr, addr.ip, sizeof(addr.ip));
    return sa;
}

QVNetAddr FromSockAddr(const sockaddr_in6& sa)
{
    QVNetAddr addr{};
    memcpy(addr.ip, &sa.sin6_addr, sizeof(addr.ip));
    addr.port = ntohs(sa.sin6_port);
    return addr;
}

} // namespace

CQVSocketUDP6::~CQVSocketUDP6()
{
    Clean();
}

void* CQVSocketUDP6::GetPriv(uint32_t)
{
    return nullptr;
}

int CQVSocketUDP6::Initialize(uintptr_t, IQVSocketProc* proc,
                              const uint32_t params[QV_DRIV_PARAM_COUNT])
{
    if (proc == nullptr || params == nullptr)
        return 0;
    // A repeated Initialize starts from a closed, disabled driver; without this the earlier
    // receive buffer would leak when m_pRecv is set below.
    Clean();
    m_pProc = proc;
    m_uServerMode = params[QV_DRIV_PARAM_SERVER];
    m_uSockets = params[QV_DRIV_PARAM_SOCKETS];
    m_uBufferHint = params[QV_DRIV_PARAM_BUFFER];
    uint8_t* recv = new (std::nothrow) uint8_t[kRecvSize];
    if (recv == nullptr) {
        Clean();
        return 0;
    }
    CQVAutoLock guard(m_lock);
    m_pRecv = recv;
    m_uSeconds.store(0);
    return 1;
}

// May run repeatedly: SockClose skips a closed socket and delete[] accepts null. m_pProc and the
// bind address stay, apart from a port that is not fixed, which SockClose zeroes.
void CQVSocketUDP6::Clean()
{
    CQVAutoLock guard(m_lock);
    m_uEnabled.store(0);
    SockClose();
    delete[] m_pRecv;
    m_pRecv = nullptr;
    m_uSeconds.store(0);
}

uint32_t CQVSocketUDP6::IsEnable()
{
    return m_uEnabled.load();
}

int CQVSocketUDP6::SetBindAddr(const QVNetAddr* addr)
{
    if (addr == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    m_addrLocal = *addr;
    // Port 0 means any port, so only a non-zero one, for example 7000, survives SockClose.
    m_uPortFixed = addr->port != 0 ? 1 : 0;
    return 1;
}

int CQVSocketUDP6::GetAddrLocal(QVNetAddr* addr)
{
    if (addr == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    *addr = m_addrLocal;
    return 1;
}

// ---- Socket ----

int CQVSocketUDP6::SockOpen()
{
    CQVAutoLock guard(m_lock);
    if (m_hSocket >= 0) {
        qvLog(3, "SocketUDP6::SockOpen, socket has opened");
        return 1;
    }
    const int sock = qvOsSocketOpen(AF_INET6, SOCK_DGRAM);
    if (sock < 0) {
        qvLog(0, "SocketUDP6::SockOpen, Open socket failed");
        return 0;
    }
    // Stored before the remaining steps because SockClose works on m_hSocket and has to undo a
    // failure in any of them.
    m_hSocket = sock;
    if (!qvOsSocketSetNonBlocking(sock, true)) {
        // The error is logged before SockClose, whose own system call could change errno.
        qvLog(0, "SocketUDP6::SockOpen, ioctlsocket failed, errno=%d", errno);
        SockClose();
        return 0;
    }
    const uint32_t uSize = qvSockDrivBufferSize(m_uBufferHint, m_uSockets, m_uServerMode);
    const int size = static_cast<int>(uSize);
    if (!qvOsSocketSetInt(sock, SOL_SOCKET, SO_SNDBUF, size)) {
        qvLog(0, "SocketUDP6::SockOpen, set send buffer size failed, errno=%d, size=%u", errno,
              uSize);
        SockClose();
        return 0;
    }
    if (!qvOsSocketSetInt(sock, SOL_SOCKET, SO_RCVBUF, size)) {
        qvLog(0, "SocketUDP6::SockOpen, set recv buffer size failed, errno=%d, size=%u", errno,
              uSize);
        SockClose();
        return 0;
    }
    char addr[64];
    qvAddrToText(&m_addrLocal, addr, sizeof(addr));
    qvDebugOut("SocketUDP6::SockOpen, bind6, AddrLocal=%s", addr);
    // Binding uses a copy so that m_addrLocal changes only once the open has succeeded. With no
    // fixed port the system might pick 50000: m_addrLocal then holds 50000 until SockClose sets it
    // back to 0.
    QVNetAddr bindAddr = m_addrLocal;
    if (!m_uPortFixed)
        bindAddr.port = 0;
    sockaddr_in6 sa = ToSockAddr(bindAddr);
    if (!qvOsSocketBind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa))) {
        qvLog(0, "SocketUDP6::SockOpen, bind failed, errno=%d", errno);
        SockClose();
        return 0;
    }
    // After a bind to port 0 the real port is known only by asking the socket for its name.
    socklen_t len = sizeof(sa);
    if (!qvOsSocketLocal(sock, reinterpret_cast<sockaddr*>(&sa), &len) ||
        sa.sin6_family != AF_INET6) {
        qvLog(0, "SocketUDP6::SockOpen, get socket name failed, errno=%d", errno);
        SockClose();
        return 0;
    }
    // FromSockAddr returns extra as zero, so the configured value is carried over by hand.
    const uint16_t extra = m_addrLocal.extra;
    m_addrLocal = FromSockAddr(sa);
    m_addrLocal.extra = extra;
    return 1;
}

void CQVSocketUDP6::SockClose()
{
    CQVAutoLock guard(m_lock);
    // Without a fixed port the next open takes any port again.
    if (!m_uPortFixed)
        m_addrLocal.port = 0;
    // The -1 makes a second close do nothing and lets SockOpen open again.
    if (m_hSocket >= 0) {
        qvOsSocketClose(m_hSocket);
        m_hSocket = -1;
    }
}

// ---- Enable ----

int CQVSocketUDP6::Enable(uint32_t addrType, uint32_t flag)
{
    qvDebugOut("CQVSocketUDP6::Enable, uAddrType=%u, uFlag=%u", addrType, flag);
    if (addrType != QV_ADDRTYPE_UDP6 || m_pProc == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    if (flag) {
        // Already enabled: answer success without registering or posting a second time.
        if (m_uEnabled.load())
            return 1;
        if (!SockOpen())
            return 0;
        if (!m_pProc->OnSelectSet(QV_ADDRTYPE_UDP6, m_hSocket, QV_SELECT_READ, 0)) {
            // A socket nobody reads would swallow every datagram.
            SockClose();
            return 0;
        }
        // The flag is set before the post because MsgProc runs on the select thread, perhaps at
        // once, and drops this message while the flag is 0.
        m_uEnabled.store(1);
        m_pProc->OnPostMsg(QV_ADDRTYPE_UDP6, 0, 1, 0);
        return 1;
    }
    // Unregister first, while m_hSocket still names the open socket; SockClose sets it to -1. The
    // flag drops before the post so that MsgProc accepts the loss message. Disabling a disabled
    // driver posts nothing and still answers 1.
    if (m_uEnabled.load()) {
        m_pProc->OnSelectSet(QV_ADDRTYPE_UDP6, m_hSocket, 0, 0);
        m_uEnabled.store(0);
        m_pProc->OnPostMsg(QV_ADDRTYPE_UDP6, 0, 0, 0);
        SockClose();
    }
    return 1;
}

// ---- Data ----

int CQVSocketUDP6::Send(const QVNetAddr* dst, QVDrivBuf* buf, const QVNetAddr*, uint32_t)
{
    if (dst == nullptr || !qvDrivBufValid(buf))
        return -1;
    const sockaddr_in6 to = ToSockAddr(*dst);
    CQVAutoLock guard(m_lock);
    if (m_hSocket < 0)
        return -1;
    // Cleared so that an old error is not taken for the result of this send. If the call sends no
    // bytes and sets no error, the test below answers 0, the same as for a full send queue.
    errno = 0;
    const ssize_t n = qvOsSocketSendTo(m_hSocket, qvDrivBufBytes(buf), buf->length, 0,
                                       reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n >= 1)
        return static_cast<int>(n);
    if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    return -1;
}

void CQVSocketUDP6::SelectProc(int socket, uint32_t, uint32_t, uint32_t)
{
    sockaddr_in6 from{};
    ssize_t n = -1;
    uint8_t* recv = nullptr;
    {
        CQVAutoLock guard(m_lock);
        // An event still queued for a socket that has since been closed does not match m_hSocket
        // and is ignored.
        if (socket < 0 || socket != m_hSocket || m_pRecv == nullptr)
            return;
        recv = m_pRecv;
        socklen_t len = sizeof(from);
        // MSG_TRUNC answers the real length, so a datagram larger than the
        // buffer is seen as cut and dropped instead of passed on damaged.
        n = qvOsSocketRecvFrom(socket, recv, kRecvSize, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0 && (len < sizeof(from) || from.sin6_family != AF_INET6))
            return;
    }
    // Also catches a failed receive, where n is -1. A datagram of 4 bytes is dropped, one of 5 is
    // passed on.
    if (n <= static_cast<ssize_t>(kMinDatagram))
        return;
    if (n > static_cast<ssize_t>(kRecvSize)) {
        qvDebugOut("SocketUDP6::SelectProc, Datagram too large, dropped. uSize=%u",
                   static_cast<unsigned>(n));
        return;
    }
    const QVNetAddr src = FromSockAddr(from);
    // The buffer is lent, not handed over: the next receive writes to the same bytes, so OnData
    // has to finish with them or copy them before it returns.
    QVDrivBuf buf{recv, 0, kRecvSize, static_cast<uint32_t>(n), 0};
    m_pProc->OnData(QV_ADDRTYPE_UDP6, &src, &buf, 0);
}

// ---- Select-thread work ----

void CQVSocketUDP6::MsgProc(uint32_t msg, uint32_t p1, uint32_t)
{
    if (m_pProc == nullptr)
        return;
    // Messages arrive after the state may have changed again, so each is checked against the
    // current flag. If Enable is followed at once by a disable, the first message finds the flag 0
    // and is dropped, and only the loss is reported.
    if (msg == 0 && p1 != 0) {
        if (!m_uEnabled.load())
            return;
        QVNetAddr addr{};
        // Takes a copy under m_lock and releases it, so that OnAddrUpdate is called without the
        // lock.
        GetAddrLocal(&addr);
        m_pProc->OnAddrUpdate(QV_ADDRTYPE_UDP6, &addr);
    } else if (msg == 0) {
        if (!m_uEnabled.load())
            m_pProc->OnAddrUpdate(QV_ADDRTYPE_UDP6, nullptr);
    } else if (msg == 1) {
        m_pProc->OnReport(QV_ADDRTYPE_UDP6, QV_DRIV_REPORT_LOST);
    }
}

void CQVSocketUDP6::TimerProc(uint32_t)
{
    m_uSeconds.fetch_add(1);
}

int CQVSocketUDP6::GetPeerInfo(const QVNetAddr*, uint32_t* through, QVNetAddr* addr1,
                               QVNetAddr* addr2, QVNetAddr* addr3)
{
    // The peer argument is unused: the answer depends on the enabled flag, not on who is asked
    // about.
    return qvDrivPeerInfoDirect(m_uEnabled.load() != 0, QV_THROUGH_UDP6, through, addr1, addr2,
                                addr3);
}
