/*
 * Removes the speaker's echo from microphone audio with WebRTC's audio processing module.
 * ProcessBoth queues one render and one capture frame at 11025 Hz and works through them in pieces
 * of 440 samples: RenderOne gives the canceller the render piece, delayed by the expected echo
 * delay, then CaptureOne brings the capture piece down to 8000 Hz, cancels, measures and brings it
 * back up. A second canceller can run on the same audio with another delay, and EndTrial can swap
 * it in. Initialize must have built the module before ProcessBoth accepts frames. The queues,
 * scratch memory and cancellers are shared state under m_lock; the inner steps expect it to be
 * held.
 */
#include "CQVAudioProc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "CQVLog.h"

namespace {

constexpr int kRate = 8000;
constexpr uint32_t kBlock8k = 80;   // 10 ms at 8000 Hz
constexpr uint32_t kBlock11k = 220; // one resampler block in
constexpr uint32_t kBlockOut = 160; // one resampler block out
// One piece is two resampler blocks of 220 samples, which become 2 * 160 = 320 samples at 8000 Hz,
// or four module blocks of 80. A size that is not a multiple of 220 would leave a remainder
// unprocessed.
constexpr uint32_t kPieceSamples = 440;
// The scratch memory has three areas of this many 32-bit words, each with room for 512 16-bit
// samples. A shifted piece (440) or a downsampled one (320) therefore fits one area while the
// resampler works in another.
constexpr uint32_t kScratchWords = 256;

// Maps 0 to 4 onto the routing modes from quietest to loudest. Any other value gives the loud
// speakerphone, the same fallback that Build records in the applied settings.
webrtc::EchoControlMobile::RoutingMode RouteOf(int v)
{
    using M = webrtc::EchoControlMobile;
    static const M::RoutingMode modes[] = {M::kQuietEarpieceOrHeadset, M::kEarpiece,
                                           M::kLoudEarpiece, M::kSpeakerphone,
                                           M::kLoudSpeakerphone};
    return modes[(v < 0 || v > 4) ? 4 : v];
}

// Replaces a value outside 0..top by `otherwise` instead of moving it to the nearest bound:
// Clamp(-1, 3, 0) gives 0, but Clamp(-1, 2, 2) gives 2.
int Clamp(int v, int top, int otherwise)
{
    return (v < 0 || v > top) ? otherwise : v;
}

} // namespace

CQVAudioProc::~CQVAudioProc()
{
    Clean();
}

// Builds the module, or keeps the one already built when the settings compared here are unchanged.
// The raw arguments are compared, not the clamped ones, so going from one out-of-range value to
// another also rebuilds.
bool CQVAudioProc::Initialize(uint32_t channels, uint32_t aecMobile, int mobile, int routeMode,
                              int echoSupLevel, int noiseSupLevel, int voiceDetLevel)
{
    bool changed = false;
    {
        // This guard ends before Clean is called, because Clean takes m_lock itself.
        CQVAutoLock guard(m_lock);
        changed = aecMobile != m_aecMobile || mobile != m_mobile || routeMode != m_routeMode ||
            echoSupLevel != m_echoSupLevel || noiseSupLevel != m_noiseSupLevel ||
            voiceDetLevel != m_voiceDetLevel;
    }
    if (changed)
        Clean();
    qvLog(1,
          "CQVAudioProc::Initialize: uAecMobile=%d, iMobile=%d, iRouteMode=%d, "
          "iEchoSupLevel=%d, iNoiseSupLevel=%d, iVoiceDetLevel=%d",
          static_cast<int>(aecMobile), mobile, routeMode, echoSupLevel, noiseSupLevel,
          voiceDetLevel);
    CQVAutoLock guard(m_lock);
    // Checked under the second lock, since another thread may have built the module after the
    // first one was released.
    if (m_main.apm)
        return true;
    m_aecMobile = aecMobile;
    m_mobile = mobile;
    m_routeMode = routeMode;
    m_echoSupLevel = echoSupLevel;
    m_noiseSupLevel = noiseSupLevel;
    m_voiceDetLevel = voiceDetLevel;
    // A failed build may have allocated only some members. FreeLocked copes with that, as deleting
    // null does nothing, and a later call with the same settings tries again because m_main.apm is
    // null.
    if (!Build(channels)) {
        FreeLocked();
        return false;
    }
    return true;
}

// Allocates and resets everything for a fresh stream; the caller holds m_lock and frees what
// exists when this returns false. m_isMobile and m_applied must be set before MakeModule, which
// reads them.
bool CQVAudioProc::Build(uint32_t channels)
{
    m_capDown = new (std::nothrow) QVSplState22To16();
    m_capUp = new (std::nothrow) QVSplState16To22();
    m_findDown = new (std::nothrow) QVSplState22To16();
    m_main.renDown = new (std::nothrow) QVSplState22To16();
    m_scratch = new (std::nothrow) int32_t[3 * kScratchWords]();
    m_capQueue = new (std::nothrow) uint8_t[kQueueBytes]();
    m_renQueue = new (std::nothrow) uint8_t[kQueueBytes]();
    m_renHistory = new (std::nothrow) int16_t[kHistorySamples]();
    m_capFrame = new (std::nothrow) webrtc::AudioFrame();
    m_renFrame = new (std::nothrow) webrtc::AudioFrame();
    if (!m_capDown || !m_capUp || !m_findDown || !m_main.renDown || !m_scratch || !m_capQueue ||
        !m_renQueue || !m_renHistory || !m_capFrame || !m_renFrame)
        return false;
    WebRtcSpl_ResetResample22khzTo16khz(m_capDown);
    WebRtcSpl_ResetResample22khzTo16khz(m_findDown);
    WebRtcSpl_ResetResample22khzTo16khz(m_main.renDown);
    WebRtcSpl_ResetResample16khzTo22khz(m_capUp);
    m_finder.Reset();
    // A non-negative m_mobile overrides m_aecMobile; a negative one leaves the choice to it. With
    // m_aecMobile 1, m_mobile -1 selects the mobile canceller and m_mobile 0 the full one.
    m_isMobile = (m_mobile >= 0 ? m_mobile : static_cast<int>(m_aecMobile)) != 0;
    m_applied = Applied();
    m_applied.mobile = m_isMobile;
    if (m_isMobile)
        m_applied.routeMode = Clamp(m_routeMode, 4, 4);
    else {
        m_applied.echoSupLevel = Clamp(m_echoSupLevel, 2, 2);
        m_applied.noiseSupLevel = Clamp(m_noiseSupLevel, 3, 0);
    }
    m_applied.likelihood = Clamp(m_voiceDetLevel, 3, 3);
    m_main.apm = MakeModule();
    if (!m_main.apm)
        return false;
    // Read back from the module rather than assumed: MakeModule turns noise suppression on only
    // beside the full canceller.
    m_applied.noiseSuppression = m_main.apm->noise_suppression()->is_enabled();
    // The candidate of delay trials (the mobile canceller runs none).
    if (!m_isMobile) {
        // This resampler's state is not reset here; StartTrial does that each time a trial begins.
        m_cand.renDown = new (std::nothrow) QVSplState22To16();
        m_cand.apm = m_cand.renDown ? MakeModule() : nullptr;
        if (!m_cand.apm)
            return false;
    }
    m_channels = channels;
    m_capFill = m_capDone = m_renFill = m_renDone = 0;
    m_renWritten = m_renRead = 0;
    m_metricsSeen = false;
    memset(m_renEnergy, 0, sizeof(m_renEnergy));
    m_renEnergyAt = 0;
    m_winIn = m_winOut = 0;
    m_winPieces = m_windows = 0;
    m_lastDb = 0;
    m_trial = false;
    return true;
}

// Creates one configured module, or returns null if a required step fails, in which case the
// unique_ptr frees the partial one. The caller owns the result, and FreeLocked deletes it. Both
// cancellers come from here, so a trial compares equal settings that differ only in the render
// shift.
webrtc::AudioProcessing* CQVAudioProc::MakeModule()
{
    // The canceller finds the echo itself around the render shift
    // (delay-agnostic mode) with the filter of 128 ms at 16 kHz, 256 ms at
    // our 8 kHz (extended filter): a reverberant room or a second
    // reflection stays inside it.
    webrtc::Config config;
    // The config takes ownership of the objects passed to Set, so they are not deleted here.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    using AP = webrtc::AudioProcessing;
    if (!apm || apm->Initialize(kRate, kRate, kRate, AP::kMono, AP::kMono, AP::kMono) != 0)
        return nullptr;
    // The echo delay is applied to the render stream here (see RenderOne):
    // the canceller is always told 0, so its delay metrics are the residual
    // against our own shift.
    apm->set_stream_delay_ms(0);
    apm->high_pass_filter()->Enable(true);
    if (m_isMobile) {
        apm->echo_control_mobile()->enable_comfort_noise(true);
        apm->echo_control_mobile()->set_routing_mode(RouteOf(m_routeMode));
        if (apm->echo_control_mobile()->Enable(true) != 0)
            return nullptr;
    } else {
        using EC = webrtc::EchoCancellation;
        using NS = webrtc::NoiseSuppression;
        apm->echo_cancellation()->enable_delay_logging(true);
        apm->echo_cancellation()->set_suppression_level(
            static_cast<EC::SuppressionLevel>(m_applied.echoSupLevel));
        if (apm->echo_cancellation()->Enable(true) != 0)
            return nullptr;
        apm->noise_suppression()->set_level(static_cast<NS::Level>(m_applied.noiseSupLevel));
        if (apm->noise_suppression()->Enable(true) != 0)
            return nullptr;
    }
    apm->voice_detection()->set_likelihood(
        static_cast<webrtc::VoiceDetection::Likelihood>(m_applied.likelihood));
    // Must match the blocks passed to ProcessStream: 80 samples at 8000 Hz are 10 ms.
    apm->voice_detection()->set_frame_size_ms(10);
    if (apm->voice_detection()->Enable(true) != 0)
        return nullptr;
    return apm.release();
}

void CQVAudioProc::Clean()
{
    CQVAutoLock guard(m_lock);
    FreeLocked();
}

// Expects m_lock to be held. Pointers are nulled and counters zeroed, so it can run again after a
// partial build or an earlier call. The null m_main.apm is what makes ProcessBoth refuse frames
// until the next Initialize.
void CQVAudioProc::FreeLocked()
{
    for (Canceller* c : {&m_main, &m_cand}) {
        delete c->apm;
        delete c->renDown;
        *c = Canceller();
    }
    m_trial = false;
    delete m_capFrame;
    delete m_renFrame;
    m_capFrame = m_renFrame = nullptr;
    delete m_capDown;
    delete m_capUp;
    delete m_findDown;
    m_capDown = m_findDown = nullptr;
    m_capUp = nullptr;
    delete[] m_scratch;
    m_scratch = nullptr;
    delete[] m_capQueue;
    delete[] m_renQueue;
    delete[] m_renHistory;
    m_renHistory = nullptr;
    m_renWritten = m_renRead = 0;
    m_capQueue = m_renQueue = nullptr;
    m_capFill = m_capDone = m_renFill = m_renDone = 0;
}

// Removes the oldest frame and moves the rest to the front. At least kFrameBytes must already be
// processed, otherwise the unsigned `done` would wrap below zero. The regions can overlap, hence
// memmove.
void CQVAudioProc::DropFront(uint8_t* queue, uint32_t* fill, uint32_t* done)
{
    memmove(queue, queue + kFrameBytes, *fill - kFrameBytes);
    *fill -= kFrameBytes;
    *done -= kFrameBytes;
}

// Returns 1 when `capture` was replaced by processed audio or silence. It returns 0 for a wrong
// size, a missing module, a full queue or a failed step, and then leaves the caller's buffer as it
// was.
int CQVAudioProc::ProcessBoth(const uint8_t* render, uint32_t renderSize, uint8_t* capture,
                              uint32_t captureSize, uint32_t delayMs, uint32_t marginMs)
{
    if (renderSize != kFrameBytes || !render) {
        qvLog(1, "CQVAudioProc::ProcessBoth, uSizeRen=%u", renderSize);
        return 0;
    }
    if (captureSize != kFrameBytes || !capture) {
        qvLog(1, "CQVAudioProc::ProcessBoth, uSizeCap=%u", captureSize);
        return 0;
    }
    CQVAutoLock guard(m_lock);
    if (!m_main.apm || m_renFill + kFrameBytes > kQueueBytes ||
        m_capFill + kFrameBytes > kQueueBytes)
        return 0;
    memcpy(m_renQueue + m_renFill, render, kFrameBytes);
    m_renFill += kFrameBytes;
    // Read from the queue copy, which is aligned for 16-bit samples; the caller's byte pointer
    // need not be.
    const auto* in = reinterpret_cast<const int16_t*>(m_renQueue + m_renFill - kFrameBytes);
    for (uint32_t i = 0; i < kFrameBytes / 2; ++i)
        m_renHistory[(m_renWritten + i) % kHistorySamples] = in[i];
    m_renWritten += kFrameBytes / 2;
    // Done before the pieces are processed, because NoteCapture uses these energies to decide
    // whether the far end was audible.
    NoteRender(in);
    // A new shift moves the echo against what the canceller has learnt
    // (its filter and its own alignment): it starts afresh from there.
    const uint32_t shift = ShiftOf(delayMs, marginMs);
    // m_renWritten already includes this frame, so the first frame after a build only sets the
    // shift; a new canceller has nothing to forget.
    const bool restart = shift != m_main.shiftSamples && m_renWritten > kFrameBytes / 2;
    m_main.shiftSamples = shift;
    if (restart) {
        if (!RestartLocked(m_main))
            return 0;
        // The old metrics and the half-filled quality window belong to the previous shift, so
        // neither may be mixed with what follows.
        m_metricsSeen = false;
        m_winIn = m_winOut = 0;
        m_winPieces = 0;
    }
    memcpy(m_capQueue + m_capFill, capture, kFrameBytes);
    m_capFill += kFrameBytes;
    // A piece is taken only when both queues hold one, and render goes first: the canceller must
    // know what was played before it sees the capture containing its echo.
    while (m_renFill - m_renDone >= kPieceBytes && m_capFill - m_capDone >= kPieceBytes) {
        // The queues hold whole samples at even offsets, so the pieces are
        // aligned for int16_t.
        auto* ren = reinterpret_cast<int16_t*>(m_renQueue + m_renDone);
        auto* cap = reinterpret_cast<int16_t*>(m_capQueue + m_capDone);
        if (!RenderOne(ren) || !CaptureOne(cap))
            return 0;
        m_renDone += kPieceBytes;
        m_capDone += kPieceBytes;
    }
    if (m_renDone >= kFrameBytes)
        DropFront(m_renQueue, &m_renFill, &m_renDone);
    // Until a whole processed frame is ready the caller gets silence, so unprocessed microphone
    // audio is not passed on in its place.
    if (m_capDone < kFrameBytes) {
        memset(capture, 0, kFrameBytes);
    } else {
        memcpy(capture, m_capQueue, kFrameBytes);
        DropFront(m_capQueue, &m_capFill, &m_capDone);
    }
    return 1;
}

// Turns the delay, less a margin, into samples at 11025 Hz. With a delay of 200 ms and a margin of
// 40 ms, 160 * 11025 / 1000 = 1764 samples. The margin keeps the render ahead of its echo; a delay
// at or below it gives no shift. The 64-bit product avoids overflow before the cap is applied.
uint32_t CQVAudioProc::ShiftOf(uint32_t delayMs, uint32_t marginMs)
{
    uint32_t early = delayMs > marginMs ? delayMs - marginMs : 0;
    uint64_t shift = uint64_t(early) * 11025 / 1000;
    return shift > kMaxShiftSamples ? kMaxShiftSamples : uint32_t(shift);
}

// Leaves the unshifted piece at 8000 Hz in m_findRender, which the following CaptureOne hands to
// the delay finder. The finder thus measures the full delay, not what remains after the shift.
int CQVAudioProc::RenderOne(const int16_t* piece)
{
    // The piece as played, for the delay finder.
    for (uint32_t b = 0; b < kPieceSamples / kBlock11k; ++b)
        WebRtcSpl_Resample22khzTo16khz(piece + b * kBlock11k, m_findRender + b * kBlockOut,
                                       m_findDown, m_scratch);
    bool ok = RenderTo(m_main) && (!m_trial || RenderTo(m_cand));
    // Moved on only after both cancellers have read, since they start from the same position and
    // differ only in their shift.
    m_renRead += kPieceSamples;
    if (!ok)
        qvLog(1, "CQVAudioProc::RenderOne, AnalyzeReverseStream failed");
    return ok ? 1 : 0;
}

// Feeds one canceller from the ring history. Each canceller needs its own resampler because the
// filter state continues from piece to piece and the shifted signals differ.
bool CQVAudioProc::RenderTo(Canceller& c)
{
    // The piece as it was played `c.shiftSamples` earlier (zeros before the
    // stream began).
    auto* shifted = reinterpret_cast<int16_t*>(m_scratch + 2 * kScratchWords);
    for (uint32_t i = 0; i < kPieceSamples; ++i) {
        uint64_t at = m_renRead + i;
        shifted[i] =
            at < c.shiftSamples ? 0 : m_renHistory[(at - c.shiftSamples) % kHistorySamples];
    }
    auto* down = reinterpret_cast<int16_t*>(m_scratch + kScratchWords);
    for (uint32_t b = 0; b < kPieceSamples / kBlock11k; ++b)
        WebRtcSpl_Resample22khzTo16khz(shifted + b * kBlock11k, down + b * kBlockOut, c.renDown,
                                       m_scratch);
    for (uint32_t b = 0; b < 4; ++b) {
        m_renFrame->sample_rate_hz_ = kRate;
        m_renFrame->num_channels_ = static_cast<int>(m_channels);
        m_renFrame->samples_per_channel_ = kBlock8k;
        memcpy(m_renFrame->data_, down + b * kBlock8k, kBlock8k * sizeof(int16_t));
        if (c.apm->AnalyzeReverseStream(m_renFrame) != 0)
            return false;
    }
    return true;
}

// Keeps the mean power of the last kFarFrames render frames, so that an echo arriving some frames
// after its sound still counts as far-end activity.
void CQVAudioProc::NoteRender(const int16_t* frame)
{
    double e = 0;
    for (uint32_t i = 0; i < kFrameBytes / 2; ++i)
        e += double(frame[i]) * frame[i];
    m_renEnergy[m_renEnergyAt] = e / (kFrameBytes / 2);
    m_renEnergyAt = (m_renEnergyAt + 1) % kFarFrames;
}

// Collects how much energy the canceller removes, only while a recent render frame was loud
// enough. Quiet pieces are skipped without resetting the window, so a window may span pauses.
void CQVAudioProc::NoteCapture(const int16_t* in, const int16_t* out, double downIn, double mainOut,
                               double candOut)
{
    bool far = false;
    for (double e : m_renEnergy)
        far = far || e >= kFarEnergy;
    if (!far)
        return;
    for (uint32_t i = 0; i < kPieceSamples; ++i) {
        m_winIn += double(in[i]) * in[i];
        m_winOut += double(out[i]) * out[i];
    }
    if (++m_winPieces >= kQualityPieces) {
        // Energy removed in decibels: if the output keeps a hundredth of the input energy, this is
        // about 20. The added 1.0 prevents a division by zero and the logarithm of zero on digital
        // silence.
        m_lastDb = 10 * std::log10((m_winIn + 1.0) / (m_winOut + 1.0));
        m_winIn = m_winOut = 0;
        m_winPieces = 0;
        ++m_windows;
    }
    if (!m_trial)
        return;
    // After the candidate's settling parts, each part of kComparePieces
    // pieces that the echo dominates gives one comparison; the trial's
    // result is their median, so that a short burst of either canceller
    // (the library realigns its filter now and then) does not decide.
    m_cmpIn += downIn;
    m_cmpMain += mainOut;
    m_cmpCand += candOut;
    if (++m_cmpPieces % kComparePieces == 0) {
        double mainDb = 10 * std::log10((m_cmpIn + 1.0) / (m_cmpMain + 1.0));
        double candDb = 10 * std::log10((m_cmpIn + 1.0) / (m_cmpCand + 1.0));
        // A positive gain means the candidate leaves less: 20 dB removed against 10 dB gives +10.
        // Parts where neither canceller reaches kEchoPartDb are ignored, as they say little about
        // echo. m_cmpCount keeps growing while the ring overwrites its oldest entry.
        if (++m_cmpParts > m_cmpSettle && std::max(mainDb, candDb) >= kEchoPartDb)
            m_cmpGains[m_cmpCount++ % kMaxCompares] = candDb - mainDb;
        m_cmpIn = m_cmpMain = m_cmpCand = 0;
    }
    if (m_cmpPieces < kQualityPieces)
        return;
    m_cmpPieces = 0;
    ++m_cmpWindows;
}

// Counts completed windows, which lets a caller tell a new QualityDb value from one it has already
// read.
uint32_t CQVAudioProc::QualityWindows()
{
    CQVAutoLock guard(m_lock);
    return m_windows;
}

double CQVAudioProc::QualityDb()
{
    CQVAutoLock guard(m_lock);
    return m_lastDb;
}

// Starts the second canceller afresh with its own shift. It is refused while a trial runs, and
// also before a build or with the mobile canceller, since there is then no candidate module.
bool CQVAudioProc::StartTrial(uint32_t delayMs, uint32_t settleParts)
{
    CQVAutoLock guard(m_lock);
    if (!m_cand.apm || m_trial || !RestartLocked(m_cand))
        return false;
    m_cand.shiftSamples = ShiftOf(delayMs, kMarginMs);
    WebRtcSpl_ResetResample22khzTo16khz(m_cand.renDown);
    m_cmpIn = m_cmpMain = m_cmpCand = 0;
    m_cmpPieces = m_cmpWindows = m_cmpCount = m_cmpParts = 0;
    m_cmpSettle = settleParts;
    m_trial = true;
    return true;
}

void CQVAudioProc::EndTrial(bool adopt)
{
    CQVAutoLock guard(m_lock);
    if (!m_trial)
        return;
    m_trial = false;
    if (!adopt)
        return;
    // The candidate has heard every piece since the trial began: it goes
    // on as it is, and the first canceller waits idle for the next trial.
    std::swap(m_main, m_cand);
    m_metricsSeen = false;
    m_winIn = m_winOut = 0;
    m_winPieces = 0;
}

uint32_t CQVAudioProc::TrialWindows()
{
    CQVAutoLock guard(m_lock);
    return m_cmpWindows;
}

uint32_t CQVAudioProc::TrialParts()
{
    CQVAutoLock guard(m_lock);
    return m_cmpCount;
}

// Median gain over the newest comparisons, at most `latest` and kRecentParts of them; 0 when there
// are none. For an even count it is the upper middle value: 1, 3, 5, 7 gives 5.
double CQVAudioProc::TrialGainDb(uint32_t latest)
{
    CQVAutoLock guard(m_lock);
    if (!m_cmpCount || !latest)
        return 0;
    uint32_t n = std::min({m_cmpCount, latest, kRecentParts});
    double gains[kRecentParts];
    for (uint32_t i = 0; i < n; ++i)
        gains[i] = m_cmpGains[(m_cmpCount - 1 - i) % kMaxCompares];
    std::nth_element(gains, gains + n / 2, gains + n);
    return gains[n / 2];
}

// Switching the echo component off and on makes the library initialise it again, which discards
// the learnt filter. The rest of the module keeps its state. For the mobile canceller this does
// nothing and reports success.
bool CQVAudioProc::RestartLocked(Canceller& c)
{
    if (!c.apm || m_isMobile)
        return true;
    auto* ec = c.apm->echo_cancellation();
    return ec->Enable(false) == 0 && ec->Enable(true) == 0;
}

// Processes 320 samples in place and adds the energy of the result to `energy`. `voiced` is set if
// one of the four blocks has voice and is not cleared here, so the caller starts with false.
bool CQVAudioProc::CaptureThrough(Canceller& c, int16_t* down, double* energy, bool* voiced)
{
    for (uint32_t b = 0; b < 4; ++b) {
        m_capFrame->sample_rate_hz_ = kRate;
        m_capFrame->num_channels_ = static_cast<int>(m_channels);
        m_capFrame->samples_per_channel_ = kBlock8k;
        memcpy(m_capFrame->data_, down + b * kBlock8k, kBlock8k * sizeof(int16_t));
        // The library expects the delay to be set anew for each ProcessStream call while echo
        // control is enabled.
        c.apm->set_stream_delay_ms(0);
        if (c.apm->ProcessStream(m_capFrame) != 0)
            return false;
        memcpy(down + b * kBlock8k, m_capFrame->data_, kBlock8k * sizeof(int16_t));
        for (uint32_t i = 0; i < kBlock8k; ++i)
            *energy += double(down[b * kBlock8k + i]) * down[b * kBlock8k + i];
        if (c.apm->voice_detection()->stream_has_voice())
            *voiced = true;
    }
    return true;
}

int CQVAudioProc::CaptureOne(int16_t* piece)
{
    memcpy(m_tapIn, piece, kPieceBytes);
    auto* down = reinterpret_cast<int16_t*>(m_scratch + kScratchWords);
    for (uint32_t b = 0; b < kPieceSamples / kBlock11k; ++b)
        WebRtcSpl_Resample22khzTo16khz(piece + b * kBlock11k, down + b * kBlockOut, m_capDown,
                                       m_scratch);
    // Must come before cancelling, because CaptureThrough overwrites `down` and the finder needs
    // the echo still in it.
    for (uint32_t b = 0; b < 320 / CQVAudioDelayFinder::kBlock; ++b)
        m_finder.Add(m_findRender + b * CQVAudioDelayFinder::kBlock,
                     down + b * CQVAudioDelayFinder::kBlock);
    // The candidate gets its own copy of the untouched input for the same reason.
    if (m_trial)
        memcpy(m_candIn, down, sizeof(m_candIn));
    double downIn = 0;
    for (uint32_t i = 0; i < 320; ++i)
        downIn += double(down[i]) * down[i];
    bool voiced = false;
    bool candVoiced = false;
    double mainOut = 0;
    double candOut = 0;
    if (!CaptureThrough(m_main, down, &mainOut, &voiced) ||
        (m_trial && !CaptureThrough(m_cand, m_candIn, &candOut, &candVoiced))) {
        qvLog(1, "CQVAudioProc::CaptureOne, ProcessStream failed");
        return 0;
    }
    for (uint32_t b = 0; b < kPieceSamples / kBlock11k; ++b)
        WebRtcSpl_Resample16khzTo22khz(down + b * kBlockOut, piece + b * kBlock11k, m_capUp,
                                       m_scratch + 2 * kScratchWords);
    // Measured and tapped before the voice gate below: zeroed pieces would otherwise count as
    // perfectly cancelled echo. The tap runs while ProcessBoth holds m_lock, so it delays other
    // callers.
    NoteCapture(m_tapIn, piece, downIn, mainOut, candOut);
    if (m_tap)
        m_tap(m_tapIn, piece, kPieceSamples);
    // One voiced block among the four keeps the whole piece. Only the main canceller's decision
    // counts; the candidate's is not used.
    if (!voiced)
        memset(piece, 0, kPieceBytes);
    return 1;
}

// Returns the echo delay in milliseconds, or -1 when nothing new is known. The delay finder is
// preferred; the library's metrics serve only when it has no answer.
int CQVAudioProc::GetEchoDelay()
{
    CQVAutoLock guard(m_lock);
    int median = 0;
    int stddev = 0;
    if (!m_main.apm || m_isMobile)
        return -1;
    int found = m_finder.DelayMs();
    if (found >= 0)
        return found;
    // No delay values since the last call give a deviation of -1. After its
    // first delivery the library renews the metrics only every 1250 blocks
    // (10 s): an unchanged pair is stale, measured against an older shift.
    if (m_main.apm->echo_cancellation()->GetDelayMetrics(&median, &stddev) != 0 || stddev < 0)
        return -1;
    if (m_metricsSeen && median == m_lastMedian && stddev == m_lastStd)
        return -1;
    // Remembered before the spread is checked, so a pair rejected as too wide is also treated as
    // stale next time.
    m_metricsSeen = true;
    m_lastMedian = median;
    m_lastStd = stddev;
    // A wide spread mixes two alignments (the delay applied changed within
    // the window) or finds none.
    if (stddev > kMaxSpreadMs)
        return -1;
    // The canceller is told 0: its finding is against our own shift.
    const auto toldMs = static_cast<int>(uint64_t(m_main.shiftSamples) * 1000 / 11025);
    // With a shift of 1764 samples, toldMs is 160; a median of -20 then gives 140 ms.
    int delay = toldMs + median;
    return delay < 0 ? 0 : delay;
}

// The finder's answer alone, negative when it has none. Unlike GetEchoDelay, it does not touch the
// library's metrics or the remembered pair.
int CQVAudioProc::FoundDelay()
{
    CQVAutoLock guard(m_lock);
    return m_finder.DelayMs();
}

bool CQVAudioProc::Built()
{
    CQVAutoLock guard(m_lock);
    return m_main.apm != nullptr;
}

CQVAudioProc::Applied CQVAudioProc::Settings()
{
    CQVAutoLock guard(m_lock);
    return m_applied;
}

// CaptureOne calls the tap under the same lock, so a tap cannot be replaced in the middle of a
// call from another thread. An empty one turns tapping off.
void CQVAudioProc::SetTap(Tap tap)
{
    CQVAutoLock guard(m_lock);
    m_tap = std::move(tap);
}
