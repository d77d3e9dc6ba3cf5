/*
 * Checks the turning of seconds since 1970 into local time and text, with TZ set for the whole
 * process before the conversions and unset afterwards.
 */
#include "qvOsTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(OsTime, LocalTimeFollowsTheZone)
{
    setenv("TZ", "UTC", 1);
    QVOsLocalTime t;
    ASSERT_TRUE(qvOsLocalTimeOf(0, t));
    EXPECT_EQ(qvOsTimeText(t), "1970-01-01,00:00:00");
    EXPECT_EQ(t.uWeekDay, 4u); // a Thursday
    setenv("TZ", "CST-8", 1);  // eight hours east of UTC
    // This is 22:13:20 UTC on 14 November, so the eight hours also carry the date into the next
    // day.
    ASSERT_TRUE(qvOsLocalTimeOf(1700000000, t));
    EXPECT_EQ(qvOsTimeText(t), "2023-11-15,06:13:20");
    unsetenv("TZ");
}

TEST(OsTime, NowIsTheWallClock)
{
    setenv("TZ", "UTC", 1);
    QVOsLocalTime t;
    int64_t before = qvOsTimeSeconds();
    ASSERT_TRUE(qvOsLocalTimeNow(t));
    EXPECT_LT(t.uMillisecond, 1000u);
    QVOsLocalTime check;
    ASSERT_TRUE(qvOsLocalTimeOf(before, check));
    EXPECT_EQ(t.uYear, check.uYear);
    EXPECT_EQ(t.uMonth, check.uMonth);
    unsetenv("TZ");
}

TEST(OsTime, TextBufferMustHoldTheWholeText)
{
    QVOsLocalTime t{2026, 12, 3, 4, 5, 6, 7, 4};
    // The text has 19 characters, so 20 bytes just fit it with its NUL and 19 do not.
    char text[20];
    ASSERT_TRUE(qvOsTimeText(t, text, sizeof text));
    EXPECT_STREQ(text, "2026-12-03,04:05:06");
    char small[19];
    memset(small, 'x', sizeof small);
    EXPECT_FALSE(qvOsTimeText(t, small, sizeof small));
    EXPECT_STREQ(small, "");
}

} // namespace
