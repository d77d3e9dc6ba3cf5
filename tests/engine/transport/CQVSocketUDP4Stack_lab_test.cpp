// The product's socket stack over UDP on IPv4 in a network lab: a
// server-mode engine on the public segment and a client behind router r1 of
// each behaviour (or on a public LAN). The client opens its main connection
// to the server over address type 0 (the UDP over IPv4 driver learns its
// public address first; the main connection needs no hole), then 2 MiB at
// priority 2 cross with 2% loss at the client and arrive with the same
// SHA-256.
//
// Each engine runs on a thread that entered its host's network namespace;
// the threads it starts inherit the namespace, so its sockets live there.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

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

constexpr size_t kBulkBytes = 2u << 20;
constexpr auto kConnectLimit = std::chrono::seconds(60);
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
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A thread inside one lab host that runs the tasks given to Run, each to
// its end.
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

// The receiving side: hashes the bulk as it is read inside the event entry.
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
            } else {
                ++m_faults;
            }
        }
    }
    size_t Bulk()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_bulk;
    }
    uint32_t Faults()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_faults;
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
    uint32_t m_faults = 0;
};

// One engine on a lab host; new sockets announced by clients are taken.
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
    uint32_t MainType()
    {
        QVSockProcMainView v{};
        stack.Manager().MainView(&v);
        return v.cur;
    }
};

Bytes MakeBulk()
{
    Bytes bulk(kBulkBytes);
    std::mt19937 rng(13);
    for (uint8_t& b : bulk)
        b = static_cast<uint8_t>(rng());
    return bulk;
}

Digest Sha256(const Bytes& b)
{
    Digest d{};
    EXPECT_EQ(mbedtls_sha256_ret(b.data(), b.size(), d.data(), 0), 0);
    return d;
}

struct RouterCase {
    std::string name;
    std::vector<std::string> nat; // r1 type and options
};

void PrintTo(const RouterCase& k, std::ostream* os)
{
    *os << k.name;
}

class CQVSocketUDP4Stack : public testing::TestWithParam<RouterCase> { };

TEST_P(CQVSocketUDP4Stack, ClientCarriesBulkToTheServerOverUdp4)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    const RouterCase& k = GetParam();
    QVLab lab;
    ASSERT_TRUE(lab.IsUp());
    std::vector<std::string> args = {"r1"};
    args.insert(args.end(), k.nat.begin(), k.nat.end());
    ASSERT_EQ(0, lab.Command("nat", args));
    Reader reader;
    Engine s(lab, "s1"), a(lab, "a1");
    ASSERT_TRUE(s.host.Ok() && a.host.Ok());
    s.reader = &reader;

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
    ASSERT_EQ(QV_ADDRTYPE_UDP4, s.MainType());
    int toServer = -1;
    a.host.Run([&] {
        ok = a.stack.Socket().Initialize(nullptr);
        a.stack.Socket().SetSockName("qv-a");
        a.stack.Socket().SetMainAddr(&server, 0);
        QVNetAddr to = server;
        toServer = a.stack.Socket().Add(&to, 0, 1, 1);
    });
    ASSERT_EQ(1, ok);
    ASSERT_GE(toServer, 0);
    const uint32_t sock = static_cast<uint32_t>(toServer);
    ASSERT_TRUE(WaitUntil(
        [&] { return a.MainType() == QV_ADDRTYPE_UDP4 && a.IsConnected(sock) && s.Added() == 1; },
        kConnectLimit));
    // The driver learnt the public address the server sees.
    QVNetAddr pub{};
    a.stack.Udp4().GetPubAddr(&pub);
    EXPECT_EQ(QV_ADDR_IPV4, qvAddrType(&pub));
    EXPECT_EQ(k.name == "public" ? 198 : 203, pub.ip[12]);

    ASSERT_EQ(0, lab.Command("impair", {"a1", "loss=2"}));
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
    lab.Command("impair", {"a1", "clear"});
    for (Engine* en : {&a, &s})
        en->host.Run([&] { en->stack.Socket().Clean(); });
    EXPECT_EQ(bulk.size(), reader.Bulk());
    EXPECT_EQ(Sha256(bulk), reader.Finish());
    EXPECT_EQ(0u, reader.Faults());
}

INSTANTIATE_TEST_SUITE_P(
    Routers, CQVSocketUDP4Stack,
    testing::Values(
        RouterCase{"public", {"public"}}, RouterCase{"fullcone", {"fullcone"}},
        RouterCase{"restricted", {"restricted"}}, RouterCase{"portrestricted", {"portrestricted"}},
        RouterCase{"symmetric", {"symmetric"}}, RouterCase{"pool", {"pool"}},
        RouterCase{"random", {"random", "seed=1"}}, RouterCase{"sequential", {"sequential"}},
        RouterCase{"destination", {"destination"}}, RouterCase{"interleaved", {"interleaved"}},
        RouterCase{"periodic", {"periodic", "period=31", "count=3", "count2=5"}}),
    [](const testing::TestParamInfo<RouterCase>& info) { return info.param.name; });

} // namespace
