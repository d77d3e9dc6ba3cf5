#include "qvTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CQVLog.h"
#include "QVTestFiles.h"
#include "qvHandle.h"
#include "qvOsEvent.h"

namespace {

constexpr uint32_t kTimerWaitMs = 10000;

// Records the scan number of every firing.
class Recorder : public IQVTimerProc {
public:
    std::vector<uint64_t> fired;
    uint32_t lastHandle = 0;
    uintptr_t lastParam = 0;
    void OnTimer(uint32_t handle, uintptr_t param) override
    {
        fired.push_back(qvTimerScanCount() + 1);
        lastHandle = handle;
        lastParam = param;
    }
};

// The service on a hand-driven ticker: every Tick is one scan, counted
// exactly.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qvTimerInitTicker(0, &m_ticker), 1); }
    void TearDown() override { qvTimerClean(); }

    // One 10 ms tick, waiting until its scan has finished.
    void Tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            uint64_t before = qvTimerScanCount();
            m_ticker.Advance(CQVTimerImp::kTickMs);
            ASSERT_TRUE(qvTimerWaitScans(before + 1, kTimerWaitMs));
        }
    }
    uint64_t Scan() { return qvTimerScanCount(); }

    CQVOsManualTicker m_ticker;
};

std::vector<uint64_t> every(uint64_t first, uint64_t step, uint64_t upTo)
{
    std::vector<uint64_t> v;
    for (uint64_t s = first; s <= upTo; s += step)
        v.push_back(s);
    return v;
}

TEST_F(TimerTest, PeriodsRoundUpToWholeTicks)
{
    struct Case {
        uint32_t period;
        uint64_t step; // ticks between firings
    } cases[] = {{0, 1}, {5, 1}, {10, 1}, {25, 3}, {100, 10}};
    Recorder rec[5];
    uint64_t start = Scan();
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(qvTimerAdd(cases[i].period, &rec[i], uintptr_t(i)), 0u);
    Tick(4);
    // A timer added later counts from its add.
    Recorder late;
    ASSERT_NE(qvTimerAdd(100, &late, 0), 0u);
    Tick(26);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(cases[i].period);
        std::vector<uint64_t> want = every(start + cases[i].step, cases[i].step, start + 30);
        EXPECT_EQ(rec[i].fired, want);
        EXPECT_EQ(rec[i].lastParam, uintptr_t(i));
    }
    EXPECT_EQ(late.fired, (std::vector<uint64_t>{start + 14, start + 24}));
}

TEST_F(TimerTest, FullTableRefusesAndInitWhileRunningKeepsTheTable)
{
    std::string dir = qvTestTempDir("qvtimerlog");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(qvLogOpen(0xF, dir.c_str(), "tm", 0, 0), 1);

    Recorder rec;
    std::vector<uint32_t> handles;
    for (uint32_t i = 0; i < 128; ++i) {
        uint32_t h = qvTimerAdd(10, &rec, i);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(qvHandleIndex(h), i); // lowest free unit first
        handles.push_back(h);
    }
    EXPECT_EQ(qvTimerAdd(10, &rec, 0), 0u);
    EXPECT_NE(qvTestReadLogs(dir).find("Timer::Add: There is no idle timer unit."),
              std::string::npos);

    // A second start neither grows nor replaces the live table.
    EXPECT_EQ(qvTimerInit(1000), 1);
    EXPECT_EQ(qvTimerAdd(10, &rec, 0), 0u);
    Tick();
    EXPECT_EQ(rec.fired.size(), 128u);
    qvTimerDelete(handles[7]);
    uint32_t again = qvTimerAdd(10, &rec, 0);
    EXPECT_EQ(qvHandleIndex(again), 7u);
    EXPECT_NE(again, handles[7]);

    CQVLog::Instance().Close();
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Deletes its own timer on its first call.
class SelfDeleter : public IQVTimerProc {
public:
    int calls = 0;
    void OnTimer(uint32_t handle, uintptr_t) override
    {
        ++calls;
        qvTimerDelete(handle);
    }
};

TEST_F(TimerTest, DeleteInsideOwnCallbackFreesTheUnitAfterTheNextTick)
{
    SelfDeleter self;
    uint32_t h = qvTimerAdd(0, &self, 0);
    ASSERT_EQ(qvHandleIndex(h), 0u);
    Tick();
    EXPECT_EQ(self.calls, 1);
    // Still marked from the scan that deleted it: the next add skips it.
    Recorder a;
    EXPECT_EQ(qvHandleIndex(qvTimerAdd(10, &a, 0)), 1u);
    Tick();
    Recorder b;
    EXPECT_EQ(qvHandleIndex(qvTimerAdd(10, &b, 0)), 0u);
    Tick(3);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(a.fired.size(), 4u);
    EXPECT_EQ(b.fired.size(), 3u);
}

TEST_F(TimerTest, StaleHandleLeavesTheNewTimerAlone)
{
    Recorder old, now;
    uint32_t h1 = qvTimerAdd(10, &old, 0);
    qvTimerDelete(h1);
    uint32_t h2 = qvTimerAdd(10, &now, 0);
    ASSERT_EQ(qvHandleIndex(h1), qvHandleIndex(h2));
    ASSERT_NE(h1, h2);
    qvTimerDelete(h1);
    qvTimerDelete(0);
    qvTimerDelete(0xFFFF0001u);
    Tick(2);
    EXPECT_TRUE(old.fired.empty());
    EXPECT_EQ(now.fired.size(), 2u);
    EXPECT_EQ(now.lastHandle, h2);
}

TEST_F(TimerTest, CleanThenInitGivesAnEmptyTable)
{
    Recorder rec;
    uint32_t h = qvTimerAdd(10, &rec, 0);
    qvTimerAdd(10, &rec, 0);
    Tick();
    EXPECT_EQ(rec.fired.size(), 2u);
    qvTimerClean();
    EXPECT_EQ(qvTimerAdd(10, &rec, 0), 0u); // stopped
    ASSERT_EQ(qvTimerInitTicker(0, &m_ticker), 1);
    qvTimerDelete(h); // a handle from before: ignored
    Tick(2);
    EXPECT_EQ(rec.fired.size(), 2u);
    EXPECT_EQ(qvHandleIndex(qvTimerAdd(10, &rec, 0)), 0u);
}

// Blocks its first call until released.
class SlowTimer : public IQVTimerProc {
public:
    CQVEvent entered;
    CQVEvent release;
    std::atomic<int> finished{0};
    int calls = 0;
    void OnTimer(uint32_t, uintptr_t) override
    {
        if (calls++ == 0) {
            entered.Set();
            release.Wait(QV_OS_INFINITE);
            finished.store(1);
        }
    }
};

TEST_F(TimerTest, SlowCallbackMakesEveryTimerFallBehind)
{
    SlowTimer slow;
    Recorder rec;
    uint64_t start = Scan();
    qvTimerAdd(0, &slow, 0);
    qvTimerAdd(20, &rec, 0);
    m_ticker.Advance(10);
    ASSERT_TRUE(slow.entered.Wait(kTimerWaitMs));
    // Two ticks while the thread is busy: one wake-up survives.
    m_ticker.Advance(10);
    m_ticker.Advance(10);
    slow.release.Set();
    ASSERT_TRUE(qvTimerWaitScans(start + 2, kTimerWaitMs));
    EXPECT_FALSE(qvTimerWaitScans(start + 3, 100));
    // Three ticks came, two were counted: the 20 ms timer fired once.
    EXPECT_EQ(rec.fired, (std::vector<uint64_t>{start + 2}));
    Tick(2);
    EXPECT_EQ(rec.fired, (std::vector<uint64_t>{start + 2, start + 4}));
}

TEST_F(TimerTest, DeleteWaitsForTheRunningCallback)
{
    SlowTimer slow;
    uint32_t h = qvTimerAdd(0, &slow, 0);
    m_ticker.Advance(10);
    ASSERT_TRUE(slow.entered.Wait(kTimerWaitMs));
    std::atomic<int> deleted{0};
    std::atomic<int> finishedAtReturn{-1};
    std::thread deleter([&] {
        qvTimerDelete(h);
        finishedAtReturn.store(slow.finished.load());
        deleted.store(1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(deleted.load(), 0);
    slow.release.Set();
    deleter.join();
    EXPECT_EQ(finishedAtReturn.load(), 1);
    Tick(2);
    EXPECT_EQ(slow.calls, 1);
}

// Owned by one timer; freed by the deleting thread right after the delete.
// Its callback keeps touching it for a while, so that a delete returning
// too early frees it under the running callback.
struct Owner final : public IQVTimerProc {
    std::atomic<int> fired{0};
    volatile uint64_t touched = 0;
    void OnTimer(uint32_t, uintptr_t param) override
    {
        fired.store(1);
        for (int i = 0; i < 20000; ++i)
            touched = touched + param;
    }
};

TEST_F(TimerTest, ConcurrentDeletesNeverRunAStaleCallback)
{
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            uint64_t before = qvTimerScanCount();
            m_ticker.Advance(10);
            qvTimerWaitScans(before + 1, kTimerWaitMs);
        }
    });
    std::atomic<int> caught{0};
    std::vector<std::thread> churners;
    for (int t = 0; t < 3; ++t)
        churners.emplace_back([&caught] {
            for (int i = 0; i < 200; ++i) {
                auto owner = std::make_unique<Owner>();
                uint32_t h = qvTimerAdd(0, owner.get(), 1);
                if (h == 0)
                    continue;
                // Delete while the callback is most likely running.
                for (int w = 0; w < 100000 && !owner->fired.load(); ++w)
                    std::this_thread::yield();
                caught.fetch_add(owner->fired.load());
                qvTimerDelete(h);
                // The callback may not touch the owner from here on; ASan
                // and TSan report it if it does.
                owner.reset();
            }
        });
    for (auto& c : churners)
        c.join();
    stop.store(true);
    ticker.join();
    EXPECT_GT(caught.load(), 0);
}

} // namespace
