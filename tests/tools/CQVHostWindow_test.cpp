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
#include <utility>
#include <vector>

#include "CQVHostModule.h"
#include "CQVHostRawClass.h"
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
        const auto* m = static_cast<QVSysWndMsg*>(msg);
        messages.push_back(m->message);
        params.emplace_back(m->wParam, m->lParam);
    }
    std::vector<uint32_t> handles;
    std::vector<uintptr_t> natives;
    std::vector<uint32_t> messages;
    std::vector<std::pair<uintptr_t, intptr_t>> params;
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

// The lines that act as the user at the screen: mouse and key messages
// posted to a window (a view through the window table's hook, a window of
// the layer found with WindowAt by its native id), the headless desktop
// painted, and the input injected into it read back; malformed lines fail.
TEST(QVHostWindow, InputIntoWindowsAndTheHeadlessDesktop)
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
        script.window = page.Native();
        ASSERT_EQ(script.RunLine("ViewWindow 8 4 32 24"), 1);
        const uint32_t handle = uint32_t(std::stoul(out.str().substr(13)));
        Hook hook;
        sys.WndSetProc(handle, &hook, 0);
        host.Pump(0);
        hook.messages.clear();
        hook.params.clear();

        // A stroke into the view: what reaches the engine's hook.
        const std::string view = std::to_string(handle);
        out.str("");
        for (const char* line : {" down 3 4", " drag 5 -6", " move 7 8", " up 9 10"})
            ASSERT_EQ(script.RunLine("WindowMouse " + view + line), 1) << line;
        EXPECT_EQ(out.str(),
                  "WindowMouse = 1\nWindowMouse = 1\nWindowMouse = 1\nWindowMouse = 1\n");
        ASSERT_TRUE(host.PumpUntil([&] { return hook.messages.size() >= 4; }, 5000));
        EXPECT_EQ(hook.messages,
                  (std::vector<uint32_t>{QV_WM_LBUTTONDOWN, QV_WM_MOUSEMOVE, QV_WM_MOUSEMOVE,
                                         QV_WM_LBUTTONUP}));
        using P = std::pair<uintptr_t, intptr_t>;
        EXPECT_EQ(hook.params,
                  (std::vector<P>{{QV_MK_LBUTTON, qvOsGuiMakeLParam(3, 4)},
                                  {QV_MK_LBUTTON, qvOsGuiMakeLParam(5, -6)},
                                  {0, qvOsGuiMakeLParam(7, 8)},
                                  {0, qvOsGuiMakeLParam(9, 10)}}));

        // A top-level window of the layer beyond the page window, found by
        // a point inside it, takes keys and clicks by its native id.
        static std::vector<QVOsMsg> got;
        got.clear();
        QVOsWndCreate c;
        c.style = QV_WS_VISIBLE;
        c.x = 100;
        c.y = 50;
        c.width = 40;
        c.height = 30;
        c.proc = [](QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
            if (message == QV_WM_KEYDOWN || message == QV_WM_KEYUP || message == QV_WM_LBUTTONDOWN)
                got.push_back(QVOsMsg{wnd, message, wParam, lParam});
            return qvOsGuiDefProc(wnd, message, wParam, lParam);
        };
        const QVOsWnd own = qvOsGuiCreate(c);
        ASSERT_NE(own, 0u);
        char id[32];
        snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(own));
        out.str("");
        ASSERT_EQ(script.RunLine("WindowAt 110 60"), 1);
        ASSERT_EQ(script.RunLine("WindowAt 300 300"), 1);
        EXPECT_EQ(out.str(), "WindowAt = " + std::string(id) + "\nWindowAt = 0\n");
        out.str("");
        ASSERT_EQ(script.RunLine("WindowKey " + std::string(id) + " 65 down"), 1);
        ASSERT_EQ(script.RunLine("WindowKey " + std::string(id) + " 65 up"), 1);
        ASSERT_EQ(script.RunLine("WindowMouse " + std::string(id) + " down 1 2"), 1);
        // Windows that do not exist: nothing posted.
        ASSERT_EQ(script.RunLine("WindowKey 777 65 down"), 1);
        ASSERT_EQ(script.RunLine("WindowMouse 0x7fffffff down 1 2"), 1);
        EXPECT_EQ(out.str(),
                  "WindowKey = 1\nWindowKey = 1\nWindowMouse = 1\nWindowKey = "
                  "0\nWindowMouse = 0\n");
        ASSERT_TRUE(host.PumpUntil([&] { return got.size() >= 3; }, 5000));
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].message, QV_WM_KEYDOWN);
        EXPECT_EQ(got[0].wParam, 65u);
        EXPECT_EQ(got[0].lParam, 1);
        EXPECT_EQ(got[1].message, QV_WM_KEYUP);
        EXPECT_EQ(uint32_t(got[1].lParam), 0xC0000001u);
        EXPECT_EQ(got[2].lParam, qvOsGuiMakeLParam(1, 2));
        qvOsGuiDestroy(own);

        // The desktop: painted, and its input log from an index on.
        out.str("");
        ASSERT_EQ(script.RunLine("ScreenPaint 10 20 4 3 12ab9F"), 1);
        uint8_t bgr[4] = {}; // one pixel, its row padded to 4 bytes
        ASSERT_EQ(qvOsGuiCaptureScreen(13, 22, 1, 1, bgr, sizeof bgr), 1);
        EXPECT_EQ(bgr[0], 0x9F);
        EXPECT_EQ(bgr[1], 0xAB);
        EXPECT_EQ(bgr[2], 0x12);
        ASSERT_EQ(qvOsGuiCaptureScreen(14, 22, 1, 1, bgr, sizeof bgr), 1);
        EXPECT_EQ(bgr[0], 0) << "right of the rectangle";
        const size_t before = qvOsGuiHeadlessInputLog().size();
        qvOsGuiInputMove(5, 6);
        qvOsGuiInputKey(65, 0);
        const std::string n = std::to_string(before + 2);
        ASSERT_EQ(script.RunLine("InputLog " + std::to_string(before)), 1);
        ASSERT_EQ(script.RunLine("InputLog " + std::to_string(before + 1)), 1);
        ASSERT_EQ(script.RunLine("InputLog " + std::to_string(before + 9)), 1);
        EXPECT_EQ(out.str(),
                  "ScreenPaint = 1\nInputLog = " + n + " move 5 6|key 65 up\nInputLog = " + n +
                      " key 65 up\nInputLog = " + n + "\n");

        for (const char* bad : {"WindowMouse 0 press 1 2",
                                "WindowMouse 0 down 1",
                                "WindowMouse 0 down 1 2 3",
                                "WindowMouse 0xZZ down 1 2",
                                "WindowMouse 0x down 1 2",
                                "WindowMouse -1 down 1 2",
                                "WindowMouse 0 down 1 40000",
                                "WindowKey 0 65 sideways",
                                "WindowKey 0 0 down",
                                "WindowKey 0 255 down",
                                "WindowKey 0 65",
                                "WindowAt 1",
                                "WindowAt 1 y",
                                "ScreenPaint 0 0 0 8 FFFFFF",
                                "ScreenPaint 0 0 8 8 GGGGGG",
                                "ScreenPaint 0 0 8 8 1234567",
                                "ScreenPaint 0 0 8 FFFFFF",
                                "InputLog",
                                "InputLog -1",
                                "InputLog 1 2",
                                "WindowShot 0xQ /tmp/a"})
            EXPECT_EQ(script.RunLine(bad), 0) << bad;
        script.CloseViews();
        page.Close();
        host.Close();
    }
    qvOsGuiShutdown();
}

// The raw seam's hex bytes (a well-formed record forged by a test): digit
// pairs in either case; an odd count, another character or more than the
// seam's size are refused.
TEST(QVHostRaw, HexData)
{
    std::vector<uint8_t> out;
    ASSERT_TRUE(qvHostRawHex("82005aFf", &out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x82, 0x00, 0x5A, 0xFF}));
    ASSERT_TRUE(qvHostRawHex("", &out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(qvHostRawHex(std::string(2 * CQVHostRawClass::kSizeMax, '0').c_str(), &out));
    for (const std::string& bad :
         {std::string("820"), std::string("8g"), std::string("82 00"), std::string("0x82"),
          std::string(2 * CQVHostRawClass::kSizeMax + 2, '0')})
        EXPECT_FALSE(qvHostRawHex(bad.c_str(), &out)) << bad.substr(0, 8);
}

} // namespace
