// The HTTP relay tunnel, driven by the TCP driver behind the hand-run fake
// manager on 127.0.0.1: against a scripted relay (exact heads, split
// answers, the cookie), a scripted proxy, and the real relay server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CQVSysNet.h"
#include "QVTcpTestKit.h"
#include "qvSockHttpHead.h"

namespace {

constexpr uint32_t kHttpType1 = QV_ADDRTYPE_TCP4_RELAY4;

// The GET and the POST connection of a tunnel at a scripted relay: the GET
// is the one that speaks first.
struct Pair {
    int get = -1;
    int post = -1;
};

Pair AcceptPair(QVScripted& fake, QVTcpRig& rig)
{
    Pair p;
    const int a = fake.Accept(rig.proc);
    const int b = fake.Accept(rig.proc);
    if (a < 0 || b < 0)
        return p;
    rig.proc.PumpUntil([&] {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (qvOsPoll(fds, 2, 0) <= 0)
            return false;
        p.get = (fds[0].revents & POLLIN) ? a : b;
        p.post = p.get == a ? b : a;
        return true;
    });
    return p;
}

std::string GetHead(const QVNetAddr& relay)
{
    char head[1024];
    return std::string(head, qvHttpGetHead(head, sizeof(head), &relay));
}

TEST(SocketTunnelHTTP, SplitGetAnswerCookieAndFramesBehindTheHead)
{
    QVScripted fake;
    QVTcpRig rig;
    rig.proc.AddRelay(QV_RELAY_TYPE_HTTP, fake.Addr());
    ASSERT_EQ(rig.drv.Enable(kHttpType1, 1), 1);
    const Pair p = AcceptPair(fake, rig);
    ASSERT_GE(p.get, 0);
    EXPECT_EQ(QVScripted::ReadHead(rig.proc, p.get), GetHead(fake.Addr()));
    // Both TCP connections are up: the driver counts the tunnel connected.
    EXPECT_EQ(rig.drv.ConnectedType(), QV_RELAY_TYPE_HTTP);

    const QVNetAddr peer = qvLoop4(42000);
    QVScripted::Write(p.get,
                      "HTTP/1.1 200 OK\r\nContent-Type:application/octet-stream\r\nqvRelay-");
    rig.proc.Pump(20);
    EXPECT_TRUE(QVScripted::DrainTypes(p.post).empty()); // no POST without the cookie
    QVScripted::Write(
        p.get, "Cookie: 17/4242\r\n\r\n" + QVScripted::Frame(QV_RELAY_FRAME_DATA4, &peer, "early"));
    EXPECT_EQ(QVScripted::ReadHead(rig.proc, p.post),
              "POST / HTTP/1.1\r\nHost:127.0.0.1:" + std::to_string(fake.Addr().port) +
                  "\r\nAccept:*/*\r\nUser-Agent:qvTunnel client 1.0\r\nContent-Type:*/*\r\n"
                  "Content-Length:1000000000000\r\nqvRelay-Cookie:17/4242\r\n\r\n");
    // The frame that came behind the head is delivered.
    ASSERT_TRUE(rig.WaitFor("data", kHttpType1));
    QVFakeSockProc::Event e;
    rig.Last("data", kHttpType1, &e);
    EXPECT_EQ(std::string(e.bytes.begin(), e.bytes.end()), "early");
    // The address request goes on the POST, behind its head.
    QVRelayHead head{};
    ASSERT_TRUE(QVScripted::ReadFrame(rig.proc, p.post, &head));
    EXPECT_EQ(head.type, QV_RELAY_FRAME_ASK4);
    const QVNetAddr me = qvLoop4(41000);
    QVScripted::Write(p.get, QVScripted::Frame(QV_RELAY_FRAME_ADDR4, &me));
    ASSERT_TRUE(rig.WaitFor("addr", kHttpType1));
    uint32_t through = 0;
    rig.drv.GetPeerInfo(nullptr, &through, nullptr, nullptr, nullptr);
    EXPECT_EQ(through, QV_THROUGH_HTTP_TUNNEL);

    // Whatever the relay sends on the POST is read and dropped.
    QVScripted::Write(p.post, "HTTP/1.1 100 Continue\r\n\r\nnoise");
    rig.proc.Pump(20);
    QVScripted::Write(p.get, QVScripted::Frame(QV_RELAY_FRAME_DATA4, &peer, "later"));
    ASSERT_TRUE(rig.WaitFor("data", kHttpType1, 2));
    EXPECT_EQ(rig.Count("report", kHttpType1), 0u);

    // Data goes out on the POST as a type 0 frame.
    uint8_t bytes[64 + 5] = {};
    memcpy(bytes + 64, "hello", 5);
    QVDrivBuf d{bytes, 64, sizeof(bytes), 5, 0};
    EXPECT_EQ(rig.drv.Send(&peer, &d, nullptr, 0), 5);
    std::string payload;
    ASSERT_TRUE(QVScripted::ReadFrame(rig.proc, p.post, &head, &payload));
    EXPECT_EQ(head.type, QV_RELAY_FRAME_SEND4);
    EXPECT_EQ(payload, "hello");
    EXPECT_TRUE(qvAddrEqual(&head.addr, &peer));

    // The relay closing the POST ends the tunnel.
    shutdown(p.post, SHUT_RDWR);
    EXPECT_TRUE(rig.WaitFor("report", kHttpType1));
}

TEST(SocketTunnelHTTP, GetAnswerWithoutCookieCloses)
{
    for (const char* answer :
         {"HTTP/1.1 200 OK\r\nX-Other:1\r\n\r\n", "HTTP/1.1 200 OK\r\nqvRelay-Cookie:17\r\n\r\n"}) {
        QVScripted fake;
        QVTcpRig rig;
        rig.proc.AddRelay(QV_RELAY_TYPE_HTTP, fake.Addr());
        ASSERT_EQ(rig.drv.Enable(kHttpType1, 1), 1);
        const Pair p = AcceptPair(fake, rig);
        ASSERT_GE(p.get, 0);
        QVScripted::ReadHead(rig.proc, p.get);
        QVScripted::Write(p.get, answer);
        EXPECT_TRUE(rig.WaitFor("report", kHttpType1)) << answer;
        EXPECT_EQ(rig.drv.ConnectedType(), QV_RELAY_TYPE_NONE) << answer;
    }
}

TEST(SocketTunnelHTTP, ThroughAProxyThePostWaitsForTheCookie)
{
    QVScripted proxy;
    char text[64];
    snprintf(text, sizeof(text), "127.0.0.1:%u", proxy.Addr().port);
    CQVSysNet::Instance().ProxySet(0, 1, text, "", "");
    QVTcpRig rig;
    const QVNetAddr relay = qvLoop4(80);
    rig.proc.AddRelay(QV_RELAY_TYPE_HTTP, relay);
    ASSERT_EQ(rig.drv.Enable(kHttpType1, 1), 1);
    // Both connections ask the proxy first (no user: no credentials); the
    // GET connection was opened first.
    const int get = proxy.Accept(rig.proc);
    const int post = proxy.Accept(rig.proc);
    ASSERT_GE(post, 0);
    const std::string connect =
        "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost:127.0.0.1:80\r\nUser-Agent:qvTunnel client "
        "1.0\r\n\r\n";
    EXPECT_EQ(QVScripted::ReadHead(rig.proc, get), connect);
    EXPECT_EQ(QVScripted::ReadHead(rig.proc, post), connect);
    // The POST's CONNECT is answered first: it must not send its request.
    QVScripted::Write(post, "HTTP/1.1 200 Connection established\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
        rig.proc.Pump(20);
        rig.drv.TimerProc(0);
    }
    EXPECT_TRUE(QVScripted::DrainTypes(post).empty());
    QVScripted::Write(get, "HTTP/1.0 200 Connection established\r\n\r\n");
    EXPECT_EQ(QVScripted::ReadHead(rig.proc, get), GetHead(relay));
    QVScripted::Write(get, "HTTP/1.1 200 OK\r\nqvRelay-Cookie:3/99\r\n\r\n");
    const std::string postHead = QVScripted::ReadHead(rig.proc, post);
    EXPECT_NE(postHead.find("\r\nqvRelay-Cookie:3/99\r\n"), std::string::npos) << postHead;
    CQVSysNet::Instance().ProxySet(0, 0, "", "", "");
}

// Two drivers over HTTP tunnels through the real relay: numbered datagrams
// whole and in order with the smallest socket buffers.
TEST(SocketTunnelHTTP, TransferThroughTheRelay)
{
    QVRelayThread relay;
    QVTcpRig a;
    QVTcpRig b;
    for (QVTcpRig* r : {&a, &b}) {
        r->proc.AddRelay(QV_RELAY_TYPE_HTTP, relay.Addr());
        ASSERT_EQ(r->drv.Enable(kHttpType1, 1), 1);
    }
    auto pumpBoth = [&] {
        a.proc.Pump(1);
        b.proc.Pump(1);
    };
    for (int i = 0;
         i < 3000 && (a.Count("addr", kHttpType1) == 0 || b.Count("addr", kHttpType1) == 0); ++i)
        pumpBoth();
    QVFakeSockProc::Event ea;
    QVFakeSockProc::Event eb;
    ASSERT_TRUE(a.Last("addr", kHttpType1, &ea));
    ASSERT_TRUE(b.Last("addr", kHttpType1, &eb));
    EXPECT_EQ(relay.Server().TunnelCount(), 2u);
    constexpr uint32_t kCount = 800;
    constexpr uint32_t kSize = 1300;
    std::vector<uint8_t> buf(kSize);
    uint32_t sent = 0;
    size_t seen = 0;
    QVDatagramCheck check;
    check.label = "HTTP tunnel";
    check.from = ea.addr;
    check.size = kSize;
    check.pattern = [](uint32_t n, uint32_t k) { return static_cast<uint8_t>(n + k * 7); };
    const uint32_t& expect = check.expect;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (expect < kCount && std::chrono::steady_clock::now() < deadline) {
        while (sent < kCount && sent < expect + 48) {
            for (uint32_t k = 0; k < kSize; ++k)
                buf[k] = static_cast<uint8_t>(sent + k * 7);
            memcpy(buf.data(), &sent, sizeof(sent));
            QVDrivBuf d{buf.data(), 0, kSize, kSize, 0}; // no headroom
            const int r = a.drv.Send(&eb.addr, &d, nullptr, 0);
            ASSERT_GE(r, 0);
            if (r == 0)
                break;
            ++sent;
        }
        pumpBoth();
        const auto events = b.proc.Events();
        for (; seen < events.size(); ++seen) {
            if (events[seen].what == "data")
                check.Take(events[seen]);
        }
    }
    EXPECT_TRUE(check.Intact()) << check.fault;
    EXPECT_EQ(expect, kCount);
}

} // namespace
