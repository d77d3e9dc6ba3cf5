#include "qvSockUDP4Nat.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr uint32_t kMaxObs = 1 + QV_UDP4_HELPERS;
// Steps of at most this many ports count as a sequential allocation.
constexpr uint32_t kSmallStep = 10;
// Sorted neighbours this close belong to one sequence; this far apart is a
// jump between two sequences.
constexpr uint32_t kSeqGap = 3;
constexpr uint32_t kJumpGap = 64;

// Two interleaved sequences among the sorted ports of the main IP: 1 with
// the last port of each.
int InterleavedEnds(const uint16_t* sorted, uint32_t k, uint32_t* end0, uint32_t* end1)
{
    if (k < 3)
        return 0;
    uint32_t jumps = 0;
    uint32_t len[2] = {0, 0};
    uint32_t end[2] = {0, 0};
    for (uint32_t i = 1; i < k; ++i) {
        const uint32_t gap = static_cast<uint32_t>(sorted[i] - sorted[i - 1]);
        if (gap <= kSeqGap) {
            const uint32_t s = jumps == 0 ? 0 : 1;
            ++len[s];
            end[s] = sorted[i];
        } else if (gap >= kJumpGap) {
            ++jumps;
        }
    }
    if (jumps != 1 || len[0] == 0 || len[1] == 0 || (len[0] < 2 && len[1] < 2))
        return 0;
    *end0 = end[0];
    *end1 = end[1];
    return 1;
}

// Per observation: how many share its IP, and their lowest and highest port.
struct IpShare {
    uint32_t same[kMaxObs] = {};
    uint32_t low[kMaxObs] = {};
    uint32_t high[kMaxObs] = {};
};

IpShare ShareOf(const QVNetAddr4* obs, uint32_t n)
{
    IpShare s;
    for (uint32_t i = 0; i < n; ++i) {
        s.low[i] = 0xFFFF;
        for (uint32_t j = 0; j < n; ++j) {
            if (obs[j].ip != obs[i].ip)
                continue;
            ++s.same[i];
            s.low[i] = std::min<uint32_t>(s.low[i], obs[j].port);
            s.high[i] = std::max<uint32_t>(s.high[i], obs[j].port);
        }
    }
    return s;
}

// The ports of the main IP in table order: how many small upward steps,
// the largest step, and the highest port (from the public port up).
struct PortWalk {
    uint32_t small = 0;
    uint32_t step = 0;
    uint32_t highest = 0;
};

PortWalk WalkOf(const QVNetAddr4* obs, uint32_t n, uint32_t uMain)
{
    const uint32_t pubPort = obs[0].port;
    PortWalk w;
    w.highest = pubPort;
    for (uint32_t i = 1; i < n; ++i) {
        if (obs[i].ip != uMain)
            continue;
        const uint32_t b = obs[i - 1].port;
        const uint32_t c = obs[i].port;
        if (b < c && c - b <= kSmallStep) {
            ++w.small;
            w.step = std::max(w.step, c - b);
        } else if (b >= c && c < 9216 &&
                   static_cast<uint32_t>(std::abs(int(c) - int(pubPort))) > 1024) {
            w.step = 5;
        }
        w.highest = std::max(w.highest, c);
    }
    return w;
}

// The main IP's ports in ascending order; their count. At most eight
// ports: an insertion sort (std::sort here draws a false out-of-bounds
// warning from g++ 12).
uint32_t SortedPorts(const QVNetAddr4* obs, uint32_t n, uint32_t uMain, uint16_t* sorted)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (obs[i].ip == uMain)
            sorted[count++] = obs[i].port;
    }
    for (uint32_t i = 1; i < count; ++i) {
        const uint16_t port = sorted[i];
        uint32_t j = i;
        for (; j > 0 && sorted[j - 1] > port; --j)
            sorted[j] = sorted[j - 1];
        sorted[j] = port;
    }
    return count;
}

void SetRoute(QVUDP4Verdict* out, uint32_t rute, uint32_t data0, uint32_t data1)
{
    out->rute = rute;
    out->data[0] = data0;
    out->data[1] = data1;
}

// The allocation route of a symmetric NAT whose main IP is that of
// observation f, seen k times.
void SymmetricRoute(const QVNetAddr4* obs, uint32_t n, uint32_t f, uint32_t k, uint32_t serverPort,
                    uint32_t helper0Port, uint32_t helper0Seen, QVUDP4Verdict* out)
{
    const uint32_t pubPort = obs[0].port;
    const PortWalk w = WalkOf(obs, n, obs[f].ip);
    const uint32_t span = w.highest - pubPort; // highest starts at the public port
    const uint32_t stepMin = std::max(w.step, kSmallStep);
    if (span <= kSmallStep * k && w.small + 1 >= k) {
        SetRoute(out, 1, w.highest, stepMin);
        return;
    }
    if (f == 0 && helper0Seen != 0) {
        // A NAT whose public port moves with the destination port.
        uint32_t predict = (pubPort - (serverPort - helper0Port)) & 0xFFFF;
        if (predict < 1024)
            predict += 1024;
        if (predict == helper0Seen) {
            SetRoute(out, 3, w.highest, stepMin);
            return;
        }
    }
    uint16_t sorted[kMaxObs] = {};
    const uint32_t count = SortedPorts(obs, n, obs[f].ip, sorted);
    uint32_t end0 = 0;
    uint32_t end1 = 0;
    if (InterleavedEnds(sorted, count, &end0, &end1))
        SetRoute(out, 4, end0, end1);
    else
        SetRoute(out, 2, w.highest, stepMin);
}

} // namespace

int qvUDP4NatVerdict(const QVNetAddr4* obs, uint32_t n, uint32_t serverPort, uint32_t helper0Port,
                     uint32_t helper0Seen, QVUDP4Verdict* out)
{
    if (obs == nullptr || out == nullptr || n < 2)
        return 0;
    n = std::min(n, kMaxObs);
    *out = QVUDP4Verdict{};
    const IpShare share = ShareOf(obs, n);

    // The main IP: the first one seen more than once (normally the public
    // address's own).
    uint32_t f = 0;
    while (f < n && share.same[f] < 2)
        ++f;
    if (f == n) {
        out->mainIp = obs[0].ip;
        return 1;
    }
    const uint32_t uMain = obs[f].ip;
    out->mainIp = uMain;

    uint32_t type = (share.low[f] == share.high[f] && f == 0) ? QV_NAT_CONE : QV_NAT_SYMMETRIC;
    for (uint32_t i = 0; i < n; ++i) {
        if (obs[i].ip != uMain)
            type |= QV_NAT_MULTI_IP;
    }
    out->type = type;
    if ((type & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC)
        SymmetricRoute(obs, n, f, share.same[f], serverPort, helper0Port, helper0Seen, out);
    return 1;
}

// ---- Port-pattern probe ----

namespace {

constexpr uint32_t kGapMin = 29; // gaps above this are recorded
constexpr uint32_t kGapsKept = 4;
constexpr int64_t kPortBase = 2048; // periodic NATs count their runs from here
constexpr uint32_t kBigGap = 0x8000;

bool Periodic(int64_t v)
{
    return v % 31 == 0 || v % 62 == 0;
}

uint32_t CeilDiv(uint32_t a, uint32_t b)
{
    return (a + b - 1) / b;
}

} // namespace

uint32_t qvUDP4PortPattern(const uint16_t* ports, uint32_t n, int full, QVUDP4PortPattern* out)
{
    if (ports == nullptr || out == nullptr)
        return QV_PORTPAT_RETRY;
    *out = QVUDP4PortPattern{};
    uint32_t start[kGapsKept] = {};
    uint32_t gap[kGapsKept] = {};
    uint32_t gaps = 0;
    for (uint32_t i = 1; i < n && gaps < kGapsKept; ++i) {
        const uint32_t g = static_cast<uint32_t>(ports[i] - ports[i - 1]);
        if (g > kGapMin) {
            start[gaps] = ports[i - 1];
            gap[gaps] = g;
            ++gaps;
        }
    }
    if (gaps == 0)
        return full ? QV_PORTPAT_SEQUENTIAL : QV_PORTPAT_COLLECT;
    if (gaps == 1) {
        if (full)
            return QV_PORTPAT_SEQUENTIAL;
        if (gap[0] < kBigGap || !Periodic(int64_t(start[0]) + gap[0] - kPortBase))
            return QV_PORTPAT_COLLECT;
        return QV_PORTPAT_RETRY;
    }
    const int64_t i1 = int64_t(start[0]) + gap[0] - kPortBase;
    const int64_t j1 = int64_t(start[1]) + gap[1] - kPortBase;
    if (!Periodic(i1) && !Periodic(j1))
        return QV_PORTPAT_SEQUENTIAL;
    if (gap[0] >= kBigGap || gap[1] >= kBigGap)
        return QV_PORTPAT_RETRY;
    // The run between the two gaps gives the period.
    const int64_t r = int64_t(start[1]) - (int64_t(start[0]) + gap[0]);
    const uint32_t period = std::llabs(r - 30) < std::llabs(r - 61) ? 31 : 62;
    uint32_t count = CeilDiv(gap[0], period);
    uint32_t mult = 1;
    const uint32_t count2 = CeilDiv(gap[1], 31);
    if (period == 31 && count2 != count) {
        count += count2;
        mult = 2;
    }
    out->period = period;
    out->count = count;
    out->mult = mult;
    return QV_PORTPAT_FOUND;
}

int qvUDP4PortSequential(const uint16_t* ports, uint32_t n, QVUDP4PortPattern* out)
{
    if (ports == nullptr || out == nullptr)
        return 0;
    *out = QVUDP4PortPattern{};
    uint32_t total = 0;
    uint32_t longest = 0;
    uint32_t run = 1;
    for (uint32_t i = 1; i <= n; ++i) {
        if (i < n && ports[i] == ports[i - 1] + 1) {
            ++run;
            continue;
        }
        if (run >= 2) {
            total += run;
            longest = std::max(longest, run);
        }
        run = 1;
    }
    if (total < 96 || longest < 32)
        return 0;
    out->period = 1;
    out->count = 16;
    out->mult = 1;
    return 1;
}
