// Client: the driver's side of spray punching (the work is CQVUDP4Spray's):
// the spray sockets' operations, the environment, the main lock around the
// entry points of the select thread, reading the spray sockets, and the
// hooks of the holes and routes.
//
// Threads and locks: everything runs on the select thread, except the route
// lookup and send of Send, which run on the socket layer's thread. The part
// is called under the main lock; spray sockets are read with the lock held
// and their datagrams handled after it is released, like the main socket's.
#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvOsSocket.h"

namespace {

// Datagrams read from one ready spray socket per poll.
constexpr uint32_t kPollReads = 8;

} // namespace

// ---- Socket operations of the table ----

int CQVSocketUDP4::SprayOpen(uint32_t* port)
{
    return SockOpen4(0, QV_SPRAY_OPEN_TRIES, port);
}

void CQVSocketUDP4::SprayClose(int fd)
{
    qvOsSocketClose(fd);
}

void CQVSocketUDP4::SpraySelect(int fd, uint32_t add)
{
    // Clean runs without the manager (it may be gone already).
    if (m_pProc != nullptr && !m_bCleaning)
        m_pProc->OnSelectSet(QV_ADDRTYPE_UDP4, fd, add ? uint32_t(QV_SELECT_READ) : 0u, 2);
}

// ---- The environment ----

void CQVSocketUDP4::SprayTimer(uint32_t flag, uint32_t periodMs)
{
    m_timer.Enable(flag, periodMs);
}

void CQVSocketUDP4::SprayTimerRestart(uint32_t periodMs)
{
    m_timer.Restart(periodMs);
}

bool CQVSocketUDP4::SprayProbeRunning()
{
    return m_probe.State() == CQVUDP4Probe::kRunning;
}

// ---- The table's life ----

void CQVSocketUDP4::SprayOpenMaybe()
{
    CQVAutoLock guard(m_lock);
    if (m_uServer || m_uNat64 || !m_uEnabled.load())
        return;
    m_spray.OpenMaybe();
}

void CQVSocketUDP4::SprayCloseAll()
{
    CQVAutoLock guard(m_lock);
    m_spray.CloseAll();
}

// ---- Reading the spray sockets ----

void CQVSocketUDP4::SprayRead(int fd, uint32_t max)
{
    for (uint32_t i = 0; i < max; ++i) {
        QVNetAddr4 src{};
        uint32_t len = 0;
        {
            CQVAutoLock guard(m_lock);
            if (!m_spray.Owns(fd))
                return;
            len = SockReceive(fd, &src);
        }
        if (len == 0)
            return;
        if (len <= kMinDatagram)
            continue;
        if (m_sock.RecvBuf()[1] >= QV_UDP4_DATA)
            Dispatch(m_sock.RecvBuf(), len, src, fd);
        else
            DeliverTransport(m_sock.RecvBuf(), len, src, nullptr);
    }
}

void CQVSocketUDP4::SprayPoll()
{
    std::vector<int> ready;
    {
        CQVAutoLock guard(m_lock);
        if (!m_spray.Ready(&ready))
            return;
    }
    for (int fd : ready)
        SprayRead(fd, kPollReads);
}

void CQVSocketUDP4::SprayMaintenance()
{
    {
        CQVAutoLock guard(m_lock);
        if (m_uServer || !m_spray.Active() ||
            (m_natDet.Nat().type & QV_NAT_TYPE_MASK) != QV_NAT_SYMMETRIC)
            return;
    }
    SprayPoll();
}

// ---- Timer step (driver message 4) ----

void CQVSocketUDP4::SprayStep()
{
    ProbeStep();
    uint32_t type = 0;
    {
        CQVAutoLock guard(m_lock);
        if (m_probe.State() == CQVUDP4Probe::kRunning)
            return;
        type = m_natDet.Nat().type;
    }
    if ((type & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC) {
        SprayPoll();
        CQVAutoLock guard(m_lock);
        m_spray.StepSymmetric();
        return;
    }
    CQVAutoLock guard(m_lock);
    m_spray.StepCone(type);
}

// ---- Hooks of the holes and routes ----

void CQVSocketUDP4::HoleSprayStep(Hole* hole, const QVUDP4ExtPxy& in, const QVNetAddr4& helper)
{
    if (m_spray.OnReply(hole, in))
        m_route.SendExtPxy(hole, helper, &hole->main, 1);
}

void CQVSocketUDP4::HoleSprayMaintenance()
{
    // Polling needs the lock released: SprayMaintenance does it after the
    // hole maintenance.
    m_spray.CompactWhenHeld();
}
