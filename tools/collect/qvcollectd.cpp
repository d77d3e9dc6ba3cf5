// qvcollectd: a small collection server for the engine's NAT data-collect
// client (CQVDataCollectClt). It takes upload sessions on eight UDP ports,
// acknowledges the slices it holds with the 32-bit slice mask, checks each
// slice's checksum (the port index is the socket's), writes every complete
// record as one line, and answers it with an empty answer so the client's
// session finishes.
//
//   qvcollectd --bind IP [--base PORT] [--out FILE] [--duration S]
//              [--per-source N] [--no-answer]
//
// Ports base .. base + 7 (base 6736). A record line:
//   record action=A from=IP:PORT id=ID size=N data=HEX
// Sessions are keyed by sender and id, at most 1024 are kept, each for at most
// 60 seconds; a record has at most 16 slices. One source address keeps at
// most --per-source sessions (default 128): its next one replaces its oldest
// unfinished one. When the table is full, a new session replaces the oldest
// unfinished session of the source that holds the most, so a source that
// floods the table only ever pushes out its own sessions. A source address
// is never sent more bytes than it sent: every acknowledgement and answer
// is paid from the bytes of its own datagrams (at most kCreditMax banked),
// so a forged source address cannot turn the server on a victim. A record
// of the engine's (at least 48 bytes) pays its acknowledgement and its
// first answer; a repeated answer is paid by what the source sent besides,
// such as its acknowledgements of earlier answers. The program exits after
// --duration seconds (default 300, at most 3600) or on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "CQVDataCollectClt.h"

namespace {

constexpr uint32_t kPorts = 8;
constexpr uint32_t kHeader = CQVDataCollectClt::kHeader;
constexpr uint32_t kSlice = CQVDataCollectClt::kSlice;
constexpr uint32_t kMaxSlices = 16;
constexpr size_t kMaxSessions = 1024;
constexpr uint32_t kPerSource = 128;
constexpr int64_t kSessionMs = 60000;
constexpr int kAnswerTries = 3;
constexpr uint32_t kCreditMax = 16384; // bytes a source may bank for our answers

volatile sig_atomic_t g_stop = 0;
void OnSignal(int)
{
    g_stop = 1;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

struct Key {
    uint32_t ip;
    uint16_t port;
    uint32_t id;
    auto operator<=>(const Key&) const = default;
};

struct Session {
    uint8_t action = 0;
    uint32_t slices = 1; // a record of 0 slices travels as one empty slice
    uint32_t mask = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;
    bool done = false;
    int answers = 0; // empty answers sent while no acknowledgement came
    int64_t lastAnswer = 0;
    int64_t start = 0;
    int sock = 0; // index of the socket it came on
};

// What one source address holds: its sessions, and the bytes it sent that
// have not paid for a datagram back yet.
struct Source {
    uint32_t sessions = 0;
    uint32_t credit = 0;
};

struct Server {
    using Sessions = std::map<Key, Session>; // a source's sessions lie together
    int fds[kPorts] = {};
    Sessions sessions;
    std::map<uint32_t, Source> sources; // by address, while it holds sessions
    uint32_t maxPerSource = kPerSource;
    FILE* out = stdout;
    bool answer = true;
    long records = 0;
    long evicted = 0;
    long withheld = 0; // datagrams not sent for want of credit

    Sessions::iterator Forget(Sessions::iterator it)
    {
        auto c = sources.find(it->first.ip);
        if (c != sources.end() && --c->second.sessions == 0)
            sources.erase(c);
        return sessions.erase(it);
    }

    void Credit(uint32_t uIp, uint32_t n)
    {
        auto c = sources.find(uIp);
        if (c != sources.end())
            c->second.credit = std::min(kCreditMax, c->second.credit + n);
    }
    // Takes n bytes of the source's credit: false (and nothing taken) when
    // it has not sent that much.
    bool Pay(uint32_t uIp, uint32_t n)
    {
        auto c = sources.find(uIp);
        if (c == sources.end() || c->second.credit < n) {
            ++withheld;
            return false;
        }
        c->second.credit -= n;
        return true;
    }

    // Drops the oldest unfinished session of a source (its oldest finished
    // one when all are finished).
    void EvictOldestOf(uint32_t uIp)
    {
        auto best = sessions.end();
        for (auto it = sessions.lower_bound(Key{uIp, 0, 0});
             it != sessions.end() && it->first.ip == uIp; ++it) {
            if (best == sessions.end() || (!it->second.done && best->second.done) ||
                (it->second.done == best->second.done && it->second.start < best->second.start))
                best = it;
        }
        if (best != sessions.end()) {
            Forget(best);
            ++evicted;
        }
    }

    // Makes room for a new session of a source: within its own share
    // first, then at the cost of the source that holds the most.
    void MakeRoom(uint32_t uIp)
    {
        auto c = sources.find(uIp);
        if (c != sources.end() && c->second.sessions >= maxPerSource) {
            EvictOldestOf(uIp);
            return;
        }
        if (sessions.size() < kMaxSessions)
            return;
        uint32_t uBusiest = 0;
        uint32_t uMost = 0;
        for (const auto& [ip, src] : sources) {
            if (src.sessions > uMost) {
                uMost = src.sessions;
                uBusiest = ip;
            }
        }
        EvictOldestOf(uBusiest);
    }

    // Sends what the source has paid for; false when it has not.
    bool SendTo(int iSock, const Key& k, const uint8_t* p, uint32_t n)
    {
        if (!Pay(k.ip, n))
            return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = k.ip;
        sa.sin_port = htons(k.port);
        sendto(fds[iSock], p, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        return true;
    }
    void Ack(int iSock, const Key& k, const Session& s)
    {
        uint8_t b[kHeader] = {};
        b[0] = s.action;
        b[1] = 1;
        Put32(b + 4, k.id);
        Put32(b + 8, s.mask);
        SendTo(iSock, k, b, sizeof(b));
    }
    void Answer(const Key& k, Session& s)
    {
        uint8_t b[kHeader] = {};
        b[0] = s.action;
        Put32(b + 4, k.id); // slice 0 of 0, no data, result 0
        SendTo(s.sock, k, b, sizeof(b));
        ++s.answers;
        s.lastAnswer = NowMs();
    }
    void Write(const Key& k, const Session& s)
    {
        char ip[INET_ADDRSTRLEN] = {};
        in_addr a{k.ip};
        inet_ntop(AF_INET, &a, ip, sizeof(ip));
        std::fprintf(out, "record action=%u from=%s:%u id=%u size=%u data=", s.action, ip, k.port,
                     k.id, s.length);
        for (uint32_t i = 0; i < s.length; ++i)
            std::fprintf(out, "%02x", s.data[i]);
        std::fprintf(out, "\n");
        std::fflush(out);
        ++records;
    }

    void OnDatagram(int iSock, const sockaddr_in& from, const uint8_t* p, uint32_t n)
    {
        if (n < kHeader)
            return;
        const Key k{from.sin_addr.s_addr, ntohs(from.sin_port), Get32(p + 4)};
        auto it = sessions.find(k);
        if (p[1] & 1) { // the client acknowledges our answer
            if (it != sessions.end() && it->second.done) {
                it->second.answers = kAnswerTries;
                Credit(k.ip, n);
            }
            return;
        }
        const uint32_t uIndex = p[8];
        const uint32_t uCount = p[9];
        const uint32_t uData = n - kHeader;
        const uint32_t uSlices = uCount == 0 ? 1 : uCount;
        if (uCount > kMaxSlices || uIndex >= uSlices || uData > kSlice ||
            (uCount == 0 && uData != 0))
            return;
        if (Get32(p + 12) != CQVDataCollectClt::Checksum(p + kHeader, uData, k.id, iSock))
            return;
        if (it == sessions.end()) {
            MakeRoom(k.ip);
            if (sessions.size() >= kMaxSessions)
                return;
            Session s;
            s.action = p[0];
            s.slices = uSlices;
            s.data.assign(uSlices * kSlice, 0);
            s.start = NowMs();
            s.sock = iSock;
            it = sessions.emplace(k, std::move(s)).first;
            ++sources[k.ip].sessions;
        }
        Session& s = it->second;
        if (s.slices != uSlices || s.action != p[0])
            return;
        Credit(k.ip, n); // pays at least this slice's acknowledgement
        if (!s.done) {
            std::memcpy(s.data.data() + uIndex * kSlice, p + kHeader, uData);
            s.mask |= 1u << uIndex;
            if (uIndex == uSlices - 1)
                s.length = uIndex * kSlice + uData;
        }
        Ack(iSock, k, s);
        const uint32_t uFull = (uSlices >= 32) ? 0xFFFFFFFFu : (1u << uSlices) - 1;
        if (!s.done && s.mask == uFull) {
            s.done = true;
            Write(k, s);
            if (answer)
                Answer(k, s);
        }
    }

    // Answers again while unacknowledged; forgets old sessions.
    void Sweep()
    {
        const int64_t now = NowMs();
        for (auto it = sessions.begin(); it != sessions.end();) {
            Session& s = it->second;
            if (answer && s.done && s.answers < kAnswerTries && now - s.lastAnswer >= 1000)
                Answer(it->first, s);
            if (now - s.start > kSessionMs)
                it = Forget(it);
            else
                ++it;
        }
    }
};

int Usage()
{
    std::fprintf(stderr,
                 "usage: qvcollectd --bind IP [--base PORT] [--out FILE] [--duration S] "
                 "[--per-source N] [--no-answer]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string bind_ip;
    std::string out_path;
    long base = CQVDataCollectClt::kBasePort;
    long duration = 300;
    long perSource = kPerSource;
    Server srv;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--bind" && hasValue)
            bind_ip = argv[++i];
        else if (a == "--base" && hasValue)
            base = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--out" && hasValue)
            out_path = argv[++i];
        else if (a == "--duration" && hasValue)
            duration = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--per-source" && hasValue)
            perSource = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--no-answer")
            srv.answer = false;
        else
            return Usage();
    }
    in_addr ip{};
    if (bind_ip.empty() || inet_pton(AF_INET, bind_ip.c_str(), &ip) != 1 || base < 1 ||
        base + kPorts - 1 > 65535 || duration < 1 || duration > 3600 || perSource < 1 ||
        perSource > long(kMaxSessions))
        return Usage();
    srv.maxPerSource = uint32_t(perSource);
    if (!out_path.empty()) {
        srv.out = std::fopen(out_path.c_str(), "a");
        if (srv.out == nullptr) {
            std::perror("qvcollectd: --out");
            return 1;
        }
    }
    struct sigaction sa { };
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    pollfd pfd[kPorts];
    for (uint32_t i = 0; i < kPorts; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr = ip;
        sin.sin_port = htons(uint16_t(base + i));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
            std::perror("qvcollectd: bind");
            return 1;
        }
        srv.fds[i] = fd;
        pfd[i] = pollfd{fd, POLLIN, 0};
    }
    std::fprintf(stderr, "qvcollectd: listening on %s ports %ld-%ld\n", bind_ip.c_str(), base,
                 base + kPorts - 1);
    std::fflush(stderr);
    const int64_t deadline = NowMs() + duration * 1000;
    while (!g_stop && NowMs() < deadline) {
        if (poll(pfd, kPorts, 200) > 0) {
            for (uint32_t i = 0; i < kPorts; ++i) {
                if (!(pfd[i].revents & POLLIN))
                    continue;
                for (int n = 0; n < 256; ++n) { // bounded per round
                    uint8_t buf[2048];
                    sockaddr_in from{};
                    socklen_t len = sizeof(from);
                    const ssize_t got = recvfrom(srv.fds[i], buf, sizeof(buf), MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&from), &len);
                    if (got < 0)
                        break;
                    srv.OnDatagram(int(i), from, buf, uint32_t(got));
                }
            }
        }
        srv.Sweep();
    }
    std::fprintf(stderr,
                 "qvcollectd: %ld records, %ld unfinished sessions replaced, %ld datagrams "
                 "withheld for want of credit\n",
                 srv.records, srv.evicted, srv.withheld);
    for (int fd : srv.fds)
        close(fd);
    if (srv.out != stdout)
        std::fclose(srv.out);
    return 0;
}
