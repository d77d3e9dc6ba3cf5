// The engine's timer service for a whole test program (room for `timers`
// timers), and debug output only when the environment variable debugVar
// (QV_DEBUG unless given) is set. Registered once per program:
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
    explicit QVTimerEnv(uint32_t timers = 128, const char* debugVar = "QV_DEBUG")
        : m_timers(timers), m_debugVar(debugVar)
    {
    }
    void SetUp() override
    {
        qvDebugSet(getenv(m_debugVar) != nullptr ? 1 : 0);
        ASSERT_EQ(qvTimerInit(m_timers), 1);
    }
    void TearDown() override
    {
        qvTimerClean();
        qvDebugSet(1);
    }

private:
    uint32_t m_timers;
    const char* m_debugVar;
};
