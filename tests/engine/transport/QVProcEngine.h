// Test parts for the product's socket stack over real threads and
// sockets: an engine (the stack with a node that takes every new socket), a
// thread that runs an engine's calls (optionally inside a network
// namespace), a log of the control messages the managers saw, and a reader
// that hashes a bulk stream and checks numbered small messages. The lab
// kit (QVStackLabKit.h) builds its engines on a lab host from the same
// parts.
#pragma once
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
#include <string>
#include <thread>
#include <vector>

#include "CQVSocketStack.h"
#include "QVSockStandIn.h"
#include "QVTestWait.h"

namespace qvproc {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSmallBytes = 100;

template <typename F>
bool WaitUntil(F cond, std::chrono::seconds limit)
{
    return qvTestWaitFor(cond, limit, 5);
}

// A thread that runs the tasks given to Run, one at a time, each to its
// end. It first runs `enter` (to enter a network namespace, say: the
// threads an engine starts from it, and their sockets, then live there);
// Ok() tells whether that succeeded.
class TaskThread {
public:
    explicit TaskThread(std::function<bool()> enter)
        : m_thread([this, enter = std::move(enter)] { Loop(enter); })
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_cv.wait(g, [this] { return m_ready; });
    }
    ~TaskThread()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;
    bool Ok() const { return m_ok; }
    void Run(std::function<void()> task)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_task = std::move(task);
        m_cv.notify_all();
        m_cv.wait(g, [this] { return !m_task; });
    }

private:
    void Loop(const std::function<bool()>& enter)
    {
        const bool ok = enter();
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
    std::thread m_thread; // last: starts once the members above exist
};

// A task thread in the network namespace at path ("" the test's own).
class NsThread : public TaskThread {
public:
    explicit NsThread(const std::string& path) : TaskThread([path] { return Enter(path); }) { }

private:
    static bool Enter(const std::string& path)
    {
        if (path.empty())
            return true;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    }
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

// The product's socket stack with a node that takes the new sockets
// peers announce (as the Peer class does for logged-in clients and
// incoming peers). The owner runs the stack's calls on its thread.
struct StackEngine {
    CQVFakeSockNode node; // outlives the stack, whose threads call it
    CQVSocketStack stack;
    Reader* reader = nullptr;
    std::mutex lock;
    std::vector<uint32_t> connected; // sockets whose handshake completed
    std::vector<QVNetAddr> added;    // peers taken from new-socket events, each once
    size_t takes = 0;                // new sockets taken, a peer announced again too

    StackEngine()
    {
        stack.SetNode(&node);
        node.m_hook = [this](const CQVFakeSockNode::Ev& e) { return OnEvent(e); };
    }
    int OnEvent(const CQVFakeSockNode::Ev& e)
    {
        if (e.kind == QV_SOCKEV_NEW) {
            QVNetAddr addr{};
            // A peer announced again while its socket lives (it should not
            // be) is added to that socket; `takes` counts it, so a case
            // that expects one take sees it.
            if (stack.Socket().Add(&addr, e.caller, 9, 1) >= 0) {
                std::lock_guard<std::mutex> g(lock);
                ++takes;
                bool known = false;
                for (const QVNetAddr& x : added)
                    known = known || qvAddrEqual(&x, &addr);
                if (!known)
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
    // The peers taken, each once.
    size_t Added()
    {
        std::lock_guard<std::mutex> g(lock);
        return added.size();
    }
    size_t Takes()
    {
        std::lock_guard<std::mutex> g(lock);
        return takes;
    }
    uint32_t MainType()
    {
        QVSockProcMainView v{};
        stack.Manager().MainView(&v);
        return v.cur;
    }
};

// One engine on a thread in a network namespace.
struct Engine : StackEngine {
    NsThread ns;

    // nsPath: the network namespace to run in ("" the test's own).
    explicit Engine(const std::string& nsPath) : ns(nsPath) { }
};

// Hands the next piece of bulk (16 KiB at most, from *pQueued on) to sock
// at priority 2 as a stream, with the further send flags uFlags; *pQueued
// moves past what it took. Send's answer: < 0 failed, 0 the queue is full.
inline int SendBulkPiece(CQVSocket& sock, uint32_t uSock, const Bytes& bulk, size_t* pQueued,
                         uint32_t uFlags = 0)
{
    QVSockMsg m{};
    m.prio = 2;
    m.object = 1;
    m.method = 2;
    m.data = const_cast<uint8_t*>(bulk.data() + *pQueued);
    m.size = static_cast<uint32_t>(std::min<size_t>(bulk.size() - *pQueued, 16384));
    const int n = sock.Send(uSock, &m, QV_SEND_STREAM | uFlags);
    if (n > 0)
        *pQueued += static_cast<size_t>(n);
    return n;
}

// Sends small message number `seq` (kSmallBytes, the number in its first
// four bytes) at priority 0 with the send flags uFlags: Send's answer.
inline int SendSmall(CQVSocket& sock, uint32_t uSock, uint32_t seq, uint32_t uFlags = 0)
{
    uint8_t small[kSmallBytes] = {};
    memcpy(small, &seq, 4);
    QVSockMsg m{};
    m.prio = 0;
    m.object = 1;
    m.method = 1;
    m.data = small;
    m.size = sizeof(small);
    return sock.Send(uSock, &m, uFlags);
}

// Sends `bulk` at priority 2 as a stream (with the further send flags
// uBulkFlags) and a numbered small message at priority 0 (with the send
// flags uSmallFlags) every 10 ms until the reader has the whole bulk; false
// when `limit` passed first. *pSmall gets the number of small messages sent.
inline bool Transfer(CQVSocket& sock, uint32_t uSock, const Bytes& bulk, Reader& reader,
                     std::chrono::seconds limit, uint32_t* pSmall, uint32_t uBulkFlags = 0,
                     uint32_t uSmallFlags = 0)
{
    size_t queued = 0;
    uint32_t smallSent = 0;
    const auto deadline = Clock::now() + limit;
    auto nextSmall = Clock::now();
    while (reader.Bulk() < bulk.size()) {
        if (Clock::now() > deadline)
            return false;
        if (Clock::now() >= nextSmall) {
            const int n = SendSmall(sock, uSock, smallSent, uSmallFlags);
            if (n < 0)
                return false;
            smallSent += n > 0 ? 1 : 0;
            nextSmall += std::chrono::milliseconds(10);
        }
        if (queued < bulk.size()) {
            const int n = SendBulkPiece(sock, uSock, bulk, &queued, uBulkFlags);
            if (n < 0)
                return false;
            if (n > 0)
                continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    WaitUntil([&] { return reader.Smalls() >= smallSent; }, std::chrono::seconds(30));
    *pSmall = smallSent;
    return true;
}

inline Digest Sha256(const Bytes& b)
{
    Digest d{};
    EXPECT_EQ(mbedtls_sha256_ret(b.data(), b.size(), d.data(), 0), 0);
    return d;
}

} // namespace qvproc
