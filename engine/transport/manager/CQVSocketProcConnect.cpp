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

Column PreferenceColumn(uint32_t uSel, uint32_t uFamily, uint32_t uKind)
{
    const bool bV4 = uFamily == kFamilyV4;
    switch (uSel) {
    case QV_SOCKSEL_UDP:
        return bV4 ? Column{{0, 6, 6, 6}} : Column{{3, 6, 6, 6}};
    case QV_SOCKSEL_TCP:
        if (!bV4)
            return Column{{4, 5, 6, 6}};
        return uKind ? Column{{2, 6, 6, 6}} : Column{{1, 2, 6, 6}};
    default:
        if (!bV4)
            return Column{{3, 4, 5, 6}};
        return uKind ? Column{{0, 2, 6, 6}} : Column{{0, 1, 2, 6}};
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
uint32_t CQVSocketProc::TargetFamily(const Peer* pPeer) const
{
    const QVNetAddr* pTarget = &m_main.server;
    if (pPeer != nullptr)
        pTarget = AddrEmpty(pPeer->second) ? &pPeer->main : &pPeer->second;
    return qvAddrType(pTarget) == QV_ADDR_IPV4 ? kFamilyV4 : kFamilyV6;
}

uint32_t CQVSocketProc::NextType(const Peer* pPeer, uint32_t uSel, uint32_t uPrev) const
{
    const Column col = PreferenceColumn(uSel, TargetFamily(pPeer), m_main.uKind);
    for (uint32_t i = 0; i < 4 && col.types[i] != kNone; ++i) {
        if (col.types[i] == uPrev)
            return i + 1 < 4 ? col.types[i + 1] : kNone;
    }
    return col.types[0];
}

// A peer never tries an address type better than the one the server
// connection needed.
uint32_t CQVSocketProc::AdjustForMain(uint32_t uType) const
{
    const uint32_t m = m_main.conn.uCur;
    if (uType >= kNone || m >= kNone)
        return uType;
    if (m >= QV_ADDRTYPE_UDP6) {
        if (uType > QV_ADDRTYPE_TCP4_RELAY6 && uType < m)
            return m;
    } else if (uType < QV_ADDRTYPE_UDP6 && uType < m) {
        return m;
    }
    return uType;
}

uint32_t CQVSocketProc::NextAdjusted(Peer* pPeer, uint32_t uPrev) const
{
    const uint32_t uSel = pPeer != nullptr ? pPeer->conn.uSel : m_main.conn.uSel;
    const uint32_t uNext = NextType(pPeer, uSel, uPrev);
    return pPeer != nullptr ? AdjustForMain(uNext) : uNext;
}

uint32_t CQVSocketProc::FirstType(Peer* pPeer, uint32_t uSuggest, bool bRequestRule, bool bAdjust)
{
    const Conn& c = pPeer != nullptr ? pPeer->conn : m_main.conn;
    const bool bV4 = TargetFamily(pPeer) == kFamilyV4;
    if (bRequestRule && pPeer != nullptr && (pPeer->uCnntFlags & 1) && c.uSel == QV_SOCKSEL_ANY) {
        pPeer->uCnntFlags &= ~1u;
        const uint32_t uUdp = bV4 ? QV_ADDRTYPE_UDP4 : QV_ADDRTYPE_UDP6;
        if (m_types[uUdp].bRestricted) {
            if (!bV4)
                return QV_ADDRTYPE_TCP6_RELAY6;
            return m_main.uKind ? QV_ADDRTYPE_TCP4_RELAY6 : QV_ADDRTYPE_TCP4_RELAY4;
        }
    }
    uint32_t uType;
    if (c.uSel == QV_SOCKSEL_UDP)
        uType = bV4 ? QV_ADDRTYPE_UDP4 : QV_ADDRTYPE_UDP6;
    else if (c.uSel == QV_SOCKSEL_TCP)
        uType = !bV4 ? QV_ADDRTYPE_TCP6_RELAY6
                     : (m_main.uKind ? QV_ADDRTYPE_TCP4_RELAY6 : QV_ADDRTYPE_TCP4_RELAY4);
    else if (uSuggest < kNone)
        uType = uSuggest;
    else
        uType = bV4 ? QV_ADDRTYPE_UDP4 : QV_ADDRTYPE_UDP6;
    return bAdjust && pPeer != nullptr ? AdjustForMain(uType) : uType;
}

// ---- connect steps ----

bool CQVSocketProc::SockConnectTry(Peer* pPeer, uint32_t uSuggest)
{
    // A peer's step waits for the server connection: it works on that one.
    if (pPeer != nullptr && m_main.conn.uCur == kNone) {
        pPeer = nullptr;
        uSuggest = kNone;
    }
    Conn& c = pPeer != nullptr ? pPeer->conn : m_main.conn;
    const QVNetAddr& target = pPeer != nullptr ? pPeer->main : m_main.server;
    if (m_bServer || c.uCur != kNone || AddrEmpty(target))
        return true;
    if (pPeer != nullptr && qvAddrEqual(&pPeer->main, &m_main.server)) {
        c.uCur = m_main.conn.uCur;
        c.uTrying = kNone;
        pPeer->second = m_main.server;
        pPeer->uCnntFlags = 0;
        qvDebugOut("CQVSocketProc::SockConnectTry, Peer is the Main proxy");
        return true;
    }
    const uint32_t d = m_uConnectDelay;
    const uint32_t uNow = Now();
    if (d != 0 && uNow >= d && uNow - c.uLastSend < d)
        return false;
    uint32_t uType = uSuggest < kNone ? uSuggest : FirstType(pPeer, kNone, true, true);
    // Each pass moves forward in the table; the bound only guards the loop.
    for (uint32_t uPass = 0; uType < kNone && uPass < 2 * kTypes; ++uPass) {
        c.uTrying = uType;
        const uint32_t uShare = m_types[uType].uShare;
        if (uShare < kNone && m_types[uShare].uStatus != kOff) {
            qvDebugOut("CQVSocketProc::SockConnectTry, AddrShare=%u", uShare);
            uType = uShare;
            c.uTrying = uType;
        }
        AddrType& e = m_types[uType];
        if (e.uTrySec > kTryNever) {
            uType = NextAdjusted(pPeer, uType);
            continue;
        }
        if (e.uStatus == kReady) {
            SendConnectRequest(pPeer, uType);
            c.uTryStart = c.uLastSend = uNow;
            qvDebugOut("CQVSocketProc::SockConnectTry, Send connect success, AddrTrying=%u", uType);
            return false;
        }
        if (e.uStatus == kEnabled)
            return false;
        if (SockDriverEnable(uType, 1)) {
            c.uTryStart = uNow;
            return false;
        }
        qvDebugOut("CQVSocketProc::SockConnectTry, Enable driver failed, AddrTrying=%u", uType);
        qvLog(0, "SocketProc::SockConnectTry, Enable driver failed, AddrTrying=%u", uType);
        uType = NextAdjusted(pPeer, uType);
    }
    c.uTrying = kNone;
    return false;
}

bool CQVSocketProc::SockConnectTimer(Peer* pPeer)
{
    Conn& c = pPeer != nullptr ? pPeer->conn : m_main.conn;
    const QVNetAddr& target = pPeer != nullptr ? pPeer->main : m_main.server;
    if (m_bServer || c.uCur != kNone || AddrEmpty(target))
        return true;
    if (pPeer != nullptr && m_main.conn.uCur != kNone && qvAddrEqual(&pPeer->main, &m_main.server))
        return SockConnectTry(pPeer, kNone);
    if (c.uTrying == kNone) {
        qvDebugOut("CQVSocketProc::SockConnectTimer: Try all the address types, but not get reply");
        return true;
    }
    const uint32_t d = m_uConnectDelay;
    const uint32_t uNow = Now();
    if (d != 0 && uNow >= d && uNow - c.uLastSend < d) {
        qvDebugOut("CQVSocketProc::SockConnectTimer: delay");
        return false;
    }
    qvDebugOut("CQVSocketProc::SockConnectTimer: continue");
    const uint32_t uTrying = c.uTrying;
    if (uNow - c.uTryStart < m_types[uTrying].uTrySec) {
        if (m_types[uTrying].uStatus == kReady && c.uLastSend != uNow) {
            SendConnectRequest(pPeer, uTrying);
            c.uLastSend = uNow;
            qvDebugOut("CQVSocketProc::SockConnectTimer, Send connect success. AddrTrying=%u",
                       uTrying);
        }
        return false;
    }
    c.uTrying = kNone;
    SockConnectDisable(uTrying, 0);
    const uint32_t uNext = NextAdjusted(pPeer, uTrying);
    if (pPeer == nullptr || uNext < kNone) {
        if (SockConnectTry(pPeer, uNext))
            c.uTryStart = uNow;
        return false;
    }
    pPeer->uHint = NextType(pPeer, pPeer->conn.uSel, pPeer->uHint);
    if (pPeer->uHint == kNone) {
        qvDebugOut("CQVSocketProc::SockConnectTimer: Try all the both side address types, but "
                   "not get reply");
        return true;
    }
    SockConnectTry(pPeer, kNone);
    return false;
}

// Main: 'H' to the server. Peer: 'B' straight to the peer (unless a TCP
// type of the IPv4 form is tried before the peer answered through the
// server over TCP) and 'D' to the server.
void CQVSocketProc::SendConnectRequest(Peer* pPeer, uint32_t uAddrType)
{
    QVCtrlMsg msg{};
    if (pPeer == nullptr) {
        msg.action = SOCK_ACT_MainRequest;
        msg.srcMain = m_types[uAddrType].local;
        msg.dstMain = m_main.server;
        SendCtrl(uAddrType, msg, m_main.server, nullptr, 0);
        return;
    }
    BuildRequest(msg, SOCK_ACT_CnntRequest, uAddrType, pPeer->main, pPeer->uHint);
    // The direct 'B' goes first: it opens this side's NAT or firewall for
    // the peer before the 'D' can bring the peer's 'A' back.
    const bool bTcp4 = uAddrType == QV_ADDRTYPE_TCP4_RELAY4 || uAddrType == QV_ADDRTYPE_TCP4_RELAY6;
    if (!bTcp4 || (pPeer->uFlags & kPeerServerTcp)) {
        SendCtrl(uAddrType, msg, pPeer->main, &pPeer->second, 0);
        NoteSent(pPeer, pPeer->main);
        if (!AddrEmpty(pPeer->second))
            NoteSent(pPeer, pPeer->second);
    }
    // The server is reached over the main connection's own type; the
    // peer's second address travels as the driver's third argument.
    msg.action = SOCK_ACT_CnntRequestUp;
    SendCtrl(m_main.conn.uCur, msg, m_main.server, &pPeer->second, 1);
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

int CQVSocketProc::SockDriverEnable(uint32_t uAddrType, uint32_t uFlag)
{
    qvDebugOut("CQVSocketProc::SockDriverEnable. uAddrType=%u, uFlag=%u", uAddrType, uFlag);
    if (uAddrType >= kTypes)
        return 0;
    AddrType& e = m_types[uAddrType];
    if (uFlag == 0) {
        e.uStatus = kOff;
        e.uLastRecv = 0;
        e.local = QVNetAddr{};
        if (e.pDriv != nullptr)
            e.pDriv->Enable(uAddrType, QV_DRIV_DISABLE);
        return 1;
    }
    if (e.pDriv == nullptr)
        return 0;
    if (e.uStatus != kOff && e.pDriv->IsEnable())
        return 1;
    if (!HelperSetLocalAddr(uAddrType) || !e.pDriv->Enable(uAddrType, QV_DRIV_ENABLE))
        return 0;
    e.uStatus = kEnabled;
    return 1;
}

bool CQVSocketProc::TypeInUse(uint32_t uAddrType)
{
    if (m_main.conn.uCur == uAddrType || m_main.conn.uTrying == uAddrType)
        return true;
    bool bUsed = false;
    m_peers.ForEach([&](uint32_t, Peer& p) {
        if (p.conn.uCur == uAddrType || p.conn.uTrying == uAddrType)
            bUsed = true;
    });
    return bUsed;
}

void CQVSocketProc::SockConnectDisable(uint32_t uAddrType, uint32_t uForce)
{
    if (uAddrType >= kTypes)
        return;
    qvDebugOut("CQVSocketProc::SockConnectDisable, uAddrType=%u, uForce=%u", uAddrType, uForce);
    if (m_types[uAddrType].uStatus == kOff || TypeInUse(uAddrType))
        return;
    const bool bUdp = uAddrType == QV_ADDRTYPE_UDP4 || uAddrType == QV_ADDRTYPE_UDP6;
    if (bUdp && !uForce)
        return;
    if (!uForce && TunnelHeardLately(uAddrType)) {
        qvDebugOut("CQVSocketProc::SockConnectDisable, Tunnel heard lately. uAddrType=%u",
                   uAddrType);
        return; // TunnelIdleCheck closes it once it falls silent
    }
    qvDebugOut("CQVSocketProc::SockConnectDisable, Disable driver. uAddrType=%u", uAddrType);
    SockDriverEnable(uAddrType, 0);
}

bool CQVSocketProc::TunnelHeardLately(uint32_t uAddrType)
{
    const uint32_t uLast = m_types[uAddrType].uLastRecv;
    return uLast != 0 && Now() - uLast <= kReconnectIdle;
}

// Once a second: a relay type kept open because it carried arrivals is
// closed when none of our peers uses it and it fell silent.
void CQVSocketProc::TunnelIdleCheck()
{
    for (uint32_t t = 0; t < kTypes; ++t) {
        const bool bUdp = t == QV_ADDRTYPE_UDP4 || t == QV_ADDRTYPE_UDP6;
        if (bUdp || m_types[t].uStatus == kOff || m_types[t].uLastRecv == 0 ||
            TunnelHeardLately(t) || TypeInUse(t))
            continue;
        m_types[t].uLastRecv = 0;
        SockConnectDisable(t, 0);
    }
}

void CQVSocketProc::SockConnectDrop(uint32_t uAddrType, uint32_t uDropDriver)
{
    qvDebugOut("CQVSocketProc::SockConnectDrop, uAddrType=%u, uDropDriver=%u", uAddrType,
               uDropDriver);
    // Called back by ForEach here, under the manager's lock.
    m_peers.ForEach([&](uint32_t, Peer& p) QV_NO_THREAD_SAFETY_ANALYSIS {
        if (uAddrType == kNone || p.conn.uCur == uAddrType || p.conn.uTrying == uAddrType)
            PeerReset(p);
    });
    if (uAddrType == kNone) {
        MainReset();
        for (uint32_t t = 0; t < kTypes; ++t)
            SockDriverEnable(t, 0);
        return;
    }
    if (uAddrType >= kTypes)
        return;
    if (m_main.conn.uTrying == uAddrType) {
        m_main.conn.uTrying = kNone;
        m_main.conn.uTryStart = Now();
    }
    if (m_main.conn.uCur == uAddrType)
        m_main.conn.uCur = kNone;
    SockConnectDisable(uAddrType, uDropDriver ? 1 : 0);
}

// ---- resets ----

void CQVSocketProc::PeerReset(Peer& p)
{
    WaitRemove(p);
    const uint32_t uNow = Now();
    p.uFlags = 0;
    p.uStallStart = 0;
    p.usTryUdpCount = 0;
    p.uLastKind = 0;
    p.uLan = 0;
    p.uCnntFlags = 0;
    p.conn.uLastSend = 0;
    p.uLastRecv = p.uLastGate = p.uTryUdpBase = uNow;
    const uint32_t uCur = p.conn.uCur;
    const uint32_t uTrying = p.conn.uTrying;
    p.conn.uCur = p.conn.uTrying = kNone;
    SockConnectDisable(uCur, 0);
    SockConnectDisable(uTrying, 0);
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
    uint32_t uSec = 12;
    bool bType[3] = {};
    for (const Relay& r : m_relays) {
        if (r.uType < 3)
            bType[r.uType] = true;
    }
    uSec += (bType[0] ? 5 : 0) + (bType[1] ? 8 : 0) + (bType[2] ? 5 : 0);
    for (uint32_t t : {1u, 2u, 4u, 5u}) {
        // A type configured as never tried stays so.
        if (!m_types[t].bNever)
            m_types[t].uTrySec = uSec;
    }
}

// ---- local address ----

int CQVSocketProc::HelperSetLocalAddr(uint32_t uAddrType)
{
    qvDebugOut("CQVSocketProc::HelperSetLocalAddr. uAddrType=%u", uAddrType);
    if (m_bServer ||
        (uAddrType != QV_ADDRTYPE_UDP4 && uAddrType != QV_ADDRTYPE_UDP6 && uAddrType != kNone))
        return 1;
    const int iCfg = qvAddrType(&m_cfgLocal);
    const bool bCfgFits = iCfg != QV_ADDR_NONE &&
        (uAddrType == kNone || (uAddrType == QV_ADDRTYPE_UDP6 && iCfg == QV_ADDR_IPV6) ||
         (uAddrType == QV_ADDRTYPE_UDP4 && (iCfg == QV_ADDR_IPV4 || m_main.uKind)));
    QVNetAddr local{};
    if (bCfgFits) {
        local = m_cfgLocal;
    } else {
        // Nothing to choose towards: the driver binds to any address.
        if (AddrEmpty(m_main.server))
            return 1;
        QVNetAddr remote = m_main.server;
        if (uAddrType != QV_ADDRTYPE_UDP6 && m_main.uKind)
            m_nat64.AddrMap(&remote);
        if (!m_fnSelectAddr(&local, &remote, 0))
            local = QVNetAddr{};
        local.port = m_cfgLocal.port;
        local.extra = 0;
        if (!qvSockLocalAddrUsable(&local)) {
            const QVNetAddr none{};
            if (IQVSocketDriv* pLan = m_pDrivers[QV_DRIV_LAN])
                pLan->SetBindAddr(&none);
            qvLog(0, "SocketProc::HelperSetLocalAddr, Auto select address is invalid, uAddrType=%u",
                  uAddrType);
            return 0;
        }
    }
    const int iFamily = qvAddrType(&local);
    IQVSocketDriv* pDriv = nullptr;
    if (uAddrType == QV_ADDRTYPE_UDP6) {
        if (iFamily == QV_ADDR_IPV6)
            pDriv = m_pDrivers[QV_DRIV_UDP6];
    } else if (uAddrType == QV_ADDRTYPE_UDP4) {
        if (iFamily == QV_ADDR_IPV4 || m_main.uKind)
            pDriv = m_pDrivers[QV_DRIV_UDP4];
    } else {
        const bool bTo4 = iFamily == QV_ADDR_IPV4 || m_main.uKind;
        pDriv = m_pDrivers[bTo4 ? QV_DRIV_UDP4 : QV_DRIV_UDP6];
    }
    if (pDriv == nullptr || !pDriv->SetBindAddr(&local)) {
        qvLog(0, "SocketProc::HelperSetLocalAddr, Set local address failed, uAddrType=%u",
              uAddrType);
        return 0;
    }
    char text[64];
    qvAddrToText(&local, text, sizeof(text));
    qvLog(1, "SocketProc::HelperSetLocalAddr, Set local address: %s, uAddrType=%u", text,
          uAddrType);
    if (uAddrType == QV_ADDRTYPE_UDP4 || uAddrType == QV_ADDRTYPE_UDP6) {
        if (IQVSocketDriv* pLan = m_pDrivers[QV_DRIV_LAN]) {
            pLan->SetBindAddr(&local);
            if (auto* pPriv = static_cast<IQVSocketLANPriv*>(pLan->GetPriv(QV_DRIV_LAN)))
                pPriv->ReEnable();
        }
    }
    return 1;
}
