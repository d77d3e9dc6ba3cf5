// The key under which the relay server and the proxy count what one source
// address holds or tries: an IPv4 address as it is, an IPv6 address by its
// /64 prefix (one host usually holds a whole /64, so counting single IPv6
// addresses would count nothing). Pure functions: any thread.
#pragma once
#include <compare>
#include <cstdint>
#include <cstring>

#include "QVNetAddr.h"

struct QVSourceKey {
    uint8_t ip[16];
    auto operator<=>(const QVSourceKey&) const = default;
};

inline QVSourceKey qvSourceKeyOf(const QVNetAddr& addr)
{
    QVSourceKey key{};
    memcpy(key.ip, addr.ip, sizeof(key.ip));
    if (qvAddrType(&addr) == QV_ADDR_IPV6)
        memset(key.ip + 8, 0, 8);
    return key;
}
