// CQVSockLink: segmenting messages into blocks, transmission and the paced
// sending of new blocks.
#include "CQVSockLink.h"

#include <algorithm>
#include <cstring>

#include "qvDebug.h"
#include "qvSockBlock.h"
#include "qvSockPayload.h"

// ---- segmenting ----

int CQVSockLink::Send(QVSockMsg* msg, uint32_t flags)
{
    const uint32_t p = std::min<uint32_t>(msg->prio, 3);
    const uint32_t mdu = MDU();
    CQVTQue<QVSockBuf>& q = m_sendQ[p];
    const bool stream = (flags & QV_SEND_STREAM) != 0;
    if (stream && IsBroken(p, msg->handle, msg->object, msg->method, msg->param))
        return -1; // blocks of it were lost at a restart (SettleSent)
    if (!stream) {
        const uint64_t blocks = (static_cast<uint64_t>(msg->size) + mdu - 1) / mdu;
        if (q.Free() < blocks) {
            RaiseWork(QV_SOCKWORK_SEND, p);
            msg->prio = p;
            msg->count = q.Free();
            return 0;
        }
    }
    QVDataHeader h{};
    h.flags = static_cast<uint8_t>(((flags & QV_SEND_ENCRYPT) ? QV_DATA_ENCRYPT : 0) |
                                   ((flags & QV_SEND_COMPRESS) ? QV_DATA_COMPRESS : 0) |
                                   (stream ? QV_DATA_STREAM : 0));
    h.prio = static_cast<uint8_t>(p);
    h.object = msg->object;
    h.method = msg->method;
    h.secondId = msg->secondId;
    h.param = msg->param;

    const uint8_t* data = static_cast<const uint8_t*>(msg->data);
    uint32_t done = 0;
    QVSockBuf* last = nullptr;
    int ret = 0;
    while (q.Free() > 0 && done < msg->size) {
        const uint32_t n = std::min(mdu, msg->size - done);
        QVSockBuf* b = m_pEnv->pool->BufAlloc(n, QV_DATA_HEADER);
        if (b == nullptr) {
            qvDebugOut("CQVSocket::Send 1");
            ret = -1;
            break;
        }
        b->tag = msg->handle;
        QVDataHeader hb = h;
        if (!stream && done + n == msg->size)
            hb.flags |= QV_DATA_LAST;
        qvDataHeaderWrite(hb, b->Packet());
        memcpy(b->Packet() + QV_DATA_HEADER, data + done, n);
        if (q.Push(b) != 0) {
            m_pEnv->pool->BufFree(b);
            ret = -1;
            break;
        }
        last = b;
        done += n;
    }
    // A non-stream message cut short by a failure still ends cleanly.
    if (ret < 0 && !stream && last != nullptr)
        last->Packet()[2] |= QV_DATA_LAST;
    msg->prio = p;
    msg->count = q.Free();
    if (q.Count() > 0)
        RaiseWork(QV_SOCKWORK_SEND, p);
    return ret < 0 ? ret : static_cast<int>(done);
}

// ---- transmission ----

// Mode 0 resend of the first unacknowledged block, 1 last block of a loss
// range, 2 other loss-range blocks, 3 a block that asks for an ack, 4 a
// block inside a burst. The block number is head + position.
int CQVSockLink::SendBlock(uint32_t p, uint32_t pos, int mode)
{
    if (m_usState != 2)
        return 0;
    QVSockBuf* b = nullptr;
    if (m_sendQ[p].Peek(pos, &b) != 0 || b == nullptr)
        return 0;
    uint8_t* pkt = b->Packet();
    switch (mode) {
    case 2:
        pkt[2] = static_cast<uint8_t>((pkt[2] & ~QV_DATA_ACKREQ) | QV_DATA_NOACK);
        break;
    case 4:
        pkt[2] = static_cast<uint8_t>(pkt[2] & ~(QV_DATA_ACKREQ | QV_DATA_NOACK));
        break;
    default:
        pkt[2] = static_cast<uint8_t>((pkt[2] & ~QV_DATA_NOACK) | QV_DATA_ACKREQ);
        break;
    }
    return Transmit(b, m_send[p].head + pos);
}

// Fills in cookie and block number, applies the payload transforms and hands
// the packet out. Without a session key the block stays unsent and key
// exchange work is raised.
int CQVSockLink::Transmit(QVSockBuf* b, uint32_t blockNo)
{
    uint8_t* pkt = b->Packet();
    qvDataSetCookie(pkt, m_uPeerCookie);
    qvDataSetBlockNo(pkt, blockNo);
    const uint8_t* out = nullptr;
    uint32_t uOut = 0;
    const int r = qvSockPayloadSeal(pkt, b->length, m_pEnv->out->LinkCipher(this), m_pEnv->work1,
                                    m_pEnv->work2, &out, &uOut, m_pEnv->zlib);
    if (r == QV_SEAL_NO_KEY) {
        m_bKeyWait = true;
        RaiseWork(QV_SOCKWORK_KEYEXCHANGE, kPrios);
        m_pEnv->out->LinkTimer(this);
        return -1;
    }
    if (r != QV_SEAL_OK)
        return 0;
    m_bKeyWait = false;
    m_pEnv->out->LinkSend(this, out, uOut);
    return 1;
}

// ---- sending new blocks ----

bool CQVSockLink::StepSendData()
{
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
    const uint32_t tick = Tick();
    uint32_t credit = Credit(p);
    if (credit == 0) {
        m_uPrioWork[p] &= ~QV_SOCKWORK_SEND;
    } else if (UnrelWaiting(p)) {
        qvDebugOut("CQVSocket::DispSendData: DispSendUnrelLimit, Sock=%u", m_uSock);
        return false;
    } else {
        if (tick != s.lastSendTick)
            s.tickSent = 0;
        const uint32_t queued = q.Count();
        const uint32_t allowed = PaceAllowance(s);
        if (s.tickSent >= allowed) {
            MarkTickFull(p, allowed);
        } else if (s.top < queued) {
            const uint32_t pos = s.top;
            const uint32_t inFlightBefore = s.top - s.acked;
            ++s.top;
            --credit;
            const bool burst = inFlightBefore > 0 && s.tickSent + 1u < allowed && credit > 0 &&
                s.tickSent > 0 && s.burst < 3 && s.top < queued;
            const int mode = burst ? 4 : 3;
            if (mode == 3) {
                s.burst = 0;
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
            if (s.tickSent >= allowed && credit > 0 && s.top < queued) {
                MarkTickFull(p, allowed);
            } else if (credit == 0 || s.top >= queued) {
                m_uPrioWork[p] &= ~QV_SOCKWORK_SEND;
            }
        } else {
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
        const bool full = (m_ucWndFull >> i) & 1;
        if (m_send[i].top < m_sendQ[i].Count() && Credit(i) > 0 && !full) {
            m_uPrioWork[i] |= QV_SOCKWORK_SEND;
            return false;
        }
    }
    return FirstPrioWith(QV_SOCKWORK_SEND) == kPrios;
}

// A budget above kPaceFloor is spread over the tick: a fifth more of it may
// go in each 2 ms slice. A whole window sent at the start of a tick waited in
// the receiver's socket buffer ahead of every later datagram, urgent ones
// among them, while the receiver worked through it; in slices the same
// budget leaves as bursts a fifth the size. The tick's total is unchanged.
uint32_t CQVSockLink::PaceAllowance(const SendState& s) const
{
    if (s.tickBudget <= kPaceFloor || m_pEnv->tickStartMs == nullptr || m_pEnv->nowMs == nullptr)
        return s.tickBudget;
    // The tick's start first: a tick that begins in between makes the
    // elapsed time wrap to a large figure, which allows the whole budget.
    const uint32_t start = m_pEnv->tickStartMs->load(std::memory_order_acquire);
    const uint32_t slice = std::min((m_pEnv->nowMs() - start) / kPaceSliceMs, kPaceSlices - 1);
    return std::max<uint32_t>(kPaceFloor, s.tickBudget * (slice + 1) / kPaceSlices);
}

void CQVSockLink::MarkTickFull(uint32_t p, uint32_t allowed)
{
    m_ucWndFull |= static_cast<uint8_t>(1u << p);
    m_uPrioWork[p] &= ~QV_SOCKWORK_SEND;
    if (allowed < m_send[p].tickBudget)
        m_pEnv->out->LinkPaceWait(this);
    else
        m_pEnv->out->LinkTickWait(this);
}

bool CQVSockLink::TickWait()
{
    if (m_usState != 2) {
        m_ucWndFull = 0;
        return false;
    }
    for (uint32_t p = 0; p < kPrios; ++p) {
        const uint8_t bit = static_cast<uint8_t>(1u << p);
        if (!(m_ucWndFull & bit))
            continue;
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
