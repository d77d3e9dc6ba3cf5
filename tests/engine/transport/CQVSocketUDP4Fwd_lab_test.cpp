// Forward nodes between lab hosts: a server-mode driver offering the
// service on s1, a public client on s2 that offers itself as a forward node,
// and two clients that cannot punch a hole to each other: a1 behind a
// port-restricted NAT and b1 behind a symmetric NAT with random ports. Their
// path goes through s2 (path code 24) and 1 MiB of numbered transport
// packets crosses it intact. Each driver runs on a thread inside its host
// that plays the connection manager's select thread.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <arpa/inet.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "CQVSocketUDP4.h"
#include "QVLab.h"
#include "QVStackLabKit.h"
#include "QVTestWait.h"
#include "UDP4TestKit.h"
#include "qvDebug.h"
#include "qvResolve.h"
#include "qvTimer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

QVNetAddr4 FwdA4(const char* ip, uint16_t port)
{
    QVNetAddr4 a{};
    inet_pton(AF_INET, ip, &a.ip);
    a.port = port;
    return a;
}

const QVNetAddr4 kFwdServer = FwdA4("203.0.113.10", 3478);
constexpr uint32_t kChunk = 1000;
constexpr uint32_t kChunks = (1u << 20) / kChunk + 1;

// A driver on a thread inside one lab host; the thread polls the driver's
// sockets, runs its loopback messages and its second. Packets received are
// kept by their number.
class FwdLabNode final : public udp4kit::ThreadNode {
public:
    FwdLabNode(const QVLab& lab, const char* host, uint32_t uServer, const QVNetAddr4& bind,
               uint32_t uOption, uint32_t uRate, uint32_t uUse)
        : m_lab(lab),
          m_host(host),
          m_uServer(uServer),
          m_bind(bind),
          m_uOption(uOption),
          m_uRate(uRate),
          m_uUse(uUse)
    {
        Begin(5);
    }
    ~FwdLabNode() override { End(); }
    QVNetAddr4 Pub()
    {
        QVNetAddr a{};
        m_driv.GetPubAddr(&a);
        return qvAddr4FromAddr(&a);
    }
    uint32_t PathTo(const QVNetAddr4& peer)
    {
        const QVNetAddr p = qvAddr4ToAddr(peer);
        uint32_t uCode = 0;
        m_driv.GetPeerInfo(&p, &uCode, nullptr, nullptr, nullptr);
        return uCode;
    }
    // Sends a numbered chunk (0xFFFFFFFF: a probe) as a transport packet.
    int SendChunk(const QVNetAddr4& peer, uint32_t uIndex, const uint8_t* pData, uint32_t uLen,
                  uint32_t uFlag)
    {
        std::vector<uint8_t> buf(64 + 8 + uLen);
        uint8_t* p = buf.data() + 64;
        p[0] = 0;
        p[1] = 0x05;
        p[2] = p[3] = 0;
        memcpy(p + 4, &uIndex, 4);
        if (uLen != 0)
            memcpy(p + 8, pData, uLen);
        QVDrivBuf b{buf.data(), 64, static_cast<uint32_t>(buf.size()), 8 + uLen, 0};
        const QVNetAddr to = qvAddr4ToAddr(peer);
        const QVNetAddr relay = qvAddr4ToAddr(kFwdServer);
        return m_driv.Send(&to, &b, &relay, uFlag);
    }
    std::vector<bool> Have()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_have;
    }
    std::vector<uint8_t> Assembled()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_bytes;
    }
    uint32_t Connects()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_connects;
    }

    int OnData(uint32_t, const QVNetAddr*, QVDrivBuf* pBuf, uint32_t) override
    {
        const uint8_t* p = qvDrivBufBytes(pBuf);
        if (pBuf->length < 8 || p[1] != 0x05)
            return 1;
        uint32_t uIndex = 0;
        memcpy(&uIndex, p + 4, 4);
        std::lock_guard<std::mutex> g(m_mutex);
        if (uIndex < kChunks && pBuf->length - 8 <= kChunk) {
            memcpy(m_bytes.data() + size_t(uIndex) * kChunk, p + 8, pBuf->length - 8);
            m_have[uIndex] = true;
        }
        return 1;
    }
    void OnConnect(uint32_t, const QVNetAddr*, uint32_t uAction) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_connects += uAction == 1 ? 1 : 0;
    }

private:
    bool Enter() override { return m_lab.Enter(m_host); }
    bool Open() override
    {
        const uint32_t params[QV_DRIV_PARAM_COUNT] = {m_uServer, 256, 672, m_uOption};
        const QVNetAddr b = qvAddr4ToAddr(m_bind);
        const bool bOk = m_driv.Initialize(0, this, params) == 1;
        m_driv.SetParam(0, &m_uRate);
        m_driv.SetParam(3, &m_uUse);
        m_driv.SetBindAddr(&b);
        if (!m_uServer) {
            const QVNetAddr main = qvAddr4ToAddr(kFwdServer);
            m_driv.SetAddrMain(&main, 0);
        }
        return bOk && m_driv.Enable(QV_ADDRTYPE_UDP4, 1) == 1;
    }

    const QVLab& m_lab;
    const char* m_host;
    uint32_t m_uServer;
    QVNetAddr4 m_bind;
    uint32_t m_uOption, m_uRate, m_uUse;
    std::vector<bool> m_have = std::vector<bool>(kChunks, false);
    std::vector<uint8_t> m_bytes = std::vector<uint8_t>(size_t(kChunks) * kChunk, 0);
    uint32_t m_connects = 0;
};

// Waits (bounded) until cond holds, running `each` between the looks.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit,
             const std::function<void()>& each = nullptr)
{
    return qvTestWaitFor(
        [&] {
            if (cond())
                return true;
            if (each)
                each();
            return false;
        },
        limit, 200);
}

class UDP4FwdLab : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qvDebugSet(getenv("QV_DEBUG") != nullptr ? 1 : 0);
        qvTimerInit(128);
    }
    static void TearDownTestSuite()
    {
        qvTimerClean();
        qvDebugSet(1);
    }
    void SetUp() override
    {
        std::string why;
        if (!QVLab::Possible(&why))
            GTEST_SKIP() << why;
    }
};

TEST_F(UDP4FwdLab, PortRestrictedAndSymmetricRandomMeetThroughAForwardNode)
{
    QVLab lab({"--nat1", "portrestricted", "--nat2", "portrestricted", "--servers", "2"});
    ASSERT_TRUE(lab.IsUp());
    ASSERT_EQ(0, lab.Command("nat", {"r2", "random", "seed=3"}));
    FwdLabNode server(lab, "s1", 1, kFwdServer, 0x08, 0, 0);
    ASSERT_TRUE(server.Up());
    FwdLabNode node(lab, "s2", 0, FwdA4("203.0.113.20", 0), 0, 50u << 20, 0);
    FwdLabNode a(lab, "a1", 0, FwdA4("10.0.1.11", 0), 0, 0, 1);
    FwdLabNode b(lab, "b1", 0, FwdA4("10.0.2.11", 0), 0, 0, 1);
    ASSERT_TRUE(node.Up() && a.Up() && b.Up());
    ASSERT_TRUE(WaitFor([&] { return node.Driv().FwdNodeStatus() == 1; }, 30s))
        << "the public client never offered itself as a forward node";
    ASSERT_TRUE(WaitFor([&] { return a.Pub().ip != 0 && b.Pub().ip != 0; }, 30s));
    const QVNetAddr4 pubA = a.Pub();
    const QVNetAddr4 pubB = b.Pub();

    // Both sides keep sending probes (flag bit 1 asks for a forward node at
    // once) until each sees the path through the node.
    const auto start = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return a.PathTo(pubB) == 24 && b.PathTo(pubA) == 24; }, 60s,
                        [&] {
                            a.SendChunk(pubB, 0xFFFFFFFF, nullptr, 0, 2);
                            b.SendChunk(pubA, 0xFFFFFFFF, nullptr, 0, 2);
                        }))
        << "path codes " << a.PathTo(pubB) << " and " << b.PathTo(pubA);
    const auto connected = Clock::now();
    EXPECT_GE(a.Connects() + b.Connects(), 1u);
    EXPECT_EQ(3u, node.Driv().FwdNodeStatus());

    // 1 MiB in numbered packets; missing ones are sent again (the node's
    // rate limit and the lab may drop some).
    std::vector<uint8_t> bulk(size_t(kChunks) * kChunk);
    std::mt19937 rng(7);
    for (uint8_t& x : bulk)
        x = static_cast<uint8_t>(rng());
    bulk.resize(1u << 20);
    const auto deadline = Clock::now() + 120s;
    for (int pass = 0; pass < 40 && Clock::now() < deadline; ++pass) {
        const std::vector<bool> have = b.Have();
        uint32_t uMissing = 0;
        for (uint32_t i = 0; i < kChunks; ++i) {
            if (have[i])
                continue;
            ++uMissing;
            const size_t off = size_t(i) * kChunk;
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kChunk, bulk.size() - off));
            a.SendChunk(pubB, i, bulk.data() + off, n, 0);
            if (uMissing % 32 == 0)
                std::this_thread::sleep_for(2ms);
        }
        if (uMissing == 0)
            break;
        std::this_thread::sleep_for(300ms);
    }
    std::vector<uint8_t> got = b.Assembled();
    got.resize(bulk.size());
    std::array<uint8_t, 32> d1{}, d2{};
    mbedtls_sha256_ret(bulk.data(), bulk.size(), d1.data(), 0);
    mbedtls_sha256_ret(got.data(), got.size(), d2.data(), 0);
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(24u, a.PathTo(pubB));
    // The bulk went through the node (towards whichever side b1 is).
    EXPECT_GE(node.Driv().FwdNodeForwarded(0) + node.Driv().FwdNodeForwarded(1), kChunks);
    printf("forward path a1 (port-restricted) <-> b1 (symmetric random) via s2: code %u, "
           "connected in %lld ms, 1 MiB in %lld ms\n",
           a.PathTo(pubB),
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(connected - start).count()),
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected)
                   .count()));
}

// The product's stacks: a server engine offering the service, a public
// engine on s2 that forwards, and engines behind a port-restricted and a
// (kernel) symmetric NAT. Their socket layers connect through the node and
// 1 MiB at priority 2 arrives with the same SHA-256.
TEST_F(UDP4FwdLab, StacksConnectThroughAForwardNodeAndCarryAMiB)
{
    using namespace stacklab;
    QVLab lab({"--nat1", "portrestricted", "--nat2", "symmetric", "--servers", "2"});
    ASSERT_TRUE(lab.IsUp());
    Reader reader; // outlives the engines that feed it
    Engine s(lab, "s1"), n(lab, "s2"), a(lab, "a1"), b(lab, "b1");
    ASSERT_TRUE(s.host.Ok() && n.host.Ok() && a.host.Ok() && b.host.Ok());
    b.reader = &reader;
    QVNetAddr server{};
    ASSERT_EQ(1, qvDomainToAddr("203.0.113.10:5000", 0, &server, nullptr, 0, 1));
    int ok = 0;
    s.host.Run([&] {
        QVSockConfig cfg{};
        cfg.serverMode = 1;
        cfg.option = 0x08; // the forward-node service
        s.stack.Socket().SetConfig(&cfg);
        s.stack.Socket().SetLocalAddr(&server);
        ok = s.stack.Socket().Initialize(nullptr);
        s.stack.Socket().SetSockName("qv-s");
    });
    ASSERT_EQ(1, ok);
    std::vector<int> toServer;
    for (Engine* e : {&n, &a, &b}) {
        const uint32_t uRate = e == &n ? 50u << 20 : 0;
        const uint32_t uUse = e == &n ? 0 : 1;
        int sock = -1;
        e->host.Run([&] {
            e->stack.Udp4().SetParam(0, &uRate);
            e->stack.Udp4().SetParam(3, &uUse);
            ok = e->stack.Socket().Initialize(nullptr);
            e->stack.Socket().SetSockName("qv-c");
            e->stack.Socket().SetMainAddr(&server, 0);
            QVNetAddr to = server;
            sock = e->stack.Socket().Add(&to, 0, 1, 1);
        });
        ASSERT_EQ(1, ok);
        ASSERT_GE(sock, 0);
        toServer.push_back(sock);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            return n.IsConnected(uint32_t(toServer[0])) && a.IsConnected(uint32_t(toServer[1])) &&
                b.IsConnected(uint32_t(toServer[2])) && n.stack.Udp4().FwdNodeStatus() == 1;
        },
        std::chrono::seconds(60)))
        << "connected " << n.IsConnected(uint32_t(toServer[0]))
        << a.IsConnected(uint32_t(toServer[1])) << b.IsConnected(uint32_t(toServer[2]))
        << ", node status " << n.stack.Udp4().FwdNodeStatus() << ", node NAT type " << [&] {
               CQVSocketUDP4::NatView v{};
               n.stack.Udp4().GetNatView(&v);
               return v.nat.type;
           }();
    QVNetAddr pubB{};
    b.stack.Udp4().GetPubAddr(&pubB);
    int sock = -1;
    a.host.Run([&] {
        sock = a.stack.Socket().Add(&pubB, 0, 1, 1);
        if (sock >= 0)
            a.stack.Socket().SetPeerAddr(static_cast<uint32_t>(sock), &server);
    });
    ASSERT_GE(sock, 0);
    const auto t0 = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return a.IsConnected(uint32_t(sock)) && b.Added() > 0; },
                          std::chrono::seconds(90)))
        << "no path between the port-restricted and the symmetric engine";
    uint32_t uCode = 0;
    a.stack.Udp4().GetPeerInfo(&pubB, &uCode, nullptr, nullptr, nullptr);
    EXPECT_EQ(24u, uCode);

    const Bytes bulk = MakeBulk(1u << 20, 11);
    ASSERT_NO_FATAL_FAILURE(
        SendBulk(a.stack.Socket(), uint32_t(sock), bulk, reader, std::chrono::seconds(180)));
    printf("stacks a1 (port-restricted) -> b1 (symmetric) via s2: path %u, connect %lld ms\n",
           uCode,
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
    for (Engine* e : {&a, &b, &n, &s})
        e->host.Run([&] { e->stack.Socket().Clean(); });
    EXPECT_EQ(Sha256(bulk), reader.Finish());
    EXPECT_EQ(0u, reader.Faults());
}

} // namespace
