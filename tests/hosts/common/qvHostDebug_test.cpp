// Where a browser host's lines go. The engine's debug lines: into the log
// only, and to standard error too while the page's Debug option asks for
// them; Debug=0 switches them off. The line's own stamp and end are taken
// off for the log. The log itself: a folder linked out of the sandbox is
// never written through, and the host runs on and says so once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "CQVLog.h"
#include "QVTestFiles.h"
#include "qvDebug.h"
#include "qvHostControl.h"
#include "qvHostDebug.h"
#include "qvOsDebug.h"

namespace {

// Standard error into a file for the life of the object.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : m_path(path)
    {
        fflush(stderr);
        m_saved = dup(2);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrToFile() { Restore(); }
    std::string Text()
    {
        Restore();
        return qvTestReadFile(m_path);
    }

private:
    void Restore()
    {
        if (m_saved < 0)
            return;
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }
    std::string m_path;
    int m_saved = -1;
};

std::string LogText(const std::string& folder)
{
    std::string all;
    DIR* dir = opendir(folder.c_str());
    while (dirent* e = dir ? readdir(dir) : nullptr)
        if (std::string(e->d_name).find(".log") != std::string::npos)
            all += qvTestReadFile(folder + "/" + e->d_name);
    if (dir)
        closedir(dir);
    return all;
}

TEST(HostDebug, LinesGoToTheLogAndToStandardErrorOnlyWhenAskedFor)
{
    const std::string dir = qvTestTempDir("hostdebug");
    ASSERT_EQ(qvLogOpen(CQVLog::kDefaultMask, dir.c_str(), "dbg", 0, 0), 1);
    const QVOsDebugSink previous = qvOsDebugSetSink(nullptr);
    qvHostDebugToLog();
    StderrToFile err(dir + "/stderr.txt");
    qvDebugOut("engine line %d", 1);
    qvHostApplyDebugSandbox("Type=1"); // no Debug key: as it was
    qvDebugOut("engine line %d", 2);
    qvHostApplyDebugSandbox("Debug=1");
    qvDebugOut("engine line %d", 3);
    qvHostApplyDebugSandbox("Debug=0");
    qvDebugOut("engine line %d", 4);
    const std::string text = err.Text();
    qvHostApplyDebugSandbox("Debug=1");
    qvHostDebugEcho(false);
    qvOsDebugSetSink(previous);

    EXPECT_EQ(text.find("engine line 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("engine line 2"), std::string::npos) << text;
    EXPECT_NE(text.find("engine line 3\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("engine line 4"), std::string::npos) << text;
    const std::string log = LogText(dir);
    for (const char* line : {": engine line 1\r\n", ": engine line 2\r\n", ": engine line 3\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_EQ(log.find("engine line 4"), std::string::npos) << log;
    // The log's own stamp only.
    EXPECT_FALSE(std::regex_search(log, std::regex("\\.[0-9]{3}: engine line"))) << log;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The host's log folder (the plug-in's and the control's alike) is a link
// out of the sandbox: the log goes to the engine's folder and the host says
// so there once; with that one linked out too, nothing is written and the
// host says so once on standard error. Either way it runs on.
TEST(HostLog, AFolderLinkedOutIsNeverWrittenAndTheHostRunsOn)
{
    const std::string root = std::string(getenv("HOME")) + "/Documents/Quovanta";
    const std::string outside = qvTestTempDir("logout");
    ASSERT_EQ(system(("mkdir -p '" + root + "'").c_str()), 0);
    for (const char* folder : {"/NPPLog", "/ATXLog"})
        ASSERT_EQ(symlink(outside.c_str(), (root + folder).c_str()), 0);
    StderrToFile err(qvTestTempDir("logerr") + "/stderr.txt");
    EXPECT_EQ(qvHostOpenLog(CQVLog::kDefaultMask, "NPPLog", "npp", 0, 0), 1);
    qvLog(0, "first line");
    EXPECT_EQ(qvHostApplyLog("LogLevel0=1", "NPPLog", "npp"), 1);
    EXPECT_EQ(qvHostApplyLog("LogLevel0=1", "ATXLog", "atx"), 1);
    qvLog(0, "second line");
    // A name that is not one safe name still fails, as with a folder.
    EXPECT_EQ(qvHostApplyLog("LogName=../x", "NPPLog", "npp"), 0);
    const std::string log = LogText(root + "/Log");
    EXPECT_EQ(Count(log, "the log folder NPPLog cannot be used; the log is written into"), 1u)
        << log;
    EXPECT_NE(log.find("first line"), std::string::npos);
    EXPECT_NE(log.find("second line"), std::string::npos);

    ASSERT_EQ(system(("rm -rf '" + root + "/Log'").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/Log").c_str()), 0);
    EXPECT_EQ(qvHostApplyLog("LogLevel0=1", "ATXLog", "atx"), 1);
    qvLog(0, "third line");
    EXPECT_EQ(qvHostApplyLog("LogLevel0=1", "NPPLog", "npp"), 1);
    const std::string text = err.Text();
    EXPECT_EQ(Count(text, "the log folder ATXLog cannot be used; running without a log file"), 1u)
        << text;
    EXPECT_EQ(Count(text, "cannot be used"), 1u) << text;
    int status = 0;
    EXPECT_EQ(qvTestShell("ls -A '" + outside + "'", &status), "");
    qvLogOpen(CQVLog::kDefaultMask, qvTestTempDir("logafter").c_str(), "after", 0, 0);
}

TEST(HostDebug, TheTextOfALine)
{
    const struct {
        const char* line;
        const char* text;
    } cases[] = {
        {"2024-01-02,03:04:05.678: CQVSandbox::GetRoot\r\n", "CQVSandbox::GetRoot"},
        {"OnExtRequest exception\r\n", "OnExtRequest exception"},
        {"2024-01-02,03:04:05: no milliseconds\n", "2024-01-02,03:04:05: no milliseconds"},
        {"", ""},
    };
    for (const auto& c : cases) {
        int length = -1;
        const char* text = qvHostDebugText(c.line, &length);
        EXPECT_EQ(std::string(text, size_t(length)), c.text) << c.line;
    }
}

} // namespace
