// The engine's timer service for a whole test program (room for `timers`
// timers), and debug output only when QV_DEBUG is set. Registered once per
// program:
//   const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);
// gtest calls SetUp and TearDown on the main thread.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "qvDebug.h"
#include "qvTimer.h"

class QVTimerEnv : public ::testing::Environment {
public:
    explicit QVTimerEnv(uint32_t timers = 128) : m_timers(timers) { }
    void SetUp() override
    {
        qvDebugSet(getenv("QV_DEBUG") != nullptr ? 1 : 0);
        ASSERT_EQ(qvTimerInit(m_timers), 1);
    }
    void TearDown() override
    {
        qvTimerClean();
        qvDebugSet(1);
    }

private:
    uint32_t m_timers;
};
