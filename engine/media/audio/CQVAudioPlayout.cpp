#include "CQVAudioPlayout.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "CQVLog.h"
#include "QVExtAudioCtl.h"
#include "qvExtAudioBuf.h"

namespace {

constexpr uint32_t kAacStepMs = 25;
// An AAC packet gives two or three frames; a decoder that keeps giving is
// stopped here.
constexpr uint32_t kAacFramesMax = 8;

constexpr uint32_t kFrameBytes = QV_AUDIO_FRAME_BYTES;
constexpr uint32_t kFrameMs = QV_AUDIO_FRAME_MS;
constexpr uint32_t kAac = 2;

QVAudioInstance* FromPlayLink(QVListLink* link)
{
    return reinterpret_cast<QVAudioInstance*>(reinterpret_cast<uint8_t*>(link) -
                                              offsetof(QVAudioInstance, playLink));
}

} // namespace

void CQVAudioPlayout::BufOutPut(QVAudioInstance* in, uint32_t writeFlag, const QVExtAudioFrame* rec,
                                uint32_t sequence)
{
    if (!in->Plays() || !in->HasCode())
        return;
    m_recorder.Received(in, rec, sequence);
    if (in->path == QVAudioInstance::kPathDirect || (in->code == kAac && !in->decoder)) {
        m_direct.Put(in->spkId, in->micId, in->code, rec->flag, rec, sequence);
        return;
    }
    uint32_t now = m_env.Now();
    if (in->code == kAac) {
        DecodeAac(in, writeFlag, rec, now);
        return;
    }
    QVSysBuf* buf = m_env.sys->BufAlloc(kFrameBytes);
    if (!buf)
        return;
    uint32_t size = std::min(buf->capacity, kFrameBytes);
    if (!m_env.codes[in->code]->Decode(in->decoder, rec->data, rec->size, buf->data, &size)) {
        qvLog(1, "CQVExtAudio::BufOutPut, Decode failed, uCode=%u", in->code);
        m_env.sys->BufFree(buf, 0);
        return;
    }
    buf->length = size;
    qvAbSeq(buf) = sequence;
    qvAbFlag(buf) = rec->flag;
    qvAbTime(buf) = now;
    BufOutQueue(in, writeFlag, rec->flag, now, buf);
}

// An AAC packet gives several frames, each queued a step later with a
// sequence number of the instance's own and its state from the instance's
// detector.
void CQVAudioPlayout::DecodeAac(QVAudioInstance* in, uint32_t writeFlag, const QVExtAudioFrame* rec,
                                uint32_t now)
{
    for (uint32_t k = 0; k < kAacFramesMax; ++k) {
        QVSysBuf* buf = m_env.sys->BufAlloc(kFrameBytes);
        if (!buf)
            return;
        uint32_t size = std::min(buf->capacity, kFrameBytes);
        if (!m_env.codes[kAac]->Decode(in->decoder, rec->data, rec->size, buf->data, &size)) {
            m_env.sys->BufFree(buf, 0);
            return;
        }
        buf->length = size;
        qvAbSeq(buf) = ++in->localSeq;
        qvAbFlag(buf) = rec->flag;
        qvAbTime(buf) = now + k * kAacStepMs;
        BufOutQueue(in, writeFlag | QV_AUDIO_WRITE_DETECT, rec->flag, now + k * kAacStepMs, buf);
    }
}

int CQVAudioPlayout::BufOutQueue(QVAudioInstance* in, uint32_t writeFlag, uint32_t recordFlag,
                                 uint32_t time, QVSysBuf* frame)
{
    int16_t* s = qvAbSamples(frame);
    uint32_t n = frame->length / 2;
    if (in->volume < 100) {
        float gain = static_cast<float>(in->volume) / 100.0f;
        for (uint32_t i = 0; i < n; ++i)
            s[i] = static_cast<int16_t>(static_cast<float>(s[i]) * gain);
    }
    uint32_t level = 0;
    uint32_t state = recordFlag;
    if (writeFlag & QV_AUDIO_WRITE_DETECT) {
        state = in->detect.Frame(s, frame->length, &level);
        qvAbFlag(frame) = state;
    } else {
        level = CQVExtAudioDetect::Level(s, frame->length, nullptr);
    }
    // A file's sound (write flag 0x08) plays whole, in its time: its
    // silences are played and no frame ends a talk spurt, so that a short
    // sound between silences is not dropped as a spurt of speech too short
    // to play. Only a silent frame that comes while the queue holds more
    // than it starts with (a stalled device let it grow) is left out, so
    // that the sound comes back to its time (the lead) in the next silence.
    if (writeFlag & QV_AUDIO_WRITE_WHOLE) {
        const bool silent = state == 0;
        state = silent && in->Playing() && in->queued > in->cacheLimit ? QV_AUDIO_STATE_SILENT
                                                                       : QV_AUDIO_STATE_TALK;
        qvAbFlag(frame) = state;
    }
    if (state)
        QueStaPut(in, frame, time);
    else
        m_env.sys->BufFree(frame, 0);
    int start = QueStaCache(in, false);
    PlayLevels(in, state, level, time);
    if (start == 2) {
        in->droppedTotal += in->queued;
        QueStaFree(in, true);
        return 0;
    }
    return 1;
}

void CQVAudioPlayout::PlayLevels(QVAudioInstance* in, uint32_t state, uint32_t level, uint32_t time)
{
    if (state == QV_AUDIO_STATE_END) {
        in->levels &= 0xFFFFu;
        m_env.Post(in->hExt, QV_EXT_EV_Status1, in->levels);
        return;
    }
    in->levels = (in->levels & 0xFFFFu) | (level << 16);
    if (time - in->lastLevel >= QVAudioInstance::kLevelMs) {
        in->lastLevel = time;
        m_env.Post(in->hExt, QV_EXT_EV_Status1, in->levels);
    }
}

void CQVAudioPlayout::QueStaPut(QVAudioInstance* in, QVSysBuf* frame, uint32_t time)
{
    if (!in->Playing() && in->queued && time - in->lastPut > kOverdueMs) {
        m_env.FreeList(in->queue);
        in->droppedTotal += in->queued;
        in->queued = 0;
        qvLog(1, "CQVAudioPlayout::QueStaPut, Drop the overdue queue data. uSeqNo=%u",
              qvAbSeq(frame));
    }
    // While playing the queue is bounded too: a sender whose clock runs
    // fast (or a hostile one) must not grow latency and memory without end.
    while (in->Playing() && in->queued >= 2 * in->cacheLimit + 10) {
        QVSysBuf* old = qvAbOf(qvListPopFront(&in->queue));
        if (!old)
            break;
        qvLog(1, "CQVAudioPlayout::QueStaPlay: Delay. uSeqNo=%u", qvAbSeq(old));
        ++in->lateTotal;
        --in->queued;
        m_env.sys->BufFree(old, 0);
    }
    qvListAppend(&in->queue, &frame->link);
    ++in->queued;
    in->lastPut = time;
}

int CQVAudioPlayout::QueStaCache(QVAudioInstance* in, bool forced)
{
    if (in->Playing())
        return 1;
    bool end = false;
    if (in->queued < in->cacheLimit && !forced) {
        for (QVListLink* l = in->queue.head; l && !end; l = l->next)
            end = qvAbFlag(qvAbOf(l)) == QV_AUDIO_STATE_END;
        if (!end)
            return 0;
        if (in->queued < QVAudioInstance::kCacheLimit)
            return 2;
    }
    if (in->queue.head)
        in->playSeq = qvAbSeq(qvAbOf(in->queue.head));
    if (CQVAudioSlots::Speaker* s = m_slots.SpeakerOf(in->spkId))
        qvListAppend(&s->playList, &in->playLink);
    m_env.ToWorker(QV_AUDIO_MSG_Fill, 0, in->micId, in->spkId);
    if (end)
        qvLog(1, "CQVAudioPlayout::QueStaCache, Playing start with wave end");
    else if (!forced)
        qvLog(1, "CQVAudioPlayout::QueStaCache, Playing start");
    return 1;
}

QVSysBuf* CQVAudioPlayout::QueStaPlay(QVAudioInstance* in)
{
    for (;;) {
        QVSysBuf* f = qvAbOf(qvListPopFront(&in->queue));
        if (!f) {
            in->queued = 0;
            qvLog(1, "CQVAudioPlayout::QueStaPlay: No buffer, play detach from list");
            QueStaFree(in, false);
            return nullptr;
        }
        uint32_t seq = qvAbSeq(f);
        if (seq > in->playSeq + 1) {
            qvLog(1, "CQVAudioPlayout::QueStaPlay: Lost. uSeqNoPlay=%u, uSeqNo=%u", in->playSeq,
                  seq);
            in->lostTotal += seq - in->playSeq - 1;
            in->playSeq = seq;
        } else if (seq == in->playSeq + 1) {
            ++in->playSeq;
        }
        if (in->queued)
            --in->queued;
        if (seq < in->playSeq) {
            qvLog(1, "CQVAudioPlayout::QueStaPlay: Delay. uSeqNo=%u", seq);
            ++in->lateCount;
            ++in->lateTotal;
            if (in->playSeq - seq > in->lateStep)
                ++in->lateStep;
            m_env.sys->BufFree(f, 0);
            continue;
        }
        if (in->queue.head)
            QueStaGrain(in, f, 100);
        else if (qvAbFlag(f) != QV_AUDIO_STATE_END)
            QueStaGrain(in, f, 0);
        if (in->queued < in->cacheLimit) {
            if (in->queued == 0 || qvAbFlag(f) == QV_AUDIO_STATE_END)
                QueStaFree(in, false);
        } else if (in->queued >= 2 * in->cacheLimit &&
                   in->cacheLimit > QVAudioInstance::kCacheLimit) {
            --in->cacheLimit;
        }
        return f;
    }
}

void CQVAudioPlayout::QueStaFree(QVAudioInstance* in, bool forced)
{
    if (!forced)
        qvLog(1, "CQVAudioPlayout::QueStaFree: uCacheCount=%u, uForceClean=%u", in->queued, 0u);
    if (in->playLink.list)
        qvListRemove(in->playLink.list, &in->playLink);
    in->lastGain = 100;
    if (in->lateCount > 2) {
        in->cacheLimit += in->lateStep;
        in->lateStep = 0;
        in->lateCount = 0;
        qvLog(1, "CQVAudioPlayout::QueStaFree: Cache limit increase. uCacheLimit=%u",
              in->cacheLimit);
    }
    if (forced) {
        m_env.FreeList(in->queue);
        in->queued = 0;
    }
}

void CQVAudioPlayout::QueStaGrain(QVAudioInstance* in, QVSysBuf* frame, uint32_t target)
{
    uint32_t last = in->lastGain;
    if (last >= 100 && target >= 100)
        return;
    qvLog(3, "CQVAudioPlayout::QueStaGrain, uGrainLast=%u, uGrainCur=%u", last, target);
    int16_t* s = qvAbSamples(frame);
    uint32_t n = frame->length / 2;
    if (last == 0 && target == 0) {
        memset(frame->data, 0, frame->length);
    } else if (n) {
        for (uint32_t i = 0; i < n; ++i) {
            float g = (static_cast<float>(last) +
                       static_cast<float>(i) * (static_cast<float>(target) - last) / n) /
                100.0f;
            s[i] = static_cast<int16_t>(static_cast<float>(s[i]) * g);
        }
    }
    in->lastGain = target;
}

int CQVAudioPlayout::BufOutMix(uint32_t spkId)
{
    CQVAudioSlots::Speaker* s = m_slots.SpeakerOf(spkId);
    if (!s || !s->device || s->queued >= kPlayBufs)
        return 0;
    QVSysBuf* out = m_env.sys->BufAlloc(kFrameBytes);
    if (!out)
        return 0;
    QVSysBuf* frames[kMixMax];
    uint32_t count = 0;
    const uint32_t now = m_env.Now();
    for (QVListLink* l = s->playList.head; l && count < kMixMax;) {
        QVListLink* next = l->next;
        QVAudioInstance* in = FromPlayLink(l);
        if (QVSysBuf* f = QueStaPlay(in)) {
            in->mixedAt = now;
            in->mixed = 1;
            frames[count++] = f;
        }
        l = next;
    }
    if (count) {
        int16_t* mix = qvAbSamples(out);
        for (uint32_t i = 0; i < kFrameBytes / 2; ++i) {
            int32_t sum = 0;
            for (uint32_t k = 0; k < count; ++k)
                if (i < frames[k]->length / 2)
                    sum += qvAbSamples(frames[k])[i];
            mix[i] = static_cast<int16_t>(std::clamp(sum, -32767, 32767));
        }
        out->length = kFrameBytes;
        for (uint32_t k = 0; k < count; ++k)
            m_env.sys->BufFree(frames[k], 0);
    } else if (s->continuous) {
        memset(out->data, 0, out->capacity);
        out->length = kFrameBytes;
    } else {
        m_env.sys->BufFree(out, 0);
        return 0;
    }
    m_conversation.Output(s->number, s->openedNo, out);
    if (m_slots.settings.aecOn)
        RenderToMic(*s, out, count > 0);
    qvAbTime(out) = m_env.Now();
    if (!m_env.sys->AudioOutputAddBuf(s->device, out)) {
        RenderDropFromMic(*s);
        m_env.sys->BufFree(out, 0);
        qvLog(1, "waveOutWrite fail");
        return 0;
    }
    ++s->queued;
    return s->queued < kPlayBufs;
}

void CQVAudioPlayout::RenderToMic(CQVAudioSlots::Speaker& spk, const QVSysBuf* mixed, bool farEnd)
{
    CQVAudioSlots::Mic* m = m_slots.FindMicByNumber(spk.pairedMic);
    if (!m || !m->ref)
        return;
    QVSysBuf* copy = m_env.sys->BufAlloc(kFrameBytes);
    if (!copy)
        return;
    auto* played = const_cast<QVSysBuf*>(mixed);
    CQVAutoLock slot(m->lock);
    m->aec.ToneFrame(played->data, played->length, m_env.Now());
    memcpy(copy->data, played->data, kFrameBytes);
    copy->length = kFrameBytes;
    if (!m->aec.RenderPut(copy, farEnd))
        m_env.sys->BufFree(copy, 0);
}

void CQVAudioPlayout::RenderDropFromMic(CQVAudioSlots::Speaker& spk)
{
    CQVAudioSlots::Mic* m = m_slots.FindMicByNumber(spk.pairedMic);
    if (!m || !m->ref)
        return;
    CQVAutoLock slot(m->lock);
    m->aec.RenderDrop();
}

// A buffer's time at the device, from its write to its return (timed by
// the device's callback), averaged over the last few (a stalled device's
// seconds are not taken).
void CQVAudioPlayout::OutDelayTake(CQVAudioSlots::Speaker& s, uint32_t ms)
{
    if (ms > kOverdueMs)
        return;
    s.outDelay = s.outDelay ? (3 * s.outDelay + ms + 2) / 4 : ms;
}

void CQVAudioPlayout::PlayDone(uint32_t tag, uint32_t spkId, uint32_t returnedAt)
{
    CQVAudioSlots::Speaker* s = m_slots.SpeakerOf(spkId);
    QVSysBuf* buf = (s && s->device) ? m_env.sys->BufFind(tag) : nullptr;
    if (buf) {
        m_env.sys->AudioOutputDelBuf(s->device, buf);
        if (s->queued)
            --s->queued;
        OutDelayTake(*s, returnedAt - qvAbTime(buf));
        m_env.sys->BufFree(buf, 0);
    } else {
        m_env.sys->BufFreeTag(tag, 0);
    }
    BufOutMix(spkId);
}

void CQVAudioPlayout::DirectSend(uint32_t spkId)
{
    CQVAudioSlots::Speaker* s = spkId ? m_slots.SpeakerOf(spkId) : &m_slots.SpeakerAt(0);
    if (!s || !s->used || !s->device)
        return;
    QVSysBuf* buf = m_direct.Take(spkId);
    if (!buf)
        return;
    qvAbTime(buf) = m_env.Now();
    if (!m_env.sys->AudioOutputAddBuf(s->device, buf))
        m_env.sys->BufFree(buf, 0);
}

// How much sooner than its time plus an age a frame is to be written so
// that its first sample is heard that long after it was at the microphone:
// the frame's own 40 ms (its time is when its capture ended); a queue that
// starts waits for the frames behind its first one (the cache limit); then
// each frame waits on average half a frame for the device's next free
// buffer and is heard once the audio ahead of it at the device has played:
// a buffer's time there less its own frame (the speaker's measure: the
// device gives a buffer back once it has played it; before one came back,
// the other buffers the module queues). 0 without a play-out queue.
uint32_t CQVAudioPlayout::PlayLead(const QVAudioInstance* in)
{
    return PlayHoldOf(in, in ? in->cacheLimit : 0);
}

// How long after its time plus an age a frame written now would be heard,
// as PlayLead, but behind the frames its queue holds now when it plays
// (control code 20): a queue that kept the sound of a stall of the device
// or of this module shows it. Up to the frames the device takes at once
// when a queue starts, it counts more than will be heard.
uint32_t CQVAudioPlayout::PlayHold(const QVAudioInstance* in)
{
    if (!in)
        return 0;
    return PlayHoldOf(in, in->Playing() ? in->queued + 1 : in->cacheLimit);
}

uint32_t CQVAudioPlayout::PlayHoldOf(const QVAudioInstance* in, uint32_t frames)
{
    if (!in || !in->Plays() || !in->HasCode() || in->path == QVAudioInstance::kPathDirect)
        return 0;
    return frames * kFrameMs + kFrameMs / 2 + DeviceMs(in->spkId);
}

uint32_t CQVAudioPlayout::DeviceMs(uint32_t spkId)
{
    const CQVAudioSlots::Speaker* s = m_slots.SpeakerOf(spkId);
    if (s && s->outDelay > kFrameMs)
        return s->outDelay - kFrameMs;
    return (kPlayBufs - 1) * kFrameMs;
}

// When the newest frame of a playing queue begins to be heard: the queue
// gives the device one frame each time the device gives a buffer back, so
// it is mixed as many frames after the last mix as the queue holds, and
// heard once it has been at the device for its time there. Where the lead
// and the hold (codes 19 and 20) foretell a queue at its usual length,
// this follows what the queue holds now: a queue that gathered sound
// (written in a burst, or kept through a stalled device) plays it that
// much later, until its next silence lets it shrink.
int CQVAudioPlayout::PlayHeard(const QVAudioInstance* in, uint32_t* ms)
{
    if (!in || !in->Plays() || !in->HasCode() || in->path == QVAudioInstance::kPathDirect ||
        !in->Playing() || !in->queued || !in->mixed)
        return 0;
    const uint32_t now = m_env.Now();
    if (now - in->mixedAt > kHeardMs)
        return 0;
    const int64_t at =
        int64_t(int32_t(in->mixedAt - now)) + int64_t(in->queued) * kFrameMs + DeviceMs(in->spkId);
    *ms = at > 0 ? uint32_t(at) : 0;
    return 1;
}
