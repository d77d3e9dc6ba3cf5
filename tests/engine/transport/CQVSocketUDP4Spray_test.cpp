// Spray punching in the UDP over IPv4 driver, on loopback addresses with a
// hand-moved clock: the spray sockets follow the verdict the server hands
// out, and are closed again by another verdict or by disabling.
#include "UDP4TestKit.h"

#include <gtest/gtest.h>

#include "qvSockUDP4Spray.h"

#include <array>
#include <cstdio>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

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

// An external proxy message from the server (the peers' helper) with the
// spray fields.
std::vector<uint8_t> ExtPxy(uint8_t ucKind, const QVNetAddr4& requester, const QVNetAddr4& dst,
                            uint32_t uReqType, uint32_t uDstType, std::array<uint8_t, 4> spray)
{
    QVUDP4ExtPxy m{};
    m.kind = ucKind;
    m.full = 1;
    m.flags = QV_UDP4_EXTPXY_SPRAY;
    m.pub = requester;
    m.dst = dst;
    m.cnnt[0] = requester;
    m.aim[0] = ucKind == QV_UDP4_EXT_PXY_REQ_DOWN ? dst : dst;
    m.reqType = uReqType;
    m.reqRute = (uReqType & 0xFF) == 3 ? 5 : 0;
    m.reqKeep = 30;
    m.dstType = uDstType;
    m.dstKeep = 30;
    for (int i = 0; i < 4; ++i)
        m.spray[i] = spray[i];
    std::vector<uint8_t> v(QV_UDP4_EXT_PXY_SIZE);
    v.resize(qvUDP4ExtPxyWrite(m, v.data()));
    return v;
}

// The host's ephemeral port range (where the system picks the ports of
// sockets bound to port 0), or Linux's default when it cannot be read.
std::pair<uint32_t, uint32_t> EphemeralPorts()
{
    std::pair<uint32_t, uint32_t> range{32768, 60999};
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned lo = 0, hi = 0;
        if (fscanf(f, "%u %u", &lo, &hi) == 2)
            range = {lo, hi};
        fclose(f);
    }
    return range;
}

const QVUDP4ExtPxy* FindExtPxy(const std::vector<Datagram>& in, uint8_t ucKind, QVUDP4ExtPxy* pOut)
{
    for (const Datagram& d : in) {
        if (d.bytes.size() > 1 && d.bytes[1] == ucKind &&
            qvUDP4ExtPxyRead(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), pOut))
            return pOut;
    }
    return nullptr;
}

TEST_F(SprayFixture, ConeSideSpraysEverySlotOnceAPassAndTakesTheFirstAnswer)
{
    Reply(QVUDP4Nat{2, 30, 0, 0, {0, 0, 0}});
    const QVNetAddr4 pub = c.View().pub;
    ASSERT_NE(0u, pub.ip);
    // The symmetric peer on a public address; a socket at the first port
    // of slot 0 and one at the first port of slot 1 (period 250, 2 slots,
    // budget 120: step 60000), and one a step further in slot 0.
    // The spray reaches every predicted port of the peer's address, held
    // by this case or not: the values keep them all out of the ephemeral
    // range, where other tests' sockets get their ports. The fixed ports
    // stay below it and below qvTestFreePort's block too.
    constexpr uint8_t kPeriod = 250, kCount = 2, kBudget = 120;
    constexpr uint16_t kPeerPort = 11060;
    const auto [ephLo, ephHi] = EphemeralPorts();
    std::vector<uint32_t> ports{kPeerPort};
    for (uint32_t s = 0; s < kCount; ++s) {
        for (uint32_t pass = 0; pass < 2; ++pass) {
            for (uint16_t port : qvUDP4SprayPassPorts(kPeriod, kBudget, kCount, s, pass))
                ports.push_back(port);
        }
    }
    for (uint32_t port : ports)
        ASSERT_TRUE(port < ephLo || port > ephHi) << port << " in " << ephLo << "-" << ephHi;
    RawSock peerMain("127.0.1.60", kPeerPort);
    RawSock slot0("127.0.1.60", 2048 + 125);
    RawSock slot1("127.0.1.60", 2048 + 250 + 125);
    RawSock slot0b("127.0.1.60", 2048 + 125 + 60000);
    ASSERT_TRUE(peerMain.Ok() && slot0.Ok() && slot1.Ok() && slot0b.Ok());
    srv.SendTo(c.Local(),
               ExtPxy(QV_UDP4_EXT_PXY_REQ_DOWN, peerMain.Addr(), pub, 3, 0,
                      {0, kPeriod, kCount, kBudget}));
    c.Pump();
    QVUDP4ExtPxy reply{};
    ASSERT_NE(nullptr, FindExtPxy(srv.Drain(100), QV_UDP4_EXT_PXY_REPLY_UP, &reply));
    EXPECT_EQ(QV_SPRAY_SPRAYING, reply.spray[0]); // a new round
    EXPECT_TRUE(reply.flags & QV_UDP4_EXTPXY_SPRAY);

    // Pass 0: two steps, one per slot, each to every predicted port once.
    for (int i = 0; i < 2; ++i)
        c.driv.MsgProc(4, 0, 0);
    for (RawSock* r : {&slot0, &slot1, &slot0b}) {
        const std::vector<Datagram> got = r->Drain(100);
        ASSERT_EQ(1u, got.size()) << r->Addr().port;
        EXPECT_EQ(QV_UDP4_EXT_CNNT_REQUEST, got[0].bytes[1]);
        EXPECT_TRUE(qvAddr4Equal(r->Addr(), qvAddr4Read(got[0].bytes.data() + 4)));
        EXPECT_TRUE(qvAddr4Equal(pub, qvAddr4Read(got[0].bytes.data() + 12)));
        EXPECT_TRUE(qvAddr4Equal(peerMain.Addr(), qvAddr4Read(got[0].bytes.data() + 20)));
    }
    QVUDP4HoleSpray hs{};
    uint32_t uFlags = 0, uMark = 0;
    ASSERT_TRUE(c.driv.GetHoleSpray(peerMain.Addr(), &hs, &uFlags, &uMark));
    EXPECT_TRUE(qvUDP4SprayOn(uMark));
    EXPECT_EQ(1u, hs.passes);
    EXPECT_EQ(QV_SPRAY_SPRAYING, hs.state);

    // An answer from a port no pass step sprayed is not taken; one from a
    // sprayed port reaches the hole and ends the spray.
    RawSock stray("127.0.1.60", 2048 + 126);
    ASSERT_TRUE(stray.Ok());
    // 0x94: 4 this node as seen, 12 its public address, 20 the peer's main
    // address, 28 the peer's local address.
    std::vector<uint8_t> rep(QV_UDP4_EXT_CNNT_SIZE);
    const QVNetAddr4 a4[4] = {pub, pub, peerMain.Addr(), QVNetAddr4{}};
    qvUDP4AddrsWrite(rep.data(), QV_UDP4_EXT_CNNT_REPLY, 0, a4, 4);
    stray.SendTo(c.Local(), rep);
    c.Pump();
    EXPECT_TRUE(c.proc.connects.empty());
    slot1.SendTo(c.Local(), rep);
    c.Pump();
    ASSERT_EQ(1u, c.proc.connects.size());
    EXPECT_TRUE(qvAddr4Equal(peerMain.Addr(), c.proc.connects[0].first));
    ASSERT_TRUE(c.driv.GetHoleSpray(peerMain.Addr(), &hs, &uFlags, &uMark));
    EXPECT_EQ(QV_SPRAY_DONE, hs.state);
    // Done: the next tick sends nothing more.
    c.driv.MsgProc(4, 0, 0);
    EXPECT_TRUE(slot0.Drain(50).empty());
    // A later answer from another sprayed port does not move the hole.
    slot0.SendTo(c.Local(), rep);
    c.Pump();
    EXPECT_EQ(1u, c.proc.connects.size());
}

TEST_F(SprayFixture, SymmetricSideBurstsAndBindsTheHoleToTheSocketThatIsAnswered)
{
    const uint32_t ip = srv.Addr().ip;
    Reply(QVUDP4Nat{3, 30, 5, ip, {31, 8, 2}});
    ASSERT_EQ(1u, Spray().active);
    const QVNetAddr4 pub = c.View().pub;
    // A port-restricted cone's main address, below the ephemeral range and
    // qvTestFreePort's block (another test's socket may hold a port there).
    RawSock peer("127.0.1.61", 11061);
    ASSERT_TRUE(peer.Ok());

    // The first packet to the peer asks the helper for an introduction.
    uint8_t pkt[64 + 40] = {};
    QVDrivBuf buf{pkt, 64, sizeof(pkt), 40, 0};
    pkt[64 + 1] = 0x05;
    const QVNetAddr dst = qvAddr4ToAddr(peer.Addr());
    const QVNetAddr relay = qvAddr4ToAddr(srv.Addr());
    c.driv.Send(&dst, &buf, &relay, 0);
    c.Pump();
    QVUDP4ExtPxy req{};
    ASSERT_NE(nullptr, FindExtPxy(srv.Drain(100), QV_UDP4_EXT_PXY_REQ_UP, &req));
    peer.Drain(50);
    // The reply says a cone without full cone: the hole enters spray mode
    // and asks again at once, now with the spray fields.
    srv.SendTo(c.Local(), ExtPxy(QV_UDP4_EXT_PXY_REPLY_DOWN, pub, peer.Addr(), 3, 2, {0, 0, 0, 0}));
    c.Pump();
    ASSERT_NE(nullptr, FindExtPxy(srv.Drain(100), QV_UDP4_EXT_PXY_REQ_UP, &req));
    EXPECT_TRUE(req.flags & QV_UDP4_EXTPXY_SPRAY);
    EXPECT_EQ((std::array<uint8_t, 4>{0, 31, 8, 4}),
              (std::array<uint8_t, 4>{req.spray[0], req.spray[1], req.spray[2], req.spray[3]}));

    // The peer sprays too (state 1): the first burst goes out at once, 16
    // requests from 16 spray sockets, and 16 more at each tick.
    srv.SendTo(c.Local(),
               ExtPxy(QV_UDP4_EXT_PXY_REPLY_DOWN, pub, peer.Addr(), 3, 2, {1, 31, 8, 4}));
    c.Pump();
    const uint16_t mainPort = c.Local().port;
    auto countFrom = [mainPort](const std::vector<Datagram>& v, std::set<uint16_t>* pPorts) {
        for (const Datagram& d : v) {
            if (d.bytes[1] == QV_UDP4_EXT_CNNT_REQUEST && d.from.port != mainPort)
                pPorts->insert(d.from.port);
        }
    };
    std::set<uint16_t> ports;
    countFrom(peer.Drain(100), &ports);
    EXPECT_EQ(16u, ports.size());
    c.driv.MsgProc(4, 0, 0);
    countFrom(peer.Drain(100), &ports);
    EXPECT_EQ(32u, ports.size());
    EXPECT_EQ(0u, Spray().used);

    // The peer's request reaches spray socket 20 (not in the select loop:
    // found by polling); its reply leaves through it and binds the hole.
    const uint16_t port20 = *std::next(ports.begin(), 20);
    QVNetAddr4 a4[4] = {QVNetAddr4{pub.ip, port20, 0}, peer.Addr(), pub, peer.Addr()};
    std::vector<uint8_t> r93(QV_UDP4_EXT_CNNT_SIZE);
    qvUDP4AddrsWrite(r93.data(), QV_UDP4_EXT_CNNT_REQUEST, 0, a4, 4);
    peer.SendTo(QVNetAddr4{pub.ip, port20, 0}, r93);
    c.driv.MsgProc(4, 0, 0);
    // In the same step the hole's burst asks the peer through that socket.
    std::vector<Datagram> got = peer.Drain(100);
    size_t nReply = 0;
    bool bAsked = false;
    for (const Datagram& d : got) {
        if (d.bytes[1] == QV_UDP4_EXT_CNNT_REPLY) {
            ++nReply;
            EXPECT_EQ(port20, d.from.port);
        }
        bAsked |= d.bytes[1] == QV_UDP4_EXT_CNNT_REQUEST && d.from.port == port20;
    }
    EXPECT_EQ(1u, nReply);
    EXPECT_TRUE(bAsked);
    EXPECT_EQ(1u, Spray().used);
    size_t nSel = 0;
    for (const ManualProc::Sel& sel : c.proc.sels)
        nSel += sel.param == 2 ? 1 : 0;
    EXPECT_EQ(1u, nSel); // the bound socket is read by the select loop

    // The peer answers: reached, and the transport leaves through the bound
    // spray socket with the data header.
    const QVNetAddr4 b4[4] = {QVNetAddr4{pub.ip, port20, 0}, pub, peer.Addr(), QVNetAddr4{}};
    std::vector<uint8_t> r94(QV_UDP4_EXT_CNNT_SIZE);
    qvUDP4AddrsWrite(r94.data(), QV_UDP4_EXT_CNNT_REPLY, 0, b4, 4);
    peer.SendTo(QVNetAddr4{pub.ip, port20, 0}, r94);
    c.Pump();
    ASSERT_FALSE(c.proc.connects.empty());
    QVDrivBuf buf2{pkt, 64, sizeof(pkt), 40, 0};
    EXPECT_EQ(40, c.driv.Send(&dst, &buf2, &relay, 0));
    got = peer.Drain(100);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(port20, got.back().from.port);
    EXPECT_EQ(QV_UDP4_DATA, got.back().bytes[1]);
    EXPECT_EQ(12u + 40u, got.back().bytes.size());
}

TEST_F(SprayFixture, AConeVerdictNeverOpensSpraySockets)
{
    Reply(QVUDP4Nat{2, 30, 5, srv.Addr().ip, {31, 8, 2}});
    EXPECT_EQ(0u, Spray().active);
}

} // namespace
