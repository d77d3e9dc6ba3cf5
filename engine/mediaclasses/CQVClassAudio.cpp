// The Audio class: entries, the IQVClass callbacks, notifications, the class
// timer, the open and close work (OnDisp) and the peer records.
#include "CQVClassAudio.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvMediaClassUtil.h"

using qvmc::Outer;

// Turns node callbacks into work on the entries of a two-way voice session. Most callbacks look up
// the entry by its index and do nothing when there is none; what must wait is marked and done
// later in OnDisp. An entry goes from kIdle to kOpening outside these functions, then DispOpen
// makes the two stream multicasts and sets kOpen, and DispClose ends the session. Peer records
// come from syncs or the group scan, get their module instance in DispPeerCtl, and leave through
// RecordFree. One receive buffer, m_buf, serves all objects.
CQVClassAudio::~CQVClassAudio()
{
    OnClean();
}

// ---- life cycle ----

int CQVClassAudio::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                                uint32_t textMode)
{
    if (!InitEntries(sys, proc, maxObjects, textMode, m_entries, [this] {
            m_buf = static_cast<uint8_t*>(qvAlloc(kBufSize));
            return m_buf != nullptr;
        }))
        return 0;
    m_call.SetServices(proc, m_textMode);
    proc->SetTimer(QV_CLASS_Audio, 1);
    return 1;
}

// Entries are closed before the buffer goes. Clearing m_buf also makes OnAdd refuse objects until
// the next OnInitialize.
void CQVClassAudio::OnClean()
{
    CleanEntries([this](Entry* e) { DispClose(e); });
    qvFree(m_buf);
    m_buf = nullptr;
}

int CQVClassAudio::OnAdd(uint32_t object, uint32_t, uint32_t flag, uint32_t* privIndex)
{
    Entry* e = m_buf ? TakeEntry(m_entries, object, privIndex) : nullptr;
    if (!e)
        return 0;
    e->state = kIdle;
    e->flag = flag;
    // Counting from now puts the first periodic ability message kAbilitySeconds after the add at
    // the earliest, not at the next tick.
    e->abilityTime = m_call.Now();
    return 1;
}

// Peer records that a sync added while the object was idle are freed here
// too: closing an idle object does nothing.
void CQVClassAudio::OnDelete(uint32_t privIndex)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    qvDebugOut("CQVClassAudio::OnDelete begin");
    // Must come before DeleteEntry, as it needs the entry's multicast handles, records and frames
    // to release them.
    DispClose(e);
    DeleteEntry(e, privIndex);
    qvDebugOut("CQVClassAudio::OnDelete end");
}

int CQVClassAudio::OnMCast(uint32_t privIndex, uint32_t, const QVMCastResult*, uint32_t mcast,
                           uint32_t peer)
{
    Entry* e = EntryOf(privIndex);
    if (e && (mcast == e->stream0 || mcast == e->stream6))
        return 0;
    return peer == 0 ? 1 : 0;
}

int CQVClassAudio::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t, uint32_t, uint32_t flag,
                             uint32_t peer)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return 0;
    Msg m;
    // The payload stays in the shared m_buf and the handlers get only its length, so a message has
    // to be used up before the next one is read.
    const int len = ReadMessage(e, prio, flag, peer, m_buf, kBufSize, &m);
    if (len <= 0)
        return 0;
    const auto n = static_cast<uint32_t>(len);
    switch (m.method) {
    case QV_AMSG_AUDIO:
        RecvAudio(e, m.secondId, n, peer);
        break;
    case QV_AMSG_OPENREQ:
        // Group objects have no handshake, so an open request to one is dropped, as is one shorter
        // than its 4-byte payload.
        if (!(e->flag & QV_AUDF_GROUP) && n >= 4)
            m_call.RecvAsk(e, QV_AMSG_OPENREPLY, QV_AEV_OPEN, m.param, peer);
        break;
    case QV_AMSG_OPENREPLY:
        RecvOpenReply(e, m.secondId, m.param, n, peer);
        break;
    case QV_AMSG_CLOSE:
        if (n >= 4 && e->state != kIdle && !(e->flag & QV_AUDF_GROUP))
            m_call.RecvClose(e, QV_AEV_CLOSED, peer);
        break;
    case QV_AMSG_SPEECH:
        RecvSpeech(e, n, peer);
        break;
    case QV_AMSG_ABILITY:
        RecvAbility(e, n, peer);
        break;
    case QV_AMSG_AUDIOEX:
        RecvAudioEx(e, n, peer);
        break;
    default:
        break;
    }
    return 1;
}

// The order matters when several flags arrive together: with 1 and 2 both set the object opens and
// is closed again, and step 4 then finds no records. The result holds the flags of work still to
// do; flags 1 on a group with members returns 4.
uint32_t CQVClassAudio::OnDisp(uint32_t privIndex, uint32_t flags)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return 0;
    uint32_t left = 0;
    if (flags & 1)
        left |= DispOpen(e);
    if (flags & 2)
        left |= DispClose(e);
    if (flags & 4)
        left |= DispPeerCtl(e);
    return left;
}

void CQVClassAudio::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    switch (type) {
    case QV_NOTIFY_SYNC:
        if (flag) {
            // In call mode the record alone is made or refreshed, since its instance waits for the
            // handshake; a group member may open at once.
            Peer* p = PeerCtlAdd(e, param);
            if (p && (e->flag & QV_AUDF_GROUP))
                PeerCtlDispAdd(e, p, kPendOpen);
        } else if (Peer* p = PeerByHandle(e, param)) {
            PeerCtlDelete(e, p);
        }
        break;
    case QV_NOTIFY_PEER:
        e->value = param;
        break;
    case QV_NOTIFY_WAITER:
        if (param == 0) {
            // The waiter ran out: closing is only requested here and runs later in OnDisp, while
            // the page's request, whose handle is in flag, is answered now.
            m_proc->ObjDisp(e->object, 2);
            m_proc->ObjReply(e->object, QV_ERR_TIMEOUT, nullptr, 0, flag, m_textMode);
        }
        break;
    case QV_ANOTIFY_DELAY: {
        const uint32_t old = e->delay;
        e->linkDelay = flag;
        e->delay = e->ownDelay + e->linkDelay;
        // Instances are told only when the total passes between zero and non-zero. With ownDelay
        // 0, a linkDelay going 0, 200, 300, 0 calls the helper at 200 (on) and at the last 0
        // (off); 200 to 300 changes just the number.
        if ((old == 0) != (e->delay == 0))
            HelperDelaySet(e, e->delay != 0);
        break;
    }
    default:
        break;
    }
}

void CQVClassAudio::OnExtend(uint32_t instHandle, uint32_t, uint32_t type, uint32_t param,
                             uint32_t privIndex)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    switch (type) {
    case QV_EXT_EV_Data:
        SendFrame(e, instHandle, param);
        break;
    case QV_EXT_EV_Service:
        if (e->state == kOpen)
            if (Peer* p = PeerByExt(e, instHandle))
                PeerCtlQuePlay(e, p);
        break;
    case QV_EXT_EV_Status1:
        PeerLevels(e, instHandle, param);
        break;
    case QV_EXT_EV_Status2:
        if (e->state == kOpen || e->state == kOpening)
            m_call.RecordEnd(e, instHandle);
        break;
    default:
        break;
    }
}

void CQVClassAudio::OnTimer(uint32_t seconds)
{
    m_call.Timer(seconds);
    m_entries.ForEach([this](uint32_t, Entry& e) {
        // The unsigned difference stays right even if the seconds counter wraps.
        if (e.state != kOpen || m_call.Now() - e.abilityTime < kAbilitySeconds)
            return;
        e.abilityTime = m_call.Now();
        SendAbility(&e, 0);
        HelperLinkNotify(&e);
    });
}

// ---- open and close ----

uint32_t CQVClassAudio::DispOpen(Entry* e)
{
    // A second open request, or one that arrives after a close, ends here, so the streams are not
    // allocated twice.
    if (e->state != kOpening)
        return 0;
    uint32_t left = 0;
    if (e->flag & QV_AUDF_GROUP)
        left = HelperScanPeer(e);
    const uint32_t m0 =
        m_proc->MCastAlloc(e->object, QV_AMSG_AUDIO, 1, nullptr, 0, 0, 0xFFFFFFFF, 0);
    const uint32_t m6 =
        m_proc->MCastAlloc(e->object, QV_AMSG_AUDIOEX, 1, nullptr, 0, 0, 0xFFFFFFFF, 0);
    // Both streams or neither: a single one is freed again and the object stays kOpening with both
    // handles 0, so a later open pass can try again.
    if (m0 && m6) {
        e->stream0 = m0;
        e->stream6 = m6;
        e->state = kOpen;
        HelperLinkNotify(e);
    } else {
        if (m0)
            m_proc->MCastFree(m0);
        if (m6)
            m_proc->MCastFree(m6);
        qvLog(0, "Audio: Disp open: New audio out failed!");
    }
    return left;
}

uint32_t CQVClassAudio::DispClose(Entry* e)
{
    if (e->state != kOpening && e->state != kOpen)
        return 0;
    if (e->stream0)
        m_proc->MCastFree(e->stream0);
    if (e->stream6)
        m_proc->MCastFree(e->stream6);
    e->stream0 = e->stream6 = 0;
    // Peer records, the reply multicast of a callee's answer not yet sent,
    // the backlog, the local recording and the retries.
    m_call.Close(e, QV_AMSG_OPENREPLY, QV_AMSG_OPENREPLY);
    // Has to follow the session's Close: RecordFree moves each record's queued frames to the
    // object's free list, and this call then deletes them.
    FreeFrameBuffers(e);
    e->code = e->mode = 0;
    return 0;
}

uint32_t CQVClassAudio::DispPeerCtl(Entry* e)
{
    uint32_t mask = 0;
    // NextPending unlinks the record and clears its bits first, so work marked again during the
    // loop is picked up too. A mask of 5 opens the instance and then posts the level.
    while (Peer* p = P(CQVCallSession::NextPending(e, &mask))) {
        if (mask & kPendOpen)
            PeerCtlExtOpen(e, p);
        if (mask & kPendLevel)
            PostLevel(e, p);
    }
    return 0;
}

uint32_t CQVClassAudio::HelperScanPeer(Entry* e)
{
    uint32_t cls = 0, assoc = 0;
    if (!m_proc->ObjGetInfo(e->object, nullptr, &assoc, nullptr, nullptr) || !assoc ||
        !m_proc->ObjGetInfo(assoc, &cls, nullptr, nullptr, nullptr))
        return 0;
    uint32_t list[kScanMax];
    uint32_t count = 0;
    if (cls == QV_CLASS_Peer) {
        list[0] = assoc;
        count = 1;
    } else if (cls == QV_CLASS_Group) {
        // The count goes in as the room in list and comes back as the number of members; the clamp
        // below keeps the loop inside the array.
        count = kScanMax;
        if (!m_proc->GroupMemberList(assoc, list, &count))
            count = 0;
        if (count > kScanMax)
            count = kScanMax;
    }
    uint32_t left = 0;
    for (uint32_t i = 0; i < count; i++) {
        Peer* p = PeerCtlAdd(e, list[i]);
        if (!p)
            continue;
        PeerCtlDispAdd(e, p, kPendOpen);
        qvDebugOut("CQVClassAudio::HelperScanPeer, Add ext open. uPeer=%u", list[i]);
        left = 4;
    }
    return left;
}

void CQVClassAudio::HelperLinkNotify(Entry* e)
{
    if (!e->link[0])
        return;
    // The link is kept as a name and looked up each time, so a linked object that appears later is
    // reached by the next periodic call from OnTimer.
    if (const uint32_t other = m_proc->ObjGetHandle(e->link))
        m_proc->ObjNotify(other, QV_ANOTIFY_LINK, 0, e->object);
}

void CQVClassAudio::HelperDelaySet(Entry* e, bool on)
{
    uint32_t ctl[2] = {1, 0};
    if (!on) {
        ctl[0] = 0xFFFFFFFE;
        ctl[1] = 1;
    }
    for (QVListLink* l = e->peers.head; l; l = l->next) {
        Peer* p = FromLink(l);
        // A record without an instance needs no control: PeerOption writes the delay flag into its
        // option text when it opens.
        if (!p->ext)
            continue;
        m_proc->ExtCtrl(p->ext, QV_AUDIO_CTL_FLAG, ctl, sizeof(ctl), nullptr, nullptr);
        if (!on)
            PeerCtlQueDrop(e, p);
    }
    // Frames still waiting are discarded, not played. This also empties the queues of records the
    // loop skipped.
    if (!on)
        FreeFrameBuffers(e);
}

void CQVClassAudio::FreeFrameBuffers(Entry* e)
{
    for (QVListLink* l = e->peers.head; l; l = l->next)
        PeerCtlQueDrop(e, FromLink(l));
    while (QVListLink* l = qvListPopFront(&e->frames))
        delete Outer<Frame>(l, offsetof(Frame, link));
}

// ---- peer records ----

CQVClassAudio::Peer* CQVClassAudio::PeerCtlAdd(Entry* e, uint32_t peer)
{
    char name[128];
    if (!peer || !m_proc->ObjGetName(peer, name, sizeof(name)) || !name[0])
        return nullptr;
    // Records are keyed by name, not handle. A peer known as 7 that returns as 9 under the same
    // name keeps its record, instance and switches; only the handle changes, and levels and
    // ability start again from 0.
    Peer* p = PeerByName(e, name);
    if (!p) {
        p = new (std::nothrow) Peer();
        if (!p)
            return nullptr;
        memcpy(p->name, name, strlen(name) + 1);
        p->actSelf = (e->flag & QV_AUDF_SENDOFF) ? 0 : 1;
        p->actPeer = (e->flag & QV_AUDF_PLAYOFF) ? 0 : 1;
        CQVCallSession::Append(e, p);
    }
    p->peer = peer;
    p->volMic = p->volSpk = p->ability = 0;
    p->syncTime = m_call.Now();
    SendAbility(e, peer);
    return p;
}

// The call session took the record off its lists and closed its instance.
void CQVClassAudio::RecordFree(QVCallObj* o, QVCallPeer* p)
{
    // The record is the only holder of its queued frames, so they go back to the object before it
    // is deleted.
    PeerCtlQueDrop(E(o), P(p));
    // Deleted as the derived type, because QVCallPeer has no virtual destructor.
    delete P(p);
}

void CQVClassAudio::PendingMarked(const QVCallPeer& p, uint32_t old, uint32_t mask)
{
    qvDebugOut("CQVClassAudio::PeerCtlDispAdd, uPeer=%u, uMaskOld=%u, uMask=%u", p.peer, old, mask);
}

uint32_t CQVClassAudio::PeerDirect(const Entry& e)
{
    if (e.flag & QV_AUDF_SENDONLY)
        return 1;
    return (e.flag & QV_AUDF_RECVONLY) ? 2 : 3;
}

// INSTFLAG4 wins over INSTFLAG8 when both are set, and the delay adds 1: a delay of 200 with
// INSTFLAG4 gives Flag 5.
void CQVClassAudio::PeerOption(const Entry& e, char* out, size_t size)
{
    const uint32_t direct = PeerDirect(e);
    uint32_t flag = e.delay ? 1 : 0;
    if (e.flag & QV_AUDF_INSTFLAG4)
        flag += 4;
    else if (e.flag & QV_AUDF_INSTFLAG8)
        flag += 8;
    snprintf(out, size,
             "(Option){(Direct){%u}(Flag){%u}(Code){%u}(Mode){%u}(MicNo){%u}(SpeakerNo){%u}}",
             direct, flag, e.code, e.mode, e.micNo, e.speakerNo);
}

void CQVClassAudio::PeerCtlExtOpen(Entry* e, Peer* p)
{
    qvDebugOut("CQVClassAudio::PeerCtlExtOpen, uStatus=%u, uPeer=%u, uExtHandle=%u", e->state,
               p->peer, p->ext);
    if (e->state != kOpening && e->state != kOpen)
        return;
    if (!p->ext) {
        // The longest text is 108 characters: 66 fixed, one digit each for Direct and Flag, and up
        // to ten for each of the other four numbers.
        char opt[160];
        PeerOption(*e, opt, sizeof(opt));
        p->ext = m_proc->ExtOpen(QV_EXT_Audio, "", opt, 0, IndexOf(e), QV_CLASS_Audio);
        qvDebugOut("CQVClassAudio::PeerCtlExtOpen, szOpt=%s, uHandle=%u", opt, p->ext);
        // With ext left at 0, the next kPendOpen mark tries again.
        if (!p->ext)
            return;
    }
    m_call.RecordWaiting(e, p);
}

void CQVClassAudio::RecordStarted(const QVRecWait& w, uint32_t code)
{
    qvDebugOut("CQVClassAudio::PeerCtlExtOpen, Start record in backlog, uErrCode=%u, szPeer=%s, "
               "szPath=%s",
               code, w.peer, w.path);
}

// Moves the buffers to the object's free list without deleting them; FreeFrameBuffers does that.
void CQVClassAudio::PeerCtlQueDrop(Entry* e, Peer* p)
{
    while (QVListLink* l = qvListPopFront(&p->queue))
        qvListAppend(&e->frames, l);
}

uint32_t CQVClassAudio::TempOpen(Entry*)
{
    return m_proc->ExtOpen(QV_EXT_Audio, "", "(Option){(Direct){0}(Flag){0}(Code){0}(Mode){0}}", 0,
                           0, QV_CLASS_Audio);
}

// ---- inspection ----

uint32_t CQVClassAudio::FreeFrames(uint32_t index)
{
    Entry* e = EntryOf(index);
    return e ? qvListCount(&e->frames) : 0;
}
