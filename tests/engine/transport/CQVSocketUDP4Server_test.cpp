// The UDP over IPv4 driver in server mode over loopback sockets: raw sockets
// play the clients, the clock is driven by hand.
#include "UDP4TestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using namespace udp4kit;

std::vector<uint8_t> LoopRequest(const QVNetAddr4& local, uint8_t ucFlags = 0,
                                 const QVUDP4Nat& nat = QVUDP4Nat{},
                                 const std::vector<QVNetAddr4>& helpers = {})
{
    QVUDP4Loop l{};
    l.kind = QV_UDP4_LOOP_REQUEST;
    l.flags = ucFlags;
    l.local = local;
    l.nat = nat;
    for (size_t i = 0; i < helpers.size() && i < QV_UDP4_HELPERS; ++i)
        l.helper[i] = helpers[i];
    return LoopBytes(l);
}

struct ServerFixture : testing::Test {
    Node sv;
    void SetUp() override { ASSERT_TRUE(sv.Start(1, "127.0.1.1", 0, nullptr)); }

    // Sends a loop request from the client socket and gives the reply.
    bool Ask(const RawSock& c, const std::vector<uint8_t>& req, QVUDP4Loop* pReply)
    {
        // The order matters: the request must be waiting on the server's socket before Pump, and
        // the reply exists once Pump has handled it. Drain empties the client socket, so other
        // datagrams that came with the reply, or were left from before, are lost to the test.
        c.SendTo(sv.Local(), req);
        sv.Pump();
        for (const Datagram& d : c.Drain()) {
            if (d.bytes[1] == QV_UDP4_LOOP_REPLY)
                return qvUDP4LoopRead(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()),
                                      pReply) == 1;
        }
        // False covers a missing loop reply; a reply that does not parse gives false as well,
        // through the comparison above.
        return false;
    }
    // Claims the socket's real address as its local one, so claimed and seen address agree and the
    // server takes the client for a public one. A successful call also enters the socket in the
    // external proxy table, which later tests use to fill that table.
    bool AskPublic(const RawSock& c, QVUDP4Loop* pReply = nullptr)
    {
        QVUDP4Loop r{};
        return Ask(c, LoopRequest(c.Addr()), pReply != nullptr ? pReply : &r);
    }
    // Steps one second at a time instead of jumping, so the server's per-second work runs for
    // every second that passes.
    void Seconds(int n)
    {
        for (int i = 0; i < n; ++i)
            sv.Second();
    }
};

TEST_F(ServerFixture, LoopReplyCarriesPublicAddressHelpersAndVerdict)
{
    RawSock pub("127.0.1.30");
    QVUDP4Loop r{};
    ASSERT_TRUE(AskPublic(pub, &r));
    EXPECT_EQ(QV_UDP4_LOOP_REPLY, r.kind);
    EXPECT_TRUE(qvAddr4Equal(r.seen, pub.Addr()));
    EXPECT_EQ(QV_NAT_PUBLIC, r.nat.type);
    // No helper is configured and no other client is known yet, so the seven helpers come from the
    // server's own helper sockets. The asking client is not offered to itself, although it counts
    // as an external proxy afterwards.
    EXPECT_EQ(7u, r.helperCount);
    std::vector<uint16_t> ownPorts;
    for (uint32_t i = 0; i < CQVSocketUDP4::kHelperSockets; ++i)
        ownPorts.push_back(sv.driv.HelperSocketPort(i));
    EXPECT_EQ(sv.Local().port + 1000, ownPorts[0]);
    std::vector<uint16_t> seen;
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(sv.Local().ip, r.helper[i].ip);
        EXPECT_NE(ownPorts.end(), std::find(ownPorts.begin(), ownPorts.end(), r.helper[i].port));
        seen.push_back(r.helper[i].port);
    }
    // Sorting puts equal ports side by side, so adjacent_find reaching the end proves that the
    // seven helpers are distinct.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));
    EXPECT_EQ(1u, sv.driv.ServerExtPxyCount()); // a public client serves as external proxy

    // A client behind a NAT (local address differs from the source).
    RawSock priv("127.0.0.31");
    ASSERT_TRUE(Ask(priv, LoopRequest(A4("10.0.0.5", 4000)), &r));
    EXPECT_EQ(QV_NAT_UNKNOWN, r.nat.type);
    EXPECT_TRUE(qvAddr4Equal(r.helper[0], pub.Addr())); // the external proxy first
    EXPECT_EQ(1u, sv.driv.ServerExtPxyCount());

    // The helper sockets answer external loop requests, counted once.
    uint8_t req[12];
    qvUDP4AddrMsgWrite(req, QV_UDP4_EXT_LOOP_REQUEST, 0, QVNetAddr4{});
    // Asks the fourth helper socket directly. The answer has to leave from that same socket, which
    // the source port checked below shows, and it carries the address the request was seen to come
    // from.
    priv.SendTo(QVNetAddr4{sv.Local().ip, ownPorts[3], 0}, req, sizeof(req));
    sv.Pump();
    auto got = priv.Drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ownPorts[3], got[0].from.port);
    EXPECT_EQ(QV_UDP4_EXT_LOOP_REPLY, got[0].bytes[1]);
    EXPECT_TRUE(qvAddr4Equal(qvAddr4Read(got[0].bytes.data() + 4), priv.Addr()));
    uint32_t uCount = 0;
    ASSERT_EQ(1, sv.driv.GetOption(2, &uCount, 4));
    EXPECT_EQ(1u, uCount);
}

TEST_F(ServerFixture, ReportedVerdictComesBackWholeOnlyWhileFresh)
{
    // Rute 2 travels whole for an hour after the report; 4 and 5 always.
    struct Case {
        const char* ip;
        uint32_t rute;
        uint32_t data[3];
    } cases[] = {{"127.0.0.40", 2, {20010, 10, 0}},
                 {"127.0.0.41", 4, {20003, 23002, 0}},
                 {"127.0.0.42", 5, {31, 8, 2}}};
    // The sockets are kept open for the whole test, because a reopened one would get a new source
    // port and the server would not see the same client port again.
    std::vector<std::unique_ptr<RawSock>> socks;
    for (const Case& k : cases) {
        socks.push_back(std::make_unique<RawSock>(k.ip));
        // The fields are in the order type, keep, rute, sameIp, data, so each case reports type 3
        // with a keep of 30 and differs in rute and data.
        QVUDP4Nat nat{3, 30, k.rute, A4("127.0.0.1", 0).ip, {k.data[0], k.data[1], k.data[2]}};
        QVUDP4Loop r{};
        ASSERT_TRUE(
            Ask(*socks.back(), LoopRequest(A4("10.0.9.9", 1), QV_UDP4_LOOP_REPORT, nat), &r));
        EXPECT_EQ(QV_UDP4_LOOP_REPORT, r.flags);
        EXPECT_EQ(3u, r.nat.type);
        EXPECT_EQ(30u, r.nat.keep);
        EXPECT_EQ(k.rute, r.nat.rute);
        EXPECT_EQ(k.data[0], r.nat.data[0]);
        EXPECT_EQ(k.data[1], r.nat.data[1]);
        EXPECT_NE(0u, r.nat.sameIp);
    }
    // An hour later, kept alive by plain loop requests.
    for (int t = 0; t < 3600; t += 60) {
        // Sixty rounds of 60 s make the hour. The gap stays under the 120 s after which a silent
        // port entry goes, and these requests carry no report flag, so they keep the client
        // without renewing its verdict.
        Seconds(60);
        for (auto& s : socks) {
            QVUDP4Loop r{};
            ASSERT_TRUE(Ask(*s, LoopRequest(A4("10.0.9.9", 1)), &r));
        }
    }
    for (size_t i = 0; i < socks.size(); ++i) {
        QVUDP4Loop r{};
        ASSERT_TRUE(Ask(*socks[i], LoopRequest(A4("10.0.9.9", 1)), &r));
        EXPECT_EQ(cases[i].rute, r.nat.rute);
        EXPECT_EQ(30u, r.nat.keep);
        // Rute 2 still comes back with its number and its keep value, but sameIp and the data are
        // blanked once the report is an hour old. The other two cases keep both.
        if (cases[i].rute == 2) {
            EXPECT_EQ(0u, r.nat.sameIp);
            EXPECT_EQ(0u, r.nat.data[0]);
        } else {
            EXPECT_NE(0u, r.nat.sameIp);
            EXPECT_EQ(cases[i].data[0], r.nat.data[0]);
        }
    }
}

TEST_F(ServerFixture, SilentClientsAndPortsExpire)
{
    RawSock a("127.0.0.50");
    RawSock b("127.0.0.50"); // the same client IP, another port
    QVUDP4Loop r{};
    ASSERT_TRUE(Ask(a, LoopRequest(A4("10.0.0.5", 1)), &r));
    ASSERT_TRUE(Ask(b, LoopRequest(A4("10.0.0.6", 1)), &r));
    EXPECT_EQ(2u, sv.driv.ServerPortCount(a.Addr().ip));
    // b asks at 30, 60, 90 and 120 s while a stays silent from the start, so after the last round
    // a's entry has just reached its limit and b's is fresh.
    for (int t = 0; t < 120; t += 30) {
        Seconds(30);
        ASSERT_TRUE(Ask(b, LoopRequest(A4("10.0.0.6", 1)), &r));
    }
    EXPECT_EQ(1u, sv.driv.ServerPortCount(a.Addr().ip)); // a's port entry: 120 s silent
    EXPECT_EQ(1u, sv.driv.ServerClientCount());
    // Counted from b's last request. A port entry is gone after 120 s, whereas the client itself
    // is still there at 120 s and goes one second later.
    Seconds(120);
    EXPECT_EQ(1u, sv.driv.ServerClientCount());
    Seconds(1); // 121 s
    EXPECT_EQ(0u, sv.driv.ServerClientCount());
}

// Index of an external proxy in the IP-sorted list of the fixture's proxies.
int SortedIndex(const std::vector<QVNetAddr4>& sorted, const QVNetAddr4& a)
{
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (qvAddr4Equal(sorted[i], a))
            return static_cast<int>(i);
    }
    // Not in the list, so the caller can tell a helper that is no expected proxy from one at index
    // 0.
    return -1;
}

TEST_F(ServerFixture, ExternalProxiesAreSpreadWithAStride)
{
    std::vector<std::unique_ptr<RawSock>> pxy;
    std::vector<QVNetAddr4> sorted;
    for (int i = 0; i < 40; ++i) {
        pxy.push_back(std::make_unique<RawSock>(("127.0.1." + std::to_string(31 + i)).c_str()));
        ASSERT_TRUE(AskPublic(*pxy.back()));
        sorted.push_back(pxy.back()->Addr());
    }
    ASSERT_EQ(32u, sv.driv.ServerExtPxyCount()); // the table holds 32; the oldest went
    sorted.erase(sorted.begin(), sorted.begin() + 8);
    EXPECT_EQ(10u, CQVSocketUDP4::ExtPxyStride(32));
    EXPECT_EQ(12u, CQVSocketUDP4::ExtPxyStride(40));

    std::vector<int> starts;
    for (int k = 0; k < 2; ++k) {
        RawSock c(("127.0.0." + std::to_string(200 + k)).c_str());
        QVUDP4Loop r{};
        ASSERT_TRUE(Ask(c, LoopRequest(A4("10.0.0.9", 1)), &r));
        int idx[3];
        for (int i = 0; i < 3; ++i) {
            idx[i] = SortedIndex(sorted, r.helper[i]);
            ASSERT_GE(idx[i], 0);
        }
        // Distance on a ring of 32; adding 32 first keeps the remainder from going negative. A
        // start at 25 gives 25, 3 and 13: 3 - 25 + 32 is 10.
        EXPECT_EQ(10, (idx[1] - idx[0] + 32) % 32);
        EXPECT_EQ(10, (idx[2] - idx[1] + 32) % 32);
        starts.push_back(idx[0]);
    }
    // Successive clients begin one proxy further along, or at 0 once the start wraps, which
    // spreads the load over the table.
    EXPECT_TRUE(starts[1] == starts[0] + 1 || starts[1] == 0) << starts[0] << " " << starts[1];
}

TEST(CQVSocketUDP4Server, FortyExternalProxiesGiveStrideTwelve)
{
    // Builds its own node instead of using the fixture, because the table size is a parameter of
    // Initialize and the fixture's server has already been started. The 40 * 64 in the second
    // parameter yields room for 40 proxies, so none is pushed out here.
    Node sv;
    const uint32_t params[QV_DRIV_PARAM_COUNT] = {1, 40 * 64, 672, 0}; // a table of 40
    sv.driv.SetPublicTest(PublicTest);
    ASSERT_EQ(1, sv.driv.Initialize(0, &sv.proc, params));
    const QVNetAddr bind = Addr("127.0.1.1", 0);
    sv.driv.SetBindAddr(&bind);
    ASSERT_EQ(1, sv.driv.Enable(0, 1));
    std::vector<std::unique_ptr<RawSock>> pxy;
    std::vector<QVNetAddr4> sorted;
    for (int i = 0; i < 40; ++i) {
        pxy.push_back(std::make_unique<RawSock>(("127.0.1." + std::to_string(31 + i)).c_str()));
        pxy.back()->SendTo(sv.Local(), LoopRequest(pxy.back()->Addr()));
        sv.Pump();
        sorted.push_back(pxy.back()->Addr());
    }
    ASSERT_EQ(40u, sv.driv.ServerExtPxyCount());
    std::vector<int> starts;
    for (int k = 0; k < 3; ++k) {
        RawSock c(("127.0.0." + std::to_string(210 + k)).c_str());
        c.SendTo(sv.Local(), LoopRequest(A4("10.0.0.9", 1)));
        sv.Pump();
        auto got = c.Drain();
        ASSERT_EQ(1u, got.size());
        QVUDP4Loop r{};
        ASSERT_EQ(1, qvUDP4LoopRead(got[0].bytes.data(), 136, &r));
        const int i0 = SortedIndex(sorted, r.helper[0]);
        const int i1 = SortedIndex(sorted, r.helper[1]);
        const int i2 = SortedIndex(sorted, r.helper[2]);
        // The same ring check with 40 places: a start at 30 gives 30, 2 and 14, since 2 - 30 + 40
        // is 12.
        EXPECT_EQ(12, (i1 - i0 + 40) % 40);
        EXPECT_EQ(12, (i2 - i1 + 40) % 40);
        starts.push_back(i0);
    }
    for (int k = 1; k < 3; ++k)
        EXPECT_TRUE(starts[k] == starts[k - 1] + 1 || starts[k] == 0);
}

TEST_F(ServerFixture, SilentHelpersAreNoLongerHandedOut)
{
    // A configured helper rests after 15 reports, an external proxy is passed
    // over after more than 14.
    RawSock ext("127.0.1.90");
    ASSERT_TRUE(AskPublic(ext));
    // The option is a 4-byte count followed by room for eight addresses. The full size is required
    // even when one address is set: the call below with one byte less is refused.
    uint8_t opt[4 + 8 * sizeof(QVNetAddr)] = {};
    const uint32_t uOne = 1;
    memcpy(opt, &uOne, 4);
    const QVNetAddr cfg = Addr("127.0.1.250", 7000);
    memcpy(opt + 4, &cfg, sizeof(cfg));
    ASSERT_EQ(1, sv.driv.SetOption(3, opt, sizeof(opt)));
    EXPECT_EQ(0, sv.driv.SetOption(3, opt, sizeof(opt) - 1));
    sv.Second(); // applied on the next second

    RawSock c("127.0.0.91");
    QVUDP4Loop r{};
    ASSERT_TRUE(Ask(c, LoopRequest(A4("10.0.0.9", 1)), &r));
    EXPECT_TRUE(qvAddr4Equal(r.helper[0], A4("127.0.1.250", 7000)));
    EXPECT_TRUE(qvAddr4Equal(r.helper[1], ext.Addr()));
    for (int n = 1; n <= 15; ++n) {
        // A set extra field on a helper listed in a request is how the client reports that this
        // helper stayed silent.
        QVNetAddr4 silentCfg = A4("127.0.1.250", 7000);
        silentCfg.extra = 1;
        QVNetAddr4 silentExt = ext.Addr();
        silentExt.extra = 1;
        ASSERT_TRUE(
            Ask(c, LoopRequest(A4("10.0.0.9", 1), 0, QVUDP4Nat{}, {silentCfg, silentExt}), &r));
        // The reply to a report already takes that report into account: the 14th reply still lists
        // both helpers, the 15th neither.
        const bool bCfg = qvAddr4Equal(r.helper[0], A4("127.0.1.250", 7000));
        bool bExt = false;
        for (uint32_t i = 0; i < 3; ++i)
            bExt |= qvAddr4Equal(r.helper[i], ext.Addr());
        EXPECT_EQ(n < 15, bCfg) << n;
        EXPECT_EQ(n <= 14, bExt) << n;
    }
}

TEST_F(ServerFixture, AgeProbesAreAnsweredAfterTheirDelay)
{
    RawSock d("127.0.0.60");
    uint8_t p[12];
    qvUDP4AgeWrite(p, QV_UDP4_AGE_REQUEST, 7, 20);
    d.SendTo(sv.Local(), p, sizeof(p));
    sv.Pump();
    auto echo = d.Drain();
    ASSERT_EQ(1u, echo.size());
    EXPECT_EQ(0, memcmp(echo[0].bytes.data(), p, 12)); // unchanged, at once
    // Moves the clock by hand and calls TimerProc, because whole seconds are too coarse here:
    // 19000 + 999 ms must still give nothing, and one more millisecond must bring the answer.
    sv.ms += 19000;
    sv.driv.TimerProc(sv.ms);
    EXPECT_TRUE(d.Drain().empty());
    sv.ms += 999;
    sv.driv.TimerProc(sv.ms);
    EXPECT_TRUE(d.Drain().empty());
    sv.ms += 1;
    sv.driv.TimerProc(sv.ms); // 20000 ms after arrival
    auto ans = d.Drain();
    ASSERT_EQ(1u, ans.size());
    EXPECT_EQ(QV_UDP4_AGE_ANSWER, ans[0].bytes[1]);
    EXPECT_EQ(7u, qvGetU32(ans[0].bytes.data() + 4));
    EXPECT_EQ(0u, qvGetU32(ans[0].bytes.data() + 8));

    // A delay beyond 120 s is cut to 120 s; a source gets 4 probes queued.
    qvUDP4AgeWrite(p, QV_UDP4_AGE_REQUEST, 8, 5000000);
    for (int i = 0; i < 6; ++i)
        d.SendTo(sv.Local(), p, sizeof(p));
    sv.Pump();
    // Two of the six probes exceed the limit for one source and are dropped entirely, without even
    // the immediate echo. The earlier probe no longer counts, since it left the queue when it was
    // answered.
    EXPECT_EQ(4u, d.Drain().size());
    EXPECT_EQ(4u, sv.driv.ServerAgeQueued());
    sv.ms += 119999;
    sv.driv.TimerProc(sv.ms);
    EXPECT_TRUE(d.Drain().empty());
    sv.ms += 1;
    sv.driv.TimerProc(sv.ms);
    EXPECT_EQ(4u, CountKind(d.Drain(), QV_UDP4_AGE_ANSWER));
    EXPECT_EQ(0u, sv.driv.ServerAgeQueued());
}

TEST_F(ServerFixture, FullConeTestAsksTwoOtherClients)
{
    RawSock pub("127.0.1.80"); // an external proxy: never asked
    RawSock q("127.0.0.81");
    RawSock rr("127.0.0.82");
    RawSock t("127.0.0.83");
    ASSERT_TRUE(AskPublic(pub));
    QVUDP4Loop r{};
    // q and rr must be known clients before t reports, as the server picks its testers from them.
    // Ask also empties their sockets, so what they hold later comes from the test itself.
    ASSERT_TRUE(Ask(q, LoopRequest(A4("10.0.0.1", 1)), &r));
    ASSERT_TRUE(Ask(rr, LoopRequest(A4("10.0.0.2", 1)), &r));
    ASSERT_TRUE(Ask(t, LoopRequest(A4("10.0.0.3", 1)), &r));
    // t reports a cone without the full-cone flag.
    const QVUDP4Nat cone{2, 10, 0, 0, {0, 0, 0}};
    for (int n = 0; n < 5; ++n)
        ASSERT_TRUE(Ask(t, LoopRequest(A4("10.0.0.3", 1), QV_UDP4_LOOP_REPORT, cone), &r));
    EXPECT_TRUE(pub.Drain().empty());
    for (RawSock* s : {&q, &rr}) {
        auto got = s->Drain();
        // Five reports lead to three tests, and each test goes to both q and rr, so each of them
        // holds three forwards.
        EXPECT_EQ(3u, got.size()); // three tests at most
        for (const Datagram& d : got) {
            ASSERT_EQ(20u, d.bytes.size());
            EXPECT_EQ(QV_UDP4_FC_FORWARD, d.bytes[1]);
            EXPECT_EQ(0u, qvGetU32(d.bytes.data() + 4));
            EXPECT_TRUE(qvAddr4Equal(qvAddr4Read(d.bytes.data() + 12), t.Addr()));
        }
    }
}

TEST_F(ServerFixture, ProxyIntroductionsOnlyReachClients)
{
    RawSock a("127.0.0.70");
    RawSock b("127.0.0.71");
    RawSock x("127.0.0.72"); // not a client
    QVUDP4Loop r{};
    ASSERT_TRUE(Ask(a, LoopRequest(A4("10.0.0.1", 1)), &r));
    ASSERT_TRUE(Ask(b, LoopRequest(A4("10.0.0.2", 1)), &r));
    // Builds a 44-byte proxy message. The server finds the target of a request at offset 28 and
    // the target of a reply at offset 20.
    auto pxy = [](uint8_t kind, const QVNetAddr4& at20, const QVNetAddr4& at28) {
        std::vector<uint8_t> m(44, 0);
        m[1] = kind;
        qvAddr4Write(m.data() + 20, at20);
        qvAddr4Write(m.data() + 28, at28);
        return m;
    };
    a.SendTo(sv.Local(), pxy(QV_UDP4_PXY_REQ_UP, QVNetAddr4{}, b.Addr()));
    a.SendTo(sv.Local(), pxy(QV_UDP4_PXY_REQ_UP, QVNetAddr4{}, x.Addr()));
    sv.Pump();
    EXPECT_TRUE(x.Drain().empty());
    auto got = b.Drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(QV_UDP4_PXY_REQ_DOWN, got[0].bytes[1]);
    // a left this field blank; the server filled in the address it saw the request come from. b
    // returns it at the same offset, which is how the reply finds its way to a.
    EXPECT_TRUE(qvAddr4Equal(qvAddr4Read(got[0].bytes.data() + 20), a.Addr()));
    // The reply goes back to the address the server saw, if it is a client.
    b.SendTo(sv.Local(), pxy(QV_UDP4_PXY_REPLY_UP, a.Addr(), b.Addr()));
    b.SendTo(sv.Local(), pxy(QV_UDP4_PXY_REPLY_UP, x.Addr(), b.Addr()));
    sv.Pump();
    EXPECT_TRUE(x.Drain().empty());
    got = a.Drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(QV_UDP4_PXY_REPLY_DOWN, got[0].bytes[1]);
    // Short ones are ignored.
    std::vector<uint8_t> shortReq = pxy(QV_UDP4_PXY_REQ_UP, QVNetAddr4{}, b.Addr());
    // One byte less than the full message. b is a known client, so the length alone is the reason
    // nothing arrives.
    shortReq.resize(43);
    a.SendTo(sv.Local(), shortReq);
    sv.Pump();
    EXPECT_TRUE(b.Drain().empty());
}

TEST_F(ServerFixture, DataTunnelHeaderMustClaimTheSource)
{
    RawSock c("127.0.0.75");
    QVUDP4Loop r{};
    ASSERT_TRUE(Ask(c, LoopRequest(A4("10.0.0.1", 1)), &r));
    // A 12-byte tunnel header and 8 bytes of payload.
    std::vector<uint8_t> pkt(12 + 8, 0);
    pkt[13] = 5;
    qvUDP4AddrMsgWrite(pkt.data(), QV_UDP4_DATA, 1, A4("127.0.0.76", 999)); // and bit 0 set
    c.SendTo(sv.Local(), pkt);
    sv.Pump();
    EXPECT_TRUE(sv.proc.data.empty());
    auto got = c.Drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(QV_UDP4_LOOP_REPLY, got[0].bytes[1]);
    EXPECT_TRUE(qvAddr4Equal(qvAddr4Read(got[0].bytes.data() + 4), c.Addr()));

    qvUDP4AddrMsgWrite(pkt.data(), QV_UDP4_DATA, 0, c.Addr());
    c.SendTo(sv.Local(), pkt);
    sv.Pump();
    ASSERT_EQ(1u, sv.proc.data.size());
    EXPECT_EQ(8u, sv.proc.data[0].bytes.size());
    EXPECT_EQ(60u, sv.proc.data[0].interval);
    EXPECT_TRUE(qvAddr4Equal(sv.proc.data[0].src, c.Addr()));
    // Accepted traffic keeps the client alive.
    for (int t = 0; t < 6; ++t) {
        // Six rounds make 180 s, longer than a silent client or port lasts. No loop request is
        // sent in that time, so the tunnelled data alone must have renewed both entries.
        Seconds(30);
        c.SendTo(sv.Local(), pkt);
        sv.Pump();
    }
    EXPECT_EQ(1u, sv.driv.ServerClientCount());
    EXPECT_EQ(1u, sv.driv.ServerPortCount(c.Addr().ip));
}

// Bytes sent to an address against the bytes that came from it: 1000 tunnel
// headers that claim another address (12 bytes each) and 1000 short loop
// requests (44 bytes) from one source, as a flood under a forged source
// address looks. Each would draw a 136-byte loop reply; the server sends no
// more than it received (one reply now and then beyond that), while a
// client at another address keeps getting its replies at once.
TEST_F(ServerFixture, RepliesToOneAddressStayWithinWhatItSent)
{
    RawSock victim("127.0.0.95");
    RawSock client("127.0.0.96");
    std::vector<uint8_t> header(QV_UDP4_DATA_HEAD);
    qvUDP4AddrMsgWrite(header.data(), QV_UDP4_DATA, 0, A4("127.0.0.97", 4000));
    std::vector<uint8_t> shortLoop = LoopRequest(victim.Addr());
    shortLoop.resize(44);
    struct Case {
        const char* what;
        // Holds references, so the two vectors must outlive the loop over the cases.
        const std::vector<uint8_t>& bytes;
    } cases[] = {{"tunnel headers", header}, {"short loop requests", shortLoop}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t in = 0, out = 0, replies = 0;
        for (int batch = 0; batch < 10; ++batch) {
            for (int i = 0; i < 100; ++i)
                victim.SendTo(sv.Local(), c.bytes);
            in += 100 * c.bytes.size();
            sv.Pump();
            for (const Datagram& d : victim.Drain())
                out += d.bytes.size();
            // The client's own request, answered during the flood.
            QVUDP4Loop r{};
            // Uses a socket of its own, so this exchange does not enter the victim's byte counts.
            replies += Ask(client, LoopRequest(A4("10.0.0.1", 1)), &r) ? 1 : 0;
            sv.Second();
        }
        EXPECT_EQ(replies, 10u);
        // A server that sent nothing would meet the upper bound too, so some replies are required.
        EXPECT_GT(out, 0u);
        // The tunnel headers add up to 1000 * 12 = 12000 bytes, so with two loop replies of 136
        // bytes allowed on top the server may send 12272, far below the 136000 that a reply to
        // each would take.
        EXPECT_LE(out, in + 2 * QV_UDP4_LOOP_SIZE) << in << " bytes in";
        for (int i = 0; i < 10; ++i)
            sv.Second(); // the next case starts with a fresh allowance
    }
    // A full loop request pays its reply, each time.
    for (int i = 0; i < 5; ++i) {
        QVUDP4Loop r{};
        EXPECT_TRUE(Ask(victim, LoopRequest(A4("10.0.0.2", 1)), &r)) << i;
    }
}

TEST_F(ServerFixture, RequestLimitAndDeleteNotify)
{
    sv.driv.SetRequestLimit(2);
    RawSock c("127.0.0.77");
    // Sent directly and not through Ask, so that the three requests are handled in one Pump and
    // fall within the same second.
    for (int i = 0; i < 3; ++i)
        c.SendTo(sv.Local(), LoopRequest(A4("10.0.0.1", 1)));
    sv.Pump();
    EXPECT_EQ(2u, c.Drain().size());
    sv.Second();
    c.SendTo(sv.Local(), LoopRequest(A4("10.0.0.1", 1)));
    sv.Pump();
    // One reply to one new request: the third request from before was dropped, not held back for
    // the next second.
    EXPECT_EQ(1u, c.Drain().size());
    EXPECT_EQ(1u, sv.driv.ServerPortCount(c.Addr().ip));
    const QVNetAddr gone = qvAddr4ToAddr(c.Addr());
    sv.driv.DeleteNotify(&gone);
    sv.Pump();
    // The port entry goes on the notice, without waiting out the 120 s of silence.
    EXPECT_EQ(0u, sv.driv.ServerPortCount(c.Addr().ip));
}

} // namespace
