// Connect-address prediction on a clock the test moves.
#include "qvSockUDP4Hole.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

QVNetAddr4 A4(const char* ip, uint16_t port, uint16_t extra = 0)
{
    QVNetAddr4 a{};
    inet_pton(AF_INET, ip, &a.ip);
    a.port = port;
    a.extra = extra;
    return a;
}

struct Predictor {
    QVUDP4PredictIn in{};
    QVUDP4HolePredict pred{};
    QVNetAddr4 seen[7]{};
    Predictor(uint32_t uType, uint32_t uRute)
    {
        in.nat.type = uType;
        in.nat.rute = uRute;
        in.nat.sameIp = A4("198.51.100.7", 0).ip;
        in.nat.data[0] = 40000;
        in.nat.data[1] = 30;
        in.pub = A4("198.51.100.7", 50000);
        in.server = A4("203.0.113.10", 5000);
        in.peer = A4("192.0.2.9", 6000);
        in.pSeen = seen;
        in.seenCount = 7;
    }
    std::vector<QVNetAddr4> At(uint32_t uNow, uint32_t uMax = 3)
    {
        in.now = uNow;
        QVNetAddr4 out[8]{};
        const uint32_t n = qvUDP4PredictCnnt(in, &pred, out, uMax);
        return std::vector<QVNetAddr4>(out, out + n);
    }
};

TEST(qvSockUDP4Hole, FollowPortWrapsAndSkipsTheLowPorts)
{
    EXPECT_EQ(51000, qvUDP4FollowPort(50000, 5000, 6000));
    EXPECT_EQ(49000, qvUDP4FollowPort(50000, 6000, 5000));
    // 1000 - 2000 wraps to 64536; 1500 - 1000 is 500, below 1024.
    EXPECT_EQ(64536, qvUDP4FollowPort(1000, 3000, 1000));
    EXPECT_EQ(1524, qvUDP4FollowPort(1500, 2000, 1000));
}

TEST(qvSockUDP4Hole, PredictionByVerdict)
{
    struct Case {
        uint32_t type, rute;
        uint16_t port, range; // of the first entry
        size_t count;
    };
    const Case cases[] = {
        {QV_NAT_PUBLIC, 0, 50000, 0, 1},     {QV_NAT_CONE | QV_NAT_FULL_CONE, 0, 50000, 0, 1},
        {QV_NAT_SYMMETRIC, 3, 51000, 1, 1},  // follows the peer's port
        {QV_NAT_SYMMETRIC, 1, 40001, 20, 1}, // offset 1 above the last port
        {QV_NAT_SYMMETRIC, 4, 40001, 20, 2}, // and the second sequence
        {QV_NAT_SYMMETRIC, 5, 50000, 1, 1},  // spray: the public address
        {QV_NAT_SYMMETRIC, 2, 40000, 30, 1}, // random: the step as range
        {QV_NAT_SYMMETRIC, 0, 40000, 30, 1},
    };
    for (const Case& k : cases) {
        Predictor p(k.type, k.rute);
        if (k.rute == 4)
            p.in.nat.data[1] = 45000; // the second sequence's last port
        const std::vector<QVNetAddr4> out = p.At(100);
        ASSERT_EQ(k.count, out.size()) << k.type << "/" << k.rute;
        EXPECT_EQ(k.port, out[0].port) << k.type << "/" << k.rute;
        EXPECT_EQ(k.range, out[0].extra) << k.type << "/" << k.rute;
        EXPECT_EQ(p.in.pub.ip, out[0].ip);
        if (k.rute == 4) {
            EXPECT_EQ(45001, out[1].port);
            EXPECT_EQ(20, out[1].extra);
        }
    }
}

TEST(qvSockUDP4Hole, SequentialPredictionMovesUpTenEveryThreeSeconds)
{
    Predictor p(QV_NAT_SYMMETRIC, 1);
    uint16_t expect = 40001;
    for (uint32_t t = 100; t < 112; ++t) {
        const std::vector<QVNetAddr4> out = p.At(t);
        ASSERT_EQ(1u, out.size());
        // Retries every second: the port moves at 103, 106, 109.
        if (t > 100 && (t - 100) % 3 == 0)
            expect = static_cast<uint16_t>(expect + 10);
        EXPECT_EQ(expect, out[0].port) << "t=" << t;
        EXPECT_EQ(QV_UDP4_PREDICT_RANGE, out[0].extra);
    }
    // A switch to another pattern and back starts again at offset 1.
    p.in.nat.rute = 2;
    p.At(200);
    p.in.nat.rute = 1;
    EXPECT_EQ(40001, p.At(201)[0].port);
    // Spray mode stays marked whatever the verdict says.
    p.pred.rute = 5;
    p.in.nat.type = QV_NAT_CONE;
    p.At(202);
    EXPECT_EQ(5u, p.pred.rute);
}

TEST(qvSockUDP4Hole, SeveralPublicIpsAddTheHelpersOtherAddresses)
{
    Predictor p(QV_NAT_SYMMETRIC | QV_NAT_MULTI_IP, 3);
    p.seen[0] = A4("198.51.100.7", 50010); // the first entry's IP: skipped
    p.seen[1] = A4("198.51.100.8", 50011);
    p.seen[3] = A4("198.51.100.8", 50011); // listed already
    p.seen[4] = A4("198.51.100.9", 50012);
    p.seen[5] = A4("198.51.100.10", 50013); // no room left
    const std::vector<QVNetAddr4> out = p.At(1);
    ASSERT_EQ(3u, out.size());
    EXPECT_TRUE(qvAddr4Equal(out[1], p.seen[1]));
    EXPECT_TRUE(qvAddr4Equal(out[2], p.seen[4]));
    EXPECT_EQ(1u, p.At(2, 1).size());
}

} // namespace
