// Two socket layers with their real dispatch threads and the real timer
// service, joined by the in-memory stand-in whose delivery thread plays the
// select thread. The node reads inside its event entry (calling back into
// the socket layer), which must not deadlock.
#include "CQVSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "QVProcEngine.h"
#include "QVSockStandIn.h"
#include "QVTimerEnv.h"
#include "qvUtil.h"

namespace {

using qvproc::Bytes;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

TEST(CQVSocketThreads, TransferWithReadsInsideTheEventEntry)
{
    CQVStandInNet net(11, 0.03, 0.01, 0.01);
    const QVNetAddr addrA = qvTestAddr(1, 1), addrB = qvTestAddr(2, 1);
    CQVStandInProc pa(&net, addrA), pb(&net, addrB);
    CQVFakeSockNode na, nb;
    CQVSocket a(&pa), b(&pb);
    a.SetNode(&na);
    b.SetNode(&nb);
    ASSERT_EQ(a.Initialize(nullptr), 1);
    ASSERT_EQ(b.Initialize(nullptr), 1);
    a.SetSockName("a");
    b.SetSockName("b");

    std::mutex gotLock;
    Bytes got;
    std::atomic<int> sb{-1};
    Bytes buf(64 * 1024);
    // The node's event entry reads at once: a call back into the socket
    // layer from its own dispatch thread, with no socket lock held.
    nb.m_hook = [&](const CQVFakeSockNode::Ev& e) {
        if (e.kind != 4)
            return 1;
        for (;;) {
            QVSockMsg r{};
            r.prio = e.prio;
            r.method = 0xFFFF;
            r.data = buf.data();
            r.size = static_cast<uint32_t>(buf.size());
            const int n = b.Receive(e.sock, &r);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> g(gotLock);
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        return 1;
    };

    CQVStandInPump pump(&net);
    QVNetAddr to = addrB;
    const int sa = a.Add(&to, 0, 1, 1);
    to = addrA;
    sb = b.Add(&to, 0, 2, 1);
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb.load(), 0);

    Bytes bulk(1024 * 1024);
    std::mt19937 rng(3);
    for (auto& x : bulk)
        x = static_cast<uint8_t>(rng());
    size_t queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(gotLock);
            if (got.size() >= bulk.size())
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "transfer did not finish";
        if (queued < bulk.size()) {
            const int n = qvproc::SendBulkPiece(a, static_cast<uint32_t>(sa), bulk, &queued);
            ASSERT_GE(n, 0);
            if (n > 0)
                continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    a.Clean();
    b.Clean();
    std::lock_guard<std::mutex> g(gotLock);
    ASSERT_EQ(got.size(), bulk.size());
    EXPECT_TRUE(got == bulk);
    EXPECT_EQ(na.m_hooksOn.load(), 1);
    EXPECT_EQ(na.m_hooksOff.load(), 1);
    EXPECT_GT(na.m_ticks.load(), 0);
}

TEST(CQVSocketThreads, InitializeCleanCyclesStopEveryThread)
{
    CQVStandInNet net;
    CQVStandInProc proc(&net, qvTestAddr(5, 5));
    CQVFakeSockNode node;
    CQVSocket s(&proc);
    s.SetNode(&node);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(s.Initialize(nullptr), 1);
        s.SetSockName("n");
        QVNetAddr t = qvTestAddr(7, static_cast<uint16_t>(i + 1));
        const int k = s.Add(&t, 0, 1, 1);
        ASSERT_GE(k, 0);
        s.Clean();
    }
    EXPECT_EQ(node.m_hooksOn.load(), 1000);
    EXPECT_EQ(node.m_hooksOff.load(), 1000);
}

// Add and Delete from a caller thread while the dispatch thread frees the
// released entries and the timer runs.
TEST(CQVSocketThreads, AddDeleteCycles)
{
    CQVStandInNet net;
    CQVStandInProc proc(&net, qvTestAddr(6, 6));
    CQVFakeSockNode node;
    CQVSocket s(&proc);
    s.SetNode(&node);
    ASSERT_EQ(s.Initialize(nullptr), 1);
    s.SetSockName("n");
    int added = 0;
    for (int i = 0; i < 10000; ++i) {
        QVNetAddr t = qvTestAddr(static_cast<uint8_t>(i % 250 + 1), static_cast<uint16_t>(i));
        const int k = s.Add(&t, 0, 1, 1);
        if (k < 0) { // every entry waits for its release: let the thread run
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ++added;
        ASSERT_EQ(s.Delete(static_cast<uint32_t>(k)), 0);
    }
    EXPECT_GT(added, 5000);
    s.Clean();
}

} // namespace
