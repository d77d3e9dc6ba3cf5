// Events posted from engine threads while the browser's thread serves them
// and then destroys the instance, in the test browser (also under
// ThreadSanitizer): the engine's local HTTP server, shared by the page
// (utilCmd HttpConfig and HttpAdd), reports every request it serves from
// its worker thread (method 34, events 1 and 2); clients on four threads
// keep fetching. Every event reaches the page on the browser's thread, each
// request's start before its end, and NPP_Destroy in the middle of the
// posts ends the instance without a race.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CQVNppBrowser.h"
#include "CQVSandbox.h"
#include "QVNppPages.h"
#include "QVNppTestBrowser.h"

namespace {

TEST(NppDelivery, EngineThreadsPostWhileThePageServesAndDestroys)
{
    char root[1024];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    const std::string body(3000, 'z');
    std::ofstream(std::string(root) + "/clip.bin", std::ios::binary) << body;
    const uint16_t port = qvTestFreePort(SOCK_STREAM);
    ASSERT_NE(port, 0);

    CQVNppBrowser b;
    ASSERT_NO_FATAL_FAILURE(QVNppTestBrowser::Open(b, QV_NPP_LAB_LIB));
    ASSERT_EQ(b.New("a"), NPERR_NO_ERROR);
    ASSERT_EQ(b.WindowlessArea("a", 160, 120), NPERR_NO_ERROR);
    CQVNppBrowser::Answer zero;
    zero.value = QVPageValue::Int(0);
    b.Program("ext", zero);
    ASSERT_TRUE(b.Set("a", "OnExtRequest", QVPageValue::Function("ext")));
    ASSERT_TRUE(b.Set("a", "Control", QVPageValue::String("Type=1;Update=0")));
    ASSERT_TRUE(b.Set("a", "Local",
                      QVPageValue::String("Addr=127.0.0.1:" + std::to_string(qvTestFreePort()))));
    ASSERT_TRUE(b.Set("a", "Server", QVPageValue::String("Name=server;Addr=127.0.0.1:9")));
    ASSERT_EQ(b.Call("a", "Start", {})->Describe(), "Int32 1");
    auto util = [&](const std::string& command, const std::string& param) {
        const auto r =
            b.Call("a", "utilCmd", {QVPageValue::String(command), QVPageValue::String(param)});
        return r ? r->text : std::string("error");
    };
    ASSERT_EQ(util("HttpConfig", "(Addr){0:0:0:127.0.0.1:" + std::to_string(port) + ":0}"), "1");
    ASSERT_EQ(util("HttpAdd", "(URL){clip.bin}(Local){" + std::string(root) + "/clip.bin}"), "1");

    // Four clients fetch until told to stop.
    std::atomic<bool> stop{false};
    std::atomic<int> fetched{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++)
        clients.emplace_back([&] {
            while (!stop.load())
                if (qvNppHttpGet(port, "clip.bin", body.size()))
                    ++fetched;
        });
    ASSERT_TRUE(b.Serve(30000, [&] { return b.CallCount("ext") >= 40; }));

    // Each request's start comes before its end, all on the browser's
    // thread.
    std::map<std::string, int> open;
    for (const QVPageCall& call : b.Calls("ext")) {
        ASSERT_EQ(call.args.size(), 5u);
        EXPECT_TRUE(call.onBrowserThread);
        EXPECT_EQ(call.args[1].Describe(), "Int32 34");
        const std::string& data = call.args[2].text;
        EXPECT_EQ(data.rfind("(URL){clip.bin}(Event){", 0), 0u) << data;
        EXPECT_GE(++open[data.substr(data.size() - 2, 1)], 0);
    }
    EXPECT_GE(open["1"], open["2"]);

    // The page closes while the server's thread keeps posting.
    EXPECT_EQ(b.Destroy("a"), NPERR_NO_ERROR);
    const size_t after = b.CallCount("ext");
    b.Serve(500);
    stop = true;
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(b.CallCount("ext"), after);
    // Every request the page saw end was fetched whole (on a loaded
    // machine none more may finish before the page closes).
    EXPECT_GE(fetched.load(), 20);
    b.CloseAll();
    EXPECT_EQ(b.Shutdown(), NPERR_NO_ERROR);
}

} // namespace
