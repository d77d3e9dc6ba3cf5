// The port-pattern probe of a client behind a symmetric NAT: the server,
// played by a raw socket, answers each probe socket's external loop request
// with the public port a NAT of the chosen pattern would have given it.
#include "UDP4TestKit.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using namespace udp4kit;

struct ProbeFixture : testing::Test {
    Node c;
    RawSock srv{"127.0.1.1"};
    QVNetAddr4 pub{};

    // Starts the client; the server's reply says symmetric with random ports.
    void StartSymmetric()
    {
        const QVNetAddr4 main = srv.Addr();
        ASSERT_TRUE(c.Start(0, "127.0.0.21", 0, &main));
        c.Pump();
        for (const Datagram& d : srv.Drain()) {
            if (d.bytes[1] != QV_UDP4_LOOP_REQUEST)
                continue;
            QVUDP4Loop r{};
            r.kind = QV_UDP4_LOOP_REPLY;
            r.seen = d.from;
            r.nat = QVUDP4Nat{3, 30, 2, d.from.ip, {40000, 10, 0}};
            srv.SendTo(d.from, LoopBytes(r));
        }
        c.Pump();
        pub = c.View().pub;
        ASSERT_EQ(uint32_t(1), c.View().probeState);
    }
    // Runs probe steps; each new probe socket gets the next port of fnPort
    // (by the order in which the server first hears it). Stops when the probe
    // ends. The number of probe sockets heard.
    uint32_t Run(const std::function<uint16_t(uint32_t)>& fnPort, uint32_t* pFirstLocal = nullptr)
    {
        std::map<uint16_t, uint16_t> assigned;
        for (int i = 0; i < 3000 && c.View().probeState == 1; ++i) {
            c.driv.MsgProc(4, 0, 0);
            bool bHeard = false;
            for (const Datagram& d : srv.Drain()) {
                if (d.bytes[1] != QV_UDP4_EXT_LOOP_REQUEST)
                    continue;
                bHeard = true;
                EXPECT_TRUE(qvAddr4Equal(qvAddr4Read(d.bytes.data() + 4), pub));
                auto it = assigned.find(d.from.port);
                if (it == assigned.end()) {
                    if (assigned.empty() && pFirstLocal != nullptr)
                        *pFirstLocal = d.from.port;
                    const uint32_t n = static_cast<uint32_t>(assigned.size());
                    it = assigned.emplace(d.from.port, fnPort(n)).first;
                }
                uint8_t rep[12];
                qvUDP4AddrMsgWrite(rep, QV_UDP4_EXT_LOOP_REPLY, 0,
                                   QVNetAddr4{pub.ip, it->second, 0});
                srv.SendTo(d.from, rep, sizeof(rep));
            }
            if (!bHeard)
                c.Second(); // the first batch waits 2 s after a (re)start
        }
        return static_cast<uint32_t>(assigned.size());
    }
};

uint16_t Periodic(uint32_t period, uint32_t count, uint32_t count2, uint32_t n)
{
    const uint32_t pair = period * (count + count2);
    const uint32_t block = n / period;
    return static_cast<uint16_t>(2048 + pair * (block / 2) + (block % 2) * period * count +
                                 n % period);
}

TEST_F(ProbeFixture, PeriodicNatBecomesPatternFive)
{
    StartSymmetric();
    uint32_t uFirst = 0;
    const uint32_t n = Run([](uint32_t k) { return Periodic(31, 3, 5, k); }, &uFirst);
    // Probe sockets start just above the main port (or 8190 below a high one).
    const uint32_t uLocal = c.Local().port;
    const uint32_t uBase = uLocal > 57341 ? uLocal - 8190 : uLocal + 2;
    EXPECT_GE(uFirst, uBase); // a port in use is passed over
    EXPECT_LT(uFirst, uBase + 64);
    EXPECT_EQ(64u, n);
    const auto v = c.View();
    EXPECT_EQ(2u, v.probeState);
    EXPECT_EQ(5u, v.nat.rute);
    EXPECT_EQ(31u, v.nat.data[0]);
    EXPECT_EQ(8u, v.nat.data[1]);
    EXPECT_EQ(2u, v.nat.data[2]);
    EXPECT_EQ(pub.ip, v.nat.sameIp);
    EXPECT_EQ(1u, v.reportPending);
    // The port-pattern record: 64 ports ascending, probed through the server.
    const std::vector<uint8_t>* pRec = nullptr;
    for (const auto& st : c.stats) {
        if (st.first == 5)
            pRec = &st.second;
    }
    ASSERT_NE(nullptr, pRec);
    ASSERT_EQ(20u + 2u * 64u, pRec->size());
    EXPECT_EQ(64, qvGetU16(pRec->data() + 2));
    EXPECT_TRUE(qvAddr4Equal(qvAddr4Read(pRec->data() + 4), srv.Addr()));
    EXPECT_TRUE(qvAddr4Equal(qvAddr4Read(pRec->data() + 12), pub));
    EXPECT_EQ(2048, qvGetU16(pRec->data() + 20));
    for (uint32_t i = 1; i < 64; ++i)
        EXPECT_LT(qvGetU16(pRec->data() + 18 + 2 * i), qvGetU16(pRec->data() + 20 + 2 * i));
    // A pending report rides on the next loop request.
    srv.Drain();
    c.Second();
    bool bReported = false;
    for (const Datagram& d : srv.Drain()) {
        if (d.bytes[1] == QV_UDP4_LOOP_REQUEST && (d.bytes[2] & 1) && d.bytes[47] == 5)
            bReported = qvGetU32(d.bytes.data() + 52) == (2u << 16 | 8u << 8 | 31u);
    }
    EXPECT_TRUE(bReported);
}

TEST_F(ProbeFixture, ConsecutivePortsGivePeriodOne)
{
    StartSymmetric();
    EXPECT_EQ(128u, Run([](uint32_t k) { return static_cast<uint16_t>(30000 + k); }));
    const auto v = c.View();
    EXPECT_EQ(2u, v.probeState);
    EXPECT_EQ(5u, v.nat.rute);
    EXPECT_EQ(1u, v.nat.data[0]);
    EXPECT_EQ(16u, v.nat.data[1]);
    EXPECT_EQ(1u, v.nat.data[2]);
}

TEST_F(ProbeFixture, FailsAfterOneRetry)
{
    StartSymmetric();
    // Every batch ends with a huge jump onto the 31-port grid: start again,
    // then give up.
    const uint32_t n = Run(
        [](uint32_t k) { return static_cast<uint16_t>(k % 8 == 7 ? 2048 + 31 * 1100 : 2048 + k); });
    EXPECT_EQ(16u, n);
    const auto v = c.View();
    EXPECT_EQ(3u, v.probeState);
    EXPECT_EQ(2u, v.nat.rute); // unchanged
    size_t nRecords = 0;
    for (const auto& st : c.stats) {
        if (st.first != 5)
            continue;
        ++nRecords;
        EXPECT_EQ(20u + 2u * 8u, st.second.size());
    }
    EXPECT_EQ(1u, nRecords);
}

TEST_F(ProbeFixture, SilentHelperFailsTheBatchAfterTenSeconds)
{
    StartSymmetric();
    for (int t = 0; t < 10; ++t) { // steps at 0 to 9 s: still waiting for answers
        c.driv.MsgProc(4, 0, 0);
        c.Second();
    }
    EXPECT_EQ(1u, c.View().probeState);
    c.driv.MsgProc(4, 0, 0); // 10 s
    EXPECT_EQ(3u, c.View().probeState);
}

} // namespace
