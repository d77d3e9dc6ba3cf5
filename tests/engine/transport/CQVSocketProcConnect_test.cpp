// The connection manager's choice of address types on a hand-driven clock:
// preference walks, try times, fall-over, main-address changes, stall
// checks and the UDP probes of relayed peers.
#include <gtest/gtest.h>

#include "QVProcFixture.h"

namespace {

using CQVSocketProcConnect = QVProcFixture;

const QVNetAddr kPeer4 = qvV4(198, 51, 100, 77, 6000);
const QVNetAddr kPeer6 = qvV6(0x77, 6000);

// A peer record whose connect ended on uType: a 'B' from the peer over
// uType (its tunnel address `from`) answered by this side's fast connect,
// then the peer's 'C' from the same address.
void ConnectOver(QVProcFixture& f, uint32_t h, const QVNetAddr& peer, uint32_t type,
                 const QVNetAddr& from)
{
    QVCtrlMsg b = QVProcFixture::Msg(SOCK_ACT_CnntRequest, peer, f.View(h).seen);
    f.DeliverCtrl(type, from, b);
    QVCtrlMsg c = QVProcFixture::Msg(SOCK_ACT_CnntReply, f.View(h).seen, peer);
    c.flags = QV_CTRL_SRC_TUNNEL | QV_CTRL_DST_TUNNEL;
    c.srcTunnel = f.View(h).seen;
    c.dstTunnel = from;
    f.DeliverCtrl(type, from, c);
    EXPECT_EQ(f.View(h).cur, type);
}

uint32_t PeerOn(QVProcFixture& f, const QVNetAddr& peer, uint32_t type, const QVNetAddr& from,
                uint32_t sockId = 0x10001)
{
    const uint32_t h = f.proc.PeerAlloc(&peer, sockId);
    f.Pump();
    ConnectOver(f, h, peer, type, from);
    return h;
}

struct WalkCase {
    uint32_t sel;
    bool v6;
    uint32_t kind;
    std::vector<uint32_t> walk;
};

// Every enable fails, so one connect step walks the whole column.
TEST_F(CQVSocketProcConnect, MainConnectionWalksThePreferenceColumn)
{
    const WalkCase cases[] = {
        {QV_SOCKSEL_ANY, false, 0, {0, 1, 2}}, {QV_SOCKSEL_ANY, false, 1, {0, 2}},
        {QV_SOCKSEL_ANY, true, 0, {3, 4, 5}},  {QV_SOCKSEL_UDP, false, 0, {0}},
        {QV_SOCKSEL_UDP, false, 1, {0}},       {QV_SOCKSEL_UDP, true, 0, {3}},
        {QV_SOCKSEL_TCP, false, 0, {1, 2}},    {QV_SOCKSEL_TCP, false, 1, {2}},
        {QV_SOCKSEL_TCP, true, 0, {4, 5}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "sel=" << c.sel << " v6=" << c.v6 << " kind=" << c.kind);
        for (bool& b : udp4.m_failEnable)
            b = true;
        for (bool& b : udp6.m_failEnable)
            b = true;
        for (bool& b : tcp.m_failEnable)
            b = true;
        Start();
        const QVNetAddr server = c.v6 ? server6 : server4;
        ASSERT_EQ(proc.SetMainAddr(&server, c.kind), 1);
        const uint32_t h = proc.PeerAlloc(&server, 0x10001);
        ASSERT_NE(h, 0u);
        ASSERT_EQ(proc.PeerSetSockSel(h, c.sel), 1);
        Pump();
        enables.clear();
        // A send with no path asks for the main connection.
        const uint8_t pkt[8] = {0, 5};
        EXPECT_EQ(proc.PeerSend(h, pkt, sizeof(pkt)), 0);
        Pump();
        EXPECT_EQ(enables, c.walk);
        EXPECT_EQ(MainTrying(), 6u);
        proc.Clean();
    }
}

TEST_F(CQVSocketProcConnect, PeersNeverTryATypeBetterThanTheMainConnection)
{
    struct Case {
        bool v6;
        uint32_t mainType; // the server connection ends up here
        std::vector<uint32_t> peerTries;
    };
    const Case cases[] = {{false, 1, {1, 2}}, {true, 4, {4, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mainType);
        udp4.m_failEnable[0] = true;
        udp6.m_failEnable[3] = true;
        Start();
        MainUp(c.v6 ? server6 : server4);
        ASSERT_EQ(MainCur(), c.mainType);
        const QVNetAddr peer = c.v6 ? kPeer6 : kPeer4;
        const uint32_t h = proc.PeerAlloc(&peer, 0x20001);
        Pump();
        std::vector<uint32_t> tried{View(h).trying};
        for (uint32_t s = 0; s < 40 && tried.size() < c.peerTries.size(); ++s) {
            Second();
            if (View(h).trying != tried.back() && View(h).trying < 6)
                tried.push_back(View(h).trying);
        }
        EXPECT_EQ(tried, c.peerTries);
        proc.Clean();
    }
}

TEST_F(CQVSocketProcConnect, TrySecondsDefaultsRestrictionsAndRelayLists)
{
    init.tryTime[1] = 3601; // never: relay lists leave it so
    init.tryTime[3] = 1;    // restricted UDP: 3 s
    Start();
    const uint32_t want[6] = {6, 3601, 12, 3, 12, 12};
    for (uint32_t t = 0; t < 6; ++t)
        EXPECT_EQ(proc.TrySeconds(t), want[t]) << t;

    struct Case {
        std::vector<uint32_t> cfg, srv;
        uint32_t tcp;
    };
    const Case cases[] = {
        {{0}, {}, 17}, {{0, 1}, {}, 25}, {{0, 1, 2}, {}, 30}, {{0}, {1}, 25}, {{}, {}, 12},
    };
    for (const Case& c : cases) {
        auto items = [](const std::vector<uint32_t>& types) {
            std::vector<QVRelayItem> v;
            for (uint32_t t : types) {
                QVRelayItem r{};
                r.type = t;
                snprintf(r.addr, sizeof(r.addr), "192.0.2.%u:443", 50 + t);
                v.push_back(r);
            }
            return v;
        };
        const auto cfg = items(c.cfg);
        const auto srv = items(c.srv);
        ASSERT_EQ(proc.SetRelayList(cfg.data(), static_cast<uint32_t>(cfg.size()), 0), 1);
        ASSERT_EQ(proc.SetRelayList(srv.data(), static_cast<uint32_t>(srv.size()), 1), 1);
        for (uint32_t t : {2u, 4u, 5u})
            EXPECT_EQ(proc.TrySeconds(t), c.tcp) << t;
        EXPECT_EQ(proc.TrySeconds(1), 3601u);
    }
}

// Configured 1 or 2 s on a UDP type make a requested connect start on the
// family's TCP type.
TEST_F(CQVSocketProcConnect, RestrictedUdpStartsRequestedConnectOnTcp)
{
    for (uint32_t kind : {0u, 1u}) {
        SCOPED_TRACE(kind);
        init.tryTime[0] = 2;
        Start();
        EXPECT_EQ(proc.TrySeconds(0), 3u);
        MainUp(server4, kind);
        EXPECT_EQ(MainCur(), 0u); // the main connection is no requested connect
        const uint32_t h = proc.PeerAlloc(&kPeer4, 0x20001);
        Pump();
        EXPECT_EQ(View(h).trying, kind ? 2u : 1u);
        proc.Clean();
    }
}

TEST_F(CQVSocketProcConnect, TypeAboveAnHourIsNeverTried)
{
    init.tryTime[0] = 3601;
    Start();
    ASSERT_EQ(proc.SetMainAddr(&server4, 0), 1);
    Pump();
    EXPECT_EQ(enables, std::vector<uint32_t>{1});
    EXPECT_EQ(MainTrying(), 1u);
    Second(30);
    for (uint32_t t : enables)
        EXPECT_NE(t, 0u);
}

// 'H' once a second over UDP4 for its 6 s, then TCP.
TEST_F(CQVSocketProcConnect, UdpFallsOverToTcpAfterItsTryTime)
{
    Start();
    ASSERT_EQ(proc.SetMainAddr(&server4, 0), 1);
    Pump();
    EXPECT_EQ(MainTrying(), 0u);
    EXPECT_EQ(udp4.CountCtrl(SOCK_ACT_MainRequest), 1u);
    Second(5);
    EXPECT_EQ(udp4.CountCtrl(SOCK_ACT_MainRequest), 6u);
    EXPECT_EQ(MainTrying(), 0u);
    Second();
    EXPECT_EQ(MainTrying(), 1u);
    EXPECT_EQ(enables, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(tcp.CountCtrl(SOCK_ACT_MainRequest), 1u);
    std::vector<CQVFakeDriv::Sent> where;
    const auto h = tcp.Ctrl(SOCK_ACT_MainRequest, &where);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&where[0].dst, &server4));
    EXPECT_TRUE(qvAddrEqual(&h[0].srcMain, &tcp.m_local[1])); // the tried type's address
    // The answer over TCP makes it the main connection's type.
    DeliverCtrl(1, server4, MainReply(server4, pub4));
    EXPECT_EQ(MainCur(), 1u);
}

TEST_F(CQVSocketProcConnect, MainAddressChangeResetsTheUdpTypesAndReconnects)
{
    Start();
    MainUp(server4);
    ASSERT_EQ(proc.TypeStatus(0), 2u);
    const QVNetAddr other = qvV4(198, 51, 100, 2, 5000);
    udp4.m_sent.clear();
    ASSERT_EQ(proc.SetMainAddr(&other, 0), 1);
    EXPECT_EQ(proc.TypeStatus(0), 0u);
    EXPECT_EQ(proc.TypeStatus(3), 0u);
    EXPECT_EQ(MainCur(), 6u);
    EXPECT_TRUE(qvAddrEqual(&udp4.m_main, &other));
    EXPECT_TRUE(qvAddrEqual(&tcp.m_main, &other));
    Pump(); // MSG_MainConnect
    std::vector<CQVFakeDriv::Sent> where;
    ASSERT_EQ(udp4.Ctrl(SOCK_ACT_MainRequest, &where).size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&where[0].dst, &other));
    // The same address again changes nothing.
    ASSERT_EQ(proc.SetMainAddr(&other, 0), 1);
    EXPECT_EQ(proc.TypeStatus(0), 2u);
}

TEST_F(CQVSocketProcConnect, PeerAtTheServersAddressTakesTheMainTypeWithoutARequest)
{
    Start();
    MainUp(server4);
    ClearSent();
    const uint32_t h = proc.PeerAlloc(&server4, 0x30001);
    Pump();
    const QVSockProcPeerView v = View(h);
    EXPECT_EQ(v.cur, 0u);
    EXPECT_EQ(v.trying, 6u);
    EXPECT_TRUE(qvAddrEqual(&v.second, &server4));
    EXPECT_EQ(udp4.m_sent.size() + tcp.m_sent.size() + udp6.m_sent.size(), 0u);
    // Its packets go straight to the server, without a prefix.
    const uint8_t pkt[12] = {0, 5, 1, 2};
    EXPECT_EQ(proc.PeerSend(h, pkt, sizeof(pkt)), 1);
    ASSERT_EQ(udp4.m_sent.size(), 1u);
    EXPECT_EQ(udp4.m_sent[0].bytes, std::vector<uint8_t>(pkt, pkt + sizeof(pkt)));
    EXPECT_EQ(udp4.m_sent[0].flag, 0u);
}

// Before the main reply a peer's step works on the main connection; the
// reply retries the waiting peers, which then send 'D' to the server and
// 'B' to the peer.
TEST_F(CQVSocketProcConnect, PeerWaitsForTheMainConnectionThenSendsDAndB)
{
    Start();
    ASSERT_EQ(proc.SetMainAddr(&server4, 0), 1);
    const QVNetAddr second = qvV4(10, 1, 2, 3, 6000);
    const uint32_t h = proc.PeerAlloc(&kPeer4, 0x20001);
    ASSERT_EQ(proc.PeerSetAddr(h, &second), 1);
    Pump();
    EXPECT_EQ(udp4.CountCtrl(SOCK_ACT_CnntRequestUp), 0u);
    EXPECT_EQ(View(h).waiting, 1u);
    DeliverCtrl(0, server4, MainReply(server4, pub4));
    std::vector<CQVFakeDriv::Sent> where;
    const auto d = udp4.Ctrl(SOCK_ACT_CnntRequestUp, &where);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&where[0].dst, &server4));
    EXPECT_TRUE(where[0].hasTunnel && qvAddrEqual(&where[0].tunnel, &second));
    EXPECT_EQ(where[0].flag, 1u);
    EXPECT_TRUE(qvAddrEqual(&d[0].dstMain, &kPeer4));
    EXPECT_TRUE(qvAddrEqual(&d[0].srcMain, &udp4.m_local[0]));
    EXPECT_EQ(d[0].flags, 0u); // over the main type: no SrcTunnel
    where.clear();
    ASSERT_EQ(udp4.Ctrl(SOCK_ACT_CnntRequest, &where).size(), 1u);
    EXPECT_TRUE(qvAddrEqual(&where[0].dst, &kPeer4));
    EXPECT_EQ(where[0].flag, 0u);
    EXPECT_EQ(View(h).trying, 0u);
    // Resent once a second while the type's time lasts.
    Second(3);
    EXPECT_EQ(udp4.CountCtrl(SOCK_ACT_CnntRequestUp), 4u);
}

// With no type left on this side, the hint for the other side steps on and
// every type is tried again; with no hint left the peer gives up.
TEST_F(CQVSocketProcConnect, PeerStepsTheOtherSidesHintAfterEveryType)
{
    Start();
    MainUp(server4);
    const uint32_t h = proc.PeerAlloc(&kPeer4, 0x20001);
    ASSERT_EQ(proc.PeerSetSockSel(h, QV_SOCKSEL_UDP), 1); // a column of one type
    Pump();
    std::vector<uint32_t> hints;
    for (uint32_t s = 0; s < 20; ++s) {
        const auto d = udp4.Ctrl(SOCK_ACT_CnntRequestUp);
        if (!d.empty() && (hints.empty() || hints.back() != d.back().hint))
            hints.push_back(d.back().hint);
        Second();
    }
    EXPECT_EQ(hints, (std::vector<uint32_t>{6, 0}));
    EXPECT_EQ(View(h).waiting, 0u);
    EXPECT_EQ(View(h).trying, 6u);
}

struct StallCase {
    const char* name;
    uint32_t silentBefore; // seconds without a datagram before the first check
    bool heardBetween;
    uint32_t wantTrying; // 6: nothing happened
    int wantTryConnect;
};

TEST_F(CQVSocketProcConnect, StallCheckReconnectsAfterTheTypesTryTime)
{
    const StallCase cases[] = {
        {"heard lately: next type", 0, false, 1, 0},
        {"silent 30 s: same type again", 30, false, 0, 1},
        {"heard in between: nothing", 0, true, 6, 0},
    };
    const QVNetAddr from = kPeer4;
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        MainUp(server4);
        const uint32_t h = PeerOn(*this, kPeer4, 0, from);
        Second(1 + c.silentBefore);
        udp4.m_tryConnects = 0;
        proc.PeerStall(h, 0); // starts the count
        Second(5);
        proc.PeerStall(h, 0);
        EXPECT_EQ(View(h).cur, 0u); // within the 6 s nothing happens
        Second();
        if (c.heardBetween) {
            Deliver(0, from, {0, 5, 0, 0});
            Pump();
        }
        proc.PeerStall(h, 0);
        Pump();
        if (c.heardBetween) {
            EXPECT_EQ(View(h).cur, 0u);
        } else {
            EXPECT_EQ(View(h).cur, 6u);
            EXPECT_EQ(View(h).trying, c.wantTrying);
        }
        EXPECT_EQ(udp4.m_tryConnects, c.wantTryConnect);
        proc.Clean();
    }
}

TEST_F(CQVSocketProcConnect, StallOfTheServersPeerDropsTheUdpType)
{
    Start();
    MainUp(server4);
    const uint32_t h = proc.PeerAlloc(&server4, 0x30001);
    Pump();
    ASSERT_EQ(View(h).cur, 0u);
    // Common-try limit of the server's socket: type 0 lost.
    proc.PeerFailed(h);
    Pump();
    EXPECT_EQ(MainCur(), 6u);
    EXPECT_EQ(proc.TypeStatus(0), 0u);
    EXPECT_EQ(sink.Reports(2), 1u);
}

// The local address towards the server is compared with the UDP4 socket's
// bind, not with the address the driver reports: behind a NAT that is the
// public one, and a peer that merely went silent must not drop the type
// (every link and the login with it).
TEST_F(CQVSocketProcConnect, StallNoticesTheLocalAddressTowardsTheServerChanged)
{
    struct Case {
        const char* name;
        bool behindNat; // the driver reports the NAT's public address
        bool cardChanged;
        bool wantTypeLost;
    } cases[] = {
        {"another card now", false, true, true},
        {"behind a NAT, another card now", true, true, true},
        {"behind a NAT, same card", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVSelectStub::V4() = qvV4(192, 0, 2, 10, 0);
        udp4.m_local[0] = c.behindNat ? pub4 : qvV4(192, 0, 2, 10, 4000);
        Start();
        MainUp(server4);
        const uint32_t h = PeerOn(*this, kPeer4, 0, kPeer4);
        const uint32_t reports = sink.Reports(2);
        Second();
        proc.PeerStall(h, 0);
        Second(6);
        if (c.cardChanged)
            QVSelectStub::V4() = qvV4(192, 0, 2, 99, 0);
        proc.PeerStall(h, 0);
        Pump();
        if (c.wantTypeLost) {
            EXPECT_EQ(MainCur(), 6u); // type 0 reported lost
            EXPECT_EQ(sink.Reports(2), reports + 1);
            EXPECT_EQ(View(h).cur, 6u); // dropped with its type
        } else {
            EXPECT_EQ(MainCur(), 0u);
            EXPECT_EQ(sink.Reports(2), reports);
            EXPECT_EQ(View(h).trying, 1u); // the peer alone tries the next type
        }
        proc.Clean();
    }
}

// Two sides behind NATs that meet through the relay can each end up sending
// over UDP to the other's TCP tunnel: then neither runs a peer on its own
// TCP type, yet the other side's packets arrive through it. The type stays
// open while it carries arrivals and closes once it fell silent.
TEST_F(CQVSocketProcConnect, ARelayTypeThatCarriesArrivalsClosesOnlyOnceSilent)
{
    Start();
    MainUp(server4);
    const uint32_t h = proc.PeerAlloc(&kPeer4, 0x10001);
    Pump();
    Second(6); // UDP unanswered: the peer tries TCP
    ASSERT_EQ(View(h).trying, 1u);
    ConnectOver(*this, h, kPeer4, 1, kPeer4);
    const QVNetAddr theirTunnel = qvV4(203, 0, 113, 50, 9000);
    ConnectOver(*this, h, kPeer4, 0, theirTunnel);
    EXPECT_NE(proc.TypeStatus(1), 0u); // heard over it a moment ago
    for (int i = 0; i < 6; ++i) {
        Second(10);
        Deliver(1, kPeer4, {0, 5, 0, 0}); // their packets through our tunnel
        Pump();
    }
    EXPECT_NE(proc.TypeStatus(1), 0u);
    Second(29);
    EXPECT_NE(proc.TypeStatus(1), 0u);
    Second(2);
    EXPECT_EQ(proc.TypeStatus(1), 0u);
    EXPECT_EQ(View(h).cur, 0u);
}

// A peer on the relay type 1 gets a 4-byte UDP4 probe on every run (every
// 2 s with no connect delay) until five went, then waits 15 x delay s, the
// delay doubling each round.
TEST_F(CQVSocketProcConnect, UdpProbesOfARelayedPeerBackOff)
{
    Start();
    MainUp(server4);
    const QVNetAddr tunnel = qvV4(203, 0, 113, 50, 9000);
    const uint32_t h = PeerOn(*this, kPeer4, 1, tunnel);
    ASSERT_EQ(View(h).cur, 1u);
    udp4.m_sent.clear();
    std::vector<uint32_t> at;
    for (uint32_t s = 0; s < 120; ++s) {
        const size_t before = udp4.m_sent.size();
        Second();
        for (size_t i = before; i < udp4.m_sent.size(); ++i) {
            const CQVFakeDriv::Sent& p = udp4.m_sent[i];
            if (p.bytes == std::vector<uint8_t>(4, 0)) {
                EXPECT_TRUE(qvAddrEqual(&p.dst, &kPeer4));
                EXPECT_EQ(p.flag, 2u);
                at.push_back(proc.Seconds());
            }
        }
    }
    ASSERT_GE(at.size(), 11u);
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ(at[i] - at[i - 1], 2u) << i;
    EXPECT_GE(at[5] - at[4], 15u);
    EXPECT_LE(at[5] - at[4], 16u);
    for (size_t i = 6; i < 10; ++i)
        EXPECT_EQ(at[i] - at[i - 1], 2u) << i;
    EXPECT_GE(at[10] - at[9], 30u);
    EXPECT_LE(at[10] - at[9], 31u);
    EXPECT_EQ(View(h).tryUdpDelay, 4u); // after the third round
}

TEST_F(CQVSocketProcConnect, InitializeFailsCleanlyAndRunsOnce)
{
    tcp.m_initOk = 0;
    EXPECT_EQ(proc.Initialize(&init, &sink), 0);
    EXPECT_FALSE(proc.IsRunning());
    EXPECT_EQ(udp4.m_cleans, 1); // the drivers initialised before are cleaned
    EXPECT_EQ(udp6.m_cleans, 1);
    EXPECT_EQ(tcp.m_cleans, 0);
    tcp.m_initOk = 1;
    Start();
    EXPECT_EQ(proc.Initialize(&init, &sink), 0); // already running
    EXPECT_EQ(udp4.m_params[1], 16u);
    proc.Clean();
    proc.Clean(); // twice is harmless
    EXPECT_EQ(udp4.m_cleans, 2);
}

// Server mode serves on the configured local address's family and starts
// no connection.
TEST_F(CQVSocketProcConnect, ServerServesOnTheLocalAddressFamily)
{
    const QVNetAddr local = qvV6(0x99, 5000);
    proc.SetLocalAddr(&local);
    EXPECT_TRUE(qvAddrEqual(&udp6.m_bind, &local));
    EXPECT_EQ(udp4.m_binds, 0);
    Start(1);
    EXPECT_EQ(MainCur(), 3u);
    EXPECT_EQ(proc.TypeStatus(3), 2u);
    EXPECT_EQ(proc.TypeStatus(0), 0u);
    const uint32_t h = proc.PeerAlloc(&kPeer6, 0x10001);
    Pump();
    EXPECT_EQ(View(h).cur, 3u);
    EXPECT_EQ(udp6.m_sent.size(), 0u);
    const uint8_t pkt[8] = {0, 1};
    EXPECT_EQ(proc.PeerSend(h, pkt, sizeof(pkt)), 1);
    EXPECT_EQ(udp6.m_sent.size(), 1u);
}

} // namespace
