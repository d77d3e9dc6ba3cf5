// A Live viewer's media file through the real audio, video and media-file
// modules in real time (tests/engine/media/QVLiveSyncRun.h): a white
// picture with a 40 ms beep every 2 s, the frames written as the Live
// class writes them. Each cell runs a 20 s file and prints every marker's
// sound against its picture (ms; positive: the sound came later), then
// the counters: the median offset of the markers before the disturbance
// ("before"), of those from 5 s after it ("after", where sound and picture
// are to be within 80 ms again), and the worst of those ("worst_after").
// Cells: quiet; a busy thread on every core; the speaker's device stalled
// 400 ms 4 s in (its sound then plays that much later to the end: the
// pictures follow the sound's clock); the viewer's writing stalled 600 ms
// 4 s in (then all that came due at once); both disturbances with the
// busy threads.
//
// Figures, never assertions (about 25 s a cell):
// build/release/bench/livesync_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "QVLiveSyncRun.h"
#include "qvDebug.h"

namespace {

double Median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Cell(benchmark::State& state, const char* name, bool busy, uint32_t stallMs,
          uint32_t ownerStallMs)
{
    qvDebugSet(0);
    if (!qvOsGuiInit(QVOsGuiBackend::Headless)) {
        state.SkipWithError("the headless window layer did not start");
        return;
    }
    qvlivesync::Setup setup;
    setup.frames = 500;
    setup.busy = busy ? std::max(1u, std::thread::hardware_concurrency()) : 0;
    setup.stallMs = stallMs;
    setup.stallAtMs = 4000;
    setup.ownerStallMs = ownerStallMs;
    setup.ownerStallAtMs = 4000;
    qvlivesync::Result r;
    for (auto _ : state)
        r = qvlivesync::Run(setup);
    qvOsGuiShutdown();
    if (!r.ok || r.markers.size() < 5) {
        state.SkipWithError("the modules did not play, or too few markers were seen");
        return;
    }
    const bool disturbed = stallMs || ownerStallMs;
    std::vector<double> before, after;
    double worst = 0;
    for (const qvlivesync::Marker& m : r.markers) {
        if (!disturbed || m.fileMs < setup.stallAtMs) {
            before.push_back(m.offsetMs);
        } else if (m.fileMs >= setup.stallAtMs + 5000) {
            after.push_back(m.offsetMs);
            worst = std::max(worst, std::fabs(m.offsetMs));
        }
    }
    std::printf("%s (%u busy threads): sound on picture (file ms:offset ms):%s\n", name, setup.busy,
                qvlivesync::Text(r).c_str());
    state.counters["before"] = Median(before);
    if (disturbed) {
        state.counters["after"] = Median(after);
        state.counters["worst_after"] = worst;
    }
}

void BM_Quiet(benchmark::State& s)
{
    Cell(s, "quiet", false, 0, 0);
}
void BM_Busy(benchmark::State& s)
{
    Cell(s, "busy", true, 0, 0);
}
void BM_SpeakerStall(benchmark::State& s)
{
    Cell(s, "speaker stalled 400 ms", false, 400, 0);
}
void BM_WriterStall(benchmark::State& s)
{
    Cell(s, "writer stalled 600 ms", false, 0, 600);
}
void BM_BusyBothStalls(benchmark::State& s)
{
    Cell(s, "busy, speaker stalled 400 ms, writer 600 ms", true, 400, 600);
}

} // namespace

BENCHMARK(BM_Quiet)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Busy)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SpeakerStall)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WriterStall)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BusyBothStalls)->Iterations(1)->Unit(benchmark::kSecond);
