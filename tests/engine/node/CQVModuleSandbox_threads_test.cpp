// The sandbox's routes while a thread exchanges a folder under the root, or
// the root itself, with a link to a folder outside, again and again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "QVSandboxRoutes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exchanges a folder and a link (renameat2 RENAME_EXCHANGE) on its own
// thread until stopped, at most 1,000,000 times or for 20 s; leaves the
// folder at its own name.
class Exchanger {
public:
    Exchanger(std::string folder, std::string link)
        : m_folder(std::move(folder)), m_link(std::move(link))
    {
        m_thread = std::thread([this] {
            const auto until = Clock::now() + std::chrono::seconds(20);
            for (int n = 0; n < 1000000 && !m_stop && Clock::now() < until; ++n)
                if (renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, m_link.c_str(),
                              RENAME_EXCHANGE) == 0)
                    ++m_count;
        });
    }
    ~Exchanger() { Stop(); }
    // The exchanges made.
    long Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_count % 2 != 0 &&
            renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, m_link.c_str(), RENAME_EXCHANGE) == 0)
            ++m_count;
        return m_count;
    }

private:
    std::string m_folder, m_link;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_count{0};
    std::thread m_thread;
};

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
