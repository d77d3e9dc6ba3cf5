// The Peer class's early message backlogs (client nodes only). The receive
// backlog keeps small messages from peers that the login server has not
// confirmed yet and offers them again once the peer is authorised; the
// send backlog keeps reliable priority-0 messages for a peer object whose
// object id on the peer is still unknown and sends them when the peer
// reports it. Records own a copy of their bytes, allocated with the record.
#include <cstddef>
#include <cstring>
#include <new>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvAlloc.h"
#include "qvDebug.h"

namespace {

constexpr uint32_t kRecvKeepMax = 1024; // larger early messages are lost
constexpr uint32_t kRecvLife = 3;       // seconds
constexpr uint32_t kSendLife = 29;      // seconds (a pop drops at 30)

struct RecvRec {
    QVListLink link;
    uint32_t time;
    uint32_t unreliable;
    uint32_t entry;
    uint16_t prio;
    uint16_t secondId;
    uint16_t method;
    uint32_t object;
    uint32_t param;
    uint32_t size;
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct SendRec {
    QVListLink link;
    uint32_t time;
    uint32_t entry;
    uint32_t key; // the local object that sends
    uint16_t secondId;
    uint16_t method;
    uint32_t param;
    uint32_t size;
    uint32_t flags;
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

template <typename T>
T* RecOf(QVListLink* link)
{
    return link ? reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offsetof(T, link)) : nullptr;
}

template <typename T>
void RecFree(CQVList* list, uint32_t* count, T* rec)
{
    qvListRemove(list, &rec->link);
    (*count)--;
    qvFree(rec);
}

} // namespace

// ---- receive backlog ----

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
    RecvBacklogPush(e, prio, method, object, unreliable);
    return 1;
}

int CQVClassPeer::RecvBacklogPush(PeerEntry* e, uint32_t prio, uint32_t method, uint32_t object,
                                  uint32_t unreliable)
{
    const uint32_t index = IndexOf(e);
    if (e->sock == kNone || !m_pMsgBuf)
        return 1;
    QVSockMsg msg{};
    msg.object = object;
    msg.method = static_cast<uint16_t>(method);
    msg.prio = prio;
    msg.size = kMsgBufSize;
    msg.data = m_pMsgBuf;
    int r = unreliable ? m_pSocket->ReceiveUnrel(e->sock, &msg) : m_pSocket->Receive(e->sock, &msg);
    if (r <= 0 || static_cast<uint32_t>(r) > kRecvKeepMax) {
        qvLog(2, "CQVClassPeer::RecvBacklogPush, lost. uPrivID=%u, uMethod=%u, iRecv=%d", index,
              method, r);
        return 1;
    }
    if (m_uRecvBacklogCount >= m_uRecvBacklogMax)
        if (RecvRec* oldest = RecOf<RecvRec>(m_recvBacklog.head))
            RecFree(&m_recvBacklog, &m_uRecvBacklogCount, oldest);
    RecvRec* rec = static_cast<RecvRec*>(qvAlloc(sizeof(RecvRec) + static_cast<uint32_t>(r)));
    if (!rec) {
        qvLog(2, "CQVClassPeer::RecvBacklogPush, no memory. uPrivID=%u, uDataSize=%d", index, r);
        return 1;
    }
    new (rec) RecvRec{};
    rec->time = m_uNow;
    rec->unreliable = unreliable ? 1 : 0;
    rec->entry = index;
    rec->prio = static_cast<uint16_t>(msg.prio);
    rec->secondId = msg.secondId;
    rec->method = msg.method;
    rec->object = msg.object;
    rec->param = msg.param;
    rec->size = static_cast<uint32_t>(r);
    memcpy(rec->Data(), m_pMsgBuf, rec->size);
    qvListAppend(&m_recvBacklog, &rec->link);
    m_uRecvBacklogCount++;
    qvLog(3,
          "CQVClassPeer::RecvBacklogPush, finish. uPrivID=%u, uPrio=%u, uMethod=%u, uObject=%u, "
          "uDataSize=%u",
          index, msg.prio, static_cast<uint32_t>(msg.method), msg.object, rec->size);
    return 1;
}

void CQVClassPeer::RecvBacklogEvent(PeerEntry* e)
{
    const uint32_t index = IndexOf(e);
    QVListLink* l = m_recvBacklog.head;
    while (l) {
        RecvRec* rec = RecOf<RecvRec>(l);
        l = l->next;
        if (m_uNow - rec->time > kRecvLife) {
            qvLog(3,
                  "CQVClassPeer::RecvBacklogEvent, Delete. uPrivID=%u, uPrio=%u, uMethod=%u, "
                  "uObject=%u",
                  rec->entry, rec->prio, rec->method, rec->object);
            RecFree(&m_recvBacklog, &m_uRecvBacklogCount, rec);
            continue;
        }
        if (rec->entry != index)
            continue;
        if (e->sock != kNone &&
            m_pSocket->RecvEventPost(e->sock, rec->prio, rec->method, rec->object, rec->param,
                                     rec->unreliable) >= 0)
            return;
        RecFree(&m_recvBacklog, &m_uRecvBacklogCount, rec);
    }
}

int CQVClassPeer::RecvBacklogPop(PeerEntry* e, QVSockMsg* msg, uint32_t unreliable)
{
    const uint32_t index = IndexOf(e);
    qvDebugOut("CQVClassPeer::RecvBacklogPop, uPrivID=%u", index);
    int result = -5;
    QVListLink* l = m_recvBacklog.head;
    while (l && result < 0) {
        RecvRec* rec = RecOf<RecvRec>(l);
        l = l->next;
        if (m_uNow - rec->time > kRecvLife) {
            qvLog(3,
                  "CQVClassPeer::RecvBacklogPop, Delete. uPrivID=%u, uPrio=%u, uMethod=%u, "
                  "uObject=%u",
                  rec->entry, rec->prio, rec->method, rec->object);
            RecFree(&m_recvBacklog, &m_uRecvBacklogCount, rec);
            continue;
        }
        if (rec->entry != index || rec->unreliable != (unreliable ? 1u : 0u))
            continue;
        if (msg->data && msg->size >= rec->size) {
            msg->prio = rec->prio;
            msg->secondId = rec->secondId;
            msg->method = rec->method;
            msg->object = rec->object;
            msg->param = rec->param;
            msg->size = rec->size;
            msg->count = 0;
            memcpy(msg->data, rec->Data(), rec->size);
            result = static_cast<int>(rec->size);
        }
        RecFree(&m_recvBacklog, &m_uRecvBacklogCount, rec);
    }
    if (result > 0)
        RecvBacklogEvent(e);
    return result;
}

// ---- send backlog ----

// An unreliable message without destination object id is not kept and
// reports its full size as sent: unreliable traffic may be lost anyway.
int CQVClassPeer::SendBacklogPush(PeerEntry* e, QVSockMsg* msg, uint32_t flags, uint32_t unreliable,
                                  uint32_t key)
{
    const int sent = static_cast<int>(msg->size ? msg->size : 1);
    if (unreliable)
        return sent;
    if (msg->prio != 0 || (msg->size && !msg->data))
        return -5;
    const uint32_t index = IndexOf(e);
    QVListLink* l = m_sendBacklog.head;
    while (l) {
        SendRec* rec = RecOf<SendRec>(l);
        l = l->next;
        if (m_uNow - rec->time > kSendLife) {
            RecFree(&m_sendBacklog, &m_uSendBacklogCount, rec);
            continue;
        }
        if (rec->entry == index && rec->key == key && rec->method == msg->method &&
            rec->secondId == msg->secondId && rec->size == msg->size &&
            (msg->size == 0 || memcmp(rec->Data(), msg->data, msg->size) == 0))
            return -5;
    }
    if (m_uSendBacklogCount >= m_uSendBacklogMax)
        if (SendRec* oldest = RecOf<SendRec>(m_sendBacklog.head))
            RecFree(&m_sendBacklog, &m_uSendBacklogCount, oldest);
    SendRec* rec = static_cast<SendRec*>(qvAlloc(sizeof(SendRec) + msg->size));
    if (!rec) {
        qvLog(2, "CQVClassPeer::SendBacklogPush, no memory. uPrivID=%u, uDataSize=%u", index,
              msg->size);
        return -5;
    }
    new (rec) SendRec{};
    rec->time = m_uNow;
    rec->entry = index;
    rec->key = key;
    rec->secondId = msg->secondId;
    rec->method = msg->method;
    rec->param = msg->param;
    rec->size = msg->size;
    rec->flags = flags;
    if (msg->size)
        memcpy(rec->Data(), msg->data, msg->size);
    qvListAppend(&m_sendBacklog, &rec->link);
    m_uSendBacklogCount++;
    msg->count = 0;
    return sent;
}

void CQVClassPeer::SendBacklogPop(PeerEntry* e, uint32_t key)
{
    const uint32_t index = IndexOf(e);
    QVListLink* l = m_sendBacklog.head;
    while (l) {
        SendRec* rec = RecOf<SendRec>(l);
        l = l->next;
        if (rec->entry == index && rec->key == key) {
            QVSockMsg msg{};
            msg.object = m_proc->ObjSyncValue(key, e->object);
            msg.method = rec->method;
            msg.secondId = rec->secondId;
            msg.prio = 0;
            msg.param = rec->param;
            msg.size = rec->size;
            msg.data = rec->Data();
            qvLog(3, "CQVClassPeer::SendBacklogPop: uObjLocal=%u, uObject=%u", key, msg.object);
            if (msg.object && e->sock != kNone)
                m_pSocket->Send(e->sock, &msg, rec->flags);
            RecFree(&m_sendBacklog, &m_uSendBacklogCount, rec);
        } else if (m_uNow - rec->time > kSendLife) {
            RecFree(&m_sendBacklog, &m_uSendBacklogCount, rec);
        }
    }
}

void CQVClassPeer::BacklogDrop(PeerEntry* e)
{
    const uint32_t index = e ? IndexOf(e) : kNone;
    for (QVListLink* l = m_recvBacklog.head; l;) {
        RecvRec* rec = RecOf<RecvRec>(l);
        l = l->next;
        if (!e || rec->entry == index)
            RecFree(&m_recvBacklog, &m_uRecvBacklogCount, rec);
    }
    for (QVListLink* l = m_sendBacklog.head; l;) {
        SendRec* rec = RecOf<SendRec>(l);
        l = l->next;
        if (!e || rec->entry == index)
            RecFree(&m_sendBacklog, &m_uSendBacklogCount, rec);
    }
}

// ---- messages held while a login is in progress ----

// A client logging in again (its address changed, or the server was lost)
// refuses its peers' messages until the login is done (CheckActive), and a
// refused message is dropped although its sender's link acknowledged it:
// it was lost. A peer the server had confirmed keeps its links meanwhile,
// so its messages stay queued on its socket and are offered again when the
// login is done.
int CQVClassPeer::HoldReceive(uint32_t entry)
{
    PeerEntry* e = EntryOf(entry);
    if (m_uAtServer || !m_uLoginWanted || m_uLoggedIn || !e || e->status < QV_PEER_AUTH ||
        e->sock == kNone || IsServerEntry(e) ||
        (e->flags & (QV_PEERF_SERVER | QV_PEERF_STATIC | QV_PEERF_LAN)))
        return 0;
    m_uHeldRecv = 1;
    return 1;
}

void CQVClassPeer::HeldRecvOffer()
{
    if (!m_uHeldRecv)
        return;
    m_uHeldRecv = 0;
    for (QVListLink* l = m_used.head; l; l = l->next) {
        PeerEntry* e = FromTable(l);
        if (e->sock != kNone && !IsServerEntry(e))
            m_pSocket->RecvReoffer(e->sock);
    }
}
