// The engine module's util commands on a started module (fake node, real
// extension modules): the table, paths, files and folders, the URL cache,
// cookies, image conversion, the version, and the refusals of paths outside
// the sandbox and of bad names and keys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../media/QVImageFiles.h"
#include "CQVCache.h"
#include "CQVLog.h"
#include "CQVModCommand.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "QVModuleFixture.h"
#include "qvExtNew.h"
#include "qvFile.h"
#include "qvOML.h"
#include "qvOsFile.h"
#include "qvOsGuiDialog.h"
#include "qvUtil.h"

namespace {

// Sends the util commands as a page would, a command name and an OML text in and a result text
// out, then checks the effect on the disk, in the host's call log or in a fake media-file module.
// QVModuleUtilTest and QVModuleAviTest go through UtilCmd of a started client module, while
// QVModDialogTest runs a CQVModCommand directly so that it can script the dialogs. All three work
// below the sandbox root that Root() reads. The image tests draw one quadrant pattern, convert it
// and load it again to compare.
std::string Root()
{
    char root[1024];
    EXPECT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    return root;
}

void Put(const std::string& path, const std::string& text)
{
    qvimgtest::Write(path, qvimgtest::Bytes(text.begin(), text.end()));
}

// The text escaped as OML content.
std::string Esc(const std::string& text)
{
    // Brackets in a file name would be read as OML structure, so they are escaped: "a(1).txt"
    // becomes "a&A1&B.txt", and braces become &E and &F.
    CQVStrBuf buf(text.c_str());
    qvOMLEncode(buf);
    return buf.Str();
}

bool Exists(const std::string& path)
{
    // stat follows links, so a link counts as existing only when its target does.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class QVModuleUtilTest : public QVModuleTest {
protected:
    std::string root;
    std::string outside; // a folder beside the sandbox

    void SetUp() override
    {
        QVModuleTest::SetUp();
        StartClient();
        root = Root();
        // The name begins with the whole text of the root, so a check that merely compared the
        // beginning of a path would take this folder for a part of the sandbox.
        outside = root + "-outside";
        mkdir(outside.c_str(), 0700);
    }

    // The command's result; fails the test when the module does not know
    // the command.
    std::string Run(const char* command, const std::string& data)
    {
        // An old text is put in first, so a command that leaves its result alone is noticed in the
        // comparison.
        CQVStrBuf result("stale");
        EXPECT_EQ(module.UtilCmd(command, data.c_str(), result), 1) << command;
        return result.Str();
    }
};

TEST_F(QVModuleUtilTest, TableNamesAndUnknownCommands)
{
    // Names are found in any case, and an unknown or null name gives 0xFFFF instead of an index.
    EXPECT_EQ(qvUtilCmdIndex("pathget"), 0u);
    EXPECT_EQ(qvUtilCmdIndex("IMAGECONVERT"), 15u);
    EXPECT_EQ(qvUtilCmdIndex("LoadCert"), 27u);
    EXPECT_EQ(qvUtilCmdIndex("Nothing"), 0xFFFFu);
    EXPECT_EQ(qvUtilCmdIndex(nullptr), 0xFFFFu);
    CQVStrBuf result("stale");
    EXPECT_EQ(module.UtilCmd("Nothing", "", result), 0);
    // An unknown command returns 0 and also empties the result, so the caller does not see the old
    // text.
    EXPECT_STREQ(result.Str(), "");
    EXPECT_EQ(Run("version", ""), "(Version){v1.41.1}(OS){Linux}");
    EXPECT_EQ(Run("TraceIcon", ""), "0");
    EXPECT_EQ(Run("TracePopup", ""), "0");
    // Client mode: no own object to load a certificate into.
    EXPECT_EQ(Run("LoadCert", "(File){" + root + "/cert.pem}"), "0");
}

TEST_F(QVModuleUtilTest, PathGetCreatesItsFolderAndRefusesBadNames)
{
    // The name is decoded for the disk and escaped again in the answer: the folder is "Rec(1)",
    // the result says "Rec&A1&B".
    EXPECT_EQ(Run("PathGet", "(Type){Rec&A1&B}"), root + "/Rec&A1&B");
    EXPECT_TRUE(Exists(root + "/Rec(1)"));
    // With Create 0 a folder that does not exist gives an empty result and is not made.
    EXPECT_EQ(Run("PathGet", "(Type){New}(Create){0}"), "");
    EXPECT_FALSE(Exists(root + "/New"));
    for (const char* bad : {"(Type){..}", "(Type){../x}", "(Type){a/b}", "(Type){}", ""})
        EXPECT_EQ(Run("PathGet", bad), "") << bad;
    // A key longer than its maximum fails the command.
    EXPECT_EQ(Run("PathGet", "(Type){" + std::string(260, 'a') + "}"), "");
    // 255 characters are still taken, which is also the longest file name usual Linux file systems
    // allow.
    EXPECT_EQ(Run("PathGet", "(Type){" + std::string(255, 'a') + "}"),
              root + "/" + std::string(255, 'a'));
}

TEST_F(QVModuleUtilTest, FileListInfoCopyMoveAndClean)
{
    const std::string dir = root + "/docs";
    ASSERT_EQ(qvDirCreate(dir.c_str()), 1);
    ASSERT_EQ(qvDirCreate((dir + "/sub").c_str()), 1);
    Put(dir + "/a(1).txt", "abc");
    const std::string list = Run("FileList", "(Dir){" + dir + "}");
    // The list starts with "." and "..", both with empty size and time.
    EXPECT_EQ(list.rfind("(.){(Size){}(Time){}}(..){(Size){}(Time){}}", 0), 0u) << list;
    EXPECT_NE(list.find("(sub){(Size){}(Time){}}"), std::string::npos) << list;
    EXPECT_NE(list.find("(a&A1&B.txt){(Size){3}(Time){20"), std::string::npos) << list;

    const std::string info = Run("FileInfo", "(Path){" + Esc(dir + "/a(1).txt") + "}");
    EXPECT_EQ(info.rfind("(Size){3}(Time){", 0), 0u) << info;
    // The hash depends on the content alone: the URL cache test expects the same text for another
    // file that holds "abc".
    EXPECT_NE(info.find("}(Hash){ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=}"), std::string::npos)
        << info;
    EXPECT_EQ(Run("FileInfo", "(Path){" + dir + "/missing}"), "");

    // The same copy runs twice: the second finds b.txt in place and still succeeds, so a copy
    // overwrites where a move does not.
    EXPECT_EQ(Run("FileCopy", "(Src){" + Esc(dir + "/a(1).txt") + "}(Dst){" + dir + "/b.txt}"),
              "1");
    EXPECT_EQ(Run("FileCopy", "(Src){" + Esc(dir + "/a(1).txt") + "}(Dst){" + dir + "/b.txt}"),
              "1");
    // A move never overwrites.
    EXPECT_EQ(Run("FileMove", "(Src){" + dir + "/b.txt}(Dst){" + Esc(dir + "/a(1).txt") + "}"),
              "0");
    EXPECT_EQ(Run("FileMove", "(Src){" + dir + "/b.txt}(Dst){" + dir + "/c.txt}"), "1");
    EXPECT_TRUE(Exists(dir + "/c.txt"));
    EXPECT_FALSE(Exists(dir + "/b.txt"));
    // Without a dialog provider the dialog answers as cancelled.
    EXPECT_EQ(Run("FileCopy", "(Src){" + dir + "/c.txt}(Dst){}"), "");

    // The command answers with an empty text when it works too, so its effect is read from the
    // disk: the files of the folder go, its sub-folder stays.
    EXPECT_EQ(Run("FileClean", "(Path){" + dir + "}"), "");
    EXPECT_FALSE(Exists(dir + "/c.txt"));
    EXPECT_FALSE(Exists(dir + "/a(1).txt"));
    EXPECT_TRUE(Exists(dir + "/sub"));
    ASSERT_EQ(qvDirCreate((root + "/Tmp").c_str()), 1);
    Put(root + "/Tmp/x", "x");
    // Type names a folder directly under the root, where Path gives the whole path.
    Run("FileClean", "(Type){Tmp}");
    EXPECT_FALSE(Exists(root + "/Tmp/x"));
}

TEST_F(QVModuleUtilTest, PathsOutsideTheSandboxAreRefused)
{
    const std::string in = root + "/in.txt";
    Put(in, "inside");
    Put(outside + "/secret.txt", "secret");
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
    // Five ways to name something outside: the plain path, a link inside the root, a step up with
    // "..", a system file and a relative path.
    const std::vector<std::string> bad = {
        outside + "/secret.txt",
        root + "/link/secret.txt",
        root + "/../" + outside.substr(outside.rfind('/') + 1) + "/secret.txt",
        "/etc/passwd",
        "relative.txt",
    };
    for (const std::string& path : bad) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Run("FileInfo", "(Path){" + path + "}"), "");
        EXPECT_EQ(Run("FileCopy", "(Src){" + path + "}(Dst){" + root + "/got.txt}"), "");
        // Here the source is a good one and the target lies outside, so both sides of copy and
        // move are tried with every path.
        EXPECT_EQ(Run("FileCopy", "(Src){" + in + "}(Dst){" + path + ".new}"), "");
        EXPECT_EQ(Run("FileMove", "(Src){" + path + "}(Dst){" + root + "/got.txt}"), "0");
        EXPECT_EQ(Run("FileMove", "(Src){" + in + "}(Dst){" + path + ".new}"), "0");
        EXPECT_EQ(Run("CacheAdd", "(Name){c}(URL){u}(Copy){" + path + "}"), "");
        EXPECT_EQ(Run("ImageConvert",
                      "(In){" + path + ".bmp}(Out){" + root + "/o.bmp}(Width){0}(Height){0}"),
                  "0");
        // "relative.txt" has no slash, so rfind gives npos and substr keeps the whole text as the
        // folder.
        const std::string folder = path.substr(0, path.rfind('/'));
        EXPECT_EQ(Run("FileList", "(Dir){" + folder + "}"), "");
        Run("FileClean", "(Path){" + folder + "}");
    }
    // FileClean's answer was not compared in the loop. That the secret file is still there shows
    // that cleaning its folder, directly, through the link or with "..", had no effect.
    EXPECT_TRUE(Exists(outside + "/secret.txt"));
    EXPECT_FALSE(Exists(outside + "/secret.txt.new"));
    EXPECT_FALSE(Exists(root + "/got.txt"));
    EXPECT_TRUE(Exists(in));
}

// Every file of a folder (not below) with its content.
std::map<std::string, std::string> Snapshot(const std::string& dir)
{
    // The map sorts by name, so two snapshots can be compared whatever order the folder is listed
    // in. A folder that cannot be listed gives an empty map.
    std::map<std::string, std::string> files;
    std::vector<QVOsFolderEntry> entries;
    if (qvOsFolderList(dir.c_str(), entries))
        for (const QVOsFolderEntry& e : entries)
            if (!e.info.bFolder) {
                const qvimgtest::Bytes bytes = qvimgtest::Read(dir + "/" + e.strName);
                files[e.strName] = std::string(bytes.begin(), bytes.end());
            }
    return files;
}

// A link inside the sandbox to a folder outside it (the user's own, such as
// Recordings -> /mnt/disk) through every route that derives a folder inside
// the sandbox: the page learns nothing of the outside and changes nothing
// there.
TEST_F(QVModuleUtilTest, LinksInsideTheSandboxLeadNowhereOutside)
{
    // The outside folder gets something for the routes to find: a cookie that has not expired
    // under the name the cookie routes use, and a log that starts with the "qv" the log route
    // opens with.
    Put(outside + "/secret.txt", "secret");
    Put(outside + "/victim.cookie", "(Value){old}(Expire){2999-01-01,00:00:00}");
    Put(outside + "/qv_20000101_000000.log", "old log");
    Put(root + "/page.html", "page");
    // Names and contents are both kept, so a file added, changed or deleted outside by a route
    // makes the later comparison fail.
    const auto before = Snapshot(outside);
    const std::string expire = "(Expire){2999-01-01,00:00:00}";
    struct Route {
        const char* what;
        std::string link;            // made to point outside for the route
        std::function<void()> setup; // before the link is made
        std::function<void()> use;
    };
    const std::vector<Route> routes = {
        {"FileClean Type", "linkdir", nullptr, [&] { Run("FileClean", "(Type){linkdir}"); }},
        {"FileClean Type", "Recordings", nullptr, [&] { Run("FileClean", "(Type){Recordings}"); }},
        {"FileClean Path", "linkdir", nullptr,
         [&] { Run("FileClean", "(Path){" + root + "/linkdir}"); }},
        {"PathGet", "linkdir", nullptr,
         [&] {
             EXPECT_EQ(Run("PathGet", "(Type){linkdir}"), "");
             EXPECT_EQ(Run("PathGet", "(Type){linkdir}(Create){0}"), "");
         }},
        {"cookie folder", "cookie", nullptr,
         [&] {
             EXPECT_EQ(Run("CookieSet", "(Name){victim}(Value){new}" + expire), "0");
             EXPECT_EQ(Run("CookieGet", "(Name){victim}"), "");
             Run("CookieDelete", "(Name){victim}");
         }},
        {"cookie file", "cookie/victim.cookie", nullptr,
         [&] {
             EXPECT_EQ(Run("CookieSet", "(Name){victim}(Value){new}" + expire), "0");
             EXPECT_EQ(Run("CookieGet", "(Name){victim}"), "");
         }},
        {"log", "Log", nullptr,
         [&] {
             // Opening the log succeeds although its folder leads outside; that no line ended up
             // there is shown by the snapshot. The log is one shared instance, so it is closed
             // before the next route.
             ASSERT_EQ(qvLogOpen(0xFFFF, nullptr, "qv", 0, 1), 1);
             qvLog(0, "a line");
             CQVLog::Instance().Close();
         }},
        {"cache folder", "cachedir",
         [&] {
             // The cache accepts its folder while it is a real one. The folder is then removed so
             // that the link can take its name, which shows that the folder is checked again when
             // the cache is used, not just when it is set.
             ASSERT_EQ(qvDirCreate((root + "/cachedir").c_str()), 1);
             ASSERT_EQ(Run("CacheSetDir", "(Name){web}(Dir){" + root + "/cachedir}"), "1");
             ASSERT_EQ(rmdir((root + "/cachedir").c_str()), 0);
         },
         [&] {
             EXPECT_EQ(Run("CacheAdd",
                           "(Name){web}(URL){http://x/secret.txt}(Copy){" + root + "/page.html}"),
                       "");
             EXPECT_EQ(Run("CacheGetInfo", "(Name){web}(URL){http://x/secret.txt}"), "");
             EXPECT_EQ(Run("CacheSetDir", "(Name){web}(Dir){" + root + "/cachedir}"), "0");
         }},
    };
    // The cache has to be started before the cache route's setup can register a folder in it.
    ASSERT_EQ(qvCacheInit(), 1);
    for (const Route& r : routes) {
        SCOPED_TRACE(std::string(r.what) + " through " + r.link);
        if (r.setup)
            r.setup();
        // A folder link leads to the outside folder, a file link to the
        // file of its name there.
        const std::string link = root + "/" + r.link;
        const size_t slash = r.link.rfind('/');
        // "linkdir" has no slash and points to the outside folder itself; "cookie/victim.cookie"
        // is cut at the slash and points to victim.cookie in that folder.
        const std::string target =
            slash == std::string::npos ? outside : outside + r.link.substr(slash);
        // A file link needs a real folder to stand in. The route before it used "cookie" as a
        // link, which has been removed by now.
        if (slash != std::string::npos) {
            ASSERT_EQ(qvDirCreate((root + "/" + r.link.substr(0, slash)).c_str()), 1);
        }
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        r.use();
        // unlink removes the link and not its target, which frees the name for the next route;
        // "linkdir" is used by several. It would also fail if a route had deleted or replaced the
        // link.
        ASSERT_EQ(unlink(link.c_str()), 0);
        EXPECT_EQ(Snapshot(outside), before);
    }
    // The folders the engine and the hosts name for themselves, the same way.
    for (const char* name : {"Log", "update", "cookie", "ATXLog", "NPPLog"}) {
        const std::string link = root + "/" + name;
        std::error_code ec;
        // Routes above may have left a real folder under one of these names, and symlink needs the
        // name to be free. With an error code passed in, remove_all does not throw, and a missing
        // folder is no error.
        std::filesystem::remove_all(link, ec);
        ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
        char path[1024];
        EXPECT_EQ(qvSandboxGetSub(name, path, sizeof(path), 1), 0) << name;
        ASSERT_EQ(unlink(link.c_str()), 0);
    }
    // A link that stays inside the sandbox is a sub-folder like any other.
    ASSERT_EQ(qvDirCreate((root + "/real").c_str()), 1);
    Put(root + "/real/x", "x");
    ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/alias").c_str()), 0);
    // The answer keeps the name of the link and does not show the folder it leads to.
    EXPECT_EQ(Run("PathGet", "(Type){alias}(Create){0}"), root + "/alias");
    Run("FileClean", "(Type){alias}");
    EXPECT_FALSE(Exists(root + "/real/x"));
}

TEST_F(QVModuleUtilTest, UrlCacheThroughTheCommands)
{
    ASSERT_EQ(qvCacheInit(), 1);
    const std::string dir = root + "/cache";
    ASSERT_EQ(qvDirCreate(dir.c_str()), 1);
    Put(root + "/page.html", "abc");
    // A folder outside is refused as the cache's folder, and the name "web" can still be set
    // afterwards.
    EXPECT_EQ(Run("CacheSetDir", "(Name){web}(Dir){" + outside + "}"), "0");
    EXPECT_EQ(Run("CacheSetDir", "(Name){web}(Dir){" + dir + "}"), "1");
    const std::string added =
        Run("CacheAdd", "(Name){web}(URL){http://x/p&A1&B}(Copy){" + root + "/page.html}");
    ASSERT_EQ(added.rfind("(Local){" + dir + "/", 0), 0u) << added;
    // "(Exist){0}" is exactly ten characters, so this reads the end of the answer without knowing
    // the local file name in the middle. The 0 belongs to a URL added for the first time.
    EXPECT_EQ(added.substr(added.size() - 10), "(Exist){0}");
    const std::string info = Run("CacheGetInfo", "(Name){web}(URL){http://x/p&A1&B}");
    EXPECT_EQ(info.rfind("(URL){http://x/p&A1&B}(Path){" + dir + "/", 0), 0u) << info;
    EXPECT_NE(info.find("(Size){3}(Time){"), std::string::npos) << info;
    EXPECT_NE(info.find("(Hash){ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=}"), std::string::npos);
    // CacheDelete answers with an empty text, so the CacheGetInfo after it has to show that the
    // entry is gone.
    EXPECT_EQ(Run("CacheDelete", "(Name){web}(URL){http://x/p&A1&B}"), "");
    EXPECT_EQ(Run("CacheGetInfo", "(Name){web}(URL){http://x/p&A1&B}"), "");
    // A cache name that was not set up gives the same empty answer as an unknown URL.
    EXPECT_EQ(Run("CacheGetInfo", "(Name){none}(URL){http://x/p&A1&B}"), "");
}

TEST_F(QVModuleUtilTest, CookiesKeepLongValuesAndExpire)
{
    // 4000 bytes, half of them escaped: the file holds about 6000.
    std::string value;
    // One byte is added a round, 2000 in all. The 1000 closing braces take two characters each
    // when escaped, so the escaped text has 3000.
    for (int i = 0; i < 2000; i++)
        value += (i % 2) ? "x" : "}";
    std::string escaped;
    for (char c : value)
        escaped += c == '}' ? "&F" : std::string(1, c);
    const std::string set = "(Name){long}(Value){" + escaped + "}(Expire){2999-01-01,00:00:00}";
    EXPECT_EQ(Run("CookieSet", set), "1");
    EXPECT_EQ(Run("CookieGet", "(Name){long}"), "(Value){" + escaped + "}");
    const std::string file = root + "/cookie/long.cookie";
    EXPECT_TRUE(Exists(file));
    // The longest value CookieSet takes, every byte escaped, reads back.
    std::string full;
    // 4095 times "&A" is 8190 characters in the command but 4095 bytes when decoded. The limit
    // counts decoded bytes: this value is taken, while 4096 plain characters are refused below.
    for (int i = 0; i < 4095; i++)
        full += "&A";
    EXPECT_EQ(Run("CookieSet", "(Name){full}(Value){" + full + "}(Expire){2999-01-01,00:00:00}"),
              "1");
    EXPECT_EQ(Run("CookieGet", "(Name){full}"), "(Value){" + full + "}");
    EXPECT_EQ(
        Run("CookieSet",
            "(Name){big}(Value){" + std::string(4096, 'v') + "}(Expire){2999-01-01,00:00:00}"),
        "0");

    // CookieSet takes a date in the past and writes the file. It is the read that notices the
    // expiry, answers empty and deletes the file.
    EXPECT_EQ(Run("CookieSet", "(Name){old}(Value){v}(Expire){2000-01-01,00:00:00}"), "1");
    EXPECT_TRUE(Exists(root + "/cookie/old.cookie"));
    EXPECT_EQ(Run("CookieGet", "(Name){old}"), "");
    EXPECT_FALSE(Exists(root + "/cookie/old.cookie"));

    // Bad names and expiry texts are refused; nothing is written outside.
    for (const char* bad : {"(Name){../x}(Value){v}(Expire){2999-01-01,00:00:00}",
                            "(Name){..}(Value){v}(Expire){2999-01-01,00:00:00}",
                            "(Name){a/b}(Value){v}(Expire){2999-01-01,00:00:00}",
                            "(Name){e}(Value){v}(Expire){2999-01-01,00:00:0&F}",
                            "(Name){e}(Value){v}(Expire){tomorrow}",
                            "(Name){e}(Value){v}(Expire){}", "(Name){e}(Value){v}"})
        EXPECT_EQ(Run("CookieSet", bad), "0") << bad;
    // The name "../x" would have led from the cookie folder up to this path in the root.
    EXPECT_FALSE(Exists(root + "/x.cookie"));
    EXPECT_EQ(Run("CookieGet", "(Name){../long}"), "");

    // A damaged file is deleted on read.
    Put(root + "/cookie/bad.cookie", "(Value){v}");
    EXPECT_EQ(Run("CookieGet", "(Name){bad}"), "");
    EXPECT_FALSE(Exists(root + "/cookie/bad.cookie"));
    EXPECT_EQ(Run("CookieDelete", "(Name){long}"), "");
    EXPECT_FALSE(Exists(file));
}

TEST(QVModImage, FitInsideTheBox)
{
    struct Case {
        // The picture's own size, then the box, where 0 leaves a side free. 640 x 480 into 300 x
        // 200 is bound by the height: 640 * 200 / 480 is 266, rounded down. Into width 1 the
        // height would be 0.75 and is raised to 1. A side that is too long is refused whether it
        // is given, as 16385, or worked out: 100 x 10 at height 2000 would be 20000 wide.
        uint32_t w, h, W, H;
        bool ok;
        uint32_t outW, outH;
    } cases[] = {
        {640, 480, 320, 320, true, 320, 240}, {640, 480, 300, 200, true, 266, 200},
        {640, 480, 0, 0, true, 640, 480},     {640, 480, 320, 0, true, 320, 240},
        {640, 480, 0, 120, true, 160, 120},   {640, 480, 1, 0, true, 1, 1},
        {0, 480, 320, 240, false, 0, 0},      {640, 0, 320, 240, false, 0, 0},
        {640, 480, 16385, 0, false, 0, 0},    {100, 10, 0, 2000, false, 0, 0},
        {480, 640, 320, 320, true, 240, 320},
    };
    for (const Case& c : cases) {
        uint32_t w = 0, h = 0;
        EXPECT_EQ(qvModImageFit(c.w, c.h, c.W, c.H, &w, &h), c.ok) << c.w << "x" << c.h;
        // The results are compared just for the sizes that fit; a refused one promises nothing
        // about them.
        if (c.ok) {
            EXPECT_EQ(w, c.outW) << c.w << "x" << c.h << " into " << c.W << "x" << c.H;
            EXPECT_EQ(h, c.outH) << c.w << "x" << c.h << " into " << c.W << "x" << c.H;
        }
    }
}

// Four quadrants, top-down RGB: red, green / blue, white.
qvimgtest::Bytes Quadrants(uint32_t w, uint32_t h)
{
    qvimgtest::Bytes rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            // With an odd size the middle column or row belongs to the right or bottom half: at
            // width 33 the left half has 16 columns and the right 17.
            const bool right = x >= w / 2, bottom = y >= h / 2;
            // Red is set at top left and bottom right, green in the whole right half and blue in
            // the whole bottom half, which makes the bottom right white. A flip or a swap of red
            // and blue therefore changes the quadrants.
            p[0] = (!bottom && !right) || (bottom && right) ? 255 : 0;
            p[1] = (!bottom && right) || (bottom && right) ? 255 : 0;
            p[2] = bottom ? 255 : 0;
        }
    return rgb;
}

// The quadrants as a BMP file of 24 or 32 bits (bottom-up B, G, R).
qvimgtest::Bytes QuadrantBmp(uint32_t w, uint32_t h, uint16_t bits)
{
    const qvimgtest::Bytes rgb = Quadrants(w, h);
    // BMP rows are filled up to a multiple of 4 bytes. 66 pixels of 24 bits are 198 bytes, and
    // (1584 + 31) / 32 * 4 makes 200 of them.
    const uint32_t stride = (w * bits + 31) / 32 * 4;
    // Starting from zeros sets the filling bytes, and the fourth byte of a 32-bit pixel, which the
    // loop below does not write.
    qvimgtest::Bytes px(size_t(stride) * h, 0);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // The first row in the file is the lowest of the picture, so row y is taken from row h
            // - 1 - y.
            const uint8_t* s = &rgb[(size_t(h - 1 - y) * w + x) * 3];
            uint8_t* d = &px[size_t(y) * stride + x * (bits / 8)];
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    return qvimgtest::Bmp(int32_t(w), int32_t(h), bits, px);
}

// The quadrants as an RGB PNG, or a palette PNG of four entries.
qvimgtest::Bytes QuadrantPng(uint32_t w, uint32_t h, bool palette)
{
    const qvimgtest::Bytes rgb = Quadrants(w, h);
    // The order of the entries has to match the index worked out below: 0 red, 1 green, 2 blue, 3
    // white. The bottom half adds 2 and the right half 1, so bottom right is 2 + 1 = 3.
    const qvimgtest::Bytes colours = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    std::vector<qvimgtest::Bytes> rows;
    for (uint32_t y = 0; y < h; y++) {
        if (!palette) {
            rows.emplace_back(rgb.begin() + size_t(y) * w * 3, rgb.begin() + size_t(y + 1) * w * 3);
            continue;
        }
        qvimgtest::Bytes row(w);
        for (uint32_t x = 0; x < w; x++)
            row[x] = uint8_t((y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0));
        rows.push_back(row);
    }
    return palette ? qvimgtest::Png(w, h, 8, PNG_COLOR_TYPE_PALETTE, rows, colours)
                   : qvimgtest::Png(w, h, 8, PNG_COLOR_TYPE_RGB, rows);
}

// Checks the quadrant colours at the centre of each quadrant (JPEG loses
// a little).
void ExpectQuadrants(const std::string& path, uint32_t w, uint32_t h)
{
    std::vector<uint8_t> rgb;
    uint32_t gotW = 0, gotH = 0;
    ASSERT_EQ(qvModImageLoadRGB(path.c_str(), rgb, &gotW, &gotH), 1) << path;
    // The size is asserted and not just expected, because the index below relies on the buffer
    // having w * h pixels.
    ASSERT_EQ(gotW, w) << path;
    ASSERT_EQ(gotH, h) << path;
    const qvimgtest::Bytes want = Quadrants(w, h);
    // For 320 x 240 the four points are at x 80 and 240 and y 60 and 180, far from the edges where
    // JPEG mixes neighbouring colours.
    for (uint32_t qy : {h / 4, h * 3 / 4})
        for (uint32_t qx : {w / 4, w * 3 / 4})
            for (int c = 0; c < 3; c++) {
                const size_t i = (size_t(qy) * w + qx) * 3 + c;
                // A tolerance of 12 allows for JPEG's losses, while a wrong quadrant or channel is
                // off by about 255.
                EXPECT_NEAR(rgb[i], want[i], 12) << path << " at " << qx << "," << qy << " c" << c;
            }
}

TEST_F(QVModuleUtilTest, ImageConvertKeepsThePictureUprightAndItsColours)
{
    struct Source {
        const char* name;
        qvimgtest::Bytes file;
        uint32_t w, h;
    };
    // The sizes are picked for their edges: 66 pixels of 24 bits need filled-up BMP rows, and 642
    // and 66 halve to the odd widths 321 and 33.
    const std::vector<Source> sources = {
        {"rgb.png", QuadrantPng(640, 480, false), 640, 480},
        {"pal.png", QuadrantPng(64, 48, true), 64, 48},
        {"b24.bmp", QuadrantBmp(66, 48, 24), 66, 48},
        {"b32.bmp", QuadrantBmp(64, 48, 32), 64, 48},
        {"wide.jpg", qvimgtest::Jpeg(642, 48, 3, Quadrants(642, 48)), 642, 48},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const std::string in = root + "/" + s.name;
        qvimgtest::Write(in, s.file);
        for (const char* ext : {"jpg", "png", "bmp"}) {
            const std::string out = root + "/out." + ext;
            // The output names are used again for every source. Sources that follow each other
            // have different sizes, so a file left over from the one before would fail the size
            // check.
            const uint32_t ow = s.w / 2, oh = s.h / 2;
            ASSERT_EQ(Run("ImageConvert",
                          "(In){" + in + "}(Out){" + out + "}(Width){" + std::to_string(ow) +
                              "}(Height){" + std::to_string(oh) + "}"),
                      "1")
                << ext;
            ExpectQuadrants(out, ow, oh);
        }
    }
    const std::string png = root + "/rgb.png";
    // The extension counts in any case, and the picture keeps its proportions inside the box: 266
    // x 200, as in the fit test.
    EXPECT_EQ(Run("ImageConvert",
                  "(In){" + png + "}(Out){" + root + "/fit.JPG}(Width){300}(Height){200}"),
              "1");
    ExpectQuadrants(root + "/fit.JPG", 266, 200);
    EXPECT_EQ(
        Run("ImageConvert", "(In){" + png + "}(Out){" + root + "/one.bmp}(Width){1}(Height){0}"),
        "1");
    std::vector<uint8_t> rgb;
    uint32_t w = 0, h = 0;
    EXPECT_EQ(qvModImageLoadRGB((root + "/one.bmp").c_str(), rgb, &w, &h), 1);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(h, 1u);
    // Same kind and no size: a copy of the file.
    EXPECT_EQ(
        Run("ImageConvert", "(In){" + png + "}(Out){" + root + "/copy.png}(Width){0}(Height){0}"),
        "1");
    // The bytes are compared and not the pixels, since decoding and writing again could give a
    // different file with the same picture.
    EXPECT_EQ(qvimgtest::Read(root + "/copy.png"), qvimgtest::Read(png));
    // Refused in turn: an unknown output kind, a side that is too long, a missing Height, a size
    // that is no number and an input file that does not exist.
    for (const std::string& bad : {
             "(In){" + png + "}(Out){" + root + "/o.gif}(Width){0}(Height){0}",
             "(In){" + png + "}(Out){" + root + "/o.jpg}(Width){20000}(Height){0}",
             "(In){" + png + "}(Out){" + root + "/o.jpg}(Width){10}",
             "(In){" + png + "}(Out){" + root + "/o.jpg}(Width){x}(Height){1}",
             "(In){" + root + "/missing.png}(Out){" + root + "/o.jpg}(Width){1}(Height){1}",
         })
        EXPECT_EQ(Run("ImageConvert", bad), "0") << bad;
}

// A media-file module stand-in: keeps the open's name, option and flag,
// answers the information block as set, records control codes and their
// values, and lets the test post events to the opener's sink.
class FakeAvi final : public IQVExt {
public:
    // As AviGetInfo reads it, entries 1 to 4 are the audio's frame total, code, mode and channels,
    // and 5 to 9 the video's frame total, code, mode, rate and rotation.
    uint32_t info[10] = {};
    std::vector<std::string> opens, options;
    std::vector<uint32_t> flags, closes, codes;
    std::vector<double> seeks;
    std::vector<uint32_t> pauses;
    // Sink and id come from the latest OnOpen, so a test has to play a file before it calls Event.
    // OnClose leaves them as they are.
    IQVExtProc* sink = nullptr;
    uint32_t id = 0;

    // The fake is a member of the fixture, so a release by the module must not delete it.
    void Release() override { }
    void Link(IQVExt*, uint32_t) override { }
    int OnInitialize(IQVSys*, IQVExtProc*, uint32_t) override { return 1; }
    void OnClean() override { }
    int OnOpen(void** instance, const char* name, const char* option, uint32_t flag,
               uint32_t handle, IQVExtProc* proc) override
    {
        opens.push_back(name);
        options.push_back(option);
        flags.push_back(flag);
        sink = proc;
        id = handle;
        *instance = this;
        return 1;
    }
    void OnClose(void*, uint32_t flag) override { closes.push_back(flag); }
    int OnWrite(void*, uint32_t, void*, uint32_t*, uint32_t) override { return 0; }
    int OnRead(void*, uint32_t, void*, uint32_t*, uint32_t) override { return 0; }
    int OnCtrl(void*, uint32_t code, void* in, uint32_t size, void*, uint32_t*) override
    {
        codes.push_back(code);
        // For code 0 the block is copied into the buffer passed as input, so the caller's own
        // array is filled. Codes 3 and 4 are accepted with a value of 4 and 8 bytes; another size
        // or code answers 0.
        if (code == 0 && size == sizeof(info))
            memcpy(in, info, sizeof(info));
        else if (code == 3 && size == 4)
            pauses.push_back(*static_cast<uint32_t*>(in));
        else if (code == 4 && size == 8)
            seeks.push_back(*static_cast<double*>(in));
        else
            return 0;
        return 1;
    }
    void Event(uint32_t sub, uint32_t type, uint32_t value)
    {
        // The event carries the id that OnOpen was given, from which the module can tell the
        // playback.
        sink->OnExtEvent(id, sub, type, value);
    }
};

class QVModuleAviTest : public QVModuleTest {
protected:
    FakeAvi avi;
    std::string root;

    void SetUp() override
    {
        QVModuleTest::SetUp();
        // The media-file module is replaced by the fake, and the other extensions are the real
        // ones.
        module.newExt = [this](uint32_t n) -> IQVExt* {
            return n == QV_EXT_Avi ? &avi : qvExtNew(n);
        };
        module.recordEvents = true;
        StartClient();
        root = Root();
    }
    std::string Run(const char* command, const std::string& data)
    {
        CQVStrBuf result("stale");
        EXPECT_EQ(module.UtilCmd(command, data.c_str(), result), 1) << command;
        return result.Str();
    }
    // The page events served so far.
    std::vector<std::string> Events()
    {
        // The log is emptied first, so a call returns the events served by this call and no older
        // ones.
        calls.Clear();
        module.ServeAll();
        std::vector<std::string> out;
        for (const std::string& line : calls.Lines())
            if (line.rfind("Host.EventExtRequest", 0) == 0)
                out.push_back(line);
        return out;
    }
};

TEST_F(QVModuleAviTest, PlayOpensOnePlaybackAFileWithTheWindowElements)
{
    const std::string file = root + "/clip.MP4";
    // Refused here are a kind of file that is not played, a path outside the sandbox and a file
    // named "mp4" that has no extension.
    EXPECT_EQ(Run("AviPlay", "(File){" + root + "/clip.mkv}"), "0");
    EXPECT_EQ(Run("AviPlay", "(File){/tmp/clip.mp4}"), "0");
    EXPECT_EQ(Run("AviPlay", "(File){" + root + "/mp4}"), "0");
    EXPECT_EQ(Run("AviPlay", "(File){" + file + "}(Wnd){(Handle){7}(SizeX){320}(SizeY){240}}"),
              "1");
    // One open for four commands: the refused ones did not reach the media-file module.
    ASSERT_EQ(avi.opens.size(), 1u);
    EXPECT_EQ(avi.opens[0], file);
    EXPECT_EQ(avi.flags[0], 3u);
    EXPECT_EQ(avi.options[0],
              "(Option){(Direct){16}(Audio){}(Video){}(Wnd){(Handle){7}(SizeX){320}(SizeY){240}}}");
    // A second AviPlay of the file is refused (names compare in any case).
    EXPECT_EQ(Run("AviPlay", "(File){" + root + "/CLIP.mp4}"), "0");
    EXPECT_EQ(avi.opens.size(), 1u);
    // Information is given for files that are playing; this one is not, so the answer is empty.
    EXPECT_EQ(Run("AviGetInfo", "(File){" + root + "/other.mp4}"), "");
    const uint32_t info[10] = {0, 11, 2, 0, 1, 250, 3, 1, 40, 90};
    memcpy(avi.info, info, sizeof(info));
    EXPECT_EQ(Run("AviGetInfo", "(File){" + file + "}"),
              "(VideoFrmTotal){250}(VideoCode){3}(VideoMode){1}(VideoRate){40}"
              "(VideoImgRotate){90}(AudioFrmTotal){11}(AudioCode){2}(AudioMode){0}"
              "(AudioChannel){1}");
    EXPECT_EQ(Run("AviPause", "(File){" + file + "}(Flag){1}"), "1");
    // A missing Flag counts as 0, as the second recorded value shows.
    EXPECT_EQ(Run("AviPause", "(File){" + file + "}"), "1");
    EXPECT_EQ(avi.pauses, (std::vector<uint32_t>{1, 0}));
    // The position is divided by the frame total: 125 / 250 is 0.5. 999 lies past the end and is
    // held at 1.0.
    EXPECT_EQ(Run("AviSeek", "(File){" + file + "}(Position){125}"), "1");
    EXPECT_EQ(Run("AviSeek", "(File){" + file + "}(Position){999}"), "1");
    EXPECT_EQ(avi.seeks, (std::vector<double>{0.5, 1.0}));
    EXPECT_EQ(Run("AviPause", "(File){" + root + "/other.mp4}"), "0");
    EXPECT_EQ(Run("AviStop", "(File){" + file + "}"), "1");
    // The first AviStop has closed the playback, so the second finds none. The file can then be
    // played again, this time without a window, which leaves the Wnd element empty.
    EXPECT_EQ(Run("AviStop", "(File){" + file + "}"), "0");
    EXPECT_EQ(avi.closes, (std::vector<uint32_t>{3}));
    EXPECT_EQ(Run("AviPlay", "(File){" + file + "}"), "1");
    EXPECT_EQ(avi.options[1], "(Option){(Direct){16}(Audio){}(Video){}(Wnd){}}");
}

TEST_F(QVModuleAviTest, PageEventsCountInTheUnitsOfTheProgress)
{
    struct Case {
        // The last number, sub, is the stream whose progress the page gets: 2 for video and 1 for
        // audio. "v.avi" has both, and its total comes from the video. For "a.mp4" 441 frames of
        // 1024 samples make 441 * 1024 / 441 = 1024 units, while the total of "p.avi", whose audio
        // code is 0, stays 500.
        const char* name;
        uint32_t info[10];
        uint32_t total, rate, sub;
    } cases[] = {
        // Video: its frame total and 1000 / interval frames a second.
        {"v.avi", {0, 40, 0, 0, 1, 100, 3, 0, 40, 0}, 100, 25, 2},
        // A video interval of 0 reports 25 frames a second.
        {"z.avi", {0, 0, 0, 0, 0, 100, 3, 0, 0, 0}, 100, 25, 2},
        // AAC audio only: 1024-sample frames in 441-sample units.
        {"a.mp4", {0, 441, 2, 0, 1, 0, 0, 0, 0, 0}, 1024, 25, 1},
        {"p.avi", {0, 500, 0, 0, 1, 0, 0, 0, 0, 0}, 500, 25, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = root + "/" + c.name;
        memcpy(avi.info, c.info, sizeof(c.info));
        ASSERT_EQ(Run("AviPlay", "(File){" + file + "}"), "1");
        // Five events go in and three come out: Opened becomes 1, Data of the counted stream 2 and
        // End 3. The other stream's Data and the Service event do not show up.
        avi.Event(3, QV_EXT_EV_Opened, 0);
        avi.Event(c.sub, QV_EXT_EV_Data, 7);
        avi.Event(3 - c.sub, QV_EXT_EV_Data, 9); // the other stream: not reported
        avi.Event(c.sub, QV_EXT_EV_Service, 0);
        avi.Event(c.sub, QV_EXT_EV_End, c.total);
        const std::string head = "Host.EventExtRequest(,33,(File){" + file + "}(Event){";
        const std::string tail = "}(FrmTotal){" + std::to_string(c.total) + "}(FrmRate){" +
            std::to_string(c.rate) + "},0,)";
        EXPECT_EQ(Events(),
                  (std::vector<std::string>{
                      head + "1}(FrmCur){0" + tail,
                      head + "2}(FrmCur){7" + tail,
                      head + "3}(FrmCur){" + std::to_string(c.total) + tail,
                  }));
        // Seeking divides by the same total.
        avi.seeks.clear();
        ASSERT_EQ(
            Run("AviSeek", "(File){" + file + "}(Position){" + std::to_string(c.total / 4) + "}"),
            "1");
        ASSERT_EQ(avi.seeks.size(), 1u);
        // A quarter of the total is asked for: 256 / 1024 for "a.mp4" gives 0.25. Dividing by its
        // 441 file frames would give another value.
        EXPECT_DOUBLE_EQ(avi.seeks[0], double(c.total / 4) / c.total);
        ASSERT_EQ(Run("AviStop", "(File){" + file + "}"), "1");
    }
    // Events of a stopped playback reach nobody.
    avi.Event(2, QV_EXT_EV_Data, 1);
    // The fake still has the sink and id of the closed playback, so the event does reach the
    // module, which has to drop it.
    EXPECT_TRUE(Events().empty());
}

TEST_F(QVModuleAviTest, HttpSharesRefuseFoldersOutsidePathsAndPublicAddresses)
{
    const std::string file = root + "/share.bin";
    Put(file, "data");
    // The root exists and lies inside the sandbox; it is refused because a share has to be a file.
    EXPECT_EQ(Run("HttpAdd", "(URL){a/b}(Local){" + root + "}"), "0");
    EXPECT_EQ(Run("HttpAdd", "(URL){a/b}(Local){/etc/passwd}"), "0");
    EXPECT_EQ(Run("HttpAdd", "(URL){" + std::string(256, 'u') + "}(Local){" + file + "}"), "0");
    EXPECT_EQ(Run("HttpConfig", "(Addr){0:0:0:8.8.8.8:80:0}"), "0");
    // None of the adds above was accepted, so there is no share to delete.
    EXPECT_EQ(Run("HttpDelete", "(URL){a/b}"), "0");
}

// The dialog commands on a system object whose dialogs the scripted
// provider answers.
class QVModDialogTest : public ::testing::Test {
protected:
    CQVSysCommon sys;
    // The parser belongs to the fixture and is handed to the command in SetUp; TearDown deletes
    // it.
    IQVOMLParser* parser = qvOMLNew();
    CQVModCommand command;
    std::string root = Root();

    void SetUp() override
    {
        qvOsGuiDialogSetProvider(QVOsDialogProvider::Scripted);
        // Reading the recorded requests also empties the list, so every test starts its count at
        // zero.
        qvOsGuiDialogRequests();
        command.Set(&sys, 0, parser, 0);
    }
    void TearDown() override
    {
        // The provider is set for the whole process, so it is put back for the tests that follow.
        qvOsGuiDialogSetProvider(QVOsDialogProvider::Auto);
        parser->Delete();
    }
    std::string Run(uint32_t index, const std::string& data)
    {
        CQVStrBuf result("stale");
        EXPECT_EQ(command.Run(index, data.c_str(), result), 1);
        return result.Str();
    }
};

TEST_F(QVModDialogTest, DialogsReturnEscapedPathsAndCancelEmpty)
{
    qvOsGuiDialogScript(true, "/home/u/a(1).png");
    // The page gets the path and the bare name, both escaped, and the path may lie outside the
    // sandbox because the user chose it.
    EXPECT_EQ(Run(QV_UTIL_DlgFile, "(Open){1}(File){/x/y.png}(Filter){Png|*.png}"),
              "(Path){/home/u/a&A1&B.png}(File){a&A1&B.png}");
    qvOsGuiDialogScript(true, "/home/u/b.txt");
    EXPECT_EQ(Run(QV_UTIL_DlgFile, "(Open){0}"), "(Path){/home/u/b.txt}(File){b.txt}");
    qvOsGuiDialogScript(false, "");
    EXPECT_EQ(Run(QV_UTIL_DlgFile, "(Open){1}"), "");
    EXPECT_EQ(Run(QV_UTIL_DlgFile, "(File){x}"), ""); // Open is required
    qvOsGuiDialogScript(true, "/home/u/{dir}");
    EXPECT_EQ(Run(QV_UTIL_DlgDir, ""), "(Dir){/home/u/&Edir&F}");
    const std::vector<QVOsFileDlg> requests = qvOsGuiDialogRequests();
    // Five commands made four requests: the one without Open failed before a dialog was asked for.
    ASSERT_EQ(requests.size(), 4u);
    // Mode 0 asks for a file to open, 1 for a file to save and 2 for a folder. Of the page's
    // "/x/y.png" the dialog is offered just the name.
    EXPECT_EQ(requests[0].mode, 0u);
    EXPECT_EQ(requests[0].file, "y.png");
    EXPECT_EQ(requests[1].mode, 1u);
    EXPECT_EQ(requests[3].mode, 2u);
}

TEST_F(QVModDialogTest, FileCopyChoosesTheMissingSideInADialog)
{
    const std::string src = root + "/report.txt";
    Put(src, "abc");
    const std::string out = root + "-export";
    mkdir(out.c_str(), 0700);
    // Export: the user picks where the sandbox file goes.
    qvOsGuiDialogScript(true, out + "/saved.txt");
    // Dst is missing, so the user is asked for it with the source's name as the proposal. The
    // target may lie outside the sandbox because it comes from the dialog and not from the page.
    EXPECT_EQ(Run(QV_UTIL_FileCopy, "(Src){" + src + "}(Filter){Text|*.txt}"),
              "(Src){" + src + "}(Dst){" + out + "/saved.txt}(File){saved.txt}");
    EXPECT_TRUE(Exists(out + "/saved.txt"));
    std::vector<QVOsFileDlg> requests = qvOsGuiDialogRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].mode, 1u);
    EXPECT_EQ(requests[0].file, "report.txt");
    // Import into a sandbox folder: "/*" takes the chosen file's name.
    qvOsGuiDialogScript(true, out + "/saved.txt");
    EXPECT_EQ(Run(QV_UTIL_FileCopy, "(Dst){" + root + "/*}"),
              "(Src){" + out + "/saved.txt}(Dst){" + root + "/saved.txt}(File){saved.txt}");
    EXPECT_TRUE(Exists(root + "/saved.txt"));
    EXPECT_EQ(qvOsGuiDialogRequests().size(), 1u);
    // Cancelled: empty, nothing copied; a page-given side outside the
    // sandbox is refused before any dialog.
    qvOsGuiDialogScript(false, "");
    EXPECT_EQ(Run(QV_UTIL_FileCopy, "(Dst){" + root + "/other.txt}"), "");
    EXPECT_EQ(Run(QV_UTIL_FileCopy, "(Dst){" + out + "/*}"), "");
    // Two commands but one request: the cancelled copy asked the user, the copy into the outside
    // folder did not get that far.
    EXPECT_EQ(qvOsGuiDialogRequests().size(), 1u);
    EXPECT_FALSE(Exists(root + "/other.txt"));
}

} // namespace
