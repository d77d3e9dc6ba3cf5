#include "qvOsTime.h"

#include <gtest/gtest.h>

#include <thread>

#include "QVTestWait.h"

// The tick is one clock for the whole process: a tick read on another thread
// lies between the ticks read on this one before and after it, and it moves
// on there as well.
TEST(OsTickThreads, EveryThreadReadsTheSameAdvancingClock)
{
    const uint32_t before = qvOsTickMs();
    uint32_t seen[2] = {0, 0};
    bool advanced[2] = {false, false};
    auto read = [&](int i) {
        seen[i] = qvOsTickMs();
        advanced[i] = qvTestWaitUntil([&] { return qvOsTickMs() != seen[i]; }, 1000);
    };
    std::thread a(read, 0);
    std::thread b(read, 1);
    a.join();
    b.join();
    const uint32_t after = qvOsTickMs();
    for (int i = 0; i < 2; ++i) {
        EXPECT_LE(uint32_t(seen[i] - before), uint32_t(after - before))
            << "thread " << i << " read " << seen[i] << ", outside " << before << ".." << after;
        EXPECT_TRUE(advanced[i]) << "the tick stood still on thread " << i;
    }
}
