// The host's page window on the headless window layer: registered with the
// system object, it paints its background and hands the messages the
// browser hosts hand on (paint, 0x0012, mouse, 0x0400 and up but the
// host's own) to the procedure bound in the window table; the host's
// module takes the window's messages into its own queue.
#include <gtest/gtest.h>

#include <vector>

#include "CQVHostModule.h"
#include "CQVHostSys.h"
#include "CQVHostWindow.h"
#include "qvOsGui.h"

namespace {

class Hook : public IQVSysWndProc {
public:
    void OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg, uintptr_t) override
    {
        handles.push_back(hWnd);
        natives.push_back(nativeWnd);
        messages.push_back(static_cast<QVSysWndMsg*>(msg)->message);
    }
    std::vector<uint32_t> handles;
    std::vector<uintptr_t> natives;
    std::vector<uint32_t> messages;
};

TEST(QVHostWindow, ForwardsTheBrowserHostsMessages)
{
    for (uint32_t m : {0x000Fu, 0x0012u, 0x0200u, 0x0201u, 0x020Au, 0x0400u, 0x1080u, 0x0C02u})
        EXPECT_TRUE(qvHostForwards(m)) << m;
    for (uint32_t m : {0x0005u, 0x0010u, 0x0100u, 0x0113u, 0x0C00u, 0x0C01u, 0x03FFu})
        EXPECT_FALSE(qvHostForwards(m)) << m;
}

TEST(QVHostWindow, RegistersPaintsAndDispatches)
{
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    {
        CQVHostSys sys;
        CQVHostModule host;
        ASSERT_EQ(host.Open(), 1);
        CQVHostWindow page;
        ASSERT_EQ(page.Open(64, 48), 1) << page.Error();
        EXPECT_EQ(sys.WndFindByNative(page.Native()), page.Handle());
        Hook hook;
        sys.WndSetProc(page.Handle(), &hook, 0);
        // The window's messages come through the host's queue.
        ASSERT_TRUE(host.PumpUntil([&] { return page.Painted(); }, 5000));
        uint32_t pixel = 0;
        ASSERT_EQ(qvOsGuiReadSurface(page.Native(), 63, 47, 1, 1, &pixel), 1);
        EXPECT_EQ(pixel & 0xFFFFFF, CQVHostWindow::kBackground);
        qvOsGuiPost(page.Native(), 0x1080, 0, 0);
        qvOsGuiPost(page.Native(), 0x0C00, 0, 0);
        qvOsGuiPost(page.Native(), QV_WM_CLOSE, 0, 0);
        ASSERT_TRUE(host.PumpUntil([&] { return hook.messages.size() >= 2; }, 5000));
        host.Pump(0);
        EXPECT_EQ(hook.messages, (std::vector<uint32_t>{QV_WM_PAINT, 0x1080}));
        EXPECT_EQ(hook.handles.at(0), page.Handle());
        EXPECT_EQ(hook.natives.at(0), page.Native());
        // WM_CLOSE leaves the page window to the host.
        EXPECT_EQ(qvOsGuiIsWindow(page.Native()), 1);
        const QVOsWnd wnd = page.Native();
        const uint32_t handle = page.Handle();
        page.Close();
        EXPECT_EQ(qvOsGuiIsWindow(wnd), 0);
        EXPECT_EQ(sys.WndGetNative(handle, nullptr), 0);
        host.Close();
    }
    qvOsGuiShutdown();
}

} // namespace
