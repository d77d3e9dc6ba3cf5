// The local HTTP server on real loopback sockets: raw TCP clients against
// the module's worker thread.
#include "CQVExtHttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CQVSandbox.h"
#include "IQVExtProc.h"
#include "QVNetAddr.h"
#include "QVTestFiles.h"
#include "QVTestPorts.h"
#include "QVTestWait.h"

namespace {

class RecordingSink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t hExt, uint32_t sub, uint32_t type, uint32_t param) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({hExt, sub, type, param});
        return 1;
    }
    std::vector<QVExtEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t Count(uint32_t type)
    {
        size_t n = 0;
        for (const QVExtEvent& e : Events())
            n += e.type == type;
        return n;
    }
    // The types in order, for one handle.
    std::vector<uint32_t> Types(uint32_t hExt)
    {
        std::vector<uint32_t> types;
        for (const QVExtEvent& e : Events())
            if (e.hExt == hExt)
                types.push_back(e.type);
        return types;
    }

private:
    std::mutex m_mutex;
    std::vector<QVExtEvent> m_events;
};

QVNetAddr Ipv4(const char* text, uint16_t port)
{
    QVNetAddr addr{};
    inet_pton(AF_INET, text, addr.ip + 12);
    addr.port = port;
    return addr;
}

// A raw TCP client with a receive time-out, so a lost answer fails in time.
class RawClient {
public:
    // from: the client's own address (another 127/8 address stands for a
    // second machine); rcvBuf: a receive buffer size (0: the system's).
    explicit RawClient(uint16_t port, const char* from = nullptr, int rcvBuf = 0)
    {
        m_sock = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        setsockopt(m_sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (rcvBuf > 0)
            setsockopt(m_sock, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
        if (from) {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            inet_pton(AF_INET, from, &own.sin_addr);
            bind(m_sock, reinterpret_cast<sockaddr*>(&own), sizeof(own));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        m_connected = connect(m_sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RawClient() { close(m_sock); }
    bool Connected() const { return m_connected; }
    bool Send(const std::string& text)
    {
        size_t at = 0;
        while (at < text.size()) {
            ssize_t n = send(m_sock, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until `count` bytes arrived, the peer closed or the time-out hit.
    std::string Read(size_t count)
    {
        std::string out;
        std::vector<char> buf(65536);
        while (out.size() < count) {
            ssize_t n = recv(m_sock, buf.data(), std::min(buf.size(), count - out.size()), 0);
            if (n <= 0) {
                m_closed = n == 0;
                break;
            }
            out.append(buf.data(), static_cast<size_t>(n));
        }
        return out;
    }
    // True when the server closed the connection without sending a byte.
    bool ClosedUnanswered()
    {
        char c;
        ssize_t n = recv(m_sock, &c, 1, 0);
        // A close with unread request bytes arrives as a reset.
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    bool Closed() const { return m_closed; }

private:
    int m_sock = -1;
    bool m_connected = false;
    bool m_closed = false;
};

std::string Head(const char* type, uint32_t length)
{
    return "HTTP/1.1 200 OK\r\nServer:qvATX 1.0\r\nCache-Control:no-cache\r\nContent-Type:" +
        std::string(type) + "\r\nContent-Length:" + std::to_string(length) + "\r\n\r\n";
}

std::string Get(const std::string& path)
{
    return "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
}

std::string RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

class ExtHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_http = new CQVExtHttp();
        ASSERT_EQ(m_http->OnInitialize(nullptr, &m_moduleSink, 32767), 1);
        QVNetAddr addr = Ipv4("127.0.0.1", m_listenAt);
        ASSERT_EQ(
            m_http->OnCtrl(nullptr, QV_HTTP_CTL_LISTEN, &addr, sizeof(addr), nullptr, nullptr), 1);
        m_port = m_http->ListenPort();
        ASSERT_NE(m_port, 0);
        char root[1024];
        ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
        m_root = root;
    }
    void TearDown() override
    {
        for (void* instance : m_open)
            m_http->OnClose(instance, 0);
        m_http->Release();
    }

    std::string WriteFile(const std::string& name, const std::string& data)
    {
        std::string path = m_root + "/" + name;
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    void* Open(const std::string& name, const std::string& option, uint32_t hExt,
               IQVExtProc* sink = nullptr)
    {
        void* instance = nullptr;
        if (!m_http->OnOpen(&instance, name.c_str(), option.c_str(), 0, hExt, sink))
            return nullptr;
        m_open.push_back(instance);
        return instance;
    }
    void* OpenFile(const std::string& name, const std::string& path, uint32_t hExt)
    {
        return Open(name, "(Option){(Type){1}(Local){" + path + "}}", hExt);
    }
    // Control code 2 with these limits; true when taken.
    bool SetLimits(QVExtHttpLimits limits)
    {
        return m_http->OnCtrl(nullptr, QV_HTTP_CTL_LIMITS, &limits, sizeof(limits), nullptr,
                              nullptr) == 1;
    }
    void Close(void* instance)
    {
        m_http->OnClose(instance, 0);
        m_open.erase(std::find(m_open.begin(), m_open.end(), instance));
    }

    CQVExtHttp* m_http = nullptr;
    RecordingSink m_moduleSink;
    uint16_t m_listenAt = 0; // the port SetUp listens on (0: the system picks)
    uint16_t m_port = 0;
    std::string m_root;
    std::vector<void*> m_open;
};

TEST_F(ExtHttp, FileServedWithExactHeadAndKeepAlive)
{
    const std::string data = RandomBytes(2500000, 1); // three buffer loads
    ASSERT_NE(OpenFile("media/clip.MP4", WriteFile("clip.bin", data), 0x10001), nullptr);

    RawClient client(m_port);
    ASSERT_TRUE(client.Connected());
    const std::string head = Head("video/mpeg4", static_cast<uint32_t>(data.size()));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.Send(Get("media/clip.MP4")));
        EXPECT_EQ(client.Read(head.size()), head) << round;
        EXPECT_TRUE(client.Read(data.size()) == data) << round;
        ASSERT_TRUE(qvTestWaitUntil(
            [&] { return m_moduleSink.Count(QV_EXT_EV_End) == size_t(round + 1); }));
    }
    const std::vector<uint32_t> want = {3, 4, 3, 4};
    EXPECT_EQ(m_moduleSink.Types(0x10001), want);
    EXPECT_EQ(m_http->ClientCount(), 1u);
}

TEST_F(ExtHttp, PercentDecodedPathsMatchNamesOnly)
{
    ASSERT_NE(OpenFile("my file.txt", WriteFile("a.txt", "blank"), 1), nullptr);
    ASSERT_NE(OpenFile("100%zz.txt", WriteFile("b.txt", "percent"), 2), nullptr);
    struct Case {
        std::string path;
        std::string body;
    } cases[] = {{"my%20file.txt", "blank"}, {"100%zz.txt", "percent"}};
    for (const Case& c : cases) {
        RawClient client(m_port);
        ASSERT_TRUE(client.Send(Get(c.path)));
        std::string want = Head("text/plain", static_cast<uint32_t>(c.body.size())) + c.body;
        EXPECT_EQ(client.Read(want.size()), want) << c.path;
    }
    // Paths that name files beside or above the registered ones, or the
    // registered file's own local path, reach nothing.
    WriteFile("secret.txt", "secret");
    for (const char* path :
         {"../secret.txt", "%2e%2e/secret.txt", "secret.txt", "a.txt", "/etc/passwd",
          "..%2f..%2fetc%2fpasswd", "my%20file.txt%00.jpg", "my%20file.txt/"}) {
        RawClient client(m_port);
        ASSERT_TRUE(client.Send(Get(path)));
        EXPECT_TRUE(client.ClosedUnanswered()) << path;
    }
}

TEST_F(ExtHttp, BadRequestsAreClosedUnansweredAndTheServerGoesOn)
{
    ASSERT_NE(OpenFile("ok.txt", WriteFile("ok.txt", "fine"), 1), nullptr);
    const std::string huge = "GET /ok.txt HTTP/1.1\r\nX: " + std::string(1100000, 'a');
    const std::string cases[] = {
        "POST /ok.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "HEAD /ok.txt HTTP/1.1\r\n\r\n",
        "\r\n",
        "GET ok.txt\r\n\r\n",
        "GET /ok.txt\r\n\r\n",
        "GETX /ok.txt HTTP/1.1\r\n\r\n",
        "GET /" + std::string(1100, 'x') + " HTTP/1.1\r\n\r\n",
        std::string("\0\xff\x01\r\n\r\n", 7),
        huge,
    };
    for (const std::string& request : cases) {
        RawClient client(m_port);
        ASSERT_TRUE(client.Connected());
        client.Send(request);
        EXPECT_TRUE(client.ClosedUnanswered()) << request.substr(0, 40);
    }
    EXPECT_EQ(m_moduleSink.Events().size(), 0u);
    RawClient client(m_port);
    ASSERT_TRUE(client.Send(Get("ok.txt")));
    std::string want = Head("text/plain", 4) + "fine";
    EXPECT_EQ(client.Read(want.size()), want);
    // A head that arrives in pieces is read whole.
    RawClient slow(m_port);
    const std::string request = Get("ok.txt");
    for (char c : request) {
        ASSERT_TRUE(slow.Send(std::string(1, c)));
        if (c == '\n')
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(slow.Read(want.size()), want);
}

TEST_F(ExtHttp, MemoryResourceInThreeLoadsAndABusyResourceRefused)
{
    constexpr uint32_t kLength = 3000000;
    const std::string body = RandomBytes(kLength, 7);
    RecordingSink own;
    void* res = Open("live.mp4", "(Option){(Type){0}(CntLength){3000000}}", 0x20002, &own);
    ASSERT_NE(res, nullptr);

    RawClient client(m_port);
    ASSERT_TRUE(client.Send(Get("live.mp4")));
    const std::string head = Head("video/mpeg4", kLength);
    EXPECT_EQ(client.Read(head.size()), head);
    ASSERT_TRUE(qvTestWaitUntil([&] { return own.Count(QV_EXT_EV_Service) == 1; }));

    // While the response is in flight, a second request for it is refused.
    RawClient other(m_port);
    ASSERT_TRUE(other.Send(Get("live.mp4")));
    EXPECT_TRUE(other.ClosedUnanswered());

    std::string received;
    for (uint32_t load = 0; load < 3; ++load) {
        ASSERT_TRUE(qvTestWaitUntil([&] { return own.Count(QV_EXT_EV_Service) == load + 1; }));
        uint32_t at = own.Events().back().param;
        EXPECT_EQ(at, load * CQVExtHttp::kBufferSize);
        // The owner offers everything left; the module takes one buffer, and
        // never more than the announced length.
        std::string rest = body.substr(at) + "EXTRA";
        uint32_t size = static_cast<uint32_t>(rest.size());
        ASSERT_EQ(m_http->OnWrite(res, 0, rest.data(), &size, 0), 3);
        EXPECT_EQ(size, std::min<uint32_t>(CQVExtHttp::kBufferSize, kLength - at));
        // Until that piece is sent, no more is taken.
        uint32_t more = 10;
        int again = m_http->OnWrite(res, 0, rest.data(), &more, 0);
        EXPECT_TRUE(again == 1 || again == 0);
        received += client.Read(size);
    }
    EXPECT_TRUE(received == body);
    ASSERT_TRUE(qvTestWaitUntil([&] { return own.Count(QV_EXT_EV_End) == 1; }));
    const std::vector<uint32_t> want = {3, 1, 1, 1, 4};
    EXPECT_EQ(own.Types(0x20002), want);
    EXPECT_EQ(m_moduleSink.Events().size(), 0u); // the instance sink alone hears them
    uint32_t size = 4;
    EXPECT_EQ(m_http->OnWrite(res, 0, const_cast<char*>("late"), &size, 0), 0);
}

TEST_F(ExtHttp, ClosingABoundResourceClosesItsConnection)
{
    void* res = Open("stream", "(Option){(Type){0}(CntLength){100}}", 5);
    ASSERT_NE(res, nullptr);
    RawClient client(m_port);
    ASSERT_TRUE(client.Send(Get("stream")));
    ASSERT_TRUE(qvTestWaitUntil([&] { return m_moduleSink.Count(QV_EXT_EV_Service) == 1; }));
    Close(res);
    EXPECT_EQ(client.Read(1000).size(), Head("application/octet-stream", 100).size());
    EXPECT_TRUE(client.Closed());
    ASSERT_TRUE(qvTestWaitUntil([&] { return m_http->ClientCount() == 0; }));
    // The resource was unbound first: no end event for it.
    EXPECT_EQ(m_moduleSink.Count(QV_EXT_EV_End), 0u);
}

TEST_F(ExtHttp, ManyClientsAreAllServed)
{
    constexpr int kClients = 80;
    QVExtHttpLimits limits = CQVExtHttp::kDefaultLimits;
    limits.maxPerAddr = kClients;
    ASSERT_EQ(
        m_http->OnCtrl(nullptr, QV_HTTP_CTL_LIMITS, &limits, sizeof(limits), nullptr, nullptr), 1);
    const std::string path = WriteFile("many.txt", "x");
    for (int i = 0; i < kClients; ++i)
        ASSERT_NE(OpenFile("r" + std::to_string(i), path, 100 + i), nullptr);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(m_port));
        ASSERT_TRUE(clients.back()->Connected());
    }
    ASSERT_TRUE(qvTestWaitUntil([&] { return m_http->ClientCount() == kClients; }));
    // The first ones stay idle on their connections; the last ones still
    // get their answers.
    const std::string want = Head("application/octet-stream", 1) + "x";
    for (int i = kClients - 1; i >= 0; --i)
        ASSERT_TRUE(clients[i]->Send(Get("r" + std::to_string(i))));
    for (int i = kClients - 1; i >= 0; --i)
        EXPECT_EQ(clients[i]->Read(want.size()), want) << i;
    EXPECT_TRUE(qvTestWaitUntil([&] { return m_moduleSink.Count(QV_EXT_EV_End) == kClients; }));
}

// 300 connections from one address, each with an unfinished head: the
// address keeps its share of connections, each holding a small head
// buffer, and a client from another address is answered at once.
TEST_F(ExtHttp, AFloodOfUnfinishedHeadsLeavesAnotherClientServedAtOnce)
{
    ASSERT_NE(OpenFile("ok.txt", WriteFile("ok.txt", "fine"), 1), nullptr);
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 300; ++i) {
        flood.push_back(std::make_unique<RawClient>(m_port, "127.0.0.1"));
        flood.back()->Send("GET /ok.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                           std::string(200, 'p'));
    }
    ASSERT_TRUE(qvTestWaitUntil(
        [&] { return m_http->ClientCount() == CQVExtHttp::kDefaultLimits.maxPerAddr; }));
    EXPECT_LE(m_http->BufferBytes(),
              uint64_t(CQVExtHttp::kDefaultLimits.maxPerAddr) * CQVExtHttp::kHeadStart)
        << "a small head buffer per connection";

    const auto start = std::chrono::steady_clock::now();
    RawClient other(m_port, "127.0.0.2");
    ASSERT_TRUE(other.Connected());
    ASSERT_TRUE(other.Send(Get("ok.txt")));
    const std::string want = Head("text/plain", 4) + "fine";
    EXPECT_EQ(other.Read(want.size()), want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Short limits: a connection that sends no head, a head that never ends and
// a keep-alive connection left idle are all closed in time; an idle one
// holds no buffer meanwhile; a head past kHeadMax is closed at once.
TEST_F(ExtHttp, HeadTimeIdleTimeAndHeadSizeAreBounded)
{
    const QVExtHttpLimits limits = {20, 20, 600, 900};
    ASSERT_TRUE(SetLimits(limits));
    ASSERT_NE(OpenFile("ok.txt", WriteFile("ok.txt", "fine"), 1), nullptr);
    RawClient silent(m_port);
    RawClient unfinished(m_port);
    ASSERT_TRUE(unfinished.Send("GET /ok.txt HTTP/1.1\r\n"));
    RawClient kept(m_port);
    ASSERT_TRUE(kept.Send(Get("ok.txt")));
    const std::string want = Head("text/plain", 4) + "fine";
    EXPECT_EQ(kept.Read(want.size()), want);
    ASSERT_TRUE(qvTestWaitUntil([&] { return m_moduleSink.Count(QV_EXT_EV_End) == 1; }));
    EXPECT_LE(m_http->BufferBytes(), uint64_t(CQVExtHttp::kHeadStart))
        << "only the unfinished head";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.ClosedUnanswered());
    EXPECT_TRUE(unfinished.ClosedUnanswered());
    EXPECT_TRUE(kept.ClosedUnanswered());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(qvTestWaitUntil([&] { return m_http->ClientCount() == 0; }));

    RawClient large(m_port);
    large.Send("GET /ok.txt HTTP/1.1\r\nX: " + std::string(CQVExtHttp::kHeadMax, 'a'));
    EXPECT_TRUE(large.ClosedUnanswered());

    // Out-of-range limits are refused and change nothing.
    const QVExtHttpLimits bad[] = {{0, 1, 1000, 1000},
                                   {CQVExtHttp::kClientsMax + 1, 1, 1000, 1000},
                                   {10, 11, 1000, 1000},
                                   {10, 5, 99, 1000},
                                   {10, 5, 1000, 99}};
    for (const QVExtHttpLimits& b : bad)
        EXPECT_EQ(m_http->OnCtrl(nullptr, QV_HTTP_CTL_LIMITS, const_cast<QVExtHttpLimits*>(&b),
                                 sizeof(b), nullptr, nullptr),
                  0);
    EXPECT_EQ(m_http->OnCtrl(nullptr, QV_HTTP_CTL_LIMITS, const_cast<QVExtHttpLimits*>(&limits), 15,
                             nullptr, nullptr),
              0);
}

// A client that asks for a file and never reads holds the resource only
// for the idle time (1 s here) once its socket buffers are full: then its
// connection is closed and the resource freed. A second client, whose
// requests were refused while the first held it, is served within a
// second after that.
TEST_F(ExtHttp, AClientThatDoesNotReadLosesItsResponseAfterTheIdleTime)
{
    const QVExtHttpLimits limits = {20, 20, 10000, 1000};
    ASSERT_TRUE(SetLimits(limits));
    const std::string data = RandomBytes(4 << 20, 3); // more than both sockets hold
    ASSERT_NE(OpenFile("big.bin", WriteFile("big.bin", data), 1), nullptr);
    RawClient stalled(m_port, nullptr, 4096);
    ASSERT_TRUE(stalled.Send(Get("big.bin")));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(qvTestWaitUntil([&] { return m_moduleSink.Count(QV_EXT_EV_Opened) == 1; }));

    // The second client tries until it is answered.
    const std::string head = Head("application/octet-stream", static_cast<uint32_t>(data.size()));
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        RawClient other(m_port, "127.0.0.2");
        ASSERT_TRUE(other.Send(Get("big.bin")));
        const std::string got = other.Read(head.size());
        if (got.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        ASSERT_EQ(got, head);
        served = other.Read(data.size()) == data;
        ASSERT_TRUE(served);
    }
    EXPECT_TRUE(served);
    // The bound, then a second for the other client, and one more for a
    // loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(limits.idleMs + 2000));
    EXPECT_FALSE(stalled.Read(data.size()).size() == data.size()) << "the first was closed";
}

// Two GETs in one packet: both answered, in order, on the connection.
TEST_F(ExtHttp, PipelinedRequestsAreAnsweredInOrder)
{
    ASSERT_NE(OpenFile("a.txt", WriteFile("a.txt", "first"), 1), nullptr);
    ASSERT_NE(OpenFile("b.txt", WriteFile("b.txt", "second!"), 2), nullptr);
    RawClient client(m_port);
    ASSERT_TRUE(client.Send(Get("a.txt") + Get("b.txt") + Get("a.txt")));
    const std::string want = Head("text/plain", 5) + "first" + Head("text/plain", 7) + "second!" +
        Head("text/plain", 5) + "first";
    EXPECT_EQ(client.Read(want.size()), want);
    ASSERT_TRUE(qvTestWaitUntil([&] { return m_moduleSink.Count(QV_EXT_EV_End) == 3; }));
    const std::vector<uint32_t> a = {3, 4, 3, 4};
    EXPECT_EQ(m_moduleSink.Types(1), a);
    // The half of a head that follows a request waits for the rest.
    ASSERT_TRUE(client.Send(Get("b.txt") + "GET /a.t"));
    const std::string b = Head("text/plain", 7) + "second!";
    EXPECT_EQ(client.Read(b.size()), b);
    ASSERT_TRUE(client.Send("xt HTTP/1.1\r\n\r\n"));
    const std::string a2 = Head("text/plain", 5) + "first";
    EXPECT_EQ(client.Read(a2.size()), a2);
}

// Connections beyond the total are closed when accepted; those within it
// are served.
TEST_F(ExtHttp, ConnectionsBeyondTheTotalAreClosed)
{
    const QVExtHttpLimits limits = {4, 3, 10000, 30000};
    ASSERT_TRUE(SetLimits(limits));
    ASSERT_NE(OpenFile("ok.txt", WriteFile("ok.txt", "fine"), 1), nullptr);
    std::vector<std::unique_ptr<RawClient>> held;
    for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"})
        held.push_back(std::make_unique<RawClient>(m_port, from));
    EXPECT_TRUE(held.back()->ClosedUnanswered()) << "a fourth from one address";
    held.pop_back();
    held.push_back(std::make_unique<RawClient>(m_port, "127.0.0.3"));
    RawClient fifth(m_port, "127.0.0.4");
    EXPECT_TRUE(fifth.ClosedUnanswered()) << "a fifth in all";
    ASSERT_TRUE(held[0]->Send(Get("ok.txt")));
    const std::string want = Head("text/plain", 4) + "fine";
    EXPECT_EQ(held[0]->Read(want.size()), want);
}

TEST_F(ExtHttp, OpenRules)
{
    const std::string path = WriteFile("f.txt", "data");
    struct Case {
        const char* option;
        int ok;
    } cases[] = {
        {"(Option){(Type){0}(CntLength){10}}", 1},
        {"(Option){(Type){0}}", 0},
        {"(Option){(Type){0}(CntLength){-5}}", 0},
        {"(Option){(Type){0}(CntLength){4294967296}}", 0},
        {"(Option){(Type){2}(CntLength){10}}", 0},
        {"(Option){(Type){1}(Local){/etc/hostname}}", 0}, // outside the sandbox
        {"(Option){(Type){1}(Local){missing.txt}}", 0},
        {"(Option){(Type){1}(Local){}}", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "n" + std::to_string(n++);
        EXPECT_EQ(Open(name, c.option, 1) != nullptr, c.ok == 1) << c.option;
    }
    EXPECT_EQ(OpenFile("folder", m_root, 1), nullptr);
    EXPECT_EQ(Open("f", "(Option){(Type){1}(Local){" + path + "}(CntLength){4}}", 1), nullptr);
    EXPECT_EQ(OpenFile("../f.txt", m_root + "/../f.txt", 1), nullptr);

    // Two opens of one name share the resource; the first close removes
    // it and the other opener's close stays harmless.
    void* first = OpenFile("shared", path, 7);
    void* second = Open("shared", "(Option){(Type){0}(CntLength){3}}", 8);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    uint32_t before = m_http->ResourceCount();
    Close(first);
    EXPECT_EQ(m_http->ResourceCount(), before - 1);
    uint32_t size = 1;
    EXPECT_EQ(m_http->OnWrite(second, 0, const_cast<char*>("x"), &size, 0), 0);
    Close(second);
    EXPECT_EQ(m_http->ResourceCount(), before - 1);
}

// A published file whose name becomes a link to a file outside the sandbox
// after it was published: the request is not answered from outside.
TEST_F(ExtHttp, APublishedFileReplacedByALinkOutIsNotServed)
{
    const std::string path = WriteFile("pub.txt", "inside");
    const std::string outside = qvTestTempDir("qvhttpout") + "/secret.txt";
    std::ofstream(outside, std::ios::binary) << "outside";
    ASSERT_NE(OpenFile("pub", path, 0x10001), nullptr);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    RawClient client(m_port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(Get("pub")));
    EXPECT_TRUE(client.ClosedUnanswered());
    unlink(path.c_str());
}

// The case stops the listener, expects a connect to its port to be refused
// and takes the port again: a port below the ephemeral range, where no
// socket of another test is given it in between.
class ExtHttpFixedPort : public ExtHttp {
protected:
    void SetUp() override
    {
        m_listenAt = qvTestFreePort(SOCK_STREAM);
        ExtHttp::SetUp();
        ASSERT_NE(m_listenAt, 0);
        ASSERT_EQ(m_port, m_listenAt);
    }
};

TEST_F(ExtHttpFixedPort, ListenAddressRules)
{
    // Private and link-local addresses the host has not allowed are
    // refused, and the running listener stays and serves.
    ASSERT_NE(OpenFile("ok.txt", WriteFile("ok.txt", "fine"), 1), nullptr);
    for (const QVNetAddr& addr : {Ipv4("192.168.1.1", 8080), Ipv4("10.1.2.3", 0),
                                  Ipv4("169.254.7.7", 8080), Ipv4("100.64.0.1", 8080)}) {
        EXPECT_EQ(m_http->OnCtrl(nullptr, 0, const_cast<QVNetAddr*>(&addr), 20, nullptr, nullptr),
                  0);
        EXPECT_EQ(m_http->ListenPort(), m_port);
    }
    RawClient kept(m_port);
    ASSERT_TRUE(kept.Send(Get("ok.txt")));
    const std::string want = Head("text/plain", 4) + "fine";
    EXPECT_EQ(kept.Read(want.size()), want);

    const QVNetAddr stopped[] = {Ipv4("8.8.8.8", 8080), QVNetAddr{}};
    for (const QVNetAddr& addr : stopped) {
        ASSERT_NE(m_http->ListenPort(), 0);
        EXPECT_EQ(m_http->OnCtrl(nullptr, 0, const_cast<QVNetAddr*>(&addr), 20, nullptr, nullptr),
                  1);
        EXPECT_EQ(m_http->ListenPort(), 0);
        RawClient refused(m_port);
        EXPECT_FALSE(refused.Connected());
        QVNetAddr loop = Ipv4("127.0.0.1", m_port);
        ASSERT_EQ(m_http->OnCtrl(nullptr, 0, &loop, 20, nullptr, nullptr), 1);
        EXPECT_EQ(m_http->ListenPort(), m_port); // the same port again at once
    }
    QVNetAddr v6{};
    v6.ip[15] = 1;
    v6.ip[0] = 0xfe;
    EXPECT_EQ(m_http->OnCtrl(nullptr, 0, &v6, 20, nullptr, nullptr), 1);
    EXPECT_EQ(m_http->ListenPort(), 0);
    // Wrong sizes, instances and codes answer 0.
    QVNetAddr loop = Ipv4("127.0.0.1", 0);
    EXPECT_EQ(m_http->OnCtrl(nullptr, 0, &loop, 16, nullptr, nullptr), 0);
    EXPECT_EQ(m_http->OnCtrl(nullptr, 9, &loop, 20, nullptr, nullptr), 0);
    uint32_t allow = 1;
    EXPECT_EQ(m_http->OnCtrl(nullptr, QV_HTTP_CTL_ALLOW_PRIVATE, &allow, 4, nullptr, nullptr), 1);
    // A second loopback address works where the host has it (127/8).
    QVNetAddr other = Ipv4("127.0.0.2", 0);
    EXPECT_EQ(m_http->OnCtrl(nullptr, 0, &other, 20, nullptr, nullptr), 1);
    EXPECT_NE(m_http->ListenPort(), 0);
}

// A listener stopped while the worker is busy writing to a client and
// started again at once serves the next client: the stopped worker may end
// on its flag before it reads its end message, and that message must not
// end the next worker too.
TEST_F(ExtHttpFixedPort, AListenerRestartedWhileServingServesAgain)
{
    ASSERT_NE(OpenFile("big.bin", WriteFile("big.bin", RandomBytes(8u << 20, 3)), 1), nullptr);
    ASSERT_NE(OpenFile("ok.txt", WriteFile("ok.txt", "fine"), 2), nullptr);
    const std::string want = Head("text/plain", 4) + "fine";
    const QVNetAddr none{};
    QVNetAddr loop = Ipv4("127.0.0.1", m_port);
    for (int round = 0; round < 20; ++round) {
        RawClient busy(m_port);
        ASSERT_TRUE(busy.Send(Get("big.bin")));
        ASSERT_FALSE(busy.Read(4096).empty()) << "round " << round;
        ASSERT_EQ(m_http->OnCtrl(nullptr, 0, const_cast<QVNetAddr*>(&none), 20, nullptr, nullptr),
                  1);
        ASSERT_EQ(m_http->OnCtrl(nullptr, 0, &loop, 20, nullptr, nullptr), 1);
        RawClient next(m_port);
        ASSERT_TRUE(next.Send(Get("ok.txt")));
        ASSERT_EQ(next.Read(want.size()), want) << "round " << round;
    }
}

} // namespace
