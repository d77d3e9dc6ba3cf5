// Transport on real paths: goodput and urgent round trips of the socket
// layer beside kernel TCP and ENet, in the network lab (tests/lab).
//
// The sender is lab host a1 behind router r1 (port-restricted NAT), the
// receiver lab host s1 on the public segment. Every stack moves bulk from
// a1 to s1 for QV_BENCH_SECONDS seconds (default 4) per cell while a
// 100-byte urgent message goes every 20 ms and s1 echoes it:
// - ours: two socket layers over the real connection manager and the UDP
//   over IPv4 driver (CQVSocketStack), s1's in server mode, so the path
//   needs no hole; bulk at priority 2 as a stream, the urgent message at
//   priority 0; send and receive slots of priority 2 from QV_BENCH_SLOTS
//   (default 65534, the largest); the same once more with the bulk
//   compressed (QV_SEND_COMPRESS; the bulk is one repeated byte, so each
//   block leaves as a few dozen bytes);
// - kernel TCP with cubic and, when the kernel has it, bbr: bulk on one
//   connection, the urgent message on a second one (no delay);
// - ENet: bulk on a reliable channel, the urgent message on a reliable
//   channel of its own; ENet's defaults (MTU, window, throttle), bulk
//   packets of the largest unfragmented size, its host serviced with a zero
//   wait while it sends (see RunEnet).
// Links (applied at r1, both directions): clean; 50 ms round trip; 50 ms
// with 2% and 5% loss each way; 20 Mbit/s towards s1 with 50 ms and 2%.
//
// QV_BENCH_STAGES=1 also times the stages of ours' urgent round trips (see
// StageTrace).
//
// QV_BENCH_ALLOCS=1 also counts the allocations (operator new) of the whole
// process during ours' measured windows and prints their callers.
//
// One table: goodput, urgent round trip p50/p99 under bulk, sender and
// receiver CPU (every thread in that host's network namespace: the stack's
// select and dispatch threads, the program's own threads there), and for
// ours the mean congestion window W of priority 2 (sampled every 10 ms)
// with the bound W x block / RTT, where RTT is the link's idle round trip
// (the urgent echo before the bulk starts) but at least one 10 ms tick, the
// pacing step of the window rules.
//
// Needs root and network namespaces; without them it prints why and fails,
// as it does when a row failed or was not counted (QVBenchRows). QV_BENCH_LINKS
// (a comma list of clean,50ms,50ms2,50ms5,20mbit) picks links, QV_BENCH_STACKS
// (ours,zip,cubic,bbr,enet; zip is ours compressed) stacks.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CQVSocket.h"
#include "CQVSocketStack.h"
#include "QVBenchRun.h"
#include "QVSockStandIn.h"
#include "QVTestWait.h"
#include "qvDebug.h"
#include "qvResolve.h"
#include "qvTimer.h"

#ifdef QV_BENCH_HAVE_ENET
#include <enet/enet.h>
#endif
#ifdef QV_BENCH_HAVE_LAB
#include "QVLab.h"
#include "qvOsLock.h"
#endif

// ---- allocation census (QV_BENCH_ALLOCS=1) ----
// While armed (during a cell of ours), every operator new of the process
// counts its caller, so that allocations on the packet path show by name.

namespace {

constexpr size_t kCallers = 4096;
std::atomic<bool> g_allocArmed{false};
std::atomic<uintptr_t> g_allocAt[kCallers];
std::atomic<uint64_t> g_allocCount[kCallers];

void CountAlloc(void* caller)
{
    if (!g_allocArmed.load(std::memory_order_relaxed))
        return;
    const uintptr_t a = reinterpret_cast<uintptr_t>(caller);
    for (size_t i = (a >> 4) % kCallers, n = 0; n < kCallers; ++n, i = (i + 1) % kCallers) {
        uintptr_t cur = g_allocAt[i].load();
        if (cur == 0 && g_allocAt[i].compare_exchange_strong(cur, a))
            cur = a;
        if (cur == a) {
            ++g_allocCount[i];
            return;
        }
    }
}

__attribute__((noinline)) void* CountedNew(size_t n, void* caller)
{
    CountAlloc(caller);
    return malloc(n != 0 ? n : 1);
}

__attribute__((noinline)) void CountedFree(void* p)
{
    free(p);
}

} // namespace

void* operator new(size_t n)
{
    void* p = CountedNew(n, __builtin_return_address(0));
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n)
{
    void* p = CountedNew(n, __builtin_return_address(0));
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    return CountedNew(n, __builtin_return_address(0));
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept
{
    return CountedNew(n, __builtin_return_address(0));
}
void operator delete(void* p) noexcept
{
    CountedFree(p);
}
void operator delete[](void* p) noexcept
{
    CountedFree(p);
}
void operator delete(void* p, size_t) noexcept
{
    CountedFree(p);
}
void operator delete[](void* p, size_t) noexcept
{
    CountedFree(p);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kUrgentSize = 100;
constexpr auto kUrgentEvery = std::chrono::milliseconds(20);
constexpr uint32_t kBlock = 1024; // the socket layer's default MDU
constexpr const char* kServerIp = "203.0.113.10";

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double Seconds()
{
    const char* s = getenv("QV_BENCH_SECONDS");
    const double v = s != nullptr ? atof(s) : 4.0;
    return v > 0.5 ? v : 4.0;
}

// Round trips of the urgent messages, from any thread.
class RttLog {
public:
    void Add(double ms)
    {
        CQVMutexGuard g(m_lock);
        if (m_bOn)
            m_ms.push_back(ms);
    }
    void Start()
    {
        CQVMutexGuard g(m_lock);
        m_ms.clear();
        m_bOn = true;
    }
    size_t Count()
    {
        CQVMutexGuard g(m_lock);
        return m_ms.size();
    }
    std::vector<double> Take()
    {
        CQVMutexGuard g(m_lock);
        m_bOn = false;
        return m_ms;
    }

private:
    CQVMutex m_lock;
    std::vector<double> m_ms QV_GUARDED_BY(m_lock);
    bool m_bOn QV_GUARDED_BY(m_lock) = false;
};

// What the scheduler did to each thread of this process: the network
// namespace it lives in, its CPU time and its time waiting on a run queue
// (ns, from schedstat), and its voluntary and involuntary context switches.
struct ThreadSched {
    std::string ns;
    uint64_t cpu = 0, runWait = 0, nvcsw = 0, nivcsw = 0;
};

std::map<int, ThreadSched> ThreadScheds()
{
    std::map<int, ThreadSched> out;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        char ns[64] = {};
        readlink((task + "/ns/net").c_str(), ns, sizeof(ns) - 1);
        std::ifstream f(task + "/schedstat");
        ThreadSched t;
        t.ns = ns;
        f >> t.cpu >> t.runWait;
        std::ifstream st(task + "/status");
        std::string line;
        while (std::getline(st, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                t.nvcsw = std::stoull(line.substr(24));
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.nivcsw = std::stoull(line.substr(27));
        }
        out[atoi(e->d_name)] = t;
    }
    closedir(d);
    return out;
}

// CPU time (ns) of this process's threads, summed per network namespace.
std::map<std::string, uint64_t> CpuByNetns()
{
    std::map<std::string, uint64_t> out;
    for (const auto& [tid, t] : ThreadScheds())
        if (!t.ns.empty())
            out[t.ns] += t.cpu;
    return out;
}

std::string NetnsOfThisThread()
{
    char ns[64] = {};
    const std::string path = "/proc/self/task/" + std::to_string(gettid()) + "/ns/net";
    return readlink(path.c_str(), ns, sizeof(ns) - 1) > 0 ? ns : "";
}

// UDP datagrams the kernel dropped in this thread's network namespace:
// receive buffer full, send buffer full (the Udp line of snmp).
struct UdpDrops {
    uint64_t rcvbuf = 0, sndbuf = 0;
};

UdpDrops UdpDropsHere()
{
    UdpDrops d;
    std::ifstream f("/proc/thread-self/net/snmp");
    std::string line, head;
    while (std::getline(f, line)) {
        if (line.rfind("Udp: ", 0) != 0)
            continue;
        if (head.empty()) {
            head = line;
            continue;
        }
        std::istringstream hs(head), vs(line);
        std::string name;
        uint64_t v = 0;
        hs >> name;
        vs >> name;
        while (hs >> name && vs >> v) {
            if (name == "RcvbufErrors")
                d.rcvbuf = v;
            else if (name == "SndbufErrors")
                d.sndbuf = v;
        }
        break;
    }
    return d;
}

struct Row {
    std::string link, stack;
    double mibs = -1, p50 = 0, p99 = 0, cpuSnd = 0, cpuRcv = 0;
    double wnd = 0, bound = 0;      // ours only
    double mibsLate = -1;           // ours only: goodput over the cell's second half
    double rules = 0, rulesWnd = 0; // ours on a lossy link: RulesOfALink
    std::string note;
    // The link's delay helper fell behind during the run (packets released
    // late): the figures measure the lab, not the stack.
    bool helperLate = false;
};

// What every stack's run shares: the cell's clock, the CPU window and the
// namespaces of the two hosts.
struct Cell {
    std::string nsSnd, nsRcv;
    std::map<std::string, uint64_t> cpu0;
    Clock::time_point t0;
    void Begin()
    {
        cpu0 = CpuByNetns();
        t0 = Clock::now();
    }
    // Fills the CPU columns; the measuring window's length in seconds.
    double End(Row& r)
    {
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        auto cpu1 = CpuByNetns();
        r.cpuSnd = (cpu1[nsSnd] - cpu0[nsSnd]) / 1e9 / secs * 100;
        r.cpuRcv = (cpu1[nsRcv] - cpu0[nsRcv]) / 1e9 / secs * 100;
        return secs;
    }
};

void Percentiles(std::vector<double> v, Row& r)
{
    if (v.empty()) {
        r.note += " no urgent echo;";
        return;
    }
    std::sort(v.begin(), v.end());
    r.p50 = v[v.size() / 2];
    r.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

#ifdef QV_BENCH_HAVE_LAB

// Runs fn on a thread that entered lab host `host`'s network namespace:
// the sockets and threads it makes live there. Waits for it.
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

// A thread that plays lab host `host` until joined.
std::thread HostThread(const QVLab& lab, const char* host, std::function<void()> fn)
{
    return std::thread([&lab, host, fn = std::move(fn)] {
        if (lab.Enter(host))
            fn();
    });
}

// ---- stages of the urgent round trip (QV_BENCH_STAGES=1) ----

// Where an urgent message of ours spends its round trip. A packet tap in
// each host's network namespace (AF_PACKET, filtered to UDP datagrams of
// 140 to 400 bytes, so neither bulk blocks nor acks) stamps every urgent
// Data packet as it leaves or arrives (the kernel's time of the tap); the
// message's send time in its first 8 bytes names it, and the echo carries
// the same bytes. The nodes add the times their dispatch thread handed
// the message over. Stages: a1 Send to a1's device (sender's stack; the
// call sends an urgent message itself), the path to s1, s1's device to
// s1's node (receiver's stack), s1's node to s1's device (the echo's send),
// the path back, a1's device to a1's node; beside them, when a1's Send
// call returned (counted from the same start).
class StageTrace {
public:
    enum Stage {
        kSendRet,
        kAOut,
        kSIn,
        kSNode,
        kSOut,
        kAIn,
        kANode,
        kStages
    };

    void Note(int64_t key, Stage st, int64_t ns)
    {
        CQVMutexGuard g(m_lock);
        if (!m_bOn)
            return;
        int64_t& t = m_times[key][st];
        if (t == 0)
            t = ns; // the first sighting (a resent copy comes later)
    }

    // Taps in both hosts; false when a tap could not be made.
    bool Start(const QVLab& lab)
    {
        timespec rt{}, mt{};
        clock_gettime(CLOCK_REALTIME, &rt);
        clock_gettime(CLOCK_MONOTONIC, &mt);
        m_iRealToMono = (mt.tv_sec - rt.tv_sec) * 1000000000LL + (mt.tv_nsec - rt.tv_nsec);
        {
            CQVMutexGuard g(m_lock);
            m_times.clear();
            m_bOn = true;
        }
        m_bStop = false;
        for (const char* host : {"a1", "s1"}) {
            // ETH_P_ALL: only such taps see outgoing packets too.
            const int fd = lab.Socket(host, AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
            if (fd < 0 || !Filter(fd))
                return false;
            const bool bA = host[0] == 'a';
            m_taps.emplace_back([this, fd, bA] { Tap(fd, bA); });
        }
        return true;
    }

    void Stop()
    {
        m_bStop = true;
        for (std::thread& t : m_taps)
            t.join();
        m_taps.clear();
        CQVMutexGuard g(m_lock);
        m_bOn = false;
    }

    // Percentiles of each stage over the messages seen at every point, and
    // each stage's mean over the slowest 1% of round trips.
    void Print()
    {
        // The chain of stages (kSendRet is not on it: it is shown beside).
        static const char* kNames[] = {"a1 Send call returns", "a1 Send to device", "path to s1",
                                       "s1 device to node",    "s1 echo to device", "path back",
                                       "a1 device to node"};
        std::vector<std::array<double, kStages>> rows;
        uint32_t seen[kStages] = {};
        {
            CQVMutexGuard g(m_lock);
            for (const auto& [key, t] : m_times) {
                for (int i = 0; i < kStages; ++i)
                    seen[i] += t[i] != 0 ? 1 : 0;
                bool bAll = true;
                for (int64_t v : t)
                    bAll = bAll && v != 0;
                if (!bAll)
                    continue;
                std::array<double, kStages> r{};
                r[kSendRet] = (t[kSendRet] - key) / 1e6;
                int64_t prev = key;
                for (int i = kAOut; i < kStages; ++i) {
                    r[i] = (t[i] - prev) / 1e6;
                    prev = t[i];
                }
                rows.push_back(r);
            }
        }
        printf("urgent round trip by stage, %zu messages seen at every point (ms); seen at each:",
               rows.size());
        for (uint32_t n : seen)
            printf(" %u", n);
        printf("\n");
        if (rows.empty())
            return;
        auto total = [](const std::array<double, kStages>& r) {
            double s = 0;
            for (int i = kAOut; i < kStages; ++i)
                s += r[i];
            return s;
        };
        std::sort(rows.begin(), rows.end(),
                  [&](const auto& x, const auto& y) { return total(x) < total(y); });
        const size_t uSlow = std::max<size_t>(1, rows.size() / 100);
        printf("  %-20s %8s %8s %8s %12s\n", "stage", "p50", "p99", "max", "slowest 1%");
        for (int i = 0; i < kStages; ++i) {
            std::vector<double> v;
            for (const auto& r : rows)
                v.push_back(r[i]);
            double slow = 0;
            for (size_t k = rows.size() - uSlow; k < rows.size(); ++k)
                slow += rows[k][i];
            std::sort(v.begin(), v.end());
            printf("  %-20s %8.2f %8.2f %8.2f %12.2f\n", kNames[i], v[v.size() / 2],
                   v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back(), slow / uSlow);
        }
    }

private:
    // Accepts IPv4 UDP datagrams with a total length of 140 to 400 bytes.
    static bool Filter(int fd)
    {
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 4),
            BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 2),
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 140, 0, 2),
            BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 400, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
        int one = 1;
        return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0 &&
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) == 0;
    }

    void Tap(int fd, bool bA)
    {
        uint8_t buf[512];
        char ctl[256];
        pollfd pf{fd, POLLIN, 0};
        while (!m_bStop.load()) {
            if (poll(&pf, 1, 100) != 1)
                continue;
            sockaddr_ll from{};
            iovec iov{buf, sizeof(buf)};
            msghdr mh{};
            mh.msg_name = &from;
            mh.msg_namelen = sizeof(from);
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctl;
            mh.msg_controllen = sizeof(ctl);
            const ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
            if (n <= 0)
                continue;
            int64_t ns = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                    timespec ts{};
                    memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                    ns = ts.tv_sec * 1000000000LL + ts.tv_nsec + m_iRealToMono;
                }
            }
            int64_t key = 0;
            if (ns == 0 || from.sll_protocol != htons(ETH_P_IP) ||
                !UrgentKey(buf, static_cast<size_t>(n), &key))
                continue;
            const bool bOut = from.sll_pkttype == PACKET_OUTGOING;
            // a1 sends the message and receives the echo; s1 the reverse.
            // A host's tap sees a forwarded copy only on a router, not here.
            Note(key, bA ? (bOut ? kAOut : kAIn) : (bOut ? kSOut : kSIn), ns);
        }
        close(fd);
    }

    // The send time carried by an urgent Data packet (priority 0, type 5,
    // a 100-byte payload) in an IPv4 UDP datagram.
    static bool UrgentKey(const uint8_t* p, size_t n, int64_t* pKey)
    {
        if (n < 20)
            return false;
        const size_t ihl = (p[0] & 0x0F) * 4u;
        if (n < ihl + 8)
            return false;
        const uint8_t* u = p + ihl + 8;
        const size_t len = n - ihl - 8;
        for (size_t off = 0; off + 24 + kUrgentSize <= len; ++off) {
            if (u[off] == 0 && u[off + 1] == 5 && u[off + 3] == 0 &&
                len - off == 24 + kUrgentSize) {
                memcpy(pKey, u + off + 24, 8);
                return true;
            }
        }
        return false;
    }

    CQVMutex m_lock;
    bool m_bOn QV_GUARDED_BY(m_lock) = false;
    std::map<int64_t, std::array<int64_t, kStages>> m_times QV_GUARDED_BY(m_lock);
    std::vector<std::thread> m_taps;
    std::atomic<bool> m_bStop{false};
    int64_t m_iRealToMono = 0;
};

// The threads of both hosts that used at least 1% of a core in the cell:
// CPU and run-queue wait in % of the cell, context switches per second.
void PrintScheds(std::map<int, ThreadSched> s0, const std::map<int, ThreadSched>& s1,
                 const Cell& cell, double secs)
{
    printf("threads (CPU, waiting for a CPU while runnable, voluntary and involuntary "
           "switches per s):\n");
    for (const auto& [tid, t1] : s1) {
        const ThreadSched& t0 = s0[tid];
        const char* host = t1.ns == cell.nsSnd ? "a1" : t1.ns == cell.nsRcv ? "s1" : "-";
        const double cpu = (t1.cpu - t0.cpu) / 1e9 / secs * 100;
        if (cpu < 1)
            continue;
        printf("  %-6d %-2s %4.0f%% %4.0f%% %7.0f %7.0f\n", tid, host, cpu,
               (t1.runWait - t0.runWait) / 1e9 / secs * 100, (t1.nvcsw - t0.nvcsw) / secs,
               (t1.nivcsw - t0.nivcsw) / secs);
    }
}

// ---- ours ----

// A socket layer's node: counts bulk, echoes urgent messages (receiver) or
// logs their round trip (sender), and takes announced sockets (server).
class LabNode final : public IQVSocketNode {
public:
    CQVSocket* sock = nullptr;
    bool echo = false;
    RttLog* rtt = nullptr;
    std::atomic<StageTrace*> stages{nullptr};
    std::atomic<uint64_t> bulk{0};
    std::atomic<int> connected{-1};
    // Takes urgent messages on the reading thread (QV_BENCH_URGENT_READER,
    // 1 by default): it reads them and at most sends the echo.
    bool urgentOnReader = false;

    void ThreadHook(uint32_t) override { }
    bool UrgentOnReader() override { return urgentOnReader; }
    void OnTick(uint32_t) override { }
    int SocketEvent(uint32_t kind, uint32_t prio, uint32_t, uint32_t, uint32_t, uint32_t caller,
                    uint32_t, uint32_t s) override
    {
        if (sock == nullptr)
            return 1;
        if (kind == QV_SOCKEV_NEW && echo) {
            QVNetAddr addr{};
            sock->Add(&addr, caller, 9, 1);
        } else if (kind == QV_SOCKEV_CONNECT) {
            connected = static_cast<int>(s);
        } else if (kind == QV_SOCKEV_RECEIVED) {
            Drain(s, prio);
        } else if (kind == QV_SOCKEV_DELIVERED) {
            NoteRoom();
        }
        return 1;
    }

    // The bulk sender's wait while its queue is full: the count of delivered
    // events so far, taken before a Send, and the wait for the next one (the
    // acknowledgements that free the queue), at most ms, as ENet's sender
    // waits in its socket for them.
    uint64_t RoomSeen()
    {
        CQVMutexGuard g(m_roomLock);
        return m_roomGen;
    }
    void AwaitRoom(uint64_t seen, std::chrono::milliseconds ms)
    {
        CQVMutexGuard g(m_roomLock);
        g.WaitFor(m_room, ms, [&]() QV_REQUIRES(m_roomLock) { return m_roomGen != seen; });
    }

private:
    CQVMutex m_roomLock;
    std::condition_variable m_room;
    uint64_t m_roomGen QV_GUARDED_BY(m_roomLock) = 0;

    void NoteRoom()
    {
        {
            CQVMutexGuard g(m_roomLock);
            ++m_roomGen;
        }
        m_room.notify_all();
    }

    // The bulk's buffer; an urgent message is read into the caller's stack,
    // since its event may come on another thread at the same time.
    std::vector<uint8_t> m_buf = std::vector<uint8_t>(256 * 1024);

    void Drain(uint32_t s, uint32_t prio)
    {
        uint8_t small[1024];
        uint8_t* buf = prio == 0 ? small : m_buf.data();
        const uint32_t size = prio == 0 ? sizeof(small) : static_cast<uint32_t>(m_buf.size());
        for (;;) {
            QVSockMsg r{};
            r.prio = prio;
            r.method = 0xFFFF;
            r.data = buf;
            r.size = size;
            const int n = sock->Receive(s, &r);
            if (n <= 0)
                break;
            if (r.prio != 0 || n < 8) {
                bulk += static_cast<uint64_t>(n);
            } else if (echo) {
                if (StageTrace* st = stages.load()) {
                    int64_t key;
                    memcpy(&key, buf, 8);
                    st->Note(key, StageTrace::kSNode, NowNs());
                }
                QVSockMsg m{};
                m.prio = 0;
                m.object = 1;
                m.method = 1;
                m.data = buf;
                m.size = static_cast<uint32_t>(n);
                sock->Send(s, &m, 0);
            } else if (rtt != nullptr) {
                int64_t sent;
                memcpy(&sent, buf, 8);
                const int64_t now = NowNs();
                rtt->Add((now - sent) / 1e6);
                if (StageTrace* st = stages.load())
                    st->Note(sent, StageTrace::kANode, now);
            }
        }
    }
};

// One chunk of the bulk at priority 2 as a stream (flags: further send
// flags): Send's answer (0: the queue is full).
int SendBulk(CQVSocket& sock, uint32_t s, std::vector<uint8_t>& chunk, uint32_t flags = 0)
{
    QVSockMsg m{};
    m.prio = 2;
    m.object = 1;
    m.method = 2;
    m.data = chunk.data();
    m.size = static_cast<uint32_t>(chunk.size());
    return sock.Send(s, &m, QV_SEND_STREAM | flags);
}

void SendUrgent(CQVSocket& sock, uint32_t s, StageTrace* pStages = nullptr)
{
    uint8_t small[kUrgentSize] = {};
    const int64_t ts = NowNs();
    memcpy(small, &ts, 8);
    QVSockMsg m{};
    m.prio = 0;
    m.object = 1;
    m.method = 1;
    m.data = small;
    m.size = sizeof(small);
    sock.Send(s, &m, 0);
    if (pStages != nullptr)
        pStages->Note(ts, StageTrace::kSendRet, NowNs());
}

// The callers of operator new while the census was armed, most first.
void PrintAllocs(double secs)
{
    std::vector<std::pair<uint64_t, uintptr_t>> v;
    for (size_t i = 0; i < kCallers; ++i) {
        const uint64_t n = g_allocCount[i].exchange(0);
        const uintptr_t a = g_allocAt[i].exchange(0);
        if (n != 0)
            v.emplace_back(n, a);
    }
    std::sort(v.rbegin(), v.rend());
    printf("allocations in the measured window (%.1f s), by caller:\n", secs);
    for (size_t i = 0; i < v.size() && i < 12; ++i) {
        Dl_info info{};
        const char* name =
            dladdr(reinterpret_cast<void*>(v[i].second), &info) != 0 && info.dli_sname != nullptr
            ? info.dli_sname
            : "?";
        printf("  %10llu  %s\n", static_cast<unsigned long long>(v[i].first), name);
    }
    if (v.empty())
        printf("  none\n");
}

// Two stacks made for one cell, so that every cell starts from a new
// connection (the window rules' start) and no bulk queued in an earlier
// cell drains into it.
class Ours {
public:
    explicit Ours(const QVLab& lab) : m_lab(lab) { }
    static const char* StackName(uint32_t flags)
    {
        return flags & QV_SEND_COMPRESS ? "ours, compressed" : "ours, prio 2";
    }
    ~Ours()
    {
        InHost(m_lab, "a1", [&] { m_a.Socket().Clean(); });
        InHost(m_lab, "s1", [&] { m_s.Socket().Clean(); });
    }

    // Send and receive slots of priority 2 (QV_BENCH_SLOTS, 65534).
    static uint16_t Slots()
    {
        const char* e = getenv("QV_BENCH_SLOTS");
        return e != nullptr ? static_cast<uint16_t>(std::clamp(atoi(e), 16, 65534)) : 65534;
    }

    // The configuration of both stacks (and of the rules' figure): the
    // slots of priority 2; with QV_BENCH_WNDMIN=W also what a node's user
    // sets for a minimum window of W blocks: every priority's queue size
    // (the node's SKTBufSize0 to 3) at the slots, and the minimum window of
    // priorities 2 and 3 (the Peer class's parameter 12, SetWndMin: at
    // most half the smallest send queue) before the first connection.
    static QVSockConfig Config()
    {
        const uint16_t slots = Slots();
        QVSockConfig cfg{};
        cfg.sendSlots[2] = cfg.recvSlots[2] = slots;
        const char* e = getenv("QV_BENCH_WNDMIN");
        const int wndMin = e != nullptr ? atoi(e) : 0;
        if (wndMin > 0) {
            for (uint32_t p = 0; p < 4; ++p)
                cfg.sendSlots[p] = cfg.recvSlots[p] = slots;
            cfg.wndMin[2] = cfg.wndMin[3] = static_cast<uint16_t>(std::min(wndMin, slots / 2));
        }
        return cfg;
    }

    static bool UrgentOnReader()
    {
        const char* e = getenv("QV_BENCH_URGENT_READER");
        return e == nullptr || strcmp(e, "0") != 0;
    }

    bool Up(std::string* why)
    {
        const QVSockConfig cfg = Config();
        m_ns.urgentOnReader = m_na.urgentOnReader = UrgentOnReader();
        m_ns.sock = &m_s.Socket();
        m_ns.echo = true;
        m_na.sock = &m_a.Socket();
        m_na.rtt = &m_rtt;
        m_s.SetNode(&m_ns);
        m_a.SetNode(&m_na);
        QVNetAddr server{};
        qvDomainToAddr("203.0.113.10:5000", 0, &server, nullptr, 0, 1);
        int ok = 0;
        InHost(m_lab, "s1", [&] {
            QVSockConfig c = cfg;
            c.serverMode = 1;
            m_s.Socket().SetConfig(&c);
            m_s.Socket().SetLocalAddr(&server);
            ok = m_s.Socket().Initialize(nullptr);
            m_s.Socket().SetSockName("qv-s");
        });
        if (ok == 1) {
            InHost(m_lab, "a1", [&] {
                m_a.Socket().SetConfig(&cfg);
                ok = m_a.Socket().Initialize(nullptr);
                m_a.Socket().SetSockName("qv-a");
                m_a.Socket().SetMainAddr(&server, 0);
                QVNetAddr to = server;
                m_sock = m_a.Socket().Add(&to, 0, 1, 1);
            });
        }
        if (ok != 1 || m_sock < 0) {
            *why = "a socket layer did not start";
            return false;
        }
        if (!qvTestWaitFor([&] { return m_na.connected.load() == m_sock; },
                           std::chrono::milliseconds(30000), 5)) {
            *why = "a1 did not connect to the server";
            return false;
        }
        return true;
    }

    // The idle round trip in ms (0: no echo came back): fifty urgent echoes
    // without bulk over one second, and up to 3 s more for at least five
    // to come back. The caller takes it before the link's loss is on: the
    // echoes are delivered in order, so one lost early (before the link
    // has a round trip, its resend waits a second or more) would hold back
    // every echo of the second.
    double IdleRtt()
    {
        const uint32_t s = static_cast<uint32_t>(m_sock);
        CQVSocket& a = m_a.Socket();
        m_rtt.Start();
        for (int i = 0; i < 50; ++i) {
            SendUrgent(a, s);
            std::this_thread::sleep_for(kUrgentEvery);
        }
        qvTestWaitFor([&] { return m_rtt.Count() >= 5; }, std::chrono::milliseconds(3000), 5);
        std::vector<double> idle = m_rtt.Take();
        return idle.empty() ? 0 : *std::min_element(idle.begin(), idle.end());
    }

    // flags: the bulk's send flags besides QV_SEND_STREAM.
    Row Run(Cell& cell, double idleMs, uint32_t flags)
    {
        Row r;
        r.stack = StackName(flags);
        const uint32_t s = static_cast<uint32_t>(m_sock);
        CQVSocket& a = m_a.Socket();
        std::atomic<bool> stop{false};
        std::vector<uint8_t> chunk(16384, 0x5A);
        // While the queue is full the sender sleeps until an acknowledgement
        // frees it (1 ms at most, to see stop), as ENet's sender does, so
        // that the CPU a MiB compares the stacks and not the senders.
        std::thread pusher = HostThread(m_lab, "a1", [&] {
            while (!stop.load()) {
                const uint64_t seen = m_na.RoomSeen();
                if (SendBulk(a, s, chunk, flags) <= 0)
                    m_na.AwaitRoom(seen, std::chrono::milliseconds(1));
            }
        });
        UdpDrops dropA0, dropS0, dropA1, dropS1;
        InHost(m_lab, "a1", [&] { dropA0 = UdpDropsHere(); });
        InHost(m_lab, "s1", [&] { dropS0 = UdpDropsHere(); });
        const char* stageEnv = getenv("QV_BENCH_STAGES");
        StageTrace* pStages = nullptr;
        if (stageEnv != nullptr && strcmp(stageEnv, "1") == 0) {
            if (m_stages.Start(m_lab))
                pStages = &m_stages;
            else
                r.note += " no packet taps;";
            m_ns.stages = pStages;
            m_na.stages = pStages;
        }
        m_rtt.Start();
        auto sched0 = ThreadScheds();
        cell.Begin();
        const uint64_t bulk0 = m_ns.bulk.load();
        const char* census = getenv("QV_BENCH_ALLOCS");
        const bool bCensus = census != nullptr && strcmp(census, "1") == 0;
        g_allocArmed = bCensus;
        const auto end = Clock::now() + std::chrono::duration<double>(Seconds());
        const auto half = Clock::now() + std::chrono::duration<double>(Seconds() / 2);
        uint64_t bulkHalf = 0;
        auto tHalf = end;
        auto nextUrgent = Clock::now();
        double wndSum = 0;
        uint32_t wndCount = 0;
        while (Clock::now() < end) {
            if (Clock::now() >= nextUrgent) {
                SendUrgent(a, s, pStages);
                nextUrgent += kUrgentEvery;
            }
            uint32_t w = 0, rttTicks = 0;
            if (a.GetSendWindow(s, 2, &w, &rttTicks)) {
                wndSum += w;
                ++wndCount;
            }
            if (bulkHalf == 0 && Clock::now() >= half) {
                bulkHalf = m_ns.bulk.load();
                tHalf = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const uint64_t moved = m_ns.bulk.load() - bulk0;
        const uint64_t movedLate = bulkHalf != 0 ? m_ns.bulk.load() - bulkHalf : 0;
        const double secsLate = std::chrono::duration<double>(Clock::now() - tHalf).count();
        const double secs = cell.End(r);
        const auto sched1 = ThreadScheds();
        g_allocArmed = false;
        stop = true;
        pusher.join();
        if (bCensus)
            PrintAllocs(secs);
        if (stageEnv != nullptr) {
            m_ns.stages = nullptr;
            m_na.stages = nullptr;
            m_stages.Stop();
            if (pStages != nullptr) {
                m_stages.Print();
                PrintScheds(sched0, sched1, cell, secs);
            }
        }
        Percentiles(m_rtt.Take(), r);
        InHost(m_lab, "a1", [&] { dropA1 = UdpDropsHere(); });
        InHost(m_lab, "s1", [&] { dropS1 = UdpDropsHere(); });
        const uint64_t uDropped = dropA1.rcvbuf - dropA0.rcvbuf + dropA1.sndbuf - dropA0.sndbuf +
            dropS1.rcvbuf - dropS0.rcvbuf + dropS1.sndbuf - dropS0.sndbuf;
        if (uDropped != 0)
            r.note += " socket buffer drops " + std::to_string(uDropped) + ";";
        r.mibs = moved / secs / 1048576.0;
        if (bulkHalf != 0 && secsLate > 0)
            r.mibsLate = movedLate / secsLate / 1048576.0;
        r.wnd = wndCount != 0 ? wndSum / wndCount : 0;
        const double rttSec = std::max(idleMs, 10.0) / 1000;
        r.bound = r.wnd * kBlock / rttSec / 1048576.0;
        if (idleMs <= 0)
            r.note += " no idle echo;";
        return r;
    }

private:
    const QVLab& m_lab;
    LabNode m_ns, m_na; // outlive the stacks, whose threads call them
    CQVSocketStack m_s, m_a;
    RttLog m_rtt;
    StageTrace m_stages;
    int m_sock = -1;
};

// ---- the rules' figure of a lossy link ----

// What the window and loss rules give on a link of this round trip and loss
// when nothing else takes time: the same two socket layers driven by hand
// over the in-memory network (tests/support/transport), 10 ms a tick, a
// datagram a->s taking aTicks and s->a sTicks, `loss` of every datagram lost
// either way (seeded), no threads, no processor to wait for, no system
// calls. Bulk at priority 2 as a stream with the cell's slots, read at once;
// QV_BENCH_SECONDS of it after a 2 s start. The goodput in MiB/s and the
// mean window of priority 2.
struct RulesFigure {
    double mibs = 0, wnd = 0;
};

RulesFigure RulesOfALink(uint32_t aTicks, uint32_t sTicks, double loss, const QVSockConfig& cfg)
{
    RulesFigure out;
    CQVStandInNet net(1, loss, 0, 0);
    const QVNetAddr addrA = qvTestAddr(1, 7000), addrS = qvTestAddr(2, 7000);
    net.SetDelay(addrS, aTicks);
    net.SetDelay(addrA, sTicks);
    CQVStandInPair pair(&net, addrA, addrS);
    if (!pair.Start(&cfg, "model-a", "model-s"))
        return out;
    const uint32_t sa = static_cast<uint32_t>(pair.sa);
    std::vector<uint8_t> chunk(16384, 0x5A), buf(256 * 1024);
    uint64_t read = 0, wndSum = 0, wndCount = 0;
    const uint32_t start = 200, ticks = start + uint32_t(Seconds() * 100);
    for (uint32_t now = 1; now <= ticks; ++now) {
        pair.Tick(now);
        while (SendBulk(pair.a, sa, chunk) > 0) { }
        pair.Dispatch();
        const uint64_t n = pair.Drain(2, buf);
        if (now > start)
            read += n;
        uint32_t w = 0, rtt = 0;
        if (now > start && pair.a.GetSendWindow(sa, 2, &w, &rtt)) {
            wndSum += w;
            ++wndCount;
        }
    }
    out.mibs = read / Seconds() / 1048576.0;
    out.wnd = wndCount != 0 ? double(wndSum) / double(wndCount) : 0;
    return out;
}

// ---- kernel TCP ----

bool SendAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool RecvAll(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t k = recv(fd, p, n, 0);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

int TcpConnect(const char* cc, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (cc != nullptr &&
        setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, static_cast<socklen_t>(strlen(cc))) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, kServerIp, &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Row RunTcp(const QVLab& lab, Cell& cell, const char* cc, uint16_t port)
{
    Row r;
    r.stack = std::string("TCP ") + cc;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bulk{0};
    std::atomic<int> ready{0};
    std::atomic<int> fdBulk{-1}, fdUrgent{-1};
    RttLog rtt;
    // s1: a listener; the first connection is the bulk (read and counted),
    // the second the urgent one (echoed).
    std::thread rx = HostThread(lab, "s1", [&] {
        const int ls = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        inet_pton(AF_INET, kServerIp, &at.sin_addr);
        if (bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || listen(ls, 4) != 0) {
            close(ls);
            ready = -1;
            return;
        }
        ready = 1;
        pollfd pl{ls, POLLIN, 0};
        int fds[2] = {-1, -1};
        for (int i = 0; i < 2 && !stop.load();) {
            if (poll(&pl, 1, 100) == 1)
                fds[i++] = accept(ls, nullptr, nullptr);
        }
        close(ls);
        std::thread echo([&] {
            uint8_t m[kUrgentSize];
            while (fds[1] >= 0 && RecvAll(fds[1], m, sizeof(m)) && SendAll(fds[1], m, sizeof(m))) {
            }
        });
        std::vector<uint8_t> buf(1 << 20);
        while (fds[0] >= 0) {
            const ssize_t n = recv(fds[0], buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            bulk += static_cast<uint64_t>(n);
        }
        for (int fd : fds)
            if (fd >= 0)
                shutdown(fd, SHUT_RDWR);
        echo.join();
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    });
    qvTestWaitFor([&] { return ready.load() != 0; }, std::chrono::milliseconds(5000), 5);
    std::thread tx = HostThread(lab, "a1", [&] {
        fdBulk = TcpConnect(cc, port);
        fdUrgent = fdBulk.load() >= 0 ? TcpConnect(nullptr, port) : -1;
        if (fdUrgent.load() < 0)
            return;
        std::thread reader([&] {
            uint8_t m[kUrgentSize];
            while (RecvAll(fdUrgent, m, sizeof(m))) {
                int64_t sent;
                memcpy(&sent, m, 8);
                rtt.Add((NowNs() - sent) / 1e6);
            }
        });
        std::thread urgent([&] {
            auto next = Clock::now();
            while (!stop.load()) {
                uint8_t m[kUrgentSize] = {};
                const int64_t ts = NowNs();
                memcpy(m, &ts, 8);
                if (!SendAll(fdUrgent, m, sizeof(m)))
                    break;
                next += kUrgentEvery;
                std::this_thread::sleep_until(next);
            }
        });
        std::vector<uint8_t> chunk(65536, 0x5A);
        while (!stop.load() && SendAll(fdBulk, chunk.data(), chunk.size())) { }
        urgent.join();
        shutdown(fdUrgent, SHUT_RDWR);
        reader.join();
        close(fdUrgent);
    });
    if (qvTestWaitFor([&] { return fdUrgent.load() >= 0; }, std::chrono::milliseconds(5000), 5)) {
        rtt.Start();
        cell.Begin();
        const uint64_t b0 = bulk.load();
        std::this_thread::sleep_for(std::chrono::duration<double>(Seconds()));
        const uint64_t moved = bulk.load() - b0;
        const double secs = cell.End(r);
        r.mibs = moved / secs / 1048576.0;
        Percentiles(rtt.Take(), r);
    } else {
        r.note = ready.load() < 0 ? " no listener;" : " no connection;";
    }
    stop = true;
    // The bulk sender may block in send on a full window: closing the
    // receiver side ends it.
    if (fdBulk >= 0)
        shutdown(fdBulk, SHUT_RDWR);
    tx.join();
    rx.join();
    if (fdBulk >= 0)
        close(fdBulk);
    return r;
}

bool KernelHas(const char* cc)
{
    std::ifstream f("/proc/sys/net/ipv4/tcp_available_congestion_control");
    std::string w;
    while (f >> w)
        if (w == cc)
            return true;
    return false;
}

// ---- ENet ----

#ifdef QV_BENCH_HAVE_ENET
// ENet driven as its users drive it: its defaults throughout (MTU 1400, no
// bandwidth limit, so the hosts agree on its largest window of 64 KiB, and
// its own throttle), bulk packets of the largest size that leaves in one
// datagram at that MTU, enet_host_service with a zero wait while there is
// work and with a wait only when there is none.

// The largest packet ENet sends without fragmenting it (no checksum set).
size_t EnetPacketSize(const ENetPeer* peer)
{
    return peer->mtu - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
}

// Whether to queue more bulk: ENet holds about one window of it not yet
// sent, so that ENet never waits for the program, and the urgent message,
// queued behind it, waits behind at most a window.
bool EnetWantsBulk(const ENetPeer* peer, size_t packet)
{
    const size_t held = enet_list_size(const_cast<ENetList*>(&peer->outgoingCommands));
    return held * packet < peer->windowSize;
}

// The wait in ms for acknowledgements while ENet's window is full: 1, so
// that ENet's resend and ping timers run at their pace, or none when the
// next urgent message is due sooner.
uint32_t EnetWaitMs(Clock::time_point next)
{
    return Clock::now() + std::chrono::milliseconds(1) <= next ? 1u : 0u;
}

Row RunEnet(const QVLab& lab, Cell& cell, uint16_t port)
{
    Row r;
    r.stack = "ENet";
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> bulk{0};
    RttLog rtt;
    std::thread rx = HostThread(lab, "s1", [&] {
        ENetAddress at{};
        enet_address_set_host_ip(&at, kServerIp);
        at.port = port;
        ENetHost* h = enet_host_create(&at, 1, 2, 0, 0);
        if (h == nullptr) {
            ready = -1;
            return;
        }
        ready = 1;
        // Each call returns at the first event; one without events waits in
        // ENet's socket (1 ms at most, to see stop), so the receiver reads,
        // acknowledges and echoes as soon as datagrams arrive.
        ENetEvent ev;
        while (!stop.load()) {
            while (enet_host_service(h, &ev, 1) > 0) {
                if (ev.type != ENET_EVENT_TYPE_RECEIVE)
                    continue;
                if (ev.channelID == 1) {
                    ENetPacket* p = enet_packet_create(ev.packet->data, ev.packet->dataLength,
                                                       ENET_PACKET_FLAG_RELIABLE);
                    enet_peer_send(ev.peer, 1, p);
                    enet_host_flush(h);
                } else {
                    bulk += ev.packet->dataLength;
                }
                enet_packet_destroy(ev.packet);
            }
        }
        enet_host_destroy(h);
    });
    qvTestWaitFor([&] { return ready.load() != 0; }, std::chrono::milliseconds(5000), 5);
    std::thread tx = HostThread(lab, "a1", [&] {
        ENetHost* h = enet_host_create(nullptr, 1, 2, 0, 0);
        if (h == nullptr)
            return;
        ENetAddress to{};
        enet_address_set_host_ip(&to, kServerIp);
        to.port = port;
        ENetPeer* peer = enet_host_connect(h, &to, 2, 0);
        ENetEvent ev;
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (peer != nullptr && !connected.load() && Clock::now() < limit) {
            if (enet_host_service(h, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT)
                connected = true;
        }
        const size_t packet = peer != nullptr ? EnetPacketSize(peer) : 0;
        const std::vector<uint8_t> chunk(packet, 0x5A);
        auto next = Clock::now();
        while (connected.load() && !stop.load()) {
            if (Clock::now() >= next) {
                uint8_t m[kUrgentSize] = {};
                const int64_t ts = NowNs();
                memcpy(m, &ts, 8);
                ENetPacket* p = enet_packet_create(m, sizeof(m), ENET_PACKET_FLAG_RELIABLE);
                if (p != nullptr && enet_peer_send(peer, 1, p) != 0)
                    enet_packet_destroy(p);
                next += kUrgentEvery;
            }
            while (EnetWantsBulk(peer, packet)) {
                ENetPacket* p =
                    enet_packet_create(chunk.data(), chunk.size(), ENET_PACKET_FLAG_RELIABLE);
                if (p == nullptr || enet_peer_send(peer, 0, p) != 0) {
                    if (p != nullptr)
                        enet_packet_destroy(p);
                    break;
                }
            }
            // Zero waits while ENet sends; a pass that sent nothing found
            // its window full: the next waits in ENet's socket for the
            // acknowledgements that open it.
            const uint32_t sent = h->totalSentPackets;
            int got;
            while ((got = enet_host_service(h, &ev, 0)) > 0) {
                if (ev.type == ENET_EVENT_TYPE_RECEIVE && ev.channelID == 1 &&
                    ev.packet->dataLength >= 8) {
                    int64_t sentNs;
                    memcpy(&sentNs, ev.packet->data, 8);
                    rtt.Add((NowNs() - sentNs) / 1e6);
                }
                if (ev.type == ENET_EVENT_TYPE_RECEIVE)
                    enet_packet_destroy(ev.packet);
                if (ev.type == ENET_EVENT_TYPE_DISCONNECT)
                    connected = false;
            }
            if (got < 0)
                break;
            if (h->totalSentPackets == sent) {
                enet_uint32 cond = ENET_SOCKET_WAIT_RECEIVE;
                enet_socket_wait(h->socket, &cond, EnetWaitMs(next));
            }
        }
        if (peer != nullptr)
            enet_peer_reset(peer);
        enet_host_destroy(h);
    });
    if (qvTestWaitFor([&] { return connected.load(); }, std::chrono::milliseconds(11000), 5)) {
        rtt.Start();
        cell.Begin();
        const uint64_t b0 = bulk.load();
        std::this_thread::sleep_for(std::chrono::duration<double>(Seconds()));
        const uint64_t moved = bulk.load() - b0;
        const double secs = cell.End(r);
        r.mibs = moved / secs / 1048576.0;
        Percentiles(rtt.Take(), r);
    } else {
        r.note = ready.load() < 0 ? " no host;" : " no connection;";
    }
    stop = true;
    tx.join();
    rx.join();
    return r;
}
#endif

// ---- links and the table ----

struct Link {
    const char* key;
    const char* name;
    std::vector<std::string> delay; // 'qvlab.sh delay' settings at r1, empty: none
    std::vector<std::string> base;  // the same without loss (for the idle round trip)
    const char* rate;               // tbf rate at r1's public side, null: none
    double loss = 0;                // each way, for the rules' figure (0: none)
};

// Whether key is in the comma list of env (no list: everything).
bool Wanted(const char* env, const char* key)
{
    const char* list = getenv(env);
    if (list == nullptr || *list == 0)
        return true;
    const std::string l = std::string(",") + list + ",";
    return l.find(std::string(",") + key + ",") != std::string::npos;
}

void PrintTable(const std::vector<Row>& rows)
{
    printf("\n%-22s %-13s %10s %10s %9s %9s %8s %8s %9s %10s %7s %9s %7s %7s\n", "link", "stack",
           "MiB/s", "2nd half", "p50 ms", "p99 ms", "snd CPU", "rcv CPU", "mean W", "bound",
           "/bound", "CPU/MiB", "rules", "/rules");
    for (const Row& r : rows) {
        char wnd[16] = "-", bound[16] = "-", ratio[16] = "-", rules[24] = "-", rulesRatio[16] = "-";
        char late[16] = "-";
        if (r.mibsLate >= 0)
            snprintf(late, sizeof(late), "%.2f", r.mibsLate);
        if (r.bound > 0) {
            snprintf(wnd, sizeof(wnd), "%.0f", r.wnd);
            snprintf(bound, sizeof(bound), "%.2f", r.bound);
            snprintf(ratio, sizeof(ratio), "%.0f%%", r.mibs / r.bound * 100);
        }
        if (r.rules > 0) {
            snprintf(rules, sizeof(rules), "%.2f/W%.0f", r.rules, r.rulesWnd);
            snprintf(rulesRatio, sizeof(rulesRatio), "%.0f%%", r.mibs / r.rules * 100);
        }
        if (r.mibs < 0) {
            printf("%-22s %-13s failed:%s\n", r.link.c_str(), r.stack.c_str(), r.note.c_str());
            continue;
        }
        if (r.helperLate) {
            printf("%-22s %-13s not counted: the delay helper fell behind (packets released "
                   "late)%s\n",
                   r.link.c_str(), r.stack.c_str(), r.note.c_str());
            continue;
        }
        // CPU of both hosts, in ms a MiB moved.
        const double cpuPerMib = r.mibs > 0 ? (r.cpuSnd + r.cpuRcv) * 10 / r.mibs : 0;
        printf("%-22s %-13s %10.2f %10s %9.2f %9.2f %7.0f%% %7.0f%% %9s %10s %7s %9.2f %7s %7s%s\n",
               r.link.c_str(), r.stack.c_str(), r.mibs, late, r.p50, r.p99, r.cpuSnd, r.cpuRcv, wnd,
               bound, ratio, cpuPerMib, rules, rulesRatio, r.note.c_str());
    }
    fflush(stdout);
}

// Delay and loss at r1 ('qvlab.sh delay' settings; they replace the last).
bool SetDelay(QVLab& lab, const std::vector<std::string>& settings)
{
    std::vector<std::string> args = {"r1"};
    args.insert(args.end(), settings.begin(), settings.end());
    return lab.Command("delay", args) == 0;
}

void RunLab(QVBenchRows& checks)
{
    std::string why;
    if (!QVLab::Possible(&why)) {
        printf("lab benchmark: no lab: %s\n", why.c_str());
        checks.Check("lab", false);
        return;
    }
    QVLab lab({"--nat1", "portrestricted"});
    if (!lab.IsUp()) {
        printf("lab benchmark: the lab could not be made\n");
        checks.Check("lab", false);
        return;
    }
    Cell cell;
    InHost(lab, "a1", [&] { cell.nsSnd = NetnsOfThisThread(); });
    InHost(lab, "s1", [&] { cell.nsRcv = NetnsOfThisThread(); });
    const std::vector<Link> links = {
        {"clean", "clean", {}, {}, nullptr},
        {"50ms", "50 ms RTT", {"delay=25"}, {}, nullptr},
        {"50ms2", "50 ms, 2% loss", {"delay=25", "loss=2", "seed=1"}, {"delay=25"}, nullptr, 0.02},
        {"50ms5", "50 ms, 5% loss", {"delay=25", "loss=5", "seed=1"}, {"delay=25"}, nullptr, 0.05},
        {"20mbit",
         "20 Mbit/s, 50 ms, 2%",
         {"delay=25", "loss=2", "seed=1"},
         {"delay=25"},
         "20mbit",
         0.02},
    };
    std::vector<Row> rows;
    uint16_t port = 47200;
    for (const Link& l : links) {
        if (!Wanted("QV_BENCH_LINKS", l.key))
            continue;
        bool ok = true;
        if (!l.delay.empty())
            ok = SetDelay(lab, l.delay);
        if (ok && l.rate != nullptr)
            ok = lab.Command("rate", {"r1", std::string("rate=") + l.rate, "burst=32kb"}) == 0;
        std::vector<Row> cellRows;
        if (!ok) {
            Row r;
            r.note = " the link could not be set up";
            cellRows.push_back(r);
        } else {
            // On a delayed link each stack's run has a delay helper of its
            // own, so that a helper that fell behind (packets released late)
            // marks the run it spoiled: that row is shown and not counted.
            auto measure = [&](const std::function<Row()>& runStack) {
                if (!l.delay.empty() && !SetDelay(lab, l.delay)) {
                    Row r;
                    r.note = " the link could not be set up again";
                    cellRows.push_back(r);
                    return;
                }
                Row r = runStack();
                if (!l.delay.empty() && lab.Command("delay", {"r1", "clear"}) != 0)
                    r.helperLate = true;
                cellRows.push_back(r);
            };
            for (const char* key : {"ours", "zip"}) {
                if (!Wanted("QV_BENCH_STACKS", key))
                    continue;
                const uint32_t flags = strcmp(key, "zip") == 0 ? uint32_t(QV_SEND_COMPRESS) : 0u;
                RulesFigure rules;
                if (l.loss > 0) // 50 ms: 2 ticks one way, 3 the other
                    rules = RulesOfALink(2, 3, l.loss, Ours::Config());
                measure([&] {
                    Row r;
                    r.stack = Ours::StackName(flags);
                    Ours ours(lab);
                    if (!ours.Up(&why)) {
                        r.note = " " + why;
                        return r;
                    }
                    // The idle round trip on the link's delay alone.
                    const bool bBase = !l.base.empty() && SetDelay(lab, l.base);
                    const double idleMs = ours.IdleRtt();
                    if (bBase && !SetDelay(lab, l.delay)) {
                        r.note = " the link could not be set up again";
                        return r;
                    }
                    r = ours.Run(cell, idleMs, flags);
                    r.rules = rules.mibs;
                    r.rulesWnd = rules.wnd;
                    return r;
                });
            }
            if (Wanted("QV_BENCH_STACKS", "cubic"))
                measure([&] { return RunTcp(lab, cell, "cubic", port++); });
            if (Wanted("QV_BENCH_STACKS", "bbr") && KernelHas("bbr"))
                measure([&] { return RunTcp(lab, cell, "bbr", port++); });
#ifdef QV_BENCH_HAVE_ENET
            if (Wanted("QV_BENCH_STACKS", "enet"))
                measure([&] { return RunEnet(lab, cell, port++); });
#endif
        }
        if (!l.delay.empty())
            lab.Command("delay", {"r1", "clear"});
        if (l.rate != nullptr)
            lab.Command("rate", {"r1", "clear"});
        for (Row& r : cellRows) {
            r.link = l.name;
            rows.push_back(r);
        }
        PrintTable(std::vector<Row>(cellRows));
    }
    printf("\nAll cells (%.1f s each; CPU in %% of one core; bound = mean W x %u B / "
           "max(idle RTT, 10 ms); CPU/MiB: ms of both hosts' CPU a MiB; rules: the goodput "
           "and mean W of the window and loss rules alone on the link, RulesOfALink):",
           Seconds(), kBlock);
    PrintTable(rows);
    // A row that failed or was not counted leaves its cell without a figure:
    // the run fails.
    for (const Row& r : rows)
        checks.Check(r.link + " " + r.stack, r.mibs >= 0 && !r.helperLate);
}
#endif

void BM_TransportLab(benchmark::State& state)
{
    qvDebugSet(0);
    qvTimerInit(128);
#ifdef QV_BENCH_HAVE_ENET
    const bool enet = enet_initialize() == 0;
#endif
    QVBenchRows checks;
    for (auto _ : state) {
#ifdef QV_BENCH_HAVE_LAB
        RunLab(checks);
#else
        printf("lab benchmark: this build has no lab support (qv_lab)\n");
        checks.Check("lab", false);
#endif
    }
    checks.Finish(state);
#ifdef QV_BENCH_HAVE_ENET
    if (enet)
        enet_deinitialize();
#endif
    qvTimerClean();
}

BENCHMARK(BM_TransportLab)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
