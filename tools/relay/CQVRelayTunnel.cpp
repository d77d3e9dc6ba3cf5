#include "CQVRelayTunnel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CQVRelayServer.h"
#include "qvOsSocket.h"
#include "qvOsTime.h"
#include "qvResolve.h"
#include "qvSockAddr.h"

namespace {

bool IsZero(const QVNetAddr& a)
{
    return qvAddrType(&a) == QV_ADDR_NONE;
}

// The family an address kind of the tunnel stands for.
int KindOf(const QVNetAddr& a)
{
    return qvAddrType(&a);
}

uint32_t NowSeconds()
{
    return qvOsTickMs() / 1000;
}

// "1.2.3.4:5" for kind 0, "[::1]:5" for kind 1.
void DestText(const QVNetAddr& a, uint32_t uKind, char* pOut, size_t uSize)
{
    char szIp[INET6_ADDRSTRLEN] = "";
    if (uKind == 0)
        inet_ntop(AF_INET, a.ip + 12, szIp, sizeof(szIp));
    else
        inet_ntop(AF_INET6, a.ip, szIp, sizeof(szIp));
    snprintf(pOut, uSize, uKind == 0 ? "%s:%u" : "[%s]:%u", szIp, unsigned(a.port));
}

} // namespace

CQVRelayTunnel::CQVRelayTunnel(CQVRelayServer* pServer, uint32_t uId, uint32_t uSecret,
                               uint32_t uSince)
    : m_pServer(pServer), m_uId(uId), m_uSecret(uSecret), m_uSince(uSince), m_uLastActive(uSince)
{
}

CQVRelayTunnel::~CQVRelayTunnel()
{
    for (uint32_t k = 0; k < 2; ++k) {
        if (m_hUdp[k] < 0)
            continue;
        m_pServer->UdpClosed(k, m_uUdpPort[k]);
        qvOsSocketClose(m_hUdp[k]);
        m_hUdp[k] = -1;
    }
    if (m_uDropped != 0)
        m_pServer->Log(2, "tunnel %u: %u datagrams dropped for a slow client", m_uId, m_uDropped);
    if (m_uRefused > 1)
        m_pServer->Log(1, "tunnel %u: %u datagrams refused in all", m_uId, m_uRefused);
}

bool CQVRelayTunnel::Reported(uint32_t uKind, QVNetAddr* pAddr) const
{
    if (uKind > 1 || !m_bReported[uKind])
        return false;
    *pAddr = m_reported[uKind];
    return true;
}

bool CQVRelayTunnel::TakeFrames(const char** pWhy)
{
    if (pUp == nullptr)
        return true;
    std::vector<uint8_t>& in = pUp->in;
    size_t uPos = 0;
    bool bOk = true;
    while (bOk) {
        QVRelayHead head;
        const int r =
            qvRelayFrameRead(in.data() + uPos, static_cast<uint32_t>(in.size() - uPos), &head);
        if (r == QV_RELAY_READ_MORE)
            break;
        if (r == QV_RELAY_READ_BAD) {
            *pWhy = "frame length above 2048";
            bOk = false;
            break;
        }
        m_uLastActive = NowSeconds();
        bOk = Frame(head, in.data() + uPos + QV_RELAY_HEAD_SIZE, pWhy);
        uPos += QV_RELAY_HEAD_SIZE + head.length;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(uPos));
    return bOk;
}

bool CQVRelayTunnel::Frame(const QVRelayHead& head, const uint8_t* pPayload, const char** pWhy)
{
    switch (head.type) {
    case QV_RELAY_FRAME_SEND4:
    case QV_RELAY_FRAME_SEND6: {
        const uint32_t uKind = head.type == QV_RELAY_FRAME_SEND4 ? 0 : 1;
        // An address of the other family, or port 0, is malformed; a zero
        // address is the unspecified one, which the destination rules refuse.
        const int iAddrKind = KindOf(head.addr);
        if ((iAddrKind != static_cast<int>(uKind) && iAddrKind != QV_ADDR_NONE) ||
            head.addr.port == 0) {
            *pWhy = "data frame with a bad destination";
            return false;
        }
        return SendDatagram(uKind, head, pPayload);
    }
    case QV_RELAY_FRAME_ASK4:
    case QV_RELAY_FRAME_ASK6:
        if (!AnswerAddress(head.type == QV_RELAY_FRAME_ASK4 ? 0 : 1)) {
            *pWhy = "write to the client failed";
            return false;
        }
        return true;
    case QV_RELAY_FRAME_PUSH:
        m_bPush = head.flag != 0;
        m_pServer->Log(2, "tunnel %u: push %s", m_uId, m_bPush ? "on" : "off");
        if (m_bPush && !WriteDown(QV_RELAY_FRAME_NOTICE, 0, nullptr, nullptr, 0)) {
            *pWhy = "write to the client failed";
            return false;
        }
        return true;
    default:
        *pWhy = "frame type the client may not send";
        return false;
    }
}

bool CQVRelayTunnel::SendDatagram(uint32_t uKind, const QVRelayHead& head, const uint8_t* pPayload)
{
    if (const char* pWhy = m_pServer->Refusal(head.addr, uKind)) {
        // Dropped as on any UDP path; the first refusal of a tunnel is
        // logged, the rest only in detail (a client may send thousands).
        char szDest[64];
        DestText(head.addr, uKind, szDest, sizeof(szDest));
        ++m_uRefused;
        m_pServer->Log(m_uRefused == 1 ? 1 : 2, "tunnel %u: refused a datagram to %s (%s)", m_uId,
                       szDest, pWhy);
        return true;
    }
    if (OpenUdp(uKind) < 0)
        return true; // logged; the datagram is lost as on any UDP path
    sockaddr_storage to;
    const socklen_t len = qvSockAddrOf(head.addr, uKind == 0 ? AF_INET : AF_INET6, &to);
    const ssize_t n = qvOsSocketSendTo(m_hUdp[uKind], pPayload, head.length, 0,
                                       reinterpret_cast<const sockaddr*>(&to), len);
    if (n < 0)
        m_pServer->Log(2, "tunnel %u: UDP send failed, errno=%d", m_uId, errno);
    return true;
}

bool CQVRelayTunnel::AnswerAddress(uint32_t uKind)
{
    if (OpenUdp(uKind) < 0)
        return true;
    QVNetAddr addr;
    if (!ReportedAddress(uKind, &addr)) {
        m_pServer->Log(0, "tunnel %u: no IPv%u address to report (give --public%u)", m_uId,
                       uKind == 0 ? 4u : 6u, uKind == 0 ? 4u : 6u);
        return true;
    }
    char szAddr[64];
    qvAddrToText(&addr, szAddr, sizeof(szAddr));
    m_pServer->Log(2, "tunnel %u: address of kind %u is %s", m_uId, uKind, szAddr);
    m_reported[uKind] = addr;
    m_bReported[uKind] = true;
    return WriteDown(uKind == 0 ? QV_RELAY_FRAME_ADDR4 : QV_RELAY_FRAME_ADDR6, 0, &addr, nullptr,
                     0);
}

bool CQVRelayTunnel::ReportedAddress(uint32_t uKind, QVNetAddr* pAddr)
{
    const QVRelayConfig& cfg = m_pServer->Config();
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    if (getsockname(m_hUdp[uKind], reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return false;
    QVNetAddr bound;
    if (!qvSockAddrRead(sa, &bound))
        return false;
    const QVNetAddr& pub = uKind == 0 ? cfg.public4 : cfg.public6;
    const QVNetAddr& bind = uKind == 0 ? cfg.udpBind4 : cfg.udpBind6;
    QVNetAddr out{};
    if (!IsZero(pub)) {
        out = pub;
    } else if (!IsZero(bind)) {
        out = bind;
    } else {
        // The address the client reached us on, when it has this family.
        QVNetAddr local{};
        len = sizeof(sa);
        if (pDown == nullptr ||
            getsockname(pDown->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
            !qvSockAddrRead(sa, &local) || KindOf(local) != static_cast<int>(uKind))
            return false;
        out = local;
    }
    out.port = bound.port;
    out.extra = 0;
    *pAddr = out;
    return true;
}

int CQVRelayTunnel::OpenUdp(uint32_t uKind)
{
    if (m_hUdp[uKind] >= 0)
        return m_hUdp[uKind];
    const QVRelayConfig& cfg = m_pServer->Config();
    QVNetAddr bind = uKind == 0 ? cfg.udpBind4 : cfg.udpBind6;
    bind.port = 0;
    sockaddr_storage sa;
    const socklen_t len = qvSockAddrOf(bind, uKind == 0 ? AF_INET : AF_INET6, &sa);
    const int h = qvOsSocketUdpBind(reinterpret_cast<const sockaddr*>(&sa), len);
    if (h < 0) {
        // Every data frame tries again: logged through the server's gate.
        m_pServer->Shortage(uKind == 0 ? "cannot open an IPv4 UDP socket"
                                       : "cannot open an IPv6 UDP socket",
                            errno);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof(bound);
    QVNetAddr local{};
    if (!qvOsSocketSetNonBlocking(h, true) ||
        getsockname(h, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0 ||
        !qvSockAddrRead(bound, &local)) {
        qvOsSocketClose(h);
        return -1;
    }
    m_hUdp[uKind] = h;
    m_uUdpPort[uKind] = local.port;
    m_pServer->UdpOpened(uKind, local.port, m_uId);
    return h;
}

bool CQVRelayTunnel::WriteDown(uint8_t uType, uint8_t uFlag, const QVNetAddr* pAddr,
                               const uint8_t* pPayload, uint32_t uLength)
{
    if (pDown == nullptr || pDown->dead)
        return false;
    uint8_t head[QV_RELAY_HEAD_SIZE];
    qvRelayHeadWrite(head, uType, uFlag, pAddr, static_cast<uint16_t>(uLength));
    const int r = pDown->out.Write(pDown->fd, head, sizeof(head), pPayload, uLength);
    if (r == CQVSockOutQueue::kError)
        return false;
    if (r == CQVSockOutQueue::kRefused)
        ++m_uDropped;
    return true;
}

bool CQVRelayTunnel::UdpReadable(uint32_t uKind, uint32_t uMax)
{
    if (m_hUdp[uKind] < 0)
        return true;
    uint8_t buf[QV_RELAY_PAYLOAD_MAX];
    for (uint32_t i = 0; i < uMax; ++i) {
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        // MSG_TRUNC answers the real size: a datagram that does not fit a
        // frame is dropped instead of being passed on cut.
        const ssize_t n = recvfrom(m_hUdp[uKind], buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return true; // would block, or an error the socket reports once (ICMP)
        QVNetAddr src;
        if (n > static_cast<ssize_t>(sizeof(buf)) || !qvSockAddrRead(from, &src))
            continue;
        const uint8_t uType = uKind == 0 ? QV_RELAY_FRAME_DATA4 : QV_RELAY_FRAME_DATA6;
        if (!WriteDown(uType, 0, &src, buf, static_cast<uint32_t>(n)))
            return false;
        m_uLastActive = NowSeconds();
    }
    return true;
}
