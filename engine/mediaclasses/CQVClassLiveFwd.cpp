// Capture and forwarding of Live frames: a source reads each coded frame
// its media instance announces, numbers it and sends it on; a viewer sends
// each frame it receives on before caching it. A frame goes to every
// neighbour granted its part bit (FrmNo & 7), as it stands in the message
// buffer (no copy), with one pending loss resend after each send. Video of
// a codec whose frames lean on the ones before (VP8, H.264, HEVC) starts a
// new neighbour on a key frame (from the cache, relabelled with the live
// numbers, until the live stream brings one) and skips a neighbour's
// dependent frames after a failed send until the next key frame; a
// source then asks its video module for one key frame.
#include <cstring>

#include "CQVClassLive.h"
#include "CQVLog.h"
#include "IQVExt.h"
#include "qvBigEndian.h"
#include "qvDebug.h"

using qvbe::GetU32;
using qvbe::PutU32;

namespace {

// Frames of these codecs need the frames before them to decode.
bool Dependent(uint32_t code)
{
    return qvVideoCodecPredictive(code);
}

} // namespace

void CQVClassLive::HelperSendFrame(Entry* e, uint32_t streams, uint32_t stamp)
{
    if (!e->source || e->state != kRunning || !e->extHandle)
        return;
    switch (e->extNo) {
    case 1:
        CaptureAudio(e, 0, stamp);
        break;
    case 2:
        CaptureVideo(e, 0, stamp);
        break;
    case 5:
        if (streams & 1)
            CaptureAudio(e, 1, stamp);
        if (streams & 2)
            CaptureVideo(e, 2, stamp);
        break;
    default:
        break;
    }
}

// A media-file source that does not play (Play 0) still takes the frame
// each data event announces, and drops it. The media-file module keeps
// every frame it reads until it is taken, one for each event; frames left
// there would pile up while the source waits, and once it plays, every
// frame read would be older than its event says by as many, the file's
// last frames staying in the module at its end. The audio and video
// modules keep no such queue.
void CQVClassLive::HelperDropFrame(Entry* e, uint32_t streams)
{
    if (!e->source || e->state != kRunning || !e->extHandle || e->extNo != 5)
        return;
    const uint32_t room = m_bufSize - kFrmHead - kFrmInfo;
    uint8_t* data = m_buf + kFrmHead + kFrmInfo;
    if (streams & 1) {
        QVExtAudioFrame d{};
        d.size = room;
        d.data = data;
        uint32_t size = sizeof(d);
        m_proc->ExtRead(e->extHandle, 1, &d, &size, 0);
    }
    if (streams & 2) {
        QVExtVideoFrame d{};
        d.size = room;
        d.data = data;
        uint32_t size = sizeof(d);
        m_proc->ExtRead(e->extHandle, 2, &d, &size, 0);
    }
}

// The coded data is read behind the frame header and the info bytes.
void CQVClassLive::CaptureAudio(Entry* e, uint32_t stream, uint32_t capStamp)
{
    const uint32_t room = m_bufSize - kFrmHead - kFrmInfo;
    QVExtAudioFrame d{};
    d.size = room;
    d.data = m_buf + kFrmHead + kFrmInfo;
    uint32_t size = sizeof(d);
    if (m_proc->ExtRead(e->extHandle, stream, &d, &size, capStamp) <= 1 || d.size > room)
        return;
    const uint8_t info[4] = {d.flag, d.codec, d.mode, d.marker};
    SendCaptured(e, 0, info, d.time, d.size, capStamp);
}

void CQVClassLive::CaptureVideo(Entry* e, uint32_t stream, uint32_t capStamp)
{
    // A frame larger than the buffer grows it (up to 1 MiB) and is read again.
    for (int tries = 0; tries < 8; tries++) {
        const uint32_t room = m_bufSize - kFrmHead - kFrmInfo;
        QVExtVideoFrame d{};
        d.size = room;
        d.data = m_buf + kFrmHead + kFrmInfo;
        uint32_t size = sizeof(d);
        const int r = m_proc->ExtRead(e->extHandle, stream, &d, &size, capStamp);
        if (r == 0 && d.size > room) {
            if (!BufGrow())
                return;
            continue;
        }
        if (r <= 1 || d.size > room)
            return;
        const uint8_t info[4] = {d.key, d.codec, d.mode, d.rotation};
        SendCaptured(e, 1, info, d.time, d.size, capStamp);
        return;
    }
}

// Numbers the frame read into the message buffer (audio and video share
// the numbers of one open), writes its header, caches and forwards it.
void CQVClassLive::SendCaptured(Entry* e, uint32_t kind, const uint8_t* info, uint32_t stamp,
                                uint32_t size, uint32_t capStamp)
{
    CQVLiveCache::Slot& s = e->cache.SlotAt(0);
    const uint32_t frmNo = s.next + 1;
    PutU32(m_buf, frmNo);
    PutU32(m_buf + 4, stamp);
    PutU32(m_buf + 8, e->cookie);
    PutU32(m_buf + 12, size + kFrmInfo);
    memcpy(m_buf + kFrmHead, info, 4);
    PutU32(m_buf + kFrmHead + 4, capStamp);
    const uint32_t total = size + kFrmHead + kFrmInfo;
    CacheFrmAdd(e, m_buf, total, kind);
    FrameDistribute(e, kind, frmNo, m_buf, total);
    s.next = frmNo;
    if (e->media == 2)
        (kind == 0 ? s.audioPlay : s.videoPlay) = capStamp;
}

void CQVClassLive::FrameDistribute(Entry* e, uint32_t kind, uint32_t frmNo, const uint8_t* frame,
                                   uint32_t size)
{
    if (kind == 0) {
        if (!e->audioMCast)
            return;
        const uint32_t bit = 1u << (frmNo & 7);
        for (QVListLink* l = e->relation.head; l; l = l->next)
            if (FromRelation(l)->relation & kRelSend)
                PeerCtlFrameSend(e, FromRelation(l), 0, bit, frame, size);
        return;
    }
    if (frame[kFrmHead])
        e->cache.Stat().keyCount++;
    if (e->videoMCast && ForwardVideo(e, frame, size, true) && e->extNo == QV_EXT_Video)
        KeyFrameAsk(e);
}

// A received frame goes on before it is cached, unless its set is unknown
// or it is a late duplicate of a frame the cache holds.
void CQVClassLive::HelperSendRelay(Entry* e, const uint8_t* frame, uint32_t size, uint32_t kind)
{
    const uint32_t frmNo = GetU32(frame);
    const uint32_t cookie = GetU32(frame + 8);
    if (e->cache.SlotOf(cookie) < 0 || e->cache.Holds(cookie, frmNo))
        return;
    if (kind == 1) {
        ForwardVideo(e, frame, size, false);
        return;
    }
    if (kind != 0)
        return;
    const uint32_t bit = 1u << (frmNo & 7);
    for (QVListLink* l = e->relation.head; l; l = l->next)
        if (FromRelation(l)->relation & kRelSend)
            PeerCtlFrameSend(e, FromRelation(l), 0, bit, frame, size);
}

// Sends a video frame to every neighbour served, by its send status. True
// when a skipped neighbour's queue has drained and it needs a key frame.
bool CQVClassLive::ForwardVideo(Entry* e, const uint8_t* frame, uint32_t size, bool source)
{
    const uint32_t frmNo = GetU32(frame);
    const uint32_t stamp = GetU32(frame + 4);
    const uint32_t key = frame[kFrmHead];
    const uint32_t code = frame[kFrmHead + 1];
    const uint32_t bit = 1u << (frmNo & 7);
    const char* where = source ? "HelperSendFrame" : "HelperSendRelay";
    bool ask = false;
    for (QVListLink* l = e->relation.head; l; l = l->next) {
        PeerCtl* rec = FromRelation(l);
        if (!(rec->relation & kRelSend))
            continue;
        const uint32_t status = PeerCtlSendStatus(rec, code, key);
        if (status == 1) {
            SendCached(e, rec, frmNo, stamp, bit, source);
        } else if (status == 2) {
            // Total counts the frames addressed to the peer.
            rec->total += (rec->sendMask & bit) ? 1 : 0;
            const int sent = PeerCtlFrameSend(e, rec, 1, bit, frame, size);
            if (!sent) {
                qvDebugOut("CQVClassLive::%s, Send failed. uFrmNo=%u", where, frmNo);
                qvLog(3, "Live: %s, Send failed. uFrmNo=%u", where, frmNo);
                rec->drop++;
            }
            if (Dependent(code))
                rec->sendState = (sent ? rec->sendState & ~1u : rec->sendState | 1u) & ~2u;
        } else if (source && !(rec->sendState & 2) && QueueDrained(rec)) {
            rec->sendState |= 2;
            ask = true;
        }
    }
    return ask;
}

// The next cached frame of the peer's key-frame start, under this frame's
// number, stamp and the current Cookie.
void CQVClassLive::SendCached(Entry* e, PeerCtl* rec, uint32_t frmNo, uint32_t stamp, uint32_t bit,
                              bool source)
{
    CQVLiveCache::Frm* item = e->cache.KeyFind(e->cookie, &rec->keyPos);
    if (!item)
        return;
    PutU32(item->buf, frmNo);
    PutU32(item->buf + 4, stamp);
    PutU32(item->buf + 8, e->cookie);
    PutU32(item->buf + 12, item->length);
    if (PeerCtlFrameSend(e, rec, 1, bit, item->buf, item->length + kFrmHead) || !source)
        return;
    qvDebugOut("CQVClassLive::HelperSendFrame, Send chace failed. uFrmNo=%u", frmNo);
    qvLog(3, "Live: HelperSendFrame, Send chace failed. uFrmNo=%u", frmNo);
}

// One frame to one peer when its part bit is granted to it (a frame not
// granted counts as sent), then at most one resend of a reported loss.
// 1 sent or nothing to send, 0 the send failed.
int CQVClassLive::PeerCtlFrameSend(Entry* e, PeerCtl* rec, uint32_t kind, uint32_t bit,
                                   const uint8_t* data, uint32_t size)
{
    const uint32_t mcast = e->extNo == QV_EXT_Audio            ? e->audioMCast
        : (e->extNo == QV_EXT_Video || e->extNo == QV_EXT_Avi) ? e->videoMCast
                                                               : 0;
    if (!mcast)
        return 1;
    int sent = 1;
    if (rec->sendMask & bit) {
        sent = m_proc->MCastSend(mcast, kind, data, size, rec->peer, 0) == 0 ? 1 : 0;
        if (sent && !(rec->wait & kWaitFrame)) {
            WaitSet(rec, kWaitFrame, true, e);
            rec->sendTime = m_now;
        }
    }
    PeerCtlLossSend(e, rec, !sent);
    return sent;
}

// 0 skip the frame, 1 send the next cached frame instead, 2 send it.
uint32_t CQVClassLive::PeerCtlSendStatus(PeerCtl* rec, uint32_t code, uint32_t key)
{
    const bool dependent = Dependent(code);
    if (rec->sendState & 4) {
        if (dependent && !key)
            return 1;
        rec->sendState &= ~4u;
        if (dependent)
            qvDebugOut("CQVClassLive: PeerCtlSendStatus: first key clean. uPeer=%u", rec->peer);
        return 2;
    }
    if ((rec->sendState & 1) && dependent && !key)
        return 0;
    return 2;
}

// The peer's frame queue holds less than half its free room.
bool CQVClassLive::QueueDrained(PeerCtl* rec)
{
    uint32_t freeBytes = 0, queued = 0;
    if (m_proc->PeerSendQueueSize(rec->peer, 2, &freeBytes, &queued) != 0)
        return false;
    return 2 * uint64_t(queued) < freeBytes;
}
