// The Video class's frame relay: captured frames read from each viewer's
// instance and sent as message 0 while every viewer stays decodable (first
// key frame, the wait after a lost predictive frame, one key-frame request,
// a late viewer served from the module's frame cache); received frames
// queued per view record and written on the instance's ticks behind the
// play-out delay; pause and resume (request 39, message 7); counters
// (event 40).
#include <cstring>
#include <new>

#include "CQVClassVideo.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvMediaClassUtil.h"

using qvmc::Outer;
using qvmc::ReadBE;
using qvmc::WriteBE;

namespace {
constexpr uint32_t kHeader = 12;
// Codecs whose frames lean on the ones before (VP8, H.264, HEVC).
bool Predictive(uint32_t code)
{
    return qvVideoCodecPredictive(code);
}
CQVClassVideo::Frame* FrameOf(QVListLink* l)
{
    return Outer<CQVClassVideo::Frame>(l, offsetof(CQVClassVideo::Frame, link));
}
void FreeFrame(CQVClassVideo::Frame* f)
{
    qvFree(f->data);
    delete f;
}
} // namespace

// ---- sending ----

// Reads the frame `seq` behind the header gap, growing the buffer in 256 KB
// steps up to 1 MB while the frame does not fit.
bool CQVClassVideo::ReadFrame(uint32_t ext, uint32_t seq, QVExtVideoFrame* d)
{
    for (int guard = 0; guard < 8; guard++) {
        *d = QVExtVideoFrame{};
        d->size = m_bufSize - kHeader;
        d->data = m_buf + kHeader;
        uint32_t size = sizeof(*d);
        const int r = m_proc->ExtRead(ext, 0, d, &size, seq);
        if (r == 0 && d->size > m_bufSize - kHeader) {
            if (!GrowBuffer(m_bufSize + kBufStep))
                return false;
            continue;
        }
        return r > 1 && d->size <= m_bufSize - kHeader;
    }
    return false;
}

bool CQVClassVideo::SendFrame(Entry* e, Peer* p, const QVExtVideoFrame& d, uint32_t seq)
{
    p->total++;
    m_buf[0] = d.key;
    m_buf[1] = d.codec;
    m_buf[2] = d.mode;
    m_buf[3] = d.rotation;
    WriteBE(m_buf + 4, seq);
    WriteBE(m_buf + 8, d.time);
    if (m_proc->MCastSend(e->stream, d.key, m_buf, d.size + kHeader, p->peer, 0) == 0)
        return true;
    p->drop++;
    qvDebugOut("CQVClassVideo::PeerCtlFrmSend, Send video failed, uPrivID=%u, uSeqNo=%u",
               IndexOf(e), seq);
    return false;
}

// One key-frame request until a frame goes out again, and only while the
// peer's frame queue is under a third full, so a congested link is not
// flooded with key frames.
void CQVClassVideo::PeerCtlKeyRequest(Peer* p)
{
    uint32_t freeBytes = 0, queued = 0;
    if ((p->frame & kFrmKeyAsked) || m_proc->PeerSendQueueSize(p->peer, 2, &freeBytes, &queued))
        return;
    if (uint64_t(freeBytes) <= 2 * uint64_t(queued))
        return;
    p->frame |= kFrmKeyAsked;
    qvDebugOut("CQVClassVideo::PeerCtlKeyRequest, key frame asked, uPeer=%u", p->peer);
    m_proc->ExtCtrl(p->ext, QV_VIDEO_CTL_KEY_FRAME, nullptr, 0, nullptr, nullptr);
}

void CQVClassVideo::PeerCtlFrmSend(Entry* e, uint32_t ext, uint32_t seq)
{
    Peer* p = PeerByExt(e, ext);
    if (!p || !p->peer || (p->frame & kFrmPaused))
        return;
    QVExtVideoFrame d{};
    if (!ReadFrame(ext, seq, &d))
        return;
    const bool predictive = Predictive(p->code);
    if ((p->frame & kFrmFirstKey) && predictive && !d.key) {
        // A late viewer: the module's cached frames from its last key frame
        // on, one per captured frame, under the live numbers.
        if (!(e->flag & QV_VIDF_CACHE))
            return;
        QVExtVideoFrame c{};
        if (!ReadFrame(ext, p->cacheSeq, &c))
            return;
        p->cacheSeq = c.sequence + 1;
        qvDebugOut("CQVClassVideo::PeerCtlFrmSend, cache frame, uPrivID=%u, uSeqNo=%u, "
                   "CacheSeqNo=%u",
                   IndexOf(e), seq, p->cacheSeq);
        SendFrame(e, p, c, seq);
        return;
    }
    if (p->frame & kFrmFirstKey) {
        p->frame &= ~kFrmFirstKey;
        if (predictive)
            qvDebugOut("CQVClassVideo: PeerCtlSendStatus: first key clean. uPeer=%u", p->peer);
    } else if ((p->frame & kFrmWaitKey) && predictive && !d.key) {
        PeerCtlKeyRequest(p);
        return;
    }
    const bool sent = SendFrame(e, p, d, seq);
    if (predictive)
        p->frame = sent ? (p->frame & ~kFrmWaitKey) : (p->frame | kFrmWaitKey);
    p->frame &= ~kFrmKeyAsked;
}

// ---- receiving ----

void CQVClassVideo::RecvVideo(Entry* e, uint32_t len, uint32_t peer)
{
    if (len <= kHeader || e->state != kOpen || (e->flag & QV_VIDF_PREVIEW))
        return;
    Peer* p = PeerByHandle(e, peer);
    if (!p)
        return;
    PeerCtlQuePut(e, p, len);
    if (m_call.Now() - p->syncTime >= CQVCallSession::kResyncSeconds) {
        m_proc->PeerSyncTime(peer);
        p->syncTime = m_call.Now();
    }
}

void CQVClassVideo::PeerCtlQuePut(Entry* e, Peer* p, uint32_t len)
{
    const uint32_t now = m_proc->GetTickTime();
    const uint32_t expiry = e->delay * 3 > 1000 ? e->delay * 3 : 1000;
    while (QVListLink* l = p->queue.head) {
        Frame* f = FrameOf(l);
        if (now - f->arrival < expiry)
            break;
        qvListRemove(&p->queue, l);
        qvListAppend(f->key ? &e->keyPool : &e->framePool, l);
    }
    const uint32_t key = m_buf[0];
    CQVList* pool = key ? &e->keyPool : &e->framePool;
    Frame* f = FrameOf(qvListPopFront(pool));
    if (!f && !(f = new (std::nothrow) Frame()))
        return;
    const uint32_t n = len - kHeader;
    if (f->cap < n) {
        const uint32_t cap = (n + 1023) / 1024 * 1024;
        auto* data = static_cast<uint8_t*>(qvAlloc(cap));
        if (!data) {
            qvListAppend(pool, &f->link);
            return;
        }
        qvFree(f->data);
        f->data = data;
        f->cap = cap;
    }
    memcpy(f->data, m_buf + kHeader, n);
    f->len = n;
    f->key = key;
    f->codec = m_buf[1];
    f->mode = m_buf[2];
    f->rotation = m_buf[3];
    f->seq = ReadBE(m_buf + 4);
    f->arrival = now;
    f->stamp = m_proc->GetPeerValue(p->peer, ReadBE(m_buf + 8));
    qvListAppend(&p->queue, &f->link);
}

void CQVClassVideo::PeerCtlQuePlay(Entry* e, Peer* p)
{
    if (!p->ext)
        return;
    const uint32_t now = m_proc->GetTickTime();
    while (QVListLink* l = p->queue.head) {
        Frame* f = FrameOf(l);
        if (e->delay && !qvmc::FrameDue(now, f->stamp, e->delay))
            break;
        QVExtVideoFrame d{};
        d.key = uint8_t(f->key);
        d.codec = uint8_t(f->codec);
        d.mode = uint8_t(f->mode);
        d.rotation = uint8_t(f->rotation);
        d.time = f->stamp;
        d.size = f->len;
        d.data = f->data;
        uint32_t size = sizeof(d);
        m_proc->ExtWrite(p->ext, 0, &d, &size, f->seq);
        qvListRemove(&p->queue, l);
        qvListAppend(f->key ? &e->keyPool : &e->framePool, l);
    }
}

void CQVClassVideo::PeerCtlQueDrop(Entry* e, Peer* p)
{
    while (QVListLink* l = qvListPopFront(&p->queue))
        qvListAppend(FrameOf(l)->key ? &e->keyPool : &e->framePool, l);
}

void CQVClassVideo::FreePools(Entry* e)
{
    for (QVListLink* l = e->peers.head; l; l = l->next)
        PeerCtlQueDrop(e, FromLink(l));
    while (QVListLink* l = qvListPopFront(&e->framePool))
        FreeFrame(FrameOf(l));
    while (QVListLink* l = qvListPopFront(&e->keyPool))
        FreeFrame(FrameOf(l));
}

// ---- pause and resume ----

int CQVClassVideo::ReqTransfer(Entry* e, const void* data, uint32_t size)
{
    if (e->state != kOpen)
        return QV_ERR_STATE;
    QVVideoTransfer rec{};
    bool isText = false;
    const int r = qvmc::OpenPeerReq(m_req, data, size, &rec, &isText);
    if (r != QV_OK)
        return r;
    if (isText) {
        if (!m_req.GetUInt("Local", &rec.local))
            rec.local = 0;
        if (!m_req.GetUInt("Remote", &rec.remote))
            rec.remote = 0;
    }
    Peer* p = rec.peer[0] ? PeerByName(e, rec.peer) : FirstPeer(e);
    if (!p)
        return rec.peer[0] ? QV_ERR_PARAM : QV_ERR_STATE;
    p->frame = rec.local ? (p->frame & ~kFrmPaused) : (p->frame | kFrmPaused);
    // Any non-zero Remote resumes the peer (its low byte alone could be 0).
    const bool resume = rec.remote != 0;
    if (!SendTransfer(e, p, resume)) {
        p->retry &= ~(kRetryResume | kRetryPause);
        m_call.RetryMark(e, p, resume ? kRetryResume : kRetryPause);
    }
    return QV_OK;
}

bool CQVClassVideo::SendTransfer(Entry* e, Peer* p, bool resume)
{
    const uint8_t payload[4] = {uint8_t(resume ? 1 : 0), 0, 0, 0};
    return p->peer &&
        SendOnePeer(e->object, QV_VMSG_TRANSFER, 0, p->peer, 0, payload, 4, kCtlTimeout, 0) == 0;
}

void CQVClassVideo::RecvTransfer(Entry* e, uint32_t len, uint32_t peer)
{
    if (len < 4 || (e->flag & QV_VIDF_PREVIEW) || e->state != kOpen)
        return;
    char name[128];
    if (!m_proc->ObjGetName(peer, name, sizeof(name)) || !name[0])
        return;
    if (Peer* p = PeerByName(e, name))
        p->frame = m_buf[0] ? (p->frame & ~kFrmPaused) : (p->frame | kFrmPaused);
}

// ---- counters ----

void CQVClassVideo::HelperFrmStat(Entry* e)
{
    for (QVListLink* l = e->peers.head; l; l = l->next) {
        Peer* p = FromLink(l);
        if (m_textMode) {
            CQVEventText t;
            t.Add("Peer", p->name);
            t.AddUInt("Total", p->total);
            t.AddUInt("Drop", p->drop);
            m_proc->ObjExtRequest(e->object, QV_VEV_STAT, t.Str(), 0, 0, 0, 1);
        } else {
            QVVideoTransfer rec{};
            memcpy(rec.peer, p->name, sizeof(rec.peer));
            rec.local = p->total;
            rec.remote = p->drop;
            m_proc->ObjExtRequest(e->object, QV_VEV_STAT, &rec, sizeof(rec), 0, 0, 0);
        }
    }
}
