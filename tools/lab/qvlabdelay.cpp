// qvlabdelay: delay, jitter, reordering and seeded loss for the packets that
// an iptables NFQUEUE rule hands to user space (the lab's kernel has no
// netem qdisc). tests/lab/qvlab.sh 'delay' installs the rules and starts it.
//
//   qvlabdelay --queue N [--delay-ms D] [--jitter-ms J] [--loss PCT]
//              [--reorder PCT] [--seed S] [--duration S] [--max-pending N]
//              [--max-late-ms L]
//
// Each packet is held D +- uniform J ms (so jitter reorders), or with
// probability --reorder% released at once, or with --loss% dropped; the
// random draws come from one generator seeded with --seed, so the same
// packet sequence sees the same losses. Verdicts are given out of order.
//
// Overload is an error, never a silent pass: the kernel queue has no
// fail-open flag (a full queue drops), a packet that finds --max-pending
// packets held is dropped, and a packet released more than --max-late-ms
// after its due time counts too. The first overload prints
// "qvlabdelay: error: overload ..." at once; the exit status is then 3.
// It exits after --duration seconds or on SIGTERM, releasing what it holds.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qvlabqueue.h"

namespace {

struct Pending {
    int64_t due_ns;
    uint32_t id;
    bool operator>(const Pending& o) const { return due_ns > o.due_ns; }
};

struct Config {
    int queue = 0;
    double delay_ms = 0, jitter_ms = 0, loss_pct = 0, reorder_pct = 0, duration_s = 300;
    double max_late_ms = 1000;
    unsigned long seed = 1;
    size_t max_pending = 20000;
};

struct Stats {
    long seen = 0, dropped = 0, immediate = 0, overload = 0;
    double worst_late_ms = 0;
};

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Config cfg;
Stats stats;
std::mt19937_64 rng;
std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;

void note_overload(const char* why)
{
    if (stats.overload++ == 0) {
        std::fprintf(stderr, "qvlabdelay: error: overload (%s)\n", why);
        std::fflush(stderr);
    }
}

int on_packet(nfq_q_handle* q, nfgenmsg*, nfq_data* nfa, void*)
{
    auto* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph)
        return 0;
    const uint32_t id = ntohl(ph->packet_id);
    ++stats.seen;
    std::uniform_real_distribution<double> u(0.0, 100.0);
    std::uniform_real_distribution<double> j(-cfg.jitter_ms, cfg.jitter_ms);
    // Draw all three values for every packet so a seed gives one fixed sequence.
    const double loss_draw = u(rng), reorder_draw = u(rng),
                 jitter = cfg.jitter_ms > 0 ? j(rng) : 0.0;
    if (loss_draw < cfg.loss_pct) {
        ++stats.dropped;
        return nfq_set_verdict(q, id, NF_DROP, 0, nullptr);
    }
    if (reorder_draw < cfg.reorder_pct) {
        ++stats.immediate;
        return nfq_set_verdict(q, id, NF_ACCEPT, 0, nullptr);
    }
    if (pending.size() >= cfg.max_pending) {
        note_overload("too many packets held");
        return nfq_set_verdict(q, id, NF_DROP, 0, nullptr);
    }
    const double d = std::max(0.0, cfg.delay_ms + jitter);
    pending.push({now_ns() + int64_t(d * 1e6), id});
    return 0;
}

void release_due(nfq_q_handle* qh, bool all)
{
    const int64_t t = now_ns();
    while (!pending.empty() && (all || pending.top().due_ns <= t)) {
        const double late_ms = double(t - pending.top().due_ns) / 1e6;
        if (!all && late_ms > cfg.max_late_ms)
            note_overload("packets released late");
        stats.worst_late_ms = std::max(stats.worst_late_ms, late_ms);
        nfq_set_verdict(qh, pending.top().id, NF_ACCEPT, 0, nullptr);
        pending.pop();
    }
}

// Packets the kernel dropped for this queue (queue full or netlink failure),
// from /proc/net/netfilter/nfnetlink_queue of this network namespace.
long kernel_drops(int queue)
{
    std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long num = -1, portid = 0, total = 0, mode = 0, range = 0, qdrop = 0, udrop = 0;
        if ((f >> num >> portid >> total >> mode >> range >> qdrop >> udrop) && num == queue)
            return qdrop + udrop;
    }
    return 0;
}

bool parse_args(int argc, char** argv)
{
    for (int i = 1; i < argc; i += 2) {
        const std::string k = argv[i];
        if (i + 1 >= argc)
            return false;
        char* end = nullptr;
        const double v = std::strtod(argv[i + 1], &end);
        if (*end != '\0' || v < 0)
            return false;
        if (k == "--queue")
            cfg.queue = int(v);
        else if (k == "--delay-ms")
            cfg.delay_ms = v;
        else if (k == "--jitter-ms")
            cfg.jitter_ms = v;
        else if (k == "--loss")
            cfg.loss_pct = v;
        else if (k == "--reorder")
            cfg.reorder_pct = v;
        else if (k == "--duration")
            cfg.duration_s = v;
        else if (k == "--seed")
            cfg.seed = (unsigned long)v;
        else if (k == "--max-pending")
            cfg.max_pending = size_t(v);
        else if (k == "--max-late-ms")
            cfg.max_late_ms = v;
        else
            return false;
    }
    return cfg.duration_s > 0 && cfg.duration_s <= 3600 && cfg.queue <= 65535 &&
        cfg.max_pending > 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!parse_args(argc, argv)) {
        std::fprintf(stderr,
                     "qvlabdelay: bad arguments (see the comment at the top of qvlabdelay.cpp)\n");
        return 2;
    }
    rng.seed(cfg.seed);
    qvlab::stop_on_signals();
    qvlab::Queue queue;
    if (!queue.open("qvlabdelay", cfg.queue, &on_packet))
        return 1;
    nfq_q_handle* qh = queue.queue();
    nfq_set_mode(qh, NFQNL_COPY_META, 0);
    nfq_set_queue_maxlen(qh, 50000);
    nfnl_rcvbufsiz(nfq_nfnlh(queue.handle()), 8 << 20);
    std::fprintf(
        stderr,
        "qvlabdelay: queue %d delay %.1f ms jitter %.1f ms loss %.2f%% reorder %.2f%% seed %lu\n",
        cfg.queue, cfg.delay_ms, cfg.jitter_ms, cfg.loss_pct, cfg.reorder_pct, cfg.seed);
    std::fflush(stderr);
    const int64_t deadline = now_ns() + int64_t(cfg.duration_s * 1e9);
    while (now_ns() < deadline && !qvlab::stop_requested) {
        int64_t wait_ns = 100'000'000;
        if (!pending.empty())
            wait_ns = std::clamp<int64_t>(pending.top().due_ns - now_ns(), 0, wait_ns);
        timespec ts{time_t(wait_ns / 1'000'000'000), long(wait_ns % 1'000'000'000)};
        pollfd p{queue.fd(), POLLIN, 0};
        if (ppoll(&p, 1, &ts, nullptr) > 0)
            queue.drain([] { note_overload("netlink buffer overrun"); });
        release_due(qh, false);
    }
    release_due(qh, true);
    const long drops = kernel_drops(cfg.queue);
    if (drops > 0)
        note_overload("kernel queue dropped packets");
    std::fprintf(stderr,
                 "qvlabdelay: seen %ld dropped %ld undelayed %ld overload %ld kernel_drops %ld "
                 "worst_late_ms %.1f\n",
                 stats.seen, stats.dropped, stats.immediate, stats.overload, drops,
                 stats.worst_late_ms);
    return stats.overload > 0 ? 3 : 0;
}
