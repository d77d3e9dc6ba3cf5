// The capture side of the audio module: captured frames through the
// echo-cancel unit, gain, detector and encoders into the caches, data and
// level events, and OnRead.
#include <cstring>

#include "CQVExtAudio.h"
#include "CQVLog.h"
#include "IQVExtProc.h"
#include "qvExtAudioBuf.h"

namespace {

CQVExtAudio::Instance* InstanceAt(QVListLink* link)
{
    // The list links point at the link itself, so this cast holds only while the link is the first
    // member of Instance.
    return reinterpret_cast<CQVExtAudio::Instance*>(link);
}

} // namespace

// Takes one raw buffer the device finished, named by its tag, through echo cancelling, gain,
// detector and the three codes. From the lookup on, buf belongs to this function and each way out
// frees it; `hint` is the echo delay hint handed to the canceller.
void CQVExtAudio::BufInFinish(uint32_t micId, uint32_t tag, uint32_t hint)
{
    Mic* m = MicOf(micId);
    if (!m || !m->device) {
        // With no open device there is no device queue to detach from, so the buffer is freed by
        // tag alone.
        m_sys->BufFreeTag(tag, 0);
        return;
    }
    QVSysBuf* buf = m_sys->BufFind(tag);
    if (!buf)
        return;
    m_sys->AudioInputDelBuf(m->device, buf);
    // The guard keeps the unsigned count from wrapping below zero.
    if (m->queued)
        --m->queued;
    if (buf->length < kFrameBytes) {
        qvLog(1, "CQVExtAudio::BufInFinish: data size too short, uDataSize=%u", buf->length);
        m_sys->BufFree(buf, 0);
        return;
    }
    buf->length = kFrameBytes;
    // A frame's time is when its capture ended (the buffer's last sample
    // came): the echo canceller hands back the frame before, which ended a
    // frame earlier.
    uint32_t late = 0;
    if (m_aecOn) {
        QVSysBuf* render = nullptr;
        {
            // The slot lock covers only the hand-over from the render list, which the play side
            // fills; the longer processing runs outside it.
            CQVAutoLock slot(m->lock);
            render = m->aec.RenderTake(buf);
        }
        if (m->aec.Process(buf, render, hint))
            late += kFrameMs;
        // A held frame leaves before the detector and before `seq` advances, so a hold makes no
        // gap in the sequence numbers.
        if (m->aec.IsHolding()) {
            m_sys->BufFree(buf, 0);
            return;
        }
    }
    int16_t* samples = qvAbSamples(buf);
    // Scales towards zero only, so a sample cannot overflow: at volume 50 a sample of -1001
    // becomes -500, as the cast drops the fraction.
    if (m->volume < 100) {
        float gain = static_cast<float>(m->volume) / 100.0f;
        for (uint32_t i = 0; i < kFrameBytes / 2; ++i)
            samples[i] = static_cast<int16_t>(static_cast<float>(samples[i]) * gain);
    }
    uint32_t level = 0;
    uint32_t state = m->detect.Frame(samples, kFrameBytes, &level);
    // One number serves all three codes, so a code whose encoding fails simply lacks that number
    // in its cache.
    ++m->seq;
    ConvInput(*m, buf, m->seq);
    for (uint32_t code = 0; code < 3; ++code) {
        QVSysBuf* frame = nullptr;
        {
            CQVAutoLock slot(m->lock);
            frame = BufInEncode(*m, code, buf, state);
        }
        if (!frame)
            continue;
        qvAbSeq(frame) = m->seq;
        qvAbTime(frame) = qvAbTime(buf) - late;
        // The event goes out only once the frame is in the cache, where OnRead looks for it.
        // Recording gets the frame even when caching failed. The cache keeps its own copy, so
        // `frame` is still freed here.
        if (BufInCachePush(*m, code, frame))
            DataEvents(micId, code, frame);
        RecordForward(*m, micId, code, frame);
        m_sys->BufFree(frame, 0);
    }
    m_sys->BufFree(buf, 0);
    if (state)
        CaptureLevels(micId, state, level);
}

// Returns a new buffer the caller must free, or null when the code has no encoder in use, the pool
// gives no buffer or encoding fails. Silence (state 0) gives codes 0 and 1 an empty frame with
// flag 0, while code 2 is encoded whatever the state.
QVSysBuf* CQVExtAudio::BufInEncode(Mic& m, uint32_t code, const QVSysBuf* frame, uint32_t state)
{
    Cache& c = m.cache[code];
    if (!c.encRef)
        return nullptr;
    QVSysBuf* out = m_sys->BufAlloc(kFrameBytes);
    if (!out)
        return nullptr;
    // The first six silent frames still go through the encoder, though their output is discarded;
    // from the seventh on the call is skipped. The run then stays at 6 until a frame with a
    // non-zero state resets it.
    if (code < 2 && state == 0 && c.silentRun >= 6) {
        out->length = 0;
        qvAbFlag(out) = 0;
        return out;
    }
    // Goes in as the room in `out` and comes back as the encoded length.
    uint32_t size = out->capacity;
    ++m_encodeCalls[code];
    if (!m_codes[code]->Encode(c.encoder, frame->data, frame->length, out->data, &size)) {
        if (code < 2)
            qvLog(1, "CQVExtAudio::BufInEncode, Encode failed, uCode=%u", code);
        m_sys->BufFree(out, 0);
        return nullptr;
    }
    if (code == 2) {
        out->length = size;
        qvAbFlag(out) = 2;
    } else if (state == 0) {
        ++c.silentRun;
        out->length = 0;
        qvAbFlag(out) = 0;
    } else {
        c.silentRun = 0;
        out->length = size;
        qvAbFlag(out) = state;
    }
    return out;
}

// Keeps a copy of the latest kCacheFrames frames of one code, oldest first. It fails only when the
// pool gives no buffer. The lock is held from choosing the record to appending it, so OnRead never
// meets a half-written one.
bool CQVExtAudio::BufInCachePush(Mic& m, uint32_t code, const QVSysBuf* frame)
{
    Cache& c = m.cache[code];
    CQVAutoLock guard(c.lock);
    QVSysBuf* copy = nullptr;
    if (c.count < kCacheFrames) {
        copy = m_sys->BufAlloc(kFrameBytes);
        if (!copy)
            return false;
        ++c.count;
    } else {
        // A full cache reuses its oldest record, so the count stays as it is and nothing is
        // allocated.
        copy = qvAbOf(qvListPopFront(&c.frames));
    }
    memcpy(copy->data, frame->data, frame->length);
    copy->length = frame->length;
    qvAbSeq(copy) = qvAbSeq(const_cast<QVSysBuf*>(frame));
    qvAbFlag(copy) = qvAbFlag(const_cast<QVSysBuf*>(frame));
    qvAbTime(copy) = qvAbTime(const_cast<QVSysBuf*>(frame));
    qvListAppend(&c.frames, &copy->link);
    return true;
}

void CQVExtAudio::DataEvents(uint32_t micId, uint32_t code, const QVSysBuf* frame)
{
    auto* f = const_cast<QVSysBuf*>(frame);
    for (QVListLink* l = m_instances.head; l; l = l->next) {
        Instance* in = InstanceAt(l);
        // A silent frame (flag 0) is announced only to instances with flag bit 0x02. The event
        // carries the sequence number, which is what OnRead matches.
        if ((in->direct & 0x01) && in->micId == micId && in->code == code &&
            (qvAbFlag(f) != 0 || (in->flag & 0x02)))
            Post(in, QV_EXT_EV_Data, qvAbSeq(f));
    }
}

void CQVExtAudio::CaptureLevels(uint32_t micId, uint32_t state, uint32_t level)
{
    uint32_t now = Now();
    for (QVListLink* l = m_instances.head; l; l = l->next) {
        Instance* in = InstanceAt(l);
        if (!(in->direct & 0x01) || (in->direct & 0x10) || in->micId != micId)
            continue;
        // State 4 clears the capture half and is posted at once, whatever the interval, so a
        // listener is not left with a stale level.
        if (state == 4) {
            in->levels &= 0xFFFF0000u;
            Post(in, QV_EXT_EV_Status1, in->levels);
        } else {
            // The low 16 bits hold the capture level and the high half is kept: 0x00120034 with
            // level 0x50 becomes 0x00120050. The level must fit in 16 bits or it would spill into
            // the other half.
            in->levels = (in->levels & 0xFFFF0000u) | level;
            // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFFB to 5 is 10
            // ms.
            if (now - in->lastLevel >= kLevelMs) {
                in->lastLevel = now;
                Post(in, QV_EXT_EV_Status1, in->levels);
            }
        }
    }
}

// Takes a buffer the device delivered already encoded as code 1 or 2, so canceller, gain, detector
// and encoder are all bypassed and it goes straight to the cache and recording.
void CQVExtAudio::BufInCoded(uint32_t micId, uint32_t tag, uint32_t code)
{
    Mic* m = MicOf(micId);
    QVSysBuf* buf = (m && m->device && code >= 1 && code <= 2) ? m_sys->BufFind(tag) : nullptr;
    if (!buf) {
        m_sys->BufFreeTag(tag, 0);
        return;
    }
    m_sys->AudioInputDelBuf(m->device, buf);
    if (m->queued)
        --m->queued;
    ++m->seq;
    qvAbSeq(buf) = m->seq;
    // Both values are non-zero, so DataEvents announces these frames to instances without flag bit
    // 0x02 too.
    qvAbFlag(buf) = m->seq == 1 ? 1 : 2;
    bool cached = BufInCachePush(*m, code, buf);
    BufInRecordAddBuf(micId);
    if (cached)
        DataEvents(micId, code, buf);
    RecordForward(*m, micId, code, buf);
    m_sys->BufFree(buf, 0);
}

// Returns 0 for a refused request, 1 when there is no such frame to read and 2 when one was
// copied. Reading leaves the frame in the cache, so several instances can read the same one.
int CQVExtAudio::OnRead(void* instance, uint32_t, void* data, uint32_t* size, uint32_t offset)
{
    if (!instance || !data || !size || *size != sizeof(QVExtAudioFrame))
        return 0;
    CQVAutoLock guard(m_lock);
    auto* in = static_cast<Instance*>(instance);
    auto* rec = static_cast<QVExtAudioFrame*>(data);
    // `size` is the caller's room on the way in and the frame's length on the way out, so it must
    // be set again before each read.
    if (rec->size < kFrameBytes || !rec->data)
        return 0;
    // An instance without a code has no cache to read from.
    if (in->code >= kNoCode)
        return 1;
    // The high 16 bits of the id are the slot index: 0x00020001 is slot 2.
    uint32_t index = in->micId >> 16;
    if (index >= kSlots)
        return 0;
    Cache& c = m_mics[index].cache[in->code];
    CQVAutoLock cache(c.lock);
    // Only an exact number matches; a frame already pushed out of the cache gets the same answer
    // as one not yet captured.
    for (QVListLink* l = c.frames.head; l; l = l->next) {
        QVSysBuf* f = qvAbOf(l);
        if (qvAbSeq(f) != offset)
            continue;
        if (f->length)
            memcpy(rec->data, f->data, f->length);
        rec->flag = static_cast<uint8_t>(qvAbFlag(f));
        rec->codec = static_cast<uint8_t>(in->code);
        rec->mode = static_cast<uint8_t>(in->mode);
        rec->marker = 1;
        rec->time = qvAbTime(f);
        rec->size = f->length;
        return 2;
    }
    qvLog(1, "CQVExtAudio::BufInCachePop, Wait. uSeqNo=%u", offset);
    return 1;
}
