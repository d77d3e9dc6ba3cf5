// Numbers shared by the socket layer, its connection manager, the socket
// drivers and the classes that show how a peer is reached.
//
// A driver number names one socket driver (the argument of GetDrivPriv). An
// address type names one way of reaching a peer: the connection manager
// keeps a table of six of them, each served by one driver, and a peer
// connection runs over exactly one at a time. A through code is the small
// number a driver's GetPeerInfo gives for how a peer is reached; the Peer
// class shows it in its peer information.
//
// Plain constants: usable on any thread.
#pragma once
#include <cstdint>

// Driver numbers.
enum : uint32_t {
    QV_DRIV_UDP4 = 0,
    QV_DRIV_UDP6 = 1,
    QV_DRIV_TCP = 2,
    QV_DRIV_LAN = 3,
    QV_DRIV_COUNT = 4,
};

// Address types 0 to 5, the LAN driver's own number and "none".
enum : uint32_t {
    QV_ADDRTYPE_UDP4 = 0,        // UDP over IPv4 (direct, holes, UDP relays, forward nodes)
    QV_ADDRTYPE_TCP4_RELAY4 = 1, // relay tunnel, IPv4-form tunnel address, relay over IPv4
    QV_ADDRTYPE_TCP4_RELAY6 = 2, // relay tunnel, IPv4-form tunnel address, relay over IPv6
    QV_ADDRTYPE_UDP6 = 3,        // UDP over IPv6
    QV_ADDRTYPE_TCP6_RELAY6 = 4, // relay tunnel, IPv6-form tunnel address, relay over IPv6
    QV_ADDRTYPE_TCP6_RELAY4 = 5, // relay tunnel, IPv6-form tunnel address, relay over IPv4
    QV_ADDRTYPE_COUNT = 6,       // number of table entries
    QV_ADDRTYPE_NONE = 6,        // no address type; as a loopback target: the manager
    QV_ADDRTYPE_LAN = 16,        // the LAN driver (select and loopback target, data it delivers)
};

// Through codes of GetPeerInfo for the UDP6, LAN and TCP drivers (the UDP4
// driver's codes are its own: 4, 5, 7, 8, 12, 13, 24).
enum : uint32_t {
    QV_THROUGH_NONE = 0, // the TCP driver has no tunnel
    QV_THROUGH_LAN = 12,
    QV_THROUGH_UDP6 = 32,
    QV_THROUGH_TCP_TUNNEL = 16, // tunnel address of kind 0 (IPv4 form) over a TCP tunnel
    QV_THROUGH_HTTP_TUNNEL = 17,
    QV_THROUGH_WEBSOCK_TUNNEL = 18,
    QV_THROUGH_TCP_TUNNEL6 = 40, // the same three with a kind-1 (IPv6 form) tunnel address
    QV_THROUGH_HTTP_TUNNEL6 = 41,
    QV_THROUGH_WEBSOCK_TUNNEL6 = 42,
};

// True for the four TCP relay address types.
constexpr bool qvAddrTypeIsTcp(uint32_t uAddrType)
{
    return uAddrType == QV_ADDRTYPE_TCP4_RELAY4 || uAddrType == QV_ADDRTYPE_TCP4_RELAY6 ||
        uAddrType == QV_ADDRTYPE_TCP6_RELAY6 || uAddrType == QV_ADDRTYPE_TCP6_RELAY4;
}

// The driver that serves an address type (0 to 5, or 16 for the LAN
// driver); -1 for any other number.
constexpr int qvAddrTypeDriver(uint32_t uAddrType)
{
    if (uAddrType == QV_ADDRTYPE_UDP4)
        return QV_DRIV_UDP4;
    if (uAddrType == QV_ADDRTYPE_UDP6)
        return QV_DRIV_UDP6;
    if (qvAddrTypeIsTcp(uAddrType))
        return QV_DRIV_TCP;
    if (uAddrType == QV_ADDRTYPE_LAN)
        return QV_DRIV_LAN;
    return -1;
}
