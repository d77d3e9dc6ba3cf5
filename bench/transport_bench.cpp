// Goodput and priority-0 latency of the socket layer against kernel TCP.
//
// Moves a bulk of QV_BENCH_MIB MiB (default 100) at priority 2 while a
// 100-byte priority-0 message goes every 10 ms, once over the socket layer
// through a real UDP socket pair (CQVSockUdpStandIn, seeded loss applied at
// the sender) and once over a TCP connection, and prints goodput, their
// ratio and the p50/p99 latency of the small messages. Then the same over the socket layer with 2%
// and 5% loss, and with encryption and compression.
//
// Addresses: QV_BENCH_A and QV_BENCH_B ("ip:port", IPv4) name the two ends
// (default 127.0.0.1:47001 and :47002); both ends run in this process.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CQVSockUdpStandIn.h"
#include "CQVSocket.h"
#include "qvDebug.h"
#include "qvTimer.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// An "ip:port" address from the environment, or the fallback.
QVNetAddr EnvAddr(const char* env, const char* fallback)
{
    const char* text = getenv(env);
    return qvUdpAddr(text != nullptr ? text : fallback);
}

// The receiving node: reads at every received event.
class BenchNode final : public IQVSocketNode {
public:
    CQVSocket* sock = nullptr;
    std::atomic<uint64_t> bulk{0};
    std::mutex latLock;
    std::vector<double> latMs;

    void ThreadHook(uint32_t) override { }
    void OnTick(uint32_t) override { }
    int SocketEvent(uint32_t kind, uint32_t prio, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                    uint32_t s) override
    {
        if (kind != 4 || sock == nullptr)
            return 1;
        std::vector<uint8_t> buf(256 * 1024);
        for (;;) {
            QVSockMsg r{};
            r.prio = prio;
            r.method = 0xFFFF;
            r.data = buf.data();
            r.size = static_cast<uint32_t>(buf.size());
            const int n = sock->Receive(s, &r);
            if (n <= 0)
                break;
            if (r.prio == 0 && n >= 8) {
                int64_t sent;
                memcpy(&sent, buf.data(), 8);
                std::lock_guard<std::mutex> g(latLock);
                latMs.push_back((NowNs() - sent) / 1e6);
            } else {
                bulk += static_cast<uint64_t>(n);
            }
        }
        return 1;
    }
};

struct Result {
    double mbps = 0, p50 = 0, p99 = 0, seconds = 0;
};

void Percentiles(std::vector<double> v, Result& r)
{
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    r.p50 = v[v.size() / 2];
    r.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

uint64_t BenchBytes()
{
    const char* mib = getenv("QV_BENCH_MIB");
    return (mib != nullptr ? strtoull(mib, nullptr, 10) : 100) << 20;
}

Result RunOurs(double loss, uint32_t flags)
{
    const QVNetAddr sa = EnvAddr("QV_BENCH_A", "127.0.0.1:47001");
    const QVNetAddr sb = EnvAddr("QV_BENCH_B", "127.0.0.1:47002");
    QVUdpFaults fa, fb;
    fa.loss = fb.loss = loss;
    fa.seed = 1;
    fb.seed = 2;
    CQVSockUdpStandIn pa(sa, fa), pb(sb, fb);
    BenchNode na, nb;
    CQVSocket a(&pa), b(&pb);
    a.SetNode(&na);
    b.SetNode(&nb);
    nb.sock = &b;
    Result res;
    if (!a.Initialize(nullptr) || !b.Initialize(nullptr))
        return res;
    a.SetSockName("bench-a");
    b.SetSockName("bench-b");
    QVNetAddr to = sb;
    const int ia = a.Add(&to, 0, 1, 1);
    to = sa;
    b.Add(&to, 0, 2, 1);
    const uint64_t total = BenchBytes();
    std::vector<uint8_t> chunk(16384);
    std::mt19937 rng(5);
    for (auto& x : chunk)
        x = static_cast<uint8_t>(rng());
    const auto start = Clock::now();
    auto nextSmall = start;
    uint64_t queued = 0;
    const auto limit = start +
        std::chrono::seconds(getenv("QV_BENCH_LIMIT") ? atoi(getenv("QV_BENCH_LIMIT")) : 600);
    while (nb.bulk.load() < total && Clock::now() < limit) {
        if (Clock::now() >= nextSmall) {
            uint8_t small[100] = {};
            const int64_t ts = NowNs();
            memcpy(small, &ts, 8);
            QVSockMsg m{};
            m.prio = 0;
            m.object = 1;
            m.method = 1;
            m.data = small;
            m.size = sizeof(small);
            a.Send(static_cast<uint32_t>(ia), &m, flags);
            nextSmall += std::chrono::milliseconds(10);
        }
        if (queued < total) {
            QVSockMsg m{};
            m.prio = 2;
            m.object = 1;
            m.method = 2;
            m.data = chunk.data();
            m.size = static_cast<uint32_t>(std::min<uint64_t>(total - queued, chunk.size()));
            const int n = a.Send(static_cast<uint32_t>(ia), &m, 2 | flags);
            if (n > 0) {
                queued += static_cast<uint64_t>(n);
                continue;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    res.mbps = nb.bulk.load() / res.seconds / 1e6;
    if (nb.bulk.load() < total) {
        qvDebugSet(1);
        a.DumpState(static_cast<uint32_t>(ia));
        b.DumpState(0);
        qvDebugSet(0);
    }
    if (nb.bulk.load() < total)
        printf("socket layer: only %llu of %llu bytes arrived\n",
               static_cast<unsigned long long>(nb.bulk.load()),
               static_cast<unsigned long long>(total));
    a.Clean();
    b.Clean();
    std::lock_guard<std::mutex> g(nb.latLock);
    Percentiles(nb.latMs, res);
    return res;
}

// Kernel TCP: frames [u8 type][u32 length][payload]; type 0 small, 2 bulk.
Result RunTcp()
{
    sockaddr_in sb = qvUdpSockaddr(EnvAddr("QV_BENCH_B", "127.0.0.1:47002"));
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    Result res;
    if (bind(ls, reinterpret_cast<sockaddr*>(&sb), sizeof(sb)) != 0 || listen(ls, 1) != 0) {
        close(ls);
        return res;
    }
    const uint64_t total = BenchBytes();
    std::vector<double> lat;
    std::thread rx([&] {
        const int c = accept(ls, nullptr, nullptr);
        std::vector<uint8_t> buf(1 << 20);
        size_t have = 0;
        uint64_t bulk = 0;
        while (bulk < total) {
            const ssize_t n = recv(c, buf.data() + have, buf.size() - have, 0);
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
            size_t at = 0;
            while (have - at >= 5) {
                uint32_t len;
                memcpy(&len, buf.data() + at + 1, 4);
                if (have - at < 5 + len)
                    break;
                if (buf[at] == 0) {
                    int64_t ts;
                    memcpy(&ts, buf.data() + at + 5, 8);
                    lat.push_back((NowNs() - ts) / 1e6);
                } else {
                    bulk += len;
                }
                at += 5 + len;
            }
            memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
        }
        close(c);
    });
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    connect(s, reinterpret_cast<sockaddr*>(&sb), sizeof(sb));
    std::vector<uint8_t> frame(5 + 16384);
    frame[0] = 2;
    const uint32_t len = 16384;
    memcpy(frame.data() + 1, &len, 4);
    const auto start = Clock::now();
    auto nextSmall = start;
    for (uint64_t sent = 0; sent < total; sent += len) {
        if (Clock::now() >= nextSmall) {
            uint8_t small[105] = {0};
            const uint32_t sl = 100;
            memcpy(small + 1, &sl, 4);
            const int64_t ts = NowNs();
            memcpy(small + 5, &ts, 8);
            send(s, small, sizeof(small), MSG_NOSIGNAL);
            nextSmall += std::chrono::milliseconds(10);
        }
        send(s, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    rx.join();
    res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    res.mbps = total / res.seconds / 1e6;
    close(s);
    close(ls);
    Percentiles(lat, res);
    return res;
}

void Print(const char* name, const Result& r, double tcpMbps)
{
    fflush(stdout);
    printf("%-34s goodput %8.2f MB/s  ratio to TCP %6.3f  p0 latency p50 %7.2f ms  p99 %7.2f ms  "
           "(%.1f s)\n",
           name, r.mbps, tcpMbps > 0 ? r.mbps / tcpMbps : 0, r.p50, r.p99, r.seconds);
    fflush(stdout);
}

void BM_Transport(benchmark::State& state)
{
    qvDebugSet(0);
    qvTimerInit(128);
    for (auto _ : state) {
        const Result tcp = RunTcp();
        Print("kernel TCP, loopback", tcp, tcp.mbps);
        const Result clean = RunOurs(0, 0);
        Print("socket layer, UDP loopback", clean, tcp.mbps);
        Print("socket layer, 2% loss", RunOurs(0.02, 0), tcp.mbps);
        Print("socket layer, 5% loss", RunOurs(0.05, 0), tcp.mbps);
        Print("socket layer, encrypted+compressed", RunOurs(0, 1 | 8), tcp.mbps);
        state.counters["ours_MBps"] = clean.mbps;
        state.counters["tcp_MBps"] = tcp.mbps;
    }
    qvTimerClean();
}

BENCHMARK(BM_Transport)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
