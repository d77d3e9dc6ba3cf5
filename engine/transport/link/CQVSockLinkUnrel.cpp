// CQVSockLink: unreliable messages: one block each, their own queues, never
// acknowledged.
#include "CQVSockLink.h"

#include <algorithm>
#include <cstring>

#include "CQVSockNotes.h"
#include "qvDebug.h"
#include "qvSockBlock.h"

namespace {

constexpr uint16_t kUnrelRounds = 4;

} // namespace

// ---- unreliable messages ----

bool CQVSockLink::UnrelQueue(CQVTQue<QVSockBuf>& q, uint32_t uSlots)
{
    return q.IsInit() || q.Init(std::max<uint32_t>(uSlots, 1)) == 0;
}

int CQVSockLink::SendUnrel(QVSockMsg* pMsg, uint32_t uFlags)
{
    if (pMsg->size > MDU())
        return -4;
    const uint32_t p = std::min<uint32_t>(pMsg->prio, 3);
    CQVTQue<QVSockBuf>& q = m_unrelSendQ[p];
    if (!UnrelQueue(q, m_usSendSlots[p]))
        return -1;
    pMsg->prio = p;
    if (pMsg->size == 0)
        return 0;
    if (q.Free() == 0) {
        RaiseWork(QV_SOCKWORK_UNRELSEND, p);
        qvDebugOut("CQVSocket::SendUnrel, Not buffer, uSock=%u, uPrio=%u", m_uSock, p);
        return 0;
    }
    QVSockBuf* b = m_pEnv->pool->BufAlloc(pMsg->size, QV_DATA_HEADER);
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
    memcpy(b->Packet() + QV_DATA_HEADER, pMsg->data, pMsg->size);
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
        for (uint32_t q = 0; q < p; ++q)
            if (m_uPrioWork[q] & (QV_SOCKWORK_SEND | QV_SOCKWORK_LOSS))
                return false; // a more urgent priority goes first
        CQVTQue<QVSockBuf>& q = m_unrelSendQ[p];
        QVSockBuf* b = nullptr;
        if (q.IsInit() && q.Pop(&b) == 0 && b != nullptr) {
            Transmit(b, 0);
            m_pEnv->pool->BufFree(b);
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
    if (q.Free() == 0) {
        QV_SOCK_NOTE(m_pEnv->notes,
                     "CQVSocket::RecvData: Push unreliable failed, uSock=%u, Name=%s", m_uSock, "");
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

bool CQVSockLink::UnrelHeadIs(uint32_t uPrio, uint32_t uMethod, uint32_t uObject, uint32_t uParam)
{
    QVSockBuf* b = nullptr;
    if (uPrio >= kPrios || !m_unrelRecvQ[uPrio].IsInit() || m_unrelRecvQ[uPrio].Peek(0, &b) != 0 ||
        b == nullptr)
        return false;
    const QVDataHeader h = qvBlockHeader(b);
    return h.method == uMethod && h.object == uObject && h.param == uParam;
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
    const QVDataHeader h = qvBlockHeader(b);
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
    const uint32_t n = b->Payload();
    memcpy(pMsg->data, b->Packet() + QV_DATA_HEADER, n);
    q.Pop(&b);
    m_pEnv->pool->BufFree(b);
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
