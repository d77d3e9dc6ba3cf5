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

#include "../../support/media/QVTestFFmpeg.h"
#include "../media/QVImageFiles.h"
#include "CQVCache.h"
#include "CQVExtAudioAec.h"
#include "CQVExtHttp.h"
#include "CQVLog.h"
#include "CQVMediaFile.h"
#include "CQVModCommand.h"
#include "CQVSandbox.h"
#include "QVModuleFixture.h"

class QVSandboxRoutesTest : public QVModuleTest {
protected:
    std::string base;    // the default root
    std::string root;    // base + "/inner", the sandbox root
    std::string outside; // beside the default root
    CQVExtHttp* http = new CQVExtHttp();

    struct Route {
        const char* what;
        std::function<std::string()> use; // the page's result
        std::string refused;              // the result of a refusal
        bool silent = false;              // answers the same either way
        std::string file;                 // the page file it reads or writes
    };

    void SetUp() override
    {
        // The media-file routes bind FFmpeg again and again.
        ASSERT_GE(qvTestPinFFmpegDeps(), 0);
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
        ASSERT_EQ(http->OnInitialize(nullptr, nullptr, 32767), 1);
    }

    void TearDown() override
    {
        http->Release();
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
        Put(dir + "/docs/tone.pcm", std::string(4000, char(shade)));
        WriteClip(dir + "/docs/clip.avi", shade);
    }

    // A media file of one video frame whose bytes are all `shade`.
    static bool WriteClip(const std::string& path, uint8_t shade)
    {
        CQVMediaFile file;
        const qvimgtest::Bytes frame(16, shade);
        const bool ok = file.Open(path.c_str(), 1, 2) && file.VideoSet(1, 25, 16, 16) &&
            file.VideoWrite(frame.data(), uint32_t(frame.size()), 1);
        file.Clean(1);
        return ok;
    }

    // Records a page's media file of one frame: "1" or "0".
    static std::string Record(const std::string& path)
    {
        CQVMediaFile file;
        const qvimgtest::Bytes frame(16, 0x11);
        const bool ok = file.OpenPage(path.c_str(), 1, 2) && file.VideoSet(1, 25, 16, 16) &&
            file.VideoWrite(frame.data(), uint32_t(frame.size()), 1);
        file.Clean(1);
        struct stat st;
        return ok && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? "1" : "0";
    }

    // Plays a page's media file: its first video frame's bytes, "" when it
    // does not open.
    static std::string Play(const std::string& path)
    {
        CQVMediaFile file;
        uint8_t frame[64];
        uint32_t size = sizeof(frame), key = 0;
        if (!file.OpenPage(path.c_str(), 0, 0) || !file.VideoRead(frame, &size, &key))
            return "";
        return std::string(reinterpret_cast<const char*>(frame), size);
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
            {"CacheSetDir",
             [=, this] { return Run("CacheSetDir", "(Name){web}(Dir){" + root + "/cache}"); }, "0"},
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
            {"record", [=] { return Record(docs + "/rec.avi"); }, "0", false, docs + "/rec.avi"},
            {"play", [=] { return Play(docs + "/clip.avi"); }, "", false, docs + "/clip.avi"},
            {"HttpAdd Local",
             [=, this] {
                 // The server's file resource, as HttpAdd opens it.
                 void* res = nullptr;
                 const int ok = http->OnOpen(
                     &res, "pub.txt", ("(Option){(Type){1}(Local){" + docs + "/a.txt}}").c_str(), 0,
                     1, nullptr);
                 if (ok)
                     http->OnClose(res, 0);
                 return std::to_string(ok);
             },
             "0", false, docs + "/a.txt"},
            {"tone file",
             [=] {
                 return std::to_string(CQVExtAudioAec::SetTonePath((docs + "/tone.pcm").c_str()));
             },
             "0", false, docs + "/tone.pcm"},
            {"capture path",
             [docs] { return std::to_string(qvSandboxPathCheck((docs + "/shot.png").c_str())); },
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
