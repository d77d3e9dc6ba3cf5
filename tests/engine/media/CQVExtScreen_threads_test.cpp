// The screen module's threads on the headless layer (also under
// ThreadSanitizer): the capture thread's passes against reads, refreshes
// and input replay from the owner's thread, and a viewer whose window runs
// on its own thread while another thread writes images and fetches input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "CQVExtScreen.h"
#include "CQVExtScreenCap.h"
#include "CQVExtScreenWnd.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVDebugCapture.h"
#include "QVTestWait.h"
#include "qvOsGui.h"
#include "qvOsTicker.h"

namespace {

class CountingSink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t type, uint32_t param) override
    {
        if (type == QV_SCREEN_EV_Image)
            lastImage.store(param);
        if (type == QV_SCREEN_EV_Mouse)
            mice.fetch_add(1);
        return 1;
    }
    std::atomic<uint32_t> lastImage{0};
    std::atomic<uint32_t> mice{0};
};

TEST(ScreenThreads, CaptureViewerAndInputAcrossThreads)
{
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    ASSERT_EQ(qvOsGuiHeadlessSetScreen(128, 96), 1);
    CountingSink shareSink, viewSink;
    CQVOsManualTicker ticker;
    auto* sharer = new CQVExtScreen();
    auto* viewer = new CQVExtScreen();
    ASSERT_EQ(sharer->OnInitialize(nullptr, &shareSink, 1), 1);
    ASSERT_EQ(viewer->OnInitialize(nullptr, &viewSink, 1), 1);
    sharer->SetTicker(&ticker);
    void* cap = nullptr;
    ASSERT_EQ(sharer->OnOpen(&cap, "s", "(Option){(Direct){0}}", 0, 0x10001, nullptr), 1);

    // The viewer's window lives on its own thread, which pumps it.
    std::atomic<void*> view{nullptr};
    std::atomic<bool> stop{false};
    std::thread windowThread([&] {
        void* inst = nullptr;
        if (!viewer->OnOpen(&inst, "v", "(Option){(Direct){1}}", 0, 0x20001, nullptr))
            return;
        view.store(inst);
        for (int i = 0; i < 20000 && !stop.load(); ++i) {
            qvOsGuiWait(2);
            qvOsGuiPump();
        }
        viewer->OnClose(inst, 0);
    });
    ASSERT_TRUE(qvTestWaitUntil([&] { return view.load() != nullptr; }));
    void* inst = view.load();
    CQVExtScreenWnd* wnd = CQVExtScreen::ViewerWindow(inst);
    const uint32_t on = 1;
    EXPECT_EQ(viewer->OnCtrl(inst, 10, const_cast<uint32_t*>(&on), 4, nullptr, nullptr), 1);

    std::vector<uint8_t> buf(40000);
    uint32_t fed = 0;
    for (uint32_t pass = 0; pass < 6; ++pass) {
        qvOsGuiHeadlessPaintScreen(QVOsRect{int32_t(pass * 16), 0, int32_t(pass * 16 + 20), 50},
                                   0x102030 * (pass + 1));
        const uint64_t before = sharer->CapturePasses();
        if (pass % 2)
            sharer->OnCtrl(cap, 7, nullptr, 0, nullptr, nullptr);
        QVScreenMouse m{uint16_t(pass), 5, 3, 0, 0, 0};
        sharer->OnCtrl(cap, 1, &m, 8, nullptr, nullptr);
        // A tick asks for a pass only while the thread has nothing queued
        // (here the mouse record may still be): tick until one runs.
        ASSERT_TRUE(qvTestWaitUntil([&] {
            ticker.Advance(CQVExtScreenCap::kPeriodMs);
            return sharer->CapturePasses() > before;
        }));
        for (uint32_t n = fed + 1; n <= shareSink.lastImage.load(); ++n, ++fed) {
            uint32_t size = uint32_t(buf.size());
            ASSERT_EQ(sharer->OnRead(cap, 0, buf.data(), &size, n), 3);
            ASSERT_EQ(viewer->OnWrite(inst, 0, buf.data(), &size, 0), 3);
        }
        // The window thread reports input meanwhile.
        qvOsGuiPost(wnd->Native(), QV_WM_MOUSEMOVE, 0, qvOsGuiMakeLParam(3, 4));
        uint32_t size = 8;
        viewer->OnCtrl(inst, 0, nullptr, 0, &m, &size);
    }
    EXPECT_GT(fed, 0u);
    EXPECT_TRUE(qvTestWaitUntil([&] { return viewSink.mice.load() >= 1; }));
    stop.store(true);
    windowThread.join();
    sharer->OnClose(cap, 0);
    sharer->Release();
    viewer->Release();
    qvOsGuiShutdown();
}

// A page's window owned by another thread (the host's): its procedure hands
// messages to the system object's dispatch. The viewer closed from the
// test's thread waits for that thread to run the close-down message, and
// gives up after its bounded wait when the thread does not pump.
CQVSysCommon* g_sys = nullptr;
std::atomic<uint32_t> g_hostHandle{0};
intptr_t HostProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    QVSysWndMsg msg{message, wParam, lParam, 0};
    if (const uint32_t h = g_hostHandle.load())
        g_sys->WndDispatch(h, &msg);
    return qvOsGuiDefProc(wnd, message, wParam, lParam);
}

TEST(ScreenThreads, PageWindowOnTheHostThread)
{
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    CQVSysCommon sys;
    g_sys = &sys;
    std::atomic<QVOsWnd> host{0};
    std::atomic<int> pump{1}; // 1 pump, 0 hold still, -1 end
    std::atomic<bool> held{false};
    std::thread hostThread([&] {
        QVOsWndCreate create;
        create.style = QV_WS_VISIBLE;
        create.width = 200;
        create.height = 100;
        create.proc = &HostProc;
        host.store(qvOsGuiCreate(create));
        // Bounded in time: a message left queued makes the wait return at once.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pump.load() >= 0 && std::chrono::steady_clock::now() < end) {
            if (pump.load() == 0) {
                held.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            qvOsGuiWait(2);
            qvOsGuiPump();
        }
        qvOsGuiPump();
        qvOsGuiDestroy(host.load());
    });
    ASSERT_TRUE(qvTestWaitUntil([&] { return host.load() != 0; }));
    g_hostHandle.store(sys.WndAdd(host.load(), 0));
    CountingSink sink;
    auto* viewer = new CQVExtScreen();
    ASSERT_EQ(viewer->OnInitialize(&sys, &sink, 1), 1);
    const std::string option =
        "(Option){(Direct){1}(Wnd){(Handle){" + std::to_string(g_hostHandle.load()) + "}}}";
    for (int hold : {0, 1}) {
        void* inst = nullptr;
        ASSERT_EQ(viewer->OnOpen(&inst, "v", option.c_str(), 0, 0x30001, nullptr), 1);
        CQVExtScreenWnd* wnd = CQVExtScreen::ViewerWindow(inst);
        EXPECT_EQ(wnd->Native(), host.load());
        // One image, drawn on the host's thread.
        QVDebugCapture debug;
        std::vector<uint8_t> frame(32 * 3 * 32, 0x55);
        CQVExtScreen* sharer = new CQVExtScreen();
        ASSERT_EQ(sharer->OnInitialize(nullptr, &sink, 1), 1);
        sharer->FrameStep(frame.data(), 3, 32, 32, 96);
        std::vector<uint8_t> buf(40000);
        uint32_t size = uint32_t(buf.size());
        ASSERT_EQ(sharer->OnRead(nullptr, 0, buf.data(), &size, 1), 3);
        sharer->Release();
        ASSERT_EQ(viewer->OnWrite(inst, 0, buf.data(), &size, 0), 3);
        ASSERT_TRUE(qvTestWaitUntil([&] {
            return debug.Text().find("CQVExtScreenWnd::CreateGdiObj") != std::string::npos;
        }));
        pump.store(hold ? 0 : 1);
        if (hold) {
            ASSERT_TRUE(qvTestWaitUntil([&] { return held.load(); }));
        }
        viewer->OnClose(inst, 0);
        // Pumped, the host's thread ran the close-down before OnClose
        // returned; held still, the close gave up after its bounded wait.
        EXPECT_EQ(debug.Text().find("CQVExtScreenWnd::DeleteGdiObj") != std::string::npos,
                  hold == 0);
        IQVSysWndProc* proc = nullptr;
        uintptr_t param = 0;
        sys.WndGetProc(g_hostHandle.load(), &proc, &param);
        EXPECT_EQ(proc, nullptr);
    }
    pump.store(-1);
    hostThread.join();
    g_hostHandle.store(0);
    viewer->Release();
    qvOsGuiShutdown();
}

} // namespace
