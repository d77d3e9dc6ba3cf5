// Server mode of the UDP over IPv4 driver: the server tables' environment
// and the driver operations that reach the tables (CQVUDP4ServerTable owns
// them), the own helper sockets' reading and the inspection seams.
#include "CQVSocketUDP4.h"
#include "qvSockDriv.h"

// ---- The server tables' environment ----

int CQVSocketUDP4::ServerSend(const uint8_t* p, uint32_t len, const QVNetAddr4& to)
{
    return SockSend64(p, len, to);
}

int CQVSocketUDP4::ServerOpen(uint32_t tries, uint32_t* port)
{
    return SockOpen4(0, tries, port);
}

void CQVSocketUDP4::ServerClientGone(uint32_t ip)
{
    m_fwd.PoolRemove(ip);
}

void CQVSocketUDP4::ServerPortGone(uint32_t ip, uint16_t port)
{
    if (m_fwd.PoolPort(ip) == port)
        m_fwd.PoolRemove(ip);
}

// ---- Operations ----

int CQVSocketUDP4::NatHelperInit()
{
    const uint32_t size = qvSockDrivBufferSize(m_uBufferHint, m_uSockets, 1);
    return m_server.OpenHelpers(m_addrLocal.port, m_uBindIp, size);
}

// The login server's status replies carry a client's private address: the
// local address its loop requests reported from that public port.
int CQVSocketUDP4::ClientLocalAddr(const QVNetAddr* pub, QVNetAddr* pLocal)
{
    if (!m_uServer || pub == nullptr || pLocal == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    QVNetAddr4 local{};
    if (!m_server.LocalAddr(qvAddr4FromAddr(pub), &local))
        return 0;
    *pLocal = qvAddr4ToAddr(local);
    return 1;
}

int CQVSocketUDP4::SetRequestLimit(uint32_t count)
{
    CQVAutoLock guard(m_lock);
    m_server.SetLimit(count);
    return 1;
}

void CQVSocketUDP4::HelperSockProc(int fd)
{
    QVNetAddr4 src{};
    uint32_t len = 0;
    {
        CQVAutoLock guard(m_lock);
        if (!m_server.IsHelperFd(fd))
            return;
        len = SockReceive(fd, &src);
    }
    if (len >= QV_UDP4_SMALL && m_sock.RecvBuf()[1] == QV_UDP4_EXT_LOOP_REQUEST) {
        CQVAutoLock guard(m_lock);
        ActExtLoopRequest(m_sock.RecvBuf(), len, src, fd);
    }
}

void CQVSocketUDP4::MsgDeleteNotify(uint32_t ip, uint32_t port)
{
    CQVAutoLock guard(m_lock);
    // Relay address entries are never made (see ActDataTunnel), so only the
    // client port entry goes.
    m_server.DeletePort(ip, static_cast<uint16_t>(port));
}

// ---- Inspection ----

uint16_t CQVSocketUDP4::HelperSocketPort(uint32_t i)
{
    CQVAutoLock guard(m_lock);
    return m_server.HelperPort(i);
}

uint32_t CQVSocketUDP4::ServerClientCount()
{
    CQVAutoLock guard(m_lock);
    return m_server.ClientCount();
}

uint32_t CQVSocketUDP4::ServerPortCount(uint32_t ip)
{
    CQVAutoLock guard(m_lock);
    return m_server.PortCount(ip);
}

uint32_t CQVSocketUDP4::ServerExtPxyCount()
{
    CQVAutoLock guard(m_lock);
    return m_server.ExtPxyCount();
}

uint32_t CQVSocketUDP4::ServerAgeQueued()
{
    CQVAutoLock guard(m_lock);
    return m_server.AgeQueued();
}

uint32_t CQVSocketUDP4::ServerLoopRequests(uint32_t ip)
{
    CQVAutoLock guard(m_lock);
    return m_server.LoopRequests(ip);
}
