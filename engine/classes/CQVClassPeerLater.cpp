// The features of the Peer class that are built later, each reached from
// one place: the early message backlogs, calls, messages, pings, time
// sync, digest and check requests and most parameters. Until they are built,
// their requests answer 4 (unrecognised method), their messages are read
// and dropped, and a message that would wait in a backlog is dropped.
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvDebug.h"

namespace {

// Fixed form of request 2.
struct QVPeerParamReq {
    uint32_t item;
    char value[256];
};
static_assert(sizeof(QVPeerParamReq) == 260, "parameter request: item and 256-byte value");

} // namespace

int CQVClassPeer::ReqLater(PeerEntry* e, uint32_t method, const void* data, uint32_t size,
                           uint32_t handle)
{
    (void)e, (void)handle;
    if (method != QV_PREQ_PARAM)
        return QV_ERR_METHOD;
    // Request 2: only the LAN announcement (item 1) is built so far.
    uint32_t item = 0;
    char value[256] = {};
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        // Value is a decimal text, or an OML text of its own (item 1).
        const char* v = m_req.Get("Value");
        if (v && !*v)
            v = m_req.GetRaw("Value");
        if (!m_req.GetUInt("Item", &item) || !v || strlen(v) > 255)
            return QV_ERR_PARAM;
        memcpy(value, v, strlen(v) + 1);
    } else {
        QVPeerParamReq req;
        if (qvReqCheckFixed(data, size, sizeof(req)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&req, data, sizeof(req));
        if (!memchr(req.value, 0, sizeof(req.value)))
            return QV_ERR_PARAM;
        item = req.item;
        memcpy(value, req.value, sizeof(value));
    }
    if (item == 1)
        return ParamLan(value);
    return QV_ERR_METHOD;
}

void CQVClassPeer::RecvLater(PeerEntry* e, const QVSockMsg& msg, uint32_t unreliable)
{
    (void)unreliable;
    qvDebugOut("CQVClassPeer::RecvLater, uPrivID=%u, uMethod=%u, uSize=%u", IndexOf(e),
               static_cast<uint32_t>(msg.method), msg.size);
}

void CQVClassPeer::WaiterLater(PeerEntry* e, uint32_t kind, uint32_t value)
{
    qvDebugOut("CQVClassPeer::WaiterLater, uPrivID=%u, uKind=%u, uValue=%u", IndexOf(e), kind,
               value);
}

// A message whose destination object the peer has not named yet: the send
// backlog is not built, so it is refused as at a server node.
int CQVClassPeer::SendBacklogPush(PeerEntry* e, QVSockMsg* msg, uint32_t flags, uint32_t unreliable,
                                  uint32_t key)
{
    (void)e, (void)msg, (void)flags, (void)unreliable, (void)key;
    return -5;
}

int CQVClassPeer::RecvBacklogPop(PeerEntry* e, QVSockMsg* msg, uint32_t unreliable)
{
    (void)e, (void)msg, (void)unreliable;
    return -5;
}

void CQVClassPeer::RecvBacklogEvent(PeerEntry* e)
{
    (void)e;
}

void CQVClassPeer::SendBacklogPop(PeerEntry* e, uint32_t key)
{
    (void)e, (void)key;
}

void CQVClassPeer::BacklogDrop(PeerEntry* e)
{
    (void)e;
}

// Called by the node before it delivers a received message: peers that
// pass keep their active time fresh. A message from a peer that is not yet
// authorised at a logged-in client would wait in the receive backlog; until
// that is built it is read and dropped here (result 1: taken).
int CQVClassPeer::BacklogCheck(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                               uint32_t unreliable)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE)
        return 0;
    if (m_uAtServer) {
        if (e->status >= QV_PEER_AUTH)
            e->active = m_uNow;
        return 0;
    }
    if (IsServerEntry(e) || (e->flags & QV_PEERF_SERVER)) {
        e->active = m_uNow;
        return 0;
    }
    if (!m_uLoggedIn)
        return 0;
    if (e->status >= QV_PEER_AUTH) {
        e->active = m_uNow;
        return 0;
    }
    if (e->sock == kNone || !m_pMsgBuf)
        return 1;
    QVSockMsg msg{};
    msg.object = object;
    msg.method = static_cast<uint16_t>(method);
    msg.prio = prio;
    msg.size = kMsgBufSize;
    msg.data = m_pMsgBuf;
    if (unreliable)
        m_pSocket->ReceiveUnrel(e->sock, &msg);
    else
        m_pSocket->Receive(e->sock, &msg);
    return 1;
}

void CQVClassPeer::SyncTimeUpdate(PeerEntry* e, uint32_t stamp, uint32_t tick)
{
    (void)e, (void)stamp, (void)tick;
}

void CQVClassPeer::SyncTimeRequest(uint32_t entry)
{
    (void)entry;
}

int CQVClassPeer::SendError(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                            uint32_t param)
{
    (void)entry, (void)prio, (void)method, (void)object, (void)param;
    return 0;
}

int CQVClassPeer::CallReply(uint32_t mcast, int32_t error, const void* data, uint32_t size)
{
    (void)error, (void)data, (void)size;
    m_pProc->MCastFree(mcast);
    return QV_ERR_METHOD;
}

int CQVClassPeer::SocketAddrChange()
{
    if (m_uPrivSvr == kNone)
        return 0;
    return m_pProc->ObjNotify(m_pEntries[m_uPrivSvr].object, QV_PNOTE_ADDRCHANGE, 0, 0);
}

int CQVClassPeer::SocketNotifyPush()
{
    if (m_uLoggedIn)
        SendKeepAlive();
    return 1;
}
