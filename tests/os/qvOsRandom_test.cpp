/*
 * Checks random bytes and ranges by properties that hold whatever values are drawn, leaving aside
 * chances too small to matter.
 */
#include "qvOsRandom.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(OsRandom, FillsBuffersWithFreshBytes)
{
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_TRUE(qvOsRandomBytes(a, sizeof a));
    ASSERT_TRUE(qvOsRandomBytes(b, sizeof b));
    // Two fresh 64-byte buffers match with a chance of 1 in 2^512.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_TRUE(qvOsRandomBytes(nullptr, 0));
}

TEST(OsRandom, RangeStaysInsideAndReachesBothEnds)
{
    // {3, 1} has its ends swapped and {7, 7} holds one value. The full range has 2^32 values, a
    // count that wraps to 0 in 32 bits.
    struct {
        uint32_t low, high;
    } ranges[] = {{1, 3}, {3, 1}, {1, 0xFFFF}, {0, 0xFFFFFFFFu}, {7, 7}};
    for (auto r : ranges) {
        uint32_t low = std::min(r.low, r.high), high = std::max(r.low, r.high);
        bool sawLow = false, sawHigh = false;
        for (int i = 0; i < 2000; ++i) {
            uint32_t v = qvOsRandomRange(r.low, r.high);
            ASSERT_GE(v, low);
            ASSERT_LE(v, high);
            sawLow |= v == low;
            sawHigh |= v == high;
        }
        // Only narrow ranges can be expected to hit both ends in 2000 draws.
        if (uint64_t(high) - low < 10) {
            EXPECT_TRUE(sawLow) << low << ".." << high;
            EXPECT_TRUE(sawHigh) << low << ".." << high;
        }
    }
}

} // namespace
