#include "qvOsTime.h"

#include <gtest/gtest.h>
#include <thread>

TEST(OsTickThreads, TickAdvancesOnEveryThread)
{
    uint32_t seen[2] = {0, 0};
    std::thread a([&] { seen[0] = qvOsTickMs(); });
    std::thread b([&] { seen[1] = qvOsTickMs(); });
    a.join();
    b.join();
    uint32_t now = qvOsTickMs();
    EXPECT_LT(uint32_t(now - seen[0]), 10000u);
    EXPECT_LT(uint32_t(now - seen[1]), 10000u);
}
