// What the relay server counts per source (CQVRelaySources) and which
// destinations of its own host it refuses (CQVRelayDest): one IPv6 /56
// cannot fill the tunnel table however many /64s it uses; the host's card
// addresses and its reported public address are refused, also inside an
// allowed range, but for the services given by address and port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "CQVRelayDest.h"
#include "CQVRelaySources.h"

namespace {

QVNetAddr Addr(const char* text)
{
    QVNetAddr a{};
    in6_addr a6;
    if (inet_pton(AF_INET, text, a.ip + 12) != 1 && inet_pton(AF_INET6, text, &a6) == 1)
        memcpy(a.ip, &a6, 16);
    return a;
}

// Opens tunnels from peer as the server does (a connection each, room
// checked) until refused or the table of `table` tunnels is full; how many.
uint32_t Fill(CQVRelaySources& sources, const QVNetAddr& peer, uint32_t* total, uint32_t table)
{
    uint32_t opened = 0;
    uint32_t held = 0;
    while (*total < table && sources.AdmitConn(peer, &held)) {
        if (sources.TunnelRoom(peer) != nullptr) {
            sources.ReleaseConn(peer);
            break;
        }
        sources.AddTunnel(qvSourceKeyOf(peer));
        ++opened;
        ++*total;
    }
    return opened;
}

TEST(RelaySources, OneSlash56CannotFillTheTable)
{
    constexpr uint32_t kTable = 1024; // the relay's default
    CQVRelaySources sources;
    sources.SetLimits(64, 256);
    uint32_t total = 0;
    // 256 /64s of 2001:db8:0:ab00::/56, as many tunnels as each gets.
    for (uint32_t i = 0; i < 256; ++i) {
        char text[64];
        snprintf(text, sizeof(text), "2001:db8:0:ab%02x::1", i);
        Fill(sources, Addr(text), &total, kTable);
    }
    EXPECT_EQ(total, 256u) << "the /48's share, a quarter of the table";
    EXPECT_STREQ(sources.TunnelRoom(Addr("2001:db8:0:ff00::7")),
                 "too many tunnels from its address block");
    // One /64 alone keeps to its own share; others still get theirs.
    uint32_t others = 0;
    EXPECT_EQ(Fill(sources, Addr("2001:db8:1::1"), &others, kTable), 64u);
    EXPECT_EQ(Fill(sources, Addr("2001:db8:1::2"), &others, kTable), 0u) << "the same /64";
    EXPECT_EQ(Fill(sources, Addr("198.51.100.7"), &others, kTable), 64u);
    // Closing tunnels gives room back to the address and its block.
    const QVSourceKey key = qvSourceKeyOf(Addr("2001:db8:0:ab00::1"));
    ASSERT_EQ(sources.Tunnels(key), 64u);
    sources.ReleaseTunnel(key);
    sources.ReleaseConn(Addr("2001:db8:0:ab00::1"));
    EXPECT_EQ(sources.Tunnels(key), 63u);
    EXPECT_EQ(sources.Tunnels(qvAllocationKeyOf(key)), 255u);
    EXPECT_EQ(sources.TunnelRoom(Addr("2001:db8:0:ff00::7")), nullptr);
}

TEST(RelaySources, ConnectionsCountTwiceTheTunnelsPerAddressAndBlock)
{
    CQVRelaySources sources;
    sources.SetLimits(2, 3);
    uint32_t held = 0;
    for (const char* a : {"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4"})
        EXPECT_TRUE(sources.AdmitConn(Addr(a), &held)) << a;
    EXPECT_FALSE(sources.AdmitConn(Addr("2001:db8::5"), &held)) << "a fifth from one /64";
    EXPECT_EQ(held, 4u);
    EXPECT_TRUE(sources.AdmitConn(Addr("2001:db8:0:1::1"), &held));
    EXPECT_TRUE(sources.AdmitConn(Addr("2001:db8:0:1::1"), &held));
    EXPECT_FALSE(sources.AdmitConn(Addr("2001:db8:0:2::1"), &held)) << "a seventh from one /48";
    EXPECT_TRUE(sources.AdmitConn(Addr("2001:db8:1::1"), &held)) << "another /48";
    EXPECT_TRUE(sources.AdmitConn(Addr("203.0.113.5"), &held));
}

TEST(RelayDest, TheHostsOwnAddressesAreRefused)
{
    CQVRelayDest dest;
    QVRelayRange all{};
    ASSERT_TRUE(CQVRelayDest::ParseRange("10.0.0.0/8", &all));
    dest.SetAllowed({all});
    dest.SetOwn(Addr("198.51.100.9"), Addr("2001:db8:9::9"));
    QVNetAddr service = Addr("198.51.100.9");
    service.port = 5000; // the login server beside the relay
    dest.SetOwnServices({service});
    dest.Reload();
    EXPECT_STREQ(dest.Refusal(Addr("198.51.100.9"), 0), "own address");
    EXPECT_EQ(dest.Refusal(service, 0), nullptr) << "a service of the host given to serve";
    service.port = 5001;
    EXPECT_STREQ(dest.Refusal(service, 0), "own address");
    EXPECT_STREQ(dest.Refusal(Addr("::ffff:198.51.100.9"), 1), "own address");
    EXPECT_STREQ(dest.Refusal(Addr("2001:db8:9::9"), 1), "own address");
    EXPECT_EQ(dest.Refusal(Addr("198.51.100.8"), 0), nullptr);
    EXPECT_EQ(dest.Refusal(Addr("2001:db8:9::8"), 1), nullptr);
    // Every address of this machine's cards, also inside the allowed range.
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    int cards = 0;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr ||
            (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        QVNetAddr a{};
        char text[INET6_ADDRSTRLEN] = "";
        uint32_t kind = 0;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            memcpy(a.ip + 12, &sin->sin_addr, 4);
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            memcpy(a.ip, &sin6->sin6_addr, 16);
            inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
            kind = 1;
        }
        EXPECT_NE(dest.Refusal(a, kind), nullptr) << text;
        ++cards;
    }
    freeifaddrs(list);
    EXPECT_GT(cards, 0);
}

} // namespace
