// The media-file module's timed steps: run by its thread on every tick, or
// by tests with a hand-driven `now`.
#include <algorithm>
#include <cstring>

#include "CQVExtAvi.h"
#include "CQVLog.h"
#include "QVExtAudioCtl.h"
#include "qvDebug.h"

namespace {

// 441 PCM samples of silence, 441 A-law samples of silence, and one ADTS
// frame of AAC LC silence (1024 samples, 11025 Hz, mono).
const uint8_t kSilentPcm[882] = {};
const uint8_t kSilentAac[13] = {0xFF, 0xF1, 0x68, 0x40, 0x01, 0xBF, 0xFC,
                                0x00, 0xC8, 0xC0, 0x80, 0x23, 0x80};

uint32_t SamplesOf(uint32_t code, uint32_t length)
{
    return code == 0 ? length / 2 : code == 1 ? length : 1024;
}

} // namespace

void CQVExtAvi::Serve(uint32_t now)
{
    ServeSet(m_owner, now);
    ServeSet(m_handOff, now);
}

void CQVExtAvi::ServeSet(Set& set, uint32_t now)
{
    CQVAutoLock g(set.lock);
    for (Atom* a = set.head; a; a = a->next) {
        ShowDue(set, a, now);
        if (!a->served)
            continue;
        if (a->state & kSeekPending) {
            Seek(set, a);
            a->state &= ~kSeekPending;
        }
        const bool reading = a->opt.direct & (kRead | kReadPlay);
        const bool recording = a->opt.direct & kRecord;
        // A file with both kinds gets its header once its second half has
        // joined: until then nothing can be written, and frames wait.
        const bool waiting = recording && !reading && !a->file.HeaderWritten();
        if (waiting)
            RecordWait(set, a);
        if (a->audio.open && (reading || recording) && !waiting) {
            const uint32_t before = a->audio.done;
            uint32_t r = 0;
            if (reading)
                r = AudioReadStep(set, a, now);
            else
                AudioRecordStep(set, a, now);
            if (r)
                Post(a, 1, QV_EXT_EV_Data, a->audio.done / 441);
            if (before < a->audio.total && a->audio.done >= a->audio.total)
                Post(a, 1, QV_EXT_EV_End, a->audio.total / 441);
        }
        if (a->opt.aFlag & 1)
            Post(a, 1, QV_EXT_EV_Service, 0);
        if (a->video.open && (reading || recording) && !waiting) {
            const uint32_t before = a->video.done;
            uint32_t r = 0;
            if (reading)
                r = VideoReadStep(set, a, now);
            else
                VideoRecordStep(set, a, now);
            if (r)
                Post(a, 2, QV_EXT_EV_Data, a->video.done);
            if (before < a->video.total && a->video.done >= a->video.total)
                Post(a, 2, QV_EXT_EV_End, a->video.total);
        }
        if (a->opt.vFlag & 1)
            Post(a, 2, QV_EXT_EV_Service, 0);
    }
}

uint32_t CQVExtAvi::AudioReadStep(Set& set, Atom* a, uint32_t now)
{
    Side& s = a->audio;
    if (!(s.pos < double(Elapsed(now, s.start))))
        return 0;
    s.pos += s.dur;
    if (a->state & kPaused)
        return 0;
    const uint32_t code = a->opt.aCode;
    uint32_t size = kReadBuffer;
    const uint32_t wanted = code == 0 ? 882 : code == 1 ? 441 : 0;
    if (!a->file.AudioRead(set.readBuf, &size, wanted)) {
        s.done = s.total;
        return 0;
    }
    s.done += SamplesOf(code, size);
    ++s.seq;
    uint32_t result = 0;
    if ((a->opt.direct & kRead) && size) {
        Frame* f = NewFrame(set, set.readBuf, size);
        if (f) {
            f->flag = 0;
            f->stamp = now;
            f->offset = s.seq;
            s.queue.Push(f);
            result = 1;
        }
    }
    if ((a->opt.direct & kReadPlay) && m_audio && a->audioPlay && size) {
        QVExtAudioFrame r = {4, uint8_t(code), uint8_t(a->opt.aMode), 1, now, size, set.readBuf};
        uint32_t rs = sizeof(r);
        m_audio->OnWrite(a->audioPlay, QV_AUDIO_WRITE_DETECT | QV_AUDIO_WRITE_WHOLE, &r, &rs,
                         s.seq);
        SoundWritten(a, now, now);
        if (Elapsed(now, s.lastProgress) >= kProgressMs) {
            s.lastProgress = now;
            return 1;
        }
    }
    return result;
}

uint32_t CQVExtAvi::VideoReadStep(Set& set, Atom* a, uint32_t now)
{
    Side& s = a->video;
    if (!(s.pos < double(Elapsed(now, s.start))))
        return 0;
    s.pos += s.dur;
    if (a->state & kPaused)
        return 0;
    uint32_t size = kReadBuffer, key = 0;
    if (!a->file.VideoRead(set.readBuf, &size, &key)) {
        s.done = s.total;
        qvDebugOut("CQVExtAvi::AviVideoRead: VideoRead failed");
        return 0;
    }
    ++s.done;
    ++s.seq;
    uint32_t result = 0;
    if (a->opt.direct & kRead) {
        Frame* f = NewFrame(set, set.readBuf, size);
        if (f) {
            f->flag = key ? 1 : 0;
            f->stamp = now;
            f->offset = s.seq;
            s.queue.Push(f);
            result = 2;
        }
    }
    if ((a->opt.direct & kReadPlay) && m_video && a->videoPlay) {
        QVExtVideoFrame r = {uint8_t(key ? 1 : 0),
                             uint8_t(a->opt.vCode),
                             uint8_t(a->opt.vMode),
                             uint8_t(a->opt.vImgRotate),
                             now,
                             size,
                             0,
                             set.readBuf};
        PlayVideo(set, a, r, s.seq, now);
        if (Elapsed(now, s.lastProgress) >= kProgressMs) {
            s.lastProgress = now;
            result += 2;
        }
    }
    return result;
}

double CQVExtAvi::Offset(const Atom* a, uint32_t stamp, uint32_t start, double pos,
                         const char* what) const
{
    // A stamp up to half the counter's range after the start (across a
    // wrap too) lies after it; only the other half precedes it.
    (void)a;
    if (uint32_t(stamp - start) < 0x80000000u)
        return double(Elapsed(stamp, start));
    qvDebugOut("CQVExtAvi::%s, uFrmStamp=%u, uStampStart=%u", what, stamp, start);
    return pos;
}

void CQVExtAvi::AudioFileWrite(Atom* a, const uint8_t* data, uint32_t length, uint32_t stamp)
{
    Side& s = a->audio;
    const uint32_t code = a->opt.aCode;
    const bool captured = length && data != kSilentPcm;
    if (!length) {
        data = code == 2 ? kSilentAac : kSilentPcm;
        length = code == 0 ? 882 : code == 1 ? 441 : sizeof(kSilentAac);
        a->state |= kAudioFilled;
    }
    uint8_t alaw[441];
    if (code == 1 && data == kSilentPcm) {
        std::memset(alaw, 0xD5, sizeof(alaw));
        data = alaw;
    }
    if (!s.done) {
        s.pos = 0;
        if (!(a->state & kAudioStarted))
            s.start = stamp;
    } else {
        // The position of this write in ms; whole frames advance it by one
        // frame duration, a placed part by its own length.
        s.pos = double(s.done) * 1000.0 / 11025.0;
    }
    s.done += SamplesOf(code, length);
    if (!a->file.AudioWrite(data, length))
        qvDebugOut("CQVExtAvi::AviAudioWrite: AudioWrite failed");
    else if (captured)
        ++s.written;
}

uint32_t CQVExtAvi::AudioEnd(const Atom* a, const Frame* f) const
{
    const Side& s = a->audio;
    if (a->opt.aCode > 1 || !f->offset)
        return f->stamp;
    int32_t best = 0;
    auto consider = [&](uint32_t stamp, uint32_t seq) {
        const int32_t frames = int32_t(f->offset - seq);
        if (!seq)
            return;
        if (frames < -int32_t(kStampHistory) || frames > int32_t(kStampHistory))
            return;
        best = std::min(best, int32_t(stamp + uint32_t(frames) * 40u - f->stamp));
    };
    for (uint32_t i = 0; i < std::min(s.histCount, kStampHistory); ++i)
        consider(s.histStamp[i], s.histSeq[i]);
    for (const Frame* q = s.queue.head; q; q = q->next)
        consider(q->stamp, q->offset);
    return f->stamp + uint32_t(best);
}

void CQVExtAvi::AudioHistory(Atom* a, const Frame* f)
{
    Side& s = a->audio;
    s.histStamp[s.histCount % kStampHistory] = f->stamp;
    s.histSeq[s.histCount % kStampHistory] = f->offset;
    ++s.histCount;
}

int CQVExtAvi::AudioPlacedWrite(Atom* a, const Frame* f)
{
    Side& s = a->audio;
    const uint32_t code = a->opt.aCode;
    if (!(a->state & kAudioFilled)) {
        AudioFileWrite(a, f->data, f->length, f->stamp);
        return 1;
    }
    a->state &= ~kAudioFilled;
    // Where the frame's capture began, and where the written audio ends, in
    // ms from the audio start.
    const double begin = double(int32_t(AudioEnd(a, f) - s.start)) - s.dur;
    const double end = double(s.done) * 1000.0 / 11025.0;
    if (code == 2) {
        for (uint32_t n = 0;
             n < kFillMax && begin - (double(s.done) * 1000.0 / 11025.0) >= s.dur / 2; ++n)
            AudioFileWrite(a, nullptr, 0, f->stamp);
        a->state &= ~kAudioFilled;
        AudioFileWrite(a, f->data, f->length, f->stamp);
        return 1;
    }
    const uint32_t bytesPerSample = code == 0 ? 2 : 1;
    if (begin > end) {
        uint32_t gap = uint32_t((begin - end) * 11025.0 / 1000.0 + 0.5);
        gap = std::min(gap, kFillMax * 441);
        while (gap) {
            const uint32_t n = std::min<uint32_t>(gap, 441);
            AudioFileWrite(a, kSilentPcm, n * bytesPerSample, f->stamp);
            gap -= n;
        }
        AudioFileWrite(a, f->data, f->length, f->stamp);
        return 1;
    }
    const uint32_t cut = uint32_t((end - begin) * 11025.0 / 1000.0 + 0.5) * bytesPerSample;
    if (cut >= f->length) {
        a->state |= kAudioFilled;
        return 0;
    }
    AudioFileWrite(a, f->data + cut, f->length - cut, f->stamp);
    return 1;
}

void CQVExtAvi::VideoFileWrite(Atom* a, const uint8_t* data, uint32_t length, uint32_t key,
                               uint32_t stamp)
{
    Side& s = a->video;
    if (!s.done) {
        s.pos = 0;
        a->lag = 0;
        s.start = stamp;
    } else {
        s.pos += s.dur;
    }
    ++s.done;
    if (!a->file.VideoWrite(data, length, key))
        qvDebugOut("CQVExtAvi::AviVideoWrite: VideoWrite failed");
    else if (length)
        ++s.written;
}

void CQVExtAvi::AudioRecordStep(Set& set, Atom* a, uint32_t now)
{
    Side& s = a->audio;
    Frame* f = s.queue.head;
    if (f && Elapsed(now, f->stamp) >= s.extra) {
        if (!a->video.open && s.done) {
            const double off =
                Offset(a, f->stamp, s.start, s.pos, "AtomAudioFrameInsert: Delay audio frame");
            for (uint32_t n = 0; n < kFillMax && s.queue.count == 1 && off - s.pos >= 2 * s.dur;
                 ++n)
                AudioFileWrite(a, nullptr, 0, f->stamp);
        }
        if (!a->video.open) {
            AudioFileWrite(a, f->data, f->length, f->stamp);
            a->state |= kAudioSinceVideo;
            Recycle(set, s.queue.Pop());
            return;
        }
        const bool gated = a->opt.vCode >= 2 && a->opt.vCode <= 4;
        if (!gated)
            a->state |= kKeyAccepted;
        if (!(a->state & kKeyAccepted)) {
            // Audio before the first video key frame is not kept.
            Recycle(set, s.queue.Pop());
            return;
        }
        if (!a->video.done) {
            // The first video frame starts the file: audio waits for it.
            while (s.queue.count > kAudioHoldMax)
                Recycle(set, s.queue.Pop());
            return;
        }
        // Frames that lie wholly before what is written go at once.
        while (f && !AudioPlacedWrite(a, f)) {
            AudioHistory(a, f);
            Recycle(set, s.queue.Pop());
            f = s.queue.head;
            if (f && Elapsed(now, f->stamp) < s.extra)
                return;
        }
        if (f) {
            a->state |= kAudioSinceVideo;
            AudioHistory(a, f);
            Recycle(set, s.queue.Pop());
        }
        return;
    }
    if (!a->video.open && s.done && double(Elapsed(now, s.start)) - s.pos >= 5 * s.dur + s.extra) {
        AudioFileWrite(a, nullptr, 0, now);
        a->state &= ~kAudioSinceVideo;
    }
}

// The frames of a recording whose file has no header yet, kept for its
// start: the video from its newest key frame (a delta frame cannot begin a
// file; a picture of another codec stands alone), the audio up to
// kAudioHoldMax frames.
void CQVExtAvi::RecordWait(Set& set, Atom* a)
{
    Queue& v = a->video.queue;
    const bool gated = a->opt.vCode >= 2 && a->opt.vCode <= 4;
    const Frame* newest = nullptr;
    for (const Frame* f = v.head; f; f = f->next)
        if (f->flag || !gated)
            newest = f;
    while (newest && v.head != newest)
        Recycle(set, v.Pop());
    while (a->audio.queue.count > kAudioHoldMax)
        Recycle(set, a->audio.queue.Pop());
}

// Stale video before a key frame: 1 when the step may write the head frame,
// 0 when it must wait this tick.
int CQVExtAvi::DropStale(Set& set, Atom* a, uint32_t now)
{
    Side& v = a->video;
    const double el = double(Elapsed(now, v.start));
    const bool notBehind = el <= v.pos || el - v.pos < v.extra + v.dur;
    const bool gated = a->opt.vCode >= 2 && a->opt.vCode <= 4;
    if (!a->audio.open || !gated || !notBehind || double(v.done) <= a->opt.vDelay / v.dur + 1)
        return 1;
    uint32_t stale = 0;
    for (Frame* f = v.queue.head; f; f = f->next) {
        if (double(Elapsed(now, f->stamp)) < v.dur + v.extra)
            break;
        if (f->flag) {
            if (!stale)
                return 1;
            for (uint32_t i = 0; i < stale; ++i)
                Recycle(set, v.queue.Pop());
            qvDebugOut("CQVExtAvi::AtomVideoFrameDrop: Drop frame, uPendCount=%u", stale);
            return 1;
        }
        ++stale;
    }
    return stale ? 0 : 1;
}

void CQVExtAvi::VideoGapFill(Atom* a, uint32_t stamp, uint32_t now)
{
    Side& au = a->audio;
    Side& v = a->video;
    // The frames whose video delay has passed: with a delay the queue
    // always holds the frames of that delay, so "the only frame" is the
    // only one due (without a delay, the only one queued).
    uint32_t due = 0;
    for (const Frame* q = v.queue.head; q && due < 2; q = q->next)
        due += Elapsed(now, q->stamp) >= v.extra;
    const double aOff =
        au.open ? Offset(a, stamp, au.start, au.pos, "AtomVideoFrameInsert: Delay audio frame") : 0;
    const double vOff = Offset(a, stamp, v.start, v.pos, "AtomVideoFrameInsert: Delay video frame");
    bool audio = au.open, video = true, counted = false;
    for (uint32_t n = 0; (audio || video) && n < kFillMax; ++n) {
        if (audio) {
            if ((a->state & kAudioSinceVideo) || au.queue.count || aOff - au.pos < 2 * au.dur)
                audio = false;
            else
                AudioFileWrite(a, nullptr, 0, stamp);
        }
        if (video) {
            if (due == 1 && vOff - v.pos >= 2 * v.dur) {
                if (!counted) {
                    ++a->lag;
                    counted = true;
                }
                if (a->lag >= 3) {
                    VideoFileWrite(a, nullptr, 0, 0, stamp);
                    qvDebugOut(
                        "CQVExtAvi::AtomVideoFrameInsert: Insert video frame, uDeltaVideo=%u, "
                        "dStampVideoStep=%.3f",
                        uint32_t(vOff), v.pos);
                } else {
                    video = false;
                }
            } else {
                a->lag = 0;
                video = false;
            }
        }
    }
}

void CQVExtAvi::VideoRecordStep(Set& set, Atom* a, uint32_t now)
{
    Side& v = a->video;
    Frame* f = v.queue.head;
    if (!f || Elapsed(now, f->stamp) < v.extra)
        return;
    if (!DropStale(set, a, now))
        return;
    f = v.queue.head;
    if (!f || Elapsed(now, f->stamp) < v.extra)
        return;
    if (a->audio.open && !a->audio.done) {
        if (!a->audio.queue.count) {
            AudioFileWrite(a, nullptr, 0, f->stamp);
        } else if (!(a->state & kAudioStarted)) {
            // Audio is waiting: it starts with this frame, each waiting
            // frame placed by its stamp (earlier ones are dropped).
            a->audio.start = f->stamp;
            a->audio.pos = 0;
            a->state |= kAudioStarted | kAudioFilled;
        }
    }
    if (v.done && (!a->audio.open || a->audio.done))
        VideoGapFill(a, f->stamp, now);
    VideoFileWrite(a, f->data, f->length, f->flag, f->stamp);
    Recycle(set, v.queue.Pop());
    a->state &= ~kAudioSinceVideo;
}

void CQVExtAvi::Seek(Set& set, Atom* a)
{
    Side& au = a->audio;
    Side& v = a->video;
    if (v.open) {
        const uint32_t target = std::min<uint32_t>(v.total, uint32_t(double(v.total) * a->seek));
        uint32_t reached = 0;
        if (!a->file.VideoSeek(target, &reached))
            return;
        DropQueue(set, v.queue);
        DropQueue(set, a->shown);
        v.done = reached;
        if (au.open) {
            DropQueue(set, au.queue);
            const uint32_t units = uint32_t(double(reached) * v.dur / au.dur);
            const uint32_t samples = std::min<uint32_t>(au.total, 441 * units);
            uint32_t at = 0;
            if (a->file.AudioSeek(samples, &at))
                au.done = samples;
        }
        return;
    }
    if (au.open) {
        const uint32_t unit = a->opt.aCode == 2 ? 1024 : 441;
        uint32_t target = uint32_t(double(au.total) * a->seek);
        target = std::min(au.total, target - target % unit);
        uint32_t reached = 0;
        if (!a->file.AudioSeek(target, &reached))
            return;
        DropQueue(set, au.queue);
        au.done = reached;
    }
}

// The kinds' queues drained for the end of a recording: every frame still
// held by a delay is written as the steps write it once due, the earlier
// stamp first, at a tick late enough that all are due (and by which no
// queued video counts as stale). Frames audio keeps waiting for a first
// video frame that never comes are left to be dropped.
void CQVExtAvi::RecordDrain(Set& set, Atom* a)
{
    uint32_t late = Now();
    uint32_t frames = 0;
    for (Side* s : {&a->audio, &a->video})
        for (const Frame* f = s->queue.head; f; f = f->next, ++frames)
            if (int32_t(f->stamp - late) > 0)
                late = f->stamp;
    late += std::max(a->audio.extra, a->video.extra) + 60000;
    for (uint32_t n = 0; n < 2 * frames + 2; ++n) {
        Queue& aq = a->audio.queue;
        Queue& vq = a->video.queue;
        const bool audio = a->audio.open && aq.head;
        const bool video = a->video.open && vq.head;
        if (!audio && !video)
            return;
        const uint32_t before = aq.count + vq.count;
        const bool videoFirst = video && (!audio || int32_t(vq.head->stamp - aq.head->stamp) <= 0);
        if (videoFirst)
            VideoRecordStep(set, a, late);
        else
            AudioRecordStep(set, a, late);
        if (aq.count + vq.count != before)
            continue;
        if (videoFirst && audio)
            AudioRecordStep(set, a, late);
        else if (!videoFirst && video)
            VideoRecordStep(set, a, late);
        if (aq.count + vq.count == before)
            return;
    }
}

// Both tracks of a recording end together: the shorter one is made up to
// the longer one's end, audio with silence (PCM and A-law to the sample,
// AAC in whole frames), video with held frames, each to within half of its
// own frame.
void CQVExtAvi::RecordEndTogether(Atom* a)
{
    Side& au = a->audio;
    Side& v = a->video;
    if (!au.open || !v.open || !au.done || !v.done)
        return;
    const double videoEnd = double(v.done) * v.dur;
    const uint32_t code = a->opt.aCode;
    for (uint32_t n = 0; n < kFillMax; ++n) {
        const double audioEnd = double(au.done) * 1000.0 / 11025.0;
        const double missing = videoEnd - audioEnd;
        if (missing <= (code == 2 ? au.dur / 2 : 1000.0 / 11025.0))
            break;
        if (code == 2) {
            AudioFileWrite(a, nullptr, 0, 0);
            continue;
        }
        const uint32_t samples =
            std::min<uint32_t>(441, uint32_t(missing * 11025.0 / 1000.0 + 0.5));
        AudioFileWrite(a, kSilentPcm, samples * (code == 0 ? 2 : 1), 0);
    }
    const double audioEnd = double(au.done) * 1000.0 / 11025.0;
    for (uint32_t n = 0; n < kFillMax && double(v.done) * v.dur + v.dur / 2 < audioEnd; ++n)
        VideoFileWrite(a, nullptr, 0, 0, 0);
}

void CQVExtAvi::RecordFinish(Set& set, Atom* a)
{
    if (!(a->opt.direct & kRecord) || !a->file.IsOpen())
        return;
    RecordDrain(set, a);
    RecordEndTogether(a);
    a->file.Clean(1);
}
