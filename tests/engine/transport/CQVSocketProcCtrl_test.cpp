// The connection manager's receive routing, send path and connection control
// messages on each side, over fake drivers on a hand-driven clock.
#include <gtest/gtest.h>

#include "QVProcFixture.h"

namespace {

using CQVSocketProcCtrl = QVProcFixture;

const QVNetAddr kPeer = qvV4(198, 51, 100, 77, 6000);
const QVNetAddr kRelay = qvV4(203, 0, 113, 50, 9000);

std::vector<uint8_t> Prefixed(const QVNetAddr& sender, std::vector<uint8_t> inner)
{
    std::vector<uint8_t> out(QV_RELAY_PREFIX_SIZE);
    qvRelayPrefixWrite(&sender, out.data(), QV_RELAY_PREFIX_SIZE);
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

std::vector<uint8_t> Data(uint8_t b = 1)
{
    return {0, 5, 0, 0, 0, 0, 0, 0, b, b};
}

// The peer's 'C' answering a 'B' this side sent to `from` over uType.
QVCtrlMsg ReplyC(const QVNetAddr& peer, const QVNetAddr& seen, const QVNetAddr& from,
                 uint8_t flags = 0)
{
    QVCtrlMsg c = QVProcFixture::Msg(SOCK_ACT_CnntReply, seen, peer);
    c.flags = QV_CTRL_SRC_TUNNEL | QV_CTRL_DST_TUNNEL | flags;
    c.srcTunnel = seen;
    c.dstTunnel = from;
    return c;
}

// A peer record trying type 0 ('D' and 'B' sent) with the main connection
// up over type 0.
struct CtrlReady : QVProcFixture {
    uint32_t h = 0;
    QVNetAddr local{};
    void SetUp() override
    {
        QVProcFixture::SetUp();
        Start();
        MainUp(server4);
        h = proc.PeerAlloc(&kPeer, 0x10001);
        Pump();
        local = View(h).seen;
        ASSERT_EQ(View(h).trying, 0u);
        ClearSent();
    }
};

// ---- receive routing ----

TEST_F(CtrlReady, DatagramsAreRoutedByTheirTypeByte)
{
    struct Case {
        const char* name;
        QVNetAddr from;
        std::vector<uint8_t> bytes;
        bool toSocket;
    };
    const QVNetAddr other = qvV4(198, 51, 100, 99, 1);
    std::vector<uint8_t> shortPrefix = Prefixed(kPeer, {});
    shortPrefix.resize(20);
    const Case cases[] = {
        {"transport packet", kPeer, Data(), true},
        {"driver type 0x80", kPeer, {0, 0x80, 0, 0, 1, 2}, false},
        {"driver type 0xFF", kPeer, {0, 0xFF, 0, 0}, false},
        {"one byte", kPeer, {0}, false},
        {"relayed packet", kRelay, Prefixed(kPeer, Data()), true},
        {"relayed driver type", kRelay, Prefixed(kPeer, {0, 0x81, 0, 0}), false},
        {"short prefix", kRelay, shortPrefix, false},
        {"prefix in a prefix", kRelay, Prefixed(other, Prefixed(kPeer, Data())), false},
        {"manager type, no action", kPeer, {0, 0x4A, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.m_data.clear();
        Deliver(0, c.from, c.bytes);
        Pump();
        if (!c.toSocket) {
            EXPECT_TRUE(sink.m_data.empty());
            continue;
        }
        ASSERT_EQ(sink.m_data.size(), 1u);
        EXPECT_TRUE(qvAddrEqual(&sink.m_data[0].src, &kPeer)); // the prefix names the sender
        EXPECT_EQ(sink.m_data[0].bytes, Data());
        EXPECT_EQ(sink.m_data[0].sockId, 0x10001u);
        EXPECT_EQ(sink.m_data[0].lan, 0u);
    }
}

TEST_F(CQVSocketProcCtrl, RelayedBIsHandledAsABFromThePrefixAddress)
{
    Start();
    MainUp(server4);
    ClearSent();
    QVCtrlMsg b = Msg(SOCK_ACT_CnntRequest, kPeer, qvV4(192, 0, 2, 10, 4000));
    Deliver(0, kRelay, Prefixed(kPeer, Bytes(b)));
    Pump();
    std::vector<CQVFakeDriv::Sent> where;
    const auto c = udp4.Ctrl(SOCK_ACT_CnntReply, &where);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&where[0].dst, &kPeer));
    EXPECT_TRUE(qvAddrEqual(&c[0].srcTunnel, &kPeer));
    EXPECT_EQ(where[0].flag, 0u);
    EXPECT_EQ(proc.CacheCount(), 1u);
}

TEST_F(CQVSocketProcCtrl, ArrivalsAreAllowedByTheMainTypeAndTheSelection)
{
    struct Case {
        bool mainUp;
        uint32_t sel;
        uint32_t type;
        bool pass;
    };
    const Case cases[] = {
        {false, 0, 0, false}, {false, 0, 16, true}, {true, 0, 0, true}, {true, 0, 1, true},
        {true, 0, 4, true},   {true, 1, 1, false},  {true, 1, 3, true}, {true, 2, 0, false},
        {true, 2, 5, true},   {true, 2, 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mainUp << " sel=" << c.sel << " type=" << c.type);
        Start();
        if (c.mainUp)
            MainUp(server4);
        const uint32_t h = proc.PeerAlloc(&kPeer, 0x10001);
        ASSERT_EQ(proc.PeerSetSockSel(h, c.sel), 1);
        Pump();
        sink.m_data.clear();
        Deliver(c.type, kPeer, Data());
        EXPECT_EQ(sink.m_data.size(), c.pass ? 1u : 0u);
        proc.Clean();
    }
}

TEST_F(CQVSocketProcCtrl, OverTcpMainOnlyThatTypeArrives)
{
    udp4.m_failEnable[0] = true;
    Start();
    MainUp(server4);
    ASSERT_EQ(MainCur(), 1u);
    for (uint32_t t : {0u, 1u, 2u, 3u}) {
        sink.m_data.clear();
        Deliver(t, kPeer, Data());
        EXPECT_EQ(sink.m_data.size(), t == 1 ? 1u : 0u) << t;
    }
}

TEST_F(CQVSocketProcCtrl, LanArrivalMarksThePeerAndItsPacketsTakeTheLan)
{
    Start();
    const uint32_t h = proc.PeerAlloc(&kPeer, 0x10001);
    Pump();
    Deliver(QV_ADDRTYPE_LAN, kPeer, Data());
    ASSERT_EQ(sink.m_data.size(), 1u);
    EXPECT_EQ(sink.m_data[0].lan, 1u);
    EXPECT_EQ(View(h).lan, 1u);
    const uint8_t pkt[6] = {0, 5, 9};
    EXPECT_EQ(proc.PeerSend(h, pkt, sizeof(pkt)), 1);
    ASSERT_EQ(lan.m_sent.size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&lan.m_sent[0].dst, &kPeer));
    // A LAN peer known to the LAN driver's table gets the flag at its send.
    const QVNetAddr other = qvV4(10, 0, 0, 8, 7000);
    lan.m_lanPeers.push_back(other);
    const uint32_t h2 = proc.PeerAlloc(&other, 0x20001);
    EXPECT_EQ(proc.PeerSend(h2, pkt, sizeof(pkt)), 0);
    EXPECT_EQ(View(h2).lan, 1u);
    EXPECT_EQ(proc.PeerSend(h2, pkt, sizeof(pkt)), 1);
}

TEST_F(CtrlReady, IntervalGateOpensOncePerInterval)
{
    EXPECT_EQ(Deliver(0, kPeer, Data(), 2), 0); // the record was made this second
    Second(2);
    EXPECT_EQ(Deliver(0, kPeer, Data(), 2), 1);
    EXPECT_EQ(Deliver(0, kPeer, Data(), 2), 0);
    Second();
    EXPECT_EQ(Deliver(0, kPeer, Data(), 2), 0);
    Second();
    EXPECT_EQ(Deliver(0, kPeer, Data(), 2), 1);
    EXPECT_EQ(Deliver(0, kPeer, Data(), 0), 0);
}

// ---- connect reply and the send path ----

// The 'C' fixes the type and the tunnel address; a peer that sees this side
// under another address gets packets with the relay prefix, sent to the
// tunnel address.
TEST_F(CtrlReady, ReplyFixesTypeAndTunnelAndThePathCarriesThePrefix)
{
    const QVNetAddr tunnel = qvV4(198, 51, 100, 78, 6001);
    const QVNetAddr seen = qvV4(203, 0, 113, 9, 40001);
    // A 'B' went to the tunnel address (a fast connect answering there).
    QVCtrlMsg a = Msg(SOCK_ACT_CnntTrying, local, kPeer);
    DeliverCtrl(0, tunnel, a);
    ASSERT_EQ(udp4.CountCtrl(SOCK_ACT_CnntRequest), 2u); // main address first, then tunnel
    udp4.m_through = 4;
    DeliverCtrl(0, tunnel, ReplyC(kPeer, seen, local));
    QVSockProcPeerView v = View(h);
    EXPECT_EQ(v.cur, 0u);
    EXPECT_EQ(v.trying, 6u);
    EXPECT_TRUE(qvAddrEqual(&v.tunnel, &tunnel));
    EXPECT_TRUE(qvAddrEqual(&v.seen, &seen));
    EXPECT_EQ(v.waiting, 0u);
    EXPECT_EQ(udp4.m_tunnels, 1);
    EXPECT_TRUE(qvAddrEqual(&udp4.m_seen, &seen));
    ASSERT_EQ(sink.m_connects.size(), 1u);
    EXPECT_EQ(sink.m_connects[0].sockId, 0x10001u);
    EXPECT_EQ(sink.m_connects[0].value, 2u); // the seen address changed
    EXPECT_EQ(sink.Reports(8), 1u);          // the kind became 4

    ClearSent();
    const std::vector<uint8_t> pkt = Data(7);
    EXPECT_EQ(proc.PeerSend(h, pkt.data(), static_cast<uint32_t>(pkt.size())), 1);
    ASSERT_EQ(udp4.m_sent.size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&udp4.m_sent[0].dst, &tunnel));
    EXPECT_EQ(udp4.m_sent[0].flag, 1u);
    EXPECT_EQ(udp4.m_sent[0].bytes, Prefixed(local, pkt));
    EXPECT_GE(udp4.m_headroom, 24u);

    // The same answer again: the seen address stayed, no new kind.
    DeliverCtrl(0, tunnel, ReplyC(kPeer, seen, local));
    ASSERT_EQ(sink.m_connects.size(), 2u);
    EXPECT_EQ(sink.m_connects[1].value, 1u);
    EXPECT_EQ(sink.Reports(8), 1u);
}

TEST_F(CtrlReady, PeerAddrInfoFallsBackToTheRecordAndShowsRelayed)
{
    QVPeerAddrInfo info{};
    EXPECT_EQ(proc.PeerAddrInfo(h, &info), 1); // the trying type's driver
    EXPECT_EQ(info.kind, 0u);
    EXPECT_EQ(qvAddrType(&info.addr1), QV_ADDR_NONE);
    DeliverCtrl(0, kPeer, ReplyC(kPeer, local, local, QV_CTRL_RELAYED));
    ASSERT_EQ(proc.PeerAddrInfo(h, &info), 1);
    EXPECT_EQ(info.kind, 8u); // the driver gives 0 and the peer is relayed
    EXPECT_TRUE(qvAddrEqual(&info.main, &kPeer));
    EXPECT_TRUE(qvAddrEqual(&info.addr1, &local));
    EXPECT_TRUE(qvAddrEqual(&info.addr2, &kPeer));
    udp4.m_through = 5;
    udp4.m_info1 = qvV4(1, 2, 3, 4, 5);
    ASSERT_EQ(proc.PeerAddrInfo(h, &info), 1);
    EXPECT_EQ(info.kind, 5u);
    EXPECT_TRUE(qvAddrEqual(&info.addr1, &udp4.m_info1));
}

// ---- the requester's side ----

TEST_F(CtrlReady, ReplyDownAndTryingStartFastConnects)
{
    const QVNetAddr dstTunnel = qvV4(198, 51, 100, 79, 6002);
    QVCtrlMsg g = Msg(SOCK_ACT_CnntReplyDown, local, kPeer);
    g.hint = 3;
    g.flags = QV_CTRL_DST_TUNNEL;
    g.dstTunnel = dstTunnel;
    DeliverCtrl(0, server4, g);
    EXPECT_EQ(View(h).hint, 3u);
    std::vector<CQVFakeDriv::Sent> where;
    const auto b = udp4.Ctrl(SOCK_ACT_CnntRequest, &where);
    ASSERT_EQ(b.size(), 2u); // type 0 answered elsewhere: the main address first
    EXPECT_TRUE(qvAddrEqual(&where[0].dst, &kPeer));
    EXPECT_EQ(where[0].flag, 0u);
    EXPECT_TRUE(qvAddrEqual(&where[1].dst, &dstTunnel));
    EXPECT_EQ(where[1].flag, 1u);
    EXPECT_EQ(b[1].hint, 3u);
    EXPECT_TRUE(qvAddrEqual(&b[1].srcMain, &local));
    EXPECT_TRUE(qvAddrEqual(&b[1].dstMain, &kPeer));
    // A 'C' from the 'G''s tunnel address is taken.
    DeliverCtrl(0, dstTunnel, ReplyC(kPeer, local, local));
    EXPECT_EQ(View(h).cur, 0u);
    // Once connected over that tunnel, an 'A' from it changes nothing.
    ClearSent();
    DeliverCtrl(0, dstTunnel, Msg(SOCK_ACT_CnntTrying, local, kPeer));
    EXPECT_EQ(udp4.m_sent.size(), 0u);
}

// Decisions: replies only the server sends are taken from the server's
// address alone, and a 'C' only from an address a 'B' went to lately.
TEST_F(CtrlReady, ForgedRepliesChangeNothing)
{
    const QVNetAddr forger = qvV4(203, 0, 113, 66, 1234);
    // 'E' not from the server: no 'A', no 'F'.
    QVCtrlMsg e = Msg(SOCK_ACT_CnntRequestDown, forger, local);
    DeliverCtrl(0, forger, e);
    EXPECT_EQ(udp4.m_sent.size(), 0u);
    // 'G' not from the server: no fast connect, the hint stays.
    QVCtrlMsg g = Msg(SOCK_ACT_CnntReplyDown, local, kPeer);
    g.hint = 3;
    g.flags = QV_CTRL_DST_TUNNEL;
    g.dstTunnel = forger;
    DeliverCtrl(0, forger, g);
    EXPECT_EQ(udp4.m_sent.size(), 0u);
    EXPECT_EQ(View(h).hint, 6u);
    // 'C' from an address no 'B' went to.
    DeliverCtrl(0, forger, ReplyC(kPeer, local, local));
    EXPECT_EQ(View(h).cur, 6u);
    // 'C' from the peer's own address once no 'B' went there for 10 s (type 0
    // timed out after 6 s; the IPv4-form TCP types send no 'B' before the
    // peer answered through the server over TCP).
    Second(17);
    DeliverCtrl(0, kPeer, ReplyC(kPeer, local, local));
    EXPECT_EQ(View(h).cur, 6u);
    // 'I' not from the server while trying: nothing.
    const QVNetAddr other = qvV4(198, 51, 100, 2, 5000);
    ASSERT_EQ(proc.SetMainAddr(&other, 0), 1);
    Pump();
    ASSERT_EQ(MainTrying(), 0u);
    DeliverCtrl(0, forger, MainReply(other, pub4));
    EXPECT_EQ(MainCur(), 6u);
    DeliverCtrl(0, other, MainReply(other, pub4));
    EXPECT_EQ(MainCur(), 0u);
}

// ---- the target's side ----

TEST_F(CtrlReady, RequestDownAnswersWithTryingAndReplyUp)
{
    const QVNetAddr requester = qvV4(198, 51, 100, 80, 6100);
    const QVNetAddr reqTunnel = qvV4(198, 51, 100, 81, 6101);
    QVCtrlMsg e = Msg(SOCK_ACT_CnntRequestDown, requester, local);
    e.flags = QV_CTRL_SRC_TUNNEL;
    e.srcTunnel = reqTunnel;
    e.hint = 6;
    DeliverCtrl(0, server4, e);
    std::vector<CQVFakeDriv::Sent> where;
    const auto a = udp4.Ctrl(SOCK_ACT_CnntTrying, &where);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&where[0].dst, &reqTunnel));
    EXPECT_EQ(where[0].flag, 1u);
    EXPECT_EQ(a[0].hint, 0u);
    EXPECT_TRUE(qvAddrEqual(&a[0].srcMain, &requester));
    EXPECT_TRUE(qvAddrEqual(&a[0].dstMain, &local));
    where.clear();
    const auto f = udp4.Ctrl(SOCK_ACT_CnntReplyUp, &where);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&where[0].dst, &server4));
    EXPECT_EQ(where[0].flag, 1u);
    EXPECT_EQ(f[0].hint, 0u);
    EXPECT_EQ(f[0].flags & QV_CTRL_DST_TUNNEL, QV_CTRL_DST_TUNNEL);
    EXPECT_TRUE(qvAddrEqual(&f[0].dstTunnel, &udp4.m_local[0]));
    // Over a type other than the main connection's: ignored.
    ClearSent();
    DeliverCtrl(3, server4, e);
    EXPECT_EQ(udp4.m_sent.size() + udp6.m_sent.size(), 0u);
}

TEST_F(CQVSocketProcCtrl, UnknownRequesterIsAnsweredAndRememberedForThreeSeconds)
{
    for (uint32_t wait : {3u, 4u}) {
        SCOPED_TRACE(wait);
        Start();
        MainUp(server4);
        const QVNetAddr local = udp4.m_local[0];
        const QVNetAddr src = qvV4(198, 51, 100, 90, 6200);
        ClearSent();
        QVCtrlMsg b = Msg(SOCK_ACT_CnntRequest, kPeer, local);
        DeliverCtrl(0, src, b);
        std::vector<CQVFakeDriv::Sent> where;
        const auto c = udp4.Ctrl(SOCK_ACT_CnntReply, &where);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_TRUE(qvAddrEqual(&where[0].dst, &src));
        EXPECT_EQ(where[0].flag, 1u); // the source is not the requester's main address
        EXPECT_TRUE(qvAddrEqual(&c[0].srcTunnel, &src));
        EXPECT_TRUE(qvAddrEqual(&c[0].dstTunnel, &local));
        EXPECT_EQ(c[0].flags, QV_CTRL_SRC_TUNNEL | QV_CTRL_DST_TUNNEL);
        EXPECT_EQ(proc.CacheCount(), 1u);
        Second(wait);
        ClearSent();
        const uint32_t h = proc.PeerAlloc(&kPeer, 0x10001);
        Pump();
        if (wait <= 3) {
            // A fast connect to where the request came from, no 'D'.
            where.clear();
            ASSERT_EQ(udp4.Ctrl(SOCK_ACT_CnntRequest, &where).size(), 2u);
            EXPECT_TRUE(qvAddrEqual(&where[1].dst, &src));
            EXPECT_EQ(udp4.CountCtrl(SOCK_ACT_CnntRequestUp), 0u);
            EXPECT_EQ(View(h).trying, 0u);
            EXPECT_EQ(View(h).waiting, 1u);
        } else {
            EXPECT_EQ(proc.CacheCount(), 0u);
            EXPECT_EQ(udp4.CountCtrl(SOCK_ACT_CnntRequestUp), 1u);
        }
        proc.Clean();
    }
}

// A peer on the relay type 1 that is heard over UDP4 is asked over UDP4
// (at most once a second) and moves there with the answer.
TEST_F(CtrlReady, UdpArrivalMovesARelayedPeerToTheDirectPath)
{
    const QVNetAddr tunnel = kRelay;
    DeliverCtrl(1, tunnel, Msg(SOCK_ACT_CnntRequest, kPeer, local));
    DeliverCtrl(1, tunnel, ReplyC(kPeer, local, local));
    ASSERT_EQ(View(h).cur, 1u);
    ClearSent();
    Deliver(0, kPeer, Data());
    Deliver(0, kPeer, Data());
    Pump();
    std::vector<CQVFakeDriv::Sent> where;
    ASSERT_EQ(udp4.Ctrl(SOCK_ACT_CnntRequest, &where).size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&where[0].dst, &kPeer));
    EXPECT_EQ(sink.m_data.size(), 2u); // the packets still reach the socket
    DeliverCtrl(0, kPeer, ReplyC(kPeer, local, local));
    EXPECT_EQ(View(h).cur, 0u);
    const QVSockProcPeerView v = View(h);
    EXPECT_TRUE(qvAddrEqual(&v.tunnel, &kPeer));
    EXPECT_EQ(proc.TypeStatus(1), 0u); // the relay type is no longer used
}

// ---- the main connection ----

TEST_F(CQVSocketProcCtrl, MainReplyOnlyOverTheTriedType)
{
    Start();
    ASSERT_EQ(proc.SetMainAddr(&server4, 0), 1);
    Pump();
    ASSERT_EQ(MainTrying(), 0u);
    DeliverCtrl(3, server4, MainReply(server4, pub4));
    DeliverCtrl(1, server4, MainReply(server4, pub4));
    EXPECT_EQ(MainCur(), 6u);
    EXPECT_EQ(MainTrying(), 0u);
    DeliverCtrl(0, server4, MainReply(server4, pub4));
    EXPECT_EQ(MainCur(), 0u);
    QVNetAddr self{};
    ASSERT_EQ(proc.GetSelfAddr(&self, 0), 1);
    EXPECT_TRUE(qvAddrEqual(&self, &pub4));
    ASSERT_EQ(proc.GetSelfAddr(&self, 2), 1);
    EXPECT_TRUE(qvAddrEqual(&self, &udp4.m_local[0]));
    EXPECT_EQ(proc.GetSelfAddr(&self, 1), 0); // no UDP6 address
}

TEST_F(CQVSocketProcCtrl, MainReplyOverUdp6WithAnIpv4AddressLearnsNat64)
{
    Start();
    const uint32_t h = proc.PeerAlloc(&server6, 0x30001);
    ASSERT_EQ(proc.SetMainAddr(&server6, 0), 1);
    Pump();
    ASSERT_EQ(MainTrying(), 3u);
    DeliverCtrl(3, server6, MainReply(server6, pub4));
    EXPECT_EQ(proc.Nat64().IsLearned(), 1);
    QVNetAddr mapped = qvV4(192, 0, 2, 1, 80);
    ASSERT_EQ(proc.Nat64().AddrMap(&mapped), 1);
    EXPECT_EQ(memcmp(mapped.ip, server6.ip, 8), 0);
    EXPECT_EQ(MainCur(), 6u);
    EXPECT_EQ(MainTrying(), 6u);
    EXPECT_EQ(proc.TypeStatus(3), 0u);
    EXPECT_EQ(sink.Reports(7), 1u);
    EXPECT_EQ(View(h).cur, 6u);
}

// ---- the server's side ----

TEST_F(CQVSocketProcCtrl, ServerAnswersMainRequestsWithinTheAllowance)
{
    const QVNetAddr local = qvV4(198, 51, 100, 1, 5000);
    proc.SetLocalAddr(&local);
    Start(1);
    ASSERT_EQ(proc.SetRequestLimit(10, 2), 1);
    const QVNetAddr clients[3] = {qvV4(203, 0, 113, 1, 1), qvV4(203, 0, 113, 2, 2),
                                  qvV4(203, 0, 113, 3, 3)};
    for (const QVNetAddr& c : clients)
        DeliverCtrl(0, c, Msg(SOCK_ACT_MainRequest, c, local));
    std::vector<CQVFakeDriv::Sent> where;
    const auto i = udp4.Ctrl(SOCK_ACT_MainReply, &where);
    ASSERT_EQ(i.size(), 2u);
    EXPECT_TRUE(qvAddrEqual(&where[1].dst, &clients[1]));
    EXPECT_TRUE(qvAddrEqual(&i[1].srcTunnel, &clients[1]));
    EXPECT_EQ(i[1].flags & QV_CTRL_SRC_TUNNEL, QV_CTRL_SRC_TUNNEL);
    Second();
    DeliverCtrl(0, clients[2], Msg(SOCK_ACT_MainRequest, clients[2], local));
    EXPECT_EQ(udp4.CountCtrl(SOCK_ACT_MainReply), 3u);
}

TEST_F(CQVSocketProcCtrl, ServerForwardsConnectRequestsOnlyToItsClients)
{
    const QVNetAddr local = qvV4(198, 51, 100, 1, 5000);
    proc.SetLocalAddr(&local);
    Start(1);
    const QVNetAddr a = qvV4(203, 0, 113, 1, 1);
    const QVNetAddr b = qvV4(203, 0, 113, 2, 2);
    QVCtrlMsg d = Msg(SOCK_ACT_CnntRequestUp, a, b);
    d.hint = 3;
    DeliverCtrl(0, a, d);
    EXPECT_EQ(udp4.m_sent.size(), 0u); // b is no client
    proc.PeerAlloc(&b, 0x10001);
    DeliverCtrl(0, a, d);
    std::vector<CQVFakeDriv::Sent> where;
    const auto e = udp4.Ctrl(SOCK_ACT_CnntRequestDown, &where);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&where[0].dst, &b));
    EXPECT_EQ(e[0].hint, 3u);
    EXPECT_TRUE(qvAddrEqual(&e[0].srcMain, &a));
    // The target's 'F' goes back to the requester as 'G'.
    QVCtrlMsg f = Msg(SOCK_ACT_CnntReplyUp, a, b);
    DeliverCtrl(0, b, f);
    where.clear();
    ASSERT_EQ(udp4.Ctrl(SOCK_ACT_CnntReplyDown, &where).size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&where[0].dst, &a));
    // Client-side messages do nothing at a server.
    ClearSent();
    DeliverCtrl(0, a, Msg(SOCK_ACT_CnntRequest, a, local));
    DeliverCtrl(0, a, MainReply(local, a));
    EXPECT_EQ(udp4.m_sent.size(), 0u);
}

// ---- driver callbacks ----

TEST_F(CQVSocketProcCtrl, RelayLookupBySearchFamilyAndType)
{
    Start();
    QVRelayItem items[3] = {};
    items[0] = {0, 0, "192.0.2.50:443"};
    items[1] = {1, 0, "[2001:db8::50]:80"};
    items[2] = {0, 0, "[2001:db8::51]:443"};
    ASSERT_EQ(proc.SetRelayList(items, 3, 0), 1);
    struct Case {
        uint32_t family, start, type, want;
    };
    const Case cases[] = {{0, 0, 0, 1}, {1, 0, 0, 3}, {1, 0, 1, 2}, {0, 1, 0, 0},
                          {1, 3, 0, 0}, {1, 9, 0, 0}, {0, 0, 2, 0}};
    for (const Case& c : cases) {
        QVNetAddr a{};
        EXPECT_EQ(proc.OnGetRelay(c.family, c.start, c.type, &a), c.want)
            << c.family << "," << c.start << "," << c.type;
        if (c.want != 0) {
            EXPECT_EQ(qvAddrType(&a), c.family == 0 ? QV_ADDR_IPV4 : QV_ADDR_IPV6);
        }
    }
    QVNetAddr a{};
    ASSERT_EQ(proc.OnGetRelay(0, 0, 0, &a), 1u);
    EXPECT_EQ(a.port, 443);
}

TEST_F(CQVSocketProcCtrl, DriverReportsDropTypesAndPassPushNotices)
{
    Start();
    MainUp(server4);
    proc.OnReport(0, QV_DRIV_REPORT_PUSH);
    EXPECT_EQ(sink.Reports(6), 1u);
    EXPECT_EQ(MainCur(), 0u);
    proc.OnReport(1, QV_DRIV_REPORT_LOST); // not the main connection's
    Pump();
    EXPECT_EQ(sink.Reports(2), 0u);
    proc.OnReport(0, QV_DRIV_REPORT_LOST);
    Pump();
    EXPECT_EQ(MainCur(), 6u);
    EXPECT_EQ(proc.TypeStatus(0), 0u);
    EXPECT_EQ(sink.Reports(2), 1u);
}

TEST_F(CtrlReady, DriverConnectionChangesRestartThePeer)
{
    DeliverCtrl(0, kPeer, ReplyC(kPeer, local, local));
    ASSERT_EQ(View(h).cur, 0u);
    // The driver opened a connection to the peer over UDP4: the peer starts
    // again on that type.
    proc.OnConnect(0, &kPeer, 1);
    Pump();
    EXPECT_EQ(View(h).cur, 6u);
    EXPECT_EQ(View(h).trying, 0u);
    // An opening over the type it is trying changes nothing.
    proc.OnConnect(0, &kPeer, 1);
    Pump();
    EXPECT_EQ(View(h).trying, 0u);
    // The tried type closed: the next one.
    proc.OnConnect(0, &kPeer, 0);
    Pump();
    EXPECT_EQ(View(h).trying, 1u);
    // A TCP-only peer ignores UDP openings.
    ASSERT_EQ(proc.PeerSetSockSel(h, QV_SOCKSEL_TCP), 1);
    Pump();
    const uint32_t tried = View(h).trying;
    proc.OnConnect(0, &kPeer, 1);
    Pump();
    EXPECT_EQ(View(h).trying, tried);
    // Unknown addresses are ignored.
    const QVNetAddr other = qvV4(1, 1, 1, 1, 1);
    proc.OnConnect(0, &other, 1);
}

} // namespace
