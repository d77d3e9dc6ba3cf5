/*
 * Runs the sandbox against real folders and symbolic links under HOME, through CQVSandbox objects
 * and through the process-wide qvSandbox functions. The helpers build the expected paths from HOME
 * and ask the disk what was made, so a result code can be checked together with its effect. The
 * cases share one home and leave folders behind, while the settings file and the process-wide root
 * are put back by the case that changes them. Since mkdir and symlink must succeed on new names,
 * the program needs a home without leftovers from an earlier run.
 */
#include "CQVSandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "CQVSetting.h"

namespace {

std::string Home()
{
    const char* home = getenv("HOME");
    return home ? home : "";
}

std::string DefaultRoot()
{
    return Home() + "/Documents/Quovanta";
}

// stat follows links, so a link to a folder counts as a folder, while a missing path or a dangling
// link gives false.
bool IsFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// EXPECT is used because the fatal ASSERT macros return void and do not compile in a function that
// returns a value.
std::string Root(CQVSandbox& sandbox)
{
    CQVStrBuf root;
    EXPECT_EQ(sandbox.GetRoot(&root), 1);
    return root.Str();
}

// A failed ASSERT leaves only this helper; the calling test goes on. Load also answers 1 when the
// settings file does not exist yet.
void WriteHomeSetting(const std::string& value)
{
    char path[4096];
    ASSERT_EQ(qvDefSettingPath(path, sizeof(path)), 1);
    CQVSetting s;
    ASSERT_EQ(s.Load(path), 1);
    ASSERT_EQ(s.Set("SANDBOX.Home", value.c_str()), 1);
    ASSERT_EQ(s.Save(), 1);
}

} // namespace

TEST(Sandbox, DefaultRootIsCreatedUnderDocuments)
{
    CQVSandbox sandbox;
    EXPECT_EQ(Root(sandbox), DefaultRoot());
    EXPECT_TRUE(IsFolder(DefaultRoot()));
    char buf[4096];
    ASSERT_EQ(qvSandboxGetRoot(buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), DefaultRoot());
    EXPECT_EQ(qvSandboxGetRoot(buf, 4), 0); // a root is never handed out cut
}

TEST(Sandbox, HomeFromSettingsOnlyWhenTheFolderExists)
{
    // The setting is written while the folder is still missing. Each block then builds a new
    // sandbox, so the same setting is tried once without the folder and once with it.
    std::string custom = Home() + "/elsewhere";
    WriteHomeSetting(custom);
    {
        CQVSandbox sandbox;
        EXPECT_EQ(Root(sandbox), DefaultRoot()); // missing folder: default
    }
    ASSERT_EQ(mkdir(custom.c_str(), 0700), 0);
    {
        CQVSandbox sandbox;
        EXPECT_EQ(Root(sandbox), custom + "/Quovanta");
        char small[8];
        EXPECT_EQ(sandbox.GetHome(small, sizeof(small)), 0); // neither fits: never cut
    }
    // The cases of this program share one home: the next ones see the
    // default root again.
    char path[4096];
    ASSERT_EQ(qvDefSettingPath(path, sizeof(path)), 1);
    EXPECT_EQ(unlink(path), 0);
    std::filesystem::remove_all(custom);
}

TEST(Sandbox, SubFolders)
{
    CQVSandbox sandbox;
    char buf[4096];
    std::string log = DefaultRoot() + "/Log";
    // With create = 0 a missing folder is an error and nothing is made, so no earlier case in this
    // home may have made Log. After the create = 1 call the same lookup succeeds.
    EXPECT_EQ(sandbox.GetSub("Log", buf, sizeof(buf), 0), 0);
    EXPECT_FALSE(IsFolder(log));
    ASSERT_EQ(sandbox.GetSub("Log", buf, sizeof(buf), 1), 1);
    EXPECT_EQ(std::string(buf), log);
    EXPECT_TRUE(IsFolder(log));
    EXPECT_EQ(sandbox.GetSub("Log", buf, sizeof(buf), 0), 1);

    // A short buffer gets the path cut to size - 1.
    char small[6];
    // Six bytes hold five characters and the closing zero, and the call still answers 1, unlike
    // the root and home getters, which answer 0 when the buffer is short. A size of 0 has no room
    // even for the zero and is refused.
    ASSERT_EQ(sandbox.GetSub("Log", small, sizeof(small), 0), 1);
    EXPECT_EQ(std::string(small), log.substr(0, 5));
    EXPECT_EQ(sandbox.GetSub("Log", small, 0, 0), 0);
}

TEST(Sandbox, SubFolderNamesAreOneSafeComponent)
{
    CQVSandbox sandbox;
    char buf[4096];
    // The names are tried with create = 1, so one let through by mistake would leave a folder:
    // "../x" would make Documents/x and "a/b" would need a folder "a" in the root. The two
    // IsFolder checks below look for these.
    const char* refused[] = {"", ".", "..", "../x", "a/b", "/abs", "a\\b", "x\ny", nullptr};
    for (const char* name : refused)
        EXPECT_EQ(sandbox.GetSub(name, buf, sizeof(buf), 1), 0) << (name ? name : "(null)");
    EXPECT_FALSE(IsFolder(Home() + "/Documents/x"));
    EXPECT_FALSE(IsFolder(DefaultRoot() + "/a"));
    // The limit is 255 bytes. A leading dot is accepted as long as the name is not just "." or
    // "..", and so are bytes above 0x7F, as in the UTF-8 name of the last check.
    EXPECT_EQ(qvSandboxNameCheck(std::string(255, 'n').c_str()), 1);
    EXPECT_EQ(qvSandboxNameCheck(std::string(256, 'n').c_str()), 0);
    EXPECT_EQ(qvSandboxNameCheck(".hidden"), 1);
    EXPECT_EQ(qvSandboxNameCheck("caf\xC3\xA9"), 1);
}

TEST(Sandbox, SetRootInsideTheDefaultRoot)
{
    CQVSandbox sandbox;
    std::string custom = DefaultRoot() + "/custom";
    ASSERT_EQ(sandbox.SetRoot(custom.c_str()), 1);
    EXPECT_TRUE(IsFolder(custom));
    EXPECT_EQ(Root(sandbox), custom);
    char buf[4096];
    // Sub-folders are built from the current root, so they move with SetRoot.
    ASSERT_EQ(sandbox.GetSub("cookie", buf, sizeof(buf), 1), 1);
    EXPECT_EQ(std::string(buf), custom + "/cookie");

    // Empty or null: back to the default root.
    ASSERT_EQ(sandbox.SetRoot(""), 1);
    EXPECT_EQ(Root(sandbox), DefaultRoot());
    ASSERT_EQ(sandbox.SetRoot(custom.c_str()), 1);
    ASSERT_EQ(sandbox.SetRoot(nullptr), 1);
    EXPECT_EQ(Root(sandbox), DefaultRoot());
}

TEST(Sandbox, SetRootRefusesFoldersOutsideTheDefaultRoot)
{
    CQVSandbox sandbox;
    std::string custom = DefaultRoot() + "/custom";
    // A root other than the default is set first. A refused call that fell back to the default
    // would otherwise look the same as one that kept the previous root.
    ASSERT_EQ(sandbox.SetRoot(custom.c_str()), 1);
    ASSERT_EQ(mkdir((Home() + "/outside").c_str(), 0700), 0);
    ASSERT_EQ(symlink((Home() + "/outside").c_str(), (DefaultRoot() + "/jump").c_str()), 0);
    const std::string refused[] = {
        Home() + "/outside",
        Home() + "/Documents",
        DefaultRoot() + "X",            // a sibling sharing the prefix
        DefaultRoot() + "/../escape",   // ".." leading out
        DefaultRoot() + "/jump",        // a link leading out
        DefaultRoot() + "/jump/deeper", // through the link
        "relative/path",
        "/tmp",
    };
    for (const std::string& path : refused) {
        EXPECT_EQ(sandbox.SetRoot(path.c_str()), 0) << path;
        EXPECT_EQ(Root(sandbox), custom) << path; // the previous root stays
    }
    // A refusal must not create anything on the way: "/../escape" would land in Documents and
    // "/jump/deeper" in the folder the link points to.
    EXPECT_FALSE(IsFolder(Home() + "/Documents/escape"));
    EXPECT_FALSE(IsFolder(Home() + "/outside/deeper"));
    // The missing folder is made one level deep only.
    EXPECT_EQ(sandbox.SetRoot((DefaultRoot() + "/a/b").c_str()), 0);
    EXPECT_EQ(Root(sandbox), custom);
}

TEST(Sandbox, PathCheckConfinesToTheRoot)
{
    CQVSandbox sandbox;
    const std::string root = DefaultRoot();
    ASSERT_EQ(Root(sandbox), root);
    // mkdir makes one level only, so the root folder has to exist before anything is put in it.
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((Home() + "/secret").c_str(), 0700), 0);
    ASSERT_EQ(symlink((Home() + "/secret").c_str(), (root + "/out").c_str()), 0);
    ASSERT_EQ(symlink((Home() + "/secret/new.txt").c_str(), (root + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink((root + "/sub").c_str(), (root + "/in").c_str()), 0);
    // A relative link is resolved from the folder that holds it: "../.." seen from root/sub is
    // Home()/Documents, one level above the root. The path sub/up/secret/x therefore ends outside.
    ASSERT_EQ(symlink("../..", (root + "/sub/up").c_str()), 0);
    // Paths are judged by where they end after links and ".." are resolved: "/../Quovanta/x"
    // leaves the root and comes back, so it passes. A ".." behind a missing folder is refused even
    // when the text alone would end inside, as "/missing/../x" does. Missing names without ".."
    // behind them are accepted, so that new files can be checked before they are made.
    const struct {
        std::string path;
        int result;
    } cases[] = {
        {root, 1},
        {root + "/", 1},
        {root + "/file.txt", 1},    // not there yet
        {root + "/sub/a/b.txt", 1}, // deeper, not there yet
        {root + "/./sub//x", 1},
        {root + "/sub/../x", 1}, // ".." inside what exists stays inside
        {root + "/in/x", 1},     // a link that stays inside
        {root + "/../Quovanta/x", 1},
        {root + "/..", 0},
        {root + "/../x", 0},
        {root + "/sub/../../x", 0},
        {root + "/missing/../../x", 0}, // ".." after what exists
        {root + "/missing/../x", 0},
        {root + "X/file", 0},    // sibling sharing the prefix
        {root + "/out/file", 0}, // a link leading out
        {root + "/out", 0},
        {root + "/dangling", 0},        // a link to a file not yet made outside
        {root + "/sub/up/secret/x", 0}, // a relative link leading out
        {Home() + "/secret/x", 0},
        {"/etc/passwd", 0},
        {"/", 0},
        {"Documents/Quovanta/x", 0}, // relative
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sandbox.PathCheck(c.path.c_str()), c.result) << c.path;
    EXPECT_EQ(sandbox.PathCheck(nullptr), 0);

    // The check follows the current root.
    ASSERT_EQ(sandbox.SetRoot((root + "/sub").c_str()), 1);
    EXPECT_EQ(sandbox.PathCheck((root + "/file.txt").c_str()), 0);
    EXPECT_EQ(sandbox.PathCheck((root + "/sub/file.txt").c_str()), 1);
}

// A sub-folder by name and a folder opened for use pass the same check as a
// page's path: links are followed, and what leads out is refused.
TEST(Sandbox, DerivedAndOpenedFoldersPassThePathCheck)
{
    CQVSandbox sandbox;
    const std::string root = DefaultRoot();
    ASSERT_EQ(Root(sandbox), root);
    // The "d-" names keep clear of the entries other cases leave in the shared home, where a
    // second mkdir or symlink of the same name would fail.
    ASSERT_EQ(mkdir((root + "/d-sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((Home() + "/d-secret").c_str(), 0700), 0);
    ASSERT_EQ(symlink((Home() + "/d-secret").c_str(), (root + "/d-out").c_str()), 0);
    ASSERT_EQ(symlink((root + "/d-sub").c_str(), (root + "/d-in").c_str()), 0);
    // From the root, ".." is Home()/Documents, so this link leads to the parent of the root.
    ASSERT_EQ(symlink("..", (root + "/d-up").c_str()), 0);
    ASSERT_EQ(symlink((Home() + "/d-none").c_str(), (root + "/d-dangling").c_str()), 0);
    const struct {
        const char* name;
        int result;
    } cases[] = {{"d-sub", 1}, {"d-in", 1}, {"d-out", 0}, {"d-up", 0}, {"d-dangling", 0}};
    for (const auto& c : cases) {
        char buf[4096];
        // Both values of create must give the same answer, as the entries already exist. For
        // d-dangling, create = 1 must not make the link's target, which the d-none check after the
        // loop confirms.
        for (int create : {0, 1})
            EXPECT_EQ(sandbox.GetSub(c.name, buf, sizeof(buf), create), c.result) << c.name;
        // A new folder object for each row makes IsOpen tell the result of this call alone.
        CQVOsFolder folder;
        EXPECT_EQ(sandbox.OpenFolder((root + "/" + c.name).c_str(), folder), c.result) << c.name;
        EXPECT_EQ(folder.IsOpen(), c.result == 1) << c.name;
    }
    EXPECT_FALSE(IsFolder(Home() + "/d-none"));
    // The same object is opened on the root and then on a refused path: the failed call must leave
    // it closed, not still holding the root.
    CQVOsFolder folder;
    EXPECT_EQ(sandbox.OpenFolder(root.c_str(), folder), 1);
    EXPECT_EQ(sandbox.OpenFolder((Home() + "/d-secret").c_str(), folder), 0);
    EXPECT_FALSE(folder.IsOpen());
    EXPECT_EQ(sandbox.OpenFolder(nullptr, folder), 0);
}

TEST(Sandbox, ProcessWideFunctions)
{
    char buf[4096];
    ASSERT_EQ(qvSandboxGetSub("update", buf, sizeof(buf), 1), 1);
    EXPECT_EQ(std::string(buf), DefaultRoot() + "/update");
    EXPECT_EQ(qvSandboxPathCheck((DefaultRoot() + "/update/x").c_str()), 1);
    EXPECT_EQ(qvSandboxPathCheck("/etc/passwd"), 0);
    // The process-wide functions take no object, so the new root stays for later calls in this
    // process. The last line of the case sets the default root again for that reason.
    ASSERT_EQ(qvSandboxSetRoot((DefaultRoot() + "/update").c_str()), 1);
    ASSERT_EQ(qvSandboxGetRoot(buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), DefaultRoot() + "/update");
    ASSERT_EQ(qvSandboxSetRoot(""), 1);
}
