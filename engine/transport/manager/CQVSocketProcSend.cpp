// Datagrams out: transport packets of the socket layer to a peer through
// the driver of its current path (or its relay, or the LAN), one packet or a
// batch, and packets to an address outside the peer table.
#include "CQVSocketProc.h"

#include <cstring>

namespace {

constexpr uint32_t kHeadroom = 64;
// Largest transport packet the send path takes (a segment is far smaller).
constexpr uint32_t kSendMax = 4096;

} // namespace

int CQVSocketProc::PeerSend(uint32_t peer, const uint8_t* data, uint32_t len)
{
    if (data == nullptr || len == 0 || len > kSendMax)
        return 0;
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(peer);
    if (p == nullptr || !m_bRunning.load())
        return 0;
    return SendAtRelay(*p, data, len) > 0 ? 1 : 0;
}

// The packets are routed under the manager's lock; the drivers send what
// they held (the system calls) after it is released, so that the select
// thread's receive path does not wait for them.
void CQVSocketProc::PeerSendBatch(const QVSockTxItem* items, uint32_t count)
{
    if (items == nullptr || count == 0)
        return;
    {
        CQVAutoLock lock(m_lock);
        if (!m_bRunning.load())
            return;
        for (IQVSocketDriv* driv : m_pDrivers)
            if (driv != nullptr)
                driv->SendBatch(1);
        for (uint32_t i = 0; i < count; ++i) {
            const QVSockTxItem& t = items[i];
            if (t.data == nullptr || t.len == 0 || t.len > kSendMax)
                continue;
            if (Peer* p = PeerOf(t.peer))
                SendAtRelay(*p, t.data, t.len);
        }
    }
    for (IQVSocketDriv* driv : m_pDrivers)
        if (driv != nullptr)
            driv->SendBatch(0);
}

uint32_t CQVSocketProc::ServerTypeFor(const QVNetAddr& addr) const
{
    const uint32_t t = qvAddrType(&addr) == QV_ADDR_IPV4 ? QV_ADDRTYPE_UDP4 : QV_ADDRTYPE_UDP6;
    return m_types[t].uStatus != kOff ? t : m_main.conn.uCur;
}

int CQVSocketProc::SendAtRelay(Peer& p, const uint8_t* data, uint32_t len)
{
    uint8_t buf[kHeadroom + kSendMax];
    memcpy(buf + kHeadroom, data, len);
    QVDrivBuf view{buf, kHeadroom, sizeof(buf), len, 0};
    if (m_bServer) {
        const uint32_t t = p.conn.uCur != kNone ? p.conn.uCur : ServerTypeFor(p.main);
        IQVSocketDriv* driv = DriverOfType(t);
        return driv != nullptr ? driv->Send(&p.main, &view, nullptr, 0) : -1;
    }
    if (p.conn.uCur == kNone) {
        IQVSocketDriv* lan = m_pDrivers[QV_DRIV_LAN];
        if (p.uLan != 0 && lan != nullptr)
            return lan->Send(&p.main, &view, nullptr, 0);
        auto* priv =
            lan != nullptr ? static_cast<IQVSocketLANPriv*>(lan->GetPriv(QV_DRIV_LAN)) : nullptr;
        if (priv != nullptr && priv->IsAddrLan(&p.main))
            p.uLan = 1;
        else if (m_main.conn.uCur == kNone && m_main.conn.uTrying == kNone)
            PostMsg(QV_LOOP_MAIN_CONNECT, 0, 0);
        else if (p.conn.uTrying == kNone)
            PostMsg(QV_LOOP_CONNECT_PEER, p.uHandle, kNone);
        return -1;
    }
    // The peer knows this side under another address: the prefix names the
    // address the server knows.
    if (!qvAddrEqual(&m_main.local, &p.seen) && !qvRelayPrefixPush(&view, &m_main.local))
        return -1;
    const bool tunnel = !qvAddrEqual(&p.tunnel, &p.main);
    IQVSocketDriv* driv = DriverOfType(p.conn.uCur);
    if (driv == nullptr)
        return -1;
    return driv->Send(tunnel ? &p.tunnel : &p.main, &view, &p.second, tunnel ? 1 : 0);
}

int CQVSocketProc::SendDirect(const QVNetAddr* addr, uint32_t lan, const uint8_t* data,
                              uint32_t len)
{
    if (addr == nullptr || data == nullptr || len == 0 || len > kSendMax)
        return 0;
    CQVAutoLock lock(m_lock);
    if (!m_bRunning.load())
        return 0;
    IQVSocketDriv* driv = nullptr;
    if (lan)
        driv = m_pDrivers[QV_DRIV_LAN];
    else if (m_bServer || m_main.conn.uCur == kNone)
        driv = DriverOfType(ServerTypeFor(*addr));
    else
        driv = DriverOfType(m_main.conn.uCur);
    if (driv == nullptr)
        return 0;
    uint8_t buf[kHeadroom + kSendMax];
    memcpy(buf + kHeadroom, data, len);
    QVDrivBuf view{buf, kHeadroom, sizeof(buf), len, 0};
    return driv->Send(addr, &view, nullptr, 0) > 0 ? 1 : 0;
}
