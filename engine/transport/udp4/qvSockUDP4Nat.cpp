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
int InterleavedEnds(const uint16_t* pSorted, uint32_t k, uint32_t* pEnd0, uint32_t* pEnd1)
{
    if (k < 3)
        return 0;
    uint32_t uJumps = 0;
    uint32_t uLen[2] = {0, 0};
    uint32_t uEnd[2] = {0, 0};
    for (uint32_t i = 1; i < k; ++i) {
        const uint32_t uGap = static_cast<uint32_t>(pSorted[i] - pSorted[i - 1]);
        if (uGap <= kSeqGap) {
            const uint32_t s = uJumps == 0 ? 0 : 1;
            ++uLen[s];
            uEnd[s] = pSorted[i];
        } else if (uGap >= kJumpGap) {
            ++uJumps;
        }
    }
    if (uJumps != 1 || uLen[0] == 0 || uLen[1] == 0 || (uLen[0] < 2 && uLen[1] < 2))
        return 0;
    *pEnd0 = uEnd[0];
    *pEnd1 = uEnd[1];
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
    const uint32_t uPubPort = obs[0].port;
    PortWalk w;
    w.highest = uPubPort;
    for (uint32_t i = 1; i < n; ++i) {
        if (obs[i].ip != uMain)
            continue;
        const uint32_t b = obs[i - 1].port;
        const uint32_t c = obs[i].port;
        if (b < c && c - b <= kSmallStep) {
            ++w.small;
            w.step = std::max(w.step, c - b);
        } else if (b >= c && c < 9216 &&
                   static_cast<uint32_t>(std::abs(int(c) - int(uPubPort))) > 1024) {
            w.step = 5;
        }
        w.highest = std::max(w.highest, c);
    }
    return w;
}

// The main IP's ports in ascending order; their count. At most eight
// ports: an insertion sort (std::sort here draws a false out-of-bounds
// warning from g++ 12).
uint32_t SortedPorts(const QVNetAddr4* obs, uint32_t n, uint32_t uMain, uint16_t* pSorted)
{
    uint32_t uCount = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (obs[i].ip == uMain)
            pSorted[uCount++] = obs[i].port;
    }
    for (uint32_t i = 1; i < uCount; ++i) {
        const uint16_t uPort = pSorted[i];
        uint32_t j = i;
        for (; j > 0 && pSorted[j - 1] > uPort; --j)
            pSorted[j] = pSorted[j - 1];
        pSorted[j] = uPort;
    }
    return uCount;
}

void SetRoute(QVUDP4Verdict* pOut, uint32_t uRute, uint32_t uData0, uint32_t uData1)
{
    pOut->rute = uRute;
    pOut->data[0] = uData0;
    pOut->data[1] = uData1;
}

// The allocation route of a symmetric NAT whose main IP is that of
// observation f, seen k times.
void SymmetricRoute(const QVNetAddr4* obs, uint32_t n, uint32_t f, uint32_t k, uint32_t uServerPort,
                    uint32_t uHelper0Port, uint32_t uHelper0Seen, QVUDP4Verdict* pOut)
{
    const uint32_t uPubPort = obs[0].port;
    const PortWalk w = WalkOf(obs, n, obs[f].ip);
    const uint32_t uSpan = w.highest - uPubPort; // highest starts at the public port
    const uint32_t uStepMin = std::max(w.step, kSmallStep);
    if (uSpan <= kSmallStep * k && w.small + 1 >= k) {
        SetRoute(pOut, 1, w.highest, uStepMin);
        return;
    }
    if (f == 0 && uHelper0Seen != 0) {
        // A NAT whose public port moves with the destination port.
        uint32_t uPredict = (uPubPort - (uServerPort - uHelper0Port)) & 0xFFFF;
        if (uPredict < 1024)
            uPredict += 1024;
        if (uPredict == uHelper0Seen) {
            SetRoute(pOut, 3, w.highest, uStepMin);
            return;
        }
    }
    uint16_t uSorted[kMaxObs] = {};
    const uint32_t uCount = SortedPorts(obs, n, obs[f].ip, uSorted);
    uint32_t uEnd0 = 0;
    uint32_t uEnd1 = 0;
    if (InterleavedEnds(uSorted, uCount, &uEnd0, &uEnd1))
        SetRoute(pOut, 4, uEnd0, uEnd1);
    else
        SetRoute(pOut, 2, w.highest, uStepMin);
}

} // namespace

int qvUDP4NatVerdict(const QVNetAddr4* obs, uint32_t n, uint32_t uServerPort, uint32_t uHelper0Port,
                     uint32_t uHelper0Seen, QVUDP4Verdict* pOut)
{
    if (obs == nullptr || pOut == nullptr || n < 2)
        return 0;
    n = std::min(n, kMaxObs);
    *pOut = QVUDP4Verdict{};
    const IpShare share = ShareOf(obs, n);

    // The main IP: the first one seen more than once (normally the public
    // address's own).
    uint32_t f = 0;
    while (f < n && share.same[f] < 2)
        ++f;
    if (f == n) {
        pOut->mainIp = obs[0].ip;
        return 1;
    }
    const uint32_t uMain = obs[f].ip;
    pOut->mainIp = uMain;

    uint32_t uType = (share.low[f] == share.high[f] && f == 0) ? QV_NAT_CONE : QV_NAT_SYMMETRIC;
    for (uint32_t i = 0; i < n; ++i) {
        if (obs[i].ip != uMain)
            uType |= QV_NAT_MULTI_IP;
    }
    pOut->type = uType;
    if ((uType & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC)
        SymmetricRoute(obs, n, f, share.same[f], uServerPort, uHelper0Port, uHelper0Seen, pOut);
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

uint32_t qvUDP4PortPattern(const uint16_t* pPorts, uint32_t n, int bFull, QVUDP4PortPattern* pOut)
{
    if (pPorts == nullptr || pOut == nullptr)
        return QV_PORTPAT_RETRY;
    *pOut = QVUDP4PortPattern{};
    uint32_t uStart[kGapsKept] = {};
    uint32_t uGap[kGapsKept] = {};
    uint32_t uGaps = 0;
    for (uint32_t i = 1; i < n && uGaps < kGapsKept; ++i) {
        const uint32_t g = static_cast<uint32_t>(pPorts[i] - pPorts[i - 1]);
        if (g > kGapMin) {
            uStart[uGaps] = pPorts[i - 1];
            uGap[uGaps] = g;
            ++uGaps;
        }
    }
    if (uGaps == 0)
        return bFull ? QV_PORTPAT_SEQUENTIAL : QV_PORTPAT_COLLECT;
    if (uGaps == 1) {
        if (bFull)
            return QV_PORTPAT_SEQUENTIAL;
        if (uGap[0] < kBigGap || !Periodic(int64_t(uStart[0]) + uGap[0] - kPortBase))
            return QV_PORTPAT_COLLECT;
        return QV_PORTPAT_RETRY;
    }
    const int64_t i1 = int64_t(uStart[0]) + uGap[0] - kPortBase;
    const int64_t j1 = int64_t(uStart[1]) + uGap[1] - kPortBase;
    if (!Periodic(i1) && !Periodic(j1))
        return QV_PORTPAT_SEQUENTIAL;
    if (uGap[0] >= kBigGap || uGap[1] >= kBigGap)
        return QV_PORTPAT_RETRY;
    // The run between the two gaps gives the period.
    const int64_t r = int64_t(uStart[1]) - (int64_t(uStart[0]) + uGap[0]);
    const uint32_t uPeriod = std::llabs(r - 30) < std::llabs(r - 61) ? 31 : 62;
    uint32_t uCount = CeilDiv(uGap[0], uPeriod);
    uint32_t uMult = 1;
    const uint32_t uCount2 = CeilDiv(uGap[1], 31);
    if (uPeriod == 31 && uCount2 != uCount) {
        uCount += uCount2;
        uMult = 2;
    }
    pOut->period = uPeriod;
    pOut->count = uCount;
    pOut->mult = uMult;
    return QV_PORTPAT_FOUND;
}

int qvUDP4PortSequential(const uint16_t* pPorts, uint32_t n, QVUDP4PortPattern* pOut)
{
    if (pPorts == nullptr || pOut == nullptr)
        return 0;
    *pOut = QVUDP4PortPattern{};
    uint32_t uTotal = 0;
    uint32_t uLongest = 0;
    uint32_t uRun = 1;
    for (uint32_t i = 1; i <= n; ++i) {
        if (i < n && pPorts[i] == pPorts[i - 1] + 1) {
            ++uRun;
            continue;
        }
        if (uRun >= 2) {
            uTotal += uRun;
            uLongest = std::max(uLongest, uRun);
        }
        uRun = 1;
    }
    if (uTotal < 96 || uLongest < 32)
        return 0;
    pOut->period = 1;
    pOut->count = 16;
    pOut->mult = 1;
    return 1;
}
