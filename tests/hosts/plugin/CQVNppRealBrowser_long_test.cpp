// The plug-in in a real browser engine: QtWebKit 5.212 through the tests'
// shell (browser/qvwebshell.py) and qutebrowser, under a private Xvfb, with
// the test's own HOME, XDG_RUNTIME_DIR and MOZ_PLUGIN_PATH, and the lab
// build of the plug-in (the pattern camera). This build's plug-in carries
// AddressSanitizer: the browser gets the sanitizer's runtime preloaded
// (browser/qvbrowserenv.sh). The user allowed the pages' host its devices
// in the settings file before each browser starts. Pages under pages/ check the plug-in and write
// what they saw to the shell.
//   - engine.html against a login server on loopback and bob's qvhost
//     engine: the interface, Start with Control "Type=1", a burst of
//     messages in post order, OnExtRequest's answers as bob gets them, a
//     reload inside the callback with events queued, the plug-in removed
//     inside the callback while events keep coming;
//   - area.html: a Video object's preview draws the camera into the
//     plug-in's area (the picture against the camera's frame), and a real
//     click (xdotool) gives the mouse action events;
//   - demo.html, one page for both hosts: the plug-in, and the browser
//     control through the page adapter (tools/nppatx);
//   - capture.html: a screen capture ends when its page navigates away and
//     when the browser quits with one open, and the browser ends well;
//   - engine.html once in qutebrowser (its title tells the state).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "QVNppPages.h"
#include "QVTestWait.h"
#include "QVXvfb.h"

namespace {

constexpr int kBrowserWaitMs = 30000;

class NppRealBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = qvTestTempDir("nppweb");
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(xvfb.Start(1024, 768)) << xvfb.Error();
        std::ofstream(dir + "/devices.txt") << "--audio\nnone\n--camera-pattern\nbars\n"
                                               "--camera-period\n40\n";
        // The user allowed the pages' host (local files: "") the
        // microphone, the camera and the screen, as the box's Allow would:
        // the plug-in opens no capture device for a host never allowed.
        const std::string docs = std::string(getenv("HOME")) + "/Documents";
        std::filesystem::create_directories(docs);
        std::ofstream(docs + "/qvSetting.cfg") << "(DEVICE){(Allow){=7;}(Deny){}}";
    }
    void TearDown() override
    {
        if (browser)
            browser->Stop(kBrowserWaitMs);
        xvfb.Stop();
    }

    // Starts a browser (argv after the environment script) with a plug-in
    // (the lab build unless told).
    void StartBrowser(const std::vector<std::string>& command,
                      const std::string& plugin = QV_NPP_LAB_LIB,
                      const std::string& out = "browser")
    {
        std::vector<std::string> argv = {std::string(QV_NPP_TEST_DIR) + "/browser/qvbrowserenv.sh",
                                         plugin, QV_NPP_SHIM, dir + "/plugins"};
        argv.insert(argv.end(), command.begin(), command.end());
        browser = std::make_unique<QVPipedProgram>();
        ASSERT_TRUE(browser->Start(argv,
                                   {"DISPLAY=" + xvfb.DisplayName(),
                                    "QV_NPP_DEVICES=" + dir + "/devices.txt",
                                    std::string("QV_ATX_MODULE=") + QV_ATX_MODULE_LIB},
                                   dir + "/" + out + ".out"));
    }
    void StartShell(const std::string& url, const std::string& plugin = QV_NPP_LAB_LIB,
                    const std::string& out = "browser")
    {
        StartBrowser({"/usr/bin/python3", std::string(QV_NPP_TEST_DIR) + "/browser/qvwebshell.py",
                      "--shots", dir, "--timeout", "120", "--live", "--exit-on-done", url},
                     plugin, out);
    }
    static std::string Page(const std::string& name, const std::string& query = "")
    {
        return "file://" + std::string(QV_NPP_TEST_DIR) + "/pages/" + name +
            (query.empty() ? "" : "?" + query);
    }
    bool Sees(const std::string& pattern, size_t seen = 0)
    {
        return browser->WaitFor(pattern, seen, kBrowserWaitMs);
    }
    // No sanitizer finding in the browser's output, and no debug line of
    // the engine (no page asks for them with the Debug option).
    void Clean()
    {
        const std::string out = browser->Output();
        EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
        const std::regex debugLine("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9:]{8}\\.[0-9]{3}: ");
        EXPECT_FALSE(std::regex_search(out, debugLine)) << out;
    }

    std::string dir;
    QVXvfb xvfb;
    std::unique_ptr<QVPipedProgram> browser;
};

// The engine page's query: the login server, alice's address and password.
std::string EngineQuery(const QVNppLogin& login)
{
    return "server=" + login.addr + "&local=127.0.0.1:" + std::to_string(qvTestFreePort()) +
        "&pass=" + QVNppLogin::Password("alice");
}

TEST_F(NppRealBrowser, PageAgainstARealEngine)
{
    QVNppLogin login;
    QVNppBobPage bob;
    ASSERT_TRUE(login.Start(dir));
    ASSERT_TRUE(bob.Start(dir, login)) << bob.Output();
    StartShell(Page("engine.html", EngineQuery(login)));
    ASSERT_TRUE(Sees("state ready")) << browser->Output();
    ASSERT_TRUE(bob.WaitFor("object=chat method=32 data=ready ")) << bob.Output();
    EXPECT_EQ(browser->Output().find("state fail"), std::string::npos) << browser->Output();

    // A burst in post order.
    for (int i = 1; i <= 20; i++)
        bob.Send("ObjectRequest chat 32 m" + std::to_string(i) + " n" + std::to_string(i));
    ASSERT_TRUE(Sees("burst (in|out of) order")) << browser->Output();
    EXPECT_TRUE(Sees("burst in order")) << browser->Output();

    // What the page's OnExtRequest returns, as the caller gets it.
    const struct {
        const char* data;
        const char* reply;
    } answers[] = {
        {"answer 7", "error=7 data= "},
        {"answer undefined", "error=1 data= "},
        {"answer 2.9", "error=2 data= "},
        {"answer later", "error=0 data=pong "},
    };
    int n = 0;
    for (const auto& a : answers) {
        const std::string param = "c" + std::to_string(++n);
        bob.Send("ObjectRequest alice 35 " + param + " " + a.data);
        EXPECT_TRUE(bob.WaitFor("OnReply object=alice " + std::string(a.reply) + "param=" + param))
            << a.data << "\n"
            << bob.Output();
    }

    // A reload inside the callback while messages keep coming: the page
    // starts again and logs in again.
    bob.Send("ObjectRequest chat 32 x reload");
    for (int i = 1; i <= 10; i++)
        bob.Send("ObjectRequest chat 32 q" + std::to_string(i) + " queued " + std::to_string(i));
    ASSERT_TRUE(Sees("loaded ok", 1)) << browser->Output();
    ASSERT_TRUE(Sees("state ready", 1)) << browser->Output();
    // Bob writes to the new page once he has heard from it: a message sent
    // before his engine learnt of alice's new session is addressed to the
    // old one, which is gone, as for any peer that restarted.
    ASSERT_TRUE(bob.WaitFor("object=chat method=32 data=ready ", 1)) << bob.Output();

    // The plug-in removed inside the callback while messages keep coming.
    bob.Send("ObjectRequest chat 32 x remove");
    for (int i = 1; i <= 10; i++)
        bob.Send("ObjectRequest chat 32 g" + std::to_string(i) + " gone " + std::to_string(i));
    ASSERT_TRUE(Sees("removed")) << browser->Output() << "\nbob:\n" << bob.Output();
    ASSERT_TRUE(Sees("done (pass|fail)")) << browser->Output();
    EXPECT_TRUE(Sees("done pass")) << browser->Output();
    EXPECT_EQ(browser->Stop(kBrowserWaitMs), 0) << browser->Output();
    Clean();
    EXPECT_EQ(bob.Stop(), 0) << bob.Output();
}

TEST_F(NppRealBrowser, AreaShowsTheCameraAndAClickGivesMouseActions)
{
    StartShell(Page("area.html", "local=127.0.0.1:" + std::to_string(qvTestFreePort())));
    ASSERT_TRUE(Sees("shot area = 1")) << browser->Output();
    // The picture in the plug-in's area is the camera's frame of its number.
    const std::string figures =
        qvTestShell(std::string(QV_CALLCHECK_BIN) + " shot " + dir + "/area.ppm 2>&1");
    double psnr = 0;
    const size_t at = figures.find("psnr_y=");
    ASSERT_NE(at, std::string::npos) << figures;
    psnr = std::stod(figures.substr(at + 7));
    EXPECT_GE(psnr, 30.0) << figures;

    // A real click inside the area (the page puts it at 40, 30; the
    // shell's window is at the screen's origin).
    const std::string click = "xdotool mousemove 140 130 click 1";
    const std::string env = "DISPLAY=" + xvfb.DisplayName() + " ";
    ASSERT_EQ(system((env + click).c_str()), 0);
    EXPECT_TRUE(
        Sees("method=260 data=\\(Action\\)\\{LButtonDown\\}\\(X\\)\\{100\\}\\(Y\\)\\{100\\}"))
        << browser->Output();
    EXPECT_TRUE(Sees("method=260 data=\\(Action\\)\\{LButtonUp\\}\\(X\\)\\{100\\}\\(Y\\)\\{100\\}"))
        << browser->Output();
    browser->Send(":quit");
    browser->CloseInput();
    EXPECT_EQ(browser->Stop(kBrowserWaitMs), 0) << browser->Output();
    Clean();
}

// A page's screen capture in a real browser: a click in the browser's
// window allows it; it holds the desktop while it
// is open and ends when the page navigates away (to the next page, which
// starts one of its own) and when the browser quits with one open; the
// browser ends well.
TEST_F(NppRealBrowser, ACaptureEndsWithItsPageAndTheBrowserExitsWell)
{
    const std::string root = std::string(getenv("HOME")) + "/Documents/Quovanta";
    ASSERT_EQ(system(("mkdir -p '" + root + "'").c_str()), 0);
    const std::string input = "DISPLAY=" + xvfb.DisplayName() + " xdotool mousemove ";
    const std::string query =
        "local=127.0.0.1:" + std::to_string(qvTestFreePort()) + "&root=" + root;
    StartShell(Page("capture.html", query));
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(page ? "the next page" : "the first page");
        ASSERT_TRUE(Sees("capture ready", size_t(page))) << browser->Output();
        // A click in the browser's window allows the page a capture.
        ASSERT_EQ(system((input + std::to_string(50 + page) + " 50 click 1").c_str()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        browser->Send("cap('x')");
        ASSERT_TRUE(Sees("utilCmd = [01]", size_t(page))) << browser->Output();
        EXPECT_TRUE(Sees("utilCmd = 1", size_t(page))) << browser->Output();
        EXPECT_FALSE(xvfb.OthersCanGrab());
        if (page == 0) {
            // Away to another page: the capture goes with the first one.
            browser->Send("location.search += '&next=1'");
            EXPECT_TRUE(qvTestWaitUntil([&] { return xvfb.OthersCanGrab(); }, kBrowserWaitMs, 20));
        }
    }
    // The browser quits with the capture of the next page open.
    browser->Send(":quit");
    browser->CloseInput();
    EXPECT_EQ(browser->Stop(kBrowserWaitMs), 0) << browser->Output();
    EXPECT_TRUE(xvfb.OthersCanGrab());
    EXPECT_EQ(xvfb.FindTopLevel("qvCapWnd"), 0u);
    Clean();
}

// One demo page, the same steps on the plug-in and on the browser control
// through the page adapter, each in a browser of its own.
TEST_F(NppRealBrowser, DemoPageOnBothHosts)
{
    const std::string home = getenv("HOME");
    const std::string root = home + "/Documents/Quovanta";
    ASSERT_EQ(system(("mkdir -p '" + root + "'").c_str()), 0);
    std::ofstream(root + "/demo.txt") << "demo";
    const struct {
        const char* host;
        const char* plugin;
    } hosts[] = {{"npp", QV_NPP_LIB}, {"atx", QV_NPP_ATX_LIB}};
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.host);
        // Each host's output file is its own.
        const std::string query = std::string("host=") + h.host +
            "&local=" + std::to_string(qvTestFreePort()) +
            "&http=" + std::to_string(qvTestFreePort(SOCK_STREAM)) + "&file=" + root + "/demo.txt";
        StartShell(Page("demo.html", query), h.plugin, h.host);
        ASSERT_TRUE(Sees("done (pass|fail)")) << browser->Output();
        EXPECT_TRUE(Sees("done pass")) << browser->Output();
        EXPECT_EQ(browser->Stop(kBrowserWaitMs), 0) << browser->Output();
        Clean();
        browser.reset();
        ASSERT_EQ(system(("rm -rf '" + dir + "/plugins'").c_str()), 0);
    }
}

TEST_F(NppRealBrowser, QutebrowserRunsTheEnginePage)
{
    QVNppLogin login;
    QVNppBobPage bob;
    ASSERT_TRUE(login.Start(dir));
    ASSERT_TRUE(bob.Start(dir, login)) << bob.Output();
    StartBrowser({"/usr/bin/qutebrowser", "--temp-basedir", "--backend", "webkit", "-s",
                  "content.plugins", "true", Page("engine.html", EngineQuery(login))});
    auto title = [&](const std::string& text) {
        return qvTestWaitUntil(
            [&] {
                return !qvTestShell("DISPLAY=" + xvfb.DisplayName() +
                                    " xdotool search --onlyvisible --name '" + text +
                                    "' 2>/dev/null")
                            .empty();
            },
            60000, 200);
    };
    ASSERT_TRUE(title("npp ready")) << browser->Output();
    bob.Send("ObjectRequest alice 35 c1 answer 7");
    EXPECT_TRUE(bob.WaitFor("OnReply object=alice error=7 data= param=c1")) << bob.Output();
    bob.Send("ObjectRequest chat 32 x remove");
    EXPECT_TRUE(title("npp pass")) << browser->Output();
    // qutebrowser ends on SIGTERM; the page's plug-in goes with its tab.
    browser->CloseInput();
    browser->Stop(2000);
    Clean();
    EXPECT_EQ(bob.Stop(), 0) << bob.Output();
}

} // namespace
