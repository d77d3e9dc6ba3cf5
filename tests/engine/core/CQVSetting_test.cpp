/*
 * Checks the settings store by writing dotted keys, saving, and comparing either the raw file text
 * or what a second object loads back. Values live in memory after Load and Set, and reach the disk
 * with Save, so Load has to come first even for a new file. The remaining cases cover key limits,
 * calls with nothing loaded, file permissions, leaks of a password into the logs, and the default
 * path.
 */
#include "CQVSetting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "CQVLog.h"
#include "QVTestFiles.h"
#include "qvOsDebug.h"

namespace {

// Gives each case a path in a temporary folder. The file itself is not created here, so a case
// starts from a missing file unless it writes one.
class SettingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = qvTestTempDir("qvset.");
        // A fatal failure in SetUp makes the framework skip the test body, so no case runs with a
        // path of just "/qvSetting.cfg".
        ASSERT_FALSE(dir.empty());
        path = dir + "/qvSetting.cfg";
    }
    // Stores key = value with one setting object and answers what a fresh
    // object that loads the same file reads for key ("<none>" for nothing).
    std::string RoundTrip(const char* key, const char* value)
    {
        {
            CQVSetting s;
            EXPECT_EQ(s.Load(path.c_str()), 1);
            EXPECT_EQ(s.Set(key, value), 1);
            EXPECT_EQ(s.Save(), 1);
        }
        CQVSetting s;
        EXPECT_EQ(s.Load(path.c_str()), 1);
        const char* got = s.Get(key);
        // The text is copied into the returned string before s is destroyed, so the pointer from
        // Get does not outlive its object.
        return got ? got : "<none>";
    }
    // Reads the raw bytes; a file that cannot be opened gives an empty string.
    std::string FileText() const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir;
    std::string path;
};

} // namespace

TEST_F(SettingTest, DottedKeysBuildNestedElements)
{
    CQVSetting s;
    ASSERT_EQ(s.Load(path.c_str()), 1);
    // Each dot opens one level: PROXY becomes an element whose content is the element Host, and
    // every element is written as (name)[]{content}.
    ASSERT_EQ(s.Set("PROXY.Host", "proxy.example"), 1);
    ASSERT_EQ(s.Save(), 1);
    EXPECT_EQ(FileText(), "(PROXY)[]{(Host)[]{proxy.example}}");
    EXPECT_STREQ(s.Get("PROXY.Host"), "proxy.example");

    // A second key under the same level goes beside the first.
    ASSERT_EQ(s.Set("PROXY.User", "anna"), 1);
    ASSERT_EQ(s.Save(), 1);
    EXPECT_EQ(FileText(), "(PROXY)[]{(Host)[]{proxy.example}(User)[]{anna}}");

    // Changing a key replaces its content; another top level is appended.
    ASSERT_EQ(s.Set("PROXY.Host", "other"), 1);
    ASSERT_EQ(s.Set("SANDBOX.Home", "/data"), 1);
    ASSERT_EQ(s.Save(), 1);
    EXPECT_EQ(FileText(), "(PROXY)[]{(Host)[]{other}(User)[]{anna}}(SANDBOX)[]{(Home)[]{/data}}");

    // A container reads as "", an absent key as null.
    EXPECT_STREQ(s.Get("PROXY"), "");
    EXPECT_EQ(s.Get("PROXY.Pass"), nullptr);
    EXPECT_EQ(s.Get("NONE"), nullptr);
}

TEST_F(SettingTest, ValuesSurviveSaveAndLoadEscaped)
{
    // The value holds all the brackets the file format uses as delimiters, plus "&". Stored
    // unescaped, they would be read back as structure and the value would change.
    const char* value = "a(b)[c]{d}&e";
    EXPECT_EQ(RoundTrip("A.B.C", value), value);
}

TEST_F(SettingTest, KeyLimits)
{
    const std::string seg63(63, 'k');
    const std::string seg64(64, 'k');
    // 4 x 63 + 3 dots = 255 bytes; one more byte makes 256.
    const std::string key255 = seg63 + "." + seg63 + "." + seg63 + "." + seg63;
    // The extra byte also makes the last segment 64 bytes long, so this key exceeds both the
    // segment limit and the total limit.
    const std::string key256 = key255 + "x";
    // A segment may have 1 to 63 bytes. An empty one is refused wherever it stands: alone, between
    // two dots, before the first or after the last.
    const struct {
        std::string key;
        int result;
    } cases[] = {
        {seg63, 1}, {seg64, 0},  {"A." + seg64, 0}, {key255, 1}, {key256, 0},
        {"", 0},    {"A..B", 0}, {".A", 0},         {"A.", 0},
    };
    for (const auto& c : cases) {
        CQVSetting s;
        ASSERT_EQ(s.Load(path.c_str()), 1);
        EXPECT_EQ(s.Set(c.key.c_str(), "v"), c.result) << c.key.size() << " " << c.key.substr(0, 8);
        if (c.result) {
            EXPECT_STREQ(s.Get(c.key.c_str()), "v");
        }
    }
}

TEST_F(SettingTest, NothingLoadedOrNothingToWrite)
{
    CQVSetting s;
    EXPECT_EQ(s.Get("A"), nullptr);
    // Set does not start an empty store by itself: without a Load it fails, and Save then has
    // nothing to write to.
    EXPECT_EQ(s.Set("A", "v"), 0);
    EXPECT_EQ(s.Save(), 0);

    // A missing file loads as an empty text; saving it writes no byte, so it
    // fails, and leaves an empty file.
    ASSERT_EQ(s.Load(path.c_str()), 1);
    EXPECT_EQ(s.Save(), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // Clean puts the object back to the state before Load, where Get gives null and Save fails.
    s.Clean();
    EXPECT_EQ(s.Get("A"), nullptr);
    EXPECT_EQ(s.Save(), 0);
    EXPECT_EQ(s.Load(nullptr), 0);
}

TEST_F(SettingTest, LoadsAnExistingFile)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load reads it.
    std::ofstream(path) << "(SANDBOX)[]{(Home)[]{/srv/q}}(PROXY)[]{(Host)[]{h:8080}}";
    CQVSetting s;
    ASSERT_EQ(s.Load(path.c_str()), 1);
    EXPECT_STREQ(s.Get("SANDBOX.Home"), "/srv/q");
    EXPECT_STREQ(s.Get("PROXY.Host"), "h:8080");
}

TEST_F(SettingTest, FileIsOwnerOnlyAndThePasswordIsNeverWrittenOut)
{
    const char* secret = "s3cr3t-pr0xy-pass";
    std::vector<std::string> debugLines;
    // The sink writes into the local debugLines, so it has to be removed before this test returns.
    qvOsDebugSetSink([&](const char* line) { debugLines.emplace_back(line); });
    std::string logDir = dir + "/log";
    ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
    ASSERT_EQ(qvLogOpen(0xFFFF, logDir.c_str(), "set", 0, 0), 1);
    EXPECT_EQ(RoundTrip("PROXY.Pass", secret), secret);
    // The marker proves that the log was really written and read; without it, the search for the
    // password would also pass on an empty log.
    qvLog(0, "marker");
    CQVLog::Instance().Close();
    qvOsDebugSetSink(nullptr);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Read and write for the owner, nothing for group and others. The password itself is in this
    // file, as the round trip above reads it back.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const std::string& line : debugLines)
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    const std::string logText = qvTestReadLogs(logDir);
    EXPECT_NE(logText.find("marker"), std::string::npos);
    EXPECT_EQ(logText.find(secret), std::string::npos);
}

TEST(SettingPath, DefaultPathIsInTheDocumentsFolder)
{
    const char* home = getenv("HOME");
    ASSERT_NE(home, nullptr);
    char buf[4096];
    ASSERT_EQ(qvDefSettingPath(buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), std::string(home) + "/Documents/qvSetting.cfg");
    // The buffer must hold the home path and the file name.
    uint32_t need = uint32_t(strlen(buf)) + 1;
    EXPECT_EQ(qvDefSettingPath(buf, need - 1), 0);
    EXPECT_EQ(qvDefSettingPath(buf, need), 1);
}
