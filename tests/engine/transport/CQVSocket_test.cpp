// Two socket layers joined by the in-memory stand-in, driven by hand: the
// test runs the timer callback, the network and the dispatch passes.
#include "CQVSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QVProcEngine.h"
#include "QVSockStandIn.h"
#include "QVSocketPair.h"
#include "qvDebug.h"
#include "qvOsDebug.h"
#include "qvSockConfig.h"
#include "qvSockPacket.h"
#include "qvUtil.h"

namespace {

TEST_F(CQVSocketPair, BothAddEachOtherAndConnectAfterFourPackets)
{
    Make();
    net->KeepLog(true);
    ASSERT_EQ(a->sock.SetSockName("alpha"), 1);
    ASSERT_EQ(b->sock.SetSockName("beta"), 1);
    QVNetAddr to = addrB;
    const int sa = a->sock.Add(&to, 0, 11, 1);
    to = addrA;
    const int sb = b->sock.Add(&to, 0, 22, 1);
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb, 0);
    Ticks(5);
    EXPECT_EQ(a->sock.State(sa), 2);
    EXPECT_EQ(b->sock.State(sb), 2);
    auto log = net->Log();
    ASSERT_EQ(log.size(), 4u);
    int q = 0, r = 0;
    for (auto& p : log) {
        EXPECT_EQ(p.size(), 140u);
        q += p[1] == QV_PKT_INITQ;
        r += p[1] == QV_PKT_INITR;
    }
    EXPECT_EQ(q, 2);
    EXPECT_EQ(r, 2);
    auto ev = a->node.Events();
    ASSERT_EQ(Count(ev, 2), 1);
    EXPECT_EQ(ev[0].caller, 11u);
    char name[16];
    ASSERT_EQ(a->sock.GetPeerSockName(sa, name, sizeof(name)), 1);
    EXPECT_STREQ(name, "beta");
    // The same name changes nothing; a new one restarts every handshake.
    EXPECT_EQ(a->sock.SetSockName("alpha"), 1);
    EXPECT_EQ(a->sock.State(sa), 2);
    EXPECT_EQ(a->sock.SetSockName("alpha2"), 1);
    EXPECT_EQ(a->sock.State(sa), 0);
    Ticks(5);
    EXPECT_EQ(a->sock.State(sa), 2);
    EXPECT_EQ(b->sock.State(sb), 2);
    EXPECT_EQ(a->sock.SetSockName(std::string(128, 'x').c_str()), 0);
}

TEST_F(CQVSocketPair, EmptyNameNeverSendsInit)
{
    Make();
    QVNetAddr to = addrB;
    ASSERT_GE(a->sock.Add(&to, 0, 1, 1), 0);
    Ticks(30);
    EXPECT_EQ(net->Posted(), 0u);
}

TEST_F(CQVSocketPair, UnknownPeerBecomesANewSocket)
{
    Make();
    a->sock.SetSockName("alpha");
    b->sock.SetSockName("beta");
    QVNetAddr to = addrB;
    const int sa = a->sock.Add(&to, 0, 1, 1);
    Ticks(2);
    auto ev = b->node.TakeEvents();
    ASSERT_EQ(Count(ev, 1), 1);
    const uint32_t newId = ev[0].caller;
    EXPECT_EQ(ev[0].sock, 0xFFFFu);
    QVNetAddr got{};
    EXPECT_EQ(b->sock.Add(&got, newId ^ 1, 5, 1), -1); // stale id
    const int sb = b->sock.Add(&got, newId, 5, 1);
    ASSERT_GE(sb, 0);
    EXPECT_TRUE(qvAddrEqual(&got, &addrA));
    EXPECT_EQ(b->sock.Add(&got, newId, 5, 1), -1); // taken over already
    Ticks(5);
    EXPECT_EQ(a->sock.State(sa), 2);
    EXPECT_EQ(b->sock.State(sb), 2);
    // Adding the same address again gives the same index and restarts.
    QVNetAddr again = addrA;
    EXPECT_EQ(b->sock.Add(&again, 0, 6, 1), sb);
    EXPECT_EQ(b->sock.State(sb), 0);
    Ticks(5);
    EXPECT_EQ(b->sock.State(sb), 2);
}

TEST_F(CQVSocketPair, RequestLimitAnswersBusy)
{
    QVSockConfig server{};
    server.serverMode = 1;
    Make(0, 0, 0, 1, &server);
    net->KeepLog(true);
    b->sock.SetSockName("server");
    b->sock.SetRequestLimit(1);
    // One socket of the server is already in the handshake.
    QVNetAddr other = qvTestAddr(9, 1);
    ASSERT_GE(b->sock.Add(&other, 0, 1, 1), 0);
    b->Settle();
    a->sock.SetSockName("client");
    QVNetAddr to = addrB;
    const int sa = a->sock.Add(&to, 0, 1, 1);
    Ticks(3);
    EXPECT_EQ(Count(b->node.Events(), 1), 0);
    bool busy = false;
    for (auto& p : net->Log()) {
        QVInitPacket r{};
        if (p[1] == QV_PKT_INITR && qvInitRead(p.data(), uint32_t(p.size()), &r) &&
            r.sndCookie == 0)
            busy = r.caps == 0;
    }
    EXPECT_TRUE(busy);
    EXPECT_EQ(a->sock.State(sa), 1); // still asking
}

// Moves bulk data at priority 2 while priority-0 messages flow, and checks
// SHA-256 and order; optionally restarts the handshake in the middle.
void Transfer(CQVSocketPair& t, size_t bytes, uint32_t flags, bool restart)
{
    t.a->sock.SetSockName("alpha");
    t.b->sock.SetSockName("beta");
    QVNetAddr to = t.addrB;
    const int sa = t.a->sock.Add(&to, 0, 1, 1);
    to = t.addrA;
    const int sb = t.b->sock.Add(&to, 0, 2, 1);
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb, 0);
    const Bytes bulk = Pattern(bytes, 77);
    size_t queued = 0;
    Bytes got;
    uint32_t urgentSent = 0, urgentGot = 0;
    Bytes buf(64 * 1024);
    bool restarted = false;
    int duplicates = 0;
    for (int step = 0; step < 300000 && got.size() < bulk.size(); ++step) {
        while (queued < bulk.size()) {
            QVSockMsg m{};
            m.prio = 2;
            m.object = 1;
            m.method = 2;
            m.handle = 5;
            m.data = const_cast<uint8_t*>(bulk.data() + queued);
            // With a restart, numbered messages (param = offset) let the
            // reader tell a resent copy from new data; else one stream.
            m.size = static_cast<uint32_t>(
                std::min<size_t>(bulk.size() - queued, restart ? 4096 : 8192));
            m.param = static_cast<uint32_t>(queued);
            const int n = t.a->sock.Send(sa, &m, (restart ? 0u : uint32_t(QV_SEND_STREAM)) | flags);
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            queued += static_cast<size_t>(n);
        }
        if (step % 3 == 0) {
            Bytes small(100, 0);
            memcpy(small.data(), &urgentSent, 4);
            QVSockMsg m{};
            m.prio = 0;
            m.object = 1;
            m.method = 1;
            m.data = small.data();
            m.size = 100;
            if (t.a->sock.Send(sa, &m, flags) == 100)
                ++urgentSent;
        }
        if (restart && !restarted && got.size() > bulk.size() / 3) {
            ASSERT_EQ(t.a->sock.InitRestart(sa), 0);
            restarted = true;
        }
        t.Tick();
        for (;;) {
            QVSockMsg r{};
            r.prio = 4;
            r.method = 0xFFFF;
            r.data = buf.data();
            r.size = static_cast<uint32_t>(buf.size());
            const int n = t.b->sock.Receive(sb, &r);
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            if (r.prio == 2) {
                if (restart && r.param < got.size()) {
                    ++duplicates;
                    continue;
                }
                if (restart) {
                    ASSERT_EQ(r.param, got.size()) << "a message was lost";
                }
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            } else {
                uint32_t id;
                memcpy(&id, buf.data(), 4);
                if (restart && id < urgentGot) {
                    ++duplicates; // delivered but not yet acknowledged before the restart
                    continue;
                }
                ASSERT_EQ(id, urgentGot);
                ++urgentGot;
            }
        }
    }
    ASSERT_EQ(got.size(), bulk.size());
    uint8_t h1[32], h2[32];
    qvSHA256(bulk.data(), uint32_t(bulk.size()), h1, 32);
    qvSHA256(got.data(), uint32_t(got.size()), h2, 32);
    EXPECT_EQ(memcmp(h1, h2, 32), 0);
    EXPECT_GT(urgentGot, 10u);
    if (restart) {
        EXPECT_TRUE(restarted);
        ::testing::Test::RecordProperty("duplicates", duplicates);
    }
}

TEST_F(CQVSocketPair, TransferOverALossyLink)
{
    Make(0.05, 0.01, 0.01, 5);
    Transfer(*this, 2 * 1024 * 1024, 0, false);
}

TEST_F(CQVSocketPair, EncryptedCompressedTransferAgreesOnAKey)
{
    Make(0.05, 0.01, 0.01, 6);
    Transfer(*this, 1024 * 1024, QV_SEND_ENCRYPT | QV_SEND_COMPRESS, false);
}

TEST_F(CQVSocketPair, HandshakeRestartInTheMiddleLosesNothing)
{
    Make(0.02, 0, 0.01, 7);
    Transfer(*this, 1024 * 1024, 0, true);
}

TEST_F(CQVSocketPair, TimerCadence)
{
    Make();
    const uint32_t before = a->sock.Seconds();
    for (int i = 0; i < 100; ++i)
        a->sock.TimerProc();
    EXPECT_EQ(a->sock.TickCount(), 100u);
    EXPECT_EQ(a->sock.Seconds(), before + 1);
    EXPECT_EQ(a->node.m_ticks.load(), 100);
    // Every fifth tick asks for a 50 ms round.
    a->Settle();
    for (int i = 0; i < 4; ++i) {
        a->sock.TimerProc();
        EXPECT_FALSE(a->sock.Pending() & QV_SOCKPEND_ROUND) << i;
    }
    a->sock.TimerProc();
    EXPECT_TRUE(a->sock.Pending() & QV_SOCKPEND_ROUND);
}

TEST_F(CQVSocketPair, ReportForAFreedSocket)
{
    Make();
    a->sock.SetSockName("alpha");
    QVNetAddr to = addrB;
    const int sa = a->sock.Add(&to, 0, 33, 1);
    a->Settle();
    a->node.TakeEvents();
    a->sock.SockEventReport(static_cast<uint32_t>(sa) << 16 | 0, 2); // stale cookie
    a->Settle();
    auto ev = a->node.TakeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, 0u);
    EXPECT_EQ(ev[0].prio, 4u);
    EXPECT_EQ(ev[0].param, 2u);
    EXPECT_EQ(ev[0].caller, 0xFFFFFFFFu);
    EXPECT_EQ(ev[0].sock, 0xFFFFu);
    // After Delete the socket's old id is refused.
    EXPECT_EQ(a->sock.Delete(sa), 0);
    a->Settle();
    QVSockMsg m{};
    Bytes d(10);
    m.data = d.data();
    m.size = 10;
    EXPECT_EQ(a->sock.Send(sa, &m, 0), -4);
}

// A dispatch pass sends, round by round (one block of a priority a round),
// every block that the window and the tick's budget allow, so that they
// reach the manager together and in their order; it used to send one.
TEST_F(CQVSocketPair, OnePassSendsWhatTheWindowAllows)
{
    Make();
    Connect();
    net->KeepLog(true);
    const uint32_t uBlocks = QV_SOCK_DEFAULT_WNDMIN[2]; // the window and budget after connect
    const Bytes data = Pattern(uBlocks * QV_SOCK_DEFAULT_MDU, 3);
    QVSockMsg m{};
    m.prio = 2;
    m.method = 1;
    m.data = const_cast<uint8_t*>(data.data());
    m.size = static_cast<uint32_t>(data.size());
    ASSERT_EQ(a->sock.Send(sa, &m, 0), static_cast<int>(data.size()));
    const uint64_t uPosted = net->Posted();
    a->sock.DispatchOnce();
    EXPECT_EQ(net->Posted() - uPosted, uBlocks);
    Tick(); // delivered (and logged) in the order sent
    std::vector<uint32_t> blockNos;
    for (const auto& p : net->Log())
        if (QVDataHeader h{}; qvDataHeaderRead(p.data(), uint32_t(p.size()), &h) && h.prio == 2)
            blockNos.push_back(h.blockNo);
    ASSERT_EQ(blockNos.size(), uBlocks);
    for (uint32_t i = 0; i < uBlocks; ++i)
        EXPECT_EQ(blockNos[i], i);
    Ticks(2);
    uint32_t prio = 2;
    EXPECT_EQ(b->sock.RecvCheck(sb, &prio), static_cast<int>(data.size()));
}

// Urgent data read in one batch with bulk goes first: the priority-0
// block's ack leaves before the acks of the bulk blocks read ahead of it.
// Past a packet other than Data or Ack (a name query here) nothing is
// moved: the acks then leave in the order of their blocks.
TEST_F(CQVSocketPair, UrgentDataOfABatchIsHandledFirst)
{
    Make();
    Connect();
    net->KeepLog(true);
    // a's packets as b's manager would read them in one batch: three bulk
    // blocks, then an urgent one (sent after them), captured before b
    // sees them.
    auto capture = [&](const std::vector<uint8_t>& lead) {
        const Bytes bulk = Pattern(3 * QV_SOCK_DEFAULT_MDU, 5);
        const Bytes small(100, 0x55);
        QVSockMsg m{};
        m.prio = 2;
        m.method = 1;
        m.data = const_cast<uint8_t*>(bulk.data());
        m.size = static_cast<uint32_t>(bulk.size());
        EXPECT_EQ(a->sock.Send(sa, &m, 0), static_cast<int>(bulk.size()));
        a->Settle();
        m.prio = 0;
        m.data = const_cast<uint8_t*>(small.data());
        m.size = static_cast<uint32_t>(small.size());
        EXPECT_EQ(a->sock.Send(sa, &m, 0), 100);
        a->Settle();
        const size_t from = net->Log().size();
        net->Detach(addrB);
        net->Deliver(++now);
        net->Attach(addrB, &b->proc);
        std::vector<Bytes> grams;
        if (!lead.empty())
            grams.push_back(lead);
        const auto log = net->Log();
        for (size_t i = from; i < log.size(); ++i)
            if (qvPacketType(log[i].data(), uint32_t(log[i].size())) == QV_PKT_DATA)
                grams.push_back(log[i]);
        return grams;
    };
    // The priorities of the acks (and name answers, as 9) b sends for them.
    auto answers = [&](const std::vector<Bytes>& grams) {
        std::vector<QVSockDatagram> items;
        for (const Bytes& g : grams)
            items.push_back(
                QVSockDatagram{addrA, g.data(), uint32_t(g.size()), b->proc.ParamOf(addrA), 0});
        const size_t from = net->Log().size();
        b->sock.SockEventDataBatch(items.data(), uint32_t(items.size()));
        net->Deliver(++now);
        std::vector<int> out;
        const auto log = net->Log();
        for (size_t i = from; i < log.size(); ++i) {
            const int type = qvPacketType(log[i].data(), uint32_t(log[i].size()));
            if (type == QV_PKT_ACK)
                out.push_back(log[i][3]);
            else if (type == QV_PKT_NAMER)
                out.push_back(9);
        }
        return out;
    };
    std::vector<Bytes> grams = capture({});
    ASSERT_EQ(grams.size(), 4u);
    EXPECT_EQ(grams[3][3], 0); // the urgent block came last
    // Blocks 0 and 2 of the bulk and the urgent block ask for an ack.
    EXPECT_EQ(answers(grams), (std::vector<int>{0, 2, 2}));
    grams = capture({0, QV_PKT_NAMEQ});
    ASSERT_EQ(grams.size(), 5u);
    EXPECT_EQ(answers(grams), (std::vector<int>{9, 2, 2, 0}));
    Ticks(3);
    uint32_t prio = 0;
    EXPECT_EQ(b->sock.RecvCheck(sb, &prio), 100);
}

TEST_F(CQVSocketPair, RefusedReceivedEventDropsThatMessage)
{
    Make();
    a->sock.SetSockName("alpha");
    b->sock.SetSockName("beta");
    QVNetAddr to = addrB;
    const int sa = a->sock.Add(&to, 0, 1, 1);
    to = addrA;
    const int sb = b->sock.Add(&to, 0, 2, 1);
    Ticks(5);
    int refused = 0;
    b->node.m_hook = [&](const CQVFakeSockNode::Ev& e) {
        return e.kind == 4 && refused++ == 0 ? 0 : 1;
    };
    const Bytes one = Pattern(300, 1), two = Pattern(200, 2);
    QVSockMsg m1{}, m2{};
    m1.prio = m2.prio = 1;
    m1.method = 7;
    m2.method = 8;
    m1.data = const_cast<uint8_t*>(one.data());
    m1.size = 300;
    m2.data = const_cast<uint8_t*>(two.data());
    m2.size = 200;
    ASSERT_EQ(a->sock.Send(sa, &m1, 0), 300);
    ASSERT_EQ(a->sock.Send(sa, &m2, 0), 200);
    Ticks(3);
    // The first message's event was refused: it is gone; the second waits.
    uint32_t prio = 1;
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(b->sock.RecvCheck(sb, &prio), 200);
    Bytes buf(500);
    QVSockMsg r{};
    r.prio = 1;
    r.method = 0xFFFF;
    r.data = buf.data();
    r.size = 500;
    EXPECT_EQ(b->sock.Receive(sb, &r), 200);
    EXPECT_EQ(r.method, 8);
}

// Events are taken off the queue several at a time: every event of a pass,
// also one queued by the node while it handles an earlier one, reaches the
// node once and in the order queued.
TEST_F(CQVSocketPair, EventsReachTheNodeInTheirOrder)
{
    Make();
    Connect();
    a->node.TakeEvents();
    constexpr uint32_t kPosted = 40; // more than one batch
    a->node.m_hook = [&](const CQVFakeSockNode::Ev& e) {
        if (e.kind == 6 && e.prio == 5) {
            EXPECT_EQ(a->sock.RecvEventPost(sa, 1000, 0, 0, 0, 0), 0);
        }
        return e.prio % 3 == 0 ? 0 : 1; // a refused event of this kind releases nothing
    };
    for (uint32_t i = 0; i < kPosted; ++i)
        ASSERT_EQ(a->sock.RecvEventPost(sa, i, 0, 0, 0, 0), 0);
    a->sock.DispatchOnce();
    std::vector<uint32_t> order;
    for (const auto& e : a->node.TakeEvents())
        if (e.kind == 6)
            order.push_back(e.prio);
    ASSERT_EQ(order.size(), kPosted + 1);
    for (uint32_t i = 0; i < kPosted; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(order[kPosted], 1000u);
}

// The lines a received packet causes are written after the socket lock is
// released: from inside the debug sink another thread takes the lock at once.
TEST_F(CQVSocketPair, PacketLinesAreWrittenWithTheLockFree)
{
    Make();
    std::vector<std::thread> helpers;
    int lines = 0, blocked = 0;
    qvDebugSet(1);
    QVOsDebugSink old = qvOsDebugSetSink([&](const char* line) {
        if (strstr(line, "Invalid action: 0x9") == nullptr &&
            strstr(line, "RecvAck: Socket not exist") == nullptr)
            return;
        ++lines;
        std::promise<void> taken;
        std::future<void> done = taken.get_future();
        helpers.emplace_back([this, t = std::move(taken)]() mutable {
            b->sock.State(0); // takes the socket lock
            t.set_value();
        });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            ++blocked;
    });
    const uint8_t unknown[2] = {0, 9};
    b->sock.SockEventData(&addrA, unknown, sizeof(unknown), 0, 0);
    uint8_t ack[QV_ACK_LONG];
    const uint32_t n = qvAckWrite(QVAckPacket{}, false, ack);
    b->sock.SockEventData(&addrA, ack, n, 0, 0);
    qvOsDebugSetSink(old);
    qvDebugSet(0);
    for (std::thread& t : helpers)
        t.join();
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(blocked, 0) << "a line was written with the socket lock held";
}

// The last blocks of a transfer fill the reader's queue and close its
// window; after the read, the reader repeats its window update until the
// writer's next Data packet. A writer with nothing more to send sends none:
// the repeats of that idle, healthy link must not count towards the
// common-try limit (360 rounds, 18 s), which would declare the path failed.
TEST_F(CQVSocketPair, WindowUpdateRepeatsOfAnIdleLinkAreNoPathFailure)
{
    Make();
    Connect();
    const Bytes data = Pattern(16 * 1024, 4); // b's 16 receive slots
    QVSockMsg m{};
    m.prio = 2;
    m.object = 1;
    m.method = 2;
    m.data = const_cast<uint8_t*>(data.data());
    m.size = static_cast<uint32_t>(data.size());
    ASSERT_EQ(a->sock.Send(uint32_t(sa), &m, QV_SEND_STREAM), int(data.size()));
    Ticks(100);
    uint32_t freeBytes = 1, queued = 0;
    ASSERT_EQ(b->sock.RecvQueueSize(uint32_t(sb), 2, &freeBytes, &queued), 0);
    ASSERT_EQ(freeBytes, 0u); // the window closed
    Bytes buf(data.size());
    QVSockMsg r{};
    r.prio = 2;
    r.method = 0xFFFF;
    r.data = buf.data();
    r.size = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(b->sock.Receive(uint32_t(sb), &r), int(data.size()));
    Ticks(2500); // 25 s
    EXPECT_EQ(b->proc.m_failed.load(), 0);
    EXPECT_EQ(Count(b->node.Events(), QV_SOCKEV_REPORT, 1), 0);
    EXPECT_EQ(b->sock.State(uint32_t(sb)), 2);
    EXPECT_EQ(a->sock.State(uint32_t(sa)), 2);
}

// The writer has more to send than the reader's queue takes: the reader's
// acks close the window. The reader then dies (nothing comes back from its
// address). The writer's blocks wait for a window update that never comes;
// its link must still give up within the common-try limit (360 rounds,
// 18 s) and report it, so that the owner finds the peer gone. A reader
// that lives answers the probes with acks of its closed window and is never
// given up, however long it leaves its queue unread.
TEST_F(CQVSocketPair, DeadReaderBehindAClosedWindowIsGivenUp)
{
    for (bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "the reader dies" : "the reader lives");
        Make();
        Connect();
        const Bytes data = Pattern(16 * 1024, 5); // a's 16 send slots
        QVSockMsg m{};
        m.prio = 3;
        m.object = 1;
        m.method = 2;
        m.data = const_cast<uint8_t*>(data.data());
        m.size = static_cast<uint32_t>(data.size());
        // What b's queue takes is acknowledged and leaves a's queue; the
        // rest waits in a's queue behind b's closed window.
        for (int i = 0; i < 2; ++i) {
            ASSERT_GT(a->sock.Send(uint32_t(sa), &m, QV_SEND_STREAM), 0);
            Ticks(100);
        }
        uint32_t freeBytes = 1, queued = 0;
        ASSERT_EQ(b->sock.RecvQueueSize(uint32_t(sb), 3, &freeBytes, &queued), 0);
        ASSERT_EQ(freeBytes, 0u); // the window closed
        ASSERT_EQ(a->sock.SendQueueSize(uint32_t(sa), 3, &freeBytes, &queued), 0);
        ASSERT_GT(queued, 0u); // and blocks wait behind it
        if (dies)
            net->Detach(addrB);
        Ticks(3000); // 30 s
        if (dies) {
            EXPECT_GE(Count(a->node.Events(), QV_SOCKEV_REPORT, 1), 1);
            EXPECT_GE(a->proc.m_failed.load(), 1);
        } else {
            EXPECT_EQ(Count(a->node.Events(), QV_SOCKEV_REPORT, 1), 0);
            EXPECT_EQ(a->proc.m_failed.load(), 0);
            EXPECT_EQ(a->sock.State(uint32_t(sa)), 2);
            EXPECT_EQ(b->sock.State(uint32_t(sb)), 2);
            // The reader reads at last: everything arrives once, in order,
            // the probes of its closed window included.
            Bytes got, buf(data.size());
            for (int step = 0; step < 2000 && got.size() < 2 * data.size(); ++step) {
                QVSockMsg r{};
                r.prio = 3;
                r.method = 0xFFFF;
                r.data = buf.data();
                r.size = static_cast<uint32_t>(buf.size());
                const int n = b->sock.Receive(uint32_t(sb), &r);
                ASSERT_GE(n, 0);
                got.insert(got.end(), buf.begin(), buf.begin() + n);
                Tick();
            }
            Bytes want = data;
            want.insert(want.end(), data.begin(), data.end());
            EXPECT_TRUE(got == want) << got.size() << " bytes";
        }
        a->sock.Clean();
        b->sock.Clean();
        a.reset();
        b.reset();
    }
}

// Heap calls of this process, counted through the sanitizer runtimes'
// hooks (the test builds run under AddressSanitizer or ThreadSanitizer);
// other builds have no hooks and skip the count.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*))
    __attribute__((weak));

std::atomic<bool> g_heapCounting{false};
std::atomic<uint64_t> g_heapCalls{0};

void OnHeapCall(const volatile void*, size_t)
{
    if (g_heapCounting.load(std::memory_order_relaxed))
        g_heapCalls.fetch_add(1, std::memory_order_relaxed);
}

void OnHeapFree(const volatile void*)
{
}

bool HeapCountable()
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
        __sanitizer_install_malloc_and_free_hooks(OnHeapCall, OnHeapFree) != 0;
    return installed;
}

// Heap calls while `bytes` go from a to b at priority 2 as a stream, after
// a first part that lets the pools grow to their working size.
uint64_t HeapCallsOfABulk(CQVSocketPair& t, uint32_t flags, size_t bytes)
{
    const Bytes data = Pattern(bytes, 9);
    Bytes buf(64 * 1024);
    size_t queued = 0, got = 0;
    uint64_t calls = 0;
    for (int step = 0; step < 100000 && got < data.size(); ++step) {
        const bool measured = got >= data.size() / 4;
        g_heapCounting = measured;
        const uint64_t before = g_heapCalls.load();
        while (queued < data.size()) {
            QVSockMsg m{};
            m.prio = 2;
            m.object = 1;
            m.method = 2;
            m.data = const_cast<uint8_t*>(data.data() + queued);
            m.size = static_cast<uint32_t>(std::min<size_t>(data.size() - queued, 8192));
            const int n = t.a->sock.Send(uint32_t(t.sa), &m, QV_SEND_STREAM | flags);
            if (n <= 0)
                break;
            queued += static_cast<size_t>(n);
        }
        t.Tick();
        for (int n = 1; n > 0;) {
            QVSockMsg r{};
            r.prio = 2;
            r.method = 0xFFFF;
            r.data = buf.data();
            r.size = static_cast<uint32_t>(buf.size());
            n = t.b->sock.Receive(uint32_t(t.sb), &r);
            if (n > 0)
                got += static_cast<size_t>(n);
        }
        g_heapCounting = false;
        calls += g_heapCalls.load() - before;
    }
    EXPECT_EQ(got, data.size());
    return calls;
}

// Compression and decompression reuse one zlib stream each way: a stream
// made and freed per packet (about 270 KB for compression) went back to
// the system and was faulted in again at every transmission, on the
// dispatch thread under the socket lock, and that paced compressed sends
// to a fraction of plain ones. A compressed bulk takes no more heap calls
// than the same plain one.
TEST_F(CQVSocketPair, CompressedBulkTakesNoHeapPerPacket)
{
    if (!HeapCountable())
        GTEST_SKIP() << "heap calls are counted only under a sanitizer";
    uint64_t calls[2] = {};
    const uint32_t flags[2] = {0, QV_SEND_COMPRESS};
    for (int i = 0; i < 2; ++i) {
        Make();
        Connect();
        calls[i] = HeapCallsOfABulk(*this, flags[i], 512 * 1024);
    }
    EXPECT_LE(calls[1], calls[0] + 16) << "plain " << calls[0] << ", compressed " << calls[1];
}

TEST(CQVSocketLife, InitializeFailuresAndCycles)
{
    qvDebugSet(0);
    CQVStandInNet net;
    CQVStandInProc proc(&net, qvTestAddr(1, 1));
    CQVSocket s(&proc);
    s.SetManualDrive(1);
    EXPECT_EQ(s.SetMDU(0), 0);
    EXPECT_EQ(s.SetMDU(1281), 0);
    EXPECT_EQ(s.SetMDU(1), 1);
    EXPECT_EQ(s.SetMDU(1280), 1);
    proc.m_failInit = true;
    EXPECT_EQ(s.Initialize(nullptr), 0);
    proc.m_failInit = false;
    // Without the timer service the timer cannot be added: the half-done
    // start is undone and no dispatch thread is left behind.
    {
        CQVSocket t(&proc);
        EXPECT_EQ(t.Initialize(nullptr), 0);
        QVNetAddr x = qvTestAddr(3, 3);
        EXPECT_EQ(t.Add(&x, 0, 0, 0), -1);
    }
    QVNetAddr to = qvTestAddr(2, 2);
    EXPECT_EQ(s.Add(&to, 0, 0, 0), -1); // not running
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(s.Initialize(nullptr), 1);
        EXPECT_EQ(s.Initialize(nullptr), 0);
        s.Clean();
    }
    ASSERT_EQ(s.Initialize(nullptr), 1);
    s.SetSockName("x");
    for (int i = 0; i < 10000; ++i) {
        QVNetAddr t = qvTestAddr(static_cast<uint8_t>(i % 200 + 2), static_cast<uint16_t>(i));
        const int k = s.Add(&t, 0, 1, 1);
        ASSERT_GE(k, 0) << i;
        ASSERT_EQ(s.Delete(static_cast<uint32_t>(k)), 0);
        s.DispatchOnce();
    }
    s.Clean();
    qvDebugSet(1);
}

} // namespace

namespace {

// Data that arrives before the receiver's own handshake completes is
// acknowledged with the sender's cookie; an ack with a wrong cookie would
// restart the sender's handshake and make it resend what was delivered.
TEST(CQVSocketSeeds, LossyTransfersNeitherRestartNorDuplicate)
{
    qvDebugSet(0);
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        CQVStandInNet net(seed, seed % 3 == 0 ? 0.05 : 0.02, 0.01, 0.01);
        const QVNetAddr aa = qvTestAddr(1, 1), bb = qvTestAddr(2, 1);
        CQVStandInPair pair(&net, aa, bb);
        ASSERT_TRUE(pair.Start(nullptr, "a", "b"));
        std::vector<uint8_t> bulk(1 << 20), buf(65536);
        size_t queued = 0, got = 0;
        uint32_t now = 0;
        while (got < bulk.size() && now < 20000) {
            while (queued < bulk.size() &&
                   qvproc::SendBulkPiece(pair.a, uint32_t(pair.sa), bulk, &queued) > 0) { }
            pair.Tick(++now);
            pair.Dispatch();
            got += pair.Drain(4, buf);
        }
        EXPECT_EQ(got, bulk.size()) << "seed " << seed;
        int connects = 0;
        for (auto& e : pair.nodeA.Events())
            connects += e.kind == 2;
        EXPECT_EQ(connects, 1) << "seed " << seed;
    }
    qvDebugSet(1);
}

} // namespace

namespace {

TEST(CQVSocketSettings, MainAddressRaisesTheTryLimitAndPeerMDU)
{
    qvDebugSet(0);
    CQVStandInNet net;
    CQVStandInProc proc(&net, qvTestAddr(1, 1));
    CQVSocket s(&proc);
    s.SetManualDrive(1);
    ASSERT_EQ(s.Initialize(nullptr), 1);
    EXPECT_EQ(s.TryLimit(), 360u);
    const QVNetAddr server = qvTestAddr(9, 8000);
    proc.m_acceptMain = false;
    EXPECT_EQ(s.SetMainAddr(&server, 0), 0);
    EXPECT_EQ(s.TryLimit(), 360u);
    proc.m_acceptMain = true;
    EXPECT_EQ(s.SetMainAddr(&server, 0), 1);
    EXPECT_EQ(s.TryLimit(), 560u); // 200 + 20 x (6 + 12) rounds: 28 s
    s.SetSockName("n");
    QVNetAddr to = qvTestAddr(2, 2);
    const int k = s.Add(&to, 0, 1, 1);
    EXPECT_EQ(s.SetPeerMDU(uint32_t(k), 0), 0);
    EXPECT_EQ(s.SetPeerMDU(uint32_t(k), 1281), 0);
    EXPECT_EQ(s.SetPeerMDU(uint32_t(k), 1280), 1);
    EXPECT_EQ(s.SetPeerMDU(99, 100), 0);
    s.Clean();
    qvDebugSet(1);
}

} // namespace
