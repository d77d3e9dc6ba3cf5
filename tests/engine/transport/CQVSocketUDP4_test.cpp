// The UDP over IPv4 driver in client mode over loopback sockets: a raw
// socket plays the server (and helpers and peers), the clock is driven by
// hand through TimerProc.
#include "UDP4TestKit.h"

#include <gtest/gtest.h>

#include <netinet/udp.h>

#include <string>
#include <unistd.h>

namespace {

using namespace udp4kit;

// The server, played by a raw socket on a "public" loopback address.
struct FakeServer {
    RawSock sock{"127.0.1.1"};
    std::vector<Datagram> got;

    QVNetAddr4 Addr() const { return sock.Addr(); }
    // Answers every waiting loop request: the source as the public address,
    // the verdict and helpers given. The number answered.
    int Answer(const QVUDP4Nat& nat, const std::vector<QVNetAddr4>& helpers = {},
               uint8_t ucFlags = 0xFF)
    {
        int n = 0;
        for (Datagram& d : sock.Drain()) {
            got.push_back(d);
            if (d.bytes.size() < 2 || d.bytes[1] != QV_UDP4_LOOP_REQUEST)
                continue;
            QVUDP4Loop r{};
            r.kind = QV_UDP4_LOOP_REPLY;
            r.flags = ucFlags == 0xFF ? d.bytes[2] : ucFlags;
            r.seen = d.from;
            for (size_t i = 0; i < helpers.size() && i < QV_UDP4_HELPERS; ++i)
                r.helper[i] = helpers[i];
            r.nat = nat;
            sock.SendTo(d.from, LoopBytes(r));
            ++n;
        }
        return n;
    }
    void Collect()
    {
        for (Datagram& d : sock.Drain())
            got.push_back(std::move(d));
    }
    std::vector<Datagram> Take(uint8_t ucKind)
    {
        Collect();
        std::vector<Datagram> out;
        for (const Datagram& d : got) {
            if (d.bytes.size() > 1 && d.bytes[1] == ucKind)
                out.push_back(d);
        }
        return out;
    }
};

QVUDP4Nat Nat(uint32_t uType, uint32_t uKeep = 0)
{
    QVUDP4Nat n{};
    n.type = uType;
    n.keep = uKeep;
    return n;
}

// A private client that has learnt its public address from the fake server.
struct ClientFixture : testing::Test {
    Node c;
    FakeServer s;
    void StartClient(const QVUDP4Nat& nat, const char* ip = "127.0.0.21")
    {
        ASSERT_TRUE(s.sock.Ok());
        const QVNetAddr4 main = s.Addr();
        ASSERT_TRUE(c.Start(0, ip, 0, &main));
        c.Pump();
        ASSERT_EQ(1, s.Answer(nat));
        c.Pump();
        ASSERT_NE(0u, c.View().pub.ip);
    }
    int SendTo(const QVNetAddr4& dst, const char* text)
    {
        std::vector<uint8_t> buf(64 + strlen(text));
        memcpy(buf.data() + 64, text, strlen(text));
        QVDrivBuf b{buf.data(), 64, static_cast<uint32_t>(buf.size()),
                    static_cast<uint32_t>(strlen(text)), 0};
        const QVNetAddr to = qvAddr4ToAddr(dst);
        return c.driv.Send(&to, &b, nullptr, 0);
    }
};

TEST_F(ClientFixture, ShortAndIgnoredDatagrams)
{
    StartClient(Nat(2));
    const QVNetAddr4 me = c.Local();
    const uint8_t four[4] = {0, 5, 0, 0};
    s.sock.SendTo(me, four, 4);
    c.Pump();
    EXPECT_TRUE(c.proc.data.empty());
    const uint8_t five[5] = {0, 5, 0, 0, 7};
    s.sock.SendTo(me, five, 5);
    c.Pump();
    ASSERT_EQ(1u, c.proc.data.size());
    EXPECT_TRUE(qvAddr4Equal(c.proc.data[0].src, s.Addr()));
    EXPECT_EQ(0u, c.proc.data[0].interval);
    EXPECT_EQ(5u, c.proc.data[0].bytes.size());

    // An age answer on the main socket and the unused kinds 0x99 to 0x9F
    // draw nothing: no delivery, no answer, and the age measurement goes on.
    const uint32_t uCand = c.View().detectCandidate;
    EXPECT_EQ(60u, uCand);
    s.Collect();
    const size_t before = s.got.size();
    for (uint8_t k = 0x88; k <= 0x9F; ++k) {
        if (k > 0x88 && k < 0x99)
            continue;
        std::vector<uint8_t> d(180, 0);
        d[1] = k;
        qvPutU32(d.data() + 4, 1);
        s.sock.SendTo(me, d);
    }
    c.Pump();
    s.Collect();
    EXPECT_EQ(before, s.got.size());
    EXPECT_EQ(1u, c.proc.data.size());
    EXPECT_EQ(uCand, c.View().detectCandidate);
}

TEST_F(ClientFixture, PrivateClientDropsTrafficUntilTheLoopReply)
{
    const QVNetAddr4 main = s.Addr();
    ASSERT_TRUE(c.Start(0, "127.0.0.21", 0, &main));
    c.Pump();
    // A peer's packet and the server's own before the public address is known.
    RawSock peer("127.0.1.50");
    const uint8_t pkt[8] = {0, 5, 0, 0, 1, 2, 3, 4};
    peer.SendTo(c.Local(), pkt, sizeof(pkt));
    s.sock.SendTo(c.Local(), pkt, sizeof(pkt));
    c.Pump();
    EXPECT_TRUE(c.proc.data.empty());
    EXPECT_EQ(-1, SendTo(main, "hello"));
    // Two loop requests: the one of Enable, and the one the send made.
    ASSERT_EQ(2, s.Answer(Nat(2)));
    c.Pump();
    EXPECT_EQ(5, SendTo(main, "hello"));
    auto tunnel = s.Take(QV_UDP4_DATA);
    ASSERT_EQ(1u, tunnel.size());
    ASSERT_EQ(17u, tunnel[0].bytes.size());
    EXPECT_TRUE(qvAddr4Equal(qvAddr4Read(tunnel[0].bytes.data() + 4), c.Local()));
    EXPECT_EQ(0, memcmp(tunnel[0].bytes.data() + 12, "hello", 5));
    // The public address was announced to the manager.
    ASSERT_FALSE(c.proc.addrUpdates.empty());
    EXPECT_TRUE(qvAddr4Equal(c.proc.addrUpdates.back(), c.Local()));
}

TEST_F(ClientFixture, PeersMustBePublic)
{
    StartClient(Nat(2));
    EXPECT_EQ(-1, SendTo(A4("127.0.0.99", 4000), "x"));
    RawSock peer("127.0.1.60");
    EXPECT_EQ(4, SendTo(peer.Addr(), "peer"));
    // The first packet to a new peer follows three external hole requests.
    auto got = peer.Drain();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(3u, CountKind(got, QV_UDP4_EXT_HOLE_REQUEST));
    EXPECT_EQ(4u, got[3].bytes.size());
    // Its answer is delivered under its own address.
    peer.SendTo(c.Local(), "\0\5ok", 4 + 1);
    c.Pump();
    ASSERT_EQ(1u, c.proc.data.size());
    EXPECT_TRUE(qvAddr4Equal(c.proc.data[0].src, peer.Addr()));
}

TEST_F(ClientFixture, ForgedLoopReplyChangesNothing)
{
    StartClient(Nat(2));
    const QVNetAddr4 pub = c.View().pub;
    RawSock liar("127.0.1.66");
    QVUDP4Loop r{};
    r.kind = QV_UDP4_LOOP_REPLY;
    r.seen = A4("127.0.1.77", 1234);
    r.nat = Nat(3);
    liar.SendTo(c.Local(), LoopBytes(r));
    c.Pump();
    const auto v = c.View();
    EXPECT_TRUE(qvAddr4Equal(v.pub, pub));
    EXPECT_EQ(2u, v.nat.type);
}

TEST(CQVSocketUDP4, PrivateSettingsAndCounters)
{
    Node c;
    ASSERT_TRUE(c.Start(1, "127.0.1.2", 0, nullptr));
    IQVSocketUDP4Priv* pPriv = static_cast<IQVSocketUDP4Priv*>(c.driv.GetPriv(0));
    ASSERT_NE(nullptr, pPriv);
    const uint32_t u1000 = 1000, u0 = 0, u500 = 500, u7 = 7, u2000 = 2000;
    EXPECT_EQ(16384u, pPriv->SetParam(1, &u1000));
    EXPECT_EQ(2000u, pPriv->SetParam(1, &u2000));
    EXPECT_EQ(5u, pPriv->SetParam(2, &u0));
    EXPECT_EQ(500u, pPriv->SetParam(0, &u500));
    EXPECT_EQ(1u, pPriv->SetParam(3, &u7));
    EXPECT_EQ(0u, pPriv->SetParam(3, &u0));

    // External loop requests are answered with the address seen and counted.
    RawSock asker("127.0.0.40");
    uint8_t req[12];
    qvUDP4AddrMsgWrite(req, QV_UDP4_EXT_LOOP_REQUEST, 0, QVNetAddr4{});
    asker.SendTo(c.Local(), req, sizeof(req));
    asker.SendTo(c.Local(), req, sizeof(req));
    c.Pump();
    auto got = asker.Drain();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(QV_UDP4_EXT_LOOP_REPLY, got[0].bytes[1]);
    EXPECT_TRUE(qvAddr4Equal(qvAddr4Read(got[0].bytes.data() + 4), asker.Addr()));
    uint32_t uCount = 99;
    EXPECT_EQ(0, c.driv.GetOption(2, &uCount, 3));
    ASSERT_EQ(1, c.driv.GetOption(2, &uCount, 4));
    EXPECT_EQ(2u, uCount);
    ASSERT_EQ(1, c.driv.GetOption(2, &uCount, 4));
    EXPECT_EQ(0u, uCount);
}

TEST(CQVSocketUDP4, SocketBuffersFollowTheRule)
{
    struct Case {
        uint32_t server, hint, sockets, kib;
    } cases[] = {{0, 672, 256, 1536}, {1, 672, 4096, 3072}, {0, 100000, 4096, 16384}};
    for (const Case& k : cases) {
        Node n;
        ASSERT_TRUE(n.Start(k.server, "127.0.1.3", 0, nullptr, k.hint, k.sockets));
        EXPECT_EQ(k.kib * 1024, qvSockDrivBufferSize(k.hint, k.sockets, k.server));
        int rcv = 0;
        socklen_t len = sizeof(rcv);
        ASSERT_EQ(0, getsockopt(n.proc.MainFd(), SOL_SOCKET, SO_RCVBUF, &rcv, &len));
        if (geteuid() == 0) { // the FORCE option passes the system limit; Linux doubles
            EXPECT_EQ(static_cast<int>(2 * k.kib * 1024), rcv) << k.kib;
        }
    }
}

TEST(CQVSocketUDP4, SendErrorsToTheServerReportAtMostEveryFiveSeconds)
{
    // Broadcast without SO_BROADCAST: every send to the "server" fails.
    Node c;
    const QVNetAddr4 main = A4("255.255.255.255", 9);
    ASSERT_TRUE(c.Start(0, "127.0.0.22", 0, &main));
    EXPECT_EQ(1u, c.proc.PostedCount(2));
    for (int i = 0; i < 10; ++i)
        c.Second(); // loop requests at 3, 6 and 9 s
    EXPECT_EQ(2u, c.proc.PostedCount(2));
    c.Pump();
    EXPECT_EQ(2u, c.proc.reports.size());
    EXPECT_EQ(QV_DRIV_REPORT_LOST, c.proc.reports[0]);
}

TEST(CQVSocketUDP4, BindAddressChangeWhileEnabledReports)
{
    Node c;
    ASSERT_TRUE(c.Start(0, "127.0.0.23", 0, nullptr));
    c.Pump();
    const QVNetAddr same = Addr("127.0.0.23", 0);
    c.driv.SetBindAddr(&same);
    c.Pump();
    EXPECT_TRUE(c.proc.reports.empty());
    const QVNetAddr other = Addr("127.0.0.24", 0);
    c.driv.SetBindAddr(&other);
    c.Pump();
    ASSERT_EQ(1u, c.proc.reports.size());
    EXPECT_EQ(QV_DRIV_REPORT_CHANGED, c.proc.reports[0]);
}

// Seconds (from the start) at which loop requests reached the server.
std::vector<int> LoopTimes(Node& c, FakeServer& s, int seconds, const QVUDP4Nat* pAnswer)
{
    std::vector<int> times;
    for (int t = 1; t <= seconds; ++t) {
        c.Second();
        c.Pump();
        for (Datagram& d : s.sock.Drain()) {
            if (d.bytes[1] != QV_UDP4_LOOP_REQUEST)
                continue;
            times.push_back(t);
            if (pAnswer != nullptr) {
                QVUDP4Loop r{};
                r.kind = QV_UDP4_LOOP_REPLY;
                r.seen = d.from;
                r.nat = *pAnswer;
                s.sock.SendTo(d.from, LoopBytes(r));
            }
        }
        c.Pump();
    }
    return times;
}

TEST(CQVSocketUDP4, LoopRequestSpacing)
{
    FakeServer s;
    Node c;
    const QVNetAddr4 main = s.Addr();
    ASSERT_TRUE(c.Start(0, "127.0.0.25", 0, &main));
    s.Take(QV_UDP4_LOOP_REQUEST);
    s.got.clear();
    // Unanswered: 3, 3, 3, then 9, 12, 15 seconds apart.
    EXPECT_EQ((std::vector<int>{3, 6, 9, 18, 30, 45}), LoopTimes(c, s, 50, nullptr));
    // Answered, the public address known: every NatKeep (10) seconds.
    const QVUDP4Nat cone = Nat(2);
    const std::vector<int> t = LoopTimes(c, s, 60, &cone);
    ASSERT_GE(t.size(), 5u);
    for (size_t i = 2; i < t.size(); ++i)
        EXPECT_EQ(10, t[i] - t[i - 1]);

    // A public local address with a known type: every 60 seconds.
    FakeServer s2;
    Node p;
    const QVNetAddr4 main2 = s2.Addr();
    ASSERT_TRUE(p.Start(0, "127.0.1.25", 0, &main2));
    p.Pump();
    ASSERT_EQ(1, s2.Answer(Nat(1)));
    p.Pump();
    const QVUDP4Nat pub = Nat(1);
    const std::vector<int> t2 = LoopTimes(p, s2, 130, &pub);
    EXPECT_EQ((std::vector<int>{60, 120}), t2);
}

TEST_F(ClientFixture, SilentHelpersGetTenRequestsThenAreReported)
{
    std::vector<std::unique_ptr<RawSock>> helpers;
    std::vector<QVNetAddr4> addrs;
    for (int i = 0; i < 7; ++i) {
        helpers.push_back(
            std::make_unique<RawSock>(("127.0.1." + std::to_string(100 + i)).c_str()));
        addrs.push_back(helpers.back()->Addr());
    }
    const QVNetAddr4 main = s.Addr();
    ASSERT_TRUE(c.Start(0, "127.0.0.26", 0, &main));
    c.Pump();
    ASSERT_EQ(1, s.Answer(Nat(0), addrs));
    c.Pump();
    s.got.clear();
    for (int t = 0; t < 20; ++t) {
        c.Second();
        c.Pump();
    }
    for (auto& h : helpers)
        EXPECT_EQ(10u, CountKind(h->Drain(), QV_UDP4_EXT_LOOP_REQUEST));
    // The next loop request names them with the no-answer bit.
    bool bReported = false;
    for (const Datagram& d : s.Take(QV_UDP4_LOOP_REQUEST)) {
        QVUDP4Loop l{};
        ASSERT_EQ(1, qvUDP4LoopRead(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), &l));
        bool bAll = true;
        for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i)
            bAll &= qvAddr4Equal(l.helper[i], addrs[i]) && (l.helper[i].extra & 1);
        bReported |= bAll;
    }
    EXPECT_TRUE(bReported);
}

TEST_F(ClientFixture, HelpersDecideTheVerdictAndItIsReported)
{
    // Helpers that all see the same public address: a cone NAT.
    std::vector<std::unique_ptr<RawSock>> helpers;
    std::vector<QVNetAddr4> addrs;
    for (int i = 0; i < 3; ++i) {
        helpers.push_back(
            std::make_unique<RawSock>(("127.0.1." + std::to_string(110 + i)).c_str()));
        addrs.push_back(helpers.back()->Addr());
    }
    const QVNetAddr4 main = s.Addr();
    ASSERT_TRUE(c.Start(0, "127.0.0.27", 0, &main));
    c.Pump();
    ASSERT_EQ(1, s.Answer(Nat(0), addrs));
    c.Pump();
    for (auto& h : helpers) {
        for (const Datagram& d : h->Drain()) {
            uint8_t rep[12];
            qvUDP4AddrMsgWrite(rep, QV_UDP4_EXT_LOOP_REPLY, 0, d.from);
            h->SendTo(d.from, rep, sizeof(rep));
        }
    }
    c.Pump();
    auto v = c.View();
    EXPECT_EQ(2u, v.nat.type);
    EXPECT_EQ(1u, v.reportPending);
    auto reqs = s.Take(QV_UDP4_LOOP_REQUEST);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(QV_UDP4_LOOP_REPORT, reqs.back().bytes[2]);
    EXPECT_EQ(2, qvGetU16(reqs.back().bytes.data() + 44));
    // The server's echo of the flag ends the report; the observation record
    // went to the data-collect client once.
    QVUDP4Loop r{};
    r.kind = QV_UDP4_LOOP_REPLY;
    r.flags = QV_UDP4_LOOP_REPORT;
    r.seen = v.pub;
    r.helper[0] = addrs[0];
    r.helper[1] = addrs[1];
    r.helper[2] = addrs[2];
    r.nat = Nat(0); // ignored while the report is pending
    s.sock.SendTo(c.Local(), LoopBytes(r));
    c.Pump();
    v = c.View();
    EXPECT_EQ(0u, v.reportPending);
    EXPECT_EQ(2u, v.nat.type);
    size_t nRecords = 0;
    for (const auto& st : c.stats) {
        if (st.first != 4)
            continue;
        ++nRecords;
        ASSERT_EQ(28u + 16u * 3u, st.second.size());
        EXPECT_EQ(4, qvGetU16(st.second.data() + 2));
    }
    EXPECT_EQ(1u, nRecords);
}

TEST_F(ClientFixture, NatAgeAnsweredAtSixtySeconds)
{
    StartClient(Nat(2));
    auto probes = s.Take(QV_UDP4_AGE_REQUEST);
    ASSERT_EQ(1u, probes.size());
    EXPECT_EQ(60u, qvGetU32(probes[0].bytes.data() + 8));
    EXPECT_FALSE(qvAddr4Equal(probes[0].from, c.Local())); // its own socket
    for (int t = 0; t < 60; ++t)
        c.Second();
    uint8_t ans[12];
    qvUDP4AgeWrite(ans, QV_UDP4_AGE_ANSWER, qvGetU32(probes[0].bytes.data() + 4), 0);
    s.sock.SendTo(probes[0].from, ans, sizeof(ans));
    s.got.clear();
    c.Second();
    auto v = c.View();
    EXPECT_EQ(60u, v.nat.keep);
    EXPECT_EQ(1u, v.reportPending);
    EXPECT_EQ(0u, v.detectCandidate);
    auto reqs = s.Take(QV_UDP4_LOOP_REQUEST);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(60, reqs.back().bytes[46]);
}

TEST_F(ClientFixture, NatAgeNeverAnsweredEndsAtTen)
{
    StartClient(Nat(2));
    std::vector<uint32_t> delays;
    for (int t = 0; t < 600 && (delays.empty() || c.View().detectCandidate != 0); ++t) {
        for (const Datagram& d : s.sock.Drain()) {
            if (d.bytes[1] == QV_UDP4_AGE_REQUEST)
                delays.push_back(qvGetU32(d.bytes.data() + 8));
        }
        c.Second();
    }
    EXPECT_EQ((std::vector<uint32_t>{60, 55, 50, 45, 40, 35, 30, 25, 20, 15}), delays);
    EXPECT_EQ(10u, c.View().nat.keep);
    EXPECT_EQ(0u, c.View().detectCandidate);
    // It is not started again by the next loop replies.
    s.got.clear();
    for (int t = 0; t < 12; ++t) {
        c.Second();
        c.Pump();
        s.Answer(Nat(2));
        c.Pump();
    }
    EXPECT_EQ(0u, s.Take(QV_UDP4_AGE_REQUEST).size());
    EXPECT_EQ(10u, c.View().nat.keep);
}

TEST_F(ClientFixture, NatKeepFromTheServer)
{
    StartClient(Nat(2, 8));
    EXPECT_EQ(10u, c.View().nat.keep);
    EXPECT_EQ(60u, c.View().detectCandidate);
    for (int t = 0; t < 10; ++t)
        c.Second();
    c.Pump();
    s.Answer(Nat(2, 45));
    c.Pump();
    EXPECT_EQ(45u, c.View().nat.keep);
    EXPECT_EQ(0u, c.View().detectCandidate); // a measurement running is stopped
}

TEST_F(ClientFixture, FullConeNotice)
{
    std::vector<std::unique_ptr<RawSock>> helpers;
    helpers.push_back(std::make_unique<RawSock>("127.0.1.120"));
    const QVNetAddr4 main = s.Addr();
    ASSERT_TRUE(c.Start(0, "127.0.0.28", 0, &main));
    c.Pump();
    ASSERT_EQ(1, s.Answer(Nat(2), {helpers[0]->Addr()}));
    c.Pump();
    const QVNetAddr4 pub = c.View().pub;
    auto notice = [&](const RawSock& from, const QVNetAddr4& sender, const QVNetAddr4& tested) {
        uint8_t b[20];
        qvUDP4FcWrite(b, QV_UDP4_FC_NOTICE, sender, tested);
        from.SendTo(c.Local(), b, sizeof(b));
        c.Pump();
        return c.View().nat.type;
    };
    RawSock stranger("127.0.1.121");
    RawSock peer("127.0.1.122");
    RawSock asked("127.0.1.123");
    // A peer this node sends to, and one the server asked it to notify.
    {
        std::vector<uint8_t> buf(80);
        QVDrivBuf b{buf.data(), 64, 80, 5, 0};
        const QVNetAddr to = qvAddr4ToAddr(peer.Addr());
        ASSERT_EQ(5, c.driv.Send(&to, &b, nullptr, 0));
    }
    uint8_t fwd[20];
    qvUDP4FcWrite(fwd, QV_UDP4_FC_FORWARD, QVNetAddr4{}, asked.Addr());
    stranger.SendTo(c.Local(), fwd, sizeof(fwd)); // not from the server: ignored
    c.Pump();
    EXPECT_EQ(0u, CountKind(asked.Drain(), QV_UDP4_FC_NOTICE));
    s.sock.SendTo(c.Local(), fwd, sizeof(fwd));
    c.Pump();
    EXPECT_EQ(1u, CountKind(asked.Drain(), QV_UDP4_FC_NOTICE));

    EXPECT_EQ(2u, notice(stranger, helpers[0]->Addr(), pub));             // a helper
    EXPECT_EQ(2u, notice(stranger, peer.Addr(), pub));                    // a hole
    EXPECT_EQ(2u, notice(stranger, asked.Addr(), pub));                   // a recent destination
    EXPECT_EQ(2u, notice(stranger, main, pub));                           // the server
    EXPECT_EQ(2u, notice(stranger, stranger.Addr(), A4("127.0.1.9", 1))); // not for us
    s.got.clear();
    EXPECT_EQ(0x102u, notice(stranger, stranger.Addr(), pub));
    EXPECT_EQ(1u, c.View().reportPending);
    auto reqs = s.Take(QV_UDP4_LOOP_REQUEST);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(QV_UDP4_LOOP_REPORT, reqs[0].bytes[2]);
    EXPECT_EQ(0x102, qvGetU16(reqs[0].bytes.data() + 44));
}

} // namespace

// The main socket is read many datagrams per call: a burst longer than one
// read reaches the manager complete and in order, an oversized datagram
// inside it is dropped alone, and a control datagram inside it (an external
// loop request, answered in place) is handled like one read on its own.
TEST_F(ClientFixture, BurstsAreDeliveredInOrder)
{
    StartClient(Nat(2));
    const QVNetAddr4 me = c.Local();
    c.proc.data.clear();
    constexpr uint32_t kCount = 3 * CQVSocketUDP4::kRecvBatch + 5;
    for (uint32_t i = 0; i < kCount; ++i) {
        std::vector<uint8_t> d(i == 7 ? CQVSocketUDP4::kRecvSize + 1 : 24 + i, 0);
        d[1] = 5;
        qvPutU32(d.data() + 8, i);
        if (i == 40) {
            d.assign(QV_UDP4_SMALL, 0);
            d[1] = QV_UDP4_EXT_LOOP_REQUEST;
        }
        s.sock.SendTo(me, d);
    }
    for (int i = 0; i < 20 && c.proc.data.size() < kCount - 2; ++i)
        c.Pump();
    ASSERT_EQ(kCount - 2, c.proc.data.size());
    uint32_t uExpect = 0;
    for (const auto& d : c.proc.data) {
        if (uExpect == 7 || uExpect == 40)
            ++uExpect;
        ASSERT_EQ(24 + uExpect, d.bytes.size());
        EXPECT_EQ(uExpect, qvGetU32(d.bytes.data() + 8));
        ++uExpect;
    }
    const std::vector<Datagram> replies = s.Take(QV_UDP4_EXT_LOOP_REPLY);
    ASSERT_EQ(1u, replies.size());
    EXPECT_TRUE(qvAddr4Equal(s.Addr(), qvAddr4Read(replies[0].bytes.data() + 4)));
}

namespace {

// A transport packet that carries its id where a block number goes: 'b' a
// bulk Data block (priority 2), 'u' an urgent one (priority 0), 'a' an Ack,
// 'i' an InitQ, 'k' a key packet, 'r' a relayed datagram; 'c' an external
// loop request (a driver control datagram, answered in place, no id).
// Blocks and Acks are uSize bytes long.
std::vector<uint8_t> Packet(char kind, uint32_t id, uint32_t uSize)
{
    std::vector<uint8_t> p;
    switch (kind) {
    case 'b':
    case 'u':
        p.assign(uSize, 0);
        p[1] = QV_PKT_DATA;
        p[3] = kind == 'u' ? 0 : 2;
        break;
    case 'a':
        p.assign(uSize, 0);
        p[1] = QV_PKT_ACK;
        p[3] = 2;
        break;
    case 'i':
        p.assign(QV_INIT_SIZE, 0);
        p[1] = QV_PKT_INITQ;
        break;
    case 'k':
        p.assign(QV_ENC_HEADER + 20, 0);
        p[1] = QV_PKT_ENCQ;
        break;
    case 'r':
        p.assign(40, 0);
        p[1] = QV_PKT_RELAY;
        break;
    default:
        p.assign(QV_UDP4_SMALL, 0);
        p[1] = QV_UDP4_EXT_LOOP_REQUEST;
        return p;
    }
    qvPutU32(p.data() + 8, id);
    return p;
}

struct UrgentFirstFixture : ClientFixture {
    // Sends the datagrams from the server's socket (a run: one send of equal
    // packets that the socket reads joined) and reads them with one call of
    // the driver: the ids in the order the manager got them. Empty when that
    // read did not take all of them (the kernel had not queued the burst
    // yet); the burst is then sent again, at most 20 times.
    std::vector<uint32_t> ReadTogether(const std::vector<std::vector<std::vector<uint8_t>>>& sends,
                                       size_t expected)
    {
        const int fd = c.proc.MainFd();
        EXPECT_GE(fd, 0);
        for (int attempt = 0; fd >= 0 && attempt < 20; ++attempt) {
            c.Pump(); // what a split read left
            s.Collect();
            c.proc.data.clear();
            for (const auto& send : sends) {
                if (!SendRun(send))
                    return {};
            }
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 1000) != 1)
                continue;
            c.driv.SelectProc(fd, 1, 0, c.ms);
            pf.revents = 0;
            if (c.proc.data.size() != expected || poll(&pf, 1, 0) != 0)
                continue;
            std::vector<uint32_t> ids;
            for (const auto& d : c.proc.data)
                ids.push_back(d.bytes.size() >= 12 ? qvGetU32(d.bytes.data() + 8) : 0xFFFFFFFF);
            return ids;
        }
        ADD_FAILURE() << "the burst was never read in one call";
        return {};
    }
    bool SendRun(const std::vector<std::vector<uint8_t>>& run)
    {
        std::vector<uint8_t> bytes;
        for (const auto& p : run)
            bytes.insert(bytes.end(), p.begin(), p.end());
        const int seg = run.size() > 1 ? static_cast<int>(run[0].size()) : 0;
        if (setsockopt(s.sock.Fd(), SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)) != 0) {
            ADD_FAILURE() << "UDP_SEGMENT: " << strerror(errno);
            return false;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = c.Local().ip;
        to.sin_port = htons(c.Local().port);
        const ssize_t n = sendto(s.sock.Fd(), bytes.data(), bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&to), sizeof(to));
        EXPECT_EQ(n, static_cast<ssize_t>(bytes.size())) << strerror(errno);
        return n == static_cast<ssize_t>(bytes.size());
    }
};

// An urgent block read alone in its slot reaches the manager ahead of the
// read's other datagrams while only Data and Ack packets precede it; it
// never passes a handshake, key, relayed or driver datagram, and urgent
// blocks keep their order among themselves. The packets differ in length,
// so no two are read as one run.
TEST_F(UrgentFirstFixture, UrgentBlockGoesFirstOnlyPastDataAndAcks)
{
    StartClient(Nat(2));
    c.proc.orderLikeManager = true;
    struct Case {
        const char* name;
        const char* kinds; // one datagram each, the id is the index
        std::vector<uint32_t> order;
    };
    const Case cases[] = {
        {"behind bulk and Acks", "babub", {3, 0, 1, 2, 4}},
        {"two urgent ones", "buaub", {1, 3, 0, 2, 4}},
        {"behind a handshake packet", "biu", {0, 1, 2}},
        {"up to a handshake packet, not past it", "buiu", {1, 0, 2, 3}},
        {"behind a key packet", "aku", {0, 1, 2}},
        {"behind a relayed datagram", "bru", {0, 1, 2}},
        {"behind a driver control datagram", "bcu", {0, 2}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::vector<std::vector<uint8_t>>> sends;
        for (uint32_t i = 0; k.kinds[i] != 0; ++i)
            sends.push_back({Packet(k.kinds[i], i, QV_DATA_HEADER + 8 + i)});
        EXPECT_EQ(ReadTogether(sends, k.order.size()), k.order);
    }
    // The control datagram was answered in its place (once a try).
    EXPECT_GE(s.Take(QV_UDP4_EXT_LOOP_REPLY).size(), 1u);
}

// A run the kernel joined (one segmented datagram) is handed over as read;
// one of only bulk and Acks is passed by an urgent block read after it, one
// that holds an urgent block is not (its blocks stay in the run).
TEST_F(UrgentFirstFixture, JoinedRunWithAnUrgentBlockIsNotPassed)
{
    StartClient(Nat(2));
    c.proc.orderLikeManager = true;
    constexpr uint32_t kSize = QV_DATA_HEADER + 8;
    struct Case {
        const char* name;
        const char* run;
        std::vector<uint32_t> order;
    };
    const Case cases[] = {
        {"a run of bulk and Acks", "bab", {3, 0, 1, 2}},
        {"a run holding an urgent block", "bub", {0, 1, 2, 3}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::vector<uint8_t>> run;
        for (uint32_t i = 0; k.run[i] != 0; ++i)
            run.push_back(Packet(k.run[i], i, kSize));
        const uint32_t last = static_cast<uint32_t>(run.size());
        EXPECT_EQ(ReadTogether({run, {Packet('u', last, kSize + 1)}}, k.order.size()), k.order)
            << "(a run not read joined moves its urgent block too)";
    }
}

} // namespace

// A send batch holds the main socket's datagrams of this thread until it is
// closed (or full) and then sends them in their order.
TEST_F(ClientFixture, SendBatchKeepsTheOrder)
{
    StartClient(Nat(2));
    s.Collect();
    s.got.clear();
    constexpr uint32_t kCount = CQVSocketUDP4::kSendBatch + 8;
    c.driv.SendBatch(1);
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_GT(SendTo(s.Addr(), ("block " + std::to_string(i)).c_str()), 0);
    s.Collect();
    EXPECT_EQ(CQVSocketUDP4::kSendBatch, s.got.size()); // one full batch went
    c.driv.SendBatch(0);
    const std::vector<Datagram> got = s.Take(QV_UDP4_DATA);
    ASSERT_EQ(kCount, got.size());
    for (uint32_t i = 0; i < kCount; ++i) {
        const std::string text = "block " + std::to_string(i);
        ASSERT_EQ(QV_UDP4_DATA_HEAD + text.size(), got[i].bytes.size());
        EXPECT_EQ(0, memcmp(got[i].bytes.data() + QV_UDP4_DATA_HEAD, text.data(), text.size()));
    }
    c.driv.SendBatch(0); // closing again sends nothing
    s.Collect();
    EXPECT_EQ(kCount, s.got.size());
}
