// A page's screen capture in the test browser under a private Xvfb (the lab
// plug-in, its window layer on X11): it starts only right after the user's
// input, holds the desktop while it is open and ends with the instance that
// started it (NPP_Destroy, as when the page goes); Escape gives the desktop
// back at once, right after it no capture starts, and after new input one
// does; without recent input none starts.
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
    }
    void TearDown() override
    {
        QVNppTestBrowser::Close(browser);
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
    // The user moves the mouse.
    static void Input() { ASSERT_EQ(qvOsGuiInputMove(rand() % 600, rand() % 400), 1); }
    bool Served(const std::function<bool()>& done) { return browser->Serve(kWaitMs, done); }
    // Nothing holds the user's desktop (the X server may see the release a
    // moment after it was sent).
    bool DesktopFree()
    {
        return qvTestWaitUntil([&] { return xvfb.OthersCanGrab(); }, kWaitMs, 20);
    }

    QVXvfb xvfb;
    std::string root;
    std::unique_ptr<CQVNppBrowser> browser;
};

TEST_F(NppCapture, ACaptureEndsWithItsPageAndNeedsTheUsersInput)
{
    CQVNppBrowser& b = *browser;
    Page("a");
    Input();
    ASSERT_EQ(Capture("a"), "1");
    EXPECT_FALSE(xvfb.OthersCanGrab());
    EXPECT_NE(xvfb.FindTopLevel(kCaptureWindow), 0u);
    // The page goes: its capture with it.
    ASSERT_EQ(b.Destroy("a"), NPERR_NO_ERROR);
    EXPECT_TRUE(DesktopFree());
    EXPECT_EQ(xvfb.FindTopLevel(kCaptureWindow), 0u);

    // Escape: the desktop back at once; once the capture has ended, no
    // other starts right away; a click later does.
    Page("b");
    Input();
    ASSERT_EQ(Capture("b"), "1");
    ASSERT_EQ(qvOsGuiInputKey(0x1B, 1), 1);
    ASSERT_EQ(qvOsGuiInputKey(0x1B, 0), 1);
    EXPECT_TRUE(DesktopFree());
    ASSERT_TRUE(Served([&] { return xvfb.FindTopLevel(kCaptureWindow) == 0; }));
    EXPECT_EQ(Capture("b"), "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Input();
    ASSERT_EQ(Capture("b"), "1");
    ASSERT_EQ(b.Destroy("b"), NPERR_NO_ERROR);
    EXPECT_TRUE(DesktopFree());

    // Without the user's input for five seconds, a page cannot take the
    // desktop.
    Page("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    EXPECT_EQ(Capture("c"), "0");
    EXPECT_TRUE(xvfb.OthersCanGrab());
    ASSERT_EQ(b.Destroy("c"), NPERR_NO_ERROR);
}

} // namespace
