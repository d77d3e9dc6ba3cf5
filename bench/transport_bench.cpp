// Goodput and priority-0 latency of the socket layer against kernel TCP.
//
// Moves a bulk of QV_BENCH_MIB MiB (default 100) at priority 2 while a
// 100-byte priority-0 message goes every 10 ms, once over the socket layer
// through a real UDP socket pair (CQVSockUdpStandIn, seeded loss applied at
// the sender) and once over a TCP connection, and prints goodput, their
// ratio and the p50/p99 latency of the small messages. Then the same over the socket layer with 2%
// and 5% loss, compressed, and encrypted and compressed.
//
// Addresses: QV_BENCH_A and QV_BENCH_B ("ip:port", IPv4) name the two ends
// (default 127.0.0.1:47001 and :47002); both ends run in this process.
//
// QV_BENCH_LAB=1 runs the lab mode instead (root, a network lab of
// tests/lab): the product's stacks (connection manager and UDP over IPv6
// driver) on lab hosts s1 (server), a1 and b1 (behind routers), a1 sending
// to b1 on a clean link and with 2% loss, beside kernel TCP from a1 to b1.
// Without root or a lab it prints why, measures nothing and fails. A row
// that did not measure (the bulk did not all arrive in QV_BENCH_LIMIT
// seconds, a connection failed, a lab command failed) fails the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CQVSockUdpStandIn.h"
#include "CQVSocket.h"
#include "CQVSocketStack.h"
#include "QVBenchRun.h"
#include "QVTestWait.h"
#include "qvDebug.h"
#include "qvResolve.h"
#include "qvTimer.h"

#ifdef QV_BENCH_HAVE_LAB
#include "QVLab.h"
#include "qvOsLock.h"
#endif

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

// The receiving node: reads at every received event. With takeNew it also
// takes the sockets peers announce (as a node takes logged-in clients and
// incoming peers) and records the sockets whose handshake completed.
class BenchNode final : public IQVSocketNode {
public:
    CQVSocket* sock = nullptr;
    bool takeNew = false;
    std::atomic<uint64_t> bulk{0};
    std::atomic<uint32_t> added{0};
    CQVMutex latLock;
    std::vector<double> latMs QV_GUARDED_BY(latLock);
    std::vector<uint32_t> connected QV_GUARDED_BY(latLock);

    void ThreadHook(uint32_t) override { }
    void OnTick(uint32_t) override { }
    int SocketEvent(uint32_t kind, uint32_t prio, uint32_t, uint32_t, uint32_t, uint32_t caller,
                    uint32_t, uint32_t s) override
    {
        if (sock == nullptr)
            return 1;
        if (kind == QV_SOCKEV_NEW && takeNew) {
            QVNetAddr addr{};
            if (sock->Add(&addr, caller, 9, 1) >= 0)
                ++added;
        } else if (kind == QV_SOCKEV_CONNECT) {
            CQVMutexGuard g(latLock);
            connected.push_back(s);
        } else if (kind == QV_SOCKEV_RECEIVED) {
            Drain(s, prio);
        }
        return 1;
    }
    bool IsConnected(int s)
    {
        CQVMutexGuard g(latLock);
        return s >= 0 &&
            std::find(connected.begin(), connected.end(), static_cast<uint32_t>(s)) !=
            connected.end();
    }
    void Reset()
    {
        bulk = 0;
        CQVMutexGuard g(latLock);
        latMs.clear();
    }

private:
    void Drain(uint32_t s, uint32_t prio)
    {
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
                CQVMutexGuard g(latLock);
                latMs.push_back((NowNs() - sent) / 1e6);
            } else {
                bulk += static_cast<uint64_t>(n);
            }
        }
    }
};

struct Result {
    double mbps = 0, p50 = 0, p99 = 0, seconds = 0;
    bool ok = false; // the whole bulk arrived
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

// Moves BenchBytes() at priority 2 over a's socket ia, with a timestamped
// priority-0 message every 10 ms, until nb has read the whole bulk (or
// QV_BENCH_LIMIT seconds passed): goodput and the small messages' latency.
Result SendBulk(CQVSocket& a, uint32_t ia, BenchNode& nb, uint32_t flags)
{
    nb.Reset();
    Result res;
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
            a.Send(ia, &m, flags);
            nextSmall += std::chrono::milliseconds(10);
        }
        if (queued < total) {
            QVSockMsg m{};
            m.prio = 2;
            m.object = 1;
            m.method = 2;
            m.data = chunk.data();
            m.size = static_cast<uint32_t>(std::min<uint64_t>(total - queued, chunk.size()));
            const int n = a.Send(ia, &m, QV_SEND_STREAM | flags);
            if (n > 0) {
                queued += static_cast<uint64_t>(n);
                continue;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    res.mbps = nb.bulk.load() / res.seconds / 1e6;
    res.ok = nb.bulk.load() >= total;
    if (!res.ok)
        printf("socket layer: only %llu of %llu bytes arrived\n",
               static_cast<unsigned long long>(nb.bulk.load()),
               static_cast<unsigned long long>(total));
    CQVMutexGuard g(nb.latLock);
    Percentiles(nb.latMs, res);
    return res;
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
    if (!a.Initialize(nullptr) || !b.Initialize(nullptr))
        return Result{};
    a.SetSockName("bench-a");
    b.SetSockName("bench-b");
    QVNetAddr to = sb;
    const int ia = a.Add(&to, 0, 1, 1);
    to = sa;
    b.Add(&to, 0, 2, 1);
    const Result res = SendBulk(a, static_cast<uint32_t>(ia), nb, flags);
    if (nb.bulk.load() < BenchBytes()) {
        qvDebugSet(1);
        a.DumpState(static_cast<uint32_t>(ia));
        b.DumpState(0);
        qvDebugSet(0);
    }
    a.Clean();
    b.Clean();
    return res;
}

// Kernel TCP: frames [u8 type][u32 length][payload]; type 0 small, 2 bulk.
// ls is a listening socket, s an unconnected one that connects to `to`;
// both are closed here.
Result RunTcpOn(int ls, int s, const sockaddr* to, socklen_t toLen)
{
    Result res;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const uint64_t total = BenchBytes();
    std::vector<double> lat;
    uint64_t received = 0;
    std::thread rx([&] {
        const int c = accept(ls, nullptr, nullptr);
        if (c < 0)
            return;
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
        received = bulk;
        close(c);
    });
    if (connect(s, to, toLen) != 0) {
        printf("kernel TCP: connect failed: %s\n", strerror(errno));
        shutdown(ls, SHUT_RDWR); // wakes the accept
        rx.join();
        close(s);
        close(ls);
        return res;
    }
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
    res.mbps = received / res.seconds / 1e6;
    res.ok = received >= total;
    if (!res.ok)
        printf("kernel TCP: only %llu of %llu bytes arrived\n",
               static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
    close(s);
    close(ls);
    Percentiles(lat, res);
    return res;
}

Result RunTcp()
{
    sockaddr_in sb = qvUdpSockaddr(EnvAddr("QV_BENCH_B", "127.0.0.1:47002"));
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(ls, reinterpret_cast<sockaddr*>(&sb), sizeof(sb)) != 0 || listen(ls, 1) != 0) {
        close(ls);
        return Result{};
    }
    return RunTcpOn(ls, socket(AF_INET, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(&sb),
                    sizeof(sb));
}

// A row of figures; a row that did not measure fails the case (rows).
void Print(QVBenchRows& rows, const char* name, const Result& r, double tcpMbps)
{
    fflush(stdout);
    if (!rows.Check(name, r.ok)) {
        printf("%-34s failed\n", name);
        fflush(stdout);
        return;
    }
    printf("%-34s goodput %8.2f MB/s  ratio to TCP %6.3f  p0 latency p50 %7.2f ms  p99 %7.2f ms  "
           "(%.1f s)\n",
           name, r.mbps, tcpMbps > 0 ? r.mbps / tcpMbps : 0, r.p50, r.p99, r.seconds);
    fflush(stdout);
}

#ifdef QV_BENCH_HAVE_LAB
// Runs fn on a thread that entered lab host `host`'s network namespace: the
// sockets it makes, and the threads it starts (an engine's select and
// dispatch threads), live there.
bool InHost(const QVLab& lab, const char* host, const std::function<void()>& fn)
{
    bool entered = false;
    std::thread t([&] {
        entered = lab.Enter(host);
        if (entered)
            fn();
    });
    t.join();
    return entered;
}

QVNetAddr V6(const char* text)
{
    QVNetAddr a{};
    qvDomainToAddr(text, 1, &a, nullptr, 0, 1);
    return a;
}

// Kernel TCP from a1 to b1 (listener in b1's namespace) over IPv6 through
// both routers.
Result RunLabTcp(const QVLab& lab)
{
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(47100);
    inet_pton(AF_INET6, "2001:db8:2::11", &to.sin6_addr);
    const int ls = lab.Socket("b1", AF_INET6, SOCK_STREAM);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 ||
        listen(ls, 1) != 0) {
        printf("kernel TCP: no listener on b1\n");
        if (ls >= 0)
            close(ls);
        return Result{};
    }
    return RunTcpOn(ls, lab.Socket("a1", AF_INET6, SOCK_STREAM), reinterpret_cast<sockaddr*>(&to),
                    sizeof(to));
}

// Between two lab hosts: a server-mode stack on s1, clients on a1 (behind
// r1) and b1 (behind r2), each the product's stack (connection manager and
// UDP over IPv6 driver); a1 connects to b1 through the server, then the
// bulk goes a1 to b1 on a clean link and with 2% loss at a1 (both ways),
// beside kernel TCP a1 to b1 under the same conditions. r2's IPv6 firewall
// passes only flows started inside, so it is opened (fullcone) for the TCP
// runs and closed again before the socket layer connects.
void RunLab(QVBenchRows& rows)
{
    std::string why;
    if (!QVLab::Possible(&why)) {
        printf("lab mode: no lab: %s\n", why.c_str());
        rows.Check("lab", false);
        return;
    }
    QVLab lab;
    if (!lab.IsUp()) {
        printf("lab mode: the lab could not be made\n");
        rows.Check("lab", false);
        return;
    }
    // A lab command that failed leaves a figure measured under other
    // conditions: the run fails.
    const auto command = [&lab, &rows](const char* what, const std::vector<std::string>& args) {
        if (!rows.Check(std::string("qvlab.sh ") + what, lab.Command(what, args) == 0))
            printf("lab mode: 'qvlab.sh %s' failed; the next figures are not what they say\n",
                   what);
    };
    Result tcp[2];
    command("nat", {"r2", "fullcone"});
    tcp[0] = RunLabTcp(lab);
    Print(rows, "kernel TCP, lab a1->b1", tcp[0], tcp[0].mbps);
    command("impair", {"a1", "loss=2"});
    tcp[1] = RunLabTcp(lab);
    Print(rows, "kernel TCP, lab, 2% loss", tcp[1], tcp[1].mbps);
    command("impair", {"a1", "clear"});
    command("nat", {"r2", "portrestricted"});

    // The nodes outlive the stacks, whose threads call them.
    BenchNode ns, na, nb;
    CQVSocketStack s, a, b;
    BenchNode* nodes[3] = {&ns, &na, &nb};
    CQVSocketStack* stacks[3] = {&s, &a, &b};
    const char* hosts[3] = {"s1", "a1", "b1"};
    for (int i = 0; i < 3; ++i) {
        nodes[i]->sock = &stacks[i]->Socket();
        nodes[i]->takeNew = true;
        stacks[i]->SetNode(nodes[i]);
    }
    const QVNetAddr server = V6("[2001:db8:ff::10]:5000");
    int ok = 0;
    InHost(lab, "s1", [&] {
        QVSockConfig cfg{};
        cfg.serverMode = 1;
        s.Socket().SetConfig(&cfg);
        s.Socket().SetLocalAddr(&server);
        ok = s.Socket().Initialize(nullptr);
        s.Socket().SetSockName("qv-s");
    });
    int toServer[3] = {-1, -1, -1};
    for (int i = 1; i < 3 && ok == 1; ++i) {
        InHost(lab, hosts[i], [&] {
            ok = stacks[i]->Socket().Initialize(nullptr);
            stacks[i]->Socket().SetSockName(i == 1 ? "qv-a" : "qv-b");
            stacks[i]->Socket().SetMainAddr(&server, 0);
            QVNetAddr to = server;
            toServer[i] = stacks[i]->Socket().Add(&to, 0, 1, 1);
        });
    }
    int toB = -1;
    QVNetAddr addrB{};
    const bool up = ok == 1 &&
        qvTestWaitFor(
                        [&] {
                            return na.IsConnected(toServer[1]) && nb.IsConnected(toServer[2]) &&
                                ns.added.load() >= 2;
                        },
                        std::chrono::seconds(60), 5) &&
        b.Socket().GetSelfAddr(&addrB, 1) == 1 &&
        InHost(lab, "a1",
               [&] {
                   QVNetAddr to = addrB;
                   toB = a.Socket().Add(&to, 0, 2, 1);
               }) &&
        qvTestWaitFor([&] { return na.IsConnected(toB); }, std::chrono::seconds(60), 5);
    if (up) {
        const Result clean = SendBulk(a.Socket(), static_cast<uint32_t>(toB), nb, 0);
        Print(rows, "socket layer, lab UDP6 a1->b1", clean, tcp[0].mbps);
        command("impair", {"a1", "loss=2"});
        const Result lossy = SendBulk(a.Socket(), static_cast<uint32_t>(toB), nb, 0);
        Print(rows, "socket layer, lab, 2% loss", lossy, tcp[1].mbps);
        command("impair", {"a1", "clear"});
    } else {
        printf("socket layer, lab: a1 did not connect to b1 through the server\n");
        rows.Check("socket layer, lab", false);
    }
    for (int i = 0; i < 3; ++i)
        InHost(lab, hosts[i], [&] { stacks[i]->Socket().Clean(); });
}
#endif

void BM_Transport(benchmark::State& state)
{
    qvDebugSet(0);
    qvTimerInit(128);
    const char* labMode = getenv("QV_BENCH_LAB");
    QVBenchRows rows;
    for (auto _ : state) {
        if (labMode != nullptr && strcmp(labMode, "1") == 0) {
#ifdef QV_BENCH_HAVE_LAB
            RunLab(rows);
#else
            printf("lab mode: this build has no lab support (qv_lab)\n");
            rows.Check("lab", false);
#endif
            continue;
        }
        const Result tcp = RunTcp();
        Print(rows, "kernel TCP, loopback", tcp, tcp.mbps);
        const Result clean = RunOurs(0, 0);
        Print(rows, "socket layer, UDP loopback", clean, tcp.mbps);
        Print(rows, "socket layer, 2% loss", RunOurs(0.02, 0), tcp.mbps);
        Print(rows, "socket layer, 5% loss", RunOurs(0.05, 0), tcp.mbps);
        Print(rows, "socket layer, compressed", RunOurs(0, QV_SEND_COMPRESS), tcp.mbps);
        Print(rows, "socket layer, encrypted+compressed",
              RunOurs(0, QV_SEND_ENCRYPT | QV_SEND_COMPRESS), tcp.mbps);
        state.counters["ours_MBps"] = clean.mbps;
        state.counters["tcp_MBps"] = tcp.mbps;
    }
    rows.Finish(state);
    qvTimerClean();
}

BENCHMARK(BM_Transport)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
