// A minimal HTTP proxy for the lab and the tests: CONNECT only, optionally
// asking for Basic credentials, then bytes both ways until either side
// closes. Enough to put the engine's relay tunnels behind a proxy; not a
// proxy for users (no plain requests, no caching, no access lists beyond
// the optional credentials).
//
// The password is compared and never logged; a refused request is logged
// with the user name only.
//
// Limits: a client must finish its CONNECT head within headSeconds; one
// source address (IPv6: its /64) gets kGuessLimit wrong credentials per
// kGuessWindowMs checked, after which its requests are answered 429
// unchecked until the window is over; out of descriptors, accepting pauses
// until a descriptor is freed (a second at most). Conditions that recur at
// any rate are logged at most once per ten seconds with a count.
//
// Threads: Open, Close, Run, RunOnce on one thread; Stop and the counters
// on any thread.
#pragma once
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CQVLogGate.h"
#include "QVNetAddr.h"
#include "qvRelaySource.h"
#include "qvServerKit.h"

struct QVProxyConfig {
    QVNetAddr listen{};
    std::string user; // empty: no credentials asked
    std::string pass;
    uint32_t headSeconds = 10; // a client must finish its request head by then
    int logLevel = 1;          // 0 failures, 1 requests
};

class CQVProxyServer {
public:
    // Wrong credentials checked per source address and window.
    static constexpr uint32_t kGuessLimit = 5;
    static constexpr uint32_t kGuessWindowMs = 60000;
    // Source addresses whose guesses are remembered at most.
    static constexpr size_t kGuessSources = 65536;
    static constexpr uint32_t kAcceptRound = 256;
    static constexpr uint32_t kAcceptPauseMs = 1000;
    static constexpr uint32_t kNoticeMs = 10000;

    CQVProxyServer();
    ~CQVProxyServer();
    CQVProxyServer(const CQVProxyServer&) = delete;
    CQVProxyServer& operator=(const CQVProxyServer&) = delete;

    // Log sink (null: stderr).
    void SetLog(void (*fn)(void* context, const char* text), void* context);
    int Open(const QVProxyConfig& config);
    void Close();
    int Run();
    int RunOnce(int timeoutMs);
    void Stop();
    QVNetAddr ListenAddr() const { return m_addr; }
    // CONNECT requests answered 200 and 407 so far.
    uint32_t Granted() const { return m_uGranted.load(); }
    uint32_t Refused() const { return m_uRefused.load(); }

private:
    struct Side;
    struct Link;
    // Wrong credentials of one source within the current window.
    struct Guesses {
        uint32_t count = 0;
        uint32_t sinceMs = 0;
    };

    void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Accept();
    void Head(Link* link);
    void Answer(Link* link, const char* answer);
    void Pass(Link* link, int iFrom);
    bool Authorized(const char* head, uint32_t len) const;
    bool Throttled(const QVNetAddr& peer, uint32_t nowMs);
    void Guessed(const QVNetAddr& peer, uint32_t nowMs);
    // Drops the windows that are over; true when there is room again.
    bool Forget(uint32_t nowMs);
    void ExpireHeads(uint32_t nowMs);
    int PollSet(std::vector<pollfd>* fds, std::vector<std::pair<Link*, int>>* who, int timeoutMs);
    void Connected(Link* link);
    void Serve(Link* link, int side, short sEvents);
    void Reap();

    QVProxyConfig m_config;
    void (*m_logFn)(void*, const char*) = nullptr;
    void* m_pLogContext = nullptr;
    int m_hListen = -1;
    QVNetAddr m_addr{};
    CQVStopSignal m_stop;
    std::vector<std::unique_ptr<Link>> m_links;
    std::atomic<uint32_t> m_uGranted{0};
    std::atomic<uint32_t> m_uRefused{0};
    std::map<QVSourceKey, Guesses> m_guesses;
    uint32_t m_uForgotMs = 0; // when Forget last walked m_guesses
    bool m_bAcceptPaused = false;
    uint32_t m_uAcceptResumeMs = 0;
    CQVLogGate m_shortageGate{kNoticeMs};
    CQVLogGate m_throttleGate{kNoticeMs};
    CQVLogGate m_headGate{kNoticeMs};
};
