// Fixtures of the TCP driver tests, all on 127.0.0.1:
// - QVRelayThread: the project's relay server on its own thread.
// - QVScripted: a listening socket the test answers by hand (a relay or a
//   proxy that says exactly what the test wants), with frame helpers.
// - QVTcpRig: a TCP driver behind the hand-run fake manager.
// - QVDatagramCheck: judges numbered datagrams of a transfer as they arrive.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "CQVProxyServer.h"
#include "CQVRelayServer.h"
#include "CQVSocketTCP.h"
#include "QVFakeSockProc.h"
#include "qvOsSocket.h"
#include "qvResolve.h"
#include "qvSockRelayFrame.h"

inline QVNetAddr qvLoop4(uint16_t port)
{
    QVNetAddr a{};
    a.ip[12] = 127;
    a.ip[15] = 1;
    a.port = port;
    return a;
}

class QVRelayThread {
public:
    explicit QVRelayThread(uint16_t port = 0, bool bIPv6 = false) { Start(port, bIPv6); }
    ~QVRelayThread() { Stop(); }
    bool Start(uint16_t port, bool bIPv6)
    {
        QVRelayConfig cfg;
        cfg.listen.push_back(qvLoop4(port));
        cfg.logLevel = 0;
        if (bIPv6)
            cfg.udpBind6.ip[15] = 1; // ::1 for the kind-1 sockets
        m_server.SetLog([](void*, int, const char*) {}, nullptr);
        if (!m_server.Open(cfg))
            return false;
        m_server.ListenAddr(0, &m_addr);
        m_thread = std::thread([this] { m_server.Run(); });
        return true;
    }
    void Stop()
    {
        m_server.Stop();
        if (m_thread.joinable())
            m_thread.join();
        m_server.Close();
    }
    const QVNetAddr& Addr() const { return m_addr; }
    CQVRelayServer& Server() { return m_server; }

private:
    CQVRelayServer m_server;
    QVNetAddr m_addr{};
    std::thread m_thread;
};

class QVProxyThread {
public:
    QVProxyThread(const char* user, const char* pass)
    {
        QVProxyConfig cfg;
        cfg.listen = qvLoop4(0);
        cfg.user = user;
        cfg.pass = pass;
        cfg.logLevel = 0;
        if (m_server.Open(cfg))
            m_thread = std::thread([this] { m_server.Run(); });
    }
    ~QVProxyThread()
    {
        m_server.Stop();
        if (m_thread.joinable())
            m_thread.join();
        m_server.Close();
    }
    QVNetAddr Addr() const { return m_server.ListenAddr(); }
    CQVProxyServer& Server() { return m_server; }

private:
    CQVProxyServer m_server;
    std::thread m_thread;
};

class QVScripted {
public:
    explicit QVScripted(int iBacklog = 8)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listen = qvOsSocketTcpBind(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), iBacklog);
        socklen_t len = sizeof(sa);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_addr = qvLoop4(ntohs(sa.sin_port));
    }
    ~QVScripted()
    {
        for (int fd : m_conns)
            qvOsSocketClose(fd);
        qvOsSocketClose(m_listen);
    }
    const QVNetAddr& Addr() const { return m_addr; }

    // Accepts one connection while the rig pumps; -1 after iMaxMs.
    int Accept(QVFakeSockProc& proc, int iMaxMs = 5000)
    {
        int fd = -1;
        proc.PumpUntil(
            [&] {
                pollfd p{m_listen, POLLIN, 0};
                if (qvOsPoll(&p, 1, 0) > 0)
                    fd = accept(m_listen, nullptr, nullptr);
                return fd >= 0;
            },
            iMaxMs);
        if (fd >= 0)
            m_conns.push_back(fd);
        return fd;
    }
    // Reads what arrived on fd until it holds n bytes (pumping meanwhile).
    static std::string Read(QVFakeSockProc& proc, int fd, size_t n, int iMaxMs = 5000)
    {
        std::string s;
        proc.PumpUntil(
            [&] {
                char buf[4096];
                pollfd p{fd, POLLIN, 0};
                while (s.size() < n && qvOsPoll(&p, 1, 0) > 0) {
                    const ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - s.size()), 0);
                    if (r <= 0)
                        return true;
                    s.append(buf, static_cast<size_t>(r));
                }
                return s.size() >= n;
            },
            iMaxMs);
        return s;
    }
    // Reads an HTTP head (up to its empty line) byte by byte.
    static std::string ReadHead(QVFakeSockProc& proc, int fd, int iMaxMs = 5000)
    {
        std::string s;
        proc.PumpUntil(
            [&] {
                char c;
                pollfd p{fd, POLLIN, 0};
                while (qvOsPoll(&p, 1, 0) > 0 && recv(fd, &c, 1, 0) == 1) {
                    s += c;
                    if (s.size() >= 4 && s.compare(s.size() - 4, 4, "\r\n\r\n") == 0)
                        return true;
                }
                return false;
            },
            iMaxMs);
        return s;
    }
    // Reads one frame; false after iMaxMs.
    static bool ReadFrame(QVFakeSockProc& proc, int fd, QVRelayHead* pHead,
                          std::string* pPayload = nullptr, int iMaxMs = 5000)
    {
        const std::string h = Read(proc, fd, QV_RELAY_HEAD_SIZE, iMaxMs);
        if (h.size() < QV_RELAY_HEAD_SIZE ||
            qvRelayFrameRead(reinterpret_cast<const uint8_t*>(h.data()), QV_RELAY_HEAD_SIZE,
                             pHead) == QV_RELAY_READ_BAD)
            return false;
        const std::string p = Read(proc, fd, pHead->length, iMaxMs);
        if (pPayload != nullptr)
            *pPayload = p;
        return p.size() == pHead->length;
    }
    // Every whole frame type that is already there, without waiting.
    static std::vector<uint8_t> DrainTypes(int fd)
    {
        std::vector<uint8_t> types;
        std::string s;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (qvOsPoll(&p, 1, 20) > 0) {
            const ssize_t r = recv(fd, buf, sizeof(buf), 0);
            if (r <= 0)
                break;
            s.append(buf, static_cast<size_t>(r));
        }
        size_t pos = 0;
        QVRelayHead head;
        while (qvRelayFrameRead(reinterpret_cast<const uint8_t*>(s.data()) + pos,
                                static_cast<uint32_t>(s.size() - pos),
                                &head) == QV_RELAY_READ_FRAME) {
            types.push_back(head.type);
            pos += QV_RELAY_HEAD_SIZE + head.length;
        }
        return types;
    }
    static std::string Frame(uint8_t type, const QVNetAddr* pAddr, const std::string& payload = "",
                             uint16_t lengthField = 0xFFFF)
    {
        std::string s(QV_RELAY_HEAD_SIZE + payload.size(), '\0');
        qvRelayHeadWrite(reinterpret_cast<uint8_t*>(&s[0]), type, 0, pAddr,
                         lengthField != 0xFFFF ? lengthField
                                               : static_cast<uint16_t>(payload.size()));
        memcpy(&s[QV_RELAY_HEAD_SIZE], payload.data(), payload.size());
        return s;
    }
    static void Write(int fd, const std::string& s)
    {
        ASSERT_EQ(qvOsSocketSend(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    }

private:
    int m_listen = -1;
    QVNetAddr m_addr{};
    std::vector<int> m_conns;
};

// A TCP driver behind the fake manager; its socket-buffer hint 0 gives the
// smallest buffers the system allows.
struct QVTcpRig {
    explicit QVTcpRig(uint32_t uHint = 0)
    {
        for (uint32_t t : {1u, 2u, 4u, 5u})
            proc.SetDriver(t, &drv);
        const uint32_t params[QV_DRIV_PARAM_COUNT] = {0, 16, uHint, 0};
        EXPECT_EQ(drv.Initialize(0, &proc, params), 1);
    }
    ~QVTcpRig() { drv.Clean(); }
    // The last event of a kind for an address type, or null.
    bool Last(const std::string& what, uint32_t type, QVFakeSockProc::Event* pOut)
    {
        bool found = false;
        for (const auto& e : proc.Events()) {
            if (e.what == what && e.type == type) {
                *pOut = e;
                found = true;
            }
        }
        return found;
    }
    size_t Count(const std::string& what, uint32_t type)
    {
        size_t n = 0;
        for (const auto& e : proc.Events())
            n += e.what == what && e.type == type ? 1 : 0;
        return n;
    }
    bool WaitFor(const std::string& what, uint32_t type, size_t n = 1, int iMaxMs = 5000)
    {
        return proc.PumpUntil([&] { return Count(what, type) >= n; }, iMaxMs);
    }

    QVFakeSockProc proc;
    CQVSocketTCP drv;
};

// Judges the numbered datagrams of a transfer as they arrive: each one from
// the sender's tunnel address must be whole (its size, and the bytes its
// number gives: pattern(n, k) at offset k from 4 on; the number is the
// first 4 bytes) and the next one. The first fault is kept in words (which
// datagram, expected and got, its size and source), so a failure tells
// which way the data went wrong: torn, corrupted, repeated, out of order or
// lost.
//
// Datagrams from any other source are counted and left out: a tunnel
// address is a UDP port of the relay's host that anyone may send to, and
// the relay passes on what arrives there with its source (the tests of
// other processes on the same host send to loopback ports they do not
// hold, and such a port may be a tunnel's at that moment).
struct QVDatagramCheck {
    std::string label; // says which transfer, e.g. the relay type
    QVNetAddr from{};
    uint32_t size = 0;
    uint8_t (*pattern)(uint32_t n, uint32_t k) = nullptr;
    uint32_t expect = 0; // the next number wanted
    uint32_t strays = 0; // datagrams from other sources
    std::string fault;   // empty while every datagram was right

    bool Intact() const { return fault.empty(); }
    void Take(const QVFakeSockProc::Event& e)
    {
        if (!qvAddrEqual(&e.addr, &from)) {
            ++strays;
            return;
        }
        uint32_t n = 0;
        if (e.bytes.size() >= sizeof(n))
            memcpy(&n, e.bytes.data(), sizeof(n));
        const char* what = nullptr;
        if (e.bytes.size() != size) {
            what = "wrong size";
        } else {
            for (uint32_t k = sizeof(n); k < size && what == nullptr; ++k)
                if (e.bytes[k] != pattern(n, k))
                    what = "wrong bytes";
            if (what == nullptr && n < expect)
                what = "repeated or out of order";
            else if (what == nullptr && n > expect)
                what = "datagrams missing before it";
        }
        if (what != nullptr && fault.empty()) {
            char src[64] = "";
            qvAddrToText(&e.addr, src, sizeof(src));
            fault = label + ": datagram #" + std::to_string(n) + " (expected #" +
                std::to_string(expect) + ") of " + std::to_string(e.bytes.size()) + " bytes from " +
                src + ": " + what;
        }
        // A datagram of another size says nothing about the order.
        if (e.bytes.size() == size)
            expect = n + 1;
    }
};
