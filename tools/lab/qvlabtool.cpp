// qvlabtool: the network lab's test program (tests/lab/qvlab.sh).
// Every mode is bounded in packet count and wall time and exits by itself.
//
//   server  --bind IP:PORT... [--tcp IP:PORT...] [--lifetime S]
//       UDP: "WHOAMI" -> "YOU <mapped> VIA <local>"; "CHANGE <ip:port>" -> the
//       same answer sent from that other bound socket (filtering test);
//       "LATER <ms>" -> "OK" at once and "YOU ..." after ms (mapping lifetime);
//       "REG <group>" -> "PEER <other member's mapped address>" or "WAIT".
//       TCP: accepts, writes "HELLO <peer>", closes.
//   probe   --server IP:PORT --alt-ip IP --alt-port PORT
//       Mapping (EIM/ADM/APDM, public addresses and ports seen) and filtering
//       (EIF/ADF/APDF) of whatever stands between this host and the server.
//   ports   --server IP:PORT --alt-ip IP --alt-port PORT [--sockets N]
//       Port allocation of a symmetric NAT: one socket to four destinations,
//       then N fresh sockets to the server; prints the pattern it recognises
//       (none, destination, sequential, interleaved, periodic, random).
//   later   --server IP:PORT --wait-ms MS
//       Asks for an answer MS after the last packet: received or blocked.
//   punch   --server IP:PORT --group G [--tries N]
//       Hole punching between two hosts that register in the same group.
//   tcp     --to IP:PORT [--timeout-ms MS]     connects: connected (time) or blocked.
//   send    --to IP:PORT --count N [--interval-us U] [--size B]
//   sink    --bind IP:PORT --duration S [--expect N]
//       Counts what 'send' sent: lost %, reordered, one-way delay (the
//       monotonic clock is shared by all namespaces), rate, a digest of the
//       lost sequence numbers (equal for equal loss patterns).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr long kMaxCount = 1'000'000;

struct Addr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family() const { return ss.ss_family; }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

[[noreturn]] void die(const std::string& m)
{
    std::fprintf(stderr, "qvlabtool: %s\n", m.c_str());
    std::exit(2);
}

long to_long(const std::string& s, long lo, long hi, const char* what)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        die(std::string("bad ") + what + " '" + s + "'");
    return v;
}

// "1.2.3.4:5", "[2001:db8::1]:5" or ":5" (any IPv4 address).
Addr parse_addr(const std::string& s)
{
    Addr a;
    std::string host, port;
    if (!s.empty() && s[0] == '[') {
        auto e = s.find("]:");
        if (e == std::string::npos)
            die("bad address " + s);
        host = s.substr(1, e - 1);
        port = s.substr(e + 2);
    } else {
        auto c = s.rfind(':');
        if (c == std::string::npos)
            die("bad address " + s);
        host = s.substr(0, c);
        port = s.substr(c + 1);
    }
    const int p = int(to_long(port, 0, 65535, "port"));
    if (host.find(':') != std::string::npos) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(uint16_t(p));
        if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1)
            die("bad IPv6 " + s);
        a.len = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a.ss);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(uint16_t(p));
        if (host.empty())
            a4->sin_addr.s_addr = INADDR_ANY;
        else if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1)
            die("bad IPv4 " + s);
        a.len = sizeof(sockaddr_in);
    }
    return a;
}

std::string ip_of(const Addr& a)
{
    char b[INET6_ADDRSTRLEN] = {};
    if (a.family() == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr, b, sizeof b);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr, b, sizeof b);
    return b;
}
int port_of(const Addr& a)
{
    if (a.family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_port);
}
std::string fmt(const Addr& a)
{
    if (a.family() == AF_INET6)
        return "[" + ip_of(a) + "]:" + std::to_string(port_of(a));
    return ip_of(a) + ":" + std::to_string(port_of(a));
}
// "ip:port" text -> its ip part and port (as written by fmt).
std::string ip_part(const std::string& s)
{
    std::string ip = s.substr(0, s.rfind(':'));
    if (!ip.empty() && ip.front() == '[')
        ip = ip.substr(1, ip.size() - 2);
    return ip;
}
int port_part(const std::string& s)
{
    return std::atoi(s.substr(s.rfind(':') + 1).c_str());
}

Addr any_of(int family)
{
    return parse_addr(family == AF_INET6 ? "[::]:0" : ":0");
}

int udp_socket(const Addr& bind_to)
{
    int fd = socket(bind_to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    if (bind_to.family() == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, bind_to.sa(), bind_to.len) < 0)
        die("bind " + fmt(bind_to) + ": " + std::strerror(errno));
    return fd;
}

Addr local_of(int fd)
{
    Addr a;
    a.len = sizeof a.ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len) != 0)
        die("getsockname");
    return a;
}

void send_to(int fd, const Addr& to, const std::string& msg)
{
    // A lost datagram is what the lab is about; errors such as ICMP-induced
    // ECONNREFUSED are expected and ignored.
    (void)sendto(fd, msg.data(), msg.size(), 0, to.sa(), to.len);
}

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sleeps until the steady clock reads at (ns); at once when it has passed.
void sleep_until_ns(int64_t at)
{
    const timespec ts{time_t(at / 1'000'000'000), long(at % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) { }
}

struct Datagram {
    std::string data;
    Addr from;
};

// Waits up to timeout_ms for one datagram on fd.
std::optional<Datagram> recv_one(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, std::max(0, timeout_ms)) <= 0)
        return std::nullopt;
    char buf[2048];
    Datagram d;
    d.from.len = sizeof d.from.ss;
    ssize_t n =
        recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&d.from.ss), &d.from.len);
    if (n < 0)
        return std::nullopt;
    d.data.assign(buf, size_t(n));
    return d;
}

// recv_one that also reads the socket's drop counter (SO_RXQ_OVFL) and the
// kernel's receive time (SO_TIMESTAMPNS, CLOCK_REALTIME) into *arrival_real_ns.
std::optional<Datagram> recv_counting(int fd, int timeout_ms, uint32_t* dropped,
                                      int64_t* arrival_real_ns)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, std::max(0, timeout_ms)) <= 0)
        return std::nullopt;
    char buf[2048];
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec))];
    Datagram d;
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_name = &d.from.ss;
    m.msg_namelen = sizeof d.from.ss;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    ssize_t n = recvmsg(fd, &m, 0);
    if (n < 0)
        return std::nullopt;
    d.from.len = m.msg_namelen;
    *arrival_real_ns = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
            std::memcpy(dropped, CMSG_DATA(c), sizeof *dropped);
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            *arrival_real_ns = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        }
    }
    d.data.assign(buf, size_t(n));
    return d;
}

struct Args {
    std::multimap<std::string, std::string> kv;
    std::string get(const std::string& k, const std::string& def = "") const
    {
        auto it = kv.find(k);
        return it == kv.end() ? def : it->second;
    }
    long num(const std::string& k, long def, long lo, long hi) const
    {
        return has(k) ? to_long(get(k), lo, hi, k.c_str()) : def;
    }
    bool has(const std::string& k) const { return kv.count(k) > 0; }
};

// ---------------------------------------------------------------- server
struct Delayed {
    int64_t due_ms;
    size_t sock;
    Addr to;
};

int run_server(const Args& a)
{
    std::vector<int> fds;
    std::vector<Addr> locals;
    std::vector<bool> is_tcp;
    for (auto [it, end] = a.kv.equal_range("--bind"); it != end; ++it) {
        fds.push_back(udp_socket(parse_addr(it->second)));
        locals.push_back(local_of(fds.back()));
        is_tcp.push_back(false);
    }
    for (auto [it, end] = a.kv.equal_range("--tcp"); it != end; ++it) {
        Addr b = parse_addr(it->second);
        int fd = socket(b.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(fd, b.sa(), b.len) != 0 || listen(fd, 16) != 0)
            die("tcp listen " + fmt(b) + ": " + std::strerror(errno));
        fds.push_back(fd);
        locals.push_back(b);
        is_tcp.push_back(true);
    }
    if (fds.empty())
        die("server needs --bind or --tcp");
    const int64_t deadline = now_ms() + a.num("--lifetime", 60, 1, 3600) * 1000;
    std::map<std::string, std::vector<std::string>> groups; // group -> mapped addresses
    std::vector<Delayed> delayed;                           // LATER answers, at most 64
    std::vector<pollfd> pfds;
    for (int fd : fds)
        pfds.push_back({fd, POLLIN, 0});
    std::printf("server up:");
    for (auto& l : locals)
        std::printf(" %s", fmt(l).c_str());
    std::printf("\n");
    std::fflush(stdout);
    while (now_ms() < deadline) {
        int wait = 200;
        for (auto& d : delayed)
            wait = int(std::min<int64_t>(wait, std::max<int64_t>(0, d.due_ms - now_ms())));
        const int ready = poll(pfds.data(), pfds.size(), wait);
        for (auto it = delayed.begin(); it != delayed.end();) {
            if (it->due_ms > now_ms()) {
                ++it;
                continue;
            }
            send_to(fds[it->sock], it->to, "YOU " + fmt(it->to) + " VIA " + fmt(locals[it->sock]));
            it = delayed.erase(it);
        }
        if (ready <= 0)
            continue;
        for (size_t i = 0; i < pfds.size(); ++i) {
            if (!(pfds[i].revents & POLLIN))
                continue;
            if (is_tcp[i]) {
                Addr peer;
                peer.len = sizeof peer.ss;
                int c =
                    accept4(fds[i], reinterpret_cast<sockaddr*>(&peer.ss), &peer.len, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::string hello = "HELLO " + fmt(peer) + "\n";
                    (void)send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
                    close(c);
                }
                continue;
            }
            auto r = recv_one(fds[i], 0);
            if (!r)
                continue;
            const std::string& msg = r->data;
            const std::string from = fmt(r->from);
            if (msg == "WHOAMI") {
                send_to(fds[i], r->from, "YOU " + from + " VIA " + fmt(locals[i]));
            } else if (msg.rfind("CHANGE ", 0) == 0) {
                const std::string want = msg.substr(7);
                for (size_t j = 0; j < fds.size(); ++j)
                    if (!is_tcp[j] && fmt(locals[j]) == want)
                        send_to(fds[j], r->from, "YOU " + from + " VIA " + fmt(locals[j]));
            } else if (msg.rfind("LATER ", 0) == 0) {
                const long ms = std::atol(msg.c_str() + 6);
                if (ms >= 0 && ms <= 600'000 && delayed.size() < 64) {
                    delayed.push_back({now_ms() + ms, i, r->from});
                    send_to(fds[i], r->from, "OK");
                }
            } else if (msg.rfind("REG ", 0) == 0) {
                if (groups.size() >= 1000 && !groups.count(msg.substr(4)))
                    continue;
                auto& g = groups[msg.substr(4)];
                if (std::find(g.begin(), g.end(), from) == g.end() && g.size() < 2)
                    g.push_back(from);
                std::string reply = "WAIT";
                for (auto& m : g)
                    if (m != from && g.size() == 2)
                        reply = "PEER " + m;
                send_to(fds[i], r->from, reply);
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- probe
// Sends req to `to` until a "YOU <mapped> ..." answer arrives (tries x wait_ms).
// "No answer" needs the full 1.5 s, so that a busy machine is not taken for a filter.
std::optional<std::string> ask(int fd, const Addr& to, const std::string& req, int tries = 3,
                               int wait_ms = 500)
{
    for (int attempt = 0; attempt < tries; ++attempt) {
        send_to(fd, to, req);
        for (const int64_t until = now_ms() + wait_ms; now_ms() < until;) {
            auto r = recv_one(fd, int(until - now_ms()));
            if (!r || r->data.rfind("YOU ", 0) != 0)
                continue;
            return r->data.substr(4, r->data.find(' ', 4) - 4);
        }
    }
    return std::nullopt;
}

// The four server endpoints a probe uses: S:P, S:Q, S':P, S':Q.
std::vector<Addr> endpoints(const Args& a)
{
    const Addr srv = parse_addr(a.get("--server"));
    const std::string alt_ip = a.get("--alt-ip");
    const std::string alt_port = a.get("--alt-port");
    if (alt_ip.empty() || alt_port.empty())
        die("needs --alt-ip and --alt-port");
    const bool v6 = srv.family() == AF_INET6;
    const std::string s_ip = v6 ? "[" + ip_of(srv) + "]" : ip_of(srv);
    const std::string a_ip = v6 ? "[" + alt_ip + "]" : alt_ip;
    const std::string p = std::to_string(port_of(srv));
    return {srv, parse_addr(s_ip + ":" + alt_port), parse_addr(a_ip + ":" + p),
            parse_addr(a_ip + ":" + alt_port)};
}

// The address this host sends from towards `to` (its own, before any NAT).
std::string source_ip_towards(const Addr& to)
{
    int fd = udp_socket(any_of(to.family()));
    if (connect(fd, to.sa(), to.len) != 0)
        die("no route to " + fmt(to));
    const std::string ip = ip_of(local_of(fd));
    close(fd);
    return ip;
}

int run_probe(const Args& a)
{
    const auto ep = endpoints(a);
    int fd = udp_socket(any_of(ep[0].family()));
    Addr bound = local_of(fd);
    const std::string src_ip = source_ip_towards(ep[0]);
    const bool v6 = ep[0].family() == AF_INET6;
    const std::string local =
        (v6 ? "[" + src_ip + "]" : src_ip) + ":" + std::to_string(port_of(bound));
    std::vector<std::string> mapped;
    for (int i = 0; i < 3; ++i) { // S:P, S:Q, S':P
        auto m = ask(fd, ep[size_t(i)], "WHOAMI");
        std::printf("mapped via %s = %s\n", fmt(ep[size_t(i)]).c_str(), m.value_or("-").c_str());
        if (m)
            mapped.push_back(*m);
    }
    close(fd);
    std::printf("local %s\n", local.c_str());
    if (mapped.size() != 3) {
        std::printf("RESULT unreachable\n");
        return 1;
    }
    std::set<std::string> ips, ports;
    for (auto& m : mapped) {
        ips.insert(ip_part(m));
        ports.insert(std::to_string(port_part(m)));
    }
    const std::string mapping = (mapped[0] == mapped[1] && mapped[0] == mapped[2]) ? "EIM"
        : mapped[0] == mapped[1]                                                   ? "ADM"
                                                                                   : "APDM";
    // Filtering, each on a fresh socket that has talked only to S:P.
    auto answer_from = [&](const Addr& other) {
        int f = udp_socket(any_of(ep[0].family()));
        bool ok = false;
        if (ask(f, ep[0], "WHOAMI"))
            ok = ask(f, ep[0], "CHANGE " + fmt(other)).has_value();
        close(f);
        return ok;
    };
    const bool other_ip = answer_from(ep[3]);
    const bool other_port = answer_from(ep[1]);
    const std::string filtering = other_ip ? "EIF" : (other_port ? "ADF" : "APDF");
    std::printf("answer from other ip and port: %s, from other port: %s\n",
                other_ip ? "received" : "blocked", other_port ? "received" : "blocked");
    const bool is_public = mapped[0] == local && mapping == "EIM";
    std::printf("RESULT mapping=%s filtering=%s public=%s ips=%zu ports=%zu\n", mapping.c_str(),
                filtering.c_str(), is_public ? "yes" : "no", ips.size(), ports.size());
    return 0;
}

// ---------------------------------------------------------------- ports
// Pattern of the sorted ports of many fresh mappings: runs of `period`
// consecutive ports whose first port (after a gap) lies on (port - 2048) %
// period == 0, the runs' starts a whole number of periods apart.
bool looks_periodic(std::vector<int> ports)
{
    std::sort(ports.begin(), ports.end());
    std::vector<std::pair<int, int>> runs; // first port, length
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i > 0 && ports[i] == ports[i - 1] + 1)
            ++runs.back().second;
        else
            runs.push_back({ports[i], 1});
    }
    if (runs.size() < 3)
        return false;
    for (int period : {31, 62}) {
        bool ok = true;
        for (size_t r = 1; r < runs.size() && ok; ++r) {
            const int gap = runs[r].first - (runs[r - 1].first + runs[r - 1].second - 1);
            ok = (runs[r].first - 2048) % period == 0 && (gap - 1) % period == 0 &&
                (r + 1 == runs.size() || runs[r].second == period);
        }
        if (ok)
            return true;
    }
    return false;
}

// The ports of `many` above every port of `earlier`: the router hands out
// ports in rising order, so a lower one is an earlier mapping found again by
// a socket whose local port an earlier socket (maybe of an earlier run) had.
std::vector<int> fresh_only(const std::vector<int>& many, const std::vector<int>& earlier)
{
    const int last = earlier.empty() ? 0 : *std::max_element(earlier.begin(), earlier.end());
    std::vector<int> fresh;
    for (int p : many)
        if (p > last)
            fresh.push_back(p);
    return fresh;
}

int run_ports(const Args& a)
{
    const auto ep = endpoints(a);
    const long sockets = a.num("--sockets", 0, 0, 1000);
    int fd = udp_socket(any_of(ep[0].family()));
    std::vector<int> four;
    for (const Addr& to : ep) {
        auto m = ask(fd, to, "WHOAMI");
        if (!m)
            die("no answer from " + fmt(to));
        four.push_back(port_part(*m));
        std::printf("to %s mapped %s\n", fmt(to).c_str(), m->c_str());
    }
    // Every socket stays open until all have asked: a closed socket's local
    // port can come back to a later one, which then finds the old mapping
    // (still alive at the router) instead of making a fresh one.
    std::vector<int> many, open_fds{fd};
    for (long i = 0; i < sockets; ++i) {
        int f = udp_socket(any_of(ep[0].family()));
        open_fds.push_back(f);
        auto m = ask(f, ep[0], "WHOAMI");
        if (!m)
            die("no answer for socket " + std::to_string(i));
        many.push_back(port_part(*m));
    }
    for (int f : open_fds)
        close(f);
    if (!many.empty()) {
        std::printf("fresh sockets:");
        for (int p : many)
            std::printf(" %d", p);
        std::printf("\n");
    }
    auto diff = [](int x, int y) { return (y - x + 65536) % 65536; }; // y - x, wrapping
    bool dest = true, seq = true;
    for (size_t i = 0; i < 4; ++i)
        dest &= diff(port_of(ep[i]), four[i]) == diff(port_of(ep[0]), four[0]);
    for (size_t i = 1; i < 4; ++i)
        seq &= diff(four[i - 1], four[i]) >= 1 && diff(four[i - 1], four[i]) <= 10;
    const bool interleaved = diff(four[0], four[2]) >= 1 && diff(four[0], four[2]) <= 3 &&
        diff(four[1], four[3]) >= 1 && diff(four[1], four[3]) <= 3 &&
        std::abs(four[1] - four[0]) >= 64;
    std::string pattern = "random";
    if (four[0] == four[1] && four[0] == four[2] && four[0] == four[3])
        pattern = "none";
    else if (looks_periodic(fresh_only(many, four)))
        pattern = "periodic";
    else if (dest)
        pattern = "destination";
    else if (seq)
        pattern = "sequential";
    else if (interleaved)
        pattern = "interleaved";
    std::printf("RESULT pattern=%s\n", pattern.c_str());
    return 0;
}

// ---------------------------------------------------------------- later
int run_later(const Args& a)
{
    const Addr srv = parse_addr(a.get("--server"));
    const long wait = a.num("--wait-ms", 1000, 0, 120'000);
    int fd = udp_socket(any_of(srv.family()));
    bool ok = false;
    for (int i = 0; i < 3 && !ok; ++i) { // the OK shows the request arrived
        send_to(fd, srv, "LATER " + std::to_string(wait));
        auto r = recv_one(fd, 300);
        ok = r && r->data == "OK";
    }
    if (!ok)
        die("server does not answer");
    bool got = false;
    for (const int64_t until = now_ms() + wait + 1000; now_ms() < until && !got;) {
        auto r = recv_one(fd, int(until - now_ms()));
        got = r && r->data.rfind("YOU ", 0) == 0;
    }
    std::printf("RESULT %s\n", got ? "received" : "blocked");
    return 0;
}

// ---------------------------------------------------------------- punch
int run_punch(const Args& a)
{
    const Addr srv = parse_addr(a.get("--server"));
    const std::string group = a.get("--group", "g");
    const long tries = a.num("--tries", 15, 1, 600);
    int fd = udp_socket(any_of(srv.family()));
    std::optional<Addr> peer;
    for (int i = 0; i < 50 && !peer; ++i) { // at most ~10 s of registration
        send_to(fd, srv, "REG " + group);
        const int64_t until = now_ms() + 200;
        while (!peer && now_ms() < until) {
            auto r = recv_one(fd, int(until - now_ms()));
            if (r && r->data.rfind("PEER ", 0) == 0)
                peer = parse_addr(r->data.substr(5));
        }
    }
    if (!peer) {
        std::printf("RESULT no-peer\n");
        return 1;
    }
    std::printf("peer mapped address %s\n", fmt(*peer).c_str());
    int got = 0, sent = 0, after_success = 0;
    std::string from;
    // Keeps punching a few rounds after the first success so the peer succeeds too.
    for (long i = 0; i < tries && after_success < 10; ++i) {
        send_to(fd, *peer, "PUNCH " + std::to_string(i));
        ++sent;
        for (const int64_t until = now_ms() + 100; now_ms() < until;) {
            auto r = recv_one(fd, int(until - now_ms()));
            if (!r || r->data.rfind("PUNCH", 0) != 0)
                continue;
            ++got;
            from = fmt(r->from);
            // Answer where the peer really is (a peer-reflexive address).
            if (from != fmt(*peer)) {
                peer = r->from;
                send_to(fd, *peer, "PUNCH r");
            }
        }
        if (got)
            ++after_success;
    }
    std::printf("sent=%d received=%d%s%s\n", sent, got, got ? " from " : "", from.c_str());
    std::printf("RESULT %s\n", got ? "punched" : "failed");
    return 0;
}

// ---------------------------------------------------------------- tcp
int run_tcp(const Args& a)
{
    const Addr to = parse_addr(a.get("--to"));
    const long timeout = a.num("--timeout-ms", 1000, 1, 60'000);
    int fd = socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        die("socket");
    const int64_t t0 = now_ns();
    int rc = connect(fd, to.sa(), to.len);
    bool ok = rc == 0;
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        ok = poll(&p, 1, int(timeout)) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    const double ms = double(now_ns() - t0) / 1e6;
    close(fd);
    if (ok)
        std::printf("RESULT connected ms=%.1f\n", ms);
    else
        std::printf("RESULT blocked\n");
    return 0;
}

// ---------------------------------------------------------------- send / sink
int run_send(const Args& a)
{
    const Addr to = parse_addr(a.get("--to"));
    const long count = a.num("--count", 1000, 1, kMaxCount);
    const long interval = a.num("--interval-us", 1000, 0, 1'000'000);
    const long size = a.num("--size", 64, 48, 1400);
    int fd = udp_socket(any_of(to.family()));
    std::string buf(size_t(size), 'x');
    // Datagram i leaves at t0 + i x interval: a sender woken late on a busy
    // machine sends what is due at once, so the rate offered over the run
    // is the one asked for (sleeping an interval after each datagram made
    // 1000 datagrams at 1 ms take several seconds there, and a rate limit
    // then had almost nothing to drop).
    const int64_t t0 = now_ns();
    for (long i = 0; i < count; ++i) {
        if (interval > 0)
            sleep_until_ns(t0 + int64_t(i) * interval * 1000);
        char head[48];
        int n = std::snprintf(head, sizeof head, "SEQ %ld %lld ", i, (long long)now_ns());
        buf.replace(0, size_t(n), head, size_t(n));
        send_to(fd, to, buf);
    }
    for (int i = 0; i < 3; ++i) {
        send_to(fd, to, "END");
        usleep(50'000);
    }
    std::printf("sent %ld\n", count);
    return 0;
}

int run_sink(const Args& a)
{
    int fd = udp_socket(parse_addr(a.get("--bind")));
    // A large buffer, so that a busy machine does not lose datagrams here;
    // what it still drops is counted (SO_RXQ_OVFL) and reported as overflow.
    int big = 16 << 20, one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    // Arrival times come from the kernel, so that a sink that is scheduled late
    // on a busy machine still measures the link; converted to the monotonic
    // clock the senders stamp with.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    timespec rt{}, mt{};
    clock_gettime(CLOCK_REALTIME, &rt);
    clock_gettime(CLOCK_MONOTONIC, &mt);
    const int64_t real_minus_mono =
        (int64_t(rt.tv_sec) - int64_t(mt.tv_sec)) * 1'000'000'000 + (rt.tv_nsec - mt.tv_nsec);
    uint32_t overflow = 0;
    const int64_t deadline = now_ms() + a.num("--duration", 10, 1, 600) * 1000;
    const long expect = a.num("--expect", 0, 0, kMaxCount);
    std::printf("sink up\n");
    std::fflush(stdout);
    long received = 0, reordered = 0, max_seq = -1, dups = 0;
    long long bytes = 0;
    int64_t first_ns = 0, last_ns = 0, end_ms = 0;
    std::vector<bool> seen;
    std::vector<double> delays;
    // Stops 300 ms after END so that delayed datagrams still count.
    while (now_ms() < deadline && (end_ms == 0 || now_ms() < end_ms)) {
        int64_t arrival_real = 0;
        auto r = recv_counting(fd, 50, &overflow, &arrival_real);
        if (!r)
            continue;
        if (r->data == "END") {
            if (end_ms == 0)
                end_ms = now_ms() + 300;
            continue;
        }
        long seq = 0;
        long long ts = 0;
        if (std::sscanf(r->data.c_str(), "SEQ %ld %lld", &seq, &ts) != 2 || seq < 0 ||
            seq >= kMaxCount)
            continue;
        if (long(seen.size()) <= seq)
            seen.resize(size_t(seq) + 1);
        if (seen[size_t(seq)]) {
            ++dups;
            continue;
        }
        seen[size_t(seq)] = true;
        ++received;
        bytes += static_cast<long long>(r->data.size());
        last_ns = arrival_real != 0 ? arrival_real - real_minus_mono : now_ns();
        if (first_ns == 0)
            first_ns = last_ns;
        if (seq < max_seq)
            ++reordered;
        max_seq = std::max(max_seq, seq);
        delays.push_back(double(last_ns - ts) / 1e6);
    }
    const long total = expect > 0 ? expect : max_seq + 1;
    uint64_t digest = 1469598103934665603ull; // FNV-1a over the lost sequence numbers
    for (long s = 0; s < total; ++s)
        if (s >= long(seen.size()) || !seen[size_t(s)])
            digest = (digest ^ uint64_t(s)) * 1099511628211ull;
    std::sort(delays.begin(), delays.end());
    auto pct = [&](double p) {
        return delays.empty() ? 0.0 : delays[size_t(p * double(delays.size() - 1))];
    };
    const double secs = double(last_ns - first_ns) / 1e9;
    std::printf("received=%ld of %ld lost=%.2f%% reordered=%ld dups=%ld delay_ms min=%.2f p50=%.2f "
                "p99=%.2f max=%.2f kbit_s=%.0f lostset=%016llx overflow=%u\n",
                received, total, total ? 100.0 * double(total - received) / double(total) : 0.0,
                reordered, dups, pct(0), pct(0.5), pct(0.99), pct(1),
                secs > 0 ? double(bytes) * 8 / secs / 1000 : 0.0, (unsigned long long)digest,
                overflow);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: qvlabtool server|probe|ports|later|punch|tcp|send|sink [--opt value]...\n");
        return 2;
    }
    Args a;
    for (int i = 2; i < argc; ++i) {
        std::string k = argv[i];
        if (k.rfind("--", 0) != 0 || i + 1 >= argc)
            die("expected --option value at " + k);
        a.kv.emplace(k, argv[++i]);
    }
    const std::string mode = argv[1];
    if (mode == "server")
        return run_server(a);
    if (mode == "probe")
        return run_probe(a);
    if (mode == "ports")
        return run_ports(a);
    if (mode == "later")
        return run_later(a);
    if (mode == "punch")
        return run_punch(a);
    if (mode == "tcp")
        return run_tcp(a);
    if (mode == "send")
        return run_send(a);
    if (mode == "sink")
        return run_sink(a);
    die("unknown mode " + mode);
}
