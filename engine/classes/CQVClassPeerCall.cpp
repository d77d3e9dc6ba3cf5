// The Peer class's calls and one-way messages between pages: a call (message
// 9) becomes event 35 at the callee's self peer object and the host's answer
// goes back as message 10 to the caller's waiter; a message (11) becomes
// event 36. The dispatch of the peer requests and messages of this group
// is here too.
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvBigEndian.h"
#include "qvDebug.h"

namespace {

constexpr uint32_t kReplyTimeout = 60; // seconds the callee's host has to answer
constexpr uint32_t kMsgMultiTimeout = 3;

using qvbe::GetU32;
using qvbe::PutU32;

} // namespace

// ---- dispatch ----

int CQVClassPeer::ReqPeer(PeerEntry* e, uint32_t method, const void* data, uint32_t size,
                          uint32_t handle, int* result)
{
    switch (method) {
    case QV_PREQ_CALL:
        *result = ReqCall(e, data, size, handle);
        return 1;
    case QV_PREQ_MESSAGE:
        *result = ReqMessage(e, data, size, handle);
        return 1;
    case QV_PREQ_INFO:
        *result = ReqInfo(e, handle);
        return 1;
    case QV_PREQ_DIGESTMAKE:
    case QV_PREQ_DIGESTCHECK:
        *result = ReqDigest(e, method, data, size, handle);
        return 1;
    case QV_PREQ_CHECK:
        *result = ReqCheck(e, data, size);
        return 1;
    case QV_PREQ_CLASSCTRL:
        *result = ReqClassCtrl(e, data, size);
        return 1;
    case QV_PREQ_PING:
        *result = ReqPing(e, data, size, handle);
        return 1;
    default:
        return 0;
    }
}

int CQVClassPeer::RecvPeer(PeerEntry* e, const QVSockMsg& msg)
{
    switch (msg.method) {
    case QV_PMSG_CALL:
        RecvCall(e, msg);
        return 1;
    case QV_PMSG_CALLREPLY:
        RecvCallReply(e, msg);
        return 1;
    case QV_PMSG_MESSAGE:
        RecvMessage(e, msg);
        return 1;
    case QV_PMSG_ERROR:
        RecvError(e, msg);
        return 1;
    case QV_PMSG_PARAM:
        if (!m_uAtServer)
            m_param.Push(IndexOf(e), msg);
        return 1;
    case QV_PMSG_TIMEREQ:
        RecvSyncTimeRequest(e, msg);
        return 1;
    case QV_PMSG_TIMEANS:
        if (msg.size >= 16) {
            const uint8_t* p = static_cast<const uint8_t*>(msg.data);
            SyncTimeUpdate(e, GetU32(p), GetU32(p + 4));
        }
        return 1;
    case QV_PMSG_PING:
        RecvRttRequest(e, msg);
        return 1;
    case QV_PMSG_PINGANS:
        RecvRttReply(e, msg);
        return 1;
    default:
        return 0;
    }
}

int CQVClassPeer::WaiterPeer(PeerEntry* e, uint32_t kind, uint32_t value)
{
    if (kind == QV_PWAIT_CALL) {
        m_proc->ObjReply(e->object, QV_ERR_TIMEOUT, nullptr, 0, value, 0);
        return 1;
    }
    if (kind == QV_PWAIT_PING) {
        // The round trip 0 with error 12.
        if (m_textMode) {
            m_proc->ObjReply(e->object, QV_ERR_TIMEOUT, "(RTT){0}", 0, value, 1);
        } else {
            const uint32_t rtt = 0;
            m_proc->ObjReply(e->object, QV_ERR_TIMEOUT, &rtt, sizeof(rtt), value, 0);
        }
        return 1;
    }
    return 0;
}

// A received message's data for the host: OnReceive leaves a terminator
// after the bytes in the message buffer, so a text-mode host gets a text.
uint32_t CQVClassPeer::HostDataSize(const QVSockMsg& msg)
{
    return m_textMode ? 0 : msg.size;
}

// ---- calls ----

int CQVClassPeer::ReqCall(PeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (e->flags & QV_PEERF_AGENTS)
        return QV_ERR_METHOD;
    // A call the callee could not read (its buffer holds kMsgBufSize - 1
    // bytes) would block its priority-0 queue for good.
    uint32_t len = 0;
    if (!MsgLen(data, size, kMsgBufSize - 1, &len))
        return QV_ERR_PARAM;
    const uint32_t waiter = m_proc->WaiterAlloc(e->object, e->callTimeout, QV_PWAIT_CALL, handle);
    if (!waiter)
        return QV_ERR_STATE;
    uint32_t mcast =
        m_proc->MCastAlloc(e->object, QV_PMSG_CALL, 0, &e->object, 1, 0, e->callTimeout, waiter);
    if (!mcast) {
        m_proc->WaiterTake(waiter, nullptr, nullptr);
        qvLog(1, "CQVClassPeer::ReqCall. MCastAlloc failed!");
        return QV_ERR_REFUSED;
    }
    if (m_proc->MCastSend(mcast, size ? 0 : 2, data, len, e->object, 0) != 0) {
        m_proc->MCastFree(mcast);
        m_proc->WaiterTake(waiter, nullptr, nullptr);
        qvLog(1, "CQVClassPeer::ReqCall. MCastSend failed!");
        return QV_ERR_REFUSED;
    }
    return QV_ERR_LATER;
}

void CQVClassPeer::RecvCall(PeerEntry* e, const QVSockMsg& msg)
{
    uint32_t mcast = m_proc->MCastAlloc(m_uSelfPeer, QV_PMSG_CALLREPLY, 0, &e->object, 1, 0,
                                        kReplyTimeout, msg.param);
    if (!mcast)
        return;
    if (m_uOption & 0x80) {
        CallReply(mcast, QV_ERR_BUSY, nullptr, 0);
        return;
    }
    if (!m_proc->ObjExtRequest(m_uSelfPeer, QV_PEV_CALL, msg.data, HostDataSize(msg), mcast,
                               e->object, m_textMode))
        m_proc->MCastFree(mcast);
}

// The host's answer to event 35 (or error 12 when it did not answer in
// time) goes back to the caller as message 10; the multicast ends here.
int CQVClassPeer::CallReply(uint32_t mcast, int32_t error, const void* data, uint32_t size)
{
    uint8_t code[4];
    const void* bytes = data;
    uint32_t len = 0;
    uint32_t flag = size == 0 ? 2 : 0;
    const bool none = !data || (size == 0 && *static_cast<const char*>(data) == 0);
    if (error != 0 || none || !MsgLen(data, size, kMsgBufSize - 1, &len)) {
        PutU32(code, error != 0 ? static_cast<uint32_t>(error) : uint32_t{QV_ERR_PARAM});
        bytes = code;
        len = sizeof(code);
        flag = 1;
    }
    int r = m_proc->MCastSend(mcast, flag, bytes, len, 0, 0);
    m_proc->MCastFree(mcast);
    return r == 0 ? QV_OK : QV_ERR_REFUSED;
}

void CQVClassPeer::RecvCallReply(PeerEntry* e, const QVSockMsg& msg)
{
    uint32_t error = 0;
    if (msg.secondId == 1) {
        if (msg.size != 4)
            return;
        error = GetU32(static_cast<const uint8_t*>(msg.data));
    }
    uint32_t kind = 0, handle = 0;
    const uint32_t owner = m_proc->WaiterTake(msg.param, &kind, &handle);
    if (!owner)
        return;
    if (owner != e->object || kind != QV_PWAIT_CALL) {
        // Not this peer's call: the waiter ends as if it had expired, so
        // its own request still gets its answer.
        qvLog(1, "CQVClassPeer::RecvCallReply, foreign waiter. uPrivID=%u", IndexOf(e));
        m_proc->ObjNotify(owner, QV_NOTIFY_WAITER, kind, handle);
        return;
    }
    if (msg.secondId == 1)
        m_proc->ObjReply(e->object, static_cast<int32_t>(error), nullptr, 0, handle, 0);
    else
        m_proc->ObjReply(e->object, 0, msg.data, HostDataSize(msg), handle, m_textMode);
}

// ---- one-way messages ----

int CQVClassPeer::ReqMessage(PeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (e->flags & QV_PEERF_AGENTS)
        return QV_ERR_METHOD;
    uint32_t len = 0;
    if (!MsgLen(data, size, kMsgBufSize - 1, &len))
        return QV_ERR_PARAM;
    uint32_t mcast = m_proc->MCastAlloc(e->object, QV_PMSG_MESSAGE, 0, &e->object, 1, 0,
                                        kMsgMultiTimeout, handle);
    if (!mcast) {
        qvLog(1, "ClassPeer::ReqMessage, MCast alloc failed");
        return QV_ERR_SYSTEM;
    }
    if (m_proc->MCastSend(mcast, size ? 0 : 2, data, len, e->object, 0) == 0) {
        e->active = m_uNow;
        m_proc->MCastFree(mcast);
        return QV_OK;
    }
    uint32_t peer = e->object;
    uint32_t count = 1;
    QVMCastResult res{};
    m_proc->MCastResults(mcast, &peer, &res, &count, 0);
    char name[kNameSize];
    qvLog(2, "ClassPeer::ReqMessage, Send failed. Peer=%s, SocketErr=%d", ObjName(e->object, name),
          static_cast<int32_t>(res.sendResult));
    m_proc->MCastFree(mcast);
    return QV_ERR_REFUSED;
}

void CQVClassPeer::RecvMessage(PeerEntry* e, const QVSockMsg& msg)
{
    m_proc->ObjExtRequest(m_uSelfPeer, QV_PEV_MESSAGE, msg.data, HostDataSize(msg), 0, e->object,
                          m_textMode);
}
