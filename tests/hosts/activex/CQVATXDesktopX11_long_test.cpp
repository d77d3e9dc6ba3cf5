// The control's desktop side on a private Xvfb with the X11 window layer:
// the tray icon docked into a small tray owner (QVTestTray), its tip and
// picture changing, a real click giving event 256, flashing every 500 ms
// until it stops; a popup menu whose third item, chosen by a click from
// xdotool, gives event 257 with its escaped Opt; idle detection on the
// screen-saver extension's idle time; a Start removing the icon; and the
// settings dialog as a real zenity form filled in with xdotool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "CQVATXTool.h"
#include "CQVSandbox.h"
#include "CQVSetting.h"
#include "CQVSysNet.h"
#include "QVATXToolRig.h"
#include "QVTestCursorFile.h"
#include "QVTestScreen.h"
#include "QVTestTray.h"
#include "QVXvfb.h"
#include "qvOsGuiDialog.h"

namespace {

// A private X server and the X11 window layer for the test program.
class QVATXX11Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_xvfb.Start(1024, 768)) << m_xvfb.Error();
        ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::X11));
        ASSERT_TRUE(qvATXAppInit());
        qvTestATXNoUpdates();
    }
    void TearDown() override
    {
        qvATXAppExit();
        qvOsGuiShutdown();
        m_xvfb.Stop();
    }

private:
    QVXvfb m_xvfb;
};

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new QVATXX11Env);

constexpr uint32_t kModuleBlue = 0x1E64C8;
constexpr uint32_t kFlashOrange = 0xF08C1E;

class ATXDesktopX11 : public ::testing::Test {
protected:
    void TearDown() override
    {
        t.rig.Drop();
        tray.Stop();
    }
    QVATXToolRig t;
    QVTestTray tray;
};

TEST_F(ATXDesktopX11, TrayMenuAndIdle)
{
    ASSERT_TRUE(tray.Start(600));
    ASSERT_TRUE(t.Start("Type=1"));
    // Docked with the module's icon and the tip.
    EXPECT_EQ(t.Util("TrayIcon", "(Act){Set}(Icon){none.ico}(ToolTip){first}"), "1");
    ASSERT_TRUE(tray.WaitIcons(1));
    const uintptr_t icon = tray.Icons()[0];
    EXPECT_EQ(tray.Name(icon), "first");
    uint32_t pixel = 0;
    auto shows = [&](uint32_t rgb) {
        return t.rig.Serve(
            5000, [&] { return tray.Pixel(icon, 12, 12, &pixel) && qvTestNear(pixel, rgb); });
    };
    ASSERT_TRUE(shows(kModuleBlue));
    // Another picture and tip.
    const std::string green = qvTestSandboxRoot() + "/green.ico";
    ASSERT_TRUE(qvTestWriteBytes(green, qvTestIconDirBytes(1, {{32, 32, 0x00C000}})));
    EXPECT_EQ(t.Util("TrayIcon", "(Act){Set}(Icon){" + green + "}(ToolTip){second 第二}"), "1");
    ASSERT_TRUE(shows(0x00C000));
    EXPECT_EQ(tray.Name(icon), "second 第二");

    // A real click on it.
    int32_t x = 0, y = 0;
    ASSERT_TRUE(tray.Centre(icon, &x, &y));
    ASSERT_TRUE(qvTestXDoTool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                              " click 1"));
    ASSERT_TRUE(t.WaitEvent(256, ""));

    // Flashing: the two pictures take turns every 500 ms, then the icon's
    // own shows again.
    EXPECT_EQ(t.Util("TrayIcon", "(Act){FlashStart}"), "1");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(shows(kFlashOrange));
    ASSERT_TRUE(shows(0x00C000));
    ASSERT_TRUE(shows(kFlashOrange));
    ASSERT_TRUE(shows(0x00C000));
    // Three turns take at least about 1.5 s.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1300));
    EXPECT_EQ(t.Util("TrayIcon", "(Act){FlashStop}"), "1");
    ASSERT_TRUE(shows(0x00C000));
    t.rig.Serve(1200);
    EXPECT_TRUE(tray.Pixel(icon, 12, 12, &pixel) && qvTestNear(pixel, 0x00C000));

    // A popup menu at the pointer; its third item chosen by a click.
    ASSERT_TRUE(qvTestXDoTool("mousemove --sync 300 300"));
    EXPECT_EQ(t.Util("PopupMenu",
                     "(MenuItem){(one){(Txt){One}(Opt){1}}(sep){(Txt){}}"
                     "(three){(Txt){Three}(Img){CHECK}(Opt){a&Bb&Gc}}}"),
              "1");
    t.rig.Serve(300);
    ASSERT_TRUE(
        qvTestXDoTool("mousemove --sync 360 " + std::to_string(300 + 24 + 9 + 12) + " click 1"));
    ASSERT_TRUE(t.WaitEvent(257, "(three){a&Bb&Gc}")) << [&] {
        std::string all;
        for (const auto& [c, d] : t.Events())
            all += " " + std::to_string(c) + "=" + d;
        return all;
    }();

    // Idle after the timeout without input, back at the first tick that
    // sees new input (the pointer moves as a user's would, until then).
    EXPECT_EQ(t.Util("DetectIdle", "(Timeout){1500}"), "1");
    ASSERT_TRUE(t.WaitEvent(258, "(Idle){1}"));
    for (int i = 0; i < 40 && t.Count(258, "(Idle){0}") == 0; ++i) {
        ASSERT_TRUE(qvTestXDoTool("mousemove --sync " + std::to_string(20 + i % 2) + " 20"));
        t.rig.Serve(250);
    }
    EXPECT_EQ(t.Count(258, "(Idle){0}"), 1u);
    EXPECT_EQ(t.Count(258, "(Idle){1}"), 1u);

    // A Start cleans it all: the icon leaves the tray.
    ASSERT_EQ(t.rig.Start(), 1);
    EXPECT_TRUE(tray.WaitIcons(0));
}

TEST_F(ATXDesktopX11, SettingsAsARealZenityForm)
{
    ASSERT_TRUE(t.Start("Type=0"));
    char path[1024];
    ASSERT_EQ(qvDefSettingPath(path, sizeof path), 1);
    {
        CQVSetting settings;
        ASSERT_TRUE(settings.Load(path));
        ASSERT_TRUE(settings.Set("PROXY.Host", "old.example:3128"));
        ASSERT_TRUE(settings.Save());
    }
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Zenity);
    // The proxy host is left empty (it keeps its value); a user and a
    // password are typed; OK is two tabs past the last field.
    bool typed = false;
    std::thread user([&] {
        typed = qvTestXDoTool("search --sync --onlyvisible --name 'Quovanta control setting' "
                              "windowfocus --sync key --delay 50 Tab Tab") &&
            qvTestXDoTool("type --delay 30 'alice'") && qvTestXDoTool("key --delay 50 Tab") &&
            qvTestXDoTool("type --delay 30 'pa&ss'") &&
            qvTestXDoTool("key --delay 100 Tab Tab Return");
    });
    EXPECT_EQ(t.Util("Setting", ""), "1");
    user.join();
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Auto);
    ASSERT_TRUE(typed);
    CQVSetting settings;
    ASSERT_TRUE(settings.Load(path));
    EXPECT_STREQ(settings.Get("PROXY.Host"), "old.example:3128");
    EXPECT_STREQ(settings.Get("PROXY.User"), "alice");
    EXPECT_STREQ(settings.Get("PROXY.Pass"), "pa&ss");
    EXPECT_STREQ(settings.Get("SANDBOX.Home"), "");
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char host[256] = "", name[256] = "", pass[256] = "";
    CQVSysNet::Instance().ProxyGet(0, host, sizeof host, name, sizeof name, pass, sizeof pass);
    EXPECT_STREQ(host, "old.example:3128");
    EXPECT_STREQ(name, "alice");
}

} // namespace
