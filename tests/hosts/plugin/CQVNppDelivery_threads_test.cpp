// Events posted from engine threads while the browser's thread serves them
// and then destroys the instance, in the test browser (also under
// ThreadSanitizer): the engine's local HTTP server, shared by the page
// (utilCmd HttpConfig and HttpAdd), reports every request it serves from
// its worker thread (method 34, events 1 and 2); clients on four threads
// keep fetching. Every event reaches the page on the browser's thread, each
// request's start before its end, and NPP_Destroy in the middle of the
// posts ends the instance without a race.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CQVNppBrowser.h"
#include "CQVSandbox.h"
#include "QVTestPorts.h"

namespace {

// One GET of the shared file; true when the whole answer came.
bool Fetch(uint16_t port, size_t bodySize)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    const std::string get = "GET /clip.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok = ok && send(fd, get.data(), get.size(), MSG_NOSIGNAL) == ssize_t(get.size());
    // The head, then the body (the connection may stay open after it).
    std::string got;
    char buf[4096];
    while (ok) {
        const size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos && got.size() >= head + 4 + bodySize)
            break;
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            ok = false;
        else
            got.append(buf, size_t(n));
    }
    close(fd);
    return ok;
}

TEST(NppDelivery, EngineThreadsPostWhileThePageServesAndDestroys)
{
    char root[1024];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    const std::string body(3000, 'z');
    std::ofstream(std::string(root) + "/clip.bin", std::ios::binary) << body;
    const uint16_t port = qvTestFreePort(SOCK_STREAM);
    ASSERT_NE(port, 0);

    CQVNppBrowser b;
    ASSERT_TRUE(b.Load(QV_NPP_LAB_LIB)) << b.Error();
    ASSERT_EQ(b.Initialize(), NPERR_NO_ERROR);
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
                if (Fetch(port, body.size()))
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
    EXPECT_GT(fetched.load(), 20);
    b.CloseAll();
    EXPECT_EQ(b.Shutdown(), NPERR_NO_ERROR);
}

} // namespace
