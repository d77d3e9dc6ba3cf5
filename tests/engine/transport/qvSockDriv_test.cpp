/*
 * Checks the small pure rules the socket drivers share: mapping address types to drivers and back,
 * through codes, socket buffer sizes, usable local addresses and buffer view bounds. Nearly all
 * tests walk a table of inputs and expected results, and none opens a socket. Out-of-range input
 * must give a plain "none", 0 or -1.
 */
#include "qvSockDriv.h"

// The interfaces are header-only; including them here keeps them compiling.
#include "IQVSocketDriv.h"
#include "IQVSocketLANPriv.h"
#include "IQVSocketProc.h"
#include "IQVSocketTunnel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

TEST(qvSockDriv, TcpAddressTypeTableBothWays)
{
    struct Row {
        uint32_t family, kind, type;
    };
    // Each row is family, kind and the resulting type. The numbers follow no formula, so both
    // directions are checked against the same table.
    const Row rows[] = {{0, 0, 1}, {0, 1, 5}, {1, 0, 2}, {1, 1, 4}};
    for (const Row& r : rows) {
        EXPECT_EQ(qvTcpAddrType(r.family, r.kind), r.type);
        // 9 is no valid family or kind, so a split that fails to write an output is noticed.
        uint32_t family = 9;
        uint32_t kind = 9;
        ASSERT_EQ(qvTcpAddrTypeSplit(r.type, &family, &kind), 1);
        EXPECT_EQ(family, r.family);
        EXPECT_EQ(kind, r.kind);
        EXPECT_EQ(qvAddrTypeDriver(r.type), static_cast<int>(QV_DRIV_TCP));
    }
    EXPECT_EQ(qvTcpAddrType(QV_RELAY_FAMILY_NONE, 0), QV_ADDRTYPE_NONE);
    EXPECT_EQ(qvTcpAddrType(0, 2), QV_ADDRTYPE_NONE);
    for (uint32_t t : {0u, 3u, 6u, 16u})
        EXPECT_EQ(qvTcpAddrTypeSplit(t, nullptr, nullptr), 0) << t;

    EXPECT_EQ(qvTcpSelectTarget(0), 1u);
    EXPECT_EQ(qvTcpSelectTarget(1), 4u);
    EXPECT_EQ(qvTcpSelectTarget(2), QV_ADDRTYPE_NONE);

    // Types 0, 3 and 16 belong to the other drivers, which is why the TCP split refuses them
    // above; 6 belongs to none.
    EXPECT_EQ(qvAddrTypeDriver(0), static_cast<int>(QV_DRIV_UDP4));
    EXPECT_EQ(qvAddrTypeDriver(3), static_cast<int>(QV_DRIV_UDP6));
    EXPECT_EQ(qvAddrTypeDriver(16), static_cast<int>(QV_DRIV_LAN));
    EXPECT_EQ(qvAddrTypeDriver(6), -1);
}

TEST(qvSockDriv, ThroughCodesOfTheTunnels)
{
    // The code is 16 + 24 * kind + relay, so kind 1 with relay 2 gives 42. An absent relay type
    // gives 0 for either kind.
    const uint32_t want[2][3] = {{16, 17, 18}, {40, 41, 42}};
    for (uint32_t kind = 0; kind < 2; ++kind) {
        for (uint32_t relay = 0; relay < 3; ++relay)
            EXPECT_EQ(qvTcpThroughCode(relay, kind), want[kind][relay]);
        EXPECT_EQ(qvTcpThroughCode(QV_RELAY_TYPE_NONE, kind), 0u);
    }
}

TEST(qvSockDriv, SocketBufferRule)
{
    struct Case {
        uint32_t hint, sockets, server, bytes;
    };
    // The hint counts KiB and is rounded up to 256 before the socket factor applies. 1280 sockets
    // give 1280 / 128 = 10 times 256 = 2560 KiB; 100 sockets divide to 0, yet the factor stays at
    // least 1. 100000 sockets would give 781 times 256 KiB, far above the client cap of 16384.
    const Case cases[] = {
        {256, 100, 0, 256 * 1024},                 // already a multiple of 256
        {257, 100, 0, 512 * 1024},                 // raised to the next multiple
        {0, 100, 0, 0},                            // nothing asked for
        {256, 1280, 0, 2560 * 1024},               // times sockets / 128
        {256, 100000, 0, 16384 * 1024},            // client cap
        {256, 2048, 1, 512 * 1024},                // server: times sockets / 1024
        {256, 1000, 1, 256 * 1024},                // at least times 1
        {0xFFFFFFFF, 0xFFFFFFFF, 1, 32768 * 1024}, // server cap, no wrap
    };
    for (const Case& c : cases)
        EXPECT_EQ(qvSockDrivBufferSize(c.hint, c.sockets, c.server), c.bytes)
            << c.hint << " " << c.sockets << " " << c.server;
}

TEST(qvSockDriv, AutomaticLocalAddressIsNeverLoopback)
{
    struct Case {
        int family;
        const char* text;
        int usable;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", 0},   {AF_INET, "127.255.1.2", 0}, {AF_INET, "128.0.0.1", 1},
        {AF_INET, "192.168.1.5", 1}, {AF_INET, "8.8.8.8", 1},     {AF_INET, "126.9.9.9", 1},
        {AF_INET6, "::1", 0},        {AF_INET6, "::", 0},         {AF_INET6, "2001:db8::5", 1},
        {AF_INET6, "fe80::1", 1},
    };
    for (const Case& c : cases) {
        QVNetAddr a{};
        // An IPv4 address sits in the last four of the 16 bytes with the rest zero, while an IPv6
        // address fills them all.
        ASSERT_EQ(inet_pton(c.family, c.text, c.family == AF_INET ? a.ip + 12 : a.ip), 1);
        EXPECT_EQ(qvSockLocalAddrUsable(&a), c.usable) << c.text;
    }
    EXPECT_EQ(qvSockLocalAddrUsable(nullptr), 0);
}

TEST(qvSockDriv, DrivBufValidity)
{
    uint8_t b[16];
    // Offset 4 plus length 12 ends exactly at the capacity of 16, which is allowed; length 13 is
    // one too many.
    QVDrivBuf ok{b, 4, 16, 12, 0};
    EXPECT_EQ(qvDrivBufValid(&ok), 1);
    QVDrivBuf over{b, 4, 16, 13, 0};
    EXPECT_EQ(qvDrivBufValid(&over), 0);
    // An empty view is refused as well once its offset lies past the capacity.
    QVDrivBuf off{b, 17, 16, 0, 0};
    EXPECT_EQ(qvDrivBufValid(&off), 0);
    // Here the sizes agree, 0 + 0 within 0, so the null data pointer alone makes the view invalid.
    QVDrivBuf none{nullptr, 0, 0, 0, 0};
    EXPECT_EQ(qvDrivBufValid(&none), 0);
    EXPECT_EQ(qvDrivBufValid(nullptr), 0);
}

} // namespace
