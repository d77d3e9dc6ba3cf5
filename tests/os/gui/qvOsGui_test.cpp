// The window layer on its headless backend: messages and their threads,
// paint and timer messages, the procedure chain, the canvas, the screen
// capture's layout and injected input.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QVGuiRecorder.h"
#include "QVGuiWorkerChecks.h"
#include "QVTestWait.h"
#include "qvOsGui.h"

namespace {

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

// Pumps the calling thread until cond holds (bounded).
template <class Cond>
bool PumpUntil(Cond cond)
{
    for (int i = 0; i < 500 && !cond(); ++i) {
        qvOsGuiWait(10);
        qvOsGuiPump();
    }
    return cond();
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
    EXPECT_TRUE(PumpUntil([&] { return rec.Count(QV_WM_TIMER) >= 2; }));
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
    ASSERT_TRUE(PumpUntil([&] { return rec.Count(QV_WM_KEYDOWN) > 0; }));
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

} // namespace
