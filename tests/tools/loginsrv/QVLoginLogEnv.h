// What the login tests that read their own log afterwards share: for the
// whole test program the timer service runs, debug output is off, and the
// engine's log goes to a folder "<TMPDIR>/<folder>" that Text() reads back
// (each test program runs with its own TMPDIR, see tests/isolate.sh).
// Registered once with ::testing::AddGlobalTestEnvironment; gtest calls
// SetUp and TearDown on the main thread.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "CQVLog.h"
#include "QVTestFiles.h"
#include "qvDebug.h"
#include "qvTimer.h"

namespace loginlab {

inline std::string TempDir()
{
    const char* dir = getenv("TMPDIR");
    return dir ? dir : "/tmp";
}

class LogEnv : public ::testing::Environment {
public:
    // folder: below TMPDIR; prefix: the log files' names start with it.
    LogEnv(const char* folder, const char* prefix)
        : m_dir(TempDir() + "/" + folder), m_prefix(prefix)
    {
    }
    void SetUp() override
    {
        qvDebugSet(0);
        ASSERT_EQ(qvTimerInit(128), 1);
        mkdir(m_dir.c_str(), 0700);
        qvLogOpen(0xF, m_dir.c_str(), m_prefix.c_str(), 0, 0);
    }
    void TearDown() override
    {
        qvTimerClean();
        qvDebugSet(1);
    }
    // Every log line written so far.
    std::string Text() const { return qvTestReadLogs(m_dir); }

private:
    std::string m_dir, m_prefix;
};

// Registers a LogEnv for the test program and returns it.
inline LogEnv* AddLogEnv(const char* folder, const char* prefix)
{
    auto* env = new LogEnv(folder, prefix);
    ::testing::AddGlobalTestEnvironment(env); // gtest owns it from here
    return env;
}

} // namespace loginlab
