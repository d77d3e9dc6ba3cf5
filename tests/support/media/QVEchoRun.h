// One echo-cancel run on a virtual room with a hand-driven clock, shared by
// the tests and the benchmark. Each 40 ms frame: the far-end frame is
// played on the room's speaker and kept as a render frame, the clock moves
// one frame, the microphone's frame (near end + echo) is read and
// processed with it. The processed audio is taken before the voice gate
// (the processor's tap) and after it.
//
// Paths: the engine's echo-cancel unit (delay fixed > measured > hint), or
// the processing library called directly (its own calls at 8000 Hz behind
// the same 11:8 resamplers, no engine code), told a fixed delay, with or
// without its own delay finding (delay-agnostic mode with the extended
// filter).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class IQVSys;

struct QVEchoSetup {
    enum class Path : uint8_t {
        Unit,
        Direct
    };
    Path path = Path::Unit;
    uint32_t delayMs = 120; // the true echo delay of the room
    float gain = 0.5f;      // echo gain
    float gainTo = 0.0f;    // non-zero: the gain moves evenly to this by the end
    // Taps one sample apart after the delay (see CQVAudioRoom::SetEcho).
    std::vector<float> response{1.0f, 0.35f, 0.12f};
    uint32_t seconds = 12;
    // The echo delay changes to changeToMs at changeAtMs (0: never).
    uint32_t changeAtMs = 0;
    uint32_t changeToMs = 0;
    uint32_t hintMs = 80; // the device's delay hint
    uint32_t fixedMs = 0; // Unit: the fixed delay (control code 14)
    uint32_t aecMobile = 0;
    int mobile = -1;
    // Direct: the delay told, and the library's own delay finding.
    uint32_t toldMs = 0;
    uint32_t changeToldMs = 0; // told from changeAtMs on (0: toldMs throughout)
    bool agnostic = false;
    bool highPass = true;                       // Direct: the library's high-pass filter
    const std::vector<int16_t>* far = nullptr;  // far-end signal (null: silence)
    const std::vector<int16_t>* near = nullptr; // near-end speech (null: silence)
    uint32_t nearFromMs = 0;                    // when the near end starts talking
};

struct QVEchoResult {
    bool ok = false;
    std::vector<int16_t> mic;       // what went into processing
    std::vector<int16_t> echo;      // the echo alone at the microphone
    std::vector<int16_t> near;      // the near end alone at the microphone
    std::vector<int16_t> tapped;    // processed, before the voice gate
    std::vector<int16_t> gated;     // processed frames as they came out (one frame late)
    std::vector<uint32_t> measured; // the unit's measured delay after each frame
    std::vector<int> found;         // the delay finder's delay after each frame (-1 none)
    std::vector<uint32_t> trying;   // the delay on trial after each frame (0 none)
    uint32_t firstFrameNonZero = 0; // non-zero samples of the first processed frame
    double processMs = 0;           // time spent in the canceller (room not included)
    uint32_t trialFrames = 0;       // frames during which a candidate ran beside the canceller
};

QVEchoResult qvEchoRun(IQVSys* sys, const QVEchoSetup& setup);

// A room with a long tail: the direct sound, reflections after 5 and 14 ms
// and a diffuse tail to 500 ms (60 dB of decay in 700 ms), about as strong
// as the direct sound (taps one sample apart, for QVEchoSetup::response).
std::vector<float> qvEchoLongTail();

// Speech cut into spurts of 1.5 to 4 s with pauses of 1 to 2.5 s (10 ms
// fades), scaled by `level`, silent before `fromMs`, `seconds` long: a
// near talker who speaks over the far end now and then.
std::vector<int16_t> qvEchoSpurts(const std::vector<int16_t>& speech, uint32_t fromMs,
                                  uint32_t seconds, double level);

// ERLE before the gate over [fromMs, toMs) of a run, in dB (qvErleDb over
// the blocks where the echo is heard).
double qvEchoErleDb(const QVEchoResult& r, uint32_t fromMs, uint32_t toMs);

// ERLE before the gate over [fromMs, toMs), only in the blocks where the
// near end is silent (its pauses), in dB.
double qvEchoPauseErleDb(const QVEchoResult& r, uint32_t fromMs, uint32_t toMs);

// The lowest ERLE (before the gate) of the windows of [fromMs, toMs), each
// one second of blocks in which the echo is heard and the near end is
// silent: a canceller that starts afresh shows as a low window.
double qvEchoWorstSecondDb(const QVEchoResult& r, uint32_t fromMs, uint32_t toMs);

// The ERLE of each of those windows in turn. The windows depend only on
// the echo and the near end, so two runs of one call (ours and the
// library's) give the same windows.
std::vector<double> qvEchoSecondsDb(const QVEchoResult& r, uint32_t fromMs, uint32_t toMs);

// The first whole second from which on the ERLE (before the gate, to the
// end of the run) is at least `db`, in ms; the run's length when none.
uint32_t qvEchoConvergeMs(const QVEchoResult& r, double db);

// The near end's level change through the canceller while both ends talk,
// over [fromMs, toMs), in dB (negative: a loss).
double qvEchoNearLossDb(const QVEchoResult& r, uint32_t fromMs, uint32_t toMs);

// How cleanly `out` carries `ref` over [fromMs, toMs) of `ref`: the
// correlation (cosine of the two, no mean taken off) at the lag of `out`
// behind `ref` (0 to maxLag samples) where it is highest, and the
// signal-to-distortion ratio that follows from it (out scaled to ref at
// best: c^2 / (1 - c^2), in dB).
struct QVEchoFidelity {
    double correlation = 0;
    double sdrDb = 0;
    uint32_t lag = 0;
};
QVEchoFidelity qvEchoFidelity(const std::vector<int16_t>& ref, const std::vector<int16_t>& out,
                              uint32_t fromMs, uint32_t toMs, uint32_t maxLag);

// `in` down to 8000 Hz and back with the 11:8 resamplers alone, in pieces
// of 440 samples as the processor takes them: the band every path through
// the processing library keeps.
std::vector<int16_t> qvEchoBand(const std::vector<int16_t>& in);

// The first frame from which on the unit's delay in force (r.measured)
// stays within `withinMs` of `delayMs` to the end of the run, from frame
// `fromFrame` on; the run's length in frames when it never settles there.
uint32_t qvEchoSettledFrame(const QVEchoResult& r, uint32_t delayMs, uint32_t withinMs,
                            uint32_t fromFrame = 0);
