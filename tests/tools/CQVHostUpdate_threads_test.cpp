// The Linux host's update checker: the checker's notices reach the host's
// own thread as message 0x0C01 with their text, the download runs only on
// the host's yes, and the downloaded installer is reported, never started.
// The update server is a loopback test server.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "CQVHostModule.h"
#include "CQVHostScript.h"
#include "QVTestHttpServer.h"
#include "QVTestUpdateSite.h"
#include "qvFile.h"
#include "qvSign.h"
#include "qvUtil.h"

namespace {

// An upper bound rather than a delay: PumpUntil comes back true as soon as its condition holds, so
// only a failing test waits the full 20 seconds.
constexpr uint32_t kUpdateWaitMs = 20000;

// One notice as the callback got it. The text is copied into a string, so it stays valid after the
// callback returns, and the thread id is taken inside the callback, so a test can compare it with
// its own.
struct UpdateSeen {
    uintptr_t step;
    uintptr_t flag;
    std::string text;
    std::thread::id thread;
};

class QVHostUpdateTest : public ::testing::Test {
protected:
    // The server must run before the site is published on it. A failed ASSERT here makes gtest
    // skip the test body, so no test works with empty paths or an empty key.
    void SetUp() override
    {
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(site.Publish(server, "v1.42.0"));
        pub = site.pub;
        marker = site.marker;
        target = site.target;
    }

    QVTestHttpServer server;
    QVTestUpdateSite site;
    std::string pub, marker, target;
};

TEST_F(QVHostUpdateTest, OfferAndDownloadReachTheHostThreadAndNothingRuns)
{
    CQVHostModule host;
    std::vector<UpdateSeen> seen;
    // The vector has no lock: the callback is expected on the thread that pumps, which the thread
    // checks below confirm.
    host.callbacks.onUpdate = [&](uintptr_t step, uintptr_t flag, const char* text) {
        seen.push_back({step, flag, text, std::this_thread::get_id()});
    };
    ASSERT_EQ(host.Open(), 1);
    ASSERT_EQ(host.UpdateStart({server.Location("update/linux.txt")}, pub, 0), 1);
    // A second start while the first checker is still running is refused with 0.
    EXPECT_EQ(host.UpdateStart({server.Location("update/linux.txt")}, pub, 0), 0);
    ASSERT_TRUE(host.PumpUntil([&] { return seen.size() >= 1; }, kUpdateWaitMs));
    EXPECT_EQ(seen[0].step, 1u);
    EXPECT_EQ(seen[0].flag, 0u);
    EXPECT_EQ(seen[0].text, "v1.42.0");
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());

    // Without the host's yes nothing is downloaded.
    host.PumpUntil([] { return false; }, 300);
    EXPECT_EQ(seen.size(), 1u);
    // The condition above is never true, so the host pumped for the whole 300 ms and a download
    // begun without consent had time to show in this count.
    EXPECT_EQ(server.Count("dl/qv-setup.sh"), 0);

    ASSERT_EQ(host.UpdateNext(), 1);
    ASSERT_TRUE(host.PumpUntil([&] { return seen.size() >= 2; }, kUpdateWaitMs));
    EXPECT_EQ(seen[1].step, 2u);
    EXPECT_EQ(seen[1].flag, 0u);
    EXPECT_EQ(seen[1].text, target);
    EXPECT_EQ(seen[1].thread, std::this_thread::get_id());

    // Pumps on before closing, so that an installer started by mistake has time to leave its
    // marker.
    host.PumpUntil([] { return false; }, 300);
    host.Close();
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // 0111 masks the execute bits of owner, group and others; none may be set on the downloaded
    // file.
    EXPECT_EQ(st.st_mode & 0111, 0u);
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "the installer was run";
    EXPECT_EQ(host.UpdateNext(), 0);
}

TEST_F(QVHostUpdateTest, ScriptStartsTheCheckerAndPrintsItsNotices)
{
    CQVHostModule host;
    std::ostringstream out;
    CQVHostScript script(host, out);
    ASSERT_EQ(host.Open(), 1);
    // RunLine returns 1 because the line is well formed; the call's own result, 0 with no checker
    // started, is only printed.
    EXPECT_EQ(script.RunLine("UpdateNext"), 1);
    EXPECT_EQ(script.RunLine("Update " + server.Location("update/linux.txt") + " " + pub), 1);
    ASSERT_TRUE(host.PumpUntil(
        [&] { return out.str().find("OnUpdate step=1") != std::string::npos; }, kUpdateWaitMs));
    EXPECT_EQ(script.RunLine("UpdateNext"), 1);
    ASSERT_TRUE(host.PumpUntil(
        [&] { return out.str().find("OnUpdate step=2") != std::string::npos; }, kUpdateWaitMs));
    EXPECT_EQ(script.RunLine("UpdateStop"), 1);
    // UpdateStop prints no result line, so the text ends with the step 2 notice.
    EXPECT_EQ(out.str(),
              "UpdateNext = 0\n"
              "Update = 1\n"
              "OnUpdate step=1 flag=0 text=v1.42.0\n"
              "UpdateNext = 1\n"
              "OnUpdate step=2 flag=0 text=" +
                  target + "\n");
}

TEST_F(QVHostUpdateTest, AListSignedWithAnotherKeyOffersNothing)
{
    std::string otherPem, otherPub;
    ASSERT_TRUE(qvSignMakeKey(otherPem));
    ASSERT_TRUE(qvSignPublicText(otherPem, otherPub));
    CQVHostModule host;
    std::vector<UpdateSeen> seen;
    host.callbacks.onUpdate = [&](uintptr_t step, uintptr_t flag, const char* text) {
        seen.push_back({step, flag, text, std::this_thread::get_id()});
    };
    ASSERT_EQ(host.Open(), 1);
    // The start still succeeds with the wrong key; the refusal arrives later as a step 1 notice
    // with flag 1.
    ASSERT_EQ(host.UpdateStart({server.Location("update/linux.txt")}, otherPub, 0), 1);
    ASSERT_TRUE(host.PumpUntil([&] { return seen.size() >= 1; }, kUpdateWaitMs));
    EXPECT_EQ(seen[0].step, 1u);
    EXPECT_EQ(seen[0].flag, 1u);
    EXPECT_EQ(seen[0].text, "");
}

} // namespace
