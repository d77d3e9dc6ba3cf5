// Client: the hole table (one hole per peer main address), the routes that
// Send takes to a peer, and the per-second hole maintenance that also
// drives the helpers while the NAT type is unknown or symmetric.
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

// A hole silent for longer than this is freed.
constexpr uint32_t kHoleSilence = 59;
// An introduction, or an answer to our own request, counts this long.
constexpr uint32_t kIntroWindow = 10;
// Before an exchange with a helper is done, packets go with ttl 4 while the
// last send is this close to the last receive.
constexpr uint32_t kTtlWindow = 4;
// External hole requests sent at allocation.
constexpr uint32_t kAllocHoleRequests = 3;

} // namespace

// ---- Table ----

CQVSocketUDP4::Hole* CQVSocketUDP4::HoleFind(const QVNetAddr4& main)
{
    auto it = m_holes.find(qvAddr4Key(main));
    return it != m_holes.end() ? &it->second : nullptr;
}

CQVSocketUDP4::Hole* CQVSocketUDP4::HoleFindByHole(const QVNetAddr4& addr)
{
    for (auto& [key, hole] : m_holes) {
        if (hole.hole.ip != 0 && qvAddr4Equal(hole.hole, addr))
            return &hole;
    }
    return nullptr;
}

CQVSocketUDP4::Hole* CQVSocketUDP4::HoleFindAny(const QVNetAddr4& addr)
{
    Hole* pHole = HoleFind(addr);
    return pHole != nullptr ? pHole : HoleFindByHole(addr);
}

CQVSocketUDP4::Hole* CQVSocketUDP4::HoleAlloc(const QVNetAddr4& main)
{
    if (Hole* pOld = HoleFind(main))
        return pOld;
    Hole hole{};
    hole.main = main;
    hole.main.extra = 0;
    hole.lastSend = hole.lastRecv = m_uTick.load();
    Hole* pHole = nullptr;
    try {
        pHole = &m_holes.emplace(qvAddr4Key(main), hole).first->second;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    qvDebugOut("SocketUDP4::HoleAlloc, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(pHole->main));
    // Opens this node's own NAT towards the peer; ttl 4 keeps the requests
    // from reaching a peer NAT that would answer them with a block.
    if (pHole->main.ip != m_addrPub.ip) {
        for (uint32_t i = 0; i < kAllocHoleRequests; ++i)
            HoleSendExtHole(pHole, pHole->main, 4);
    }
    return pHole;
}

void CQVSocketUDP4::HoleFree(Hole* pHole)
{
    if (pHole == nullptr)
        return;
    qvDebugOut("SocketUDP4::HoleFree, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(pHole->main));
    HoleSprayFree(pHole);
    HoleFwdFree(pHole);
    m_holes.erase(qvAddr4Key(pHole->main));
}

void CQVSocketUDP4::HoleFreeAll()
{
    while (!m_holes.empty())
        HoleFree(&m_holes.begin()->second);
}

// ---- Introductions and own requests ----

bool CQVSocketUDP4::HoleIntroOpen(const Hole& h) const
{
    return (h.flags & kHoleIntro) && m_uTick.load() - h.introTick <= kIntroWindow;
}

void CQVSocketUDP4::HoleIntroMark(Hole* pHole)
{
    pHole->flags |= kHoleIntro;
    pHole->introTick = m_uTick.load();
}

void CQVSocketUDP4::HoleAskedAdd(Hole* pHole, const QVNetAddr4& to, uint32_t uRange)
{
    const uint32_t uNow = m_uTick.load();
    QVNetAddr4 a = to;
    a.extra = static_cast<uint16_t>(uRange == 0 ? 1 : uRange);
    for (HoleAsked& e : pHole->asked) {
        if (e.addr.ip == a.ip && e.addr.port == a.port && e.addr.extra == a.extra) {
            e.tick = uNow;
            return;
        }
    }
    pHole->asked[pHole->askedNext % kHoleAsked] = HoleAsked{a, uNow};
    pHole->askedNext = (pHole->askedNext + 1) % kHoleAsked;
}

bool CQVSocketUDP4::HoleAskedHas(const Hole& h, const QVNetAddr4& src) const
{
    const uint32_t uNow = m_uTick.load();
    for (const HoleAsked& e : h.asked) {
        if (e.addr.ip == 0 || e.addr.ip != src.ip || uNow - e.tick > kIntroWindow)
            continue;
        if (src.port >= e.addr.port && src.port - e.addr.port < e.addr.extra)
            return true;
    }
    return false;
}

void CQVSocketUDP4::HoleCheckSource(Hole* pHole, const QVNetAddr4& src)
{
    // Once a second at most (the tick is stored plus 1, 0 meaning never).
    const uint32_t uNow = m_uTick.load();
    if (pHole->probeTick == uNow + 1)
        return;
    pHole->probeTick = uNow + 1;
    if (pHole->main.ip == m_addrPub.ip) {
        // A connect request of the same public IP carries the copy's
        // destination at offset 20.
        uint8_t buf[QV_UDP4_CNNT_SIZE];
        QVNetAddr4 a[5] = {m_addrPub, m_addrLocal, src, pHole->main, QVNetAddr4{}};
        for (QVNetAddr4& x : a)
            x.extra = 0;
        qvUDP4AddrsWrite(buf, QV_UDP4_CNNT_REQUEST, QV_UDP4_CNNT_HEADER_REQ, a, 5);
        SockSend64(buf, sizeof(buf), src);
    } else {
        uint8_t buf[QV_UDP4_EXT_CNNT_SIZE];
        QVNetAddr4 a[4] = {src, m_addrPub, pHole->main, m_addrLocal};
        for (QVNetAddr4& x : a)
            x.extra = 0;
        qvUDP4AddrsWrite(buf, QV_UDP4_EXT_CNNT_REQUEST, 0, a, 4);
        SockSend64(buf, sizeof(buf), src);
    }
    HoleAskedAdd(pHole, src, 1);
}

bool CQVSocketUDP4::HoleBurstDue(Hole* pHole)
{
    // Every packet to an unreached peer would otherwise draw a burst of
    // connect requests (up to a range of ports per predicted entry).
    const uint32_t uNow = m_uTick.load();
    if (pHole->burstTick == uNow + 1)
        return false;
    pHole->burstTick = uNow + 1;
    return true;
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
    Hole* pHole = HoleFindAny(dst);
    if (pHole == nullptr) {
        pHole = HoleAlloc(dst);
        if (pHole == nullptr)
            return 0;
        if (pRelay != nullptr) {
            HoleSendProxy(pHole, *pRelay);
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
        HoleSendCnnt(pHole, true);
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
        if (HoleBurstDue(pHole))
            HoleSendCnnt(pHole, pHole->lastSend - pHole->lastRecv > 2);
        *pTo = pHole->priv;
        uRoute = uDirect;
        if (bFwd && uNow - pHole->lastRecv >= m_uFwdWait.load())
            HoleFwdAsk(pHole);
    } else if (pRelay != nullptr || pHole->relay.ip != 0) {
        const QVNetAddr4 relay = pRelay != nullptr ? *pRelay : pHole->relay;
        HoleSendProxy(pHole, relay);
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
    Hole* pHole = HoleFindAny(dst);
    *pTo = dst;
    if (pHole == nullptr) {
        pHole = HoleAlloc(dst);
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
                if (HoleBurstDue(pHole))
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
        HoleMaintainSymmetric();
        if (m_bReportPending)
            SendLoopRequest();
        HoleSprayMaintenance();
        return;
    }
    const uint32_t uNow = m_uTick.load();
    for (auto it = m_holes.begin(); it != m_holes.end();) {
        Hole* pHole = &it->second;
        ++it;
        if (uNow - pHole->lastRecv > kHoleSilence)
            HoleFree(pHole);
    }
}

void CQVSocketUDP4::HoleMaintainSymmetric()
{
    const uint32_t uNow = m_uTick.load();
    const uint32_t uKeep = m_nat.keep;
    for (auto it = m_holes.begin(); it != m_holes.end();) {
        Hole* pHole = &it->second;
        ++it;
        if (uNow - pHole->lastRecv > kHoleSilence) {
            HoleFree(pHole);
            continue;
        }
        // A symmetric NAT's mapping towards a peer that cannot open it by
        // itself is refreshed once it may have expired.
        const uint32_t uPeer = pHole->natType & QV_NAT_TYPE_MASK;
        const bool bPeerOpen =
            uPeer == QV_NAT_PUBLIC || (uPeer == QV_NAT_CONE && (pHole->natType & QV_NAT_FULL_CONE));
        const bool bRecvOlder = static_cast<int32_t>(pHole->lastSend - pHole->lastRecv) > 0;
        if (pHole->main.ip != m_addrPub.ip && bRecvOlder && uNow - pHole->lastRecv > uKeep &&
            !bPeerOpen && qvAddr4Complete(pHole->hole)) {
            HoleSendExtHole(pHole, pHole->hole, 0);
            pHole->lastSend = uNow;
        }
    }
}

void CQVSocketUDP4::HoleNatChanged()
{
    for (auto& [key, hole] : m_holes) {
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
    Hole* pHole = HoleFindAny(main);
    if (pHole == nullptr || !qvAddr4Complete(helper))
        return;
    HoleSendExtPxy(pHole, helper, &pHole->main, 1);
    pHole->relay = helper;
}

int CQVSocketUDP4::HoleView(const QVNetAddr4& main, uint32_t* pFlags, QVNetAddr4* pHole)
{
    CQVAutoLock guard(m_lock);
    Hole* p = HoleFind(main);
    if (p == nullptr)
        return 0;
    if (pFlags != nullptr)
        *pFlags = p->flags;
    if (pHole != nullptr)
        *pHole = p->hole;
    return 1;
}
