// The virtual audio room: an in-process audio backend for tests and for
// qvhost runs without a sound device. Its clock counts frames at the room's
// rate (11025 Hz unless told otherwise), either in real time or by hand
// (Advance). Speakers write into a delay line keyed by the frame time at
// which each sample plays; a microphone at frame time t hears its near-end
// source plus gain x (impulse response * speakers)(t - delay) plus noise.
// Samples are 16-bit; a stereo stream carries the same signal on both
// channels. Several rooms may live in one process, each a backend of its
// own.
//
// Pacing: a speaker stream holds at most its buffer ahead of the clock (a
// primary Write waits until the transfer fits, then writes it whole; a late
// write plays at the current time); a microphone stream delivers frames up
// to the clock (a primary Read waits until the transfer is there; in the
// fallback mode frames older than one second are lost). Each waits once a
// transfer on the real clock, to the instant the clock reaches the frame.
//
// Knobs: refuse the primary or the fallback opens, delay the fallback
// opens, stall the next transfer of any stream for a while, run the real-time clock slower.
// Counters: opens by mode, refusals, streams open, frames played and captured.
//
// Threads: any thread; one mutex guards the room and its streams, and a
// condition variable wakes transfers waiting for the clock. Setters may be
// called while streams run. A room must outlive its streams.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IQVAudioBackend.h"
#include "qvOsLock.h"

class CQVAudioRoom final : public IQVAudioBackend {
public:
    enum class Clock : uint8_t {
        RealTime,
        Manual
    };
    // Frames the delay line remembers (about 11.9 s at 11025 Hz).
    static constexpr uint32_t kLineFrames = 1u << 17;
    // The endpoint buffers of the streams, in milliseconds.
    static constexpr uint32_t kPeriodMs = 10;

    struct Counters {
        uint32_t primaryOpens = 0;
        uint32_t fallbackOpens = 0;
        uint32_t refused = 0;
        uint32_t streamsOpen = 0;
        uint64_t framesPlayed = 0;
        uint64_t framesCaptured = 0;
        // Times a primary transfer waited for the clock (one a transfer
        // while the clock paces it).
        uint64_t waits = 0;
    };

    explicit CQVAudioRoom(Clock clock = Clock::RealTime, uint32_t rate = 11025);
    ~CQVAudioRoom() override;
    CQVAudioRoom(const CQVAudioRoom&) = delete;
    CQVAudioRoom& operator=(const CQVAudioRoom&) = delete;

    uint32_t Rate() const { return m_rate; }
    // The clock in frames since the room was made.
    int64_t Now();
    // The frame time of a tick of the qvOsTickMs clock (within about 24
    // days of now), at the current speed: the two clocks read at once, so
    // within a millisecond. On the manual clock, the tick counts from now.
    int64_t FrameAt(uint32_t tick);
    // Manual clock only: moves the clock on and wakes waiting transfers.
    void Advance(uint32_t frames);

    // The echo path: delay in milliseconds, gain, impulse response (taps one
    // frame apart; {1} when empty).
    void SetEcho(uint32_t delayMs, float gain, std::vector<float> response = {});
    // Uniform noise of at most this amplitude (0: none), from a fixed seed.
    void SetNoise(uint32_t amplitude);
    // The near-end source of every microphone: silence, a tone, samples
    // played in a loop from frame time 0, or a function of the frame time.
    void SetNearSilence();
    void SetNearTone(uint32_t hz, uint32_t amplitude);
    void SetNearSamples(std::vector<int16_t> samples);
    void SetNearSource(std::function<int16_t(int64_t)> source);
    // Receives every sample block a speaker stream writes, in write order
    // (called under the room's lock: copy only).
    void SetSpeakerSink(std::function<void(const int16_t*, uint32_t)> sink);
    // The same with the frame time at which the block's first sample plays
    // (a recording keyed to the room's clock).
    void SetSpeakerSinkAt(std::function<void(int64_t, const int16_t*, uint32_t)> sink);

    void RefusePrimary(bool refuse);
    void RefuseFallback(bool refuse);
    // Every fallback open takes this long (real time) before it answers.
    void DelayFallbackOpens(uint32_t ms);
    // The next transfer of any stream waits this long (real time) first.
    void Stall(uint32_t ms);
    // Real-time clock speed in percent (100: real time; 90: 10 % slow).
    void SetSpeed(uint32_t percent);
    Counters Count();

    IQVAudioPcm* OpenPrimary(QVAudioDir dir, uint32_t index, const QVAudioFormat& format,
                             uint32_t bufferBytes, QVAudioError* error) override;
    uint32_t FallbackCount(QVAudioDir dir) override;
    IQVAudioPcm* OpenFallback(QVAudioDir dir, uint32_t attempt, const QVAudioFormat& format,
                              uint32_t bufferFrames, QVAudioError* error) override;
    bool IsMissingEndpoint(const QVAudioError& error) override;
    void ListPlayback(const std::function<void(uint32_t, uint32_t, const char*)>& f) override;

private:
    class Stream;
    friend class Stream;

    IQVAudioPcm* Open(QVAudioDir dir, bool primary, const QVAudioFormat& format,
                      uint32_t bufferFrames, QVAudioError* error);
    int64_t NowLocked() QV_REQUIRES(m_mutex);
    // Waits, with the lock held, until pred() holds or `interrupted` is set;
    // on the real clock pred is expected to hold once the clock reaches
    // `frame`.
    template <class Pred>
    void WaitFor(CQVMutexGuard& lock, const bool& interrupted, int64_t frame, Pred pred)
        QV_REQUIRES(m_mutex);
    void PlayLocked(int64_t at, const int16_t* samples, uint32_t frames) QV_REQUIRES(m_mutex);
    int16_t HearLocked(int64_t t) QV_REQUIRES(m_mutex);
    int32_t LineAt(int64_t t) const QV_REQUIRES(m_mutex);
    void StallOnce();
    void Closed();

    const Clock m_clock;
    const uint32_t m_rate;
    const std::chrono::steady_clock::time_point m_start;

    CQVMutex m_mutex;
    std::condition_variable m_wake;
    int64_t m_manualNow QV_GUARDED_BY(m_mutex) = 0;
    // Real clock: frames counted at m_speed from m_base (frame) at m_baseTime.
    int64_t m_baseFrame QV_GUARDED_BY(m_mutex) = 0;
    std::chrono::steady_clock::time_point m_baseTime QV_GUARDED_BY(m_mutex);
    uint32_t m_speed QV_GUARDED_BY(m_mutex) = 100;

    std::vector<int32_t> m_line QV_GUARDED_BY(m_mutex);
    std::vector<int64_t> m_lineStamp QV_GUARDED_BY(m_mutex);
    uint32_t m_delayFrames QV_GUARDED_BY(m_mutex) = 0;
    float m_gain QV_GUARDED_BY(m_mutex) = 0.0f;
    struct Tap {
        uint32_t offset; // frames after the delay
        float weight;
    };
    std::vector<Tap> m_taps QV_GUARDED_BY(m_mutex){Tap{0, 1.0f}};
    uint32_t m_noise QV_GUARDED_BY(m_mutex) = 0;
    uint32_t m_noiseState QV_GUARDED_BY(m_mutex) = 12345;
    std::function<int16_t(int64_t)> m_near QV_GUARDED_BY(m_mutex);
    std::function<void(const int16_t*, uint32_t)> m_sink QV_GUARDED_BY(m_mutex);
    std::function<void(int64_t, const int16_t*, uint32_t)> m_sinkAt QV_GUARDED_BY(m_mutex);

    bool m_refusePrimary QV_GUARDED_BY(m_mutex) = false;
    bool m_refuseFallback QV_GUARDED_BY(m_mutex) = false;
    std::atomic<uint32_t> m_stallMs{0};
    std::atomic<uint32_t> m_openDelayMs{0};
    Counters m_counters QV_GUARDED_BY(m_mutex);
};
