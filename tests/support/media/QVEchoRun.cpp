/*
 * Plays a far-end signal through a virtual room with echo and runs the capture through a
 * canceller: CQVExtAudioAec frame by frame, or the WebRTC library in one pass after the loop.
 * qvEchoRun collects the near end, the echo, the microphone and the processed output in separate
 * vectors. The measuring functions further down index those vectors by the same sample position,
 * so they must stay aligned. r.ok is set to true only at the very end; an early return leaves a
 * partial result.
 */
#include "QVEchoRun.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "CQVAudioProc.h"
#include "CQVAudioRoom.h"
#include "CQVExtAudioAec.h"
#include "IQVSys.h"
#include "QVSpeech.h"
#include "qvSplResample.h"

namespace {

// One frame: 441 samples at 11025 Hz are exactly 40 ms, and 882 bytes at 16 bits.
constexpr uint32_t kSamples = 441;
constexpr uint32_t kBytes = 882;
// Samples in 1000 ms, not in one; SampleAt divides by 1000.
constexpr size_t kPerMs = 11025;

int16_t At(const std::vector<int16_t>* v, size_t i)
{
    // A missing source or an index past its end reads as silence, so sources may be shorter than
    // the run.
    return v && i < v->size() ? (*v)[i] : 0;
}

size_t SampleAt(uint32_t ms)
{
    // Rounds down: 40 ms is 441 samples, 10 ms is 110 and not 110.25.
    return size_t(ms) * kPerMs / 1000;
}

// The processing library called as its own interface asks, with the
// engine's settings (high-pass filter unless turned off, canceller at high suppression with
// delay logging, noise suppression low, voice detection): pieces of 440
// samples at 11025 Hz go down to 8000 Hz and back with the library's 11:8
// resamplers; each 10 ms block of the capture is told `toldMs`. Gives the
// processed capture, sample-aligned with its input (before any voice gate).
std::vector<int16_t> DirectLibrary(const std::vector<int16_t>& render,
                                   const std::vector<int16_t>& capture, const QVEchoSetup& s)
{
    using AP = webrtc::AudioProcessing;
    webrtc::Config config;
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(s.agnostic));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(s.agnostic));
    std::unique_ptr<AP> apm(AP::Create(config));
    // The empty result makes qvEchoRun return without setting ok.
    if (!apm || apm->Initialize(8000, 8000, 8000, AP::kMono, AP::kMono, AP::kMono) != 0)
        return {};
    apm->high_pass_filter()->Enable(s.highPass);
    apm->echo_cancellation()->enable_delay_logging(true);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kLow);
    apm->noise_suppression()->Enable(true);
    apm->voice_detection()->set_likelihood(webrtc::VoiceDetection::kHighLikelihood);
    apm->voice_detection()->set_frame_size_ms(10);
    apm->voice_detection()->Enable(true);

    // The resamplers carry filter history from piece to piece, so render, capture and the way back
    // up each need their own state.
    QVSplState22To16 renDown{};
    QVSplState22To16 capDown{};
    QVSplState16To22 capUp{};
    WebRtcSpl_ResetResample22khzTo16khz(&renDown);
    WebRtcSpl_ResetResample22khzTo16khz(&capDown);
    WebRtcSpl_ResetResample16khzTo22khz(&capUp);
    int32_t scratch[256];
    webrtc::AudioFrame frame;
    std::vector<int16_t> out;
    size_t end = std::min(render.size(), capture.size());
    int16_t down[320];
    // One piece down to 8000 Hz in `down`, then each 10 ms block through
    // `step`, which may change the block in place.
    auto blocks = [&](const int16_t* piece, QVSplState22To16* state, auto step) {
        // Two calls of 220 to 160 samples turn a piece of 440 into 320, which the next loop cuts
        // into four blocks of 80, 10 ms each at 8000 Hz.
        for (int b = 0; b < 2; ++b)
            WebRtcSpl_Resample22khzTo16khz(piece + 220 * b, down + 160 * b, state, scratch);
        for (int b = 0; b < 4; ++b) {
            frame.sample_rate_hz_ = 8000;
            frame.num_channels_ = 1;
            frame.samples_per_channel_ = 80;
            memcpy(frame.data_, down + 80 * b, 160);
            if (step() != 0)
                return false;
            // Brings the processed capture back into `down`; for the render this changes nothing
            // that is used later.
            memcpy(down + 80 * b, frame.data_, 160);
        }
        return true;
    };
    // A last piece shorter than 440 is dropped, so the output may be up to 439 samples shorter
    // than the input.
    for (size_t at = 0; at + 440 <= end; at += 440) {
        int16_t up[440];
        // Needs both a change time and a new value; the first piece that starts at or after that
        // time is told the new delay.
        bool changed = s.changeAtMs && s.changeToldMs && at >= SampleAt(s.changeAtMs);
        int told = int(changed ? s.changeToldMs : s.toldMs);
        // The render goes first, so that the canceller knows the far end before the capture that
        // echoes it. It also leaves the processed capture in `down` for the way back up.
        if (!blocks(&render[at], &renDown, [&] { return apm->AnalyzeReverseStream(&frame); }) ||
            !blocks(&capture[at], &capDown, [&] {
                // The library wants the delay set again before each ProcessStream call while the
                // canceller is on.
                apm->set_stream_delay_ms(told);
                return apm->ProcessStream(&frame);
            }))
            return {};
        for (int b = 0; b < 2; ++b)
            WebRtcSpl_Resample16khzTo22khz(down + 160 * b, up + 220 * b, &capUp, scratch);
        out.insert(out.end(), up, up + 440);
    }
    return out;
}

} // namespace

QVEchoResult qvEchoRun(IQVSys* sys, const QVEchoSetup& s)
{
    QVEchoResult r;
    CQVAudioRoom room(CQVAudioRoom::Clock::Manual);
    room.SetEcho(s.delayMs, s.gain, s.response);
    const std::vector<int16_t>* near = s.near;
    const int64_t nearFrom = int64_t(SampleAt(s.nearFromMs));
    // Silent before nearFrom, then the near source from its own first sample.
    auto nearAt = [near, nearFrom](int64_t t) {
        return t < nearFrom ? int16_t(0) : At(near, size_t(t - nearFrom));
    };
    room.SetNearSource(nearAt);
    QVAudioFormat format;
    QVAudioError error;
    std::unique_ptr<IQVAudioPcm> spk(
        room.OpenPrimary(QVAudioDir::Playback, 0xFFFF, format, kBytes, &error));
    std::unique_ptr<IQVAudioPcm> mic(
        room.OpenPrimary(QVAudioDir::Capture, 0xFFFF, format, kBytes, &error));
    if (!spk || !mic || spk->Start() != 0 || mic->Start() != 0)
        return r;

    const bool unitPath = s.path == QVEchoSetup::Path::Unit;
    CQVExtAudioAec unit;
    if (unitPath) {
        if (!unit.Start(sys, s.aecMobile, s.mobile, -1, -1, -1, -1))
            return r;
        unit.SetFixedDelay(s.fixedMs);
        // Collects the tap's second signal as the processed output. It refers to the local r, so
        // it is removed before r is returned.
        unit.Proc().SetTap([&r](const int16_t*, const int16_t* p, uint32_t n) {
            r.tapped.insert(r.tapped.end(), p, p + n);
        });
    }

    // 25 frames of 40 ms make a second; 10 seconds are 250 frames or 110250 samples.
    uint32_t frames = s.seconds * 25;
    std::vector<int16_t> rendered;
    std::vector<int16_t> raw;
    int16_t play[kSamples];
    using Clock = std::chrono::steady_clock;
    Clock::duration spent{};
    for (uint32_t f = 0; f < frames; ++f) {
        bool changed = s.changeAtMs && f * 40 >= s.changeAtMs;
        uint32_t delay = changed ? s.changeToMs : s.delayMs;
        // A non-zero gainTo ramps the gain in a line: from 0.2 to 0.6 over 250 frames, frame 125
        // has 0.4. Without a ramp the delay switches only in the frame whose start equals
        // changeAtMs, which must then be a multiple of 40.
        if (s.gainTo != 0.0f)
            room.SetEcho(delay, s.gain + (s.gainTo - s.gain) * float(f) / float(frames),
                         s.response);
        else if (s.changeAtMs && f * 40 == s.changeAtMs)
            room.SetEcho(delay, s.gain, s.response);
        bool farEnd = false;
        for (uint32_t i = 0; i < kSamples; ++i) {
            play[i] = At(s.far, size_t(f) * kSamples + i);
            farEnd = farEnd || play[i] != 0;
        }
        // The frame must be written before the room advances, and the capture read after it, since
        // advancing is what moves the room's time on.
        if (spk->Write(reinterpret_cast<uint8_t*>(play), kBytes) != int(kBytes))
            return r;
        room.Advance(kSamples);
        QVSysBuf* cap = sys->BufAlloc(kBytes);
        if (!cap)
            return r;
        cap->length = kBytes;
        if (mic->Read(cap->data, kBytes) != int(kBytes))
            return r;
        auto* c = reinterpret_cast<int16_t*>(cap->data);
        for (uint32_t i = 0; i < kSamples; ++i) {
            int64_t t = int64_t(f) * kSamples + i;
            r.near.push_back(nearAt(t));
            // The echo is what the capture holds beyond the near end. The difference can leave 16
            // bits, as in 30000 - (-10000) = 40000, hence the clamp.
            r.echo.push_back(int16_t(std::clamp(c[i] - nearAt(t), -32767, 32767)));
        }
        rendered.insert(rendered.end(), play, play + kSamples);
        // Copied before Process, which rewrites the capture in place.
        raw.insert(raw.end(), c, c + kSamples);
        if (unitPath) {
            QVSysBuf* ren = sys->BufAlloc(kBytes);
            if (!ren)
                return r;
            ren->length = kBytes;
            memcpy(ren->data, play, kBytes);
            // Only the unit's own calls are timed; allocation and copying stay out of processMs.
            Clock::time_point t0 = Clock::now();
            unit.RenderPut(ren, farEnd);
            QVSysBuf* take = unit.RenderTake(cap);
            spent += Clock::now() - t0;
            r.mic.insert(r.mic.end(), c, c + kSamples);
            t0 = Clock::now();
            unit.Process(cap, take, s.hintMs);
            spent += Clock::now() - t0;
            r.measured.push_back(unit.MeasuredDelay());
            r.trialFrames += unit.TrialDelay() != 0;
            r.trying.push_back(unit.TrialDelay());
            r.found.push_back(unit.Proc().FoundDelay());
            if (f == 0)
                for (uint32_t i = 0; i < kSamples; ++i)
                    r.firstFrameNonZero += c[i] != 0;
            // The same memory as r.mic was copied from, now holding the output of Process.
            r.gated.insert(r.gated.end(), c, c + kSamples);
        }
        sys->BufFree(cap, 0);
    }
    if (unitPath) {
        unit.Proc().SetTap(nullptr);
        unit.Stop();
    } else {
        // The library path has no per-frame measurements, so measured is filled with the told
        // delay for functions that read it by frame.
        r.mic = raw;
        Clock::time_point t0 = Clock::now();
        r.tapped = DirectLibrary(rendered, raw, s);
        spent += Clock::now() - t0;
        r.measured.assign(frames, s.toldMs);
        if (r.tapped.empty())
            return r;
    }
    r.processMs = std::chrono::duration<double, std::milli>(spent).count();
    r.ok = true;
    return r;
}

double qvEchoErleDb(const QVEchoResult& r, uint32_t fromMs, uint32_t toMs)
{
    size_t to = std::min(SampleAt(toMs), r.tapped.size());
    // qvErleDb is given only a start, so the end of the range is set by cutting the output short.
    std::vector<int16_t> out(r.tapped.begin(), r.tapped.begin() + long(to));
    return qvErleDb(r.mic, out, r.echo, SampleAt(fromMs));
}

std::vector<float> qvEchoLongTail()
{
    // 5512 taps, half a second.
    const size_t n = kPerMs / 2;
    std::vector<float> h(n, 0.0f);
    h[0] = 1.0f;
    // Two early reflections, at about 5 ms and 14 ms.
    h[55] = 0.5f;
    h[154] = -0.35f;
    // A fixed seed gives the same response in each run; the unsigned arithmetic wraps by
    // definition.
    uint32_t seed = 90210;
    // Chosen so that exp(-k / tau) falls to 1/1000, or 60 dB down, after 0.7 s; tau is about 1117
    // samples.
    const double tau = 0.7 * double(kPerMs) / std::log(1000.0);
    for (size_t k = 160; k < n; ++k) {
        seed = seed * 1664525u + 1013904223u;
        // Maps 16 bits of the seed to a value from -1 to just under 1.
        double u = double((seed >> 9) & 0xFFFF) / 32768.0 - 1.0;
        h[k] = float(0.07 * u * std::exp(-double(k) / tau));
    }
    return h;
}

std::vector<int16_t> qvEchoSpurts(const std::vector<int16_t>& speech, uint32_t fromMs,
                                  uint32_t seconds, double level)
{
    // Talk and pause lengths are paired by index and repeat after five spurts, 21.5 s in all.
    const uint32_t talkMs[] = {3000, 1500, 4000, 2000, 2500};
    const uint32_t pauseMs[] = {1500, 2500, 1000, 2000, 1500};
    const size_t fade = 110;
    std::vector<int16_t> out(size_t(seconds) * kPerMs, 0);
    size_t at = SampleAt(fromMs);
    size_t src = 0;
    for (uint32_t i = 0; at < out.size(); ++i) {
        size_t talk = SampleAt(talkMs[i % 5]);
        // src moves only while talking, so after a pause the speech goes on where it stopped.
        for (size_t k = 0; k < talk && at + k < out.size(); ++k, ++src) {
            // Fades over about 10 ms at both ends to avoid clicks: gain 0 at k = 0, 0.5 at k = 55,
            // full from k = 110.
            double g = std::min({1.0, double(k) / fade, double(talk - k) / fade});
            out[at + k] = int16_t(g * level * At(&speech, src));
        }
        at += talk + SampleAt(pauseMs[i % 5]);
    }
    return out;
}

namespace {

constexpr size_t kBlock = 110;

// A sum of squares, not a mean, so thresholds must be scaled by kBlock.
double Energy(const std::vector<int16_t>& v, size_t at)
{
    double e = 0;
    for (size_t i = at; i < at + kBlock && i < v.size(); ++i)
        e += double(v[i]) * v[i];
    return e;
}

// Calls `block(mic energy, out energy)` for each block of [fromMs, toMs)
// in which the echo is heard (RMS 100) and the near end is silent.
template <typename F>
void PauseBlocks(const QVEchoResult& r, uint32_t fromMs, uint32_t toMs, F block)
{
    // RMS 100 as a block energy: 100 * 100 * 110 = 1100000.
    const double heard = 100.0 * 100.0 * kBlock;
    size_t end =
        std::min({SampleAt(toMs), r.mic.size(), r.tapped.size(), r.echo.size(), r.near.size()});
    // The near signal is the clean source, so a test for exactly zero works; one non-zero sample
    // excludes the block.
    for (size_t at = SampleAt(fromMs); at + kBlock <= end; at += kBlock)
        if (Energy(r.near, at) == 0 && Energy(r.echo, at) >= heard)
            block(Energy(r.mic, at), Energy(r.tapped, at));
}

double Db(double in, double out)
{
    // The floor of 1 keeps a silent output finite: in 1100000 and out 0 give about 60.4 dB. No
    // input energy gives 0 dB.
    return in <= 0 ? 0 : 10 * std::log10(in / std::max(out, 1.0));
}

} // namespace

double qvEchoPauseErleDb(const QVEchoResult& r, uint32_t fromMs, uint32_t toMs)
{
    double in = 0;
    double out = 0;
    // Energies are summed before the ratio is taken, so loud blocks weigh more than they would in
    // a mean of decibels.
    PauseBlocks(r, fromMs, toMs, [&](double i, double o) {
        in += i;
        out += o;
    });
    return Db(in, out);
}

std::vector<double> qvEchoSecondsDb(const QVEchoResult& r, uint32_t fromMs, uint32_t toMs)
{
    // 100 blocks, about one second of qualifying audio, which need not be contiguous in the run.
    const size_t perWindow = kPerMs / kBlock;
    std::vector<double> seconds;
    double in = 0;
    double out = 0;
    size_t blocks = 0;
    PauseBlocks(r, fromMs, toMs, [&](double i, double o) {
        in += i;
        out += o;
        // A window that isn't full when the range ends is left out.
        if (++blocks < perWindow)
            return;
        seconds.push_back(Db(in, out));
        in = out = 0;
        blocks = 0;
    });
    return seconds;
}

double qvEchoWorstSecondDb(const QVEchoResult& r, uint32_t fromMs, uint32_t toMs)
{
    // Also the result when no window was filled.
    double worst = 1000;
    for (double db : qvEchoSecondsDb(r, fromMs, toMs))
        worst = std::min(worst, db);
    return worst;
}

uint32_t qvEchoConvergeMs(const QVEchoResult& r, double db)
{
    constexpr size_t kSecond = 11025;
    size_t end = std::min(r.mic.size(), r.tapped.size());
    // Tries whole-second starts in order and returns the first that reaches db; if none does, the
    // length of the run in ms is returned.
    for (size_t s = 0; (s + 1) * kSecond <= end; ++s)
        if (qvErleDb(r.mic, r.tapped, r.echo, s * kSecond) >= db)
            return uint32_t(s * 1000);
    return uint32_t(end * 1000 / kSecond);
}

double qvEchoNearLossDb(const QVEchoResult& r, uint32_t fromMs, uint32_t toMs)
{
    return qvDoubleTalkGainDb(r.near, r.echo, r.tapped, SampleAt(fromMs), SampleAt(toMs));
}

QVEchoFidelity qvEchoFidelity(const std::vector<int16_t>& ref, const std::vector<int16_t>& out,
                              uint32_t fromMs, uint32_t toMs, uint32_t maxLag)
{
    QVEchoFidelity f;
    size_t from = SampleAt(fromMs);
    size_t to = std::min(SampleAt(toMs), ref.size());
    // Must come before the subtraction below, which would wrap for an output shorter than maxLag.
    if (out.size() < maxLag)
        return f;
    // Keeps out[i + lag] in range for every lag tried, and compares the same stretch of ref each
    // time.
    to = std::min(to, out.size() - maxLag);
    if (to <= from)
        return f;
    double refEnergy = 0;
    for (size_t i = from; i < to; ++i)
        refEnergy += double(ref[i]) * ref[i];
    for (uint32_t lag = 0; lag <= maxLag; ++lag) {
        double cross = 0;
        double outEnergy = 0;
        for (size_t i = from; i < to; ++i) {
            double o = out[i + lag];
            cross += o * ref[i];
            outEnergy += o * o;
        }
        if (refEnergy <= 0 || outEnergy <= 0)
            continue;
        // Normalised by both energies, so a plain change of level doesn't lower it. On a tie the
        // smaller lag stays.
        double c = cross / std::sqrt(refEnergy * outEnergy);
        if (c > f.correlation) {
            f.correlation = c;
            f.lag = lag;
        }
    }
    // Splits the output into a part that follows ref and a rest: correlation 0.9 gives 0.81 /
    // 0.19, about 6.3 dB. The cap avoids a division by zero and limits the result to about 90 dB.
    double c2 = std::min(f.correlation * f.correlation, 1.0 - 1e-9);
    f.sdrDb = f.correlation > 0 ? 10 * std::log10(c2 / (1.0 - c2)) : -100;
    return f;
}

// Sends the signal down and up through the same resamplers as DirectLibrary with no processing
// between, so the result has the same band limit and resampling delay. A tail shorter than 440
// samples is dropped.
std::vector<int16_t> qvEchoBand(const std::vector<int16_t>& in)
{
    QVSplState22To16 down{};
    QVSplState16To22 up{};
    WebRtcSpl_ResetResample22khzTo16khz(&down);
    WebRtcSpl_ResetResample16khzTo22khz(&up);
    int32_t scratch[256];
    std::vector<int16_t> out;
    int16_t low[320];
    int16_t back[440];
    for (size_t at = 0; at + 440 <= in.size(); at += 440) {
        for (int b = 0; b < 2; ++b)
            WebRtcSpl_Resample22khzTo16khz(&in[at + 220 * b], low + 160 * b, &down, scratch);
        for (int b = 0; b < 2; ++b)
            WebRtcSpl_Resample16khzTo22khz(low + 160 * b, back + 220 * b, &up, scratch);
        out.insert(out.end(), back, back + 440);
    }
    return out;
}

uint32_t qvEchoSettledFrame(const QVEchoResult& r, uint32_t delayMs, uint32_t withinMs,
                            uint32_t fromFrame)
{
    auto frames = uint32_t(r.measured.size());
    uint32_t settled = frames;
    // Walks back from the last frame until one is out of tolerance. For delay 120 within 5, the
    // values 0, 120, 200, 118, 121 give frame 3, as frame 1 was not yet lasting. If the last frame
    // is already off, the frame count is returned.
    for (uint32_t f = frames; f-- > fromFrame;) {
        uint32_t m = r.measured[f];
        // Subtracts the smaller from the larger, since the unsigned difference would wrap.
        if ((m > delayMs ? m - delayMs : delayMs - m) > withinMs)
            break;
        settled = f;
    }
    return settled;
}
