#include "CQVLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "CQVSandbox.h"
#include "QVTestFiles.h"
#include "qvAlloc.h"
#include "qvUtil.h"

namespace fs = std::filesystem;

namespace {

int Write(CQVLog& log, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int Write(CQVLog& log, uint32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = log.Write(level, format, args);
    va_end(args);
    return result;
}

bool LogName(const std::string& name, const std::string& prefix)
{
    const std::string pattern = "_DDDDDDDD_DDDDDD.log";
    if (name.size() != prefix.size() + pattern.size() ||
        name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t n = 0; n < pattern.size(); ++n) {
        char c = name[prefix.size() + n];
        if (pattern[n] == 'D' ? (c < '0' || c > '9') : c != pattern[n])
            return false;
    }
    return true;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = qvTestTempDir("qvlog.");
        ASSERT_FALSE(dir.empty());
    }
    // Names in the folder, sorted.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> LogFiles(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& n : Names())
            if (LogName(n, prefix) && fs::is_regular_file(dir + "/" + n))
                out.push_back(n);
        return out;
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void Touch(const std::string& name) const { std::ofstream(dir + "/" + name) << "old"; }
    // Moves the single log file of the prefix aside; a log that keeps its
    // file open goes on writing into the moved file.
    std::string MoveAside(const std::string& prefix, const std::string& to) const
    {
        std::vector<std::string> files = LogFiles(prefix);
        EXPECT_EQ(files.size(), 1u);
        if (files.empty())
            return "";
        fs::rename(dir + "/" + files[0], dir + "/" + to);
        return to;
    }
    std::string dir;
};

} // namespace

TEST_F(LogTest, LineFormatAndFileName)
{
    CQVLog log;
    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "fmt", 0, 0), 1);
    EXPECT_TRUE(LogFiles("fmt").empty()); // no file before the first line
    ASSERT_EQ(Write(log, 1, "CQVTest::Run, Value=%d", 7), 1);
    std::vector<std::string> files = LogFiles("fmt");
    ASSERT_EQ(files.size(), 1u);
    std::string text = Read(files[0]);
    // "YYYY-MM-DD,hh:mm:ss: CQVTest::Run, Value=7\r\n"
    const std::string form = "dddd-dd-dd,dd:dd:dd: CQVTest::Run, Value=7\r\n";
    ASSERT_EQ(text.size(), form.size()) << text;
    for (size_t n = 0; n < form.size(); ++n) {
        if (form[n] == 'd')
            EXPECT_TRUE(text[n] >= '0' && text[n] <= '9') << text;
        else
            EXPECT_EQ(text[n], form[n]) << text;
    }
    // The file name carries the same date as the line.
    std::string date = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
    EXPECT_EQ(files[0].substr(4, 8), date);
}

TEST_F(LogTest, LevelsAndMask)
{
    CQVLog log;
    EXPECT_EQ(Write(log, 0, "closed"), 0);
    const struct {
        uint32_t mask;
        uint32_t level;
        int result;
    } cases[] = {
        {0, 0, 0},
        {0, 3, 0},
        {0x1, 0, 1},
        {0x1, 1, 0},
        {0xF, 3, 1},
        {0x8, 2, 0},
        {0x1, 32, 1}, // level taken mod 32
        {0x80000000u, 31, 1},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(log.Open(c.mask, dir.c_str(), "lvl", 0, 0), 1);
        EXPECT_EQ(Write(log, c.level, "line"), c.result) << c.mask << " " << c.level;
    }
    // Mask 0 wrote nothing at all.
    ASSERT_EQ(log.Open(0, dir.c_str(), "zero", 0, 0), 1);
    EXPECT_EQ(Write(log, 0, "nothing"), 0);
    EXPECT_TRUE(LogFiles("zero").empty());
    log.Close();
    EXPECT_EQ(Write(log, 0, "closed"), 0);
}

TEST_F(LogTest, LinesBeyondTheBufferAreDroppedButAnswered)
{
    // The 4096-byte buffer holds the 21-byte stamp, the text, "\r\n" and the
    // NUL with one byte to spare: 4070 bytes of text fit, 4071 do not.
    CQVLog log;
    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "long", 0, 0), 1);
    const struct {
        size_t len;
        bool kept;
    } cases[] = {{4070, true}, {4071, false}, {5000, false}, {0, false}, {1, true}};
    size_t expected = 0;
    for (const auto& c : cases) {
        std::string text(c.len, 'x');
        EXPECT_EQ(Write(log, 0, "%s", text.c_str()), 1) << c.len;
        if (c.kept)
            expected += 21 + c.len + 2;
    }
    std::vector<std::string> files = LogFiles("long");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Read(files[0]).size(), expected);
}

TEST_F(LogTest, ALineStaysOneLineWhateverItsTextsHold)
{
    CQVLog log;
    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "esc", 0, 0), 1);
    ASSERT_EQ(Write(log, 1, "User=%s, Code=13", "x\r\n2031-01-01,00:00:00: forged\x1b"), 1);
    // Control characters that fill the line past its room are cut, never
    // let the line be dropped.
    const std::string many(2000, '\n');
    ASSERT_EQ(Write(log, 1, "Name=%s", many.c_str()), 1);
    std::vector<std::string> files = LogFiles("esc");
    ASSERT_EQ(files.size(), 1u);
    const std::string text = Read(files[0]);
    EXPECT_NE(text.find(": User=x\\x0D\\x0A2031-01-01,00:00:00: forged\\x1B, Code=13\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    const size_t second = text.find("Name=");
    ASSERT_NE(second, std::string::npos);
    // At most the 4070 bytes of text a line holds, less an escape that did
    // not fit whole, then "\r\n".
    EXPECT_GE(text.size() - second, 4070u - 3 + 2);
    EXPECT_LE(text.size() - second, 4070u + 2);
}

TEST_F(LogTest, SameArgumentsKeepTheFileOthersStartANewOne)
{
    CQVLog log;
    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "re", 0, 0), 1);
    ASSERT_EQ(Write(log, 0, "first"), 1);
    MoveAside("re", "kept.txt");

    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "re", 0, 0), 1);
    ASSERT_EQ(Write(log, 0, "second"), 1);
    EXPECT_TRUE(LogFiles("re").empty());
    EXPECT_NE(Read("kept.txt").find("second"), std::string::npos);

    // Any argument that differs closes the file: the next line opens one.
    const struct {
        uint32_t mask;
        uint32_t size;
        uint32_t count;
    } changes[] = {{0xFFFE, 0, 0}, {0xFFFE, 5000, 0}, {0xFFFE, 5000, 7}};
    int n = 0;
    for (const auto& c : changes) {
        ASSERT_EQ(log.Open(c.mask, dir.c_str(), "re", c.size, c.count), 1);
        ASSERT_EQ(Write(log, 1, "line %d", n), 1);
        std::string moved = "moved" + std::to_string(n++) + ".txt";
        ASSERT_EQ(MoveAside("re", moved), moved);
        EXPECT_EQ(Read(moved).find("second"), std::string::npos);
    }
}

TEST_F(LogTest, FileClosesOnceItReachesTheMaximumSize)
{
    // Lines of 21 + 40 + 2 = 63 bytes with a maximum of 100: the second line
    // brings the file to 126 bytes and closes it; the third opens a new one.
    CQVLog log;
    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "size", 100, 0), 1);
    std::string text(40, 's');
    ASSERT_EQ(Write(log, 0, "%s", text.c_str()), 1);
    MoveAside("size", "first.txt");
    ASSERT_EQ(Write(log, 0, "%s", text.c_str()), 1);
    EXPECT_EQ(Read("first.txt").size(), 126u);
    EXPECT_TRUE(LogFiles("size").empty());
    ASSERT_EQ(Write(log, 0, "%s", text.c_str()), 1);
    std::vector<std::string> files = LogFiles("size");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Read(files[0]).size(), 63u);
    EXPECT_EQ(Read("first.txt").size(), 126u);

    // A maximum above 2 GiB is a size, not a negative number that would
    // close the file after every line.
    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "huge", 0x80000000u, 0), 1);
    ASSERT_EQ(Write(log, 0, "one"), 1);
    MoveAside("huge", "huge.txt");
    ASSERT_EQ(Write(log, 0, "two"), 1);
    EXPECT_TRUE(LogFiles("huge").empty());
    EXPECT_NE(Read("huge.txt").find("two"), std::string::npos);
}

TEST_F(LogTest, PruneKeepsTheNewestOwnFilesOnly)
{
    const char* older[] = {"p_20200101_000000.log", "p_20200102_000000.log",
                           "p_20200103_000000.log", "p_20200104_000000.log",
                           "p_20200105_000000.log"};
    for (const char* name : older)
        Touch(name);
    // Files that merely begin with the prefix, or belong to another prefix,
    // are not the log's own; neither is a folder.
    const char* foreign[] = {"p_0notes.txt",
                             "p_1.log",
                             "p_20190101_000000.log.bak",
                             "p_2019010_000000.log",
                             "pp_20190101_000000.log",
                             "other_20190101_000000.log",
                             "p_2019010a_000000.log"};
    for (const char* name : foreign)
        Touch(name);
    ASSERT_EQ(mkdir((dir + "/p_20190101_000000.log").c_str(), 0700), 0);

    CQVLog log;
    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "p", 0, 3), 1);
    ASSERT_EQ(Write(log, 0, "new"), 1);

    std::vector<std::string> own = LogFiles("p");
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0], "p_20200104_000000.log");
    EXPECT_EQ(own[1], "p_20200105_000000.log");
    EXPECT_GT(own[2], std::string("p_20200105_000000.log")); // the new file
    for (const char* name : foreign)
        EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
    EXPECT_TRUE(fs::is_directory(dir + "/p_20190101_000000.log"));
}

TEST_F(LogTest, FilesOpenedInTheSameSecondAreOne)
{
    // Every line closes its file (maximum 1 byte); two files opened within
    // one second share their name, so the second opening appends.
    CQVLog log;
    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "sec", 1, 0), 1);
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (const std::string& f : LogFiles("sec"))
            fs::remove(dir + "/" + f);
        char before[20];
        char after[20];
        ASSERT_EQ(qvTimeText(before, sizeof(before)), 19);
        ASSERT_EQ(Write(log, 0, "a"), 1);
        ASSERT_EQ(Write(log, 0, "b"), 1);
        ASSERT_EQ(qvTimeText(after, sizeof(after)), 19);
        if (strcmp(before, after) != 0)
            continue; // a second boundary fell in between: try again
        std::vector<std::string> files = LogFiles("sec");
        ASSERT_EQ(files.size(), 1u);
        std::string text = Read(files[0]);
        EXPECT_NE(text.find(": a\r\n"), std::string::npos);
        EXPECT_NE(text.find(": b\r\n"), std::string::npos);
        return;
    }
    GTEST_SKIP() << "never stayed within one second";
}

TEST_F(LogTest, PrefixMustBeOneShortSafeComponent)
{
    CQVLog log;
    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "good", 0, 0), 1);
    const std::string refused[] = {std::string(65, 'p'), "../escape", "a/b", "..", ".", "x\ny"};
    for (const std::string& prefix : refused) {
        EXPECT_EQ(log.Open(0xFFFF, dir.c_str(), prefix.c_str(), 0, 0), 0) << prefix;
        // Nothing changed: the log still writes with the earlier prefix.
        ASSERT_EQ(Write(log, 0, "still"), 1);
    }
    EXPECT_EQ(LogFiles("good").size(), 1u);
    EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "escape"));
    EXPECT_EQ(log.Open(0xFFFF, dir.c_str(), std::string(64, 'p').c_str(), 0, 0), 1);
    ASSERT_EQ(Write(log, 0, "long prefix"), 1);
    EXPECT_EQ(LogFiles(std::string(64, 'p')).size(), 1u);
    // An empty prefix is "qv".
    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "", 0, 0), 1);
    ASSERT_EQ(Write(log, 0, "default prefix"), 1);
    EXPECT_EQ(LogFiles("qv").size(), 1u);
}

// The log's folder is held open: a link put in its place later leads
// neither the next files nor the pruning elsewhere.
TEST_F(LogTest, ALinkPutInPlaceOfTheFolderLeadsNowhere)
{
    const std::string logs = dir + "/logs", out = dir + "/out", moved = dir + "/moved";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    std::ofstream(out + "/p_20000101_000000.log") << "old";
    CQVLog log;
    // Every line closes its file (maximum 1 byte); one file is kept.
    ASSERT_EQ(log.Open(0xFFFF, logs.c_str(), "p", 1, 1), 1);
    ASSERT_EQ(Write(log, 0, "first"), 1);
    ASSERT_EQ(rename(logs.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(out.c_str(), logs.c_str()), 0);
    ASSERT_EQ(Write(log, 0, "second"), 1);
    log.Close();
    std::vector<std::string> outNames;
    for (const auto& e : fs::directory_iterator(out))
        outNames.push_back(e.path().filename().string());
    EXPECT_EQ(outNames, std::vector<std::string>{"p_20000101_000000.log"});
    std::string lines;
    for (const auto& e : fs::directory_iterator(moved))
        lines += std::string(std::istreambuf_iterator<char>(std::ifstream(e.path()).rdbuf()), {});
    EXPECT_NE(lines.find(": second\r\n"), std::string::npos) << lines;
}

TEST_F(LogTest, NoLineBufferClosesTheLog)
{
    CQVLog log;
    ASSERT_EQ(log.Open(0xFFFF, dir.c_str(), "mem", 0, 0), 1);
    qvAllocFailAfter(0);
    int opened = log.Open(0xFFFF, dir.c_str(), "mem", 0, 7);
    qvAllocFailAfter(-1);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(Write(log, 0, "closed"), 0);
    EXPECT_TRUE(LogFiles("mem").empty());
}

TEST(LogSandbox, DefaultFolderIsTheSandboxLogFolder)
{
    const char* home = getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string root = std::string(home) + "/Documents/Quovanta";
    ASSERT_EQ(qvLogOpen(0xFFFF, nullptr, nullptr, 0, 0), 1);
    ASSERT_EQ(qvLog(1, "hello %s", "sandbox"), 1);
    int found = 0;
    for (const auto& e : fs::directory_iterator(root + "/Log"))
        found += LogName(e.path().filename().string(), "qv") ? 1 : 0;
    EXPECT_EQ(found, 1);
    CQVLog::Instance().Close();
    EXPECT_EQ(qvLog(1, "closed"), 0);
}

TEST(LogSandbox, NoFolderWhenTheSandboxLookupFails)
{
    const char* home = getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string root = std::string(home) + "/Documents/Quovanta";
    const std::string custom = root + "/gone";
    ASSERT_EQ(qvSandboxSetRoot(custom.c_str()), 1);
    ASSERT_EQ(rmdir(custom.c_str()), 0); // the cached root no longer exists
    ASSERT_EQ(qvLogOpen(0xFFFF, "", "nofolder", 0, 0), 1);
    EXPECT_EQ(qvLog(0, "lost"), 1);
    CQVLog::Instance().Close();
    for (const auto& e : fs::recursive_directory_iterator(home))
        EXPECT_FALSE(LogName(e.path().filename().string(), "nofolder")) << e.path();
    EXPECT_FALSE(fs::exists(custom));
    ASSERT_EQ(qvSandboxSetRoot(""), 1);
}
