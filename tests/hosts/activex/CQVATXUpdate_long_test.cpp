// The control's update prompt against a local update server (a list signed
// with a throw-away key that the settings file names, and an installer
// that records its start): Yes to both prompts starts the installer and a
// second control never prompts; No ends the check for good; an installer
// that does not match its digest, an empty digest and an unsigned list are
// refused and nothing starts; Chinese texts with the system language 2052;
// a control closed before the notice shows no box. Each case runs in a
// process of its own: a process starts at most one update checker, ever.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "CQVATXApp.h"
#include "CQVATXTool.h"
#include "CQVSandbox.h"
#include "CQVSetting.h"
#include "QVATXToolRig.h"
#include "QVTestHttpServer.h"
#include "QVTestUpdateSite.h"
#include "qvOsGuiDialog.h"

namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new QVATXEnv(true));

constexpr const char* kListPath = "update/linux.txt";
constexpr const char* kSetupPath = "dl/qv-setup.sh";

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class ATXUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(site.Publish(server, "v1.50.0"));
        // The settings file points the checker at the server and the key.
        char path[1024];
        ASSERT_EQ(qvDefSettingPath(path, sizeof path), 1);
        CQVSetting settings;
        ASSERT_TRUE(settings.Load(path));
        ASSERT_TRUE(settings.Set("UPDATE.Location", server.Location(kListPath).c_str()));
        ASSERT_TRUE(settings.Set("UPDATE.PubKey", site.pub.c_str()));
        ASSERT_TRUE(settings.Save());
        qvOsGuiDialogSetProvider(QVOsDialogProvider::Scripted);
        qvOsGuiMsgBoxRequests();
    }
    void TearDown() override { t.rig.Drop(); }

    // Serves the control's loop until n boxes were shown (kept), at most ms.
    bool WaitBoxes(size_t n, uint32_t ms = 15000)
    {
        return t.rig.Serve(ms, [&] {
            for (const QVOsMsgBox& b : qvOsGuiMsgBoxRequests())
                boxes.push_back(b);
            return boxes.size() >= n;
        });
    }
    // Serves until the checker has ended.
    bool WaitEnded(uint32_t ms = 15000)
    {
        return t.rig.Serve(ms, [&] { return !t.rig.ctrl->Page().Prompt().Running(); });
    }

    QVTestHttpServer server;
    QVTestUpdateSite site;
    QVATXToolRig t;
    std::vector<QVOsMsgBox> boxes;
};

TEST_F(ATXUpdate, YesToBothStartsTheInstallerAndASecondControlNeverPrompts)
{
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Yes);
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Yes);
    ASSERT_TRUE(t.Start("Type=0"));
    EXPECT_TRUE(t.rig.ctrl->Page().Prompt().Running());
    IOleObject* second = t.StartAnother("Type=0");
    ASSERT_NE(second, nullptr);
    CQVATXCtrl* other = static_cast<CQVATXCtrl*>(second);
    EXPECT_FALSE(other->Page().Prompt().Running()); // one checker per process
    ASSERT_TRUE(WaitBoxes(2));
    EXPECT_EQ(boxes[0].caption, "qvATX");
    EXPECT_EQ(boxes[0].text, "Quovanta client has a new version: v1.50.0, download and install ?");
    EXPECT_EQ(boxes[0].buttons, QVOsMsgButtons::YesNo);
    EXPECT_EQ(boxes[1].text, "Quovanta client is complete download, whether install it？");
    ASSERT_TRUE(WaitEnded());
    EXPECT_TRUE(t.rig.Serve(10000, [&] { return Exists(site.marker); }));
    // The first control is started again: still nothing.
    ASSERT_EQ(t.rig.Start(), 1);
    EXPECT_FALSE(t.rig.ctrl->Page().Prompt().Running());
    EXPECT_FALSE(other->Page().Prompt().Running());
    second->Close(OLECLOSE_NOSAVE);
    second->Release();
}

TEST_F(ATXUpdate, NoEndsTheCheckForGood)
{
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::No);
    ASSERT_TRUE(t.Start("Type=0"));
    ASSERT_TRUE(WaitBoxes(1));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(server.Count(kSetupPath), 0); // nothing downloaded
    ASSERT_EQ(t.rig.Start(), 1);
    EXPECT_FALSE(t.rig.ctrl->Page().Prompt().Running());
    t.rig.Serve(1500);
    EXPECT_TRUE(qvOsGuiMsgBoxRequests().empty());
    EXPECT_FALSE(Exists(site.marker));
}

TEST_F(ATXUpdate, RefusedInstallersAndListsStartNothing)
{
    // The installer served is not the one the digest names.
    server.Set(kSetupPath, QVTestHttpServer::Ok(site.installer + "# changed\n"));
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Yes);
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Yes);
    ASSERT_TRUE(t.Start("Type=0"));
    ASSERT_TRUE(WaitBoxes(1));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(server.Count(kSetupPath), 1);
    t.rig.Serve(500);
    EXPECT_TRUE(qvOsGuiMsgBoxRequests().empty()); // no second prompt
    EXPECT_FALSE(Exists(site.marker));
}

TEST_F(ATXUpdate, AnEmptyDigestIsRefused)
{
    ASSERT_TRUE(site.PublishList(server, "v1.50.0", ""));
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Yes);
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Yes);
    ASSERT_TRUE(t.Start("Type=0"));
    ASSERT_TRUE(WaitBoxes(1));
    ASSERT_TRUE(WaitEnded());
    t.rig.Serve(500);
    EXPECT_TRUE(qvOsGuiMsgBoxRequests().empty());
    EXPECT_FALSE(Exists(site.marker));
}

TEST_F(ATXUpdate, AnUnsignedListOffersNothing)
{
    ASSERT_TRUE(site.PublishList(server, "v1.50.0", site.digest, false));
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Yes);
    ASSERT_TRUE(t.Start("Type=0"));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(server.Count(std::string(kListPath) + ".sig"), 1);
    EXPECT_TRUE(qvOsGuiMsgBoxRequests().empty());
    EXPECT_EQ(server.Count(kSetupPath), 0);
}

TEST_F(ATXUpdate, ChineseTextsWithLanguage2052)
{
    setenv("LANG", "zh_CN.UTF-8", 1);
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Yes);
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::No);
    ASSERT_TRUE(t.Start("Type=0"));
    ASSERT_TRUE(WaitBoxes(2));
    EXPECT_EQ(boxes[0].text, "Quovanta客户端有新版本：v1.50.0，是否下载安装？");
    EXPECT_EQ(boxes[1].text, "Quovanta客户端下载完成，是否安装？");
    ASSERT_TRUE(WaitEnded());
    EXPECT_FALSE(Exists(site.marker));
    unsetenv("LANG");
}

TEST_F(ATXUpdate, AControlClosedBeforeTheNoticeShowsNoBox)
{
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Yes);
    ASSERT_TRUE(t.Start("Type=0"));
    ASSERT_TRUE(t.rig.ctrl->Page().Prompt().Running());
    t.rig.object->Close(OLECLOSE_NOSAVE); // within the checker's first second
    EXPECT_FALSE(t.rig.ctrl->Page().Prompt().Running());
    t.rig.Serve(2000);
    EXPECT_TRUE(qvOsGuiMsgBoxRequests().empty());
    EXPECT_EQ(server.Count(kListPath), 0);
}

} // namespace
