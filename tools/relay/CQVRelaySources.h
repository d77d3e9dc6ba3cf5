// What each source of the relay server holds: connections and tunnels per
// source address (IPv4 as it is, IPv6 by its /64) and, for IPv6, per
// allocation (its /48) as well. One host usually holds a whole /64, and one
// customer or site a /56 or a /48 with 256 or 65536 /64s in it: counted by
// the /64 alone, one allocation could take every tunnel of the relay.
//
// Threads: the relay server's thread only.
#pragma once
#include <cstdint>
#include <map>

#include "QVNetAddr.h"
#include "qvRelaySource.h"

class CQVRelaySources {
public:
    // Tunnels one source address and one IPv6 allocation hold at most; each
    // holds twice as many connections (an HTTP tunnel holds two).
    void SetLimits(uint32_t perAddress, uint32_t perAllocation)
    {
        m_uPerAddress = perAddress;
        m_uPerAllocation = perAllocation;
    }
    void Clear() { m_uses.clear(); }

    // Counts a new connection from peer: true, or false when its address
    // or allocation holds its share already (*held: what the fuller holds).
    bool AdmitConn(const QVNetAddr& peer, uint32_t* held);
    void ReleaseConn(const QVNetAddr& peer) { Release(qvSourceKeyOf(peer), 1, 0); }
    // Null when a connection from peer may open one more tunnel, else why not.
    const char* TunnelRoom(const QVNetAddr& peer) const;
    // Counts a tunnel under its source's key (kept by the tunnel).
    void AddTunnel(const QVSourceKey& key);
    void ReleaseTunnel(const QVSourceKey& key) { Release(key, 0, 1); }

    // What the key holds now (tests).
    uint32_t Tunnels(const QVSourceKey& key) const;

private:
    struct Use {
        uint32_t conns = 0;
        uint32_t tunnels = 0;
    };
    // The keys a source counts under: its own, and its allocation's for an
    // IPv6 source; the number of keys.
    static uint32_t KeysOf(const QVSourceKey& key, QVSourceKey out[2]);
    uint32_t LimitOf(const QVSourceKey& key) const
    {
        return key.bits == QVSourceKey::kAllocationBits ? m_uPerAllocation : m_uPerAddress;
    }
    void Release(const QVSourceKey& key, uint32_t conns, uint32_t tunnels);

    uint32_t m_uPerAddress = 64;
    uint32_t m_uPerAllocation = 256;
    std::map<QVSourceKey, Use> m_uses;
};
