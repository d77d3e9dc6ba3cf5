// CQVSockLink: life cycle, handshake effects on the queues, work bits and
// queue sizes.
#include "CQVSockLink.h"

#include <algorithm>

#include "qvSockBlock.h"

// ---- life cycle ----

int CQVSockLink::Init(const QVSockLinkEnv* env, const uint16_t sendSlots[4],
                      const uint16_t recvSlots[4], uint32_t sock)
{
    // Must come before m_pEnv changes: blocks from an earlier Init go back to the pool of the
    // environment they were queued under.
    Release();
    m_pEnv = env;
    m_uSock = sock;
    for (uint32_t p = 0; p < kPrios; ++p) {
        m_usSendSlots[p] = sendSlots[p];
        m_usRecvSlots[p] = recvSlots[p];
        if (m_sendQ[p].Init(sendSlots[p]) != 0 || m_recvQ[p].Init(recvSlots[p]) != 0) {
            Release();
            return 0;
        }
        ResetSend(p);
        ResetRecv(p);
        // ResetRecv carries the marker over, so its first value is set here; 0 would mean a closed
        // window had been announced.
        m_recv[p].wndMarker = 0xFFFF;
    }
    return 1;
}

void CQVSockLink::FreeQueue(CQVTQue<QVSockBuf>& q)
{
    // Also covers a link that was never set up, where m_pEnv is still null, and unreliable queues
    // that were never used.
    if (!q.IsInit())
        return;
    QVSockBuf* b = nullptr;
    while (q.Pop(&b) == 0)
        if (b != nullptr)
            m_pEnv->pool->BufFree(b);
    q.Release();
}

void CQVSockLink::Release()
{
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
    m_uStaleAcks = 0;
    m_uStaleRunMax = 0;
    for (BrokenStream& x : m_broken)
        x = BrokenStream{};
    m_uBrokenNext = 0;
}

void CQVSockLink::ResetSend(uint32_t p)
{
    SendState& s = m_send[p];
    // At least 1, because Credit would stay 0 with an empty window and nothing could be sent.
    const uint16_t w = std::max<uint16_t>(m_pEnv->wndMin[p], 1);
    s = SendState{};
    s.probeBlock = kNone;
    s.lastLossBlock = kNone;
    s.lastSendTick = Tick();
    s.wnd = s.wndGrown = s.wndLossMin = s.tickBudget = w;
    s.resendInterval = 10;
    s.peerWnd = 0xFFFF;
    // The window-update timer belongs to the receive side and stays armed.
    m_uTimer[p] &= ~(QV_SOCKTIMER_DATA | QV_SOCKTIMER_LOSS);
    m_ucWndFull &= static_cast<uint8_t>(~(1u << p));
}

void CQVSockLink::ResetRecv(uint32_t p)
{
    RecvState& r = m_recv[p];
    const uint16_t marker = r.wndMarker;
    r = RecvState{};
    r.wndMarker = marker;
}

void CQVSockLink::Connect()
{
    m_usState = 2;
    for (uint32_t p = 0; p < kPrios; ++p) {
        // Has to precede ResetSend, which zeroes the top and acked counts that tell sent blocks
        // from unsent ones.
        SettleSent(p);
        ResetSend(p);
        if (m_sendQ[p].Count() > 0)
            RaiseWork(QV_SOCKWORK_SEND, p);
    }
}

// Keeps the unread blocks at the head that form complete messages (the
// sender resends a message whose last block had not arrived whole, from its
// first block, so partial blocks would splice onto the resent copy).
void CQVSockLink::Rebase()
{
    bool keptAny = false;
    for (uint32_t p = 0; p < kPrios; ++p) {
        RecvState& r = m_recv[p];
        CQVTQue<QVSockBuf>& q = m_recvQ[p];
        const uint32_t avail = std::min<uint32_t>(r.leftover + r.readable, q.Count());
        uint32_t keep = 0;
        // keep ends just behind the last block that closes a message or belongs to a stream. With
        // five readable blocks and the last-block flag on indexes 1 and 3, keep is 4 and the fifth
        // block is freed. The kMaxLeftover bound also keeps the kept array from overflowing.
        for (uint32_t i = 0; i < avail && i < kMaxLeftover; ++i) {
            QVSockBuf* b = nullptr;
            if (q.Peek(i, &b) != 0 || b == nullptr)
                break;
            if (qvBlockFlags(b) & (QV_DATA_LAST | QV_DATA_STREAM))
                keep = i + 1;
        }
        // Free everything behind the kept blocks.
        const uint32_t count = q.Count();
        for (uint32_t i = keep; i < count; ++i) {
            QVSockBuf* b = nullptr;
            if (q.Peek(i, &b) == 0 && b != nullptr) {
                m_pEnv->pool->BufFree(b);
                // The slot is emptied so that the queue holds no pointer to a buffer the pool may
                // hand out again.
                q.PutAt(i, nullptr);
            }
        }
        // Shrink the queue to the kept blocks: pop them all and push back.
        QVSockBuf* kept[kMaxLeftover];
        uint32_t n = 0;
        QVSockBuf* b = nullptr;
        // Runs until the queue is empty; pops past keep only discard the emptied slots.
        while (q.Pop(&b) == 0)
            if (n < keep)
                kept[n++] = b;
        for (uint32_t i = 0; i < n; ++i)
            q.Push(kept[i]);
        r = RecvState{};
        r.leftover = static_cast<uint16_t>(n);
        // The same value RecvWindow now gives: a capacity of 64 with 4 kept blocks leaves 60.
        r.wndMarker = static_cast<uint16_t>(std::min<uint32_t>(q.Free(), q.Capacity() - n));
        m_uTimer[p] &= ~QV_SOCKTIMER_WNDUPDATE;
        if (n == 0)
            m_uPrioWork[p] &= ~(QV_SOCKWORK_RECV | QV_SOCKWORK_WNDUPDATE);
        else
            keptAny = true;
    }
    // The socket-wide bits stand for all priorities, so they go only when no priority kept a
    // block.
    if (!keptAny)
        m_uWork &= ~(QV_SOCKWORK_RECV | QV_SOCKWORK_WNDUPDATE);
    if (m_usState == 2)
        for (uint32_t p = 0; p < kPrios; ++p)
            if (m_sendQ[p].Count() > 0)
                RaiseWork(QV_SOCKWORK_SEND, p);
}

// ---- small helpers ----

uint32_t CQVSockLink::MDU() const
{
    return m_uMDU != 0 ? m_uMDU : m_pEnv->defaultMDU;
}

uint32_t CQVSockLink::Tick() const
{
    return m_pEnv->tick->load(std::memory_order_relaxed);
}

uint32_t CQVSockLink::Credit(uint32_t p) const
{
    const SendState& s = m_send[p];
    // Guards the unsigned subtraction. With top 20 and acked 12, 8 blocks are in flight: a window
    // of 10 leaves credit 2, and one that has shrunk to 6 leaves 0.
    const uint32_t inFlight = s.top >= s.acked ? s.top - s.acked : 0;
    return inFlight < s.wnd ? s.wnd - inFlight : 0;
}

uint32_t CQVSockLink::RecvTop(uint32_t p) const
{
    // Counts the slots under the current numbering, so blocks kept by Rebase are left out: 10
    // queued with 3 left over gives 7.
    const uint32_t queued = m_recvQ[p].Count();
    return queued > m_recv[p].leftover ? queued - m_recv[p].leftover : 0;
}

uint32_t CQVSockLink::RecvWindow(uint32_t p) const
{
    const CQVTQue<QVSockBuf>& q = m_recvQ[p];
    const uint32_t room = q.Capacity() > m_recv[p].leftover ? q.Capacity() - m_recv[p].leftover : 0;
    return std::min<uint32_t>(q.Free(), room);
}

bool CQVSockLink::UnrelWaiting(uint32_t p) const
{
    // Looks at p and the more urgent priorities below it in number, so p must be less than kPrios.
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
    return (m_ucOwnCaps & QV_CAP_LOSS_RANGE) && (m_ucPeerCaps & QV_CAP_LOSS_RANGE);
}

uint32_t CQVSockLink::FirstPrioWith(uint32_t bit) const
{
    for (uint32_t p = 0; p < kPrios; ++p)
        if (m_uPrioWork[p] & bit)
            return p;
    return kPrios;
}

// The priority a step of a connected link serves: the first with the bit,
// kPrios when none. Out of state 2 the bit is dropped from every priority.
uint32_t CQVSockLink::ConnectedPrioWith(uint32_t bit)
{
    if (m_usState == 2)
        return FirstPrioWith(bit);
    // Only the per-priority bits go; the socket-wide bit in m_uWork stays until ClearWork.
    DropPrioWork(bit);
    return kPrios;
}

void CQVSockLink::DropPrioWork(uint32_t bit)
{
    for (uint32_t p = 0; p < kPrios; ++p)
        m_uPrioWork[p] &= ~bit;
}

void CQVSockLink::RaiseWork(uint32_t bits, uint32_t prio)
{
    // A prio of kPrios marks socket-wide work and skips the array. Both words are set before
    // LinkWork, so the socket layer finds the bits when it is called.
    if (prio < kPrios)
        m_uPrioWork[prio] |= bits;
    m_uWork |= bits;
    m_pEnv->out->LinkWork(this);
}

void CQVSockLink::ArmTimer(uint32_t p, uint32_t bit)
{
    m_uTimer[p] |= bit;
    m_pEnv->out->LinkTimer(this);
}

bool CQVSockLink::HasTimers() const
{
    for (uint32_t p = 0; p < kPrios; ++p)
        if (m_uTimer[p] != 0)
            return true;
    return false;
}

bool CQVSockLink::CookieNoteDue()
{
    const uint32_t tick = Tick();
    // The unsigned difference stays right when the tick counter wraps. A note at tick 500 holds
    // back the next until tick 600, and the flag lets the first one through at any tick. A true
    // answer starts a new interval, so ask only when the line will be written.
    if (m_bCookieNoted && tick - m_uCookieNoteTick < kCookieNoteTicks)
        return false;
    m_bCookieNoted = true;
    m_uCookieNoteTick = tick;
    return true;
}

void CQVSockLink::Restart()
{
    // Queued blocks are left in place; when the handshake completes again, Connect settles those
    // already sent and raises send work for the rest.
    m_usState = 0;
    RaiseWork(QV_SOCKWORK_INITSTART, kPrios);
}

uint32_t CQVSockLink::SendQueueFree(uint32_t p) const
{
    // An out-of-range priority reads as 0 here and in the three queries below, so a caller's
    // number never indexes past the arrays.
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
