// The engine's debug lines in a browser host: into the log only, and to
// standard error too while the page's Debug option asks for them; Debug=0
// switches them off. The line's own stamp and end are taken off for the log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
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
