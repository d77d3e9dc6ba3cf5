// The video drawers' threads on the headless window layer: a draw thread
// that draws on every redraw while other threads ask for redraws, send
// paint messages and clear, then a close while redraws are still queued;
// draw infos of the device made and freed with draws in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CQVSysCommon.h"
#include "CQVSysExtVideo.h"
#include "CQVSysExtVideoDevice.h"
#include "QVTestPictures.h"
#include "QVTestWait.h"
#include "qvOsGui.h"

namespace {

// The video module's part: on a redraw, draw the current picture.
class Drawing : public IQVSysWndProc {
public:
    CQVSysExtVideo* drawer = nullptr;
    std::atomic<QVSysExtDrawCtx*> ctx{nullptr};
    std::vector<uint8_t> i420 = qvTestPictureI420(0, 64, 48);
    std::atomic<int> draws{0};
    std::atomic<int> inCall{0};

    void OnMessage(uint32_t, uintptr_t, void*, uintptr_t) override
    {
        inCall.fetch_add(1);
        QVSysExtPicture pic{i420.data(), uint32_t(i420.size()), uint32_t(i420.size())};
        if (QVSysExtDrawCtx* c = ctx.load())
            drawer->Draw(c, &pic, 3, 0, 0, 64, 48, draws.load() % 3);
        draws.fetch_add(1);
        inCall.fetch_sub(1);
    }
};

// The draw thread may still call the procedure after Close returns (it
// frees the context itself), so the procedure and the drawer live for the
// whole program.
Drawing g_drawing;
CQVSysExtVideo g_drawer;

TEST(SysExtVideoThreads, DrawThreadWithRedrawsPaintsAndClose)
{
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    {
        CQVSysCommon sys;
        QVOsWndCreate c;
        c.style = QV_WS_VISIBLE;
        c.width = 120;
        c.height = 90;
        const QVOsWnd wnd = qvOsGuiCreate(c);
        ASSERT_NE(wnd, 0u);
        const uint32_t hWnd = sys.WndAdd(wnd, 0);
        CQVSysExtVideo& drawer = g_drawer;
        Drawing& drawing = g_drawing;
        drawing.drawer = &drawer;
        sys.WndSetProc(hWnd, &drawing, 0);
        QVSysExtDrawCtx* ctx = drawer.Open(1, wnd, 5);
        ASSERT_NE(ctx, nullptr);
        drawing.ctx.store(ctx);

        std::vector<std::thread> askers;
        for (int t = 0; t < 2; ++t)
            askers.emplace_back([&, t] {
                QVSysWndMsg paint{QV_WM_PAINT, 0, 0, 0};
                for (int i = 0; i < 200; ++i) {
                    if (t == 0)
                        drawer.Refresh(ctx);
                    else
                        drawer.WndProc(ctx, wnd, &paint);
                    if (i % 50 == 0)
                        drawer.Clear(ctx);
                }
            });
        for (std::thread& a : askers)
            a.join();
        EXPECT_TRUE(qvTestWaitUntil([&] { return drawing.draws.load() > 0; }, 10000));
        // Redraws still queued when the context closes are never run on a
        // freed context.
        for (int i = 0; i < 20; ++i)
            drawer.Refresh(ctx);
        // No draw starts after this and none is running: the window layer
        // may go.
        drawing.ctx.store(nullptr);
        ASSERT_TRUE(qvTestWaitUntil([&] { return drawing.inCall.load() == 0; }, 10000));
        drawer.Close(ctx);
        qvOsGuiDestroy(wnd);
        sys.WndDelete(hWnd);
    }
    qvOsGuiShutdown();
}

TEST(SysExtVideoThreads, DrawInfosMadeAndFreedWithDrawsInFlight)
{
    CQVSysExtVideoDevice* device = qvSysExtVideoDeviceGet();
    std::vector<uint8_t> i420 = qvTestPictureI420(0, 32, 24);
    QVSysExtPicture pic{i420.data(), uint32_t(i420.size()), uint32_t(i420.size())};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                QVSysExtDrawInfo* info = device->DrawInfoAlloc(uintptr_t(i), 0, nullptr, nullptr);
                ASSERT_NE(info, nullptr);
                device->DrawPost(info);
                device->Draw(info, &pic, 3, 0, 0, 32, 24, 1, 0);
                device->DrawInfoFree(info);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_TRUE(qvTestWaitUntil([&] { return device->Count() == 0; }, 20000));
}

} // namespace
