// Canonical paths: the check that keeps page-given paths inside a folder
// relies on links and ".." being resolved, never passed through.
#include "qvOsPath.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "QVTestFiles.h"

namespace {

// Gives each test a fresh tree: a folder "box" with a plain file, a link "escape" to its sibling
// "outside", and a link whose target does not exist.
class OsPath : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string root = qvTestTempDir("ospath.");
        ASSERT_FALSE(root.empty());
        char resolved[PATH_MAX];
        // The temp folder may itself lie behind a link. Expected results are built from m_root and
        // compared as text, so it has to be canonical already.
        ASSERT_NE(realpath(root.c_str(), resolved), nullptr);
        m_root = resolved;
        ASSERT_EQ(mkdir((m_root + "/box").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((m_root + "/outside").c_str(), 0700), 0);
        ASSERT_EQ(symlink((m_root + "/outside").c_str(), (m_root + "/box/escape").c_str()), 0);
        // A relative target is looked up from the link's own folder, "box", which has no such
        // entry.
        ASSERT_EQ(symlink("missing-target", (m_root + "/box/dangling").c_str()), 0);
        FILE* f = fopen((m_root + "/box/file").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + m_root + "'";
        (void)!system(command.c_str());
    }
    std::string m_root;
};

TEST_F(OsPath, ResolvesLinksDotsAndMissingTails)
{
    // In "box/escape/x" the link is replaced by "outside", and the missing "x" is appended to
    // that, giving "outside/x". In "box/new/deeper" neither tail part exists, so both are kept as
    // written.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {m_root + "/box", m_root + "/box"},
        {m_root + "//box/./", m_root + "/box"},
        {m_root + "/box/../outside", m_root + "/outside"},
        {m_root + "/box/escape/x", m_root + "/outside/x"},
        {m_root + "/box/new/deeper", m_root + "/box/new/deeper"},
        {"/", "/"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_TRUE(qvOsPathCanonical(c.in.c_str(), out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST_F(OsPath, RefusesWhatCannotBeMadeCanonical)
{
    const std::string refused[] = {
        "relative/path",
        "",
        m_root + "/box/new/../../../outside", // ".." after a missing part
        m_root + "/box/dangling",             // a link that leads nowhere
        m_root + "/box/dangling/x",
        m_root + "/box/file/x", // a file used as a folder
    };
    for (const std::string& path : refused) {
        // Starts non-empty to show that a refusal clears the result, so a caller cannot go on with
        // an old path.
        std::string out = "stale";
        EXPECT_FALSE(qvOsPathCanonical(path.c_str(), out)) << path;
        EXPECT_TRUE(out.empty()) << path;
    }
    std::string out;
    EXPECT_FALSE(qvOsPathCanonical(nullptr, out));
    // The slash makes this PATH_MAX + 1 characters, over the limit.
    EXPECT_FALSE(qvOsPathCanonical(("/" + std::string(PATH_MAX, 'a')).c_str(), out));
}

TEST(OsUserTemp, FolderIsPrivateAndOurs)
{
    std::string folder;
    ASSERT_TRUE(qvOsUserTempFolder("qvtest", folder));
    struct stat st;
    // lstat does not follow links, so a link to a folder would fail the next check.
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    std::string again;
    // A second call has to accept the folder the first one made and give the same path.
    ASSERT_TRUE(qvOsUserTempFolder("qvtest", again));
    EXPECT_EQ(again, folder);

    // A folder that others may enter is not taken.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_FALSE(qvOsUserTempFolder("qvtest", again));
    EXPECT_TRUE(again.empty());
    EXPECT_FALSE(qvOsUserTempFolder("a/b", again));
    EXPECT_FALSE(qvOsUserTempFolder("", again));
    // Left behind with mode 0755, the folder would make the first call of the next run fail.
    rmdir(folder.c_str());
}

} // namespace
