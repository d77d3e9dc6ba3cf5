// Extension events posted from several threads into a node that runs its
// own dispatch thread: delivery keeps the order in which events entered
// the posted list, and posting while the node cleans up is safe and
// refused afterwards.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "QVNodeFixture.h"
#include "QVTestWait.h"

namespace {

class NodeExtThreads : public QVNodeTest {
protected:
    struct Delivered {
        uint32_t sub, param;
    };

    std::vector<Delivered> DeliveredEvents()
    {
        std::vector<Delivered> out;
        for (const std::string& line : calls.Matching("Data.OnExtend(")) {
            unsigned inst, sub, type, param, priv;
            if (sscanf(line.c_str(), "Data.OnExtend(0x%x,%u,%u,%u,%u)", &inst, &sub, &type, &param,
                       &priv) == 5)
                out.push_back({sub, param});
        }
        return out;
    }
};

constexpr uint32_t kPerThread = 3000;

TEST_F(NodeExtThreads, EventsArriveInTheOrderTheyWerePosted)
{
    Start(false);
    IQVClassProc* proc = data.proc();
    uint32_t h = proc->ExtOpen(255, "ev", nullptr, 0, 3, QV_CLASS_Data);
    ASSERT_NE(h, 0u);

    // Round 1: the test serialises posting, so the posted order is known
    // exactly: the sequence number.
    std::mutex order;
    uint32_t next = 0;
    std::atomic<int> refused{0};
    auto orderedPoster = [&](uint32_t thread) {
        for (uint32_t i = 0; i < kPerThread; i++) {
            std::lock_guard<std::mutex> guard(order);
            if (!proc->ExtPostEvent(h, thread, 1, next++))
                refused++;
        }
    };
    std::thread a(orderedPoster, 1), b(orderedPoster, 2);
    a.join();
    b.join();
    ASSERT_TRUE(calls.WaitFor("Data.OnExtend(", 2 * kPerThread, 30000));
    std::vector<Delivered> got = DeliveredEvents();
    ASSERT_EQ(got.size(), 2 * kPerThread);
    for (uint32_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i].param, i) << "at " << i;
    EXPECT_EQ(refused.load(), 0);

    // Round 2: free-running posters; each thread's own events keep order.
    calls.Clear();
    auto poster = [&](uint32_t thread) {
        for (uint32_t i = 0; i < kPerThread; i++)
            if (!proc->ExtPostEvent(h, thread, 1, i))
                refused++;
    };
    std::thread c(poster, 1), d(poster, 2);
    c.join();
    d.join();
    ASSERT_TRUE(calls.WaitFor("Data.OnExtend(", 2 * kPerThread, 30000));
    got = DeliveredEvents();
    ASSERT_EQ(got.size(), 2 * kPerThread);
    uint32_t expected[3] = {0, 0, 0};
    for (const Delivered& ev : got) {
        ASSERT_TRUE(ev.sub == 1 || ev.sub == 2);
        ASSERT_EQ(ev.param, expected[ev.sub]);
        expected[ev.sub]++;
    }
    EXPECT_EQ(refused.load(), 0);
}

TEST_F(NodeExtThreads, PostingDuringCleanIsSafeAndRefusedAfter)
{
    Start(false);
    IQVClassProc* proc = data.proc();
    uint32_t h = proc->ExtOpen(255, "ev", nullptr, 0, 0, QV_CLASS_Data);
    std::atomic<bool> cleaned{false}, stop{false};
    std::atomic<int> acceptedAfterClean{0};
    std::atomic<uint32_t> accepted{0}, triedAfterClean{0};
    auto poster = [&] {
        for (uint32_t i = 0; i < 2000000 && !stop; i++) {
            bool after = cleaned.load();
            if (after)
                triedAfterClean++;
            if (proc->ExtPostEvent(h, 0, 0, i)) {
                accepted++;
                if (after)
                    acceptedAfterClean++;
            }
        }
    };
    std::thread a(poster), b(poster);
    // Let some events flow before cleaning, and the posters try again and
    // again after it.
    const bool flowed = qvTestWaitUntil([&] { return accepted.load() >= 1000; });
    node->Clean();
    cleaned = true;
    const bool triedAfter = qvTestWaitUntil([&] { return triedAfterClean.load() >= 1000; });
    stop = true;
    a.join();
    b.join();
    EXPECT_TRUE(flowed) << accepted.load() << " events before Clean";
    EXPECT_TRUE(triedAfter) << triedAfterClean.load() << " posts tried after Clean";
    EXPECT_EQ(acceptedAfterClean.load(), 0);
    EXPECT_EQ(proc->ExtPostEvent(h, 0, 0, 0), 0);
}

} // namespace
