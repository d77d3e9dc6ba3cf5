// Forward nodes in the UDP over IPv4 driver (the service is
// CQVUDP4FwdService): the main lock around the service's entry points, the
// socket layer's notice of a new peer and the delivery of forwarded packets
// after the lock is released, and the driver's side of IQVUDP4FwdServiceEnv.
#include "CQVSocketUDP4.h"

namespace {

constexpr uint32_t kServiceBit = 0x08; // flag word: the server offers forward nodes

} // namespace

// ---- IQVUDP4FwdServiceEnv ----

void CQVSocketUDP4::FwdSend(const uint8_t* p, uint32_t len, const QVNetAddr4& to)
{
    if (len != 0 && qvAddr4Complete(to))
        SockSend64(p, len, to);
}

int CQVSocketUDP4::FwdHole(const QVNetAddr4& main, QVUDP4FwdHoleRef* ref)
{
    Hole* hole = m_holeTab.Find(main);
    if (hole == nullptr)
        return 0;
    *ref = CQVUDP4FwdService::Ref(*hole);
    return 1;
}

bool CQVSocketUDP4::FwdServiceOn()
{
    return (m_uFlagWord & kServiceBit) != 0;
}

// ---- Dispatch ----

void CQVSocketUDP4::ActFwd(uint8_t* p, uint32_t len, const QVNetAddr4& src, bool fromServer)
{
    QVUDP4Fwd m{};
    if (!qvUDP4FwdRead(p, len, &m))
        return;
    if (m_uServer) {
        CQVAutoLock guard(m_lock);
        m_fwd.OnServerMsg(p, m, src);
        return;
    }
    if (m.kind == QV_UDP4_FWD_DATA) {
        ActFwdPeerData(p, len, src);
        return;
    }
    int created = 0;
    {
        CQVAutoLock guard(m_lock);
        created = m_fwd.OnClientMsg(p, len, m, src, fromServer);
    }
    if (created) {
        QVNetAddr peer = qvAddr4ToAddr(m.a4);
        peer.extra = 0;
        m_pProc->OnConnect(QV_ADDRTYPE_UDP4, &peer, 1);
    }
}

void CQVSocketUDP4::ActFwdPeerData(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    uint32_t n = 0;
    QVNetAddr4 from{};
    uint8_t* packet = nullptr;
    {
        CQVAutoLock guard(m_lock);
        packet = m_fwd.PeerData(p, len, src, &n, &from);
    }
    // The receive buffer is the select thread's own: delivered unlocked.
    if (packet != nullptr && n > kMinDatagram && packet[1] < QV_UDP4_DATA)
        DeliverTransport(packet, n, from, nullptr);
}

// ---- Route 8 and the node role ----

int CQVSocketUDP4::HoleFwdSend(const QVNetAddr4& dst, QVDrivBuf* buf)
{
    CQVAutoLock guard(m_lock);
    return m_fwd.Send(dst, buf);
}

void CQVSocketUDP4::FwdTraffic(int sent)
{
    if (sent > 0) {
        CQVAutoLock guard(m_lock);
        m_fwd.Traffic(sent);
    }
}

void CQVSocketUDP4::FwdNodeOffer(bool now)
{
    CQVAutoLock guard(m_lock);
    m_fwd.NodeOffer(now);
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

int CQVSocketUDP4::FwdHoleView(const QVNetAddr4& main, QVUDP4HoleFwd* out)
{
    CQVAutoLock guard(m_lock);
    const Hole* hole = m_holeTab.Find(main);
    if (hole == nullptr || out == nullptr)
        return 0;
    *out = hole->fwd;
    return 1;
}

uint32_t CQVSocketUDP4::FwdPoolStatus(uint32_t ip)
{
    CQVAutoLock guard(m_lock);
    return m_fwd.PoolStatus(ip);
}
