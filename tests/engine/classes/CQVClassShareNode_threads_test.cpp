// The Share class on a real node: its digest thread reports through the
// node's event-only extension handle, its HTTP source is a real local
// server attached at extension 4, and its events reach the host side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "CQVClassShare.h"
#include "CQVExtHttp.h"
#include "CQVSandbox.h"
#include "QVPeerFixture.h"
#include "QVTestWait.h"
#include "qvFile.h"

namespace {

// Runs one share object on a node built from the fixture's fake parts and fetches its file over a
// real loopback socket. StartWithShare attaches the share class and the HTTP extension before it
// initializes the node, and a test calls it first. Nothing moves on the node unless the test
// thread calls Serve, so waits go through ServeUntil, which serves between checks. What the share
// reports is read back from the host's recorded events.
class ShareOnNode : public QVPeerTest {
protected:
    void StartWithShare()
    {
        snprintf(option.selfName, sizeof(option.selfName), "%s", "me");
        QVNodeParts parts;
        parts.socket = &socket;
        parts.peer = &peer;
        parts.group = &group;
        parts.collect = &collect;
        parts.manualDispatch = true;
        node = qvNodeCreateWith(parts);
        ASSERT_NE(node, nullptr);
        share = new CQVClassShare();
        http = new CQVExtHttp();
        ASSERT_EQ(node->ClassAttach(share, QV_CLASS_Share, 4), 1);
        ASSERT_EQ(node->ExtAttach(http, QV_EXT_Http, 32767), 1);
        ASSERT_EQ(node->Initialize(nullptr, &host, &option), 1);
        Serve();
    }
    void TearDown() override
    {
        // The fixture's own references go only after the base teardown has run. Either pointer is
        // still null if StartWithShare stopped before creating it.
        QVPeerTest::TearDown();
        if (share)
            share->Release();
        if (http)
            http->Release();
    }
    // Serves the node until cond holds (the digest thread and the HTTP
    // worker run on their own), at most about ten seconds.
    template <class Cond>
    bool ServeUntil(Cond cond)
    {
        return qvTestWaitUntil(
            [&] {
                // The condition is tested before serving, so one that already holds returns
                // without another Serve.
                if (cond())
                    return true;
                Serve();
                return false;
            },
            10000);
    }
    size_t EventCount(uint32_t method)
    {
        size_t n = 0;
        for (const auto& ev : host.events)
            n += ev.code == method;
        return n;
    }

    CQVClassShare* share = nullptr;
    CQVExtHttp* http = nullptr;
};

TEST_F(ShareOnNode, SeedIsServedOverHttpThroughTheNode)
{
    StartWithShare();
    char root[1024];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    const std::string path = std::string(root) + "/clip.txt";
    const std::string data(200000, 'q');
    std::ofstream(path, std::ios::binary) << data;
    // Bytes 12 to 15 become 127, 0, 0, 1, the loopback address. The client later asks ListenPort
    // for the port.
    QVNetAddr addr{};
    addr.ip[12] = 127;
    addr.ip[15] = 1;
    ASSERT_EQ(http->OnCtrl(nullptr, 0, &addr, sizeof(addr), nullptr, nullptr), 1);

    uint32_t obj = node->ObjectAdd("clip", QV_CLASS_Share, 0, 0);
    ASSERT_NE(obj, 0u);
    // The hash is empty and the sizes are 0, so the 200000 expected in the info event has to come
    // from the file itself.
    const std::string open =
        "(Path){" + path + "}(HttpURL){s/clip.txt}(Hash){}(FileSize){0}(BlockSize){0}(TimerVal){0}";
    ASSERT_EQ(node->ObjectRequest(obj, QV_SHARE_OPEN, open.c_str(), 0, 0), QV_OK);
    ASSERT_TRUE(ServeUntil([&] { return EventCount(QV_SHARE_INFO) == 1; }));
    for (const auto& ev : host.events) {
        if (ev.code == QV_SHARE_INFO) {
            EXPECT_NE(ev.text.find("(FileSize){200000}(CurSize){200000}(IsSeed){1}"),
                      std::string::npos);
        }
    }

    std::atomic<bool> done{false};
    std::string got;
    // The client blocks in connect and recv, so it needs its own thread while this one keeps
    // serving the node.
    std::thread client([&] {
        int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        // The receive time-out ends a stalled recv, so the join below cannot hang on it.
        timeval tv{20, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(http->ListenPort());
        if (connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
            const char req[] = "GET /s/clip.txt HTTP/1.1\r\n\r\n";
            send(sock, req, sizeof(req) - 1, MSG_NOSIGNAL);
            char buf[65536];
            for (ssize_t n; (n = recv(sock, buf, sizeof(buf), 0)) > 0;) {
                got.append(buf, static_cast<size_t>(n));
                // Stops by length, without waiting for the server to close. The expected head is
                // 109 bytes with its blank line, so the loop ends at 200109 bytes; the cheap size
                // test spares searching on earlier reads.
                if (got.size() >= data.size() + 100 && got.find("\r\n\r\n") != std::string::npos &&
                    got.size() - got.find("\r\n\r\n") - 4 >= data.size())
                    break;
            }
        }
        close(sock);
        done = true;
    });
    ServeUntil([&] { return done.load(); });
    // The client thread writes got, so it is read only after the join, even when the wait timed
    // out.
    client.join();
    size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(got.substr(0, body),
              "HTTP/1.1 200 OK\r\nServer:qvATX 1.0\r\nCache-Control:no-cache\r\n"
              "Content-Type:text/plain\r\nContent-Length:200000");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 200000-byte strings.
    EXPECT_TRUE(got.substr(body + 4) == data);

    // The object goes away with its HTTP resource.
    node->ObjectDelete(obj);
    Serve();
    EXPECT_EQ(http->ResourceCount(), 0u);
}

} // namespace
