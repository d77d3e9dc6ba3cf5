/*
 * Checks how a CQVNat64 learns an IPv6 prefix from a server address, then rewrites IPv4 addresses
 * into that prefix and back. PrefixSet has to succeed first: until then mapping, unmapping and
 * checking all return 0. The tests build their inputs from text and compare results with
 * separately built or copied addresses, which also shows that a refused call leaves its argument
 * alone. Every test creates its own instances, so no learned prefix carries over.
 */
#include "CQVNat64.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

namespace {

QVNetAddr V4(const char* text, uint16_t port = 0)
{
    // Zeroing first matters: inet_pton writes just 4 bytes, at offset 12, so the 12 bytes before
    // them stay zero.
    QVNetAddr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, a.ip + 12), 1);
    a.port = port;
    return a;
}

QVNetAddr V6(const char* text, uint16_t port = 0)
{
    QVNetAddr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.ip), 1);
    a.port = port;
    return a;
}

TEST(CQVNat64, NothingChangesBeforeLearning)
{
    CQVNat64 nat;
    QVNetAddr v4 = V4("192.0.2.1", 80);
    QVNetAddr v6 = V6("64:ff9b::c000:201", 80);
    const QVNetAddr v4Before = v4;
    const QVNetAddr v6Before = v6;
    EXPECT_EQ(nat.IsLearned(), 0);
    EXPECT_EQ(nat.AddrMap(&v4), 0);
    EXPECT_EQ(nat.AddrUnmap(&v6), 0);
    EXPECT_EQ(nat.AddrCheck(&v6), 0);
    EXPECT_EQ(memcmp(&v4, &v4Before, sizeof(v4)), 0);
    EXPECT_EQ(memcmp(&v6, &v6Before, sizeof(v6)), 0);
}

TEST(CQVNat64, OnlyAnIPv6ServerWithAnIPv4PublicAddressTeaches)
{
    struct Case {
        QVNetAddr server;
        QVNetAddr pub;
    };
    const Case cases[] = {
        {V4("198.51.100.1"), V4("192.0.2.7")},
        {V6("2001:db8::1"), V6("2001:db8::2")},
        {V4("198.51.100.1"), V6("2001:db8::2")},
        {V6("2001:db8::1"), QVNetAddr{}},
    };
    // A fresh instance per row keeps one row's result from hiding another's.
    for (const Case& c : cases) {
        CQVNat64 nat;
        EXPECT_EQ(nat.PrefixSet(&c.server, &c.pub), 0);
        EXPECT_EQ(nat.IsLearned(), 0);
    }
    CQVNat64 nat;
    EXPECT_EQ(nat.PrefixSet(nullptr, nullptr), 0);
}

TEST(CQVNat64, LearnsOnceMapsAndUnmaps)
{
    CQVNat64 nat;
    const QVNetAddr server = V6("64:ff9b::c633:6401", 9000);
    const QVNetAddr pub = V4("203.0.113.5", 1234);
    ASSERT_EQ(nat.PrefixSet(&server, &pub), 1);

    // A second server address keeps the first prefix and still answers 1.
    const QVNetAddr other = V6("2001:db8:1:2::1");
    EXPECT_EQ(nat.PrefixSet(&other, &pub), 1);
    uint8_t prefix[CQVNat64::kPrefixSize];
    ASSERT_EQ(nat.IsLearned(prefix), 1);
    EXPECT_EQ(memcmp(prefix, server.ip, sizeof(prefix)), 0);

    QVNetAddr a = V4("192.0.2.1", 5000);
    ASSERT_EQ(nat.AddrMap(&a), 1);
    const QVNetAddr mapped = V6("64:ff9b::c000:201", 5000);
    EXPECT_TRUE(qvAddrEqual(&a, &mapped));
    EXPECT_EQ(nat.AddrCheck(&a), 1);
    ASSERT_EQ(nat.AddrUnmap(&a), 1);
    const QVNetAddr plain = V4("192.0.2.1", 5000);
    EXPECT_TRUE(qvAddrEqual(&a, &plain));
    EXPECT_EQ(nat.AddrCheck(&a), 0);
    EXPECT_EQ(nat.AddrUnmap(&a), 0);

    // Addresses outside the prefix, and IPv6 or empty ones given to Map,
    // stay as they are.
    QVNetAddr foreign = V6("2001:db8::c000:201");
    // Its low 32 bits equal those of the mapped address above, so only the prefix comparison can
    // reject it.
    EXPECT_EQ(nat.AddrCheck(&foreign), 0);
    EXPECT_EQ(nat.AddrUnmap(&foreign), 0);
    EXPECT_EQ(nat.AddrMap(&foreign), 0);
    const QVNetAddr foreignBefore = V6("2001:db8::c000:201");
    EXPECT_TRUE(qvAddrEqual(&foreign, &foreignBefore));
    QVNetAddr empty{};
    EXPECT_EQ(nat.AddrMap(&empty), 0);
    EXPECT_EQ(qvAddrType(&empty), QV_ADDR_NONE);
}

TEST(CQVNat64, TwoInstancesDoNotShareThePrefix)
{
    CQVNat64 a;
    CQVNat64 b;
    const QVNetAddr server = V6("64:ff9b::1");
    const QVNetAddr pub = V4("203.0.113.5");
    ASSERT_EQ(a.PrefixSet(&server, &pub), 1);
    EXPECT_EQ(b.IsLearned(), 0);
    QVNetAddr addr = V4("192.0.2.1");
    EXPECT_EQ(b.AddrMap(&addr), 0);
}

} // namespace
