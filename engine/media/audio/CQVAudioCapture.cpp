/*
 * Turns finished microphone buffers into coded frames. BufInFinish takes raw samples through echo
 * cancelling, volume and speech detection, then codes them for each code in use; BufInCoded takes
 * buffers that arrive already coded. Both number the frame from m->seq, put it in the code's
 * cache, announce it to the instances and offer it to the recorder. The event carries only the
 * sequence number, with which Read fetches the frame from the cache.
 */
#include "CQVAudioCapture.h"

#include <cstring>

#include "CQVLog.h"
#include "QVExtAudioCtl.h"
#include "qvExtAudioBuf.h"

namespace {

// Silent frames coded before the coder of PCM or A-law gives empty ones.
constexpr uint32_t kSilentCoded = 6;
constexpr uint32_t kAac = 2;

} // namespace

bool CQVAudioCapture::Cancel(CQVAudioSlots::Mic& m, QVSysBuf* buf, uint32_t hint, uint32_t* late)
{
    // A frame's time is when its capture ended (the buffer's last sample
    // came): the echo canceller hands back the frame before, which ended a
    // frame earlier.
    CQVAutoLock slot(m.lock);
    QVSysBuf* render = m.aec.RenderTake(buf);
    if (m.aec.Process(buf, render, hint))
        *late += QV_AUDIO_FRAME_MS;
    // While the canceller is holding, BufInFinish drops the buffer before it takes a sequence
    // number, so no gap appears in the numbering.
    return !m.aec.IsHolding();
}

void CQVAudioCapture::BufInFinish(uint32_t micId, uint32_t tag, uint32_t hint)
{
    IQVSys* sys = m_env.sys;
    CQVAudioSlots::Mic* m = m_slots.MicOf(micId);
    if (!m || !m->device) {
        sys->BufFreeTag(tag, 0);
        return;
    }
    QVSysBuf* buf = sys->BufFind(tag);
    if (!buf)
        return;
    sys->AudioInputDelBuf(m->device, buf);
    // The test keeps the counter from going below zero.
    if (m->queued)
        --m->queued;
    // The steps below work on exactly one frame: a shorter buffer is dropped and a longer one is
    // cut to that size.
    if (buf->length < QV_AUDIO_FRAME_BYTES) {
        qvLog(1, "CQVExtAudio::BufInFinish: data size too short, uDataSize=%u", buf->length);
        sys->BufFree(buf, 0);
        return;
    }
    buf->length = QV_AUDIO_FRAME_BYTES;
    uint32_t late = 0;
    if (m_slots.settings.aecOn && !Cancel(*m, buf, hint, &late)) {
        sys->BufFree(buf, 0);
        return;
    }
    int16_t* samples = qvAbSamples(buf);
    // At volume 50 a sample of 1001 becomes 500, as the cast cuts towards zero. At 100 or more the
    // samples stay as they are.
    if (m->volume < 100) {
        float gain = static_cast<float>(m->volume) / 100.0f;
        for (uint32_t i = 0; i < QV_AUDIO_FRAME_BYTES / 2; ++i)
            samples[i] = static_cast<int16_t>(static_cast<float>(samples[i]) * gain);
    }
    // Measured after the volume step, so a low volume also lowers the reported level.
    uint32_t level = 0;
    uint32_t state = m->detect.Frame(samples, QV_AUDIO_FRAME_BYTES, &level);
    // Advances once per frame, whether or not a code is in use, so the same number means the same
    // moment in each code's cache.
    ++m->seq;
    m_conversation.Input(m->number, m->openedNo, buf, m->seq);
    for (uint32_t code = 0; code < CQVAudioEnv::kCodes; ++code) {
        QVSysBuf* frame = nullptr;
        {
            // The slot lock covers the coding alone and is released before the cache, the events
            // and the recorder are reached.
            CQVAutoLock slot(m->lock);
            frame = BufInEncode(*m, code, buf, state);
        }
        if (!frame)
            continue;
        qvAbSeq(frame) = m->seq;
        qvAbTime(frame) = qvAbTime(buf) - late;
        // Only a cached frame is announced, since a reader could not fetch it otherwise. The
        // recorder is handed the frame itself and so gets it either way.
        if (m->cache[code].Push(sys, frame))
            DataEvents(micId, code, frame);
        m_recorder.Forward(*m, micId, code, frame);
        sys->BufFree(frame, 0);
    }
    sys->BufFree(buf, 0);
    // Silent frames leave the level meters alone; the end state passes, so that CaptureLevels can
    // set them to zero.
    if (state != QV_AUDIO_STATE_SILENT)
        CaptureLevels(micId, state, level);
}

QVSysBuf* CQVAudioCapture::BufInEncode(CQVAudioSlots::Mic& m, uint32_t code, const QVSysBuf* frame,
                                       uint32_t state)
{
    CQVAudioSlots::Coder& c = m.coders[code];
    // Codes without a user cost nothing. The caller holds m.lock during this call.
    if (!c.ref)
        return nullptr;
    QVSysBuf* out = m_env.sys->BufAlloc(QV_AUDIO_FRAME_BYTES);
    if (!out)
        return nullptr;
    const bool silent = state == QV_AUDIO_STATE_SILENT;
    // The first six silent frames in a row still run through the coder, though their output is
    // discarded; from the seventh on the coder is not called. AAC is exempt and codes silence like
    // any other frame.
    if (code != kAac && silent && c.silentRun >= kSilentCoded) {
        out->length = 0;
        qvAbFlag(out) = QV_AUDIO_STATE_SILENT;
        return out;
    }
    // Goes in as the room in the output buffer and comes back as the coded length.
    uint32_t size = out->capacity;
    ++m_encodeCalls[code];
    if (!m_env.codes[code]->Encode(c.encoder, frame->data, frame->length, out->data, &size)) {
        // A failed AAC call is not logged; the frame is just left out for this code, and its cache
        // skips that number.
        if (code != kAac)
            qvLog(1, "CQVExtAudio::BufInEncode, Encode failed, uCode=%u", code);
        m_env.sys->BufFree(out, 0);
        return nullptr;
    }
    if (code == kAac) {
        out->length = size;
        qvAbFlag(out) = QV_AUDIO_STATE_TALK;
    } else if (silent) {
        ++c.silentRun;
        out->length = 0;
        qvAbFlag(out) = QV_AUDIO_STATE_SILENT;
    } else {
        // Speech ends the run, so the next pause sends six frames through the coder again.
        c.silentRun = 0;
        out->length = size;
        qvAbFlag(out) = state;
    }
    return out;
}

void CQVAudioCapture::DataEvents(uint32_t micId, uint32_t code, const QVSysBuf* frame)
{
    auto* f = const_cast<QVSysBuf*>(frame);
    // Silent frames are announced only to instances that asked for them; the others see a jump in
    // the sequence numbers.
    m_instances.ForEach([&](QVAudioInstance& in) {
        if (in.Captures() && in.micId == micId && in.code == code &&
            (qvAbFlag(f) != QV_AUDIO_STATE_SILENT || (in.flag & QV_AUDIO_FLAG_SILENT)))
            m_env.Post(in.hExt, QV_EXT_EV_Data, qvAbSeq(f));
    });
}

void CQVAudioCapture::CaptureLevels(uint32_t micId, uint32_t state, uint32_t level)
{
    uint32_t now = m_env.Now();
    m_instances.ForEach([&](QVAudioInstance& in) {
        if (!in.Captures() || in.RecordOnly() || in.micId != micId)
            return;
        if (state == QV_AUDIO_STATE_END) {
            // The capture level is the low half of levels and the high half is preserved:
            // 0x00200010 becomes 0x00200000. This zero is posted at once, without waiting for
            // kLevelMs.
            in.levels &= 0xFFFF0000u;
            m_env.Post(in.hExt, QV_EXT_EV_Status1, in.levels);
        } else {
            // Stored for each frame even when no event is due, so the next event carries the
            // latest level.
            in.levels = (in.levels & 0xFFFF0000u) | level;
            if (now - in.lastLevel >= QVAudioInstance::kLevelMs) {
                in.lastLevel = now;
                m_env.Post(in.hExt, QV_EXT_EV_Status1, in.levels);
            }
        }
    });
}

void CQVAudioCapture::BufInCoded(uint32_t micId, uint32_t tag, uint32_t code)
{
    IQVSys* sys = m_env.sys;
    CQVAudioSlots::Mic* m = m_slots.MicOf(micId);
    // An unknown microphone, a closed device or a code outside 1 to 2 all lead to the free by tag
    // below. The code test also keeps the cache index in range.
    QVSysBuf* buf = (m && m->device && code >= 1 && code <= kAac) ? sys->BufFind(tag) : nullptr;
    if (!buf) {
        sys->BufFreeTag(tag, 0);
        return;
    }
    sys->AudioInputDelBuf(m->device, buf);
    if (m->queued)
        --m->queued;
    ++m->seq;
    qvAbSeq(buf) = m->seq;
    // These frames bypass the speech detector: the first is marked as the start and later ones as
    // talk, so DataEvents does not filter them as silent.
    qvAbFlag(buf) = m->seq == 1 ? QV_AUDIO_STATE_START : QV_AUDIO_STATE_TALK;
    bool cached = m->cache[code].Push(sys, buf);
    m_slots.BufInRecordAddBuf(micId);
    if (cached)
        DataEvents(micId, code, buf);
    m_recorder.Forward(*m, micId, code, buf);
    sys->BufFree(buf, 0);
}

// Returns 2 with rec filled, 1 when there is nothing to hand out, and 0 when the microphone number
// names no slot.
int CQVAudioCapture::Read(const QVAudioInstance& in, QVExtAudioFrame* rec, uint32_t seq)
{
    // An instance without a code has no cache to read from.
    if (!in.HasCode())
        return 1;
    // The upper half of the number is the slot, so 0x00030007 reads from slot 3.
    uint32_t index = in.micId >> 16;
    if (index >= CQVAudioSlots::kSlots)
        return 0;
    if (!m_slots.MicAt(index).cache[in.code].Read(seq, rec)) {
        qvLog(1, "CQVExtAudio::BufInCachePop, Wait. uSeqNo=%u", seq);
        return 1;
    }
    rec->codec = static_cast<uint8_t>(in.code);
    rec->mode = static_cast<uint8_t>(in.mode);
    rec->marker = 1;
    return 2;
}
