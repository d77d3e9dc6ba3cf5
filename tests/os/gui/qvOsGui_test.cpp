// The window layer on its headless backend: messages and their threads,
// paint and timer messages, the procedure chain, the canvas, the screen
// capture's layout and injected input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "QVGuiRecorder.h"
#include "QVGuiWorkerChecks.h"
#include "QVTestCursorFile.h"
#include "QVTestFiles.h"
#include "QVTestGuiPump.h"
#include "QVTestWait.h"
#include "qvOsGui.h"
#include "qvOsMsgPort.h"

namespace {

// What a static object of a component (the plug-in's system object with a
// capture open) does at the process's end, after the window layer's own
// static objects went: made before them, it ends after them.
struct LateAtExit {
    QVOsWnd wnd = 0;
    QVOsCursor* cursor = nullptr;
    ~LateAtExit()
    {
        if (!wnd)
            return;
        qvOsGuiReleaseCapture();
        qvOsGuiUngrabKeyboard();
        qvOsGuiSetCursor(wnd, nullptr);
        qvOsGuiDestroy(wnd);
        qvOsGuiDestroyCursor(cursor);
    }
} g_lateAtExit;

class GuiHeadless : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless)); }
    void TearDown() override { qvOsGuiShutdown(); }
};

std::vector<uint32_t> Messages(QVGuiRecorder& rec)
{
    std::vector<uint32_t> out;
    for (const QVGuiRecord& r : rec.Records())
        out.push_back(r.message);
    return out;
}

TEST_F(GuiHeadless, WindowOfAWorkerThread)
{
    EXPECT_STREQ(qvOsGuiBackendName(), "headless");
    qvTestGuiWorkerChecks([](QVOsWnd wnd) { qvOsGuiPost(wnd, QV_WM_CLOSE, 0, 0); });
}

TEST_F(GuiHeadless, MessagesOfAPlainThread)
{
    QVGuiRecorder rec;
    const QVOsWnd a = qvTestGuiWindow(rec, 100, 50);
    const QVOsWnd b = qvTestGuiWindow(rec, 10, 10);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(qvOsGuiIsWindow(a), 1);
    QVOsRect client{};
    ASSERT_EQ(qvOsGuiClientRect(a, &client), 1);
    EXPECT_EQ(client.right, 100);
    EXPECT_EQ(client.bottom, 50);

    // WM_CREATE ran inside the create; the size and paint wait.
    EXPECT_EQ(Messages(rec), (std::vector<uint32_t>{QV_WM_CREATE, QV_WM_CREATE}));
    // Peek with removal for one window leaves the other's messages.
    QVOsMsg msg{};
    ASSERT_EQ(qvOsGuiPeek(&msg, b, 1), 1);
    EXPECT_EQ(msg.wnd, b);
    EXPECT_EQ(msg.message, QV_WM_SIZE);
    ASSERT_EQ(qvOsGuiPeek(&msg, b, 0), 1);
    EXPECT_EQ(msg.message, QV_WM_PAINT);
    ASSERT_EQ(qvOsGuiPeek(&msg, b, 1), 1);
    EXPECT_EQ(qvOsGuiPeek(&msg, b, 1), 0);
    rec.Clear();
    EXPECT_EQ(qvOsGuiPump(), 2);
    EXPECT_EQ(Messages(rec), (std::vector<uint32_t>{QV_WM_SIZE, QV_WM_PAINT}));

    // Posted messages come before paint messages; invalidations merge.
    rec.Clear();
    const QVOsRect r1{0, 0, 10, 10}, r2{50, 20, 200, 30};
    qvOsGuiInvalidate(a, &r1);
    qvOsGuiPost(a, QV_WM_USER, 1, 2);
    qvOsGuiInvalidate(a, &r2);
    EXPECT_EQ(qvOsGuiPump(), 2);
    EXPECT_EQ(Messages(rec), (std::vector<uint32_t>{QV_WM_USER, QV_WM_PAINT}));
    // Sent from the owner: a direct call.
    EXPECT_EQ(qvOsGuiSend(a, QV_WM_USER + 7, 4, 0), 8);

    // The subclass chain: the new procedure sees the message first and
    // hands on what it does not take.
    static QVOsWndProc s_previous = nullptr;
    static int s_seen = 0;
    s_previous = qvOsGuiSetProc(a, [](QVOsWnd w, uint32_t m, uintptr_t wp, intptr_t lp) {
        ++s_seen;
        return m == QV_WM_USER + 9 ? intptr_t(99) : qvOsGuiCallProc(s_previous, w, m, wp, lp);
    });
    EXPECT_EQ(s_previous, &QVGuiRecorder::Proc);
    EXPECT_EQ(qvOsGuiSend(a, QV_WM_USER + 9, 0, 0), 99);
    EXPECT_EQ(qvOsGuiSend(a, QV_WM_USER + 7, 5, 0), 10);
    EXPECT_EQ(s_seen, 2);

    // Timers.
    rec.Clear();
    ASSERT_EQ(qvOsGuiSetTimer(b, 7, 10), 1);
    EXPECT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(QV_WM_TIMER) >= 2; }));
    EXPECT_EQ(qvOsGuiKillTimer(b, 7), 1);
    QVGuiRecord timer{};
    ASSERT_TRUE(rec.Find(QV_WM_TIMER, &timer));
    EXPECT_EQ(timer.wnd, b);
    EXPECT_EQ(timer.wParam, 7u);

    // Destroy: WM_DESTROY, then the window is gone with its messages.
    rec.Clear();
    qvOsGuiPost(b, QV_WM_USER, 0, 0);
    EXPECT_EQ(qvOsGuiDestroy(b), 1);
    EXPECT_EQ(qvOsGuiIsWindow(b), 0);
    EXPECT_EQ(qvOsGuiPost(b, QV_WM_USER, 0, 0), 0);
    qvOsGuiPump();
    EXPECT_EQ(Messages(rec), (std::vector<uint32_t>{QV_WM_DESTROY}));
    EXPECT_EQ(qvOsGuiDestroy(b), 0);
    // WM_CLOSE through the default procedure destroys.
    qvOsGuiPost(a, QV_WM_CLOSE, 0, 0);
    qvOsGuiPump();
    EXPECT_EQ(qvOsGuiIsWindow(a), 0);
}

// A thread served through its port (a host's loop) is woken each time its
// timer falls due, also after its loop took a due timer late: later than
// the layer looks at a fired timer again.
TEST_F(GuiHeadless, ATimerWakesAPortWhoseLoopRunsLate)
{
    class Port final : public IQVOsMsgPort {
    public:
        bool WakeForWindows() override
        {
            ++wakes;
            return true;
        }
        std::atomic<int> wakes{0};
    } port;
    qvOsMsgPortSet(&port);
    QVGuiRecorder rec;
    const QVOsWnd w = qvTestGuiWindow(rec, 10, 10);
    ASSERT_NE(w, 0u);
    qvOsGuiPump();
    ASSERT_EQ(qvOsGuiSetTimer(w, 3, 10), 1);
    for (int round = 0; round < 3; ++round) {
        const int woken = port.wakes.load();
        ASSERT_TRUE(qvTestWaitUntil([&] { return port.wakes.load() > woken; }, 5000)) << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rec.Clear();
        qvOsWindowPump();
        EXPECT_EQ(rec.Count(QV_WM_TIMER), 1) << round;
    }
    EXPECT_EQ(qvOsGuiKillTimer(w, 3), 1);
    EXPECT_EQ(qvOsGuiDestroy(w), 1);
    qvOsMsgPortSet(nullptr);
}

TEST_F(GuiHeadless, ChildWindowsGoWithTheirParent)
{
    QVGuiRecorder rec;
    const QVOsWnd parent = qvTestGuiWindow(rec, 100, 80);
    QVOsWndCreate c;
    c.parent = parent;
    c.style = QV_WS_FILL | QV_WS_VISIBLE;
    c.proc = QVGuiRecorder::Proc;
    c.userData = reinterpret_cast<uintptr_t>(&rec);
    const QVOsWnd child = qvOsGuiCreate(c);
    ASSERT_NE(child, 0u);
    QVOsRect r{};
    ASSERT_EQ(qvOsGuiClientRect(child, &r), 1);
    EXPECT_EQ(r.right, 100);
    EXPECT_EQ(r.bottom, 80);
    EXPECT_EQ(qvOsGuiDestroy(parent), 1);
    EXPECT_EQ(qvOsGuiIsWindow(child), 0);
    EXPECT_EQ(rec.Count(QV_WM_DESTROY), 2u);
}

TEST_F(GuiHeadless, CanvasDrawsIntoTheSurface)
{
    QVGuiRecorder rec;
    const QVOsWnd wnd = qvTestGuiWindow(rec, 8, 6);
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(qvOsGuiFill(dc, QVOsRect{-5, -5, 100, 100}, 0x102030), 1);
    EXPECT_EQ(qvOsGuiFill(dc, QVOsRect{2, 1, 4, 3}, 0xFF0000), 1);
    std::vector<uint32_t> px(8 * 6);
    ASSERT_EQ(qvOsGuiReadSurface(wnd, 0, 0, 8, 6, px.data()), 1);
    EXPECT_EQ(px[0] & 0xFFFFFF, 0x102030u);
    EXPECT_EQ(px[1 * 8 + 2] & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(px[2 * 8 + 3] & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(px[3 * 8 + 4] & 0xFFFFFF, 0x102030u);
    EXPECT_EQ(qvOsGuiReadSurface(wnd, 1, 0, 8, 6, px.data()), 0);

    // A bottom-up 2 x 2 RGB24 picture (rows padded to 8 bytes): its first
    // row in memory is the bottom one.
    const uint8_t rgb[16] = {0,   0, 255, 0,   255, 0,   0, 0,  // bottom: red, green
                             255, 0, 0,   255, 255, 255, 0, 0}; // top: blue, white
    ASSERT_EQ(qvOsGuiDrawRGB24(dc, QVOsRect{0, 0, 2, 2}, rgb, 2, 2, 8, 1), 1);
    ASSERT_EQ(qvOsGuiReadSurface(wnd, 0, 0, 2, 2, px.data()), 1);
    EXPECT_EQ(px[0] & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(px[1] & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(px[2] & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(px[3] & 0xFFFFFF, 0x00FF00u);

    // I420 grey scaled into a target that reaches outside the window: only
    // the client area is written.
    std::vector<uint8_t> i420(4 * 4 + 2 * 2 * 2);
    memset(i420.data(), 126, 16);
    memset(i420.data() + 16, 128, 8);
    ASSERT_EQ(
        qvOsGuiDrawI420(dc, QVOsRect{-4, 2, 12, 10}, i420.data(), uint32_t(i420.size()), 4, 4), 1);
    EXPECT_EQ(qvOsGuiDrawI420(dc, QVOsRect{0, 0, 4, 4}, i420.data(), 10, 4, 4), 0);
    ASSERT_EQ(qvOsGuiReadSurface(wnd, 0, 0, 8, 6, px.data()), 1);
    EXPECT_EQ(px[0] & 0xFFFFFF, 0x0000FFu); // above the target: untouched
    const uint32_t grey = px[5 * 8 + 7] & 0xFF;
    EXPECT_NEAR(int(grey), 128, 4);
    EXPECT_EQ(px[5 * 8 + 7] & 0xFFFFFF, grey * 0x010101u);
    qvOsGuiReleaseDC(dc);

    // A new size: a new (black) surface of that size and WM_SIZE.
    qvOsGuiPump();
    rec.Clear();
    ASSERT_EQ(qvOsGuiMove(wnd, 0, 0, 20, 10), 1);
    px.assign(200, 0xFFFFFFFF);
    ASSERT_EQ(qvOsGuiReadSurface(wnd, 0, 0, 20, 10, px.data()), 1);
    EXPECT_EQ(px[199] & 0xFFFFFF, 0u);
    qvOsGuiPump();
    QVGuiRecord size{};
    ASSERT_TRUE(rec.Find(QV_WM_SIZE, &size));
    EXPECT_EQ(size.lParam, qvOsGuiMakeLParam(20, 10));
}

TEST_F(GuiHeadless, ScreenCaptureAndInput)
{
    uint32_t w = 0, h = 0;
    ASSERT_EQ(qvOsGuiScreenSize(&w, &h), 1);
    EXPECT_EQ(w, 1024u);
    EXPECT_EQ(h, 768u);
    QVOsRect work{};
    ASSERT_EQ(qvOsGuiWorkArea(&work), 1);
    EXPECT_EQ(work.right, 1024);

    // A 3 x 2 capture: rows of 9 bytes padded to 12, the bottom row first.
    ASSERT_EQ(qvOsGuiHeadlessPaintScreen(QVOsRect{10, 10, 13, 11}, 0x112233), 1);
    ASSERT_EQ(qvOsGuiHeadlessPaintScreen(QVOsRect{10, 11, 13, 12}, 0xAABBCC), 1);
    EXPECT_EQ(qvOsGuiBGR24Bytes(3, 2), 24u);
    std::vector<uint8_t> out(24, 0xEE);
    ASSERT_EQ(qvOsGuiCaptureScreen(10, 10, 3, 2, out.data(), uint32_t(out.size())), 1);
    EXPECT_EQ(out[0], 0xCC);
    EXPECT_EQ(out[1], 0xBB);
    EXPECT_EQ(out[2], 0xAA);
    EXPECT_EQ(out[12], 0x33);
    EXPECT_EQ(out[14], 0x11);
    EXPECT_EQ(qvOsGuiCaptureScreen(10, 10, 3, 2, out.data(), 23), 0);
    EXPECT_EQ(qvOsGuiCaptureScreen(1022, 0, 3, 2, out.data(), 24), 0);
    EXPECT_EQ(qvOsGuiCaptureScreen(-1, 0, 3, 2, out.data(), 24), 0);

    // Input goes to the log and to the window under the pointer.
    QVGuiRecorder rec;
    const QVOsWnd wnd = qvTestGuiWindow(rec, 50, 40, 100, 200);
    qvOsGuiPump();
    rec.Clear();
    ASSERT_EQ(qvOsGuiInputMove(105, 207), 1);
    ASSERT_EQ(qvOsGuiInputButton(3, 1), 1);
    ASSERT_EQ(qvOsGuiInputButton(4, 1), 1);
    ASSERT_EQ(qvOsGuiInputKey(0x41, 1), 1);
    EXPECT_EQ(qvOsGuiInputButton(6, 1), 0);
    EXPECT_EQ(qvOsGuiHeadlessInputLog(),
              (std::vector<std::string>{"move 105 207", "button 3 down", "button 4 down",
                                        "key 65 down"}));
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(QV_WM_KEYDOWN) > 0; }));
    QVGuiRecord down{}, wheel{}, key{};
    ASSERT_TRUE(rec.Find(QV_WM_RBUTTONDOWN, &down));
    EXPECT_EQ(down.wnd, wnd);
    EXPECT_EQ(down.lParam, qvOsGuiMakeLParam(5, 7));
    EXPECT_EQ(down.wParam, QV_MK_RBUTTON);
    ASSERT_TRUE(rec.Find(QV_WM_MOUSEWHEEL, &wheel));
    EXPECT_EQ(qvOsGuiHighWord(intptr_t(wheel.wParam)), 120);
    ASSERT_TRUE(rec.Find(QV_WM_KEYDOWN, &key));
    EXPECT_EQ(key.wParam, 0x41u);
}

// ---- Pens, shapes, memory images ---------------------------------------------------

struct Image {
    QVOsDC* dc = nullptr;
    uint32_t w = 0, h = 0;
    Image(uint32_t width, uint32_t height)
        : dc(qvOsGuiCreateMemDC(width, height)), w(width), h(height)
    {
        if (dc)
            qvOsGuiFill(dc, QVOsRect{0, 0, int32_t(w), int32_t(h)}, 0xFFFFFF);
    }
    ~Image() { qvOsGuiReleaseDC(dc); }
    std::vector<uint32_t> Pixels() const
    {
        std::vector<uint32_t> px(size_t(w) * h);
        if (!qvOsGuiReadDC(dc, 0, 0, w, h, px.data()))
            px.clear();
        for (uint32_t& p : px)
            p &= 0xFFFFFF;
        return px;
    }
    uint32_t At(int32_t x, int32_t y) const
    {
        uint32_t p = 0;
        return qvOsGuiReadDC(dc, x, y, 1, 1, &p) ? p & 0xFFFFFF : 0xDEAD;
    }
};

TEST_F(GuiHeadless, PensAndShapes)
{
    Image img(64, 48);
    ASSERT_NE(img.dc, nullptr);
    const QVOsPen red{0xFF0000, 1};
    // A width-1 line leaves out its end point.
    const QVOsPoint line[] = {{5, 5}, {20, 5}};
    ASSERT_EQ(qvOsGuiPolyline(img.dc, line, 2, red, QV_MIX_COPY), 1);
    EXPECT_EQ(img.At(5, 5), 0xFF0000u);
    EXPECT_EQ(img.At(19, 5), 0xFF0000u);
    EXPECT_EQ(img.At(20, 5), 0xFFFFFFu);
    EXPECT_EQ(img.At(12, 6), 0xFFFFFFu);
    // A wide line: a band across with round ends, the end point included.
    const QVOsPoint wide[] = {{10, 30}, {40, 30}};
    ASSERT_EQ(qvOsGuiPolyline(img.dc, wide, 2, QVOsPen{0x0000FF, 5}, QV_MIX_COPY), 1);
    EXPECT_EQ(img.At(25, 28), 0x0000FFu);
    EXPECT_EQ(img.At(25, 32), 0x0000FFu);
    EXPECT_EQ(img.At(25, 33), 0xFFFFFFu);
    EXPECT_EQ(img.At(42, 30), 0x0000FFu);
    EXPECT_EQ(img.At(43, 30), 0xFFFFFFu);
    EXPECT_EQ(img.At(8, 30), 0x0000FFu);

    // A hollow rectangle: right and bottom lie outside, as in GDI; the
    // corners may come in any order.
    Image box(40, 30);
    ASSERT_EQ(qvOsGuiRectangle(box.dc, QVOsRect{30, 20, 10, 10}, red, QV_MIX_COPY), 1);
    EXPECT_EQ(box.At(10, 10), 0xFF0000u);
    EXPECT_EQ(box.At(29, 19), 0xFF0000u);
    EXPECT_EQ(box.At(20, 10), 0xFF0000u);
    EXPECT_EQ(box.At(30, 20), 0xFFFFFFu);
    EXPECT_EQ(box.At(20, 15), 0xFFFFFFu);

    // An ellipse touches the middle of each side of its box and is
    // symmetric about both axes; its centre stays empty.
    for (uint32_t width : {1u, 4u}) {
        Image e(64, 48);
        ASSERT_EQ(
            qvOsGuiEllipse(e.dc, QVOsRect{10, 10, 51, 31}, QVOsPen{0x00FF00, width}, QV_MIX_COPY),
            1);
        EXPECT_EQ(e.At(10, 20), 0x00FF00u) << width;
        EXPECT_EQ(e.At(50, 20), 0x00FF00u) << width;
        EXPECT_EQ(e.At(30, 10), 0x00FF00u) << width;
        EXPECT_EQ(e.At(30, 30), 0x00FF00u) << width;
        EXPECT_EQ(e.At(30, 20), 0xFFFFFFu) << width;
        EXPECT_EQ(e.At(12, 11), 0xFFFFFFu) << width; // outside, near the box's corner
        const std::vector<uint32_t> px = e.Pixels();
        int mismatches = 0;
        for (int32_t y = 0; y <= 40; ++y)
            for (int32_t x = 0; x <= 60; ++x)
                mismatches += px[size_t(y) * 64 + x] != px[size_t(y) * 64 + (60 - x)] ||
                    px[size_t(y) * 64 + x] != px[size_t(40 - y) * 64 + x];
        EXPECT_EQ(mismatches, 0) << width;
    }

    // Bad arguments; shapes reaching far outside are clipped.
    EXPECT_EQ(qvOsGuiPolyline(img.dc, nullptr, 2, red, QV_MIX_COPY), 0);
    EXPECT_EQ(qvOsGuiPolyline(nullptr, line, 2, red, QV_MIX_COPY), 0);
    EXPECT_EQ(qvOsGuiPolyline(img.dc, line, 2, red, 7), 0);
    const QVOsPoint far[] = {{0, 0}, {1 << 30, 5}};
    EXPECT_EQ(qvOsGuiPolyline(img.dc, far, 2, red, QV_MIX_COPY), 0);
    EXPECT_EQ(qvOsGuiEllipse(img.dc, QVOsRect{-500, -400, 600, 500}, QVOsPen{0, 255}, QV_MIX_COPY),
              1);
    EXPECT_EQ(qvOsGuiRectangle(img.dc, QVOsRect{-5, -5, 70, 50}, red, QV_MIX_NOTXOR), 1);
}

// Every shape drawn twice with the not-XOR mix gives the pixels back, also
// where its segments cross (each pixel is mixed once per drawing); on white
// the mix shows the pen's colour.
TEST_F(GuiHeadless, NotXorDrawnTwiceRestores)
{
    Image img(80, 60);
    ASSERT_NE(img.dc, nullptr);
    // Some content underneath.
    qvOsGuiFill(img.dc, QVOsRect{0, 30, 80, 60}, 0x336699);
    const std::vector<uint32_t> before = img.Pixels();
    for (uint32_t width : {1u, 3u, 8u}) {
        const QVOsPen pen{0xFF0000, width};
        struct Step {
            const char* name;
            int (*draw)(QVOsDC*, const QVOsPen&);
        };
        const Step steps[] = {
            {"polyline",
             [](QVOsDC* dc, const QVOsPen& p) {
                 const QVOsPoint pts[] = {{5, 5}, {70, 50}, {70, 5}, {5, 50}, {5, 5}};
                 return qvOsGuiPolyline(dc, pts, 5, p, QV_MIX_NOTXOR);
             }},
            {"marker",
             [](QVOsDC* dc, const QVOsPen& p) {
                 const QVOsPoint pts[] = {{20, 20}, {30, 30}, {20, 34}, {20, 20}};
                 return qvOsGuiPolyline(dc, pts, 4, p, QV_MIX_NOTXOR);
             }},
            {"rectangle",
             [](QVOsDC* dc, const QVOsPen& p) {
                 return qvOsGuiRectangle(dc, QVOsRect{12, 8, 60, 44}, p, QV_MIX_NOTXOR);
             }},
            {"ellipse",
             [](QVOsDC* dc, const QVOsPen& p) {
                 return qvOsGuiEllipse(dc, QVOsRect{60, 50, 10, 4}, p, QV_MIX_NOTXOR);
             }},
        };
        for (const Step& step : steps) {
            ASSERT_EQ(step.draw(img.dc, pen), 1);
            EXPECT_NE(img.Pixels(), before) << step.name << " " << width;
            ASSERT_EQ(step.draw(img.dc, pen), 1);
            EXPECT_EQ(img.Pixels(), before) << step.name << " " << width;
        }
    }
    const QVOsPoint seg[] = {{2, 2}, {9, 2}};
    ASSERT_EQ(qvOsGuiPolyline(img.dc, seg, 2, QVOsPen{0xFF0000, 1}, QV_MIX_NOTXOR), 1);
    EXPECT_EQ(img.At(4, 2), 0xFF0000u);
}

TEST_F(GuiHeadless, MemoryImagesBlitIntoWindows)
{
    EXPECT_EQ(qvOsGuiCreateMemDC(0, 5), nullptr);
    EXPECT_EQ(qvOsGuiCreateMemDC(5, 40000), nullptr);
    Image src(50, 40);
    ASSERT_NE(src.dc, nullptr);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(qvOsGuiDCSize(src.dc, &w, &h), 1);
    EXPECT_EQ(w, 50u);
    EXPECT_EQ(h, 40u);
    qvOsGuiFill(src.dc, QVOsRect{10, 10, 20, 20}, 0x123456);

    QVGuiRecorder rec;
    const QVOsWnd wnd = qvTestGuiWindow(rec, 30, 20);
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    ASSERT_NE(dc, nullptr);
    // The whole image at (0, 0): the window keeps what fits.
    ASSERT_EQ(qvOsGuiBlit(dc, 0, 0, src.dc, QVOsRect{0, 0, 50, 40}), 1);
    std::vector<uint32_t> px(30 * 20);
    ASSERT_EQ(qvOsGuiReadSurface(wnd, 0, 0, 30, 20, px.data()), 1);
    EXPECT_EQ(px[0] & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(px[15 * 30 + 15] & 0xFFFFFF, 0x123456u);
    EXPECT_EQ(px[19 * 30 + 29] & 0xFFFFFF, 0xFFFFFFu);
    // A part placed at a negative position is clipped on the left and top.
    qvOsGuiFill(dc, QVOsRect{0, 0, 30, 20}, 0);
    ASSERT_EQ(qvOsGuiBlit(dc, -5, -5, src.dc, QVOsRect{10, 10, 20, 20}), 1);
    ASSERT_EQ(qvOsGuiReadSurface(wnd, 0, 0, 30, 20, px.data()), 1);
    EXPECT_EQ(px[0] & 0xFFFFFF, 0x123456u);
    EXPECT_EQ(px[4 * 30 + 4] & 0xFFFFFF, 0x123456u);
    EXPECT_EQ(px[5 * 30 + 5] & 0xFFFFFF, 0u);
    qvOsGuiReleaseDC(dc);
    EXPECT_EQ(qvOsGuiReadDC(src.dc, 45, 0, 10, 1, px.data()), 0);
}

TEST_F(GuiHeadless, CaptureAndPointer)
{
    QVGuiRecorder rec;
    const QVOsWnd a = qvTestGuiWindow(rec, 100, 80, 0, 0);
    const QVOsWnd b = qvTestGuiWindow(rec, 100, 80, 200, 0);
    qvOsGuiPump();
    EXPECT_EQ(qvOsGuiWindowFromPoint(250, 10), b);
    EXPECT_EQ(qvOsGuiWindowFromPoint(150, 10), 0u);
    int32_t x = 7, y = 9;
    ASSERT_EQ(qvOsGuiClientToScreen(b, &x, &y), 1);
    EXPECT_EQ(x, 207);
    EXPECT_EQ(y, 9);

    // While a holds the capture, the mouse over b reaches a at a's client
    // coordinates.
    EXPECT_EQ(qvOsGuiGetCapture(), 0u);
    ASSERT_EQ(qvOsGuiSetCapture(a), 1);
    EXPECT_EQ(qvOsGuiGetCapture(), a);
    rec.Clear();
    ASSERT_EQ(qvOsGuiInputMove(250, 10), 1);
    ASSERT_EQ(qvOsGuiCursorPos(&x, &y), 1);
    EXPECT_EQ(x, 250);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(QV_WM_MOUSEMOVE) == 1; }));
    QVGuiRecord move{};
    ASSERT_TRUE(rec.Find(QV_WM_MOUSEMOVE, &move));
    EXPECT_EQ(move.wnd, a);
    EXPECT_EQ(move.lParam, qvOsGuiMakeLParam(250, 10));
    // Released: back to the window under the pointer.
    qvOsGuiReleaseCapture();
    EXPECT_EQ(qvOsGuiGetCapture(), 0u);
    rec.Clear();
    ASSERT_EQ(qvOsGuiInputMove(251, 11), 1);
    ASSERT_TRUE(qvTestGuiPumpUntil([&] { return rec.Count(QV_WM_MOUSEMOVE) == 1; }));
    ASSERT_TRUE(rec.Find(QV_WM_MOUSEMOVE, &move));
    EXPECT_EQ(move.wnd, b);
    EXPECT_EQ(move.lParam, qvOsGuiMakeLParam(51, 11));
    // A destroyed window holds no capture.
    ASSERT_EQ(qvOsGuiSetCapture(b), 1);
    qvOsGuiDestroy(b);
    EXPECT_EQ(qvOsGuiGetCapture(), 0u);
    EXPECT_EQ(qvOsGuiSetCapture(b), 0);
}

TEST_F(GuiHeadless, CursorsAndCursorFiles)
{
    QVGuiRecorder rec;
    const QVOsWnd wnd = qvTestGuiWindow(rec, 40, 30);
    QVOsCursor* arrow = qvOsGuiLoadCursor(QV_CURSOR_ARROW);
    QVOsCursor* cross = qvOsGuiLoadCursor(QV_CURSOR_CROSS);
    ASSERT_NE(arrow, nullptr);
    ASSERT_NE(cross, nullptr);
    EXPECT_EQ(qvOsGuiLoadCursor(9), nullptr);
    uint32_t shape = 0;
    ASSERT_EQ(qvOsGuiCursorInfo(cross, &shape, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(shape, QV_CURSOR_CROSS);
    EXPECT_EQ(qvOsGuiSetCursor(wnd, arrow), nullptr);
    EXPECT_EQ(qvOsGuiSetCursor(wnd, cross), arrow);
    EXPECT_EQ(qvOsGuiGetCursor(wnd), cross);
    // Destroying the shown cursor gives the window the default.
    qvOsGuiDestroyCursor(cross);
    EXPECT_EQ(qvOsGuiGetCursor(wnd), nullptr);
    qvOsGuiDestroyCursor(arrow);

    const std::string dir = qvTestTempDir("qvcursor");
    ASSERT_FALSE(dir.empty());
    for (uint32_t bits : {24u, 32u}) {
        const std::string path = dir + "/c" + std::to_string(bits) + ".cur";
        ASSERT_TRUE(qvTestWriteBytes(path, qvTestCursorBytes(32, bits, 0x00FF00, 5, 7)));
        QVOsCursor* c = qvOsGuiLoadCursorFile(path.c_str());
        ASSERT_NE(c, nullptr) << bits;
        uint32_t w = 0, h = 0;
        int32_t hx = 0, hy = 0;
        ASSERT_EQ(qvOsGuiCursorInfo(c, &shape, &w, &h, &hx, &hy), 1);
        EXPECT_EQ(shape, 0u);
        EXPECT_EQ(w, 32u);
        EXPECT_EQ(h, 32u);
        EXPECT_EQ(hx, 5);
        EXPECT_EQ(hy, 7);
        qvOsGuiDestroyCursor(c);
        remove(path.c_str());
    }
    // Files that are not such cursors.
    const std::vector<uint8_t> good = qvTestCursorBytes(16, 24, 0xFF0000, 1, 1);
    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Bad> bad = {{"empty", {}},  {"cut", good},    {"icon", good},
                            {"8bit", good}, {"offset", good}, {"size", good}};
    bad[1].bytes.resize(good.size() - 10);
    bad[2].bytes[2] = 1; // type 1: an icon
    bad[3].bytes[22 + 14] = 8;
    bad[4].bytes[18] = 0xFF;     // image offset past the end
    bad[5].bytes[22 + 8] = 0x20; // height not twice a sane size
    bad[5].bytes[22 + 9] = 0x4E;
    for (const Bad& b : bad) {
        const std::string path = dir + "/" + b.name + ".cur";
        ASSERT_TRUE(qvTestWriteBytes(path, b.bytes));
        EXPECT_EQ(qvOsGuiLoadCursorFile(path.c_str()), nullptr) << b.name;
        remove(path.c_str());
    }
    EXPECT_EQ(qvOsGuiLoadCursorFile((dir + "/missing.cur").c_str()), nullptr);
    EXPECT_EQ(qvOsGuiLoadCursorFile(nullptr), nullptr);
    rmdir(dir.c_str());
}

// A window that goes, or a layer that ends, takes its cursor's record with
// it: nothing still names a cursor freed after the layer ended.
TEST_F(GuiHeadless, CursorRecordsGoWithTheirWindowAndLayer)
{
    QVGuiRecorder rec;
    const QVOsWnd gone = qvTestGuiWindow(rec, 40, 30);
    QVOsCursor* cross = qvOsGuiLoadCursor(QV_CURSOR_CROSS);
    ASSERT_NE(cross, nullptr);
    qvOsGuiSetCursor(gone, cross);
    qvOsGuiDestroy(gone);
    EXPECT_EQ(qvOsGuiGetCursor(gone), nullptr);

    const QVOsWnd kept = qvTestGuiWindow(rec, 40, 30);
    qvOsGuiSetCursor(kept, cross);
    ASSERT_EQ(qvOsGuiSetCapture(kept), 1);
    qvOsGuiShutdown();
    qvOsGuiDestroyCursor(cross);
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    EXPECT_EQ(qvOsGuiGetCursor(kept), nullptr);
    EXPECT_EQ(qvOsGuiGetCapture(), 0u);
}

// What a host does to a browser's top-level window: the parent walk, the
// states the headless desktop records, and a wait for one window's
// messages that leaves another's queued.
TEST_F(GuiHeadless, TopLevelStatesAndAWaitForOneWindow)
{
    QVOsWndCreate top;
    top.style = QV_WS_VISIBLE;
    top.width = 200;
    top.height = 100;
    const QVOsWnd page = qvOsGuiCreate(top);
    QVOsWndCreate child;
    child.parent = page;
    child.style = QV_WS_CHILD | QV_WS_VISIBLE;
    child.width = 10;
    child.height = 10;
    const QVOsWnd inner = qvOsGuiCreate(child);
    ASSERT_NE(page, 0u);
    ASSERT_NE(inner, 0u);
    EXPECT_EQ(qvOsGuiParentOf(inner), page);
    EXPECT_EQ(qvOsGuiParentOf(page), 0u);
    EXPECT_EQ(qvOsGuiForeground(), page);
    const struct {
        QVOsWndState state;
        uint32_t flags;
    } steps[] = {
        {QVOsWndState::Maximize, QV_STATE_VISIBLE | QV_STATE_MAXIMIZED},
        {QVOsWndState::Minimize, QV_STATE_VISIBLE | QV_STATE_MAXIMIZED | QV_STATE_MINIMIZED},
        {QVOsWndState::Restore, QV_STATE_VISIBLE},
        {QVOsWndState::Hide, 0},
        {QVOsWndState::Show, QV_STATE_VISIBLE},
        {QVOsWndState::Flash, QV_STATE_VISIBLE | QV_STATE_FLASHED},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(qvOsGuiSetState(page, s.state), 1);
        EXPECT_EQ(qvOsGuiStateFlags(page), s.flags) << int(s.state);
    }
    qvOsGuiPump();
    qvOsGuiPost(page, QV_WM_USER, 0, 0);
    EXPECT_EQ(qvOsGuiWaitFor(inner, 30), 0); // the page's message is not the child's
    qvOsGuiPost(inner, QV_WM_USER, 0, 0);
    EXPECT_EQ(qvOsGuiWaitFor(inner, 1000), 1);
    QVOsMsg msg{};
    EXPECT_EQ(qvOsGuiPeek(&msg, page, 1), 1);
    qvOsGuiDestroy(page);
}

// A process that ends with the layer running and a window holding the
// pointer: a call after the layer's own end finds no layer (it touched a
// freed one and crashed the browser at exit).
TEST(GuiExit, CallsAfterTheLayerEndedFindNoLayer)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!qvOsGuiInit(QVOsGuiBackend::Headless))
            _exit(2);
        QVOsWndCreate c;
        c.style = QV_WS_POPUP | QV_WS_VISIBLE;
        c.width = 50;
        c.height = 50;
        g_lateAtExit.wnd = qvOsGuiCreate(c);
        g_lateAtExit.cursor = qvOsGuiLoadCursor(QV_CURSOR_CROSS);
        if (!g_lateAtExit.wnd || qvOsGuiSetCapture(g_lateAtExit.wnd) != 1)
            _exit(3);
        qvOsGuiSetCursor(g_lateAtExit.wnd, g_lateAtExit.cursor);
        exit(0); // static destructors, the layer's first
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
