// A page's screen capture in the test browser under a private Xvfb (the lab
// plug-in, its window layer on X11): it starts only right after the user
// pressed a button in the page's browser window (not after a pointer move,
// nor a click in another window), holds the desktop while it is open and
// ends with the instance that started it (NPP_Destroy, as when the page
// goes); Escape gives the desktop back at once, and after it only a new
// click in the page's window starts one; without a recent press none
// starts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "QVNppTestBrowser.h"
#include "QVTestPorts.h"
#include "QVTestWait.h"
#include "QVXvfb.h"
#include "qvOsGui.h"
#include "qvOsGuiDesktop.h"

namespace {

constexpr uint32_t kWaitMs = 20000;
constexpr char kCaptureWindow[] = "qvCapWnd";

class NppCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.Start(640, 480)) << xvfb.Error();
        ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::X11));
        root = std::string(getenv("HOME")) + "/Documents/Quovanta";
        ASSERT_EQ(system(("mkdir -p '" + root + "'").c_str()), 0);
        browser = std::make_unique<CQVNppBrowser>();
        ASSERT_NO_FATAL_FAILURE(QVNppTestBrowser::Open(*browser, QV_NPP_LAB_LIB));
        // The browser's window that shows the pages, and another window.
        QVOsWndCreate c;
        c.style = QV_WS_VISIBLE;
        c.width = 200;
        c.height = 150;
        c.title = "pages";
        pageWnd = qvOsGuiCreate(c);
        c.x = 300;
        c.title = "other";
        otherWnd = qvOsGuiCreate(c);
        ASSERT_TRUE(pageWnd && otherWnd);
        browser->SetPageWindow(pageWnd);
    }
    void TearDown() override
    {
        QVNppTestBrowser::Close(browser);
        qvOsGuiDestroy(otherWnd);
        qvOsGuiDestroy(pageWnd);
        qvOsGuiShutdown();
        xvfb.Stop();
    }

    // A started instance with an engine (the plug-in's utilCmd needs one).
    void Page(const std::string& name)
    {
        CQVNppBrowser& b = *browser;
        ASSERT_EQ(b.New(name), NPERR_NO_ERROR);
        ASSERT_EQ(b.WindowlessArea(name, 320, 240), NPERR_NO_ERROR);
        const std::string local = "127.0.0.1:" + std::to_string(qvTestFreePort());
        ASSERT_TRUE(b.Set(name, "Control", QVPageValue::String("Type=1;Update=0")));
        ASSERT_TRUE(b.Set(name, "Local", QVPageValue::String("Addr=" + local)));
        ASSERT_TRUE(b.Set(name, "Server", QVPageValue::String("Name=server;Addr=127.0.0.1:9")));
        ASSERT_EQ(b.Call(name, "Start", {})->Describe(), "Int32 1");
    }
    std::string Capture(const std::string& name)
    {
        const std::string param = "(Full){1}(Path){" + root + "/" + name + ".png}";
        const auto v = browser->Call(
            name, "utilCmd", {QVPageValue::String("CapScreen"), QVPageValue::String(param)});
        return v ? v->text : "error";
    }
    // The user clicks at (x, y), in the page's window (50, 50) or another
    // one (350, 50). The plug-in's layer sees the press on its own
    // connection: once this program's layer has, it has had time to.
    static void Click(int32_t x, int32_t y)
    {
        const uint64_t before = qvOsGuiPressSerial();
        ASSERT_EQ(qvOsGuiInputMove(x, y), 1);
        ASSERT_EQ(qvOsGuiInputButton(1, 1), 1);
        ASSERT_EQ(qvOsGuiInputButton(1, 0), 1);
        ASSERT_TRUE(qvTestWaitUntil([&] { return qvOsGuiPressSerial() > before; }, kWaitMs, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // A capture that the last click allows (the plug-in's layer may take a
    // moment to see the click).
    bool Captures(const std::string& name)
    {
        return qvTestWaitUntil([&] { return Capture(name) == "1"; }, 4000, 50);
    }
    // Nothing the user did since allows a capture.
    void Refused(const std::string& name)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(Capture(name), "0");
        EXPECT_EQ(xvfb.FindTopLevel(kCaptureWindow), 0u);
    }
    bool Served(const std::function<bool()>& done) { return browser->Serve(kWaitMs, done); }
    // Nothing holds the user's desktop (the X server may see the release a
    // moment after it was sent).
    bool DesktopFree()
    {
        return qvTestWaitUntil([&] { return xvfb.OthersCanGrab(); }, kWaitMs, 20);
    }

    QVXvfb xvfb;
    QVOsWnd pageWnd = 0, otherWnd = 0;
    std::string root;
    std::unique_ptr<CQVNppBrowser> browser;
};

TEST_F(NppCapture, ACaptureNeedsAPressInThePagesWindowAndEndsWithItsPage)
{
    CQVNppBrowser& b = *browser;
    Page("a");
    // A pointer move over the page, a click in another window: no capture.
    ASSERT_EQ(qvOsGuiInputMove(60, 60), 1);
    Refused("a");
    Click(350, 50);
    Refused("a");
    Click(50, 50);
    ASSERT_TRUE(Captures("a"));
    EXPECT_FALSE(xvfb.OthersCanGrab());
    EXPECT_NE(xvfb.FindTopLevel(kCaptureWindow), 0u);
    // The page goes: its capture with it.
    ASSERT_EQ(b.Destroy("a"), NPERR_NO_ERROR);
    EXPECT_TRUE(DesktopFree());
    EXPECT_EQ(xvfb.FindTopLevel(kCaptureWindow), 0u);

    // Escape: the desktop back at once; once the capture has ended, no
    // other starts until a new click in the page's window.
    Page("b");
    Click(50, 50);
    ASSERT_TRUE(Captures("b"));
    ASSERT_EQ(qvOsGuiInputKey(0x1B, 1), 1);
    ASSERT_EQ(qvOsGuiInputKey(0x1B, 0), 1);
    EXPECT_TRUE(DesktopFree());
    ASSERT_TRUE(Served([&] { return xvfb.FindTopLevel(kCaptureWindow) == 0; }));
    Refused("b");
    ASSERT_EQ(qvOsGuiInputMove(70, 70), 1);
    Refused("b");
    Click(350, 60);
    Refused("b");
    Click(50, 60);
    ASSERT_TRUE(Captures("b"));
    ASSERT_EQ(b.Destroy("b"), NPERR_NO_ERROR);
    EXPECT_TRUE(DesktopFree());

    // Without a press in the page's window for five seconds, a page cannot
    // take the desktop.
    Page("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    EXPECT_EQ(Capture("c"), "0");
    EXPECT_TRUE(xvfb.OthersCanGrab());
    ASSERT_EQ(b.Destroy("c"), NPERR_NO_ERROR);
}

} // namespace
