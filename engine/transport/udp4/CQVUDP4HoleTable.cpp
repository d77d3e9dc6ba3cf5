/*
 * Keeps the peers' holes in a hash map keyed by main address and decides how long each lives. Add
 * creates an entry, the Find methods hand out pointers into the map, and Free ends it. Such a
 * pointer survives other insertions and erasures but dies with its own hole. Ages are unsigned
 * differences of the environment's seconds tick, so they stay right when the counter wraps.
 */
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
        // A zero ip marks a hole address not learnt yet, which must not match. The scan is linear
        // because the map is keyed by main address only.
        if (hole.hole.ip != 0 && qvAddr4Equal(hole.hole, addr))
            return &hole;
    }
    return nullptr;
}

CQVUDP4HoleTable::Hole* CQVUDP4HoleTable::FindAny(const QVNetAddr4& addr)
{
    Hole* hole = Find(addr);
    return hole != nullptr ? hole : FindByHole(addr);
}

CQVUDP4HoleTable::Hole* CQVUDP4HoleTable::Add(const QVNetAddr4& main, bool* created)
{
    *created = false;
    if (Hole* old = Find(main))
        return old;
    Hole hole{};
    hole.main = main;
    hole.main.extra = 0;
    // Starting both ticks at the current second keeps a new hole from counting as silent at once.
    hole.lastSend = hole.lastRecv = m_pEnv->HoleSeconds();
    Hole* pHole = nullptr;
    try {
        pHole = &m_holes.emplace(qvAddr4Key(main), hole).first->second;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    qvDebugOut("SocketUDP4::HoleAlloc, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(pHole->main));
    *created = true;
    return pHole;
}

void CQVUDP4HoleTable::Free(Hole* hole)
{
    if (hole == nullptr)
        return;
    qvDebugOut("SocketUDP4::HoleFree, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(hole->main));
    // The release needs the hole intact, so it precedes the erase. The erase key is rebuilt from
    // main, which must therefore keep yielding the key it was stored under, or FreeAll would never
    // finish.
    m_pEnv->HoleRelease(hole);
    m_holes.erase(qvAddr4Key(hole->main));
}

void CQVUDP4HoleTable::FreeAll()
{
    while (!m_holes.empty())
        Free(&m_holes.begin()->second);
}

bool CQVUDP4HoleTable::FreeSilent(Hole* hole, uint32_t now)
{
    // With kSilence 59, a hole last heard at second 100 survives 159 and is freed at 160.
    if (now - hole->lastRecv <= kSilence)
        return false;
    Free(hole);
    return true;
}

void CQVUDP4HoleTable::FreeSilent(uint32_t now)
{
    for (auto it = m_holes.begin(); it != m_holes.end();) {
        Hole* hole = &it->second;
        // Step on first: the erase invalidates only the iterator of the freed hole.
        ++it;
        FreeSilent(hole, now);
    }
}

void CQVUDP4HoleTable::MaintainSymmetric(uint32_t keep)
{
    const uint32_t now = m_pEnv->HoleSeconds();
    for (auto it = m_holes.begin(); it != m_holes.end();) {
        Hole* hole = &it->second;
        ++it;
        if (FreeSilent(hole, now))
            continue;
        // A symmetric NAT's mapping towards a peer that cannot open it by
        // itself is refreshed once it may have expired.
        const uint32_t peer = hole->natType & QV_NAT_TYPE_MASK;
        const bool peerOpen =
            peer == QV_NAT_PUBLIC || (peer == QV_NAT_CONE && (hole->natType & QV_NAT_FULL_CONE));
        const bool recvOlder = static_cast<int32_t>(hole->lastSend - hole->lastRecv) > 0;
        // With keep 30, lastRecv 100 and lastSend 110, requests go out from second 131 on every
        // call, until something is received or the hole is freed.
        if (hole->main.ip != m_pEnv->HolePub().ip && recvOlder && now - hole->lastRecv > keep &&
            !peerOpen && qvAddr4Complete(hole->hole)) {
            SendExtHole(hole, hole->hole, 0);
            hole->lastSend = now;
        }
    }
}

bool CQVUDP4HoleTable::IntroOpen(const Hole& h) const
{
    return (h.flags & Hole::kIntro) && m_pEnv->HoleSeconds() - h.introTick <= kIntroWindow;
}

void CQVUDP4HoleTable::IntroMark(Hole* hole)
{
    hole->flags |= Hole::kIntro;
    hole->introTick = m_pEnv->HoleSeconds();
}

void CQVUDP4HoleTable::AskedAdd(Hole* hole, const QVNetAddr4& to, uint32_t range)
{
    const uint32_t now = m_pEnv->HoleSeconds();
    QVNetAddr4 a = to;
    // A range of 0 is stored as 1, a single port.
    a.extra = static_cast<uint16_t>(range == 0 ? 1 : range);
    for (QVUDP4HoleAsked& e : hole->asked) {
        if (e.addr.ip == a.ip && e.addr.port == a.port && e.addr.extra == a.extra) {
            e.tick = now;
            return;
        }
    }
    // When the ring is full, the entry inserted earliest is overwritten; refreshing an entry above
    // does not move it.
    hole->asked[hole->askedNext % Hole::kAsked] = QVUDP4HoleAsked{a, now};
    hole->askedNext = (hole->askedNext + 1) % Hole::kAsked;
}

bool CQVUDP4HoleTable::AskedHas(const Hole& h, const QVNetAddr4& src) const
{
    const uint32_t now = m_pEnv->HoleSeconds();
    for (const QVUDP4HoleAsked& e : h.asked) {
        if (e.addr.ip == 0 || e.addr.ip != src.ip || now - e.tick > kIntroWindow)
            continue;
        // Port 5000 with extra 3 matches 5000 to 5002.
        if (src.port >= e.addr.port && src.port - e.addr.port < e.addr.extra)
            return true;
    }
    return false;
}

bool CQVUDP4HoleTable::SourceCheckDue(Hole* hole)
{
    // Once a second at most (the tick is stored plus 1, 0 meaning never).
    const uint32_t now = m_pEnv->HoleSeconds();
    if (hole->probeTick == now + 1)
        return false;
    hole->probeTick = now + 1;
    return true;
}

bool CQVUDP4HoleTable::BurstDue(Hole* hole)
{
    // Every packet to an unreached peer would otherwise draw a burst of
    // connect requests (up to a range of ports per predicted entry).
    const uint32_t now = m_pEnv->HoleSeconds();
    if (hole->burstTick == now + 1)
        return false;
    hole->burstTick = now + 1;
    return true;
}
