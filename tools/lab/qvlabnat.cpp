// qvlabnat: a small user-space NAT for UDP over IPv4 on NFQUEUE, for the
// symmetric port-allocation patterns that stock netfilter cannot make.
// tests/lab/qvlab.sh 'nat' starts it in a router namespace, after marking the
// router's UDP untracked (so conntrack's NAT never sees it) and queueing
//   outbound: mangle POSTROUTING -o <wan> from the LAN   (source rewritten)
//   inbound:  mangle PREROUTING  -i <wan> to --public    (destination rewritten
//             before the routing decision, so the packet is forwarded)
//
//   qvlabnat --queue N --public IP --pattern P [--base PORT] [--step K]
//            [--gap G] [--period 31|62] [--count C] [--count2 C2] [--seed S]
//            [--timeout S] [--duration S]
//
// Mapping is address-and-port dependent: every new (inside address:port,
// remote address:port) gets a public port chosen by the pattern:
//   sequential   base, base+step, base+2*step, ... (default step 1)
//   destination  remote port + an offset that each inside address:port gets
//                once (so the public port moves with the destination port)
//   interleaved  two sequences G apart used in turn: base, base+G, base+1, ...
//   periodic     the n-th allocation is 2048 + period*(start of block n / period)
//                + n % period: runs of `period` ports whose starts lie `count`
//                periods apart, or `count` and `count2` periods apart in turn
//   random       uniform in 1024..65535 from a generator seeded with --seed, so
//                a run draws the same ports every time
// Filtering is address-and-port dependent too: an inbound datagram passes only
// when it comes from the remote address:port of a live mapping of its port.
// A mapping lives --timeout seconds after its last datagram (default: the
// namespace's net.netfilter.nf_conntrack_udp_timeout). Everything else that
// reaches the queue is dropped. The program exits after --duration seconds or
// on SIGTERM; without it the router passes no UDP (the rules have no bypass).
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr size_t kMaxMappings = 60000;
constexpr int kMaxLogLines = 500;

struct Config {
    int queue = 1;
    uint32_t public_ip = 0; // network order
    std::string pattern;
    int base = 20000, step = 1, gap = 3000, period = 31, count = 4, count2 = 0; // 0: = count
    unsigned long seed = 1;
    double timeout_s = 30, duration_s = 300;
};

struct Inside {
    uint32_t ip;
    uint16_t port;
    auto operator<=>(const Inside&) const = default;
};
struct Remote {
    uint32_t ip;
    uint16_t port;
    auto operator<=>(const Remote&) const = default;
};
struct Mapping {
    uint16_t pub;
    int64_t last_ms;
};

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string addr_text(uint32_t ip, uint16_t port)
{
    char b[INET_ADDRSTRLEN] = {};
    in_addr a{ip};
    inet_ntop(AF_INET, &a, b, sizeof b);
    return std::string(b) + ":" + std::to_string(port);
}

// The NAT's tables: outbound key -> mapping, inbound key -> inside endpoint.
class PortNat {
public:
    explicit PortNat(const Config& c) : cfg_(c), rng_(c.seed), seq_(c.base), other_(c.base + c.gap)
    {
    }

    // Public port for inside -> remote (0: no room); refreshes the mapping.
    uint16_t outbound(const Inside& in, const Remote& rem, int64_t now)
    {
        auto it = out_.find({in, rem});
        if (it != out_.end() && now - it->second.last_ms <= timeout_ms()) {
            it->second.last_ms = now;
            return it->second.pub;
        }
        if (it != out_.end())
            erase(it);
        if (out_.size() >= kMaxMappings)
            return 0;
        const uint16_t pub = allocate(in, rem);
        if (pub == 0)
            return 0;
        out_[{in, rem}] = {pub, now};
        in_[{pub, rem}] = in;
        ++used_[pub];
        if (logged_++ < kMaxLogLines)
            std::fprintf(stderr, "qvlabnat: map %s -> %s as port %u\n",
                         addr_text(in.ip, in.port).c_str(), addr_text(rem.ip, rem.port).c_str(),
                         pub);
        return pub;
    }

    // Inside endpoint for a datagram from remote to public port pub, if allowed.
    bool inbound(uint16_t pub, const Remote& rem, int64_t now, Inside* in)
    {
        auto it = in_.find({pub, rem});
        if (it == in_.end())
            return false;
        auto o = out_.find({it->second, rem});
        if (o == out_.end() || now - o->second.last_ms > timeout_ms()) {
            if (o != out_.end())
                erase(o);
            return false;
        }
        o->second.last_ms = now;
        *in = it->second;
        return true;
    }

    void expire(int64_t now)
    {
        for (auto it = out_.begin(); it != out_.end();) {
            auto next = std::next(it);
            if (now - it->second.last_ms > timeout_ms())
                erase(it);
            it = next;
        }
    }

    size_t size() const { return out_.size(); }

private:
    using OutKey = std::pair<Inside, Remote>;
    using InKey = std::pair<uint16_t, Remote>;

    int64_t timeout_ms() const { return int64_t(cfg_.timeout_s * 1000); }

    void erase(std::map<OutKey, Mapping>::iterator it)
    {
        const uint16_t pub = it->second.pub;
        in_.erase({pub, it->first.second});
        if (--used_[pub] == 0)
            used_.erase(pub);
        out_.erase(it);
    }

    static uint16_t wrap(long p)
    {
        p %= 65536;
        if (p < 1024)
            p += 1024;
        return uint16_t(p);
    }

    uint16_t allocate(const Inside& in, const Remote& rem)
    {
        const std::string& p = cfg_.pattern;
        if (p == "destination") {
            auto [off, fresh] = offsets_.try_emplace(in, 0);
            if (fresh)
                off->second = cfg_.base + 97 * long(offsets_.size() - 1);
            const uint16_t pub = wrap(long(rem.port) + off->second);
            return in_.count({pub, rem}) ? 0 : pub;
        }
        for (int tries = 0; tries < 70000; ++tries) { // skip ports still in use
            uint16_t pub = 0;
            if (p == "sequential") {
                pub = wrap(seq_);
                seq_ = wrap(seq_ + cfg_.step);
            } else if (p == "interleaved") {
                long& cur = (turn_++ % 2 == 0) ? seq_ : other_;
                pub = wrap(cur);
                cur = wrap(cur + 1);
            } else if (p == "periodic") {
                const long c2 = cfg_.count2 > 0 ? cfg_.count2 : cfg_.count;
                const long pair = long(cfg_.period) * (cfg_.count + c2); // two blocks
                const long pairs = (65536 - 2048 - long(cfg_.period) * cfg_.count) / pair;
                const long n = allocations_++, block = n / cfg_.period;
                const long start =
                    pair * ((block / 2) % pairs) + (block % 2) * long(cfg_.period) * cfg_.count;
                pub = uint16_t(2048 + start + n % cfg_.period);
            } else {
                pub = uint16_t(std::uniform_int_distribution<int>(1024, 65535)(rng_));
            }
            if (!used_.count(pub))
                return pub;
        }
        return 0;
    }

    const Config& cfg_;
    std::mt19937_64 rng_;
    long seq_, other_;
    long turn_ = 0, allocations_ = 0;
    int logged_ = 0;
    std::map<OutKey, Mapping> out_;
    std::map<InKey, Inside> in_;
    std::map<uint16_t, int> used_; // public port -> mappings using it
    std::map<Inside, long> offsets_;
};

uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum & 0xffff);
}
uint32_t add_bytes(uint32_t sum, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += uint32_t(p[n - 1]) << 8;
    return sum;
}

// Recomputes the IPv4 header checksum and, unless it was 0 (none), the UDP one.
void fix_checksums(uint8_t* pkt, size_t ihl, size_t udp_len)
{
    pkt[10] = pkt[11] = 0;
    const uint16_t ipc = fold(add_bytes(0, pkt, ihl));
    pkt[10] = uint8_t(ipc >> 8);
    pkt[11] = uint8_t(ipc);
    uint8_t* udp = pkt + ihl;
    if (udp[6] == 0 && udp[7] == 0)
        return;
    udp[6] = udp[7] = 0;
    uint32_t sum = add_bytes(0, pkt + 12, 8); // source and destination address
    sum += 17 + uint32_t(udp_len);
    uint16_t c = fold(add_bytes(sum, udp, udp_len));
    if (c == 0)
        c = 0xffff;
    udp[6] = uint8_t(c >> 8);
    udp[7] = uint8_t(c);
}

Config cfg;
PortNat* nat = nullptr;
long n_out = 0, n_in = 0, n_dropped = 0;
bool table_full_reported = false;
volatile sig_atomic_t stop_requested = 0;
void on_signal(int)
{
    stop_requested = 1;
}

int on_packet(nfq_q_handle* q, nfgenmsg*, nfq_data* nfa, void*)
{
    auto* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph)
        return 0;
    const uint32_t id = ntohl(ph->packet_id);
    unsigned char* data = nullptr;
    const int len = nfq_get_payload(nfa, &data);
    auto drop = [&] {
        ++n_dropped;
        return nfq_set_verdict(q, id, NF_DROP, 0, nullptr);
    };
    if (len < 28 || (data[0] >> 4) != 4 || data[9] != 17)
        return drop();
    const size_t ihl = size_t(data[0] & 0x0f) * 4;
    const size_t total = size_t(data[2]) << 8 | data[3];
    const bool fragment = ((data[6] & 0x3f) | data[7]) != 0; // MF or an offset
    if (ihl < 20 || total > size_t(len) || total < ihl + 8 || fragment)
        return drop();
    // libnetfilter_queue reads the verdict's data rounded up to 4 bytes.
    std::vector<uint8_t> pkt(total + 4, 0);
    std::memcpy(pkt.data(), data, total);
    uint8_t* udp = pkt.data() + ihl;
    uint32_t src, dst;
    std::memcpy(&src, &pkt[12], 4);
    std::memcpy(&dst, &pkt[16], 4);
    const uint16_t sport = uint16_t(udp[0] << 8 | udp[1]);
    const uint16_t dport = uint16_t(udp[2] << 8 | udp[3]);
    const int64_t now = now_ms();
    if (dst == cfg.public_ip) {
        Inside in{};
        if (!nat->inbound(dport, {src, sport}, now, &in))
            return drop();
        std::memcpy(&pkt[16], &in.ip, 4);
        udp[2] = uint8_t(in.port >> 8);
        udp[3] = uint8_t(in.port);
        ++n_in;
    } else {
        const uint16_t pub = nat->outbound({src, sport}, {dst, dport}, now);
        if (pub == 0) {
            if (!table_full_reported)
                std::fprintf(stderr, "qvlabnat: error: no public port left\n");
            table_full_reported = true;
            return drop();
        }
        std::memcpy(&pkt[12], &cfg.public_ip, 4);
        udp[0] = uint8_t(pub >> 8);
        udp[1] = uint8_t(pub);
        ++n_out;
    }
    fix_checksums(pkt.data(), ihl, total - ihl);
    return nfq_set_verdict(q, id, NF_ACCEPT, uint32_t(total), pkt.data());
}

double default_timeout()
{
    std::ifstream f("/proc/sys/net/netfilter/nf_conntrack_udp_timeout");
    double t = 0;
    return (f >> t) && t > 0 ? t : 30;
}

bool parse_args(int argc, char** argv)
{
    cfg.timeout_s = default_timeout();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        char* end = nullptr;
        const double num = std::strtod(v.c_str(), &end);
        const bool is_num = *end == '\0' && num >= 0 && num <= 65535;
        if (k == "--public") {
            if (inet_pton(AF_INET, v.c_str(), &cfg.public_ip) != 1)
                return false;
        } else if (k == "--pattern") {
            cfg.pattern = v;
        } else if (!is_num) {
            return false;
        } else if (k == "--queue")
            cfg.queue = int(num);
        else if (k == "--base")
            cfg.base = int(num);
        else if (k == "--step")
            cfg.step = int(num);
        else if (k == "--gap")
            cfg.gap = int(num);
        else if (k == "--period")
            cfg.period = int(num);
        else if (k == "--count")
            cfg.count = int(num);
        else if (k == "--count2")
            cfg.count2 = int(num);
        else if (k == "--seed")
            cfg.seed = (unsigned long)num;
        else if (k == "--timeout")
            cfg.timeout_s = num;
        else if (k == "--duration")
            cfg.duration_s = num;
        else
            return false;
    }
    const auto& p = cfg.pattern;
    const bool known = p == "sequential" || p == "destination" || p == "interleaved" ||
        p == "periodic" || p == "random";
    return (argc % 2) == 1 && known && cfg.public_ip != 0 && cfg.step >= 1 && cfg.gap >= 1 &&
        cfg.period >= 1 && cfg.count >= 1 && cfg.period * (cfg.count + cfg.count2) <= 8192 &&
        cfg.timeout_s > 0 && cfg.duration_s > 0 && cfg.duration_s <= 3600;
}

} // namespace

int main(int argc, char** argv)
{
    if (!parse_args(argc, argv)) {
        std::fprintf(stderr,
                     "qvlabnat: bad arguments (see the comment at the top of qvlabnat.cpp)\n");
        return 2;
    }
    PortNat table(cfg);
    nat = &table;
    struct sigaction sa { };
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    nfq_handle* h = nfq_open();
    if (!h) {
        std::perror("qvlabnat: nfq_open");
        return 1;
    }
    nfq_q_handle* qh = nfq_create_queue(h, uint16_t(cfg.queue), &on_packet, nullptr);
    if (!qh) {
        std::perror("qvlabnat: nfq_create_queue");
        nfq_close(h);
        return 1;
    }
    nfq_set_mode(qh, NFQNL_COPY_PACKET, 0xffff);
    nfq_set_queue_maxlen(qh, 4096);
    const int fd = nfq_fd(h);
    std::fprintf(stderr, "qvlabnat: queue %d public %s pattern %s timeout %.0f s\n", cfg.queue,
                 addr_text(cfg.public_ip, 0).c_str(), cfg.pattern.c_str(), cfg.timeout_s);
    std::fflush(stderr);
    const int64_t deadline = now_ms() + int64_t(cfg.duration_s * 1000);
    int64_t next_sweep = now_ms() + 1000;
    alignas(8) static char buf[65536 + 4096];
    while (now_ms() < deadline && !stop_requested) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            for (int n = 0; n < 10000; ++n) { // drain what is there, bounded
                const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got < 0) {
                    if (errno == ENOBUFS)
                        continue;
                    break;
                }
                nfq_handle_packet(h, buf, int(got));
            }
            std::fflush(stderr);
        }
        if (now_ms() >= next_sweep) {
            table.expire(now_ms());
            next_sweep = now_ms() + 1000;
        }
    }
    std::fprintf(stderr, "qvlabnat: out %ld in %ld dropped %ld mappings %zu\n", n_out, n_in,
                 n_dropped, table.size());
    nfq_destroy_queue(qh);
    nfq_close(h);
    return 0;
}
