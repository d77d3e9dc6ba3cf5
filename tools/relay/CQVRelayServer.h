// The project's relay server: engines whose UDP does not get through reach
// it over TCP and exchange their datagrams with other engines through it.
//
// Each listener takes both forms of tunnel on the same port; the first byte
// a client sends tells them apart:
// - TCP form: the connection carries relay frames (qvSockRelayFrame.h) in
//   both directions from the first byte.
// - HTTP form: a GET whose answer body carries the frames to the client and
//   a POST whose body carries the client's frames. The GET answer hands out
//   a cookie in "qvRelay-Cookie:<tunnel>/<secret>"; the POST repeats it and
//   is joined to that tunnel. A POST with an unknown cookie is refused.
//
// Per tunnel the server opens one UDP socket for each address kind the
// client asks for (frame 4: IPv4, frame 6: IPv6) and answers with the
// socket's address (frame 5, frame 7). Frames 0 and 2 leave as datagrams
// from that socket; datagrams arriving there come back as frames 1 and 3
// with their source. Push control (frame 8, flag 1) is answered with a push
// notice (frame 9). A malformed frame (length above 2048, a type the client
// may not send, a data frame whose destination is of the other family or has
// port 0) closes the tunnel.
//
// Address reported for a kind: the configured public address, else the UDP
// bind address when it is not the wildcard, else the local address of the
// tunnel's connection when it has that family; without one the request is
// not answered (logged).
//
// Whom it serves: anyone who connects (there is no login), so it guards
// where datagrams go and how much one source holds:
// - A datagram goes to another tunnel of this relay, or to a destination
//   that CQVRelayDest allows (no loopback, unspecified, link-local,
//   multicast or broadcast address, no address of the relay's own host
//   but the services configured there; a private one only inside a
//   configured range). A refused datagram is
//   dropped and logged; the tunnel stays.
// - One source address (IPv6: its /64) holds at most perAddress tunnels
//   and twice as many connections, one IPv6 allocation (its /48) at most
//   perAllocation tunnels and twice as many connections; more are closed at
//   once (an HTTP GET is answered 503).
// - A tunnel that carries nothing (no frame from the client, no datagram
//   to it) for idleSeconds is closed.
// - Out of descriptors, accepting pauses (until a descriptor is freed, one
//   second at most) instead of spinning; such conditions are logged at most
//   once per ten seconds with a count.
//
// Threads: Open, Close, Run and RunOnce on one thread (the server's); Stop,
// TunnelCount and ListenAddr on any thread. The server holds no lock: all
// state belongs to the server's thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "CQVLogGate.h"
#include "CQVRelayDest.h"
#include "CQVRelaySources.h"
#include "QVNetAddr.h"
#include "qvRelaySource.h"
#include "qvServerKit.h"

class CQVRelayConn;
class CQVRelayTunnel;

struct QVRelayConfig {
    std::vector<QVNetAddr> listen; // TCP listeners (both forms)
    QVNetAddr udpBind4{};          // IPv4 address of the tunnels' UDP sockets (zero: any)
    QVNetAddr udpBind6{};          // the same for IPv6
    QVNetAddr public4{};           // reported IPv4 address (zero: see above)
    QVNetAddr public6{};
    uint32_t maxTunnels = 1024;
    uint32_t queueLimit = 1u << 20;  // bytes queued towards one client at most
    uint32_t headSeconds = 30;       // a connection must finish its first head (or pair) by then
    uint32_t perAddress = 64;        // tunnels one source address (IPv6: its /64) holds at most
    uint32_t perAllocation = 0;      // the same for an IPv6 /48 (0: kAllocationShare x perAddress)
    uint32_t idleSeconds = 600;      // a tunnel that carries nothing this long is closed
    std::vector<QVRelayRange> allow; // private ranges served
    std::vector<QVNetAddr> allowOwn; // UDP services of this host served (address and port)
    int logLevel = 1;                // 0 errors, 1 tunnels, 2 detail
};

// Log sink: one line without its line end. Null: stderr with a time stamp.
using QVRelayLogFn = void (*)(void* context, int level, const char* text);

class CQVRelayServer {
public:
    // A client's HTTP head may not grow beyond this.
    static constexpr uint32_t kHeadMax = 4096;
    // Datagrams and bytes read from one socket in one round at most, so
    // one busy tunnel does not starve the others.
    static constexpr uint32_t kRoundDatagrams = 64;
    static constexpr uint32_t kRoundBytes = 65536;
    // Connections taken from one listener's queue in one round at most.
    static constexpr uint32_t kAcceptRound = 256;
    // Queue length of a listener.
    static constexpr int kBacklog = 1024;
    // How long accepting pauses when the process is out of descriptors
    // (it resumes as soon as one is freed).
    static constexpr uint32_t kAcceptPauseMs = 1000;
    // Conditions that may recur at any rate are logged once per this.
    static constexpr uint32_t kNoticeMs = 10000;
    // An IPv6 /48 holds this many source addresses' shares by default.
    static constexpr uint32_t kAllocationShare = 4;

    CQVRelayServer();
    ~CQVRelayServer();
    CQVRelayServer(const CQVRelayServer&) = delete;
    CQVRelayServer& operator=(const CQVRelayServer&) = delete;

    void SetLog(QVRelayLogFn fn, void* context);

    // Opens the listeners and the stop event. 1, or 0 (logged, closed).
    int Open(const QVRelayConfig& config);
    // Closes every tunnel, connection and listener.
    void Close();
    // Serves until Stop. 1 after a Stop, 0 on a poll failure.
    int Run();
    // One round: waits up to timeoutMs for events and handles them. 1, or
    // 0 when Stop was called or poll failed.
    int RunOnce(int timeoutMs);
    // Makes Run return (any thread, also a signal handler).
    void Stop();

    // The bound address of listener i (port 0 in the configuration gets
    // the system's choice). 1 or 0.
    int ListenAddr(uint32_t i, QVNetAddr* addr) const;
    uint32_t TunnelCount() const { return m_uTunnels.load(); }

    // ---- Used by the tunnels ----
    void Log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    const QVRelayConfig& Config() const { return m_config; }
    // Null when a datagram may go to dest (kind 0 IPv4, 1 IPv6), else the
    // refused kind (CQVRelayDest).
    const char* Refusal(const QVNetAddr& dest, uint32_t kind) const;
    // A tunnel's UDP socket of a kind was bound to port, or is closed.
    void UdpOpened(uint32_t kind, uint16_t port, uint32_t tunnel);
    void UdpClosed(uint32_t kind, uint16_t port);
    // A socket could not be made (out of descriptors, or another error
    // that may recur at any rate): logged at most once per interval.
    void Shortage(const char* what, int error);

private:
    struct Listener {
        int fd;
        QVNetAddr addr;
    };
    // What one poll slot stands for.
    struct Slot {
        int kind; // kSlot*
        int fd;
        uint32_t tunnel;
        uint32_t kindIndex; // UDP slots: 0 IPv4, 1 IPv6
    };
    enum : int {
        kSlotStop,
        kSlotWatch, // the host's addresses changed
        kSlotListen,
        kSlotConn,
        kSlotUdp,
    };
    void Accept(int fdListen);
    bool Admit(const QVNetAddr& peer);
    const char* TunnelRoom(const CQVRelayConn* conn) const;
    int PollTimeout(int timeoutMs) const;
    void ConnReadable(CQVRelayConn* conn);
    void ConnWritable(CQVRelayConn* conn);
    void Sniff(CQVRelayConn* conn);
    void HttpHead(CQVRelayConn* conn);
    void HttpGet(CQVRelayConn* conn, uint32_t head);
    void HttpPost(CQVRelayConn* conn, const char* cookie, uint32_t head);
    void Reject(CQVRelayConn* conn, const char* answer, const char* why);
    CQVRelayTunnel* NewTunnel(CQVRelayConn* down, const char* form);
    CQVRelayTunnel* TunnelOf(uint32_t id);
    void CloseTunnel(CQVRelayTunnel* tunnel, const char* why);
    void ExpireHeads(uint32_t now);
    void ExpireIdle(uint32_t now);
    void Sweep();

    QVRelayConfig m_config;
    QVRelayLogFn m_logFn = nullptr;
    void* m_pLogContext = nullptr;
    std::vector<Listener> m_listen;
    CQVStopSignal m_stop;
    std::map<int, std::unique_ptr<CQVRelayConn>> m_conns;          // by socket
    std::map<uint32_t, std::unique_ptr<CQVRelayTunnel>> m_tunnels; // by id
    uint32_t m_uNextId = 1;
    std::atomic<uint32_t> m_uTunnels{0};
    CQVRelayDest m_dest;
    CQVRelaySources m_sources;
    std::map<uint16_t, uint32_t> m_udpPorts[2]; // UDP port of a kind -> tunnel id
    bool m_bAcceptPaused = false;
    uint32_t m_uAcceptResumeMs = 0;
    uint32_t m_uLastSecond = 0; // last second the per-second work ran
    CQVLogGate m_shortageGate{kNoticeMs};
    CQVLogGate m_limitGate{kNoticeMs};
};
