// The control's desktop side on the headless window layer, with the real
// window timers: the tray icon (fallback picture, tips cut on a character
// boundary, clicks, its menu, flashing every 500 ms), popup menus with
// separators, checked items and pictures chosen by position (event 257
// with the escaped name and Opt), idle detection on the virtual input
// clock, network detection through libqvsensapi.so over a made-up
// /sys/class/net, and every Stop cleaning it all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "CCheckNetAlive.h"
#include "CQVATXTool.h"
#include "CQVImageBmp.h"
#include "CQVSandbox.h"
#include "CTrayIcon.h"
#include "QVATXToolRig.h"
#include "QVDebugCapture.h"
#include "QVSensApiLib.h"
#include "QVTestCursorFile.h"
#include "QVTestFiles.h"
#include "QVTestScreen.h"

namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new QVATXEnv);

constexpr uint32_t kModuleBlue = 0x1E64C8;
constexpr uint32_t kFlashOrange = 0xF08C1E;

// A 24-bit BMP of one colour.
bool WriteBmp(const std::string& path, uint32_t side, uint32_t rgb)
{
    const uint32_t stride = (side * 3 + 3) / 4 * 4;
    std::vector<uint8_t> pixels(size_t(stride) * side, 0);
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            uint8_t* p = &pixels[y * stride + x * 3];
            p[0] = uint8_t(rgb);
            p[1] = uint8_t(rgb >> 8);
            p[2] = uint8_t(rgb >> 16);
        }
    QVBitmapInfoHeader h{};
    h.size = 40;
    h.width = int32_t(side);
    h.height = int32_t(side);
    h.planes = 1;
    h.bitCount = 24;
    h.sizeImage = uint32_t(pixels.size());
    CQVImageBmp bmp;
    return bmp.SetBits(&h, pixels.data()) && bmp.Save(path.c_str());
}

class ATXTool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(t.Start()); }
    void TearDown() override
    {
        t.rig.Drop();
        CCheckNetAlive::SetLibrary(nullptr);
    }
    QVATXToolRig t;
};

TEST_F(ATXTool, TrayIconTipsClicksMenuAndFlashing)
{
    const std::string root = qvTestSandboxRoot();
    const std::string items = "(MenuItem){(a){(Txt){One}(Opt){1}}(sep){(Txt){}}"
                              "(c){(Txt){Two}(Img){CHECK}(Opt){x&Ay&B&Gz}}}";
    // An icon file that is not there: the module's own icon.
    EXPECT_EQ(t.Util("TrayIcon", "(Act){Set}(Icon){" + root + "/none.ico}(ToolTip){hello}" + items),
              "1");
    QVOsTrayState state;
    ASSERT_TRUE(t.Tray(&state));
    EXPECT_EQ(state.tip, "hello");
    EXPECT_EQ(state.imageWidth, 32u);
    ASSERT_TRUE(t.rig.Serve(
        5000, [&] { return qvTestNear(qvTestSurfacePixel(state.wnd, 12, 12), kModuleBlue); }));
    EXPECT_EQ(t.rig.ctrl->Tool().TrayMenuList().find("(a){"), 0u);

    // Tips beyond 127 UTF-16 units are cut, never inside a character (the
    // emoji takes two units).
    const std::string longTip(200, 'x');
    EXPECT_EQ(t.Util("TrayIcon", "(Act){Set}(ToolTip){" + longTip + "}"), "1");
    ASSERT_TRUE(t.Tray(&state));
    EXPECT_EQ(state.tip, std::string(127, 'x'));
    EXPECT_EQ(
        t.Util("TrayIcon", "(Act){Set}(ToolTip){" + std::string(126, 'x') + "\xF0\x9F\x98\x80}"),
        "1");
    ASSERT_TRUE(t.Tray(&state));
    EXPECT_EQ(state.tip, std::string(126, 'x'));

    // A click on the icon: event 256. The right button opens the tray menu;
    // its third item (after the separator) gives 257 with the escaped Opt.
    QVOsRect icon{};
    ASSERT_EQ(qvOsGuiWindowRect(state.wnd, &icon), 1);
    qvTestClick(icon.left + 4, icon.top + 4);
    ASSERT_TRUE(t.WaitEvent(256, ""));
    qvTestClick(icon.left + 4, icon.top + 4, 3);
    QVOsWnd menu = 0;
    ASSERT_TRUE(t.rig.Serve(5000, [&] {
        menu = qvOsGuiWindowFromPoint(icon.left + 10, icon.top + 10);
        return menu && menu != state.wnd;
    }));
    QVOsRect m{};
    ASSERT_EQ(qvOsGuiWindowRect(menu, &m), 1);
    qvTestClick(m.left + 60, m.top + 24 + 9 + 12);
    ASSERT_TRUE(t.WaitEvent(257, "(c){x&Ay&B&Gz}")) << [&] {
        std::string all = "menu " + std::to_string(m.left) + "," + std::to_string(m.top) + "-" +
            std::to_string(m.right) + "," + std::to_string(m.bottom) + " events:";
        for (const auto& [c, d] : t.Events())
            all += " " + std::to_string(c) + "=" + d;
        return all;
    }();
    EXPECT_EQ(t.Count(256, ""), 1u);

    // Flashing: the flash icon and the icon take turns every 500 ms until
    // it stops; then the icon shows again.
    EXPECT_EQ(t.Util("TrayIcon", "(Act){FlashStart}"), "1");
    EXPECT_TRUE(t.rig.ctrl->Tool().Flashing());
    ASSERT_TRUE(t.rig.Serve(
        5000, [&] { return qvTestNear(qvTestSurfacePixel(state.wnd, 12, 12), kFlashOrange); }));
    ASSERT_TRUE(t.rig.Serve(
        5000, [&] { return qvTestNear(qvTestSurfacePixel(state.wnd, 12, 12), kModuleBlue); }));
    ASSERT_TRUE(t.rig.Serve(
        5000, [&] { return qvTestNear(qvTestSurfacePixel(state.wnd, 12, 12), kFlashOrange); }));
    ASSERT_TRUE(t.Tray(&state));
    const uint32_t changes = state.imageChanges;
    EXPECT_GE(changes, 3u);
    EXPECT_EQ(t.Util("TrayIcon", "(Act){FlashStop}"), "1");
    EXPECT_FALSE(t.rig.ctrl->Tool().Flashing());
    ASSERT_TRUE(t.rig.Serve(
        5000, [&] { return qvTestNear(qvTestSurfacePixel(state.wnd, 12, 12), kModuleBlue); }));
    t.rig.Serve(700);
    ASSERT_TRUE(t.Tray(&state));
    EXPECT_EQ(state.imageChanges, changes + 1); // the restore, nothing after it

    // An icon file inside the sandbox shows; one outside it does not load
    // (the module's icon instead).
    const std::string inside = root + "/green.ico";
    ASSERT_TRUE(qvTestWriteBytes(inside, qvTestIconDirBytes(1, {{32, 32, 0x00C000}})));
    EXPECT_EQ(t.Util("TrayIcon", "(Act){Set}(Icon){" + inside + "}"), "1");
    ASSERT_TRUE(t.rig.Serve(
        5000, [&] { return qvTestNear(qvTestSurfacePixel(state.wnd, 12, 12), 0x00C000); }));
    const std::string outside = std::string(getenv("TMPDIR")) + "/red.ico";
    ASSERT_TRUE(qvTestWriteBytes(outside, qvTestIconDirBytes(1, {{32, 32, 0xC00000}})));
    EXPECT_EQ(t.Util("TrayIcon", "(Act){Set}(Icon){" + outside + "}"), "1");
    ASSERT_TRUE(t.rig.Serve(
        5000, [&] { return qvTestNear(qvTestSurfacePixel(state.wnd, 12, 12), kModuleBlue); }));

    EXPECT_EQ(t.Util("TrayIcon", "(Act){Delete}"), "1");
    EXPECT_FALSE(t.Tray(&state));
    EXPECT_EQ(t.Util("TrayIcon", "(Act){FlashStart}"), "1"); // no icon: nothing, still "1"
    EXPECT_FALSE(t.rig.ctrl->Tool().Flashing());
    EXPECT_EQ(t.Util("TrayIcon", "(Act){Unknown}"), "1");
}

TEST_F(ATXTool, PopupMenuByPositionWithPictures)
{
    const std::string root = qvTestSandboxRoot();
    ASSERT_TRUE(WriteBmp(root + "/pic.bmp", 16, 0x00FF00));
    const std::string outside = std::string(getenv("TMPDIR")) + "/pic.bmp";
    ASSERT_TRUE(WriteBmp(outside, 16, 0xFF0000));
    // Three items around a separator; the name and the Opt come back
    // escaped.
    qvOsGuiInputMove(200, 150);
    EXPECT_EQ(t.Util("PopupMenu",
                     "(MenuItem){(first){(Txt){Open}(Img){" + root +
                         "/pic.bmp}(Opt){o1}}(mid){(Txt){}}"
                         "(t&Ahird&B){(Txt){Third}(Img){check}(Opt){&C3&D}}}"),
              "1");
    QVOsWnd menu = 0;
    ASSERT_TRUE(t.rig.Serve(5000, [&] {
        menu = qvOsGuiWindowFromPoint(210, 160);
        return menu != 0;
    }));
    // The picture's row is 64 + 8 pixels; the picture shows at its left.
    QVOsRect m{};
    ASSERT_EQ(qvOsGuiWindowRect(menu, &m), 1);
    EXPECT_EQ(m.bottom - m.top, 72 + 9 + 24);
    ASSERT_TRUE(
        t.rig.Serve(5000, [&] { return qvTestSurfacePixel(menu, 4 + 32, 4 + 32) == 0x00FF00; }));
    EXPECT_EQ(t.rig.ctrl->Tool().MenuImageCount(), 1u);
    qvTestClick(m.left + 120, m.top + 72 + 9 + 12);
    ASSERT_TRUE(t.WaitEvent(257, "(t&Ahird&B){&C3&D}"));

    // The same picture by another case of its path is loaded once; one
    // outside the sandbox leaves its item without a picture.
    qvOsGuiInputMove(200, 150);
    EXPECT_EQ(t.Util("PopupMenu",
                     "(MenuItem){(a){(Txt){A}(Img){" + root + "/PIC.BMP}}(b){(Txt){B}(Img){" +
                         outside + "}}}"),
              "1");
    EXPECT_EQ(t.rig.ctrl->Tool().MenuImageCount(), 2u);
    ASSERT_TRUE(t.rig.Serve(5000, [&] {
        menu = qvOsGuiWindowFromPoint(210, 160);
        return menu != 0;
    }));
    ASSERT_EQ(qvOsGuiWindowRect(menu, &m), 1);
    EXPECT_EQ(m.bottom - m.top, 72 + 24); // the first item's picture only
    qvTestClick(m.left + 120, m.top + 72 + 12);
    ASSERT_TRUE(t.WaitEvent(257, "(b){}"));

    // No items: nothing shows, the command still answers "1".
    EXPECT_EQ(t.Util("PopupMenu", "(Other){}"), "1");
    EXPECT_EQ(t.rig.ctrl->Tool().PopupMenu(""), 0);
}

// The tree of one interface for libqvsensapi.so.
void NetTree(const std::string& root, bool up)
{
    mkdir(root.c_str(), 0700);
    for (const char* name : {"lo", "eth0"}) {
        const std::string dir = root + "/" + name;
        mkdir(dir.c_str(), 0700);
        const bool lo = name[0] == 'l';
        const struct {
            const char* file;
            const char* text;
        } files[] = {{"type", lo ? "772" : "1"},
                     {"flags", lo ? "0x9" : "0x1003"},
                     {"operstate", lo ? "unknown" : (up ? "up" : "down")},
                     {"carrier", up ? "1" : "0"}};
        for (const auto& f : files) {
            FILE* out = fopen((dir + "/" + f.file).c_str(), "w");
            ASSERT_NE(out, nullptr);
            fprintf(out, "%s\n", f.text);
            fclose(out);
        }
    }
}

TEST_F(ATXTool, IdleNetworkAndStopCleansItAll)
{
    // Idle: one "(Idle){1}" once the input is older than the timeout, one
    // "(Idle){0}" at the first tick after new input.
    EXPECT_EQ(t.Util("DetectIdle", "(Timeout){5000}"), "1");
    EXPECT_TRUE(t.rig.ctrl->Tool().IdleOn());
    ASSERT_EQ(qvOsGuiHeadlessSetInputAge(6000), 1);
    ASSERT_TRUE(t.WaitEvent(258, "(Idle){1}"));
    qvOsGuiInputMove(5, 5);
    ASSERT_TRUE(t.WaitEvent(258, "(Idle){0}"));
    t.rig.Serve(1200);
    EXPECT_EQ(t.Count(258, "(Idle){1}"), 1u);
    EXPECT_EQ(t.Count(258, "(Idle){0}"), 1u);
    EXPECT_EQ(t.Util("DetectIdle", ""), "1"); // no Timeout: stops
    EXPECT_FALSE(t.rig.ctrl->Tool().IdleOn());

    // Network: a missing library answers "0" and says so.
    {
        QVDebugCapture debug;
        CCheckNetAlive::SetLibrary("libqv-not-there.so");
        EXPECT_EQ(t.Util("DetectNet", "(Flag){1}"), "0");
        EXPECT_NE(debug.Text().find("Load 'SENSAPI.DLL' failed! \r\n"), std::string::npos);
        EXPECT_FALSE(t.rig.ctrl->Tool().NetOn());
    }
    // The real library over a made-up tree: down at first (nothing), then
    // up and down again.
    QVSensApiLib lib;
    ASSERT_NE(lib.setRoot, nullptr);
    CCheckNetAlive::SetLibrary(QV_SENSAPI_PATH);
    const std::string base = std::string(getenv("TMPDIR"));
    NetTree(base + "/down", false);
    NetTree(base + "/up", true);
    lib.setRoot((base + "/down").c_str());
    EXPECT_EQ(t.Util("DetectNet", "(Flag){1}"), "1");
    EXPECT_EQ(t.Util("DetectNet", "(Flag){1}"), "1"); // already on
    t.rig.Serve(1500);
    EXPECT_EQ(t.Count(259, "(Status){1}") + t.Count(259, "(Status){0}"), 0u);
    lib.setRoot((base + "/up").c_str());
    ASSERT_TRUE(t.WaitEvent(259, "(Status){1}"));
    lib.setRoot((base + "/down").c_str());
    ASSERT_TRUE(t.WaitEvent(259, "(Status){0}"));
    EXPECT_EQ(t.Util("DetectNet", "(Flag){0}"), "1");
    lib.setRoot((base + "/up").c_str());
    t.rig.Serve(1500);
    EXPECT_EQ(t.Count(259, "(Status){1}"), 1u);

    // Everything on again (the network reported up), then a Start: nothing
    // of it is left.
    EXPECT_EQ(t.Util("DetectNet", "(Flag){1}"), "1");
    ASSERT_TRUE(t.WaitEvent(259, "(Status){1}", 2));
    EXPECT_EQ(t.Util("DetectIdle", "(Timeout){1000}"), "1");
    EXPECT_EQ(t.Util("TrayIcon", "(Act){Set}(Icon){x.ico}(MenuItem){(a){(Txt){A}}}"), "1");
    EXPECT_EQ(t.Util("TrayIcon", "(Act){FlashStart}"), "1");
    QVOsTrayState state;
    ASSERT_TRUE(t.Tray(&state));
    ASSERT_EQ(t.rig.Start(), 1);
    const CQVATXTool& tool = t.rig.ctrl->Tool();
    EXPECT_FALSE(tool.NetOn());
    EXPECT_FALSE(tool.IdleOn());
    EXPECT_FALSE(tool.Flashing());
    EXPECT_EQ(tool.Tray(), nullptr);
    EXPECT_FALSE(t.Tray(&state));
    EXPECT_TRUE(tool.TrayMenuList().empty());
    EXPECT_EQ(tool.MenuImageCount(), 0u);
    const size_t events = t.Events().size();
    t.rig.Serve(1500);
    EXPECT_EQ(t.Events().size(), events);

    // The Start cleared the network state too: a check started while the
    // network is up reports it again at its first tick.
    EXPECT_EQ(t.Util("DetectNet", "(Flag){1}"), "1");
    ASSERT_TRUE(t.WaitEvent(259, "(Status){1}", 3));
    EXPECT_EQ(t.Events().size(), events + 1);
}

TEST_F(ATXTool, HostEventsNeedAnEngineModule)
{
    // Type 0: no module; a tray click and the idle change are dropped.
    ASSERT_TRUE(t.Start("Type=0"));
    EXPECT_EQ(t.Util("TrayIcon", "(Act){Set}(Icon){x.ico}"), "1");
    QVOsTrayState state;
    ASSERT_TRUE(t.Tray(&state));
    QVOsRect icon{};
    ASSERT_EQ(qvOsGuiWindowRect(state.wnd, &icon), 1);
    qvTestClick(icon.left + 4, icon.top + 4);
    EXPECT_EQ(t.Util("DetectIdle", "(Timeout){100}"), "1");
    ASSERT_EQ(qvOsGuiHeadlessSetInputAge(5000), 1);
    t.rig.Serve(1500);
    EXPECT_TRUE(t.Events().empty());
}

} // namespace
