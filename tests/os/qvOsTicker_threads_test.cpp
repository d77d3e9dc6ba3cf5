// The real ticker, checked with generous bounds only: a loaded machine
// gives fewer ticks, never more, when missed ticks are dropped.
#include "qvOsTicker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "QVTestWait.h"

namespace {

TEST(OsTicker, TicksAndStops)
{
    CQVOsTicker ticker;
    std::atomic<int> ticks{0};
    ASSERT_TRUE(ticker.Start(QV_OS_TICK_MS, [&] { ++ticks; }));
    EXPECT_TRUE(ticker.IsRunning());
    EXPECT_FALSE(ticker.Start(QV_OS_TICK_MS, [] {}));
    qvTestWaitUntil([&] { return ticks >= 5; });
    ticker.Stop();
    EXPECT_FALSE(ticker.IsRunning());
    int atStop = ticks;
    EXPECT_GE(atStop, 5);
    qvOsSleepMs(50);
    EXPECT_EQ(ticks, atStop) << "a tick ran after Stop returned";
}

TEST(OsTicker, SlowTickDoesNotMakeABurst)
{
    CQVOsTicker ticker;
    std::mutex mutex;
    std::vector<uint32_t> ticks;
    uint32_t start = qvOsTickMs();
    ASSERT_TRUE(ticker.Start(QV_OS_TICK_MS, [&] {
        bool first;
        {
            std::lock_guard<std::mutex> guard(mutex);
            first = ticks.empty();
            ticks.push_back(qvOsTickMs());
        }
        if (first)
            qvOsSleepMs(150); // fifteen periods missed
    }));
    qvOsSleepMs(400);
    // A busy machine may start the ticker late: wait (bounded) for a tick
    // after the slow one.
    qvTestWaitUntil([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return ticks.size() >= 2;
    });
    ticker.Stop();
    uint32_t elapsed = qvOsTickMs() - start;
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_GE(ticks.size(), 2u);
    // Catching up would give about elapsed / 10 ticks; dropping gives at
    // most one tick per period after the slow one ended.
    uint32_t slowEnd = ticks[0] - start + 150;
    EXPECT_LE(ticks.size(), (elapsed - slowEnd) / QV_OS_TICK_MS + 3) << "elapsed " << elapsed;
    // Without catching up, any three ticks in a row span at least a period
    // (a late tick may be followed closely by one more, never by two).
    for (size_t i = 0; i + 2 < ticks.size(); ++i)
        EXPECT_GE(uint32_t(ticks[i + 2] - ticks[i]), QV_OS_TICK_MS - 1) << "burst at tick " << i;
}

TEST(OsTime, SleepLastsAtLeastItsTime)
{
    uint32_t start = qvOsTickMs();
    qvOsSleepMs(25);
    EXPECT_GE(uint32_t(qvOsTickMs() - start), 25u);
}

} // namespace
