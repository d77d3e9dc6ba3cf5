// The echo-cancel unit of one microphone of the audio module: keeps the
// frames its paired speaker played (the render list), runs the processor
// (CQVAudioProc) on each captured frame with the oldest of them, chooses
// the echo delay it tells the processor, and holds capture back while the
// canceller starts.
//
// - Render: RenderPut appends a played frame (the unit owns it then);
//   RenderTake hands the oldest one to the capture side. Until the first
//   render frame after a start no capture frame is processed; afterwards a
//   missing render frame is replaced by a zero frame.
// - The first four captured frames after a start are zeroed.
// - Start hold: the first render frame with far-end audio starts a hold
//   that drops capture until 50 far-end frames or 12 frames without
//   far-end audio have been played since it began.
// - Delay: fixed (SetFixedDelay, 0 = none) beats measured beats the
//   device's hint. Every 50 render frames counted from the first far-end
//   one the processor's estimate is taken (its delay finder's, else the
//   canceller's metrics). With a fixed delay it is averaged with the
//   previous one (halved sum) and only logged, and nothing below runs.
//   Otherwise an estimate within kConfirmMs of the delay in force confirms
//   it, and one further off is tried.
// - Trials: the processor runs a second canceller at the estimate on the
//   same streams while the one in force goes on (CQVAudioProc::StartTrial)
//   and compares what the two leave in 200 ms parts of far-end audio after
//   the first kSettleParts, counting only the parts the echo dominates
//   (near-end speech does not decide), judged on the median part after
//   every part. A candidate that leaves kClearDb less over the latest
//   kClearParts parts is put in force at once, kBetterDb less when the
//   finder moved from the delay in force to the candidate's (the echo
//   moved); once kJudgeParts parts are compared and
//   kJudgeWindows windows have passed (a fresh candidate has converged),
//   one that leaves at least kBetterDb less is put in force (kAtHintDb when
//   the delay in force is only the hint: a found delay that cancels as
//   well replaces a guess), and one that leaves kWorseDb more is dropped.
//   After kTrialWindows windows (about 1 s of far-end audio each) one that
//   leaves no more (kEvenDb) over kClearParts parts is put in force and any
//   other is dropped; a dropped estimate is passed over for kPassOverFrames
//   render frames, twice as long after each further drop of it (at most
//   kPassOverMaxFrames). The canceller in force never starts afresh:
//   near-end speech (double talk), which a fresh candidate cannot beat,
//   costs the echo nothing, and a change of the echo's delay is followed
//   by the first candidate that cancels it.
// - Trials also start, between the measurements, when the finder's delay
//   has stood kConfirmMs or more away from the delay in force (and from
//   the one on trial, which is put in force first when it already wins
//   over kClearParts parts, and otherwise gives way) for kFollowFrames
//   render frames, and when the level of the canceller in
//   force (the mean of its first kKeptWindows quality windows, then
//   followed slowly) falls: two windows together kDropDb below it try the
//   finder's delay, the delay in force included (the canceller may have
//   lost its own alignment).
// - Tone: the process-wide tone file (SetTonePath) is loaded at every start;
//   ToneFrame would replace played frames with it and hold capture during it
//   and a 480 ms tail, but nothing starts the tone, so it never plays.
//
// Pool buffers: the render list holds QVSysBuf records of the system
// object given to Start; the unit frees them with BufFree.
//
// Threads: the owner calls Start, Stop, RenderPut, RenderDrop, RenderTake
// and ToneFrame under its microphone slot's lock; Process and IsHolding
// may run outside it on the worker that also does the rest, so the unit
// has no lock of its own beyond the processor's.
#pragma once
#include <cstdint>
#include <string>

#include "CQVAudioProc.h"
#include "CQVList.h"

class IQVSys;
struct QVSysBuf;

class CQVExtAudioAec {
public:
    static constexpr uint32_t kFrameBytes = 882;
    static constexpr uint32_t kHoldFarFrames = 50;
    static constexpr uint32_t kHoldQuietFrames = 12;
    static constexpr uint32_t kMeasureFrames = 50;
    static constexpr uint32_t kZeroCaptureFrames = 4;
    // The delay rules (see above).
    static constexpr uint32_t kConfirmMs = 24;
    static constexpr uint32_t kSettleParts = 1;
    static constexpr uint32_t kClearParts = 3;
    static constexpr uint32_t kJudgeParts = CQVAudioProc::kRecentParts;
    static constexpr uint32_t kJudgeWindows = 3;
    static constexpr uint32_t kTrialWindows = 6;
    static constexpr double kBetterDb = 3.0;
    static constexpr double kAtHintDb = -1.0;
    static constexpr double kClearDb = 10.0;
    static constexpr double kEvenDb = 0.0;
    static constexpr double kWorseDb = 3.0;
    static constexpr uint32_t kPassOverFrames = 250;
    static constexpr uint32_t kPassOverMaxFrames = 1500;
    static constexpr uint32_t kFollowFrames = 4;
    static constexpr uint32_t kKeptWindows = 3;
    static constexpr double kDropDb = 6.0;

    CQVExtAudioAec() = default;
    ~CQVExtAudioAec();
    CQVExtAudioAec(const CQVExtAudioAec&) = delete;
    CQVExtAudioAec& operator=(const CQVExtAudioAec&) = delete;

    int Start(IQVSys* sys, uint32_t aecMobile, int mobile, int routeMode, int echoSupLevel,
              int noiseSupLevel, int voiceDetLevel);
    void Stop();
    int RenderPut(QVSysBuf* frame, bool farEnd);
    void RenderDrop();
    QVSysBuf* RenderTake(QVSysBuf* capture);
    int Process(QVSysBuf* capture, QVSysBuf* render, uint32_t delayHintMs);
    bool IsHolding() const;
    // The tone routine on a played frame (data, size).
    void ToneFrame(uint8_t* data, uint32_t size, uint32_t now);

    void SetFixedDelay(uint32_t ms) { m_fixedDelay = ms; }
    uint32_t FixedDelay() const { return m_fixedDelay; }
    uint32_t MeasuredDelay() const { return m_measuredDelay; }
    // The delay on trial beside the one in force (0: no trial).
    uint32_t TrialDelay() const { return m_trial.active ? m_trial.delay : 0; }
    // The delay the next Process tells the processor.
    uint32_t ChosenDelay(uint32_t hintMs) const;
    bool Running() const { return m_running != 0; }
    bool ToneLoaded() const { return m_toneLoaded != 0; }
    CQVAudioProc& Proc() { return m_proc; }

    // The process-wide tone path: 1 taken, 0 refused (no such file, empty,
    // too long, or outside the sandbox). The caller serialises calls.
    static int SetTonePath(const char* path);
    static std::string TonePath();

private:
    void FreeRenderList();
    void Measure();
    void StartTrial(uint32_t delay);
    void CheckQuality();
    void CheckTrial();
    void FollowFinder();
    // The finder's delay lies at `delay` and away from the delay in force.
    bool FinderMovedTo(uint32_t delay);
    // What a candidate must win by to be put in force (TrialGainDb).
    double Needed() const;
    // Ends the trial; a candidate not taken is passed over a while unless
    // `passOver` is false (another estimate took its place).
    void EndTrial(bool adopt, double db, bool passOver = true);
    bool PassedOver(uint32_t delay) const;
    int LoadTone();
    void FreeTone();

    IQVSys* m_sys = nullptr;
    uint32_t m_running = 0;
    uint32_t m_fixedDelay = 0;
    CQVAudioProc m_proc;
    uint32_t m_renderSeen = 0;
    uint8_t m_zeroFrame[kFrameBytes] = {};
    CQVList m_renderList;
    uint32_t m_measuredDelay = 0;
    uint32_t m_measureCount = 0;
    struct Trial {
        bool active = false;
        uint32_t delay = 0;
        uint32_t seen = 0;  // windows looked at
        uint32_t parts = 0; // parts compared, looked at
    };
    Trial m_trial;
    uint32_t m_hintMs = 80;
    // The level of the canceller in force (QualityDb windows).
    uint32_t m_seenWindows = 0;
    uint32_t m_keptWindows = 0;
    double m_keptDb = 0;
    double m_prevDb = 0;
    // The finder's delay away from the one in force, and for how many
    // render frames in a row.
    uint32_t m_followDelay = 0;
    uint32_t m_followFrames = 0;
    // Render frames since the start: the clock of passing over.
    uint32_t m_frames = 0;
    // The last estimate dropped, until when it is passed over, and for how
    // long the next drop of it passes it over.
    uint32_t m_droppedDelay = 0;
    uint32_t m_passOverUntil = 0;
    uint32_t m_passOverFrames = kPassOverFrames;
    uint32_t m_toneLoaded = 0;
    uint32_t m_tonePlaying = 0;
    uint32_t m_toneTail = 0;
    uint32_t m_toneTailStart = 0;
    uint8_t* m_toneData = nullptr;
    uint32_t m_toneSize = 0;
    uint32_t m_tonePos = 0;
    uint32_t m_holdRequest = 0;
    uint32_t m_zeroCapture = 0;
    uint32_t m_hold = 0;
    uint32_t m_holdFar = 0;
    uint32_t m_holdQuiet = 0;
};
