// The key under which the relay server and the proxy count what one source
// address holds or tries: an IPv4 address as it is, an IPv6 address by its
// /64 prefix (one host usually holds a whole /64, so counting single IPv6
// addresses would count nothing). The relay server counts an IPv6 source
// under its /48 as well (its allocation, qvAllocationKeyOf). Pure
// functions: any thread.
#pragma once
#include <compare>
#include <cstdint>
#include <cstring>

#include "QVNetAddr.h"

struct QVSourceKey {
    static constexpr uint8_t kAddressBits4 = 32;
    static constexpr uint8_t kAddressBits6 = 64;
    static constexpr uint8_t kAllocationBits = 48;
    uint8_t ip[16];
    uint8_t bits; // the prefix kept: one of the above
    auto operator<=>(const QVSourceKey&) const = default;
};

inline QVSourceKey qvSourceKeyOf(const QVNetAddr& addr)
{
    QVSourceKey key{};
    memcpy(key.ip, addr.ip, sizeof(key.ip));
    key.bits = QVSourceKey::kAddressBits4;
    if (qvAddrType(&addr) == QV_ADDR_IPV6) {
        memset(key.ip + 8, 0, 8);
        key.bits = QVSourceKey::kAddressBits6;
    }
    return key;
}

// The /48 of an IPv6 source's key.
inline QVSourceKey qvAllocationKeyOf(const QVSourceKey& key)
{
    QVSourceKey alloc = key;
    memset(alloc.ip + 6, 0, 10);
    alloc.bits = QVSourceKey::kAllocationBits;
    return alloc;
}
