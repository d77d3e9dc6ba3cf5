// The routes of a client of the UDP over IPv4 driver: which address a
// transport packet to a peer goes to and the punching each send triggers
// (see CQVUDP4HoleRoute.h). Everything holds the driver's main lock.
#include "CQVUDP4HoleRoute.h"

namespace {

// Before an exchange with a helper is done, packets go with ttl 4 while the
// last send is this close to the last receive.
constexpr uint32_t kTtlWindow = 4;

} // namespace

// ---- Routes ----

uint32_t CQVUDP4HoleRoute::Route(const QVNetAddr4& dst, const QVNetAddr4* pRelay, uint32_t uFlag,
                                 QVNetAddr4* pTo, uint32_t* pSpray)
{
    *pSpray = 0;
    const QVNetAddr4* pRel = pRelay != nullptr && qvAddr4Complete(*pRelay) ? pRelay : nullptr;
    if (dst.ip == m_pEnv->HolePub().ip)
        return RouteSameIp(dst, pRel, uFlag, pTo);
    return RouteOtherIp(dst, pRel, uFlag, pTo, pSpray);
}

bool CQVUDP4HoleRoute::HoleStart(const QVNetAddr4& dst, const QVNetAddr4* pRelay, uint32_t uFlag,
                                 bool bSameIp)
{
    const uint32_t uNow = m_pEnv->HoleSeconds();
    Hole* pHole = m_pTab->Alloc(dst);
    if (pHole == nullptr)
        return false;
    if (pRelay != nullptr) {
        if (bSameIp) {
            m_pTab->SendProxy(pHole, *pRelay);
        } else {
            SendExtPxy(pHole, *pRelay, &pHole->main, 1);
            pHole->pxyTick = uNow + 1;
        }
        pHole->relay = *pRelay;
        pHole->flags &= ~Hole::kDirectOnly;
        if (m_pEnv->HoleFwdUse() && (uFlag & 2))
            m_pEnv->HoleFwdAsk(pHole);
    } else {
        pHole->flags |= Hole::kDirectOnly;
    }
    pHole->lastSend = uNow;
    return true;
}

uint32_t CQVUDP4HoleRoute::RouteSameIp(const QVNetAddr4& dst, const QVNetAddr4* pRelay,
                                       uint32_t uFlag, QVNetAddr4* pTo)
{
    const uint32_t uNow = m_pEnv->HoleSeconds();
    const bool bFwd = m_pEnv->HoleFwdUse();
    Hole* pHole = m_pTab->FindAny(dst);
    if (pHole == nullptr) {
        HoleStart(dst, pRelay, uFlag, true);
        return 0;
    }
    TakeRelay(pHole, pRelay, uFlag); // the proxy request goes below
    if (uFlag & 2)
        m_pTab->SendCnnt(pHole, true);
    const uint32_t uDirect = (pHole->flags & Hole::kHeader) ? 3 : 1;
    uint32_t uRoute = 0;
    if (pHole->flags & Hole::kPrivate) {
        *pTo = pHole->hole;
        uRoute = uDirect;
    } else if (pHole->flags & Hole::kLocalNat) {
        *pTo = m_pEnv->HoleIsPublic(pHole->hole.ip) ? pHole->hole : pHole->main;
        uRoute = uDirect;
    } else if (bFwd && m_pEnv->HoleFwdActive(pHole)) {
        uRoute = 8;
    } else if (pHole->priv.ip != 0) {
        if (m_pTab->BurstDue(pHole))
            m_pTab->SendCnnt(pHole, pHole->lastSend - pHole->lastRecv > 2);
        *pTo = pHole->priv;
        uRoute = uDirect;
        if (bFwd && uNow - pHole->lastRecv >= m_pEnv->HoleFwdWait())
            m_pEnv->HoleFwdAsk(pHole);
    } else if (pRelay != nullptr || pHole->relay.ip != 0) {
        const QVNetAddr4 relay = pRelay != nullptr ? *pRelay : pHole->relay;
        m_pTab->SendProxy(pHole, relay);
        pHole->relay = relay;
    }
    pHole->lastSend = uNow;
    return uRoute;
}

uint32_t CQVUDP4HoleRoute::RouteOtherIp(const QVNetAddr4& dst, const QVNetAddr4* pRelay,
                                        uint32_t uFlag, QVNetAddr4* pTo, uint32_t* pSpray)
{
    const uint32_t uNow = m_pEnv->HoleSeconds();
    const bool bFwd = m_pEnv->HoleFwdUse();
    Hole* pHole = m_pTab->FindAny(dst);
    *pTo = dst;
    if (pHole == nullptr)
        return HoleStart(dst, pRelay, uFlag, false) ? 5 : 0;
    if (TakeRelay(pHole, pRelay, uFlag)) {
        SendExtPxy(pHole, *pRelay, &pHole->main, 1);
        pHole->pxyTick = uNow + 1;
    }
    if (uFlag & 2)
        SendExtCnnt(pHole, nullptr, 0);
    uint32_t uRoute = 1;
    if (pHole->hole.ip != 0 && (pHole->flags & (Hole::kReached | Hole::kDirectOnly))) {
        *pTo = pHole->hole;
        uRoute = (pHole->flags & Hole::kHeader) ? 3 : 1;
        if (m_pEnv->HoleSprayRoute(pHole, pSpray))
            uRoute = 3;
    } else if (bFwd && m_pEnv->HoleFwdActive(pHole)) {
        uRoute = 8;
    } else {
        if (pRelay != nullptr || pHole->relay.ip != 0) {
            // One request a second: a burst of packets to an unreached peer
            // would otherwise send one request each.
            if (pHole->pxyTick != uNow + 1) {
                SendExtPxy(pHole, pRelay != nullptr ? *pRelay : pHole->relay, &pHole->main, 1);
                pHole->pxyTick = uNow + 1;
            }
        }
        if (pHole->flags & Hole::kExtDone) {
            const uint32_t uPeer = pHole->natType & QV_NAT_TYPE_MASK;
            const bool bPeerRestricted =
                uPeer == QV_NAT_SYMMETRIC || (uPeer == QV_NAT_CONE && !(pHole->natType & 0x300));
            const bool bMeSymmetric =
                (m_pEnv->HoleNat().type & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC;
            const bool bFresh = uNow - pHole->lastRecv < m_pEnv->HoleFwdWait();
            if (!bFwd || ((!bMeSymmetric || !bPeerRestricted) && bFresh)) {
                if (m_pTab->BurstDue(pHole))
                    SendExtCnnt(pHole, nullptr, 0);
            } else {
                m_pEnv->HoleFwdAsk(pHole);
            }
            uRoute = 1;
        } else {
            uRoute = pHole->lastSend - pHole->lastRecv < kTtlWindow ? 5 : 1;
        }
    }
    pHole->lastSend = uNow;
    return uRoute;
}

bool CQVUDP4HoleRoute::TakeRelay(Hole* pHole, const QVNetAddr4* pRelay, uint32_t uFlag)
{
    // The socket layer may send before it is told the relay address; a hole
    // it made direct only would otherwise never be introduced through the
    // relay nor ask for a forward node.
    if (pRelay == nullptr || !(pHole->flags & Hole::kDirectOnly) || (pHole->flags & Hole::kReached))
        return false;
    pHole->relay = *pRelay;
    pHole->flags &= ~Hole::kDirectOnly;
    if (m_pEnv->HoleFwdUse() && (uFlag & 2))
        m_pEnv->HoleFwdAsk(pHole);
    return true;
}

void CQVUDP4HoleRoute::NatChanged()
{
    const QVNetAddr4 pub = m_pEnv->HolePub();
    for (Hole& hole : *m_pTab) {
        if (hole.relay.ip != 0 && hole.hole.ip == 0 && hole.main.ip != pub.ip)
            SendExtPxy(&hole, hole.relay, &hole.main, 1);
    }
}
