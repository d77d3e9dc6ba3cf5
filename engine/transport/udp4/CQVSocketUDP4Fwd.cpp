// Forward nodes in the UDP over IPv4 driver (the service is
// CQVUDP4FwdService): the main lock around the service's entry points, the
// socket layer's notice of a new peer and the delivery of forwarded packets
// after the lock is released, and the driver's side of IQVUDP4FwdServiceEnv.
#include "CQVSocketUDP4.h"

namespace {

constexpr uint32_t kServiceBit = 0x08; // flag word: the server offers forward nodes

} // namespace

// ---- IQVUDP4FwdServiceEnv ----

void CQVSocketUDP4::FwdSend(const uint8_t* p, uint32_t uLen, const QVNetAddr4& to)
{
    if (uLen != 0 && qvAddr4Complete(to))
        SockSend64(p, uLen, to);
}

int CQVSocketUDP4::FwdHole(const QVNetAddr4& main, QVUDP4FwdHoleRef* pRef)
{
    Hole* pHole = m_holeTab.Find(main);
    if (pHole == nullptr)
        return 0;
    *pRef = CQVUDP4FwdService::Ref(*pHole);
    return 1;
}

bool CQVSocketUDP4::FwdServiceOn()
{
    return (m_uFlagWord & kServiceBit) != 0;
}

// ---- Dispatch ----

void CQVSocketUDP4::ActFwd(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, bool bFromServer)
{
    QVUDP4Fwd m{};
    if (!qvUDP4FwdRead(p, uLen, &m))
        return;
    if (m_uServer) {
        CQVAutoLock guard(m_lock);
        m_fwd.OnServerMsg(p, m, src);
        return;
    }
    if (m.kind == QV_UDP4_FWD_DATA) {
        ActFwdPeerData(p, uLen, src);
        return;
    }
    int bNew = 0;
    {
        CQVAutoLock guard(m_lock);
        bNew = m_fwd.OnClientMsg(p, uLen, m, src, bFromServer);
    }
    if (bNew) {
        QVNetAddr peer = qvAddr4ToAddr(m.a4);
        peer.extra = 0;
        m_pProc->OnConnect(QV_ADDRTYPE_UDP4, &peer, 1);
    }
}

void CQVSocketUDP4::ActFwdPeerData(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    uint32_t n = 0;
    QVNetAddr4 from{};
    uint8_t* pPacket = nullptr;
    {
        CQVAutoLock guard(m_lock);
        pPacket = m_fwd.PeerData(p, uLen, src, &n, &from);
    }
    // The receive buffer is the select thread's own: delivered unlocked.
    if (pPacket != nullptr && n > kMinDatagram && pPacket[1] < QV_UDP4_DATA)
        DeliverTransport(pPacket, n, from, nullptr);
}

// ---- Route 8 and the node role ----

int CQVSocketUDP4::HoleFwdSend(const QVNetAddr4& dst, QVDrivBuf* pBuf)
{
    CQVAutoLock guard(m_lock);
    return m_fwd.Send(dst, pBuf);
}

void CQVSocketUDP4::FwdTraffic(int iSent)
{
    if (iSent > 0) {
        CQVAutoLock guard(m_lock);
        m_fwd.Traffic(iSent);
    }
}

void CQVSocketUDP4::FwdNodeOffer(bool bNow)
{
    CQVAutoLock guard(m_lock);
    m_fwd.NodeOffer(bNow);
}

void CQVSocketUDP4::FwdClientStep()
{
    CQVAutoLock guard(m_lock);
    m_fwd.ClientStep();
}

// ---- Inspection ----

uint32_t CQVSocketUDP4::FwdNodeStatus()
{
    CQVAutoLock guard(m_lock);
    return m_fwd.NodeStatus();
}

QVNetAddr4 CQVSocketUDP4::FwdNodeSide(int i)
{
    CQVAutoLock guard(m_lock);
    return m_fwd.NodeSide(i);
}

uint32_t CQVSocketUDP4::FwdNodeForwarded(int i)
{
    CQVAutoLock guard(m_lock);
    return m_fwd.NodeForwarded(i);
}

int CQVSocketUDP4::FwdHoleView(const QVNetAddr4& main, QVUDP4HoleFwd* pOut)
{
    CQVAutoLock guard(m_lock);
    const Hole* pHole = m_holeTab.Find(main);
    if (pHole == nullptr || pOut == nullptr)
        return 0;
    *pOut = pHole->fwd;
    return 1;
}

uint32_t CQVSocketUDP4::FwdPoolStatus(uint32_t uIp)
{
    CQVAutoLock guard(m_lock);
    return m_fwd.PoolStatus(uIp);
}
