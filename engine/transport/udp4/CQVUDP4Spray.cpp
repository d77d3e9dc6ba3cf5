// Spray punching (CQVUDP4Spray.h): the table's life, the timer step and
// the hooks of the holes and routes, all under the driver's main lock.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CQVLog.h"
#include "CQVUDP4Spray.h"
#include "qvDebug.h"
#include "qvHandle.h"
#include "qvOsSocket.h"
#include "qvSockDriv.h"

namespace {

// Four address fields of 8 bytes, starting at offset 4, end at 4 + 4 * 8 = 36.
constexpr uint32_t kExtCnntSize = 36;

// Tells whether a NAT needs spraying towards it: the masked type must be cone, and either of the
// bits 0x100 and 0x200 rules it out. It is applied to the peer's type on the symmetric side and to
// our own type on the cone side.
bool ConeWithoutFullCone(uint32_t type)
{
    return (type & QV_NAT_TYPE_MASK) == QV_NAT_CONE && !(type & 0x300);
}

// An external connect request (0x93): 4 the address the copy goes to,
// 12 the sender's public address, 20 the destination's main address,
// 28 the sender's local address.
void ExtCnntWrite(uint8_t* p, const QVNetAddr4& to, const QVNetAddr4& pub, const QVNetAddr4& main,
                  const QVNetAddr4& local)
{
    memset(p, 0, kExtCnntSize);
    qvUDP4Head(p, 0x93, 0);
    // The addresses are copied because extra has to go out as zero while the caller's address
    // keeps its value.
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

// Sends through a given spray socket instead of the main one. The IP is already in network order
// and goes in as it is; the port is in host order and is swapped.
int SendFrom(int fd, const uint8_t* p, uint32_t len, const QVNetAddr4& to)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = to.ip;
    sa.sin_port = htons(to.port);
    const ssize_t n =
        qvOsSocketSendTo(fd, p, len, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    if (n >= 1)
        return static_cast<int>(n);
    // A send that would block counts as 0 bytes, so a caller can tell it from a real socket error,
    // which is -1.
    return (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

} // namespace

// ---- The table's life ----

void CQVUDP4Spray::OpenMaybe()
{
    if (m_table.Active())
        return;
    const QVUDP4Nat nat = m_pEnv->SprayNat();
    // Both conditions must hold, otherwise the table stays closed and the hooks that test Active()
    // do nothing. data[0] is the period which Fill later announces to the peer.
    if ((nat.type & QV_NAT_TYPE_MASK) != QV_NAT_SYMMETRIC || nat.rute != 5)
        return;
    if (!m_table.Open(m_pEnv, nat.data[0], nat.data[2], m_pEnv->SprayLocal().port)) {
        qvLog(1, "SocketUDP4::SprayOpen, not enough sockets, uPeriod=%u", nat.data[0]);
        return;
    }
    qvDebugOut("SocketUDP4::SprayOpen, uCount=%u, uBudget=%u, uFirstPort=%u", m_table.Count(),
               m_table.Budget(), m_table.At(0).port);
    qvLog(3, "SocketUDP4::SprayOpen, uCount=%u, uBudget=%u", m_table.Count(), m_table.Budget());
}

void CQVUDP4Spray::CloseAll()
{
    // Nothing to close: the timer may be pacing a cone side's passes.
    if (!m_table.Active() && m_table.Count() == 0)
        return;
    // The port-pattern probe shares the timer; it keeps it while it runs.
    if (!m_pEnv->SprayProbeRunning())
        m_pEnv->SprayTimer(0, 0);
    m_table.CloseAll(m_pEnv, nullptr);
    // The refs point into the table just closed, so they are cleared along with it. The holes keep
    // their role and state.
    for (Hole& hole : *m_pTab)
        hole.spray.ref = 0;
    qvDebugOut("SocketUDP4::SprayCloseAll");
}

void CQVUDP4Spray::Reopen()
{
    m_table.Reopen(m_pEnv, m_pEnv->SprayLocal().port);
}

void CQVUDP4Spray::Compact()
{
    if (!m_table.Active())
        return;
    // Stale refs must go first: Compact renumbers the sockets, and after that an old ref can no
    // longer be checked against the table.
    for (Hole& hole : *m_pTab) {
        if (hole.spray.ref != 0 && !m_table.RefValid(hole.spray.ref))
            hole.spray.ref = 0;
    }
    std::vector<int> moved;
    m_table.Compact(m_pEnv, &moved);
    for (Hole& hole : *m_pTab) {
        if (hole.spray.ref == 0)
            continue;
        // The high 16 bits of a ref are the socket's old index, the low 16 bits are carried over
        // unchanged. With moved[5] = 2, ref 0x00050003 becomes 0x00020003; a negative entry means
        // the socket is gone and the hole loses its ref.
        const uint32_t old = hole.spray.ref >> 16;
        const int created = old < moved.size() ? moved[old] : -1;
        hole.spray.ref =
            created < 0 ? 0 : static_cast<uint32_t>(created) << 16 | (hole.spray.ref & 0xFFFF);
    }
}

void CQVUDP4Spray::CompactWhenHeld()
{
    bool any = false;
    if (m_table.Active() && AllHeld(&any))
        Compact();
}

// Looks at the holes spraying in the active role. The result is also true when there are none, so
// *any is what separates "all hold a socket" from "nobody is spraying".
bool CQVUDP4Spray::AllHeld(bool* any)
{
    bool all = true;
    *any = false;
    for (Hole& hole : *m_pTab) {
        if (!qvUDP4SprayOn(hole.predict.rute) || hole.spray.role != QV_SPRAY_ACTIVE)
            continue;
        *any = true;
        if (!m_table.RefValid(hole.spray.ref))
            all = false;
    }
    return all;
}

bool CQVUDP4Spray::Ready(std::vector<int>* fds) const
{
    if (!m_table.Active())
        return false;
    // Descriptors are appended; what the caller already has in the vector stays there.
    m_table.Poll([fds](uint32_t, int fd) { fds->push_back(fd); });
    return true;
}

void CQVUDP4Spray::View(uint32_t* active, uint32_t* count, uint32_t* budget, uint32_t* used) const
{
    *active = m_table.Active() ? 1 : 0;
    *count = m_table.Count();
    *budget = m_table.Budget();
    *used = 0;
    for (uint32_t i = 0; i < m_table.Count(); ++i)
        *used += m_table.At(i).users != 0 ? 1 : 0;
}

// ---- Timer step (driver message 4) ----

void CQVUDP4Spray::StepSymmetric()
{
    bool sent = false;
    if (m_table.Active()) {
        for (Hole& hole : *m_pTab) {
            // Burst is called for every matching hole, since |= does not short-circuit. An idle
            // hole gets false from it and so does not keep the timer running.
            if (qvUDP4SprayOn(hole.predict.rute) && hole.spray.role == QV_SPRAY_ACTIVE &&
                hole.spray.state != QV_SPRAY_DONE)
                sent |= Burst(hole);
        }
    }
    // With no burst left to send the timer stops; Fill and OnReply start it again.
    if (!sent)
        m_pEnv->SprayTimer(0, 0);
    bool any = false;
    // Once each active hole holds its socket the spare ones are of no more use. Without the test
    // of any, a table just opened for a hole still to come would be compacted.
    if (m_table.Active() && AllHeld(&any) && any)
        Compact();
}

void CQVUDP4Spray::StepCone(uint32_t type)
{
    bool stepped = false;
    if (ConeWithoutFullCone(type)) {
        for (Hole& hole : *m_pTab) {
            if (qvUDP4SprayOn(hole.predict.rute) && hole.spray.role == QV_SPRAY_PASSIVE &&
                hole.spray.state == QV_SPRAY_SPRAYING)
                stepped |= PassStep(hole);
        }
    }
    // Also reached when our type is no longer a plain cone, so the timer does not run on after a
    // NAT change.
    if (!stepped)
        m_pEnv->SprayTimer(0, 0);
}

// ---- Symmetric side ----

bool CQVUDP4Spray::Burst(Hole& hole)
{
    QVUDP4HoleSpray& s = hole.spray;
    if (!m_table.Active() || !qvUDP4SprayOn(hole.predict.rute) || s.role != QV_SPRAY_ACTIVE ||
        s.state != QV_SPRAY_SPRAYING)
        return false;
    s.lastSend = m_pEnv->SprayMillis();
    uint8_t req[kExtCnntSize];
    ExtCnntWrite(req, hole.main, m_pEnv->SprayPub(), hole.main, m_pEnv->SprayLocal());
    // The peer's answers count as answers to our own requests.
    m_pTab->AskedAdd(&hole, hole.main, 1);
    // A held socket means the peer has already reached us through it, so a single request on that
    // socket replaces the burst and ends the round.
    const int fdHeld = m_table.Fd(s.ref);
    if (fdHeld >= 0) {
        SendFrom(fdHeld, req, sizeof(req), hole.main);
        s.state = QV_SPRAY_DONE;
        return true;
    }
    uint32_t idx[QV_SPRAY_BURST];
    // Picks the next few table indexes and moves s.next on, so successive timer steps walk through
    // the whole table. 0 means the walk is over.
    const uint32_t n = qvUDP4SprayBurst(&s.next, m_table.Count(), s.reverse, idx);
    if (n == 0) {
        // The next round is picked with the flag flipped. s.next is not reset here; that happens
        // when the hole goes back to idle in Fill or ReplyRule.
        s.reverse ^= 1;
        s.state = QV_SPRAY_DONE;
        return false;
    }
    const bool extra = (hole.natType & QV_NAT_MULTI_IP) != 0;
    for (uint32_t e = 0; extra && e < s.extraCount; ++e)
        m_pTab->AskedAdd(&hole, s.extra[e], 1);
    for (uint32_t k = 0; k < n; ++k) {
        const int fd = m_table.At(idx[k]).fd;
        if (fd < 0)
            continue;
        SendFrom(fd, req, sizeof(req), hole.main);
        for (uint32_t e = 0; extra && e < s.extraCount; ++e)
            SendFrom(fd, req, sizeof(req), s.extra[e]);
    }
    // True means a burst was used up, not that datagrams went out: send results are ignored, and a
    // lost request is not repeated within this round.
    return true;
}

// Adds our spray state and port pattern to an outgoing proxy request. The peer reads them in
// AnswerRound, and its answer comes back through OnReply.
void CQVUDP4Spray::Fill(Hole* hole, QVUDP4ExtPxy* msg)
{
    if (!msg->full || !m_table.Active() || !ConeWithoutFullCone(hole->natType))
        return;
    QVUDP4HoleSpray& s = hole->spray;
    // A reached hole needs no more spraying. The message goes without the spray flag, so the
    // peer's Answer leaves it alone.
    if (hole->flags & Hole::kReached) {
        if (qvUDP4SprayOn(hole->predict.rute))
            s.state = QV_SPRAY_DONE;
        return;
    }
    qvUDP4SprayEnter(&hole->predict.rute, &s, QV_SPRAY_ACTIVE);
    // Both sides finished and the hole is still not reached, so a new round begins. The idle state
    // sent below is what makes the peer restart its passes in AnswerRound.
    if (s.peerState >= QV_SPRAY_DONE && s.state >= QV_SPRAY_DONE) {
        s.next = 0;
        s.state = QV_SPRAY_IDLE;
    }
    msg->flags |= QV_UDP4_EXTPXY_SPRAY;
    // The order state, period, count, budget must match what AnswerRound reads.
    msg->spray[0] = static_cast<uint8_t>(s.state);
    msg->spray[1] = static_cast<uint8_t>(m_pEnv->SprayNat().data[0]);
    msg->spray[2] = static_cast<uint8_t>(m_pEnv->SprayNat().data[1]);
    msg->spray[3] = static_cast<uint8_t>(m_table.Budget());
    m_pEnv->SprayTimer(1, QV_SPRAY_TICK_MS);
    qvDebugOut("SocketUDP4::HopNatExtProxyRequest: uStatus=%u, uIndSend=%u", s.state, s.next);
}

// Moves the symmetric side's state by the peer's answer. Returns 1 when the reply merely switched
// the hole to spraying, in which case OnReply sends no burst yet.
uint32_t CQVUDP4Spray::ReplyRule(Hole& hole, const QVUDP4ExtPxy& in)
{
    if (!m_table.Active() || !ConeWithoutFullCone(hole.natType))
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
    // Further addresses of the peer for Burst: incomplete ones and those on the main IP are left
    // out, and the list is rebuilt with each spray reply.
    for (const QVNetAddr4& c : in.aim) {
        QVNetAddr4 a = c;
        a.extra = 0;
        if (s.extraCount < QV_SPRAY_EXTRA && qvAddr4Complete(a) && a.ip != hole.main.ip)
            s.extra[s.extraCount++] = a;
    }
    // Example of a round: we send idle, the cone side answers spraying, and we go to spraying and
    // burst. When our walk is done and the peer reports done too, we return to idle, and the next
    // request starts another round. While the peer still sprays, our done state stays.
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

bool CQVUDP4Spray::OnReply(Hole* hole, const QVUDP4ExtPxy& in)
{
    if (ReplyRule(*hole, in) == 1)
        return true;
    // The timer may have stopped while the reply was on its way.
    if (Burst(*hole))
        m_pEnv->SprayTimer(1, QV_SPRAY_TICK_MS);
    return false;
}

// Returns the descriptor to answer a connect request through. A descriptor outside the spray table
// comes back unchanged.
int CQVUDP4Spray::CnntRequest(Hole* hole, int fd)
{
    const int i = m_table.IndexOfFd(fd);
    if (i < 0)
        return fd;
    QVUDP4HoleSpray& s = hole->spray;
    if (!qvUDP4SprayOn(hole->predict.rute))
        qvUDP4SprayEnter(&hole->predict.rute, &s, QV_SPRAY_ACTIVE);
    if (s.role != QV_SPRAY_ACTIVE)
        return fd;
    // Requests that reach further spray sockets are answered through the
    // one the hole holds, so the peer keeps a single address for it.
    if (m_table.RefValid(s.ref))
        return m_table.Fd(s.ref);
    // The first spray socket the peer reaches becomes the hole's own. From then on Route offers it
    // for data and Burst sends through it alone.
    s.ref = m_table.Take(m_pEnv, static_cast<uint32_t>(i));
    qvDebugOut("SocketUDP4::SprayTakeRef, Addr=%u.%u.%u.%u:%u, uIndex=%d, uPort=%u",
               QV_ADDR4_ARGS(hole->main), i, m_table.At(static_cast<uint32_t>(i)).port);
    qvLog(3, "SocketUDP4::SprayTakeRef, Addr=%u.%u.%u.%u:%u, uIndex=%d, uPort=%u",
          QV_ADDR4_ARGS(hole->main), i, m_table.At(static_cast<uint32_t>(i)).port);
    return fd;
}

void CQVUDP4Spray::Free(Hole* hole)
{
    // The socket is released before the ref is cleared, because the table needs the ref to find
    // it.
    if (hole->spray.ref != 0)
        m_table.Release(m_pEnv, hole->spray.ref);
    hole->spray.ref = 0;
}

bool CQVUDP4Spray::Route(Hole* hole, uint32_t* ref) const
{
    *ref = 0;
    if (!qvUDP4SprayOn(hole->predict.rute) || hole->spray.role != QV_SPRAY_ACTIVE ||
        !m_table.RefValid(hole->spray.ref))
        return false;
    *ref = hole->spray.ref;
    return true;
}

int CQVUDP4Spray::Send(uint32_t ref, QVDrivBuf* buf, const QVNetAddr4& dst)
{
    const int fd = m_table.Fd(ref);
    if (fd < 0) {
        qvDebugOut("SocketUDP4::HoleSpraySend, stale spray socket, uRef=%x", ref);
        return -1;
    }
    // Without room in front of the payload for the data head, the packet goes out without one.
    if (buf->offset < QV_UDP4_DATA_HEAD)
        return SendFrom(fd, qvDrivBufBytes(buf), buf->length, dst);
    // The head is written into the room before the payload, so nothing is copied; the buffer's own
    // offset and length stay as they were.
    uint8_t* p = qvDrivBufBytes(buf) - QV_UDP4_DATA_HEAD;
    QVNetAddr4 pub = m_pEnv->SprayPub();
    pub.extra = 0;
    qvUDP4AddrMsgWrite(p, QV_UDP4_DATA, 0, pub);
    const int n = SendFrom(fd, p, buf->length + QV_UDP4_DATA_HEAD, dst);
    // The caller counts payload bytes, so the head is taken off: a send of head plus 100 bytes
    // returns 100. Results of 0 and -1 pass through unchanged.
    return n > static_cast<int>(QV_UDP4_DATA_HEAD) ? n - static_cast<int>(QV_UDP4_DATA_HEAD) : n;
}

void CQVUDP4Spray::Answer(Hole* hole, const QVUDP4ExtPxy& in, QVUDP4ExtPxy* reply)
{
    if (!in.full || !(in.flags & QV_UDP4_EXTPXY_SPRAY) ||
        !ConeWithoutFullCone(m_pEnv->SprayNat().type))
        return;
    reply->spray[0] = AnswerRound(*hole, in);
}

// The cone side's half of the exchange: starts or continues a round from the peer's pattern and
// returns the state to report, which ReplyRule takes as peerState.
uint8_t CQVUDP4Spray::AnswerRound(Hole& hole, const QVUDP4ExtPxy& in)
{
    QVUDP4HoleSpray& s = hole.spray;
    if (hole.flags & Hole::kReached) {
        if (qvUDP4SprayOn(hole.predict.rute) && s.role == QV_SPRAY_PASSIVE) {
            s.state = QV_SPRAY_DONE;
            return QV_SPRAY_DONE;
        }
        return 0;
    }
    qvUDP4SprayEnter(&hole.predict.rute, &s, QV_SPRAY_PASSIVE);
    const uint32_t period = in.spray[1];
    const uint32_t count = in.spray[2];
    const uint32_t budget = in.spray[3];
    // PassStep works out its slots and ports from these values, so a zero is refused before it is
    // stored.
    if (period == 0 || count == 0 || budget == 0)
        return 0;
    // An idle peer or a changed pattern starts a new round. A repeated request with the same
    // values falls through, so the marks and passes already made are kept.
    if (in.spray[0] == QV_SPRAY_IDLE || period != s.period || count != s.count ||
        budget != s.budget) {
        s.state = QV_SPRAY_SPRAYING;
        s.roundTick = m_pEnv->SprayMillis();
        s.period = period;
        s.count = count;
        s.budget = budget;
        s.passes = 0;
        memset(s.marks, 0, sizeof(s.marks));
        s.extraIpCount = 0;
        for (const QVNetAddr4& a : in.cnnt) {
            if (s.extraIpCount < QV_SPRAY_EXTRA && a.ip != 0 && a.ip != in.pub.ip)
                s.extraIp[s.extraIpCount++] = a.ip;
        }
        // A new round paces its pass steps by its own values.
        m_pEnv->SprayTimerRestart(qvUDP4SprayPaceMs(period, count, budget));
        qvDebugOut("SocketUDP4::SprayAnswer, new round, uPeriod=%u, uCount=%u, uBudget=%u", period,
                   count, budget);
    } else if (s.state == QV_SPRAY_SPRAYING) {
        // The round goes on; this just makes sure the timer is running.
        m_pEnv->SprayTimer(1, QV_SPRAY_TICK_MS);
    }
    return static_cast<uint8_t>(s.state);
}

// Sends one slot's ports of the current pass. A random starting point spreads the order of the
// slots, and the marks keep a slot from being sent twice in a pass.
bool CQVUDP4Spray::PassStep(Hole& hole)
{
    QVUDP4HoleSpray& s = hole.spray;
    s.lastSend = m_pEnv->SprayMillis();
    const uint32_t slots = qvUDP4SpraySlots(s.count);
    const int slot = qvUDP4SprayPickSlot(s.marks, slots, qvRand16(0) % slots);
    if (slot < 0)
        return false;
    const std::vector<uint16_t> ports =
        qvUDP4SprayPassPorts(s.period, s.budget, s.count, static_cast<uint32_t>(slot), s.passes);
    uint8_t req[kExtCnntSize];
    for (uint16_t port : ports) {
        const QVNetAddr4 to{hole.main.ip, port, 0};
        ExtCnntWrite(req, to, m_pEnv->SprayPub(), hole.main, m_pEnv->SprayLocal());
        m_pEnv->SpraySend(req, sizeof(req), to);
        for (uint32_t e = 0; e < s.extraIpCount; ++e)
            m_pEnv->SpraySend(req, sizeof(req), QVNetAddr4{s.extraIp[e], port, 0});
    }
    s.marks[slot] = 1;
    // No unmarked slot is left, so the pass is complete. After pass 0 the marks are cleared for a
    // second one; after pass 1 the hole is done, and the next StepCone skips it.
    if (qvUDP4SprayPickSlot(s.marks, slots, 0) < 0) {
        const uint32_t pass = s.passes++;
        if (pass & 1)
            s.state = QV_SPRAY_DONE;
        else
            memset(s.marks, 0, sizeof(s.marks));
    }
    return true;
}

// Ends the cone side's spraying: StepCone sends no more passes for the hole and Asked stops
// accepting sources for it.
void CQVUDP4Spray::PassiveEnd(Hole* hole)
{
    if (qvUDP4SprayOn(hole->predict.rute) && hole->spray.role == QV_SPRAY_PASSIVE)
        hole->spray.state = QV_SPRAY_DONE;
}

bool CQVUDP4Spray::Asked(const Hole& hole, const QVNetAddr4& src) const
{
    const QVUDP4HoleSpray& s = hole.spray;
    // Only while spraying: the first answer ends the spray, later ones from
    // other ports do not move the hole.
    if (!qvUDP4SprayOn(hole.predict.rute) || s.role != QV_SPRAY_PASSIVE ||
        s.state != QV_SPRAY_SPRAYING)
        return false;
    // The source must come from the peer's main or a further IP and from a port on this round's
    // grid, since the peer's actual port is not known beforehand.
    bool ip = src.ip == hole.main.ip;
    for (uint32_t e = 0; e < s.extraIpCount; ++e)
        ip = ip || src.ip == s.extraIp[e];
    return ip && qvUDP4SprayOnGrid(s, src.port);
}
