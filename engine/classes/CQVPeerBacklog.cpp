// The Peer class's early message backlogs (CQVPeerBacklog.h).
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "CQVLog.h"
#include "CQVPeerBacklog.h"
#include "qvAlloc.h"
#include "qvDebug.h"

namespace {

// Compared with the byte count the receive call returns, so a message of exactly 1024 bytes is
// kept and one of 1025 is lost.
constexpr uint32_t kRecvKeepMax = 1024; // larger early messages are lost
// Ages are whole seconds tested with a strict greater-than: a record aged 3 stays, one aged 4
// goes.
constexpr uint32_t kRecvLife = 3;       // seconds
constexpr uint32_t kSendLife = 29;      // seconds (a pop drops at 30)

// Header of one kept message; its bytes follow directly in the same allocation, so qvAlloc must be
// asked for sizeof(RecvRec) plus the payload and a single qvFree releases both.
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

} // namespace

// Same layout as RecvRec, header then payload in one block. It is a nested type completed here
// because SendFree names it in its signature while the class header only declares it.
struct CQVPeerBacklog::SendRec {
    QVListLink link;
    uint32_t time;
    uint32_t entry;
    uint32_t key;    // the local object that sends
    uint32_t handle; // the message's handle (its multicast)
    uint16_t secondId;
    uint16_t method;
    uint32_t param;
    uint32_t size;
    uint32_t flags;
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

namespace {

template <typename T>
T* RecOf(QVListLink* link)
{
    // Steps back from the embedded link to the start of its record. A null link gives a null
    // record, which lets callers pass the head of an empty list directly.
    return link ? reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offsetof(T, link)) : nullptr;
}

// Unlinks a record, lowers the matching count and frees the block, so list and count stay in step.
// No destructor runs, so a record must not gain a field that needs one. A caller walking the list
// has to read the next link before calling this.
template <typename T>
void RecFree(CQVList* list, uint32_t* count, T* rec)
{
    qvListRemove(list, &rec->link);
    (*count)--;
    qvFree(rec);
}

} // namespace

// ---- receive backlog ----

void CQVPeerBacklog::RecvPush(uint32_t entry, uint32_t sock, uint32_t now, uint8_t* buf,
                              uint32_t bufSize, uint32_t prio, uint32_t method, uint32_t object,
                              uint32_t unreliable)
{
    // Returns before the socket layer is touched, so nothing is read from the socket in these
    // cases.
    if (sock == kNoSock || !buf || !m_pSocket)
        return;
    QVSockMsg msg{};
    msg.object = object;
    msg.method = static_cast<uint16_t>(method);
    msg.prio = prio;
    // Capacity of buf on the way in; the actual length comes back as the call's result.
    msg.size = bufSize;
    msg.data = buf;
    // The message goes into the caller's buffer first because its length is known only afterwards.
    // The record below takes its fields from msg as it stands after this call.
    int r = unreliable ? m_pSocket->ReceiveUnrel(sock, &msg) : m_pSocket->Receive(sock, &msg);
    // Failure and an empty result both end here, so each kept record has at least one byte. The
    // test for r <= 0 must come first, since a negative r would turn into a huge value in the
    // cast.
    if (r <= 0 || static_cast<uint32_t>(r) > kRecvKeepMax) {
        qvLog(2, "CQVClassPeer::RecvBacklogPush, lost. uPrivID=%u, uMethod=%u, iRecv=%d", entry,
              method, r);
        return;
    }
    // Records are appended at the tail, so the head is the oldest. It is given up before the
    // allocation, and stays lost even if that allocation fails.
    if (m_uRecvCount >= m_uRecvMax)
        if (RecvRec* oldest = RecOf<RecvRec>(m_recv.head))
            RecFree(&m_recv, &m_uRecvCount, oldest);
    RecvRec* rec = static_cast<RecvRec*>(qvAlloc(sizeof(RecvRec) + static_cast<uint32_t>(r)));
    if (!rec) {
        qvLog(2, "CQVClassPeer::RecvBacklogPush, no memory. uPrivID=%u, uDataSize=%d", entry, r);
        return;
    }
    // qvAlloc hands back raw memory: this starts the record's lifetime with zeroed fields and
    // leaves the payload area behind it untouched.
    new (rec) RecvRec{};
    rec->time = now;
    // Stored as exactly 0 or 1, because RecvPop compares it with a value normalised the same way.
    rec->unreliable = unreliable ? 1 : 0;
    rec->entry = entry;
    rec->prio = static_cast<uint16_t>(msg.prio);
    rec->secondId = msg.secondId;
    rec->method = msg.method;
    rec->object = msg.object;
    rec->param = msg.param;
    rec->size = static_cast<uint32_t>(r);
    memcpy(rec->Data(), buf, rec->size);
    qvListAppend(&m_recv, &rec->link);
    m_uRecvCount++;
    qvLog(3,
          "CQVClassPeer::RecvBacklogPush, finish. uPrivID=%u, uPrio=%u, uMethod=%u, uObject=%u, "
          "uDataSize=%u",
          entry, msg.prio, static_cast<uint32_t>(msg.method), msg.object, rec->size);
}

// Posts at most one event per call and leaves that record in the list for RecvPop to take. The
// expiry check covers records of other entries too, but only as far as the walk gets before a post
// succeeds.
void CQVPeerBacklog::RecvEvent(uint32_t entry, uint32_t sock, uint32_t now)
{
    QVListLink* l = m_recv.head;
    while (l) {
        RecvRec* rec = RecOf<RecvRec>(l);
        l = l->next;
        // Unsigned subtraction keeps the age right when the seconds counter wraps. With now = 105,
        // a record from 102 has age 3 and stays, one from 101 has age 4 and is freed.
        if (now - rec->time > kRecvLife) {
            qvLog(3,
                  "CQVClassPeer::RecvBacklogEvent, Delete. uPrivID=%u, uPrio=%u, uMethod=%u, "
                  "uObject=%u",
                  rec->entry, rec->prio, rec->method, rec->object);
            RecFree(&m_recv, &m_uRecvCount, rec);
            continue;
        }
        if (rec->entry != entry)
            continue;
        // A negative result means the event was not posted. That record is then freed and the
        // entry's next one tried, so a call with kNoSock discards all of the entry's records.
        if (sock != kNoSock && m_pSocket &&
            m_pSocket->RecvEventPost(sock, rec->prio, rec->method, rec->object, rec->param,
                                     rec->unreliable) >= 0)
            return;
        RecFree(&m_recv, &m_uRecvCount, rec);
    }
}

bool CQVPeerBacklog::RecvHas(uint32_t entry, uint32_t now)
{
    bool has = false;
    for (QVListLink* l = m_recv.head; l;) {
        RecvRec* rec = RecOf<RecvRec>(l);
        l = l->next;
        if (now - rec->time > kRecvLife) {
            qvLog(3, "CQVClassPeer::RecvBacklogHas, Delete. uPrivID=%u, uMethod=%u, uObject=%u",
                  rec->entry, rec->method, rec->object);
            RecFree(&m_recv, &m_uRecvCount, rec);
        } else {
            // The walk goes on after a match so that expired records further down are still
            // removed.
            has = has || rec->entry == entry;
        }
    }
    return has;
}

// Takes records of the entry until one has been copied out, then posts an event for what is left.
// msg->size is the buffer's capacity on entry and the message length on success; on -5 msg is
// unchanged.
int CQVPeerBacklog::RecvPop(uint32_t entry, uint32_t sock, uint32_t now, QVSockMsg* msg,
                            uint32_t unreliable)
{
    qvDebugOut("CQVClassPeer::RecvBacklogPop, uPrivID=%u", entry);
    int result = -5;
    QVListLink* l = m_recv.head;
    while (l && result < 0) {
        RecvRec* rec = RecOf<RecvRec>(l);
        l = l->next;
        if (now - rec->time > kRecvLife) {
            qvLog(3,
                  "CQVClassPeer::RecvBacklogPop, Delete. uPrivID=%u, uPrio=%u, uMethod=%u, "
                  "uObject=%u",
                  rec->entry, rec->prio, rec->method, rec->object);
            RecFree(&m_recv, &m_uRecvCount, rec);
            continue;
        }
        // A record of the other reliability stays in the list for a call that asks for it.
        if (rec->entry != entry || rec->unreliable != (unreliable ? 1u : 0u))
            continue;
        // A record that does not fit is freed uncopied and the search continues. With room for 100
        // bytes and kept records of 200 and 60, the first is lost and the call returns 60.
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
        RecFree(&m_recv, &m_uRecvCount, rec);
    }
    // The entry drains one message per event: each successful pop announces the next kept record,
    // of either reliability.
    if (result > 0)
        RecvEvent(entry, sock, now);
    return result;
}

// ---- send backlog ----

void CQVPeerBacklog::SendFree(SendRec* rec, bool sent)
{
    // Copied out first, because the record is gone after RecFree and the log and report still need
    // both values.
    const uint32_t entry = rec->entry, handle = rec->handle;
    RecFree(&m_send, &m_uSendCount, rec);
    if (sent)
        return;
    qvLog(2, "CQVClassPeer::SendBacklogDrop, uPrivID=%u, uHandle=%u", entry, handle);
    // A message with handle 0 has nobody to notify. The report comes last, when the record has
    // already left the list and the count.
    if (handle && m_dropReport)
        m_dropReport(entry, handle);
}

// An unreliable message without destination object id is not kept and
// reports its full size as sent: unreliable traffic may be lost anyway.
int CQVPeerBacklog::SendPush(uint32_t entry, uint32_t now, QVSockMsg* msg, uint32_t flags,
                             uint32_t unreliable, uint32_t key)
{
    // An empty message reports 1, so that acceptance is positive for every size and cannot be
    // confused with -5.
    const int sent = static_cast<int>(msg->size ? msg->size : 1);
    if (unreliable)
        return sent;
    // Refusing a size without data here protects the memcmp and memcpy below.
    if (msg->prio != 0 || (msg->size && !msg->data))
        return -5;
    QVListLink* l = m_send.head;
    while (l) {
        SendRec* rec = RecOf<SendRec>(l);
        l = l->next;
        // Expiry is tested before the duplicate check, so a stale copy cannot block a fresh
        // message. Age 29 stays, age 30 is dropped and reported.
        if (now - rec->time > kSendLife) {
            SendFree(rec, false);
            continue;
        }
        // An identical message already waiting makes this one fail while the first stays queued.
        // Param, handle and flags are not compared, so messages differing only in those count as
        // duplicates.
        if (rec->entry == entry && rec->key == key && rec->method == msg->method &&
            rec->secondId == msg->secondId && rec->size == msg->size &&
            (msg->size == 0 || memcmp(rec->Data(), msg->data, msg->size) == 0))
            return -5;
    }
    // Unlike the receive side, the evicted record goes through SendFree, because its sender was
    // told that it went.
    if (m_uSendCount >= m_uSendMax)
        if (SendRec* oldest = RecOf<SendRec>(m_send.head))
            SendFree(oldest, false);
    SendRec* rec = static_cast<SendRec*>(qvAlloc(sizeof(SendRec) + msg->size));
    if (!rec) {
        qvLog(2, "CQVClassPeer::SendBacklogPush, no memory. uPrivID=%u, uDataSize=%u", entry,
              msg->size);
        return -5;
    }
    new (rec) SendRec{};
    rec->time = now;
    rec->entry = entry;
    rec->key = key;
    rec->handle = msg->handle;
    rec->secondId = msg->secondId;
    rec->method = msg->method;
    rec->param = msg->param;
    rec->size = msg->size;
    rec->flags = flags;
    if (msg->size)
        memcpy(rec->Data(), msg->data, msg->size);
    qvListAppend(&m_send, &rec->link);
    m_uSendCount++;
    msg->count = 0;
    return sent;
}

// A kept message goes with its own handle, so that its delivery reaches
// its multicast as a direct send's does.
void CQVPeerBacklog::SendPop(uint32_t entry, uint32_t sock, uint32_t now, uint32_t key,
                             uint32_t dest)
{
    QVListLink* l = m_send.head;
    while (l) {
        SendRec* rec = RecOf<SendRec>(l);
        l = l->next;
        // The match is tested before the age, so a record for this object is still sent when its
        // life is over; expiry applies only to the others.
        if (rec->entry == entry && rec->key == key) {
            QVSockMsg msg{};
            msg.handle = rec->handle;
            msg.object = dest;
            msg.method = rec->method;
            msg.secondId = rec->secondId;
            msg.prio = 0;
            msg.param = rec->param;
            msg.size = rec->size;
            // Points into the record itself, so the record may be freed only after Send has
            // returned.
            msg.data = rec->Data();
            qvLog(3, "CQVClassPeer::SendBacklogPop: uObjLocal=%u, uObject=%u", key, msg.object);
            // There is one attempt per record: whatever the outcome it is freed below, and a
            // failed or impossible send is reported as a drop.
            const bool sent = msg.object && sock != kNoSock && m_pSocket &&
                m_pSocket->Send(sock, &msg, rec->flags) > 0;
            SendFree(rec, sent);
        } else if (now - rec->time > kSendLife) {
            SendFree(rec, false);
        }
    }
}

// Received records go silently, as no sender here was promised anything. Send records of a single
// entry are reported one by one, while kAll, which the destructor uses, skips the reports.
void CQVPeerBacklog::Drop(uint32_t entry)
{
    for (QVListLink* l = m_recv.head; l;) {
        RecvRec* rec = RecOf<RecvRec>(l);
        l = l->next;
        if (entry == kAll || rec->entry == entry)
            RecFree(&m_recv, &m_uRecvCount, rec);
    }
    for (QVListLink* l = m_send.head; l;) {
        SendRec* rec = RecOf<SendRec>(l);
        l = l->next;
        if (entry == kAll)
            RecFree(&m_send, &m_uSendCount, rec);
        else if (rec->entry == entry)
            SendFree(rec, false);
    }
}
