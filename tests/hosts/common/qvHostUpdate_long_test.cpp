// The downloaded installer started only while it still matches its digest
// (checked again right before it starts, after a real download from a
// loopback server), with no command line; a file swapped in after that
// check never starts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "CQVUpdate.h"
#include "QVTestHttpServer.h"
#include "QVTestUpdateSite.h"
#include "QVTestWait.h"
#include "qvHostUpdate.h"

namespace {

class QVNoteUpdate : public CQVUpdate {
public:
    ~QVNoteUpdate() override { Clean(); }
    void Notify(uint32_t step, uint32_t flag, const char* text, const char*) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_step = step;
        m_flag = flag;
        m_text = text;
        m_changed.notify_all();
    }
    // Waits for the notice of a step; its text, "" on a failure notice.
    std::string Wait(uint32_t step)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_step == step; });
        return m_step == step && m_flag == 0 ? m_text : "";
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint32_t m_step = 0, m_flag = 1;
    std::string m_text;
};

TEST(HostUpdate, TheInstallerStartsOnlyWhileItMatchesItsDigest)
{
    QVTestHttpServer server;
    ASSERT_TRUE(server.Start());
    QVTestUpdateSite site;
    ASSERT_TRUE(site.Publish(server, "v9.0.0"));

    QVNoteUpdate update;
    const std::string location = server.Location("update/linux.txt");
    const char* locations[] = {location.c_str()};
    ASSERT_EQ(update.SetLocations(locations, 1), 1);
    ASSERT_EQ(update.SetPublicKey(site.pub.c_str()), 1);
    update.SetCheckDelay(0);
    ASSERT_EQ(update.Initialize(1), 1);
    update.RunStep(0);
    ASSERT_EQ(update.Wait(CQVUpdate::kStepCheck), "v9.0.0");
    update.RunStep(0);
    const std::string path = update.Wait(CQVUpdate::kStepDownload);
    ASSERT_FALSE(path.empty());
    const std::string& ran = site.marker;
    struct stat st;

    // Changed while it waited for the user: refused, nothing starts.
    std::ofstream(path, std::ios::app) << "echo more\n";
    EXPECT_FALSE(qvHostRunInstaller(update, path.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(stat(ran.c_str(), &st), 0);
    // As downloaded: it starts, with no command line.
    std::ofstream(path, std::ios::trunc) << site.installer;
    EXPECT_TRUE(qvHostRunInstaller(update, path.c_str()));
    EXPECT_TRUE(qvTestWaitUntil([&] { return stat(ran.c_str(), &st) == 0; }));
    EXPECT_FALSE(qvHostRunInstaller(update, ""));

    // Swapped for another program right after the check: the checked
    // installer starts, the other never does.
    ASSERT_EQ(unlink(ran.c_str()), 0);
    const std::string swappedRan = ran + "-swapped";
    const auto swap = [&] {
        const std::string other = path + ".other";
        std::ofstream(other, std::ios::trunc) << "#!/bin/sh\ntouch '" << swappedRan << "'\n";
        ASSERT_EQ(chmod(other.c_str(), 0700), 0);
        ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    };
    EXPECT_TRUE(qvHostRunInstaller(update, path.c_str(), swap));
    EXPECT_TRUE(qvTestWaitUntil([&] { return stat(ran.c_str(), &st) == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(stat(swappedRan.c_str(), &st), 0);
    update.RunStep(CQVUpdate::kStepEnd);
}

} // namespace
