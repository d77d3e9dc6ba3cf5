// Choosing and trying address types: the preference table, connect steps
// and the connect timer, enabling, disabling and dropping address types,
// the local address towards the server, and resetting peers.
// Everything here runs with m_lock held.
#include "CQVSocketProc.h"

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvResolve.h"

namespace {

// Families of the preference table's columns.
enum : uint32_t {
    kFamilyV4 = 0,
    kFamilyV6 = 1, // IPv6 or empty
};

// The preference table: for a selection and a column, the address types in
// the order they are tried (6 ends a column).
struct Column {
    uint32_t types[4];
};

Column PreferenceColumn(uint32_t sel, uint32_t family, uint32_t kind)
{
    const bool v4 = family == kFamilyV4;
    switch (sel) {
    case QV_SOCKSEL_UDP:
        return v4 ? Column{{0, 6, 6, 6}} : Column{{3, 6, 6, 6}};
    case QV_SOCKSEL_TCP:
        if (!v4)
            return Column{{4, 5, 6, 6}};
        return kind ? Column{{2, 6, 6, 6}} : Column{{1, 2, 6, 6}};
    default:
        if (!v4)
            return Column{{3, 4, 5, 6}};
        return kind ? Column{{0, 2, 6, 6}} : Column{{0, 1, 2, 6}};
    }
}

bool AddrEmpty(const QVNetAddr& a)
{
    return qvAddrType(&a) == QV_ADDR_NONE;
}

} // namespace

// ---- preference table ----

// A peer's target is its second address when it has one, else its main
// address; the main connection's is the server's address.
uint32_t CQVSocketProc::TargetFamily(const Peer* peer) const
{
    const QVNetAddr* target = &m_main.server;
    if (peer != nullptr)
        target = AddrEmpty(peer->second) ? &peer->main : &peer->second;
    return qvAddrType(target) == QV_ADDR_IPV4 ? kFamilyV4 : kFamilyV6;
}

uint32_t CQVSocketProc::NextType(const Peer* peer, uint32_t sel, uint32_t prev) const
{
    const Column col = PreferenceColumn(sel, TargetFamily(peer), m_main.uKind);
    for (uint32_t i = 0; i < 4 && col.types[i] != kNone; ++i) {
        if (col.types[i] == prev)
            return i + 1 < 4 ? col.types[i + 1] : kNone;
    }
    return col.types[0];
}

// A peer never tries an address type better than the one the server
// connection needed.
uint32_t CQVSocketProc::AdjustForMain(uint32_t type) const
{
    const uint32_t m = m_main.conn.uCur;
    if (type >= kNone || m >= kNone)
        return type;
    if (m >= QV_ADDRTYPE_UDP6) {
        if (type > QV_ADDRTYPE_TCP4_RELAY6 && type < m)
            return m;
    } else if (type < QV_ADDRTYPE_UDP6 && type < m) {
        return m;
    }
    return type;
}

uint32_t CQVSocketProc::NextAdjusted(Peer* peer, uint32_t prev) const
{
    const uint32_t sel = peer != nullptr ? peer->conn.uSel : m_main.conn.uSel;
    const uint32_t next = NextType(peer, sel, prev);
    return peer != nullptr ? AdjustForMain(next) : next;
}

uint32_t CQVSocketProc::FirstType(Peer* peer, uint32_t suggest, bool requestRule, bool adjust)
{
    const Conn& c = peer != nullptr ? peer->conn : m_main.conn;
    const bool v4 = TargetFamily(peer) == kFamilyV4;
    if (requestRule && peer != nullptr && (peer->uCnntFlags & 1) && c.uSel == QV_SOCKSEL_ANY) {
        peer->uCnntFlags &= ~1u;
        const uint32_t udp = v4 ? QV_ADDRTYPE_UDP4 : QV_ADDRTYPE_UDP6;
        if (m_types[udp].bRestricted) {
            if (!v4)
                return QV_ADDRTYPE_TCP6_RELAY6;
            return m_main.uKind ? QV_ADDRTYPE_TCP4_RELAY6 : QV_ADDRTYPE_TCP4_RELAY4;
        }
    }
    uint32_t type;
    if (c.uSel == QV_SOCKSEL_UDP)
        type = v4 ? QV_ADDRTYPE_UDP4 : QV_ADDRTYPE_UDP6;
    else if (c.uSel == QV_SOCKSEL_TCP)
        type = !v4 ? QV_ADDRTYPE_TCP6_RELAY6
                   : (m_main.uKind ? QV_ADDRTYPE_TCP4_RELAY6 : QV_ADDRTYPE_TCP4_RELAY4);
    else if (suggest < kNone)
        type = suggest;
    else
        type = v4 ? QV_ADDRTYPE_UDP4 : QV_ADDRTYPE_UDP6;
    return adjust && peer != nullptr ? AdjustForMain(type) : type;
}

// ---- connect steps ----

bool CQVSocketProc::SockConnectTry(Peer* peer, uint32_t suggest)
{
    // A peer's step waits for the server connection: it works on that one.
    if (peer != nullptr && m_main.conn.uCur == kNone) {
        peer = nullptr;
        suggest = kNone;
    }
    Conn& c = peer != nullptr ? peer->conn : m_main.conn;
    const QVNetAddr& target = peer != nullptr ? peer->main : m_main.server;
    if (m_bServer || c.uCur != kNone || AddrEmpty(target))
        return true;
    if (peer != nullptr && qvAddrEqual(&peer->main, &m_main.server)) {
        c.uCur = m_main.conn.uCur;
        c.uTrying = kNone;
        peer->second = m_main.server;
        peer->uCnntFlags = 0;
        qvDebugOut("CQVSocketProc::SockConnectTry, Peer is the Main proxy");
        return true;
    }
    const uint32_t d = m_uConnectDelay;
    const uint32_t now = Now();
    if (d != 0 && now >= d && now - c.uLastSend < d)
        return false;
    uint32_t type = suggest < kNone ? suggest : FirstType(peer, kNone, true, true);
    // Each pass moves forward in the table; the bound only guards the loop.
    for (uint32_t pass = 0; type < kNone && pass < 2 * kTypes; ++pass) {
        c.uTrying = type;
        const uint32_t share = m_types[type].uShare;
        if (share < kNone && m_types[share].uStatus != kOff) {
            qvDebugOut("CQVSocketProc::SockConnectTry, AddrShare=%u", share);
            type = share;
            c.uTrying = type;
        }
        AddrType& e = m_types[type];
        if (e.uTrySec > kTryNever) {
            type = NextAdjusted(peer, type);
            continue;
        }
        if (e.uStatus == kReady) {
            SendConnectRequest(peer, type);
            c.uTryStart = c.uLastSend = now;
            qvDebugOut("CQVSocketProc::SockConnectTry, Send connect success, AddrTrying=%u", type);
            return false;
        }
        if (e.uStatus == kEnabled)
            return false;
        if (SockDriverEnable(type, 1)) {
            c.uTryStart = now;
            return false;
        }
        qvDebugOut("CQVSocketProc::SockConnectTry, Enable driver failed, AddrTrying=%u", type);
        qvLog(0, "SocketProc::SockConnectTry, Enable driver failed, AddrTrying=%u", type);
        type = NextAdjusted(peer, type);
    }
    c.uTrying = kNone;
    return false;
}

bool CQVSocketProc::SockConnectTimer(Peer* peer)
{
    Conn& c = peer != nullptr ? peer->conn : m_main.conn;
    const QVNetAddr& target = peer != nullptr ? peer->main : m_main.server;
    if (m_bServer || c.uCur != kNone || AddrEmpty(target))
        return true;
    if (peer != nullptr && m_main.conn.uCur != kNone && qvAddrEqual(&peer->main, &m_main.server))
        return SockConnectTry(peer, kNone);
    if (c.uTrying == kNone) {
        qvDebugOut("CQVSocketProc::SockConnectTimer: Try all the address types, but not get reply");
        return true;
    }
    const uint32_t d = m_uConnectDelay;
    const uint32_t now = Now();
    if (d != 0 && now >= d && now - c.uLastSend < d) {
        qvDebugOut("CQVSocketProc::SockConnectTimer: delay");
        return false;
    }
    qvDebugOut("CQVSocketProc::SockConnectTimer: continue");
    const uint32_t trying = c.uTrying;
    if (now - c.uTryStart < m_types[trying].uTrySec) {
        if (m_types[trying].uStatus == kReady && c.uLastSend != now) {
            SendConnectRequest(peer, trying);
            c.uLastSend = now;
            qvDebugOut("CQVSocketProc::SockConnectTimer, Send connect success. AddrTrying=%u",
                       trying);
        }
        return false;
    }
    c.uTrying = kNone;
    SockConnectDisable(trying, 0);
    const uint32_t next = NextAdjusted(peer, trying);
    if (peer == nullptr || next < kNone) {
        if (SockConnectTry(peer, next))
            c.uTryStart = now;
        return false;
    }
    peer->uHint = NextType(peer, peer->conn.uSel, peer->uHint);
    if (peer->uHint == kNone) {
        qvDebugOut("CQVSocketProc::SockConnectTimer: Try all the both side address types, but "
                   "not get reply");
        return true;
    }
    SockConnectTry(peer, kNone);
    return false;
}

// Main: 'H' to the server. Peer: 'B' straight to the peer (unless a TCP
// type of the IPv4 form is tried before the peer answered through the
// server over TCP) and 'D' to the server.
void CQVSocketProc::SendConnectRequest(Peer* peer, uint32_t addrType)
{
    QVCtrlMsg msg{};
    if (peer == nullptr) {
        msg.action = SOCK_ACT_MainRequest;
        msg.srcMain = m_types[addrType].local;
        msg.dstMain = m_main.server;
        SendCtrl(addrType, msg, m_main.server, nullptr, 0);
        return;
    }
    BuildRequest(msg, SOCK_ACT_CnntRequest, addrType, peer->main, peer->uHint);
    // The direct 'B' goes first: it opens this side's NAT or firewall for
    // the peer before the 'D' can bring the peer's 'A' back.
    const bool tcp4 = addrType == QV_ADDRTYPE_TCP4_RELAY4 || addrType == QV_ADDRTYPE_TCP4_RELAY6;
    if (!tcp4 || (peer->uFlags & kPeerServerTcp)) {
        SendCtrl(addrType, msg, peer->main, &peer->second, 0);
        NoteSent(peer, peer->main);
        if (!AddrEmpty(peer->second))
            NoteSent(peer, peer->second);
    }
    // The server is reached over the main connection's own type; the
    // peer's second address travels as the driver's third argument.
    msg.action = SOCK_ACT_CnntRequestUp;
    SendCtrl(m_main.conn.uCur, msg, m_main.server, &peer->second, 1);
}

void CQVSocketProc::RetryWaiting()
{
    if (!SockConnectTry(nullptr, m_main.conn.uTrying))
        return;
    for (uint32_t h : WaitSnapshot()) {
        Peer* p = PeerOf(h);
        if (p != nullptr && p->waitLink.list == &m_wait && SockConnectTry(p, p->conn.uTrying))
            WaitRemove(*p);
    }
}

// ---- address types on and off ----

int CQVSocketProc::SockDriverEnable(uint32_t addrType, uint32_t flag)
{
    qvDebugOut("CQVSocketProc::SockDriverEnable. uAddrType=%u, uFlag=%u", addrType, flag);
    if (addrType >= kTypes)
        return 0;
    AddrType& e = m_types[addrType];
    if (flag == 0) {
        e.uStatus = kOff;
        e.uLastRecv = 0;
        e.local = QVNetAddr{};
        if (e.pDriv != nullptr)
            e.pDriv->Enable(addrType, QV_DRIV_DISABLE);
        return 1;
    }
    if (e.pDriv == nullptr)
        return 0;
    if (e.uStatus != kOff && e.pDriv->IsEnable())
        return 1;
    if (!HelperSetLocalAddr(addrType) || !e.pDriv->Enable(addrType, QV_DRIV_ENABLE))
        return 0;
    e.uStatus = kEnabled;
    return 1;
}

bool CQVSocketProc::TypeInUse(uint32_t addrType)
{
    if (m_main.conn.uCur == addrType || m_main.conn.uTrying == addrType)
        return true;
    bool used = false;
    m_peers.ForEach([&](uint32_t, Peer& p) {
        if (p.conn.uCur == addrType || p.conn.uTrying == addrType)
            used = true;
    });
    return used;
}

void CQVSocketProc::SockConnectDisable(uint32_t addrType, uint32_t force)
{
    if (addrType >= kTypes)
        return;
    qvDebugOut("CQVSocketProc::SockConnectDisable, uAddrType=%u, uForce=%u", addrType, force);
    if (m_types[addrType].uStatus == kOff || TypeInUse(addrType))
        return;
    const bool udp = addrType == QV_ADDRTYPE_UDP4 || addrType == QV_ADDRTYPE_UDP6;
    if (udp && !force)
        return;
    if (!force && TunnelHeardLately(addrType)) {
        qvDebugOut("CQVSocketProc::SockConnectDisable, Tunnel heard lately. uAddrType=%u",
                   addrType);
        return; // TunnelIdleCheck closes it once it falls silent
    }
    qvDebugOut("CQVSocketProc::SockConnectDisable, Disable driver. uAddrType=%u", addrType);
    SockDriverEnable(addrType, 0);
}

bool CQVSocketProc::TunnelHeardLately(uint32_t addrType)
{
    const uint32_t last = m_types[addrType].uLastRecv;
    return last != 0 && Now() - last <= kReconnectIdle;
}

// Once a second: a relay type kept open because it carried arrivals is
// closed when none of our peers uses it and it fell silent.
void CQVSocketProc::TunnelIdleCheck()
{
    for (uint32_t t = 0; t < kTypes; ++t) {
        const bool udp = t == QV_ADDRTYPE_UDP4 || t == QV_ADDRTYPE_UDP6;
        if (udp || m_types[t].uStatus == kOff || m_types[t].uLastRecv == 0 ||
            TunnelHeardLately(t) || TypeInUse(t))
            continue;
        m_types[t].uLastRecv = 0;
        SockConnectDisable(t, 0);
    }
}

void CQVSocketProc::SockConnectDrop(uint32_t addrType, uint32_t dropDriver)
{
    qvDebugOut("CQVSocketProc::SockConnectDrop, uAddrType=%u, uDropDriver=%u", addrType,
               dropDriver);
    // Called back by ForEach here, under the manager's lock.
    m_peers.ForEach([&](uint32_t, Peer& p) QV_NO_THREAD_SAFETY_ANALYSIS {
        if (addrType == kNone || p.conn.uCur == addrType || p.conn.uTrying == addrType)
            PeerReset(p);
    });
    if (addrType == kNone) {
        MainReset();
        for (uint32_t t = 0; t < kTypes; ++t)
            SockDriverEnable(t, 0);
        return;
    }
    if (addrType >= kTypes)
        return;
    if (m_main.conn.uTrying == addrType) {
        m_main.conn.uTrying = kNone;
        m_main.conn.uTryStart = Now();
    }
    if (m_main.conn.uCur == addrType)
        m_main.conn.uCur = kNone;
    SockConnectDisable(addrType, dropDriver ? 1 : 0);
}

// ---- resets ----

void CQVSocketProc::PeerReset(Peer& p)
{
    WaitRemove(p);
    const uint32_t now = Now();
    p.uFlags = 0;
    p.uStallStart = 0;
    p.usTryUdpCount = 0;
    p.uLastKind = 0;
    p.uLan = 0;
    p.uCnntFlags = 0;
    p.conn.uLastSend = 0;
    p.uLastRecv = p.uLastGate = p.uTryUdpBase = now;
    const uint32_t cur = p.conn.uCur;
    const uint32_t trying = p.conn.uTrying;
    p.conn.uCur = p.conn.uTrying = kNone;
    SockConnectDisable(cur, 0);
    SockConnectDisable(trying, 0);
    p.uHint = kNone;
    p.seen = m_main.local;
    p.tunnel = p.main;
}

void CQVSocketProc::MainReset()
{
    m_main.conn.uCur = kNone;
    m_main.conn.uTrying = kNone;
    m_main.conn.uTryStart = Now();
    m_main.conn.uLastSend = 0;
}

void CQVSocketProc::ResetAll()
{
    // Called back by ForEach here, under the manager's lock.
    m_peers.ForEach([&](uint32_t, Peer& p) QV_NO_THREAD_SAFETY_ANALYSIS { PeerReset(p); });
    MainReset();
}

// ---- connect-wait list ----

// Starts looking for a path to a peer: straight to the driver whose
// sender the cache remembers for its address, else through the connect
// steps of the select thread.
void CQVSocketProc::ConnectStart(Peer& peer)
{
    const Sender* s = AddrEmpty(peer.second) ? CacheFind(peer.main) : nullptr;
    if (s != nullptr && s->uType < kNone) {
        const Sender hit = *s;
        SockConnectFast(hit.uType, peer.main, hit.from, hit.uFlags & QV_CTRL_VIA_RELAY);
        peer.conn.uTrying = hit.uType;
        WaitAdd(peer);
    } else {
        PostMsg(QV_LOOP_CONNECT_PEER, peer.uHandle, kNone);
    }
}

void CQVSocketProc::WaitAdd(Peer& peer)
{
    qvListAppend(&m_wait, &peer.waitLink);
}

void CQVSocketProc::WaitRemove(Peer& peer)
{
    if (peer.waitLink.list == &m_wait)
        qvListRemove(&m_wait, &peer.waitLink);
}

// The handles on the list now: a step may take others off or put them on.
std::vector<uint32_t> CQVSocketProc::WaitSnapshot() const
{
    std::vector<uint32_t> out;
    for (QVListLink* l = m_wait.head; l != nullptr; l = l->next) {
        const Peer* p =
            reinterpret_cast<const Peer*>(reinterpret_cast<char*>(l) - offsetof(Peer, waitLink));
        out.push_back(p->uHandle);
    }
    return out;
}

// ---- try seconds of the relay types ----

void CQVSocketProc::RecomputeTcpTry()
{
    uint32_t sec = 12;
    bool type[3] = {};
    for (const Relay& r : m_relays) {
        if (r.uType < 3)
            type[r.uType] = true;
    }
    sec += (type[0] ? 5 : 0) + (type[1] ? 8 : 0) + (type[2] ? 5 : 0);
    for (uint32_t t : {1u, 2u, 4u, 5u}) {
        // A type configured as never tried stays so.
        if (!m_types[t].bNever)
            m_types[t].uTrySec = sec;
    }
}

// ---- local address ----

int CQVSocketProc::HelperSetLocalAddr(uint32_t addrType)
{
    qvDebugOut("CQVSocketProc::HelperSetLocalAddr. uAddrType=%u", addrType);
    if (m_bServer ||
        (addrType != QV_ADDRTYPE_UDP4 && addrType != QV_ADDRTYPE_UDP6 && addrType != kNone))
        return 1;
    const int cfg = qvAddrType(&m_cfgLocal);
    const bool cfgFits = cfg != QV_ADDR_NONE &&
        (addrType == kNone || (addrType == QV_ADDRTYPE_UDP6 && cfg == QV_ADDR_IPV6) ||
         (addrType == QV_ADDRTYPE_UDP4 && (cfg == QV_ADDR_IPV4 || m_main.uKind)));
    QVNetAddr local{};
    if (cfgFits) {
        local = m_cfgLocal;
    } else {
        // Nothing to choose towards: the driver binds to any address.
        if (AddrEmpty(m_main.server))
            return 1;
        QVNetAddr remote = m_main.server;
        if (addrType != QV_ADDRTYPE_UDP6 && m_main.uKind)
            m_nat64.AddrMap(&remote);
        if (!m_fnSelectAddr(&local, &remote, 0))
            local = QVNetAddr{};
        local.port = m_cfgLocal.port;
        local.extra = 0;
        if (!qvSockLocalAddrUsable(&local)) {
            const QVNetAddr none{};
            if (IQVSocketDriv* lan = m_pDrivers[QV_DRIV_LAN])
                lan->SetBindAddr(&none);
            qvLog(0, "SocketProc::HelperSetLocalAddr, Auto select address is invalid, uAddrType=%u",
                  addrType);
            return 0;
        }
    }
    const int family = qvAddrType(&local);
    IQVSocketDriv* driv = nullptr;
    if (addrType == QV_ADDRTYPE_UDP6) {
        if (family == QV_ADDR_IPV6)
            driv = m_pDrivers[QV_DRIV_UDP6];
    } else if (addrType == QV_ADDRTYPE_UDP4) {
        if (family == QV_ADDR_IPV4 || m_main.uKind)
            driv = m_pDrivers[QV_DRIV_UDP4];
    } else {
        const bool to4 = family == QV_ADDR_IPV4 || m_main.uKind;
        driv = m_pDrivers[to4 ? QV_DRIV_UDP4 : QV_DRIV_UDP6];
    }
    if (driv == nullptr || !driv->SetBindAddr(&local)) {
        qvLog(0, "SocketProc::HelperSetLocalAddr, Set local address failed, uAddrType=%u",
              addrType);
        return 0;
    }
    char text[64];
    qvAddrToText(&local, text, sizeof(text));
    qvLog(1, "SocketProc::HelperSetLocalAddr, Set local address: %s, uAddrType=%u", text, addrType);
    if (addrType == QV_ADDRTYPE_UDP4 || addrType == QV_ADDRTYPE_UDP6) {
        if (IQVSocketDriv* lan = m_pDrivers[QV_DRIV_LAN]) {
            lan->SetBindAddr(&local);
            if (auto* priv = static_cast<IQVSocketLANPriv*>(lan->GetPriv(QV_DRIV_LAN)))
                priv->ReEnable();
        }
    }
    return 1;
}
