/*
 * Runs a client's work as forwarder for one pair of peers, as a state machine driven by Step and
 * by the datagrams that come in. The first datagram that reaches a candidate only turns it active
 * and sends a report; OnConfirm then brings the pair's two addresses, and from there OnActive and
 * OnData pass datagrams across. OnData can send to a side only after that side's own active has
 * shown where it sends from. When SetStatus moves the node to none, candidate or busy it goes
 * through Reset, which wipes the pair and the timers and opens a new report window.
 */
#include "CQVUDP4FwdNode.h"

#include "CQVLog.h"
#include "qvDebug.h"

void CQVUDP4FwdNode::Clear()
{
    m_uStatus = kNone;
    m_bReport = 0;
    m_uReportTick = 0;
    m_bRejected = 0;
    m_uRejectTick = 0;
    m_uLastActive = 0;
    for (PairSide& s : m_side)
        s = PairSide{};
    m_uOwnSeconds = 0;
}

void CQVUDP4FwdNode::Reset(uint32_t status)
{
    Clear();
    m_uStatus = status;
    m_bReport = 1;
    Report(1);
}

// Asking for candidate or busy again only sends another report inside the running window; a real
// change starts afresh. Busy is ignored at none, and active is taken only from candidate.
void CQVUDP4FwdNode::SetStatus(uint32_t status)
{
    qvDebugOut("SocketUDP4::FwdNodeSetStatus, uStatus=%u, Node.uStatus=%u", status, m_uStatus);
    qvLog(3, "SocketUDP4::FwdNodeSetStatus, uStatus=%u, Node.uStatus=%u", status, m_uStatus);
    switch (status) {
    case kCandidate: {
        // Only a node others can reach unasked may forward: a public address
        // or a full-cone NAT, and only with a rate to offer.
        const uint32_t type = m_pEnv->FwdNatType();
        const uint32_t t = type & QV_NAT_TYPE_MASK;
        const bool reachable =
            t == QV_NAT_PUBLIC || (t == QV_NAT_CONE && (type & QV_NAT_FULL_CONE) != 0);
        if (m_pEnv->FwdRate() == 0 || !reachable)
            Reset(kNone);
        else if (m_uStatus == kCandidate)
            Report(0);
        else
            Reset(kCandidate);
        break;
    }
    case kBusy:
        if (m_uStatus == kNone)
            break;
        if (m_uStatus == kBusy)
            Report(0);
        else
            Reset(kBusy);
        break;
    case kActive:
        if (m_uStatus != kCandidate)
            break;
        // Set here and not through Reset, which would leave m_uLastActive at 0, so that Step could
        // take the node for idle at once.
        m_uLastActive = m_pEnv->FwdSeconds();
        m_uStatus = kActive;
        m_bReport = 1;
        Report(1);
        break;
    default:
        if (m_uStatus == status)
            Report(0);
        else
            Reset(status);
        break;
    }
}

int CQVUDP4FwdNode::Report(int newWindow)
{
    if (m_uStatus < kCandidate || m_uStatus > kActive)
        return 0;
    const uint32_t now = m_pEnv->FwdSeconds();
    if (newWindow)
        m_uReportTick = now;
    const uint32_t window = m_uStatus == kActive ? kReportWindowActive : kReportWindow;
    // A window opened at second 100 lets reports out up to second 130, or 108 while active; the
    // unsigned difference also holds across a wrap of the clock.
    if (now - m_uReportTick > window)
        return 0;
    QVUDP4Fwd m{};
    m.kind = QV_UDP4_FWD_REPORT;
    m.word = m_uStatus;
    uint8_t buf[QV_UDP4_FWD_REPORT_SIZE];
    const uint32_t n = qvUDP4FwdWrite(m, buf, sizeof(buf));
    m_pEnv->FwdSend(buf, n, m_pEnv->FwdAddrMain());
    qvDebugOut("SocketUDP4::FwdNodeReport, Node.uStatus=%u", m_uStatus);
    qvLog(3, "SocketUDP4::FwdNodeReport, Node.uStatus=%u", m_uStatus);
    return 1;
}

void CQVUDP4FwdNode::Step()
{
    const uint32_t gate = m_pEnv->FwdGate();
    const uint32_t bytes = m_uOwnBytes;
    m_uOwnBytes = 0;
    // The margin on both sides keeps the status from flapping: with a gate of 10000, busy ends on
    // the 8th second in a row below 8976 bytes and begins on the 8th above 11024. A second in
    // between starts the count again.
    if (m_uStatus == kBusy && bytes + kTrafficMargin < gate) {
        if (++m_uOwnSeconds >= kTrafficSeconds)
            SetStatus(kCandidate);
    } else if ((m_uStatus == kCandidate || m_uStatus == kActive) && bytes > gate + kTrafficMargin) {
        if (++m_uOwnSeconds >= kTrafficSeconds)
            SetStatus(kBusy);
    } else {
        m_uOwnSeconds = 0;
    }
    if (m_uStatus == kActive && m_pEnv->FwdSeconds() - m_uLastActive > kIdle)
        SetStatus(kCandidate);
    // Report gives 0 once the window is over; without a confirm the node then stops asking.
    if (m_bReport && Report(0) == 0)
        m_bReport = 0;
}

void CQVUDP4FwdNode::OnConfirm(const QVUDP4Fwd& msg)
{
    qvDebugOut("ActFwdConfirm");
    if (msg.word != 0) {
        m_bReport = 0;
        m_side[0] = PairSide{};
        m_side[1] = PairSide{};
        m_side[0].main = msg.a4;
        m_side[1].main = msg.a12;
        m_side[0].main.extra = m_side[1].main.extra = 0;
        qvDebugOut("SocketUDP4::ActFwdConfirm, AddrSrc=%u.%u.%u.%u:%u, AddrDst=%u.%u.%u.%u:%u",
                   QV_ADDR4_ARGS(msg.a4), QV_ADDR4_ARGS(msg.a12));
        qvLog(3, "SocketUDP4::ActFwdConfirm, AddrSrc=%u.%u.%u.%u:%u, AddrDst=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(msg.a4), QV_ADDR4_ARGS(msg.a12));
    } else {
        m_uStatus = kCandidate;
        m_bReport = 0;
    }
    qvDebugOut("SocketUDP4::ActFwdConfirm, uResult=%u", msg.word);
    qvLog(3, "SocketUDP4::ActFwdConfirm, uResult=%u", msg.word);
}

int CQVUDP4FwdNode::SideOf(const QVNetAddr4& a) const
{
    for (int i = 0; i < 2; ++i) {
        // A side not set has IP 0 and must not match a zero address in a datagram.
        if (m_side[i].main.ip != 0 && qvAddr4Equal(m_side[i].main, a))
            return i;
    }
    return -1;
}

void CQVUDP4FwdNode::Reject(const uint8_t* p, const QVNetAddr4& src)
{
    const uint32_t now = m_pEnv->FwdSeconds();
    // One gap for all senders together. The flag lets the first reject out while the clock is
    // still below the gap.
    if (m_bRejected && now - m_uRejectTick < kRejectGap)
        return;
    m_bRejected = 1;
    m_uRejectTick = now;
    QVUDP4Fwd m{};
    m.kind = QV_UDP4_FWD_REJECT;
    m.a4 = qvAddr4Read(p + 4);
    m.a12 = m_pEnv->FwdAddrPub();
    uint8_t buf[QV_UDP4_FWD_REJECT_SIZE];
    const uint32_t n = qvUDP4FwdWrite(m, buf, sizeof(buf));
    m_pEnv->FwdSend(buf, n, src);
}

void CQVUDP4FwdNode::OnActive(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    qvDebugOut("SocketUDP4::ActFwdActive, Forward node. uStatus=%u, uReport=%u", m_uStatus,
               m_bReport);
    if (len < QV_UDP4_FWD_ACTIVE_SIZE)
        return;
    // Until the confirm there is no pair to match, so the datagram is dropped and only prompts
    // another report.
    if (m_uStatus == kActive && m_bReport) {
        Report(0);
        return;
    }
    if (m_uStatus == kCandidate) {
        SetStatus(kActive); // the report brings the pair (0xA4)
        return;
    }
    const int i = m_uStatus == kActive ? SideOf(qvAddr4Read(p + 4)) : -1;
    // The sender is the other side; it must come from that side's main IP.
    // (The pair's NAT flags never reach the node, so a peer with several
    // public IPs cannot be told apart from a stranger: the check stays.)
    if (i < 0 || src.ip != m_side[1 - i].main.ip) {
        Reject(p, src);
        return;
    }
    PairSide& from = m_side[1 - i];
    const PairSide& to = m_side[i];
    from.actual = src;
    from.actual.extra = 0;
    m_uLastActive = m_pEnv->FwdSeconds();
    // The sender's address is already noted, so dropping here loses only this datagram: once the
    // other side has sent its active, both can be reached.
    if (to.actual.ip == 0)
        return;
    // The destination at offset 4 becomes the sender's main address, by which the receiver looks
    // up its hole.
    qvAddr4Write(p + 4, from.main);
    m_pEnv->FwdSend(p, QV_UDP4_FWD_ACTIVE_SIZE, to.actual);
}

bool CQVUDP4FwdNode::RateAllows(PairSide& s, uint32_t nowMs) const
{
    const uint32_t e = nowMs - s.windowMs;
    if (e == 0)
        return true;
    if (e > kRateWindowMs) {
        s.windowMs = nowMs;
        s.windowBytes = 0;
        return true;
    }
    // Bytes sent before this datagram over the time since the window began: 6000 in 2000 ms make
    // 3000 bytes a second. The product is taken in 64 bits, as it could overflow 32.
    return static_cast<uint64_t>(s.windowBytes) * 1000 / e <= m_pEnv->FwdRate();
}

void CQVUDP4FwdNode::OnData(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    if (len < QV_UDP4_FWD_DATA_HEAD)
        return;
    if (m_uStatus == kActive && m_bReport) {
        Report(0);
        return;
    }
    if (m_uStatus == kCandidate) {
        SetStatus(kActive);
        return;
    }
    const int i = m_uStatus == kActive ? SideOf(qvAddr4Read(p + 4)) : -1;
    if (i < 0) {
        Reject(p, src);
        return;
    }
    PairSide& to = m_side[i];
    m_uLastActive = m_pEnv->FwdSeconds();
    ++to.count;
    if (!RateAllows(to, m_pEnv->FwdMillis()) || to.actual.ip == 0)
        return;
    qvAddr4Write(p + 4, m_side[1 - i].main);
    m_pEnv->FwdSend(p, len, to.actual);
    // Only what was sent counts towards the rate.
    to.windowBytes += len;
}
