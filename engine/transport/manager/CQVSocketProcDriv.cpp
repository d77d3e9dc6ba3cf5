// What the drivers tell the manager (addresses, connections, reports, relay
// lookups), the relay list, the stall check of the socket layer and the UDP
// probes of relayed peers.
#include "CQVSocketProc.h"

#include <cstring>

#include "CQVLog.h"
#include "IQVSocketUDP4Priv.h"
#include "qvDebug.h"
#include "qvResolve.h"

namespace {

// Applies what drivers report to the type table, the main connection and the peers, and posts loop
// messages for reconnects and change reports. A type becomes kReady when OnAddrUpdate gets its
// address, and a loss takes it down through SockConnectDrop. The relay list built by SetRelayList
// serves both the drivers' lookups and the test for relayed peers. The driver callbacks and
// SetRelayList take m_lock themselves; StallCheck, ResolveRelays and TimerProcTryUDP use the same
// state without taking it, so their caller must hold it.
constexpr uint32_t kHeadroom = 64;
constexpr uint32_t kProbeFactor = 15;
constexpr uint32_t kProbeRound = 5;
constexpr uint32_t kProbeSize = 4;

bool AddrEmpty(const QVNetAddr& a)
{
    return qvAddrType(&a) == QV_ADDR_NONE;
}

// The types the main connection's selection may run over.
bool SelAllows(uint32_t sel, uint32_t addrType)
{
    // TCP selection allows TCP types only. Every other value, QV_SOCKSEL_ANY included, allows just
    // the two UDP types.
    if (sel == QV_SOCKSEL_TCP)
        return qvAddrTypeIsTcp(addrType);
    return addrType == QV_ADDRTYPE_UDP4 || addrType == QV_ADDRTYPE_UDP6;
}

} // namespace

// Socket report 2 (the main connection changed), raised on the select
// thread so that the socket layer is never called under m_lock.
void CQVSocketProc::ReportChange()
{
    PostMsg(QV_LOOP_MAIN_CHANGED, 0, 0);
}

// ---- driver addresses ----

void CQVSocketProc::OnAddrUpdate(uint32_t addrType, const QVNetAddr* addr)
{
    if (!m_bRunning.load() || addrType >= kTypes)
        return;
    CQVAutoLock lock(m_lock);
    AddrType& e = m_types[addrType];
    qvDebugOut("CQVSocketProc::OnAddrUpdate, uAddrType=%u, AddrPort=%u, uStatus=%u, "
               "MainAddrType=%u",
               addrType, addr != nullptr ? addr->port : 0u, e.uStatus, m_main.conn.uCur);
    // A null address means the type has lost its socket. If the main connection ran on it,
    // everything is reset before the type is dropped.
    if (addr == nullptr) {
        qvDebugOut("CQVSocketProc::OnAddrUpdate, uAddrType=%u, drop", addrType);
        if (m_main.conn.uCur == addrType)
            ResetAll();
        SockConnectDrop(addrType, 1);
        return;
    }
    // An address that arrives after the driver was disabled must not make the type ready again.
    if (e.pDriv == nullptr || !e.pDriv->IsEnable())
        return;
    if (m_bServer) {
        // A server only records the address and resets no peers. A type that is off stays off.
        if (e.uStatus != kOff) {
            e.uStatus = kReady;
            e.local = *addr;
        }
        return;
    }
    const bool selOk = SelAllows(m_main.conn.uSel, addrType);
    // An empty main address does not count as different, so the first address found is not
    // reported as a change.
    const bool localDiffers = !AddrEmpty(m_main.local) && !qvAddrEqual(&m_main.local, addr);
    // The driver repeated a known address. Connections on this type stay, but a main connection on
    // another type is still acted on if the selection allows this one.
    if (e.uStatus == kReady && qvAddrEqual(&e.local, addr)) {
        if (selOk) {
            if (localDiffers)
                ReportChange();
            if (m_main.conn.uCur != kNone && m_main.conn.uCur != addrType) {
                SockConnectDrop(kNone, 0);
                ReportChange();
            }
        }
        RetryWaiting();
    } else if (e.uStatus == kReady) {
        // The socket's address changed, so paths built on the old one are void. If the main
        // connection used it, everything is reset; otherwise only the peers using or trying this
        // type are.
        if (m_main.conn.uCur == addrType) {
            ResetAll();
            ReportChange();
        } else {
            // Called back by ForEach here, under the manager's lock.
            m_peers.ForEach([&](uint32_t, Peer& p) QV_NO_THREAD_SAFETY_ANALYSIS {
                if (p.conn.uCur == addrType || p.conn.uTrying == addrType)
                    PeerReset(p);
            });
        }
        e.local = *addr;
        RetryWaiting();
    } else if (e.uStatus == kEnabled) {
        e.local = *addr;
        e.uStatus = kReady;
        if (selOk) {
            if (localDiffers)
                ReportChange();
            const Conn& m = m_main.conn;
            // A main connection that already uses or tries this type carries on. Only one on
            // another type is reset, so that it can start again now that this type is ready.
            if ((m.uCur != kNone && m.uCur != addrType) ||
                (m.uTrying != kNone && m.uTrying != addrType)) {
                ResetAll();
                ReportChange();
            }
        }
        RetryWaiting();
    }
}

// ---- driver connections and reports ----

void CQVSocketProc::OnConnect(uint32_t addrType, const QVNetAddr* addr, uint32_t action)
{
    if (!m_bRunning.load() || addr == nullptr)
        return;
    CQVAutoLock lock(m_lock);
    Peer* p = FindPeer(*addr);
    const uint32_t trying = p != nullptr ? p->conn.uTrying : kNone;
    qvDebugOut("CQVSocketProc::OnConnect, Action=%u, uAddrType=%u, uAddrTrying=%u", action,
               addrType, trying);
    qvLog(3, "CQVSocketProc::OnConnect, Action=%u, uAddrType=%u, uAddrTrying=%u", action, addrType,
          trying);
    if (p == nullptr || addrType >= kTypes)
        return;
    // Nonzero means a connection came up, zero that one ended or failed.
    if (action != 0) {
        if (addrType == p->conn.uCur) {
            if (trying == addrType)
                return;
            // On the current type with no attempt running, the event is ignored unless it names
            // the peer's main address and that differs from the address in seen.
            if (trying == kNone && (!qvAddrEqual(addr, &p->main) || qvAddrEqual(addr, &p->seen)))
                return;
        }
        // A UDP path has opened, so the peer is restarted on exactly that type. Peers restricted
        // to TCP are left alone.
        if (p->conn.uSel != QV_SOCKSEL_TCP &&
            (addrType == QV_ADDRTYPE_UDP4 || addrType == QV_ADDRTYPE_UDP6)) {
            PeerReset(*p);
            PostMsg(QV_LOOP_CONNECT_PEER, p->uHandle, addrType);
        }
        return;
    }
    // Only the failure of the type being tried moves the peer on; one for any other type is
    // ignored. uTrying is cleared first, so this peer no longer holds the type when it is
    // disabled.
    if (addrType == trying) {
        p->conn.uTrying = kNone;
        SockConnectDisable(addrType, 0);
        PostMsg(QV_LOOP_CONNECT_PEER, p->uHandle, NextAdjusted(p, addrType));
    }
}

void CQVSocketProc::OnReport(uint32_t addrType, uint32_t report)
{
    if (!m_bRunning.load() || m_bServer)
        return;
    qvDebugOut("CQVSocketProc::OnReport. uAddrType=%u, uReport=%u", addrType, report);
    // Passed on before m_lock is taken, so the sink is not called under the lock.
    if (report == QV_DRIV_REPORT_PUSH) {
        if (m_pSink != nullptr)
            m_pSink->SockEventReport(0, 6);
        return;
    }
    if (report != QV_DRIV_REPORT_LOST && report != QV_DRIV_REPORT_CHANGED)
        return;
    CQVAutoLock lock(m_lock);
    const Conn& m = m_main.conn;
    // Read before SockConnectDrop, which can change the state that m refers to. With no main
    // connection, the loss of any type is reported.
    const bool bMain = m.uCur == addrType || m.uTrying == addrType || m.uCur == kNone;
    SockConnectDrop(addrType, 1);
    if (bMain)
        ReportChange();
}

// ---- relay list ----

int CQVSocketProc::SetRelayList(const QVRelayItem* list, uint32_t count, uint32_t fromServer)
{
    // A null list with count 0 is valid and empties that source. Null with a nonzero count is
    // refused with 0.
    if (list == nullptr && count != 0)
        return 0;
    CQVAutoLock lock(m_lock);
    if (m_bServer)
        return 1;
    // The server's list and the configured one are kept apart, so replacing one leaves the other
    // in place.
    std::vector<QVRelayItem>& dst = fromServer ? m_relaySrv : m_relayCfg;
    dst.assign(list, list + count);
    m_relays.clear();
    // The server's relays go in first, and lookups run from the front, so they are offered before
    // the configured ones.
    for (const auto* src : {&m_relaySrv, &m_relayCfg}) {
        for (const QVRelayItem& item : *src) {
            Relay r{};
            r.uType = item.type;
            r.uLoad = item.load;
            memcpy(r.addr, item.addr, sizeof(r.addr));
            // The copy may lack a terminator, so the last byte is forced to 0. An address that
            // fills the field loses its last character.
            r.addr[sizeof(r.addr) - 1] = 0;
            m_relays.push_back(r);
        }
    }
    // The rebuild drops earlier lookup results, so every entry counts as unresolved when
    // RecomputeTcpTry runs. ResolveRelays then sets the real number.
    m_uUnresolved = static_cast<uint32_t>(m_relays.size());
    RecomputeTcpTry();
    ResolveRelays();
    return 1;
}

// Unresolved entries are asked again without waiting; a name lookup answers
// on a later call.
void CQVSocketProc::ResolveRelays()
{
    uint32_t left = 0;
    for (Relay& r : m_relays) {
        // Entries with an address are not looked up again, so repeated calls only cost work for
        // those still open.
        if (!AddrEmpty(r.resolved))
            continue;
        QVNetAddr a{};
        if (qvDomainToAddr(r.addr, QV_DNS_BOTH, &a, nullptr, 0, 1))
            r.resolved = a;
        else
            ++left;
    }
    m_uUnresolved = left;
}

// Walks the list across calls: start with 0 and pass each result as the next start. A match at
// index 2 returns 3, and 0 means the end. SetRelayList rebuilds the list, so an index from before
// may then point at another relay.
uint32_t CQVSocketProc::OnGetRelay(uint32_t uFamily, uint32_t start, uint32_t relayType,
                                   QVNetAddr* addr)
{
    if (!m_bRunning.load() || addr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    const int family = uFamily == 0 ? QV_ADDR_IPV4 : QV_ADDR_IPV6;
    for (uint32_t i = start; i < m_relays.size(); ++i) {
        Relay& r = m_relays[i];
        if (r.uType != relayType)
            continue;
        if (AddrEmpty(r.resolved)) {
            QVNetAddr a{};
            // An entry whose lookup has not answered yet is skipped, not waited for. A later walk
            // can return it.
            if (!qvDomainToAddr(r.addr, QV_DNS_BOTH, &a, nullptr, 0, 1))
                continue;
            r.resolved = a;
        }
        if (qvAddrType(&r.resolved) != family)
            continue;
        *addr = r.resolved;
        qvDebugOut("CQVSocketProc::OnGetRelay, uInd=%u, szAddr=%s", i, r.addr);
        qvLog(3, "SocketProc::OnGetRelay, uInd=%u, szAddr=%s", i, r.addr);
        return i + 1;
    }
    return 0;
}

// ---- stall check ----

// The address type's socket as bound. The UDP4 driver reports the public
// address it learnt from the server to OnAddrUpdate, so behind a NAT the
// stored address never equals a local one: ask the driver for its bind.
bool CQVSocketProc::BoundAddrOf(uint32_t addrType, QVNetAddr* addr)
{
    if (addrType != QV_ADDRTYPE_UDP4) {
        *addr = m_types[addrType].local;
        return true;
    }
    IQVSocketDriv* driv = DriverOfType(addrType);
    auto* priv =
        driv != nullptr ? static_cast<IQVSocketUDP4Priv*>(driv->GetPriv(QV_DRIV_UDP4)) : nullptr;
    // Fails when there is no UDP4 driver, it has no private interface or it has no bind to report.
    // StallCheck then makes no comparison.
    return priv != nullptr && priv->BoundAddr(addr) == 1;
}

void CQVSocketProc::StallCheck(Peer& p, uint32_t flag)
{
    // A server starts no connection: its clients come back by themselves.
    if (m_bServer)
        return;
    const uint32_t cur = p.conn.uCur;
    // Nonzero flag means the try limit was reached. Only the server peer on a UDP type causes
    // action, the loss of that type.
    if (flag != 0) {
        if (qvAddrEqual(&p.main, &m_main.server) &&
            (cur == QV_ADDRTYPE_UDP4 || cur == QV_ADDRTYPE_UDP6)) {
            qvDebugOut("CQVSocketProc::StallCheck, server peer at its try limit, uAddrType=%u",
                       cur);
            PostMsg(QV_LOOP_TYPE_LOST, cur, 0);
        }
        return;
    }
    if (cur == kNone)
        return;
    const uint32_t uNow = Now();
    if (p.uStallStart == 0) {
        // 0 means none: a stall seen in the very first second counts from 1.
        p.uStallStart = uNow != 0 ? uNow : 1;
        return;
    }
    // Goes on only after uTrySec seconds with nothing received since the stall began. With a start
    // of 100 and uTrySec 10, a call at 109 returns; one at 110 goes on unless uLastRecv is 101 or
    // later.
    if (uNow - p.uStallStart < m_types[cur].uTrySec || p.uLastRecv > p.uStallStart)
        return;
    qvDebugOut("CQVSocketProc::CtrlTimeout, Reconnect, uParam=%u", p.uSockId);
    const uint32_t m = m_main.conn.uCur;
    if (m == QV_ADDRTYPE_UDP4 || m == QV_ADDRTYPE_UDP6) {
        QVNetAddr remote = m_main.server;
        // The server is reached through its NAT64 address here, so the local address has to be
        // chosen for that one.
        if (m == QV_ADDRTYPE_UDP4 && m_main.uKind)
            m_nat64.AddrMap(&remote);
        QVNetAddr now{}, bound{};
        // Asks which local address would be used for the server now and compares it with the bound
        // one by IP only, as ports say nothing about the route. If they differ, the whole type is
        // given up, because a reconnect of this peer would use the same stale socket.
        if (m_fnSelectAddr(&now, &remote, 0) && !AddrEmpty(now) && BoundAddrOf(m, &bound) &&
            !AddrEmpty(bound) && memcmp(now.ip, bound.ip, sizeof(now.ip)) != 0) {
            PostMsg(QV_LOOP_TYPE_LOST, m, 0);
            char szNow[64], szBound[64];
            qvAddrToText(&now, szNow, sizeof szNow);
            qvAddrToText(&bound, szBound, sizeof szBound);
            qvDebugOut("CQVSocketProc::CtrlTimeout, Detect socket driver changed, AddrType=%u, "
                       "AddrNow=%s, AddrBound=%s",
                       m, szNow, szBound);
            qvLog(1, "SocketProc::CtrlTimeout, Detect socket driver changed, AddrType=%u", m);
            return;
        }
    }
    uint32_t next;
    // A peer silent for longer than kReconnectIdle is tried again on its current type, with a
    // nudge to the driver. One heard from more recently moves to the next type.
    if (uNow - p.uLastRecv > kReconnectIdle) {
        next = cur;
        if (IQVSocketDriv* driv = DriverOfType(cur))
            driv->TryConnect(&p.main, &p.second, 0);
    } else {
        next = NextAdjusted(&p, cur);
    }
    PeerReset(p);
    PostMsg(QV_LOOP_CONNECT_PEER, p.uHandle, next);
}

// ---- UDP probes of relayed peers ----

bool CQVSocketProc::TunnelIsIpv4Relay(const Peer& p) const
{
    for (const Relay& r : m_relays) {
        // A peer whose own main address is the relay does not count, since its path is direct.
        // Unresolved relays fail the family test.
        if (qvAddrType(&r.resolved) == QV_ADDR_IPV4 && qvAddrEqual(&p.tunnel, &r.resolved) &&
            !qvAddrEqual(&p.main, &r.resolved))
            return true;
    }
    return false;
}

void CQVSocketProc::TimerProcTryUDP()
{
    AddrType& e = m_types[QV_ADDRTYPE_UDP4];
    if (m_main.conn.uSel != QV_SOCKSEL_ANY || e.uTrySec > kTryNever || e.pDriv == nullptr)
        return;
    // Probes need a ready UDP4 socket. It is only requested here, and a later call sends the
    // probes.
    if (e.uStatus != kReady) {
        if (qvAddrType(&m_main.server) == QV_ADDR_IPV4)
            SockDriverEnable(QV_ADDRTYPE_UDP4, 1);
        return;
    }
    const uint32_t now = Now();
    // Called back by ForEach here, under the manager's lock.
    m_peers.ForEach([&](uint32_t, Peer& p) QV_NO_THREAD_SAFETY_ANALYSIS {
        if (p.conn.uSel != QV_SOCKSEL_ANY)
            return;
        // UDP4 can also be a relayed path when its tunnel address is one of the relays, so the
        // type alone does not decide.
        const bool relayed = p.conn.uCur == QV_ADDRTYPE_TCP4_RELAY4 ||
            (p.conn.uCur == QV_ADDRTYPE_UDP4 && TunnelIsIpv4Relay(p));
        // A delay of 0 passes at once. The base time does not move within a round, so the
        // following calls pass too until the round is full.
        if (!relayed || now - p.uTryUdpBase < kProbeFactor * p.uTryUdpDelay)
            return;
        char text[64];
        qvAddrToText(&p.main, text, sizeof(text));
        qvDebugOut("CQVSocketProc::TimerProcTryUDP, PeerAddr=%s, uTryUDPDelay=%u, "
                   "usTryUDPCount=%u",
                   text, p.uTryUdpDelay, p.usTryUdpCount);
        qvLog(3, "CQVSocketProc::TimerProcTryUDP, PeerAddr=%s, uTryUDPDelay=%u, usTryUDPCount=%u",
              text, p.uTryUdpDelay, p.usTryUdpCount);
        uint8_t buf[kHeadroom + kProbeSize] = {};
        QVDrivBuf view{buf, kHeadroom, sizeof(buf), kProbeSize, 0};
        e.pDriv->Send(&p.main, &view, &p.second, 2);
        // After five probes the pause begins and doubles each round: the delay goes 0, 1, 2, 4,
        // which gives waits of 15, 30 and 60 seconds. SockCnntReply sets count and delay back to 0
        // when a new path is fixed.
        if (++p.usTryUdpCount >= kProbeRound) {
            p.usTryUdpCount = 0;
            p.uTryUdpBase = now;
            p.uTryUdpDelay = p.uTryUdpDelay != 0 ? p.uTryUdpDelay * 2 : 1;
        }
    });
}
