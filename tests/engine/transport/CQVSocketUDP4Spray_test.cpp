// Spray punching in the UDP over IPv4 driver, on loopback addresses with a
// hand-moved clock: the spray sockets follow the verdict the server hands
// out, and are closed again by another verdict or by disabling.
#include "UDP4TestKit.h"

#include <gtest/gtest.h>

namespace {

using namespace udp4kit;

struct SprayFixture : testing::Test {
    Node c;
    RawSock srv{"127.0.1.1"};

    void SetUp() override
    {
        const QVNetAddr4 main = srv.Addr();
        ASSERT_TRUE(c.Start(0, "127.0.0.31", 0, &main));
        c.Pump();
    }
    // Answers the client's next loop request with this verdict (the clock
    // moves on until one comes).
    void Reply(const QVUDP4Nat& nat)
    {
        for (int i = 0; i < 80; ++i) {
            for (const Datagram& d : srv.Drain(0)) {
                if (d.bytes[1] != QV_UDP4_LOOP_REQUEST)
                    continue;
                QVUDP4Loop r{};
                r.kind = QV_UDP4_LOOP_REPLY;
                r.seen = QVNetAddr4{d.from.ip, static_cast<uint16_t>(d.from.port), 0};
                r.nat = nat;
                srv.SendTo(d.from, LoopBytes(r));
                c.Pump();
                return;
            }
            c.Second();
        }
        ADD_FAILURE() << "no loop request";
    }
    CQVSocketUDP4::SprayView Spray()
    {
        CQVSocketUDP4::SprayView v{};
        c.driv.GetSprayView(&v);
        return v;
    }
};

TEST_F(SprayFixture, PatternFiveFromTheServerOpensTheSprayAndOtherVerdictsCloseIt)
{
    const uint32_t ip = srv.Addr().ip;
    Reply(QVUDP4Nat{3, 30, 5, ip, {31, 8, 2}});
    ASSERT_EQ(5u, c.View().nat.rute);
    CQVSocketUDP4::SprayView v = Spray();
    EXPECT_EQ(1u, v.active);
    EXPECT_EQ(288u, v.count);
    EXPECT_EQ(4u, v.budget);
    EXPECT_EQ(0u, v.used);
    // No spray socket is in the select loop while no hole uses it.
    for (const ManualProc::Sel& s : c.proc.sels)
        EXPECT_NE(2u, s.param);

    // The server's verdict changes to random ports: the spray closes.
    Reply(QVUDP4Nat{3, 30, 2, ip, {40000, 10, 0}});
    EXPECT_EQ(0u, Spray().active);
    EXPECT_EQ(0u, Spray().count);

    // Back to pattern 5 with a period too long for 384 sockets: none.
    Reply(QVUDP4Nat{3, 30, 5, ip, {200, 2, 1}});
    EXPECT_EQ(5u, c.View().nat.rute);
    EXPECT_EQ(0u, Spray().active);

    Reply(QVUDP4Nat{3, 30, 5, ip, {1, 16, 1}});
    EXPECT_EQ(1u, Spray().active);
    EXPECT_EQ(252u, Spray().budget);
    c.driv.Enable(QV_ADDRTYPE_UDP4, 0);
    EXPECT_EQ(0u, Spray().active);
    EXPECT_EQ(0u, Spray().count);
}

TEST_F(SprayFixture, AConeVerdictNeverOpensSpraySockets)
{
    Reply(QVUDP4Nat{2, 30, 5, srv.Addr().ip, {31, 8, 2}});
    EXPECT_EQ(0u, Spray().active);
}

} // namespace
