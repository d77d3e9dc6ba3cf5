/*
 * Counts the connections and tunnels of each source in m_uses, an IPv6 source under both its /64
 * and its /48. AdmitConn checks and counts in one call, while TunnelRoom only checks and AddTunnel
 * only counts, so a caller asks the first before the second. Release undoes either count under the
 * same keys.
 */
#include "CQVRelaySources.h"

uint32_t CQVRelaySources::KeysOf(const QVSourceKey& key, QVSourceKey out[2])
{
    out[0] = key;
    if (key.bits != QVSourceKey::kAddressBits6)
        return 1;
    out[1] = qvAllocationKeyOf(key);
    return 2;
}

bool CQVRelaySources::AdmitConn(const QVNetAddr& peer, uint32_t* held)
{
    QVSourceKey keys[2];
    const uint32_t n = KeysOf(qvSourceKeyOf(peer), keys);
    for (uint32_t i = 0; i < n; ++i) {
        auto it = m_uses.find(keys[i]);
        // With a limit of 64, a source that holds 128 connections is refused its 129th.
        if (it != m_uses.end() && it->second.conns >= 2 * LimitOf(keys[i])) {
            *held = it->second.conns;
            return false;
        }
    }
    // Counted only after every key has passed, so a refusal changes no count and needs no release.
    for (uint32_t i = 0; i < n; ++i)
        ++m_uses[keys[i]].conns;
    return true;
}

const char* CQVRelaySources::TunnelRoom(const QVNetAddr& peer) const
{
    QVSourceKey keys[2];
    const uint32_t n = KeysOf(qvSourceKeyOf(peer), keys);
    for (uint32_t i = 0; i < n; ++i) {
        auto it = m_uses.find(keys[i]);
        if (it != m_uses.end() && it->second.tunnels >= LimitOf(keys[i]))
            return i == 0 ? "too many tunnels from its address"
                          : "too many tunnels from its address block";
    }
    return nullptr;
}

void CQVRelaySources::AddTunnel(const QVSourceKey& key)
{
    QVSourceKey keys[2];
    const uint32_t n = KeysOf(key, keys);
    for (uint32_t i = 0; i < n; ++i)
        ++m_uses[keys[i]].tunnels;
}

uint32_t CQVRelaySources::Tunnels(const QVSourceKey& key) const
{
    auto it = m_uses.find(key);
    return it == m_uses.end() ? 0 : it->second.tunnels;
}

void CQVRelaySources::Release(const QVSourceKey& key, uint32_t conns, uint32_t tunnels)
{
    QVSourceKey keys[2];
    const uint32_t n = KeysOf(key, keys);
    for (uint32_t i = 0; i < n; ++i) {
        auto it = m_uses.find(keys[i]);
        if (it == m_uses.end())
            continue;
        Use& use = it->second;
        // Clamped: releasing 1 from 0 leaves 0 instead of wrapping round.
        use.conns -= conns <= use.conns ? conns : use.conns;
        use.tunnels -= tunnels <= use.tunnels ? tunnels : use.tunnels;
        // Idle sources are dropped, or the map would keep every address it ever counted.
        if (use.conns == 0 && use.tunnels == 0)
            m_uses.erase(it);
    }
}
