// The call session of the Audio and Video classes (CQVCallSession.h).
#include "CQVCallSession.h"

#include <cstddef>
#include <cstring>

#include "CQVClassBase.h"
#include "IQVClassProc.h"
#include "QVExtMedia.h"
#include "qvMediaClassUtil.h"

using qvmc::Outer;

// The other methods use m_proc without a check, so this has to run before any of them.
void CQVCallSession::SetServices(IQVClassProc* proc, uint32_t textMode)
{
    m_proc = proc;
    m_textMode = textMode;
}

// The retry list is reset without unlinking its objects, so their records must be deleted first,
// as CleanEntries does with DeleteAll.
void CQVCallSession::Clean()
{
    m_retry = CQVList{};
    m_backlog.Clear();
}

// ---- list links ----

QVCallPeer* CQVCallSession::FromLink(QVListLink* l)
{
    // The link is embedded in its record; Outer steps back by the link's offset. Each list has its
    // own link field, so a link must go to the helper of the list it came from.
    return Outer<QVCallPeer>(l, offsetof(QVCallPeer, link));
}
QVCallPeer* CQVCallSession::FromPending(QVListLink* l)
{
    return Outer<QVCallPeer>(l, offsetof(QVCallPeer, linkPending));
}
QVCallPeer* CQVCallSession::FromRetryPeer(QVListLink* l)
{
    return Outer<QVCallPeer>(l, offsetof(QVCallPeer, linkRetry));
}
QVCallObj* CQVCallSession::FromRetry(QVListLink* l)
{
    return Outer<QVCallObj>(l, offsetof(QVCallObj, linkRetry));
}

// ---- the class's seconds and retries ----

void CQVCallSession::Timer(uint32_t seconds)
{
    m_now = seconds;
    for (QVListLink* l = m_retry.head; l;) {
        QVCallObj* o = FromRetry(l);
        // The next link is read before the work, because RetryDone can take this object off the
        // list.
        l = l->next;
        for (QVListLink* r = o->retry.head; r;) {
            QVCallPeer* p = FromRetryPeer(r);
            // Read ahead for the same reason: the record may leave the list below.
            r = r->next;
            m_env->RecordRetry(o, p);
            // RecordRetry clears the bits it has settled; a record with any bit left is tried
            // again at the next Timer call.
            if (!p->retry)
                qvListRemove(&o->retry, &p->linkRetry);
        }
        RetryDone(o);
    }
}

// Retries are kept on two levels: the record in its object's list and the object in the class's
// list, so Timer visits just the objects with work. A link's `list` is set while it is linked,
// which keeps a repeated mark from adding it twice.
void CQVCallSession::RetryMark(QVCallObj* o, QVCallPeer* p, uint32_t mask)
{
    p->retry |= mask;
    if (!p->linkRetry.list)
        qvListAppend(&o->retry, &p->linkRetry);
    if (!o->linkRetry.list)
        qvListAppend(&m_retry, &o->linkRetry);
}

// An object whose records have nothing left to retry leaves the class list.
void CQVCallSession::RetryDone(QVCallObj* o)
{
    if (!o->retry.head && o->linkRetry.list)
        qvListRemove(&m_retry, &o->linkRetry);
}

// ---- records ----

QVCallPeer* CQVCallSession::ByHandle(const QVCallObj* o, uint32_t peer)
{
    // Handle 0 means no peer and must not match a record whose handle is unset.
    if (!peer)
        return nullptr;
    for (QVListLink* l = o->peers.head; l; l = l->next)
        if (FromLink(l)->peer == peer)
            return FromLink(l);
    return nullptr;
}

QVCallPeer* CQVCallSession::ByName(const QVCallObj* o, const char* name)
{
    for (QVListLink* l = o->peers.head; l; l = l->next)
        if (strcmp(FromLink(l)->name, name) == 0)
            return FromLink(l);
    return nullptr;
}

QVCallPeer* CQVCallSession::ByExt(const QVCallObj* o, uint32_t ext)
{
    // Delete and others use 0 for no instance, so a search for 0 would hit a record without one.
    if (!ext)
        return nullptr;
    for (QVListLink* l = o->peers.head; l; l = l->next)
        if (FromLink(l)->ext == ext)
            return FromLink(l);
    return nullptr;
}

void CQVCallSession::Append(QVCallObj* o, QVCallPeer* p)
{
    qvListAppend(&o->peers, &p->link);
}

// Closes the record's instance and takes the record off all three lists before RecordFree hands it
// back to the class. The caller must not use `p` afterwards.
void CQVCallSession::Delete(QVCallObj* o, QVCallPeer* p)
{
    if (p->ext)
        m_proc->ExtClose(p->ext, 0);
    p->ext = 0;
    if (p->linkPending.list)
        qvListRemove(&o->pending, &p->linkPending);
    if (p->linkRetry.list)
        qvListRemove(&o->retry, &p->linkRetry);
    qvListRemove(&o->peers, &p->link);
    // Runs after the record has left the retry list, so the object leaves the class's list when
    // this was its last one.
    RetryDone(o);
    m_env->RecordFree(o, p);
}

void CQVCallSession::DeleteAll(QVCallObj* o)
{
    // Delete unlinks the first record each time, so the loop ends with an empty list.
    while (QVCallPeer* p = First(o))
        Delete(o, p);
}

// Adds the bits to the record's mask, queues the record once and asks for the object's dispatch
// with flag 4, where NextPending hands the work out.
void CQVCallSession::Pend(QVCallObj* o, QVCallPeer* p, uint32_t mask)
{
    const uint32_t old = p->pending;
    // The class sees the mask as it was before the new bits are added.
    m_env->PendingMarked(*p, old, mask);
    p->pending |= mask;
    // Bits that were all set already bring no second dispatch: the record is still waiting from
    // the first mark.
    if (p->pending == old)
        return;
    if (!p->linkPending.list)
        qvListAppend(&o->pending, &p->linkPending);
    m_proc->ObjDisp(o->object, 4);
}

QVCallPeer* CQVCallSession::NextPending(QVCallObj* o, uint32_t* mask)
{
    QVCallPeer* p = FromPending(qvListPopFront(&o->pending));
    *mask = p ? p->pending : 0;
    // The mask is cleared as it is handed out, so work pended while the caller handles this record
    // queues it again.
    if (p)
        p->pending = 0;
    return p;
}

// ---- the object ----

uint32_t CQVCallSession::RemotePeer(const QVCallObj* o)
{
    uint32_t cls = 0, assoc = 0;
    if (!m_proc->ObjGetInfo(o->object, nullptr, &assoc, nullptr, nullptr) || !assoc)
        return 0;
    if (!m_proc->ObjGetInfo(assoc, &cls, nullptr, nullptr, nullptr))
        return 0;
    if (cls == QV_CLASS_Peer)
        return assoc;
    if (cls != QV_CLASS_Group)
        return 0;
    // On entry `count` is the room in the list, here one handle; afterwards it tells whether a
    // member was found.
    uint32_t peer = 0, count = 1;
    if (!m_proc->GroupMemberList(assoc, &peer, &count) || count == 0)
        return 0;
    return peer;
}

uint32_t CQVCallSession::ReplyMCast(const QVCallObj* o, uint32_t method)
{
    uint32_t mcast = 0;
    m_proc->ObjGetInfo(o->object, nullptr, nullptr, nullptr, &mcast);
    // The guard bounds the walk to 65536 steps should the chain not end.
    for (uint32_t guard = 0; mcast && guard < 0x10000; guard++) {
        uint32_t m = 0;
        if (m_proc->MCastInfo(mcast, nullptr, &m, nullptr, nullptr, nullptr) && m == method)
            return mcast;
        mcast = m_proc->MCastNext(mcast, 0);
    }
    return 0;
}

// The multicasts of answers still pending (a callee's reply not yet sent).
void CQVCallSession::FreeReplyMCasts(const QVCallObj* o, uint32_t method, uint32_t otherMethod)
{
    uint32_t mcast = 0;
    m_proc->ObjGetInfo(o->object, nullptr, nullptr, nullptr, &mcast);
    for (uint32_t guard = 0; mcast && guard < 0x10000; guard++) {
        // The next handle is fetched before this multicast can be freed.
        const uint32_t next = m_proc->MCastNext(mcast, 0);
        uint32_t m = 0;
        if (m_proc->MCastInfo(mcast, nullptr, &m, nullptr, nullptr, nullptr) &&
            (m == method || m == otherMethod))
            m_proc->MCastFree(mcast);
        mcast = next;
    }
}

// Ends the session and returns the object to idle, ready for another call. Records go first, then
// unsent replies, waiting recordings, which are answered, and the own capture instance.
void CQVCallSession::Close(QVCallObj* o, uint32_t replyMethod, uint32_t otherReplyMethod)
{
    DeleteAll(o);
    FreeReplyMCasts(o, replyMethod, otherReplyMethod);
    BacklogClose(o);
    if (o->localExt)
        m_proc->ExtClose(o->localExt, 0);
    o->localExt = 0;
    // DeleteAll can leave the object in the class's retry list when it had no records, so the link
    // is checked once more.
    if (o->linkRetry.list)
        qvListRemove(&m_retry, &o->linkRetry);
    o->closing = 0;
    o->state = QVCallObj::kIdle;
}

// ---- handshakes ----

uint32_t CQVCallSession::Ask(QVCallObj* o, QVCallPeer* p, uint32_t peer, uint32_t method,
                             uint32_t kind, uint32_t handle, const uint8_t* payload, int* error)
{
    const uint32_t waiter = m_proc->WaiterAlloc(o->object, kWaiterSeconds, kind, handle);
    if (!waiter) {
        Delete(o, p);
        *error = QV_ERR_SYSTEM;
        return 0;
    }
    if (CQVClassCommon::SendOnePeer(m_proc, o->object, method, 0, peer, 0, payload, 4, kCtlTimeout,
                                    waiter) != 0) {
        uint32_t v1 = 0, v2 = 0;
        // No answer will come for a message that was not sent, so the waiter is taken back and its
        // values are dropped.
        m_proc->WaiterTake(waiter, &v1, &v2);
        Delete(o, p);
        *error = QV_ERR_REFUSED;
        return 0;
    }
    return waiter;
}

// The reply multicast is allocated first since both outcomes need it: the event carries it to the
// page for Answer, and a refusal is sent on it. An object that is not idle, or option bit 0x80,
// leads to the refusal.
void CQVCallSession::RecvAsk(QVCallObj* o, uint32_t replyMethod, uint32_t event, uint32_t param,
                             uint32_t peer)
{
    const uint32_t mcast =
        m_proc->MCastAlloc(o->object, replyMethod, 0, &peer, 1, 0, kCtlTimeout, param);
    if (!mcast)
        return;
    const bool refuse = (m_proc->GetOption() & 0x80) != 0;
    if (o->state == QVCallObj::kIdle && !refuse) {
        m_env->CallAsked(o);
        // The state changes before the event goes out, so a second ask that arrives now is
        // refused; it is set back if the event cannot be raised.
        o->state = QVCallObj::kOpening;
        if (!m_proc->ObjExtRequest(o->object, event, "", 0, mcast, peer, m_textMode)) {
            m_proc->MCastFree(mcast);
            o->state = QVCallObj::kIdle;
        }
        return;
    }
    m_env->ReplySend(o, mcast, peer, refuse ? QV_ERR_BUSY : QV_ERR_SEND);
    m_proc->MCastFree(mcast);
}

int CQVCallSession::Answer(QVCallObj* o, int32_t error, const void* data, uint32_t size,
                           uint32_t mcast)
{
    uint32_t method = 0;
    if (!m_proc->MCastInfo(mcast, nullptr, &method, nullptr, nullptr, nullptr)) {
        m_proc->MCastFree(mcast);
        return QV_ERR_SYSTEM;
    }
    const int r = m_env->PageAnswer(o, method, error, data, size, mcast);
    // A refusal frees the multicast itself; any other failure leaves it
    // here, still held by the object.
    uint32_t owner = 0;
    // After a failure the handle may already be freed, so it is looked up again and freed only
    // while this object still owns it.
    if (r != QV_OK && m_proc->MCastInfo(mcast, &owner, nullptr, nullptr, nullptr, nullptr) &&
        owner == o->object)
        m_proc->MCastFree(mcast);
    return r;
}

// `peer` comes as its own argument because the record may be deleted before the reply is sent, and
// there may be no record at all. The multicast is freed whether or not the send succeeds.
int CQVCallSession::Refuse(QVCallObj* o, QVCallPeer* p, uint32_t mcast, uint32_t peer,
                           uint32_t error)
{
    if (p)
        Delete(o, p);
    const int sent = m_env->ReplySend(o, mcast, peer, error);
    m_proc->MCastFree(mcast);
    return sent;
}

int CQVCallSession::Accept(QVCallObj* o, QVCallPeer* p, uint32_t mcast)
{
    const int r = m_env->ReplySend(o, mcast, p->peer, 0);
    // On a failed send the multicast is kept; when the class passes the error back through
    // PageAnswer, Answer frees it.
    if (r != 0)
        return r;
    m_proc->MCastFree(mcast);
    Pend(o, p, kPendOpen);
    return 0;
}

// Bit 0 of `secondId` marks a refusal, whose body is exactly a 4-byte big-endian error; an
// acceptance has at least 4 bytes. Returns true just for an acceptance from a known record.
bool CQVCallSession::RecvAnswer(QVCallObj* o, QVCallPeer* p, uint32_t secondId, uint32_t param,
                                uint32_t len, const uint8_t* msg)
{
    int32_t result = QV_OK;
    bool accepted = false;
    // With no record for the sender the session cannot go on: the object gets dispatch flag 2 and
    // the waiter a system error.
    if (!p) {
        m_proc->ObjDisp(o->object, 2);
        result = QV_ERR_SYSTEM;
    } else if (secondId & 1) {
        if (len != 4)
            return false;
        m_proc->ObjDisp(o->object, 2);
        result = static_cast<int32_t>(qvmc::ReadBE(msg));
    } else {
        if (len < 4)
            return false;
        // The record is marked before the object's own dispatch is asked for, so its opening work
        // is already queued.
        Pend(o, p, kPendOpen);
        m_proc->ObjDisp(o->object, 1);
        accepted = true;
    }
    qvmc::WaiterReply(m_proc, param, o->object, result, m_textMode);
    return accepted;
}

void CQVCallSession::RecvClose(QVCallObj* o, uint32_t event, uint32_t peer)
{
    // The flag makes repeated close messages raise one event; Close clears it.
    if (o->closing)
        return;
    o->closing = 1;
    m_proc->ObjDisp(o->object, 2);
    m_proc->ObjExtRequest(o->object, event, "", 0, 0, peer, m_textMode);
}

// ---- recording ----

int CQVCallSession::RecordStart(QVCallObj* o, uint32_t ext, uint32_t handle, uint32_t hasOther,
                                const char* path, uint32_t* code)
{
    QVExtFileCtl in{};
    in.value = handle;
    in.other = hasOther;
    in.delay = o->delay;
    memcpy(in.path, path, strlen(path) + 1);
    *code = QV_ERR_REFUSED;
    uint32_t outSize = sizeof(*code);
    return m_proc->ExtCtrl(ext, m_ctlRecordStart, &in, sizeof(in), code, &outSize);
}

// An empty path stops a recording, any other starts one. `peer` picks the instance: the own peer
// uses localExt, a named peer goes through RecordPeer, and an empty name takes the first record.
int CQVCallSession::Record(QVCallObj* o, const char* peer, const char* path, uint32_t hasOther,
                           uint32_t handle)
{
    if (o->state != QVCallObj::kOpening && o->state != QVCallObj::kOpen)
        return QV_ERR_STATE;
    const bool start = path[0] != 0;
    uint32_t ext = 0;
    bool local = false;
    if (IsSelf(peer)) {
        if (start && !o->localExt) {
            o->localExt = m_env->LocalRecorderOpen(o);
            if (!o->localExt)
                return QV_ERR_SYSTEM;
        }
        // Stopping an own recording that is not running counts as done.
        if (!o->localExt)
            return QV_OK;
        ext = o->localExt;
        local = true;
    } else if (peer[0]) {
        const int r = RecordPeer(o, peer, path, hasOther, handle, &ext);
        // No instance means RecordPeer has settled the request, by queueing it or by ending a
        // waiting one.
        if (!ext)
            return r;
    } else {
        QVCallPeer* p = First(o);
        if (!p || !p->ext)
            return QV_ERR_PARAM;
        ext = p->ext;
    }
    uint32_t code = QV_ERR_REFUSED;
    // A start is answered later, by RecordEnd, which sends the file and the result.
    if (RecordStart(o, ext, handle, hasOther, path, &code))
        return start ? QV_ERR_LATER : QV_OK;
    // A refused control leaves nothing for the own capture instance to do, so it is closed and the
    // next start opens a new one.
    if (local) {
        m_proc->ExtClose(o->localExt, 0);
        o->localExt = 0;
    }
    // A failed control must not look like success, so code 0 becomes QV_ERR_REFUSED.
    return code ? static_cast<int>(code) : QV_ERR_REFUSED;
}

bool CQVCallSession::IsSelf(const char* peer)
{
    return peer[0] && m_proc->ObjGetHandle(peer) == m_proc->GetSelfPeer();
}

// Matches the condition under which Record opens localExt, so that device permission can be asked
// for before anything is opened.
bool CQVCallSession::OpensLocalRecorder(const QVCallObj* o, const char* peer, const char* path)
{
    return path[0] && !o->localExt && IsSelf(peer);
}

// ReqRecord of another peer: its instance in *ext, or (*ext 0) the answer
// of a recording that waits in the backlog or of a stop that ends one.
int CQVCallSession::RecordPeer(QVCallObj* o, const char* peer, const char* path, uint32_t hasOther,
                               uint32_t handle, uint32_t* ext)
{
    const bool start = path[0] != 0;
    QVCallPeer* p = ByName(o, peer);
    QVRecWait* w = m_backlog.Find(o->object, peer);
    *ext = 0;
    // An open instance with nothing waiting is used directly.
    if (!w && p && p->ext) {
        *ext = p->ext;
        return QV_OK;
    }
    // One waiting recording per object and peer: a second start is turned down while the first is
    // queued.
    if (start && w)
        return QV_ERR_SEND;
    if (!start) {
        if (w) {
            // The waiting request gets its own answer, under its own handle, before its entry is
            // freed; the stop itself then succeeds.
            m_env->RecordReply(o, QV_ERR_STATE, w->peer, w->path, w->handle);
            m_backlog.Free(w);
        }
        return QV_OK;
    }
    w = m_backlog.Add(o->object, handle, hasOther, peer, path);
    if (!w)
        return QV_ERR_SYSTEM;
    m_env->RecordQueued(*w);
    return QV_ERR_LATER;
}

// Starts the recording that was queued for this peer before it had an instance, so p->ext must be
// open by now.
void CQVCallSession::RecordWaiting(QVCallObj* o, QVCallPeer* p)
{
    QVRecWait* w = p->name[0] ? m_backlog.Find(o->object, p->name) : nullptr;
    if (!w)
        return;
    uint32_t code = QV_ERR_REFUSED;
    // Just a failure is answered here; a started recording is answered by RecordEnd.
    if (!RecordStart(o, p->ext, w->handle, w->hasOther, w->path, &code))
        m_env->RecordReply(o, code, w->peer, w->path, w->handle);
    m_env->RecordStarted(*w, code);
    // Freed last, since the reply and RecordStarted still read the entry.
    m_backlog.Free(w);
}

void CQVCallSession::RecordEnd(QVCallObj* o, uint32_t ext)
{
    QVExtFileCtl out{};
    uint32_t outSize = sizeof(out);
    const int ok = m_proc->ExtCtrl(ext, m_ctlRecordEnd, nullptr, 0, &out, &outSize);
    // The path comes from the module, so its end is forced before it is used as a string.
    out.path[sizeof(out.path) - 1] = 0;
    // A failed control or an answer of the wrong size counts as error 1.
    uint32_t error = ok && outSize == sizeof(out) ? out.other : 1; // the recording's result
    char peer[128] = {};
    if (ext == o->localExt) {
        m_proc->ObjGetName(m_proc->GetSelfPeer(), peer, sizeof(peer));
        m_proc->ExtClose(o->localExt, 0);
        o->localExt = 0;
    } else if (QVCallPeer* p = ByExt(o, ext)) {
        // Copies the full 128 bytes, so the record's name field must be at least that long.
        memcpy(peer, p->name, sizeof(peer));
    } else {
        // An instance that belongs to no record is reported as an error with an empty peer name.
        error = 1;
    }
    m_env->RecordReply(o, error, peer, out.path, out.value);
}

// A closing object answers its waiting record requests (wrong state), so
// the page and the module's parameter unit are not left waiting.
void CQVCallSession::BacklogClose(QVCallObj* o)
{
    // Each entry found is freed before the next search, so the loop ends when none is left for
    // this object.
    while (QVRecWait* w = m_backlog.FindObject(o->object)) {
        m_env->RecordReply(o, QV_ERR_STATE, w->peer, w->path, w->handle);
        m_backlog.Free(w);
    }
}
