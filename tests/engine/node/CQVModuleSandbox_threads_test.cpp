// The sandbox's routes while a thread exchanges a folder under the root, or
// the root itself, with a link to a folder outside, again and again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "QVFolderExchanger.h"
#include "QVSandboxRoutes.h"

namespace {

using Clock = std::chrono::steady_clock;

using Exchanger = QVFolderExchanger;

using QVModuleSandboxRace = QVSandboxRoutesTest;

TEST_F(QVModuleSandboxRace, FoldersExchangedForLinksLeadNowhereOutside)
{
    // Each folder under the root with the routes that go through it (the
    // fewer, the more tries in the time), and the root with every route.
    const std::vector<std::pair<std::string, std::vector<std::string>>> races = {
        {"/docs",
         {"FileList", "FileInfo", "FileCopy Src", "FileCopy Dst", "FileMove Src", "FileMove Dst",
          "CacheAdd Copy", "ImageConvert copy", "ImageConvert", "capture path", "record", "play",
          "HttpAdd Local", "tone file"}},
        {"/docs", {"record", "play"}},
        {"/stable", {"FileCopy Src", "FileCopy Dst", "FileMove Src", "FileMove Dst"}},
        {"/cookie", {"CookieSet", "CookieGet", "CookieDelete"}},
        {"/Log", {"log"}},
        {"/NPPLog", {"host log"}},
        {"/cache", {"CacheSetDir", "CacheAdd Copy", "CacheGetInfo"}},
        {"/Tmp", {"FileClean Type", "FileClean Path"}},
        {"", {}},
    };
    for (const auto& [sub, names] : races) {
        SCOPED_TRACE("exchanged: root" + sub);
        std::vector<Route> routes;
        for (const Route& r : Routes())
            if (names.empty() || std::find(names.begin(), names.end(), r.what) != names.end())
                routes.push_back(r);
        const std::string folder = root + sub, link = folder + ".swap";
        ASSERT_EQ(symlink((outside + sub).c_str(), link.c_str()), 0);
        const auto before = Tree(outside);
        std::vector<std::string> read;
        long exchanges = 0;
        {
            Exchanger exchanger(folder, link);
            const auto until = Clock::now() + std::chrono::seconds(2);
            for (int round = 0; round < 2000 && Clock::now() < until; ++round)
                for (const Route& r : routes) {
                    const std::string result = r.use();
                    if (FromOutside(result))
                        read.push_back(std::string(r.what) + ": " + result);
                }
            exchanges = exchanger.Stop();
        }
        ASSERT_EQ(unlink(link.c_str()), 0);
        EXPECT_GT(exchanges, 0);
        EXPECT_EQ(read, std::vector<std::string>());
        EXPECT_EQ(Tree(outside), before);
        EXPECT_EQ(OutsideBytesInside(), std::vector<std::string>());
    }
}

} // namespace
