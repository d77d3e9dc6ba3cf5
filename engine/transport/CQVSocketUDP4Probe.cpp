// Client: the port-pattern probe of a symmetric NAT whose pattern is unknown
// or looks random. Batches of 8 fresh sockets ask one helper (or the server)
// for the public port each got; up to 128 ports are collected and their gaps
// analysed (qvUDP4PortPattern). A periodic or long sequential pattern becomes
// SymmetRute 5 with (period, count, multiplier) and is reported to the
// server. The steps run on driver message 4, which CQVSocketUDP4Timer posts
// every 100 ms while the probe runs; everything holds the main lock.
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"
#include "qvOsSocket.h"
#include "qvSockUDP4Nat.h"

namespace {

constexpr uint32_t kProbePeriodMs = 100;
constexpr uint32_t kProbeDelay = 2;  // seconds after a (re)start before the first batch
constexpr uint32_t kBatchLimit = 10; // seconds a batch may take
constexpr uint32_t kOpenTries = 64;
constexpr uint32_t kPortShift = 16384;

} // namespace

void CQVSocketUDP4::ProbeStartMaybe()
{
    // Probe sockets are IPv4: a node that reaches IPv4 only through NAT64
    // cannot probe.
    if (m_uServer || m_uNat64 || (m_nat.type & QV_NAT_TYPE_MASK) != QV_NAT_SYMMETRIC)
        return;
    if ((m_nat.rute != 0 && m_nat.rute != 2) || m_probe.state != kProbeIdle)
        return;
    // The helper that saw this node and left the fewest requests unanswered.
    int iBest = -1;
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i) {
        const Helper& h = m_helper[i];
        if (!qvAddr4Complete(h.seen) || !qvAddr4Complete(h.addr))
            continue;
        if (iBest < 0 || h.requests < m_helper[iBest].requests)
            iBest = static_cast<int>(i);
    }
    if (iBest >= 0) {
        m_probe.helper = m_helper[iBest].addr;
        m_probe.seen = m_helper[iBest].seen;
    } else {
        m_probe.helper = m_addrMain;
        m_probe.seen = m_addrPub;
    }
    m_probe.helper.extra = 0;
    const uint32_t uLocal = m_addrLocal.port;
    m_probe.basePort = uLocal > 57341 ? uLocal - 8190 : uLocal + 2;
    m_probe.nextPort = m_probe.basePort;
    m_probe.collected = 0;
    m_probe.retries = 0;
    m_probe.startTick = m_uTick.load();
    m_probe.batchTick = m_probe.startTick;
    ProbeCloseSockets();
    memset(m_probe.table, 0, sizeof(m_probe.table));
    m_probe.state = kProbeRunning;
    m_timer.Enable(1, kProbePeriodMs);
}

void CQVSocketUDP4::ProbeCloseSockets()
{
    for (int& fd : m_probe.fd) {
        if (fd >= 0)
            qvOsSocketClose(fd);
        fd = -1;
    }
}

void CQVSocketUDP4::ProbeStop()
{
    m_timer.Enable(0, 0);
    m_probe.state = kProbeIdle;
    ProbeCloseSockets();
}

void CQVSocketUDP4::ProbeEnd(uint32_t uState)
{
    m_timer.Enable(0, 0);
    m_probe.state = uState;
    ProbeCloseSockets();
}

void CQVSocketUDP4::ProbeStep()
{
    CQVAutoLock guard(m_lock);
    if (m_probe.state != kProbeRunning)
        return;
    const uint32_t uNow = m_uTick.load();
    if (uNow - m_probe.startTick < kProbeDelay)
        return;
    if (uNow - m_probe.batchTick >= kBatchLimit ||
        m_probe.collected + kProbeSockets > kProbePorts) {
        qvLog(3, "SocketUDP4::ProbeStep, batch timed out, uCollected=%u", m_probe.collected);
        ProbeEnd(kProbeFailed);
        return;
    }
    for (int& fd : m_probe.fd) {
        if (fd >= 0)
            continue;
        uint32_t uPort = m_probe.nextPort;
        fd = SockOpen4(0, kOpenTries, &uPort);
        if (fd < 0)
            return; // the next tick tries again
        m_probe.nextPort = uPort + 1;
    }
    uint32_t uAnswered = 0;
    QVNetAddr4 pub = m_addrPub;
    pub.extra = 0;
    for (uint32_t i = 0; i < kProbeSockets; ++i) {
        ProbeEntry& e = m_probe.table[m_probe.collected + i];
        if (!e.received) {
            uint8_t buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = qvOsSocketRecvFrom(m_probe.fd[i], buf, sizeof(buf), MSG_TRUNC,
                                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= static_cast<ssize_t>(QV_UDP4_SMALL) &&
                n <= static_cast<ssize_t>(sizeof(buf)) && from.sin_family == AF_INET &&
                from.sin_addr.s_addr == m_probe.helper.ip &&
                ntohs(from.sin_port) == m_probe.helper.port && buf[1] == QV_UDP4_EXT_LOOP_REPLY) {
                e.port = qvGetU16(buf + 8);
                e.received = 1;
            }
        }
        if (e.received) {
            ++uAnswered;
            continue;
        }
        uint8_t req[QV_UDP4_SMALL];
        qvUDP4AddrMsgWrite(req, QV_UDP4_EXT_LOOP_REQUEST, 0, pub);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = m_probe.helper.ip;
        to.sin_port = htons(m_probe.helper.port);
        qvOsSocketSendTo(m_probe.fd[i], req, sizeof(req), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to));
    }
    if (uAnswered == kProbeSockets)
        ProbeBatchDone();
}

uint32_t CQVSocketUDP4::ProbeSortedPorts(uint16_t* pOut) const
{
    const uint32_t n = std::min(m_probe.collected, kProbePorts);
    for (uint32_t i = 0; i < n; ++i)
        pOut[i] = m_probe.table[i].port;
    std::sort(pOut, pOut + n);
    return n;
}

void CQVSocketUDP4::ProbeBatchDone()
{
    ProbeCloseSockets();
    m_probe.collected = std::min(m_probe.collected + kProbeSockets, kProbePorts);
    m_probe.batchTick = m_uTick.load();
    uint16_t ports[kProbePorts];
    const uint32_t n = ProbeSortedPorts(ports);
    QVUDP4PortPattern pat{};
    switch (qvUDP4PortPattern(ports, n, n >= kProbePorts, &pat)) {
    case QV_PORTPAT_FOUND:
        ProbeFound(pat.period, pat.count, pat.mult);
        ProbeRecord();
        return;
    case QV_PORTPAT_RETRY:
        ProbeRetryOrFail();
        return;
    case QV_PORTPAT_SEQUENTIAL:
        if (qvUDP4PortSequential(ports, n, &pat))
            ProbeFound(pat.period, pat.count, pat.mult);
        else
            ProbeEnd(kProbeFailed);
        ProbeRecord();
        return;
    default:
        if (m_probe.collected >= kProbePorts) // nothing more to collect
            ProbeRetryOrFail();
        return;
    }
}

void CQVSocketUDP4::ProbeFound(uint32_t uPeriod, uint32_t uCount, uint32_t uMult)
{
    m_nat.rute = 5;
    m_nat.sameIp = m_addrPub.ip;
    m_nat.data[0] = uPeriod;
    m_nat.data[1] = uCount;
    m_nat.data[2] = uMult;
    m_bReportPending = 1;
    ProbeEnd(kProbeFound);
    SprayOpenMaybe();
    qvDebugOut("SocketUDP4::ProbeFound, uPeriod=%u, uCount=%u, uMult=%u", uPeriod, uCount, uMult);
    qvLog(3, "SocketUDP4::ProbeFound, uPeriod=%u, uCount=%u, uMult=%u", uPeriod, uCount, uMult);
}

void CQVSocketUDP4::ProbeRetryOrFail()
{
    if (m_probe.retries >= 1) {
        ProbeEnd(kProbeFailed);
        ProbeRecord();
        return;
    }
    ++m_probe.retries;
    // Somewhere else in the port space, away from the first round's ports.
    if (m_probe.basePort + kPortShift > 65534)
        m_probe.basePort -= kPortShift;
    else
        m_probe.basePort += kPortShift;
    m_probe.nextPort = m_probe.basePort;
    m_probe.collected = 0;
    memset(m_probe.table, 0, sizeof(m_probe.table));
    m_probe.startTick = m_uTick.load();
    m_probe.batchTick = m_probe.startTick;
}

void CQVSocketUDP4::ProbeRecord()
{
    uint16_t ports[kProbePorts];
    const uint32_t n = ProbeSortedPorts(ports);
    if (n < 2 || m_uStatPortDone)
        return;
    m_uStatPortDone = 1;
    uint8_t rec[20 + 2 * kProbePorts];
    const uint32_t uSize =
        qvUDP4StatPortWrite(m_probe.helper, m_probe.seen, ports, n, rec, sizeof(rec));
    if (uSize != 0)
        StatPut(5, rec, uSize);
}
