// The network address every subsystem passes around: a plain 20-byte value
// that is copied freely and also travels on the wire in this exact layout.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// ip: 16 bytes in network byte order. An IPv4 address stands in the last
//     4 bytes with the first 12 zero (a NAT64-reached IPv4 address carries
//     the learned 8-byte prefix in the first 8 bytes).
// port, extra: host byte order. extra travels with the address and is
//     ignored by comparisons.
struct QVNetAddr {
    uint8_t ip[16];
    uint16_t port;
    uint16_t extra;
};

static_assert(sizeof(QVNetAddr) == 20, "QVNetAddr is a 20-byte wire record");
static_assert(offsetof(QVNetAddr, port) == 16, "port follows the 16 IP bytes");
static_assert(offsetof(QVNetAddr, extra) == 18, "extra follows the port");

// Address kinds answered by qvAddrType.
enum : int {
    QV_ADDR_IPV4 = 0,
    QV_ADDR_IPV6 = 1,
    QV_ADDR_NONE = 2,
};

// Orders two addresses: the four 32-bit IP words as unsigned big-endian
// numbers from the last word (the IPv4 word) to the first, then the port.
// Answers -1, 0 or 1; extra is ignored.
int qvAddrCompare(const QVNetAddr* a, const QVNetAddr* b);

// Kind of an address: QV_ADDR_NONE when all 16 IP bytes are zero;
// QV_ADDR_IPV4 when bytes 0 to 11 are zero and the first two bytes of the
// last word are not both zero; QV_ADDR_IPV6 for every other address (so ::1
// and 2001:db8:1:2:: are IPv6).
int qvAddrType(const QVNetAddr* addr);

// 0 for private, shared, link-local, loopback and "this network" IPv4
// ranges (10/8, 100.64/10, 172.16/12, 192.168/16, 169.254/16, 127/8, 0/8),
// 1 for every other address. The address is in network byte order, as it
// lies in memory.
int qvIsPublicAddr(uint32_t ipv4NetOrder);

// Two addresses are equal when all IP bytes and the port are equal.
inline bool qvAddrEqual(const QVNetAddr* a, const QVNetAddr* b)
{
    return memcmp(a->ip, b->ip, sizeof(a->ip)) == 0 && a->port == b->port;
}
