/*
 * Simulates speakers and microphones that share one frame clock. Open hands out Stream objects; a
 * playback stream adds its samples to the room's delay line at its own head position, and a
 * capture stream computes each frame from the near source, the weighted taps on that line and
 * noise. Read and Write sleep in WaitFor until the clock allows the whole transfer, while
 * ReadAvail and WriteAvail take what is possible now. One mutex covers the room and all stream
 * positions, and the methods ending in Locked expect it held. The artificial delays are slept
 * before that mutex is taken.
 */
#include "CQVAudioRoom.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "qvOsTime.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

int16_t Clip(int64_t v)
{
    // Takes 64 bits so that a sum of near sound, echo and noise saturates instead of wrapping:
    // 40000 becomes 32767.
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

// A stream's wait condition, which needs the room's lock: WaitFor holds it,
// but the analysis cannot tell the stream's name for it (m_room.m_mutex)
// from the room's own.
template <class Pred>
bool Holds(Pred& pred) QV_NO_THREAD_SAFETY_ANALYSIS
{
    return pred();
}

} // namespace

// One open stream of the room.
class CQVAudioRoom::Stream final : public IQVAudioPcm {
public:
    // The head starts at the clock's current frame, so a microphone hears nothing from before its
    // opening and a speaker's first sample plays at once.
    Stream(CQVAudioRoom& room, QVAudioDir dir, const QVAudioFormat& format, uint32_t bufferFrames,
           int64_t now)
        : m_room(room),
          m_dir(dir),
          m_channels(format.channels),
          m_bufferFrames(bufferFrames),
          m_head(now)
    {
    }
    // Closed locks the room's mutex, so a stream must not be deleted by a thread that holds it,
    // for example from a speaker sink.
    ~Stream() override { m_room.Closed(); }

    int Start() override { return 0; }

    int Read(uint8_t* data, uint32_t bytes) override
    {
        if (m_dir != QVAudioDir::Capture)
            return -EINVAL;
        // Sleeps before the lock is taken; otherwise a stalled stream would hold up the other
        // streams and the setters too.
        m_room.StallOnce();
        // A trailing partial frame is dropped: 10 bytes of stereo are 2 frames, and 8 is returned.
        uint32_t frames = bytes / FrameBytes();
        CQVMutexGuard lock(m_room.m_mutex);
        // With the head at 1000 and 256 frames asked, this sleeps until the clock shows 1256.
        m_room.WaitFor(lock, m_interrupted, m_head + frames, [&]() QV_REQUIRES(m_room.m_mutex) {
            return m_room.NowLocked() >= m_head + int64_t(frames);
        });
        // Nothing clears the flag, so after Interrupt each further Read fails here, even when its
        // frames are ready.
        if (m_interrupted)
            return -EINTR;
        Capture(data, frames);
        return int(frames * FrameBytes());
    }

    int Write(const uint8_t* data, uint32_t bytes) override
    {
        if (m_dir != QVAudioDir::Playback)
            return -EINVAL;
        m_room.StallOnce();
        uint32_t frames = bytes / FrameBytes();
        CQVMutexGuard lock(m_room.m_mutex);
        uint32_t done = 0;
        while (done < frames) {
            // Wait until the rest of the transfer (at most a buffer) fits
            // ahead of the clock, then write it at once: one wait a
            // transfer, as a device that wakes its writer a period at a
            // time. Waiting for the first free frame instead woke the
            // writer for every frame or two the clock moved.
            const uint32_t want = std::min(frames - done, m_bufferFrames);
            // The clock time at which the piece fits. With the head at 5000, a buffer of 512 and
            // 256 frames wanted this is 4744: then 256 frames are still queued and 256 are free.
            int64_t roomAt = m_head + int64_t(want) - int64_t(m_bufferFrames);
            m_room.WaitFor(lock, m_interrupted, roomAt,
                           [&]() QV_REQUIRES(m_room.m_mutex) { return FreeLocked() >= want; });
            if (m_interrupted)
                return -EINTR;
            // Asking FreeLocked again also pulls a late head up to the present, which Play relies
            // on for its start time.
            uint32_t n = std::min(frames - done, FreeLocked());
            Play(data + done * FrameBytes(), n);
            done += n;
        }
        return int(bytes - bytes % FrameBytes());
    }

    void Interrupt() override
    {
        // The flag is set under the lock, so a waiter cannot test it, miss the notification and
        // then sleep. All streams share one condition variable, hence notify_all.
        CQVMutexGuard guard(m_room.m_mutex);
        m_interrupted = true;
        m_room.m_wake.notify_all();
    }

    int Avail() override
    {
        CQVMutexGuard guard(m_room.m_mutex);
        if (m_dir == QVAudioDir::Playback)
            return int(FreeLocked());
        // At 11025 Hz, with the clock at 30000 and the head at 10000, the head moves to 18975 and
        // 11025 frames are reported. ReadAvail does no such trimming; it starts from the head left
        // here.
        int64_t now = m_room.NowLocked();
        // A microphone nobody read for a second loses the oldest frames.
        if (now - m_head > int64_t(m_room.m_rate))
            m_head = now - m_room.m_rate;
        return int(now - m_head);
    }

    int ReadAvail(uint8_t* data, uint32_t frames) override
    {
        if (m_dir != QVAudioDir::Capture)
            return -EINVAL;
        m_room.StallOnce();
        CQVMutexGuard guard(m_room.m_mutex);
        int64_t ready = m_room.NowLocked() - m_head;
        // Yields 0 when the clock has not moved since the last read. This call and WriteAvail
        // count in frames, Read and Write in bytes.
        uint32_t n = uint32_t(std::clamp<int64_t>(ready, 0, frames));
        Capture(data, n);
        return int(n);
    }

    int WriteAvail(const uint8_t* data, uint32_t frames) override
    {
        if (m_dir != QVAudioDir::Playback)
            return -EINVAL;
        m_room.StallOnce();
        CQVMutexGuard guard(m_room.m_mutex);
        uint32_t n = std::min(frames, FreeLocked());
        Play(data, n);
        return int(n);
    }

    uint32_t BufferFrames() override { return m_bufferFrames; }
    uint32_t PeriodMs() override { return kPeriodMs; }

private:
    uint32_t FrameBytes() const { return 2 * m_channels; }

    // Free frames of the playback buffer; a speaker that fell behind plays
    // from now on.
    uint32_t FreeLocked() QV_REQUIRES(m_room.m_mutex)
    {
        // With a buffer of 512, a clock of 5000 and a head of 5300, 300 frames are queued and 212
        // free. A head of 4000 jumps to 5000, which leaves a gap in the line and the whole buffer
        // free.
        int64_t now = m_room.NowLocked();
        if (m_head < now)
            m_head = now;
        int64_t ahead = m_head - now;
        return ahead >= int64_t(m_bufferFrames) ? 0 : uint32_t(m_bufferFrames - ahead);
    }

    void Play(const uint8_t* data, uint32_t frames) QV_REQUIRES(m_room.m_mutex)
    {
        m_mono.resize(frames);
        for (uint32_t i = 0; i < frames; ++i) {
            int16_t s;
            // Copied bytewise because the caller's buffer need not be aligned for 16-bit access.
            std::memcpy(&s, data + size_t(i) * FrameBytes(), 2); // the first channel
            m_mono[i] = s;
        }
        m_room.PlayLocked(m_head, m_mono.data(), frames);
        // Advancing by exactly what was played puts the next block right behind this one.
        m_head += frames;
    }

    void Capture(uint8_t* data, uint32_t frames) QV_REQUIRES(m_room.m_mutex)
    {
        for (uint32_t i = 0; i < frames; ++i) {
            // Frames are heard in order, once each; sound a speaker adds later for the same time
            // does not reach this stream any more.
            int16_t s = m_room.HearLocked(m_head + i);
            for (uint32_t c = 0; c < m_channels; ++c)
                std::memcpy(data + size_t(i) * FrameBytes() + 2 * c, &s, 2);
        }
        m_head += frames;
        m_room.m_counters.framesCaptured += frames;
    }

    CQVAudioRoom& m_room;
    const QVAudioDir m_dir;
    const uint32_t m_channels;
    const uint32_t m_bufferFrames;
    // Capture: the next frame time to read; playback: the frame time at
    // which the next written sample plays.
    int64_t m_head;
    bool m_interrupted = false;
    std::vector<int16_t> m_mono;
};

// A rate of 0 becomes 11025. The stamps start at -1, which matches no frame time, so the line is
// silent at first. m_baseTime copies m_start and so needs m_start declared before it.
CQVAudioRoom::CQVAudioRoom(Clock clock, uint32_t rate)
    : m_clock(clock),
      m_rate(rate ? rate : 11025),
      m_start(std::chrono::steady_clock::now()),
      m_baseTime(m_start),
      m_line(kLineFrames),
      m_lineStamp(kLineFrames, -1)
{
}

CQVAudioRoom::~CQVAudioRoom() = default;

int64_t CQVAudioRoom::NowLocked()
{
    if (m_clock == Clock::Manual)
        return m_manualNow;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - m_baseTime)
                  .count();
    // Two seconds at 11025 Hz and 50 percent add 11025 frames. The product is taken in double
    // because in 64-bit integers it would overflow after about 2.3 hours at full speed.
    return m_baseFrame + int64_t(double(ns) * m_rate * m_speed / 100.0 / 1e9);
}

int64_t CQVAudioRoom::Now()
{
    CQVMutexGuard guard(m_mutex);
    return NowLocked();
}

int64_t CQVAudioRoom::FrameAt(uint32_t tick)
{
    CQVMutexGuard guard(m_mutex);
    // The unsigned difference read as signed gives a small negative number for a past tick, also
    // when the tick counter has wrapped in between.
    const int64_t ms = int32_t(tick - qvOsTickMs());
    const int64_t speed = m_clock == Clock::Manual ? 100 : m_speed;
    // At 11025 Hz and 50 percent, a tick 200 ms ahead lies 1102 frames ahead.
    return NowLocked() + ms * int64_t(m_rate) * speed / 100000;
}

void CQVAudioRoom::Advance(uint32_t frames)
{
    CQVMutexGuard guard(m_mutex);
    if (m_clock == Clock::Manual)
        m_manualNow += frames;
    m_wake.notify_all();
}

template <class Pred>
void CQVAudioRoom::WaitFor(CQVMutexGuard& lock, const bool& interrupted, int64_t frame, Pred pred)
{
    // Advance, SetSpeed and Interrupt notify; the real clock also wakes when
    // it should have reached the frame (at most 50 ms later, in case the
    // speed changed).
    while (!interrupted && !Holds(pred)) {
        // Counts sleeps, not transfers: a wait of 120 ms on the real clock takes at least three.
        ++m_counters.waits;
        if (m_clock == Clock::Manual) {
            // There is no timeout here: without an Advance or an Interrupt the transfer stays
            // blocked.
            lock.Wait(m_wake);
            continue;
        }
        int64_t ahead = std::max<int64_t>(frame - NowLocked(), 1);
        // 256 frames at 11025 Hz and full speed take about 23.2 ms. The added microsecond makes up
        // for truncation, so that the sleep does not end just short of the frame and need a second
        // round.
        auto wait = std::chrono::nanoseconds(
            int64_t(double(ahead) * 1e9 * 100.0 / (double(m_rate) * m_speed)) + 1000);
        lock.WaitUntil(m_wake,
                       CQVMutexGuard::Clock::now() +
                           std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(50)));
    }
}

void CQVAudioRoom::PlayLocked(int64_t at, const int16_t* samples, uint32_t frames)
{
    for (uint32_t i = 0; i < frames; ++i) {
        int64_t t = at + i;
        // The mask works because kLineFrames is a power of two: frame 131073 shares slot 1 with
        // frame 1.
        size_t slot = size_t(t) & (kLineFrames - 1);
        // A different stamp means the slot still holds an older frame, so it is cleared before
        // adding. Speakers that play at the same time therefore mix, and old sound needs no
        // separate clearing.
        if (m_lineStamp[slot] != t) {
            m_lineStamp[slot] = t;
            m_line[slot] = 0;
        }
        // Sums stay in 32 bits unclipped; only HearLocked clips, after gain and noise.
        m_line[slot] += samples[i];
    }
    m_counters.framesPlayed += frames;
    // The sinks get this one stream's block, not the mix in the line.
    if (m_sink)
        m_sink(samples, frames);
    if (m_sinkAt)
        m_sinkAt(at, samples, frames);
}

int32_t CQVAudioRoom::LineAt(int64_t t) const
{
    // Happens when the echo delay reaches back before the room's first frame.
    if (t < 0)
        return 0;
    size_t slot = size_t(t) & (kLineFrames - 1);
    // A frame that nobody played, or whose slot a later frame has taken over, reads as silence.
    return m_lineStamp[slot] == t ? m_line[slot] : 0;
}

int16_t CQVAudioRoom::HearLocked(int64_t t)
{
    double echo = 0;
    if (m_gain != 0.0f) {
        // With a delay of 1102 frames, the tap at offset 5 lets frame 5000 hear line frame 3893.
        for (const Tap& tap : m_taps)
            echo += tap.weight * LineAt(t - m_delayFrames - int64_t(tap.offset));
        echo *= m_gain;
    }
    // The source runs under the room's lock, so it must not call the room's public methods.
    int64_t v = m_near ? m_near(t) : 0;
    v += int64_t(std::lround(echo));
    if (m_noise) {
        // All microphones draw from this one state, so the noise each hears depends on how their
        // reads interleave.
        m_noiseState = m_noiseState * 1103515245u + 12345u;
        // An amplitude of 3 gives 0 to 6 before the subtraction and -3 to 3 after it. The upper
        // bits are used because the low bits of such a generator repeat quickly.
        v += int64_t((m_noiseState >> 16) % (2 * m_noise + 1)) - int64_t(m_noise);
    }
    return Clip(v);
}

void CQVAudioRoom::SetEcho(uint32_t delayMs, float gain, std::vector<float> response)
{
    CQVMutexGuard guard(m_mutex);
    // Rounds down: 100 ms at 11025 Hz are 1102 frames. The 64-bit product keeps long delays from
    // overflowing.
    m_delayFrames = uint32_t(uint64_t(delayMs) * m_rate / 1000);
    m_gain = gain;
    if (response.empty())
        response = {1.0f};
    // Only the taps that carry a weight: a response with reflections far
    // apart is mostly zeros.
    m_taps.clear();
    // The response {1, 0, 0, 0.5} leaves two taps, at offsets 0 and 3.
    for (size_t k = 0; k < response.size(); ++k)
        if (response[k] != 0.0f)
            m_taps.push_back(Tap{uint32_t(k), response[k]});
}

void CQVAudioRoom::SetNoise(uint32_t amplitude)
{
    CQVMutexGuard guard(m_mutex);
    m_noise = amplitude;
}

void CQVAudioRoom::SetNearSilence()
{
    // An empty function, which HearLocked tests for before calling.
    SetNearSource(nullptr);
}

void CQVAudioRoom::SetNearTone(uint32_t hz, uint32_t amplitude)
{
    // Phase step per frame in radians, about 0.25 for 440 Hz at 11025 Hz.
    double step = 2 * kPi * hz / m_rate;
    SetNearSource([step, amplitude](int64_t t) {
        return Clip(std::lround(amplitude * std::sin(step * double(t % 1000000007))));
    });
}

void CQVAudioRoom::SetNearSamples(std::vector<int16_t> samples)
{
    // An empty vector would make the loop below take a remainder by zero.
    if (samples.empty()) {
        SetNearSilence();
        return;
    }
    // The closure owns the samples; with three of them, frame 7 plays index 1.
    SetNearSource([s = std::move(samples)](int64_t t) { return s[size_t(t % int64_t(s.size()))]; });
}

void CQVAudioRoom::SetNearSource(std::function<int16_t(int64_t)> source)
{
    CQVMutexGuard guard(m_mutex);
    m_near = std::move(source);
}

void CQVAudioRoom::SetSpeakerSink(std::function<void(const int16_t*, uint32_t)> sink)
{
    CQVMutexGuard guard(m_mutex);
    m_sink = std::move(sink);
}

void CQVAudioRoom::SetSpeakerSinkAt(std::function<void(int64_t, const int16_t*, uint32_t)> sink)
{
    CQVMutexGuard guard(m_mutex);
    m_sinkAt = std::move(sink);
}

void CQVAudioRoom::RefusePrimary(bool refuse)
{
    CQVMutexGuard guard(m_mutex);
    m_refusePrimary = refuse;
}

void CQVAudioRoom::RefuseFallback(bool refuse)
{
    CQVMutexGuard guard(m_mutex);
    m_refuseFallback = refuse;
}

void CQVAudioRoom::Stall(uint32_t ms)
{
    // Replaces a stall still pending; the two do not add up.
    m_stallMs.store(ms);
}

void CQVAudioRoom::DelayFallbackOpens(uint32_t ms)
{
    m_openDelayMs.store(ms);
}

void CQVAudioRoom::StallOnce()
{
    // Reading and clearing in one step lets exactly one transfer take the stall when several
    // streams race for it.
    uint32_t ms = m_stallMs.exchange(0);
    if (ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void CQVAudioRoom::SetSpeed(uint32_t percent)
{
    CQVMutexGuard guard(m_mutex);
    // Rebase so that the clock does not jump.
    m_baseFrame = NowLocked();
    // The base frame above had to be computed first, from the old base time and speed.
    m_baseTime = std::chrono::steady_clock::now();
    // The lower bound of 1 also keeps WaitFor from dividing by zero.
    m_speed = std::clamp<uint32_t>(percent, 1, 1000);
    // Sleeping transfers work out their timeout again at the new speed.
    m_wake.notify_all();
}

CQVAudioRoom::Counters CQVAudioRoom::Count()
{
    CQVMutexGuard guard(m_mutex);
    return m_counters;
}

void CQVAudioRoom::Closed()
{
    CQVMutexGuard guard(m_mutex);
    --m_counters.streamsOpen;
}

IQVAudioPcm* CQVAudioRoom::Open(QVAudioDir dir, bool primary, const QVAudioFormat& format,
                                uint32_t bufferFrames, QVAudioError* error)
{
    CQVMutexGuard guard(m_mutex);
    *error = {};
    // Checked before the format, so a refused open reports "open", which IsMissingEndpoint
    // recognises, while a bad format reports "hw_params".
    if (primary ? m_refusePrimary : m_refuseFallback) {
        ++m_counters.refused;
        *error = {"open", ENODEV};
        return nullptr;
    }
    // The rate must equal the room's because one stream frame is one tick of the clock; nothing
    // here resamples.
    if (format.bits != 16 || format.rate != m_rate || format.channels < 1 || format.channels > 2 ||
        bufferFrames == 0) {
        ++m_counters.refused;
        *error = {"hw_params", EINVAL};
        return nullptr;
    }
    // The room keeps no pointer to the stream; the caller owns it, and its destructor lowers
    // streamsOpen again.
    auto* stream = new (std::nothrow) Stream(*this, dir, format, bufferFrames, NowLocked());
    if (!stream) {
        *error = {"open", ENOMEM};
        return nullptr;
    }
    ++(primary ? m_counters.primaryOpens : m_counters.fallbackOpens);
    ++m_counters.streamsOpen;
    return stream;
}

IQVAudioPcm* CQVAudioRoom::OpenPrimary(QVAudioDir dir, uint32_t, const QVAudioFormat& format,
                                       uint32_t bufferBytes, QVAudioError* error)
{
    // Two transfers' worth of buffer, as a wave device keeps two queued.
    uint32_t frames = format.FrameBytes() ? 2 * bufferBytes / format.FrameBytes() : 0;
    // A transfer of 512 bytes in 16-bit mono gives a buffer of 512 frames. A frame size of 0 gives
    // 0 frames, which Open refuses.
    return Open(dir, true, format, frames, error);
}

uint32_t CQVAudioRoom::FallbackCount(QVAudioDir dir)
{
    return dir == QVAudioDir::Playback ? 3 : 1;
}

IQVAudioPcm* CQVAudioRoom::OpenFallback(QVAudioDir dir, uint32_t, const QVAudioFormat& format,
                                        uint32_t bufferFrames, QVAudioError* error)
{
    // Read without clearing, so unlike a stall it applies to each fallback open. The sleep comes
    // before Open takes the lock.
    if (uint32_t ms = m_openDelayMs.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Open(dir, false, format, bufferFrames, error);
}

bool CQVAudioRoom::IsMissingEndpoint(const QVAudioError& error)
{
    // Compares the text, so error.call must not be null.
    return std::strcmp(error.call, "open") == 0;
}

void CQVAudioRoom::ListPlayback(const std::function<void(uint32_t, uint32_t, const char*)>& f)
{
    f(0, 1, "room speaker");
}
