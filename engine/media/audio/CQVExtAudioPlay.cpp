// The playback side of the audio module: decoding of written frames, the
// play-out queue of each instance, mixing per speaker with the render copy
// for the paired microphone's echo-cancel unit, and the direct path.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "CQVExtAudio.h"
#include "CQVLog.h"
#include "qvExtAudioBuf.h"

namespace {

constexpr uint32_t kAacStepMs = 25;
// An AAC packet gives two or three frames; a decoder that keeps giving is
// stopped here.
constexpr uint32_t kAacFramesMax = 8;

// Steps back from the list link embedded in an instance to the instance itself.
CQVExtAudio::Instance* FromPlayLink(QVListLink* link)
{
    return reinterpret_cast<CQVExtAudio::Instance*>(reinterpret_cast<uint8_t*>(link) -
                                                    offsetof(CQVExtAudio::Instance, playLink));
}

} // namespace

int CQVExtAudio::OnWrite(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t offset)
{
    // The checks here and below bound rec->size by kFrameBytes, which BufOutDirect relies on when
    // it copies the data into a buffer of that size. The 3 returned means the record was accepted,
    // not that it decoded or was queued.
    if (!instance || !data || !size || *size != sizeof(QVExtAudioFrame))
        return 0;
    CQVAutoLock guard(m_lock);
    auto* in = static_cast<Instance*>(instance);
    auto* rec = static_cast<const QVExtAudioFrame*>(data);
    if (rec->codec != in->code || rec->flag == 0 || rec->size == 0 || rec->size > kFrameBytes ||
        !rec->data)
        return 0;
    BufOutPut(in, flag, rec, offset);
    return 3;
}

void CQVExtAudio::BufOutPut(Instance* in, uint32_t writeFlag, const QVExtAudioFrame* rec,
                            uint32_t sequence)
{
    if (!(in->direct & 0x02) || in->code >= kNoCode)
        return;
    RecordReceived(in, rec, sequence);
    if (in->path == 2 || (in->code == 2 && !in->decoder)) {
        BufOutDirect(in, rec->flag, rec, sequence);
        return;
    }
    uint32_t now = Now();
    if (in->code < 2) {
        QVSysBuf* buf = m_sys->BufAlloc(kFrameBytes);
        if (!buf)
            return;
        uint32_t size = std::min(buf->capacity, kFrameBytes);
        if (!m_codes[in->code]->Decode(in->decoder, rec->data, rec->size, buf->data, &size)) {
            qvLog(1, "CQVExtAudio::BufOutPut, Decode failed, uCode=%u", in->code);
            m_sys->BufFree(buf, 0);
            return;
        }
        buf->length = size;
        qvAbSeq(buf) = sequence;
        qvAbFlag(buf) = rec->flag;
        qvAbTime(buf) = now;
        BufOutQueue(in, writeFlag, rec->flag, now, buf);
        return;
    }
    // The same packet is offered to the decoder again until Decode fails, which here is the normal
    // end of the packet's frames.
    for (uint32_t k = 0; k < kAacFramesMax; ++k) {
        QVSysBuf* buf = m_sys->BufAlloc(kFrameBytes);
        if (!buf)
            return;
        uint32_t size = std::min(buf->capacity, kFrameBytes);
        if (!m_codes[2]->Decode(in->decoder, rec->data, rec->size, buf->data, &size)) {
            m_sys->BufFree(buf, 0);
            return;
        }
        buf->length = size;
        // One packet can give several frames, so the sender's number cannot tell them apart; they
        // are numbered locally. Their times step by 25 ms, so the third frame of a packet is
        // stamped now + 50.
        qvAbSeq(buf) = ++in->localSeq;
        qvAbFlag(buf) = rec->flag;
        qvAbTime(buf) = now + k * kAacStepMs;
        BufOutQueue(in, writeFlag | 0x04, rec->flag, now + k * kAacStepMs, buf);
    }
}

int CQVExtAudio::BufOutQueue(Instance* in, uint32_t writeFlag, uint32_t recordFlag, uint32_t time,
                             QVSysBuf* frame)
{
    int16_t* s = qvAbSamples(frame);
    uint32_t n = frame->length / 2;
    // The gain is applied before the level is measured, so the reported level follows the volume:
    // at volume 50 a sample of 1000 becomes 500.
    if (in->volume < 100) {
        float gain = static_cast<float>(in->volume) / 100.0f;
        for (uint32_t i = 0; i < n; ++i)
            s[i] = static_cast<int16_t>(static_cast<float>(s[i]) * gain);
    }
    uint32_t level = 0;
    uint32_t state = recordFlag;
    if (writeFlag & 0x04) {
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
    if (writeFlag & kWriteWhole) {
        const bool silent = state == 0;
        state = silent && Playing(in) && in->queued > in->cacheLimit ? 0 : kStateTalk;
        qvAbFlag(frame) = state;
    }
    // The frame is handed on here: it is queued, or returned to the pool when its state is 0, so
    // silence takes no room in the queue.
    if (state)
        QueStaPut(in, frame, time);
    else
        m_sys->BufFree(frame, 0);
    int start = QueStaCache(in, false);
    PlayLevels(in, state, level, time);
    // A spurt that ended with too few frames is dropped whole. The count goes into droppedTotal
    // first, because QueStaFree sets queued to 0.
    if (start == 2) {
        in->droppedTotal += in->queued;
        QueStaFree(in, true);
        return 0;
    }
    return 1;
}

void CQVExtAudio::PlayLevels(Instance* in, uint32_t state, uint32_t level, uint32_t time)
{
    // The level sits in the upper 16 bits and the lower half is kept: level 50 gives 0x0032 above
    // it. A voice end clears the level and is posted at once, without waiting for kLevelMs.
    if (state == 4) {
        in->levels &= 0xFFFFu;
        Post(in, QV_EXT_EV_Status1, in->levels);
        return;
    }
    in->levels = (in->levels & 0xFFFFu) | (level << 16);
    if (time - in->lastLevel >= kLevelMs) {
        in->lastLevel = time;
        Post(in, QV_EXT_EV_Status1, in->levels);
    }
}

void CQVExtAudio::QueStaPut(Instance* in, QVSysBuf* frame, uint32_t time)
{
    // Frames left waiting from before a long pause are stale and would be heard ahead of the new
    // one, so the queue is emptied first. The unsigned subtraction also holds when the clock
    // wraps.
    if (!Playing(in) && in->queued && time - in->lastPut > kOverdueMs) {
        FreeList(in->queue);
        in->droppedTotal += in->queued;
        in->queued = 0;
        qvLog(1, "CQVExtAudio::QueStaPut, Drop the overdue queue data. uSeqNo=%u", qvAbSeq(frame));
    }
    // While playing the queue is bounded too: a sender whose clock runs
    // fast (or a hostile one) must not grow latency and memory without end.
    while (Playing(in) && in->queued >= 2 * in->cacheLimit + 10) {
        QVSysBuf* old = qvAbOf(qvListPopFront(&in->queue));
        if (!old)
            break;
        qvLog(1, "CQVExtAudio::QueStaPlay: Delay. uSeqNo=%u", qvAbSeq(old));
        ++in->lateTotal;
        --in->queued;
        m_sys->BufFree(old, 0);
    }
    qvListAppend(&in->queue, &frame->link);
    ++in->queued;
    in->lastPut = time;
}

// Decides whether a waiting instance may start. It answers 0 to go on collecting, 1 when the
// instance plays already or starts now, and 2 when a voice end is queued with fewer than
// kCacheLimit frames; BufOutQueue then drops the spurt.
int CQVExtAudio::QueStaCache(Instance* in, bool forced)
{
    if (Playing(in))
        return 1;
    bool end = false;
    if (in->queued < in->cacheLimit && !forced) {
        for (QVListLink* l = in->queue.head; l && !end; l = l->next)
            end = qvAbFlag(qvAbOf(l)) == 4;
        if (!end)
            return 0;
        if (in->queued < kCacheLimit)
            return 2;
    }
    // The first frame's own number is the starting point, so QueStaPlay sees it as neither lost
    // nor late.
    if (in->queue.head)
        in->playSeq = qvAbSeq(qvAbOf(in->queue.head));
    if (Speaker* s = SpeakerOf(in->spkId))
        qvListAppend(&s->playList, &in->playLink);
    m_thread.PostMessage(QV_AUDIO_MSG_Fill, 0, in->micId, in->spkId);
    if (end)
        qvLog(1, "CQVExtAudio::QueStaCache, Playing start with wave end");
    else if (!forced)
        qvLog(1, "CQVExtAudio::QueStaCache, Playing start");
    return 1;
}

QVSysBuf* CQVExtAudio::QueStaPlay(Instance* in)
{
    // Late frames are thrown away and the next one is tried, so the loop ends with a playable
    // frame or with an empty queue, which detaches the instance.
    for (;;) {
        QVSysBuf* f = qvAbOf(qvListPopFront(&in->queue));
        if (!f) {
            in->queued = 0;
            qvLog(1, "CQVExtAudio::QueStaPlay: No buffer, play detach from list");
            QueStaFree(in, false);
            return nullptr;
        }
        uint32_t seq = qvAbSeq(f);
        // A gap counts the numbers skipped: after 7, a frame numbered 10 adds 10 - 7 - 1 = 2 to
        // lostTotal and play goes on from 10.
        if (seq > in->playSeq + 1) {
            qvLog(1, "CQVExtAudio::QueStaPlay: Lost. uSeqNoPlay=%u, uSeqNo=%u", in->playSeq, seq);
            in->lostTotal += seq - in->playSeq - 1;
            in->playSeq = seq;
        } else if (seq == in->playSeq + 1) {
            ++in->playSeq;
        }
        if (in->queued)
            --in->queued;
        if (seq < in->playSeq) {
            qvLog(1, "CQVExtAudio::QueStaPlay: Delay. uSeqNo=%u", seq);
            ++in->lateCount;
            ++in->lateTotal;
            // lateStep grows by one at a time and does not pass the largest lateness seen;
            // QueStaFree adds it to the cache limit.
            if (in->playSeq - seq > in->lateStep)
                ++in->lateStep;
            m_sys->BufFree(f, 0);
            continue;
        }
        // With more frames behind it the frame ramps to full gain. The last one without a voice
        // end ramps down to 0, because an abrupt stop would click.
        if (in->queue.head)
            QueStaGrain(in, f, 100);
        else if (qvAbFlag(f) != 4)
            QueStaGrain(in, f, 0);
        // Below the limit, an emptied queue or a voice end detaches the instance, and QueStaCache
        // must start it again. A queue of twice the limit lowers a raised limit by one, which
        // brings the delay down.
        if (in->queued < in->cacheLimit) {
            if (in->queued == 0 || qvAbFlag(f) == 4)
                QueStaFree(in, false);
        } else if (in->queued >= 2 * in->cacheLimit && in->cacheLimit > kCacheLimit) {
            --in->cacheLimit;
        }
        return f;
    }
}

void CQVExtAudio::QueStaFree(Instance* in, bool forced)
{
    if (!forced)
        qvLog(1, "CQVExtAudio::QueStaFree: uCacheCount=%u, uForceClean=%u", in->queued, 0u);
    if (in->playLink.list)
        qvListRemove(in->playLink.list, &in->playLink);
    in->lastGain = 100;
    // More than two late frames raise the cache limit by lateStep. From a lateStep of 0, lateness
    // of 1, 3 and 3 brings it to 3, so a limit of 5 becomes 8.
    if (in->lateCount > 2) {
        in->cacheLimit += in->lateStep;
        in->lateStep = 0;
        in->lateCount = 0;
        qvLog(1, "CQVExtAudio::QueStaFree: Cache limit increase. uCacheLimit=%u", in->cacheLimit);
    }
    if (forced) {
        FreeList(in->queue);
        in->queued = 0;
    }
}

void CQVExtAudio::QueStaGrain(Instance* in, QVSysBuf* frame, uint32_t target)
{
    uint32_t last = in->lastGain;
    if (last >= 100 && target >= 100)
        return;
    qvLog(3, "CQVExtAudio::QueStaGrain, uGrainLast=%u, uGrainCur=%u", last, target);
    int16_t* s = qvAbSamples(frame);
    uint32_t n = frame->length / 2;
    if (last == 0 && target == 0) {
        memset(frame->data, 0, frame->length);
    } else if (n) {
        for (uint32_t i = 0; i < n; ++i) {
            // Linear ramp across the frame: from 100 to 0 over 400 samples, sample 100 is scaled
            // by 0.75.
            float g = (static_cast<float>(last) +
                       static_cast<float>(i) * (static_cast<float>(target) - last) / n) /
                100.0f;
            s[i] = static_cast<int16_t>(static_cast<float>(s[i]) * g);
        }
    }
    in->lastGain = target;
}

int CQVExtAudio::BufOutMix(uint32_t spkId)
{
    Speaker* s = SpeakerOf(spkId);
    if (!s || !s->device || s->queued >= kPlayBufs)
        return 0;
    QVSysBuf* out = m_sys->BufAlloc(kFrameBytes);
    if (!out)
        return 0;
    QVSysBuf* frames[kMixMax];
    uint32_t count = 0;
    for (QVListLink* l = s->playList.head; l && count < kMixMax;) {
        // QueStaPlay may unlink this instance from playList, so the next link is read first.
        QVListLink* next = l->next;
        if (QVSysBuf* f = QueStaPlay(FromPlayLink(l)))
            frames[count++] = f;
        l = next;
    }
    if (count) {
        int16_t* mix = qvAbSamples(out);
        for (uint32_t i = 0; i < kFrameBytes / 2; ++i) {
            int32_t sum = 0;
            for (uint32_t k = 0; k < count; ++k)
                if (i < frames[k]->length / 2)
                    sum += qvAbSamples(frames[k])[i];
            // 30000 + 10000 would wrap in 16 bits; the sum is held at 32767.
            mix[i] = static_cast<int16_t>(std::clamp(sum, -32767, 32767));
        }
        out->length = kFrameBytes;
        for (uint32_t k = 0; k < count; ++k)
            m_sys->BufFree(frames[k], 0);
    } else if (s->continuous) {
        memset(out->data, 0, out->capacity);
        out->length = kFrameBytes;
    } else {
        m_sys->BufFree(out, 0);
        return 0;
    }
    // The echo-cancel copy is taken after ConvOutput, so it and the device get the same converted
    // sound. It is handed over before the write, and a failed write therefore has to call
    // RenderDropFromMic.
    ConvOutput(*s, out);
    if (m_aecOn)
        RenderToMic(*s, out, count > 0);
    qvAbTime(out) = Now();
    if (!m_sys->AudioOutputAddBuf(s->device, out)) {
        RenderDropFromMic(*s);
        m_sys->BufFree(out, 0);
        qvLog(1, "waveOutWrite fail");
        return 0;
    }
    ++s->queued;
    return s->queued < kPlayBufs;
}

void CQVExtAudio::RenderToMic(Speaker& spk, const QVSysBuf* mixed, bool farEnd)
{
    Mic* m = FindMicByNumber(spk.pairedMic);
    if (!m || !m->ref)
        return;
    QVSysBuf* copy = m_sys->BufAlloc(kFrameBytes);
    if (!copy)
        return;
    auto* played = const_cast<QVSysBuf*>(mixed);
    CQVAutoLock slot(m->lock);
    // ToneFrame gets the mixed buffer itself, before the copy, so a change it makes is in both the
    // played sound and the copy.
    m->aec.ToneFrame(played->data, played->length, Now());
    memcpy(copy->data, played->data, kFrameBytes);
    copy->length = kFrameBytes;
    if (!m->aec.RenderPut(copy, farEnd))
        m_sys->BufFree(copy, 0);
}

void CQVExtAudio::RenderDropFromMic(Speaker& spk)
{
    Mic* m = FindMicByNumber(spk.pairedMic);
    if (!m || !m->ref)
        return;
    CQVAutoLock slot(m->lock);
    m->aec.RenderDrop();
}

// A buffer's time at the device, from its write to its return (timed by
// the device's callback), averaged over the last few (a stalled device's
// seconds are not taken).
void CQVExtAudio::OutDelayTake(Speaker& s, uint32_t ms)
{
    if (ms > kOverdueMs)
        return;
    // A first time is taken whole, later ones weigh a quarter: 40 then 60 gives (120 + 60 + 2) / 4
    // = 45.
    s.outDelay = s.outDelay ? (3 * s.outDelay + ms + 2) / 4 : ms;
}

void CQVExtAudio::PlayDone(uint32_t tag, uint32_t spkId, uint32_t returnedAt)
{
    Speaker* s = SpeakerOf(spkId);
    QVSysBuf* buf = (s && s->device) ? m_sys->BufFind(tag) : nullptr;
    if (buf) {
        m_sys->AudioOutputDelBuf(s->device, buf);
        // DirectSend gives buffers to the device without raising queued, so the count can already
        // be 0 here.
        if (s->queued)
            --s->queued;
        OutDelayTake(*s, returnedAt - qvAbTime(buf));
        m_sys->BufFree(buf, 0);
    } else {
        m_sys->BufFreeTag(tag, 0);
    }
    BufOutMix(spkId);
}

void CQVExtAudio::BufOutDirect(Instance* in, uint32_t recordFlag, const QVExtAudioFrame* rec,
                               uint32_t sequence)
{
    CQVAutoLock guard(m_directLock);
    QVSysBuf* buf = nullptr;
    // A full list gives up its oldest buffer for the new data, so the count stays as it is. The
    // message posted for the lost data still comes, and DirectSend may then find nothing.
    if (m_directCount >= kDirectBufs) {
        buf = qvAbOf(qvListPopFront(&m_direct));
    } else {
        buf = m_sys->BufAlloc(kFrameBytes);
        if (!buf)
            return;
        ++m_directCount;
    }
    qvAbSpeaker(buf) = in->spkId;
    memcpy(buf->data, rec->data, rec->size);
    buf->length = rec->size;
    qvAbCode(buf) = in->code <= 2 ? in->code : 3;
    qvAbSeq(buf) = sequence;
    qvAbFlag(buf) = recordFlag;
    qvListAppend(&m_direct, &buf->link);
    // The post happens under m_directLock, which DirectSend needs to take a buffer, so after a
    // failed post the buffer is still in the list and can be taken out.
    if (!m_thread.PostMessage(QV_AUDIO_MSG_Direct, 0, in->micId, in->spkId)) {
        qvListRemove(&m_direct, &buf->link);
        --m_directCount;
        m_sys->BufFree(buf, 0);
    }
}

void CQVExtAudio::DirectSend(uint32_t spkId)
{
    // Speaker 0 means the first slot, when it is in use. Without a device the buffer stays in the
    // list.
    Speaker* s = spkId ? SpeakerOf(spkId) : (m_speakers[0].used ? &m_speakers[0] : nullptr);
    if (!s || !s->device)
        return;
    QVSysBuf* buf = nullptr;
    {
        CQVAutoLock guard(m_directLock);
        for (QVListLink* l = m_direct.head; l; l = l->next) {
            if (qvAbSpeaker(qvAbOf(l)) == spkId) {
                buf = qvAbOf(qvListRemove(&m_direct, l));
                --m_directCount;
                break;
            }
        }
    }
    if (buf)
        qvAbTime(buf) = Now();
    if (buf && !m_sys->AudioOutputAddBuf(s->device, buf))
        m_sys->BufFree(buf, 0);
}

void CQVExtAudio::DirectDrop(uint32_t spkId)
{
    CQVAutoLock guard(m_directLock);
    for (QVListLink* l = m_direct.head; l;) {
        // Read first, because the link lives in the buffer freed below.
        QVListLink* next = l->next;
        if (qvAbSpeaker(qvAbOf(l)) == spkId) {
            qvListRemove(&m_direct, l);
            --m_directCount;
            m_sys->BufFree(qvAbOf(l), 0);
        }
        l = next;
    }
}
