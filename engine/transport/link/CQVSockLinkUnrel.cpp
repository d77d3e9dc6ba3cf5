// CQVSockLink: unreliable messages: one block each, their own queues, never
// acknowledged.
#include "CQVSockLink.h"

#include <algorithm>
#include <cstring>

#include "CQVSockNotes.h"
#include "qvDebug.h"
#include "qvSockBlock.h"

namespace {

// TimerRound counts m_usUnrelActive down once per round, so this value keeps a priority marked for
// four rounds, about 200 ms, after its latest unreliable send; another send starts the count
// again.
constexpr uint16_t kUnrelRounds = 4;

} // namespace

// ---- unreliable messages ----

bool CQVSockLink::UnrelQueue(CQVTQue<QVSockBuf>& q, uint32_t slots)
{
    // The queue is created on first use, so links without unreliable traffic pay nothing. A slot
    // count of 0 becomes 1.
    return q.IsInit() || q.Init(std::max<uint32_t>(slots, 1)) == 0;
}

int CQVSockLink::SendUnrel(QVSockMsg* msg, uint32_t flags)
{
    // A message has to fit one block, as nothing here splits or reassembles it.
    if (msg->size > MDU())
        return -4;
    // Priorities above 3 are clamped, so 9 becomes 3, and the result is written back to msg->prio
    // for the caller.
    const uint32_t p = std::min<uint32_t>(msg->prio, 3);
    CQVTQue<QVSockBuf>& q = m_unrelSendQ[p];
    if (!UnrelQueue(q, m_usSendSlots[p]))
        return -1;
    msg->prio = p;
    if (msg->size == 0)
        return 0;
    // A full queue takes nothing and answers 0, as an empty message does; raising the work again
    // lets the queue drain before the caller retries.
    if (q.Free() == 0) {
        RaiseWork(QV_SOCKWORK_UNRELSEND, p);
        qvDebugOut("CQVSocket::SendUnrel, Not buffer, uSock=%u, uPrio=%u", m_uSock, p);
        return 0;
    }
    QVSockBuf* b = m_pEnv->pool->BufAlloc(msg->size, QV_DATA_HEADER);
    if (b == nullptr) {
        qvDebugOut("CQVSocket::SendUnrel 1");
        return -1;
    }
    QVDataHeader h{};
    h.flags =
        static_cast<uint8_t>(QV_DATA_UNREL | ((flags & QV_SEND_ENCRYPT) ? QV_DATA_ENCRYPT : 0) |
                             ((flags & QV_SEND_COMPRESS) ? QV_DATA_COMPRESS : 0));
    h.prio = static_cast<uint8_t>(p);
    h.object = msg->object;
    h.method = msg->method;
    h.secondId = msg->secondId;
    h.param = msg->param;
    qvDataHeaderWrite(h, b->Packet());
    memcpy(b->Packet() + QV_DATA_HEADER, msg->data, msg->size);
    b->tag = msg->handle;
    // The queue owns the block only after a successful Push, so on failure it goes back to the
    // pool here.
    if (q.Push(b) != 0) {
        m_pEnv->pool->BufFree(b);
        qvDebugOut("CQVSocket::SendUnrel 2");
        return -1;
    }
    msg->count = q.Free();
    RaiseWork(QV_SOCKWORK_UNRELSEND, p);
    return static_cast<int>(msg->size);
}

bool CQVSockLink::StepUnrelSend()
{
    // Outside state 2 the bits are dropped but the queued blocks stay; state 0 also asks for the
    // handshake to start.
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
        for (uint32_t q = 0; q < p; ++q)
            if (m_uPrioWork[q] & (QV_SOCKWORK_SEND | QV_SOCKWORK_LOSS))
                return false; // a more urgent priority goes first
        CQVTQue<QVSockBuf>& q = m_unrelSendQ[p];
        QVSockBuf* b = nullptr;
        // At most one block leaves per call. It is freed right after Transmit, since without an
        // ack there is nothing to keep for a resend.
        if (q.IsInit() && q.Pop(&b) == 0 && b != nullptr) {
            Transmit(b, 0);
            m_pEnv->pool->BufFree(b);
            // The send is charged as half a tick budget to this priority and those after it: with
            // tickBudget 10 and tickSent 3, tickSent becomes 8.
            for (uint32_t k = p; k < kPrios; ++k)
                m_send[k].tickSent =
                    static_cast<uint16_t>(m_send[k].tickSent + m_send[k].tickBudget / 2);
            m_usUnrelActive[p] = kUnrelRounds;
        }
        bool more = false;
        for (uint32_t k = p; k < kPrios; ++k)
            more = more || (m_unrelSendQ[k].IsInit() && m_unrelSendQ[k].Count() > 0);
        if (!(q.IsInit() && q.Count() > 0))
            m_uPrioWork[p] &= ~QV_SOCKWORK_UNRELSEND;
        // Later priorities get their bit back if they hold blocks, because the branch for other
        // states may have cleared it while their queues were filled.
        for (uint32_t k = p + 1; k < kPrios; ++k)
            if (m_unrelSendQ[k].IsInit() && m_unrelSendQ[k].Count() > 0)
                m_uPrioWork[k] |= QV_SOCKWORK_UNRELSEND;
        return !more;
    }
    return true;
}

void CQVSockLink::OnUnrelData(uint32_t p, const uint8_t* packet, uint32_t len)
{
    CQVTQue<QVSockBuf>& q = m_unrelRecvQ[p];
    if (!UnrelQueue(q, m_usRecvSlots[p]))
        return;
    // When the queue is full the arriving block is dropped and the older ones are kept.
    if (q.Free() == 0) {
        QV_SOCK_NOTE(m_pEnv->notes,
                     "CQVSocket::RecvData: Push unreliable failed, uSock=%u, Name=%s", m_uSock, "");
        return;
    }
    QVSockBuf* b = m_pEnv->pool->BufAlloc(len, 0);
    if (b == nullptr)
        return;
    memcpy(b->Packet(), packet, len);
    if (q.Push(b) != 0) {
        m_pEnv->pool->BufFree(b);
        return;
    }
    RaiseWork(QV_SOCKWORK_UNRELRECV, p);
}

bool CQVSockLink::StepUnrelRecv()
{
    // Without an owner the bits stay set, so the arrivals can still be announced later.
    if (!m_bOwner)
        return true;
    for (uint32_t p = 0; p < kPrios; ++p) {
        if (!(m_uPrioWork[p] & QV_SOCKWORK_UNRELRECV))
            continue;
        // Only the head is announced, and it is peeked, not popped. ReceiveUnrel removes it and
        // raises the bit again, which announces the next one.
        m_uPrioWork[p] &= ~QV_SOCKWORK_UNRELRECV;
        QVSockBuf* b = nullptr;
        if (m_unrelRecvQ[p].IsInit() && m_unrelRecvQ[p].Peek(0, &b) == 0) {
            if (b == nullptr) {
                qvDebugOut("Socket::DispUnrelRecv, Null buffer.");
            } else {
                const QVDataHeader h = qvBlockHeader(b);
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

bool CQVSockLink::UnrelHeadIs(uint32_t prio, uint32_t method, uint32_t object, uint32_t param)
{
    QVSockBuf* b = nullptr;
    if (prio >= kPrios || !m_unrelRecvQ[prio].IsInit() || m_unrelRecvQ[prio].Peek(0, &b) != 0 ||
        b == nullptr)
        return false;
    // All three fields must match exactly; the wildcards of ReceiveUnrel do not apply here.
    const QVDataHeader h = qvBlockHeader(b);
    return h.method == method && h.object == object && h.param == param;
}

int CQVSockLink::ReceiveUnrel(QVSockMsg* msg)
{
    uint32_t p = msg->prio;
    // A priority above 3 means any: the lowest-numbered queue holding a block is used.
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
    const QVDataHeader h = qvBlockHeader(b);
    // The size, object and method checks run before the Pop, so a refused block stays at the head
    // and can be fetched with a larger buffer or other filters. Object 0 and method 0xFFFF match
    // anything.
    if (b->Payload() > msg->size)
        return -6;
    if (msg->object != 0 && msg->object != h.object) {
        qvDebugOut("CQVSocket::ReceiveUnrel ulObject not match");
        return -3;
    }
    if (msg->method != 0xFFFF && msg->method != h.method) {
        qvDebugOut("CQVSocket::ReceiveUnrel uMethod not match");
        return -2;
    }
    const uint32_t n = b->Payload();
    memcpy(msg->data, b->Packet() + QV_DATA_HEADER, n);
    q.Pop(&b);
    m_pEnv->pool->BufFree(b);
    // Raised even when the queue is now empty; StepUnrelRecv then finds no head and just clears
    // the bit.
    RaiseWork(QV_SOCKWORK_UNRELRECV, p);
    if (n == 0)
        return 0;
    msg->handle = 0;
    msg->object = h.object;
    msg->method = h.method;
    msg->secondId = h.secondId;
    msg->param = h.param;
    msg->prio = p;
    msg->count = q.Count();
    return static_cast<int>(n);
}
