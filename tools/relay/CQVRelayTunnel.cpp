/*
 * Carries datagrams between a client's connections and the tunnel's UDP sockets. TakeFrames cuts
 * the up connection's input into frames and hands each to Frame, which sends a datagram, answers
 * an address request or sets push. UdpReadable takes the way back, through WriteDown into the down
 * connection's queue. Arrays are indexed by kind, 0 for IPv4 and 1 for IPv6, and OpenUdp makes a
 * kind's socket on first need. A lost or refused datagram still answers true; false means a
 * malformed frame or a failed write to the client.
 */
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
    // Callers compare the result with kind 0 or 1, so the IPv4 and IPv6 types must keep those
    // values.
    return qvAddrType(&a);
}

uint32_t NowSeconds()
{
    return qvOsTickMs() / 1000;
}

// "1.2.3.4:5" for kind 0, "[::1]:5" for kind 1.
void DestText(const QVNetAddr& a, uint32_t kind, char* out, size_t size)
{
    char ip[INET6_ADDRSTRLEN] = "";
    // An IPv4 address sits in the last four of the 16 bytes, hence the offset of 12.
    if (kind == 0)
        inet_ntop(AF_INET, a.ip + 12, ip, sizeof(ip));
    else
        inet_ntop(AF_INET6, a.ip, ip, sizeof(ip));
    snprintf(out, size, kind == 0 ? "%s:%u" : "[%s]:%u", ip, unsigned(a.port));
}

} // namespace

CQVRelayTunnel::CQVRelayTunnel(CQVRelayServer* server, uint32_t id, uint32_t secret, uint32_t since)
    : m_pServer(server), m_uId(id), m_uSecret(secret), m_uSince(since), m_uLastActive(since)
{
}

CQVRelayTunnel::~CQVRelayTunnel()
{
    for (uint32_t k = 0; k < 2; ++k) {
        if (m_hUdp[k] < 0)
            continue;
        // The server forgets the port before the close, because afterwards the system may give the
        // same port to another socket.
        m_pServer->UdpClosed(k, m_uUdpPort[k]);
        qvOsSocketClose(m_hUdp[k]);
        m_hUdp[k] = -1;
    }
    if (m_uDropped != 0)
        m_pServer->Log(2, "tunnel %u: %u datagrams dropped for a slow client", m_uId, m_uDropped);
    // A single refusal was already logged at this level by SendDatagram, so the total is worth a
    // line only from the second on.
    if (m_uRefused > 1)
        m_pServer->Log(1, "tunnel %u: %u datagrams refused in all", m_uId, m_uRefused);
}

bool CQVRelayTunnel::Reported(uint32_t kind, QVNetAddr* addr) const
{
    if (kind > 1 || !m_bReported[kind])
        return false;
    *addr = m_reported[kind];
    return true;
}

bool CQVRelayTunnel::TakeFrames(const char** why)
{
    // An HTTP-form tunnel has no up connection until its POST is paired, and having nothing to
    // read is no failure.
    if (pUp == nullptr)
        return true;
    std::vector<uint8_t>& in = pUp->in;
    size_t pos = 0;
    bool ok = true;
    while (ok) {
        QVRelayHead head;
        const int r =
            qvRelayFrameRead(in.data() + pos, static_cast<uint32_t>(in.size() - pos), &head);
        if (r == QV_RELAY_READ_MORE)
            break;
        if (r == QV_RELAY_READ_BAD) {
            *why = "frame length above 2048";
            ok = false;
            break;
        }
        // Every whole frame counts as activity, even one whose datagram is refused a moment later.
        m_uLastActive = NowSeconds();
        ok = Frame(head, in.data() + pos + QV_RELAY_HEAD_SIZE, why);
        pos += QV_RELAY_HEAD_SIZE + head.length;
    }
    // Only the bytes taken go. With one whole frame and half of the next in the buffer, pos stops
    // after the first, and the half stays in front until the rest arrives. Erasing once after the
    // loop moves the remainder once instead of once per frame.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
    return ok;
}

bool CQVRelayTunnel::Frame(const QVRelayHead& head, const uint8_t* payload, const char** why)
{
    switch (head.type) {
    case QV_RELAY_FRAME_SEND4:
    case QV_RELAY_FRAME_SEND6: {
        const uint32_t kind = head.type == QV_RELAY_FRAME_SEND4 ? 0 : 1;
        // An address of the other family, or port 0, is malformed; a zero
        // address is the unspecified one, which the destination rules refuse.
        const int addrKind = KindOf(head.addr);
        if ((addrKind != static_cast<int>(kind) && addrKind != QV_ADDR_NONE) ||
            head.addr.port == 0) {
            *why = "data frame with a bad destination";
            return false;
        }
        return SendDatagram(kind, head, payload);
    }
    case QV_RELAY_FRAME_ASK4:
    case QV_RELAY_FRAME_ASK6:
        // False comes only from a failed write. When there is no address to report, the client
        // gets no answer and the tunnel goes on.
        if (!AnswerAddress(head.type == QV_RELAY_FRAME_ASK4 ? 0 : 1)) {
            *why = "write to the client failed";
            return false;
        }
        return true;
    case QV_RELAY_FRAME_PUSH:
        m_bPush = head.flag != 0;
        m_pServer->Log(2, "tunnel %u: push %s", m_uId, m_bPush ? "on" : "off");
        // Turning push on is confirmed with an empty notice frame; turning it off gets no answer.
        if (m_bPush && !WriteDown(QV_RELAY_FRAME_NOTICE, 0, nullptr, nullptr, 0)) {
            *why = "write to the client failed";
            return false;
        }
        return true;
    default:
        *why = "frame type the client may not send";
        return false;
    }
}

bool CQVRelayTunnel::SendDatagram(uint32_t kind, const QVRelayHead& head, const uint8_t* payload)
{
    // Asked before OpenUdp, so a refused destination never causes a socket to be opened.
    if (const char* why = m_pServer->Refusal(head.addr, kind)) {
        // Dropped as on any UDP path; the first refusal of a tunnel is
        // logged, the rest only in detail (a client may send thousands).
        char dest[64];
        DestText(head.addr, kind, dest, sizeof(dest));
        ++m_uRefused;
        m_pServer->Log(m_uRefused == 1 ? 1 : 2, "tunnel %u: refused a datagram to %s (%s)", m_uId,
                       dest, why);
        return true;
    }
    if (OpenUdp(kind) < 0)
        return true; // logged; the datagram is lost as on any UDP path
    sockaddr_storage to;
    const socklen_t len = qvSockAddrOf(head.addr, kind == 0 ? AF_INET : AF_INET6, &to);
    const ssize_t n = qvOsSocketSendTo(m_hUdp[kind], payload, head.length, 0,
                                       reinterpret_cast<const sockaddr*>(&to), len);
    // A failed send costs this datagram only; the tunnel stays up.
    if (n < 0)
        m_pServer->Log(2, "tunnel %u: UDP send failed, errno=%d", m_uId, errno);
    return true;
}

bool CQVRelayTunnel::AnswerAddress(uint32_t kind)
{
    if (OpenUdp(kind) < 0)
        return true;
    QVNetAddr addr;
    if (!ReportedAddress(kind, &addr)) {
        m_pServer->Log(0, "tunnel %u: no IPv%u address to report (give --public%u)", m_uId,
                       kind == 0 ? 4u : 6u, kind == 0 ? 4u : 6u);
        return true;
    }
    char szAddr[64];
    qvAddrToText(&addr, szAddr, sizeof(szAddr));
    m_pServer->Log(2, "tunnel %u: address of kind %u is %s", m_uId, kind, szAddr);
    // Stored before the frame is written, so Reported answers this address even if the queue then
    // refuses the frame.
    m_reported[kind] = addr;
    m_bReported[kind] = true;
    return WriteDown(kind == 0 ? QV_RELAY_FRAME_ADDR4 : QV_RELAY_FRAME_ADDR6, 0, &addr, nullptr, 0);
}

bool CQVRelayTunnel::ReportedAddress(uint32_t kind, QVNetAddr* addr)
{
    const QVRelayConfig& cfg = m_pServer->Config();
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    if (getsockname(m_hUdp[kind], reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return false;
    QVNetAddr bound;
    if (!qvSockAddrRead(sa, &bound))
        return false;
    const QVNetAddr& pub = kind == 0 ? cfg.public4 : cfg.public6;
    const QVNetAddr& bind = kind == 0 ? cfg.udpBind4 : cfg.udpBind6;
    QVNetAddr out{};
    if (!IsZero(pub)) {
        out = pub;
    } else if (!IsZero(bind)) {
        out = bind;
    } else {
        // The address the client reached us on, when it has this family.
        QVNetAddr local{};
        // The first getsockname set len to the size it wrote; the full buffer size must be given
        // again.
        len = sizeof(sa);
        if (pDown == nullptr ||
            getsockname(pDown->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
            !qvSockAddrRead(sa, &local) || KindOf(local) != static_cast<int>(kind))
            return false;
        out = local;
    }
    // Overwrites whatever port came with the address, such as the TCP port of the down connection.
    out.port = bound.port;
    out.extra = 0;
    *addr = out;
    return true;
}

int CQVRelayTunnel::OpenUdp(uint32_t kind)
{
    // The socket is kept for the tunnel's life, so the port told to the client stays valid.
    if (m_hUdp[kind] >= 0)
        return m_hUdp[kind];
    const QVRelayConfig& cfg = m_pServer->Config();
    QVNetAddr bind = kind == 0 ? cfg.udpBind4 : cfg.udpBind6;
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    bind.port = 0;
    sockaddr_storage sa;
    const socklen_t len = qvSockAddrOf(bind, kind == 0 ? AF_INET : AF_INET6, &sa);
    const int h = qvOsSocketUdpBind(reinterpret_cast<const sockaddr*>(&sa), len);
    if (h < 0) {
        // Every data frame tries again: logged through the server's gate.
        m_pServer->Shortage(
            kind == 0 ? "cannot open an IPv4 UDP socket" : "cannot open an IPv6 UDP socket", errno);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof(bound);
    QVNetAddr local{};
    // The socket is stored and announced only after all three steps succeed, so a failure has just
    // the descriptor to close.
    if (!qvOsSocketSetNonBlocking(h, true) ||
        getsockname(h, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0 ||
        !qvSockAddrRead(bound, &local)) {
        qvOsSocketClose(h);
        return -1;
    }
    m_hUdp[kind] = h;
    m_uUdpPort[kind] = local.port;
    // Paired with UdpClosed in the destructor, which passes the same kind and port.
    m_pServer->UdpOpened(kind, local.port, m_uId);
    return h;
}

bool CQVRelayTunnel::WriteDown(uint8_t type, uint8_t flag, const QVNetAddr* addr,
                               const uint8_t* payload, uint32_t length)
{
    if (pDown == nullptr || pDown->dead)
        return false;
    uint8_t head[QV_RELAY_HEAD_SIZE];
    // The length fits 16 bits as long as callers stay within the frame's payload limit, as
    // UdpReadable does by its size check.
    qvRelayHeadWrite(head, type, flag, addr, static_cast<uint16_t>(length));
    const int r = pDown->out.Write(pDown->fd, head, sizeof(head), payload, length);
    if (r == CQVSockOutQueue::kError)
        return false;
    // A refused frame is dropped and counted, yet the answer is true: a slow client loses
    // datagrams, not its tunnel.
    if (r == CQVSockOutQueue::kRefused)
        ++m_uDropped;
    return true;
}

bool CQVRelayTunnel::UdpReadable(uint32_t kind, uint32_t max)
{
    if (m_hUdp[kind] < 0)
        return true;
    uint8_t buf[QV_RELAY_PAYLOAD_MAX];
    // The bound keeps one busy socket from holding the server's only thread. Skipped datagrams use
    // up a turn as well.
    for (uint32_t i = 0; i < max; ++i) {
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        // MSG_TRUNC answers the real size: a datagram that does not fit a
        // frame is dropped instead of being passed on cut.
        const ssize_t n = recvfrom(m_hUdp[kind], buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return true; // would block, or an error the socket reports once (ICMP)
        QVNetAddr src;
        if (n > static_cast<ssize_t>(sizeof(buf)) || !qvSockAddrRead(from, &src))
            continue;
        const uint8_t type = kind == 0 ? QV_RELAY_FRAME_DATA4 : QV_RELAY_FRAME_DATA6;
        // An empty datagram (n is 0) is passed on too, as a frame without payload.
        if (!WriteDown(type, 0, &src, buf, static_cast<uint32_t>(n)))
            return false;
        // Also reached when the queue refused the frame, since WriteDown answers true for that.
        m_uLastActive = NowSeconds();
    }
    return true;
}
