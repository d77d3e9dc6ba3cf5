// The NAT verdict from observed public addresses, and the port-pattern
// analysis of the probe, on synthetic observations.
#include "qvSockUDP4Nat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <string>
#include <vector>

namespace {

QVNetAddr4 NatA4(const char* ip, uint16_t port)
{
    QVNetAddr4 a{};
    inet_pton(AF_INET, ip, &a.ip);
    a.port = port;
    return a;
}

uint32_t Ip(const char* ip)
{
    return NatA4(ip, 0).ip;
}

struct VerdictCase {
    std::string name;
    std::vector<QVNetAddr4> obs; // [0] as the server saw it, then the helpers
    uint32_t helper0Port;        // the first helper's own port (server port 3478)
    uint32_t type, rute, data0, data1;
};

TEST(qvSockUDP4Nat, VerdictTable)
{
    const char* ip = "1.2.3.4";
    const std::vector<VerdictCase> cases = {
        {"cone", {NatA4(ip, 5000), NatA4(ip, 5000), NatA4(ip, 5000)}, 4478, 2, 0, 0, 0},
        {"sequential", {NatA4(ip, 5000), NatA4(ip, 5001), NatA4(ip, 5002)}, 4478, 3, 1, 5002, 10},
        {"second ip on a cone",
         {NatA4(ip, 5000), NatA4("5.6.7.8", 5000), NatA4(ip, 5000)},
         4478,
         0x402,
         0,
         0,
         0},
        {"second ip on a sequential",
         {NatA4(ip, 5000), NatA4(ip, 5001), NatA4(ip, 5002), NatA4("5.6.7.8", 7000)},
         4478,
         0x403,
         1,
         5002,
         10},
        // 30000 - (3478 - 4478) = 31000: the port moves with the destination.
        {"destination",
         {NatA4(ip, 30000), NatA4(ip, 31000), NatA4(ip, 31005)},
         4478,
         3,
         3,
         31005,
         10},
        {"interleaved",
         {NatA4(ip, 20000), NatA4(ip, 23000), NatA4(ip, 20001), NatA4(ip, 23001), NatA4(ip, 20002),
          NatA4(ip, 23002), NatA4(ip, 20003)},
         4478,
         3,
         4,
         20003,
         23002},
        {"random",
         {NatA4(ip, 40000), NatA4(ip, 1234), NatA4(ip, 55555), NatA4(ip, 30001), NatA4(ip, 9999),
          NatA4(ip, 61000)},
         4478,
         3,
         2,
         61000,
         10},
        {"every ip once", {NatA4(ip, 5000), NatA4("5.6.7.8", 5000)}, 4478, 0, 0, 0, 0},
        // The public address's IP is seen once, the helpers agree on another.
        {"main ip from the helpers",
         {NatA4("9.9.9.9", 5000), NatA4(ip, 6000), NatA4(ip, 6000)},
         4478,
         0x403,
         2,
         6000,
         10},
    };
    for (const VerdictCase& c : cases) {
        QVUDP4Verdict v{};
        const uint32_t uSeen = c.obs.size() > 1 ? c.obs[1].port : 0;
        ASSERT_EQ(1,
                  qvUDP4NatVerdict(c.obs.data(), static_cast<uint32_t>(c.obs.size()), 3478,
                                   c.helper0Port, uSeen, &v))
            << c.name;
        EXPECT_EQ(c.type, v.type) << c.name;
        EXPECT_EQ(c.rute, v.rute) << c.name;
        if (c.rute != 0) {
            EXPECT_EQ(c.data0, v.data[0]) << c.name;
            EXPECT_EQ(c.data1, v.data[1]) << c.name;
        }
    }
    QVUDP4Verdict v{};
    const QVNetAddr4 one = NatA4(ip, 5000);
    EXPECT_EQ(0, qvUDP4NatVerdict(&one, 1, 3478, 4478, 0, &v));
}

TEST(qvSockUDP4Nat, SequentialNeedsSmallStepsBetweenNeighbours)
{
    // Within 10 ports per observer but out of order: not sequential.
    const char* ip = "1.2.3.4";
    const QVNetAddr4 obs[] = {NatA4(ip, 5000), NatA4(ip, 5020), NatA4(ip, 5001), NatA4(ip, 5002)};
    QVUDP4Verdict v{};
    ASSERT_EQ(1, qvUDP4NatVerdict(obs, 4, 3478, 4478, 5020, &v));
    EXPECT_EQ(3u, v.type);
    EXPECT_NE(1u, v.rute);
    EXPECT_EQ(Ip(ip), v.mainIp);
}

// The n-th allocation of a periodic NAT as the lab's NAT makes it: runs of
// `period` ports from 2048, block starts `count` and `count2` periods apart
// in turn.
uint16_t Periodic(uint32_t period, uint32_t count, uint32_t count2, uint32_t n)
{
    const uint32_t pair = period * (count + count2);
    const uint32_t block = n / period;
    const uint32_t start = pair * (block / 2) + (block % 2) * period * count;
    return static_cast<uint16_t>(2048 + start + n % period);
}

// Feeds ports in batches of 8 the way the probe collects them; the first
// answer other than "collect".
uint32_t Analyse(const std::vector<uint16_t>& all, QVUDP4PortPattern* pOut, uint32_t* pUsed)
{
    for (uint32_t n = 8; n <= all.size() && n <= 128; n += 8) {
        std::vector<uint16_t> v(all.begin(), all.begin() + n);
        std::sort(v.begin(), v.end());
        const uint32_t r = qvUDP4PortPattern(v.data(), n, n >= 128, pOut);
        if (r != QV_PORTPAT_COLLECT) {
            *pUsed = n;
            if (r == QV_PORTPAT_SEQUENTIAL)
                return qvUDP4PortSequential(v.data(), n, pOut) ? QV_PORTPAT_FOUND : r;
            return r;
        }
    }
    *pUsed = 0;
    return QV_PORTPAT_COLLECT;
}

TEST(qvSockUDP4Nat, PeriodicPatterns)
{
    struct Case {
        uint32_t period, count, count2, first;
        QVUDP4PortPattern want;
    } cases[] = {
        {31, 3, 5, 36, {31, 8, 2}},
        {31, 4, 4, 0, {31, 4, 1}},
        {62, 2, 2, 70, {62, 2, 1}},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> ports;
        for (uint32_t n = 0; n < 128; ++n)
            ports.push_back(Periodic(c.period, c.count, c.count2, c.first + n));
        QVUDP4PortPattern got{};
        uint32_t used = 0;
        ASSERT_EQ(QV_PORTPAT_FOUND, Analyse(ports, &got, &used)) << c.period << "/" << c.count;
        EXPECT_EQ(c.want.period, got.period);
        EXPECT_EQ(c.want.count, got.count);
        EXPECT_EQ(c.want.mult, got.mult);
        EXPECT_LT(used, 128u); // found before the table is full
    }
}

TEST(qvSockUDP4Nat, ConsecutivePortsAreSequential)
{
    std::vector<uint16_t> ports;
    for (uint16_t p = 40000; p < 40128; ++p)
        ports.push_back(p);
    QVUDP4PortPattern got{};
    uint32_t used = 0;
    ASSERT_EQ(QV_PORTPAT_FOUND, Analyse(ports, &got, &used));
    EXPECT_EQ(128u, used);
    EXPECT_EQ(1u, got.period);
    EXPECT_EQ(16u, got.count);
    EXPECT_EQ(1u, got.mult);
}

TEST(qvSockUDP4Nat, PatternsThatFail)
{
    QVUDP4PortPattern got{};
    // Two gaps whose ends fit no period: the sequential test, whose runs are
    // too short.
    const uint16_t noPeriod[] = {3000, 3001, 3002, 3100, 3101, 3200, 3201, 3202};
    EXPECT_EQ(QV_PORTPAT_SEQUENTIAL, qvUDP4PortPattern(noPeriod, 8, 0, &got));
    EXPECT_EQ(0, qvUDP4PortSequential(noPeriod, 8, &got));
    // One huge gap whose end is a multiple of 31 from 2048: start again.
    const uint16_t huge[] = {2048, 2049, 2050, 2051, 2052, 2053, 2054, 2048 + 31 * 1100};
    EXPECT_EQ(QV_PORTPAT_RETRY, qvUDP4PortPattern(huge, 8, 0, &got));
    // Two gaps on the period but one of them huge: start again.
    const uint16_t hugeTwo[] = {
        2048, 2049, 2050, 2048 + 93, 2048 + 94, 2048 + 31 * 1100, 2048 + 31 * 1100 + 1};
    EXPECT_EQ(QV_PORTPAT_RETRY, qvUDP4PortPattern(hugeTwo, 7, 0, &got));
    // A long run but too little in total.
    std::vector<uint16_t> shortRuns;
    for (uint16_t p = 0; p < 40; ++p)
        shortRuns.push_back(static_cast<uint16_t>(10000 + p));
    for (uint16_t p = 0; p < 40; ++p)
        shortRuns.push_back(static_cast<uint16_t>(20000 + p * 2));
    EXPECT_EQ(0, qvUDP4PortSequential(shortRuns.data(), 80, &got));
}

} // namespace
