// The Live class's side of the frame cache (CQVLiveCache): making and
// emptying it with the media, frames entering it, the play-out step that
// writes due frames to the media instance, the loss round that reports a
// viewer's missing frames to the neighbours sending them (command 7) and
// releases a neighbour that keeps losing, and the resends of the frames a
// served neighbour reported, one after each frame sent to it.
#include <cstring>

#include "CQVClassLive.h"
#include "CQVLiveRelay.h"
#include "IQVExt.h"
#include "qvAlloc.h"
#include "qvBigEndian.h"
#include "qvDebug.h"

using qvbe::GetU32;
using qvbe::PutU32;

int CQVClassLive::CacheInit(Entry* e)
{
    return e->cache.Init(IndexOf(e), e->cacheSize, e->source != 0,
                         (e->flag & QV_LIVEF_SRCCACHE) != 0, e->media);
}

void CQVClassLive::CacheClean(Entry* e)
{
    // What a viewer played of the broadcast, for the logs of real engines
    // (the page sees only the play position): skipped counts every frame
    // not played, whatever the reason given beside it.
    const CQVLiveCache::Stats& stat = e->cache.Stat();
    if (!e->source)
        qvDebugOut("CQVClassLive::CacheClean, uPrivID=%u, played=%u, skipped=%u, missing=%u, "
                   "late=%u, behind=%u",
                   IndexOf(e), stat.played, stat.NotPlayed(), stat.skipped, stat.late, stat.behind);
    e->cache.Clean();
}

int CQVClassLive::InitSetAdd(Entry* e, uint32_t cookie)
{
    return e->cache.SlotAdd(cookie);
}

int CQVClassLive::CacheOpen(uint32_t index)
{
    Entry* e = m_entries.AtIndex(index);
    if (!e || !CacheInit(e))
        return 0;
    if (e->cookie)
        InitSetAdd(e, e->cookie);
    return 1;
}

int CQVClassLive::CacheFrmAdd(Entry* e, const uint8_t* frame, uint32_t size, uint32_t kind)
{
    return e->cache.Add(frame, size, kind, e->cookie);
}

// The audio module holds a frame for a while before it is heard (its
// play-out queue and the device's buffers, control code 19): an audio
// viewer hands its frames over that much sooner, so that the sound is
// heard at the Delay, in step with the pictures the video module draws at
// once. A media-file viewer hands both kinds over sooner by what its
// module holds a picture back for the sound beside it (media-file control
// code 8), so that both come at the Delay. Never more than the Delay.
uint32_t CQVClassLive::PlayLead(Entry* e)
{
    if (e->extNo == QV_EXT_Audio)
        return AudioLead(e, QV_AUDIO_CTL_PLAY_LEAD);
    if (e->extNo == QV_EXT_Avi)
        return AudioLead(e, QV_AVI_CTL_PICTURE_HOLD);
    return 0;
}

// A figure of the viewer's module in milliseconds (its control code), at
// most the Delay; 0 when the module does not give it.
uint32_t CQVClassLive::AudioLead(Entry* e, uint32_t code)
{
    uint32_t lead = 0;
    uint32_t size = sizeof(lead);
    if (!m_proc->ExtCtrl(e->extHandle, code, nullptr, 0, &lead, &size) || size != sizeof(lead))
        return 0;
    return lead < e->delay ? lead : e->delay;
}

// How late after its Delay an audio frame written now would be heard: by
// how long it is overdue (this thread came late) when its queue waits to
// start, and by what the queue holds ahead of it when it plays (code 20:
// the queue kept the sound of a stall of the audio module or its device).
// 0 when the Delay is shorter than the module's hold (it cannot be kept).
uint32_t CQVClassLive::AudioLateness(Entry* e, uint32_t age, uint32_t lead, uint32_t* bound)
{
    *bound = kAudioLateMs;
    // Only an audio viewer's module gives the hold of its queue (code 20).
    if (e->extNo != 1 || !lead || lead >= e->delay)
        return 0;
    const uint32_t hold = AudioLead(e, QV_AUDIO_CTL_PLAY_HOLD);
    // A playing queue's measure counts the frames the device takes at once
    // when it starts: it may be long by three frames.
    if (hold != lead)
        *bound = kAudioLateQueuedMs;
    const uint64_t heard = uint64_t(age) + hold;
    return heard > e->delay ? uint32_t(heard - e->delay) : 0;
}

// Writes every frame that is Delay old to the media instance (only when
// write is set: a viewer that does not play still moves on and counts its
// key frames); missing frames are passed at their turn. An audio frame that
// would be heard too late (its queue still holds the sound of a stall of
// this thread, of the audio module or of the device, or the frames came
// late) is passed too, so that the sound keeps its Delay and stays in step
// with the pictures rather than lagging from then on.
void CQVClassLive::CachePlay(Entry* e, uint32_t write)
{
    if (e->state != kRunning || e->source)
        return;
    const uint32_t now = m_proc->GetTickTime();
    const uint32_t lead = PlayLead(e);
    const uint32_t delay = e->delay - lead;
    while (const CQVLiveCache::Frm* f = e->cache.PlayDue(now, delay)) {
        uint32_t stream = 0;
        if (e->extNo == QV_EXT_Avi)
            stream = f->kind == 0 ? 1 : 2;
        else if (e->extNo != 1 && e->extNo != 2)
            return;
        const uint8_t* info = f->buf + CQVLiveCache::kHead;
        uint8_t* data = f->buf + CQVLiveCache::kHead + CQVLiveCache::kInfo;
        const uint32_t capStamp = GetU32(info + 4);
        uint32_t bound = 0;
        const uint32_t late = f->kind == 0 && write
            ? AudioLateness(e, CQVLiveCache::AgeOf(now, f->stamp), lead, &bound)
            : 0;
        if (late > bound) {
            qvDebugOut("ClassLive: CachePlay, late. uPrivID=%u, uFrmNo=%u, uLateMs=%u", IndexOf(e),
                       GetU32(f->buf), late);
        } else if (f->kind == 0 && write) {
            QVExtAudioFrame d{info[0], info[1], info[2], info[3], f->stamp, f->length - 8, data};
            uint32_t size = sizeof(d);
            m_proc->ExtWrite(e->extHandle, stream, &d, &size, capStamp);
        } else if (f->kind == 1) {
            if (write) {
                QVExtVideoFrame d{info[0],  info[1],       info[2], info[3],
                                  f->stamp, f->length - 8, 0,       data};
                uint32_t size = sizeof(d);
                m_proc->ExtWrite(e->extHandle, stream, &d, &size, capStamp);
            }
            // The first key frame played tells the page at once.
            if (f->key && e->cache.Stat().keyCount++ == 0)
                m_proc->ObjDisp(e->object, kDispStatus);
        }
        e->cache.PlayDone(f, late > bound);
    }
}

// The number of loss rounds in a row after which a neighbour is released:
// the rounds of the play-out delay in seconds, at least 6.
static uint32_t LossRoundsMax(uint32_t delay)
{
    const uint64_t rounds = (uint64_t(delay) + 999) / 1000;
    return rounds > 6 ? static_cast<uint32_t>(rounds) : 6;
}

// The loss round of a viewer (once a second): each neighbour sending parts
// hears of the frames missing from its parts in the newer half of the
// frames not played yet; a neighbour that loses in round after round is
// released when this object could serve those parts itself, otherwise
// the object asks for its stream in more parts.
void CQVClassLive::HelperLoss(Entry* e)
{
    if (e->source || e->state != kRunning || !e->initValid)
        return;
    bool lossy = false;
    for (QVListLink* l = e->relation.head; l; l = l->next) {
        PeerCtl* rec = FromRelation(l);
        if (!rec->recvMask)
            continue;
        uint32_t frames[kLossMax];
        uint32_t count = 0, from = rec->lossLast;
        while (count < kLossMax) {
            const uint32_t f = e->cache.LossScan(e->cookie, rec->recvMask, &from);
            if (!f)
                break;
            frames[count++] = f;
        }
        const uint32_t fresh = count;
        // Then every frame still missing that was reported before or lies
        // in the older half, again while it can still be played: the
        // neighbour may not have held it at the first report (a frame its
        // own source lost and had resent), a resend can be lost too, and a
        // neighbour new to these parts has heard of none. A frame is
        // reported in at most the rounds of the delay.
        uint32_t again = 0;
        while (count < kLossMax) {
            const uint32_t f = e->cache.LossRescan(e->cookie, rec->recvMask, &again, rec->lossLast);
            if (!f)
                break;
            frames[count++] = f;
        }
        if (count)
            HelperSendCmdLoss(e, rec->peer, frames, count);
        // The rounds count the rounds with new losses only.
        if (!fresh) {
            rec->lossRounds = 0;
            continue;
        }
        qvDebugOut("CQVClassLive::HelperLoss, Get loss. uPeer=%u, uFrmSize=%u, uFrmLast=%u",
                   rec->peer, count, frames[fresh - 1]);
        rec->lossRounds++;
        rec->lossLast = frames[fresh - 1];
        lossy = true;
    }
    if (!lossy)
        return;
    const uint32_t most = LossRoundsMax(e->delay);
    PeerCtl* lossers[256];
    uint32_t n = 0;
    for (QVListLink* l = e->relation.head; l && n < 256; l = l->next)
        if (FromRelation(l)->recvMask && FromRelation(l)->lossRounds >= most)
            lossers[n++] = FromRelation(l);
    if (!n)
        return;
    uint32_t released = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (!m_relay.PartCheck(e, lossers[i]->recvMask) ||
            !m_relay.PeerCtlRelease(e, lossers[i], true))
            continue;
        qvDebugOut("CQVClassLive::HelperLoss, Release. uPeer=%u", lossers[i]->peer);
        released++;
    }
    if (!released && CountRelayPeers(e) >= 2 * e->partNum && 2 * e->partNum <= e->maxPart) {
        e->partNum *= 2;
        qvDebugOut("CQVClassLive::HelperLoss, PartNum=%u", e->partNum);
    }
    m_relay.HelperRequest(e, 0);
}

// A neighbour that has just granted parts hears at once of every frame of
// those parts still missing and not played yet: it knows nothing of what
// the former source lost or left unsent, and the next loss round may come
// after those frames' turn. They count as reported (LossLast), so they
// are not new losses of this neighbour.
void CQVClassLive::LossReportAll(Entry* e, PeerCtl* rec)
{
    if (e->source || e->state != kRunning || !e->initValid || !rec->recvMask)
        return;
    uint32_t frames[kLossMax];
    uint32_t count = 0, from = 0;
    while (count < kLossMax) {
        const uint32_t f = e->cache.LossRescan(e->cookie, rec->recvMask, &from, UINT32_MAX);
        if (!f)
            break;
        frames[count++] = f;
    }
    if (!count)
        return;
    HelperSendCmdLoss(e, rec->peer, frames, count);
    rec->lossLast = frames[count - 1];
}

// The peers this object serves that could serve parts themselves (they
// report free load); they become candidates again.
uint32_t CQVClassLive::CountRelayPeers(Entry* e)
{
    uint32_t n = 0;
    for (QVListLink* l = e->relation.head; l; l = l->next) {
        PeerCtl* rec = FromRelation(l);
        if ((rec->relation & kRelSend) && rec->sendMask && rec->loadFree) {
            rec->relation &= ~kRelReleased;
            n++;
        }
    }
    return n;
}

// After each frame sent to the peer (or passed over by its part mask): at
// most one of the frames it reported missing is resent, none while failed
// sends are owed. A reported frame the peer can no longer play (not
// cached, or at least Delay old) is passed over.
void CQVClassLive::PeerCtlLossSend(Entry* e, PeerCtl* rec, bool failed)
{
    // Each failed send (a frame or a resend) costs one later frame its resend.
    if (failed) {
        rec->lossCredit++;
        return;
    }
    if (rec->lossCredit) {
        rec->lossCredit--;
        return;
    }
    if (e->cache.SlotOf(e->cookie) < 0)
        return;
    const uint32_t now = m_proc->GetTickTime();
    while (rec->lossPos < rec->lossCount) {
        const uint32_t f = rec->lossList[rec->lossPos++];
        CQVLiveCache::Frm* item = nullptr;
        if (e->cache.Find(e->cookie, f, &item) != 1 || !item)
            continue;
        // A stamp a little ahead of this clock counts as age 0.
        const uint32_t age = int32_t(now - item->stamp) < 0 ? 0 : now - item->stamp;
        if (age >= e->delay)
            continue;
        qvDebugOut("CQVClassLive::PeerCtlLossSend, uFrmLoss=%u", f);
        if (!HelperSendLoss(e, f, e->cookie, rec->peer))
            rec->lossCredit++;
        return;
    }
}

// Resends a cached frame to one peer (second id 16 audio, 17 video).
// 1 done or nothing to send, 0 the send failed.
int CQVClassLive::HelperSendLoss(Entry* e, uint32_t frmNo, uint32_t cookie, uint32_t peer)
{
    CQVLiveCache::Frm* item = nullptr;
    const int found = e->cache.Find(cookie, frmNo, &item);
    if (found < 0 && e->cache.SlotOf(cookie) >= 0)
        qvDebugOut("CQVClassLive::HelperSendLoss, Frame no in cache. uFrmNo=%u", frmNo);
    if (found != 1 || !item || item->kind > 1)
        return 1;
    const uint32_t mcast = item->kind == 0 ? e->audioMCast : e->videoMCast;
    if (!mcast)
        return 0;
    PutU32(item->buf, frmNo);
    PutU32(item->buf + 4, item->stamp);
    PutU32(item->buf + 8, item->cookie);
    PutU32(item->buf + 12, item->length);
    const uint32_t id = item->kind == 0 ? 16 : 17;
    return m_proc->MCastSend(mcast, id, item->buf, item->length + kFrmHead, peer, 0) == 0 ? 1 : 0;
}
