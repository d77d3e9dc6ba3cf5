// CQVSockLink: queue maintenance: dropping received and queued messages, the
// pending-duplicate check and moving a socket's sends.
#include "CQVSockLink.h"

#include <algorithm>
#include <cstring>

#include "qvDebug.h"
#include "qvSockBlock.h"

// ---- queue maintenance ----

void CQVSockLink::ReceiveDrop(uint32_t p, uint32_t method, uint32_t object, uint32_t param)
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
    const QVDataHeader h0 = qvBlockHeader(b);
    const bool stream = (h0.flags & QV_DATA_STREAM) != 0;
    if ((method != 0xFFFF && method != h0.method) || (object != 0 && object != h0.object) ||
        (stream && param != h0.param))
        return;
    while (r.leftover + r.readable > 0) {
        if (q.Peek(0, &b) != 0 || b == nullptr) {
            qvDebugOut("Socket::ReceiveDrop, Null buffer. uSock=%u", m_uSock);
            break;
        }
        const QVDataHeader h = qvBlockHeader(b);
        if (stream &&
            (!(h.flags & QV_DATA_STREAM) || h.method != h0.method || h.object != h0.object ||
             h.param != h0.param))
            break;
        qvDebugOut(
            "CQVSocket::ReceiveDrop 2, uSock=%u, uPrio=%u, uMethod=%u, uObject=%u, uDataSize=%u",
            m_uSock, p, h.method, h.object, b->Payload());
        DropHead(p);
        if (!stream && (h.flags & QV_DATA_LAST))
            break;
    }
    RaiseWork(QV_SOCKWORK_WNDUPDATE, p);
}

void CQVSockLink::ReceiveUnrelDrop(uint32_t p, uint32_t method, uint32_t object)
{
    if (p >= kPrios || !m_unrelRecvQ[p].IsInit())
        return;
    CQVTQue<QVSockBuf>& q = m_unrelRecvQ[p];
    QVSockBuf* b = nullptr;
    if (q.Peek(0, &b) != 0 || b == nullptr)
        return;
    const QVDataHeader h0 = qvBlockHeader(b);
    if ((method != 0xFFFF && method != h0.method) || (object != 0 && object != h0.object))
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

void CQVSockLink::SendDrop(uint32_t p, uint32_t value, bool bByObject)
{
    if (p >= kPrios)
        return;
    if (!bByObject)
        ClearBroken(p, value); // the owner has let the broken stream go
    SendState& s = m_send[p];
    CQVTQue<QVSockBuf>& q = m_sendQ[p];
    const uint32_t queued = q.Count();
    if (s.top >= queued)
        return;
    // Rotate the queue once, keeping the sent blocks, the rest of a normal
    // message already partly sent, and every block that does not match.
    bool inMessage = false;
    if (s.top > 0) {
        QVSockBuf* b = nullptr;
        inMessage = q.Peek(s.top - 1u, &b) == 0 && b != nullptr &&
            !(qvBlockFlags(b) & (QV_DATA_LAST | QV_DATA_STREAM));
    }
    for (uint32_t i = 0; i < queued; ++i) {
        QVSockBuf* b = nullptr;
        q.Pop(&b);
        bool keep = true;
        if (i >= s.top && b != nullptr) {
            if (inMessage) {
                if (qvBlockFlags(b) & QV_DATA_LAST)
                    inMessage = false;
            } else {
                const QVDataHeader h = qvBlockHeader(b);
                const bool match = bByObject ? h.object == value : b->tag == value;
                if (match) {
                    keep = false;
                    if (bByObject)
                        qvDebugOut("CQVSocket::SendDrop: uSock=%u, uPrio=%u, uObject=%u", m_uSock,
                                   p, value);
                }
            }
        }
        if (keep)
            q.Push(b);
        else
            m_pEnv->pool->BufFree(b);
    }
}

int CQVSockLink::SendUpdatePending(const QVSockMsg* msg, uint32_t first, uint32_t end)
{
    const uint32_t p = msg->prio;
    if (p >= kPrios || end < first)
        return -4;
    CQVTQue<QVSockBuf>& q = m_sendQ[p];
    const uint8_t* data = static_cast<const uint8_t*>(msg->data);
    for (uint32_t i = 0; i < q.Count(); ++i) {
        QVSockBuf* b = nullptr;
        if (q.Peek(i, &b) != 0 || b == nullptr)
            continue;
        const QVDataHeader h = qvBlockHeader(b);
        if ((h.flags & QV_DATA_STREAM) || h.object != msg->object || h.method != msg->method ||
            h.secondId != msg->secondId || h.param != msg->param || b->Payload() != msg->size)
            continue;
        const uint8_t* pay = b->Packet() + QV_DATA_HEADER;
        const uint32_t a = std::min(first, msg->size), e = std::min(end, msg->size);
        if (memcmp(pay, data, a) == 0 && memcmp(pay + e, data + e, msg->size - e) == 0) {
            RaiseWork(QV_SOCKWORK_SEND, p);
            return 0;
        }
    }
    return -4;
}

void CQVSockLink::SendMoveTo(CQVSockLink* dst)
{
    for (uint32_t p = 0; p < kPrios; ++p) {
        QVSockBuf* b = nullptr;
        while (m_sendQ[p].Pop(&b) == 0) {
            if (b == nullptr)
                continue;
            if (dst->m_sendQ[p].Push(b) != 0)
                m_pEnv->pool->BufFree(b);
        }
        ResetSend(p);
        m_uPrioWork[p] &= ~(QV_SOCKWORK_SEND | QV_SOCKWORK_LOSS | QV_SOCKWORK_ACKED);
        if (dst->m_sendQ[p].Count() > 0)
            dst->RaiseWork(QV_SOCKWORK_SEND, p);
    }
}

uint32_t CQVSockLink::SendHandles(uint32_t* handles, uint32_t max)
{
    uint32_t n = 0;
    for (uint32_t p = 0; p < kPrios; ++p) {
        for (uint32_t i = 0; i < m_sendQ[p].Count(); ++i) {
            QVSockBuf* b = nullptr;
            if (m_sendQ[p].Peek(i, &b) != 0 || b == nullptr || b->tag == 0)
                continue;
            if (std::find(handles, handles + n, b->tag) != handles + n)
                continue;
            if (n == max)
                return n;
            handles[n++] = b->tag;
        }
    }
    return n;
}

// ---- blocks sent on the last connection ----

// A restart of the handshake numbers the queued blocks anew. The reader
// re-based its queues when it answered this end's InitQ: it kept the
// complete messages it had not read and dropped the blocks of incomplete
// ones. So a block this end had sent may be held or already taken at the
// reader although no Ack for it came (the Acks of the last round trip
// arrive while this end is not connected and are dropped): sent again
// under the new numbering it is taken twice. A stream block stands alone
// at the reader, and a stream carries no offsets (file data), so its bytes
// were written twice and a file completed different from its source. At
// the new connection:
// - a message whose blocks were all acknowledged, and each acknowledged
//   stream block, is delivered (event 3), not sent again;
// - a stream block sent and not acknowledged is lost: it is removed, with
//   the later queued blocks of its stream (they would follow a gap at the
//   reader), its owner hears of it (event 5 with its handle) as of a failed
//   send, and further blocks of that stream are refused;
// - everything else goes again under the new numbering: a normal message
//   sent in part whole (the reader dropped its part), a normal message sent
//   whole and not acknowledged too (the reader may take it twice: the
//   classes' normal messages carry their own offsets or ids, or their
//   owners free their multicast at once, so a loss report would turn a
//   possible duplicate into a silent loss), and a stream block without a
//   handle (no owner to hear of a loss).
void CQVSockLink::SettleSent(uint32_t p)
{
    const SendState& s = m_send[p];
    CQVTQue<QVSockBuf>& q = m_sendQ[p];
    const uint32_t queued = q.Count();
    const uint32_t top = std::min<uint32_t>(s.top, queued);
    if (top == 0)
        return;
    const uint32_t acked = std::min<uint32_t>(s.acked, top);
    // The normal message in progress: its last position and fate (0 kept,
    // 3 delivered).
    uint32_t msgEnd = kNone;
    int msgFate = 0;
    // A run of delivered stream blocks of one handle and method.
    uint32_t runBytes = 0, runTag = 0, runMethod = 0;
    bool run = false;
    auto endRun = [&] {
        if (run)
            m_pEnv->out->LinkEvent(this, 3, p, runMethod, runBytes, runTag, 0);
        run = false;
    };
    for (uint32_t i = 0; i < queued; ++i) {
        QVSockBuf* b = nullptr;
        if (q.Pop(&b) != 0 || b == nullptr)
            continue;
        const QVDataHeader h = qvBlockHeader(b);
        int fate = 0;
        if (h.flags & QV_DATA_STREAM) {
            const bool broken = IsBroken(p, b->tag, h.object, h.method, h.param);
            const bool lost = !broken && i >= acked && i < top && b->tag != 0;
            fate = broken || lost ? 5 : i < acked ? 3 : 0;
            if (fate != 3 || (run && (b->tag != runTag || h.method != runMethod)))
                endRun();
            if (fate == 3) {
                runTag = b->tag;
                runMethod = h.method;
                runBytes = run ? runBytes + b->Payload() : b->Payload();
                run = true;
            }
            if (lost) {
                MarkBroken(p, b->tag, h);
                m_pEnv->out->LinkEvent(this, 5, p, h.method, b->Payload(), b->tag, 0);
            }
        } else {
            if (msgEnd == kNone || i > msgEnd) {
                // A new message: find its last block and its bytes.
                uint32_t bytes = b->Payload();
                msgEnd = i;
                for (uint32_t k = 0; !(qvBlockFlags(b) & QV_DATA_LAST) && msgEnd + 1 < queued;
                     ++k) {
                    QVSockBuf* n = nullptr;
                    if (q.Peek(k, &n) != 0 || n == nullptr)
                        break;
                    ++msgEnd;
                    bytes += n->Payload();
                    if (qvBlockFlags(n) & QV_DATA_LAST)
                        break;
                }
                msgFate = msgEnd < acked ? 3 : 0;
                if (msgFate != 0) {
                    endRun();
                    m_pEnv->out->LinkEvent(this, 3, p, h.method, bytes, b->tag, 0);
                }
            }
            fate = msgFate;
        }
        if (fate == 0) {
            if (q.Push(b) != 0)
                m_pEnv->pool->BufFree(b);
        } else {
            m_pEnv->pool->BufFree(b);
        }
    }
    endRun();
}

bool CQVSockLink::IsBroken(uint32_t p, uint32_t tag, uint32_t object, uint16_t method,
                           uint32_t param) const
{
    for (const BrokenStream& x : m_broken)
        if (x.used && x.prio == p && x.tag == tag && x.object == object && x.method == method &&
            x.param == param)
            return true;
    return false;
}

void CQVSockLink::MarkBroken(uint32_t p, uint32_t tag, const QVDataHeader& h)
{
    m_broken[m_uBrokenNext] = {true, static_cast<uint8_t>(p), h.method, tag, h.object, h.param};
    m_uBrokenNext = (m_uBrokenNext + 1) % kBrokenMax;
}

void CQVSockLink::ClearBroken(uint32_t p, uint32_t tag)
{
    for (BrokenStream& x : m_broken)
        if (x.used && x.prio == p && x.tag == tag)
            x = BrokenStream{};
}
