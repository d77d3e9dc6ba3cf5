// The window drawer's checks, shared by the headless test (reading the
// window's surface) and the test under a private Xvfb (reading the root
// window back): the fit geometry of a 320 x 240 colour-bar picture in a 400
// x 200 window, the black fills after a fit change, Clear with and without
// a draw thread, and paint messages collapsing on a busy draw thread.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <libyuv.h>
#include <mutex>
#include <vector>

#include "CQVSysCommon.h"
#include "CQVSysExtVideo.h"
#include "QVTestWait.h"
#include "qvOsGui.h"

// Reads width x height client pixels (0x00RRGGBB, rows top first) of a
// window at client (x, y).
using QVClientReader = std::function<bool(QVOsWnd wnd, int32_t x, int32_t y, uint32_t width,
                                          uint32_t height, std::vector<uint32_t>* pixels)>;

constexpr uint32_t kBarW = 320, kBarH = 240, kBars = 8;
constexpr uint32_t kBarColours[kBars] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                         0xFF00FF, 0xFF0000, 0x0000FF, 0x808080};

// The colour bars as I420, and each bar's colour as libyuv decodes it.
struct QVBarPicture {
    std::vector<uint8_t> i420;
    uint32_t decoded[kBars];

    QVBarPicture()
    {
        std::vector<uint8_t> argb(size_t(kBarW) * kBarH * 4);
        for (uint32_t y = 0; y < kBarH; ++y)
            for (uint32_t x = 0; x < kBarW; ++x) {
                const uint32_t c = kBarColours[x / (kBarW / kBars)];
                uint8_t* p = &argb[(size_t(y) * kBarW + x) * 4];
                p[0] = uint8_t(c);
                p[1] = uint8_t(c >> 8);
                p[2] = uint8_t(c >> 16);
                p[3] = 0xFF;
            }
        const uint32_t cw = kBarW / 2, ch = kBarH / 2;
        i420.resize(size_t(kBarW) * kBarH + 2 * size_t(cw) * ch);
        uint8_t* yp = i420.data();
        uint8_t* up = yp + size_t(kBarW) * kBarH;
        uint8_t* vp = up + size_t(cw) * ch;
        libyuv::ARGBToI420(argb.data(), int(kBarW) * 4, yp, int(kBarW), up, int(cw), vp, int(cw),
                           int(kBarW), int(kBarH));
        libyuv::I420ToARGB(yp, int(kBarW), up, int(cw), vp, int(cw), argb.data(), int(kBarW) * 4,
                           int(kBarW), int(kBarH));
        for (uint32_t k = 0; k < kBars; ++k) {
            const uint8_t* p = &argb[(size_t(kBarH / 2) * kBarW + 20 + 40 * k) * 4];
            decoded[k] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        }
    }
    QVSysExtPicture Picture()
    {
        return QVSysExtPicture{i420.data(), uint32_t(i420.size()), uint32_t(i420.size())};
    }
};

inline bool qvTestNear(uint32_t a, uint32_t b, int tolerance)
{
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance)
            return false;
    return true;
}

// Records the draw thread's calls and can hold the thread inside one.
class QVBlockingWndProc : public IQVSysWndProc {
public:
    void OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg, uintptr_t) override
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_calls.push_back({hWnd, nativeWnd, static_cast<QVSysWndMsg*>(msg)->message});
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return !m_hold; });
    }
    void Hold(bool hold)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_hold = hold;
        m_changed.notify_all();
    }
    size_t Calls()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls.size();
    }
    struct Call {
        uint32_t hWnd;
        uintptr_t nativeWnd;
        uint32_t message;
    };
    Call First()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls.empty() ? Call{} : m_calls.front();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_hold = false;
    std::vector<Call> m_calls;
};

class QVCountingDrawProc : public IQVSysExtVideoProc {
public:
    void OnDraw(uintptr_t drawId) override
    {
        last.store(drawId);
        count.fetch_add(1);
    }
    std::atomic<uintptr_t> last{0};
    std::atomic<int> count{0};
};

inline void qvTestPaintWhite(QVOsWnd wnd)
{
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    ASSERT_NE(dc, nullptr);
    qvOsGuiFill(dc, QVOsRect{0, 0, 4000, 4000}, 0xFFFFFF);
    qvOsGuiReleaseDC(dc);
}

inline void qvTestVideoDrawChecks(const QVClientReader& read)
{
    QVOsWndCreate c;
    c.style = QV_WS_VISIBLE;
    c.x = 50;
    c.y = 60;
    c.width = 400;
    c.height = 200;
    c.title = "video";
    const QVOsWnd wnd = qvOsGuiCreate(c);
    ASSERT_NE(wnd, 0u);
    qvOsGuiPump();
    CQVSysExtVideo drawer;
    QVSysExtDrawCtx* ctx = drawer.Open(11, wnd, 0);
    ASSERT_NE(ctx, nullptr);
    QVBarPicture bars;
    QVSysExtPicture pic = bars.Picture();
    std::vector<uint32_t> px;
    auto at = [&](uint32_t x, uint32_t y) { return px[size_t(y) * 400 + x]; };

    // Fit 0 (fill): 400 x 300 at y = -50, no black anywhere.
    for (int i = 0; i < 3; ++i)
        drawer.Draw(ctx, &pic, 3, 0, 0, kBarW, kBarH, 0);
    ASSERT_TRUE(read(wnd, 0, 0, 400, 200, &px));
    for (uint32_t k = 0; k < kBars; ++k) {
        const uint32_t x = (20 + 40 * k) * 400 / 320;
        EXPECT_TRUE(qvTestNear(at(x, 0), bars.decoded[k], 3)) << k << " " << std::hex << at(x, 0);
        EXPECT_TRUE(qvTestNear(at(x, 199), bars.decoded[k], 3)) << k;
    }
    EXPECT_EQ(CQVSysExtVideo::ClearCount(ctx), 0u);

    // Fit 1 (fit) after fit 0: the next two draws paint black first.
    for (int draw = 0; draw < 3; ++draw) {
        qvTestPaintWhite(wnd);
        drawer.Draw(ctx, &pic, 3, 0, 0, kBarW, kBarH, 1);
        ASSERT_TRUE(read(wnd, 0, 0, 400, 200, &px));
        const uint32_t bar = draw < 2 ? 0 : 0xFFFFFF;
        for (uint32_t y : {0u, 100u, 199u}) {
            EXPECT_EQ(at(0, y), bar) << draw;
            EXPECT_EQ(at(66, y), bar) << draw;
            EXPECT_EQ(at(333, y), bar) << draw;
            EXPECT_EQ(at(399, y), bar) << draw;
        }
        // The picture: 266 x 200 at x = 67.
        EXPECT_TRUE(qvTestNear(at(67, 100), bars.decoded[0], 3)) << std::hex << at(67, 100);
        EXPECT_TRUE(qvTestNear(at(332, 100), bars.decoded[kBars - 1], 3))
            << std::hex << at(332, 100);
        for (uint32_t k = 0; k < kBars; ++k) {
            const uint32_t x = 67 + (20 + 40 * k) * 266 / 320;
            EXPECT_TRUE(qvTestNear(at(x, 0), bars.decoded[k], 3)) << k;
            EXPECT_TRUE(qvTestNear(at(x, 199), bars.decoded[k], 3)) << k;
        }
    }
    // Not drawn: another kind, a coded frame, a short picture.
    qvTestPaintWhite(wnd);
    drawer.Draw(ctx, &pic, 2, 0, 0, kBarW, kBarH, 1);
    drawer.Draw(ctx, &pic, 3 | (1u << 16), 0, 0, kBarW, kBarH, 1);
    QVSysExtPicture shortPic{pic.data, pic.capacity, pic.size - 1};
    drawer.Draw(ctx, &shortPic, 3, 0, 0, kBarW, kBarH, 1);
    drawer.Draw(ctx, &pic, 3, 0, 0, 0, kBarH, 1);
    ASSERT_TRUE(read(wnd, 200, 100, 1, 1, &px));
    EXPECT_EQ(px[0], 0xFFFFFFu);

    // Clear without a draw thread: the window is invalidated and gets a
    // posted WM_PAINT.
    QVOsMsg msg{};
    while (qvOsGuiPeek(&msg, wnd, 1)) { }
    drawer.Clear(ctx);
    ASSERT_EQ(qvOsGuiPeek(&msg, wnd, 1), 1);
    EXPECT_EQ(msg.message, QV_WM_PAINT);
    ASSERT_EQ(qvOsGuiPeek(&msg, wnd, 1), 1);
    EXPECT_EQ(msg.message, QV_WM_PAINT);
    EXPECT_EQ(qvOsGuiPeek(&msg, wnd, 1), 0);
    // Refresh without one: message 4224 to the window; WndProc answers it
    // (and paints) through the drawer's procedure.
    QVCountingDrawProc user;
    drawer.SetProc(&user);
    EXPECT_EQ(drawer.Refresh(ctx), 1);
    ASSERT_EQ(qvOsGuiPeek(&msg, wnd, 1), 1);
    EXPECT_EQ(msg.message, QV_SYSEXT_VIDEO_MSG_DRAW);
    QVSysWndMsg record{msg.message, msg.wParam, msg.lParam, 0};
    EXPECT_EQ(drawer.WndProc(ctx, wnd, &record), 1);
    record.message = QV_WM_PAINT;
    EXPECT_EQ(drawer.WndProc(ctx, wnd, &record), 1);
    record.message = QV_WM_SIZE;
    EXPECT_EQ(drawer.WndProc(ctx, wnd, &record), 0);
    EXPECT_EQ(user.count.load(), 2);
    EXPECT_EQ(user.last.load(), 11u);
    drawer.Close(ctx);

    // With a draw thread: 4224 reaches the window's procedure of the
    // system object's table on that thread, with the thread value as the
    // window; WM_PAINT posts one more only while its queue is empty.
    CQVSysCommon sys;
    const uint32_t hWnd = sys.WndAdd(wnd, 0);
    ASSERT_NE(hWnd, 0u);
    QVBlockingWndProc blocker;
    sys.WndSetProc(hWnd, &blocker, 0);
    ctx = drawer.Open(12, wnd, 77);
    ASSERT_NE(ctx, nullptr);
    blocker.Hold(true);
    EXPECT_EQ(drawer.Refresh(ctx), 1);
    ASSERT_TRUE(qvTestWaitUntil([&] { return blocker.Calls() == 1; }, 10000));
    EXPECT_EQ(blocker.First().hWnd, 77u);
    EXPECT_EQ(blocker.First().nativeWnd, 0u);
    EXPECT_EQ(blocker.First().message, QV_SYSEXT_VIDEO_MSG_DRAW);
    record.message = QV_WM_PAINT;
    EXPECT_EQ(drawer.WndProc(ctx, wnd, &record), 1);
    EXPECT_EQ(CQVSysExtVideo::DrawQueueCount(ctx), 1u);
    EXPECT_EQ(drawer.WndProc(ctx, wnd, &record), 1);
    record.message = QV_SYSEXT_WM_UPDATEUISTATE;
    EXPECT_EQ(drawer.WndProc(ctx, wnd, &record), 1);
    EXPECT_EQ(CQVSysExtVideo::DrawQueueCount(ctx), 1u);
    blocker.Hold(false);
    ASSERT_TRUE(qvTestWaitUntil([&] { return CQVSysExtVideo::DrawQueueCount(ctx) == 0; }, 10000));
    EXPECT_TRUE(qvTestWaitUntil([&] { return blocker.Calls() == 2; }, 10000));
    // Clear with a draw thread blackens at once.
    qvTestPaintWhite(wnd);
    drawer.Clear(ctx);
    ASSERT_TRUE(read(wnd, 0, 0, 400, 200, &px));
    EXPECT_EQ(at(0, 0), 0u);
    EXPECT_EQ(at(399, 199), 0u);
    EXPECT_EQ(at(200, 100), 0u);
    drawer.Close(ctx);
    sys.WndDelete(hWnd);
    qvOsGuiDestroy(wnd);
    EXPECT_EQ(drawer.Open(1, wnd, 0), nullptr);
}
