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
    int iBest = -1;
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i) {
        const Helper& h = m_natDet.HelperAt(i);
        if (!qvAddr4Complete(h.seen) || !qvAddr4Complete(h.addr))
            continue;
        if (iBest < 0 || h.requests < m_natDet.HelperAt(iBest).requests)
            iBest = static_cast<int>(i);
    }
    if (iBest >= 0)
        m_probe.Start(m_natDet.HelperAt(iBest).addr, m_natDet.HelperAt(iBest).seen,
                      m_addrLocal.port);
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

int CQVSocketUDP4::ProbeOpen(uint32_t uTries, uint32_t* pPort)
{
    return SockOpen4(0, uTries, pPort);
}

void CQVSocketUDP4::ProbeTimer(uint32_t uFlag, uint32_t uPeriodMs)
{
    m_timer.Enable(uFlag, uPeriodMs);
}

void CQVSocketUDP4::ProbeFound(uint32_t uPeriod, uint32_t uCount, uint32_t uMult)
{
    m_natDet.SetPattern(m_addrPub.ip, uPeriod, uCount, uMult);
    SprayOpenMaybe();
    qvDebugOut("SocketUDP4::ProbeFound, uPeriod=%u, uCount=%u, uMult=%u", uPeriod, uCount, uMult);
    qvLog(3, "SocketUDP4::ProbeFound, uPeriod=%u, uCount=%u, uMult=%u", uPeriod, uCount, uMult);
}

void CQVSocketUDP4::ProbeStat(const uint8_t* pRec, uint32_t uSize)
{
    if (!m_natDet.StatPortOnce())
        return;
    if (uSize != 0)
        StatPut(5, pRec, uSize);
}
