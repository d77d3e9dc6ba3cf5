#include "qvTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "QVTestWait.h"
#include "qvOsTime.h"

namespace {

class Counter : public IQVTimerProc {
public:
    std::atomic<int> count{0};
    void OnTimer(uint32_t, uintptr_t) override { count.fetch_add(1); }
};

// The real 10 ms ticker, checked with generous bounds only.
TEST(TimerRealTickerTest, FiresAboutEveryTenMilliseconds)
{
    ASSERT_EQ(qvTimerInit(0), 1);
    Counter every10, every100;
    uint32_t start = qvOsTickMs();
    uint32_t h1 = qvTimerAdd(10, &every10, 0);
    uint32_t h2 = qvTimerAdd(100, &every100, 0);
    ASSERT_NE(h1, 0u);
    ASSERT_NE(h2, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A starved timer thread catches up later; wait for it, bounded.
    qvTestWaitUntil([&] { return every10.count >= 5 && every100.count >= 1; });
    qvTimerDelete(h1);
    qvTimerDelete(h2);
    // A busy machine may stretch the wait; ticks never come faster than
    // their period, so the upper bounds follow the time that really passed.
    uint32_t elapsed = qvOsTickMs() - start;
    int fast = every10.count.load();
    int slow = every100.count.load();
    qvTimerClean();
    EXPECT_GE(fast, 5);
    EXPECT_LE(fast, int(elapsed / 10 + 2)) << "elapsed " << elapsed;
    EXPECT_GE(slow, 1);
    EXPECT_LE(slow, int(elapsed / 100 + 2)) << "elapsed " << elapsed;
    EXPECT_LE(slow, fast);
}

} // namespace
