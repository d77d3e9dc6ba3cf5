/*
 * Checks that qvSysInit brings up the system object, the cache and the timers in that order, and
 * that a failing step cleans up what came before it. Each failure test provokes one step: no
 * object, a failing Initialize, or an allocation made to fail at a chosen count. It then looks for
 * the message in both the debug output and the log. The last test uses the services, stops them
 * with qvSysClean and shows that they refuse further work.
 */
#include "qvSys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CQVCache.h"
#include "CQVLog.h"
#include "QVDebugCapture.h"
#include "QVSysStub.h"
#include "QVTestFiles.h"
#include "qvAlloc.h"
#include "qvOsDebug.h"
#include "qvTimer.h"

namespace {

class Noop : public IQVTimerProc {
public:
    void OnTimer(uint32_t, uintptr_t) override { }
};

// Captures debug lines and opens the log in a temporary folder.
class SysInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = qvTestTempDir("qvsys");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_EQ(qvLogOpen(0xF, m_dir.c_str(), "sys", 0, 0), 1);
    }
    void TearDown() override
    {
        CQVLog::Instance().Close();
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // The text is in the debug output and in the log.
    void ExpectReported(const std::string& text)
    {
        EXPECT_TRUE(m_capture.Has(text)) << text;
        EXPECT_NE(qvTestReadLogs(m_dir).find(text), std::string::npos) << text;
    }

    QVDebugCapture m_capture;
    std::string m_dir;
};

TEST_F(SysInitTest, ObjectIsPublishedWhileItLives)
{
    EXPECT_EQ(qvSysGet(), nullptr);
    {
        // Constructing the stub publishes it and leaving the block withdraws it, so the other
        // tests only need a local object.
        QVSysStub sys;
        EXPECT_EQ(qvSysGet(), &sys);
    }
    EXPECT_EQ(qvSysGet(), nullptr);
    qvSysClean(); // nothing to stop
}

TEST_F(SysInitTest, WithoutAnObjectInitFails)
{
    EXPECT_EQ(qvSysInit(), 0);
    ExpectReported("qvSysInit: Not define CQVSysBase object.");
}

TEST_F(SysInitTest, FailingInitializeIsReported)
{
    QVSysStub sys;
    sys.initResult = 0;
    EXPECT_EQ(qvSysInit(), 0);
    ExpectReported("qvSysInit: CQVSysBase::Initialize() failed.");
}

TEST_F(SysInitTest, CacheFailureCleansTheObject)
{
    QVSysStub sys;
    qvAllocFailAfter(0); // the cache's name hash
    int result = qvSysInit();
    // Ends the forced failure before anything else allocates.
    qvAllocFailAfter(-1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sys.cleanCalls, 1);
    ExpectReported("qvSysInit: qvCacheInit() failed.");
}

TEST_F(SysInitTest, TimerFailureUndoesTheCache)
{
    QVSysStub sys;
    qvAllocFailAfter(1); // the cache's hash succeeds, the timer table not
    int result = qvSysInit();
    qvAllocFailAfter(-1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sys.cleanCalls, 1);
    EXPECT_EQ(qvCacheSetDir("c", m_dir.c_str(), 1), 0); // cache list cleaned
    ExpectReported("qvSysInit: qvTimerInit() failed.");
}

TEST_F(SysInitTest, InitStartsAndCleanStopsTheServices)
{
    QVSysStub sys;
    ASSERT_EQ(qvSysInit(), 1);
    EXPECT_EQ(sys.VideoSizeWidth(3), 640u);
    Noop noop;
    EXPECT_NE(qvTimerAdd(10, &noop, 0), 0u);
    EXPECT_EQ(qvCacheSetDir("c", m_dir.c_str(), 1), 1);
    ASSERT_NE(sys.BufAlloc(10), nullptr);
    qvSysClean();
    EXPECT_EQ(sys.cleanCalls, 1);
    // From here each service used above is tried again: after the clean, buffer 1 is not found and
    // adding a timer or a cache entry returns 0.
    EXPECT_EQ(sys.BufFind(1), nullptr);
    EXPECT_EQ(qvTimerAdd(10, &noop, 0), 0u);
    EXPECT_EQ(qvCacheAdd("c", "http://h/x", nullptr, nullptr, nullptr, nullptr), 0);
}

} // namespace
