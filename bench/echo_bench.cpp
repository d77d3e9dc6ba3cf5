// The echo canceller on the virtual room: the engine's processing path
// (echo-cancel unit, hint 80 ms, delay measured) beside the processing
// library told the true delay and told 0, and beside the delay rule read
// literally (median + 120 ms, averaged every 50 far-end frames), on the
// same espeak-ng speech (far end only, 12 s) and true delays 40, 120, 200
// and 300 ms. Each case reports ERLE before the voice gate after 10 s
// (dB), the convergence time to 30 dB (ms; the run's length when never),
// the final delay told (ms) and the processing cost per second of audio
// (ms, the whole run: room, resampling, library).
// Pin it to quiet cores: taskset -c 2-4 build/release/bench/echo_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CQVSysCommon.h"
#include "QVEchoRun.h"
#include "QVSpeech.h"

namespace {

constexpr uint32_t kSeconds = 12;

const std::vector<int16_t>& Speech()
{
    static const std::vector<int16_t> speech = [] {
        char dir[] = "/tmp/qvechobenchXXXXXX";
        std::vector<int16_t> s;
        if (mkdtemp(dir)) {
            s = qvSpeech11k(dir, kSeconds);
            rmdir(dir);
        }
        return s;
    }();
    return speech;
}

CQVSysCommon& Sys()
{
    static CQVSysCommon sys;
    return sys;
}

void Run(benchmark::State& state, QVEchoSetup::Path path, bool toldTrue)
{
    if (Speech().empty()) {
        state.SkipWithError("espeak-ng gave no speech");
        return;
    }
    QVEchoSetup setup;
    setup.path = path;
    setup.delayMs = uint32_t(state.range(0));
    setup.toldMs = toldTrue ? setup.delayMs : 0;
    setup.far = &Speech();
    setup.seconds = kSeconds;
    QVEchoResult r;
    for (auto _ : state) {
        r = qvEchoRun(&Sys(), setup);
        benchmark::DoNotOptimize(r.tapped.data());
    }
    if (!r.ok) {
        state.SkipWithError("run failed");
        return;
    }
    state.counters["ERLE_dB"] = qvErleDb(r.mic, r.tapped, r.mic, 10 * 11025);
    state.counters["conv_ms"] = qvEchoConvergeMs(r, 30.0);
    state.counters["told_ms"] = r.measured.empty() ? 0 : r.measured.back();
    // Seconds of processing per second of audio (shown in ms).
    state.counters["cost_per_audio_s"] = benchmark::Counter(
        double(kSeconds),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EngineUnit(benchmark::State& s)
{
    Run(s, QVEchoSetup::Path::Unit, false);
}
void BM_LibraryToldTrue(benchmark::State& s)
{
    Run(s, QVEchoSetup::Path::ProcTold, true);
}
void BM_LibraryToldZero(benchmark::State& s)
{
    Run(s, QVEchoSetup::Path::ProcTold, false);
}
void BM_LiteralRule(benchmark::State& s)
{
    Run(s, QVEchoSetup::Path::ProcLiteralRule, false);
}

#define QV_DELAYS                                                                                  \
    ->Arg(40)->Arg(120)->Arg(200)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(1)
BENCHMARK(BM_EngineUnit) QV_DELAYS;
BENCHMARK(BM_LibraryToldTrue) QV_DELAYS;
BENCHMARK(BM_LibraryToldZero) QV_DELAYS;
BENCHMARK(BM_LiteralRule) QV_DELAYS;

} // namespace
