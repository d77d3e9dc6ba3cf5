// A minimal HTTP proxy for the lab and the tests: CONNECT only, optionally
// asking for Basic credentials, then bytes both ways until either side
// closes. Enough to put the engine's relay tunnels behind a proxy; not a
// proxy for users (no plain requests, no caching, no access lists beyond
// the optional credentials).
//
// The password is compared and never logged; a refused request is logged
// with the user name only.
//
// Threads: Open, Close, Run, RunOnce on one thread; Stop and the counters
// on any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QVNetAddr.h"

struct QVProxyConfig {
    QVNetAddr listen{};
    std::string user; // empty: no credentials asked
    std::string pass;
    int logLevel = 1; // 0 failures, 1 requests
};

class CQVProxyServer {
public:
    CQVProxyServer();
    ~CQVProxyServer();
    CQVProxyServer(const CQVProxyServer&) = delete;
    CQVProxyServer& operator=(const CQVProxyServer&) = delete;

    // Log sink (null: stderr).
    void SetLog(void (*fn)(void* pContext, const char* pText), void* pContext);
    int Open(const QVProxyConfig& config);
    void Close();
    int Run();
    int RunOnce(int iTimeoutMs);
    void Stop();
    QVNetAddr ListenAddr() const { return m_addr; }
    // CONNECT requests answered 200 and 407 so far.
    uint32_t Granted() const { return m_uGranted.load(); }
    uint32_t Refused() const { return m_uRefused.load(); }

private:
    struct Side;
    struct Link;
    void Log(const char* pFormat, ...) __attribute__((format(printf, 2, 3)));
    void Accept();
    void Head(Link* pLink);
    void Pass(Link* pLink, int iFrom);
    bool Authorized(const char* pHead, uint32_t uLen) const;

    QVProxyConfig m_config;
    void (*m_logFn)(void*, const char*) = nullptr;
    void* m_pLogContext = nullptr;
    int m_hListen = -1;
    int m_hStop = -1;
    QVNetAddr m_addr{};
    std::atomic<bool> m_bStop{false};
    std::vector<std::unique_ptr<Link>> m_links;
    std::atomic<uint32_t> m_uGranted{0};
    std::atomic<uint32_t> m_uRefused{0};
};
