// The cookie generator keeps its state per thread: threads never disturb
// each other's sequence, and a thread that never seeds still draws.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qvHandle.h"

namespace {

std::vector<uint32_t> Draw(uint32_t seed, int count)
{
    qvRandSeed(seed);
    std::vector<uint32_t> values;
    for (int i = 0; i < count; ++i)
        values.push_back(qvRandValue());
    return values;
}

TEST(RandThreads, SequencesArePerThread)
{
    const std::vector<uint32_t> alone = Draw(99, 20000);
    std::vector<uint32_t> first, second;
    std::thread t1([&] { first = Draw(99, 20000); });
    std::thread t2([&] { second = Draw(99, 20000); });
    t1.join();
    t2.join();
    EXPECT_EQ(first, alone);
    EXPECT_EQ(second, alone);
}

TEST(RandThreads, UnseededThreadDrawsValidCookies)
{
    uint16_t cookies[4] = {};
    std::vector<std::thread> threads;
    for (uint16_t& c : cookies)
        threads.emplace_back([&c] { c = qvRand16(0); });
    for (std::thread& t : threads)
        t.join();
    for (uint16_t c : cookies) {
        EXPECT_GE(c, 1);
        EXPECT_LE(c, 32767);
    }
}

} // namespace
