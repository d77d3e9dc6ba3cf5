// Forward-node logic on a hand-driven clock without sockets: the node role
// (reports, rate limit, pair checks), the server's pool and a peer's slots.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "CQVUDP4FwdNode.h"
#include "CQVUDP4FwdPeer.h"
#include "CQVUDP4FwdPool.h"
#include "qvUtil.h"

namespace {

QVNetAddr4 FwdA4(const char* ip, uint16_t port)
{
    QVNetAddr4 a{};
    inet_pton(AF_INET, ip, &a.ip);
    a.port = port;
    return a;
}

struct Sent {
    std::vector<uint8_t> bytes;
    QVNetAddr4 to;
};

struct FakeEnv final : IQVUDP4FwdEnv {
    struct Hole {
        QVUDP4HoleFwd fwd{};
        QVNetAddr4 main{}, relay{};
    };
    std::vector<Sent> sent;
    uint32_t sec = 100;
    uint32_t ms = 500000;
    uint32_t nat = QV_NAT_PUBLIC;
    uint32_t rate = 1000;
    uint32_t gate = 16384;
    QVNetAddr4 main = FwdA4("9.9.9.9", 8000);
    QVNetAddr4 pub = FwdA4("5.5.5.5", 5000);
    std::map<uint64_t, Hole> holes;

    void FwdSend(const uint8_t* p, uint32_t n, const QVNetAddr4& to) override
    {
        sent.push_back(Sent{std::vector<uint8_t>(p, p + n), to});
    }
    uint32_t FwdSeconds() override { return sec; }
    uint32_t FwdMillis() override { return ms; }
    QVNetAddr4 FwdAddrMain() override { return main; }
    QVNetAddr4 FwdAddrPub() override { return pub; }
    uint32_t FwdNatType() override { return nat; }
    uint32_t FwdRate() override { return rate; }
    uint32_t FwdGate() override { return gate; }
    int FwdHole(const QVNetAddr4& a, QVUDP4FwdHoleRef* pRef) override
    {
        auto it = holes.find(qvAddr4Key(a));
        if (it == holes.end())
            return 0;
        *pRef = Ref(it->second);
        return 1;
    }
    static QVUDP4FwdHoleRef Ref(Hole& h) { return {&h.fwd, h.main, h.relay}; }
    Hole& AddHole(const QVNetAddr4& m, const QVNetAddr4& relay)
    {
        Hole& h = holes[qvAddr4Key(m)];
        h.main = m;
        h.relay = relay;
        return h;
    }
    std::vector<Sent> Take()
    {
        std::vector<Sent> v;
        v.swap(sent);
        return v;
    }
};

size_t Count(const std::vector<Sent>& v, uint8_t ucKind)
{
    size_t n = 0;
    for (const Sent& s : v)
        n += s.bytes.size() > 1 && s.bytes[1] == ucKind ? 1 : 0;
    return n;
}

QVUDP4Fwd Parse(const Sent& s)
{
    QVUDP4Fwd m{};
    EXPECT_EQ(1, qvUDP4FwdRead(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), &m));
    return m;
}

std::vector<uint8_t> FwdWireBytes(const QVUDP4Fwd& m, uint32_t uPayload = 0)
{
    std::vector<uint8_t> v(qvUDP4FwdSize(m.kind) + uPayload, 0x5A);
    EXPECT_NE(0u, qvUDP4FwdWrite(m, v.data(), static_cast<uint32_t>(v.size())));
    return v;
}

// ---- Node role ----

struct FwdNodeRole : testing::Test {
    FakeEnv env;
    CQVUDP4FwdNode node{&env};
    QVNetAddr4 p0 = FwdA4("1.1.1.1", 1000);
    QVNetAddr4 p1 = FwdA4("2.2.2.2", 2000);
    QVNetAddr4 p0Seen = FwdA4("1.1.1.1", 1555); // where p0's datagrams come from
    QVNetAddr4 p1Seen = FwdA4("2.2.2.2", 2555);

    // Status 3 for the pair (p0, p1), both actual addresses learnt.
    void Activate()
    {
        node.SetStatus(1);
        node.OnActive(Active(p1).data(), QV_UDP4_FWD_ACTIVE_SIZE, p0Seen); // 1 -> 3
        ASSERT_EQ(3u, node.Status());
        QVUDP4Fwd c{};
        c.kind = QV_UDP4_FWD_CONFIRM;
        c.a4 = p0;
        c.a12 = p1;
        c.word = 1;
        node.OnConfirm(c);
        ASSERT_EQ(0u, node.ReportPending());
        auto a = Active(p1);
        node.OnActive(a.data(), QV_UDP4_FWD_ACTIVE_SIZE, p0Seen); // p0 -> p1
        a = Active(p0);
        node.OnActive(a.data(), QV_UDP4_FWD_ACTIVE_SIZE, p1Seen); // p1 -> p0
        ASSERT_TRUE(qvAddr4Equal(p0Seen, node.Actual(0)));
        ASSERT_TRUE(qvAddr4Equal(p1Seen, node.Actual(1)));
        env.Take();
    }
    std::vector<uint8_t> Active(const QVNetAddr4& to)
    {
        QVUDP4Fwd m{};
        m.kind = QV_UDP4_FWD_ACTIVE;
        m.a4 = to;
        m.a12 = env.pub;
        return FwdWireBytes(m);
    }
    std::vector<uint8_t> Data(const QVNetAddr4& to, uint32_t uTotal)
    {
        QVUDP4Fwd m{};
        m.kind = QV_UDP4_FWD_DATA;
        m.a4 = to;
        m.a12 = env.pub;
        return FwdWireBytes(m, uTotal - QV_UDP4_FWD_DATA_HEAD);
    }
    // Sends data of uTotal bytes from p1 to p0; true when the node passed it on.
    bool DataToP0(uint32_t uTotal)
    {
        auto d = Data(p0, uTotal);
        node.OnData(d.data(), uTotal, p1Seen);
        auto out = env.Take();
        return out.size() == 1 && qvAddr4Equal(out[0].to, p0Seen) && out[0].bytes.size() == uTotal;
    }
};

TEST_F(FwdNodeRole, OfferedOnlyWithARateAndAReachableAddress)
{
    struct Case {
        uint32_t nat, rate, status;
    } cases[] = {
        {QV_NAT_PUBLIC, 1000, 1}, {QV_NAT_CONE | QV_NAT_FULL_CONE, 1000, 1},
        {QV_NAT_CONE, 1000, 0},   {QV_NAT_SYMMETRIC | QV_NAT_FULL_CONE, 1000, 0},
        {QV_NAT_PUBLIC, 0, 0},
    };
    for (const Case& c : cases) {
        FakeEnv e;
        e.nat = c.nat;
        e.rate = c.rate;
        CQVUDP4FwdNode n(&e);
        n.SetStatus(1);
        EXPECT_EQ(c.status, n.Status()) << c.nat << " " << c.rate;
        EXPECT_EQ(c.status == 1 ? 1u : 0u, Count(e.sent, QV_UDP4_FWD_REPORT));
    }
}

TEST_F(FwdNodeRole, ReportRepeatsWithinItsWindowUntilConfirmed)
{
    node.SetStatus(1);
    auto out = env.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(qvAddr4Equal(env.main, out[0].to));
    EXPECT_EQ(1u, Parse(out[0]).word);
    for (int i = 0; i < 30; ++i) {
        ++env.sec;
        node.Step();
    }
    EXPECT_EQ(30u, Count(env.Take(), QV_UDP4_FWD_REPORT)); // up to 30 s after the first
    ++env.sec;
    node.Step();
    EXPECT_EQ(0u, Count(env.Take(), QV_UDP4_FWD_REPORT));
    EXPECT_EQ(0u, node.ReportPending());

    // A refused report leaves the candidate without a pending report.
    node.SetStatus(4);
    QVUDP4Fwd c{};
    c.kind = QV_UDP4_FWD_CONFIRM;
    node.OnConfirm(c);
    EXPECT_EQ(1u, node.Status());
    EXPECT_EQ(0u, node.ReportPending());
}

TEST_F(FwdNodeRole, OwnTrafficMakesItBusyAndIdlenessEndsForwarding)
{
    node.SetStatus(1);
    for (int i = 0; i < 7; ++i, ++env.sec) {
        node.AddTraffic(env.gate + 1025);
        node.Step();
    }
    EXPECT_EQ(1u, node.Status());
    node.AddTraffic(env.gate + 1024); // not above threshold + 1024: the count restarts
    node.Step();
    for (int i = 0; i < 8; ++i, ++env.sec) {
        node.AddTraffic(env.gate + 1025);
        node.Step();
    }
    EXPECT_EQ(2u, node.Status());
    for (int i = 0; i < 8; ++i, ++env.sec)
        node.Step(); // silent: below threshold - 1024
    EXPECT_EQ(1u, node.Status());

    Activate();
    env.sec += 29;
    node.Step();
    EXPECT_EQ(3u, node.Status());
    ++env.sec;
    node.Step();
    EXPECT_EQ(1u, node.Status());
}

TEST_F(FwdNodeRole, ActivesPassBetweenTheSidesOnlyFromTheirMainIp)
{
    Activate();
    auto a = Active(p0);
    node.OnActive(a.data(), QV_UDP4_FWD_ACTIVE_SIZE, p1Seen);
    auto out = env.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(qvAddr4Equal(p0Seen, out[0].to));
    EXPECT_TRUE(qvAddr4Equal(p1, Parse(out[0]).a4)); // names the sender now

    // A third host claiming to be p1 neither moves p1's address nor is
    // passed on; it gets one reject per 3 seconds.
    const QVNetAddr4 x = FwdA4("7.7.7.7", 7000);
    for (int i = 0; i < 3; ++i) {
        a = Active(p0);
        node.OnActive(a.data(), QV_UDP4_FWD_ACTIVE_SIZE, x);
    }
    EXPECT_TRUE(qvAddr4Equal(p1Seen, node.Actual(1)));
    out = env.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(QV_UDP4_FWD_REJECT, out[0].bytes[1]);
    EXPECT_TRUE(qvAddr4Equal(x, out[0].to));
    EXPECT_TRUE(qvAddr4Equal(p0, Parse(out[0]).a4));
    EXPECT_TRUE(qvAddr4Equal(env.pub, Parse(out[0]).a12));
    env.sec += 3;
    auto d = Data(FwdA4("3.3.3.3", 3), 100); // not a side of the pair
    node.OnData(d.data(), 100, x);
    EXPECT_EQ(1u, Count(env.Take(), QV_UDP4_FWD_REJECT));
}

TEST_F(FwdNodeRole, RateLimitDropsWithinTheWindowAndANewWindowStartsAfterThreeSeconds)
{
    Activate();
    EXPECT_TRUE(DataToP0(1000)); // starts the window
    EXPECT_TRUE(DataToP0(1000)); // same millisecond: 2000 bytes in the first second
    env.ms += 900;
    EXPECT_FALSE(DataToP0(500)); // 2000 bytes in 900 ms is above 1000 B/s
    env.ms += 1100;
    EXPECT_TRUE(DataToP0(500)); // 2000 bytes in 2000 ms: at the limit, passed
    env.ms += 100;
    EXPECT_FALSE(DataToP0(500)); // 2500 bytes in 2100 ms
    env.ms += 901;
    EXPECT_TRUE(DataToP0(1000)); // 3001 ms: a new window
    EXPECT_EQ(6u, node.Forwarded(0));
    // The other direction has a window of its own.
    auto d = Data(p1, 1000);
    node.OnData(d.data(), 1000, p0Seen);
    auto out = env.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(qvAddr4Equal(p1Seen, out[0].to));
    EXPECT_TRUE(qvAddr4Equal(p0, qvAddr4Read(out[0].bytes.data() + 4)));
}

TEST_F(FwdNodeRole, CandidateTakingDataBecomesActiveAndDropsIt)
{
    node.SetStatus(1);
    env.Take();
    auto d = Data(p0, 100);
    node.OnData(d.data(), 100, p1Seen);
    EXPECT_EQ(3u, node.Status());
    auto out = env.Take();
    ASSERT_EQ(1u, out.size()); // the report only
    EXPECT_EQ(QV_UDP4_FWD_REPORT, out[0].bytes[1]);
    EXPECT_EQ(3u, Parse(out[0]).word);
    // While the report is pending nothing is forwarded.
    node.OnData(d.data(), 100, p1Seen);
    out = env.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(QV_UDP4_FWD_REPORT, out[0].bytes[1]);
    // After 8 seconds the report window of an active node is over.
    env.sec += 9;
    node.Step();
    EXPECT_EQ(0u, node.ReportPending());
}

// ---- Server pool ----

TEST(CQVUDP4FwdPool, AssignsFreeNodesConfirmsAndFreesUnconfirmed)
{
    const uint32_t n1 = FwdA4("4.4.4.1", 0).ip;
    const uint32_t n2 = FwdA4("4.4.4.2", 0).ip;
    std::map<uint32_t, uint16_t> ports{{n1, 4001}, {n2, 4002}};
    CQVUDP4FwdPool pool([&](uint32_t ip) { return ports.count(ip) ? ports[ip] : uint16_t(0); });
    const QVNetAddr4 r = FwdA4("1.1.1.1", 1000);
    const QVNetAddr4 d = FwdA4("4.4.4.2", 2000); // behind n2's IP
    QVNetAddr4 s0{}, s1{};
    EXPECT_EQ(0u, pool.Choose(r, d, 7, QVNetAddr4{}, 10).ip); // empty pool
    pool.Report(n1, 4001, 1, 10, &s0, &s1);
    pool.Report(n2, 4002, 1, 10, &s0, &s1);
    EXPECT_EQ(2u, pool.FreeCount());

    // n2 shares the destination's IP: n1 is chosen.
    QVNetAddr4 node = pool.Choose(r, d, 7, QVNetAddr4{}, 10);
    EXPECT_EQ(n1, node.ip);
    EXPECT_EQ(4001, node.port);
    EXPECT_EQ(CQVUDP4FwdPool::kBusy, pool.StatusOf(n1));
    // The same request again keeps it; another cookie finds nothing more.
    EXPECT_EQ(n1, pool.Choose(r, d, 7, node, 12).ip);
    EXPECT_EQ(0u, pool.Choose(r, d, 8, QVNetAddr4{}, 12).ip);

    // Unconfirmed for more than 14 seconds: free again.
    pool.Expiry(24);
    EXPECT_EQ(CQVUDP4FwdPool::kBusy, pool.StatusOf(n1));
    pool.Expiry(25);
    EXPECT_EQ(CQVUDP4FwdPool::kFree, pool.StatusOf(n1));

    // Confirmed by the node's report of status 3: it stays and learns its pair.
    node = pool.Choose(r, d, 9, QVNetAddr4{}, 30);
    pool.Report(n1, 4001, 3, 31, &s0, &s1);
    EXPECT_TRUE(qvAddr4Equal(r, s0));
    EXPECT_TRUE(qvAddr4Equal(d, s1));
    pool.Expiry(100);
    EXPECT_EQ(CQVUDP4FwdPool::kBusy, pool.StatusOf(n1));
    EXPECT_EQ(1u, pool.Confirmed(n1));

    // A node that can no longer forward is not handed out; report 2 removes it.
    pool.Report(n1, 4001, 1, 101, &s0, &s1);
    ports.clear();
    EXPECT_EQ(0u, pool.Choose(FwdA4("8.8.8.8", 1), FwdA4("8.8.4.4", 1), 1, QVNetAddr4{}, 102).ip);
    pool.Report(n1, 4001, 2, 103, &s0, &s1);
    EXPECT_EQ(CQVUDP4FwdPool::kNone, pool.StatusOf(n1));
}

// ---- Peer slots ----

struct FwdPeerSlots : testing::Test {
    FakeEnv env;
    CQVUDP4FwdPeer peer{&env};
    QVNetAddr4 other = FwdA4("2.2.2.2", 2000);
    QVNetAddr4 node = FwdA4("4.4.4.4", 4000);
    FakeEnv::Hole* pHole = nullptr;
    void SetUp() override { pHole = &env.AddHole(other, env.main); }
    QVUDP4FwdHoleRef Ref() { return FakeEnv::Ref(*pHole); }
    QVUDP4FwdSlot& Slot(uint32_t i) { return pHole->fwd.slot[i]; }

    QVUDP4Fwd Reply(uint32_t uIndex, uint16_t uCookie, const QVNetAddr4& n)
    {
        QVUDP4Fwd m{};
        m.kind = QV_UDP4_FWD_REPLY;
        m.a4 = env.pub;
        m.a12 = other;
        m.a20 = n;
        m.word = uIndex << 16 | uCookie;
        return m;
    }
    QVUDP4Fwd ActiveFrom(uint8_t ucFlags, uint32_t uReceived = 0)
    {
        QVUDP4Fwd m{};
        m.kind = QV_UDP4_FWD_ACTIVE;
        m.flags = ucFlags;
        m.a4 = other;
        m.a12 = node;
        m.received = uReceived;
        return m;
    }
    // Slot 0 requested, replied with the node, and active.
    void ActiveSlot()
    {
        ASSERT_EQ(0u, peer.Add(Ref(), 0, 1));
        peer.OnReply(Reply(0, Slot(0).cookie, node));
        ASSERT_EQ(1, peer.OnActive(ActiveFrom(0), node));
        env.Take();
    }
};

TEST_F(FwdPeerSlots, RequestNeedsARelayAndCarriesIndexAndCookie)
{
    FakeEnv::Hole& direct = env.AddHole(FwdA4("3.3.3.3", 3), QVNetAddr4{});
    EXPECT_EQ(QV_UDP4_FWD_NONE, peer.Add(FakeEnv::Ref(direct), 0, 1));
    EXPECT_EQ(0u, direct.fwd.state);

    ASSERT_EQ(0u, peer.Add(Ref(), 0, 1));
    EXPECT_EQ(QV_FWD_BLOCK_REQUESTING, pHole->fwd.state);
    EXPECT_EQ(QV_FWD_SLOT_REQUESTED, Slot(0).status);
    auto out = env.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(qvAddr4Equal(env.main, out[0].to));
    const QVUDP4Fwd m = Parse(out[0]);
    EXPECT_EQ(QV_UDP4_FWD_REQUEST, m.kind);
    EXPECT_TRUE(qvAddr4Equal(env.pub, m.a4));
    EXPECT_TRUE(qvAddr4Equal(other, m.a12));
    EXPECT_EQ(static_cast<uint32_t>(Slot(0).cookie), m.word);
    uint8_t zero[QV_UDP4_FWD_KEY] = {};
    EXPECT_NE(0, memcmp(zero, Slot(0).key, sizeof(zero)));
    // Three slots at most.
    EXPECT_EQ(1u, peer.Add(Ref(), 3, 1));
    EXPECT_EQ(2u, peer.Add(Ref(), 3, 1));
    EXPECT_EQ(QV_UDP4_FWD_NONE, peer.Add(Ref(), 3, 1));
}

TEST_F(FwdPeerSlots, ReplyMustMatchTheSlotsCookie)
{
    ASSERT_EQ(0u, peer.Add(Ref(), 0, 1));
    env.Take();
    const uint16_t c = Slot(0).cookie;
    peer.OnReply(Reply(0, static_cast<uint16_t>(c + 1), node));
    peer.OnReply(Reply(1, c, node)); // no such slot
    EXPECT_EQ(QV_FWD_SLOT_REQUESTED, Slot(0).status);
    EXPECT_TRUE(env.Take().empty());

    peer.OnReply(Reply(0, c, node));
    EXPECT_EQ(QV_FWD_SLOT_REPLIED, Slot(0).status);
    auto out = env.Take();
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(QV_UDP4_FWD_ACTIVE, out[0].bytes[1]);
    EXPECT_TRUE(qvAddr4Equal(node, out[0].to));
    const QVUDP4Fwd n = Parse(out[1]);
    EXPECT_EQ(QV_UDP4_FWD_NOTIFY, n.kind);
    EXPECT_TRUE(qvAddr4Equal(env.main, out[1].to)); // the relay address
    EXPECT_TRUE(qvAddr4Equal(node, n.a20));
    EXPECT_EQ(0, memcmp(Slot(0).key, n.key, QV_UDP4_FWD_KEY));
    // No node: failed, dropped after 121 seconds (the block tick kept fresh).
    ASSERT_EQ(1u, peer.Add(Ref(), 3, 1));
    peer.OnReply(Reply(1, Slot(1).cookie, QVNetAddr4{}));
    EXPECT_EQ(QV_FWD_SLOT_FAILED, Slot(1).status);
}

TEST_F(FwdPeerSlots, NotifyMakesAPassiveSlotThatTheNodesActiveTurnsActive)
{
    QVUDP4Fwd n{};
    n.kind = QV_UDP4_FWD_NOTIFY;
    n.a4 = other;
    n.a12 = env.pub;
    n.a20 = node;
    for (uint32_t i = 0; i < QV_UDP4_FWD_KEY; ++i)
        n.key[i] = static_cast<uint8_t>(i * 7 + 1);
    peer.OnNotify(n);
    ASSERT_EQ(1u, pHole->fwd.count);
    EXPECT_EQ(QV_FWD_BLOCK_PASSIVE, pHole->fwd.state);
    EXPECT_EQ(QV_FWD_SLOT_PASSIVE, Slot(0).status);
    EXPECT_EQ(0, memcmp(n.key, Slot(0).key, QV_UDP4_FWD_KEY));
    auto out = env.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(0u, Parse(out[0]).flags); // not active yet
    peer.OnNotify(n);                   // the same node again: no second slot
    EXPECT_EQ(1u, pHole->fwd.count);
    env.Take();

    // The other peer's first active makes the path; it is answered as active.
    EXPECT_EQ(1, peer.OnActive(ActiveFrom(0), node));
    EXPECT_EQ(QV_FWD_BLOCK_CONNECTED, pHole->fwd.state);
    EXPECT_EQ(QV_FWD_SLOT_ACTIVE, Slot(0).status);
    out = env.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(QV_UDP4_FWD_FLAG_ACTIVE, Parse(out[0]).flags);
    // An active slot's answer is not answered; a keep-alive is.
    EXPECT_EQ(0, peer.OnActive(ActiveFrom(QV_UDP4_FWD_FLAG_ACTIVE), node));
    EXPECT_TRUE(env.Take().empty());
    peer.OnActive(ActiveFrom(QV_UDP4_FWD_FLAG_ACTIVE | QV_UDP4_FWD_FLAG_KEEP), node);
    EXPECT_EQ(1u, env.Take().size());
}

TEST_F(FwdPeerSlots, ActiveOrDataFromAnUnknownNodeGetsAFreeNotice)
{
    const QVNetAddr4 stranger = FwdA4("6.6.6.6", 6000);
    for (int bData = 0; bData < 2; ++bData) {
        if (bData) {
            QVUDP4Fwd d{};
            d.kind = QV_UDP4_FWD_DATA;
            d.a4 = other;
            d.a12 = stranger;
            auto v = FwdWireBytes(d, 40);
            uint8_t out[64];
            QVNetAddr4 from{};
            EXPECT_EQ(0u,
                      peer.OnData(v.data(), static_cast<uint32_t>(v.size()), stranger, out,
                                  sizeof(out), &from));
        } else {
            EXPECT_EQ(0, peer.OnActive(ActiveFrom(0), stranger));
        }
        auto out = env.Take();
        ASSERT_EQ(1u, out.size());
        EXPECT_TRUE(qvAddr4Equal(stranger, out[0].to));
        const QVUDP4Fwd m = Parse(out[0]);
        EXPECT_EQ(QV_UDP4_FWD_ACTIVE, m.kind);
        EXPECT_EQ(0x05, m.flags);
        EXPECT_TRUE(qvAddr4Equal(other, m.a4));
        EXPECT_TRUE(qvAddr4Equal(stranger, m.a12));
        EXPECT_EQ(0u, m.sent);
        EXPECT_EQ(0u, m.received);
    }
    // A drop notice from an unknown node is not answered.
    peer.OnActive(ActiveFrom(0x05), stranger);
    EXPECT_TRUE(env.Take().empty());
    // From the slot's node it drops the slot (the block with it).
    ActiveSlot();
    peer.OnActive(ActiveFrom(0x05), node);
    EXPECT_EQ(0u, pHole->fwd.state);
}

TEST_F(FwdPeerSlots, DeliveryRateDropsOrAddsSlots)
{
    struct Case {
        uint32_t sent, received, count, sentAfter;
        bool replaced;
    } cases[] = {
        {40, 10, 1, 0, true},   // 0.25: dropped, a new one requested
        {40, 24, 2, 24, false}, // 0.6: a further slot, the count restarts
        {40, 35, 1, 40, false}, // 0.875: nothing
        {29, 0, 1, 29, false},  // too few to judge
    };
    for (const Case& c : cases) {
        pHole->fwd = QVUDP4HoleFwd{};
        ActiveSlot();
        Slot(0).sent = c.sent;
        peer.OnActive(ActiveFrom(QV_UDP4_FWD_FLAG_ACTIVE, c.received), node);
        EXPECT_EQ(c.count, pHole->fwd.count) << c.received;
        auto out = env.Take();
        if (c.replaced) {
            EXPECT_EQ(QV_FWD_SLOT_REQUESTED, Slot(0).status);
            EXPECT_EQ(0u, Slot(0).node.ip);
            EXPECT_EQ(1u, Count(out, QV_UDP4_FWD_REQUEST));
        } else {
            EXPECT_EQ(QV_FWD_SLOT_ACTIVE, Slot(0).status);
            EXPECT_EQ(c.sentAfter, Slot(0).sent);
            EXPECT_EQ(c.count - 1, Count(out, QV_UDP4_FWD_REQUEST));
        }
    }
}

TEST_F(FwdPeerSlots, RouteUsesActiveSlotsInTurnAndDataRoundTrips)
{
    ActiveSlot();
    ASSERT_EQ(1u, peer.Add(Ref(), 3, 1)); // a second slot, still requested
    const QVNetAddr4 node2 = FwdA4("4.4.4.5", 4000);
    peer.OnReply(Reply(1, Slot(1).cookie, node2));
    env.Take();
    QVNetAddr4 got{};
    uint8_t key[QV_UDP4_FWD_KEY];
    ASSERT_TRUE(peer.Choose(Ref(), &got, key));
    EXPECT_TRUE(qvAddr4Equal(node, got));
    // Slot 1 is only replied: it is driven (active and notify), slot 0 used again.
    ASSERT_TRUE(peer.Choose(Ref(), &got, key));
    EXPECT_TRUE(qvAddr4Equal(node, got));
    auto out = env.Take();
    EXPECT_EQ(1u, Count(out, QV_UDP4_FWD_ACTIVE));
    EXPECT_EQ(1u, Count(out, QV_UDP4_FWD_NOTIFY));
    ASSERT_TRUE(peer.Choose(Ref(), &got, key)); // driven once a second at most
    EXPECT_TRUE(env.Take().empty());
    peer.OnActive(ActiveFrom(0), node2);
    env.Take();
    ASSERT_TRUE(peer.Choose(Ref(), &got, key));
    EXPECT_TRUE(qvAddr4Equal(node2, got));
    ASSERT_TRUE(peer.Choose(Ref(), &got, key));
    EXPECT_TRUE(qvAddr4Equal(node, got));
    EXPECT_EQ(4u, Slot(0).sent);
    EXPECT_EQ(1u, Slot(1).sent);

    // Data from the other peer through the node, encrypted with slot 0's key.
    const uint8_t packet[] = {0, 0x05, 1, 2, 3, 4, 5, 6, 7, 8};
    QVUDP4Fwd d{};
    d.kind = QV_UDP4_FWD_DATA;
    d.a4 = other;
    d.a12 = node;
    std::vector<uint8_t> v = FwdWireBytes(d, sizeof(packet));
    qvRC4(packet, v.data() + QV_UDP4_FWD_DATA_HEAD, sizeof(packet), Slot(0).key, 16);
    uint8_t plain[64];
    QVNetAddr4 from{};
    ASSERT_EQ(
        sizeof(packet),
        peer.OnData(v.data(), static_cast<uint32_t>(v.size()), node, plain, sizeof(plain), &from));
    EXPECT_EQ(0, memcmp(packet, plain, sizeof(packet)));
    EXPECT_TRUE(qvAddr4Equal(other, from));
    EXPECT_EQ(1u, Slot(0).received);
    // Too large for the buffer: counted, not delivered.
    EXPECT_EQ(0u, peer.OnData(v.data(), static_cast<uint32_t>(v.size()), node, plain, 4, &from));
}

TEST_F(FwdPeerSlots, StepKeepsAliveAndDropsSilentSlotsAndBlocks)
{
    ActiveSlot();
    env.sec += 8;
    peer.Step(Ref());
    EXPECT_EQ(0u, Count(env.Take(), QV_UDP4_FWD_ACTIVE));
    ++env.sec;
    peer.Step(Ref());
    auto out = env.Take();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(QV_UDP4_FWD_FLAG_ACTIVE | QV_UDP4_FWD_FLAG_KEEP, Parse(out[0]).flags);
    env.sec += 8; // 17 s since the last active
    peer.Step(Ref());
    EXPECT_EQ(0u, pHole->fwd.count);
    EXPECT_EQ(0u, pHole->fwd.state);

    // A requested slot is asked for again each second, dropped after 10 s.
    ASSERT_EQ(0u, peer.Add(Ref(), 0, 1));
    ASSERT_EQ(1u, peer.Add(Ref(), 3, 1));
    env.Take();
    for (int i = 0; i < 10; ++i) {
        ++env.sec;
        peer.Step(Ref());
    }
    EXPECT_EQ(20u, Count(env.Take(), QV_UDP4_FWD_REQUEST));
    ++env.sec;
    peer.Step(Ref());
    EXPECT_EQ(1u, pHole->fwd.count); // one drop per step
    peer.Step(Ref());
    EXPECT_EQ(0u, pHole->fwd.count);

    // A block without forward activity for 30 s goes whole.
    ASSERT_EQ(0u, peer.Add(Ref(), 0, 1));
    peer.OnReply(Reply(0, Slot(0).cookie, QVNetAddr4{})); // failed: kept for 121 s
    env.sec += 29;
    peer.Step(Ref());
    EXPECT_EQ(1u, pHole->fwd.count);
    ++env.sec;
    peer.Step(Ref());
    EXPECT_EQ(0u, pHole->fwd.state);
}

TEST(QVUDP4FwdMsg, FormatsRoundTripAndShortOnesAreRefused)
{
    QVUDP4Fwd m{};
    m.kind = QV_UDP4_FWD_ACTIVE;
    m.flags = 0x03;
    m.a4 = FwdA4("1.2.3.4", 0x1234);
    m.a12 = FwdA4("5.6.7.8", 80);
    m.sent = 0x01020304;
    m.received = 77;
    uint8_t b[64];
    ASSERT_EQ(28u, qvUDP4FwdWrite(m, b, sizeof(b)));
    EXPECT_EQ(0x12, b[8]); // big-endian port
    EXPECT_EQ(0x01, b[20]);
    QVUDP4Fwd r{};
    ASSERT_EQ(1, qvUDP4FwdRead(b, 28, &r));
    EXPECT_EQ(0x03, r.flags);
    EXPECT_EQ(m.sent, r.sent);
    EXPECT_EQ(77u, r.received);
    EXPECT_TRUE(qvAddr4Equal(m.a12, r.a12));
    EXPECT_EQ(0, qvUDP4FwdRead(b, 27, &r));
    EXPECT_EQ(0u, qvUDP4FwdWrite(m, b, 27));
    const struct {
        uint8_t kind;
        uint32_t size;
    } sizes[] = {{0xA0, 32}, {0xA1, 32}, {0xA2, 44}, {0xA3, 8},
                 {0xA4, 24}, {0xA5, 28}, {0xA6, 20}, {0xA7, 20}};
    for (const auto& s : sizes) {
        EXPECT_EQ(s.size, qvUDP4FwdSize(s.kind));
        EXPECT_EQ(s.size, qvUDP4MinSize(s.kind));
    }
    EXPECT_EQ(0u, qvUDP4FwdSize(0xA8));
}

} // namespace
