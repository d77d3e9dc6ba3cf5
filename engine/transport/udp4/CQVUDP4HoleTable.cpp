#include "CQVUDP4HoleTable.h"

#include <new>

#include "qvDebug.h"

CQVUDP4HoleTable::Hole* CQVUDP4HoleTable::Find(const QVNetAddr4& main)
{
    auto it = m_holes.find(qvAddr4Key(main));
    return it != m_holes.end() ? &it->second : nullptr;
}

CQVUDP4HoleTable::Hole* CQVUDP4HoleTable::FindByHole(const QVNetAddr4& addr)
{
    for (auto& [key, hole] : m_holes) {
        if (hole.hole.ip != 0 && qvAddr4Equal(hole.hole, addr))
            return &hole;
    }
    return nullptr;
}

CQVUDP4HoleTable::Hole* CQVUDP4HoleTable::FindAny(const QVNetAddr4& addr)
{
    Hole* pHole = Find(addr);
    return pHole != nullptr ? pHole : FindByHole(addr);
}

CQVUDP4HoleTable::Hole* CQVUDP4HoleTable::Add(const QVNetAddr4& main, bool* pNew)
{
    *pNew = false;
    if (Hole* pOld = Find(main))
        return pOld;
    Hole hole{};
    hole.main = main;
    hole.main.extra = 0;
    hole.lastSend = hole.lastRecv = m_pEnv->HoleSeconds();
    Hole* pHole = nullptr;
    try {
        pHole = &m_holes.emplace(qvAddr4Key(main), hole).first->second;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    qvDebugOut("SocketUDP4::HoleAlloc, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(pHole->main));
    *pNew = true;
    return pHole;
}

void CQVUDP4HoleTable::Free(Hole* pHole)
{
    if (pHole == nullptr)
        return;
    qvDebugOut("SocketUDP4::HoleFree, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(pHole->main));
    m_pEnv->HoleRelease(pHole);
    m_holes.erase(qvAddr4Key(pHole->main));
}

void CQVUDP4HoleTable::FreeAll()
{
    while (!m_holes.empty())
        Free(&m_holes.begin()->second);
}

bool CQVUDP4HoleTable::FreeSilent(Hole* pHole, uint32_t uNow)
{
    if (uNow - pHole->lastRecv <= kSilence)
        return false;
    Free(pHole);
    return true;
}

void CQVUDP4HoleTable::FreeSilent(uint32_t uNow)
{
    for (auto it = m_holes.begin(); it != m_holes.end();) {
        Hole* pHole = &it->second;
        ++it;
        FreeSilent(pHole, uNow);
    }
}

void CQVUDP4HoleTable::MaintainSymmetric(uint32_t uKeep)
{
    const uint32_t uNow = m_pEnv->HoleSeconds();
    for (auto it = m_holes.begin(); it != m_holes.end();) {
        Hole* pHole = &it->second;
        ++it;
        if (FreeSilent(pHole, uNow))
            continue;
        // A symmetric NAT's mapping towards a peer that cannot open it by
        // itself is refreshed once it may have expired.
        const uint32_t uPeer = pHole->natType & QV_NAT_TYPE_MASK;
        const bool bPeerOpen =
            uPeer == QV_NAT_PUBLIC || (uPeer == QV_NAT_CONE && (pHole->natType & QV_NAT_FULL_CONE));
        const bool bRecvOlder = static_cast<int32_t>(pHole->lastSend - pHole->lastRecv) > 0;
        if (pHole->main.ip != m_pEnv->HolePub().ip && bRecvOlder &&
            uNow - pHole->lastRecv > uKeep && !bPeerOpen && qvAddr4Complete(pHole->hole)) {
            SendExtHole(pHole, pHole->hole, 0);
            pHole->lastSend = uNow;
        }
    }
}

bool CQVUDP4HoleTable::IntroOpen(const Hole& h) const
{
    return (h.flags & Hole::kIntro) && m_pEnv->HoleSeconds() - h.introTick <= kIntroWindow;
}

void CQVUDP4HoleTable::IntroMark(Hole* pHole)
{
    pHole->flags |= Hole::kIntro;
    pHole->introTick = m_pEnv->HoleSeconds();
}

void CQVUDP4HoleTable::AskedAdd(Hole* pHole, const QVNetAddr4& to, uint32_t uRange)
{
    const uint32_t uNow = m_pEnv->HoleSeconds();
    QVNetAddr4 a = to;
    a.extra = static_cast<uint16_t>(uRange == 0 ? 1 : uRange);
    for (QVUDP4HoleAsked& e : pHole->asked) {
        if (e.addr.ip == a.ip && e.addr.port == a.port && e.addr.extra == a.extra) {
            e.tick = uNow;
            return;
        }
    }
    pHole->asked[pHole->askedNext % Hole::kAsked] = QVUDP4HoleAsked{a, uNow};
    pHole->askedNext = (pHole->askedNext + 1) % Hole::kAsked;
}

bool CQVUDP4HoleTable::AskedHas(const Hole& h, const QVNetAddr4& src) const
{
    const uint32_t uNow = m_pEnv->HoleSeconds();
    for (const QVUDP4HoleAsked& e : h.asked) {
        if (e.addr.ip == 0 || e.addr.ip != src.ip || uNow - e.tick > kIntroWindow)
            continue;
        if (src.port >= e.addr.port && src.port - e.addr.port < e.addr.extra)
            return true;
    }
    return false;
}

bool CQVUDP4HoleTable::SourceCheckDue(Hole* pHole)
{
    // Once a second at most (the tick is stored plus 1, 0 meaning never).
    const uint32_t uNow = m_pEnv->HoleSeconds();
    if (pHole->probeTick == uNow + 1)
        return false;
    pHole->probeTick = uNow + 1;
    return true;
}

bool CQVUDP4HoleTable::BurstDue(Hole* pHole)
{
    // Every packet to an unreached peer would otherwise draw a burst of
    // connect requests (up to a range of ports per predicted entry).
    const uint32_t uNow = m_pEnv->HoleSeconds();
    if (pHole->burstTick == uNow + 1)
        return false;
    pHole->burstTick = uNow + 1;
    return true;
}
