// The sandbox's routes when the root moves after it was set, and writes
// onto a name that has another name (a hard link) outside.
#include <gtest/gtest.h>
#include <unistd.h>

#include "QVSandboxRoutes.h"

namespace {

using QVModuleSandboxTest = QVSandboxRoutesTest;

// The root set by the page is replaced by a link to a folder outside, or
// by another folder: every route is refused, and nothing outside is read,
// written, moved or deleted.
TEST_F(QVModuleSandboxTest, AMovedRootIsRefusedByEveryRoute)
{
    for (const Route& r : Routes()) {
        if (!r.silent) {
            EXPECT_NE(r.use(), r.refused) << r.what << " works before the root moves";
        }
    }
    const auto before = Tree(outside);
    ASSERT_EQ(rename(root.c_str(), (root + "-was").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), root.c_str()), 0);
    for (const Route& r : Routes()) {
        const std::string result = r.use();
        EXPECT_EQ(result, r.refused) << r.what;
        EXPECT_FALSE(FromOutside(result)) << r.what << ": " << result;
    }
    EXPECT_EQ(Tree(outside), before);

    // Another folder in its place is not the root either.
    ASSERT_EQ(unlink(root.c_str()), 0);
    Lay(root, "inside", 0x11);
    for (const Route& r : Routes())
        EXPECT_EQ(r.use(), r.refused) << r.what << " in another folder";

    // Setting the root again pins the folder there now.
    ASSERT_EQ(qvSandboxSetRoot(root.c_str()), 1);
    EXPECT_EQ(Run("PathGet", "(Type){docs}(Create){0}"), root + "/docs");
}

// A page file whose name is a link to a file outside: nothing outside is
// read or written, and a write leaves the link as it was.
TEST_F(QVModuleSandboxTest, ALinkAtAFilesNameLeadsNowhereOutside)
{
    for (const Route& r : Routes()) {
        if (r.file.empty())
            continue;
        SCOPED_TRACE(r.what);
        const std::string target = outside + r.file.substr(root.size());
        if (access(target.c_str(), F_OK) != 0)
            Put(target, "outside");
        unlink(r.file.c_str());
        ASSERT_EQ(symlink(target.c_str(), r.file.c_str()), 0);
        const auto before = Tree(outside);
        const std::string result = r.use();
        EXPECT_EQ(result, r.refused);
        EXPECT_FALSE(FromOutside(result)) << result;
        EXPECT_EQ(Tree(outside), before);
        char to[1024] = {};
        EXPECT_EQ(readlink(r.file.c_str(), to, sizeof(to) - 1), ssize_t(target.size()));
        unlink(r.file.c_str());
    }
}

// A file of the sandbox that is also a name of a file outside (a hard link)
// is replaced by what is written, never written through.
TEST_F(QVModuleSandboxTest, WritesThroughAHardLinkLeaveTheOtherNameAsItWas)
{
    const std::string docs = root + "/docs";
    ASSERT_EQ(Run("CacheAdd", "(Name){web}(URL){http://x/c.txt}(Copy){" + docs + "/a.txt}")
                  .rfind("(Local){" + root + "/cache/c.txt}", 0),
              0u);
    struct Write {
        const char* what;
        std::string name; // made a hard link to a file outside first
        std::function<std::string()> write;
    };
    const std::vector<Write> writes = {
        {"FileCopy", docs + "/h2.txt",
         [&] { return Run("FileCopy", "(Src){" + docs + "/a.txt}(Dst){" + docs + "/h2.txt}"); }},
        {"CookieSet", root + "/cookie/hard.cookie",
         [&] {
             return Run("CookieSet", "(Name){hard}(Value){page}(Expire){2999-01-01,00:00:00}");
         }},
        {"ImageConvert copy", docs + "/h3.bmp",
         [&] {
             return Run("ImageConvert",
                        "(In){" + docs + "/pic.bmp}(Out){" + docs +
                            "/h3.bmp}(Width){0}(Height){0}");
         }},
        {"ImageConvert", docs + "/h4.png",
         [&] {
             return Run("ImageConvert",
                        "(In){" + docs + "/pic.bmp}(Out){" + docs +
                            "/h4.png}(Width){2}(Height){0}");
         }},
        {"record", docs + "/h5.avi", [&] { return Record(docs + "/h5.avi"); }},
        {"CacheAdd refresh", root + "/cache/c.txt",
         [&] {
             Put(docs + "/new.txt", "newer");
             return Run("CacheAdd", "(Name){web}(URL){http://x/c.txt}(Copy){" + docs + "/new.txt}");
         }},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.what);
        const std::string other = outside + "/hard-" + std::to_string(&w - writes.data());
        Put(other, "outside");
        unlink(w.name.c_str());
        ASSERT_EQ(link(other.c_str(), w.name.c_str()), 0);
        const std::string result = w.write();
        EXPECT_NE(result, "");
        EXPECT_NE(result, "0");
        const qvimgtest::Bytes bytes = qvimgtest::Read(other);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "outside");
        const qvimgtest::Bytes written = qvimgtest::Read(w.name);
        EXPECT_NE(std::string(written.begin(), written.end()), "outside");
    }
}

} // namespace
