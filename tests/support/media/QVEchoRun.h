// One echo-cancel run on a virtual room with a hand-driven clock, shared by
// the tests and the benchmark. Each 40 ms frame: the far-end frame is
// played on the room's speaker and kept as a render frame, the clock moves
// one frame, the microphone's frame (near end + echo) is read and
// processed with it. The processed audio is taken before the voice gate
// (the processor's tap) and after it.
//
// Paths: the engine's echo-cancel unit (delay fixed > measured > hint), or
// the processing library told a fixed delay (the processor without its
// own render shift), or the library with the delay rule read literally
// (median + 120 ms, averaged every 50 far-end frames).
#pragma once
#include <cstdint>
#include <vector>

class IQVSys;

struct QVEchoSetup {
    enum class Path : uint8_t {
        Unit,
        ProcTold,
        ProcLiteralRule
    };
    Path path = Path::Unit;
    uint32_t delayMs = 120; // the true echo delay of the room
    float gain = 0.5f;      // echo gain
    std::vector<float> response{1.0f, 0.35f, 0.12f};
    uint32_t seconds = 12;
    uint32_t hintMs = 80; // the device's delay hint
    uint32_t toldMs = 0;  // ProcTold: the delay told
    uint32_t fixedMs = 0; // Unit: the fixed delay (control code 14)
    uint32_t aecMobile = 0;
    int mobile = -1;
    const std::vector<int16_t>* far = nullptr;  // far-end speech (null: silence)
    const std::vector<int16_t>* near = nullptr; // near-end speech (null: silence)
};

struct QVEchoResult {
    bool ok = false;
    std::vector<int16_t> mic;       // what went into processing
    std::vector<int16_t> tapped;    // processed, before the voice gate
    std::vector<int16_t> gated;     // processed frames as they came out (one frame late)
    std::vector<uint32_t> measured; // the unit's measured delay after each frame
    uint32_t firstFrameNonZero = 0; // non-zero samples of the first processed frame
};

QVEchoResult qvEchoRun(IQVSys* sys, const QVEchoSetup& setup);

// The first whole second from which on the ERLE (before the gate, to the
// end of the run) is at least `db`, in ms; the run's length when none.
uint32_t qvEchoConvergeMs(const QVEchoResult& r, double db);
