// The port-pattern probe (see CQVUDP4Probe.h).
#include "CQVUDP4Probe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CQVLog.h"
#include "qvOsSocket.h"
#include "qvSockUDP4Nat.h"

namespace {

constexpr uint32_t kProbePeriodMs = 100;
constexpr uint32_t kProbeDelay = 2;  // seconds after a (re)start before the first batch
constexpr uint32_t kBatchLimit = 10; // seconds a batch may take
constexpr uint32_t kOpenTries = 64;
constexpr uint32_t kPortShift = 16384;

} // namespace

CQVUDP4Probe::CQVUDP4Probe(IQVUDP4ProbeEnv* env) : m_pEnv(env)
{
    for (int& fd : m_fd)
        fd = -1;
}

void CQVUDP4Probe::Start(const QVNetAddr4& helper, const QVNetAddr4& seen, uint32_t localPort)
{
    // A probe that ended in kFound or kFailed is refused too, until Stop or Reset makes it idle.
    if (m_uState != kIdle)
        return;
    m_helper = helper;
    m_seen = seen;
    m_helper.extra = 0;
    // Keeps the base at 57345 or lower, with room above it for the batches: local port 57341 gives
    // 57343, 57342 gives 49152, and 65535 gives 57345.
    m_uBasePort = localPort > 57341 ? localPort - 8190 : localPort + 2;
    m_uNextPort = m_uBasePort;
    m_uCollected = 0;
    m_uRetries = 0;
    m_uStartTick = m_pEnv->ProbeSeconds();
    m_uBatchTick = m_uStartTick;
    CloseSockets();
    memset(m_table, 0, sizeof(m_table));
    m_uState = kRunning;
    m_pEnv->ProbeTimer(1, kProbePeriodMs);
}

void CQVUDP4Probe::CloseSockets()
{
    for (int& fd : m_fd) {
        if (fd >= 0)
            qvOsSocketClose(fd);
        fd = -1;
    }
}

void CQVUDP4Probe::Stop()
{
    End(kIdle);
}

void CQVUDP4Probe::Reset()
{
    // Makes no call to the environment, unlike Stop, which goes through End and stops the timer.
    CloseSockets();
    m_uState = kIdle;
}

void CQVUDP4Probe::End(uint32_t state)
{
    // The table of ports is left as it is, because BatchDone and RetryOrFail call Record after
    // End.
    m_pEnv->ProbeTimer(0, 0);
    m_uState = state;
    CloseSockets();
}

void CQVUDP4Probe::Step(const QVNetAddr4& pubIn)
{
    if (m_uState != kRunning)
        return;
    const uint32_t now = m_pEnv->ProbeSeconds();
    // Unsigned subtraction stays right when the seconds tick wraps. The first batch's limit runs
    // from the same tick, so this delay comes out of its 10 seconds.
    if (now - m_uStartTick < kProbeDelay)
        return;
    // The second test keeps m_uCollected + i inside the table: at 120 a batch still fits, at 128
    // it does not.
    if (now - m_uBatchTick >= kBatchLimit || m_uCollected + kSockets > kPorts) {
        qvLog(3, "SocketUDP4::ProbeStep, batch timed out, uCollected=%u", m_uCollected);
        End(kFailed);
        return;
    }
    for (int& fd : m_fd) {
        if (fd >= 0)
            continue;
        uint32_t port = m_uNextPort;
        fd = m_pEnv->ProbeOpen(kOpenTries, &port);
        // Sockets opened so far stay open, and the next step fills only the gaps. The batch limit
        // ends the attempts if ports stay unavailable.
        if (fd < 0)
            return; // the next tick tries again
        m_uNextPort = port + 1;
    }
    uint32_t answered = 0;
    QVNetAddr4 pub = pubIn;
    pub.extra = 0;
    for (uint32_t i = 0; i < kSockets; ++i) {
        // The batch's entries follow those already collected. received lasts across steps, so a
        // socket that has its answer is neither read nor asked again.
        Entry& e = m_table[m_uCollected + i];
        if (!e.received) {
            uint8_t buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            // MSG_TRUNC makes the call return the datagram's full length, so one longer than buf
            // shows as n > 64 and is refused. A failed read gives -1, which the signed comparison
            // refuses as well.
            const ssize_t n = qvOsSocketRecvFrom(m_fd[i], buf, sizeof(buf), MSG_TRUNC,
                                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= static_cast<ssize_t>(QV_UDP4_SMALL) &&
                n <= static_cast<ssize_t>(sizeof(buf)) && from.sin_family == AF_INET &&
                from.sin_addr.s_addr == m_helper.ip && ntohs(from.sin_port) == m_helper.port &&
                buf[1] == QV_UDP4_EXT_LOOP_REPLY) {
                e.port = qvGetU16(buf + 8);
                e.received = 1;
            }
        }
        if (e.received) {
            ++answered;
            continue;
        }
        // Sent again on each step until the answer arrives, which covers lost requests and
        // replies.
        uint8_t req[QV_UDP4_SMALL];
        qvUDP4AddrMsgWrite(req, QV_UDP4_EXT_LOOP_REQUEST, 0, pub);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = m_helper.ip;
        to.sin_port = htons(m_helper.port);
        qvOsSocketSendTo(m_fd[i], req, sizeof(req), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to));
    }
    // One silent socket holds back the whole batch, until the batch limit fails the probe.
    if (answered == kSockets)
        BatchDone();
}

uint32_t CQVUDP4Probe::SortedPorts(uint16_t* out) const
{
    const uint32_t n = std::min(m_uCollected, kPorts);
    for (uint32_t i = 0; i < n; ++i)
        out[i] = m_table[i].port;
    std::sort(out, out + n);
    return n;
}

void CQVUDP4Probe::BatchDone()
{
    // The next batch must open new sockets, since a kept one could show the same public port
    // again.
    CloseSockets();
    m_uCollected = std::min(m_uCollected + kSockets, kPorts);
    m_uBatchTick = m_pEnv->ProbeSeconds();
    uint16_t ports[kPorts];
    const uint32_t n = SortedPorts(ports);
    QVUDP4PortPattern pat{};
    // The third argument is true only once all 128 ports are in, after 16 batches.
    switch (qvUDP4PortPattern(ports, n, n >= kPorts, &pat)) {
    case QV_PORTPAT_FOUND:
        End(kFound);
        m_pEnv->ProbeFound(pat.period, pat.count, pat.mult);
        Record();
        return;
    case QV_PORTPAT_RETRY:
        RetryOrFail();
        return;
    case QV_PORTPAT_SEQUENTIAL:
        // A sequential verdict needs this second analysis to fill pat; if it finds nothing usable
        // the probe fails, and the ports are still recorded.
        if (qvUDP4PortSequential(ports, n, &pat)) {
            End(kFound);
            m_pEnv->ProbeFound(pat.period, pat.count, pat.mult);
        } else {
            End(kFailed);
        }
        Record();
        return;
    default:
        // Below 128 ports the state stays kRunning, and the next step opens another batch.
        if (m_uCollected >= kPorts) // nothing more to collect
            RetryOrFail();
        return;
    }
}

void CQVUDP4Probe::RetryOrFail()
{
    if (m_uRetries >= 1) {
        End(kFailed);
        Record();
        return;
    }
    ++m_uRetries;
    // Somewhere else in the port space, away from the first round's ports.
    if (m_uBasePort + kPortShift > 65534)
        m_uBasePort -= kPortShift;
    else
        m_uBasePort += kPortShift;
    m_uNextPort = m_uBasePort;
    m_uCollected = 0;
    memset(m_table, 0, sizeof(m_table));
    // The new round waits out kProbeDelay again. The timer has kept running, so nothing has to
    // restart it.
    m_uStartTick = m_pEnv->ProbeSeconds();
    m_uBatchTick = m_uStartTick;
}

void CQVUDP4Probe::Record()
{
    uint16_t ports[kPorts];
    const uint32_t n = SortedPorts(ports);
    // A single port has no gap to report.
    if (n < 2)
        return;
    uint8_t rec[20 + 2 * kPorts];
    const uint32_t size = qvUDP4StatPortWrite(m_helper, m_seen, ports, n, rec, sizeof(rec));
    m_pEnv->ProbeStat(rec, size);
}
