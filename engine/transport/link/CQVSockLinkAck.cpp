// CQVSockLink: acknowledgements: building Acks, processing them (window,
// round trip, loss reports), loss ranges, loss repair and freeing the
// acknowledged blocks with their delivery events.
#include "CQVSockLink.h"

#include <algorithm>
#include <cstring>

#include "CQVSockNotes.h"
#include "qvDebug.h"
#include "qvSockBlock.h"

namespace {

constexpr uint16_t kBadAckMax = 7;
constexpr uint16_t kClosedProbeMax = 16;

// Largest r with r * r <= n; 1 for 0 and 1.
uint32_t qvSqrtInt(uint32_t n)
{
    if (n < 2)
        return 1;
    uint32_t r = 0;
    while ((r + 1) * (r + 1) <= n)
        ++r;
    return r;
}

} // namespace

// ---- averager ----

void CQVSockLink::Averager::Add(uint32_t uSample)
{
    if (Held() == 4) {
        sum -= sample[read];
        read = (read + 1) % 4;
    }
    sample[write] = uSample;
    write = (write + 1) % 4;
    sum += uSample;
    ++count;
    average = sum / Held();
    peak = std::max(peak, average);
    if (count % 40 == 0)
        peak = average + (peak - average) / 2;
}

void CQVSockLink::AnnounceAcks()
{
    if (m_usState != 2)
        return;
    for (uint32_t p = 0; p < kPrios; ++p)
        SendAck(p, false, 0, 0);
}

void CQVSockLink::ReofferReceived()
{
    for (uint32_t p = 0; p < kPrios; ++p) {
        uint32_t method = 0, object = 0, param = 0;
        if (MessageComplete(p, &method, &object, &param))
            RaiseWork(QV_SOCKWORK_RECV, p);
    }
}

void CQVSockLink::SendAck(uint32_t p, bool opened, uint16_t off, uint16_t size)
{
    const RecvState& r = m_recv[p];
    const uint32_t top = RecvTop(p);
    QVAckPacket a{};
    a.ackType = top > r.readable ? QV_ACK_LOSS : QV_ACK_RECEIVE;
    a.prio = static_cast<uint8_t>(p);
    a.cookie = m_uPeerCookie;
    a.blockNo = r.base + r.readable;
    a.wnd = static_cast<uint16_t>(RecvWindow(p));
    a.pending = static_cast<uint16_t>(top > r.readable ? top - r.readable : 0);
    if (opened) {
        a.rangeOffset = off;
        a.rangeSize = size;
    } else if (top > r.readable) {
        // The first run of empty positions above the cumulative number.
        uint16_t n = 0;
        for (uint32_t i = r.readable; i < top; ++i) {
            QVSockBuf* b = nullptr;
            if (m_recvQ[p].Peek(r.leftover + i, &b) != 0 || b != nullptr)
                break;
            ++n;
        }
        a.rangeOffset = 0;
        a.rangeSize = n;
    }
    uint8_t out[QV_ACK_LONG];
    const uint32_t len = qvAckWrite(a, CapsBoth(), out);
    m_pEnv->out->LinkSend(this, out, len);
}

// ---- processing Acks ----

void CQVSockLink::WindowAverage(SendState& s)
{
    if (s.wndLossMin < s.wndGrown) {
        s.avg.Add((static_cast<uint32_t>(s.wndGrown) + s.wndLossMin + 1) / 2);
        const uint16_t w = static_cast<uint16_t>(std::max<uint32_t>(s.avg.average, 1));
        s.wnd = s.wndGrown = s.wndLossMin = w;
    }
    s.lossRepair = 0;
}

// An Ack is for this link when the link is connected, the cookie is its
// own and the priority exists; its block number must lie between what was
// acknowledged and what was sent. Out of that range it is stale: counted,
// and after too many in a row the link restarts.
bool CQVSockLink::AckForUs(const QVAckPacket& a, uint32_t* puAck)
{
    if (m_usState != 2) {
        QV_SOCK_NOTE(m_pEnv->notes, "CQVSocket::RecvAck: Bad sec status, Sock=%u, Name=%s", m_uSock,
                     "");
        return false;
    }
    if (a.cookie != m_uOwnCookie) {
        // Late, garbled or forged: dropped, the link stays up.
        if (CookieNoteDue())
            QV_SOCK_NOTE(m_pEnv->notes,
                         "CQVSocket::RecvAck: cookie not match, Sock=%u, Name=%s, ulCookie0=%u, "
                         "ulCookie1=%u",
                         m_uSock, "", m_uOwnCookie, a.cookie);
        return false;
    }
    if (a.prio > 3)
        return false;
    SendState& s = m_send[a.prio];
    const uint32_t ack = a.blockNo - s.head;
    if (ack < s.acked || ack > s.top) {
        QV_SOCK_NOTE(
            m_pEnv->notes,
            "CQVSocket::RecvAck: Sock=%u, iAckBlocks=%d, ulQueHead=%u, usTop=%u, usAck=%u, Name=%s",
            m_uSock, static_cast<int>(ack), s.head, s.top, s.acked, "");
        ++m_uStaleAcks;
        m_uStaleRunMax = std::max<uint32_t>(m_uStaleRunMax, s.badAckCnt + 1u);
        if (++s.badAckCnt > kBadAckMax) {
            s.badAckCnt = 0;
            QV_SOCK_NOTE(m_pEnv->notes, "CQVSocket::RecvAck: Acked loss max, Sock=%u, Name=%s",
                         m_uSock, "");
            Restart();
        }
        return false;
    }
    *puAck = ack;
    return true;
}

// The peer's window: closed, the data timer stops and a probe goes out;
// reopened, sending goes on (a loss Ack also asks for a resend).
void CQVSockLink::FollowPeerWindow(uint32_t p, const QVAckPacket& a, bool loss,
                                   uint16_t prevPeerWnd)
{
    SendState& s = m_send[p];
    if (a.wnd == 0) {
        ++s.closedCnt;
        DisarmTimer(p, QV_SOCKTIMER_DATA);
        if (loss && !(m_uTimer[p] & QV_SOCKTIMER_LOSS) && s.closedCnt < kClosedProbeMax)
            s.resendReq |= 1;
        ProbeClosedWindow(p);
        if (loss)
            QV_SOCK_NOTE(m_pEnv->notes,
                         "RecvAck: ACK_Loss, Receive wnd has closed. Sock=%u, uPrio=%u, BlockNo=%u",
                         m_uSock, p, a.blockNo);
        else
            QV_SOCK_NOTE(
                m_pEnv->notes,
                "RecvAck: ACK_Receive, Receive wnd has closed. Sock=%u, uPrio=%u, BlockNo=%u",
                m_uSock, p, a.blockNo);
        return;
    }
    if (loss && s.closedCnt > 0) {
        s.resendReq |= 1;
        s.closedCnt = 0;
        QV_SOCK_NOTE(
            m_pEnv->notes,
            "RecvAck: ACK_Loss, Receive wnd reopen. Sock=%u, uPrio=%u, BlockNo=%u, uRecvWnd=%u",
            m_uSock, p, a.blockNo, a.wnd);
    } else if (!loss && (s.closedCnt > 0 || prevPeerWnd == 0)) {
        s.closedCnt = 0;
        QV_SOCK_NOTE(m_pEnv->notes,
                     "RecvAck: ACK_Receive, Receive wnd reopen. Sock=%u, uPrio=%u, BlockNo=%u",
                     m_uSock, p, a.blockNo);
    }
}

void CQVSockLink::OnLossAck(uint32_t p, const QVAckPacket& a, uint32_t advance, uint16_t wndMin)
{
    SendState& s = m_send[p];
    if (CapsBoth()) {
        LossRangeShift(p, advance);
        if (a.hasRange && a.rangeSize > 0)
            LossRangePush(p, a.rangeOffset, a.rangeSize);
    }
    if (a.blockNo == s.lastLossBlock) {
        if (s.dataTimerCnt > 30)
            s.resendReq |= 2;
        if (s.lossCountdown > 0 && --s.lossCountdown == 0)
            s.resendReq |= 1;
    } else {
        if (s.wndLossMin > wndMin) {
            --s.wndLossMin;
            if (s.wnd >= static_cast<uint32_t>(a.blockNo - s.lastLossBlock))
                s.lossRepair = 1;
        } else if (s.lossRepair) {
            WindowAverage(s);
        }
        s.lastLossBlock = a.blockNo;
        s.ackCount = 0;
        QV_SOCK_NOTE(m_pEnv->notes,
                     "RecvAck: ACK_Loss, Sock=%u, uPrio=%u, BlockNo=%u, Min=%u, uRecvPend=%u",
                     m_uSock, p, a.blockNo, s.wndLossMin, a.pending);
        if (a.wnd > 0) {
            s.resendReq |= 1;
            if (s.acked < s.top)
                s.lossCountdown = static_cast<uint16_t>(s.top - s.acked - 1);
        }
    }
    FollowPeerWindow(p, a, true, 0);
}

// The smoothed round trip takes two thirds of a new sample and one third of
// the estimate before it, rounded to the nearest tick: a steady sample s
// gives s back, and a change is followed within a few samples. (Scaled by
// a third instead, as first written, the estimate settled at 0.4 of the
// measured round trip, and every budget, resend interval and growth
// threshold read too small a figure.) The first sample is taken as it is;
// 0 becomes 1.
uint16_t CQVSockLink::SmoothRtt(uint16_t rtt, uint32_t sample)
{
    sample = std::min<uint32_t>(sample, 0xFFFF);
    const uint32_t next = rtt == 0 ? sample : (2 * sample + rtt + 1) / 3;
    return static_cast<uint16_t>(std::max<uint32_t>(next, 1));
}

// A data time-out ends the probe: no ack came within the resend interval,
// so the ack that covers the probe block answers the resend, or comes only
// after the stall that the time-out shows (a peer whose engine stood still
// for seconds acks what waited in its socket buffer once it runs again),
// and would time that instead of the path. Taken at two thirds' weight, one
// such sample made the resend interval as long as the stall: a block lost
// after a 5 s stop was resent 3.6 s later, one after a stop of 27 s (42 s
// at a logged-in client) never before the common-try limit. (Resends of
// loss repair and the loss timer arm the loss timer, and an ack that finds
// it armed is not timed.) The next block that asks for an ack becomes the
// new probe.
void CQVSockLink::DropProbe(SendState& s)
{
    s.probeBlock = kNone;
}

// The round trip is measured on the block after the probe block; the tick
// budget and the resend interval follow it.
void CQVSockLink::MeasureRoundTrip(SendState& s, const QVAckPacket& a, uint16_t wndMin)
{
    if (s.probeBlock != kNone && a.blockNo == s.probeBlock + 1) {
        const uint32_t sample = std::min<uint32_t>(Tick() - s.probeTick, 0xFFFF);
        s.rtt = SmoothRtt(s.rtt, sample);
        s.tickBudget = static_cast<uint16_t>(std::max<uint32_t>(s.wnd / s.rtt + 1, wndMin));
        s.resendInterval =
            static_cast<uint16_t>(static_cast<uint32_t>(static_cast<float>(s.rtt) * 0.2f) + 5);
        s.probeBlock = kNone;
    } else if (s.probeBlock != kNone && static_cast<int32_t>(a.blockNo - s.probeBlock) > 0 &&
               a.blockNo - s.probeBlock > s.wnd / 2u) {
        s.probeBlock = kNone;
    }
}

// A window's worth of acknowledged blocks (more once the round trip is
// known) grows the window by one while the sender has the demand and the
// peer the room.
void CQVSockLink::GrowWindow(uint32_t p, const QVAckPacket& a, uint32_t advance)
{
    SendState& s = m_send[p];
    if (s.lossRepair)
        WindowAverage(s);
    else
        s.wndLossMin = s.wnd;
    s.ackCount = static_cast<uint16_t>(s.ackCount + advance);
    const uint32_t threshold = s.avg.Held() > 0 ? s.wnd * (qvSqrtInt(s.rtt) + 1) : s.wnd;
    if (s.ackCount < threshold)
        return;
    s.ackCount = 0;
    if (s.wnd < s.demand && s.wnd < a.wnd) {
        ++s.wnd;
        s.wndGrown = s.wndLossMin = s.wnd;
        QV_SOCK_NOTE(m_pEnv->notes, "RecvAck: ACK_Receive, Sock=%u, uPrio=%u, BlockNo=%u, Wnd=%u",
                     m_uSock, p, a.blockNo, s.wnd);
    } else if (s.demand > 0) {
        --s.demand;
    }
}

void CQVSockLink::OnReceiveAck(uint32_t p, const QVAckPacket& a, uint32_t advance, uint16_t wndMin,
                               uint16_t prevPeerWnd)
{
    SendState& s = m_send[p];
    if (m_uTimer[p] & QV_SOCKTIMER_LOSS) {
        DisarmTimer(p, QV_SOCKTIMER_LOSS);
    } else {
        MeasureRoundTrip(s, a, wndMin);
        GrowWindow(p, a, advance);
    }
    if (UnrelActive(p))
        s.tickSent = static_cast<uint16_t>(s.tickSent + s.tickBudget / 2);
    s.resendReq = 0;
    s.lossCountdown = 0;
    if (CapsBoth()) {
        memset(s.ranges, 0, sizeof(s.ranges));
        s.nextRange = 0;
    }
    if (s.acked >= s.top)
        DisarmTimer(p, QV_SOCKTIMER_DATA);
    FollowPeerWindow(p, a, false, prevPeerWnd);
}

void CQVSockLink::OnAck(const uint8_t* packet, uint32_t len)
{
    QVAckPacket a{};
    if (!qvAckRead(packet, len, &a)) {
        QV_SOCK_NOTE(m_pEnv->notes, "CQVSocket::RecvAck: Data size too short");
        return;
    }
    uint32_t ack = 0;
    if (!AckForUs(a, &ack))
        return;
    const uint32_t p = a.prio;
    SendState& s = m_send[p];
    const uint32_t d = s.acked;
    s.acked = static_cast<uint16_t>(ack);
    s.badAckCnt = 0;
    s.demand = static_cast<uint16_t>(std::max<uint32_t>(s.demand, m_sendQ[p].Count()));
    const uint16_t prevPeerWnd = s.peerWnd;
    s.peerWnd = a.wnd;

    if (a.ackType != QV_ACK_RECEIVE && a.ackType != QV_ACK_LOSS) {
        QV_SOCK_NOTE(m_pEnv->notes, "CQVSocket::RecvAck: Invalid ack, Sock=%u, uBlockNo=%u",
                     m_uSock, a.blockNo);
        return;
    }
    const uint16_t wndMin = std::max<uint16_t>(m_pEnv->wndMin[p], 1);
    if (a.ackType == QV_ACK_LOSS)
        OnLossAck(p, a, ack - d, wndMin);
    else
        OnReceiveAck(p, a, ack - d, wndMin, prevPeerWnd);
    // Blocks in flight always have a resend timer once the peer's window is
    // open: a closed-window ack disarms the data timer, and a receive-type
    // ack that reopens the window requests nothing, so blocks the receiver
    // refused while it was full would otherwise never be sent again.
    if (a.wnd > 0 && s.acked < s.top && !(m_uTimer[p] & (QV_SOCKTIMER_DATA | QV_SOCKTIMER_LOSS))) {
        ArmTimer(p, QV_SOCKTIMER_DATA);
        s.dataTimerCnt = 0;
    }
    RaiseWork(QV_SOCKWORK_ACKED, p);
    m_usCommonTry = 0;
}

// The peer's window closed while blocks wait: only its window update
// starts them again, and a peer that died behind its closed window sends
// none, so without a timer the link would wait for ever and never reach
// its common-try limit. The loss timer probes the window with the first
// unacknowledged block: a live peer answers every probe with an ack of its
// window (which keeps the common-try count at 0, however long its reader
// leaves the queue full); a dead one lets the count reach the limit, and
// the owner hears that the path failed.
void CQVSockLink::ProbeClosedWindow(uint32_t p)
{
    SendState& s = m_send[p];
    if (m_sendQ[p].Count() <= s.acked || (m_uTimer[p] & QV_SOCKTIMER_LOSS))
        return;
    s.lossTimerCnt = 0;
    ArmTimer(p, QV_SOCKTIMER_LOSS);
}

// ---- loss ranges ----

void CQVSockLink::LossRangePush(uint32_t p, uint16_t off, uint16_t size)
{
    SendState& s = m_send[p];
    if (off == 0 && s.ranges[0].size != 0) {
        s.ranges[0] = {off, size};
        s.nextRange = 0;
        return;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        LossRange& r = s.ranges[i];
        if (r.size == 0) {
            r = {off, size};
            return;
        }
        const uint32_t end = static_cast<uint32_t>(r.offset) + r.size;
        if (end <= off)
            continue;
        const bool contains = r.offset <= off && static_cast<uint32_t>(off) + size <= end;
        r = {off, size};
        if (!contains)
            s.nextRange = std::min<uint16_t>(s.nextRange, static_cast<uint16_t>(i));
        return;
    }
    QV_SOCK_NOTE(
        m_pEnv->notes,
        "CQVSocket::LossRangePush, range queue full. uSock=%u, uPrio=%u, uOffset=%u, uSize=%u",
        m_uSock, p, off, size);
}

void CQVSockLink::LossRangeShift(uint32_t p, uint32_t n)
{
    if (n == 0)
        return;
    SendState& s = m_send[p];
    uint32_t i = 0;
    while (i < 4 && s.ranges[i].size != 0) {
        LossRange& r = s.ranges[i];
        if (r.offset >= n) {
            r.offset = static_cast<uint16_t>(r.offset - n);
            ++i;
        } else if (static_cast<uint32_t>(r.offset) + r.size > n) {
            r.size = static_cast<uint16_t>(r.offset + r.size - n);
            r.offset = 0;
            ++i;
        } else {
            for (uint32_t k = i; k + 1 < 4; ++k)
                s.ranges[k] = s.ranges[k + 1];
            s.ranges[3] = {0, 0};
            if (s.nextRange > i)
                --s.nextRange;
        }
    }
    QV_SOCK_NOTE(m_pEnv->notes, "CQVSocket::LossRangePop, uSock=%u, uPrio=%u, usLossRangeSend=%u",
                 m_uSock, p, s.nextRange);
}

// ---- loss repair ----

bool CQVSockLink::StepLossRepair()
{
    const uint32_t p = ConnectedPrioWith(QV_SOCKWORK_LOSS);
    if (p == kPrios)
        return true;
    if (UnrelWaiting(p)) {
        qvDebugOut("CQVSocket::DispSendLoss: DispSendUnrelLimit, Sock=%u", m_uSock);
        return false;
    }
    SendState& s = m_send[p];
    const bool ranges = CapsBoth() && s.nextRange < 4 && s.ranges[s.nextRange].size != 0;
    if (ranges) {
        uint32_t i = s.nextRange;
        for (; i < 4 && s.ranges[i].size != 0; ++i) {
            const uint32_t first = s.acked + s.ranges[i].offset;
            const uint32_t end = first + s.ranges[i].size;
            for (uint32_t pos = first; pos < end && pos < s.top; ++pos)
                SendBlock(p, pos, pos + 1 == end ? 1 : 2);
        }
        s.nextRange = static_cast<uint16_t>(i);
    } else if (s.acked < s.top) {
        // Nothing reported missing in detail: resend from the acknowledged
        // position (also after a key agreement held blocks back).
        SendBlock(p, s.acked, 0);
    }
    m_uPrioWork[p] &= ~QV_SOCKWORK_LOSS;
    if (s.acked < s.top) {
        ArmTimer(p, QV_SOCKTIMER_LOSS);
        s.lossTimerCnt = 0;
    }
    if (Credit(p) > 0 && s.top < m_sendQ[p].Count() && s.closedCnt == 0)
        RaiseWork(QV_SOCKWORK_SEND, p);
    return FirstPrioWith(QV_SOCKWORK_LOSS) == kPrios;
}

// ---- acknowledged blocks and delivery ----

bool CQVSockLink::StepAcked()
{
    const uint32_t p = ConnectedPrioWith(QV_SOCKWORK_ACKED);
    if (p == kPrios)
        return true;
    SendState& s = m_send[p];
    CQVTQue<QVSockBuf>& q = m_sendQ[p];

    // The run of acknowledged blocks at the head that forms one message.
    uint32_t run = 0, bytes = 0, method = 0, handle = 0;
    bool complete = false, stream = false;
    for (uint32_t i = 0; i < s.acked; ++i) {
        QVSockBuf* b = nullptr;
        if (q.Peek(i, &b) != 0 || b == nullptr) {
            qvDebugOut("CQVSocket::DispRecvAck: Get fail.");
            break;
        }
        const QVDataHeader h = qvBlockHeader(b);
        if (i == 0) {
            method = h.method;
            handle = b->tag;
            stream = (h.flags & QV_DATA_STREAM) != 0;
        } else if (stream &&
                   (!(h.flags & QV_DATA_STREAM) || h.method != method || b->tag != handle)) {
            break; // a stream run ends before a block of another message
        }
        ++run;
        bytes += b->Payload();
        if (h.flags & QV_DATA_LAST) {
            complete = true;
            break;
        }
        if (h.flags & QV_DATA_STREAM)
            complete = true; // a stream run ends at the last acknowledged block
        else if (i + 1 == q.Capacity())
            complete = true; // fills the whole queue without an end
    }
    bool event = false;
    if (complete && run > 0) {
        for (uint32_t i = 0; i < run; ++i) {
            QVSockBuf* b = nullptr;
            if (q.Pop(&b) != 0) {
                qvDebugOut("CQVSocket::DispRecvAck: Pop fail.");
                break;
            }
            if (b != nullptr)
                m_pEnv->pool->BufFree(b);
            ++s.head;
            --s.top;
            --s.acked;
        }
        m_pEnv->out->LinkEvent(this, 3, p, method, bytes, handle, 0);
        event = true;
    } else {
        m_uPrioWork[p] &= ~QV_SOCKWORK_ACKED;
    }
    if (s.resendReq & 1)
        RaiseWork(QV_SOCKWORK_LOSS, p);
    if (s.resendReq & 2) {
        ArmTimer(p, QV_SOCKTIMER_LOSS);
        s.lossTimerCnt = 0;
    }
    s.resendReq = 0;
    if (Credit(p) > 0 && s.top < q.Count() && s.closedCnt == 0)
        RaiseWork(QV_SOCKWORK_SEND, p);
    if (!event && q.Free() > 0) {
        QVSockBuf* b = nullptr;
        if (q.Peek(s.acked, &b) == 0 && b != nullptr && (qvBlockFlags(b) & QV_DATA_STREAM))
            m_pEnv->out->LinkEvent(this, 3, p, qvBlockHeader(b).method, 0, b->tag, 0);
    }
    return FirstPrioWith(QV_SOCKWORK_ACKED) == kPrios;
}
