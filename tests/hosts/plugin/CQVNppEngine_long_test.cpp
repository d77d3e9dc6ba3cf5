// The plug-in against a real engine, in the test browser (this process,
// under ASan and UBSan with the plug-in): alice's page starts the engine
// with Control "Type=1" against a login server on loopback, bob's page is a
// qvhost engine. Events reach the page's callbacks on the browser's thread
// in post order, windowless (queue mode), in a window the browser gives
// (window mode) and with PumpMessage 1 in that window (one thread call
// each); OnExtRequest's answers reach the sender ("7" 7, undefined 1, 2.9
// 2, "-1" later through ObjectExtReply); the page removing the plug-in
// inside its callback while events keep coming, and a page closed with
// events queued (its local HTTP server's reports), end without a fault; the update prompt (zenity
// under Xvfb, answered with xdotool) in the first instance only, without an engine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CQVNppBrowserScript.h"
#include "CQVSandbox.h"
#include "CQVSetting.h"
#include "QVNppPages.h"
#include "QVNppTestBrowser.h"
#include "QVTestHttpServer.h"
#include "QVTestUpdateSite.h"
#include "QVXvfb.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kEngineWaitMs = 20000;
constexpr int kBurst = 20;

using Answer = CQVNppBrowser::Answer;

Answer Gives(const QVPageValue& value)
{
    Answer a;
    a.value = value;
    return a;
}

class NppEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = qvTestTempDir("npp");
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(login.Start(dir));
        ASSERT_TRUE(bob.Start(dir, login)) << bob.Output();
        browser = std::make_unique<CQVNppBrowser>();
    }
    void TearDown() override
    {
        QVNppTestBrowser::Close(browser);
        EXPECT_EQ(bob.Stop(), 0) << bob.Output();
        if (xvfb)
            xvfb->Stop();
    }

    // Loads and initialises the lab plug-in (after a display, if any, was
    // started: the plug-in's window layer takes X11 then).
    void Load() { QVNppTestBrowser::Open(*browser, QV_NPP_LAB_LIB); }
    void WithDisplay()
    {
        xvfb = std::make_unique<QVXvfb>();
        ASSERT_TRUE(xvfb->Start(800, 600)) << xvfb->Error();
        ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::X11));
    }

    // Alice's page: the engine started, logged in, bob and chat added.
    void StartAlice(const std::string& name, const std::string& control, bool window)
    {
        CQVNppBrowser& b = *browser;
        ASSERT_EQ(b.New(name), NPERR_NO_ERROR);
        ASSERT_EQ(window ? b.XWindow(name, 320, 240) : b.WindowlessArea(name, 320, 240),
                  NPERR_NO_ERROR);
        b.Program("rep", Gives(QVPageValue::Void()));
        b.Program("ext", Gives(QVPageValue::Int(0)));
        const std::string local = "127.0.0.1:" + std::to_string(qvTestFreePort());
        ASSERT_TRUE(b.Set(name, "OnReply", QVPageValue::Function("rep")));
        ASSERT_TRUE(b.Set(name, "OnExtRequest", QVPageValue::Function("ext")));
        ASSERT_TRUE(b.Set(name, "Control", QVPageValue::String(control)));
        ASSERT_TRUE(b.Set(name, "Node", QVPageValue::String("MaxPeer=16")));
        ASSERT_TRUE(b.Set(name, "Local", QVPageValue::String("Addr=" + local)));
        ASSERT_TRUE(b.Set(name, "Server", QVPageValue::String("Name=server;Addr=" + login.addr)));
        ASSERT_TRUE(b.Set(name, "Class", QVPageValue::String("QV_CLASS_Data:16")));
        ASSERT_EQ(Call(name, "Start", {}), "Int32 1");
        ASSERT_EQ(Call(name, "ObjectAdd", {S("alice"), S("QV_CLASS_Peer"), S(""), I(1)}),
                  "Int32 1");
        const size_t replies = b.CallCount("rep");
        ASSERT_EQ(Call(name, "ObjectRequest",
                       {S("server"), I(32),
                        S("(User){alice}(Pass){" + QVNppLogin::Password("alice") + "}(Param){}"),
                        S("login")}),
                  "Int32 -1");
        ASSERT_TRUE(b.Serve(kEngineWaitMs, [&] { return b.CallCount("rep") > replies; }));
        const QVPageCall reply = b.Calls("rep").back();
        ASSERT_EQ(reply.args.size(), 4u);
        EXPECT_EQ(reply.args[1].Describe(), "Int32 0");
        EXPECT_EQ(reply.args[3].Describe(), "String \"login\"");
        ASSERT_EQ(Call(name, "ObjectAdd", {S("bob"), S("QV_CLASS_Peer"), S(""), I(0)}), "Int32 1");
        ASSERT_EQ(Call(name, "ObjectAdd", {S("chat"), S("QV_CLASS_Data"), S("bob"), I(0)}),
                  "Int32 1");
        // The first message may wait until the peers know each other.
        const size_t seen = b.CallCount("ext");
        bob.Send("ObjectRequest chat 32 first hello");
        ASSERT_TRUE(b.Serve(kEngineWaitMs, [&] { return b.CallCount("ext") > seen; }));
    }

    // Serves alice's page until bob's output matches.
    bool BobSees(const std::string& pattern)
    {
        return browser->Serve(kEngineWaitMs, [&] { return bob.WaitFor(pattern, 0, 0); });
    }

    std::string Call(const std::string& name, const std::string& method,
                     const std::vector<QVPageValue>& args)
    {
        const auto v = browser->Call(name, method, args);
        return v ? v->Describe() : "error";
    }
    static QVPageValue S(const std::string& s) { return QVPageValue::String(s); }
    static QVPageValue I(int32_t i) { return QVPageValue::Int(i); }

    // bob sends a burst of numbered messages; alice's page gets them all,
    // in order, each on the browser's thread.
    void BurstArrivesInOrder()
    {
        CQVNppBrowser& b = *browser;
        const size_t before = b.CallCount("ext");
        for (int i = 1; i <= kBurst; i++)
            bob.Send("ObjectRequest chat 32 n" + std::to_string(i) + " burst " + std::to_string(i));
        ASSERT_TRUE(b.Serve(kEngineWaitMs, [&] { return b.CallCount("ext") >= before + kBurst; }));
        const std::vector<QVPageCall> calls = b.Calls("ext");
        for (int i = 1; i <= kBurst; i++) {
            const QVPageCall& c = calls[before + size_t(i) - 1];
            ASSERT_EQ(c.args.size(), 5u);
            EXPECT_EQ(c.args[2].Describe(), "String \"burst " + std::to_string(i) + "\"");
            EXPECT_EQ(c.args[4].Describe(), "String \"bob\"");
            EXPECT_TRUE(c.onBrowserThread);
        }
    }

    std::string dir;
    QVNppLogin login;
    QVNppBobPage bob;
    std::unique_ptr<QVXvfb> xvfb;
    std::unique_ptr<CQVNppBrowser> browser;
};

TEST_F(NppEngine, AnswersAndPostOrderOnThePageThreadWindowless)
{
    Load();
    StartAlice("a", "Type=1;Update=0", false);
    BurstArrivesInOrder();
    // The sender learns what alice's page answered (bob calls alice).
    struct Case {
        QVPageValue answer;
        const char* reply;
    } cases[] = {
        {S("7"), "error=7 "},
        {QVPageValue::Void(), "error=1 "},
        {QVPageValue::Double(2.9), "error=2 "},
    };
    CQVNppBrowser& b = *browser;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        b.Program("ext", Gives(c.answer));
        const std::string param = "c" + std::to_string(++n);
        bob.Send("ObjectRequest alice 35 " + param + " ring");
        ASSERT_TRUE(BobSees("OnReply object=alice error=[0-9-]+ .*param=" + param)) << bob.Output();
        EXPECT_TRUE(bob.WaitFor("OnReply object=alice " + std::string(c.reply) + ".*param=" + param,
                                0, 100))
            << bob.Output();
        b.Serve(50);
    }
    // "-1": answered later, with ObjectExtReply and the handle given.
    b.Program("ext", Gives(S("-1")));
    const size_t seen = b.CallCount("ext");
    bob.Send("ObjectRequest alice 35 late ring");
    ASSERT_TRUE(b.Serve(kEngineWaitMs, [&] { return b.CallCount("ext") > seen; }));
    const QVPageCall call = b.Calls("ext").back();
    ASSERT_EQ(call.args.size(), 5u);
    // The call comes to alice's own peer object, from bob.
    EXPECT_EQ(call.args[0].Describe(), "String \"alice\"");
    EXPECT_EQ(call.args[1].Describe(), "Int32 35");
    EXPECT_EQ(call.args[4].Describe(), "String \"bob\"");
    b.Serve(500);
    EXPECT_FALSE(bob.WaitFor("param=late", 0, 10)) << "answered before the page did";
    // The Peer class answers 0 for a reply it sent.
    EXPECT_EQ(Call("a", "ObjectExtReply", {S("alice"), I(0), S("pong"), call.args[3]}), "Int32 0");
    EXPECT_TRUE(BobSees("OnReply object=alice error=0 data=pong param=late")) << bob.Output();
}

TEST_F(NppEngine, WindowModeKeepsPostOrderAndItsFirstWindow)
{
    WithDisplay();
    Load();
    StartAlice("a", "Type=1;Update=0", true);
    BurstArrivesInOrder();
    // A second window of the browser changes nothing: the first stays.
    const std::string rect = Call("a", "utilGetWndRect", {});
    EXPECT_NE(rect, "String \"\"");
    ASSERT_EQ(browser->XWindow("a", 200, 100, true), NPERR_NO_ERROR);
    EXPECT_EQ(Call("a", "utilGetWndRect", {}), rect);
    BurstArrivesInOrder();
}

TEST_F(NppEngine, PumpMessageWithAWindowServesOneThreadCallEach)
{
    WithDisplay();
    Load();
    StartAlice("a", "Type=1;Update=0;PumpMessage=1", true);
    const uint32_t served = browser->CallsServed("a");
    BurstArrivesInOrder();
    EXPECT_GE(browser->CallsServed("a") - served, uint32_t(kBurst));
}

TEST_F(NppEngine, PageRemovesThePlugInInsideItsCallbackAndClosesWithEventsQueued)
{
    Load();
    StartAlice("a", "Type=1;Update=0", false);
    CQVNppBrowser& b = *browser;
    NPObject* object = b.Object("a");
    // The page removes the element inside OnExtRequest while messages
    // keep coming: NPP_Destroy and the last release run inside the call.
    Answer remove = Gives(QVPageValue::Int(0));
    remove.during = [&] { b.Destroy("a"); };
    b.Program("ext", remove);
    const size_t before = b.CallCount("ext");
    for (int i = 1; i <= kBurst; i++)
        bob.Send("ObjectRequest chat 32 r" + std::to_string(i) + " gone " + std::to_string(i));
    ASSERT_TRUE(b.Serve(kEngineWaitMs, [&] { return b.CallCount("ext") > before; }));
    b.Serve(1000);
    EXPECT_EQ(b.CallCount("ext"), before + 1);
    EXPECT_FALSE(b.IsLive(object));
    EXPECT_FALSE(b.Alive("a"));

    // A second page closed while its events wait in the queue: its
    // engine's local HTTP server reports every request it serves.
    char root[1024];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    std::ofstream(std::string(root) + "/clip.bin") << std::string(1000, 'c');
    const uint16_t port = qvTestFreePort(SOCK_STREAM);
    b.Program("ext", Gives(QVPageValue::Int(0)));
    ASSERT_EQ(b.New("b"), NPERR_NO_ERROR);
    ASSERT_EQ(b.WindowlessArea("b", 100, 100), NPERR_NO_ERROR);
    ASSERT_TRUE(b.Set("b", "OnExtRequest", QVPageValue::Function("ext")));
    ASSERT_TRUE(b.Set("b", "Control", S("Type=1;Update=0")));
    ASSERT_TRUE(b.Set("b", "Local", S("Addr=127.0.0.1:" + std::to_string(qvTestFreePort()))));
    ASSERT_TRUE(b.Set("b", "Server", S("Name=server;Addr=" + login.addr)));
    ASSERT_EQ(Call("b", "Start", {}), "Int32 1");
    ASSERT_EQ(Call("b", "utilCmd",
                   {S("HttpConfig"), S("(Addr){0:0:0:127.0.0.1:" + std::to_string(port) + ":0}")}),
              "String \"1\"");
    ASSERT_EQ(Call("b", "utilCmd",
                   {S("HttpAdd"), S("(URL){clip.bin}(Local){" + std::string(root) + "/clip.bin}")}),
              "String \"1\"");
    const size_t seen = b.CallCount("ext");
    const uint32_t dropped = b.CallsDropped();
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(qvNppHttpGet(port, "clip.bin", 1000));
    qvSleep(300); // the reports reach the queue
    EXPECT_EQ(b.Destroy("b"), NPERR_NO_ERROR);
    b.Serve(1000);
    EXPECT_EQ(b.CallCount("ext"), seen);
    EXPECT_GT(b.CallsDropped(), dropped);
}

// ---- The update prompt ----------------------------------------------------------

class NppUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.Start(800, 600)) << xvfb.Error();
        ASSERT_TRUE(server.Start());
        QVTestUpdateSite site;
        ASSERT_TRUE(site.Publish(server, "v9.1.0"));
        marker = site.marker;
        char buf[4096];
        // The plug-in's checker reads its location and key from the
        // settings file.
        ASSERT_EQ(qvDefSettingPath(buf, sizeof(buf)), 1);
        CQVSetting settings;
        ASSERT_EQ(settings.Load(buf), 1);
        ASSERT_EQ(settings.Set("UPDATE.Location", server.Location("update/linux.txt").c_str()), 1);
        ASSERT_EQ(settings.Set("UPDATE.PubKey", site.pub.c_str()), 1);
        ASSERT_EQ(settings.Save(), 1);
        browser = std::make_unique<CQVNppBrowser>();
        ASSERT_NO_FATAL_FAILURE(QVNppTestBrowser::Open(*browser, QV_NPP_LAB_LIB));
    }
    void TearDown() override
    {
        QVNppTestBrowser::Close(browser);
        xvfb.Stop();
    }

    // Serves the browser until done() holds (at most 40 s) while a thread
    // of its own presses `key` in every zenity box titled `caption` (a box
    // blocks the browser's thread; a key sent while a box is still being
    // shown is lost, so it presses again while the box is there). The
    // number of presses through *pressed.
    bool AnswerBoxes(const std::string& caption, const std::string& key,
                     const std::function<bool()>& done, int* pressed)
    {
        const std::string find = "xdotool search --onlyvisible --name '" + caption + "'";
        std::atomic<bool> stop{false};
        std::atomic<int> presses{0};
        std::thread answer([&] {
            while (!stop.load()) {
                if (!qvTestShell(find + " 2>/dev/null").empty()) {
                    qvTestShell(find + " windowfocus --sync sleep 0.3 key " + key + " 2>/dev/null");
                    ++presses;
                }
                qvSleep(200);
            }
        });
        const bool ok = browser->Serve(40000, done);
        stop = true;
        answer.join();
        *pressed = presses.load();
        return ok;
    }
    bool BoxShown(const std::string& caption)
    {
        return !qvTestShell("xdotool search --onlyvisible --name '" + caption + "' 2>/dev/null")
                    .empty();
    }

    // Two pages without an engine (Type 0), the checker's default Update.
    void StartPages()
    {
        for (const char* name : {"a", "b"}) {
            ASSERT_EQ(browser->New(name), NPERR_NO_ERROR);
            ASSERT_EQ(browser->WindowlessArea(name, 100, 100), NPERR_NO_ERROR);
            ASSERT_TRUE(browser->Set(name, "Control", QVPageValue::String("Type=0")));
        }
        ASSERT_EQ(browser->Call("a", "Start", {})->Describe(), "Int32 1");
        ASSERT_EQ(browser->Call("b", "Start", {})->Describe(), "Int32 1");
    }

    QVXvfb xvfb;
    QVTestHttpServer server;
    std::string marker;
    std::unique_ptr<CQVNppBrowser> browser;
};

TEST_F(NppUpdate, FirstInstanceOnlyAsksAndStartsTheInstallerOnYes)
{
    StartPages();
    // Yes to the offer (the download starts), yes to the finished download
    // (the installer runs).
    int presses = 0;
    ASSERT_TRUE(AnswerBoxes(
        "Quovanta info", "Return", [&] { return access(marker.c_str(), F_OK) == 0; }, &presses));
    EXPECT_GE(presses, 2);
    // The second page never had a checker: no third box.
    browser->Serve(1500);
    EXPECT_FALSE(BoxShown("Quovanta"));
    EXPECT_EQ(server.Count("dl/qv-setup.sh"), 1);
}

TEST_F(NppUpdate, ChineseCaptionAndNoEndsTheCheck)
{
    setenv("LANG", "zh_CN.UTF-8", 1);
    StartPages();
    // No to the offer: nothing is downloaded, no other box comes.
    int presses = 0;
    const auto start = std::chrono::steady_clock::now();
    AnswerBoxes(
        "Quovanta提示", "Escape",
        [&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(6); },
        &presses);
    EXPECT_GE(presses, 1);
    EXPECT_FALSE(BoxShown("Quovanta"));
    EXPECT_EQ(server.Count("update/linux.txt"), 1);
    EXPECT_EQ(server.Count("dl/qv-setup.sh"), 0);
    unsetenv("LANG");
}

} // namespace
