// The screen module's threads on the headless layer (also under
// ThreadSanitizer): the capture thread's passes against reads, refreshes
// and input replay from the owner's thread, and a viewer whose window runs
// on its own thread while another thread writes images and fetches input.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CQVExtScreen.h"
#include "CQVExtScreenCap.h"
#include "CQVExtScreenWnd.h"
#include "IQVExtProc.h"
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
        ticker.Advance(CQVExtScreenCap::kPeriodMs);
        if (pass % 2)
            sharer->OnCtrl(cap, 7, nullptr, 0, nullptr, nullptr);
        QVScreenMouse m{uint16_t(pass), 5, 3, 0, 0, 0};
        sharer->OnCtrl(cap, 1, &m, 8, nullptr, nullptr);
        ASSERT_TRUE(qvTestWaitUntil([&] { return sharer->CapturePasses() > before; }));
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

} // namespace
