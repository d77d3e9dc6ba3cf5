// A raw client of the login server for the tests: the product's socket
// stack on loopback under a recording node (no Peer class), which dials the
// server and sends and reads the Peer class's messages byte by byte.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQVSocketStack.h"
#include "QVSockStandIn.h"
#include "QVTestPorts.h"
#include "qvLoginWire.h"
#include "qvResolve.h"
#include "qvUtil.h"

namespace qvlogin {

using Clock = std::chrono::steady_clock;

inline void Put32(QVBytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline uint32_t Get32(const QVBytes& b, size_t at)
{
    return b.size() < at + 4
        ? 0
        : uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

inline void Str(QVBytes& b, const std::string& text)
{
    uint8_t field[700];
    const uint32_t n = qvStrPack(field, sizeof(field), text.c_str());
    b.insert(b.end(), field, field + n);
}

// The strings from offset `at` on.
inline std::vector<std::string> Strings(const QVBytes& b, size_t at)
{
    std::vector<std::string> out;
    while (at < b.size()) {
        uint32_t used = 0, len = 0;
        const char* t = qvStrUnpack(&b[at], static_cast<uint32_t>(b.size() - at), &used, &len);
        if (!t)
            break;
        out.emplace_back(t);
        at += used;
    }
    return out;
}

class RawClient {
public:
    struct Msg {
        uint32_t method, secondId, object, param;
        QVBytes data;
    };
    static constexpr uint32_t kSvrObject = 0x00070001; // our peer object for the server

    RawClient()
    {
        m_stack.SetNode(&m_node);
        m_node.m_hook = [this](const CQVFakeSockNode::Ev& e) { return OnEvent(e); };
    }
    ~RawClient() { m_stack.Socket().Clean(); }

    // Starts on the local address (loopback by default) and dials the
    // server. false on failure.
    bool Start(const std::string& name, const QVNetAddr& server, const char* local = "127.0.0.1:0")
    {
        QVNetAddr loop{};
        if (qvDomainToAddr(local, 0, &loop, nullptr, 0, 1) != 1)
            return false;
        m_stack.Socket().SetLocalAddr(&loop);
        if (m_stack.Socket().Initialize(nullptr) != 1)
            return false;
        m_stack.Socket().SetSockName(name.c_str());
        m_stack.Socket().SetMainAddr(&server, 0);
        QVNetAddr to = server;
        m_sock = m_stack.Socket().Add(&to, 0, 1, 1);
        return m_sock >= 0;
    }
    bool Send(uint32_t method, uint32_t object, const QVBytes& data, uint32_t param = 0,
              uint32_t secondId = 0)
    {
        QVBytes copy = data;
        QVSockMsg m{};
        m.prio = 0;
        m.object = object;
        m.method = static_cast<uint16_t>(method);
        m.secondId = static_cast<uint16_t>(secondId);
        m.param = param;
        m.data = copy.data();
        m.size = static_cast<uint32_t>(copy.size());
        return m_sock >= 0 && m_stack.Socket().Send(static_cast<uint32_t>(m_sock), &m, 0) > 0;
    }
    // Message 1 for the server's own peer object, as a client's node sends it.
    bool ReportServer(const std::string& serverName)
    {
        QVBytes b(32, 0);
        Put32(b, 0, kSvrObject);
        Put32(b, 4, 1234);
        Put32(b, 12, 0x5E55);
        Str(b, serverName);
        Str(b, "");
        return Send(1, 0, b);
    }
    // Reports the server, waits for its answer (message 2) and returns the
    // handle of the server's self peer object there (0 on time-out).
    uint32_t SyncServer(const std::string& serverName, std::chrono::seconds limit)
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            ReportServer(serverName);
            Msg m;
            if (Wait(2, std::chrono::seconds(1), &m) && Get32(m.data, 0))
                return Get32(m.data, 0);
        }
        return 0;
    }
    static QVBytes LoginBytes(const std::string& user, const std::string& pass)
    {
        QVBytes b(32, 0);
        Put32(b, 0, 0x00080001);
        Put32(b, 4, kSvrObject);
        b[11] = 4;
        Put32(b, 12, 0x5E55);
        Str(b, user);
        Str(b, pass);
        Str(b, "");
        Str(b, user + "-pc");
        return b;
    }
    // Waits for the next message of a method (others stay queued).
    bool Wait(uint32_t method, std::chrono::milliseconds limit, Msg* out)
    {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, limit, [&] {
            for (auto it = m_msgs.begin(); it != m_msgs.end(); ++it)
                if (it->method == method) {
                    *out = *it;
                    m_msgs.erase(it);
                    return true;
                }
            return false;
        });
    }
    size_t CountOf(uint32_t method)
    {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (const Msg& m : m_msgs)
            n += m.method == method;
        return n;
    }
    void Close() { m_stack.Socket().Clean(); }

private:
    int OnEvent(const CQVFakeSockNode::Ev& e)
    {
        if (e.kind != QV_SOCKEV_RECEIVED)
            return 1;
        for (;;) {
            QVSockMsg r{};
            r.prio = e.prio;
            r.method = 0xFFFF;
            r.data = m_buf.data();
            r.size = static_cast<uint32_t>(m_buf.size());
            const int n = m_stack.Socket().Receive(e.sock, &r);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> g(m_lock);
            m_msgs.push_back({r.method, r.secondId, r.object, r.param,
                              QVBytes(m_buf.begin(), m_buf.begin() + n)});
            m_cv.notify_all();
        }
        return 1;
    }

    CQVFakeSockNode m_node;
    CQVSocketStack m_stack;
    int m_sock = -1;
    QVBytes m_buf = QVBytes(65536);
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Msg> m_msgs;
};

} // namespace qvlogin
