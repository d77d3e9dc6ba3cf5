/*
 * Runs the qvCache functions against real files in a temporary directory and checks both what they
 * return and what they leave on disk. The fixture creates a cache folder and a source folder
 * beside it, then registers the cache under the name "c"; qvCacheInit comes before qvCacheSetDir.
 * Tests mostly add through one wrapper, then read index.dat back as a plain array of
 * QVCacheRecord. Some write that array by hand first, to start from an index state that normal
 * calls would not give.
 */
#include "CQVCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QVTestFiles.h"
#include "qvDebug.h"

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// The memset clears the whole record, so unused bytes are the same in each one, and copying at
// most size - 1 characters leaves the last byte as the terminator. An empty url makes a free
// record.
QVCacheRecord record(const char* url, const char* path)
{
    QVCacheRecord r;
    memset(&r, 0, sizeof(r));
    strncpy(r.url, url, sizeof(r.url) - 1);
    strncpy(r.path, path, sizeof(r.path) - 1);
    return r;
}

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The index scan writes a debug line per record.
        qvDebugSet(0);
        m_root = qvTestTempDir("qvcache");
        ASSERT_FALSE(m_root.empty());
        m_dir = m_root + "/cache";
        m_src = m_root + "/src";
        ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(m_src.c_str(), 0700), 0);
        ASSERT_EQ(qvCacheInit(), 1);
        ASSERT_EQ(qvCacheSetDir("c", m_dir.c_str(), 1), 1);
    }
    // The cache is closed before its folder is removed. Debug output, switched off in SetUp, is
    // switched on again for the tests that follow in the same process.
    void TearDown() override
    {
        qvCacheClean();
        qvDebugSet(1);
        std::string cmd = "rm -rf '" + m_root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::string Src(const std::string& name, const std::string& data)
    {
        std::string p = m_src + "/" + name;
        writeFile(p, data);
        return p;
    }
    // The division drops an incomplete record at the end, and a missing file reads as an empty
    // string, giving no records. Tests that care about stray bytes must therefore check the file
    // size as well.
    std::vector<QVCacheRecord> Index()
    {
        std::string raw = readFile(m_dir + "/index.dat");
        std::vector<QVCacheRecord> v(raw.size() / sizeof(QVCacheRecord));
        memcpy(v.data(), raw.data(), v.size() * sizeof(QVCacheRecord));
        return v;
    }
    // Replaces the whole index. The tail is added as raw bytes after the last full record, which
    // lets a test leave an unfinished one there.
    void WriteIndex(const std::vector<QVCacheRecord>& records, const std::string& tail = "")
    {
        std::string raw(reinterpret_cast<const char*>(records.data()),
                        records.size() * sizeof(QVCacheRecord));
        writeFile(m_dir + "/index.dat", raw + tail);
    }
    // Adds and returns the local path ("" on failure); *exists when given.
    std::string Add(const char* url, const char* source, int* exists = nullptr,
                    const char* time = nullptr)
    {
        // The buffer has room for 256 bytes including the terminator. On failure *exists keeps its
        // old value, so a test should look at it only after a non-empty result.
        char local[256] = "";
        int ex = -1;
        if (!qvCacheAdd("c", url, source, time, local, &ex))
            return "";
        if (exists)
            *exists = ex;
        return local;
    }

    std::string m_root, m_dir, m_src;
};

TEST_F(CacheTest, AddCopiesOnceAndNoticesChanges)
{
    std::string src = Src("b.png", "one");
    int exists = -1;
    EXPECT_EQ(Add("http://h/a/b.png", src.c_str(), &exists), m_dir + "/b.png");
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(readFile(m_dir + "/b.png"), "one");

    EXPECT_EQ(Add("http://h/a/b.png", src.c_str(), &exists), m_dir + "/b.png");
    EXPECT_EQ(exists, 1);
    // URLs compare without regard to case.
    EXPECT_EQ(Add("HTTP://H/A/B.PNG", src.c_str(), &exists), m_dir + "/b.png");
    EXPECT_EQ(exists, 1);

    // The old and new contents are both three bytes long, so the size alone cannot reveal the
    // change. An exists value of 0 here means that the file was copied again.
    writeFile(src, "two");
    EXPECT_EQ(Add("http://h/a/b.png", src.c_str(), &exists), m_dir + "/b.png");
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(readFile(m_dir + "/b.png"), "two");

    // The time text takes part: the file's own time matches, another not.
    char local[256], time[64];
    uint64_t size = 0;
    uint8_t sha[32];
    // The time text filled in here is passed back unchanged two lines further on, so the test does
    // not depend on the clock or on the time zone.
    ASSERT_EQ(qvCacheGetInfo("c", "http://h/a/b.png", local, &size, time, sha), 1);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(Add("http://h/a/b.png", nullptr, &exists, time), m_dir + "/b.png");
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(Add("http://h/a/b.png", nullptr, &exists, "2001-01-01,00:00:00"), m_dir + "/b.png");
    EXPECT_EQ(exists, 0);

    // Another URL with the same file name gets a numbered name.
    EXPECT_EQ(Add("http://h/other/b.png", src.c_str(), &exists), m_dir + "/b[1].png");
    // The six adds of the first URL, in either case, share one record; only the other URL added a
    // second.
    EXPECT_EQ(Index().size(), 2u);
}

TEST_F(CacheTest, DeleteRemovesTheFileAndFreesTheRecord)
{
    std::string src = Src("x.txt", "data");
    ASSERT_NE(Add("http://h/1/x.txt", src.c_str()), "");
    ASSERT_NE(Add("http://h/2/y.txt", src.c_str()), "");
    // The URL is given in another case than when it was added, and still matches. The second
    // delete returns 0 because the record is already free.
    EXPECT_EQ(qvCacheDelete("c", "http://h/1/X.TXT"), 1);
    EXPECT_NE(access((m_dir + "/x.txt").c_str(), F_OK), 0);
    EXPECT_EQ(qvCacheDelete("c", "http://h/1/x.txt"), 0);
    uint64_t size;
    char time[64];
    EXPECT_EQ(qvCacheGetInfo("c", "http://h/1/x.txt", nullptr, &size, time, nullptr), 0);

    ASSERT_NE(Add("http://h/3/z.txt", src.c_str()), "");
    std::vector<QVCacheRecord> idx = Index();
    // Two records, not three: z.txt took slot 0, which the delete had freed, and y.txt kept its
    // place in slot 1.
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_STREQ(idx[0].url, "http://h/3/z.txt");
    EXPECT_STREQ(idx[1].url, "http://h/2/y.txt");
}

TEST_F(CacheTest, NewUrlTakesTheFirstFreeRecordBeyondTheFirstChunk)
{
    std::vector<QVCacheRecord> records;
    for (int i = 0; i < 70; ++i) {
        std::string url = "http://h/u" + std::to_string(i);
        // Only record 66 is free. The others point to "/nowhere", a path outside the cache, so a
        // path returned from one of them can only have come from the index.
        records.push_back(i == 66 ? record("", "") : record(url.c_str(), "/nowhere"));
    }
    WriteIndex(records);
    int exists = -1;
    // Without a source the URL is only reserved: no file, zero digest.
    EXPECT_EQ(Add("http://h/new.txt", nullptr, &exists), m_dir + "/new.txt");
    EXPECT_EQ(exists, 0);
    std::vector<QVCacheRecord> idx = Index();
    // The size is still 70 because the free slot was used and nothing was appended.
    ASSERT_EQ(idx.size(), 70u);
    EXPECT_STREQ(idx[66].url, "http://h/new.txt");
    // Both strings are built with an explicit length of 32, since a C string comparison would stop
    // at the first zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(idx[66].hash), 32), std::string(32, '\0'));
    // A record past the first chunk is found again.
    EXPECT_EQ(Add("http://h/U68", nullptr, &exists), "/nowhere");
    // Record 68 is found although the URL differs in case, and its path is returned as stored.
    // With neither source nor time given, a known URL is enough for exists to be 1.
    EXPECT_EQ(exists, 1);
}

TEST_F(CacheTest, PartialRecordAtTheEndIsIgnoredAndOverwritten)
{
    WriteIndex({record("http://h/a", "/p/a"), record("http://h/b", "/p/b")}, std::string(100, 'x'));
    EXPECT_EQ(Add("http://h/c/c.bin", nullptr), m_dir + "/c.bin");
    std::vector<QVCacheRecord> idx = Index();
    ASSERT_EQ(idx.size(), 3u);
    // Index() would hide leftover bytes, so the raw size is checked too. The new record starts
    // where the 100 stray bytes began and covers them, which keeps later records aligned.
    EXPECT_EQ(readFile(m_dir + "/index.dat").size(), 3 * sizeof(QVCacheRecord));
    EXPECT_STREQ(idx[2].url, "http://h/c/c.bin");
}

TEST_F(CacheTest, ReservedNamesAreNotHandedOutTwice)
{
    // Two URLs reserved without a file yet must not share a local file.
    EXPECT_EQ(Add("http://h/1/rec.bin", nullptr), m_dir + "/rec.bin");
    // No rec.bin is on disk at this point, so looking for an existing file would not find the
    // clash; the name is taken only by the path in the first record.
    EXPECT_EQ(Add("http://h/2/rec.bin", nullptr), m_dir + "/rec[1].bin");
}

TEST_F(CacheTest, LocalNamesNeverHitTheIndexOrTheFolder)
{
    std::string src = Src("page", "<html>");
    // The name index.dat belongs to the index in any case of letters, so even the first URL asking
    // for it gets a numbered name.
    EXPECT_EQ(Add("http://h/x/index.dat", src.c_str()), m_dir + "/index[1].dat");
    EXPECT_EQ(Add("http://h/y/INDEX.DAT", src.c_str()), m_dir + "/INDEX[1].DAT");
    // A URL ending in a slash has no file name, and "." and ".." name folders. The add fails
    // instead of inventing a name, and the 300-character name below is refused, not shortened.
    EXPECT_EQ(Add("http://h/x/", src.c_str()), "");
    EXPECT_EQ(Add("http://h/x/.", src.c_str()), "");
    EXPECT_EQ(Add("http://h/x/..", src.c_str()), "");
    EXPECT_EQ(Add(("http://h/" + std::string(300, 'a')).c_str(), src.c_str()), "");
    // The index stays a valid index.
    int exists = -1;
    EXPECT_EQ(Add("http://h/x/index.dat", src.c_str(), &exists), m_dir + "/index[1].dat");
    EXPECT_EQ(exists, 1);
    // Only the two successful URLs have records; the four refused ones left nothing behind.
    EXPECT_EQ(Index().size(), 2u);
    // "host:name" without a slash takes the text after the colon.
    EXPECT_EQ(Add("mem:note.txt", src.c_str()), m_dir + "/note.txt");
}

TEST_F(CacheTest, InPlaceMeansInsideTheFolder)
{
    ASSERT_EQ(mkdir((m_dir + "/sub").c_str(), 0700), 0);
    writeFile(m_dir + "/sub/f.bin", "inside");
    int exists = -1;
    // In place: nothing copied, the record names the file itself.
    EXPECT_EQ(Add("http://h/other-name.bin", (m_dir + "/sub/f.bin").c_str(), &exists),
              m_dir + "/sub/f.bin");
    EXPECT_EQ(exists, 0);
    EXPECT_NE(access((m_dir + "/other-name.bin").c_str(), F_OK), 0);

    // A sibling folder whose name starts like the cache folder is outside,
    // and so is a path that climbs out with "..": both are copied.
    std::string sibling = m_dir + "2";
    ASSERT_EQ(mkdir(sibling.c_str(), 0700), 0);
    writeFile(sibling + "/s.bin", "sibling");
    EXPECT_EQ(Add("http://h/s.bin", (sibling + "/s.bin").c_str()), m_dir + "/s.bin");
    EXPECT_EQ(readFile(m_dir + "/s.bin"), "sibling");
    // The text of this path starts with the cache folder, yet it leads to the source folder.
    // Comparing prefixes would take it for a file in place and copy nothing.
    std::string climb = m_dir + "/../src/u.bin";
    Src("u.bin", "up");
    EXPECT_EQ(Add("http://h/u.bin", climb.c_str()), m_dir + "/u.bin");
    EXPECT_EQ(readFile(m_dir + "/u.bin"), "up");
}

// A file cached in a sub-folder whose folder is then replaced by a link to
// a folder outside: the file outside is neither read, replaced nor deleted.
TEST_F(CacheTest, ASubFolderReplacedByALinkLeadsNowhereOutside)
{
    ASSERT_EQ(mkdir((m_dir + "/sub").c_str(), 0700), 0);
    writeFile(m_dir + "/sub/f.bin", "inside");
    ASSERT_EQ(Add("http://h/f.bin", (m_dir + "/sub/f.bin").c_str()), m_dir + "/sub/f.bin");
    const std::string outside = m_root + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    writeFile(outside + "/f.bin", "outside, longer");
    // The record still says sub/f.bin, but from here on that path leads through the link to the
    // outside file of the same name.
    ASSERT_EQ(rename((m_dir + "/sub").c_str(), (m_dir + "/sub-was").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (m_dir + "/sub").c_str()), 0);

    uint64_t size = 0;
    char local[256] = "", time[64] = "";
    EXPECT_EQ(qvCacheGetInfo("c", "http://h/f.bin", local, &size, time, nullptr), 0);
    // 15 is the length of "outside, longer", so this value would show that the outside file had
    // been examined.
    EXPECT_NE(size, 15u);
    EXPECT_EQ(Add("http://h/f.bin", Src("new.bin", "page").c_str()), "");
    // Deleting succeeds because the record is freed, even though the file its path now reaches is
    // left alone.
    EXPECT_EQ(qvCacheDelete("c", "http://h/f.bin"), 1);
    EXPECT_EQ(readFile(outside + "/f.bin"), "outside, longer");
}

TEST_F(CacheTest, IndexNeverRedirectsWritesOutsideTheFolder)
{
    std::string victim = Src("victim.txt", "keep");
    std::string self = m_dir + "/index.dat";
    // These records are written by hand: one path names a file outside the cache folder, the other
    // the index file itself.
    WriteIndex({record("http://h/v", victim.c_str()), record("http://h/i", self.c_str())});
    std::string src = Src("new.txt", "overwrite");
    EXPECT_EQ(Add("http://h/v", src.c_str()), "");
    EXPECT_EQ(qvCacheDelete("c", "http://h/v"), 1);
    EXPECT_EQ(readFile(victim), "keep");
    // Neither is the index itself replaced or deleted through a record.
    EXPECT_EQ(Add("http://h/i", src.c_str()), "");
    EXPECT_EQ(qvCacheDelete("c", "http://h/i"), 1);
    std::vector<QVCacheRecord> idx = Index();
    ASSERT_EQ(idx.size(), 2u);
    // A deleted record stays in place with an empty URL, so the index keeps its length and the
    // other records their positions.
    EXPECT_STREQ(idx[1].url, "");
    // The index is never taken as an in-place source.
    EXPECT_EQ(Add("http://h/x/y.bin", self.c_str()), "");
    EXPECT_EQ(Index().size(), 2u);
}

TEST_F(CacheTest, SetDirRules)
{
    std::string other = m_root + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    // replace 0 keeps the folder the cache has.
    EXPECT_EQ(qvCacheSetDir("c", other.c_str(), 0), 1);
    EXPECT_EQ(Add("http://h/k.txt", nullptr), m_dir + "/k.txt");
    EXPECT_EQ(qvCacheSetDir("c", other.c_str(), 1), 1);
    // The same URL gets a fresh k.txt because the other folder has an index of its own.
    EXPECT_EQ(Add("http://h/k.txt", nullptr), other + "/k.txt");
    // A missing folder fails and removes the cache.
    EXPECT_EQ(qvCacheSetDir("c", (m_root + "/missing").c_str(), 1), 0);
    EXPECT_EQ(Add("http://h/k.txt", nullptr), "");
    // Names are exact; an empty folder removes the cache.
    EXPECT_EQ(qvCacheSetDir("d", m_dir.c_str(), 1), 1);
    // Cache names, unlike URLs, are compared with regard to case. The local path and exists
    // pointers may both be null.
    EXPECT_EQ(qvCacheAdd("D", "http://h/k.txt", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(qvCacheSetDir("d", "", 1), 1);
    // The first call with an empty folder removed the cache, so the second finds nothing to remove
    // and returns 0.
    EXPECT_EQ(qvCacheSetDir("d", "", 1), 0);
    EXPECT_EQ(qvCacheAdd("d", "http://h/k.txt", nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(CacheTest, TwoProcessesAddingAtOnceLoseNoRecord)
{
    constexpr int kPerProcess = 500;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child reopens the cache so that it has its own lock.
            int ok = qvCacheSetDir("c", m_dir.c_str(), 1);
            // Both children use the file names f0.txt to f499.txt under different URLs, so they
            // compete for local names as well as for index slots. The loop stops at the first
            // failed add.
            for (int i = 0; i < kPerProcess && ok; ++i) {
                std::string url =
                    "http://h/p" + std::to_string(p) + "/f" + std::to_string(i) + ".txt";
                char local[256];
                ok = qvCacheAdd("c", url.c_str(), nullptr, nullptr, local, nullptr);
            }
            // _exit leaves without running the fixture's TearDown, which would delete the folder
            // that the parent and the other child still use. The exit code is the child's only
            // report.
            _exit(ok ? 0 : 1);
        }
        children[p] = pid;
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<QVCacheRecord> idx = Index();
    EXPECT_EQ(idx.size(), 2u * kPerProcess);
    std::set<std::string> urls, paths;
    for (const QVCacheRecord& r : idx) {
        urls.insert(r.url);
        paths.insert(r.path);
    }
    // The total alone could hide a record written twice in place of another. 1000 different URLs
    // show that none was lost, and 1000 different paths that no local name was given out twice.
    EXPECT_EQ(urls.size(), 2u * kPerProcess);
    EXPECT_EQ(paths.size(), 2u * kPerProcess);
    EXPECT_EQ(urls.count("http://h/p1/f499.txt"), 1u);
}

} // namespace
