// Client: making a hole (one per peer main address, kept in the hole table
// CQVUDP4HoleTable), the routes that Send takes to a peer, and the
// per-second hole maintenance that also drives the helpers while the NAT
// type is unknown or symmetric.
//
// A peer behind the same public IP is reached at its private address once
// an introduction through the server told each side the other's; a peer
// behind another public IP at the address its datagrams come from once an
// introduction through a helper and the connect datagrams opened both NATs;
// until then at its main address (with ttl 4 while this node's own NAT is
// being opened). Everything here holds the main lock.
#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"

namespace {

// Before an exchange with a helper is done, packets go with ttl 4 while the
// last send is this close to the last receive.
constexpr uint32_t kTtlWindow = 4;

} // namespace

// ---- The hole table's environment ----

void CQVSocketUDP4::HoleRelease(Hole* pHole)
{
    HoleSprayFree(pHole);
    HoleFwdFree(pHole);
}

void CQVSocketUDP4::ActHole(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 peer4{};
    {
        CQVAutoLock guard(m_lock);
        if (!m_holeTab.Recv(p, uLen, src, &peer4))
            return;
    }
    const QVNetAddr peer = qvAddr4ToAddr(peer4);
    m_pProc->OnConnect(QV_ADDRTYPE_UDP4, &peer, 1);
}

// ---- Routes ----

uint32_t CQVSocketUDP4::HoleRoute(const QVNetAddr4& dst, const QVNetAddr4* pRelay, uint32_t uFlag,
                                  QVNetAddr4* pTo, uint32_t* pSpray)
{
    *pSpray = 0;
    const QVNetAddr4* pRel = pRelay != nullptr && qvAddr4Complete(*pRelay) ? pRelay : nullptr;
    if (dst.ip == m_addrPub.ip)
        return HoleRouteSameIp(dst, pRel, uFlag, pTo);
    return HoleRouteOtherIp(dst, pRel, uFlag, pTo, pSpray);
}

uint32_t CQVSocketUDP4::HoleRouteSameIp(const QVNetAddr4& dst, const QVNetAddr4* pRelay,
                                        uint32_t uFlag, QVNetAddr4* pTo)
{
    const uint32_t uNow = m_uTick.load();
    const bool bFwd = m_uFwdUse.load() != 0;
    Hole* pHole = m_holeTab.FindAny(dst);
    if (pHole == nullptr) {
        pHole = m_holeTab.Alloc(dst);
        if (pHole == nullptr)
            return 0;
        if (pRelay != nullptr) {
            m_holeTab.SendProxy(pHole, *pRelay);
            pHole->relay = *pRelay;
            pHole->flags &= ~kHoleDirectOnly;
            if (bFwd && (uFlag & 2))
                HoleFwdAsk(pHole);
        } else {
            pHole->flags |= kHoleDirectOnly;
        }
        pHole->lastSend = uNow;
        return 0;
    }
    HoleTakeRelay(pHole, pRelay, uFlag); // the proxy request goes below
    if (uFlag & 2)
        m_holeTab.SendCnnt(pHole, true);
    const uint32_t uDirect = (pHole->flags & kHoleHeader) ? 3 : 1;
    uint32_t uRoute = 0;
    if (pHole->flags & kHolePrivate) {
        *pTo = pHole->hole;
        uRoute = uDirect;
    } else if (pHole->flags & kHoleLocalNat) {
        *pTo = IsPublic(pHole->hole.ip) ? pHole->hole : pHole->main;
        uRoute = uDirect;
    } else if (bFwd && HoleFwdActive(pHole)) {
        uRoute = 8;
    } else if (pHole->priv.ip != 0) {
        if (m_holeTab.BurstDue(pHole))
            m_holeTab.SendCnnt(pHole, pHole->lastSend - pHole->lastRecv > 2);
        *pTo = pHole->priv;
        uRoute = uDirect;
        if (bFwd && uNow - pHole->lastRecv >= m_uFwdWait.load())
            HoleFwdAsk(pHole);
    } else if (pRelay != nullptr || pHole->relay.ip != 0) {
        const QVNetAddr4 relay = pRelay != nullptr ? *pRelay : pHole->relay;
        m_holeTab.SendProxy(pHole, relay);
        pHole->relay = relay;
    }
    pHole->lastSend = uNow;
    return uRoute;
}

uint32_t CQVSocketUDP4::HoleRouteOtherIp(const QVNetAddr4& dst, const QVNetAddr4* pRelay,
                                         uint32_t uFlag, QVNetAddr4* pTo, uint32_t* pSpray)
{
    const uint32_t uNow = m_uTick.load();
    const bool bFwd = m_uFwdUse.load() != 0;
    Hole* pHole = m_holeTab.FindAny(dst);
    *pTo = dst;
    if (pHole == nullptr) {
        pHole = m_holeTab.Alloc(dst);
        if (pHole == nullptr)
            return 0;
        if (pRelay != nullptr) {
            HoleSendExtPxy(pHole, *pRelay, &pHole->main, 1);
            pHole->pxyTick = uNow + 1;
            pHole->relay = *pRelay;
            pHole->flags &= ~kHoleDirectOnly;
            if (bFwd && (uFlag & 2))
                HoleFwdAsk(pHole);
        } else {
            pHole->flags |= kHoleDirectOnly;
        }
        pHole->lastSend = uNow;
        return 5;
    }
    if (HoleTakeRelay(pHole, pRelay, uFlag)) {
        HoleSendExtPxy(pHole, *pRelay, &pHole->main, 1);
        pHole->pxyTick = uNow + 1;
    }
    if (uFlag & 2)
        HoleSendExtCnnt(pHole, nullptr, 0);
    uint32_t uRoute = 1;
    if (pHole->hole.ip != 0 && (pHole->flags & (kHoleReached | kHoleDirectOnly))) {
        *pTo = pHole->hole;
        uRoute = (pHole->flags & kHoleHeader) ? 3 : 1;
        if (HoleSprayRoute(pHole, pSpray))
            uRoute = 3;
    } else if (bFwd && HoleFwdActive(pHole)) {
        uRoute = 8;
    } else {
        if (pRelay != nullptr || pHole->relay.ip != 0) {
            // One request a second: a burst of packets to an unreached peer
            // would otherwise send one request each.
            if (pHole->pxyTick != uNow + 1) {
                HoleSendExtPxy(pHole, pRelay != nullptr ? *pRelay : pHole->relay, &pHole->main, 1);
                pHole->pxyTick = uNow + 1;
            }
        }
        if (pHole->flags & kHoleExtDone) {
            const uint32_t uPeer = pHole->natType & QV_NAT_TYPE_MASK;
            const bool bPeerRestricted =
                uPeer == QV_NAT_SYMMETRIC || (uPeer == QV_NAT_CONE && !(pHole->natType & 0x300));
            const bool bMeSymmetric = (m_nat.type & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC;
            const bool bFresh = uNow - pHole->lastRecv < m_uFwdWait.load();
            if (!bFwd || ((!bMeSymmetric || !bPeerRestricted) && bFresh)) {
                if (m_holeTab.BurstDue(pHole))
                    HoleSendExtCnnt(pHole, nullptr, 0);
            } else {
                HoleFwdAsk(pHole);
            }
            uRoute = 1;
        } else {
            uRoute = pHole->lastSend - pHole->lastRecv < kTtlWindow ? 5 : 1;
        }
    }
    pHole->lastSend = uNow;
    return uRoute;
}

bool CQVSocketUDP4::HoleTakeRelay(Hole* pHole, const QVNetAddr4* pRelay, uint32_t uFlag)
{
    // The socket layer may send before it is told the relay address; a hole
    // it made direct only would otherwise never be introduced through the
    // relay nor ask for a forward node.
    if (pRelay == nullptr || !(pHole->flags & kHoleDirectOnly) || (pHole->flags & kHoleReached))
        return false;
    pHole->relay = *pRelay;
    pHole->flags &= ~kHoleDirectOnly;
    if (m_uFwdUse.load() != 0 && (uFlag & 2))
        HoleFwdAsk(pHole);
    return true;
}

// ---- Maintenance ----

void CQVSocketUDP4::HoleMaintenance()
{
    CQVAutoLock guard(m_lock);
    if (!m_uEnabled.load() || m_uServer || m_uMainKind != 1 || m_addrPub.ip == 0)
        return;
    const uint32_t uType = m_nat.type & QV_NAT_TYPE_MASK;
    if (uType == QV_NAT_UNKNOWN) {
        m_uProbing |= kProbeTypeUnknown;
        AskHelpers();
        HelperCheckNatInfo();
    } else if (uType == QV_NAT_SYMMETRIC) {
        if (m_uProbing != 0)
            AskHelpers();
        m_holeTab.MaintainSymmetric(m_nat.keep);
        if (m_bReportPending)
            SendLoopRequest();
        HoleSprayMaintenance();
        return;
    }
    m_holeTab.FreeSilent(m_uTick.load());
}

void CQVSocketUDP4::HoleNatChanged()
{
    for (Hole& hole : m_holeTab) {
        if (hole.relay.ip != 0 && hole.hole.ip == 0 && hole.main.ip != m_addrPub.ip)
            HoleSendExtPxy(&hole, hole.relay, &hole.main, 1);
    }
}

// ---- Driver operations ----

void CQVSocketUDP4::TryConnect(const QVNetAddr* pMain, const QVNetAddr* pHelper, uint32_t)
{
    if (pMain == nullptr || m_uServer || !m_uEnabled.load())
        return;
    CQVAutoLock guard(m_lock);
    QVNetAddr4 main = qvAddr4FromAddr(pMain);
    main.extra = 0;
    if (m_uMainKind != 1 || !IsPublic(main.ip))
        return;
    if (m_addrPub.ip == 0)
        EstablishPub();
    if (m_addrPub.ip == 0 || qvAddr4Equal(main, m_addrMain) || main.ip == m_addrPub.ip)
        return;
    qvDebugOut("SocketUDP4::TryConnect, AddrMain=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(main));
    QVNetAddr4 helper{};
    if (pHelper != nullptr)
        helper = qvAddr4FromAddr(pHelper);
    helper.extra = 0;
    Hole* pHole = m_holeTab.FindAny(main);
    if (pHole == nullptr || !qvAddr4Complete(helper))
        return;
    HoleSendExtPxy(pHole, helper, &pHole->main, 1);
    pHole->relay = helper;
}

int CQVSocketUDP4::HoleView(const QVNetAddr4& main, uint32_t* pFlags, QVNetAddr4* pHole)
{
    CQVAutoLock guard(m_lock);
    Hole* p = m_holeTab.Find(main);
    if (p == nullptr)
        return 0;
    if (pFlags != nullptr)
        *pFlags = p->flags;
    if (pHole != nullptr)
        *pHole = p->hole;
    return 1;
}
