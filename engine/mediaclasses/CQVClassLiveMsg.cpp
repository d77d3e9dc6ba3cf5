// The two peer messages of Live objects, big-endian on the wire:
//   message 0, command: u16 Cmd, u16 LoadFree, u32 Cookie, 8 bytes PartState,
//     u32 PartMask, u32 length, then `length` payload bytes;
//   message 1, frame: u32 FrmNo, u32 stamp, u32 Cookie, u32 length, then the
//     8 info bytes (key, Code, Mode, rotation, u32 capture stamp) and data.
// Also the peer control records as the messages make and update them, and
// the source's actions that start and stop its sending.
#include <cstring>
#include <new>

#include "CQVClassLive.h"
#include "CQVLiveRelay.h"
#include "IQVExt.h"
#include "qvAlloc.h"
#include "qvBigEndian.h"
#include "qvDebug.h"

using qvbe::GetU16;
using qvbe::GetU32;
using qvbe::PutU16;
using qvbe::PutU32;

namespace {

// The longest command this class builds: the header and a loss report.
constexpr uint32_t kCmdMax = CQVClassLive::kCmdHead + 4 + 4 * CQVClassLive::kLossMax;

uint32_t Bits(uint32_t mask)
{
    return static_cast<uint32_t>(__builtin_popcount(mask & 0xFF));
}

} // namespace

// RelayBits minus the part bits granted to all peers, never below 0.
uint32_t CQVClassLive::LoadFree(Entry* e)
{
    uint32_t granted = 0;
    for (QVListLink* l = e->peers.head; l; l = l->next) {
        const PeerCtl* rec = FromPeer(l);
        if (rec->relation & kRelSend)
            granted += Bits(rec->sendMask);
    }
    return e->relayBits > granted ? e->relayBits - granted : 0;
}

// The init payload of command 1 at p (offset 24 of the message): its
// length, or 0 when the object's media have no init form.
uint32_t CQVClassLive::InitPayload(Entry* e, uint8_t* p, uint32_t longForm)
{
    memset(p, 0, 40);
    if (!e->initValid) {
        PutU16(p, kNoMedia);
        return 12;
    }
    if (e->media > 2)
        return 0;
    PutU16(p, e->media);
    PutU16(p + 2, e->cacheSize & 0xFFFF);
    PutU32(p + 4, e->delay);
    PutU32(p + 8, e->frmTotal);
    uint8_t* q = p + 12;
    uint32_t* m = e->mediaParam;
    if (e->media == 0) {
        q[0] = static_cast<uint8_t>(m[0]);
        q[1] = static_cast<uint8_t>(m[1]);
        return 16;
    }
    if (e->media == 1) {
        q[0] = static_cast<uint8_t>(m[0]);
        q[1] = static_cast<uint8_t>(m[1]);
        PutU16(q + 2, m[2]);
        if (!longForm)
            return 16;
        if (e->extNo == QV_EXT_Video && e->extHandle) {
            // The camera's current rotation, from the video module.
            uint32_t camera = e->cameraNo, rotate = 0, outSize = sizeof(rotate);
            m[3] = m_proc->ExtCtrl(e->extHandle, QV_VIDEO_CTL_IMG_ROTATE, &camera, sizeof(camera),
                                   &rotate, &outSize)
                ? rotate
                : 0;
        }
        q[4] = static_cast<uint8_t>(m[3]);
        return 36;
    }
    for (int i = 0; i < 6; i++)
        q[i] = static_cast<uint8_t>(m[i]);
    PutU16(q + 6, m[6]);
    if (!longForm)
        return 20;
    q[8] = static_cast<uint8_t>(m[7]);
    return 40;
}

// Sends the command in msg to one peer on a multicast of its own, which the
// node frees once it has finished (OnMCast). 1 sent, 0 failed.
int CQVClassLive::SendCmdMsg(Entry* e, const uint8_t* msg, uint32_t peer, uint32_t secondId,
                             uint32_t size)
{
    const uint32_t mcast = m_proc->MCastAlloc(e->object, 0, 0, &peer, 1, 0, 5, 0);
    if (!mcast)
        return 0;
    if (m_proc->MCastSend(mcast, secondId, msg, size, peer, 0) != 0) {
        m_proc->MCastFree(mcast);
        return 0;
    }
    return 1;
}

// The command header at msg.
void CQVClassLive::CmdHead(Entry* e, uint8_t* msg, uint32_t cmd, uint32_t partMask, uint32_t length)
{
    const uint32_t loadFree = LoadFree(e);
    PutU16(msg, cmd);
    PutU16(msg + 2, loadFree < 0xFFFF ? loadFree : 0xFFFF);
    PutU32(msg + 4, e->cookie);
    for (int i = 0; i < 8; i++)
        msg[8 + i] = static_cast<uint8_t>(e->partState[i]);
    PutU32(msg + 16, partMask);
    PutU32(msg + 20, length);
}

int CQVClassLive::HelperSendCmd(Entry* e, uint32_t cmd, uint32_t partMask, uint32_t peer,
                                uint32_t longForm)
{
    if (e->state <= kAdded)
        return 1;
    if (cmd > kCmdMediaEnd || cmd == kCmdLoss)
        return 1;
    if (cmd >= kCmdPartReq && e->state != kRunning)
        return 1;
    // Commands are built apart from the message buffer, which may still
    // hold the message being read.
    uint8_t msg[kCmdHead + 40];
    uint32_t length = 0;
    if (cmd == kCmdInit) {
        length = InitPayload(e, msg + kCmdHead, longForm);
        if (!length)
            return 1;
    }
    CmdHead(e, msg, cmd, partMask, length);
    qvDebugOut("CQVClassLive: HelperSendCmd, uPrivID=%u, Cmd=%u, uPartMask=0x%x, uLoadFree=%u, "
               "uPeer=%u",
               IndexOf(e), cmd, partMask, GetU16(msg + 2), peer);
    return SendCmdMsg(e, msg, peer, 1, kCmdHead + length);
}

int CQVClassLive::HelperSendCmdLoss(Entry* e, uint32_t peer, const uint32_t* frames, uint32_t count)
{
    if (e->state <= kAdded)
        return 1;
    if (count > kLossMax)
        count = kLossMax;
    uint8_t msg[kCmdMax];
    const uint32_t length = 4 + 4 * count;
    CmdHead(e, msg, kCmdLoss, 0, length);
    PutU32(msg + kCmdHead, count);
    for (uint32_t i = 0; i < count; i++)
        PutU32(msg + kCmdHead + 4 + 4 * i, frames[i]);
    qvDebugOut("CQVClassLive: HelperSendCmdLoss, uPrivID=%u, uLoadFree=%u, uPeer=%u", IndexOf(e),
               GetU16(msg + 2), peer);
    return SendCmdMsg(e, msg, peer, 0, kCmdHead + length);
}

int CQVClassLive::SendCmd(uint32_t index, uint32_t cmd, uint32_t partMask, uint32_t peer,
                          uint32_t longForm)
{
    Entry* e = m_entries.AtIndex(index);
    return e ? HelperSendCmd(e, cmd, partMask, peer, longForm) : 0;
}

int CQVClassLive::SendLoss(uint32_t index, uint32_t peer, const uint32_t* frames, uint32_t count)
{
    Entry* e = m_entries.AtIndex(index);
    return e ? HelperSendCmdLoss(e, peer, frames, count) : 0;
}

// One command to every peer; an unsent status query, status or media end
// waits for the next retry.
void CQVClassLive::CmdBroadcast(Entry* e, uint32_t cmd)
{
    uint32_t wait = 0;
    if (cmd == kCmdStatusQuery)
        wait = kWaitCmd5;
    else if (cmd == kCmdStatus)
        wait = kWaitCmd6;
    else if (cmd == kCmdMediaEnd)
        wait = kWaitCmd8;
    for (QVListLink* l = e->peers.head; l; l = l->next) {
        PeerCtl* rec = FromPeer(l);
        const int sent = HelperSendCmd(e, cmd, 0, rec->peer, cmd == kCmdInit ? rec->longInit : 0);
        if (wait)
            WaitSet(rec, wait, !sent, e);
    }
}

void CQVClassLive::RecvCmd(Entry* e, uint32_t secondId, const uint8_t* data, uint32_t size,
                           uint32_t peer)
{
    if (size < kCmdHead || GetU32(data + 20) != size - kCmdHead || e->state <= kAdded)
        return;
    const uint32_t cmd = GetU16(data);
    const uint32_t loadFree = GetU16(data + 2);
    const uint32_t cookie = GetU32(data + 4);
    const uint32_t partMask = GetU32(data + 16);
    const uint32_t length = size - kCmdHead;
    uint8_t partState[8];
    memcpy(partState, data + 8, 8);
    // The payload is kept: making a record may send a command.
    uint8_t payload[4 + 4 * kLossMax];
    memcpy(payload, data + kCmdHead, length < sizeof(payload) ? length : sizeof(payload));

    PeerCtl* rec = PeerFind(e, peer);
    if (!rec && m_proc->GroupIsMember(e->group, peer, 16))
        rec = PeerCtlAdd(e, peer);
    if (!rec) {
        char name[128] = {};
        if (!m_proc->ObjGetName(peer, name, sizeof(name)))
            name[0] = 0;
        qvDebugOut("CQVClassLive: RecvCmd search peer no found, uPrivID=%u, uPeer=%u, szPeer=%s, "
                   "Cmd=%u",
                   IndexOf(e), peer, name, cmd);
        return;
    }
    qvDebugOut("CQVClassLive: RecvCmd, uPrivID=%u, uPeer=%u, Cmd=%u, PartMask=0x%x, LoadFree=%u",
               IndexOf(e), peer, cmd, partMask, loadFree);

    uint32_t work = 0;
    if (cmd >= kCmdPartReply && cmd <= kCmdLoss && !e->initValid)
        return; // these need an init set
    switch (cmd) {
    case kCmdInitQuery:
        work = kWorkSendInit;
        break;
    case kCmdInit:
        if (length < 12 || e->initValid || !RecvInit(e, rec, cookie, payload, length, &work))
            return;
        break;
    case kCmdPartReq:
        if (!e->initValid) {
            if (!HelperSendCmd(e, kCmdPartReply, 0, peer, 0))
                WaitSet(rec, kWaitCmd3, true, e);
            return;
        }
        m_relay.PeerCtlSrcGrant(e, rec, partMask);
        work = kWorkPartReq;
        break;
    case kCmdPartReply:
        work = partMask == rec->recvMask ? kWorkGranted : kWorkRefused;
        break;
    case kCmdRelease:
        work = kWorkReleased;
        break;
    case kCmdStatusQuery:
    case kCmdStatus:
        if (m_relay.HelperInitChange(e, cookie, peer))
            return;
        work = cmd == kCmdStatusQuery ? kWorkStatusQuery : kWorkStatus;
        break;
    case kCmdLoss: {
        if (length < 8)
            return;
        uint32_t count = GetU32(payload);
        // The count must lie within the message.
        if (count > (length - 4) / 4)
            return;
        if (count > kLossMax)
            count = kLossMax;
        LossReportAdd(rec, payload + 4, count);
        work = kWorkLoss;
        break;
    }
    case kCmdMediaEnd:
        e->endMask = 3;
        break;
    default:
        return;
    }

    if (loadFree)
        rec->relation &= ~kRelReleased;
    rec->loadFree = loadFree;
    if (loadFree > rec->loadFreeMax)
        rec->loadFreeMax = loadFree;
    rec->cookie = cookie;
    rec->longInit = secondId & 1;
    for (int i = 0; i < 8; i++) {
        // The depth this object would have through that peer.
        const uint32_t depth = partState[i] >= kNotHeld - 1 ? kNotHeld : partState[i] + 1u;
        if (rec->partState[i] == kNotHeld && depth != kNotHeld)
            rec->relation &= ~kRelReleased;
        rec->partState[i] = depth;
    }
    if (work)
        PeerWorkAdd(e, rec, work);
}

// Command 1's payload (from offset 24). 1 with *work set, 0 to drop it.
int CQVClassLive::RecvInit(Entry* e, PeerCtl* rec, uint32_t cookie, const uint8_t* p,
                           uint32_t length, uint32_t* work)
{
    const uint32_t media = GetU16(p);
    const uint32_t cacheSize = GetU16(p + 2);
    if (media >= 3 || cacheSize == 0) {
        // The sender has no init set: ask the next peer, unless a set (this
        // peer's or another's) is already being taken: its Cookie stays.
        for (QVListLink* l = e->work.head; l; l = l->next)
            if (FromWork(l)->work & (kWorkInitAccept | kWorkInitSwitch))
                return 0;
        e->initTime = m_now;
        e->cookie = 0;
        *work = kWorkInitInvalid;
        return 1;
    }
    const uint32_t params = length - 12;
    if (params < (media == 2 ? 8u : 4u))
        return 0;
    const uint8_t* q = p + 12;
    uint32_t m[8] = {};
    if (media == 2) {
        for (int i = 0; i < 6; i++)
            m[i] = q[i];
        m[6] = GetU16(q + 6);
        if (params >= 9)
            m[7] = q[8];
    } else {
        m[0] = q[0];
        m[1] = q[1];
        if (media == 1) {
            m[2] = GetU16(q + 2);
            if (params >= 5)
                m[3] = q[4];
        }
    }
    const uint32_t delay = GetU32(p + 4);
    const bool changed = memcmp(m, e->mediaParam, sizeof(m)) != 0 || media != e->media ||
        delay != e->delay || cacheSize != e->cacheSize || cookie != e->cookie;
    e->initPeer = rec->peer;
    e->initTime = m_now;
    e->cookie = cookie;
    e->media = media;
    e->delay = delay;
    e->frmTotal = GetU32(p + 8);
    e->cacheSize = cacheSize;
    memcpy(e->mediaParam, m, sizeof(m));
    *work = changed || e->state != kRunning ? kWorkInitAccept : kWorkInitSwitch;
    return 1;
}

void CQVClassLive::RecvData(Entry* e, uint32_t secondId, uint8_t* data, uint32_t size,
                            uint32_t peer)
{
    if (size < kFrmHead || GetU32(data + 12) != size - kFrmHead || e->state != kRunning ||
        e->source)
        return;
    // A frame without its info bytes is malformed.
    if (size - kFrmHead < kFrmInfo)
        return;
    PeerCtl* rec = PeerFind(e, peer);
    if (!rec) {
        HelperSendCmd(e, kCmdRelease, 0, peer, 0);
        return;
    }
    const uint32_t frmNo = GetU32(data);
    const bool resent = ((secondId >> 4) & 0xF) == 1;
    if (!resent && !(rec->recvMask & (1u << (frmNo & 7))))
        return;
    PutU32(data + 4, m_proc->GetPeerValue(peer, GetU32(data + 4)));
    HelperSendRelay(e, data, size, secondId & 0xF);
    CacheFrmAdd(e, data, size, secondId & 0xF);
    if (!resent)
        rec->recvTime = m_now;
    if (m_now - rec->syncTime >= 30) {
        m_proc->PeerSyncTime(peer);
        rec->syncTime = m_now;
    }
}

CQVClassLive::PeerCtl* CQVClassLive::PeerFind(Entry* e, uint32_t peer)
{
    for (QVListLink* l = e->peers.head; l; l = l->next)
        if (FromPeer(l)->peer == peer)
            return FromPeer(l);
    return nullptr;
}

CQVClassLive::PeerCtl* CQVClassLive::PeerRecord(uint32_t index, uint32_t peer)
{
    Entry* e = m_entries.AtIndex(index);
    return e ? PeerFind(e, peer) : nullptr;
}

CQVClassLive::PeerCtl* CQVClassLive::PeerRecordAdd(uint32_t index, uint32_t peer)
{
    Entry* e = m_entries.AtIndex(index);
    if (!e)
        return nullptr;
    PeerCtl* rec = PeerFind(e, peer);
    return rec ? rec : PeerCtlAdd(e, peer);
}

// A record for a near peer. A record of a peer with the same name (the peer
// came back under a new handle) is taken over.
CQVClassLive::PeerCtl* CQVClassLive::PeerCtlAdd(Entry* e, uint32_t peer)
{
    char name[128] = {};
    if (!m_proc->ObjGetName(peer, name, sizeof(name)) || !name[0])
        return nullptr;
    PeerCtl* rec = nullptr;
    for (QVListLink* l = e->peers.head; l && !rec; l = l->next) {
        char other[128] = {};
        if (m_proc->ObjGetName(FromPeer(l)->peer, other, sizeof(other)) && strcmp(other, name) == 0)
            rec = FromPeer(l);
    }
    if (rec) {
        qvListRemove(&e->peers, &rec->linkPeer);
        qvListRemove(&e->work, &rec->linkWork);
        qvListRemove(&e->relation, &rec->linkRelation);
        qvListRemove(&e->wait, &rec->linkWait);
        qvFree(rec->lossList);
        *rec = PeerCtl();
    } else {
        rec = new (std::nothrow) PeerCtl;
        if (!rec)
            return nullptr;
    }
    for (uint32_t& s : rec->partState)
        s = kNotHeld;
    rec->peer = peer;
    rec->syncTime = m_now;
    qvListAppend(&e->peers, &rec->linkPeer);
    if (e->state <= kAdded)
        return rec;
    if (e->source && e->play == 1 && e->initValid) {
        if (!HelperSendCmd(e, kCmdStatusQuery, 0, peer, 0))
            WaitSet(rec, kWaitCmd5, true, e);
    } else if (!e->source && !e->initValid) {
        m_relay.HelperSendInitForce(e, peer, 0);
    }
    return rec;
}

// The record leaves the object: the grant to the peer ends, and what this
// object took from the peer is no longer held (the peer is told when it
// can be).
void CQVClassLive::PeerCtlFree(Entry* e, PeerCtl* rec)
{
    rec->relation &= ~kRelSend;
    if ((rec->relation & kRelRecv) || rec->recvMask)
        m_relay.PeerCtlRelease(e, rec, false, true);
    if (e->initPeer == rec->peer && e->state != kRunning)
        e->initPeer = 0;
    PeerCtlDelete(e, rec);
}

// Unlinks and deletes the record; frames still queued to the peer go.
void CQVClassLive::PeerCtlDelete(Entry* e, PeerCtl* rec)
{
    if (e->videoMCast)
        m_proc->PeerSendDrop(rec->peer, 2, e->videoMCast);
    qvListRemove(&e->peers, &rec->linkPeer);
    qvListRemove(&e->work, &rec->linkWork);
    qvListRemove(&e->relation, &rec->linkRelation);
    qvListRemove(&e->wait, &rec->linkWait);
    qvFree(rec->lossList);
    delete rec;
}

// The records follow the group's near peers.
void CQVClassLive::PeerListSync(Entry* e)
{
    uint32_t most = 16;
    if (!m_proc->ObjGetFlag(e->object, 1, &most))
        most = 16;
    most = most < 16 ? 16 : most > 256 ? 256 : most;
    uint32_t near[256] = {};
    uint32_t count = most;
    if (!e->group || !m_proc->GroupNearPeers(e->group, near, &count))
        count = 0;
    if (count > most)
        count = most;
    auto isNear = [&](uint32_t peer) {
        for (uint32_t i = 0; i < count; i++)
            if (near[i] == peer)
                return true;
        return false;
    };
    QVListLink* next = nullptr;
    uint32_t seen = 0;
    for (QVListLink* l = e->peers.head; l && seen < 256; l = next, seen++) {
        next = l->next;
        if (!isNear(FromPeer(l)->peer))
            PeerCtlFree(e, FromPeer(l));
    }
    for (uint32_t i = 0; i < count; i++)
        if (!PeerFind(e, near[i]))
            PeerCtlAdd(e, near[i]);
    CQVLiveRelay& relay = m_relay;
    relay.PartStateRefresh(e);
    uint32_t serving = 0;
    for (QVListLink* l = e->relation.head; l; l = l->next)
        if (FromRelation(l)->sendMask && FromRelation(l)->loadFree)
            serving++;
    // Parts tile the eight bits: the cap is a power of two (6 parts of one
    // bit would leave bits 6 and 7 to no one).
    if (e->partNum > serving) {
        uint32_t cap = 1;
        while (cap * 2 <= serving)
            cap *= 2;
        e->partNum = cap;
    }
    relay.HelperRequest(e, 0);
}

void CQVClassLive::PeerWorkAdd(Entry* e, PeerCtl* rec, uint32_t flags)
{
    rec->work |= flags;
    qvListAppend(&e->work, &rec->linkWork);
    m_proc->ObjDisp(e->object, kDispPeerWork);
}

// Sets or clears wait flags; a record waits on the wait list while any is set.
void CQVClassLive::WaitSet(PeerCtl* rec, uint32_t flags, bool on, Entry* e)
{
    if (on) {
        rec->wait |= flags;
        qvListAppend(&e->wait, &rec->linkWait);
        return;
    }
    rec->wait &= ~flags;
    if (!rec->wait)
        qvListRemove(&e->wait, &rec->linkWait);
}

// A loss report: the numbers already resent go, the new ones are appended
// once each. A list that cannot grow keeps its old entries.
void CQVClassLive::LossReportAdd(PeerCtl* rec, const uint8_t* numbers, uint32_t count)
{
    if (rec->lossPos) {
        memmove(rec->lossList, rec->lossList + rec->lossPos,
                (rec->lossCount - rec->lossPos) * sizeof(uint32_t));
        rec->lossCount -= rec->lossPos;
        rec->lossPos = 0;
    }
    const uint32_t need = rec->lossCount + count;
    if (need > rec->lossCap) {
        const uint32_t cap = (need + 15) & ~15u;
        uint32_t* list = static_cast<uint32_t*>(qvAlloc(cap * sizeof(uint32_t)));
        if (!list)
            return;
        if (rec->lossCount)
            memcpy(list, rec->lossList, rec->lossCount * sizeof(uint32_t));
        qvFree(rec->lossList);
        rec->lossList = list;
        rec->lossCap = cap;
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t f = GetU32(numbers + 4 * i);
        bool known = false;
        for (uint32_t j = 0; j < rec->lossCount && !known; j++)
            known = rec->lossList[j] == f;
        if (!known)
            rec->lossList[rec->lossCount++] = f;
    }
}

// The source's action (ReqCtrl): start or stop sending, pause or seek a file.
void CQVClassLive::SourceAction(Entry* e)
{
    if (!e->source || e->state != kRunning)
        return;
    switch (e->action) {
    case 0:
        e->play = 0;
        if (e->initValid) {
            for (uint32_t& s : e->partState)
                s = kNotHeld;
            e->initValid = 0;
        }
        CmdBroadcast(e, kCmdStatus);
        break;
    case 1:
        e->play = 1;
        if (!e->initValid) {
            for (uint32_t& s : e->partState)
                s = 0;
            e->initValid = 1;
        }
        CmdBroadcast(e, kCmdStatusQuery);
        break;
    case 2:
        if (e->media == 2 && e->initValid) {
            uint32_t pause = e->actionParam;
            m_proc->ExtCtrl(e->extHandle, QV_AVI_CTL_PAUSE, &pause, sizeof(pause), nullptr,
                            nullptr);
        }
        break;
    case 3:
        if (e->media == 2 && e->initValid) {
            double at = e->actionParam < e->frmTotal
                ? static_cast<double>(e->actionParam) / e->frmTotal
                : 1.0;
            m_proc->ExtCtrl(e->extHandle, QV_AVI_CTL_SEEK, &at, sizeof(at), nullptr, nullptr);
        }
        break;
    default:
        break;
    }
}
