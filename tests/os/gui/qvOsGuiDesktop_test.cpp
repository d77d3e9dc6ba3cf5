// The window layer's desktop facilities on the headless backend: pictures
// and icon files, tray icons in the virtual tray (clicks, pictures, tips),
// popup menus with pictures that report positions, the virtual input
// clock, the presses by window, and the font families of a private
// fontconfig configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "QVGuiRecorder.h"
#include "QVTestCursorFile.h"
#include "QVTestFiles.h"
#include "QVTestGuiPump.h"
#include "QVTestScreen.h"
#include "qvOsGui.h"
#include "qvOsGuiDesktop.h"

namespace {

constexpr uint32_t kTrayMessage = 0x0C02;
constexpr uint32_t kMenuMessage = 0x0126;

class GuiDesktop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless)); }
    void TearDown() override { qvOsGuiShutdown(); }
};

QVOsImage* Solid(uint32_t side, uint32_t argb)
{
    std::vector<uint32_t> pixels(size_t(side) * side, argb);
    return qvOsGuiCreateImage(pixels.data(), side, side);
}

TEST_F(GuiDesktop, PicturesAndIconFiles)
{
    const uint32_t pixels[] = {0xFF102030, 0x80FFFFFF};
    QVOsImage* image = qvOsGuiCreateImage(pixels, 2, 1);
    ASSERT_NE(image, nullptr);
    QVOsImage* copy = qvOsGuiCopyImage(image);
    qvOsGuiDestroyImage(image);
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> argb;
    ASSERT_EQ(qvOsGuiImageInfo(copy, &w, &h), 1);
    ASSERT_EQ(qvOsGuiImagePixels(copy, &argb), 1);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(argb, std::vector<uint32_t>(pixels, pixels + 2));
    qvOsGuiDestroyImage(copy);
    EXPECT_EQ(qvOsGuiCreateImage(pixels, 0, 1), nullptr);
    EXPECT_EQ(qvOsGuiCreateImage(pixels, QV_IMAGE_MAX_SIDE + 1, 1), nullptr);
    EXPECT_EQ(qvOsGuiImageInfo(nullptr, &w, &h), 0);

    // An icon file gives its largest readable image: here the 32-pixel one
    // with alpha; an 8-bit image and a cut one are passed over.
    const std::string dir = qvTestTempDir("qvicon");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/a.ico";
    std::vector<uint8_t> bytes =
        qvTestIconDirBytes(1, {{16, 24, 0x0000FF}, {32, 32, 0x00FF00}, {48, 8, 0xFF0000}});
    ASSERT_TRUE(qvTestWriteBytes(path, bytes));
    QVOsImage* icon = qvOsGuiLoadIconFile(path.c_str());
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(qvOsGuiImageInfo(icon, &w, &h), 1);
    EXPECT_EQ(w, 32u);
    ASSERT_EQ(qvOsGuiImagePixels(icon, &argb), 1);
    EXPECT_EQ(argb[0], 0x0000FF00u); // the left column is transparent
    EXPECT_EQ(argb[1], 0xFF00FF00u);
    qvOsGuiDestroyImage(icon);
    // 24 bits take the AND mask.
    ASSERT_TRUE(qvTestWriteBytes(path, qvTestIconDirBytes(1, {{16, 24, 0x0000FF}})));
    icon = qvOsGuiLoadIconFile(path.c_str());
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(qvOsGuiImagePixels(icon, &argb), 1);
    EXPECT_EQ(argb[0] >> 24, 0u);
    EXPECT_EQ(argb[1], 0xFF0000FFu);
    qvOsGuiDestroyImage(icon);
    // Refused: a cursor file, only an 8-bit image, a cut file, no file.
    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Bad> bad = {{"cursor", qvTestIconDirBytes(2, {{16, 32, 1}})},
                            {"8bit", qvTestIconDirBytes(1, {{16, 8, 1}})},
                            {"cut", qvTestIconDirBytes(1, {{16, 32, 1}})}};
    bad[2].bytes.resize(bad[2].bytes.size() - 40);
    for (const Bad& b : bad) {
        ASSERT_TRUE(qvTestWriteBytes(path, b.bytes));
        EXPECT_EQ(qvOsGuiLoadIconFile(path.c_str()), nullptr) << b.name;
    }
    remove(path.c_str());
    EXPECT_EQ(qvOsGuiLoadIconFile(path.c_str()), nullptr);
    EXPECT_EQ(qvOsGuiLoadIconFile(nullptr), nullptr);
    rmdir(dir.c_str());
}

TEST_F(GuiDesktop, TrayIconsInTheVirtualTray)
{
    QVGuiRecorder rec;
    const QVOsWnd owner = qvTestGuiWindow(rec, 100, 100, 100, 100);
    QVOsImage* red = Solid(16, 0xFFFF0000);
    QVOsImage* half = Solid(16, 0x800000FF);
    ASSERT_EQ(qvOsGuiTrayAdd(owner, 0, kTrayMessage, red, "tip one"), 1);
    EXPECT_EQ(qvOsGuiTrayAdd(owner, 0, kTrayMessage, red, "taken"), 0);
    EXPECT_EQ(qvOsGuiTrayAdd(owner, 1, kTrayMessage, nullptr, "no picture"), 0);
    EXPECT_EQ(qvOsGuiTrayAdd(0x12345, 1, kTrayMessage, red, "no owner"), 0);
    ASSERT_EQ(qvOsGuiTrayAdd(owner, 7, kTrayMessage, half, ""), 1);

    // The icons sit side by side in the top right corner, the picture
    // scaled to the icon over the tray colour (half alpha mixed).
    QVOsTrayState one, seven;
    ASSERT_EQ(qvOsGuiTrayState(owner, 0, &one), 1);
    ASSERT_EQ(qvOsGuiTrayState(owner, 7, &seven), 1);
    EXPECT_EQ(one.tip, "tip one");
    EXPECT_EQ(one.imageWidth, 16u);
    QVOsRect r1{}, r7{};
    ASSERT_EQ(qvOsGuiWindowRect(one.wnd, &r1), 1);
    ASSERT_EQ(qvOsGuiWindowRect(seven.wnd, &r7), 1);
    EXPECT_EQ(r1.right, 1024);
    EXPECT_EQ(r1.top, 0);
    EXPECT_EQ(r1.right - r1.left, int32_t(QV_TRAY_SIDE));
    EXPECT_EQ(r7.right, r1.left);
    ASSERT_TRUE(qvTestGuiPumpUntil(
        [&] { return qvTestNear(qvTestSurfacePixel(one.wnd, 12, 12), 0xFF0000); }));
    ASSERT_TRUE(qvTestGuiPumpUntil(
        [&] { return qvTestNear(qvTestSurfacePixel(seven.wnd, 12, 12), 0x181898); }));

    // A click on an icon reaches its owner as the tray message.
    rec.Clear();
    qvTestClick(r1.left + 5, 5);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(kTrayMessage) == 2; }));
    std::vector<std::pair<uintptr_t, intptr_t>> notes;
    for (const QVGuiRecord& r : rec.Records())
        if (r.message == kTrayMessage)
            notes.emplace_back(r.wParam, r.lParam);
    EXPECT_EQ(notes,
              (std::vector<std::pair<uintptr_t, intptr_t>>{{0, QV_WM_LBUTTONDOWN},
                                                           {0, QV_WM_LBUTTONUP}}));
    rec.Clear();
    qvTestClick(r7.left + 5, 5, 3);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(kTrayMessage) == 2; }));
    QVGuiRecord last = rec.Records().back();
    EXPECT_EQ(last.wParam, 7u);
    EXPECT_EQ(last.lParam, intptr_t(QV_WM_RBUTTONUP));

    // A new picture and tip; the tip shows while the pointer rests on the
    // icon and goes when it leaves.
    ASSERT_EQ(qvOsGuiTraySetImage(owner, 0, half), 1);
    ASSERT_TRUE(qvTestGuiPumpUntil(
        [&] { return qvTestNear(qvTestSurfacePixel(one.wnd, 12, 12), 0x181898); }));
    ASSERT_EQ(qvOsGuiTraySetTip(owner, 0, "tip two"), 1);
    qvOsGuiInputMove(r1.left + 3, 3);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] {
        return qvOsGuiTrayState(owner, 0, &one) && one.tipWnd && qvOsGuiIsWindow(one.tipWnd);
    }));
    EXPECT_EQ(one.tip, "tip two");
    EXPECT_EQ(one.imageChanges, 1u);
    const QVOsWnd tipWnd = one.tipWnd;
    QVOsRect tr{};
    ASSERT_EQ(qvOsGuiWindowRect(tipWnd, &tr), 1);
    EXPECT_EQ(tr.top, int32_t(QV_TRAY_SIDE)); // below the icon
    EXPECT_LE(tr.right, 1024);
    qvOsGuiInputMove(500, 500);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return !qvOsGuiIsWindow(tipWnd); }));

    // Deleting removes the window; the place is free again.
    ASSERT_EQ(qvOsGuiTrayDelete(owner, 0), 1);
    EXPECT_EQ(qvOsGuiIsWindow(one.wnd), 0);
    EXPECT_EQ(qvOsGuiTrayState(owner, 0, &one), 0);
    EXPECT_EQ(qvOsGuiTrayDelete(owner, 0), 0);
    EXPECT_EQ(qvOsGuiTraySetTip(owner, 0, "x"), 0);
    ASSERT_EQ(qvOsGuiTrayAdd(owner, 0, kTrayMessage, red, ""), 1);
    ASSERT_EQ(qvOsGuiTrayState(owner, 0, &one), 1);
    ASSERT_EQ(qvOsGuiWindowRect(one.wnd, &r1), 1);
    EXPECT_EQ(r1.right, 1024);
    qvOsGuiTrayDelete(owner, 0);
    qvOsGuiTrayDelete(owner, 7);
    qvOsGuiDestroyImage(red);
    qvOsGuiDestroyImage(half);
    qvOsGuiDestroy(owner);
}

TEST_F(GuiDesktop, MenuWithPicturesReportsPositions)
{
    QVGuiRecorder rec;
    const QVOsWnd owner = qvTestGuiWindow(rec, 300, 300);
    QVOsImage* picture = Solid(32, 0xFF00FF00);
    QVOsMenuItem items[] = {
        {11, "First", QV_MENU_CHECKED},
        {0, "", QV_MENU_SEPARATOR},
        {13, "Third", 0, picture},
    };
    const QVOsWnd menu =
        qvOsGuiMenuPopup(owner, 50, 60, items, 3, kMenuMessage, QV_MENU_NOTIFYBYPOS);
    ASSERT_NE(menu, 0u);
    qvOsGuiDestroyImage(picture); // the menu keeps its copy
    // Rows: 24, the separator 9, the picture's row 32 + 8; the picture's
    // column widens the menu.
    QVOsRect r{};
    ASSERT_EQ(qvOsGuiWindowRect(menu, &r), 1);
    EXPECT_EQ(r.bottom - r.top, 24 + 9 + 40);
    EXPECT_EQ(r.right - r.left, 40 + 212);
    ASSERT_TRUE(qvTestGuiPumpUntil(
        [&] { return qvTestNear(qvTestSurfacePixel(menu, 4 + 16, 33 + 20), 0x00FF00); }));
    // A click on the separator does nothing; on the third item it reports
    // position 2.
    qvTestClick(r.left + 100, r.top + 28);
    for (int i = 0; i < 20; ++i) {
        qvOsGuiWait(10);
        qvOsGuiPump();
    }
    EXPECT_EQ(rec.Count(kMenuMessage), 0u);
    ASSERT_EQ(qvOsGuiIsWindow(menu), 1);
    qvTestClick(r.left + 100, r.top + 33 + 20);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(kMenuMessage) == 1; }));
    QVGuiRecord chosen{};
    ASSERT_TRUE(rec.Find(kMenuMessage, &chosen));
    EXPECT_EQ(chosen.wParam, 2u);
    EXPECT_EQ(qvOsGuiIsWindow(menu), 0);

    // Without the style the item's id comes back; a menu opened at the
    // corner of the screen is moved in.
    rec.Clear();
    const QVOsWnd second = qvOsGuiMenuPopup(owner, 1020, 760, items, 1, kMenuMessage);
    ASSERT_NE(second, 0u);
    ASSERT_EQ(qvOsGuiWindowRect(second, &r), 1);
    EXPECT_EQ(r.right, 1024);
    EXPECT_EQ(r.bottom, 768);
    qvTestClick(r.left + 50, r.top + 10);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(kMenuMessage) == 1; }));
    ASSERT_TRUE(rec.Find(kMenuMessage, &chosen));
    EXPECT_EQ(chosen.wParam, 11u);

    std::vector<QVOsMenuItem> many(QV_MENU_MAX + 1, QVOsMenuItem{1, "x", 0});
    EXPECT_EQ(qvOsGuiMenuPopup(owner, 0, 0, many.data(), QV_MENU_MAX + 1, kMenuMessage), 0u);
    qvOsGuiDestroy(owner);
}

TEST_F(GuiDesktop, VirtualInputClock)
{
    uint32_t idle = 0;
    ASSERT_EQ(qvOsGuiHeadlessSetInputAge(5000), 1);
    ASSERT_EQ(qvOsGuiIdleTime(&idle), 1);
    EXPECT_GE(idle, 5000u);
    EXPECT_LT(idle, 60000u);
    qvOsGuiInputMove(3, 4); // the user comes back
    ASSERT_EQ(qvOsGuiIdleTime(&idle), 1);
    EXPECT_LT(idle, 5000u);
    EXPECT_EQ(qvOsGuiIdleTime(nullptr), 0);
}

// Presses by top-level window: a click counts for the window under the
// pointer (also through a child), a key for the focus window; moves, the
// wheel, releases and Escape do not; each press takes the next serial. A
// test places one in any window (a browser's the layer does not know).
TEST_F(GuiDesktop, PressesByTopLevelWindow)
{
    QVOsWndCreate create;
    create.style = QV_WS_VISIBLE;
    create.width = 100;
    create.height = 100;
    const QVOsWnd page = qvOsGuiCreate(create);
    create.x = 200;
    const QVOsWnd other = qvOsGuiCreate(create);
    create.parent = page;
    create.x = 0;
    create.width = 50;
    create.height = 50;
    const QVOsWnd child = qvOsGuiCreate(create);
    ASSERT_TRUE(page && other && child);
    QVOsPress press;
    EXPECT_EQ(qvOsGuiLastPress(page, &press), 0);
    EXPECT_EQ(qvOsGuiPressSerial(), 0u);

    qvOsGuiInputMove(10, 10);
    qvOsGuiInputButton(4, 1); // the wheel
    qvOsGuiInputButton(1, 0); // a release alone
    EXPECT_EQ(qvOsGuiLastPress(page, &press), 0);
    qvTestClick(210, 10);
    EXPECT_EQ(qvOsGuiLastPress(page, &press), 0);
    ASSERT_EQ(qvOsGuiLastPress(other, &press), 1);
    EXPECT_EQ(press.serial, 1u);

    qvTestClick(10, 10); // on the child
    for (QVOsWnd w : {page, child}) {
        ASSERT_EQ(qvOsGuiLastPress(w, &press), 1);
        EXPECT_EQ(press.serial, 2u);
        EXPECT_LT(press.ageMs, 5000u);
    }
    qvOsGuiFocus(other);
    qvOsGuiInputKey(0x1B, 1); // Escape
    qvOsGuiInputKey(0x1B, 0);
    EXPECT_EQ(qvOsGuiPressSerial(), 2u);
    qvOsGuiInputKey('A', 1);
    qvOsGuiInputKey('A', 0);
    ASSERT_EQ(qvOsGuiLastPress(other, &press), 1);
    EXPECT_EQ(press.serial, 3u);
    ASSERT_EQ(qvOsGuiLastPress(page, &press), 1);
    EXPECT_EQ(press.serial, 2u);

    const QVOsWnd browser = 0x7FFFFFF0;
    ASSERT_EQ(qvOsGuiHeadlessPress(browser, 6000), 1);
    ASSERT_EQ(qvOsGuiLastPress(browser, &press), 1);
    EXPECT_EQ(press.serial, 4u);
    EXPECT_GE(press.ageMs, 6000u);
    EXPECT_EQ(qvOsGuiLastPress(0, &press), 0);
    EXPECT_EQ(qvOsGuiLastPress(page, nullptr), 0);
    qvOsGuiDestroy(child);
    qvOsGuiDestroy(other);
    qvOsGuiDestroy(page);
}

// A private configuration: two DejaVu fonts renamed at scan time into
// "Arial Black" and "@Vertical", and WenQuanYi Micro Hei with its English
// and Chinese names.
TEST_F(GuiDesktop, FontFamiliesFromFontconfig)
{
    const std::string dir = qvTestTempDir("qvfonts");
    ASSERT_FALSE(dir.empty());
    const std::string conf = dir + "/fonts.conf";
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu";
    const std::string text = "<?xml version=\"1.0\"?><fontconfig>"
                             "<dir>" +
        dejavu + "</dir><dir>/usr/share/fonts/truetype/wqy</dir><cachedir>" + dir +
        "/cache</cachedir>"
        "<match target=\"scan\"><test name=\"file\"><string>" +
        dejavu +
        "/DejaVuSans-Bold.ttf</string></test>"
        "<edit name=\"family\" mode=\"assign_replace\"><string>Arial Black</string></edit></match>"
        "<match target=\"scan\"><test name=\"file\"><string>" +
        dejavu +
        "/DejaVuSansMono.ttf</string></test>"
        "<edit name=\"family\" mode=\"assign_replace\"><string>@Vertical</string></edit></match>"
        "</fontconfig>";
    ASSERT_TRUE(qvTestWriteBytes(conf, std::vector<uint8_t>(text.begin(), text.end())));
    const char* before = getenv("FONTCONFIG_FILE");
    const std::string saved = before ? before : "";
    setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    std::vector<std::string> families;
    const bool listed = qvOsGuiFontFamilies(&families);
    if (before)
        setenv("FONTCONFIG_FILE", saved.c_str(), 1);
    else
        unsetenv("FONTCONFIG_FILE");
    ASSERT_TRUE(listed);
    auto has = [&](const std::string& name) {
        return std::find(families.begin(), families.end(), name) != families.end();
    };
    EXPECT_TRUE(has("Arial Black"));
    EXPECT_TRUE(has("@Vertical"));
    EXPECT_TRUE(has("DejaVu Sans"));
    EXPECT_TRUE(has("WenQuanYi Micro Hei"));
    EXPECT_TRUE(has("文泉驿微米黑"));
    EXPECT_FALSE(qvOsGuiFontFamilies(nullptr));
}

} // namespace
