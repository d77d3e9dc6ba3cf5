/*
 * Runs the file and folder functions against a real disk and checks what they leave there. Each
 * fixture test works below its own temporary root: it lays out files with Put, calls the function
 * under test, then judges the result with Get or with plain POSIX calls such as stat and pread.
 * The later fixture tests hold a folder open through CQVOsFolder while links and renames change
 * what its path means. The last test needs no folder: it drives qvOsWriteAll through a pipe with a
 * second thread reading and sending signals.
 */
#include "qvOsFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QVTestFiles.h"
#include "qvOsSocket.h"

namespace {

// GoogleTest builds a new fixture object for each test, so no test sees the files or the root of
// another.
class OsFile : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = qvTestTempDir("osfile.");
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // empty root, where Path("a") would name an entry of the file system's top folder.
        ASSERT_FALSE(m_root.empty());
    }
    void TearDown() override
    {
        // The quotes keep a root with spaces in one argument, and rm removes symbolic links
        // without entering them. The negation before the void cast uses the result, which the cast
        // alone does not do for GCC's unused-result warning.
        std::string command = "rm -rf '" + m_root + "'";
        (void)!system(command.c_str());
    }
    std::string Path(const std::string& name) const { return m_root + QV_OS_PATH_SEP + name; }
    void Put(const std::string& name, const std::string& text)
    {
        // Offset -1 replaces the whole content, so Put also works on a file that exists. A failed
        // ASSERT here returns from Put only; the calling test goes on.
        ASSERT_EQ(qvOsFileWrite(Path(name).c_str(), -1, text.data(), text.size()),
                  int64_t(text.size()));
    }
    // Gives at most the first 256 bytes, so it suits short texts only. A failed read gives
    // "<missing>", which keeps an absent file apart from an empty one. A link is followed to its
    // target.
    std::string Get(const std::string& name)
    {
        char buffer[256];
        int64_t n = qvOsFileRead(Path(name).c_str(), 0, buffer, sizeof buffer);
        return n < 0 ? std::string("<missing>") : std::string(buffer, size_t(n));
    }

    // Symbolic link targets are built from this path and used from subfolders, so it has to be
    // absolute.
    std::string m_root;
};

TEST_F(OsFile, MoveOntoAnExistingFileFailsAndLeavesBoth)
{
    Put("a", "first");
    Put("b", "second");
    // A bare POSIX rename would replace "b" here without an error, so the move has to refuse a
    // taken name itself.
    EXPECT_FALSE(qvOsFileMove(Path("a").c_str(), Path("b").c_str()));
    EXPECT_EQ(Get("a"), "first");
    EXPECT_EQ(Get("b"), "second");
    ASSERT_TRUE(qvOsFolderCreate(Path("d1").c_str()));
    ASSERT_TRUE(qvOsFolderCreate(Path("d2").c_str()));
    // rename also replaces an empty folder by another folder, a case that a check for files alone
    // would miss.
    EXPECT_FALSE(qvOsFileMove(Path("d1").c_str(), Path("d2").c_str()))
        << "an empty folder was replaced";
    EXPECT_FALSE(qvOsFileMove(Path("a").c_str(), Path("d2").c_str()));
    EXPECT_TRUE(qvOsFileMove(Path("a").c_str(), Path("c").c_str()));
    EXPECT_FALSE(qvOsFileExists(Path("a").c_str()));
    EXPECT_EQ(Get("c"), "first");
    EXPECT_TRUE(qvOsFileMove(Path("d1").c_str(), Path("d3").c_str()));
}

TEST_F(OsFile, MoveAcrossFileSystemsCopiesAndNeverOverwrites)
{
    // rename cannot cross file systems, so the move must copy and then delete. Equal device
    // numbers would mean that only the rename path is tested, hence the skip.
    struct stat here, shm;
    if (stat(m_root.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // mkdtemp writes the final name over the six X in place, so the string must be writable. The
    // folder lies outside m_root and TearDown does not reach it; the test removes it at its end.
    std::string other = "/dev/shm/qvosfile.XXXXXX";
    ASSERT_NE(mkdtemp(other.data()), nullptr);
    std::string target = other + "/moved";
    Put("a", "payload");
    chmod(Path("a").c_str(), 0640);
    EXPECT_TRUE(qvOsFileMove(Path("a").c_str(), target.c_str()));
    EXPECT_FALSE(qvOsFileExists(Path("a").c_str()));
    QVOsFileInfo info;
    ASSERT_TRUE(qvOsFileInfo(target.c_str(), info));
    EXPECT_EQ(info.uSize, 7u);
    Put("b", "other");
    // The target now exists on the other file system, where no rename can report the clash. Its
    // size staying 7 ("payload") instead of 5 ("other") shows that nothing was written over it.
    EXPECT_FALSE(qvOsFileMove(Path("b").c_str(), target.c_str()));
    EXPECT_EQ(Get("b"), "other");
    char buffer[16];
    EXPECT_EQ(qvOsFileRead(target.c_str(), 0, buffer, sizeof buffer), 7);
    unlink(target.c_str());
    rmdir(other.c_str());
}

TEST_F(OsFile, ListingGivesDotsFirstThenNamesInOrder)
{
    std::vector<QVOsFolderEntry> list;
    EXPECT_FALSE(qvOsFolderList(Path("missing").c_str(), list));
    ASSERT_TRUE(qvOsFolderCreate(Path("empty").c_str()));
    ASSERT_TRUE(qvOsFolderList(Path("empty").c_str(), list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].strName, ".");
    EXPECT_EQ(list[1].strName, "..");
    EXPECT_TRUE(list[0].info.bFolder && list[1].info.bFolder);

    Put("b", "12345");
    Put("a", "");
    Put("C", "x");
    ASSERT_TRUE(qvOsFolderCreate(Path("dir").c_str()));
    ASSERT_EQ(symlink("nowhere", Path("link").c_str()), 0);
    // The same vector is passed again: the two entries from the listing before must be gone, or
    // the names below would not match.
    ASSERT_TRUE(qvOsFolderList(m_root.c_str(), list));
    std::vector<std::string> names;
    for (const QVOsFolderEntry& e : list)
        names.push_back(e.strName);
    // The order is by byte value, not by alphabet: "C" (67) comes before "a" (97). The indexes
    // used below follow from it: 4 is "b", 5 is "dir", 7 is "link".
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "C", "a", "b", "dir", "empty", "link"}));
    EXPECT_EQ(list[4].info.uSize, 5u);
    EXPECT_FALSE(list[4].info.bFolder);
    EXPECT_TRUE(list[5].info.bFolder);
    EXPECT_FALSE(list[7].info.bFolder); // a broken link counts as a file
}

TEST_F(OsFile, SizesAbove4GiBAreKept)
{
    // The offset is 5368709243, which cut to 32 bits would be 1073741947, so a narrow type
    // anywhere on the way shows up in the sizes. The bytes before it are a hole, which takes
    // almost no space where sparse files are supported.
    const uint64_t offset = (5ull << 30) + 123;
    ASSERT_EQ(qvOsFileWrite(Path("sparse").c_str(), int64_t(offset), "xyz", 3), 3);
    QVOsFileInfo info;
    ASSERT_TRUE(qvOsFileInfo(Path("sparse").c_str(), info));
    EXPECT_EQ(info.uSize, offset + 3);
    std::vector<QVOsFolderEntry> list;
    ASSERT_TRUE(qvOsFolderList(m_root.c_str(), list));
    ASSERT_EQ(list.size(), 3u);
    // Entries 0 and 1 are "." and "..", so the file is entry 2.
    EXPECT_EQ(list[2].info.uSize, offset + 3);
    char buffer[8] = {};
    EXPECT_EQ(qvOsFileRead(Path("sparse").c_str(), offset, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
    // This offset becomes 0 when cut to 32 bits. It lies in the hole, which reads as zeros;
    // buffer[0] held 'x' from the read before, so a zero proves that the read filled it.
    EXPECT_EQ(qvOsFileRead(Path("sparse").c_str(), 4ull << 30, buffer, 2), 2);
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(OsFile, CopyKeepsModeAndTimeAndHonoursFailIfExists)
{
    Put("src", "content");
    ASSERT_EQ(chmod(Path("src").c_str(), 0640), 0);
    // The first entry is the access time, the second the modification time. Both lie far in the
    // past, so a copy stamped with the current time cannot pass.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("src").c_str(), times, 0), 0);
    // The last argument is the fail-if-exists switch: true succeeds here because "dst" is free and
    // fails below once it is taken.
    ASSERT_TRUE(qvOsFileCopy(Path("src").c_str(), Path("dst").c_str(), true));
    EXPECT_EQ(Get("dst"), "content");
    struct stat st;
    ASSERT_EQ(stat(Path("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);

    Put("dst", "older");
    EXPECT_FALSE(qvOsFileCopy(Path("src").c_str(), Path("dst").c_str(), true));
    EXPECT_EQ(Get("dst"), "older");
    EXPECT_TRUE(qvOsFileCopy(Path("src").c_str(), Path("dst").c_str(), false));
    EXPECT_EQ(Get("dst"), "content");
    // Copying a file onto itself must not empty it.
    EXPECT_FALSE(qvOsFileCopy(Path("src").c_str(), Path("src").c_str(), false));
    EXPECT_EQ(Get("src"), "content");
    // A copy that fails must not leave an empty target behind, neither for a missing source nor
    // for a folder.
    EXPECT_FALSE(qvOsFileCopy(Path("missing").c_str(), Path("new").c_str(), false));
    EXPECT_FALSE(qvOsFileExists(Path("new").c_str()));
    EXPECT_FALSE(qvOsFileCopy(m_root.c_str(), Path("new").c_str(), false))
        << "a folder is not a file";
}

TEST_F(OsFile, WriteAtOffsetOrTruncateAndReadAtOffset)
{
    Put("f", "abcdef");
    // An offset of 0 or more writes over the bytes in place and keeps the rest: "abcdef" becomes
    // "XYcdef". Only -1 cuts the old content, and other negative offsets are refused.
    EXPECT_EQ(qvOsFileWrite(Path("f").c_str(), 0, "XY", 2), 2);
    EXPECT_EQ(Get("f"), "XYcdef");
    EXPECT_EQ(qvOsFileWrite(Path("f").c_str(), -1, "12", 2), 2);
    EXPECT_EQ(Get("f"), "12");
    EXPECT_EQ(qvOsFileWrite(Path("f").c_str(), -2, "x", 1), -1);
    char buffer[8];
    EXPECT_EQ(qvOsFileRead(Path("f").c_str(), 1, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], '2');
    // Reading past the end gives 0 and a missing file gives -1, so a caller can tell the two
    // apart.
    EXPECT_EQ(qvOsFileRead(Path("f").c_str(), 100, buffer, sizeof buffer), 0);
    EXPECT_EQ(qvOsFileRead(Path("none").c_str(), 0, buffer, sizeof buffer), -1);
    ASSERT_EQ(qvOsFileWrite(Path("secret").c_str(), -1, "k", 1, 0600), 1);
    struct stat st;
    ASSERT_EQ(stat(Path("secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A secret written into a file that others could read makes it private
    // first, at an offset too.
    Put("wide", "old text");
    // The mode is set explicitly so that the starting point does not depend on the umask.
    ASSERT_EQ(chmod(Path("wide").c_str(), 0644), 0);
    ASSERT_EQ(qvOsFileWrite(Path("wide").c_str(), -1, "pw", 2, 0600), 2);
    ASSERT_EQ(stat(Path("wide").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Get("wide"), "pw");
    ASSERT_EQ(chmod(Path("wide").c_str(), 0664), 0);
    ASSERT_EQ(qvOsFileWrite(Path("wide").c_str(), 1, "W", 1, 0600), 1);
    ASSERT_EQ(stat(Path("wide").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Get("wide"), "pW");
    // A plain write leaves the mode as it was.
    ASSERT_EQ(chmod(Path("wide").c_str(), 0644), 0);
    ASSERT_EQ(qvOsFileWrite(Path("wide").c_str(), -1, "plain", 5), 5);
    ASSERT_EQ(stat(Path("wide").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(OsFile, ChunkedReadHandsOverTheWholeFileInOrder)
{
    std::string text;
    // The pattern repeats every 23 bytes and 4096 leaves a remainder of 2, so neighbouring chunks
    // start two letters apart. A chunk that is swapped, lost or repeated therefore changes the
    // text.
    for (int i = 0; i < 30000; ++i)
        text += char('a' + i % 23);
    Put("big", text);
    std::string seen;
    uint64_t total = 0;
    EXPECT_TRUE(qvOsFileReadChunks(
        Path("big").c_str(), 4096,
        [&](const void* data, size_t size) {
            EXPECT_LE(size, 4096u);
            seen.append(static_cast<const char*>(data), size);
            return true;
        },
        &total));
    EXPECT_EQ(seen, text);
    EXPECT_EQ(total, text.size());
    int calls = 0;
    // The callback answers true once and then false, which must stop the reading at the second
    // call and make the whole call fail. The total is left out here, so it is optional.
    EXPECT_FALSE(qvOsFileReadChunks(Path("big").c_str(), 4096,
                                    [&](const void*, size_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
    Put("empty", "");
    calls = 0;
    // An empty file is a success without any callback call, and total must be set back to 0 from
    // the 30000 of the first read.
    EXPECT_TRUE(qvOsFileReadChunks(
        Path("empty").c_str(), 0, [&](const void*, size_t) { return ++calls > 0; }, &total));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(total, 0u);
    EXPECT_FALSE(
        qvOsFileReadChunks(Path("none").c_str(), 0, [](const void*, size_t) { return true; }));
}

TEST_F(OsFile, SealedCopyKeepsTheBytesSeenWhateverHappensToTheFile)
{
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += char('a' + i % 19);
    Put("prog", text);
    std::string seen;
    const char* why = "";
    // The limit equals the file size, so a file of exactly the maximum is still accepted. The
    // callback sees the same bytes that the returned descriptor holds, and the caller closes that
    // descriptor.
    const int fd = qvOsFileSealedCopy(
        Path("prog").c_str(), text.size(),
        [&](const void* data, size_t size) {
            seen.append(static_cast<const char*>(data), size);
            return true;
        },
        &why);
    ASSERT_GE(fd, 0) << why;
    EXPECT_EQ(seen, text);
    // The file replaced, and the copy itself written to: the copy stays.
    Put("prog", "other");
    EXPECT_LT(write(fd, "x", 1), 0);
    EXPECT_NE(ftruncate(fd, 1), 0);
    // One byte more than expected is asked for, so a copy that is too long would show in the
    // count. pread takes its own offset and does not depend on the descriptor's position.
    std::string copy(text.size() + 1, '\0');
    EXPECT_EQ(pread(fd, copy.data(), copy.size(), 0), ssize_t(text.size()));
    copy.resize(text.size());
    EXPECT_EQ(copy, text);
    qvOsFdClose(fd);

    ASSERT_EQ(symlink(Path("prog").c_str(), Path("link").c_str()), 0);
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
    // of failing.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    // One refusal per row, with the exact reason text. "prog" now holds "other", 5 bytes, so a
    // limit of 4 is one too small, while 100 lets the callback be the one that refuses.
    struct Case {
        std::string path;
        uint64_t max;
        bool accept; // what onChunk answers
        const char* why;
    } cases[] = {
        {Path("none"), 100, true, "cannot open"},  {Path("link"), 100, true, "cannot open"},
        {m_root, 100, true, "not a regular file"}, {Path("fifo"), 100, true, "not a regular file"},
        {Path("prog"), 4, true, "too large"},      {Path("prog"), 100, false, "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared for each row, because neighbouring rows expect the same text and a leftover one
        // would pass.
        why = "";
        EXPECT_EQ(qvOsFileSealedCopy(
                      c.path.c_str(), c.max, [&](const void*, size_t) { return c.accept; }, &why),
                  -1);
        EXPECT_STREQ(why, c.why);
    }
}

TEST_F(OsFile, FoldersAndDeletes)
{
    EXPECT_TRUE(qvOsFolderCreate(Path("d").c_str()));
    EXPECT_TRUE(qvOsFolderCreate(Path("d").c_str())) << "an existing folder counts as made";
    Put("f", "x");
    EXPECT_FALSE(qvOsFolderCreate(Path("f").c_str())) << "a file is in the way";
    // Only the last part of a path is created; a missing parent is an error.
    EXPECT_FALSE(qvOsFolderCreate(Path("no/such").c_str()));
    Put("d/inner", "y");
    EXPECT_FALSE(qvOsFolderDelete(Path("d").c_str())) << "a folder that is not empty";
    EXPECT_FALSE(qvOsFileDelete(Path("d").c_str())) << "a folder is not a file";
    EXPECT_TRUE(qvOsFileDelete(Path("d/inner").c_str()));
    EXPECT_TRUE(qvOsFolderDelete(Path("d").c_str()));
    EXPECT_FALSE(qvOsFileExists(Path("d").c_str()));
    QVOsFileInfo info;
    ASSERT_TRUE(qvOsFileInfo(m_root.c_str(), info));
    EXPECT_TRUE(info.bFolder);
    EXPECT_FALSE(qvOsFileInfo(Path("d").c_str(), info));
}

// What is done through an open folder stays in it when a link takes its
// path, and a link inside it is removed itself, never written through.
TEST_F(OsFile, AnOpenFolderStaysTheFolderThatWasOpened)
{
    ASSERT_TRUE(qvOsFolderCreate(Path("dir").c_str()));
    ASSERT_TRUE(qvOsFolderCreate(Path("out").c_str()));
    ASSERT_TRUE(qvOsFolderCreate(Path("dir/sub").c_str()));
    Put("dir/f", "inside");
    Put("out/f", "outside");
    Put("out/secret", "secret");
    ASSERT_EQ(symlink(Path("out/secret").c_str(), Path("dir/link").c_str()), 0);
    ASSERT_EQ(symlink(Path("out").c_str(), Path("dir/outdir").c_str()), 0);

    CQVOsFolder folder;
    EXPECT_FALSE(folder.Open(Path("dir/f").c_str()));
    ASSERT_TRUE(folder.Open(Path("dir").c_str()));
    std::vector<QVOsFolderEntry> list;
    ASSERT_TRUE(folder.List(list));
    std::vector<std::string> names;
    for (const QVOsFolderEntry& e : list)
        names.push_back(e.strName + (e.info.bFolder ? "/" : ""));
    // Unlike qvOsFolderList, this listing has no "." and "..". A link to a folder is reported as a
    // folder, a link to a file as a file.
    EXPECT_EQ(names, (std::vector<std::string>{"f", "link", "outdir/", "sub/"}));

    // The folder's path now leads outside; the open folder does not.
    ASSERT_EQ(rename(Path("dir").c_str(), Path("moved").c_str()), 0);
    ASSERT_EQ(symlink(Path("out").c_str(), Path("dir").c_str()), 0);
    std::string real;
    ASSERT_TRUE(folder.RealPath(real));
    char moved[PATH_MAX];
    // The expected path is resolved too, since the temporary root may itself lie behind a link.
    ASSERT_NE(realpath(Path("moved").c_str(), moved), nullptr);
    EXPECT_EQ(real, moved);
    // A delete by path would now go through the link at "dir" and remove "out/f"; the next two
    // checks tell the two files apart.
    EXPECT_TRUE(folder.DeleteFile("f"));
    EXPECT_EQ(Get("moved/f"), "<missing>");
    EXPECT_EQ(Get("out/f"), "outside");
    FILE* file = folder.OpenAppend("new");
    ASSERT_NE(file, nullptr);
    fputs("x", file);
    fclose(file);
    EXPECT_EQ(Get("moved/new"), "x");
    EXPECT_EQ(Get("out/new"), "<missing>");

    // Links inside: not written through; removed as links; folders stay.
    EXPECT_EQ(folder.OpenAppend("link"), nullptr);
    EXPECT_TRUE(folder.DeleteFile("link"));
    EXPECT_EQ(Get("out/secret"), "secret");
    EXPECT_FALSE(folder.DeleteFile("outdir"));
    EXPECT_FALSE(folder.DeleteFile("sub"));
    // "out" lies beside "moved", so this name does lead to an existing file. The refusal is thus
    // about leaving the folder, not about a missing entry.
    EXPECT_FALSE(folder.DeleteFile("../out/f"));
    EXPECT_EQ(Get("out/f"), "outside");

    // A removed folder has no place any more.
    ASSERT_EQ(unlink(Path("moved/new").c_str()), 0);
    // rmdir needs an empty folder, so what the steps above left in it goes first.
    ASSERT_EQ(unlink(Path("moved/outdir").c_str()), 0);
    ASSERT_EQ(rmdir(Path("moved/sub").c_str()), 0);
    ASSERT_EQ(rmdir(Path("moved").c_str()), 0);
    EXPECT_FALSE(folder.RealPath(real));
}

// Writing a file gives the name a new file: another name of the old one (a
// hard link, here from outside the folder) keeps its content, and a link at
// the name is neither written through nor replaced.
TEST_F(OsFile, WritesReplaceTheNameAndNeverChangeAnotherNameOfTheFile)
{
    ASSERT_TRUE(qvOsFolderCreate(Path("dir").c_str()));
    ASSERT_TRUE(qvOsFolderCreate(Path("out").c_str()));
    Put("dir/src", "new bytes");
    for (const char* name : {"w", "c", "q"}) {
        Put(std::string("out/") + name, "outside");
        // Both names now share one file, so truncating and rewriting through "dir" would change
        // the content seen under "out" as well.
        ASSERT_EQ(link(Path(std::string("out/") + name).c_str(),
                       Path(std::string("dir/") + name).c_str()),
                  0);
    }
    ASSERT_EQ(symlink(Path("out/w").c_str(), Path("dir/sym").c_str()), 0);
    CQVOsFolder folder;
    ASSERT_TRUE(folder.Open(Path("dir").c_str()));
    // The callback writes to the descriptor it is given and reports success only when all 9 bytes
    // went out; WriteFile must take its false as a failure.
    const auto writeText = [](int fd) { return write(fd, "new bytes", 9) == 9; };
    EXPECT_TRUE(folder.WriteFile("w", 0600, false, writeText));
    // CopyFile reads from an open descriptor that stays the caller's, which is why the test closes
    // it afterwards.
    const int from = open(Path("dir/src").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    EXPECT_TRUE(folder.CopyFile(from, "c", false));
    qvOsFdClose(from);
    EXPECT_TRUE(qvOsFileCopy(Path("dir/src").c_str(), Path("dir/q").c_str(), false));
    for (const char* name : {"w", "c", "q"}) {
        EXPECT_EQ(Get(std::string("dir/") + name), "new bytes") << name;
        EXPECT_EQ(Get(std::string("out/") + name), "outside") << name;
    }
    EXPECT_FALSE(folder.WriteFile("sym", 0600, false, writeText));
    EXPECT_FALSE(folder.WriteFile("w", 0600, true, writeText)) << "the name is taken";
    EXPECT_FALSE(folder.WriteFile("x", 0600, false, [](int) { return false; }));
    EXPECT_EQ(Get("out/w"), "outside");
    // Expected are "src", "w", "c", "q" and "sym". A sixth entry would be "x" or a temporary file
    // left by one of the writes.
    std::vector<QVOsFolderEntry> list;
    ASSERT_TRUE(folder.List(list));
    EXPECT_EQ(list.size(), 5u) << "no file is left behind by a failed write";
}

// Folders opened below a held one, files read and entries moved: a link
// anywhere is refused or handled as the link itself.
TEST_F(OsFile, BelowAnOpenFolderNoLinkIsFollowed)
{
    ASSERT_TRUE(qvOsFolderCreate(Path("dir").c_str()));
    ASSERT_TRUE(qvOsFolderCreate(Path("dir/sub").c_str()));
    ASSERT_TRUE(qvOsFolderCreate(Path("out").c_str()));
    Put("dir/sub/f", "inside");
    Put("out/f", "outside");
    ASSERT_EQ(symlink(Path("out").c_str(), Path("dir/outdir").c_str()), 0);
    // This link stays inside the root, yet it is refused below: the rule is that no link is
    // followed, not merely that the result lies inside.
    ASSERT_EQ(symlink(Path("dir/sub").c_str(), Path("dir/alias").c_str()), 0);
    ASSERT_EQ(symlink(Path("out/f").c_str(), Path("dir/sub/flink").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("dir/sub/fifo").c_str(), 0600), 0);
    CQVOsFolder root, sub, other;
    ASSERT_TRUE(root.Open(Path("dir").c_str()));
    for (const char* bad : {"outdir", "alias", "sub/../outdir", "..", "sub/f", "missing"})
        EXPECT_FALSE(other.OpenBelow(root, bad)) << bad;
    ASSERT_TRUE(other.OpenBelow(root, ""));
    ASSERT_TRUE(sub.OpenBelow(root, "/sub/"));
    std::string real;
    ASSERT_TRUE(sub.RealPath(real));
    // "/dir/sub" has 8 characters. Comparing only the end avoids depending on how the temporary
    // root itself resolves.
    EXPECT_EQ(real.substr(real.size() - 8), "/dir/sub");

    const int fd = sub.OpenRead("f");
    EXPECT_GE(fd, 0);
    qvOsFdClose(fd);
    // "flink" leads to a readable file and is still refused; the FIFO has no writer, so it must be
    // turned down without waiting for one.
    for (const char* bad : {"flink", "fifo", "missing", "../f", "."})
        EXPECT_EQ(sub.OpenRead(bad), -1) << bad;
    QVOsFileInfo info;
    // Starts as true so that the false checked below can only come from Info, which describes the
    // link and not the regular file behind it.
    bool regular = true;
    ASSERT_TRUE(sub.Info("flink", info, &regular));
    EXPECT_FALSE(regular);

    // A move never overwrites and moves a link as itself.
    EXPECT_FALSE(sub.MoveFile("f", sub, "fifo"));
    EXPECT_TRUE(sub.MoveFile("flink", root, "moved"));
    EXPECT_EQ(Get("out/f"), "outside");
    EXPECT_EQ(Get("dir/moved"), "outside") << "the link itself moved";
    EXPECT_TRUE(sub.MoveFile("f", root, "f2"));
    EXPECT_EQ(Get("dir/f2"), "inside");
    EXPECT_TRUE(root.CreateFolder("made"));
    EXPECT_TRUE(root.CreateFolder("made"));
    // A folder that exists counts as made, but a link to a folder does not, although it would look
    // like one when followed.
    EXPECT_FALSE(root.CreateFolder("outdir"));
    EXPECT_FALSE(qvOsFileExists(Path("out/made").c_str()));
}

TEST_F(OsFile, KnownFoldersFollowHomeAndTheXdgUserFolders)
{
    std::string home = m_root + "/home";
    std::string config = m_root + "/config";
    ASSERT_TRUE(qvOsFolderCreate(home.c_str()));
    ASSERT_TRUE(qvOsFolderCreate(config.c_str()));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    std::string out;
    ASSERT_TRUE(qvOsFolderHome(out));
    EXPECT_EQ(out, home);
    // No user-dirs.dirs exists yet, so the defaults below the home folder apply. These folders
    // were never created: the functions name a place without requiring it to exist.
    ASSERT_TRUE(qvOsFolderDocuments(out));
    EXPECT_EQ(out, home + "/Documents");
    ASSERT_TRUE(qvOsFolderDownloads(out));
    EXPECT_EQ(out, home + "/Downloads");

    // Covers a comment line, leading spaces, $HOME and escaped quotes. On disk the documents value
    // reads "$HOME/Meine \"Dokumente\"" and must come out with plain inner quotes.
    Put("config/user-dirs.dirs",
        "# written by a tool\n"
        "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
        "  XDG_DOCUMENTS_DIR=\"$HOME/Meine \\\"Dokumente\\\"\"\n"
        "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    ASSERT_TRUE(qvOsFolderDocuments(out));
    EXPECT_EQ(out, home + "/Meine \"Dokumente\"");
    ASSERT_TRUE(qvOsFolderDownloads(out));
    EXPECT_EQ(out, "/srv/dl");

    // The changed answers also show that the file is read again on later calls and not kept from
    // the first one.
    Put("config/user-dirs.dirs",
        "XDG_DOWNLOAD_DIR=\"relative/dl\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\n");
    ASSERT_TRUE(qvOsFolderDownloads(out));
    EXPECT_EQ(out, home + "/Downloads") << "a relative folder is ignored";
    ASSERT_TRUE(qvOsFolderDocuments(out));
    EXPECT_EQ(out, home + "/Documents") << "an unclosed value is ignored";

    unsetenv("HOME");
    // Without HOME the folder comes from the password database entry of the effective user. The
    // check is left out where there is no such entry or its folder is not absolute.
    struct passwd* pw = getpwuid(geteuid());
    if (pw && pw->pw_dir && pw->pw_dir[0] == '/') {
        ASSERT_TRUE(qvOsFolderHome(out));
        EXPECT_EQ(out, pw->pw_dir);
    }
}

// A write that a signal interrupts, after some bytes or before any, goes
// on from where it stopped: a reader taking 4 KiB pieces signals the
// writer after each, so the writer's writes keep returning short or with
// EINTR, and the whole 1 MiB arrives in order. With the reader gone the
// write fails with EPIPE (SIGPIPE ignored, as the socket layer does).
TEST(OsWriteAll, GoesOnAfterSignalsAndShortWritesAndFailsOnAClosedPipe)
{
    struct sigaction quiet = {}, old = {};
    // The handler does nothing but must exist, since the default action of SIGUSR1 ends the
    // process.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0; // no SA_RESTART: an interrupted write returns
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 1 MiB is far more than a pipe holds by default, so the writer has to block again and again,
    // which is when a signal can interrupt it.
    std::vector<char> data(1 << 20);
    // The term i / 4093 shifts the pattern a little out of step with the 4096-byte pieces: byte 0
    // is 0 and byte 4096 is 1. A lost or repeated piece is then visible.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 4093);
    // Taken before the reader starts, so that its signals go to the thread that writes and not to
    // the reader itself.
    const pthread_t writer = pthread_self();
    std::vector<char> got;
    std::thread reader([&] {
        char piece[4096];
        // The cap on the reads ends the loop even if data keeps trickling in; a closed write end
        // gives 0 and ends it too.
        for (int reads = 0; got.size() < data.size() && reads < 100000; ++reads) {
            const ssize_t n = read(fds[0], piece, sizeof piece);
            if (n <= 0)
                break;
            got.insert(got.end(), piece, piece + n);
            pthread_kill(writer, SIGUSR1);
        }
    });
    // The result is only kept here and checked after the join: leaving the test early with the
    // thread still joinable would terminate the process.
    const bool wrote = qvOsWriteAll(fds[1], data.data(), data.size());
    close(fds[1]); // the reader ends at the end of what was written
    reader.join();
    close(fds[0]);
    // The old action comes back only after the join, because a late SIGUSR1 from the reader would
    // otherwise meet the default action.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(wrote);
    // Compared as a bool so that a failure prints two counts instead of a million bytes.
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes in order";

    // Has to come before the write below: with SIGPIPE at its default action, that write would end
    // the process instead of returning EPIPE.
    qvOsSocketStartup();
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    errno = 0;
    // Ten bytes fit into an empty pipe, so only the missing reader can make this fail. errno was
    // cleared before, so EPIPE has to come from this call.
    EXPECT_FALSE(qvOsWriteAll(fds[1], data.data(), 10));
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

} // namespace
