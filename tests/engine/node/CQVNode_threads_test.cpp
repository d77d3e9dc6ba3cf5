// The node's dispatch thread under concurrent producers: host calls, socket
// events and the 10 ms clock all set work bits at once; every piece of work
// must still be served (no lost wake-up), within generous bounds.
#include <atomic>
#include <thread>

#include "QVNodeFixture.h"
#include "QVTestWait.h"

namespace {

class NodeThreads : public QVNodeTest {
protected:
    QVRecordingClass quiet{"QV_CLASS_Data", "Data", nullptr};
};

constexpr int kNodeWaitMs = 20000;

TEST_F(NodeThreads, ConcurrentProducersLoseNoWakeUp)
{
    constexpr uint32_t kPerThread = 3000;
    constexpr uint32_t kTicks = 5000;
    Make(false);
    ASSERT_EQ(node->ClassAttach(&quiet, QV_CLASS_Data, 8), 1);
    ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
    uint32_t pe = 0;
    AddPeer("P", 0, &pe);
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    ASSERT_NE(d, 0u);
    IQVClassProc* proc = quiet.proc();

    std::atomic<uint32_t> delivered{0};
    std::atomic<uint32_t> dispatched{0};
    // Host requests queue a notification (under the node lock, host thread).
    quiet.onRequest = [&](uint32_t, uint32_t) { return proc->ObjNotify(d, 100, 0, 0) ? 0 : 1; };
    // Received messages queue a notification and ask for deferred work
    // (under the node lock, socket thread).
    quiet.onReceive = [&](uint32_t, uint32_t, uint32_t) {
        proc->ObjDisp(d, 1);
        return proc->ObjNotify(d, 100, 0, 0);
    };
    quiet.onNotify = [&](uint32_t, uint32_t type, uint32_t, uint32_t) {
        if (type == 100)
            delivered++;
    };
    std::atomic<uint32_t> lastDispRequest{0};
    quiet.onDisp = [&](uint32_t, uint32_t) {
        dispatched++;
        return 0u;
    };

    std::atomic<uint32_t> produced{0};
    auto host = [&] {
        for (uint32_t i = 0; i < kPerThread; i++)
            if (node->ObjectRequest(d, 32, nullptr, 0, i) == 0)
                produced++;
    };
    auto sockets = [&] {
        for (uint32_t i = 0; i < kPerThread; i++) {
            if (socket.Event(QV_SOCKEV_RECEIVED, 1, 40, d, i, pe << 16) == 1)
                produced++;
            lastDispRequest++;
        }
    };
    auto clock = [&] { socket.Tick(kTicks); };
    std::thread t1(host), t2(host), t3(sockets), t4(clock);
    t1.join();
    t2.join();
    t3.join();
    t4.join();

    EXPECT_EQ(produced.load(), 3 * kPerThread);
    EXPECT_TRUE(qvTestWaitUntil([&] { return delivered.load() == produced.load(); }, kNodeWaitMs))
        << delivered.load() << " of " << produced.load();
    EXPECT_GE(dispatched.load(), 1u);
    EXPECT_EQ(node->Seconds(), kTicks / 100);
    EXPECT_TRUE(
        qvTestWaitUntil([&] { return collect.lastSecond.load() == kTicks / 100; }, kNodeWaitMs));
    EXPECT_GE(node->TickPasses(), 1u);
    EXPECT_LE(node->TickPasses(), kTicks / 10);
    node->Release();
    node = nullptr;
}

// A second producer racing with the dispatch thread's own re-dispatch: a
// class that asks for more work from inside OnDisp keeps being served while
// others add work, and the last request is always served.
TEST_F(NodeThreads, RequestsDuringDispatchAreServed)
{
    Make(false);
    ASSERT_EQ(node->ClassAttach(&quiet, QV_CLASS_Data, 8), 1);
    ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    IQVClassProc* proc = quiet.proc();
    std::atomic<uint32_t> requested{0};
    std::atomic<uint32_t> seen{0};
    quiet.onRequest = [&](uint32_t, uint32_t) {
        requested++;
        return proc->ObjDisp(d, 2) ? 0 : 1;
    };
    quiet.onDisp = [&](uint32_t, uint32_t) {
        seen = requested.load();
        return 0u;
    };
    std::thread producer([&] {
        for (int i = 0; i < 5000; i++)
            node->ObjectRequest(d, 33, nullptr, 0, 0);
    });
    producer.join();
    EXPECT_TRUE(qvTestWaitUntil([&] { return seen.load() == 5000u; }, kNodeWaitMs)) << seen.load();
    node->Release();
    node = nullptr;
}

} // namespace
