// The relay server on 127.0.0.1, run on its own thread, driven by plain
// blocking client sockets that speak the frames and heads by hand.
#include "CQVRelayServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "QVTestWait.h"
#include "qvOsSocket.h"
#include "qvSockHttpHead.h"
#include "qvSockRelayFrame.h"

namespace {

using namespace std::chrono_literals;

QVNetAddr Loop4(uint16_t port)
{
    QVNetAddr a{};
    a.ip[12] = 127;
    a.ip[15] = 1;
    a.port = port;
    return a;
}

// A relay server on 127.0.0.1 with a port of the system's choice.
class RelayFixture : public ::testing::Test {
protected:
    // What a case changes in the configuration.
    virtual void Adjust(QVRelayConfig&) { }

    void SetUp() override
    {
        QVRelayConfig cfg;
        cfg.listen.push_back(Loop4(0));
        cfg.logLevel = 2;
        cfg.headSeconds = 2;
        Adjust(cfg);
        m_server.SetLog(&RelayFixture::Sink, this);
        ASSERT_TRUE(m_server.Open(cfg));
        ASSERT_TRUE(m_server.ListenAddr(0, &m_addr));
        m_thread = std::thread([this] { m_server.Run(); });
    }
    void TearDown() override
    {
        m_server.Stop();
        if (m_thread.joinable())
            m_thread.join();
        m_server.Close();
    }
    static void Sink(void* ctx, int, const char* text)
    {
        auto* self = static_cast<RelayFixture*>(ctx);
        std::lock_guard<std::mutex> g(self->m_logMutex);
        self->m_log += text;
        self->m_log += "\n";
    }
    std::string LogText()
    {
        std::lock_guard<std::mutex> g(m_logMutex);
        return m_log;
    }

    // A blocking client connection with a 5 s receive time-out, from
    // 127.0.0.1 or the given loopback source address.
    int Connect(const char* from = nullptr)
    {
        const int fd = qvOsSocketOpen(AF_INET, SOCK_STREAM);
        if (from != nullptr) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            inet_pton(AF_INET, from, &src.sin_addr);
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(m_addr.port);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return fd;
    }
    static void SendAll(int fd, const void* p, size_t n)
    {
        ASSERT_EQ(qvOsSocketSend(fd, p, n, 0), static_cast<ssize_t>(n));
    }
    static void SendFrame(int fd, uint8_t type, uint8_t flag, const QVNetAddr* addr,
                          const std::string& payload = "")
    {
        uint8_t buf[QV_RELAY_FRAME_MAX];
        const uint32_t n = qvRelayFrameCompose(buf, sizeof(buf), type, flag, addr, payload.data(),
                                               static_cast<uint32_t>(payload.size()));
        ASSERT_GT(n, 0u);
        SendAll(fd, buf, n);
    }
    // Reads exactly n bytes; false on time-out or close.
    static bool ReadExact(int fd, void* p, size_t n)
    {
        auto* q = static_cast<uint8_t*>(p);
        while (n > 0) {
            const ssize_t r = recv(fd, q, n, 0);
            if (r <= 0)
                return false;
            q += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    static bool ReadFrame(int fd, QVRelayHead* head, std::string* payload)
    {
        uint8_t buf[QV_RELAY_FRAME_MAX];
        if (!ReadExact(fd, buf, QV_RELAY_HEAD_SIZE))
            return false;
        if (qvRelayFrameRead(buf, QV_RELAY_HEAD_SIZE, head) == QV_RELAY_READ_BAD)
            return false;
        if (!ReadExact(fd, buf + QV_RELAY_HEAD_SIZE, head->length))
            return false;
        payload->assign(reinterpret_cast<char*>(buf) + QV_RELAY_HEAD_SIZE, head->length);
        return true;
    }
    // Reads an HTTP head (byte by byte, so nothing after it is taken).
    static std::string ReadHead(int fd)
    {
        std::string s;
        char c;
        while (s.size() < 4096 && recv(fd, &c, 1, 0) == 1) {
            s += c;
            if (s.size() >= 4 && s.compare(s.size() - 4, 4, "\r\n\r\n") == 0)
                break;
        }
        return s;
    }
    static bool ClosedByPeer(int fd)
    {
        char c;
        return recv(fd, &c, 1, 0) == 0;
    }
    // Asks the kind-0 address of a TCP-form tunnel.
    QVNetAddr AskAddr4(int fd)
    {
        SendFrame(fd, QV_RELAY_FRAME_ASK4, 0, nullptr);
        QVRelayHead head{};
        std::string payload;
        EXPECT_TRUE(ReadFrame(fd, &head, &payload));
        EXPECT_EQ(head.type, QV_RELAY_FRAME_ADDR4);
        return head.addr;
    }
    bool WaitTunnels(uint32_t n)
    {
        return qvTestWaitUntil([&] { return m_server.TunnelCount() == n; }, 5000, 10);
    }

    CQVRelayServer m_server;
    QVNetAddr m_addr{};
    std::thread m_thread;
    std::mutex m_logMutex;
    std::string m_log;
};

TEST_F(RelayFixture, TwoTcpTunnelsExchangeDatagrams)
{
    const int a = Connect();
    const int b = Connect();
    const QVNetAddr addrA = AskAddr4(a);
    const QVNetAddr addrB = AskAddr4(b);
    // The client reached us on 127.0.0.1: that is the reported address.
    const QVNetAddr expectA = Loop4(addrA.port);
    EXPECT_TRUE(qvAddrEqual(&addrA, &expectA));
    EXPECT_NE(addrA.port, addrB.port);
    EXPECT_NE(addrA.port, 0);
    EXPECT_EQ(m_server.TunnelCount(), 2u);

    // Two frames in one send, the second of the largest size.
    const std::string big(2048, 'x');
    uint8_t two[2 * QV_RELAY_FRAME_MAX];
    uint32_t n = qvRelayFrameCompose(two, sizeof(two), QV_RELAY_FRAME_SEND4, 0, &addrB, "hi", 2);
    n += qvRelayFrameCompose(two + n, sizeof(two) - n, QV_RELAY_FRAME_SEND4, 0, &addrB, big.data(),
                             2048);
    SendAll(a, two, n);
    QVRelayHead head{};
    std::string payload;
    ASSERT_TRUE(ReadFrame(b, &head, &payload));
    EXPECT_EQ(head.type, QV_RELAY_FRAME_DATA4);
    EXPECT_EQ(payload, "hi");
    EXPECT_TRUE(qvAddrEqual(&head.addr, &addrA)); // the source is A's tunnel address
    ASSERT_TRUE(ReadFrame(b, &head, &payload));
    EXPECT_EQ(payload, big);

    // And back.
    SendFrame(b, QV_RELAY_FRAME_SEND4, 0, &addrA, "back");
    ASSERT_TRUE(ReadFrame(a, &head, &payload));
    EXPECT_EQ(payload, "back");
    EXPECT_TRUE(qvAddrEqual(&head.addr, &addrB));

    // Push control 1 is answered by a notice; 0 is not answered.
    SendFrame(a, QV_RELAY_FRAME_PUSH, 0, nullptr);
    SendFrame(a, QV_RELAY_FRAME_PUSH, 1, nullptr);
    ASSERT_TRUE(ReadFrame(a, &head, &payload));
    EXPECT_EQ(head.type, QV_RELAY_FRAME_NOTICE);

    qvOsSocketClose(a);
    EXPECT_TRUE(WaitTunnels(1));
    qvOsSocketClose(b);
    EXPECT_TRUE(WaitTunnels(0));
}

TEST_F(RelayFixture, MalformedFramesCloseTheTunnel)
{
    struct Case {
        const char* name;
        uint8_t type;
        QVNetAddr addr;
        uint16_t length;
    };
    QVNetAddr v6{};
    v6.ip[0] = 0x20;
    v6.port = 5;
    const Case cases[] = {
        {"length above 2048", QV_RELAY_FRAME_SEND4, Loop4(9), 2049},
        {"a type the relay sends", QV_RELAY_FRAME_DATA4, Loop4(9), 0},
        {"an unknown type", 10, Loop4(9), 0},
        {"IPv6 destination in a type 0", QV_RELAY_FRAME_SEND4, v6, 0},
        {"port 0", QV_RELAY_FRAME_SEND4, Loop4(0), 0},
    };
    for (const Case& c : cases) {
        const int fd = Connect();
        uint8_t head[QV_RELAY_HEAD_SIZE];
        qvRelayHeadWrite(head, c.type, 0, &c.addr, c.length);
        SendAll(fd, head, sizeof(head));
        EXPECT_TRUE(ClosedByPeer(fd)) << c.name;
        qvOsSocketClose(fd);
        EXPECT_TRUE(WaitTunnels(0)) << c.name;
    }
}

TEST_F(RelayFixture, HttpFormPairsGetAndPostByCookie)
{
    const int get = Connect();
    char head[1024];
    const QVNetAddr relay = m_addr;
    uint32_t n = qvHttpGetHead(head, sizeof(head), &relay);
    SendAll(get, head, n);
    const std::string answer = ReadHead(get);
    char line[QV_HTTP_LINE_MAX];
    ASSERT_TRUE(qvHttpHeadLine(answer.data(), static_cast<uint32_t>(answer.size()), QV_HTTP_COOKIE,
                               0, line, sizeof(line)))
        << answer;
    uint32_t c1 = 0;
    uint32_t c2 = 0;
    ASSERT_TRUE(qvHttpCookieParse(line, &c1, &c2));

    // A wrong secret is refused with 403 and changes nothing.
    const int bad = Connect();
    n = qvHttpPostHead(head, sizeof(head), &relay, c1, c2 + 1);
    SendAll(bad, head, n);
    EXPECT_EQ(ReadHead(bad).compare(0, 12, "HTTP/1.1 403"), 0);
    qvOsSocketClose(bad);

    // The right cookie; an address request right behind the head in the
    // same send.
    const int post = Connect();
    n = qvHttpPostHead(head, sizeof(head), &relay, c1, c2);
    std::string bytes(head, n);
    uint8_t ask[QV_RELAY_HEAD_SIZE];
    qvRelayHeadWrite(ask, QV_RELAY_FRAME_ASK4, 0, nullptr, 0);
    bytes.append(reinterpret_cast<char*>(ask), sizeof(ask));
    SendAll(post, bytes.data(), bytes.size());
    QVRelayHead fh{};
    std::string payload;
    ASSERT_TRUE(ReadFrame(get, &fh, &payload));
    EXPECT_EQ(fh.type, QV_RELAY_FRAME_ADDR4);
    const QVNetAddr httpAddr = fh.addr;

    // A TCP-form tunnel and the HTTP one exchange a datagram.
    const int tcp = Connect();
    const QVNetAddr tcpAddr = AskAddr4(tcp);
    SendFrame(post, QV_RELAY_FRAME_SEND4, 0, &tcpAddr, "via http");
    ASSERT_TRUE(ReadFrame(tcp, &fh, &payload));
    EXPECT_EQ(payload, "via http");
    SendFrame(tcp, QV_RELAY_FRAME_SEND4, 0, &httpAddr, "to http");
    ASSERT_TRUE(ReadFrame(get, &fh, &payload));
    EXPECT_EQ(payload, "to http");

    // A second POST with the same cookie is refused; closing the POST
    // closes the tunnel and its GET.
    const int again = Connect();
    n = qvHttpPostHead(head, sizeof(head), &relay, c1, c2);
    SendAll(again, head, n);
    EXPECT_EQ(ReadHead(again).compare(0, 12, "HTTP/1.1 403"), 0);
    qvOsSocketClose(again);
    qvOsSocketClose(post);
    EXPECT_TRUE(ClosedByPeer(get));
    qvOsSocketClose(get);
    qvOsSocketClose(tcp);
    EXPECT_TRUE(WaitTunnels(0));
}

// A GET head is judged by its own length, whether it arrives in one read
// or in two: up to the limit it opens a tunnel (200), one byte more is
// refused (400) and opens none.
TEST_F(RelayFixture, HttpHeadsOverTheLimitAreRefused)
{
    const uint32_t limit = CQVRelayServer::kHeadMax;
    char base[1024];
    const QVNetAddr relay = m_addr;
    const uint32_t baseLen = qvHttpGetHead(base, sizeof(base), &relay);
    ASSERT_GT(baseLen, 0u);
    // The GET head padded with a header line to exactly `total` bytes.
    auto padded = [&](uint32_t total) {
        std::string head(base, baseLen - 2); // without its closing empty line
        const std::string pad = "X-Pad:";
        head += pad + std::string(total - head.size() - pad.size() - 4, 'p') + "\r\n\r\n";
        return head;
    };
    struct Case {
        uint32_t total;
        bool split; // the first 1000 bytes, then the rest
        const char* status;
    } cases[] = {
        {limit, false, "HTTP/1.1 200"},    {limit + 1, false, "HTTP/1.1 400"},
        {5000, false, "HTTP/1.1 400"},     {limit, true, "HTTP/1.1 200"},
        {limit + 1, true, "HTTP/1.1 400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.total << (c.split ? " in two reads" : " in one"));
        const std::string head = padded(c.total);
        ASSERT_EQ(head.size(), c.total);
        const int fd = Connect();
        if (c.split) {
            SendAll(fd, head.data(), 1000);
            std::this_thread::sleep_for(50ms);
            SendAll(fd, head.data() + 1000, head.size() - 1000);
        } else {
            SendAll(fd, head.data(), head.size());
        }
        EXPECT_EQ(ReadHead(fd).compare(0, 12, c.status), 0);
        qvOsSocketClose(fd);
        EXPECT_TRUE(WaitTunnels(0));
    }
}

TEST_F(RelayFixture, UnpairedGetAndSilentConnectionsExpire)
{
    const int get = Connect();
    char head[1024];
    const QVNetAddr relay = m_addr;
    const uint32_t n = qvHttpGetHead(head, sizeof(head), &relay);
    SendAll(get, head, n);
    EXPECT_FALSE(ReadHead(get).empty());
    const int silent = Connect();
    // headSeconds is 2: both are closed within a few seconds.
    EXPECT_TRUE(ClosedByPeer(get));
    EXPECT_TRUE(ClosedByPeer(silent));
    EXPECT_NE(LogText().find("no POST joined the GET"), std::string::npos);
    qvOsSocketClose(get);
    qvOsSocketClose(silent);
}

TEST_F(RelayFixture, LoopbackReachesOnlyTheRelaysOwnTunnels)
{
    // A UDP socket of this host on loopback that no tunnel owns.
    const int sink = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(sink, reinterpret_cast<sockaddr*>(&sa), &len);
    const QVNetAddr other = Loop4(ntohs(sa.sin_port));

    const int a = Connect();
    const int b = Connect();
    AskAddr4(a);
    const QVNetAddr addrB = AskAddr4(b);
    SendFrame(a, QV_RELAY_FRAME_SEND4, 0, &other, "to the host");
    SendFrame(a, QV_RELAY_FRAME_SEND4, 0, &addrB, "to a tunnel");
    QVRelayHead head{};
    std::string payload;
    ASSERT_TRUE(ReadFrame(b, &head, &payload));
    EXPECT_EQ(payload, "to a tunnel");
    char buf[64];
    EXPECT_LT(recv(sink, buf, sizeof(buf), MSG_DONTWAIT), 0) << "a datagram reached the host";
    EXPECT_NE(LogText().find("refused a datagram to 127.0.0.1:" + std::to_string(other.port) +
                             " (loopback)"),
              std::string::npos)
        << LogText();
    qvOsSocketClose(a);
    qvOsSocketClose(b);
    qvOsSocketClose(sink);
}

// A relay with room for 100 tunnels (the default per-address limit is
// smaller) and tunnels closed after one second without traffic.
class RelaySmall : public RelayFixture {
protected:
    void Adjust(QVRelayConfig& cfg) override
    {
        cfg.maxTunnels = 100;
        cfg.idleSeconds = 1;
    }
};

// The same room, with tunnels kept a minute without traffic: a flood that
// takes more than a second on a slow machine must not see its first tunnels
// close and their places go to later ones.
class RelayFlood : public RelayFixture {
protected:
    void Adjust(QVRelayConfig& cfg) override
    {
        cfg.maxTunnels = 100;
        cfg.idleSeconds = 60;
    }
};

TEST_F(RelayFlood, AFloodFromOneAddressLeavesAnotherServed)
{
    // 127.0.0.1 opens more tunnels than the relay holds, and holds as many
    // silent connections besides.
    std::vector<int> tunnels;
    std::vector<int> silent;
    for (int i = 0; i < 120; ++i) {
        tunnels.push_back(Connect());
        SendFrame(tunnels.back(), QV_RELAY_FRAME_ASK4, 0, nullptr);
    }
    for (int i = 0; i < 100; ++i)
        silent.push_back(Connect());
    // Each tunnel got its address or was closed: the relay has seen them all.
    uint32_t served = 0;
    for (int fd : tunnels) {
        QVRelayHead head{};
        std::string payload;
        if (ReadFrame(fd, &head, &payload))
            ++served;
    }
    EXPECT_LT(served, 100u);

    // Another address is served at once.
    const auto start = std::chrono::steady_clock::now();
    const int other = Connect("127.0.0.2");
    timeval tv{1, 0};
    setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SendFrame(other, QV_RELAY_FRAME_ASK4, 0, nullptr);
    QVRelayHead head{};
    std::string payload;
    ASSERT_TRUE(ReadFrame(other, &head, &payload)) << LogText();
    EXPECT_EQ(head.type, QV_RELAY_FRAME_ADDR4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    for (int fd : tunnels)
        qvOsSocketClose(fd);
    for (int fd : silent)
        qvOsSocketClose(fd);
    qvOsSocketClose(other);
}

TEST_F(RelaySmall, TunnelsThatCarryNothingClose)
{
    const int quiet = Connect();
    const int busy = Connect();
    AskAddr4(quiet);
    AskAddr4(busy);
    // busy sends a frame every 200 ms for 2.5 s; quiet sends nothing.
    for (int i = 0; i < 12; ++i) {
        SendFrame(busy, QV_RELAY_FRAME_PUSH, 0, nullptr);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(ClosedByPeer(quiet));
    AskAddr4(busy);
    EXPECT_TRUE(WaitTunnels(1));
    EXPECT_NE(LogText().find("closed: nothing carried for 1 s"), std::string::npos) << LogText();
    qvOsSocketClose(quiet);
    qvOsSocketClose(busy);
}

} // namespace
