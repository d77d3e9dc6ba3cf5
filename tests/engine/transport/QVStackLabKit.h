// Two or more engines' socket stacks in a network lab, each on a thread
// that entered its host's network namespace (the threads the stack starts
// inherit it, so its sockets live there): the host thread, a reader that
// hashes the bulk it receives at priority 2, and the engine wrapper that
// takes the sockets its peers open.
#pragma once
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <algorithm>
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

namespace stacklab {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;
using Clock = std::chrono::steady_clock;

template <typename F>
inline bool WaitUntil(F cond, std::chrono::seconds limit)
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

inline Digest Sha256(const Bytes& b)
{
    Digest d{};
    EXPECT_EQ(mbedtls_sha256_ret(b.data(), b.size(), d.data(), 0), 0);
    return d;
}

// n bytes of a fixed pseudo-random pattern, different for each seed.
inline Bytes MakeBulk(size_t n, uint32_t uSeed)
{
    Bytes bulk(n);
    std::mt19937 rng(uSeed);
    for (uint8_t& b : bulk)
        b = static_cast<uint8_t>(rng());
    return bulk;
}

// Streams bulk from sock at priority 2, as fast as the socket takes it,
// until reader has all of it (counting from what it held at the start);
// fails the test when the transfer stalls past limit.
inline void SendBulk(CQVSocket& sa, uint32_t sock, const Bytes& bulk, Reader& reader,
                     std::chrono::seconds limit)
{
    size_t queued = 0;
    const size_t base = reader.Bulk();
    const auto deadline = Clock::now() + limit;
    while (reader.Bulk() - base < bulk.size()) {
        ASSERT_LT(Clock::now(), deadline) << "bulk stalled at " << reader.Bulk() - base << " bytes";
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
}

} // namespace stacklab
