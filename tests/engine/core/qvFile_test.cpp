/*
 * Runs the file and folder calls against real files in a temporary folder, and the known-folder
 * lookups against the HOME and XDG_CONFIG_HOME of the process. FileTest makes a folder before each
 * test, and Put and Get use the standard streams, so that content is prepared and checked without
 * the calls under test. Most tests then walk a table of cases. The two known-folder tests share
 * one configuration folder: the second puts a user-dirs.dirs there and has to remove it, as the
 * first expects the default names.
 */
#include "qvFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "QVTestFiles.h"
#include "qvUtil.h"

namespace {

// A fresh folder under the test's own TMPDIR.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = qvTestTempDir("qvfile.");
        // A fatal failure in SetUp keeps the test body from running. With an empty dir, Path("w")
        // would give "/w", in the root folder.
        ASSERT_FALSE(dir.empty());
    }
    std::string Path(const char* name) const { return dir + "/" + name; }
    void Put(const char* name, const std::string& content) const
    {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the call under test opens the file.
        std::ofstream(Path(name), std::ios::binary) << content;
    }
    std::string Get(const char* name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static unsigned Mode(const std::string& path)
    {
        struct stat st;
        // 0xFFFF lies outside the 07777 mask, so a failed stat never looks like a real mode.
        return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
    }
    std::string dir;
};

struct Entry {
    int isFile;
    uint64_t size;
};

// Returns the names in the order the listing gives them, and an empty list if the folder can't be
// opened. With entries given, it also files each type and size under its name, for checks that
// must not depend on the order.
std::vector<std::string> ListNames(const std::string& path,
                                   std::map<std::string, Entry>* entries = nullptr)
{
    std::vector<std::string> names;
    QVDir* d = qvDirOpen(path.c_str());
    if (d == nullptr)
        return names;
    int isFile = -1;
    uint64_t size = 0;
    char name[256];
    char time[20];
    while (qvDirNext(d, &isFile, &size, name, sizeof(name), time, sizeof(time))) {
        // 19 characters and the NUL fill the 20-byte buffer exactly.
        EXPECT_EQ(strlen(time), 19u);
        names.push_back(name);
        if (entries != nullptr)
            (*entries)[name] = Entry{isFile, size};
    }
    qvDirClose(d);
    return names;
}

} // namespace

TEST_F(FileTest, DirOpenOnlyForFolders)
{
    Put("file", "x");
    EXPECT_EQ(qvDirOpen(Path("missing").c_str()), nullptr);
    EXPECT_EQ(qvDirOpen(Path("file").c_str()), nullptr);
    EXPECT_EQ(qvDirOpen(nullptr), nullptr);
    qvDirClose(nullptr);
}

TEST_F(FileTest, EmptyFolderListsDotsFirst)
{
    std::vector<std::string> names = ListNames(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
}

TEST_F(FileTest, ListReportsFilesFoldersAndSizes)
{
    Put("a.txt", "hello");
    Put("b.bin", "");
    ASSERT_EQ(qvDirCreate(Path("sub").c_str()), 1);
    std::map<std::string, Entry> entries;
    std::vector<std::string> names = ListNames(dir, &entries);
    // The three entries made above plus the two dots. Only the dots have a fixed place; the others
    // are looked up by name.
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    EXPECT_EQ(entries["a.txt"].isFile, 1);
    EXPECT_EQ(entries["a.txt"].size, 5u);
    EXPECT_EQ(entries["b.bin"].isFile, 1);
    EXPECT_EQ(entries["sub"].isFile, 0);
    EXPECT_EQ(entries["."].isFile, 0);

    // A time buffer too small ends the listing; a short name buffer cuts.
    QVDir* d = qvDirOpen(dir.c_str());
    ASSERT_NE(d, nullptr);
    char time[19];
    EXPECT_EQ(qvDirNext(d, nullptr, nullptr, nullptr, 0, time, sizeof(time)), 0);
    qvDirClose(d);
    // The refused call has ended the first listing, so the name check needs a new one.
    d = qvDirOpen(dir.c_str());
    char name[2];
    ASSERT_EQ(qvDirNext(d, nullptr, nullptr, name, sizeof(name), nullptr, 0), 1);
    // Two bytes hold one character and the NUL, so the second entry, "..", arrives as ".".
    ASSERT_EQ(qvDirNext(d, nullptr, nullptr, name, sizeof(name), nullptr, 0), 1);
    EXPECT_STREQ(name, ".");
    qvDirClose(d);
}

TEST_F(FileTest, DirCreate)
{
    Put("file", "x");
    const struct {
        std::string path;
        int result;
    } cases[] = {
        {Path("new"), 1},  {Path("new"), 1},            // already there
        {Path("file"), 0}, {Path("missing/deeper"), 0}, // one level only
        {"", 0},
    };
    // The rows run in order on one folder: the second "new" finds the folder that the first one
    // made.
    for (const auto& c : cases)
        EXPECT_EQ(qvDirCreate(c.path.c_str()), c.result) << c.path;
}

TEST_F(FileTest, WriteOffsets)
{
    // Offset -1 replaces the whole file; 0 and up write in place and keep the bytes around, so
    // "ab" at 4 turns 0123456789 into 0123ab6789. A gap before the offset reads as zero bytes.
    // Writing nothing counts as a failure, yet at -1 the file has been emptied all the same.
    const struct {
        const char* name;
        const char* before; // null: no file
        const char* data;
        int64_t offset;
        int result;
        std::string after;
    } cases[] = {
        {"truncate longer file", "0123456789", "ab", -1, 1, "ab"},
        {"overwrite start keeps rest", "0123456789", "ab", 0, 1, "ab23456789"},
        {"overwrite middle", "0123456789", "ab", 4, 1, "0123ab6789"},
        {"create at -1", nullptr, "new", -1, 1, "new"},
        {"create at offset", nullptr, "x", 2, 1, std::string("\0\0x", 3)},
        {"zero bytes at -1 truncates but fails", "0123", "", -1, 0, ""},
        {"zero bytes at 0 fails, keeps file", "0123", "", 0, 0, "0123"},
        {"bad offset", "0123", "ab", -2, 0, "0123"},
    };
    for (const auto& c : cases) {
        std::string path = Path("w");
        // All rows share one path, so the file of the row before must go; otherwise a null
        // `before` would not mean a missing file.
        unlink(path.c_str());
        if (c.before != nullptr)
            Put("w", c.before);
        // Goes in as the number of bytes to write and comes back as the number written; it is
        // checked only after a success.
        uint32_t len = uint32_t(strlen(c.data));
        EXPECT_EQ(qvFileWrite(path.c_str(), c.data, &len, c.offset), c.result) << c.name;
        if (c.result) {
            EXPECT_EQ(len, strlen(c.data)) << c.name;
        }
        EXPECT_EQ(Get("w"), c.after) << c.name;
    }
}

TEST_F(FileTest, PrivateWriteIsOwnerOnly)
{
    std::string fresh = Path("fresh");
    uint32_t len = 3;
    ASSERT_EQ(qvFileWriteEx(fresh.c_str(), "abc", &len, -1, QV_FILE_PRIVATE), 1);
    EXPECT_EQ(Mode(fresh), 0600u);
}

TEST_F(FileTest, Read)
{
    Put("r", "0123456789");
    // Reading less than asked for is still a success, and only len tells how much came: 100 bytes
    // wanted from this file give 10, and offset 20 gives 0 with result 1. Unlike in qvFileWrite,
    // -1 has no special meaning here.
    const struct {
        const char* name;
        uint32_t want;
        int64_t offset;
        int result;
        std::string got;
    } cases[] = {
        {"part", 4, 2, 1, "2345"},
        {"more than the file", 100, 0, 1, "0123456789"},
        {"past the end", 4, 20, 1, ""},
        {"bad offset", 4, -1, 0, ""},
    };
    for (const auto& c : cases) {
        char buf[128];
        uint32_t len = c.want;
        ASSERT_EQ(qvFileRead(Path("r").c_str(), buf, &len, c.offset), c.result) << c.name;
        if (c.result) {
            EXPECT_EQ(std::string(buf, len), c.got) << c.name;
        }
    }
    char buf[4];
    uint32_t len = 4;
    EXPECT_EQ(qvFileRead(Path("missing").c_str(), buf, &len, 0), 0);
}

TEST_F(FileTest, InfoOfFilesOnly)
{
    Put("f", "12345");
    ASSERT_EQ(qvDirCreate(Path("d").c_str()), 1);
    uint64_t size = 0;
    char time[20];
    ASSERT_EQ(qvFileInfo(Path("f").c_str(), &size, time, sizeof(time)), 1);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(strlen(time), 19u);
    // One byte short for the text and its NUL: the call fails instead of cutting the time.
    EXPECT_EQ(qvFileInfo(Path("f").c_str(), &size, time, 19), 0);
    // A null time buffer is accepted for files, so it is the folder that makes this fail.
    EXPECT_EQ(qvFileInfo(Path("d").c_str(), &size, nullptr, 0), 0);
    EXPECT_EQ(qvFileInfo(Path("missing").c_str(), &size, nullptr, 0), 0);
}

TEST_F(FileTest, SizesBeyond4GiBAreReportedInFull)
{
    // One byte written at 5 GiB - 1 makes a sparse 5 GiB file.
    const uint64_t size = 5ull << 30;
    std::string path = Path("big");
    uint32_t len = 1;
    if (!qvFileWrite(path.c_str(), "z", &len, int64_t(size - 1)))
        GTEST_SKIP() << "file system refuses a sparse 5 GiB file";
    uint64_t got = 0;
    ASSERT_EQ(qvFileInfo(path.c_str(), &got, nullptr, 0), 1);
    // Cut to 32 bits, 5 GiB would come back as 1 GiB.
    EXPECT_EQ(got, size);
    std::map<std::string, Entry> entries;
    ListNames(dir, &entries);
    EXPECT_EQ(entries["big"].size, size);
    char c = 0;
    len = 1;
    // An offset cut to 32 bits would land in the hole and read 0 instead of 'z'.
    ASSERT_EQ(qvFileRead(path.c_str(), &c, &len, int64_t(size - 1)), 1);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(c, 'z');
}

TEST_F(FileTest, HashOfContents)
{
    Put("empty", "");
    Put("abc", "abc");
    uint8_t digest[32];
    uint8_t expected[32];
    // The result is the number of bytes hashed, so 0 is a success for an empty file and failure
    // has to be -1.
    ASSERT_EQ(qvFileHash(Path("empty").c_str(), digest, 32), 0);
    ASSERT_EQ(qvSHA256("", 0, expected, 32), 1);
    EXPECT_EQ(memcmp(digest, expected, 32), 0);

    ASSERT_EQ(qvFileHash(Path("abc").c_str(), digest, 32), 3);
    ASSERT_EQ(qvSHA256("abc", 3, expected, 32), 1);
    EXPECT_EQ(memcmp(digest, expected, 32), 0);

    EXPECT_EQ(qvFileHash(Path("abc").c_str(), digest, 31), -1);
    EXPECT_EQ(qvFileHash(Path("missing").c_str(), digest, 32), -1);
    EXPECT_EQ(qvFileHash(dir.c_str(), digest, 32), -1);
}

TEST_F(FileTest, MoveNeverOverwrites)
{
    Put("src", "source");
    Put("dst", "existing");
    // A plain POSIX rename would silently replace the target. Both files are read back to show
    // that a refused move changes neither.
    EXPECT_EQ(qvFileMove(Path("src").c_str(), Path("dst").c_str()), 0);
    EXPECT_EQ(Get("src"), "source");
    EXPECT_EQ(Get("dst"), "existing");

    ASSERT_EQ(qvFileMove(Path("src").c_str(), Path("moved").c_str()), 1);
    EXPECT_EQ(Get("moved"), "source");
    // With null outputs the call just tells whether the file is there.
    EXPECT_EQ(qvFileInfo(Path("src").c_str(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(qvFileMove(Path("missing").c_str(), Path("other").c_str()), 0);
}

TEST_F(FileTest, CopyKeepsModeAndTimeAndHonoursFailIfExists)
{
    Put("src", "source");
    ASSERT_EQ(chmod(Path("src").c_str(), 0640), 0);
    // A time far in the past can't be confused with the moment the copy is made.
    struct utimbuf times = {1000000000, 1000000000};
    ASSERT_EQ(utime(Path("src").c_str(), &times), 0);
    Put("dst", "existing");

    EXPECT_EQ(qvFileCopy(Path("src").c_str(), Path("dst").c_str(), 1), 0);
    EXPECT_EQ(Get("dst"), "existing");
    ASSERT_EQ(qvFileCopy(Path("src").c_str(), Path("dst").c_str(), 0), 1);
    EXPECT_EQ(Get("dst"), "source");

    ASSERT_EQ(qvFileCopy(Path("src").c_str(), Path("new").c_str(), 1), 1);
    EXPECT_EQ(Get("new"), "source");
    // 0640 differs from the 0644 a new file gets under the common umask 022, so a match shows that
    // the mode was copied.
    EXPECT_EQ(Mode(Path("new")), 0640u);
    struct stat st;
    ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);

    // Onto itself: refused, and the file is intact.
    EXPECT_EQ(qvFileCopy(Path("src").c_str(), Path("src").c_str(), 0), 0);
    // Truncating the target before noticing that it is also the source would leave this empty.
    EXPECT_EQ(Get("src"), "source");
    EXPECT_EQ(qvFileCopy(Path("missing").c_str(), Path("x").c_str(), 0), 0);
    EXPECT_EQ(qvFileCopy(dir.c_str(), Path("x").c_str(), 0), 0);
}

TEST_F(FileTest, Delete)
{
    Put("f", "x");
    qvFileDelete(Path("f").c_str());
    EXPECT_EQ(qvFileInfo(Path("f").c_str(), nullptr, nullptr, 0), 0);
    qvFileDelete(Path("f").c_str()); // nothing left: no harm
    qvFileDelete(nullptr);
}

TEST(FileKnownFolders, DocumentsAndDownloadsUnderHome)
{
    const char* home = getenv("HOME");
    ASSERT_NE(home, nullptr);
    char buf[4096];
    ASSERT_EQ(qvDefHome(buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), std::string(home) + "/Documents");
    struct stat st;
    // The folder must exist once the call has returned, not merely be named.
    EXPECT_EQ(stat(buf, &st), 0);

    ASSERT_EQ(qvProfileDownloads(buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), std::string(home) + "/Downloads");
    EXPECT_EQ(stat(buf, &st), 0);

    char small[4];
    EXPECT_EQ(qvDefHome(small, sizeof(small)), 0);
}

TEST(FileKnownFolders, UserFoldersFileIsHonoured)
{
    const char* home = getenv("HOME");
    const char* config = getenv("XDG_CONFIG_HOME");
    ASSERT_NE(home, nullptr);
    ASSERT_NE(config, nullptr);
    std::string file = std::string(config) + "/user-dirs.dirs";
    {
        // The inner block closes the stream, so the lookups below find the complete file. $HOME is
        // written literally and is left for them to expand.
        std::ofstream out(file);
        out << "# written by a test\n"
            << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"
            << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n";
    }
    char buf[4096];
    // A path remembered from an earlier call in this process would still say Documents.
    ASSERT_EQ(qvDefHome(buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), std::string(home) + "/Papers");
    ASSERT_EQ(qvProfileDownloads(buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), std::string(home) + "/Incoming");
    // Left in place, it would change the answers for any test that expects the default folders.
    unlink(file.c_str());
}
