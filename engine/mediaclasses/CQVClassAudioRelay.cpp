// The Audio class's frame relay: captured frames read from a peer's
// instance and sent as message 0 or 6 by the peer's ability, received
// frames written at once or through the play-out delay queue on the common
// clock, the ability message, level reports, and the end of a recording.
#include <cstdio>
#include <cstring>
#include <new>

#include "CQVClassAudio.h"
#include "qvDebug.h"
#include "qvMediaClassUtil.h"

using qvmc::ReadBE;
using qvmc::WriteBE;

// ---- sending ----

void CQVClassAudio::SendFrame(Entry* e, uint32_t ext, uint32_t seq)
{
    QVExtAudioFrame desc{};
    desc.size = kFrameCap;
    desc.data = m_buf + kFrameAt;
    uint32_t descSize = sizeof(desc);
    const int r = m_proc->ExtRead(ext, 0, &desc, &descSize, seq);
    if (r == 0 || r == 1 || desc.size > kFrameCap)
        return;
    if (e->state != kOpen || (e->flag & QV_AUDF_PAUSESEND))
        return;
    Peer* p = PeerByExt(e, ext);
    if (!p || !p->actSelf)
        return;
    const uint32_t deliver = (e->flag & QV_AUDF_RELIABLE) ? 0 : 4;
    if (p->ability == 2) {
        uint8_t* h = m_buf + kFrameAt - kExHeader;
        h[0] = desc.flag;
        h[1] = desc.codec;
        h[2] = desc.mode;
        h[3] = desc.marker;
        WriteBE(h + 4, seq);
        WriteBE(h + 8, desc.time);
        WriteBE(h + 12, 0);
        WriteBE(h + 16, 0);
        const int s = m_proc->MCastSend(e->stream6, 0, h, kExHeader + desc.size, p->peer, deliver);
        if (s != 0)
            qvDebugOut(
                "CQVClassAudio::OnExtend, Send audioEx failed, uPrivID=%u, uPeer=%u, uRet=%u",
                IndexOf(e), p->peer, static_cast<uint32_t>(s));
        return;
    }
    uint8_t* h = m_buf + kFrameAt - 4;
    WriteBE(h, seq);
    const int s = m_proc->MCastSend(e->stream0, desc.flag, h, 4 + desc.size, p->peer, deliver);
    if (s != 0)
        qvDebugOut("CQVClassAudio::OnExtend, Send audio failed, uPrivID=%u, uPeer=%u, uRet=%u",
                   IndexOf(e), p->peer, static_cast<uint32_t>(s));
}

int CQVClassAudio::SendAbility(Entry* e, uint32_t peer)
{
    const uint32_t mcast =
        m_proc->MCastAlloc(e->object, QV_AMSG_ABILITY, 1, nullptr, 0, 0, kCtlTimeout, 0);
    if (!mcast)
        return QV_ERR_REFUSED;
    const uint8_t payload[4] = {1, 0, 0, 0};
    if (peer) {
        m_proc->MCastSend(mcast, 0, payload, 4, peer, 0);
    } else {
        for (QVListLink* l = e->peers.head; l; l = l->next)
            if (FromLink(l)->peer)
                m_proc->MCastSend(mcast, 0, payload, 4, FromLink(l)->peer, 0);
    }
    m_proc->MCastFree(mcast);
    return QV_OK;
}

// ---- receiving ----

// Message 0: u32 sequence number, then the frame. Shorter than its header:
// dropped before a size is computed from it.
void CQVClassAudio::RecvAudio(Entry* e, uint32_t secondId, uint32_t len, uint32_t peer)
{
    if (len < 4 || e->state != kOpen || (e->flag & QV_AUDF_PAUSEPLAY))
        return;
    Peer* p = PeerByHandle(e, peer);
    if (!p || !p->actPeer)
        return;
    if (p->ability == 0)
        SendAbility(e, peer);
    QVExtAudioFrame desc{};
    desc.flag = static_cast<uint8_t>(secondId & 0xFF);
    desc.codec = static_cast<uint8_t>(e->code);
    desc.mode = 0;
    desc.marker = 1;
    desc.time = m_proc->GetTickTime();
    desc.size = len - 4;
    desc.data = m_buf + 4;
    uint32_t descSize = sizeof(desc);
    m_proc->ExtWrite(p->ext, 0, &desc, &descSize, ReadBE(m_buf));
}

// Message 6: the 20-byte header, then at most the 1280 bytes a queued frame
// holds; anything else is dropped before a size is computed from it.
void CQVClassAudio::RecvAudioEx(Entry* e, uint32_t len, uint32_t peer)
{
    if (len < kExHeader || len - kExHeader > kQueueData)
        return;
    if (e->state != kOpen || (e->flag & QV_AUDF_PAUSEPLAY))
        return;
    Peer* p = PeerByHandle(e, peer);
    if (!p)
        return;
    p->ability = 2;
    if (!p->actPeer)
        return;
    const uint8_t* h = m_buf;
    if (e->delay == 0) {
        QVExtAudioFrame desc{};
        desc.flag = h[0];
        desc.codec = h[1];
        desc.mode = h[2];
        desc.marker = h[3];
        desc.time = m_proc->GetPeerValue(peer, ReadBE(h + 8));
        desc.size = len - kExHeader;
        desc.data = m_buf + kExHeader;
        uint32_t descSize = sizeof(desc);
        m_proc->ExtWrite(p->ext, 0, &desc, &descSize, ReadBE(h + 4));
        return;
    }
    // Only an instance's ticks empty the queue: without one, nothing is
    // kept (a peer's stream would otherwise pile up without bound).
    if (!p->ext)
        return;
    PeerCtlQuePut(e, p, h, m_buf + kExHeader, len - kExHeader);
    if (m_call.Now() - p->syncTime >= CQVCallSession::kResyncSeconds) {
        m_proc->PeerSyncTime(peer);
        p->syncTime = m_call.Now();
    }
}

void CQVClassAudio::RecvAbility(Entry* e, uint32_t len, uint32_t peer)
{
    if (len < 4 || e->state == kIdle)
        return;
    if (Peer* p = PeerByHandle(e, peer))
        p->ability = (m_buf[0] & 1) ? 2 : 1;
}

// ---- play-out delay queue ----

void CQVClassAudio::PeerCtlQuePut(Entry* e, Peer* p, const uint8_t* header, const uint8_t* data,
                                  uint32_t size)
{
    Frame* f = nullptr;
    if (QVListLink* l = qvListPopFront(&e->frames))
        f = reinterpret_cast<Frame*>(reinterpret_cast<char*>(l) - offsetof(Frame, link));
    else
        f = new (std::nothrow) Frame();
    if (!f)
        return;
    f->flag = header[0];
    f->codec = header[1];
    f->mode = header[2];
    f->marker = header[3];
    f->seq = ReadBE(header + 4);
    f->time = m_proc->GetPeerValue(p->peer, ReadBE(header + 8));
    f->size = size;
    memcpy(f->data, data, size);
    qvListAppend(&p->queue, &f->link);
}

// Writes the queued frames that are old enough (the age as a wrapping
// 32-bit difference, so the tick's wrap does not stall the queue).
void CQVClassAudio::PeerCtlQuePlay(Entry* e, Peer* p)
{
    const uint32_t now = m_proc->GetTickTime();
    while (QVListLink* l = p->queue.head) {
        auto* f = reinterpret_cast<Frame*>(reinterpret_cast<char*>(l) - offsetof(Frame, link));
        if (e->delay && !qvmc::FrameDue(now, f->time, e->delay))
            break;
        qvListRemove(&p->queue, l);
        QVExtAudioFrame desc{};
        desc.flag = static_cast<uint8_t>(f->flag);
        desc.codec = static_cast<uint8_t>(f->codec);
        desc.mode = static_cast<uint8_t>(f->mode);
        desc.marker = static_cast<uint8_t>(f->marker);
        desc.time = f->time;
        desc.size = f->size;
        desc.data = f->data;
        uint32_t descSize = sizeof(desc);
        m_proc->ExtWrite(p->ext, 0, &desc, &descSize, f->seq);
        qvListAppend(&e->frames, l);
    }
}

// ---- levels ----

void CQVClassAudio::PeerLevels(Entry* e, uint32_t ext, uint32_t param)
{
    if (e->state != kOpen || !(e->flag & QV_AUDF_LEVEL))
        return;
    Peer* p = PeerByExt(e, ext);
    if (!p)
        return;
    bool taken = false;
    if (p->actSelf) {
        p->volMic = param & 0xFFFF;
        taken = true;
    }
    if (p->actPeer) {
        p->volSpk = param >> 16;
        taken = true;
    }
    if (taken)
        PeerCtlDispAdd(e, p, kPendLevel);
}

void CQVClassAudio::PeerCtlLevelReset(Entry* e, Peer* p)
{
    bool changed = false;
    if (!p->actSelf && p->volMic) {
        p->volMic = 0;
        changed = true;
    }
    if (!p->actPeer && p->volSpk) {
        p->volSpk = 0;
        changed = true;
    }
    if (changed && (e->flag & QV_AUDF_LEVEL))
        PeerCtlDispAdd(e, p, kPendLevel);
}

void CQVClassAudio::PostLevel(Entry* e, Peer* p)
{
    if (m_textMode) {
        char text[64];
        snprintf(text, sizeof(text), "(VolMic){%u}(VolSpk){%u}", p->volMic, p->volSpk);
        m_proc->ObjExtRequest(e->object, QV_AEV_LEVEL, text, 0, 0, p->peer, 1);
        return;
    }
    QVAudioLevel ev{p->volMic, p->volSpk};
    m_proc->ObjExtRequest(e->object, QV_AEV_LEVEL, &ev, sizeof(ev), 0, p->peer, 0);
}
