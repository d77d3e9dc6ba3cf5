// Server mode of the UDP over IPv4 driver: the server tables' environment
// and the driver operations that reach the tables (CQVUDP4ServerTable owns
// them), the own helper sockets' reading and the inspection seams.
#include "CQVSocketUDP4.h"
#include "qvSockDriv.h"

// ---- The server tables' environment ----

int CQVSocketUDP4::ServerSend(const uint8_t* p, uint32_t uLen, const QVNetAddr4& to)
{
    return SockSend64(p, uLen, to);
}

int CQVSocketUDP4::ServerOpen(uint32_t uTries, uint32_t* pPort)
{
    return SockOpen4(0, uTries, pPort);
}

void CQVSocketUDP4::ServerClientGone(uint32_t uIp)
{
    m_fwd.PoolRemove(uIp);
}

void CQVSocketUDP4::ServerPortGone(uint32_t uIp, uint16_t uPort)
{
    if (m_fwd.PoolPort(uIp) == uPort)
        m_fwd.PoolRemove(uIp);
}

// ---- Operations ----

int CQVSocketUDP4::NatHelperInit()
{
    const uint32_t uSize = qvSockDrivBufferSize(m_uBufferHint, m_uSockets, 1);
    return m_server.OpenHelpers(m_addrLocal.port, m_uBindIp, uSize);
}

// The login server's status replies carry a client's private address: the
// local address its loop requests reported from that public port.
int CQVSocketUDP4::ClientLocalAddr(const QVNetAddr* pPub, QVNetAddr* pLocal)
{
    if (!m_uServer || pPub == nullptr || pLocal == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    QVNetAddr4 local{};
    if (!m_server.LocalAddr(qvAddr4FromAddr(pPub), &local))
        return 0;
    *pLocal = qvAddr4ToAddr(local);
    return 1;
}

int CQVSocketUDP4::SetRequestLimit(uint32_t uCount)
{
    CQVAutoLock guard(m_lock);
    m_server.SetLimit(uCount);
    return 1;
}

void CQVSocketUDP4::HelperSockProc(int fd)
{
    QVNetAddr4 src{};
    uint32_t uLen = 0;
    {
        CQVAutoLock guard(m_lock);
        if (!m_server.IsHelperFd(fd))
            return;
        uLen = SockReceive(fd, &src);
    }
    if (uLen >= QV_UDP4_SMALL && m_sock.RecvBuf()[1] == QV_UDP4_EXT_LOOP_REQUEST) {
        CQVAutoLock guard(m_lock);
        ActExtLoopRequest(m_sock.RecvBuf(), uLen, src, fd);
    }
}

void CQVSocketUDP4::MsgDeleteNotify(uint32_t uIp, uint32_t uPort)
{
    CQVAutoLock guard(m_lock);
    // Relay address entries are never made (see ActDataTunnel), so only the
    // client port entry goes.
    m_server.DeletePort(uIp, static_cast<uint16_t>(uPort));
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

uint32_t CQVSocketUDP4::ServerPortCount(uint32_t uIp)
{
    CQVAutoLock guard(m_lock);
    return m_server.PortCount(uIp);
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

uint32_t CQVSocketUDP4::ServerLoopRequests(uint32_t uIp)
{
    CQVAutoLock guard(m_lock);
    return m_server.LoopRequests(uIp);
}
