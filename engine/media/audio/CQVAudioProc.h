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
// Delay: the delay given to ProcessBoth, less a margin, delays the render
// stream here (the library is told 0); the canceller runs delay-agnostic
// with the extended filter, so it finds the echo itself within about 200
// ms after that shift. A new shift given to ProcessBoth restarts the
// canceller. The delay finder (CQVAudioDelayFinder) watches the render as
// played against the capture; GetEchoDelay gives its delay, or before it
// has one the shift plus the median of the canceller's delay metrics (which
// come after 2 s of far-end audio from a start and then about every 10 s),
// never below 0.
//
// Trials: a second canceller (the candidate, built beside the first and
// idle until a trial) can run on the same streams with the render shifted
// for another delay (StartTrial). Both see every piece; over the pieces
// heard while the far end played that follow the candidate's settling
// (windows of kQualityPieces pieces), TrialGainDb compares the energy of
// the canceller in force's output with the candidate's, part by part
// (positive: the candidate leaves less), over the parts the echo
// dominates, and gives the median. EndTrial either puts the
// candidate in force (the first canceller goes idle, nothing restarts) or
// drops it. The candidate costs about as much as the first canceller, and
// only while a trial runs.
//
// Quality: every kQualityPieces pieces heard while the far end played,
// the energy in against the energy out before the voice gate (QualityDb).
//
// Threads: every operation takes the processor's lock; the tap runs under
// it.
#pragma once
#include <cstdint>
#include <functional>

#include "CQVAudioDelayFinder.h"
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
    // The render stream is shifted by the delay less a margin, so the echo
    // always comes after the render the canceller holds: a residual it can
    // measure and that its filter covers. A delay found or fixed is known
    // within about 16 ms on speech, less well on music, whose repeats give
    // the finder several lags (kMarginMs); the device's hint is a guess
    // (kHintMarginMs).
    static constexpr uint32_t kMarginMs = 32;
    static constexpr uint32_t kHintMarginMs = 40;
    // Delay metrics whose deviation is above this are not a measurement.
    static constexpr int kMaxSpreadMs = 40;
    // A piece counts for the quality while one of the last kFarFrames
    // render frames had at least this mean square (RMS 200); a window is
    // kQualityPieces such pieces (about 1 s).
    static constexpr double kFarEnergy = 200.0 * 200.0;
    static constexpr uint32_t kFarFrames = 16;
    static constexpr uint32_t kQualityPieces = 25;
    // A trial compares the two cancellers in parts of kComparePieces
    // pieces (200 ms), at most kMaxCompares of them. A part counts only
    // when one of the two removes at least kEchoPartDb of what came in: the
    // echo then dominates it. Near-end speech, which neither removes, keeps
    // a part below that, so a talker does not pull the comparison to 0 dB.
    static constexpr uint32_t kComparePieces = 5;
    static constexpr uint32_t kMaxCompares = 64;
    static constexpr double kEchoPartDb = 15.0;
    // The comparison is over the latest kRecentParts parts: a fresh
    // candidate's first parts, before its filter converged, roll out.
    static constexpr uint32_t kRecentParts = 8;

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
                    uint32_t captureSize, uint32_t delayMs, uint32_t marginMs = kMarginMs);
    // The estimated echo delay in ms, or -1 (mobile mode, no module, no
    // metrics yet).
    int GetEchoDelay();

    // How well the canceller removes the echo: 10*log10(energy in / energy
    // out, before the voice gate) over the last window of kQualityPieces
    // pieces heard while the far end played, and the number of windows
    // completed since the build (0: none yet).
    uint32_t QualityWindows();
    double QualityDb();

    // A trial of `delayMs` beside the canceller in force (see above), whose
    // first `settleParts` parts are not compared: false when there is no
    // candidate (mobile mode, not built) or one runs.
    bool StartTrial(uint32_t delayMs, uint32_t settleParts);
    // Ends a running trial; `adopt` puts the candidate in force.
    void EndTrial(bool adopt);
    // Windows since the trial began; the parts compared after the settling
    // ones (those the echo dominates), and their comparison in dB: the
    // median over the latest `latest` of them (at most kRecentParts) of
    // (energy out of the canceller in force / out of the candidate); 0
    // before the first part.
    uint32_t TrialWindows();
    uint32_t TrialParts();
    double TrialGainDb(uint32_t latest = kRecentParts);

    // The delay the finder sees between the streams (ms, -1 none yet).
    int FoundDelay();

    bool Built();
    Applied Settings();
    void SetTap(Tap tap);

private:
    // One canceller: the processing module and the render as it hears it
    // (shifted by its own delay, down to 8 kHz by its own resampler).
    struct Canceller {
        webrtc::AudioProcessing* apm = nullptr;
        QVSplState22To16* renDown = nullptr;
        uint32_t shiftSamples = 0;
    };

    bool Build(uint32_t channels) QV_REQUIRES(m_lock);
    webrtc::AudioProcessing* MakeModule() QV_REQUIRES(m_lock);
    static uint32_t ShiftOf(uint32_t delayMs, uint32_t marginMs);
    int RenderOne(const int16_t* piece) QV_REQUIRES(m_lock);
    bool RenderTo(Canceller& c) QV_REQUIRES(m_lock);
    int CaptureOne(int16_t* piece) QV_REQUIRES(m_lock);
    bool CaptureThrough(Canceller& c, int16_t* down, double* energy, bool* voiced)
        QV_REQUIRES(m_lock);
    void FreeLocked() QV_REQUIRES(m_lock);
    static void DropFront(uint8_t* queue, uint32_t* fill, uint32_t* done);
    void NoteRender(const int16_t* frame) QV_REQUIRES(m_lock);
    void NoteCapture(const int16_t* in, const int16_t* out, double downIn, double mainOut,
                     double candOut) QV_REQUIRES(m_lock);
    bool RestartLocked(Canceller& c) QV_REQUIRES(m_lock);

    CQVLock m_lock;
    Canceller m_main QV_GUARDED_BY(m_lock);
    Canceller m_cand QV_GUARDED_BY(m_lock);
    bool m_trial QV_GUARDED_BY(m_lock) = false;
    webrtc::AudioFrame* m_capFrame QV_GUARDED_BY(m_lock) = nullptr;
    webrtc::AudioFrame* m_renFrame QV_GUARDED_BY(m_lock) = nullptr;
    QVSplState22To16* m_capDown QV_GUARDED_BY(m_lock) = nullptr;
    QVSplState16To22* m_capUp QV_GUARDED_BY(m_lock) = nullptr;
    // The render as played, down to 8 kHz for the delay finder.
    QVSplState22To16* m_findDown QV_GUARDED_BY(m_lock) = nullptr;
    int16_t m_findRender[320] QV_GUARDED_BY(m_lock) = {};
    CQVAudioDelayFinder m_finder QV_GUARDED_BY(m_lock);
    int32_t* m_scratch QV_GUARDED_BY(m_lock) = nullptr; // three blocks of 256 words
    int16_t m_tapIn[kPieceBytes / 2] QV_GUARDED_BY(m_lock) = {};
    uint8_t* m_capQueue QV_GUARDED_BY(m_lock) = nullptr;
    uint32_t m_capFill QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_capDone QV_GUARDED_BY(m_lock) = 0;
    uint8_t* m_renQueue QV_GUARDED_BY(m_lock) = nullptr;
    uint32_t m_renFill QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_renDone QV_GUARDED_BY(m_lock) = 0;
    // The render history that the echo delay is taken from: samples
    // written and fed to the canceller since the build, and the shift.
    int16_t* m_renHistory QV_GUARDED_BY(m_lock) = nullptr;
    uint64_t m_renWritten QV_GUARDED_BY(m_lock) = 0;
    uint64_t m_renRead QV_GUARDED_BY(m_lock) = 0;
    // The quality window (QualityDb).
    double m_renEnergy[kFarFrames] QV_GUARDED_BY(m_lock) = {};
    uint32_t m_renEnergyAt QV_GUARDED_BY(m_lock) = 0;
    double m_winIn QV_GUARDED_BY(m_lock) = 0;
    double m_winOut QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_winPieces QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_windows QV_GUARDED_BY(m_lock) = 0;
    double m_lastDb QV_GUARDED_BY(m_lock) = 0;
    // The trial's comparison window.
    int16_t m_candIn[320] QV_GUARDED_BY(m_lock) = {};
    double m_cmpIn QV_GUARDED_BY(m_lock) = 0;
    double m_cmpMain QV_GUARDED_BY(m_lock) = 0;
    double m_cmpCand QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_cmpPieces QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_cmpWindows QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_cmpParts QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_cmpSettle QV_GUARDED_BY(m_lock) = 0;
    double m_cmpGains[kMaxCompares] QV_GUARDED_BY(m_lock) = {};
    uint32_t m_cmpCount QV_GUARDED_BY(m_lock) = 0;
    bool m_metricsSeen QV_GUARDED_BY(m_lock) = false;
    int m_lastMedian QV_GUARDED_BY(m_lock) = 0;
    int m_lastStd QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_channels QV_GUARDED_BY(m_lock) = 1;
    uint32_t m_aecMobile QV_GUARDED_BY(m_lock) = 0xFFFFFFFFu;
    int m_mobile QV_GUARDED_BY(m_lock) = -1;
    int m_routeMode QV_GUARDED_BY(m_lock) = -1;
    int m_echoSupLevel QV_GUARDED_BY(m_lock) = -1;
    int m_noiseSupLevel QV_GUARDED_BY(m_lock) = -1;
    int m_voiceDetLevel QV_GUARDED_BY(m_lock) = -1;
    bool m_isMobile QV_GUARDED_BY(m_lock) = false;
    Applied m_applied QV_GUARDED_BY(m_lock);
    Tap m_tap QV_GUARDED_BY(m_lock);
};
