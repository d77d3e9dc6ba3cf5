// The audio processor of one microphone: webrtc-audio-processing's module
// (echo canceller or its mobile variant, noise suppression, voice activity
// detection, high-pass filter) at 8000 Hz mono in 10 ms blocks, fed with
// the engine's 40 ms frames of 11025 Hz (882 bytes).
//
// ProcessBoth queues the render (played) and capture frames in 1764-byte
// queues and processes them in 880-byte pieces (440 samples, two 11:8
// resampler blocks, four 10 ms blocks), so its output is one frame behind
// its input and the first frame after a build is silence. A piece in which
// no 10 ms block has voice comes out as zeros (the voice gate); the tap,
// when set, sees every piece as it came in and as processed before that
// gate (measurements of the canceller).
//
// Settings (-1 = the default): mobile (iMobile when not negative, else
// uAecMobile) chooses the mobile canceller with comfort noise and the
// routing mode iRouteMode (0..4 quiet earpiece .. loud speakerphone, other
// values 4); otherwise the canceller with delay logging at the suppression
// level iEchoSupLevel (0..2 low, moderate, high, other values 2) and noise
// suppression at iNoiseSupLevel (0..3 low .. very high, other values 0).
// Voice detection always, likelihood iVoiceDetLevel (0..3 very low .. high,
// other values 3).
//
// Delay: GetEchoDelay gives the echo delay the canceller's delay metrics
// point at. Those metrics give the residual between the delay the
// canceller was told and the real one, so the estimate is the delay told
// last plus the median residual, never below 0.
//
// Threads: every operation takes the processor's lock; the tap runs under
// it.
#pragma once
#include <cstdint>
#include <functional>

#include "qvOsLock.h"
#include "qvSplResample.h"

namespace webrtc {
class AudioProcessing;
class AudioFrame;
} // namespace webrtc

class CQVAudioProc {
public:
    static constexpr uint32_t kFrameBytes = 882;
    static constexpr uint32_t kPieceBytes = 880;
    static constexpr uint32_t kQueueBytes = 1764;
    // Render history (1.49 s) and the largest echo delay applied (about 1 s).
    static constexpr uint32_t kHistorySamples = 16384;
    static constexpr uint32_t kMaxShiftSamples = 11025;
    // The render stream is shifted by the delay less this margin, so the
    // echo always comes after the render the canceller holds: a residual
    // it can measure and that its filter covers.
    static constexpr uint32_t kMarginMs = 40;
    // Delay metrics whose deviation is above this are not a measurement.
    static constexpr int kMaxSpreadMs = 40;

    // The levels the module runs with, after the mapping of the settings.
    struct Applied {
        bool mobile = false;
        int routeMode = -1;
        int echoSupLevel = -1;
        int noiseSupLevel = -1;
        bool noiseSuppression = false;
        int likelihood = -1;
    };

    // A processed piece before the voice gate, with the piece as it came in.
    using Tap = std::function<void(const int16_t* in, const int16_t* out, uint32_t count)>;

    CQVAudioProc() = default;
    ~CQVAudioProc();
    CQVAudioProc(const CQVAudioProc&) = delete;
    CQVAudioProc& operator=(const CQVAudioProc&) = delete;

    bool Initialize(uint32_t channels, uint32_t aecMobile, int mobile, int routeMode,
                    int echoSupLevel, int noiseSupLevel, int voiceDetLevel);
    void Clean();
    // 1 processed (the capture frame replaced by processed audio one frame
    // late), 0 refused or failed (the capture frame as it was).
    int ProcessBoth(const uint8_t* render, uint32_t renderSize, uint8_t* capture,
                    uint32_t captureSize, uint32_t delayMs);
    // The estimated echo delay in ms, or -1 (mobile mode, no module, no
    // metrics yet).
    int GetEchoDelay();
    // The canceller's median delay residual since the last call, or -1 on
    // error (for the benchmark of the delay rules).
    int GetDelayResidual(int* median);

    bool Built();
    Applied Settings();
    void SetTap(Tap tap);
    // For comparisons (the benchmark): the delay goes to the library as it
    // is told, without the processor's own render shift.
    void SetLibraryDelay(bool on);

private:
    bool Build(uint32_t channels);
    int RenderOne(const int16_t* piece);
    int CaptureOne(int16_t* piece);
    void FreeLocked();
    static void DropFront(uint8_t* queue, uint32_t* fill, uint32_t* done);

    CQVLock m_lock;
    webrtc::AudioProcessing* m_apm = nullptr;
    webrtc::AudioFrame* m_capFrame = nullptr;
    webrtc::AudioFrame* m_renFrame = nullptr;
    QVSplState22To16* m_capDown = nullptr;
    QVSplState22To16* m_renDown = nullptr;
    QVSplState16To22* m_capUp = nullptr;
    int32_t* m_scratch = nullptr; // three blocks of 256 words
    int16_t m_tapIn[kPieceBytes / 2] = {};
    uint8_t* m_capQueue = nullptr;
    uint32_t m_capFill = 0;
    uint32_t m_capDone = 0;
    uint8_t* m_renQueue = nullptr;
    uint32_t m_renFill = 0;
    uint32_t m_renDone = 0;
    // The render history that the echo delay is taken from: samples
    // written and fed to the canceller since the build, and the shift.
    int16_t* m_renHistory = nullptr;
    uint64_t m_renWritten = 0;
    uint64_t m_renRead = 0;
    uint32_t m_shiftSamples = 0;
    bool m_libraryDelay = false;
    bool m_metricsSeen = false;
    int m_lastMedian = 0;
    int m_lastStd = 0;
    uint32_t m_channels = 1;
    uint32_t m_aecMobile = 0xFFFFFFFFu;
    int m_mobile = -1;
    int m_routeMode = -1;
    int m_echoSupLevel = -1;
    int m_noiseSupLevel = -1;
    int m_voiceDetLevel = -1;
    bool m_isMobile = false;
    uint32_t m_toldMs = 0;
    Applied m_applied;
    Tap m_tap;
};
