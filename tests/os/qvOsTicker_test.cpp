// The tick rule on the hand-driven ticker, where counts are exact.
#include "qvOsTicker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class ManualTicker : public testing::Test {
protected:
    void StartRecording(uint32_t period = QV_OS_TICK_MS)
    {
        ASSERT_TRUE(m_ticker.Start(period, [this] { m_ticks.push_back(m_ticker.NowMs()); }));
    }
    CQVOsManualTicker m_ticker;
    std::vector<uint64_t> m_ticks;
};

TEST_F(ManualTicker, TicksOncePerPeriodOnAFixedGrid)
{
    StartRecording();
    m_ticker.Advance(9);
    EXPECT_TRUE(m_ticks.empty());
    m_ticker.Advance(1);
    for (int i = 0; i < 4; ++i)
        m_ticker.Advance(10);
    m_ticker.Advance(3);
    m_ticker.Advance(7);
    EXPECT_EQ(m_ticks, (std::vector<uint64_t>{10, 20, 30, 40, 50, 60}));
}

TEST_F(ManualTicker, DropsMissedTicksInsteadOfBursting)
{
    StartRecording();
    m_ticker.Advance(35); // ticks due at 10, 20 and 30: one call, two dropped
    EXPECT_EQ(m_ticks.size(), 1u);
    m_ticker.Advance(0);
    m_ticker.Advance(4);
    EXPECT_EQ(m_ticks.size(), 1u) << "a dropped tick came late";
    m_ticker.Advance(1); // the grid is kept: next tick at 40, not 45
    ASSERT_EQ(m_ticks.size(), 2u);
    EXPECT_EQ(m_ticks[1], 40u);
}

TEST_F(ManualTicker, SlowCallbackMakesTheFollowingTicksDrop)
{
    int calls = 0;
    ASSERT_TRUE(m_ticker.Start(10, [&] {
        ++calls;
        m_ticker.Advance(25); // the callback itself takes 25 ms
    }));
    m_ticker.Advance(10); // tick at 10, ends at 35: 20 and 30 dropped
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m_ticker.NowMs(), 35u);
    m_ticker.Advance(4);
    EXPECT_EQ(calls, 1);
    m_ticker.Advance(1); // tick at 40
    EXPECT_EQ(calls, 2);
}

TEST_F(ManualTicker, StopEndsTicksAndStartBeginsANewGrid)
{
    EXPECT_FALSE(m_ticker.Start(0, [] {}));
    StartRecording();
    EXPECT_FALSE(m_ticker.Start(10, [] {}));
    m_ticker.Advance(10);
    m_ticker.Stop();
    m_ticker.Advance(100);
    EXPECT_EQ(m_ticks.size(), 1u);
    m_ticker.Advance(3);
    StartRecording(20); // started at 113: ticks at 133, 153
    m_ticker.Advance(20);
    m_ticker.Advance(20);
    EXPECT_EQ(m_ticks, (std::vector<uint64_t>{10, 133, 153}));
}

} // namespace
