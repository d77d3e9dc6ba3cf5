#include "CQVLiveRelay.h"

#include <algorithm>

#include "IQVClassProc.h"
#include "IQVExt.h"
#include "qvAlloc.h"
#include "qvDebug.h"

namespace {

using Live = QVLive;

uint32_t Bits(uint32_t mask)
{
    return static_cast<uint32_t>(__builtin_popcount(mask & 0xFF));
}

// The list has no insert in the middle: the record's link is placed before
// or after another element of the same list.
void LinkBefore(CQVList* list, QVListLink* at, QVListLink* element)
{
    element->list = list;
    element->next = at;
    element->prev = at->prev;
    if (at->prev)
        at->prev->next = element;
    else
        list->head = element;
    at->prev = element;
}

void LinkAfter(CQVList* list, QVListLink* at, QVListLink* element)
{
    element->list = list;
    element->prev = at;
    element->next = at->next;
    if (at->next)
        at->next->prev = element;
    else
        list->tail = element;
    at->next = element;
}

} // namespace

// ---- part bits and depths ----

uint32_t CQVLiveRelay::Held(const PeerCtl* rec)
{
    uint32_t held = 0;
    for (uint32_t i = 0; i < 8; i++)
        if (rec->partState[i] != Live::kNotHeld)
            held |= 1u << i;
    return held;
}

uint32_t CQVLiveRelay::EmptyMask(const Entry* e)
{
    uint32_t recv = 0;
    for (QVListLink* l = e->peers.head; l; l = l->next) {
        const PeerCtl* rec = Live::FromPeer(l);
        if (rec->relation & Live::kRelRecv)
            recv |= rec->recvMask;
    }
    return ~recv & 0xFF;
}

uint32_t CQVLiveRelay::ReqTimeoutOf(const Entry* e)
{
    uint32_t rate = 0;
    if (e->media == 1)
        rate = e->mediaParam[2];
    else if (e->media == 2)
        rate = e->mediaParam[6];
    return rate >= 2500 ? rate / 500 : 5;
}

bool CQVLiveRelay::PartCheck(Entry* e, uint32_t mask)
{
    const uint32_t loadFree = m_env->LoadFree(e);
    if (!loadFree || loadFree < Bits(mask))
        return false;
    for (uint32_t i = 0; i < 8; i++)
        if ((mask & (1u << i)) && e->partState[i] == Live::kNotHeld)
            return false;
    return true;
}

// Own depths of the bits of mask from the record (none: not held). true
// when any changed.
bool CQVLiveRelay::PartStateCopy(Entry* e, const PeerCtl* rec, uint32_t mask)
{
    bool changed = false;
    for (uint32_t i = 0; i < 8; i++) {
        if (!(mask & (1u << i)))
            continue;
        const uint32_t depth = rec ? rec->partState[i] : Live::kNotHeld;
        changed = changed || e->partState[i] != depth;
        e->partState[i] = depth;
    }
    return changed;
}

bool CQVLiveRelay::PartClear(Entry* e, uint32_t mask)
{
    return PartStateCopy(e, nullptr, mask);
}

// A record is on the relation list while it sends or receives parts.
void CQVLiveRelay::RelationSync(Entry* e, PeerCtl* rec)
{
    if (rec->relation & (Live::kRelSend | Live::kRelRecv))
        qvListAppend(&e->relation, &rec->linkRelation);
    else
        qvListRemove(&e->relation, &rec->linkRelation);
}

// Keeps the peer list in ascending LoadFree order: the record moves before
// the predecessors with as much LoadFree or more, else after the
// successors with as much or less.
void CQVLiveRelay::Sort(Entry* e, PeerCtl* rec)
{
    QVListLink* self = &rec->linkPeer;
    if (self->list != &e->peers)
        return;
    QVListLink* before = nullptr;
    for (QVListLink* l = self->prev; l && Live::FromPeer(l)->loadFree >= rec->loadFree; l = l->prev)
        before = l;
    if (before) {
        qvListRemove(&e->peers, self);
        LinkBefore(&e->peers, before, self);
        return;
    }
    QVListLink* after = nullptr;
    for (QVListLink* l = self->next; l && Live::FromPeer(l)->loadFree <= rec->loadFree; l = l->next)
        after = l;
    if (after) {
        qvListRemove(&e->peers, self);
        LinkAfter(&e->peers, after, self);
    }
}

// ---- grants ----

int CQVLiveRelay::PeerCtlRelease(Entry* e, PeerCtl* rec, bool marked, bool force)
{
    if (!m_env->HelperSendCmd(e, Live::kCmdRelease, 0, rec->peer, 0) && !force)
        return 0;
    const bool changed = PartClear(e, rec->recvMask);
    rec->relation &= ~Live::kRelRecv;
    if (marked)
        rec->relation |= Live::kRelReleased;
    else
        rec->relation &= ~Live::kRelReleased;
    RelationSync(e, rec);
    Live::LossReset(rec);
    rec->recvMask = 0;
    rec->recvTime = m_env->Now();
    // Nothing is expected from the peer any more.
    m_env->WaitSet(rec, Live::kWaitRecv, false, e);
    if (changed)
        m_env->CmdBroadcast(e, Live::kCmdStatus);
    return 1;
}

void CQVLiveRelay::PeerCtlStopSend(Entry* e, PeerCtl* rec)
{
    Live::LossReset(rec);
    rec->relation &= ~Live::kRelSend;
    rec->sendMask = 0;
    RelationSync(e, rec);
    m_env->WaitSet(rec, Live::kWaitFrame, false, e);
    m_env->CmdBroadcast(e, Live::kCmdStatus);
}

void CQVLiveRelay::PeerCtlSendSet(Entry* e, PeerCtl* rec, uint32_t mask)
{
    Live::LossReset(rec);
    if (!(rec->relation & Live::kRelSend)) {
        // A new neighbour of a dependent video stream starts at a key frame.
        rec->sendState |= 4;
        rec->keyPos = 0;
        qvDebugOut("CQVClassLive::PeerCtlSendSet: first key flag.");
    }
    rec->sendMask = mask;
    rec->relation |= Live::kRelSend;
    rec->grantTime = m_env->Now();
    rec->grantSeen = 0;
    RelationSync(e, rec);
}

// Without the relay capacity for mask, the first other peer that holds
// exactly that grant and reports less LoadFree than the requester gives
// it up: the neighbour able to relay more takes its place.
void CQVLiveRelay::Displace(Entry* e, PeerCtl* rec, uint32_t mask)
{
    for (QVListLink* l = e->peers.head; l; l = l->next) {
        PeerCtl* other = Live::FromPeer(l);
        if (other != rec && other->sendMask == mask && other->loadFree < rec->loadFree) {
            PeerCtlStopSend(e, other);
            // The peer still counts on the grant: a refusal makes it ask
            // elsewhere at once, not after its receive time-out.
            m_env->HelperSendCmd(e, Live::kCmdPartReply, 0, other->peer, 0);
            return;
        }
    }
}

void CQVLiveRelay::PeerCtlSrcGrant(Entry* e, PeerCtl* rec, uint32_t partMask)
{
    // A release the peer sent before this request is taken first, so that
    // it cannot end the grant made now.
    if (rec->work & Live::kWorkReleased) {
        rec->work &= ~Live::kWorkReleased;
        SrcRelease(e, rec);
    }
    uint32_t grant = 0;
    // Only part bits; none that this object takes from the requester.
    if (partMask && partMask <= 0xFF && !(partMask & rec->recvMask)) {
        if (!PartCheck(e, partMask))
            Displace(e, rec, partMask);
        if (PartCheck(e, partMask))
            grant = partMask;
    }
    if (!m_env->HelperSendCmd(e, Live::kCmdPartReply, grant, rec->peer, 0)) {
        // Retried as a refusal: the grant is not recorded.
        m_env->WaitSet(rec, Live::kWaitCmd3, true, e);
        return;
    }
    if (grant)
        PeerCtlSendSet(e, rec, grant);
}

// ---- part requests ----

// A relay entry with Direction 0 names a preferred source: the one used
// least is asked for the first part alone. false when there is none.
bool CQVLiveRelay::PreferredRequest(Entry* e, uint32_t mask)
{
    Live::Relay* best = nullptr;
    for (QVListLink* l = e->relay.head; l; l = l->next) {
        Live::Relay* r = Live::FromRelay(l);
        if (r->direction == 0 && (!best || r->useCount < best->useCount))
            best = r;
    }
    if (!best)
        return false;
    best->useCount++;
    if (PeerCtl* rec = m_env->PeerFind(e, m_proc->ObjGetHandle(best->name)))
        PartRequest(e, rec, mask);
    return true;
}

// The best source for the bits of mask among the records that are neither
// sources already nor released and report LoadFree: by the largest LoadFree
// with flag bit 1, else by the smallest average depth; the first of equals.
// Records in `avoid` (count `avoids`) are passed over.
CQVLiveRelay::PeerCtl* CQVLiveRelay::Candidate(Entry* e, uint32_t mask, uint32_t width,
                                               PeerCtl* const* avoid, uint32_t avoids)
{
    const bool byLoad = (e->flag & QV_LIVEF_BYLOAD) != 0;
    PeerCtl* best = nullptr;
    uint32_t bestValue = 0;
    for (QVListLink* l = e->peers.head; l; l = l->next) {
        PeerCtl* rec = Live::FromPeer(l);
        if ((rec->relation & (Live::kRelRecv | Live::kRelReleased)) || !rec->loadFree)
            continue;
        if (std::find(avoid, avoid + avoids, rec) != avoid + avoids)
            continue;
        if ((Held(rec) & mask) != mask)
            continue;
        uint32_t value = rec->loadFree;
        if (!byLoad) {
            uint32_t sum = 0;
            for (uint32_t i = 0; i < 8; i++)
                if (mask & (1u << i))
                    sum += rec->partState[i];
            value = sum / width;
            if (value >= Live::kNotHeld)
                continue;
        }
        if (!best || (byLoad ? value > bestValue : value < bestValue)) {
            best = rec;
            bestValue = value;
        }
    }
    return best;
}

void CQVLiveRelay::PartRequest(Entry* e, PeerCtl* rec, uint32_t mask)
{
    if (!m_env->HelperSendCmd(e, Live::kCmdPartReq, mask, rec->peer, 0))
        return; // the bits stay empty for the next request
    rec->recvTime = m_env->Now();
    rec->recvMask = mask;
    rec->relation |= Live::kRelRecv;
    RelationSync(e, rec);
    m_env->WaitSet(rec, Live::kWaitRecv, true, e);
}

void CQVLiveRelay::HelperRequest(Entry* e, uint32_t peer)
{
    if (e->source)
        return;
    if (!e->initValid) {
        if (peer)
            HelperSendInitForce(e, peer, 0);
        return;
    }
    const uint32_t empty = EmptyMask(e);
    if (!empty)
        return;
    qvDebugOut("CQVClassLive: HelperRequest, uPrivID=%u, EmptyMask=0x%x, PartNum=%u",
               m_env->IndexOf(e), empty, e->partNum);
    // Parts must tile the eight bits: 1, 2, 4 or 8 of them.
    uint32_t partNum = 1;
    while (partNum * 2 <= e->partNum && partNum < 8)
        partNum *= 2;
    e->partNum = partNum;
    const uint32_t width = 8 / partNum;
    const uint32_t first = (1u << width) - 1;
    if (PreferredRequest(e, first))
        return;
    // One request per candidate, for all the parts it was chosen for: a
    // second request to the same peer would replace the first. Only the
    // empty bits of each part are asked: a bit asked again from another
    // neighbour would come twice, and a bit with two sources reads as lost
    // once either of them ends. Each part goes to a neighbour not chosen
    // for another part while there is one, so that a stream asked in more
    // parts spreads its load and its losses.
    PeerCtl* pick[8] = {};
    uint32_t mask[8] = {};
    uint32_t picks = 0;
    uint32_t left = empty;
    for (uint32_t k = 0; k < partNum; k++) {
        const uint32_t part = (first << (k * width)) & empty;
        if (!part)
            continue;
        PeerCtl* rec = Candidate(e, part, Bits(part), pick, picks);
        if (!rec)
            rec = Candidate(e, part, Bits(part), nullptr, 0);
        if (!rec)
            continue;
        uint32_t i = 0;
        while (i < picks && pick[i] != rec)
            i++;
        if (i == picks)
            pick[picks++] = rec;
        mask[i] |= part;
        left &= ~part;
    }
    if (left || !picks)
        return; // every empty bit needs a source, else nothing is asked
    for (uint32_t i = 0; i < picks; i++)
        PartRequest(e, pick[i], mask[i]);
}

void CQVLiveRelay::PartStateRefresh(Entry* e)
{
    if (e->source)
        return;
    bool changed = PartClear(e, EmptyMask(e));
    uint32_t held = 0;
    for (uint32_t i = 0; i < 8; i++)
        if (e->partState[i] != Live::kNotHeld)
            held |= 1u << i;
    for (QVListLink* l = e->peers.head; l; l = l->next) {
        PeerCtl* rec = Live::FromPeer(l);
        if (!(rec->relation & Live::kRelSend) || !(rec->sendMask & ~held))
            continue;
        rec->sendMask = 0;
        rec->relation &= ~Live::kRelSend;
        RelationSync(e, rec);
        changed = true;
    }
    if (changed)
        m_env->CmdBroadcast(e, Live::kCmdStatus);
}

// Brings the relations with the peer in line with the parts it holds.
void CQVLiveRelay::PeerCtlSyncPart(Entry* e, PeerCtl* rec)
{
    const uint32_t held = Held(rec);
    bool changed = false;
    if ((rec->relation & Live::kRelRecv) || rec->recvMask) {
        if (!(rec->recvMask & ~held)) {
            changed = PartStateCopy(e, rec, rec->recvMask);
        } else {
            qvDebugOut("CQVClassLive: PeerCtlSyncPart, Release recv. uPrivID=%u, uPeer=%u",
                       m_env->IndexOf(e), rec->peer);
            changed = PartClear(e, rec->recvMask);
            rec->recvMask = 0;
            rec->relation &= ~Live::kRelRecv;
            rec->recvTime = m_env->Now();
            RelationSync(e, rec);
            m_env->WaitSet(rec, Live::kWaitRecv, false, e);
        }
    }
    if (!(rec->sendMask & ~held))
        rec->grantSeen = 1;
    // Depths sent before the grant reached the peer do not hold it yet: the
    // grant ends only once the peer had shown it held, or when the peer
    // has not taken it within ReqTimeout.
    const bool taken = rec->grantSeen || m_env->Now() - rec->grantTime > e->reqTimeout;
    if (((rec->relation & Live::kRelSend) || rec->sendMask) && (rec->sendMask & ~held) && taken) {
        // The peer dropped parts it takes from this object.
        Live::LossReset(rec);
        rec->relation &= ~Live::kRelSend;
        rec->sendMask = 0;
        RelationSync(e, rec);
        m_env->WaitSet(rec, Live::kWaitFrame, false, e);
        changed = true;
    }
    if (changed)
        m_env->CmdBroadcast(e, Live::kCmdStatus);
}

// ---- the peer work step ----

void CQVLiveRelay::PeerWork(Entry* e)
{
    // Handling a record changes no other record's place on the work list.
    QVListLink* next = nullptr;
    for (QVListLink* l = e->work.head; l; l = next) {
        next = l->next;
        PeerCtl* rec = Live::FromWork(l);
        WorkOne(e, rec);
        if (!rec->work)
            qvListRemove(&e->work, &rec->linkWork);
    }
}

void CQVLiveRelay::WorkOne(Entry* e, PeerCtl* rec)
{
    const uint32_t initPending = Live::kWorkInitAccept | Live::kWorkInitSwitch;
    if (rec->work & Live::kWorkStatusQuery) {
        rec->work &= ~Live::kWorkStatusQuery;
        Sort(e, rec);
        PeerCtlSyncPart(e, rec);
        if (!m_env->HelperSendCmd(e, Live::kCmdStatus, 0, rec->peer, 0))
            m_env->WaitSet(rec, Live::kWaitCmd6, true, e);
        HelperRequest(e, rec->work & initPending ? 0 : rec->peer);
    }
    if (rec->work & Live::kWorkStatus) {
        rec->work &= ~Live::kWorkStatus;
        Sort(e, rec);
        PeerCtlSyncPart(e, rec);
        HelperRequest(e, rec->work & initPending ? 0 : rec->peer);
    }
    WorkInit(e, rec);
    WorkParts(e, rec);
    if (rec->work & Live::kWorkLoss) {
        rec->work &= ~Live::kWorkLoss;
        Sort(e, rec);
        PeerCtlSyncPart(e, rec);
    }
}

// Flags 0x1, 0x8, 0x2 and 0x4: the init set asked, missing, taken, kept.
void CQVLiveRelay::WorkInit(Entry* e, PeerCtl* rec)
{
    if (rec->work & Live::kWorkSendInit) {
        rec->work &= ~Live::kWorkSendInit;
        if (!m_env->HelperSendCmd(e, Live::kCmdInit, 0, rec->peer, rec->longInit))
            m_env->WaitSet(rec, Live::kWaitCmd1, true, e);
    }
    if (rec->work & Live::kWorkInitInvalid) {
        rec->work &= ~Live::kWorkInitInvalid;
        qvDebugOut("CQVClassLive: PeerCtlInitInvalid, uPrivID=%u, uPeer=%u", m_env->IndexOf(e),
                   rec->peer);
        if (!e->source && !e->initValid)
            HelperSendInitForce(e, rec->peer, 1);
    }
    if (rec->work & Live::kWorkInitAccept) {
        rec->work &= ~Live::kWorkInitAccept;
        InitAccept(e, rec);
    }
    if (rec->work & Live::kWorkInitSwitch) {
        rec->work &= ~Live::kWorkInitSwitch;
        InitSwitch(e, rec);
    }
}

// Flags 0x80, 0x10, 0x20 and 0x40: grants released, made, taken, refused.
void CQVLiveRelay::WorkParts(Entry* e, PeerCtl* rec)
{
    if (rec->work & Live::kWorkReleased) {
        rec->work &= ~Live::kWorkReleased;
        SrcRelease(e, rec);
    }
    if (rec->work & Live::kWorkPartReq) {
        rec->work &= ~Live::kWorkPartReq;
        SrcRequest(e, rec);
    }
    if (rec->work & Live::kWorkGranted) {
        rec->work &= ~Live::kWorkGranted;
        SrcAccept(e, rec);
    }
    if (rec->work & Live::kWorkRefused) {
        rec->work &= ~Live::kWorkRefused;
        SrcReject(e, rec);
    }
}

void CQVLiveRelay::SrcRelease(Entry* e, PeerCtl* rec)
{
    qvDebugOut("CQVClassLive: PeerCtlSrcRelease, uPrivID=%u, uPeer=%u", m_env->IndexOf(e),
               rec->peer);
    const bool changed = rec->sendMask != 0;
    rec->sendMask = 0;
    rec->relation &= ~Live::kRelSend;
    RelationSync(e, rec);
    if (e->videoMCast)
        m_proc->PeerSendDrop(rec->peer, 2, e->videoMCast);
    if (changed)
        m_env->CmdBroadcast(e, Live::kCmdStatus);
}

void CQVLiveRelay::SrcRequest(Entry* e, PeerCtl* rec)
{
    qvDebugOut("CQVClassLive: PeerCtlSrcRequest, uPrivID=%u, uPeer=%u", m_env->IndexOf(e),
               rec->peer);
    Sort(e, rec);
    if (rec->sendMask)
        m_env->CmdBroadcast(e, Live::kCmdStatus);
    if (e->extNo == QV_EXT_Video && e->extHandle)
        m_env->KeyFrameAsk(e);
}

void CQVLiveRelay::SrcAccept(Entry* e, PeerCtl* rec)
{
    qvDebugOut("CQVClassLive: PeerCtlSrcAccept, uPrivID=%u, uPeer=%u", m_env->IndexOf(e),
               rec->peer);
    Sort(e, rec);
    // A reply of nothing to a request already withdrawn grants nothing.
    if (!rec->recvMask)
        return;
    PartStateCopy(e, rec, rec->recvMask);
    m_env->WaitSet(rec, Live::kWaitRecv, true, e);
    rec->syncTime = 0; // the first frame brings a clock sync
    m_env->CmdBroadcast(e, Live::kCmdStatus);
    m_env->LossReportAll(e, rec);
}

void CQVLiveRelay::SrcReject(Entry* e, PeerCtl* rec)
{
    qvDebugOut("CQVClassLive: PeerCtlSrcReject, uPrivID=%u, uPeer=%u", m_env->IndexOf(e),
               rec->peer);
    const bool changed = PartClear(e, rec->recvMask);
    rec->relation = (rec->relation | Live::kRelReleased) & ~Live::kRelRecv;
    rec->recvMask = 0;
    rec->recvTime = m_env->Now();
    RelationSync(e, rec);
    m_env->WaitSet(rec, Live::kWaitRecv, false, e);
    if (changed)
        m_env->CmdBroadcast(e, Live::kCmdStatus);
    HelperRequest(e, 0);
}

// ---- joining ----

int CQVLiveRelay::HelperSendInitForce(Entry* e, uint32_t peer, uint32_t next)
{
    if (e->initValid) {
        qvDebugOut("CQVClassLive: HelperSendInitForce has valid");
        return 1;
    }
    PeerCtl* rec = peer ? m_env->PeerFind(e, peer) : nullptr;
    if (!rec)
        rec = Live::FromPeer(e->peers.head);
    if (!rec) {
        qvDebugOut("CQVClassLive: HelperSendInitForce end");
        return 0;
    }
    if (next) {
        rec = Live::FromPeer(rec->linkPeer.next);
        if (!rec)
            return 0;
        if (rec->peer == e->initPeer) {
            e->initPeer = 0;
            return 0;
        }
    }
    if (!m_env->HelperSendCmd(e, Live::kCmdInitQuery, 0, rec->peer, 0)) {
        qvDebugOut("CQVClassLive: HelperSendInitForce send failed, uPeer=%u", rec->peer);
        qvDebugOut("CQVClassLive: HelperSendInitForce end");
        return 0;
    }
    e->initPeer = rec->peer;
    e->initTime = m_env->Now();
    qvDebugOut("CQVClassLive: HelperSendInitForce send ok, uPeer=%u", rec->peer);
    return 1;
}

void CQVLiveRelay::HelperSendInitTry(Entry* e)
{
    if (e->initValid) {
        qvDebugOut("CQVClassLive: HelperSendInitTry has valid");
        return;
    }
    if (e->initPeer && m_env->Now() - e->initTime < 5) {
        qvDebugOut("CQVClassLive: HelperSendInitTry waitting reply, InitPeer=%u", e->initPeer);
        return;
    }
    // The peer after the one asked last; the first after the last.
    const uint32_t former = e->initPeer;
    e->initPeer = 0;
    e->initTime = m_env->Now();
    if (former && m_env->PeerFind(e, former))
        HelperSendInitForce(e, former, 1);
    else
        HelperSendInitForce(e, 0, 0);
}

// The init set is the object's: its parts are asked and the page told.
void CQVLiveRelay::InitTaken(Entry* e)
{
    m_env->InitSetAdd(e, e->cookie);
    e->initValid = 1;
    e->reqTimeout = ReqTimeoutOf(e);
    m_env->CmdBroadcast(e, Live::kCmdStatus);
    HelperRequest(e, 0);
    m_env->HelperStatus(e);
}

void CQVLiveRelay::InitAccept(Entry* e, PeerCtl* rec)
{
    qvDebugOut("CQVClassLive: PeerCtlInitAccept, uPrivID=%u, uPeer=%u", m_env->IndexOf(e),
               rec->peer);
    // A second answer queued beside the one already taken changes nothing.
    if (e->source || e->initValid)
        return;
    if (e->state == Live::kRunning)
        m_env->MediaClose(e);
    if (!m_env->MediaOpen(e)) {
        HelperSendInitForce(e, rec->peer, 1);
        return;
    }
    InitTaken(e);
}

void CQVLiveRelay::InitSwitch(Entry* e, PeerCtl* rec)
{
    qvDebugOut("CQVClassLive: PeerCtlInitSwitch, uPrivID=%u, uPeer=%u", m_env->IndexOf(e),
               rec->peer);
    if (e->source || e->initValid || e->state != Live::kRunning)
        return;
    InitTaken(e);
}

int CQVLiveRelay::HelperInitChange(Entry* e, uint32_t cookie, uint32_t peer)
{
    if (e->state != Live::kRunning || e->source || !cookie || cookie == e->cookie)
        return 0;
    if (e->cache.SlotOf(cookie) >= 0)
        return 0;
    qvDebugOut("CQVClassLive::HelperInitChange, uPrivID=%u, uCookie=%u, uPeer=%u",
               m_env->IndexOf(e), cookie, peer);
    while (QVListLink* l = qvListPopFront(&e->relation)) {
        PeerCtl* rec = Live::FromRelation(l);
        if (rec->relation & Live::kRelRecv)
            m_env->WaitSet(rec, Live::kWaitRecv, false, e);
        if (rec->relation & Live::kRelSend)
            m_env->WaitSet(rec, Live::kWaitFrame, false, e);
        PartClear(e, rec->recvMask);
        rec->recvMask = 0;
        rec->sendMask = 0;
        rec->relation = 0;
        rec->recvTime = 0;
        rec->sendTime = 0;
        Live::LossReset(rec);
    }
    e->initTime = 0;
    e->initValid = 0;
    HelperSendInitForce(e, peer, 0);
    return 1;
}

// ---- peers going, time-outs, retries ----

void CQVLiveRelay::PeerGone(Entry* e, uint32_t peer)
{
    if (e->state != Live::kOpening && e->state != Live::kRunning)
        return;
    PeerCtl* rec = m_env->PeerFind(e, peer);
    if (!rec)
        return;
    if ((rec->relation & Live::kRelSend) || rec->sendMask)
        PeerCtlStopSend(e, rec);
    // The peer is gone: its parts end even when the release cannot reach it.
    if ((rec->relation & Live::kRelRecv) || rec->recvMask)
        PeerCtlRelease(e, rec, true, true);
    HelperRequest(e, 0);
}

void CQVLiveRelay::RetryCmds(Entry* e, PeerCtl* rec)
{
    static const struct {
        uint32_t wait, cmd;
    } kOrder[] = {{Live::kWaitCmd6, Live::kCmdStatus},
                  {Live::kWaitCmd5, Live::kCmdStatusQuery},
                  {Live::kWaitCmd1, Live::kCmdInit},
                  {Live::kWaitCmd3, Live::kCmdPartReply},
                  {Live::kWaitCmd8, Live::kCmdMediaEnd}};
    for (const auto& step : kOrder) {
        // Command 1 again in its short form, command 3 as a refusal.
        if ((rec->wait & step.wait) && m_env->HelperSendCmd(e, step.cmd, 0, rec->peer, 0))
            m_env->WaitSet(rec, step.wait, false, e);
    }
}

void CQVLiveRelay::Timer(Entry* e)
{
    // The wait list as it stands: commands sent here may add or drop
    // records of it.
    constexpr uint32_t kMost = 512;
    PeerCtl* waiting[kMost];
    uint32_t count = 0;
    for (QVListLink* l = e->wait.head; l && count < kMost; l = l->next)
        waiting[count++] = Live::FromWait(l);
    const uint32_t now = m_env->Now();
    for (uint32_t i = 0; i < count; i++) {
        PeerCtl* rec = waiting[i];
        if ((rec->wait & Live::kWaitRecv) && now - rec->recvTime > e->reqTimeout)
            PeerCtlRelease(e, rec, true); // clears the watch once sent
        if ((rec->wait & Live::kWaitFrame) && now - rec->sendTime > 5)
            PeerCtlStopSend(e, rec);
        RetryCmds(e, rec);
        if (!rec->wait)
            qvListRemove(&e->wait, &rec->linkWait);
    }
    if (!e->initValid)
        return;
    if (e->tickCount % 10 == 0)
        m_env->CmdBroadcast(e, Live::kCmdStatus);
    if (e->source)
        return;
    if (EmptyMask(e))
        m_env->CmdBroadcast(e, Live::kCmdStatusQuery);
    m_proc->ObjDisp(e->object, Live::kDispLoss);
}
