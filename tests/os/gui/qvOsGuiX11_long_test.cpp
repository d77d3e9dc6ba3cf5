// The window layer on its X11 backend under a private Xvfb (1024 x 768 x
// 24): a window of an engine worker thread with real X events (expose,
// configure, an XTEST click, WM_DELETE_WINDOW), drawing read back from the
// root window, the screen capture, keys and the wheel through XTEST, a
// child filling a window of another client; a windowless plug-in's path (a
// surface notice, the surface put into a pixmap of another connection, that
// connection's events read) and real zenity message boxes.
#include <gtest/gtest.h>

// Before Xlib, whose macro None would meet the provider's name.
#include "qvOsGuiDialog.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QVGuiRecorder.h"
#include "QVGuiWorkerChecks.h"
#include "QVTestGuiPump.h"
#include "QVTestWait.h"
#include "QVXvfb.h"
#include "qvOsGui.h"

namespace {

// The shared-memory segments of exactly `bytes` that this process made and
// still has attached (/proc/sysvipc/shm: key, shmid, perms, size, cpid,
// lpid, nattch, ...).
std::vector<int> OwnSegments(size_t bytes)
{
    std::vector<int> out;
    std::ifstream f("/proc/sysvipc/shm");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        long long key = 0, perms = 0, cpid = 0, lpid = 0, nattch = 0;
        int shmid = 0;
        unsigned long long size = 0;
        if (in >> key >> shmid >> perms >> size >> cpid >> lpid >> nattch && size == bytes &&
            cpid == getpid() && nattch > 0)
            out.push_back(shmid);
    }
    return out;
}

class GuiX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_xvfb.Start(1024, 768)) << m_xvfb.Error();
        ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::X11));
        ASSERT_EQ(qvOsGuiCurrent(), QVOsGuiBackend::X11);
    }
    void TearDown() override
    {
        qvOsGuiShutdown();
        m_xvfb.Stop();
    }

    QVXvfb m_xvfb;
};

TEST_F(GuiX11, WindowOfAWorkerThread)
{
    qvTestGuiWorkerChecks([&](QVOsWnd wnd) { ASSERT_TRUE(m_xvfb.SendDelete(wnd)); });
}

// Escape gives the user the keyboard and the pointer back at once, and
// takes the grabbing window out of sight, while the window's thread serves
// nothing; the window still gets the key when its thread comes round.
TEST_F(GuiX11, EscapeEndsAGrabWhileItsOwnerIsBusy)
{
    QVGuiRecorder rec;
    QVOsWndCreate c;
    c.style = QV_WS_POPUP | QV_WS_TOPMOST | QV_WS_VISIBLE;
    c.width = 200;
    c.height = 100;
    c.proc = &QVGuiRecorder::Proc;
    c.userData = reinterpret_cast<uintptr_t>(&rec);
    const QVOsWnd wnd = qvOsGuiCreate(c);
    ASSERT_NE(wnd, 0u);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return m_xvfb.Viewable(wnd); }));
    ASSERT_EQ(qvOsGuiSetCapture(wnd), 1);
    ASSERT_EQ(qvOsGuiGrabKeyboard(wnd), 1);
    EXPECT_FALSE(m_xvfb.OthersCanGrab());
    // Another key leaves the grab; Escape ends it, nothing pumped here.
    ASSERT_EQ(qvOsGuiInputKey('A', 1), 1);
    ASSERT_EQ(qvOsGuiInputKey('A', 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(m_xvfb.OthersCanGrab());
    ASSERT_EQ(qvOsGuiInputKey(0x1B, 1), 1);
    ASSERT_EQ(qvOsGuiInputKey(0x1B, 0), 1);
    EXPECT_TRUE(qvTestWaitUntil([&] { return m_xvfb.OthersCanGrab(); }, 10000, 20));
    EXPECT_FALSE(m_xvfb.Viewable(wnd));
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(QV_WM_KEYDOWN) == 2; }));
    std::vector<uintptr_t> keys;
    for (const QVGuiRecord& r : rec.Records())
        if (r.message == QV_WM_KEYDOWN)
            keys.push_back(r.wParam);
    EXPECT_EQ(keys, (std::vector<uintptr_t>{'A', 0x1B}));
    qvOsGuiReleaseCapture();
    qvOsGuiUngrabKeyboard();
    qvOsGuiDestroy(wnd);
}

TEST_F(GuiX11, DrawingCaptureAndForeignParent)
{
    uint32_t w = 0, h = 0;
    ASSERT_EQ(qvOsGuiScreenSize(&w, &h), 1);
    EXPECT_EQ(w, 1024u);
    EXPECT_EQ(h, 768u);

    QVGuiRecorder rec;
    const QVOsWnd wnd = qvTestGuiWindow(rec, 64, 32, 100, 50);
    ASSERT_NE(wnd, 0u);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(QV_WM_PAINT) > 0; }));
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    ASSERT_NE(dc, nullptr);
    qvOsGuiFill(dc, QVOsRect{0, 0, 64, 32}, 0x204060);
    qvOsGuiFill(dc, QVOsRect{10, 5, 20, 15}, 0xF0E0D0);
    qvOsGuiReleaseDC(dc);

    std::vector<uint32_t> root;
    ASSERT_TRUE(m_xvfb.ReadRoot(100, 50, 64, 32, &root));
    EXPECT_EQ(root[0], 0x204060u);
    EXPECT_EQ(root[5 * 64 + 10], 0xF0E0D0u);
    EXPECT_EQ(root[31 * 64 + 63], 0x204060u);

    // The layer's capture: bottom-up BGR24 of the same pixels.
    std::vector<uint8_t> cap(qvOsGuiBGR24Bytes(64, 32));
    ASSERT_EQ(qvOsGuiCaptureScreen(100, 50, 64, 32, cap.data(), uint32_t(cap.size())), 1);
    const uint32_t row = 64 * 3;
    const uint8_t* top = cap.data() + size_t(31 - 5) * row + 10 * 3; // screen row 5
    EXPECT_EQ(top[0], 0xD0);
    EXPECT_EQ(top[1], 0xE0);
    EXPECT_EQ(top[2], 0xF0);

    // The shared image of a capture stays for the next capture of that
    // size (the same segment), another size replaces it, and a release
    // drops it. (48 x 24: no surface of the test has that size.)
    std::vector<uint8_t> part(qvOsGuiBGR24Bytes(48, 24));
    const uint32_t partRow = 48 * 3;
    ASSERT_EQ(qvOsGuiCaptureScreen(100, 50, 48, 24, part.data(), uint32_t(part.size())), 1);
    const size_t partBytes = size_t(48) * 24 * 4;
    const std::vector<int> seg = OwnSegments(partBytes);
    ASSERT_EQ(seg.size(), 1u);
    dc = qvOsGuiGetDC(wnd);
    ASSERT_NE(dc, nullptr);
    qvOsGuiFill(dc, QVOsRect{0, 0, 4, 4}, 0x102030);
    qvOsGuiReleaseDC(dc);
    ASSERT_EQ(qvOsGuiCaptureScreen(100, 50, 48, 24, part.data(), uint32_t(part.size())), 1);
    EXPECT_EQ(OwnSegments(partBytes), seg);
    EXPECT_EQ(part[size_t(23) * partRow], 0x30); // the new pixels, not the last capture's
    std::vector<uint8_t> small(qvOsGuiBGR24Bytes(8, 8));
    ASSERT_EQ(qvOsGuiCaptureScreen(0, 0, 8, 8, small.data(), uint32_t(small.size())), 1);
    EXPECT_TRUE(OwnSegments(partBytes).empty());
    EXPECT_EQ(OwnSegments(8 * 8 * 4).size(), 1u);
    qvOsGuiCaptureRelease();
    EXPECT_TRUE(OwnSegments(8 * 8 * 4).empty());

    // Keys to the focus window, the wheel as buttons 4 and 5.
    rec.Clear();
    ASSERT_EQ(qvOsGuiFocus(wnd), 1);
    ASSERT_EQ(qvOsGuiInputMove(110, 60), 1);
    ASSERT_EQ(qvOsGuiInputKey(0x41, 1), 1);
    ASSERT_EQ(qvOsGuiInputKey(0x41, 0), 1);
    ASSERT_EQ(qvOsGuiInputButton(5, 1), 1);
    ASSERT_EQ(qvOsGuiInputButton(5, 0), 1);
    ASSERT_TRUE(qvTestGuiPumpUntil(
        [&] { return rec.Count(QV_WM_KEYUP) > 0 && rec.Count(QV_WM_MOUSEWHEEL) > 0; }));
    QVGuiRecord key{}, wheel{};
    ASSERT_TRUE(rec.Find(QV_WM_KEYDOWN, &key));
    EXPECT_EQ(key.wParam, 0x41u);
    ASSERT_TRUE(rec.Find(QV_WM_MOUSEWHEEL, &wheel));
    EXPECT_EQ(qvOsGuiHighWord(intptr_t(wheel.wParam)), -120);
    EXPECT_EQ(wheel.lParam, qvOsGuiMakeLParam(110, 60));

    // A window of another client (as a browser's) gets a child that fills
    // it and follows its size.
    Display* other = XOpenDisplay(m_xvfb.DisplayName().c_str());
    ASSERT_NE(other, nullptr);
    const Window host =
        XCreateSimpleWindow(other, DefaultRootWindow(other), 300, 300, 120, 90, 0, 0, 0);
    XMapWindow(other, host);
    XSync(other, False);
    QVOsWndCreate c;
    c.parent = host;
    c.style = QV_WS_FILL | QV_WS_VISIBLE;
    c.proc = QVGuiRecorder::Proc;
    c.userData = reinterpret_cast<uintptr_t>(&rec);
    const QVOsWnd child = qvOsGuiCreate(c);
    ASSERT_NE(child, 0u);
    QVOsRect r{};
    ASSERT_EQ(qvOsGuiClientRect(child, &r), 1);
    EXPECT_EQ(r.right, 120);
    EXPECT_EQ(r.bottom, 90);
    XResizeWindow(other, host, 150, 70);
    XSync(other, False);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return qvOsGuiClientRect(child, &r) && r.right == 150 && r.bottom == 70; }, 10000));
    qvOsGuiDestroy(child);
    XDestroyWindow(other, host);
    XCloseDisplay(other);
    qvOsGuiDestroy(wnd);
}

TEST_F(GuiX11, WindowlessPluginPathAndMessageBoxes)
{
    // A hidden window that tells its owner of every drawing, as a
    // windowless plug-in's surface.
    QVGuiRecorder rec;
    QVOsWndCreate c;
    c.style = QV_WS_NOTIFYPUT;
    c.width = 40;
    c.height = 30;
    c.proc = QVGuiRecorder::Proc;
    c.userData = reinterpret_cast<uintptr_t>(&rec);
    const QVOsWnd wnd = qvOsGuiCreate(c);
    ASSERT_NE(wnd, 0u);
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    ASSERT_NE(dc, nullptr);
    qvOsGuiFill(dc, QVOsRect{0, 0, 40, 30}, 0x102030);
    qvOsGuiFill(dc, QVOsRect{20, 10, 30, 20}, 0xC0B0A0);
    qvOsGuiReleaseDC(dc);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(QV_WM_SURFACE) == 1; }));

    // The browser's connection and a pixmap of it: the surface lands there.
    Display* browser = XOpenDisplay(m_xvfb.DisplayName().c_str());
    ASSERT_NE(browser, nullptr);
    const Pixmap pixmap =
        XCreatePixmap(browser, DefaultRootWindow(browser), 60, 50, DefaultDepth(browser, 0));
    EXPECT_EQ(qvOsGuiPutToDrawable(wnd, browser, pixmap, nullptr, 24, 5, 6), 1);
    EXPECT_EQ(qvOsGuiPutToDrawable(wnd, browser, pixmap, nullptr, 16, 5, 6), 0);
    XImage* image = XGetImage(browser, pixmap, 0, 0, 60, 50, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(XGetPixel(image, 5, 6) & 0xFFFFFF, 0x102030u);
    EXPECT_EQ(XGetPixel(image, 5 + 25, 6 + 15) & 0xFFFFFF, 0xC0B0A0u);
    XDestroyImage(image);

    // Events the browser hands over: an expose of its drawable and a click
    // in the area's coordinates.
    XEvent ev{};
    ev.xgraphicsexpose.type = GraphicsExpose;
    ev.xgraphicsexpose.display = browser;
    ev.xgraphicsexpose.drawable = pixmap;
    ev.xgraphicsexpose.x = 1;
    ev.xgraphicsexpose.y = 2;
    ev.xgraphicsexpose.width = 30;
    ev.xgraphicsexpose.height = 20;
    QVOsForeignEvent fe;
    ASSERT_EQ(qvOsGuiForeignEvent(&ev, &fe), 1);
    EXPECT_EQ(fe.kind, QV_FOREIGN_EXPOSE);
    EXPECT_EQ(fe.drawable, pixmap);
    EXPECT_EQ(fe.rect.right, 31);
    ev = XEvent{};
    ev.xbutton.type = ButtonPress;
    ev.xbutton.display = browser;
    ev.xbutton.button = 1;
    ev.xbutton.x = 7;
    ev.xbutton.y = 9;
    ev.xbutton.time = 1234;
    ASSERT_EQ(qvOsGuiForeignEvent(&ev, &fe), 1);
    EXPECT_EQ(fe.kind, QV_FOREIGN_MOUSE);
    EXPECT_EQ(fe.message, QV_WM_LBUTTONDOWN);
    EXPECT_EQ(fe.wParam, QV_MK_LBUTTON);
    EXPECT_EQ(fe.lParam, qvOsGuiMakeLParam(7, 9));
    EXPECT_EQ(fe.timeMs, 1234u);
    ev.xkey.type = KeyPress;
    EXPECT_EQ(qvOsGuiForeignEvent(&ev, &fe), 0);
    XFreePixmap(browser, pixmap);
    XCloseDisplay(browser);
    qvOsGuiDestroy(wnd);

    // Real zenity boxes: Return takes the positive button, Escape the
    // negative one (zenity ends on the press, so xdotool's key release may
    // meet no window: its status is not looked at).
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Zenity);
    for (const char* key : {"Return", "Escape"}) {
        std::atomic<int> answer{-1};
        std::thread box([&] {
            answer = int(qvOsGuiMessageBox(
                {"Quovanta info", "Download?", QVOsMsgButtons::YesNo, QVOsMsgIcon::Question}));
        });
        const std::string press = std::string("timeout 20 xdotool search --sync --onlyvisible "
                                              "--class zenity windowfocus --sync key --delay "
                                              "100 ") +
            key + " >/dev/null 2>&1";
        (void)!system(press.c_str());
        if (!qvTestWaitUntil([&] { return answer.load() >= 0; }, 20000))
            m_xvfb.Stop(); // the box's display goes, and zenity with it
        box.join();
        EXPECT_EQ(answer.load(), int(key[0] == 'R' ? QVOsMsgAnswer::Yes : QVOsMsgAnswer::No))
            << key;
    }
}

} // namespace
