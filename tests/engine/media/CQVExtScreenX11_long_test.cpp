// The screen module under a private Xvfb (640 x 480 x 24): a pattern painted
// in an X window is captured from the root window and rebuilt in a viewer
// of the same process; with control on, a click injected into the viewer
// comes back as mouse records, which the sharing side replays through
// XTest onto the window under that screen position; a key record types
// into the focused window.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CQVExtScreen.h"
#include "CQVExtScreenCap.h"
#include "CQVExtScreenWnd.h"
#include "IQVExtProc.h"
#include "QVTestGuiPump.h"
#include "QVTestWait.h"
#include "QVXvfb.h"
#include "qvOsGui.h"
#include "qvOsTicker.h"

namespace {

class NullSink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
};

// What the target window received.
std::vector<std::string> g_got;

intptr_t TargetProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message == QV_WM_LBUTTONDOWN)
        g_got.push_back("down " + std::to_string(qvOsGuiLowWord(lParam)) + " " +
                        std::to_string(qvOsGuiHighWord(lParam)));
    if (message == QV_WM_KEYDOWN)
        g_got.push_back("key " + std::to_string(wParam));
    if (message == QV_WM_KEYUP)
        g_got.push_back("keyup " + std::to_string(wParam));
    return qvOsGuiDefProc(wnd, message, wParam, lParam);
}

void* Open(CQVExtScreen* ext, const char* option, uint32_t handle)
{
    void* inst = nullptr;
    return ext->OnOpen(&inst, "screen", option, 0, handle, nullptr) ? inst : nullptr;
}

TEST(ScreenX11, CapturedRebuiltAndDrivenThroughXTest)
{
    QVXvfb xvfb;
    ASSERT_TRUE(xvfb.Start(640, 480)) << xvfb.Error();
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::X11));
    {
        // The target: four colour quarters at (300, 200) on the screen.
        QVOsWndCreate create;
        create.style = QV_WS_VISIBLE | QV_WS_POPUP;
        create.x = 300;
        create.y = 200;
        create.width = 160;
        create.height = 120;
        create.proc = &TargetProc;
        const QVOsWnd target = qvOsGuiCreate(create);
        ASSERT_NE(target, 0u);
        const uint32_t colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF40};
        auto paint = [&] {
            QVOsDC* dc = qvOsGuiGetDC(target);
            for (int q = 0; q < 4; ++q)
                qvOsGuiFill(
                    dc, QVOsRect{80 * (q % 2), 60 * (q / 2), 80 * (q % 2) + 80, 60 * (q / 2) + 60},
                    colours[q]);
            qvOsGuiReleaseDC(dc);
        };
        std::vector<uint32_t> px;
        ASSERT_TRUE(qvTestGuiPumpUntil([&] {
            paint();
            return xvfb.ReadRoot(300 + 90, 200, 1, 1, &px) && px[0] == 0x00FF00;
        }));

        NullSink sink;
        CQVOsManualTicker ticker;
        auto* sharer = new CQVExtScreen();
        auto* viewerExt = new CQVExtScreen();
        ASSERT_EQ(sharer->OnInitialize(nullptr, &sink, 1), 1);
        ASSERT_EQ(viewerExt->OnInitialize(nullptr, &sink, 1), 1);
        sharer->SetTicker(&ticker);
        void* cap = Open(sharer, "(Option){(Direct){0}}", 0x10001);
        ASSERT_NE(cap, nullptr);
        ticker.Advance(CQVExtScreenCap::kPeriodMs);
        ASSERT_TRUE(qvTestWaitUntil([&] { return sharer->CapturePasses() > 0; }));
        ASSERT_GT(sharer->LastImageNumber(), 0u);

        void* view = Open(viewerExt, "(Option){(Direct){1}}", 0x20001);
        ASSERT_NE(view, nullptr);
        CQVExtScreenWnd* wnd = CQVExtScreen::ViewerWindow(view);
        std::vector<uint8_t> buf(40000);
        for (uint32_t n = 1; n <= sharer->LastImageNumber(); ++n) {
            uint32_t size = uint32_t(buf.size());
            ASSERT_EQ(sharer->OnRead(cap, 0, buf.data(), &size, n), 3);
            ASSERT_EQ(viewerExt->OnWrite(view, 0, buf.data(), &size, 0), 3);
        }
        ASSERT_TRUE(qvTestGuiPumpUntil([&] { return wnd->ImageWidth() == 640; }));
        ASSERT_TRUE(qvTestGuiPumpUntil([&] { return !wnd->Image().empty(); }));
        for (int q = 0; q < 4; ++q) {
            const uint32_t x = 300 + 80 * (q % 2) + 40, y = 200 + 60 * (q / 2) + 30;
            EXPECT_EQ(wnd->Image()[y * 640 + x] & 0xFFFFFF, colours[q]) << q;
        }

        // The viewer as a small window at the corner, scrolled to the target.
        ASSERT_EQ(qvOsGuiMove(wnd->Native(), 0, 0, 200, 150), 1);
        ASSERT_TRUE(qvTestGuiPumpUntil([&] { return wnd->HScroll().page == 200; }));
        qvOsGuiSend(wnd->Native(), QV_SCREEN_WM_HSCROLL, QV_SB_THUMBTRACK | 300 << 16, 0);
        qvOsGuiSend(wnd->Native(), QV_SCREEN_WM_VSCROLL, QV_SB_THUMBTRACK | 200 << 16, 0);
        const uint32_t on = 1;
        viewerExt->OnCtrl(view, 10, const_cast<uint32_t*>(&on), 4, nullptr, nullptr);
        ASSERT_EQ(qvOsGuiInputMove(20, 30), 1);
        ASSERT_EQ(qvOsGuiInputButton(1, 1), 1);
        ASSERT_EQ(qvOsGuiInputButton(1, 0), 1);
        bool down = false, up = false;
        ASSERT_TRUE(qvTestGuiPumpUntil([&] {
            QVScreenMouse m{};
            uint32_t size = 8;
            while (viewerExt->OnCtrl(view, 0, nullptr, 0, &m, &size) == 1) {
                if (m.action == 1 || m.action == 2) {
                    EXPECT_EQ(m.x, 320);
                    EXPECT_EQ(m.y, 230);
                    down = down || m.action == 1;
                    up = up || m.action == 2;
                }
                EXPECT_EQ(sharer->OnCtrl(cap, 1, &m, 8, nullptr, nullptr), 1);
            }
            return down && up;
        }));
        ASSERT_TRUE(qvTestGuiPumpUntil([&] {
            for (const std::string& s : g_got)
                if (s == "down 20 30")
                    return true;
            return false;
        }));
        qvOsGuiFocus(target);
        const QVScreenKey keys[] = {{65, 1, 1, 0}, {65, 1, 2, 0}};
        for (const QVScreenKey& k : keys)
            sharer->OnCtrl(cap, 3, const_cast<QVScreenKey*>(&k), 8, nullptr, nullptr);
        // Both the press and the release reach the target before the focus
        // moves on: a release still queued would land in the viewer.
        for (const char* want : {"key 65", "keyup 65"})
            EXPECT_TRUE(qvTestGuiPumpUntil([&] {
                for (const std::string& s : g_got)
                    if (s == want)
                        return true;
                return false;
            })) << want;
        // Keys typed into the viewer come back with the extended flag of
        // the keys a PC keyboard marks so (Delete) and without (A).
        qvOsGuiFocus(wnd->Native());
        ASSERT_TRUE(qvTestGuiPumpUntil([] { return true; }));
        for (uint32_t vk : {0x2Eu, 0x41u}) {
            qvOsGuiInputKey(vk, 1);
            qvOsGuiInputKey(vk, 0);
        }
        std::vector<QVScreenKey> typed;
        ASSERT_TRUE(qvTestGuiPumpUntil([&] {
            QVScreenKey k{};
            uint32_t size = 8;
            while (viewerExt->OnCtrl(view, 2, nullptr, 0, &k, &size) == 1)
                typed.push_back(k);
            return typed.size() >= 4;
        }));
        ASSERT_EQ(typed.size(), 4u);
        EXPECT_EQ(typed[0].virtualKey, 0x2Eu);
        EXPECT_EQ(typed[0].action, 1);
        EXPECT_EQ(typed[0].repeat, 1);
        EXPECT_EQ(typed[0].extended, 1);
        EXPECT_EQ(typed[1].action, 2);
        EXPECT_EQ(typed[2].virtualKey, 0x41u);
        EXPECT_EQ(typed[2].extended, 0);
        viewerExt->OnClose(view, 0);
        sharer->OnClose(cap, 0);
        viewerExt->Release();
        sharer->Release();
        qvOsGuiDestroy(target);
    }
    qvOsGuiShutdown();
    xvfb.Stop();
}

} // namespace
