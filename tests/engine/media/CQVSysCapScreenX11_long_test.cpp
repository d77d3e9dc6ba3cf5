// The native side's interactive capture and a real file dialog under a
// private Xvfb (640 x 480 x 24): an XTest drag saves the rectangle of the
// picture frozen at CapScreen (the screen is changed before the drag) and
// reports its path; a capture starts only after a click or key press in
// the page's window (not after a pointer move or a click elsewhere);
// Escape while dragging and a drag up and to the left save and report
// nothing and give the pointer back; after Escape only a new press in the
// page's window starts a capture, and its owner cancels it. A zenity open dialog,
// answered with xdotool, returns the preselected path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CQVImagePng.h"
#include "CQVSandbox.h"
#include "CQVSysCapScreen.h"
#include "CQVSysCommon.h"
#include "QVTestGuiPump.h"
#include "QVXvfb.h"
#include "qvOsGui.h"
#include "qvOsGuiDesktop.h"
#include "qvOsGuiDialog.h"
#include "qvSysFileDlg.h"

namespace {

class CapSys : public CQVSysCommon {
public:
    void OnCapScreen(const char* path, uintptr_t param) override
    {
        reports.push_back(std::string(path) + " " + std::to_string(param));
    }
    std::vector<std::string> reports;
};

// Four colour blocks meeting at (200, 175).
constexpr uint32_t kTopLeft = 0xFF0000, kTopRight = 0x00FF00, kBottomLeft = 0x0000FF,
                   kBottomRight = 0xFFFF00;

void PaintBackground(QVOsWnd wnd, bool blocks)
{
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    ASSERT_NE(dc, nullptr);
    if (blocks) {
        qvOsGuiFill(dc, QVOsRect{0, 0, 200, 175}, kTopLeft);
        qvOsGuiFill(dc, QVOsRect{200, 0, 640, 175}, kTopRight);
        qvOsGuiFill(dc, QVOsRect{0, 175, 200, 480}, kBottomLeft);
        qvOsGuiFill(dc, QVOsRect{200, 175, 640, 480}, kBottomRight);
    } else {
        qvOsGuiFill(dc, QVOsRect{0, 0, 640, 480}, 0x000000);
    }
    qvOsGuiReleaseDC(dc);
}

// A drag with the left button through XTest.
void Drag(int32_t x0, int32_t y0, int32_t x1, int32_t y1, bool escape = false)
{
    qvOsGuiInputMove(x0, y0);
    qvOsGuiInputButton(1, 1);
    qvOsGuiInputMove((x0 + x1) / 2, (y0 + y1) / 2);
    qvOsGuiInputMove(x1, y1);
    if (escape) {
        qvOsGuiInputKey(0x1B, 1);
        qvOsGuiInputKey(0x1B, 0);
    }
    qvOsGuiInputButton(1, 0);
}

// A click of the left button through XTest, once the layer has seen it.
void Click(int32_t x, int32_t y)
{
    const uint64_t before = qvOsGuiPressSerial();
    qvOsGuiInputMove(x, y);
    qvOsGuiInputButton(1, 1);
    qvOsGuiInputButton(1, 0);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return qvOsGuiPressSerial() > before; }));
}

// 0x00RRGGBB of a pixel of a bottom-up B, G, R block (y from the top).
uint32_t PixelAt(const std::vector<uint8_t>& block, uint32_t width, uint32_t height, uint32_t x,
                 uint32_t y)
{
    const uint64_t stride = qvBmpRowBytes(width, 24);
    const uint8_t* p = block.data() + (height - 1 - y) * stride + x * 3;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(CapScreenX11, DragSavesTheFrozenRectangleAndCancelsGiveEverythingBack)
{
    QVXvfb xvfb;
    ASSERT_TRUE(xvfb.Start(640, 480)) << xvfb.Error();
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::X11));
    {
        QVOsWndCreate create;
        create.style = QV_WS_VISIBLE | QV_WS_POPUP;
        create.width = 640;
        create.height = 480;
        const QVOsWnd background = qvOsGuiCreate(create);
        ASSERT_NE(background, 0u);
        std::vector<uint32_t> px;
        ASSERT_TRUE(qvTestGuiPumpUntil([&] {
            PaintBackground(background, true);
            return xvfb.ReadRoot(250, 200, 1, 1, &px) && px[0] == kBottomRight;
        }));

        // The page's window, over the background (another window).
        create.width = 100;
        create.height = 60;
        create.x = 520;
        create.y = 400;
        const QVOsWnd page = qvOsGuiCreate(create);
        ASSERT_NE(page, 0u);
        char root[1024];
        ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
        const std::string path = std::string(root) + "/cap.png";
        CapSys sys;
        // A pointer move, and a click in another window: no capture.
        qvOsGuiInputMove(530, 410);
        EXPECT_EQ(sys.CapScreenFor(path.c_str(), 77, page), 0);
        Click(50, 50);
        EXPECT_EQ(sys.CapScreenFor(path.c_str(), 77, page), 0);
        EXPECT_EQ(qvOsGuiGetCapture(), 0u);
        // A click in the page's window: a capture may start.
        Click(530, 410);
        ASSERT_EQ(sys.CapScreenFor(path.c_str(), 77, page), 1);
        EXPECT_EQ(sys.CapScreenFor(path.c_str(), 78, page), 0); // one capture at a time
        QVOsWnd capture = qvOsGuiGetCapture();
        ASSERT_NE(capture, 0u);
        ASSERT_NE(capture, background);
        // The screen changes after the picture was frozen.
        PaintBackground(background, false);
        qvOsGuiPump();
        Drag(100, 100, 300, 250);
        ASSERT_TRUE(qvTestGuiPumpUntil([&] { return !sys.reports.empty(); }));
        EXPECT_EQ(sys.reports, (std::vector<std::string>{path + " 77"}));
        EXPECT_FALSE(qvOsGuiIsWindow(capture));
        EXPECT_EQ(qvOsGuiGetCapture(), 0u);

        CQVImagePng png;
        ASSERT_EQ(png.Load(path.c_str()), 1);
        QVBitmapInfoHeader h{};
        ASSERT_EQ(png.GetBits(&h, nullptr), 1);
        EXPECT_EQ(h.width, 200);
        EXPECT_EQ(h.height, 150);
        EXPECT_EQ(h.bitCount, 24);
        std::vector<uint8_t> block(h.sizeImage);
        ASSERT_EQ(png.GetBits(&h, block.data()), 1);
        struct Probe {
            uint32_t x, y, rgb;
        } probes[] = {
            {0, 0, kTopLeft},        {99, 74, kTopLeft},       {100, 74, kTopRight},
            {199, 0, kTopRight},     {99, 75, kBottomLeft},    {0, 149, kBottomLeft},
            {100, 75, kBottomRight}, {199, 149, kBottomRight},
        };
        for (const Probe& p : probes)
            EXPECT_EQ(PixelAt(block, 200, 150, p.x, p.y), p.rgb) << p.x << "," << p.y;

        // A drag up and to the left, and Escape while dragging: no file, no
        // report, the pointer given back.
        for (bool escape : {false, true}) {
            SCOPED_TRACE(escape ? "escape" : "up-left");
            const std::string other = std::string(root) + (escape ? "/esc.png" : "/up.png");
            Click(530, 410);
            ASSERT_EQ(sys.CapScreenFor(other.c_str(), 5, page), 1);
            capture = qvOsGuiGetCapture();
            ASSERT_NE(capture, 0u);
            if (escape)
                Drag(100, 100, 300, 250, true);
            else
                Drag(300, 250, 100, 100);
            ASSERT_TRUE(qvTestGuiPumpUntil([&] { return !qvOsGuiIsWindow(capture); }));
            EXPECT_EQ(qvOsGuiGetCapture(), 0u);
            EXPECT_FALSE(Exists(other));
            EXPECT_EQ(sys.reports.size(), 1u);
        }
        // After Escape no capture starts: not for the press before it, a
        // pointer move in the page's window or a click in another; a key
        // pressed in the page's window after it does.
        const std::string again = std::string(root) + "/again.png";
        EXPECT_EQ(sys.CapScreenFor(again.c_str(), 6, page), 0);
        qvOsGuiInputMove(540, 420);
        EXPECT_EQ(sys.CapScreenFor(again.c_str(), 6, page), 0);
        Click(50, 50);
        EXPECT_EQ(sys.CapScreenFor(again.c_str(), 6, page), 0);
        EXPECT_EQ(qvOsGuiGetCapture(), 0u);
        qvOsGuiFocus(page);
        ASSERT_TRUE(qvTestGuiPumpUntil([&] { return qvOsGuiForeground() == page; }));
        const uint64_t before = qvOsGuiPressSerial();
        qvOsGuiInputKey('A', 1);
        qvOsGuiInputKey('A', 0);
        ASSERT_TRUE(qvTestGuiPumpUntil([&] { return qvOsGuiPressSerial() > before; }));
        ASSERT_EQ(sys.CapScreenFor(again.c_str(), 6, page), 1);
        capture = qvOsGuiGetCapture();
        ASSERT_NE(capture, 0u);
        EXPECT_FALSE(xvfb.OthersCanGrab());
        // The owner's page goes: its capture ends, not another's.
        sys.CapScreenCancel(5);
        EXPECT_TRUE(sys.CapScreenOpen());
        sys.CapScreenCancel(6);
        EXPECT_FALSE(sys.CapScreenOpen());
        EXPECT_FALSE(qvOsGuiIsWindow(capture));
        EXPECT_TRUE(xvfb.OthersCanGrab());
        EXPECT_FALSE(Exists(again));
        EXPECT_EQ(sys.reports.size(), 1u);
        // The keyboard was given back: another client can grab it.
        ASSERT_EQ(qvOsGuiGrabKeyboard(background), 1);
        qvOsGuiUngrabKeyboard();
        qvOsGuiDestroy(page);
        qvOsGuiDestroy(background);
    }

    // A real zenity dialog: the preselected file comes back when xdotool
    // presses Return in it.
    const std::string dir = std::string(getenv("HOME")) + "/pick";
    mkdir(dir.c_str(), 0700);
    const std::string file = dir + "/chosen.txt";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("x", f);
    fclose(f);
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Zenity);
    char result[512] = {};
    int chosen = -1;
    std::atomic<bool> closed{false};
    std::thread dialog([&] {
        chosen = qvSysFileDialog(0, file.c_str(), "", "", result);
        closed = true;
    });
    // On a loaded machine the dialog may show before it takes keys, and the
    // Return is lost: it is pressed again while the dialog stays (three
    // times at most, ten seconds apart).
    const std::string answer = "timeout 20 xdotool search --sync --onlyvisible --class zenity "
                               "windowfocus --sync key --delay 100 Return >/dev/null 2>&1";
    int rc = 0;
    for (int press = 0; press < 3 && !closed; ++press) {
        rc = system(answer.c_str());
        if (rc != 0)
            break;
        for (int k = 0; k < 100 && !closed; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!closed)
        xvfb.Stop(); // the dialog's display goes, and zenity with it
    dialog.join();
    EXPECT_EQ(WEXITSTATUS(rc), 0);
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(std::string(result), file);
    EXPECT_EQ(std::string(result + 256), "chosen.txt");
    qvOsGuiShutdown();
}

} // namespace
