#include "CQVSockLink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "CQVAesCbc.h"
#include "QVSockLinkSide.h"
#include "qvDebug.h"
#include "qvSockConfig.h"
#include "qvSockPacket.h"
#include "qvSockPayload.h"
#include "qvUtil.h"

namespace {

// A Data packet as a peer would send it to a side whose own cookie is 0xB.
Bytes DataPkt(uint32_t blockNo, uint8_t flags, uint32_t payload = 100, uint32_t prio = 0)
{
    QVDataHeader h{};
    h.flags = flags;
    h.prio = static_cast<uint8_t>(prio);
    h.cookie = 0xB;
    h.blockNo = blockNo;
    h.object = 0x10;
    h.method = 3;
    Bytes p(24);
    qvDataHeaderWrite(h, p.data());
    Bytes body = Pattern(payload, blockNo);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

Bytes AckPkt(uint32_t blockNo, uint8_t type, uint16_t wnd, uint32_t prio = 0, bool range = false,
             uint16_t off = 0, uint16_t size = 0)
{
    QVAckPacket a{};
    a.ackType = type;
    a.prio = static_cast<uint8_t>(prio);
    a.cookie = 0xA;
    a.blockNo = blockNo;
    a.wnd = wnd;
    a.rangeOffset = off;
    a.rangeSize = size;
    uint8_t out[32];
    const uint32_t n = qvAckWrite(a, range, out);
    return Bytes(out, out + n);
}

struct CQVSockLinkTest : ::testing::Test {
    std::atomic<uint32_t> tick{1000};
    Side a{&tick};
    Side b{&tick};
    void SetUp() override
    {
        Connect(a.link, 0xA, 0xB, QV_CAP_LOSS_RANGE);
        Connect(b.link, 0xB, 0xA, QV_CAP_LOSS_RANGE);
        b.link.SetOwnerAttached(true);
        a.link.SetOwnerAttached(true);
    }
    // Ten ticks of a's packets to b and b's acknowledgements back.
    void SendAndAcknowledge()
    {
        for (int i = 0; i < 10; ++i) {
            ++tick;
            a.Dispatch();
            for (auto& p : a.Take())
                b.link.OnData(p.data(), static_cast<uint32_t>(p.size()));
            b.Dispatch();
            for (auto& p : b.Take())
                a.link.OnAck(p.data(), static_cast<uint32_t>(p.size()));
        }
    }
};

TEST_F(CQVSockLinkTest, SegmentsMessagesIntoBlocks)
{
    const Bytes data = Pattern(2500, 1);
    QVSockMsg m = Msg(2, data);
    ASSERT_EQ(a.link.Send(&m, 0), 2500);
    EXPECT_EQ(m.count, 13u);
    a.Dispatch();
    auto pk = a.Take();
    ASSERT_EQ(pk.size(), 3u);
    const uint32_t sizes[3] = {1024, 1024, 452};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pk[i].size(), 24 + sizes[i]);
        const QVDataHeader h = HeaderOf(pk[i]);
        EXPECT_EQ(h.blockNo, static_cast<uint32_t>(i));
        EXPECT_EQ(h.cookie, 0xBu);
        EXPECT_EQ(h.prio, 2);
        EXPECT_EQ((h.flags & QV_DATA_LAST) != 0, i == 2);
        EXPECT_EQ(h.object, 0x10u);
        EXPECT_EQ(h.param, 0x99u);
    }
    // Fill up to two free slots: a 3-block message is refused whole, a
    // stream takes 2048 bytes.
    const Bytes one(1, 1);
    for (int i = 0; i < 11; ++i) {
        QVSockMsg s = Msg(2, one);
        ASSERT_EQ(a.link.Send(&s, 0), 1);
    }
    EXPECT_EQ(a.link.SendQueueFree(2), 2u);
    QVSockMsg n = Msg(2, data);
    EXPECT_EQ(a.link.Send(&n, 0), 0);
    EXPECT_EQ(a.link.SendQueueFree(2), 2u);
    QVSockMsg st = Msg(2, data);
    EXPECT_EQ(a.link.Send(&st, QV_SEND_STREAM), 2048);
    EXPECT_EQ(st.count, 0u);
    QVSockMsg z = Msg(2, Bytes());
    EXPECT_EQ(a.link.Send(&z, 0), 0);
}

TEST_F(CQVSockLinkTest, AckRequestPolicyWithinOneTick)
{
    const Bytes data = Pattern(2500, 2);
    QVSockMsg m = Msg(0, data);
    ASSERT_EQ(a.link.Send(&m, 0), 2500);
    a.Dispatch();
    auto pk = a.Take();
    ASSERT_EQ(pk.size(), 3u);
    EXPECT_EQ(pk[0][2], 0x01);
    EXPECT_EQ(pk[1][2], 0x00);
    EXPECT_EQ(pk[2][2], 0x03);
    EXPECT_EQ(a.link.Send(0).top, 3);
    EXPECT_EQ(a.link.Send(0).probeBlock, 0u);
}

TEST_F(CQVSockLinkTest, ReceiverPlacesBlocksAndAcks)
{
    // Duplicate handling, in-order blocks, a gap and a block past capacity.
    b.link.OnData(DataPkt(0, 0).data(), 124);
    EXPECT_TRUE(b.Take().empty()); // in order, no request, no gap closed
    b.link.OnData(DataPkt(1, 0).data(), 124);
    b.link.OnData(DataPkt(3, QV_DATA_ACKREQ).data(), 124);
    auto acks = b.Take();
    ASSERT_EQ(acks.size(), 1u);
    QVAckPacket ack{};
    ASSERT_EQ(qvAckRead(acks[0].data(), static_cast<uint32_t>(acks[0].size()), &ack), 1);
    EXPECT_EQ(acks[0].size(), 32u);
    EXPECT_EQ(ack.ackType, QV_ACK_LOSS);
    EXPECT_EQ(ack.blockNo, 2u);
    EXPECT_EQ(ack.pending, 2);
    EXPECT_EQ(ack.rangeOffset, 0);
    EXPECT_EQ(ack.rangeSize, 1);
    EXPECT_EQ(ack.wnd, 16);
    EXPECT_EQ(ack.cookie, 0xAu);

    b.link.OnData(DataPkt(1, 0).data(), 124); // duplicate without request
    EXPECT_TRUE(b.Take().empty());
    b.link.OnData(DataPkt(1, QV_DATA_ACKREQ).data(), 124); // duplicate with request
    ASSERT_EQ(b.Take().size(), 1u);

    // Block 2 closes the gap: acked without a request, cumulative 4.
    b.link.OnData(DataPkt(2, 0).data(), 124);
    acks = b.Take();
    ASSERT_EQ(acks.size(), 1u);
    qvAckRead(acks[0].data(), 32, &ack);
    EXPECT_EQ(ack.ackType, QV_ACK_RECEIVE);
    EXPECT_EQ(ack.blockNo, 4u);
    EXPECT_EQ(ack.pending, 0);
    EXPECT_EQ(b.link.Recv(0).readable, 4);

    // Capacity 20: block 24 lies beyond it, is acked and not stored.
    b.link.OnData(DataPkt(24, 0).data(), 124);
    acks = b.Take();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(b.link.RecvQueueCount(0), 4u);
    // A wrong cookie on a connected link is dropped: the link stays up.
    Bytes bad = DataPkt(4, 0);
    bad[7] ^= 1;
    b.link.OnData(bad.data(), 124);
    EXPECT_EQ(b.link.State(), 2);
    EXPECT_FALSE(b.link.Work() & QV_SOCKWORK_INITSTART);
    EXPECT_EQ(b.link.Recv(0).readable, 4);
    EXPECT_TRUE(b.Take().empty());
}

// The estimate settles at the measured round trip and follows a change
// within a few samples (each row: the samples in ticks, then the estimate
// after each).
TEST(CQVSockLinkRtt, EstimateSettlesAtTheSample)
{
    struct Row {
        std::vector<uint32_t> samples;
        std::vector<uint16_t> rtt;
    };
    const Row rows[] = {
        {{20, 20, 20}, {20, 20, 20}},          {{5, 5, 5}, {5, 5, 5}},
        {{0, 0, 1, 1}, {1, 1, 1, 1}},          // below one tick: 1
        {{2, 5, 5, 5}, {2, 4, 5, 5}},          // up
        {{20, 5, 5, 5, 5}, {20, 10, 7, 6, 5}}, // down
        {{7, 8, 7, 8}, {7, 8, 7, 8}},          // one tick of jitter is followed
        {{70000, 70000}, {0xFFFF, 0xFFFF}},
    };
    for (const Row& r : rows) {
        uint16_t rtt = 0;
        for (size_t i = 0; i < r.samples.size(); ++i) {
            rtt = CQVSockLink::SmoothRtt(rtt, r.samples[i]);
            EXPECT_EQ(rtt, r.rtt[i]) << "sample " << i << " of a row starting " << r.samples[0];
        }
    }
}

// The same through acknowledgements on the hand-driven clock: the probe
// block's ack gives the sample, and the budget and resend interval follow
// the estimate.
TEST_F(CQVSockLinkTest, RoundTripBudgetAndResendInterval)
{
    struct Step {
        uint32_t ticks;
        uint16_t rtt, budget, resend;
    };
    // Window 5 (the minimum of priority 2): budget max(5 / rtt + 1, 5);
    // resend interval trunc(rtt x 0.2) + 5.
    const Step steps[] = {
        {20, 20, 5, 9}, {20, 20, 5, 9}, {5, 10, 5, 7}, {5, 7, 5, 6}, {5, 6, 5, 6}, {5, 5, 5, 6},
    };
    const Bytes data = Pattern(100, 3);
    uint32_t blockNo = 0;
    for (const Step& st : steps) {
        QVSockMsg m = Msg(2, data);
        ASSERT_EQ(a.link.Send(&m, 0), 100);
        a.Dispatch();
        ASSERT_EQ(a.Take().size(), 1u);
        tick += st.ticks;
        ++blockNo;
        a.link.OnAck(AckPkt(blockNo, QV_ACK_RECEIVE, 20, 2).data(), 16);
        const auto& s = a.link.Send(2);
        EXPECT_EQ(s.rtt, st.rtt) << "after block " << blockNo;
        EXPECT_EQ(s.tickBudget, st.budget);
        EXPECT_EQ(s.resendInterval, st.resend);
        EXPECT_EQ(s.probeBlock, CQVSockLink::kNone);
        a.Dispatch();
    }
}

// An engine that stands still (stopped for 5 s) answers nothing, then
// acknowledges what waited in its socket buffer: the probe block's ack then
// times the stop, not the path. With one block in flight the probe itself
// is resent by the data timer; with two the timer resends the second while
// the probe's first copy is the one acknowledged late. Either way the
// estimate keeps the path's round trip, and a block lost after the stop is
// resent at the usual interval, not seconds later.
TEST_F(CQVSockLinkTest, StalledPeerLeavesTheRoundTripAsItWas)
{
    const Bytes data = Pattern(100, 3);
    for (uint32_t inFlight : {1u, 2u}) {
        Side s{&tick};
        Connect(s.link, 0xA, 0xB, QV_CAP_LOSS_RANGE);
        s.link.SetOwnerAttached(true);
        QVSockMsg m = Msg(0, data);
        ASSERT_EQ(s.link.Send(&m, 0), 100);
        s.Dispatch();
        s.Take();
        tick += 4;
        s.link.OnAck(AckPkt(1, QV_ACK_RECEIVE, 20).data(), 16);
        s.Dispatch();
        const uint16_t rtt = s.link.Send(0).rtt;
        const uint16_t interval = s.link.Send(0).resendInterval;
        ASSERT_EQ(rtt, 4);
        ASSERT_EQ(interval, 5);

        for (uint32_t i = 0; i < inFlight; ++i) {
            QVSockMsg next = Msg(0, data);
            ASSERT_EQ(s.link.Send(&next, 0), 100);
            s.Dispatch();
        }
        ASSERT_EQ(s.Take().size(), inFlight);
        for (int round = 0; round < 100; ++round) { // 5 s of 50 ms rounds
            tick += 5;
            s.link.TimerRound();
        }
        EXPECT_EQ(s.Take().size(), 20u) << inFlight << " in flight: resent at each interval";
        for (uint32_t i = 0; i < inFlight; ++i)
            s.link.OnAck(AckPkt(2 + i, QV_ACK_RECEIVE, 20).data(), 16);
        s.Dispatch();
        EXPECT_EQ(s.link.Send(0).rtt, rtt) << inFlight << " in flight";
        EXPECT_EQ(s.link.Send(0).resendInterval, interval) << inFlight << " in flight";

        QVSockMsg lost = Msg(0, data);
        ASSERT_EQ(s.link.Send(&lost, 0), 100);
        s.Dispatch();
        ASSERT_EQ(s.Take().size(), 1u);
        int rounds = 0;
        while (s.Take().empty() && rounds < 400) {
            tick += 5;
            s.link.TimerRound();
            ++rounds;
        }
        EXPECT_EQ(rounds, interval) << inFlight << " in flight: the resend after the stop";
    }
}

// A large per-tick budget leaves in fifths over the tick's 2 ms slices on
// the hand-driven clock (the window is the budget here, so no tick sends
// more than it); a late visit sends what the slices before it allowed, and
// a budget of 32 blocks or less leaves at once.
TEST(CQVSockLinkPace, BudgetSpreadOverTheTick)
{
    static std::atomic<uint32_t> s_ms{5000};
    struct Row {
        uint16_t wnd;
        uint32_t ms[3];    // ms into the tick at each visit
        uint32_t total[3]; // blocks sent in the tick by then
        bool paced[3];     // the visit ended waiting for the next slice
    };
    const Row rows[] = {
        {500, {0, 2, 9}, {100, 200, 500}, {true, true, false}},
        {500, {1, 7, 8}, {100, 400, 500}, {true, true, false}},
        {500, {12, 12, 12}, {500, 500, 500}, {false, false, false}}, // a late timer
        {100, {0, 4, 8}, {32, 60, 100}, {true, true, false}},        // the floor
        {32, {0, 0, 0}, {32, 32, 32}, {false, false, false}},
    };
    for (const Row& r : rows) {
        std::atomic<uint32_t> tick{10}, start{s_ms.load()};
        Side a(&tick, 2 * r.wnd, 2 * r.wnd, r.wnd);
        a.env.nowMs = []() { return s_ms.load(); };
        a.env.tickStartMs = &start;
        Connect(a.link, 0xA, 0xB, QV_CAP_LOSS_RANGE);
        const Bytes data = Pattern(1024u * (r.wnd + 10u), 9);
        QVSockMsg m = Msg(2, data);
        ASSERT_GT(a.link.Send(&m, QV_SEND_STREAM), 0);
        ++tick;
        start = s_ms.load();
        uint32_t sent = 0;
        for (int v = 0; v < 3; ++v) {
            s_ms = start.load() + r.ms[v];
            a.onTick = a.onPace = false;
            a.link.TickWait();
            a.Dispatch();
            sent += static_cast<uint32_t>(a.Take().size());
            EXPECT_EQ(sent, r.total[v]) << "window " << r.wnd << ", visit " << v;
            EXPECT_EQ(a.onPace, r.paced[v]) << "window " << r.wnd << ", visit " << v;
        }
    }
}

TEST_F(CQVSockLinkTest, EighthBadAckRestartsTheHandshake)
{
    const Bytes data = Pattern(100, 4);
    QVSockMsg m = Msg(1, data);
    a.link.Send(&m, 0);
    a.Dispatch();
    for (int i = 0; i < 7; ++i) {
        a.link.OnAck(AckPkt(5, QV_ACK_RECEIVE, 16, 1).data(), 16);
        EXPECT_EQ(a.link.State(), 2) << i;
        EXPECT_EQ(a.link.Send(1).badAckCnt, i + 1);
        EXPECT_EQ(a.link.Send(1).acked, 0);
    }
    a.link.OnAck(AckPkt(5, QV_ACK_RECEIVE, 16, 1).data(), 16);
    EXPECT_EQ(a.link.State(), 0);
    EXPECT_TRUE(a.link.Work() & QV_SOCKWORK_INITSTART);
}

TEST_F(CQVSockLinkTest, CommonTryLimitGivesUpThePath)
{
    a.env.tryLimit = 30;
    const Bytes data = Pattern(100, 5);
    QVSockMsg m = Msg(0, data);
    a.link.Send(&m, 0);
    a.Dispatch();
    a.Take();
    int rounds = 0;
    while (a.pathFailed == 0 && rounds < 100) {
        a.link.TimerRound();
        ++rounds;
    }
    EXPECT_EQ(rounds, 31);
    EXPECT_EQ(a.stalls, 3);
    EXPECT_TRUE(a.link.Work() & QV_SOCKWORK_TRYTIMEOUT);
    EXPECT_FALSE(a.link.HasTimers());
    // The data timer resent the block every 10 rounds meanwhile.
    EXPECT_EQ(a.Take().size(), 3u);
}

// The handles of what still waits to be acknowledged, once each: what a
// socket's deletion would drop.
TEST_F(CQVSockLinkTest, SendHandlesNameWhatWaitsOnce)
{
    const Bytes big = Pattern(2500, 3), small = Pattern(40, 4);
    QVSockMsg m1 = Msg(2, big, 5), m2 = Msg(0, small, 6), m3 = Msg(3, small, 5),
              m4 = Msg(1, small, 0);
    for (QVSockMsg* m : {&m1, &m2, &m3, &m4})
        a.link.Send(m, 0);
    uint32_t h[8] = {};
    ASSERT_EQ(a.link.SendHandles(h, 8), 2u); // m1's three blocks and m3 share 5
    EXPECT_EQ(h[0], 6u);
    EXPECT_EQ(h[1], 5u);
    EXPECT_EQ(a.link.SendHandles(h, 1), 1u);
    SendAndAcknowledge();
    EXPECT_EQ(a.link.SendHandles(h, 8), 0u);
}

TEST_F(CQVSockLinkTest, ReadsMessagesStreamsAndFilters)
{
    // Three blocks of a 2500-byte message, a stream of three 1024 blocks.
    const Bytes msg = Pattern(2500, 6);
    QVSockMsg m = Msg(1, msg);
    a.link.Send(&m, 0);
    const Bytes stream = Pattern(3072, 7);
    QVSockMsg s = Msg(1, stream, 8, 0x20, 4);
    ASSERT_EQ(a.link.Send(&s, QV_SEND_STREAM), 3072);
    SendAndAcknowledge();
    ASSERT_EQ(b.link.Recv(1).readable, 6);
    Bytes buf(5000);
    QVSockMsg r{};
    r.prio = 1;
    r.method = 0xFFFF;
    r.data = buf.data();
    r.size = 2000;
    EXPECT_EQ(b.link.Receive(&r), -6);
    r.size = 5000;
    r.object = 0x77;
    EXPECT_EQ(b.link.Receive(&r), -3);
    r.object = 0;
    r.method = 9;
    EXPECT_EQ(b.link.Receive(&r), -2);
    EXPECT_EQ(b.link.Recv(1).readable, 6);
    r.method = 0xFFFF;
    ASSERT_EQ(b.link.Receive(&r), 2500);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2500), msg);
    EXPECT_EQ(r.object, 0x10u);
    EXPECT_EQ(r.count, 3u);
    r.size = 2500;
    r.object = 0;
    r.method = 0xFFFF; // the descriptor took the last message's fields
    ASSERT_EQ(b.link.Receive(&r), 2048);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2048), Bytes(stream.begin(), stream.begin() + 2048));
    EXPECT_EQ(r.count, 1u);
    r.object = 0;
    r.method = 0xFFFF;
    ASSERT_EQ(b.link.Receive(&r), 1024);
    EXPECT_EQ(b.link.Receive(&r), 0);
    // The sender heard of both deliveries.
    int delivered = 0;
    for (auto& e : a.events)
        if (e.kind == 3 && e.v3 > 0)
            delivered += e.v3;
    EXPECT_EQ(delivered, 2500 + 3072);
}

TEST_F(CQVSockLinkTest, RebaseKeepsCompleteMessagesOnly)
{
    // Message 0 complete (blocks 0, 1), message 1 partial (block 2 of 2..3).
    for (uint32_t n = 0; n < 3; ++n) {
        Bytes p = DataPkt(n, n == 1 ? QV_DATA_LAST : 0);
        b.link.OnData(p.data(), static_cast<uint32_t>(p.size()));
    }
    ASSERT_EQ(b.link.Recv(0).readable, 3);
    b.link.Rebase();
    EXPECT_EQ(b.link.Recv(0).leftover, 2);
    EXPECT_EQ(b.link.Recv(0).readable, 0);
    EXPECT_EQ(b.link.Recv(0).base, 0u);
    EXPECT_EQ(b.link.RecvQueueCount(0), 2u);
    // New numbering from 0 behind the kept message.
    Bytes p = DataPkt(0, QV_DATA_LAST, 50);
    b.link.OnData(p.data(), static_cast<uint32_t>(p.size()));
    uint32_t prio = 9;
    EXPECT_EQ(b.link.RecvCheck(&prio), 200);
    EXPECT_EQ(prio, 0u);
    Bytes buf(500);
    QVSockMsg r{};
    r.prio = 0;
    r.method = 0xFFFF;
    r.data = buf.data();
    r.size = 500;
    EXPECT_EQ(b.link.Receive(&r), 200);
    EXPECT_EQ(b.link.Receive(&r), 50);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 50), Pattern(50, 0));
}

// The link restarts its handshake with blocks sent on the last connection
// in its queue of priority 2 (window 5): N1 (a message, acknowledged), S1a
// S1b (stream 22, S1a acknowledged), N2 (a message sent whole, not
// acknowledged), S1c (stream 22, sent, not acknowledged); never sent: S1d
// (stream 22), N3 and T (stream 25). The reader may hold S1b and S1c
// already, and a stream carries no offsets: at the new connection the
// acknowledged ones are delivered, stream 22 is lost from S1b on (its owner
// hears of it and its further blocks are refused), and N2, N3 and T go
// again under the new numbering.
TEST_F(CQVSockLinkTest, RestartSettlesTheBlocksSentBefore)
{
    const Bytes k = Pattern(1024, 9);
    auto queue = [&](uint32_t handle, uint32_t size, bool stream) {
        const Bytes data(k.begin(), k.begin() + size);
        QVSockMsg m = Msg(2, data, handle, 0x10, stream ? 4 : 3);
        return a.link.Send(&m, stream ? uint32_t(QV_SEND_STREAM) : 0u);
    };
    ASSERT_EQ(queue(21, 100, false), 100);  // N1
    ASSERT_EQ(queue(22, 1024, true), 1024); // S1a
    ASSERT_EQ(queue(22, 1024, true), 1024); // S1b
    ASSERT_EQ(queue(23, 200, false), 200);  // N2
    ASSERT_EQ(queue(22, 1024, true), 1024); // S1c
    a.Dispatch();
    ASSERT_EQ(a.link.Send(2).top, 5);
    a.link.OnAck(AckPkt(2, QV_ACK_RECEIVE, 16, 2).data(), 16);
    ASSERT_EQ(a.link.Send(2).acked, 2);
    a.link.SetState(0);                     // restarted; nothing was popped
    ASSERT_EQ(queue(22, 1024, true), 1024); // S1d
    ASSERT_EQ(queue(24, 300, false), 300);  // N3
    ASSERT_EQ(queue(25, 1024, true), 1024); // T
    a.events.clear();
    a.Take();

    Connect(a.link, 0xA, 0xB, QV_CAP_LOSS_RANGE);
    ASSERT_EQ(a.events.size(), 3u);
    const Event want[] = {{3, 2, 3, 100, 21}, {3, 2, 4, 1024, 22}, {5, 2, 4, 1024, 22}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.events[i].kind, want[i].kind);
        EXPECT_EQ(a.events[i].v1, want[i].v1);
        EXPECT_EQ(a.events[i].v2, want[i].v2);
        EXPECT_EQ(a.events[i].v3, want[i].v3);
        EXPECT_EQ(a.events[i].v4, want[i].v4);
    }
    EXPECT_EQ(a.link.SendQueueCount(2), 3u); // N2, N3, T
    EXPECT_EQ(queue(22, 1024, true), -1);
    EXPECT_EQ(queue(25, 1024, true), 1024);
    a.Dispatch();
    std::vector<uint32_t> sent;
    for (const Bytes& pkt : a.Take())
        sent.push_back(HeaderOf(pkt).blockNo);
    EXPECT_EQ(sent, (std::vector<uint32_t>{0, 1, 2, 3}));
    // The owner lets the broken stream go: its handle sends again.
    a.link.SendDrop(2, 22, false);
    EXPECT_EQ(queue(22, 1024, true), 1024);
}

// Moves every packet one way and back until both ends are quiet.
void Exchange(Side& a, Side& b, int rounds = 10)
{
    for (int i = 0; i < rounds; ++i) {
        a.Dispatch();
        for (auto& p : a.Take())
            (p[1] == QV_PKT_DATA) ? b.link.OnData(p.data(), uint32_t(p.size()))
                                  : b.link.OnAck(p.data(), uint32_t(p.size()));
        b.Dispatch();
        for (auto& p : b.Take())
            (p[1] == QV_PKT_DATA) ? a.link.OnData(p.data(), uint32_t(p.size()))
                                  : a.link.OnAck(p.data(), uint32_t(p.size()));
    }
}

QVSockMsg ReadDesc(Bytes& buf, uint32_t prio = 4)
{
    QVSockMsg r{};
    r.prio = prio;
    r.method = 0xFFFF;
    r.data = buf.data();
    r.size = static_cast<uint32_t>(buf.size());
    return r;
}

TEST_F(CQVSockLinkTest, BlocksWaitForTheSessionKey)
{
    const Bytes data = Pattern(3000, 11);
    QVSockMsg m = Msg(1, data);
    ASSERT_EQ(a.link.Send(&m, QV_SEND_ENCRYPT), 3000);
    a.Dispatch();
    EXPECT_TRUE(a.Take().empty());
    EXPECT_TRUE(a.otherWork & QV_SOCKWORK_KEYEXCHANGE);
    EXPECT_EQ(a.link.Send(1).top, 0);
    // The key arrives (EncR): loss repair restarts the sending.
    uint8_t key[32] = {9};
    CQVAesCbc ka, kb;
    ka.SetKey(key);
    kb.SetKey(key);
    a.cipher = &ka;
    b.cipher = &kb;
    a.link.RaiseWork(QV_SOCKWORK_LOSS, 1);
    Exchange(a, b);
    Bytes buf(4000);
    QVSockMsg r = ReadDesc(buf);
    ASSERT_EQ(b.link.Receive(&r), 3000);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3000), data);
    // A packet that does not decrypt asks for a new agreement.
    b.otherWork = 0;
    b.link.ClearWork(QV_SOCKWORK_ALL);
    Bytes bad = DataPkt(3, QV_DATA_ENCRYPT | QV_DATA_ACKREQ, 40, 1);
    b.link.OnData(bad.data(), uint32_t(bad.size()));
    EXPECT_TRUE(b.link.Work() & QV_SOCKWORK_KEYEXCHANGE);
}

TEST_F(CQVSockLinkTest, UnreliableMessages)
{
    const Bytes big(1025, 1), small = Pattern(300, 12);
    QVSockMsg m = Msg(1, big);
    EXPECT_EQ(a.link.SendUnrel(&m, 0), -4);
    m = Msg(1, small, 0, 0x44, 6);
    ASSERT_EQ(a.link.SendUnrel(&m, QV_SEND_COMPRESS), 300);
    // A reliable message of a less urgent priority waits behind it.
    const Bytes rel = Pattern(100, 13);
    QVSockMsg m2 = Msg(2, rel);
    a.link.Send(&m2, 0);
    a.Dispatch();
    auto pk = a.Take();
    ASSERT_EQ(pk.size(), 2u);
    EXPECT_TRUE(pk[0][2] & QV_DATA_UNREL);
    EXPECT_EQ(HeaderOf(pk[0]).blockNo, 0u);
    for (auto& p : pk)
        b.link.OnData(p.data(), uint32_t(p.size()));
    b.Dispatch();
    EXPECT_EQ(b.Take().size(), 1u); // only the reliable block is acked
    bool unrelEvent = false;
    for (auto& e : b.events)
        unrelEvent = unrelEvent || (e.kind == 4 && e.v1 == 1 && e.v3 == 0x44);
    EXPECT_TRUE(unrelEvent);
    Bytes buf(200);
    QVSockMsg r = ReadDesc(buf);
    EXPECT_EQ(b.link.ReceiveUnrel(&r), -6);
    buf.resize(400);
    r = ReadDesc(buf);
    r.object = 0x45;
    EXPECT_EQ(b.link.ReceiveUnrel(&r), -3);
    r.object = 0;
    ASSERT_EQ(b.link.ReceiveUnrel(&r), 300);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 300), small);
    EXPECT_EQ(r.prio, 1u);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(b.link.ReceiveUnrel(&r), 0);
}

TEST_F(CQVSockLinkTest, OneReceivedEventUntilARead)
{
    for (int i = 0; i < 2; ++i) {
        Bytes p = DataPkt(i, QV_DATA_LAST | QV_DATA_ACKREQ, 10, 3);
        b.link.OnData(p.data(), uint32_t(p.size()));
    }
    b.Dispatch();
    auto count4 = [&] {
        int n = 0;
        for (auto& e : b.events)
            n += e.kind == 4;
        return n;
    };
    EXPECT_EQ(count4(), 1);
    b.Dispatch();
    EXPECT_EQ(count4(), 1);
    Bytes buf(100);
    QVSockMsg r = ReadDesc(buf, 3);
    ASSERT_EQ(b.link.Receive(&r), 10);
    b.Dispatch();
    EXPECT_EQ(count4(), 2);
    // A refused event drops exactly the message it announced.
    b.link.ReceiveDrop(3, 3, 0x10, 0);
    EXPECT_EQ(b.link.Receive(&r), 0);
    EXPECT_EQ(b.link.Recv(3).base, 2u);
}

TEST(CQVSockLinkQueues, DropUpdatePendingAndMove)
{
    std::atomic<uint32_t> tick{10};
    Side a(&tick, 16, 20, 1), c(&tick, 16, 20, 1);
    Connect(a.link, 0xA, 0xB, 1);
    Connect(c.link, 0xC, 0xD, 1);
    const Bytes three = Pattern(2500, 14), one = Pattern(50, 15);
    QVSockMsg m1 = Msg(2, three, 1, 1), m2 = Msg(2, one, 2, 2), m3 = Msg(2, one, 3, 1);
    a.link.Send(&m1, 0);
    a.link.Send(&m2, 0);
    a.link.Send(&m3, 0);
    a.Dispatch();
    ASSERT_EQ(a.Take().size(), 1u); // window 1: the first block of m1 went
    a.link.SendDrop(2, 1, true);
    EXPECT_EQ(a.link.SendQueueCount(2), 4u); // m1 whole, m2
    a.link.SendDrop(2, 2, false);
    EXPECT_EQ(a.link.SendQueueCount(2), 3u);

    QVSockMsg u = Msg(2, one, 9, 5, 7);
    a.link.Send(&u, 0);
    Bytes changed = one;
    changed[10] ^= 0xFF;
    changed[11] ^= 0xFF;
    QVSockMsg q = Msg(2, changed, 9, 5, 7);
    EXPECT_EQ(a.link.SendUpdatePending(&q, 10, 12), 0);
    EXPECT_EQ(a.link.SendUpdatePending(&q, 10, 11), -4);
    EXPECT_EQ(a.link.SendUpdatePending(&q, 12, 10), -4);

    // Moving renumbers the blocks on the destination from its own head.
    a.link.SendMoveTo(&c.link);
    EXPECT_EQ(a.link.SendQueueCount(2), 0u);
    EXPECT_EQ(c.link.SendQueueCount(2), 4u);
    c.Dispatch();
    auto pk = c.Take();
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(HeaderOf(pk[0]).blockNo, 0u);
    EXPECT_EQ(HeaderOf(pk[0]).cookie, 0xDu);
}

TEST(CQVSockLinkWindow, ClosedWindowReopensWithRepeatedAcks)
{
    std::atomic<uint32_t> tick{10};
    Side a(&tick, 16, 20), b(&tick, 16, 4);
    Connect(a.link, 0xA, 0xB, 1);
    Connect(b.link, 0xB, 0xA, 1);
    b.link.SetOwnerAttached(true);
    const Bytes data = Pattern(100, 16);
    for (int i = 0; i < 6; ++i) {
        QVSockMsg m = Msg(3, data);
        a.link.Send(&m, 0);
    }
    for (int i = 0; i < 4; ++i) {
        ++tick;
        Exchange(a, b, 2);
    }
    EXPECT_EQ(b.link.RecvQueueCount(3), 4u);
    EXPECT_EQ(b.link.Recv(3).wndMarker, 0);
    EXPECT_GT(a.link.Send(3).closedCnt, 0);
    // A read opens the window: an Ack goes at once and again every 5th round.
    Bytes buf(200);
    QVSockMsg r = ReadDesc(buf, 3);
    ASSERT_EQ(b.link.Receive(&r), 100);
    b.Dispatch();
    auto acks = b.Take();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0][1], QV_PKT_ACK);
    EXPECT_EQ(acks[0][13], 1); // window 1
    for (int i = 0; i < 4; ++i)
        b.link.TimerRound();
    EXPECT_TRUE(b.Take().empty());
    b.link.TimerRound();
    EXPECT_EQ(b.Take().size(), 1u);
    EXPECT_TRUE(b.link.TimerBits(3) & QV_SOCKTIMER_WNDUPDATE);
    // Data with the window open and no gap ends the repeat.
    a.link.OnAck(acks[0].data(), uint32_t(acks[0].size()));
    Exchange(a, b, 2);
    EXPECT_FALSE(b.link.TimerBits(3) & QV_SOCKTIMER_WNDUPDATE);
}

// Blocks refused by a full receiver are sent again after the window
// reopens with a receive-type ack (nothing else would resend them).
TEST(CQVSockLinkWindow, RefusedBlocksAreResentAfterTheWindowReopens)
{
    std::atomic<uint32_t> tick{10};
    Side a(&tick, 16, 20, 8), b(&tick, 16, 4);
    Connect(a.link, 0xA, 0xB, 1);
    Connect(b.link, 0xB, 0xA, 1);
    const Bytes data = Pattern(100, 18);
    for (int i = 0; i < 8; ++i) {
        QVSockMsg m = Msg(2, data);
        ASSERT_EQ(a.link.Send(&m, 0), 100);
    }
    Exchange(a, b, 1);
    EXPECT_EQ(b.link.RecvQueueCount(2), 4u); // four refused
    Bytes buf(200);
    int read = 0;
    for (int round = 0; round < 200 && read < 8; ++round) {
        for (;;) {
            QVSockMsg r = ReadDesc(buf, 2);
            if (b.link.Receive(&r) != 100)
                break;
            ++read;
        }
        ++tick;
        Exchange(a, b, 1);
        if (round % 5 == 0) {
            a.link.TimerRound();
            b.link.TimerRound();
        }
    }
    EXPECT_EQ(read, 8);
}

TEST(CQVSockLinkLoss, LossRangeSlots)
{
    std::atomic<uint32_t> tick{10};
    Side a(&tick, 16, 20, 12);
    Connect(a.link, 0xA, 0xB, QV_CAP_LOSS_RANGE);
    const Bytes data = Pattern(100, 17);
    for (int i = 0; i < 12; ++i) {
        QVSockMsg m = Msg(0, data);
        a.link.Send(&m, 0);
    }
    a.env.wndMin[0] = 12;
    a.Dispatch();
    ASSERT_EQ(a.link.Send(0).top, 12);
    const uint16_t offs[5] = {1, 3, 5, 7, 9};
    for (uint16_t off : offs) {
        Bytes ack = AckPkt(0, QV_ACK_LOSS, 16, 0, true, off, 1);
        a.link.OnAck(ack.data(), 32);
    }
    const auto& s = a.link.Send(0);
    EXPECT_EQ(s.ranges[0].offset, 1);
    EXPECT_EQ(s.ranges[3].offset, 7); // the fifth was dropped: all four full
    // Two newly acknowledged blocks shift every range down by two; the one
    // at offset 1 is gone.
    Bytes ack = AckPkt(2, QV_ACK_LOSS, 16, 0, true, 1, 1);
    a.link.OnAck(ack.data(), 32);
    EXPECT_EQ(s.ranges[0].offset, 1);
    EXPECT_EQ(s.ranges[1].offset, 3);
    EXPECT_EQ(s.ranges[2].offset, 5);
    EXPECT_EQ(s.ranges[3].size, 0);
    // Loss repair resends the ranges' blocks, the last of each asking for an ack.
    a.Take();
    a.link.RaiseWork(QV_SOCKWORK_LOSS, 0);
    a.Dispatch();
    auto pk = a.Take();
    ASSERT_GE(pk.size(), 3u);
    EXPECT_EQ(HeaderOf(pk[0]).blockNo, 3u);
    EXPECT_EQ(pk[0][2] & QV_DATA_ACKREQ, QV_DATA_ACKREQ);
    // An offset-0 range replaces slot 0.
    Bytes ack0 = AckPkt(2, QV_ACK_LOSS, 16, 0, true, 0, 1);
    a.link.OnAck(ack0.data(), 32);
    EXPECT_EQ(s.ranges[0].offset, 0);
    EXPECT_EQ(s.nextRange, 0);
}

// Two links joined by a seeded lossy pipe under a hand-driven 10 ms clock.
struct Transfer {
    std::atomic<uint32_t> tick{5000};
    Side a{&tick};
    Side b{&tick};
    std::mt19937 rng;
    double loss, dup, reorder;
    struct InFlight {
        Bytes pkt;
        uint32_t due;
        bool toB;
    };
    std::deque<InFlight> wire;

    Transfer(uint32_t seed, double l, double d, double r) : rng(seed), loss(l), dup(d), reorder(r)
    {
        Connect(a.link, 0xA, 0xB, QV_CAP_LOSS_RANGE);
        Connect(b.link, 0xB, 0xA, QV_CAP_LOSS_RANGE);
        a.link.SetOwnerAttached(true);
        b.link.SetOwnerAttached(true);
    }

    double U() { return std::uniform_real_distribution<double>(0, 1)(rng); }

    void Carry(Side& from, bool toB)
    {
        for (auto& p : from.Take()) {
            if (U() < loss)
                continue;
            const uint32_t delay = 1 + (U() < reorder ? 2 : 0);
            wire.push_back({p, tick + delay, toB});
            if (U() < dup)
                wire.push_back({p, tick + delay + 1, toB});
        }
    }

    void Deliver()
    {
        for (size_t i = 0; i < wire.size();) {
            if (static_cast<int32_t>(tick - wire[i].due) >= 0) {
                InFlight f = std::move(wire[i]);
                wire.erase(wire.begin() + static_cast<long>(i));
                const uint8_t type = f.pkt[1];
                Side& to = f.toB ? b : a;
                if (type == QV_PKT_DATA)
                    to.link.OnData(f.pkt.data(), static_cast<uint32_t>(f.pkt.size()));
                else
                    to.link.OnAck(f.pkt.data(), static_cast<uint32_t>(f.pkt.size()));
            } else {
                ++i;
            }
        }
    }

    void Tick()
    {
        ++tick;
        Deliver();
        for (Side* s : {&a, &b}) {
            if (s->onTick) {
                s->onTick = s->link.TickWait();
            }
            if (tick % 5 == 0)
                s->link.TimerRound();
            s->Dispatch();
        }
        Carry(a, true);
        Carry(b, false);
    }
};

void RunTransfer(uint32_t seed, double loss, double dup, double reorder, uint32_t sendFlags)
{
    qvDebugSet(0); // loss logs every resend; keep the output short
    struct Restore {
        ~Restore() { qvDebugSet(1); }
    } restore;
    Transfer t(seed, loss, dup, reorder);
    CQVAesCbc ca, cb;
    if (sendFlags & QV_SEND_ENCRYPT) {
        uint8_t key[32];
        for (int i = 0; i < 32; ++i)
            key[i] = static_cast<uint8_t>(i * 7);
        ca.SetKey(key);
        cb.SetKey(key);
        t.a.cipher = &ca;
        t.b.cipher = &cb;
    }
    const Bytes bulk = Pattern(2 * 1024 * 1024 + 333, seed);
    size_t queued = 0;
    Bytes got;
    got.reserve(bulk.size());
    uint32_t urgentSent = 0, urgentGot = 0;
    Bytes buf(64 * 1024);
    for (int step = 0; step < 400000 && got.size() < bulk.size(); ++step) {
        // Priority 2 bulk as a stream, priority 0 small messages every 10 ms.
        while (queued < bulk.size() && t.a.link.SendQueueFree(2) > 0) {
            QVSockMsg m{};
            m.prio = 2;
            m.object = 1;
            m.method = 2;
            m.handle = 5;
            m.data = const_cast<uint8_t*>(bulk.data() + queued);
            m.size = static_cast<uint32_t>(std::min<size_t>(bulk.size() - queued, 8192));
            const int n = t.a.link.Send(&m, QV_SEND_STREAM | sendFlags);
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            queued += static_cast<size_t>(n);
        }
        if (step % 1 == 0 && t.a.link.SendQueueFree(0) > 0) {
            Bytes small(100, static_cast<uint8_t>(urgentSent));
            memcpy(small.data(), &urgentSent, 4);
            QVSockMsg m{};
            m.prio = 0;
            m.object = 1;
            m.method = 1;
            m.data = small.data();
            m.size = 100;
            if (t.a.link.Send(&m, sendFlags) == 100)
                ++urgentSent;
        }
        t.Tick();
        for (;;) {
            QVSockMsg r{};
            r.prio = 4;
            r.method = 0xFFFF;
            r.data = buf.data();
            r.size = static_cast<uint32_t>(buf.size());
            const int n = t.b.link.Receive(&r);
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            if (r.prio == 2) {
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            } else {
                ASSERT_EQ(r.prio, 0u);
                ASSERT_EQ(n, 100);
                uint32_t id;
                memcpy(&id, buf.data(), 4);
                ASSERT_EQ(id, urgentGot) << "priority-0 messages out of order";
                ++urgentGot;
            }
        }
        t.b.Dispatch();
        t.Carry(t.b, false);
    }
    ASSERT_EQ(got.size(), bulk.size());
    const uint32_t ms = (t.tick - 5000) * 10;
    ::testing::Test::RecordProperty("simulated_ms", static_cast<int>(ms));
    printf("moved %zu bytes in %u simulated ms, %u priority-0 messages\n", got.size(), ms,
           urgentGot);
    uint8_t h1[32], h2[32];
    qvSHA256(bulk.data(), static_cast<uint32_t>(bulk.size()), h1, 32);
    qvSHA256(got.data(), static_cast<uint32_t>(got.size()), h2, 32);
    EXPECT_EQ(memcmp(h1, h2, 32), 0);
    EXPECT_GT(urgentGot, 10u);
}

TEST(CQVSockLinkTransfer, CleanLink)
{
    RunTransfer(1, 0.0, 0.0, 0.0, 0);
}

TEST(CQVSockLinkTransfer, LossReorderAndDuplication)
{
    RunTransfer(2, 0.05, 0.01, 0.01, 0);
}

TEST(CQVSockLinkTransfer, LossyWithEncryptionAndCompression)
{
    RunTransfer(3, 0.05, 0.01, 0.01, QV_SEND_ENCRYPT | QV_SEND_COMPRESS);
}

} // namespace
