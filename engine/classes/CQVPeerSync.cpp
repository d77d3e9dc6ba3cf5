// Object sync between peers (CQVPeerSync.h): messages 1 and 2, the marks
// and the update queue, self notice 257.
#include "CQVPeerSync.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "IQVClassProc.h"
#include "IQVNodePeer.h"
#include "IQVNodeSocket.h"
#include "QVObjUnit.h"
#include "qvBigEndian.h"
#include "qvDebug.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kSyncMsgMax = 320;    // messages 1 and 2
constexpr uint32_t kSyncHeader = 32;     // fixed part before the names
constexpr uint32_t kReportNameMax = 128; // characters of a name in message 1
constexpr uint32_t kUpdateNameMax = 127; // characters of a name in message 2
constexpr uint32_t kSyncGrow = 32;       // sync-table slots added at a time
constexpr uint32_t kStampFirst = 4;      // bytes 4 to 11: the stamps
constexpr uint32_t kStampEnd = 12;

using qvbe::GetU32;
using qvbe::PutU32;

// One message 1 or 2 as read from the wire.
struct SyncMsg {
    uint32_t handle;
    uint32_t stamp; // message 1: the sender's tick; message 2: the echoed stamp
    uint32_t tick;  // message 2: the sender's tick
    uint32_t session;
    const char* name;
    const char* group;
};

// Checks every length against the bytes received; names of at most
// nameMax characters.
bool SyncParse(const QVSockMsg& msg, uint32_t minSize, uint32_t nameMax, SyncMsg* out)
{
    const uint8_t* p = static_cast<const uint8_t*>(msg.data);
    if (msg.size < minSize || !p)
        return false;
    uint32_t used = 0, used2 = 0, len = 0;
    out->name = qvStrUnpack(p + kSyncHeader, msg.size - kSyncHeader, &used, &len);
    if (!out->name || strlen(out->name) > nameMax)
        return false;
    out->group = qvStrUnpack(p + kSyncHeader + used, msg.size - kSyncHeader - used, &used2, &len);
    if (!out->group || strlen(out->group) > nameMax)
        return false;
    out->handle = GetU32(p);
    out->stamp = GetU32(p + 4);
    out->tick = GetU32(p + 8);
    out->session = GetU32(p + 12);
    return true;
}

// Builds message 1 or 2 into buf; its size, or 0 when the names do not fit.
uint32_t SyncBuild(uint8_t* buf, uint32_t handle, uint32_t word4, uint32_t word8, uint32_t session,
                   const char* name, const char* group)
{
    memset(buf, 0, kSyncHeader);
    PutU32(buf, handle);
    PutU32(buf + 4, word4);
    PutU32(buf + 8, word8);
    PutU32(buf + 12, session);
    uint32_t n1 = qvStrPack(buf + kSyncHeader, kSyncMsgMax - kSyncHeader, name);
    if (!n1)
        return 0;
    uint32_t n2 = qvStrPack(buf + kSyncHeader + n1, kSyncMsgMax - kSyncHeader - n1, group);
    return n2 ? kSyncHeader + n1 + n2 : 0;
}

} // namespace

void CQVPeerSync::SetServices(IQVClassProc* proc, IQVSocketLayer* socket, IQVNodeDirect* direct)
{
    m_proc = proc;
    m_socket = socket;
    m_direct = direct;
}

// Sends message 1 or 2 on the entry's socket unless the same message still
// waits there: 1 sent, 2 already waiting, or the socket's failure (<= 0).
int CQVPeerSync::SyncSend(QVPeerEntry* e, uint32_t method, uint8_t* buf, uint32_t size)
{
    if (e->sock == QV_PEER_NONE || !size)
        return -5;
    QVSockMsg msg{};
    msg.method = static_cast<uint16_t>(method);
    msg.size = size;
    msg.data = buf;
    if (m_socket->SendUpdatePending(e->sock, &msg, 0, kStampFirst, kStampEnd) == 0)
        return 2;
    int r = m_socket->Send(e->sock, &msg, 0);
    return r > 0 ? 1 : (r ? r : -1);
}

// ---- reports (message 1) ----

// The peer entry a report of the object goes to, or null with *result the
// answer of SendSyncReport (1 nothing to do).
QVPeerEntry* CQVPeerSync::SyncDestination(uint32_t object, uint32_t peer, uint32_t* destObject,
                                          char* group)
{
    uint32_t cls = QV_CLASS_NONE, assoc = 0;
    group[0] = 0;
    if (!m_proc->ObjGetInfo(object, &cls, &assoc, nullptr, nullptr))
        return nullptr;
    QVPeerEntry* dest = nullptr;
    uint32_t minStatus = QV_PEER_SYNCED;
    if (cls == QV_CLASS_Peer) {
        QVPeerEntry* e = m_env->EntryOfObject(object);
        if (!e)
            return nullptr;
        if (e->flags & QV_PEERF_AGENT)
            dest = m_env->EntryOfObject(peer);
        else if (e->flags & QV_PEERF_THROUGH)
            dest = m_env->EntryOfObject(e->agentObject);
        else
            dest = e;
        minStatus = QV_PEER_AUTH;
    } else if (cls == QV_CLASS_Group) {
        dest = m_env->EntryOfObject(peer ? peer : assoc);
        if (!dest) {
            qvDebugOut("CQVClassPeer: Group object, not attach to a group, don't send sync");
            return nullptr;
        }
    } else if (peer) {
        dest = m_env->EntryOfObject(peer);
    } else {
        uint32_t assocClass = QV_CLASS_NONE;
        if (!assoc || !m_proc->ObjGetInfo(assoc, &assocClass, nullptr, nullptr, nullptr)) {
            qvDebugOut("CQVClassPeer: Other objectd, not special peer or not attach to a group, "
                       "don't send sync");
            return nullptr;
        }
        dest = assocClass == QV_CLASS_Peer ? m_env->EntryOfObject(assoc) : nullptr;
        if (!dest) {
            qvDebugOut("CQVClassPeer: Other objectd, group is not a peer, don't send sync");
            return nullptr;
        }
    }
    if (!dest || dest->status < minStatus)
        return nullptr;
    // The group name: the associated object's, unless that is a peer.
    uint32_t assocClass = QV_CLASS_NONE;
    if (assoc && m_proc->ObjGetInfo(assoc, &assocClass, nullptr, nullptr, nullptr) &&
        assocClass != QV_CLASS_Peer)
        m_env->ObjName(assoc, group);
    *destObject = dest->object;
    return dest;
}

int CQVPeerSync::SendSyncReport(uint32_t object, uint32_t peer, uint32_t action)
{
    if (!m_env->GetSelfPeer() || object == m_env->GetSelfPeer() || !m_env->EntryCount())
        return 1;
    char group[QV_PEER_NAME], peerName[QV_PEER_NAME], objName[QV_PEER_NAME], self[QV_PEER_NAME];
    uint32_t destObject = 0;
    QVPeerEntry* dest = SyncDestination(object, peer, &destObject, group);
    if (!dest || destObject == m_env->GetSelfPeer() || !m_env->ObjName(destObject, peerName)[0])
        return 1;
    if (strncmp(peerName, QV_PEER_ADDR_PREFIX, strlen(QV_PEER_ADDR_PREFIX)) == 0) {
        qvDebugOut("CQVClassPeer::SyncObj, PeerName is peer address name.");
        return 0;
    }
    if (!m_env->ObjName(object, objName)[0]) {
        qvDebugOut("CQVClassPeer::SyncObj, Object name is empty.");
        return 1;
    }
    m_env->ObjName(m_env->GetSelfPeer(), self);
    uint8_t buf[kSyncMsgMax];
    const uint32_t stamp = m_proc->GetTickTime();
    uint32_t size = SyncBuild(buf, action ? object : 0, stamp, 0, dest->sessLocal, objName, group);
    int r = SyncSend(dest, QV_PMSG_SYNCREPORT, buf, size);
    if (r == 2) {
        qvDebugOut("CQVClassPeer::SendSyncReport: Pending in queue, szObj=%s, szGroup=%s, "
                   "uObj=%u, uPeer=%u, PeerName=%s, uAction=%u, sSelf=%s",
                   objName, group, object, destObject, peerName, action, self);
        return 1;
    }
    if (r == 1) {
        qvDebugOut("CQVClassPeer::SendSyncReport: szObj=%s, szGroup=%s, uObj=%u, uPeer=%u, "
                   "PeerName=%s, uAction=%u, uStamp=%u, sSelf=%s",
                   objName, group, object, destObject, peerName, action, stamp, self);
        return 1;
    }
    qvDebugOut("CQVClassPeer::SendSyncReport failed. iRet=%d", r);
    return 0;
}

// Whether a local object syncs with the sender's object of the same name:
// peer and group objects always; any other object when it belongs to the
// group the report names (or to the self peer named there), and for a
// report without a group when it belongs to the sender's peer object or to
// nothing.
bool CQVPeerSync::SyncAllowed(QVPeerEntry* e, uint32_t local, const char* group)
{
    uint32_t cls = QV_CLASS_NONE, assoc = 0;
    if (!m_proc->ObjGetInfo(local, &cls, &assoc, nullptr, nullptr))
        return false;
    if (cls == QV_CLASS_Peer || cls == QV_CLASS_Group)
        return true;
    if (!group[0])
        return assoc == 0 || assoc == e->object;
    uint32_t named = m_proc->ObjGetHandle(group);
    return named && (assoc == named || named == m_env->GetSelfPeer());
}

// The server's session value changed: it restarted, the login is gone.
void CQVPeerSync::SyncSessionCheck(QVPeerEntry* e, uint32_t session)
{
    if ((m_env->IsServerEntry(e) || (e->flags & QV_PEERF_SERVER)) && session != e->sessRemote)
        m_env->SessionLost();
    e->sessRemote = session;
}

void CQVPeerSync::RecvSyncReport(QVPeerEntry* e, const QVSockMsg& msg)
{
    SyncMsg in{};
    if (!SyncParse(msg, 37, kReportNameMax, &in))
        return;
    char peerName[QV_PEER_NAME], self[QV_PEER_NAME];
    qvDebugOut("CQVClassPeer::RecvSyncReport: szObj=%s, szGroup=%s, uObj=%u, uPeer=%u, "
               "PeerName=%s, uStamp=%u, sSelf=%s",
               in.name, in.group, in.handle, e->object, m_env->ObjName(e->object, peerName),
               in.stamp, m_env->ObjName(m_env->GetSelfPeer(), self));
    if (qvPeerAddrNameCheck(in.name))
        return;
    QVPeerSyncUpdateRec rec{};
    snprintf(rec.name, sizeof(rec.name), "%s", in.name);
    snprintf(rec.group, sizeof(rec.group), "%s", in.group);
    uint32_t local = m_proc->ObjGetHandle(rec.name);
    bool synced = false;
    if (local && SyncAllowed(e, local, rec.group)) {
        SyncSet(e, local, in.handle);
        synced = in.handle != 0;
        uint32_t cls = QV_CLASS_NONE;
        if (!in.handle && m_proc->ObjGetInfo(local, &cls, nullptr, nullptr, nullptr) &&
            cls == QV_CLASS_Peer)
            return; // a peer object reported as gone needs no answer
    }
    // The handling above may have freed the sender (its peer object gone).
    if (e->status == QV_PEER_FREE)
        return;
    SyncSessionCheck(e, in.session);
    rec.object = synced ? local : 0;
    rec.stamp = in.stamp;
    rec.tick = m_proc->GetTickTime();
    if (!SyncUpdateSend(e, rec)) {
        SyncUpdateAdd(e, rec);
        m_env->PendingSet(e, QV_PEERP_UPDATE);
    }
}

// ---- answers (message 2) ----

void CQVPeerSync::RecvSyncUpdate(QVPeerEntry* e, const QVSockMsg& msg)
{
    SyncMsg in{};
    if (!SyncParse(msg, 37, kUpdateNameMax, &in) || qvPeerAddrNameCheck(in.name))
        return;
    SyncSessionCheck(e, in.session);
    SyncClockOffset(e, in.stamp, in.tick);
    char peerName[QV_PEER_NAME], self[QV_PEER_NAME], name[QV_PEER_NAME];
    qvDebugOut("CQVClassPeer::RecvSyncUpdate: szObj=%s, szGroup=%s, uObj=%u, uPeer=%u, "
               "PeerName=%s, uStamp=%u, sSelf=%s",
               in.name, in.group, in.handle, e->object, m_env->ObjName(e->object, peerName),
               in.stamp, m_env->ObjName(m_env->GetSelfPeer(), self));
    snprintf(name, sizeof(name), "%s", in.name);
    if (uint32_t local = m_proc->ObjGetHandle(name))
        SyncSet(e, local, in.handle);
}

// The object's sync value for the entry's peer, as the peer reported it;
// a change is noticed (257). At a client the messages that waited in the
// send backlog for this id go out in the same step: from here on a send
// finds the id and goes straight to the socket, and one made before the
// notice is served would overtake them.
void CQVPeerSync::SyncSet(QVPeerEntry* e, uint32_t local, uint32_t handle)
{
    if (!m_direct->ObjectSyncSet(local, handle, e->object))
        return;
    if (handle && !m_env->AtServer() && e->status != QV_PEER_FREE)
        m_env->BacklogSendPop(e, local, handle);
    m_proc->ObjNotify(e->object, QV_PNOTE_SYNCCHANGED, local, handle ? 1 : 0);
}

// The peer's clock from the answer to our report: our stamp t0 comes back
// with the peer's tick tp. With the round trip rtt (ignored above 500 ms)
// the estimate is t0 + rtt / 2 - tp; a far estimate replaces the offset, a
// near one moves it halfway, so single late answers do not make it jump.
void CQVPeerSync::SyncClockOffset(QVPeerEntry* e, uint32_t stamp, uint32_t tick)
{
    const uint32_t rtt = m_proc->GetTickTime() - stamp;
    if (rtt > 500)
        return;
    const uint32_t estimate = stamp + rtt / 2 - tick;
    const int32_t diff = static_cast<int32_t>(estimate - e->timeOffset);
    const uint32_t d = diff < 0 ? 0u - static_cast<uint32_t>(diff) : static_cast<uint32_t>(diff);
    if (d > 199)
        e->timeOffset = estimate;
    else if (diff > 0)
        e->timeOffset += d / 2;
    else
        e->timeOffset -= d / 2;
    e->timeStamp = m_env->Now();
    char peerName[QV_PEER_NAME];
    qvDebugOut("CQVPeerSync::SyncClockOffset: szPeer=%s, iOffset=%d, uRtt=%u",
               m_env->ObjName(e->object, peerName), static_cast<int32_t>(e->timeOffset), rtt);
}

int CQVPeerSync::SyncUpdateSend(QVPeerEntry* e, const QVPeerSyncUpdateRec& rec)
{
    char peerName[QV_PEER_NAME], self[QV_PEER_NAME];
    uint8_t buf[kSyncMsgMax];
    uint32_t size =
        SyncBuild(buf, rec.object, rec.stamp, rec.tick, e->sessLocal, rec.name, rec.group);
    int r = SyncSend(e, QV_PMSG_SYNCUPDATE, buf, size);
    if (r <= 0) {
        qvDebugOut("CQVClassPeer::SyncUpdateSend failed, iRet=%d", r);
        return 0;
    }
    m_env->ObjName(m_env->GetSelfPeer(), self);
    if (r == 2)
        qvDebugOut("CQVClassPeer::SyncUpdateSend: Pending in queue, szObj=%s, szGroup=%s, "
                   "uObj=%u, uPeer=%u, sSelf=%s",
                   rec.name, rec.group, rec.object, e->object, self);
    else
        qvDebugOut("CQVClassPeer::SyncUpdateSend: szObj=%s, szGroup=%s, uObj=%u, uPeer=%u, "
                   "PeerName=%s, uStamp=%u, sSelf=%s",
                   rec.name, rec.group, rec.object, e->object, m_env->ObjName(e->object, peerName),
                   rec.stamp, self);
    return 1;
}

void CQVPeerSync::SyncUpdateAdd(QVPeerEntry* e, const QVPeerSyncUpdateRec& rec)
{
    if (!rec.name[0])
        return;
    for (QVListLink* l = e->syncQueue.head; l; l = l->next)
        if (strcmp(reinterpret_cast<QVPeerSyncUpdateRec*>(l)->name, rec.name) == 0)
            return;
    QVPeerSyncUpdateRec* copy = new (std::nothrow) QVPeerSyncUpdateRec(rec);
    if (!copy)
        return;
    copy->link = QVListLink{};
    qvListAppend(&e->syncQueue, &copy->link);
}

void CQVPeerSync::SyncUpdateClean(QVPeerEntry* e)
{
    while (QVListLink* l = qvListPopFront(&e->syncQueue))
        delete reinterpret_cast<QVPeerSyncUpdateRec*>(l);
}

// Pending 0x40: the queued answers in order, until one cannot be sent.
void CQVPeerSync::SyncUpdateFlush(QVPeerEntry* e)
{
    while (QVListLink* l = e->syncQueue.head) {
        QVPeerSyncUpdateRec* rec = reinterpret_cast<QVPeerSyncUpdateRec*>(l);
        if (!SyncUpdateSend(e, *rec))
            return;
        qvListRemove(&e->syncQueue, l);
        delete rec;
    }
    m_env->PendingClear(e, QV_PEERP_UPDATE);
}

// ---- the sync table: reports still to be sent ----

void CQVPeerSync::SyncChange(QVPeerEntry* e, uint32_t object, uint32_t action)
{
    if (SendSyncReport(object, e->object, action)) {
        SyncTableDrop(e, object); // an older mark of the other kind is void now
        if (!action)
            m_direct->ObjectSyncSet(object, 0, e->object);
        return;
    }
    if (e->object) {
        m_env->PendingSet(e, action ? QV_PEERP_ADD : QV_PEERP_REMOVE);
        SyncTableMark(e, object, action);
    }
}

void CQVPeerSync::SyncTableMark(QVPeerEntry* e, uint32_t object, uint32_t action)
{
    const uint32_t mark = action ? QV_PEERP_ADD : QV_PEERP_REMOVE;
    QVPeerSyncSlot* slot = nullptr;
    QVPeerSyncSlot* empty = nullptr;
    for (uint32_t i = 0; i < e->syncCap; i++) {
        if (e->syncTable[i].object == object) {
            slot = &e->syncTable[i];
            break;
        }
        if (!e->syncTable[i].object && !empty)
            empty = &e->syncTable[i];
    }
    if (slot) {
        // The newer wish replaces an older mark of the other kind.
        const uint32_t other = mark ^ (QV_PEERP_ADD | QV_PEERP_REMOVE);
        if (slot->marks & other) {
            slot->marks &= ~other;
            (other == QV_PEERP_ADD ? e->syncAdd : e->syncRemove)--;
        }
    } else {
        if (!empty) {
            const uint32_t cap = e->syncCap + kSyncGrow;
            if (cap > 0xFFFF)
                return;
            QVPeerSyncSlot* grown = new (std::nothrow) QVPeerSyncSlot[cap]();
            if (!grown)
                return;
            if (e->syncCap)
                memcpy(grown, e->syncTable, sizeof(QVPeerSyncSlot) * e->syncCap);
            delete[] e->syncTable;
            empty = &grown[e->syncCap];
            e->syncTable = grown;
            e->syncCap = static_cast<uint16_t>(cap);
        }
        slot = empty;
        slot->object = object;
        slot->marks = 0;
        e->syncUsed++;
    }
    if (!(slot->marks & mark)) {
        slot->marks |= mark;
        (mark == QV_PEERP_ADD ? e->syncAdd : e->syncRemove)++;
    }
}

void CQVPeerSync::SyncTableUnmark(QVPeerEntry* e, uint32_t slot, uint32_t action)
{
    if (slot >= e->syncCap)
        return;
    const uint32_t mark = action ? QV_PEERP_ADD : QV_PEERP_REMOVE;
    QVPeerSyncSlot& s = e->syncTable[slot];
    if (s.marks & mark) {
        s.marks &= ~mark;
        (mark == QV_PEERP_ADD ? e->syncAdd : e->syncRemove)--;
    }
    if (s.object && !s.marks) {
        s.object = 0;
        e->syncUsed--;
    }
    if (!e->syncUsed)
        SyncTableFree(e);
}

// Removes both marks of the object, if it has a slot.
void CQVPeerSync::SyncTableDrop(QVPeerEntry* e, uint32_t object)
{
    for (uint32_t i = 0; i < e->syncCap; i++) {
        if (e->syncTable[i].object == object) {
            SyncTableUnmark(e, i, 1);
            if (i < e->syncCap)
                SyncTableUnmark(e, i, 0);
            break;
        }
    }
    if (!e->syncAdd)
        m_env->PendingClear(e, QV_PEERP_ADD);
    if (!e->syncRemove)
        m_env->PendingClear(e, QV_PEERP_REMOVE);
}

void CQVPeerSync::SyncTableFree(QVPeerEntry* e)
{
    delete[] e->syncTable;
    e->syncTable = nullptr;
    e->syncCap = e->syncUsed = e->syncAdd = e->syncRemove = 0;
}

// Pending 0x10 / 0x20: each marked slot is reported again.
void CQVPeerSync::SyncTableSend(QVPeerEntry* e, uint32_t action)
{
    const uint32_t mark = action ? QV_PEERP_ADD : QV_PEERP_REMOVE;
    for (uint32_t i = 0; i < e->syncCap; i++) {
        const uint32_t object = e->syncTable[i].object;
        if (!(e->syncTable[i].marks & mark) || !SendSyncReport(object, e->object, action))
            continue;
        SyncTableUnmark(e, i, action);
        if (!action)
            m_direct->ObjectSyncSet(object, 0, e->object);
    }
    if (!(action ? e->syncAdd : e->syncRemove))
        m_env->PendingClear(e, static_cast<uint16_t>(mark));
}

// ---- changes of a peer's sync ----

void CQVPeerSync::PeerObjectsSync(QVPeerEntry* e, uint32_t action)
{
    QVListLink* l = e->objects.head;
    while (l) {
        QVListLink* next = l->next;
        SyncChange(e, m_direct->ObjectHandleByUnit(qvObjUnitFromAssoc(l)), action);
        l = next;
    }
}

void CQVPeerSync::PeerSyncChange(QVPeerEntry* e, uint32_t action)
{
    if (e->flags & QV_PEERF_AGENTS)
        return;
    PeerObjectsSync(e, action);
    m_direct->GroupPeerUpdate(e->object, action);
}

void CQVPeerSync::SyncChanged(QVPeerEntry* e, uint32_t object, uint32_t action)
{
    if (!m_env->AtServer() && action)
        m_env->BacklogSendPop(e, object, m_proc->ObjSyncValue(object, e->object));
    ExtRequestSync(e, object, action);
    if (object != e->object || (e->flags & QV_PEERF_AGENTS))
        return;
    // Peers reached through this one follow its sync.
    const uint16_t bit = action ? QV_PEERP_ADD : QV_PEERP_REMOVE;
    QVListLink* l = e->dependents.head;
    while (l) {
        QVPeerEntry* d = qvPeerFromAgent(l);
        l = l->next;
        if (!(d->flags & QV_PEERF_THROUGH))
            continue;
        m_env->PendingClear(d, bit);
        if (!SendSyncReport(d->object, 0, action)) {
            SyncTableMark(d, d->object, action);
            m_env->PendingSet(d, bit);
        }
    }
}

void CQVPeerSync::ExtRequestSync(QVPeerEntry* e, uint32_t object, uint32_t action)
{
    uint32_t flag = 0;
    if (!m_proc->ObjGetFlag(object, 0, &flag) || !(flag & 0x10000))
        return;
    char name[QV_PEER_NAME], peerName[QV_PEER_NAME];
    qvDebugOut("ExtRequestSync: szObj=%s, szPeer=%s, uAction=%u", m_env->ObjName(object, name),
               m_env->ObjName(e->object, peerName), action);
    if (m_env->TextMode()) {
        m_event.Clear();
        if (m_event.AddUInt("Action", action))
            m_proc->ObjExtRequest(object, QV_PEV_SYNC, m_event.Str(), 0, 0, e->object, 1);
        return;
    }
    m_proc->ObjExtRequest(object, QV_PEV_SYNC, &action, sizeof(action), 0, e->object, 0);
}
