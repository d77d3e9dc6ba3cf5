#include "qvTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
    uint32_t h1 = qvTimerAdd(10, &every10, 0);
    uint32_t h2 = qvTimerAdd(100, &every100, 0);
    ASSERT_NE(h1, 0u);
    ASSERT_NE(h2, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    qvTimerDelete(h1);
    qvTimerDelete(h2);
    int fast = every10.count.load();
    int slow = every100.count.load();
    qvTimerClean();
    EXPECT_GE(fast, 5);
    EXPECT_LE(fast, 60);
    EXPECT_GE(slow, 1);
    EXPECT_LE(slow, 6);
    EXPECT_LE(slow, fast);
}

} // namespace
