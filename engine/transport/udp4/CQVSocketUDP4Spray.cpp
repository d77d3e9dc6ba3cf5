// Client: spray punching between a symmetric NAT with a port pattern
// (SymmetRute 5) and a cone NAT that filters by port.
//
// Symmetric side: the spray socket table (CQVSocketUDP4SprayTable) is open
// while the verdict is symmetric with pattern 5. Each external proxy request
// to such a peer carries the spray fields (state, period, count, budget);
// the reply's state decides whether this side sprays. A burst sends up to 16
// external connect requests per 100 ms tick, one from each next spray
// socket. A request of the peer that arrives on a spray socket binds the
// hole to that socket: its reply, and from then on the hole's traffic, leave
// through it.
//
// Cone side: the spray answer starts a round with the peer's values; each
// pass step sprays one slot of the period over the whole port space, paced
// so that a round covers it evenly, ascending on even passes and descending
// on odd ones. A connect reply ends the spray.
//
// Threads and locks: everything runs on the select thread (driver message 4,
// the per-second work, the handlers of the external proxy and connect
// datagrams), except the route lookup of Send, which runs on the socket
// layer's thread. Tables and holes are touched under the main lock; spray
// sockets are read with the lock held and their datagrams handled after it
// is released, like the main socket's.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"
#include "qvHandle.h"
#include "qvOsSocket.h"

namespace {

// Datagrams read from one ready spray socket per poll.
constexpr uint32_t kPollReads = 8;
constexpr uint32_t kExtCnntSize = 36;

bool ConeWithoutFullCone(uint32_t uType)
{
    return (uType & QV_NAT_TYPE_MASK) == QV_NAT_CONE && !(uType & 0x300);
}

// An external connect request (0x93): 4 the address the copy goes to,
// 12 the sender's public address, 20 the destination's main address,
// 28 the sender's local address.
void ExtCnntWrite(uint8_t* p, const QVNetAddr4& to, const QVNetAddr4& pub, const QVNetAddr4& main,
                  const QVNetAddr4& local)
{
    memset(p, 0, kExtCnntSize);
    qvUDP4Head(p, 0x93, 0);
    QVNetAddr4 a = to;
    a.extra = 0;
    qvAddr4Write(p + 4, a);
    a = pub;
    a.extra = 0;
    qvAddr4Write(p + 12, a);
    a = main;
    a.extra = 0;
    qvAddr4Write(p + 20, a);
    a = local;
    a.extra = 0;
    qvAddr4Write(p + 28, a);
}

int SendFrom(int fd, const uint8_t* p, uint32_t uLen, const QVNetAddr4& to)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = to.ip;
    sa.sin_port = htons(to.port);
    const ssize_t n =
        qvOsSocketSendTo(fd, p, uLen, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    if (n >= 1)
        return static_cast<int>(n);
    return (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

} // namespace

// ---- Socket operations of the table ----

int CQVSocketUDP4::SprayOpen(uint32_t* pPort)
{
    return SockOpen4(0, QV_SPRAY_OPEN_TRIES, pPort);
}

void CQVSocketUDP4::SprayClose(int fd)
{
    qvOsSocketClose(fd);
}

void CQVSocketUDP4::SpraySelect(int fd, uint32_t uAdd)
{
    // Clean runs without the manager (it may be gone already).
    if (m_pProc != nullptr && !m_bCleaning)
        m_pProc->OnSelectSet(QV_ADDRTYPE_UDP4, fd, uAdd ? uint32_t(QV_SELECT_READ) : 0u, 2);
}

// ---- The table's life ----

void CQVSocketUDP4::SprayOpenMaybe()
{
    CQVAutoLock guard(m_lock);
    if (m_uServer || m_uNat64 || !m_uEnabled.load() || m_spray.Active())
        return;
    if ((m_natDet.Nat().type & QV_NAT_TYPE_MASK) != QV_NAT_SYMMETRIC || m_natDet.Nat().rute != 5)
        return;
    if (!m_spray.Open(this, m_natDet.Nat().data[0], m_natDet.Nat().data[2], m_addrLocal.port)) {
        qvLog(1, "SocketUDP4::SprayOpen, not enough sockets, uPeriod=%u", m_natDet.Nat().data[0]);
        return;
    }
    qvDebugOut("SocketUDP4::SprayOpen, uCount=%u, uBudget=%u, uFirstPort=%u", m_spray.Count(),
               m_spray.Budget(), m_spray.At(0).port);
    qvLog(3, "SocketUDP4::SprayOpen, uCount=%u, uBudget=%u", m_spray.Count(), m_spray.Budget());
}

void CQVSocketUDP4::SprayCloseAll()
{
    CQVAutoLock guard(m_lock);
    // Nothing to close: the timer may be pacing a cone side's passes.
    if (!m_spray.Active() && m_spray.Count() == 0)
        return;
    // The port-pattern probe shares the timer; it keeps it while it runs.
    if (m_probe.State() != CQVUDP4Probe::kRunning)
        m_timer.Enable(0, 0);
    m_spray.CloseAll(this, nullptr);
    for (Hole& hole : m_holeTab)
        hole.spray.ref = 0;
    qvDebugOut("SocketUDP4::SprayCloseAll");
}

void CQVSocketUDP4::SprayReopen()
{
    CQVAutoLock guard(m_lock);
    m_spray.Reopen(this, m_addrLocal.port);
}

void CQVSocketUDP4::SprayCompact()
{
    CQVAutoLock guard(m_lock);
    if (!m_spray.Active())
        return;
    for (Hole& hole : m_holeTab) {
        if (hole.spray.ref != 0 && !m_spray.RefValid(hole.spray.ref))
            hole.spray.ref = 0;
    }
    std::vector<int> moved;
    m_spray.Compact(this, &moved);
    for (Hole& hole : m_holeTab) {
        if (hole.spray.ref == 0)
            continue;
        const uint32_t uOld = hole.spray.ref >> 16;
        const int iNew = uOld < moved.size() ? moved[uOld] : -1;
        hole.spray.ref =
            iNew < 0 ? 0 : static_cast<uint32_t>(iNew) << 16 | (hole.spray.ref & 0xFFFF);
    }
}

bool CQVSocketUDP4::SprayAllHeld(bool* pAny)
{
    bool bAll = true;
    *pAny = false;
    for (Hole& hole : m_holeTab) {
        if (!qvUDP4SprayOn(hole.predict.rute) || hole.spray.role != QV_SPRAY_ACTIVE)
            continue;
        *pAny = true;
        if (!m_spray.RefValid(hole.spray.ref))
            bAll = false;
    }
    return bAll;
}

// ---- Reading the spray sockets ----

void CQVSocketUDP4::SprayRead(int fd, uint32_t uMax)
{
    for (uint32_t i = 0; i < uMax; ++i) {
        QVNetAddr4 src{};
        uint32_t uLen = 0;
        {
            CQVAutoLock guard(m_lock);
            if (m_spray.IndexOfFd(fd) < 0)
                return;
            uLen = SockReceive(fd, &src);
        }
        if (uLen == 0)
            return;
        if (uLen <= kMinDatagram)
            continue;
        if (m_pRecv[1] >= QV_UDP4_DATA)
            Dispatch(m_pRecv, uLen, src, fd);
        else
            DeliverTransport(m_pRecv, uLen, src, nullptr);
    }
}

void CQVSocketUDP4::SprayPoll()
{
    std::vector<int> ready;
    {
        CQVAutoLock guard(m_lock);
        if (!m_spray.Active())
            return;
        m_spray.Poll([&ready](uint32_t, int fd) { ready.push_back(fd); });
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
    uint32_t uType = 0;
    {
        CQVAutoLock guard(m_lock);
        if (m_probe.State() == CQVUDP4Probe::kRunning)
            return;
        uType = m_natDet.Nat().type;
    }
    if ((uType & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC) {
        SprayPoll();
        CQVAutoLock guard(m_lock);
        bool bSent = false;
        if (m_spray.Active()) {
            for (Hole& hole : m_holeTab) {
                if (qvUDP4SprayOn(hole.predict.rute) && hole.spray.role == QV_SPRAY_ACTIVE &&
                    hole.spray.state != QV_SPRAY_DONE)
                    bSent |= SprayBurst(hole);
            }
        }
        if (!bSent)
            m_timer.Enable(0, 0);
        bool bAny = false;
        if (m_spray.Active() && SprayAllHeld(&bAny) && bAny)
            SprayCompact();
        return;
    }
    CQVAutoLock guard(m_lock);
    bool bStepped = false;
    if (ConeWithoutFullCone(uType)) {
        for (Hole& hole : m_holeTab) {
            if (qvUDP4SprayOn(hole.predict.rute) && hole.spray.role == QV_SPRAY_PASSIVE &&
                hole.spray.state == QV_SPRAY_SPRAYING)
                bStepped |= SprayPassStep(hole);
        }
    }
    if (!bStepped)
        m_timer.Enable(0, 0);
}

// ---- Symmetric side ----

bool CQVSocketUDP4::SprayBurst(Hole& hole)
{
    QVUDP4HoleSpray& s = hole.spray;
    if (!m_spray.Active() || !qvUDP4SprayOn(hole.predict.rute) || s.role != QV_SPRAY_ACTIVE ||
        s.state != QV_SPRAY_SPRAYING)
        return false;
    s.lastSend = m_uNowMs.load();
    uint8_t req[kExtCnntSize];
    ExtCnntWrite(req, hole.main, m_addrPub, hole.main, m_addrLocal);
    // The peer's answers count as answers to our own requests.
    m_holeTab.AskedAdd(&hole, hole.main, 1);
    const int fdHeld = m_spray.Fd(s.ref);
    if (fdHeld >= 0) {
        SendFrom(fdHeld, req, sizeof(req), hole.main);
        s.state = QV_SPRAY_DONE;
        return true;
    }
    uint32_t idx[QV_SPRAY_BURST];
    const uint32_t n = qvUDP4SprayBurst(&s.next, m_spray.Count(), s.reverse, idx);
    if (n == 0) {
        s.reverse ^= 1;
        s.state = QV_SPRAY_DONE;
        return false;
    }
    const bool bExtra = (hole.natType & QV_NAT_MULTI_IP) != 0;
    for (uint32_t e = 0; bExtra && e < s.extraCount; ++e)
        m_holeTab.AskedAdd(&hole, s.extra[e], 1);
    for (uint32_t k = 0; k < n; ++k) {
        const int fd = m_spray.At(idx[k]).fd;
        if (fd < 0)
            continue;
        SendFrom(fd, req, sizeof(req), hole.main);
        for (uint32_t e = 0; bExtra && e < s.extraCount; ++e)
            SendFrom(fd, req, sizeof(req), s.extra[e]);
    }
    return true;
}

void CQVSocketUDP4::HoleSprayFill(Hole* pHole, QVUDP4ExtPxy* pMsg)
{
    if (!pMsg->full || !m_spray.Active() || !ConeWithoutFullCone(pHole->natType))
        return;
    QVUDP4HoleSpray& s = pHole->spray;
    if (pHole->flags & kHoleReached) {
        if (qvUDP4SprayOn(pHole->predict.rute))
            s.state = QV_SPRAY_DONE;
        return;
    }
    qvUDP4SprayEnter(&pHole->predict.rute, &s, QV_SPRAY_ACTIVE);
    if (s.peerState >= QV_SPRAY_DONE && s.state >= QV_SPRAY_DONE) {
        s.next = 0;
        s.state = QV_SPRAY_IDLE;
    }
    pMsg->flags |= QV_UDP4_EXTPXY_SPRAY;
    pMsg->spray[0] = static_cast<uint8_t>(s.state);
    pMsg->spray[1] = static_cast<uint8_t>(m_natDet.Nat().data[0]);
    pMsg->spray[2] = static_cast<uint8_t>(m_natDet.Nat().data[1]);
    pMsg->spray[3] = static_cast<uint8_t>(m_spray.Budget());
    m_timer.Enable(1, QV_SPRAY_TICK_MS);
    qvDebugOut("SocketUDP4::HopNatExtProxyRequest: uStatus=%u, uIndSend=%u", s.state, s.next);
}

uint32_t CQVSocketUDP4::SprayReplyRule(Hole& hole, const QVUDP4ExtPxy& in)
{
    if (!m_spray.Active() || !ConeWithoutFullCone(hole.natType))
        return 0;
    QVUDP4HoleSpray& s = hole.spray;
    if (!qvUDP4SprayOn(hole.predict.rute)) {
        qvUDP4SprayEnter(&hole.predict.rute, &s, QV_SPRAY_ACTIVE);
        return 1;
    }
    if (!in.full || !(in.flags & QV_UDP4_EXTPXY_SPRAY) || s.role != QV_SPRAY_ACTIVE)
        return 0;
    s.peerState = in.spray[0];
    s.extraCount = 0;
    for (const QVNetAddr4& c : in.aim) {
        QVNetAddr4 a = c;
        a.extra = 0;
        if (s.extraCount < QV_SPRAY_EXTRA && qvAddr4Complete(a) && a.ip != hole.main.ip)
            s.extra[s.extraCount++] = a;
    }
    if (s.state == QV_SPRAY_IDLE) {
        s.state = s.peerState == QV_SPRAY_IDLE ? QV_SPRAY_DONE : QV_SPRAY_SPRAYING;
    } else if (s.state == QV_SPRAY_SPRAYING) {
        if (s.peerState == QV_SPRAY_IDLE)
            s.state = QV_SPRAY_DONE;
    } else if (s.peerState == QV_SPRAY_DONE) {
        s.state = QV_SPRAY_IDLE;
        s.next = 0;
    }
    return 0;
}

void CQVSocketUDP4::HoleSprayStep(Hole* pHole, const QVUDP4ExtPxy& in, const QVNetAddr4& helper)
{
    if (SprayReplyRule(*pHole, in) == 1) {
        m_route.SendExtPxy(pHole, helper, &pHole->main, 1);
        return;
    }
    // The timer may have stopped while the reply was on its way.
    if (SprayBurst(*pHole))
        m_timer.Enable(1, QV_SPRAY_TICK_MS);
}

int CQVSocketUDP4::HoleSprayCnntRequest(Hole* pHole, const QVNetAddr4&, int fd)
{
    const int i = m_spray.IndexOfFd(fd);
    if (i < 0)
        return fd;
    QVUDP4HoleSpray& s = pHole->spray;
    if (!qvUDP4SprayOn(pHole->predict.rute))
        qvUDP4SprayEnter(&pHole->predict.rute, &s, QV_SPRAY_ACTIVE);
    if (s.role != QV_SPRAY_ACTIVE)
        return fd;
    // Requests that reach further spray sockets are answered through the
    // one the hole holds, so the peer keeps a single address for it.
    if (m_spray.RefValid(s.ref))
        return m_spray.Fd(s.ref);
    s.ref = m_spray.Take(this, static_cast<uint32_t>(i));
    qvDebugOut("SocketUDP4::SprayTakeRef, Addr=%u.%u.%u.%u:%u, uIndex=%d, uPort=%u",
               QV_ADDR4_ARGS(pHole->main), i, m_spray.At(static_cast<uint32_t>(i)).port);
    qvLog(3, "SocketUDP4::SprayTakeRef, Addr=%u.%u.%u.%u:%u, uIndex=%d, uPort=%u",
          QV_ADDR4_ARGS(pHole->main), i, m_spray.At(static_cast<uint32_t>(i)).port);
    return fd;
}

void CQVSocketUDP4::HoleSprayFree(Hole* pHole)
{
    if (pHole->spray.ref != 0)
        m_spray.Release(this, pHole->spray.ref);
    pHole->spray.ref = 0;
}

bool CQVSocketUDP4::HoleSprayRoute(Hole* pHole, uint32_t* pRef)
{
    *pRef = 0;
    if (!qvUDP4SprayOn(pHole->predict.rute) || pHole->spray.role != QV_SPRAY_ACTIVE ||
        !m_spray.RefValid(pHole->spray.ref))
        return false;
    *pRef = pHole->spray.ref;
    return true;
}

int CQVSocketUDP4::HoleSpraySend(uint32_t uRef, QVDrivBuf* pBuf, const QVNetAddr4& dst)
{
    const int fd = m_spray.Fd(uRef);
    if (fd < 0) {
        qvDebugOut("SocketUDP4::HoleSpraySend, stale spray socket, uRef=%x", uRef);
        return -1;
    }
    if (pBuf->offset < QV_UDP4_DATA_HEAD)
        return SendFrom(fd, qvDrivBufBytes(pBuf), pBuf->length, dst);
    uint8_t* p = qvDrivBufBytes(pBuf) - QV_UDP4_DATA_HEAD;
    QVNetAddr4 pub = m_addrPub;
    pub.extra = 0;
    qvUDP4AddrMsgWrite(p, QV_UDP4_DATA, 0, pub);
    const int n = SendFrom(fd, p, pBuf->length + QV_UDP4_DATA_HEAD, dst);
    return n > static_cast<int>(QV_UDP4_DATA_HEAD) ? n - static_cast<int>(QV_UDP4_DATA_HEAD) : n;
}

void CQVSocketUDP4::HoleSprayReopen()
{
    m_spray.Reopen(this, m_addrLocal.port);
}

void CQVSocketUDP4::HoleSprayMaintenance()
{
    // Polling needs the lock released: SprayMaintenance does it after the
    // hole maintenance.
    bool bAny = false;
    if (m_spray.Active() && SprayAllHeld(&bAny))
        SprayCompact();
}

// ---- Cone side ----

void CQVSocketUDP4::HoleSprayAnswer(Hole* pHole, const QVUDP4ExtPxy& in, QVUDP4ExtPxy* pReply)
{
    if (!in.full || !(in.flags & QV_UDP4_EXTPXY_SPRAY) || !ConeWithoutFullCone(m_natDet.Nat().type))
        return;
    pReply->spray[0] = SprayAnswer(*pHole, in);
}

uint8_t CQVSocketUDP4::SprayAnswer(Hole& hole, const QVUDP4ExtPxy& in)
{
    QVUDP4HoleSpray& s = hole.spray;
    if (hole.flags & kHoleReached) {
        if (qvUDP4SprayOn(hole.predict.rute) && s.role == QV_SPRAY_PASSIVE) {
            s.state = QV_SPRAY_DONE;
            return QV_SPRAY_DONE;
        }
        return 0;
    }
    qvUDP4SprayEnter(&hole.predict.rute, &s, QV_SPRAY_PASSIVE);
    const uint32_t uPeriod = in.spray[1];
    const uint32_t uCount = in.spray[2];
    const uint32_t uBudget = in.spray[3];
    if (uPeriod == 0 || uCount == 0 || uBudget == 0)
        return 0;
    if (in.spray[0] == QV_SPRAY_IDLE || uPeriod != s.period || uCount != s.count ||
        uBudget != s.budget) {
        s.state = QV_SPRAY_SPRAYING;
        s.roundTick = m_uNowMs.load();
        s.period = uPeriod;
        s.count = uCount;
        s.budget = uBudget;
        s.passes = 0;
        memset(s.marks, 0, sizeof(s.marks));
        s.extraIpCount = 0;
        for (const QVNetAddr4& a : in.cnnt) {
            if (s.extraIpCount < QV_SPRAY_EXTRA && a.ip != 0 && a.ip != in.pub.ip)
                s.extraIp[s.extraIpCount++] = a.ip;
        }
        // A new round paces its pass steps by its own values.
        m_timer.Restart(qvUDP4SprayPaceMs(uPeriod, uCount, uBudget));
        qvDebugOut("SocketUDP4::SprayAnswer, new round, uPeriod=%u, uCount=%u, uBudget=%u", uPeriod,
                   uCount, uBudget);
    } else if (s.state == QV_SPRAY_SPRAYING) {
        m_timer.Enable(1, QV_SPRAY_TICK_MS);
    }
    return static_cast<uint8_t>(s.state);
}

bool CQVSocketUDP4::SprayPassStep(Hole& hole)
{
    QVUDP4HoleSpray& s = hole.spray;
    s.lastSend = m_uNowMs.load();
    const uint32_t uSlots = qvUDP4SpraySlots(s.count);
    const int iSlot = qvUDP4SprayPickSlot(s.marks, uSlots, qvRand16(0) % uSlots);
    if (iSlot < 0)
        return false;
    const std::vector<uint16_t> ports =
        qvUDP4SprayPassPorts(s.period, s.budget, s.count, static_cast<uint32_t>(iSlot), s.passes);
    uint8_t req[kExtCnntSize];
    for (uint16_t uPort : ports) {
        const QVNetAddr4 to{hole.main.ip, uPort, 0};
        ExtCnntWrite(req, to, m_addrPub, hole.main, m_addrLocal);
        SockSend64(req, sizeof(req), to);
        for (uint32_t e = 0; e < s.extraIpCount; ++e)
            SockSend64(req, sizeof(req), QVNetAddr4{s.extraIp[e], uPort, 0});
    }
    s.marks[iSlot] = 1;
    if (qvUDP4SprayPickSlot(s.marks, uSlots, 0) < 0) {
        const uint32_t uPass = s.passes++;
        if (uPass & 1)
            s.state = QV_SPRAY_DONE;
        else
            memset(s.marks, 0, sizeof(s.marks));
    }
    return true;
}

void CQVSocketUDP4::HoleSprayPassiveEnd(Hole* pHole)
{
    if (qvUDP4SprayOn(pHole->predict.rute) && pHole->spray.role == QV_SPRAY_PASSIVE)
        pHole->spray.state = QV_SPRAY_DONE;
}

bool CQVSocketUDP4::HoleSprayAsked(const Hole& hole, const QVNetAddr4& src) const
{
    const QVUDP4HoleSpray& s = hole.spray;
    // Only while spraying: the first answer ends the spray, later ones from
    // other ports do not move the hole.
    if (!qvUDP4SprayOn(hole.predict.rute) || s.role != QV_SPRAY_PASSIVE ||
        s.state != QV_SPRAY_SPRAYING)
        return false;
    bool bIp = src.ip == hole.main.ip;
    for (uint32_t e = 0; e < s.extraIpCount; ++e)
        bIp = bIp || src.ip == s.extraIp[e];
    return bIp && qvUDP4SprayOnGrid(s, src.port);
}
