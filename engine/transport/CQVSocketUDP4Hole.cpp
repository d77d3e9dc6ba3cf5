// Client: the hole table, one hole per peer main address, and the per-second
// hole maintenance that also drives the helpers while the NAT type is
// unknown or symmetric. Hole punching (introductions through the server and
// the helpers, connect datagrams, predicted ports) fills the holes; until it
// does, a peer is reached at the address its datagrams came from, else at
// its main address. Everything here holds the main lock.
#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"

namespace {

// A hole silent for longer than this is freed.
constexpr uint32_t kHoleSilence = 59;

} // namespace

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

CQVSocketUDP4::Hole* CQVSocketUDP4::HoleAlloc(const QVNetAddr4& main)
{
    Hole hole{};
    hole.main = main;
    hole.main.extra = 0;
    hole.lastSend = hole.lastRecv = m_uTick.load();
    auto [it, bNew] = m_holes.emplace(qvAddr4Key(main), hole);
    if (bNew)
        qvDebugOut("SocketUDP4::HoleAlloc, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(main));
    return &it->second;
}

void CQVSocketUDP4::HoleFreeAll()
{
    for (auto& [key, hole] : m_holes)
        qvDebugOut("SocketUDP4::HoleFree, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(hole.main));
    m_holes.clear();
}

uint32_t CQVSocketUDP4::HoleRoute(const QVNetAddr4& dst, const QVNetAddr4* pRelay, uint32_t,
                                  QVNetAddr4* pTo)
{
    Hole* pHole = HoleFind(dst);
    if (pHole == nullptr) {
        pHole = HoleAlloc(dst);
        if (pRelay != nullptr && pRelay->ip != 0)
            pHole->relay = *pRelay;
        else
            pHole->flags |= kHoleDirectOnly;
    }
    pHole->lastSend = m_uTick.load();
    if (pHole->hole.ip != 0 && (pHole->flags & (kHoleReached | kHoleDirectOnly))) {
        *pTo = pHole->hole;
        return (pHole->flags & kHoleHeader) ? 3 : 1;
    }
    *pTo = dst;
    return 1;
}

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
    } else if (uType == QV_NAT_SYMMETRIC && m_uProbing != 0) {
        AskHelpers();
    }
    const uint32_t uNow = m_uTick.load();
    for (auto it = m_holes.begin(); it != m_holes.end();) {
        if (uNow - it->second.lastRecv > kHoleSilence) {
            qvDebugOut("SocketUDP4::HoleFree, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(it->second.main));
            it = m_holes.erase(it);
        } else {
            ++it;
        }
    }
    if (uType == QV_NAT_SYMMETRIC && m_bReportPending)
        SendLoopRequest();
}
