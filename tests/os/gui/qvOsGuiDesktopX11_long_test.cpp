// The window layer's desktop facilities on its X11 backend under a private
// Xvfb: a tray icon docked into a small tray owner (QVTestTray) through the
// freedesktop protocol, its picture and tip changing, a real click on it
// and its tip on hover; a popup menu chosen by position with a click from
// xdotool; the idle time of the screen-saver extension; and a zenity form
// filled in with xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "QVGuiRecorder.h"
#include "QVTestGuiPump.h"
#include "QVTestScreen.h"
#include "QVTestTray.h"
#include "QVXvfb.h"
#include "qvOsGui.h"
#include "qvOsGuiDesktop.h"
#include "qvOsGuiDialog.h"
#include "qvOsGuiForm.h"

namespace {

constexpr uint32_t kTrayMessage = 0x0C02;
constexpr uint32_t kMenuMessage = 0x0126;

class GuiDesktopX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_xvfb.Start(1024, 768)) << m_xvfb.Error();
        ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::X11));
    }
    void TearDown() override
    {
        m_tray.Stop();
        qvOsGuiShutdown();
        m_xvfb.Stop();
    }

    QVXvfb m_xvfb;
    QVTestTray m_tray;
};

QVOsImage* Solid(uint32_t argb)
{
    std::vector<uint32_t> pixels(16 * 16, argb);
    return qvOsGuiCreateImage(pixels.data(), 16, 16);
}

TEST_F(GuiDesktopX11, TrayMenuAndIdleTime)
{
    QVGuiRecorder rec;
    const QVOsWnd owner = qvTestGuiWindow(rec, 200, 150, 300, 300);
    ASSERT_NE(owner, 0u);
    QVOsImage* red = Solid(0xFFFF0000);
    QVOsImage* blue = Solid(0xFF0000FF);
    // No tray yet: the icon is refused.
    EXPECT_EQ(qvOsGuiTrayAdd(owner, 0, kTrayMessage, red, "first"), 0);

    ASSERT_TRUE(m_tray.Start(600));
    ASSERT_EQ(qvOsGuiTrayAdd(owner, 0, kTrayMessage, red, "first"), 1);
    ASSERT_TRUE(m_tray.WaitIcons(1));
    QVOsTrayState state;
    ASSERT_EQ(qvOsGuiTrayState(owner, 0, &state), 1);
    const uintptr_t icon = m_tray.Icons()[0];
    EXPECT_EQ(icon, state.wnd);
    EXPECT_EQ(m_tray.Name(icon), "first");
    uint32_t pixel = 0;
    ASSERT_TRUE(qvTestGuiPumpUntil([&] {
        return m_tray.Pixel(icon, 12, 12, &pixel) && qvTestNear(pixel, 0xFF0000);
    })) << std::hex
        << pixel;
    // The tray's size: the picture fills the icon.
    EXPECT_TRUE(m_tray.Pixel(icon, 1, 22, &pixel) && qvTestNear(pixel, 0xFF0000));

    ASSERT_EQ(qvOsGuiTraySetImage(owner, 0, blue), 1);
    ASSERT_EQ(qvOsGuiTraySetTip(owner, 0, "zweite 第二"), 1);
    ASSERT_TRUE(qvTestGuiPumpUntil(
        [&] { return m_tray.Pixel(icon, 12, 12, &pixel) && qvTestNear(pixel, 0x0000FF); }));
    EXPECT_EQ(m_tray.Name(icon), "zweite 第二");

    // A real click (XTEST) reaches the owner; resting on the icon shows the
    // tip.
    int32_t x = 0, y = 0;
    ASSERT_TRUE(m_tray.Centre(icon, &x, &y));
    rec.Clear();
    ASSERT_EQ(qvOsGuiInputMove(x, y), 1);
    ASSERT_TRUE(qvTestGuiPumpUntil(
        [&] { return qvOsGuiTrayState(owner, 0, &state) && state.tipWnd != 0; }));
    ASSERT_EQ(qvOsGuiInputButton(1, 1), 1);
    ASSERT_EQ(qvOsGuiInputButton(1, 0), 1);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(kTrayMessage) == 2; }));
    const QVGuiRecord up = rec.Records().back();
    EXPECT_EQ(up.message, kTrayMessage);
    EXPECT_EQ(up.wParam, 0u);
    EXPECT_EQ(up.lParam, intptr_t(QV_WM_LBUTTONUP));

    ASSERT_EQ(qvOsGuiTrayDelete(owner, 0), 1);
    EXPECT_TRUE(m_tray.WaitIcons(0));

    // A menu at (310, 320), opened under the pointer (whose window hears of
    // the focus first): its third item (after the separator) chosen by a
    // click from xdotool gives position 2.
    rec.Clear();
    ASSERT_TRUE(qvTestXDoTool("mousemove --sync 320 330"));
    const QVOsMenuItem items[] = {
        {1, "One", 0},
        {0, "", QV_MENU_SEPARATOR},
        {3, "Three", QV_MENU_CHECKED},
    };
    const QVOsWnd menu =
        qvOsGuiMenuPopup(owner, 310, 320, items, 3, kMenuMessage, QV_MENU_NOTIFYBYPOS);
    ASSERT_NE(menu, 0u);
    for (int i = 0; i < 10; ++i) { // let it paint
        qvOsGuiWait(10);
        qvOsGuiPump();
    }
    ASSERT_TRUE(
        qvTestXDoTool("mousemove --sync 400 " + std::to_string(320 + 24 + 9 + 12) + " click 1"));
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(kMenuMessage) == 1; }));
    EXPECT_EQ(qvOsGuiIsWindow(menu), 0);
    QVGuiRecord chosen{};
    ASSERT_TRUE(rec.Find(kMenuMessage, &chosen));
    EXPECT_EQ(chosen.wParam, 2u);

    // The idle time grows while nobody touches anything and starts again at
    // the next input.
    uint32_t idle = 0;
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return qvOsGuiIdleTime(&idle) && idle >= 1200; }));
    ASSERT_EQ(qvOsGuiInputMove(20, 20), 1);
    ASSERT_EQ(qvOsGuiIdleTime(&idle), 1);
    EXPECT_LT(idle, 1000u);

    qvOsGuiDestroyImage(red);
    qvOsGuiDestroyImage(blue);
    qvOsGuiDestroy(owner);
}

TEST_F(GuiDesktopX11, ZenityFormFilledIn)
{
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Zenity);
    QVOsForm form;
    form.title = "qv form test";
    form.text = "Sand <Box> & proxy";
    form.fields = {{"Path:", "/old", false}, {"Proxy:", "", false}, {"Password:", "old", true}};
    form.extraButton = "Browse";
    QVOsFormAnswer answer = QVOsFormAnswer::Cancel;
    std::vector<std::string> values;
    std::thread dialog([&] { answer = qvOsGuiForm(form, values); });
    // Path typed, Proxy left empty (keeps its value), a new password, OK
    // (two tabs past the last field).
    const bool typed =
        qvTestXDoTool("search --sync --onlyvisible --name 'qv form test' windowfocus "
                      "--sync type --delay 30 '/srv/q&a'") &&
        qvTestXDoTool("key --delay 50 Tab Tab") && qvTestXDoTool("type --delay 30 'pw2'") &&
        qvTestXDoTool("key --delay 100 Tab Tab Return");
    if (!typed)
        m_xvfb.Stop(); // zenity goes with its display
    dialog.join();
    ASSERT_TRUE(typed);
    EXPECT_EQ(answer, QVOsFormAnswer::Ok);
    EXPECT_EQ(values, (std::vector<std::string>{"/srv/q&a", "", "pw2"}));

    // The extra button answers as such.
    std::thread again([&] { answer = qvOsGuiForm(form, values); });
    const bool pressed =
        qvTestXDoTool("search --sync --onlyvisible --name 'qv form test' windowfocus "
                      "--sync key --delay 100 Tab Tab Tab Tab Tab Return");
    if (!pressed)
        m_xvfb.Stop();
    again.join();
    ASSERT_TRUE(pressed);
    EXPECT_EQ(answer, QVOsFormAnswer::Extra);
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Auto);
}

} // namespace
