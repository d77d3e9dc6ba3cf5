// The host's page window on the headless window layer: registered with the
// system object, it paints its background and hands the messages the
// browser hosts hand on (paint, 0x0012, mouse, 0x0400 and up but the
// host's own) to the procedure bound in the window table; the host's
// module takes the window's messages into its own queue.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "CQVHostModule.h"
#include "CQVHostScript.h"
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

// The script's view windows (children of the page window, registered) and
// shots of what a window shows, as PPM files.
TEST(QVHostWindow, ViewWindowsAndTheirShots)
{
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    {
        CQVHostSys sys;
        CQVHostModule host;
        ASSERT_EQ(host.Open(), 1);
        CQVHostWindow page;
        ASSERT_EQ(page.Open(64, 48), 1) << page.Error();
        std::ostringstream out;
        CQVHostScript script(host, out);
        EXPECT_EQ(script.RunLine("ViewWindow 8 4 32 24"), 1);
        EXPECT_EQ(out.str(), "ViewWindow = 0\n") << "no page window: no view";
        script.window = page.Native();
        out.str("");
        ASSERT_EQ(script.RunLine("ViewWindow 8 4 32 24"), 1);
        const std::string text = out.str();
        ASSERT_EQ(text.rfind("ViewWindow = ", 0), 0u) << text;
        const uint32_t handle = uint32_t(std::stoul(text.substr(13)));
        uintptr_t view = 0;
        ASSERT_EQ(sys.WndGetNative(handle, &view), 1) << text;
        QVOsRect client{};
        ASSERT_EQ(qvOsGuiClientRect(view, &client), 1);
        EXPECT_EQ(client.right, 32);
        EXPECT_EQ(client.bottom, 24);
        QVOsDC* dc = qvOsGuiGetDC(view);
        ASSERT_NE(dc, nullptr);
        EXPECT_EQ(qvOsGuiFill(dc, client, 0x336699), 1);
        qvOsGuiReleaseDC(dc);

        const std::string path = ::testing::TempDir() + "/shot.ppm";
        out.str("");
        ASSERT_EQ(script.RunLine("WindowShot " + std::to_string(handle) + " " + path), 1);
        EXPECT_EQ(out.str(), "WindowShot = 1\n");
        std::ifstream f(path, std::ios::binary);
        const std::string ppm((std::istreambuf_iterator<char>(f)), {});
        const std::string head = "P6\n32 24\n255\n";
        ASSERT_EQ(ppm.size(), head.size() + 32 * 24 * 3);
        EXPECT_EQ(ppm.substr(0, head.size()), head);
        EXPECT_EQ(ppm.substr(head.size(), 3), "\x33\x66\x99");
        EXPECT_EQ(ppm.substr(ppm.size() - 3), "\x33\x66\x99");
        // Handle 0 is the page window; an unknown handle writes nothing.
        out.str("");
        ASSERT_EQ(script.RunLine("WindowShot 0 " + path), 1);
        ASSERT_EQ(script.RunLine("WindowShot 777 " + path + "2"), 1);
        EXPECT_EQ(out.str(), "WindowShot = 1\nWindowShot = 0\n");
        EXPECT_FALSE(std::ifstream(path + "2").good());
        // Malformed lines fail (missing or extra words, an empty size).
        for (const char* bad : {"WindowShot 0", "WindowShot x /tmp/a", "WindowShot 0 /tmp/a b",
                                "ViewWindow 0 0 32", "ViewWindow 0 0 0 24", "ViewWindow 0 0 8 8 9"})
            EXPECT_EQ(script.RunLine(bad), 0) << bad;
        std::remove(path.c_str());
        script.CloseViews();
        EXPECT_EQ(qvOsGuiIsWindow(view), 0);
        EXPECT_EQ(sys.WndGetNative(handle, nullptr), 0);
        page.Close();
        host.Close();
    }
    qvOsGuiShutdown();
}

} // namespace
