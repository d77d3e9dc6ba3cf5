// Client: the driver's side of the port-pattern probe (the probe itself is
// CQVUDP4Probe): when a probe starts, through which helper, and what a found
// pattern does to the verdict. The steps run on driver message 4, which
// CQVSocketUDP4Timer posts every 100 ms while the probe runs; everything
// holds the main lock.
#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"

void CQVSocketUDP4::ProbeStartMaybe()
{
    // Probe sockets are IPv4: a node that reaches IPv4 only through NAT64
    // cannot probe.
    if (m_uServer || m_uNat64 || (m_natDet.Nat().type & QV_NAT_TYPE_MASK) != QV_NAT_SYMMETRIC)
        return;
    if ((m_natDet.Nat().rute != 0 && m_natDet.Nat().rute != 2) ||
        m_probe.State() != CQVUDP4Probe::kIdle)
        return;
    // The helper that saw this node and left the fewest requests unanswered.
    int best = -1;
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i) {
        const Helper& h = m_natDet.HelperAt(i);
        if (!qvAddr4Complete(h.seen) || !qvAddr4Complete(h.addr))
            continue;
        if (best < 0 || h.requests < m_natDet.HelperAt(best).requests)
            best = static_cast<int>(i);
    }
    if (best >= 0)
        m_probe.Start(m_natDet.HelperAt(best).addr, m_natDet.HelperAt(best).seen, m_addrLocal.port);
    else
        m_probe.Start(m_addrMain, m_addrPub, m_addrLocal.port);
}

void CQVSocketUDP4::ProbeStep()
{
    CQVAutoLock guard(m_lock);
    m_probe.Step(m_addrPub);
}

// ---- IQVUDP4ProbeEnv ----

uint32_t CQVSocketUDP4::ProbeSeconds()
{
    return m_uTick.load();
}

int CQVSocketUDP4::ProbeOpen(uint32_t tries, uint32_t* port)
{
    return SockOpen4(0, tries, port);
}

void CQVSocketUDP4::ProbeTimer(uint32_t flag, uint32_t periodMs)
{
    m_timer.Enable(flag, periodMs);
}

void CQVSocketUDP4::ProbeFound(uint32_t period, uint32_t count, uint32_t mult)
{
    m_natDet.SetPattern(m_addrPub.ip, period, count, mult);
    SprayOpenMaybe();
    qvDebugOut("SocketUDP4::ProbeFound, uPeriod=%u, uCount=%u, uMult=%u", period, count, mult);
    qvLog(3, "SocketUDP4::ProbeFound, uPeriod=%u, uCount=%u, uMult=%u", period, count, mult);
}

void CQVSocketUDP4::ProbeStat(const uint8_t* rec, uint32_t size)
{
    if (!m_natDet.StatPortOnce())
        return;
    if (size != 0)
        StatPut(5, rec, size);
}
