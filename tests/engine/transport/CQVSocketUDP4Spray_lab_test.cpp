// Spray punching between real engines in the network lab: client A behind a
// symmetric NAT whose ports run in blocks of 31 (router r1, the lab's
// periodic NAT), client B behind a port-restricted cone (router r2), and a
// server-mode engine on the public segment that introduces them. A learns
// its port pattern, opens its spray sockets and connects to B directly: the
// hole ends up bound to one of A's spray sockets, and 1 MiB at priority 2
// crosses with the same SHA-256.
//
// Each engine runs on a thread that entered its host's network namespace;
// the threads it starts inherit the namespace, so its sockets live there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CQVSocketStack.h"
#include "QVLab.h"
#include "QVSockStandIn.h"
#include "qvDebug.h"
#include "qvResolve.h"
#include "qvTimer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;
using Clock = std::chrono::steady_clock;

constexpr size_t kBulkBytes = 1u << 20;
constexpr auto kPatternLimit = std::chrono::seconds(90);
constexpr auto kConnectLimit = std::chrono::seconds(120);
constexpr auto kTransferLimit = std::chrono::seconds(180); // generous: sanitizer builds

struct Env : ::testing::Environment {
    void SetUp() override
    {
        qvDebugSet(getenv("QV_DEBUG") != nullptr ? 1 : 0);
        ASSERT_EQ(qvTimerInit(128), 1);
    }
    void TearDown() override
    {
        qvTimerClean();
        qvDebugSet(1);
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

template <typename F>
bool WaitUntil(F cond, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A thread inside one lab host that runs the tasks given to Run.
class HostThread {
public:
    HostThread(const QVLab& lab, const std::string& host)
        : m_thread([this, &lab, host] { Loop(lab, host); })
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_cv.wait(g, [this] { return m_ready; });
    }
    ~HostThread()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    bool Ok() const { return m_ok; }
    void Run(std::function<void()> task)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_task = std::move(task);
        m_cv.notify_all();
        m_cv.wait(g, [this] { return !m_task; });
    }

private:
    void Loop(const QVLab& lab, const std::string& host)
    {
        const bool ok = lab.Enter(host);
        std::unique_lock<std::mutex> g(m_mutex);
        m_ok = ok;
        m_ready = true;
        m_cv.notify_all();
        while (!m_stop) {
            m_cv.wait(g, [this] { return m_stop || m_task; });
            if (m_task) {
                m_task();
                m_task = nullptr;
                m_cv.notify_all();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ready = false, m_ok = false, m_stop = false;
    std::function<void()> m_task;
    std::thread m_thread;
};

// Hashes the priority-2 bytes as they are read inside the event entry.
class Reader {
public:
    Reader()
    {
        mbedtls_sha256_init(&m_sha);
        mbedtls_sha256_starts_ret(&m_sha, 0);
    }
    ~Reader() { mbedtls_sha256_free(&m_sha); }
    void OnReceived(CQVSocket& sock, uint32_t uSock, uint32_t uPrio)
    {
        for (;;) {
            QVSockMsg r{};
            r.prio = uPrio;
            r.method = 0xFFFF;
            r.data = m_buf.data();
            r.size = static_cast<uint32_t>(m_buf.size());
            const int n = sock.Receive(uSock, &r);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> g(m_lock);
            if (r.prio == 2) {
                mbedtls_sha256_update_ret(&m_sha, m_buf.data(), static_cast<size_t>(n));
                m_bulk += static_cast<size_t>(n);
            }
        }
    }
    size_t Bulk()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_bulk;
    }
    Digest Finish()
    {
        std::lock_guard<std::mutex> g(m_lock);
        Digest d{};
        mbedtls_sha256_finish_ret(&m_sha, d.data());
        return d;
    }

private:
    std::mutex m_lock;
    Bytes m_buf = Bytes(64 * 1024);
    mbedtls_sha256_context m_sha;
    size_t m_bulk = 0;
};

// One engine on a lab host; new sockets announced by peers are taken.
struct Engine {
    HostThread host;
    CQVFakeSockNode node; // outlives the stack, whose threads call it
    CQVSocketStack stack;
    Reader* reader = nullptr;
    std::mutex lock;
    std::vector<uint32_t> connected;
    size_t added = 0;

    Engine(const QVLab& lab, const std::string& name) : host(lab, name)
    {
        stack.SetNode(&node);
        node.m_hook = [this](const CQVFakeSockNode::Ev& e) { return OnEvent(e); };
    }
    int OnEvent(const CQVFakeSockNode::Ev& e)
    {
        if (e.kind == QV_SOCKEV_NEW) {
            QVNetAddr addr{};
            if (stack.Socket().Add(&addr, e.caller, 9, 1) >= 0) {
                std::lock_guard<std::mutex> g(lock);
                ++added;
            }
        } else if (e.kind == QV_SOCKEV_CONNECT) {
            std::lock_guard<std::mutex> g(lock);
            connected.push_back(e.sock);
        } else if (e.kind == QV_SOCKEV_RECEIVED && reader != nullptr) {
            reader->OnReceived(stack.Socket(), e.sock, e.prio);
        }
        return 1;
    }
    bool IsConnected(uint32_t uSock)
    {
        std::lock_guard<std::mutex> g(lock);
        for (uint32_t s : connected)
            if (s == uSock)
                return true;
        return false;
    }
    size_t Added()
    {
        std::lock_guard<std::mutex> g(lock);
        return added;
    }
    // Starts as a client of the server: the main connection goes over UDP4.
    bool StartClient(const QVNetAddr& server)
    {
        int ok = 0;
        host.Run([&] {
            QVSockConfig cfg{};
            cfg.tryTime[QV_ADDRTYPE_UDP4] = 150; // the spray needs its time
            stack.Socket().SetConfig(&cfg);
            ok = stack.Socket().Initialize(nullptr);
            stack.Socket().SetSockName("qv-c"); // the link set-up names both ends
            stack.Socket().SetMainAddr(&server, 0);
            QVNetAddr to = server;
            ok = ok == 1 && stack.Socket().Add(&to, 0, 1, 1) >= 0 ? 1 : 0;
        });
        return ok == 1;
    }
    QVNetAddr4 Pub()
    {
        QVNetAddr a{};
        stack.Udp4().GetPubAddr(&a);
        return qvAddr4FromAddr(&a);
    }
};

// Uses up n mappings of router r1 from a throwaway socket on a1.
void UseMappings(const QVLab& lab, int n)
{
    const int fd = lab.Socket("a1", AF_INET, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < n; ++i) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "203.0.113.10", &sa.sin_addr);
        sa.sin_port = htons(static_cast<uint16_t>(9000 + i));
        sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(fd);
}

Bytes MakeBulk()
{
    Bytes bulk(kBulkBytes);
    std::mt19937 rng(31);
    for (uint8_t& b : bulk)
        b = static_cast<uint8_t>(rng());
    return bulk;
}

TEST(UDP4SprayLab, PeriodicSymmetricReachesPortRestrictedConeThroughASpraySocket)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab;
    ASSERT_TRUE(lab.IsUp());
    ASSERT_EQ(0, lab.Command("nat", {"r1", "periodic", "period=31", "count=3", "count2=5"}));
    Engine s(lab, "s1"), a(lab, "a1"), b(lab, "b1");
    ASSERT_TRUE(s.host.Ok() && a.host.Ok() && b.host.Ok());
    Reader reader;
    b.reader = &reader;

    QVNetAddr server{};
    ASSERT_EQ(1, qvDomainToAddr("203.0.113.10:5000", 0, &server, nullptr, 0, 1));
    int ok = 0;
    s.host.Run([&] {
        QVSockConfig cfg{};
        cfg.serverMode = 1;
        s.stack.Socket().SetConfig(&cfg);
        s.stack.Socket().SetLocalAddr(&server);
        ok = s.stack.Socket().Initialize(nullptr);
        s.stack.Socket().SetSockName("qv-s");
    });
    ASSERT_EQ(1, ok);
    ASSERT_TRUE(b.StartClient(server));
    // The NAT's first ports run in sequence: used up so that the helpers see
    // A's ports on both sides of a block boundary, which looks random and
    // starts the port-pattern probe.
    UseMappings(lab, 27);
    ASSERT_TRUE(a.StartClient(server));

    // A finds the pattern (31, 8, 2) and opens 288 spray sockets, budget 4.
    ASSERT_TRUE(WaitUntil(
        [&] {
            CQVSocketUDP4::SprayView v{};
            a.stack.Udp4().GetSprayView(&v);
            return v.active == 1;
        },
        kPatternLimit))
        << "no spray sockets on the periodic side";
    CQVSocketUDP4::NatView av{};
    a.stack.Udp4().GetNatView(&av);
    EXPECT_EQ(5u, av.nat.rute);
    EXPECT_EQ(31u, av.nat.data[0]);
    CQVSocketUDP4::SprayView sv{};
    a.stack.Udp4().GetSprayView(&sv);
    EXPECT_EQ(288u, sv.count);
    EXPECT_EQ(4u, sv.budget);
    ASSERT_TRUE(WaitUntil(
        [&] {
            CQVSocketUDP4::NatView v{};
            b.stack.Udp4().GetNatView(&v);
            return (v.nat.type & QV_NAT_TYPE_MASK) == QV_NAT_CONE && b.Pub().ip != 0;
        },
        kPatternLimit));

    const QVNetAddr4 bPub = b.Pub();
    int toB = -1;
    a.host.Run([&] {
        QVNetAddr to = qvAddr4ToAddr(bPub);
        toB = a.stack.Socket().Add(&to, 0, 1, 1);
        // The server introduces the two (it is also their helper).
        if (toB >= 0)
            a.stack.Socket().SetPeerAddr(static_cast<uint32_t>(toB), &server);
    });
    ASSERT_GE(toB, 0);
    const uint32_t sock = static_cast<uint32_t>(toB);
    ASSERT_TRUE(WaitUntil([&] { return a.IsConnected(sock) && b.Added() == 1; }, kConnectLimit))
        << "A did not reach B: connected " << a.IsConnected(sock) << ", added " << b.Added();

    // The path is direct through one of A's spray sockets.
    QVUDP4HoleSpray hs{};
    uint32_t uFlags = 0, uMark = 0;
    ASSERT_TRUE(a.stack.Udp4().GetHoleSpray(bPub, &hs, &uFlags, &uMark));
    EXPECT_TRUE(qvUDP4SprayOn(uMark));
    EXPECT_NE(0u, hs.ref);
    a.stack.Udp4().GetSprayView(&sv);
    EXPECT_GE(sv.used, 1u);

    const Bytes bulk = MakeBulk();
    size_t queued = 0;
    const auto deadline = Clock::now() + kTransferLimit;
    CQVSocket& sa = a.stack.Socket();
    while (reader.Bulk() < bulk.size()) {
        ASSERT_LT(Clock::now(), deadline) << "bulk stalled at " << reader.Bulk() << " bytes";
        if (queued < bulk.size()) {
            QVSockMsg m{};
            m.prio = 2;
            m.object = 1;
            m.method = 2;
            m.data = const_cast<uint8_t*>(bulk.data() + queued);
            m.size = static_cast<uint32_t>(std::min<size_t>(bulk.size() - queued, 16384));
            const int n = sa.Send(sock, &m, QV_SEND_STREAM);
            ASSERT_GE(n, 0);
            queued += static_cast<size_t>(n);
            if (n > 0)
                continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Still on the spray socket: the traffic never fell back to another path.
    ASSERT_TRUE(a.stack.Udp4().GetHoleSpray(bPub, &hs, &uFlags, &uMark));
    EXPECT_NE(0u, hs.ref);
    for (Engine* en : {&a, &b, &s})
        en->host.Run([&] { en->stack.Socket().Clean(); });
    EXPECT_EQ(bulk.size(), reader.Bulk());
    Digest want{};
    ASSERT_EQ(0, mbedtls_sha256_ret(bulk.data(), bulk.size(), want.data(), 0));
    EXPECT_EQ(want, reader.Finish());
}

} // namespace
