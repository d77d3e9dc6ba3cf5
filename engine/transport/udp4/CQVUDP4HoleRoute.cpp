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

uint32_t CQVUDP4HoleRoute::Route(const QVNetAddr4& dst, const QVNetAddr4* relay, uint32_t flag,
                                 QVNetAddr4* to, uint32_t* spray)
{
    *spray = 0;
    const QVNetAddr4* rel = relay != nullptr && qvAddr4Complete(*relay) ? relay : nullptr;
    if (dst.ip == m_pEnv->HolePub().ip)
        return RouteSameIp(dst, rel, flag, to);
    return RouteOtherIp(dst, rel, flag, to, spray);
}

bool CQVUDP4HoleRoute::HoleStart(const QVNetAddr4& dst, const QVNetAddr4* relay, uint32_t flag,
                                 bool sameIp)
{
    const uint32_t now = m_pEnv->HoleSeconds();
    Hole* hole = m_pTab->Alloc(dst);
    if (hole == nullptr)
        return false;
    if (relay != nullptr) {
        if (sameIp) {
            m_pTab->SendProxy(hole, *relay);
        } else {
            SendExtPxy(hole, *relay, &hole->main, 1);
            hole->pxyTick = now + 1;
        }
        hole->relay = *relay;
        hole->flags &= ~Hole::kDirectOnly;
        if (m_pEnv->HoleFwdUse() && (flag & 2))
            m_pEnv->HoleFwdAsk(hole);
    } else {
        hole->flags |= Hole::kDirectOnly;
    }
    hole->lastSend = now;
    return true;
}

uint32_t CQVUDP4HoleRoute::RouteSameIp(const QVNetAddr4& dst, const QVNetAddr4* pRelay,
                                       uint32_t flag, QVNetAddr4* to)
{
    const uint32_t now = m_pEnv->HoleSeconds();
    const bool fwd = m_pEnv->HoleFwdUse();
    // The Peer class gives a peer's private address (the login server's
    // status reply names it) as the socket's second address, which reaches
    // here as the relay. Behind this node's own public IP that address is
    // no server: a proxy request sent there was dropped by the peer, so two
    // nodes behind one NAT never found their private path. It is taken as
    // the peer's private address, and the introduction goes through the
    // server.
    QVNetAddr4 server{};
    QVNetAddr4 priv{};
    if (pRelay != nullptr && !m_pEnv->HoleIsPublic(pRelay->ip)) {
        priv = *pRelay;
        priv.extra = 0;
        server = m_pEnv->HoleMain();
        server.extra = 0;
        pRelay = qvAddr4Complete(server) ? &server : nullptr;
    }
    Hole* hole = m_pTab->FindAny(dst);
    if (hole == nullptr) {
        HoleStart(dst, pRelay, flag, true);
        hole = m_pTab->FindAny(dst);
        if (hole != nullptr && priv.ip != 0) {
            hole->priv = priv;
            m_pTab->SendCnnt(hole, false);
        }
        return 0;
    }
    TakeRelay(hole, pRelay, flag); // the proxy request goes below
    if (priv.ip != 0 && hole->priv.ip == 0)
        hole->priv = priv;
    if (flag & 2)
        m_pTab->SendCnnt(hole, true);
    const uint32_t direct = (hole->flags & Hole::kHeader) ? 3 : 1;
    uint32_t route = 0;
    if (hole->flags & Hole::kPrivate) {
        *to = hole->hole;
        route = direct;
    } else if (hole->flags & Hole::kLocalNat) {
        *to = m_pEnv->HoleIsPublic(hole->hole.ip) ? hole->hole : hole->main;
        route = direct;
    } else if (fwd && m_pEnv->HoleFwdActive(hole)) {
        route = 8;
    } else if (hole->priv.ip != 0) {
        if (m_pTab->BurstDue(hole))
            m_pTab->SendCnnt(hole, hole->lastSend - hole->lastRecv > 2);
        *to = hole->priv;
        route = direct;
        if (fwd && now - hole->lastRecv >= m_pEnv->HoleFwdWait())
            m_pEnv->HoleFwdAsk(hole);
    } else if (pRelay != nullptr || hole->relay.ip != 0) {
        const QVNetAddr4 relay = pRelay != nullptr ? *pRelay : hole->relay;
        m_pTab->SendProxy(hole, relay);
        hole->relay = relay;
    }
    hole->lastSend = now;
    return route;
}

uint32_t CQVUDP4HoleRoute::RouteOtherIp(const QVNetAddr4& dst, const QVNetAddr4* relay,
                                        uint32_t flag, QVNetAddr4* to, uint32_t* spray)
{
    const uint32_t now = m_pEnv->HoleSeconds();
    const bool fwd = m_pEnv->HoleFwdUse();
    Hole* hole = m_pTab->FindAny(dst);
    *to = dst;
    if (hole == nullptr)
        return HoleStart(dst, relay, flag, false) ? 5 : 0;
    if (TakeRelay(hole, relay, flag)) {
        SendExtPxy(hole, *relay, &hole->main, 1);
        hole->pxyTick = now + 1;
    }
    if (flag & 2)
        SendExtCnnt(hole, nullptr, 0);
    uint32_t route = 1;
    if (hole->hole.ip != 0 && (hole->flags & (Hole::kReached | Hole::kDirectOnly))) {
        *to = hole->hole;
        route = (hole->flags & Hole::kHeader) ? 3 : 1;
        if (m_pEnv->HoleSprayRoute(hole, spray))
            route = 3;
    } else if (fwd && m_pEnv->HoleFwdActive(hole)) {
        route = 8;
    } else {
        if (relay != nullptr || hole->relay.ip != 0) {
            // One request a second: a burst of packets to an unreached peer
            // would otherwise send one request each.
            if (hole->pxyTick != now + 1) {
                SendExtPxy(hole, relay != nullptr ? *relay : hole->relay, &hole->main, 1);
                hole->pxyTick = now + 1;
            }
        }
        if (hole->flags & Hole::kExtDone) {
            const uint32_t peer = hole->natType & QV_NAT_TYPE_MASK;
            const bool peerRestricted =
                peer == QV_NAT_SYMMETRIC || (peer == QV_NAT_CONE && !(hole->natType & 0x300));
            const bool meSymmetric =
                (m_pEnv->HoleNat().type & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC;
            const bool fresh = now - hole->lastRecv < m_pEnv->HoleFwdWait();
            if (!fwd || ((!meSymmetric || !peerRestricted) && fresh)) {
                if (m_pTab->BurstDue(hole))
                    SendExtCnnt(hole, nullptr, 0);
            } else {
                m_pEnv->HoleFwdAsk(hole);
            }
            route = 1;
        } else {
            route = hole->lastSend - hole->lastRecv < kTtlWindow ? 5 : 1;
        }
    }
    hole->lastSend = now;
    return route;
}

bool CQVUDP4HoleRoute::TakeRelay(Hole* hole, const QVNetAddr4* relay, uint32_t flag)
{
    // The socket layer may send before it is told the relay address; a hole
    // it made direct only would otherwise never be introduced through the
    // relay nor ask for a forward node.
    if (relay == nullptr || !(hole->flags & Hole::kDirectOnly) || (hole->flags & Hole::kReached))
        return false;
    hole->relay = *relay;
    hole->flags &= ~Hole::kDirectOnly;
    if (m_pEnv->HoleFwdUse() && (flag & 2))
        m_pEnv->HoleFwdAsk(hole);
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
