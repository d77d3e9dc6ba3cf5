#include "qvSys.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "CQVCache.h"
#include "CQVLog.h"
#include "QVSysStub.h"
#include "qvAlloc.h"
#include "qvOsDebug.h"
#include "qvTimer.h"

namespace {

class Noop : public IQVTimerProc {
public:
    void OnTimer(uint32_t, uintptr_t) override {}
};

// Captures debug lines and opens the log in a temporary folder.
class SysInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = getenv("TMPDIR");
        std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvsysXXXXXX";
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
        ASSERT_EQ(qvLogOpen(0xF, m_dir.c_str(), "sys", 0, 0), 1);
        m_prev = qvOsDebugSetSink([this](const char* l) {
            std::lock_guard<std::mutex> g(m_mutex);
            m_debug += l;
        });
    }
    void TearDown() override
    {
        qvOsDebugSetSink(m_prev);
        CQVLog::Instance().Close();
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // The text is in the debug output and in the log.
    void ExpectReported(const std::string& text)
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            EXPECT_NE(m_debug.find(text), std::string::npos) << text;
        }
        std::string log;
        DIR* d = opendir(m_dir.c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(m_dir + "/" + e->d_name);
            std::stringstream s;
            s << in.rdbuf();
            log += s.str();
        }
        closedir(d);
        EXPECT_NE(log.find(text), std::string::npos) << text;
    }

    std::string m_dir;
    std::mutex m_mutex;
    std::string m_debug;
    QVOsDebugSink m_prev;
};

TEST_F(SysInitTest, ObjectIsPublishedWhileItLives)
{
    EXPECT_EQ(qvSysGet(), nullptr);
    {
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
    EXPECT_EQ(sys.BufFind(1), nullptr);
    EXPECT_EQ(qvTimerAdd(10, &noop, 0), 0u);
    EXPECT_EQ(qvCacheAdd("c", "http://h/x", nullptr, nullptr, nullptr, nullptr), 0);
}

} // namespace
