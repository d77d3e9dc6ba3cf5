/*
 * Carries messages over a datagram path in four priorities, either reliably with numbered blocks,
 * acks and resends, or unreliably through separate queues. Send cuts a message into blocks and
 * queues them; the Step methods act on work bits to transmit, repair losses and report finished
 * messages, and TimerRound repeats what stays unanswered. OnData files blocks by number and
 * answers with acks; OnAck turns those into window changes and new work. Queued blocks are pool
 * buffers owned by their queue. Init must come first, because it stores the environment the other
 * methods use.
 */
#include "CQVSockLink.h"

#include <algorithm>
#include <cstring>

#include "CQVAesCbc.h"
#include "qvDebug.h"
#include "qvSockPacket.h"
#include "qvSockPayload.h"

namespace {

constexpr uint32_t kDataPayloadAt = 24; // payload behind the Data header
// The count must exceed this value, so the eighth ack in a row that lies outside the sent range
// restarts the link.
constexpr uint16_t kBadAckMax = 7;
// Limit for closedCnt: loss acks that report a closed window ask for a resend while the count is 1
// to 15, and no longer from 16 on.
constexpr uint16_t kClosedProbeMax = 16;
constexpr uint16_t kUpdateRepeat = 5; // rounds between repeated window updates
// Timer rounds for which a priority still counts as active after sending an unreliable message;
// TimerRound counts them down.
constexpr uint16_t kUnrelRounds = 4;

// Largest r with r * r <= n; 1 for 0 and 1.
uint32_t qvSqrtInt(uint32_t n)
{
    if (n < 2)
        return 1;
    // Counts up from 0, so 10 gives 3, because 4 * 4 is already above it. The caller passes a
    // round trip capped at 0xFFFF, so r ends at 255 at the latest and the square cannot overflow.
    uint32_t r = 0;
    while ((r + 1) * (r + 1) <= n)
        ++r;
    return r;
}

uint8_t Flags(const QVSockBuf* b)
{
    // The flags are byte 2 of the packet. Send and SendBlock change that byte in place after the
    // header has been written.
    return b->Packet()[2];
}

QVDataHeader Header(const QVSockBuf* b)
{
    QVDataHeader h{};
    qvDataHeaderRead(b->Packet(), b->length, &h);
    return h;
}

} // namespace

// ---- averager ----

void CQVSockLink::Averager::Add(uint32_t uSample)
{
    // Running mean over the last four samples: when the ring is full, the oldest sample leaves the
    // sum before its slot is overwritten. Samples 10, 20, 30 and 40 average 25; adding 50 takes
    // out the 10 and gives 140 / 4 = 35.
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
    // At each fortieth sample the peak moves halfway towards the current average, so an old
    // maximum fades: peak 30 with average 20 becomes 25.
    if (count % 40 == 0)
        peak = average + (peak - average) / 2;
}

// ---- life cycle ----

int CQVSockLink::Init(const QVSockLinkEnv* pEnv, const uint16_t sendSlots[4],
                      const uint16_t recvSlots[4], uint32_t uSock)
{
    // Must run before m_pEnv is replaced, since buffers left from an earlier Init go back to the
    // pool of the old environment.
    Release();
    m_pEnv = pEnv;
    m_uSock = uSock;
    for (uint32_t p = 0; p < kPrios; ++p) {
        m_usSendSlots[p] = sendSlots[p];
        m_usRecvSlots[p] = recvSlots[p];
        // Init succeeds for the four priorities together or not at all: if one queue cannot be
        // made, those already made are released and the answer is 0.
        if (m_sendQ[p].Init(sendSlots[p]) != 0 || m_recvQ[p].Init(recvSlots[p]) != 0) {
            Release();
            return 0;
        }
        ResetSend(p);
        ResetRecv(p);
        // Set by hand because ResetRecv carries the old marker over. A nonzero marker means that
        // no closed window has to be reopened towards the peer.
        m_recv[p].wndMarker = 0xFFFF;
    }
    return 1;
}

void CQVSockLink::FreeQueue(CQVTQue<QVSockBuf>& q)
{
    // A queue that was not set up is left alone, so this also works before the first Init, when
    // there is no pool yet.
    if (!q.IsInit())
        return;
    QVSockBuf* b = nullptr;
    // Positions can hold null, as the gaps in a receive queue do, so each popped entry is tested
    // before it goes back to the pool.
    while (q.Pop(&b) == 0)
        if (b != nullptr)
            m_pEnv->pool->BufFree(b);
    q.Release();
}

void CQVSockLink::Release()
{
    // The cookies stay as they are; Connect overwrites them. A second call finds no initialised
    // queues and only clears the same fields again.
    for (uint32_t p = 0; p < kPrios; ++p) {
        FreeQueue(m_sendQ[p]);
        FreeQueue(m_recvQ[p]);
        FreeQueue(m_unrelSendQ[p]);
        FreeQueue(m_unrelRecvQ[p]);
        m_usUnrelActive[p] = 0;
        m_uPrioWork[p] = 0;
        m_uTimer[p] = 0;
    }
    m_uWork = 0;
    m_ucWndFull = 0;
    m_usState = 0;
    m_usCommonTry = 0;
}

// Starts the send side of one priority over while its queue keeps its blocks. Blocks sent but not
// yet released count as unsent again, and go out once more from the head of the queue.
void CQVSockLink::ResetSend(uint32_t p)
{
    SendState& s = m_send[p];
    // A configured minimum of 0 is raised to 1: with a window of 0, Credit would stay 0 and
    // nothing could be sent.
    const uint16_t w = std::max<uint16_t>(m_pEnv->wndMin[p], 1);
    s = SendState{};
    s.probeBlock = kNone;
    s.lastLossBlock = kNone;
    s.lastSendTick = Tick();
    s.wnd = s.wndGrown = s.wndLossMin = s.tickBudget = w;
    // Counted in timer rounds; it holds until OnAck has a round trip sample to derive the interval
    // from.
    s.resendInterval = 10;
    // OnAck takes a previous peer window of 0 as a sign that the window has reopened, so the start
    // value must not be 0.
    s.peerWnd = 0xFFFF;
    m_uTimer[p] &= ~(QV_SOCKTIMER_DATA | QV_SOCKTIMER_LOSS);
    m_ucWndFull &= static_cast<uint8_t>(~(1u << p));
}

void CQVSockLink::ResetRecv(uint32_t p)
{
    RecvState& r = m_recv[p];
    // The marker outlives the reset because 0 in it records a closed window, which
    // StepWindowUpdate answers once there is room.
    const uint16_t marker = r.wndMarker;
    r = RecvState{};
    r.wndMarker = marker;
}

void CQVSockLink::Connect(uint32_t uOwnCookie, uint32_t uPeerCookie, uint8_t ucPeerCaps)
{
    // State 2 is the one in which blocks are transmitted. State 0 makes the send steps raise the
    // start of a connection, and state 1 makes them wait without raising it.
    m_uOwnCookie = uOwnCookie;
    m_uPeerCookie = uPeerCookie;
    m_ucPeerCaps = ucPeerCaps;
    m_usState = 2;
    m_bAnswerPending = false;
    for (uint32_t p = 0; p < kPrios; ++p) {
        ResetSend(p);
        // Messages may have been queued before the connection stood. StepSendData drops the send
        // bits while the state is not 2, so they are raised again here.
        if (m_sendQ[p].Count() > 0)
            RaiseWork(QV_SOCKWORK_SEND, p);
    }
}

// Keeps the unread blocks at the head that form complete messages (the
// sender resends a message whose last block had not arrived whole, from its
// first block, so partial blocks would splice onto the resent copy).
void CQVSockLink::Rebase()
{
    bool bKeptAny = false;
    for (uint32_t p = 0; p < kPrios; ++p) {
        RecvState& r = m_recv[p];
        CQVTQue<QVSockBuf>& q = m_recvQ[p];
        // The queue starts with the leftover blocks of an earlier connection, followed directly by
        // the readable ones; what lies behind a gap is not considered.
        const uint32_t uAvail = std::min<uint32_t>(r.leftover + r.readable, q.Count());
        uint32_t uKeep = 0;
        for (uint32_t i = 0; i < uAvail && i < kMaxLeftover; ++i) {
            QVSockBuf* b = nullptr;
            if (q.Peek(i, &b) != 0 || b == nullptr)
                break;
            // The kept length moves forward only at a block that ends a message or belongs to a
            // stream. Blocks marked none, last, none, last, none give 2 and then 4, so the fifth
            // is dropped as part of an unfinished message.
            if (Flags(b) & (QV_DATA_LAST | QV_DATA_STREAM))
                uKeep = i + 1;
        }
        // Free everything behind the kept blocks.
        const uint32_t uCount = q.Count();
        for (uint32_t i = uKeep; i < uCount; ++i) {
            QVSockBuf* b = nullptr;
            if (q.Peek(i, &b) == 0 && b != nullptr) {
                m_pEnv->pool->BufFree(b);
                // The position is emptied together with the free, because the pop loop below
                // discards entries behind the kept ones without returning them to the pool.
                q.PutAt(i, nullptr);
            }
        }
        // Shrink the queue to the kept blocks: pop them all and push back.
        QVSockBuf* kept[kMaxLeftover];
        uint32_t n = 0;
        QVSockBuf* b = nullptr;
        while (q.Pop(&b) == 0)
            if (n < uKeep)
                kept[n++] = b;
        for (uint32_t i = 0; i < n; ++i)
            q.Push(kept[i]);
        r = RecvState{};
        // Kept blocks have no number in the new connection. They become leftover, which DropHead
        // counts off before it touches base and readable.
        r.leftover = static_cast<uint16_t>(n);
        // When the kept blocks fill the queue the marker becomes 0, so the first read makes
        // StepWindowUpdate tell the peer about the new room.
        r.wndMarker = static_cast<uint16_t>(std::min<uint32_t>(q.Free(), q.Capacity() - n));
        m_uTimer[p] &= ~QV_SOCKTIMER_WNDUPDATE;
        if (n == 0)
            m_uPrioWork[p] &= ~(QV_SOCKWORK_RECV | QV_SOCKWORK_WNDUPDATE);
        else
            bKeptAny = true;
    }
    // The link-wide bits are shared by the priorities, so they may go only when no priority has
    // kept a block.
    if (!bKeptAny)
        m_uWork &= ~(QV_SOCKWORK_RECV | QV_SOCKWORK_WNDUPDATE);
    // On a link that is not connected yet the send work is left to Connect.
    if (m_usState == 2)
        for (uint32_t p = 0; p < kPrios; ++p)
            if (m_sendQ[p].Count() > 0)
                RaiseWork(QV_SOCKWORK_SEND, p);
}

// ---- small helpers ----

uint32_t CQVSockLink::MDU() const
{
    // A value of 0 means that this link has no block size of its own.
    return m_uMDU != 0 ? m_uMDU : m_pEnv->defaultMDU;
}

uint32_t CQVSockLink::Tick() const
{
    // The tick is used alone as a time value and orders no other memory, so relaxed access is
    // enough.
    return m_pEnv->tick->load(std::memory_order_relaxed);
}

uint32_t CQVSockLink::Credit(uint32_t p) const
{
    const SendState& s = m_send[p];
    // With top 7, acked 3 and a window of 10, four blocks are in flight and six more may go. A
    // window that has shrunk below the blocks in flight gives 0 instead of wrapping around.
    const uint32_t inFlight = s.top >= s.acked ? s.top - s.acked : 0;
    return inFlight < s.wnd ? s.wnd - inFlight : 0;
}

uint32_t CQVSockLink::RecvTop(uint32_t p) const
{
    // One past the highest used position, counted from base. With 2 leftover blocks and 7 queue
    // entries it is 5; if readable is 3, a gap starts at position 3.
    const uint32_t queued = m_recvQ[p].Count();
    return queued > m_recv[p].leftover ? queued - m_recv[p].leftover : 0;
}

uint32_t CQVSockLink::RecvWindow(uint32_t p) const
{
    // The room that SendAck reports to the peer. Leftover blocks take queue space without having a
    // block number, so they lower the limit.
    const CQVTQue<QVSockBuf>& q = m_recvQ[p];
    const uint32_t room = q.Capacity() > m_recv[p].leftover ? q.Capacity() - m_recv[p].leftover : 0;
    return std::min<uint32_t>(q.Free(), room);
}

bool CQVSockLink::UnrelWaiting(uint32_t p) const
{
    // A lower number is more urgent. Reliable sending and loss repair of priority p hold back
    // while an unreliable message of p or of a more urgent priority is queued.
    for (uint32_t q = 0; q <= p; ++q)
        if (m_unrelSendQ[q].IsInit() && m_unrelSendQ[q].Count() > 0)
            return true;
    return false;
}

bool CQVSockLink::UnrelActive(uint32_t p) const
{
    for (uint32_t q = 0; q <= p; ++q)
        if (m_usUnrelActive[q] != 0)
            return true;
    return false;
}

bool CQVSockLink::CapsBoth() const
{
    // Both sides must have announced loss ranges. SendAck picks the ack form with this test and
    // OnAck decides with it whether to keep ranges.
    return (m_ucOwnCaps & QV_CAP_LOSS_RANGE) && (m_ucPeerCaps & QV_CAP_LOSS_RANGE);
}

uint32_t CQVSockLink::FirstPrioWith(uint32_t uBit) const
{
    // Looks from the most urgent priority down; kPrios as the answer means that none has the bit.
    for (uint32_t p = 0; p < kPrios; ++p)
        if (m_uPrioWork[p] & uBit)
            return p;
    return kPrios;
}

void CQVSockLink::DropPrioWork(uint32_t uBit)
{
    // Clears the bit per priority and leaves the link-wide m_uWork untouched; the steps answer
    // true after this to say that they are finished.
    for (uint32_t p = 0; p < kPrios; ++p)
        m_uPrioWork[p] &= ~uBit;
}

void CQVSockLink::RaiseWork(uint32_t uBits, uint32_t uPrio)
{
    // Passing kPrios raises work for the link as a whole, such as a key exchange, without marking
    // a priority.
    if (uPrio < kPrios)
        m_uPrioWork[uPrio] |= uBits;
    m_uWork |= uBits;
    m_pEnv->out->LinkWork(this);
}

void CQVSockLink::ArmTimer(uint32_t p, uint32_t uBit)
{
    // Sets the timer bit but no counter. Callers reset dataTimerCnt, lossTimerCnt or updateCnt
    // themselves, otherwise the next resend would come at a phase left from an earlier wait.
    m_uTimer[p] |= uBit;
    m_pEnv->out->LinkTimer(this);
}

bool CQVSockLink::HasTimers() const
{
    for (uint32_t p = 0; p < kPrios; ++p)
        if (m_uTimer[p] != 0)
            return true;
    return false;
}

void CQVSockLink::Restart()
{
    // State 0 stops transmission until Connect is called. The queues are not touched, so waiting
    // messages survive the restart.
    m_usState = 0;
    RaiseWork(QV_SOCKWORK_INITSTART, kPrios);
}

uint32_t CQVSockLink::SendQueueFree(uint32_t p) const
{
    // A priority out of range answers 0 instead of reading past the array; the next three getters
    // do the same.
    return p < kPrios ? m_sendQ[p].Free() : 0;
}

uint32_t CQVSockLink::SendQueueCount(uint32_t p) const
{
    return p < kPrios ? m_sendQ[p].Count() : 0;
}

uint32_t CQVSockLink::RecvQueueFree(uint32_t p) const
{
    return p < kPrios ? m_recvQ[p].Free() : 0;
}

uint32_t CQVSockLink::RecvQueueCount(uint32_t p) const
{
    return p < kPrios ? m_recvQ[p].Count() : 0;
}

// ---- segmenting ----

int CQVSockLink::Send(QVSockMsg* pMsg, uint32_t uFlags)
{
    // Priorities above 3 are treated as 3, and the one used is written back to the message.
    const uint32_t p = std::min<uint32_t>(pMsg->prio, 3);
    const uint32_t mdu = MDU();
    CQVTQue<QVSockBuf>& q = m_sendQ[p];
    const bool bStream = (uFlags & QV_SEND_STREAM) != 0;
    if (!bStream) {
        // A normal message is queued whole or not at all. The division rounds up, so 2500 bytes in
        // blocks of 1000 need 3 free slots, and the 64-bit sum cannot overflow for large sizes.
        // With too little room the answer is 0 and count tells the free slots.
        const uint64_t blocks = (static_cast<uint64_t>(pMsg->size) + mdu - 1) / mdu;
        if (q.Free() < blocks) {
            RaiseWork(QV_SOCKWORK_SEND, p);
            pMsg->prio = p;
            pMsg->count = q.Free();
            return 0;
        }
    }
    QVDataHeader h{};
    h.flags = static_cast<uint8_t>(((uFlags & QV_SEND_ENCRYPT) ? QV_DATA_ENCRYPT : 0) |
                                   ((uFlags & QV_SEND_COMPRESS) ? QV_DATA_COMPRESS : 0) |
                                   (bStream ? QV_DATA_STREAM : 0));
    h.prio = static_cast<uint8_t>(p);
    h.object = pMsg->object;
    h.method = pMsg->method;
    h.secondId = pMsg->secondId;
    h.param = pMsg->param;

    const uint8_t* pData = static_cast<const uint8_t*>(pMsg->data);
    uint32_t uDone = 0;
    QVSockBuf* pLast = nullptr;
    int iRet = 0;
    // Only a stream can run out of free slots here, since the room for a normal message was
    // checked above. It is then taken in part, and the caller learns from the answer how many
    // bytes went in.
    while (q.Free() > 0 && uDone < pMsg->size) {
        const uint32_t n = std::min(mdu, pMsg->size - uDone);
        QVSockBuf* b = m_pEnv->pool->BufAlloc(n, kDataPayloadAt);
        if (b == nullptr) {
            qvDebugOut("CQVSocket::Send 1");
            iRet = -1;
            break;
        }
        // The caller's handle travels with the block in memory. StepAcked reports it when the
        // message is acknowledged, and SendDrop can select blocks by it.
        b->tag = pMsg->handle;
        QVDataHeader hb = h;
        // Stream blocks never get this flag here: each one can be delivered by itself, so a stream
        // has no last block.
        if (!bStream && uDone + n == pMsg->size)
            hb.flags |= QV_DATA_LAST;
        qvDataHeaderWrite(hb, b->Packet());
        memcpy(b->Packet() + kDataPayloadAt, pData + uDone, n);
        if (q.Push(b) != 0) {
            m_pEnv->pool->BufFree(b);
            iRet = -1;
            break;
        }
        pLast = b;
        uDone += n;
    }
    // A non-stream message cut short by a failure still ends cleanly.
    if (iRet < 0 && !bStream && pLast != nullptr)
        pLast->Packet()[2] |= QV_DATA_LAST;
    pMsg->prio = p;
    pMsg->count = q.Free();
    if (q.Count() > 0)
        RaiseWork(QV_SOCKWORK_SEND, p);
    // Blocks queued before a failure stay queued and are still sent, although the answer is then
    // negative. An empty message queues nothing and gives 0.
    return iRet < 0 ? iRet : static_cast<int>(uDone);
}

// ---- transmission ----

// Mode 0 resend of the first unacknowledged block, 1 last block of a loss
// range, 2 other loss-range blocks, 3 a block that asks for an ack, 4 a
// block inside a burst. The block number is head + position.
int CQVSockLink::SendBlock(uint32_t p, uint32_t uPos, int iMode)
{
    // Answers 1 when the block went out, 0 when there was nothing to send or sealing failed, and
    // -1 when the session key is missing; StepSendData depends on the -1.
    if (m_usState != 2)
        return 0;
    QVSockBuf* b = nullptr;
    if (m_sendQ[p].Peek(uPos, &b) != 0 || b == nullptr)
        return 0;
    uint8_t* pkt = b->Packet();
    // The flags are set anew for each transmission because one block can go out in different
    // roles, first silently inside a burst and later as a resend that wants an ack.
    switch (iMode) {
    case 2:
        // NOACK also suppresses the ack that OnData would send for a block that closes a gap. A
        // repaired range of five blocks thus asks for one ack, with its last block.
        pkt[2] = static_cast<uint8_t>((pkt[2] & ~QV_DATA_ACKREQ) | QV_DATA_NOACK);
        break;
    case 4:
        pkt[2] = static_cast<uint8_t>(pkt[2] & ~(QV_DATA_ACKREQ | QV_DATA_NOACK));
        break;
    default:
        pkt[2] = static_cast<uint8_t>((pkt[2] & ~QV_DATA_NOACK) | QV_DATA_ACKREQ);
        break;
    }
    return Transmit(b, m_send[p].head + uPos);
}

// Fills in cookie and block number, applies the payload transforms and hands
// the packet out. Without a session key the block stays unsent and key
// exchange work is raised.
int CQVSockLink::Transmit(QVSockBuf* b, uint32_t uBlockNo)
{
    uint8_t* pkt = b->Packet();
    // Cookie and number are written now and not in Send, because a block can wait across a
    // restart, and Connect then brings a new cookie and new numbering.
    qvDataSetCookie(pkt, m_uPeerCookie);
    qvDataSetBlockNo(pkt, uBlockNo);
    const uint8_t* pOut = nullptr;
    uint32_t uOut = 0;
    const int r = qvSockPayloadSeal(pkt, b->length, m_pEnv->out->LinkCipher(this), m_pEnv->work1,
                                    m_pEnv->work2, &pOut, &uOut);
    if (r == QV_SEAL_NO_KEY) {
        // The caller keeps the block queued, so nothing is lost while the key exchange runs.
        m_bKeyWait = true;
        RaiseWork(QV_SOCKWORK_KEYEXCHANGE, kPrios);
        m_pEnv->out->LinkTimer(this);
        return -1;
    }
    // Any other sealing failure gives 0. StepSendData then still counts the block as sent, and the
    // resend timer tries it again.
    if (r != QV_SEAL_OK)
        return 0;
    m_bKeyWait = false;
    m_pEnv->out->LinkSend(this, pOut, uOut);
    return 1;
}

void CQVSockLink::SendAck(uint32_t p, bool bOpened, uint16_t usOff, uint16_t usSize)
{
    const RecvState& r = m_recv[p];
    const uint32_t top = RecvTop(p);
    QVAckPacket a{};
    // A used position above the readable run means that something is missing, so the ack reports a
    // loss. The number sent is the first block not yet received in order: base 50, readable 3 and
    // top 7 give number 53 with 4 positions pending.
    a.ackType = top > r.readable ? QV_ACK_LOSS : QV_ACK_RECEIVE;
    a.prio = static_cast<uint8_t>(p);
    a.cookie = m_uPeerCookie;
    a.blockNo = r.base + r.readable;
    a.wnd = static_cast<uint16_t>(RecvWindow(p));
    a.pending = static_cast<uint16_t>(top > r.readable ? top - r.readable : 0);
    // A gap that the current packet has just opened is reported itself; otherwise the ack names
    // the oldest gap. Range offsets count from the acknowledged number.
    if (bOpened) {
        a.rangeOffset = usOff;
        a.rangeSize = usSize;
    } else if (top > r.readable) {
        // The first run of empty positions above the cumulative number.
        uint16_t n = 0;
        for (uint32_t i = r.readable; i < top; ++i) {
            QVSockBuf* b = nullptr;
            // A stored block ends the run. With positions 3 and 4 empty and 5 filled, and readable
            // at 3, the range is offset 0 with size 2.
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

// ---- sending new blocks ----

bool CQVSockLink::StepSendData()
{
    // Sends at most one new block per call. False asks for another call because send work remains;
    // true means that the step is finished for now.
    if (m_usState != 2) {
        DropPrioWork(QV_SOCKWORK_SEND);
        if (m_usState == 0)
            RaiseWork(QV_SOCKWORK_INITSTART, kPrios);
        return true;
    }
    uint32_t p = kPrios;
    for (uint32_t i = 0; i < kPrios; ++i) {
        if (m_uPrioWork[i] & QV_SOCKWORK_LOSS)
            return false; // loss repair goes first
        if (m_uPrioWork[i] & QV_SOCKWORK_SEND) {
            p = i;
            break;
        }
    }
    if (p == kPrios)
        return true;

    SendState& s = m_send[p];
    CQVTQue<QVSockBuf>& q = m_sendQ[p];
    const uint32_t bit = 1u << p;
    const uint32_t tick = Tick();
    uint32_t credit = Credit(p);
    if (credit == 0) {
        // With the window used up the bit goes; StepAcked raises it again when acknowledged blocks
        // have given credit back.
        m_uPrioWork[p] &= ~QV_SOCKWORK_SEND;
    } else if (UnrelWaiting(p)) {
        qvDebugOut("CQVSocket::DispSendData: DispSendUnrelLimit, Sock=%u", m_uSock);
        return false;
    } else {
        // tickSent counts the blocks of the current tick, so it starts over when the tick has
        // moved since the last send.
        if (tick != s.lastSendTick)
            s.tickSent = 0;
        const uint32_t queued = q.Count();
        // The budget spreads the window over several ticks. Once it is spent, the full bit is set
        // and TickWait brings the send work back later.
        if (s.tickSent >= s.tickBudget) {
            m_ucWndFull |= static_cast<uint8_t>(bit);
            m_uPrioWork[p] &= ~QV_SOCKWORK_SEND;
            m_pEnv->out->LinkTickWait(this);
        } else if (s.top < queued) {
            const uint32_t pos = s.top;
            const uint32_t inFlightBefore = s.top - s.acked;
            // Position and credit are moved before the burst test, so that the test sees the state
            // after this block; a missing key takes the position back below.
            ++s.top;
            --credit;
            // A block goes without an ack request only in the middle of a run. In a long run one
            // block in three asks: the asking block leaves burst at 1, two silent ones raise it to
            // 3, and the next asks again. The last block allowed by budget, credit or queue asks
            // too, so that a pause does not leave the sender without an answer.
            const bool bBurst = inFlightBefore > 0 && s.tickSent + 1u < s.tickBudget &&
                credit > 0 && s.tickSent > 0 && s.burst < 3 && s.top < queued;
            const int mode = bBurst ? 4 : 3;
            if (mode == 3) {
                s.burst = 0;
                // One block at a time serves as the round trip probe. OnAck compares the tick
                // stored here with the arrival of the ack for exactly this block.
                if (s.probeBlock == kNone) {
                    s.probeBlock = s.head + pos;
                    s.probeTick = tick;
                }
            }
            if (SendBlock(p, pos, mode) < 0) {
                // No session key yet: the block stays unsent and sending of
                // this priority waits for the key (the key's arrival raises
                // loss repair, which restarts it).
                --s.top;
                // The probe is withdrawn with the block, otherwise a later sample would include
                // the time spent waiting for the key.
                if (mode == 3 && s.probeBlock == s.head + pos)
                    s.probeBlock = kNone;
                m_uPrioWork[p] &= ~QV_SOCKWORK_SEND;
                return !(m_uPrioWork[0] & QV_SOCKWORK_SEND) &&
                    !(m_uPrioWork[1] & QV_SOCKWORK_SEND) && !(m_uPrioWork[2] & QV_SOCKWORK_SEND) &&
                    !(m_uPrioWork[3] & QV_SOCKWORK_SEND);
            }
            ++s.burst;
            ++s.tickSent;
            s.lastSendTick = tick;
            ArmTimer(p, QV_SOCKTIMER_DATA);
            s.dataTimerCnt = 0;
            if (s.tickSent >= s.tickBudget && credit > 0 && s.top < queued) {
                m_ucWndFull |= static_cast<uint8_t>(bit);
                m_uPrioWork[p] &= ~QV_SOCKWORK_SEND;
                m_pEnv->out->LinkTickWait(this);
            } else if (credit == 0 || s.top >= queued) {
                m_uPrioWork[p] &= ~QV_SOCKWORK_SEND;
            }
        } else {
            // Nothing new to send, but blocks are still unacknowledged: without a running data
            // timer, a lost ack would never be noticed.
            if (s.top > s.acked && !(m_uTimer[p] & QV_SOCKTIMER_DATA)) {
                ArmTimer(p, QV_SOCKTIMER_DATA);
                s.dataTimerCnt = 0;
            }
            m_uPrioWork[p] &= ~QV_SOCKWORK_SEND;
        }
    }
    if (m_uPrioWork[p] & QV_SOCKWORK_SEND)
        return false;
    // A less urgent priority that can send now gets its turn.
    for (uint32_t i = p + 1; i < kPrios; ++i) {
        // Priorities with the full bit are passed over, since TickWait raises their work itself.
        const bool bFull = (m_ucWndFull >> i) & 1;
        if (m_send[i].top < m_sendQ[i].Count() && Credit(i) > 0 && !bFull) {
            m_uPrioWork[i] |= QV_SOCKWORK_SEND;
            return false;
        }
    }
    return FirstPrioWith(QV_SOCKWORK_SEND) == kPrios;
}

bool CQVSockLink::TickWait()
{
    // Gives the priorities stopped by their tick budget new send work. The answer tells whether
    // one of them must keep waiting for ticks.
    if (m_usState != 2) {
        m_ucWndFull = 0;
        return false;
    }
    for (uint32_t p = 0; p < kPrios; ++p) {
        const uint8_t bit = static_cast<uint8_t>(1u << p);
        if (!(m_ucWndFull & bit))
            continue;
        // The full bit stays while unsent blocks remain, so the priority is raised again on the
        // next tick too. When none remain the bit goes, and the acked work lets StepAcked report
        // free room.
        if (m_send[p].top < m_sendQ[p].Count()) {
            RaiseWork(QV_SOCKWORK_SEND, p);
        } else {
            m_ucWndFull &= static_cast<uint8_t>(~bit);
            if (m_sendQ[p].Free() > 0)
                RaiseWork(QV_SOCKWORK_ACKED, p);
        }
    }
    return m_ucWndFull != 0;
}

// ---- receiving Data ----

void CQVSockLink::StoreBlock(uint32_t p, uint32_t uQuePos, const uint8_t* pPacket, uint32_t uLen,
                             bool* pbFail)
{
    // The packet is copied because its memory belongs to the caller; the queue must own what it
    // holds.
    QVSockBuf* b = m_pEnv->pool->BufAlloc(uLen, 0);
    if (b == nullptr) {
        qvDebugOut("CQVSocket::RecvData: 44");
        *pbFail = true;
        return;
    }
    memcpy(b->Packet(), pPacket, uLen);
    QVSockBuf* old = nullptr;
    // A buffer already stored at this position is returned first, since PutAt replaces the entry.
    if (m_recvQ[p].Peek(uQuePos, &old) == 0 && old != nullptr)
        m_pEnv->pool->BufFree(old);
    if (m_recvQ[p].PutAt(uQuePos, b) != 0) {
        qvDebugOut("CQVSocket::RecvData: 444");
        m_pEnv->pool->BufFree(b);
        *pbFail = true;
    }
}

void CQVSockLink::OnData(const uint8_t* pPacket, uint32_t uLen)
{
    QVDataHeader h{};
    if (!qvDataHeaderRead(pPacket, uLen, &h)) {
        qvDebugOut("CQVSocket::RecvData: Data size too short");
        return;
    }
    // During connection setup, in state 1, a foreign cookie is just dropped. Otherwise the two
    // sides no longer agree on the connection, so it is started again.
    if (h.cookie != m_uOwnCookie) {
        if (m_usState == 1) {
            qvDebugOut("CQVSocket::RecvData: cookie not match. Sock=%u, Name=%s, ulCookie0=%u, "
                       "ulCookie1=%u",
                       m_uSock, "", m_uOwnCookie, h.cookie);
        } else {
            Restart();
        }
        return;
    }
    // Data that arrives while the answer is pending is dropped without an ack, so the sender still
    // has it queued and can resend it.
    if (m_bAnswerPending) {
        qvDebugOut("CQVSocket::RecvData: In init querying, Sock=%u, Name=%s", m_uSock, "");
        return;
    }
    // The priority comes from the packet and indexes the arrays below.
    if (h.prio > 3)
        return;
    const uint8_t* pPkt = nullptr;
    uint32_t uPkt = 0;
    const int r = qvSockPayloadOpen(pPacket, uLen, m_pEnv->out->LinkCipher(this),
                                    QV_PAYLOAD_WORK_SIZE - kDataPayloadAt, m_pEnv->work1,
                                    m_pEnv->work2, &pPkt, &uPkt);
    // A payload that cannot be decrypted suggests differing keys, so a key exchange is raised. The
    // block is not acknowledged and can come again.
    if (r == QV_OPEN_DECRYPT_FAILED) {
        RaiseWork(QV_SOCKWORK_KEYEXCHANGE, kPrios);
        qvDebugOut("CQVSocket::RecvData: Decrypt failed, uSock=%u, Name=%s, Key=%u", m_uSock, "",
                   0u);
        return;
    }
    if (r != QV_OPEN_OK)
        return;
    if (uPkt > CQVSockBufPool::kMaxLength) {
        qvDebugOut("CQVSocket::RecvData: 5555");
        return;
    }
    // Unreliable packets leave here, before the numbering: they have no place in the window and
    // get no ack.
    if (h.flags & QV_DATA_UNREL) {
        OnUnrelData(h.prio, pPkt, uPkt);
        return;
    }

    const uint32_t p = h.prio;
    RecvState& rs = m_recv[p];
    const uint32_t cap = m_recvQ[p].Capacity();
    // Block numbers may wrap, so their order is taken from the signed difference. With base 100,
    // block 98 gives 4294967294 unsigned but -2 signed, which marks it as already consumed.
    const uint32_t rel = h.blockNo - rs.base;
    const bool bBelowBase = static_cast<int32_t>(h.blockNo - rs.base) < 0;
    bool bAck = false, bOpened = false, bStored = false, bFail = false;
    uint16_t usOff = 0, usSize = 0;

    // The block lies beyond the queue and cannot be stored. It is still acknowledged, so that the
    // sender learns the current position and window.
    if (!bBelowBase && rel >= cap - rs.leftover) {
        qvDebugOut("CQVSocket::RecvData: exceed buffer size, Sock=%u, BlockNo=%u, Ack=%u, Idle=%u",
                   m_uSock, h.blockNo, rs.base + rs.readable, RecvWindow(p));
        bAck = true;
    } else {
        const uint32_t top = RecvTop(p);
        if (bBelowBase || rel < rs.readable) {
            qvDebugOut("RecvData: 3, Sock=%u, uPrio=%u, BlockNo=%u, ulQueHead=%u, usAck=%u",
                       m_uSock, p, h.blockNo, rs.base, rs.readable);
            // A duplicate is not stored again, but a requested ack is repeated, because the
            // earlier one may have been lost.
            bAck = (h.flags & QV_DATA_ACKREQ) != 0;
        } else if (rel == rs.readable) {
            const bool bClosedGap = rs.readable < top;
            StoreBlock(p, rs.leftover + rel, pPkt, uPkt, &bFail);
            if (!bFail) {
                bStored = true;
                ++rs.readable;
                const uint32_t newTop = RecvTop(p);
                // The missing block may connect blocks stored earlier. With readable at 3 and
                // positions 4 and 5 filled, the arrival of 3 moves readable to 6.
                while (rs.readable < newTop) {
                    QVSockBuf* b = nullptr;
                    if (m_recvQ[p].Peek(rs.leftover + rs.readable, &b) != 0 || b == nullptr)
                        break;
                    ++rs.readable;
                }
                // Closing a gap is acknowledged without a request, so the sender can stop its
                // repair early, unless the block says NOACK.
                bAck = !(h.flags & QV_DATA_NOACK) && (bClosedGap || (h.flags & QV_DATA_ACKREQ));
            }
        } else if (rel < top) {
            // The block falls into an existing gap but not at its start, so the readable run
            // cannot grow yet.
            StoreBlock(p, rs.leftover + rel, pPkt, uPkt, &bFail);
            bStored = !bFail;
            bAck = (h.flags & QV_DATA_ACKREQ) != 0;
        } else {
            // Opens a gap: the skipped positions are written empty first.
            for (uint32_t i = top; i < rel; ++i) {
                QVSockBuf* b = nullptr;
                if (m_recvQ[p].Peek(rs.leftover + i, &b) == 0 && b != nullptr)
                    m_pEnv->pool->BufFree(b);
                // The queue needs an entry for each skipped position, so that a late block can be
                // put in its place. Null marks the entry as missing.
                if (m_recvQ[p].PutAt(rs.leftover + i, nullptr) != 0) {
                    qvDebugOut("CQVSocket::RecvData: 66");
                    bFail = true;
                    break;
                }
            }
            if (!bFail)
                StoreBlock(p, rs.leftover + rel, pPkt, uPkt, &bFail);
            if (!bFail) {
                bStored = true;
                // If the block lies directly at top, it opens no new gap and the ack names the
                // oldest one. With readable 3, top 7 and a block at 10, the new range is offset 4
                // with size 3.
                bOpened = rel > top;
                usOff = static_cast<uint16_t>(top - rs.readable);
                usSize = static_cast<uint16_t>(rel - top);
                bAck = (h.flags & QV_DATA_ACKREQ) != 0;
            }
        }
    }
    // A block that could not be stored must not be acknowledged, or the sender would release it.
    if (bFail)
        return;
    if (bStored && static_cast<int32_t>(h.blockNo - rs.highest) > 0)
        rs.highest = h.blockNo;
    const uint32_t wnd = RecvWindow(p);
    if (wnd == 0) {
        // Marks that the peer is being told of a closed window, so that StepWindowUpdate announces
        // the reopening after a read. The ack is sent even if the block did not ask for one.
        rs.wndMarker = 0;
        qvDebugOut("CQVSocket::RecvData: wnd close, Sock=%u, BlockNo=%u, Ack=%u, Idle=%u", m_uSock,
                   h.blockNo, rs.base + rs.readable, wnd);
        bAck = true;
    } else if (RecvTop(p) <= rs.readable) {
        // New data without a gap shows that the peer is sending again, so the repeated window
        // updates can stop.
        m_uTimer[p] &= ~QV_SOCKTIMER_WNDUPDATE;
    }
    if (bAck)
        SendAck(p, bOpened, usOff, usSize);
    if (rs.leftover + rs.readable > 0)
        RaiseWork(QV_SOCKWORK_RECV, p);
    // A packet accepted this far proves that the path works, so the count of unanswered rounds
    // starts over.
    m_usCommonTry = 0;
}

// ---- processing Acks ----

void CQVSockLink::WindowAverage(SendState& s)
{
    // Settles the window after a repair at the middle between the size it had grown to and the low
    // point during loss. 12 and 8 give the sample 10, and the window becomes the mean of the
    // recent samples, at least 1.
    if (s.wndLossMin < s.wndGrown) {
        s.avg.Add((static_cast<uint32_t>(s.wndGrown) + s.wndLossMin + 1) / 2);
        const uint16_t w = static_cast<uint16_t>(std::max<uint32_t>(s.avg.average, 1));
        s.wnd = s.wndGrown = s.wndLossMin = w;
    }
    s.lossRepair = 0;
}

void CQVSockLink::OnAck(const uint8_t* pPacket, uint32_t uLen)
{
    QVAckPacket a{};
    if (!qvAckRead(pPacket, uLen, &a)) {
        qvDebugOut("CQVSocket::RecvAck: Data size too short");
        return;
    }
    if (m_usState != 2) {
        qvDebugOut("CQVSocket::RecvAck: Bad sec status, Sock=%u, Name=%s", m_uSock, "");
        return;
    }
    if (a.cookie != m_uOwnCookie) {
        qvDebugOut(
            "CQVSocket::RecvAck: cookie not match, Sock=%u, Name=%s, ulCookie0=%u, ulCookie1=%u",
            m_uSock, "", m_uOwnCookie, a.cookie);
        Restart();
        return;
    }
    if (a.prio > 3)
        return;
    const uint32_t p = a.prio;
    SendState& s = m_send[p];
    // The acknowledged position counted from the queue head. A number below head wraps to a very
    // large value, so the range test that follows rejects it as well.
    const uint32_t ack = a.blockNo - s.head;
    if (ack < s.acked || ack > s.top) {
        qvDebugOut(
            "CQVSocket::RecvAck: Sock=%u, iAckBlocks=%d, ulQueHead=%u, usTop=%u, usAck=%u, Name=%s",
            m_uSock, static_cast<int>(ack), s.head, s.top, s.acked, "");
        if (++s.badAckCnt > kBadAckMax) {
            s.badAckCnt = 0;
            qvDebugOut("CQVSocket::RecvAck: Acked loss max, Sock=%u, Name=%s", m_uSock, "");
            Restart();
        }
        return;
    }
    const uint32_t d = s.acked;
    // The old position is kept in d, because ack - d is the number of blocks this ack newly
    // confirms.
    s.acked = static_cast<uint16_t>(ack);
    s.badAckCnt = 0;
    // Remembers the longest queue seen. The window grows no further than this, so an idle sender
    // does not build up a large window.
    s.demand = static_cast<uint16_t>(std::max<uint32_t>(s.demand, m_sendQ[p].Count()));
    const uint16_t usPrevPeerWnd = s.peerWnd;
    s.peerWnd = a.wnd;

    if (a.ackType != QV_ACK_RECEIVE && a.ackType != QV_ACK_LOSS) {
        qvDebugOut("CQVSocket::RecvAck: Invalid ack, Sock=%u, uBlockNo=%u", m_uSock, a.blockNo);
        return;
    }
    const uint16_t wndMin = std::max<uint16_t>(m_pEnv->wndMin[p], 1);
    if (a.ackType == QV_ACK_LOSS) {
        if (CapsBoth()) {
            // The shift must come before the push: stored offsets count from the old position,
            // while the new range already counts from this one.
            LossRangeShift(p, ack - d);
            if (a.hasRange && a.rangeSize > 0)
                LossRangePush(p, a.rangeOffset, a.rangeSize);
        }
        // The same block is reported missing again. Blocks already in flight cause such repeats,
        // so a new resend is requested only when the countdown set at the first report runs out.
        if (a.blockNo == s.lastLossBlock) {
            if (s.dataTimerCnt > 30)
                s.resendReq |= 2;
            if (s.lossCountdown > 0 && --s.lossCountdown == 0)
                s.resendReq |= 1;
        } else {
            if (s.wndLossMin > wndMin) {
                // Each new loss position lowers the low mark by one, down to the configured
                // minimum; the window itself changes later, in WindowAverage.
                --s.wndLossMin;
                if (s.wnd >= static_cast<uint32_t>(a.blockNo - s.lastLossBlock))
                    s.lossRepair = 1;
            } else if (s.lossRepair) {
                WindowAverage(s);
            }
            s.lastLossBlock = a.blockNo;
            s.ackCount = 0;
            qvDebugOut("RecvAck: ACK_Loss, Sock=%u, uPrio=%u, BlockNo=%u, Min=%u, uRecvPend=%u",
                       m_uSock, p, a.blockNo, s.wndLossMin, a.pending);
            if (a.wnd > 0) {
                s.resendReq |= 1;
                // With top 10 and acked 4, five blocks were in flight behind the missing one, and
                // each may cause one more loss ack. The fifth repeat then requests the resend
                // again.
                if (s.acked < s.top)
                    s.lossCountdown = static_cast<uint16_t>(s.top - s.acked - 1);
            }
        }
        if (a.wnd == 0) {
            ++s.closedCnt;
            // Resending data at a full receiver is pointless, so the data timer stops. A limited
            // number of probes goes out instead, unless the loss timer already sends them.
            DisarmTimer(p, QV_SOCKTIMER_DATA);
            if (!(m_uTimer[p] & QV_SOCKTIMER_LOSS) && s.closedCnt < kClosedProbeMax)
                s.resendReq |= 1;
            qvDebugOut("RecvAck: ACK_Loss, Receive wnd has closed. Sock=%u, uPrio=%u, BlockNo=%u",
                       m_uSock, p, a.blockNo);
        } else if (s.closedCnt > 0) {
            // The window is open again, so the first missing block is requested at once instead of
            // after a timer.
            s.resendReq |= 1;
            s.closedCnt = 0;
            qvDebugOut(
                "RecvAck: ACK_Loss, Receive wnd reopen. Sock=%u, uPrio=%u, BlockNo=%u, uRecvWnd=%u",
                m_uSock, p, a.blockNo, a.wnd);
        }
    } else {
        // The first clean ack after a repair only stops the loss timer. Its timing says little
        // about the path, so neither round trip nor window is adjusted from it.
        if (m_uTimer[p] & QV_SOCKTIMER_LOSS) {
            DisarmTimer(p, QV_SOCKTIMER_LOSS);
        } else {
            const uint32_t tick = Tick();
            // Only an ack for exactly the probe block gives a sample; a later number would include
            // the time of other blocks.
            if (s.probeBlock != kNone && a.blockNo == s.probeBlock + 1) {
                const uint32_t sample = std::min<uint32_t>(tick - s.probeTick, 0xFFFF);
                uint32_t rtt = s.rtt == 0
                    ? sample
                    : static_cast<uint32_t>(static_cast<float>(sample + s.rtt / 2) * 0.3333f);
                // 0 is reserved for a round trip not yet measured, and the value is used as a
                // divisor just below.
                if (rtt == 0)
                    rtt = 1;
                s.rtt = static_cast<uint16_t>(std::min<uint32_t>(rtt, 0xFFFF));
                // Spreads the window over one round trip: a window of 30 with a round trip of 7
                // ticks gives 30 / 7 + 1 = 5 blocks per tick, never less than the configured
                // minimum.
                s.tickBudget = static_cast<uint16_t>(std::max<uint32_t>(s.wnd / s.rtt + 1, wndMin));
                // A fifth of the round trip plus 5 rounds: a round trip of 52 gives 10 + 5 = 15.
                // The added 5 keeps short paths from resending too soon.
                s.resendInterval = static_cast<uint16_t>(
                    static_cast<uint32_t>(static_cast<float>(s.rtt) * 0.2f) + 5);
                s.probeBlock = kNone;
            } else if (s.probeBlock != kNone &&
                       static_cast<int32_t>(a.blockNo - s.probeBlock) > 0 &&
                       a.blockNo - s.probeBlock > s.wnd / 2u) {
                // The acks have passed the probe without matching it, by more than half a window.
                // It is given up so that StepSendData can start a new one.
                s.probeBlock = kNone;
            }
            if (s.lossRepair)
                WindowAverage(s);
            else
                s.wndLossMin = s.wnd;
            s.ackCount = static_cast<uint16_t>(s.ackCount + (ack - d));
            // Before the first loss average, the window grows by one for each window of
            // acknowledged blocks. Afterwards it grows more slowly: window 10 and round trip 9
            // need 10 * (3 + 1) = 40 blocks.
            const uint32_t threshold = s.avg.Held() > 0 ? s.wnd * (qvSqrtInt(s.rtt) + 1) : s.wnd;
            if (s.ackCount >= threshold) {
                s.ackCount = 0;
                // Growth stops at the sender's own demand and at the room the peer reports. When
                // it stops, demand sinks by one, so that an old peak does not count forever.
                if (s.wnd < s.demand && s.wnd < a.wnd) {
                    ++s.wnd;
                    s.wndGrown = s.wndLossMin = s.wnd;
                    qvDebugOut("RecvAck: ACK_Receive, Sock=%u, uPrio=%u, BlockNo=%u, Wnd=%u",
                               m_uSock, p, a.blockNo, s.wnd);
                } else if (s.demand > 0) {
                    --s.demand;
                }
            }
        }
        if (UnrelActive(p))
            s.tickSent = static_cast<uint16_t>(s.tickSent + s.tickBudget / 2);
        // A clean ack means that the receiver sees no gap, so outstanding resend requests and
        // stored ranges no longer apply.
        s.resendReq = 0;
        s.lossCountdown = 0;
        if (CapsBoth()) {
            memset(s.ranges, 0, sizeof(s.ranges));
            s.nextRange = 0;
        }
        if (s.acked >= s.top)
            DisarmTimer(p, QV_SOCKTIMER_DATA);
        if (a.wnd == 0) {
            ++s.closedCnt;
            // The sender now waits for the window update, which the receiver repeats from
            // TimerRound.
            DisarmTimer(p, QV_SOCKTIMER_DATA);
            qvDebugOut(
                "RecvAck: ACK_Receive, Receive wnd has closed. Sock=%u, uPrio=%u, BlockNo=%u",
                m_uSock, p, a.blockNo);
        } else if (s.closedCnt > 0 || usPrevPeerWnd == 0) {
            s.closedCnt = 0;
            qvDebugOut("RecvAck: ACK_Receive, Receive wnd reopen. Sock=%u, uPrio=%u, BlockNo=%u",
                       m_uSock, p, a.blockNo);
        }
    }
    // Blocks in flight always have a resend timer once the peer's window is
    // open: a closed-window ack disarms the data timer, and a receive-type
    // ack that reopens the window requests nothing, so blocks the receiver
    // refused while it was full would otherwise never be sent again.
    if (a.wnd > 0 && s.acked < s.top && !(m_uTimer[p] & (QV_SOCKTIMER_DATA | QV_SOCKTIMER_LOSS))) {
        ArmTimer(p, QV_SOCKTIMER_DATA);
        s.dataTimerCnt = 0;
    }
    // Raised even if no block was newly confirmed, because StepAcked also carries out the resend
    // requests left in resendReq.
    RaiseWork(QV_SOCKWORK_ACKED, p);
    m_usCommonTry = 0;
}

// ---- loss ranges ----

void CQVSockLink::LossRangePush(uint32_t p, uint16_t usOff, uint16_t usSize)
{
    SendState& s = m_send[p];
    // Up to four ranges are kept in rising order, and size 0 ends the list. Offset 0 describes the
    // oldest gap, so it replaces the first entry and repair begins again from there.
    if (usOff == 0 && s.ranges[0].size != 0) {
        s.ranges[0] = {usOff, usSize};
        s.nextRange = 0;
        return;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        LossRange& r = s.ranges[i];
        if (r.size == 0) {
            r = {usOff, usSize};
            return;
        }
        const uint32_t end = static_cast<uint32_t>(r.offset) + r.size;
        // A stored range that ends before the new one is passed over: {0, 3} ends at 3, so a new
        // {5, 2} goes into the next slot.
        if (end <= usOff)
            continue;
        const bool bContains = r.offset <= usOff && static_cast<uint32_t>(usOff) + usSize <= end;
        r = {usOff, usSize};
        // If the new range lies inside the stored one, its blocks have been handled with it and
        // the send position stays. Otherwise it moves back, so that the new blocks are sent too.
        if (!bContains)
            s.nextRange = std::min<uint16_t>(s.nextRange, static_cast<uint16_t>(i));
        return;
    }
    // A range without a free slot is not kept. The receiver can name the same gap later, when it
    // has become the oldest one.
    qvDebugOut(
        "CQVSocket::LossRangePush, range queue full. uSock=%u, uPrio=%u, uOffset=%u, uSize=%u",
        m_uSock, p, usOff, usSize);
}

void CQVSockLink::LossRangeShift(uint32_t p, uint32_t n)
{
    if (n == 0)
        return;
    // Stored offsets count from the acknowledged position, which has moved by n. For n = 4, {6, 2}
    // becomes {2, 2}, {3, 3} is cut to {0, 2}, and {1, 2} is removed as fully confirmed.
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
            // The later ranges move up one slot. The index stays where it is because the next
            // range now sits there, and nextRange follows to keep naming the same entry.
            for (uint32_t k = i; k + 1 < 4; ++k)
                s.ranges[k] = s.ranges[k + 1];
            s.ranges[3] = {0, 0};
            if (s.nextRange > i)
                --s.nextRange;
        }
    }
    qvDebugOut("CQVSocket::LossRangePop, uSock=%u, uPrio=%u, usLossRangeSend=%u", m_uSock, p,
               s.nextRange);
}

// ---- loss repair ----

bool CQVSockLink::StepLossRepair()
{
    // Repairs the most urgent priority with loss work, one priority per call; false means that
    // another still waits.
    if (m_usState != 2) {
        DropPrioWork(QV_SOCKWORK_LOSS);
        return true;
    }
    const uint32_t p = FirstPrioWith(QV_SOCKWORK_LOSS);
    if (p == kPrios)
        return true;
    if (UnrelWaiting(p)) {
        qvDebugOut("CQVSocket::DispSendLoss: DispSendUnrelLimit, Sock=%u", m_uSock);
        return false;
    }
    SendState& s = m_send[p];
    // Ranges before nextRange have been resent already. Without a fresh one, the step falls back
    // to the first unacknowledged block.
    const bool bRanges = CapsBoth() && s.nextRange < 4 && s.ranges[s.nextRange].size != 0;
    if (bRanges) {
        uint32_t i = s.nextRange;
        for (; i < 4 && s.ranges[i].size != 0; ++i) {
            // Range offsets become queue positions: with acked 4, the range {2, 3} covers 6, 7 and
            // 8. The first two go silently in mode 2, and 8 asks for the ack in mode 1.
            const uint32_t first = s.acked + s.ranges[i].offset;
            const uint32_t end = first + s.ranges[i].size;
            for (uint32_t pos = first; pos < end && pos < s.top; ++pos)
                SendBlock(p, pos, pos + 1 == end ? 1 : 2);
        }
        // Ranges sent here are not repeated by the next repair; LossRangePush moves the position
        // back when a range must go again.
        s.nextRange = static_cast<uint16_t>(i);
    } else if (s.acked < s.top) {
        // Nothing reported missing in detail: resend from the acknowledged
        // position (also after a key agreement held blocks back).
        SendBlock(p, s.acked, 0);
    }
    m_uPrioWork[p] &= ~QV_SOCKWORK_LOSS;
    // As long as blocks remain unacknowledged, the loss timer watches the repair, since the resent
    // block can be lost as well.
    if (s.acked < s.top) {
        ArmTimer(p, QV_SOCKTIMER_LOSS);
        s.lossTimerCnt = 0;
    }
    // New blocks may follow the repair if the window has credit and the peer has not closed it.
    if (Credit(p) > 0 && s.top < m_sendQ[p].Count() && s.closedCnt == 0)
        RaiseWork(QV_SOCKWORK_SEND, p);
    return FirstPrioWith(QV_SOCKWORK_LOSS) == kPrios;
}

// ---- acknowledged blocks and delivery ----

bool CQVSockLink::StepAcked()
{
    // Releases one acknowledged message per call and reports it. The work bit stays set after a
    // release, so the next call looks for another finished message.
    if (m_usState != 2) {
        DropPrioWork(QV_SOCKWORK_ACKED);
        return true;
    }
    const uint32_t p = FirstPrioWith(QV_SOCKWORK_ACKED);
    if (p == kPrios)
        return true;
    SendState& s = m_send[p];
    CQVTQue<QVSockBuf>& q = m_sendQ[p];

    // The run of acknowledged blocks at the head that forms one message.
    uint32_t uRun = 0, uBytes = 0, uMethod = 0, uHandle = 0;
    bool bComplete = false, bStream = false;
    for (uint32_t i = 0; i < s.acked; ++i) {
        QVSockBuf* b = nullptr;
        if (q.Peek(i, &b) != 0 || b == nullptr) {
            qvDebugOut("CQVSocket::DispRecvAck: Get fail.");
            break;
        }
        const QVDataHeader h = Header(b);
        // The first block decides the kind of run and gives the method and handle that the event
        // reports.
        if (i == 0) {
            uMethod = h.method;
            uHandle = b->tag;
            bStream = (h.flags & QV_DATA_STREAM) != 0;
        } else if (bStream &&
                   (!(h.flags & QV_DATA_STREAM) || h.method != uMethod || b->tag != uHandle)) {
            break; // a stream run ends before a block of another message
        }
        ++uRun;
        uBytes += b->Payload();
        if (h.flags & QV_DATA_LAST) {
            bComplete = true;
            break;
        }
        if (h.flags & QV_DATA_STREAM)
            bComplete = true; // a stream run ends at the last acknowledged block
        else if (i + 1 == q.Capacity())
            bComplete = true; // fills the whole queue without an end
    }
    bool bEvent = false;
    // Blocks of a message confirmed only in part stay queued, because after a restart the whole
    // message must be sent again from its first block.
    if (bComplete && uRun > 0) {
        for (uint32_t i = 0; i < uRun; ++i) {
            QVSockBuf* b = nullptr;
            if (q.Pop(&b) != 0) {
                qvDebugOut("CQVSocket::DispRecvAck: Pop fail.");
                break;
            }
            if (b != nullptr)
                m_pEnv->pool->BufFree(b);
            // Head goes up while top and acked go down, so head + position keeps naming the same
            // block. Head 100 with top 5 becomes 101 with 4, and the next new number is 105 both
            // times.
            ++s.head;
            --s.top;
            --s.acked;
        }
        m_pEnv->out->LinkEvent(this, 3, p, uMethod, uBytes, uHandle, 0);
        bEvent = true;
    } else {
        m_uPrioWork[p] &= ~QV_SOCKWORK_ACKED;
    }
    // OnAck only notes its requests; they become work here. Bit 1 starts a repair now, and bit 2
    // only starts the loss timer.
    if (s.resendReq & 1)
        RaiseWork(QV_SOCKWORK_LOSS, p);
    if (s.resendReq & 2) {
        ArmTimer(p, QV_SOCKTIMER_LOSS);
        s.lossTimerCnt = 0;
    }
    s.resendReq = 0;
    if (Credit(p) > 0 && s.top < q.Count() && s.closedCnt == 0)
        RaiseWork(QV_SOCKWORK_SEND, p);
    // A stream writer may be waiting for room although no run was released. An event with 0 bytes
    // tells it that the queue has free slots.
    if (!bEvent && q.Free() > 0) {
        QVSockBuf* b = nullptr;
        if (q.Peek(s.acked, &b) == 0 && b != nullptr && (Flags(b) & QV_DATA_STREAM))
            m_pEnv->out->LinkEvent(this, 3, p, Header(b).method, 0, b->tag, 0);
    }
    return FirstPrioWith(QV_SOCKWORK_ACKED) == kPrios;
}

// ---- reading ----

uint32_t CQVSockLink::ReceiveCheck(uint32_t p)
{
    const RecvState& r = m_recv[p];
    // Finds the size of the first message without consuming it; 0 means that it is not complete
    // yet. Blocks of 100, 100 and 40 bytes with the last flag on the third give 240, while a
    // stream block answers at once with its own size.
    const uint32_t avail = r.leftover + r.readable;
    uint32_t sum = 0, object = 0, method = 0;
    for (uint32_t i = 0; i < avail; ++i) {
        QVSockBuf* b = nullptr;
        if (m_recvQ[p].Peek(i, &b) != 0 || b == nullptr) {
            qvDebugOut("Socket::ReceiveCheck, bad buffer. uSock=%u", m_uSock);
            return 0;
        }
        const QVDataHeader h = Header(b);
        if (i == 0) {
            object = h.object;
            method = h.method;
        }
        sum += b->Payload();
        if ((h.flags & (QV_DATA_LAST | QV_DATA_STREAM)) || h.object != object || h.method != method)
            return sum;
    }
    return 0;
}

int CQVSockLink::RecvCheck(uint32_t* puPrio)
{
    // A priority above 3 asks for the first one with a readable message, and that priority is
    // written back.
    if (*puPrio <= 3)
        return static_cast<int>(ReceiveCheck(*puPrio));
    for (uint32_t p = 0; p < kPrios; ++p) {
        const uint32_t n = ReceiveCheck(p);
        if (n > 0) {
            *puPrio = p;
            return static_cast<int>(n);
        }
    }
    return 0;
}

// Consumes the block at the head of a receive queue.
void CQVSockLink::DropHead(uint32_t p)
{
    RecvState& r = m_recv[p];
    QVSockBuf* b = nullptr;
    if (m_recvQ[p].Pop(&b) == 0 && b != nullptr)
        m_pEnv->pool->BufFree(b);
    // Leftover blocks have no number, so taking one changes nothing in the numbering. For the
    // others base rises as readable falls: 50 and 3 become 51 and 2, and the acknowledged number
    // stays 53.
    if (r.leftover > 0) {
        --r.leftover;
    } else {
        ++r.base;
        --r.readable;
    }
}

int CQVSockLink::Receive(QVSockMsg* pMsg)
{
    uint32_t p = pMsg->prio;
    uint32_t size = 0;
    // A priority above 3 means any: the most urgent one with a complete message is read.
    if (p > 3) {
        for (p = 0; p < kPrios; ++p)
            if ((size = ReceiveCheck(p)) > 0)
                break;
        if (p == kPrios)
            return 0;
    } else {
        size = ReceiveCheck(p);
    }
    if (size == 0)
        return 0;
    RecvState& r = m_recv[p];
    CQVTQue<QVSockBuf>& q = m_recvQ[p];
    QVSockBuf* first = nullptr;
    if (q.Peek(0, &first) != 0 || first == nullptr)
        return 0;
    const QVDataHeader h0 = Header(first);
    // The buffer is too small. The message normally stays queued, so the caller can try again with
    // a larger one after the -6.
    if (pMsg->size < size) {
        if (r.leftover > 0) {
            // A message kept from before a restart that does not fit is dropped.
            const bool bStream = (h0.flags & QV_DATA_STREAM) != 0;
            uint32_t dropped = 0;
            while (r.leftover + r.readable > 0) {
                QVSockBuf* b = nullptr;
                if (q.Peek(0, &b) != 0 || b == nullptr)
                    break;
                const uint8_t f = Flags(b);
                DropHead(p);
                // A normal message is dropped up to its last block, while for a stream one block
                // is enough.
                if (++dropped && (bStream || (f & QV_DATA_LAST)))
                    break;
            }
            RaiseWork(QV_SOCKWORK_WNDUPDATE, p);
        }
        return -6;
    }
    int iRet = 0;
    // An object of 0 and a method of 0xFFFF accept anything. On a mismatch nothing is consumed.
    if (pMsg->object != 0 && pMsg->object != h0.object) {
        iRet = -3;
    } else if (pMsg->method != 0xFFFF && pMsg->method != h0.method) {
        qvDebugOut("CQVSocket::Receive uMethod not match");
        iRet = -2;
    } else {
        uint8_t* pOut = static_cast<uint8_t*>(pMsg->data);
        uint32_t n = 0;
        const bool bStream = (h0.flags & QV_DATA_STREAM) != 0;
        for (;;) {
            QVSockBuf* b = nullptr;
            if (r.leftover + r.readable == 0)
                break;
            if (q.Peek(0, &b) != 0 || b == nullptr) {
                qvDebugOut("CQVSocket::Receive 1");
                iRet = -5;
                break;
            }
            const QVDataHeader h = Header(b);
            // The first block is known to fit from the size check. Further stream blocks are added
            // while they have the same object and method and still fit, so one read can return
            // several.
            if (n > 0) {
                const bool bSame = h.object == h0.object && h.method == h0.method;
                if (bStream &&
                    (!(h.flags & QV_DATA_STREAM) || !bSame || n + b->Payload() > pMsg->size))
                    break;
            }
            memcpy(pOut + n, b->Packet() + kDataPayloadAt, b->Payload());
            n += b->Payload();
            DropHead(p);
            if (!bStream && ((h.flags & QV_DATA_LAST) || n >= size))
                break;
        }
        // The caller gets the first block's header values, and count tells how many readable
        // blocks remain.
        if (iRet == 0) {
            iRet = static_cast<int>(n);
            pMsg->handle = 0;
            pMsg->object = h0.object;
            pMsg->method = h0.method;
            pMsg->secondId = h0.secondId;
            pMsg->param = h0.param;
            pMsg->prio = p;
            pMsg->count = r.leftover + r.readable;
        }
    }
    // Raised on a mismatch too: StepWindowUpdate reports the room and also raises receive work
    // again if a complete message is still waiting.
    RaiseWork(QV_SOCKWORK_WNDUPDATE, p);
    return iRet;
}

// A complete message is readable: a normal one up to its last block, any
// readable stream block, or readable blocks that fill the whole queue.
bool CQVSockLink::MessageComplete(uint32_t p, uint32_t* puMethod, uint32_t* puObject,
                                  uint32_t* puParam)
{
    const RecvState& r = m_recv[p];
    const uint32_t avail = r.leftover + r.readable;
    for (uint32_t i = 0; i < avail; ++i) {
        QVSockBuf* b = nullptr;
        if (m_recvQ[p].Peek(i, &b) != 0 || b == nullptr) {
            qvDebugOut("Socket::DispRecvData, Null buffer.");
            return false;
        }
        const QVDataHeader h = Header(b);
        // The first block's header names the message, even if a later block completes it. The
        // outputs are written as soon as one block is readable, also when the answer is false.
        if (i == 0) {
            *puMethod = h.method;
            *puObject = h.object;
            *puParam = h.param;
        }
        if (h.flags & (QV_DATA_LAST | QV_DATA_STREAM))
            return true;
    }
    return avail > 0 && avail >= m_recvQ[p].Capacity();
}

bool CQVSockLink::StepRecvEvents()
{
    // Without an owner there is nobody to tell. The bits per priority stay set, so the event is
    // not forgotten.
    if (!m_bOwner)
        return true;
    for (uint32_t p = 0; p < kPrios; ++p) {
        if (!(m_uPrioWork[p] & QV_SOCKWORK_RECV))
            continue;
        // Cleared before the event goes out, so that receive work raised while it is handled is
        // not wiped afterwards. One priority is handled per call.
        m_uPrioWork[p] &= ~QV_SOCKWORK_RECV;
        uint32_t method = 0, object = 0, param = 0;
        if (MessageComplete(p, &method, &object, &param))
            m_pEnv->out->LinkEvent(this, 4, p, method, object, param, 0);
        break;
    }
    for (uint32_t p = 0; p < kPrios; ++p)
        if ((m_uPrioWork[p] & QV_SOCKWORK_RECV) && m_recv[p].leftover + m_recv[p].readable > 0)
            return false;
    return true;
}

bool CQVSockLink::StepWindowUpdate()
{
    for (uint32_t p = 0; p < kPrios; ++p) {
        if (!(m_uPrioWork[p] & QV_SOCKWORK_WNDUPDATE))
            continue;
        m_uPrioWork[p] &= ~QV_SOCKWORK_WNDUPDATE;
        RecvState& r = m_recv[p];
        // An update is due only if the peer was last told of a closed window; otherwise normal
        // acks carry the window.
        if (r.wndMarker == 0 && m_usState == 2) {
            r.wndMarker = static_cast<uint16_t>(RecvWindow(p));
            SendAck(p, false, 0, 0);
            r.updateCnt = 0;
            // This ack can be lost, and a peer that sees a closed window may send nothing that
            // would bring another. The timer therefore repeats it until data arrives.
            ArmTimer(p, QV_SOCKTIMER_WNDUPDATE);
        }
        uint32_t method, object, param;
        // The last read may have left another complete message, which needs its own event.
        if (MessageComplete(p, &method, &object, &param))
            RaiseWork(QV_SOCKWORK_RECV, p);
    }
    return true;
}

// ---- the 50 ms round ----

bool CQVSockLink::TimerRound()
{
    // Runs before the state test, so the activity of unreliable messages also runs out during
    // connection setup.
    for (uint32_t p = 0; p < kPrios; ++p)
        if (m_usUnrelActive[p] > 0)
            --m_usUnrelActive[p];
    // Timers are kept but not counted while the connection is being set up.
    if (m_usState == 1)
        return HasTimers();
    bool bCounted = false;
    for (uint32_t p = 0; p < kPrios; ++p) {
        if (m_uTimer[p] == 0)
            continue;
        SendState& s = m_send[p];
        RecvState& r = m_recv[p];
        if (m_uTimer[p] & QV_SOCKTIMER_WNDUPDATE) {
            // Repeats the window update in each fifth round, which is every 250 ms.
            if (++r.updateCnt % kUpdateRepeat == 0) {
                qvDebugOut("CQVSocket::DispTimer: Delay ack timeout, Sock=%u, uPrio=%u, uAck=%u, "
                           "uBlockAck=%u, "
                           "uStamp=%u",
                           m_uSock, p, r.readable, r.base + r.readable, Tick());
                SendAck(p, false, 0, 0);
            }
            // An update round counts as unanswered only while the window is open; with a closed
            // one no data is to be expected.
            if (RecvWindow(p) > 0)
                bCounted = true;
        }
        // The loss timer takes the place of the data timer when both are armed, so a round resends
        // at most one block per priority. The divisor is kept at 1 or more.
        if (m_uTimer[p] & QV_SOCKTIMER_LOSS) {
            bCounted = true;
            ++s.lossTimerCnt;
            if (s.lossTimerCnt % std::max<uint16_t>(s.resendInterval, 1) == 0) {
                if (SendBlock(p, s.acked, 0) > 0)
                    qvDebugOut("CQVSocket::DispTimer: Send loss timeout, Sock=%u, uPrio=%u, "
                               "BlockNo=%u, BlockAck=%u, "
                               "uStamp=%u",
                               m_uSock, p, s.head + s.acked, s.acked, Tick());
                else
                    qvDebugOut("DispTimer: Send loss timeout, Not data, Sock=%u, BlockAck=%u",
                               m_uSock, s.acked);
            }
        } else if (m_uTimer[p] & QV_SOCKTIMER_DATA) {
            bCounted = true;
            ++s.dataTimerCnt;
            if (s.dataTimerCnt % std::max<uint16_t>(s.resendInterval, 1) == 0) {
                // Resends the newest block that was sent and asks for an ack. The answer shows
                // where the receiver stands and whether earlier blocks are missing.
                if (s.top > 0 && SendBlock(p, s.top - 1u, 3) > 0)
                    qvDebugOut("CQVSocket::DispTimer: Send data timeout, Sock=%u, uPrio=%u, "
                               "BlockNo=%u, BlockAck=%u, "
                               "uStamp=%u",
                               m_uSock, p, s.head + s.top - 1, s.acked, Tick());
                else
                    qvDebugOut("CQVSocket::DispTimer: Send data timeout, not data, Sock=%u, Top=%u",
                               m_uSock, s.top);
            }
        }
    }
    if (bCounted) {
        // One count per round, however many priorities wait. OnData and OnAck set it back to 0, so
        // it measures how long the peer has been silent.
        ++m_usCommonTry;
        if (m_usCommonTry % 10 == 0)
            m_pEnv->out->LinkStall(this, 0);
        // The peer is given up on this path: the timers are cleared so that no resends go on, and
        // the timeout is raised as work and reported to the output.
        if (m_usCommonTry > m_pEnv->tryLimit) {
            for (uint32_t p = 0; p < kPrios; ++p) {
                m_uTimer[p] = 0;
                m_send[p].dataTimerCnt = m_send[p].lossTimerCnt = 0;
                m_recv[p].updateCnt = 0;
            }
            m_usCommonTry = 0;
            RaiseWork(QV_SOCKWORK_TRYTIMEOUT, kPrios);
            m_pEnv->out->LinkPathFailed(this);
            qvDebugOut("CQVSocket::DispTimer: Common try timeout, Sock=%u", m_uSock);
        }
    }
    return HasTimers();
}

// ---- unreliable messages ----

bool CQVSockLink::UnrelQueue(CQVTQue<QVSockBuf>& q, uint32_t uSlots)
{
    // Unreliable queues are made on first use, with at least one slot.
    return q.IsInit() || q.Init(std::max<uint32_t>(uSlots, 1)) == 0;
}

int CQVSockLink::SendUnrel(QVSockMsg* pMsg, uint32_t uFlags)
{
    // An unreliable message must fit into one block, since nothing would reassemble several.
    if (pMsg->size > MDU())
        return -4;
    const uint32_t p = std::min<uint32_t>(pMsg->prio, 3);
    CQVTQue<QVSockBuf>& q = m_unrelSendQ[p];
    if (!UnrelQueue(q, m_usSendSlots[p]))
        return -1;
    pMsg->prio = p;
    if (pMsg->size == 0)
        return 0;
    // A full queue answers 0 and takes nothing; the raised work empties it so that a later call
    // can succeed.
    if (q.Free() == 0) {
        RaiseWork(QV_SOCKWORK_UNRELSEND, p);
        qvDebugOut("CQVSocket::SendUnrel, Not buffer, uSock=%u, uPrio=%u", m_uSock, p);
        return 0;
    }
    QVSockBuf* b = m_pEnv->pool->BufAlloc(pMsg->size, kDataPayloadAt);
    if (b == nullptr) {
        qvDebugOut("CQVSocket::SendUnrel 1");
        return -1;
    }
    QVDataHeader h{};
    h.flags =
        static_cast<uint8_t>(QV_DATA_UNREL | ((uFlags & QV_SEND_ENCRYPT) ? QV_DATA_ENCRYPT : 0) |
                             ((uFlags & QV_SEND_COMPRESS) ? QV_DATA_COMPRESS : 0));
    h.prio = static_cast<uint8_t>(p);
    h.object = pMsg->object;
    h.method = pMsg->method;
    h.secondId = pMsg->secondId;
    h.param = pMsg->param;
    qvDataHeaderWrite(h, b->Packet());
    memcpy(b->Packet() + kDataPayloadAt, pMsg->data, pMsg->size);
    b->tag = pMsg->handle;
    if (q.Push(b) != 0) {
        m_pEnv->pool->BufFree(b);
        qvDebugOut("CQVSocket::SendUnrel 2");
        return -1;
    }
    pMsg->count = q.Free();
    RaiseWork(QV_SOCKWORK_UNRELSEND, p);
    return static_cast<int>(pMsg->size);
}

bool CQVSockLink::StepUnrelSend()
{
    if (m_usState != 2) {
        if (m_usState == 0)
            RaiseWork(QV_SOCKWORK_INITSTART, kPrios);
        for (uint32_t p = 0; p < kPrios; ++p)
            m_uPrioWork[p] &= ~QV_SOCKWORK_UNRELSEND;
        return true;
    }
    for (uint32_t p = 0; p < kPrios; ++p) {
        if (!(m_uPrioWork[p] & QV_SOCKWORK_UNRELSEND))
            continue;
        // More urgent reliable work goes first. Within one priority the unreliable message wins,
        // because StepSendData waits while one is queued.
        for (uint32_t q = 0; q < p; ++q)
            if (m_uPrioWork[q] & (QV_SOCKWORK_SEND | QV_SOCKWORK_LOSS))
                return false; // a more urgent priority goes first
        CQVTQue<QVSockBuf>& q = m_unrelSendQ[p];
        QVSockBuf* b = nullptr;
        if (q.IsInit() && q.Pop(&b) == 0 && b != nullptr) {
            // The buffer is freed whatever the result, as unreliable messages are not resent.
            // Their block number is 0 because they are not numbered.
            Transmit(b, 0);
            m_pEnv->pool->BufFree(b);
            // Half a tick budget is charged to this priority and the less urgent ones, so reliable
            // blocks leave room on the path.
            for (uint32_t k = p; k < kPrios; ++k)
                m_send[k].tickSent =
                    static_cast<uint16_t>(m_send[k].tickSent + m_send[k].tickBudget / 2);
            m_usUnrelActive[p] = kUnrelRounds;
        }
        bool bMore = false;
        for (uint32_t k = p; k < kPrios; ++k)
            bMore = bMore || (m_unrelSendQ[k].IsInit() && m_unrelSendQ[k].Count() > 0);
        if (!(q.IsInit() && q.Count() > 0))
            m_uPrioWork[p] &= ~QV_SOCKWORK_UNRELSEND;
        // Less urgent priorities with queued messages get their bit back, since the false answer
        // brings another call.
        for (uint32_t k = p + 1; k < kPrios; ++k)
            if (m_unrelSendQ[k].IsInit() && m_unrelSendQ[k].Count() > 0)
                m_uPrioWork[k] |= QV_SOCKWORK_UNRELSEND;
        return !bMore;
    }
    return true;
}

void CQVSockLink::OnUnrelData(uint32_t p, const uint8_t* pPacket, uint32_t uLen)
{
    CQVTQue<QVSockBuf>& q = m_unrelRecvQ[p];
    if (!UnrelQueue(q, m_usRecvSlots[p]))
        return;
    // When the queue is full the new message is dropped, and the older ones stay in order.
    if (q.Free() == 0) {
        qvDebugOut("CQVSocket::RecvData: Push unreliable failed, uSock=%u, Name=%s", m_uSock, "");
        return;
    }
    QVSockBuf* b = m_pEnv->pool->BufAlloc(uLen, 0);
    if (b == nullptr)
        return;
    memcpy(b->Packet(), pPacket, uLen);
    if (q.Push(b) != 0) {
        m_pEnv->pool->BufFree(b);
        return;
    }
    RaiseWork(QV_SOCKWORK_UNRELRECV, p);
}

bool CQVSockLink::StepUnrelRecv()
{
    if (!m_bOwner)
        return true;
    for (uint32_t p = 0; p < kPrios; ++p) {
        if (!(m_uPrioWork[p] & QV_SOCKWORK_UNRELRECV))
            continue;
        m_uPrioWork[p] &= ~QV_SOCKWORK_UNRELRECV;
        QVSockBuf* b = nullptr;
        // The message is only looked at and stays queued until ReceiveUnrel or ReceiveUnrelDrop
        // takes it. The final 1 tells this event from that of a reliable message.
        if (m_unrelRecvQ[p].IsInit() && m_unrelRecvQ[p].Peek(0, &b) == 0) {
            if (b == nullptr) {
                qvDebugOut("Socket::DispUnrelRecv, Null buffer.");
            } else {
                const QVDataHeader h = Header(b);
                m_pEnv->out->LinkEvent(this, 4, p, h.method, h.object, h.param, 1);
            }
        }
        break;
    }
    for (uint32_t p = 0; p < kPrios; ++p)
        if ((m_uPrioWork[p] & QV_SOCKWORK_UNRELRECV) && m_unrelRecvQ[p].IsInit() &&
            m_unrelRecvQ[p].Count() > 0)
            return false;
    return true;
}

int CQVSockLink::ReceiveUnrel(QVSockMsg* pMsg)
{
    uint32_t p = pMsg->prio;
    if (p > 3) {
        for (p = 0; p < kPrios; ++p)
            if (m_unrelRecvQ[p].IsInit() && m_unrelRecvQ[p].Count() > 0)
                break;
        if (p == kPrios)
            return 0;
    }
    CQVTQue<QVSockBuf>& q = m_unrelRecvQ[p];
    if (!q.IsInit() || q.Count() == 0)
        return 0;
    QVSockBuf* b = nullptr;
    if (q.Peek(0, &b) != 0 || b == nullptr) {
        qvDebugOut("Socket::ReceiveUnrelCheck, bad buffer. uSock=%u", m_uSock);
        return -5;
    }
    const QVDataHeader h = Header(b);
    // Size, object and method are tested before the pop, so a refused message stays at the head
    // for another try.
    if (b->Payload() > pMsg->size)
        return -6;
    if (pMsg->object != 0 && pMsg->object != h.object) {
        qvDebugOut("CQVSocket::ReceiveUnrel ulObject not match");
        return -3;
    }
    if (pMsg->method != 0xFFFF && pMsg->method != h.method) {
        qvDebugOut("CQVSocket::ReceiveUnrel uMethod not match");
        return -2;
    }
    // The length is saved because the buffer is gone after the free, while the answer still needs
    // it.
    const uint32_t n = b->Payload();
    memcpy(pMsg->data, b->Packet() + kDataPayloadAt, n);
    q.Pop(&b);
    m_pEnv->pool->BufFree(b);
    // The next queued message needs an event of its own, so the work is raised again after each
    // read.
    RaiseWork(QV_SOCKWORK_UNRELRECV, p);
    if (n == 0)
        return 0;
    pMsg->handle = 0;
    pMsg->object = h.object;
    pMsg->method = h.method;
    pMsg->secondId = h.secondId;
    pMsg->param = h.param;
    pMsg->prio = p;
    pMsg->count = q.Count();
    return static_cast<int>(n);
}

// ---- queue maintenance ----

void CQVSockLink::ReceiveDrop(uint32_t p, uint32_t uMethod, uint32_t uObject, uint32_t uParam)
{
    if (p >= kPrios)
        return;
    RecvState& r = m_recv[p];
    CQVTQue<QVSockBuf>& q = m_recvQ[p];
    QVSockBuf* b = nullptr;
    if (r.leftover + r.readable == 0)
        return;
    if (q.Peek(0, &b) != 0 || b == nullptr) {
        qvDebugOut("Socket::ReceiveDrop, Null buffer. uSock=%u", m_uSock);
        return;
    }
    const QVDataHeader h0 = Header(b);
    const bool bStream = (h0.flags & QV_DATA_STREAM) != 0;
    // Method 0xFFFF and object 0 match anything, and the parameter is compared for streams alone.
    // If the head message does not match, nothing is dropped, even if a later one would.
    if ((uMethod != 0xFFFF && uMethod != h0.method) || (uObject != 0 && uObject != h0.object) ||
        (bStream && uParam != h0.param))
        return;
    while (r.leftover + r.readable > 0) {
        if (q.Peek(0, &b) != 0 || b == nullptr) {
            qvDebugOut("Socket::ReceiveDrop, Null buffer. uSock=%u", m_uSock);
            break;
        }
        const QVDataHeader h = Header(b);
        // A stream is dropped up to the first block that belongs to something else; a normal
        // message ends at its last block below.
        if (bStream &&
            (!(h.flags & QV_DATA_STREAM) || h.method != h0.method || h.object != h0.object ||
             h.param != h0.param))
            break;
        qvDebugOut(
            "CQVSocket::ReceiveDrop 2, uSock=%u, uPrio=%u, uMethod=%u, uObject=%u, uDataSize=%u",
            m_uSock, p, h.method, h.object, b->Payload());
        DropHead(p);
        if (!bStream && (h.flags & QV_DATA_LAST))
            break;
    }
    // The freed slots may reopen a closed window, and a message behind the dropped one may need
    // its event.
    RaiseWork(QV_SOCKWORK_WNDUPDATE, p);
}

void CQVSockLink::ReceiveUnrelDrop(uint32_t p, uint32_t uMethod, uint32_t uObject)
{
    if (p >= kPrios || !m_unrelRecvQ[p].IsInit())
        return;
    CQVTQue<QVSockBuf>& q = m_unrelRecvQ[p];
    QVSockBuf* b = nullptr;
    if (q.Peek(0, &b) != 0 || b == nullptr)
        return;
    const QVDataHeader h0 = Header(b);
    if ((uMethod != 0xFFFF && uMethod != h0.method) || (uObject != 0 && uObject != h0.object))
        return;
    // Drops the run of messages with the head's own method and object, even when the caller passed
    // wildcards.
    while (q.Peek(0, &b) == 0 && b != nullptr) {
        const QVDataHeader h = Header(b);
        if (h.method != h0.method || h.object != h0.object)
            break;
        q.Pop(&b);
        m_pEnv->pool->BufFree(b);
        qvDebugOut("CQVSocket::ReceiveUnrelDrop 2, uSock=%u, uPrio=%u, Pend=%u", m_uSock, p,
                   q.Count());
    }
    RaiseWork(QV_SOCKWORK_UNRELRECV, p);
}

void CQVSockLink::SendDrop(uint32_t p, uint32_t uValue, bool bByObject)
{
    if (p >= kPrios)
        return;
    SendState& s = m_send[p];
    CQVTQue<QVSockBuf>& q = m_sendQ[p];
    const uint32_t queued = q.Count();
    // Sent blocks must keep their places, because their numbers come from the queue position. If
    // nothing is unsent, there is nothing to drop.
    if (s.top >= queued)
        return;
    // Rotate the queue once, keeping the sent blocks, the rest of a normal
    // message already partly sent, and every block that does not match.
    bool bInMessage = false;
    if (s.top > 0) {
        QVSockBuf* b = nullptr;
        // The last sent block decides: without a last or stream flag, the following blocks belong
        // to its message and must stay, or the receiver would wait for an end that never comes.
        bInMessage = q.Peek(s.top - 1u, &b) == 0 && b != nullptr &&
            !(Flags(b) & (QV_DATA_LAST | QV_DATA_STREAM));
    }
    // Each block is popped once and pushed back if kept, which preserves the order. The count is
    // taken beforehand so that returned blocks are not visited twice.
    for (uint32_t i = 0; i < queued; ++i) {
        QVSockBuf* b = nullptr;
        q.Pop(&b);
        bool bKeep = true;
        if (i >= s.top && b != nullptr) {
            if (bInMessage) {
                if (Flags(b) & QV_DATA_LAST)
                    bInMessage = false;
            } else {
                const QVDataHeader h = Header(b);
                const bool bMatch = bByObject ? h.object == uValue : b->tag == uValue;
                if (bMatch) {
                    bKeep = false;
                    if (bByObject)
                        qvDebugOut("CQVSocket::SendDrop: uSock=%u, uPrio=%u, uObject=%u", m_uSock,
                                   p, uValue);
                }
            }
        }
        if (bKeep)
            q.Push(b);
        else
            m_pEnv->pool->BufFree(b);
    }
}

int CQVSockLink::SendUpdatePending(const QVSockMsg* pMsg, uint32_t uFirst, uint32_t uEnd)
{
    const uint32_t p = pMsg->prio;
    if (p >= kPrios || uEnd < uFirst)
        return -4;
    CQVTQue<QVSockBuf>& q = m_sendQ[p];
    const uint8_t* pData = static_cast<const uint8_t*>(pMsg->data);
    for (uint32_t i = 0; i < q.Count(); ++i) {
        QVSockBuf* b = nullptr;
        if (q.Peek(i, &b) != 0 || b == nullptr)
            continue;
        const QVDataHeader h = Header(b);
        if ((h.flags & QV_DATA_STREAM) || h.object != pMsg->object || h.method != pMsg->method ||
            h.secondId != pMsg->secondId || h.param != pMsg->param || b->Payload() != pMsg->size)
            continue;
        const uint8_t* pay = b->Packet() + kDataPayloadAt;
        // Both limits are clipped to the message size, which equals the block's payload by the
        // test above, so the compares before and after the range stay inside both buffers.
        const uint32_t a = std::min(uFirst, pMsg->size), e = std::min(uEnd, pMsg->size);
        if (memcmp(pay, pData, a) == 0 && memcmp(pay + e, pData + e, pMsg->size - e) == 0) {
            RaiseWork(QV_SOCKWORK_SEND, p);
            return 0;
        }
    }
    return -4;
}

void CQVSockLink::SendMoveTo(CQVSockLink* pDst)
{
    // Moves the queued blocks to another link, with sent but unreleased ones first as before. Both
    // links must share one buffer pool, since the target later frees what it receives.
    for (uint32_t p = 0; p < kPrios; ++p) {
        QVSockBuf* b = nullptr;
        while (m_sendQ[p].Pop(&b) == 0) {
            if (b == nullptr)
                continue;
            // A block the target has no room for goes back to the pool and is not sent.
            if (pDst->m_sendQ[p].Push(b) != 0)
                m_pEnv->pool->BufFree(b);
        }
        // The old positions and windows describe blocks that are gone. The target sets its own
        // cookie and numbers when it transmits.
        ResetSend(p);
        m_uPrioWork[p] &= ~(QV_SOCKWORK_SEND | QV_SOCKWORK_LOSS | QV_SOCKWORK_ACKED);
        if (pDst->m_sendQ[p].Count() > 0)
            pDst->RaiseWork(QV_SOCKWORK_SEND, p);
    }
}
