// Forward nodes in the UDP over IPv4 driver over loopback sockets: the
// server's pool and its notify relay, and a client that takes confirms and
// notifies only from its server. Raw sockets play the other parties; the
// clock is driven by hand.
#include "UDP4TestKit.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace udp4kit;

constexpr uint32_t kService = 0x08;

std::vector<uint8_t> FwdBytes(const QVUDP4Fwd& m)
{
    std::vector<uint8_t> v(qvUDP4FwdSize(m.kind));
    qvUDP4FwdWrite(m, v.data(), static_cast<uint32_t>(v.size()));
    return v;
}

QVUDP4Fwd Msg(uint8_t ucKind, const QVNetAddr4& a4, const QVNetAddr4& a12,
              const QVNetAddr4& a20 = QVNetAddr4{}, uint32_t uWord = 0)
{
    QVUDP4Fwd m{};
    m.kind = ucKind;
    m.a4 = a4;
    m.a12 = a12;
    m.a20 = a20;
    m.word = uWord;
    return m;
}

// The only forward-node datagram of a kind in what a socket got.
bool Only(const std::vector<Datagram>& got, uint8_t ucKind, QVUDP4Fwd* pMsg)
{
    if (got.size() != 1 || got[0].bytes.size() < 2 || got[0].bytes[1] != ucKind)
        return false;
    return qvUDP4FwdRead(got[0].bytes.data(), static_cast<uint32_t>(got[0].bytes.size()), pMsg) ==
        1;
}

struct ServerFwd : testing::Test {
    Node sv;
    RawSock node{"127.0.1.40"};
    RawSock a{"127.0.1.41"};
    RawSock b{"127.0.1.42"};
    RawSock x{"127.0.1.43"}; // not a client

    void Start(uint32_t uOption)
    {
        ASSERT_TRUE(sv.Start(1, "127.0.1.1", 0, nullptr, 672, 256, uOption));
        for (RawSock* c : {&node, &a, &b}) {
            QVUDP4Loop l{};
            l.kind = QV_UDP4_LOOP_REQUEST;
            l.local = c->Addr();
            c->SendTo(sv.Local(), LoopBytes(l));
            sv.Pump();
            ASSERT_EQ(1u, CountKind(c->Drain(), QV_UDP4_LOOP_REPLY));
        }
    }
    std::vector<Datagram> Ask(const RawSock& from, const QVUDP4Fwd& m)
    {
        from.SendTo(sv.Local(), FwdBytes(m));
        sv.Pump();
        return from.Drain();
    }
    QVUDP4Fwd Report(uint32_t uStatus)
    {
        QVUDP4Fwd m{};
        m.kind = QV_UDP4_FWD_REPORT;
        m.word = uStatus;
        QVUDP4Fwd r{};
        EXPECT_TRUE(Only(Ask(node, m), QV_UDP4_FWD_CONFIRM, &r));
        return r;
    }
    QVNetAddr4 Request(const QVNetAddr4& claimed, uint32_t uCookie)
    {
        QVUDP4Fwd r{};
        EXPECT_TRUE(Only(Ask(a, Msg(QV_UDP4_FWD_REQUEST, claimed, b.Addr(), QVNetAddr4{}, uCookie)),
                         QV_UDP4_FWD_REPLY, &r));
        EXPECT_EQ(uCookie, r.word);
        return r.a20;
    }
};

TEST_F(ServerFwd, PoolHandsOutReportedNodesAndFreesUnconfirmedOnes)
{
    Start(kService);
    EXPECT_EQ(0u, Request(a.Addr(), 1).ip); // nothing announced yet
    QVUDP4Fwd c = Report(1);
    EXPECT_EQ(1u, c.word);
    EXPECT_EQ(0u, c.a4.ip);
    EXPECT_EQ(CQVUDP4FwdPool::kFree, sv.driv.FwdPoolStatus(node.Addr().ip));

    EXPECT_EQ(0u, Request(b.Addr(), 0x10002).ip); // claims another address
    EXPECT_TRUE(qvAddr4Equal(node.Addr(), Request(a.Addr(), 0x10002)));
    EXPECT_EQ(CQVUDP4FwdPool::kBusy, sv.driv.FwdPoolStatus(node.Addr().ip));
    for (int i = 0; i < 15; ++i)
        sv.Second();
    EXPECT_EQ(CQVUDP4FwdPool::kFree, sv.driv.FwdPoolStatus(node.Addr().ip));

    // Assigned again and confirmed by the node's report: the pair comes back.
    EXPECT_TRUE(qvAddr4Equal(node.Addr(), Request(a.Addr(), 0x20003)));
    c = Report(3);
    EXPECT_EQ(1u, c.word);
    EXPECT_TRUE(qvAddr4Equal(a.Addr(), c.a4));
    EXPECT_TRUE(qvAddr4Equal(b.Addr(), c.a12));
    for (int i = 0; i < 20; ++i)
        sv.Second();
    EXPECT_EQ(CQVUDP4FwdPool::kBusy, sv.driv.FwdPoolStatus(node.Addr().ip));
    // A status beyond 3 is refused; a stranger's report too.
    EXPECT_EQ(0u, Report(4).word);
    QVUDP4Fwd r{};
    QVUDP4Fwd rep{};
    rep.kind = QV_UDP4_FWD_REPORT;
    rep.word = 1;
    ASSERT_TRUE(Only(Ask(x, rep), QV_UDP4_FWD_CONFIRM, &r));
    EXPECT_EQ(0u, r.word);
}

TEST_F(ServerFwd, NotifyIsPassedOnOnlyFromTheClaimedPeerToAClient)
{
    Start(kService);
    QVUDP4Fwd n = Msg(QV_UDP4_FWD_NOTIFY, a.Addr(), b.Addr(), node.Addr());
    for (uint32_t i = 0; i < QV_UDP4_FWD_KEY; ++i)
        n.key[i] = static_cast<uint8_t>(0xC0 + i);
    const std::vector<uint8_t> bytes = FwdBytes(n);
    a.SendTo(sv.Local(), bytes);
    sv.Pump();
    auto got = b.Drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(bytes, got[0].bytes); // unchanged, key included

    x.SendTo(sv.Local(), bytes); // claims to be a
    a.SendTo(sv.Local(), FwdBytes(Msg(QV_UDP4_FWD_NOTIFY, a.Addr(), x.Addr(), node.Addr())));
    sv.Pump();
    EXPECT_TRUE(b.Drain().empty());
    EXPECT_TRUE(x.Drain().empty());
}

TEST_F(ServerFwd, NoServiceWithoutTheFlagBit)
{
    Start(0);
    QVUDP4Fwd c = Report(1);
    EXPECT_EQ(0u, c.word);
    EXPECT_EQ(CQVUDP4FwdPool::kNone, sv.driv.FwdPoolStatus(node.Addr().ip));
    EXPECT_EQ(0u, Request(a.Addr(), 5).ip);
    a.SendTo(sv.Local(), FwdBytes(Msg(QV_UDP4_FWD_NOTIFY, a.Addr(), b.Addr(), node.Addr())));
    sv.Pump();
    EXPECT_TRUE(b.Drain().empty());
}

// A client behind a private address whose server is a raw socket.
struct ClientFwd : testing::Test {
    Node c;
    RawSock server{"127.0.1.1"};
    RawSock stranger{"127.0.1.51"};
    RawSock peer{"127.0.1.52"};
    RawSock fwdNode{"127.0.1.53"};
    QVNetAddr4 pub{};

    void SetUp() override
    {
        const QVNetAddr4 main = server.Addr();
        ASSERT_TRUE(c.Start(0, "127.0.0.50", 0, &main));
        const uint32_t uRate = 100000;
        const uint32_t uUse = 1;
        c.driv.SetParam(0, &uRate);
        c.driv.SetParam(3, &uUse);
        c.Pump();
        std::vector<Datagram> got = server.Drain();
        ASSERT_EQ(1u, CountKind(got, QV_UDP4_LOOP_REQUEST));
        QVUDP4Loop r{};
        r.kind = QV_UDP4_LOOP_REPLY;
        r.seen = got[0].from;
        r.nat.type = QV_NAT_CONE | QV_NAT_FULL_CONE;
        server.SendTo(got[0].from, LoopBytes(r));
        c.Pump();
        pub = c.View().pub;
        ASSERT_NE(0u, pub.ip);
    }
    void From(const RawSock& s, const QVUDP4Fwd& m)
    {
        s.SendTo(c.Local(), FwdBytes(m));
        c.Pump();
    }
};

TEST_F(ClientFwd, ConfirmIsTakenOnlyFromTheServer)
{
    // A full-cone node with a rate offers itself after its first loop reply.
    EXPECT_EQ(1u, c.driv.FwdNodeStatus());
    auto got = server.Drain();
    ASSERT_EQ(1u, CountKind(got, QV_UDP4_FWD_REPORT));

    QVUDP4Fwd conf = Msg(QV_UDP4_FWD_CONFIRM, peer.Addr(), stranger.Addr());
    conf.word = 1;
    From(stranger, conf);
    EXPECT_EQ(0u, c.driv.FwdNodeSide(0).ip);
    From(server, conf);
    EXPECT_TRUE(qvAddr4Equal(peer.Addr(), c.driv.FwdNodeSide(0)));
    EXPECT_TRUE(qvAddr4Equal(stranger.Addr(), c.driv.FwdNodeSide(1)));
}

TEST_F(ClientFwd, NotifyIsTakenOnlyFromTheServer)
{
    // A hole for the peer, introduced through the server.
    std::vector<uint8_t> buf(80);
    QVDrivBuf b{buf.data(), 64, 80, 5, 0};
    const QVNetAddr to = qvAddr4ToAddr(peer.Addr());
    const QVNetAddr relay = qvAddr4ToAddr(server.Addr());
    c.driv.Send(&to, &b, &relay, 0);
    QVUDP4HoleFwd f{};
    ASSERT_EQ(1, c.driv.FwdHoleView(peer.Addr(), &f));
    ASSERT_EQ(0u, f.count);

    QVUDP4Fwd n = Msg(QV_UDP4_FWD_NOTIFY, peer.Addr(), pub, stranger.Addr());
    memset(n.key, 0x77, sizeof(n.key));
    From(stranger, n);
    ASSERT_EQ(1, c.driv.FwdHoleView(peer.Addr(), &f));
    EXPECT_EQ(0u, f.count);
    EXPECT_TRUE(stranger.Drain().empty());
    // An active from the would-be node changes nothing either: it is told to
    // go away.
    QVUDP4Fwd act = Msg(QV_UDP4_FWD_ACTIVE, peer.Addr(), stranger.Addr());
    From(stranger, act);
    ASSERT_EQ(1, c.driv.FwdHoleView(peer.Addr(), &f));
    EXPECT_EQ(0u, f.state);
    QVUDP4Fwd free{};
    ASSERT_TRUE(Only(stranger.Drain(), QV_UDP4_FWD_ACTIVE, &free));
    EXPECT_EQ(0x05, free.flags);

    // The same notify from the server makes a passive slot that greets the node.
    n.a20 = fwdNode.Addr();
    From(server, n);
    ASSERT_EQ(1, c.driv.FwdHoleView(peer.Addr(), &f));
    ASSERT_EQ(1u, f.count);
    EXPECT_EQ(QV_FWD_SLOT_PASSIVE, f.slot[0].status);
    EXPECT_EQ(1u, CountKind(fwdNode.Drain(), QV_UDP4_FWD_ACTIVE));
    // The peer's active through the node opens the path: path code 24.
    act.a12 = fwdNode.Addr();
    From(fwdNode, act);
    ASSERT_EQ(1u, c.proc.connects.size());
    EXPECT_TRUE(qvAddr4Equal(peer.Addr(), c.proc.connects[0].first));
    EXPECT_EQ(1u, c.proc.connects[0].second);
    uint32_t uCode = 0;
    QVNetAddr seen{};
    ASSERT_EQ(1, c.driv.GetPeerInfo(&to, &uCode, &seen, nullptr, nullptr));
    EXPECT_EQ(24u, uCode);
}

} // namespace
