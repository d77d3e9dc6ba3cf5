// CQVSockLink: queue maintenance: dropping received and queued messages, the
// pending-duplicate check and moving a socket's sends.
#include "CQVSockLink.h"

#include <algorithm>
#include <cstring>

#include "qvDebug.h"
#include "qvSockBlock.h"

// ---- queue maintenance ----

void CQVSockLink::ReceiveDrop(uint32_t p, uint32_t uMethod, uint32_t uObject, uint32_t uParam)
{
    // Works on the message at the head of the queue. Method 0xFFFF and object 0 match anything,
    // while a stream head must also match uParam; on a mismatch nothing is dropped and no window
    // update is raised.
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
    const QVDataHeader h0 = qvBlockHeader(b);
    const bool bStream = (h0.flags & QV_DATA_STREAM) != 0;
    if ((uMethod != 0xFFFF && uMethod != h0.method) || (uObject != 0 && uObject != h0.object) ||
        (bStream && uParam != h0.param))
        return;
    while (r.leftover + r.readable > 0) {
        if (q.Peek(0, &b) != 0 || b == nullptr) {
            qvDebugOut("Socket::ReceiveDrop, Null buffer. uSock=%u", m_uSock);
            break;
        }
        const QVDataHeader h = qvBlockHeader(b);
        // A stream drop takes the whole run of head blocks sharing method, object and param, and
        // stops before the first block that differs. A normal message instead ends after its
        // QV_DATA_LAST block, which is dropped too.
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
    RaiseWork(QV_SOCKWORK_WNDUPDATE, p);
}

// Drops the run of head blocks that share the first block's method and object. The wildcards are
// those of ReceiveDrop, and raising UNRELRECV afterwards lets whatever is now at the head be
// looked at.
void CQVSockLink::ReceiveUnrelDrop(uint32_t p, uint32_t uMethod, uint32_t uObject)
{
    if (p >= kPrios || !m_unrelRecvQ[p].IsInit())
        return;
    CQVTQue<QVSockBuf>& q = m_unrelRecvQ[p];
    QVSockBuf* b = nullptr;
    if (q.Peek(0, &b) != 0 || b == nullptr)
        return;
    const QVDataHeader h0 = qvBlockHeader(b);
    if ((uMethod != 0xFFFF && uMethod != h0.method) || (uObject != 0 && uObject != h0.object))
        return;
    while (q.Peek(0, &b) == 0 && b != nullptr) {
        const QVDataHeader h = qvBlockHeader(b);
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
    // Taken before the loop, because the count changes with each pop and push. Exactly this many
    // turns put the kept blocks back in their old order: with top 2 and A B C D E queued, dropping
    // D leaves A B C E.
    const uint32_t queued = q.Count();
    if (s.top >= queued)
        return;
    // Rotate the queue once, keeping the sent blocks, the rest of a normal
    // message already partly sent, and every block that does not match.
    bool bInMessage = false;
    // If the last sent block neither ends a message nor belongs to a stream, the receiver already
    // has part of that message. Its remaining blocks are kept up to and including the one with
    // QV_DATA_LAST.
    if (s.top > 0) {
        QVSockBuf* b = nullptr;
        bInMessage = q.Peek(s.top - 1u, &b) == 0 && b != nullptr &&
            !(qvBlockFlags(b) & (QV_DATA_LAST | QV_DATA_STREAM));
    }
    for (uint32_t i = 0; i < queued; ++i) {
        QVSockBuf* b = nullptr;
        q.Pop(&b);
        bool bKeep = true;
        if (i >= s.top && b != nullptr) {
            if (bInMessage) {
                if (qvBlockFlags(b) & QV_DATA_LAST)
                    bInMessage = false;
            } else {
                const QVDataHeader h = qvBlockHeader(b);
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

// Looks for a queued non-stream block with the same header fields and size, whose payload equals
// the message outside uFirst to uEnd. Returns 0 and raises SEND when one is found, otherwise -4. A
// message spread over several blocks cannot match, since one block must hold the full size.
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
        const QVDataHeader h = qvBlockHeader(b);
        if ((h.flags & QV_DATA_STREAM) || h.object != pMsg->object || h.method != pMsg->method ||
            h.secondId != pMsg->secondId || h.param != pMsg->param || b->Payload() != pMsg->size)
            continue;
        const uint8_t* pay = b->Packet() + QV_DATA_HEADER;
        // Clamping keeps both compares inside the payload. With size 100, uFirst 20 and uEnd 30,
        // bytes 0 to 19 and 30 to 99 are compared; a range starting beyond the end makes the first
        // compare cover everything.
        const uint32_t a = std::min(uFirst, pMsg->size), e = std::min(uEnd, pMsg->size);
        if (memcmp(pay, pData, a) == 0 && memcmp(pay + e, pData + e, pMsg->size - e) == 0) {
            RaiseWork(QV_SOCKWORK_SEND, p);
            return 0;
        }
    }
    return -4;
}

// Appends the blocks, already sent ones included, to the same priority of pDst. Ownership moves
// with a successful push; a block the target queue refuses goes back to the pool.
void CQVSockLink::SendMoveTo(CQVSockLink* pDst)
{
    for (uint32_t p = 0; p < kPrios; ++p) {
        QVSockBuf* b = nullptr;
        while (m_sendQ[p].Pop(&b) == 0) {
            if (b == nullptr)
                continue;
            if (pDst->m_sendQ[p].Push(b) != 0)
                m_pEnv->pool->BufFree(b);
        }
        // The send state counts positions in the queue just emptied, so it is reset, and work bits
        // that refer to those blocks are cleared with it.
        ResetSend(p);
        m_uPrioWork[p] &= ~(QV_SOCKWORK_SEND | QV_SOCKWORK_LOSS | QV_SOCKWORK_ACKED);
        if (pDst->m_sendQ[p].Count() > 0)
            pDst->RaiseWork(QV_SOCKWORK_SEND, p);
    }
}
