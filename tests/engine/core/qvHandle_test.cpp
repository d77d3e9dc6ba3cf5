/*
 * Checks how a handle packs its index above a 16-bit cookie, and which values the cookie generator
 * may give. SeedDrawing steers the generator to a chosen first draw, so that the rules against
 * zero and repeats are met at once and not left to chance.
 */
#include "qvHandle.h"

#include <gtest/gtest.h>

namespace {

TEST(Handle, IndexAndCookieFields)
{
    EXPECT_EQ(qvHandleMake(0, 1), 0x00000001u);
    EXPECT_EQ(qvHandleMake(3, 0x7FFF), 0x00037FFFu);
    EXPECT_EQ(qvHandleMake(0xFFFF, 0x1234), 0xFFFF1234u);
    EXPECT_EQ(qvHandleIndex(0xABCD1234u), 0xABCDu);
    EXPECT_EQ(qvHandleCookie(0xABCD1234u), 0x1234u);
}

TEST(Rand, GeneratorFollowsTheClassicSequence)
{
    qvRandSeed(1);
    const uint32_t expected[] = {41, 18467, 6334, 26500, 19169};
    for (uint32_t v : expected)
        EXPECT_EQ(qvRandValue(), v);
}

// Finds a seed whose first draw is `value`, so the redraw rules can be seen.
uint32_t SeedDrawing(uint32_t value)
{
    // The search has no upper limit: a value the generator can't produce would keep it running
    // forever.
    for (uint32_t seed = 0;; ++seed) {
        qvRandSeed(seed);
        if (qvRandValue() == value)
            return seed;
    }
}

TEST(Rand, Rand16RedrawsZeroAndThePrevious)
{
    uint32_t seed = SeedDrawing(0);
    // The search has already used up this draw; seeding again makes 0 the next one, which qvRand16
    // must pass over.
    qvRandSeed(seed);
    EXPECT_NE(qvRand16(7), 0);
    seed = SeedDrawing(5);
    qvRandSeed(seed);
    EXPECT_NE(qvRand16(5), 5);
}

TEST(Rand, Rand16OverAMillionDraws)
{
    qvRandSeed(12345);
    uint16_t previous = 5;
    bool seenHigh = false;
    for (int i = 0; i < 1000000; ++i) {
        uint16_t v = qvRand16(5);
        ASSERT_NE(v, 0);
        ASSERT_NE(v, 5);
        ASSERT_LE(v, 32767);
        seenHigh |= v > 32000;
        // Chained as a unit's cookie: never the same twice in a row.
        uint16_t next = qvRand16(previous);
        ASSERT_NE(next, previous);
        previous = next;
    }
    EXPECT_TRUE(seenHigh);
}

TEST(Rand, Rand32IsNeverZero)
{
    qvRandSeed(SeedDrawing(0));
    for (int i = 0; i < 100000; ++i)
        ASSERT_NE(qvRand32(), 0u);
}

} // namespace
