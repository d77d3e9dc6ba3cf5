// Every route by which a page reaches a file or folder under the sandbox
// root, on a started module whose root is <default root>/inner, and a folder
// outside the root laid out as the routes would find it there: for tests
// that lead the routes outside (the root or a folder moved under a link)
// and check that nothing outside was read, written, moved or deleted.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "QVModuleFixture.h"

class QVSandboxRoutesTest : public QVModuleTest {
protected:
    std::string base;    // the default root
    std::string root;    // base + "/inner", the sandbox root
    std::string outside; // beside the default root

    struct Route {
        const char* what;
        std::function<std::string()> use; // the page's result
        std::string refused;              // the result of a refusal
        bool silent = false;              // answers the same either way
    };

    void SetUp() override
    {
        QVModuleTest::SetUp();
        StartClient();
        ASSERT_EQ(qvCacheInit(), 1);
        char buf[1024];
        ASSERT_EQ(qvSandboxSetRoot(""), 1);
        ASSERT_EQ(qvSandboxGetRoot(buf, sizeof(buf)), 1);
        base = buf;
        root = base + "/inner";
        outside = base + "-outside";
        ASSERT_EQ(qvSandboxSetRoot(root.c_str()), 1);
        Lay(root, "inside", 0x11);
        Lay(outside, "outside", 0xEE);
        ASSERT_EQ(Run("CacheSetDir", "(Name){web}(Dir){" + root + "/cache}"), "1");
    }

    void TearDown() override
    {
        CQVLog::Instance().Close();
        qvSandboxSetRoot("");
        QVModuleTest::TearDown();
    }

    std::string Run(const char* command, const std::string& data)
    {
        CQVStrBuf result("stale");
        EXPECT_EQ(module.UtilCmd(command, data.c_str(), result), 1) << command;
        return result.Str();
    }

    static void Put(const std::string& path, const std::string& text)
    {
        qvimgtest::Write(path, qvimgtest::Bytes(text.begin(), text.end()));
    }

    // The files the routes use, each holding `text` (pictures: every byte
    // `shade`), and one named after the text.
    static void Lay(const std::string& dir, const std::string& text, uint8_t shade)
    {
        for (const char* sub :
             {"", "/docs", "/Tmp", "/cookie", "/Log", "/NPPLog", "/cache", "/stable"})
            mkdir((dir + sub).c_str(), 0700);
        for (const char* file : {"/docs/a.txt", "/docs/m.txt", "/Tmp/t.txt", "/stable/s.txt"})
            Put(dir + file, text);
        Put(dir + "/docs/" + text + "-only.txt", text);
        Put(dir + "/cookie/victim.cookie", "(Value){" + text + "}(Expire){2999-01-01,00:00:00}");
        qvimgtest::Write(dir + "/docs/pic.bmp",
                         qvimgtest::Bmp(4, 2, 24, qvimgtest::Bytes(24, shade)));
    }

    std::vector<Route> Routes()
    {
        const std::string docs = root + "/docs", stable = root + "/stable";
        const std::string expire = "(Expire){2999-01-01,00:00:00}";
        return {
            {"PathGet", [=, this] { return Run("PathGet", "(Type){docs}(Create){0}"); }, ""},
            {"PathGet Create", [=, this] { return Run("PathGet", "(Type){made}"); }, ""},
            {"FileList", [=, this] { return Run("FileList", "(Dir){" + docs + "}"); }, ""},
            {"FileInfo", [=, this] { return Run("FileInfo", "(Path){" + docs + "/a.txt}"); }, ""},
            {"FileClean Type", [=, this] { return Run("FileClean", "(Type){Tmp}"); }, "", true},
            {"FileClean Path", [=, this] { return Run("FileClean", "(Path){" + root + "/Tmp}"); },
             "", true},
            {"FileCopy Src",
             [=, this] {
                 return Run("FileCopy",
                            "(Src){" + docs + "/a.txt}(Dst){" + stable + "/copied.txt}");
             },
             ""},
            {"FileCopy Dst",
             [=, this] {
                 return Run("FileCopy", "(Src){" + stable + "/s.txt}(Dst){" + docs + "/a.txt}");
             },
             ""},
            {"FileMove Src",
             [=, this] {
                 const std::string r =
                     Run("FileMove", "(Src){" + docs + "/m.txt}(Dst){" + stable + "/m.txt}");
                 Run("FileMove", "(Src){" + stable + "/m.txt}(Dst){" + docs + "/m.txt}");
                 return r;
             },
             "0"},
            {"FileMove Dst",
             [=, this] {
                 const std::string r =
                     Run("FileMove", "(Src){" + stable + "/s.txt}(Dst){" + docs + "/s.txt}");
                 Run("FileMove", "(Src){" + docs + "/s.txt}(Dst){" + stable + "/s.txt}");
                 return r;
             },
             "0"},
            {"CookieSet",
             [=, this] { return Run("CookieSet", "(Name){victim}(Value){page}" + expire); }, "0"},
            {"CookieGet", [=, this] { return Run("CookieGet", "(Name){victim}"); }, ""},
            {"CookieDelete", [=, this] { return Run("CookieDelete", "(Name){victim}"); }, "", true},
            {"CacheAdd Copy",
             [=, this] {
                 return Run("CacheAdd",
                            "(Name){web}(URL){http://x/a.txt}(Copy){" + docs + "/a.txt}");
             },
             ""},
            {"CacheGetInfo",
             [=, this] { return Run("CacheGetInfo", "(Name){web}(URL){http://x/a.txt}"); }, ""},
            {"ImageConvert copy",
             [=, this] {
                 return Run("ImageConvert",
                            "(In){" + docs + "/pic.bmp}(Out){" + docs +
                                "/out.bmp}(Width){0}(Height){0}");
             },
             "0"},
            {"ImageConvert",
             [=, this] {
                 return Run("ImageConvert",
                            "(In){" + docs + "/pic.bmp}(Out){" + stable +
                                "/out.png}(Width){2}(Height){0}");
             },
             "0"},
            {"log",
             [] {
                 qvLogOpen(0xFFFF, nullptr, "qv", 0, 1);
                 qvLog(0, "a line");
                 CQVLog::Instance().Close();
                 return std::string();
             },
             "", true},
            {"host log",
             [] {
                 char folder[1024];
                 if (qvSandboxGetSub("NPPLog", folder, sizeof(folder), 1)) {
                     qvLogOpen(0xFFFF, folder, "npp", 0, 1);
                     qvLog(0, "a line");
                     CQVLog::Instance().Close();
                 }
                 return std::string();
             },
             "", true},
            {"capture path",
             [=, this] { return std::to_string(qvSandboxPathCheck((docs + "/shot.png").c_str())); },
             "0"},
        };
    }

    // Every file and folder below `dir`, with the files' content.
    static std::map<std::string, std::string> Tree(const std::string& dir)
    {
        std::map<std::string, std::string> tree;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string path = it->path().string();
            if (it->is_symlink())
                tree[path] = "<link>";
            else if (it->is_directory())
                tree[path] = "<folder>";
            else {
                const qvimgtest::Bytes bytes = qvimgtest::Read(path);
                tree[path] = std::string(bytes.begin(), bytes.end());
            }
        }
        return tree;
    }

    // What a page could only have from outside: the outside text in a file
    // or a result, a picture of the outside shade, the outside size.
    static bool FromOutside(const std::string& text)
    {
        return text.find("outside") != std::string::npos ||
            text.find(std::string(8, char(0xEE))) != std::string::npos ||
            text.find("(Size){7}") != std::string::npos;
    }

    // The files below the (real) root that hold something from outside.
    std::vector<std::string> OutsideBytesInside()
    {
        std::vector<std::string> found;
        for (const auto& [path, content] : Tree(root)) {
            std::vector<uint8_t> rgb;
            uint32_t w = 0, h = 0;
            const bool picture = path.size() > 4 && path.substr(path.size() - 4) == ".png" &&
                qvModImageLoadRGB(path.c_str(), rgb, &w, &h) && !rgb.empty() && rgb[0] == 0xEE;
            if (FromOutside(content) || picture)
                found.push_back(path);
        }
        return found;
    }
};
