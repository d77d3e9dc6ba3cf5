// The connection manager end to end, over IPv6 in a network lab: a
// server-mode socket layer on s1 and two clients, a1 behind router r1 and b1
// behind router r2, each the product's stack (CQVSocket over CQVSocketProc
// and the real UDP over IPv6 driver). The routers' IPv6 firewalls let in
// only flows started inside, so a1's first direct request to b1 is dropped
// and the path must be opened through the server.
//
// Each client opens its main connection ('H'/'I'); a1 then connects to b1:
// 'D' to the server, 'E' to b1, b1's 'A' to a1 and 'F' to the server, 'G' to
// a1, a1's 'B' now passing b1's firewall and b1's 'C' fixing the path, seen
// in that order by the managers' control-message hooks. Then 2 MiB at
// priority 2 with 2% loss at a1 arrive with the same SHA-256 while numbered
// priority-0 messages flow beside them.
//
// Every engine runs on a thread that entered its host's network namespace:
// the threads it starts (select thread, dispatch thread) inherit it, so its
// sockets live there.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <fcntl.h>
#include <sched.h>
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

constexpr size_t kBulkBytes = 2u << 20;
constexpr uint32_t kSmallBytes = 100;
constexpr auto kConnectLimit = std::chrono::seconds(60);
constexpr auto kTransferLimit = std::chrono::seconds(180); // generous: sanitizer builds

struct Env : ::testing::Environment {
    void SetUp() override
    {
        qvDebugSet(0);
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

// A thread inside one lab host's network namespace that runs the tasks
// given to Run, one at a time, each to its end.
class NsThread {
public:
    explicit NsThread(const std::string& path) : m_thread([this, path] { Loop(path); })
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_cv.wait(g, [this] { return m_ready; });
    }
    ~NsThread()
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
    void Loop(const std::string& path)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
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

// What the managers' hooks saw, in the order they saw it.
struct CtrlLog {
    struct Entry {
        char engine;
        uint8_t action;
    };
    std::mutex lock;
    std::vector<Entry> entries;

    CQVSocketProc::CtrlHook Hook(char engine)
    {
        return [this, engine](uint8_t action, uint32_t, const QVNetAddr&) {
            std::lock_guard<std::mutex> g(lock);
            entries.push_back({engine, action});
        };
    }
    // Position of the first (engine, action) at or after `from`, -1 when none.
    long First(char engine, uint8_t action, size_t from = 0)
    {
        std::lock_guard<std::mutex> g(lock);
        for (size_t i = from; i < entries.size(); ++i)
            if (entries[i].engine == engine && entries[i].action == action)
                return static_cast<long>(i);
        return -1;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> g(lock);
        return entries.size();
    }
    std::string Text(size_t from)
    {
        std::lock_guard<std::mutex> g(lock);
        std::string s;
        for (size_t i = from; i < entries.size(); ++i)
            s += std::string(1, entries[i].engine) + static_cast<char>(entries[i].action) + " ";
        return s;
    }
};

// The receiving side: reads inside the node's event entry, hashes the bulk
// and checks the numbering of the priority-0 messages.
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
            } else if (r.prio == 0 && n == static_cast<int>(kSmallBytes)) {
                uint32_t seq = 0;
                memcpy(&seq, m_buf.data(), 4);
                m_faults += seq != m_nextSmall ? 1 : 0;
                m_nextSmall = seq + 1;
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
    uint32_t Smalls()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_nextSmall;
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
    uint32_t m_nextSmall = 0;
    uint32_t m_faults = 0;
};

// One engine: the product's socket stack on a host of the lab. New sockets
// announced by peers are taken (as the Peer class does for logged-in
// clients and incoming peers).
struct Engine {
    NsThread ns;
    CQVFakeSockNode node; // outlives the stack, whose threads call it
    CQVSocketStack stack;
    Reader* reader = nullptr;
    std::mutex lock;
    std::vector<uint32_t> connected; // sockets whose handshake completed
    std::vector<QVNetAddr> added;    // peers taken from new-socket events

    Engine(const QVLab& lab, const std::string& host) : ns("/run/netns/" + lab.Name() + "-" + host)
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
                added.push_back(addr);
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
        return added.size();
    }
    uint32_t MainType()
    {
        QVSockProcMainView v{};
        stack.Manager().MainView(&v);
        return v.cur;
    }
};

QVNetAddr V6(const char* text)
{
    QVNetAddr a{};
    EXPECT_EQ(qvDomainToAddr(text, 1, &a, nullptr, 0, 1), 1) << text;
    return a;
}

Bytes MakeBulk()
{
    Bytes bulk(kBulkBytes);
    std::mt19937 rng(11);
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

TEST(CQVSocketProcLab, ClientsConnectThroughTheServerAndCarryBulkOverIpv6)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab;
    ASSERT_TRUE(lab.IsUp());
    // Declared before the engines: their threads may call them until the
    // engines are gone.
    CtrlLog log;
    Reader reader;
    Engine s(lab, "s1"), a(lab, "a1"), b(lab, "b1");
    ASSERT_TRUE(s.ns.Ok() && a.ns.Ok() && b.ns.Ok());
    s.stack.Manager().SetCtrlHook(log.Hook('s'));
    a.stack.Manager().SetCtrlHook(log.Hook('a'));
    b.stack.Manager().SetCtrlHook(log.Hook('b'));
    b.reader = &reader;

    const QVNetAddr server = V6("[2001:db8:ff::10]:5000");
    int ok = 0;
    s.ns.Run([&] {
        QVSockConfig cfg{};
        cfg.serverMode = 1;
        s.stack.Socket().SetConfig(&cfg);
        s.stack.Socket().SetLocalAddr(&server);
        ok = s.stack.Socket().Initialize(nullptr);
        s.stack.Socket().SetSockName("qv-s");
    });
    ASSERT_EQ(ok, 1);
    ASSERT_EQ(s.MainType(), QV_ADDRTYPE_UDP6);
    int toServer[2] = {-1, -1};
    Engine* clients[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        Engine& c = *clients[i];
        c.ns.Run([&] {
            ok = c.stack.Socket().Initialize(nullptr);
            c.stack.Socket().SetSockName(i == 0 ? "qv-a" : "qv-b");
            c.stack.Socket().SetMainAddr(&server, 0);
            QVNetAddr to = server;
            toServer[i] = c.stack.Socket().Add(&to, 0, 1, 1);
        });
        ASSERT_EQ(ok, 1);
        ASSERT_GE(toServer[i], 0);
    }
    // Main connections up, both clients logged in at the server.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return a.MainType() == QV_ADDRTYPE_UDP6 && b.MainType() == QV_ADDRTYPE_UDP6 &&
                a.IsConnected(static_cast<uint32_t>(toServer[0])) &&
                b.IsConnected(static_cast<uint32_t>(toServer[1])) && s.Added() == 2;
        },
        kConnectLimit))
        << log.Text(0);
    EXPECT_GE(log.First('s', SOCK_ACT_MainRequest), 0);
    EXPECT_GE(log.First('a', SOCK_ACT_MainReply), 0);
    EXPECT_GE(log.First('b', SOCK_ACT_MainReply), 0);

    // a1 connects to b1 at the address the server knows it by.
    QVNetAddr addrB{}, addrA{};
    ASSERT_EQ(b.stack.Socket().GetSelfAddr(&addrB, 1), 1);
    ASSERT_EQ(a.stack.Socket().GetSelfAddr(&addrA, 1), 1);
    const size_t mark = log.Size();
    int toB = -1;
    a.ns.Run([&] {
        QVNetAddr to = addrB;
        toB = a.stack.Socket().Add(&to, 0, 2, 1);
    });
    ASSERT_GE(toB, 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return a.IsConnected(static_cast<uint32_t>(toB)) && b.Added() == 1; }, kConnectLimit))
        << log.Text(mark);
    const long d = log.First('s', SOCK_ACT_CnntRequestUp, mark);
    const long e = log.First('b', SOCK_ACT_CnntRequestDown, mark);
    const long f = log.First('s', SOCK_ACT_CnntReplyUp, mark);
    const long g = log.First('a', SOCK_ACT_CnntReplyDown, mark);
    const long at = log.First('a', SOCK_ACT_CnntTrying, mark);
    const long bb = log.First('b', SOCK_ACT_CnntRequest, mark);
    const long c = log.First('a', SOCK_ACT_CnntReply, mark);
    SCOPED_TRACE(log.Text(mark));
    EXPECT_GE(d, 0);
    EXPECT_GT(e, d);
    EXPECT_GT(f, e);
    EXPECT_GT(g, f);
    EXPECT_GT(at, e);
    EXPECT_GT(bb, at); // the direct request passed only once b1 had sent to a1
    EXPECT_GT(c, bb);
    QVSockProcPeerView view{};
    const uint32_t peerB = a.stack.Manager().PeerFind(&addrB);
    ASSERT_EQ(a.stack.Manager().PeerView(peerB, &view), 1);
    EXPECT_EQ(view.cur, QV_ADDRTYPE_UDP6);
    EXPECT_TRUE(qvAddrEqual(&view.tunnel, &addrB));
    {
        std::lock_guard<std::mutex> lg(b.lock);
        ASSERT_EQ(b.added.size(), 1u);
        EXPECT_TRUE(qvAddrEqual(&b.added[0], &addrA));
    }

    // 2% loss at a1 both ways while the bulk and the small messages flow.
    ASSERT_EQ(lab.Command("impair", {"a1", "loss=2"}), 0);
    const Bytes bulk = MakeBulk();
    size_t queued = 0;
    uint32_t smallSent = 0;
    const auto deadline = Clock::now() + kTransferLimit;
    auto nextSmall = Clock::now();
    CQVSocket& sa = a.stack.Socket();
    const uint32_t sock = static_cast<uint32_t>(toB);
    while (reader.Bulk() < bulk.size()) {
        ASSERT_LT(Clock::now(), deadline) << "bulk stalled at " << reader.Bulk() << " bytes";
        if (Clock::now() >= nextSmall) {
            uint8_t small[kSmallBytes] = {};
            memcpy(small, &smallSent, 4);
            QVSockMsg m{};
            m.prio = 0;
            m.object = 1;
            m.method = 1;
            m.data = small;
            m.size = sizeof(small);
            const int n = sa.Send(sock, &m, 0);
            ASSERT_GE(n, 0);
            smallSent += n > 0 ? 1 : 0;
            nextSmall += std::chrono::milliseconds(10);
        }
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
    WaitUntil([&] { return reader.Smalls() >= smallSent; }, std::chrono::seconds(30));
    lab.Command("impair", {"a1", "clear"});
    for (Engine* en : {&a, &b, &s})
        en->ns.Run([&] { en->stack.Socket().Clean(); });

    EXPECT_EQ(reader.Bulk(), bulk.size());
    EXPECT_EQ(reader.Finish(), Sha256(bulk));
    EXPECT_GT(smallSent, 10u);
    EXPECT_EQ(reader.Smalls(), smallSent);
    EXPECT_EQ(reader.Faults(), 0u);
}

} // namespace
