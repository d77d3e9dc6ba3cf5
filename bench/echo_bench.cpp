// The echo canceller on the virtual room, a grid of material and echo
// paths: the engine's path (echo-cancel unit, hint 80 ms, its own delay
// handling) beside the processing library called directly and told the
// true delay, and beside the library finding the delay itself
// (delay-agnostic mode with the extended filter, told the hint).
//
// Material, made at run time: espeak-ng voices in English, German, Spanish
// and Mandarin, and a music-like signal (QVSpeech.h). Paths: a reverberant
// room (the direct sound, two early reflections and a diffuse tail with a
// reverberation time of 300 ms) and two reflections 250 ms apart. Delays
// 40, 120, 200 and 300 ms, and two calls whose delay changes at 12 s
// (120 to 200 ms, 300 to 60 ms).
//
// A cell with a fixed delay runs 16 s: far end alone for 12 s, then a
// French voice at the near end joins (double talk). It reports ERLE before
// the voice gate over 10 to 12 s and the near end's change while both talk
// (12 to 16 s). A cell with a change runs 24 s and reports ERLE over 10 to
// 12 s and 22 to 24 s (10 s after the change). The table at the end gives
// every cell with ours / direct.
// Pin it to quiet cores: taskset -c 2-4 build/release/bench/echo_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "CQVSysCommon.h"
#include "QVEchoRun.h"
#include "QVSpeech.h"

namespace {

struct Signal {
    const char* name;
    const char* voice; // null: music
    const char* language;
};
const Signal kSignals[] = {{"en", "en-us", "en"},
                           {"de", "de+f2", "de"},
                           {"es", "es+m3", "es"},
                           {"cmn", "cmn+f4", "cmn"},
                           {"music", nullptr, nullptr}};

struct Delay {
    uint32_t from, to; // to 0: no change
};
const Delay kDelays[] = {{40, 0}, {120, 0}, {200, 0}, {300, 0}, {120, 200}, {300, 60}};

constexpr uint32_t kStaticSeconds = 16;
constexpr uint32_t kChangeSeconds = 24;
constexpr uint32_t kChangeAtMs = 12000;
constexpr uint32_t kNearFromMs = 12000;

std::string& TempDir()
{
    static std::string dir = [] {
        char d[] = "/tmp/qvechobenchXXXXXX";
        return std::string(mkdtemp(d) ? d : "");
    }();
    return dir;
}

const std::vector<int16_t>& Material(const Signal& s)
{
    static std::map<std::string, std::vector<int16_t>> cache;
    auto it = cache.find(s.name);
    if (it != cache.end())
        return it->second;
    std::vector<int16_t> v = s.voice
        ? qvSpeech11k(TempDir(), kChangeSeconds, s.voice, 160, qvSpeechText(s.language))
        : qvMusic11k(kChangeSeconds);
    return cache[s.name] = std::move(v);
}

const std::vector<int16_t>& NearSpeech()
{
    static const std::vector<int16_t> near =
        qvSpeech11k(TempDir(), kStaticSeconds, "fr+f3", 150, qvSpeechText("fr"));
    return near;
}

// The reverberant room: the direct sound, reflections after 3 and 9 ms, and
// a diffuse tail (uniform noise under an exponential decay of 60 dB in 300
// ms) of 200 ms, about as strong as the direct sound.
std::vector<float> Reverberant()
{
    const size_t n = 11025 / 5;
    std::vector<float> h(n, 0.0f);
    h[0] = 1.0f;
    h[33] = 0.6f;
    h[99] = -0.4f;
    uint32_t seed = 4711;
    const double tau = 0.3 * 11025 / std::log(1000.0);
    for (size_t k = 120; k < n; ++k) {
        seed = seed * 1103515245u + 12345u;
        double u = double((seed >> 9) & 0xFFFF) / 32768.0 - 1.0;
        h[k] = float(0.1 * u * std::exp(-double(k) / tau));
    }
    return h;
}

// Two reflections 250 ms apart, the second 3 dB below the first.
std::vector<float> TwoReflections()
{
    std::vector<float> h(size_t(11025) / 4 + 1, 0.0f);
    h.front() = 1.0f;
    h.back() = 0.7f;
    return h;
}

struct Path {
    const char* name;
    std::vector<float> (*response)();
};
const Path kPaths[] = {{"reverb", Reverberant}, {"2refl", TwoReflections}};

CQVSysCommon& Sys()
{
    static CQVSysCommon sys;
    return sys;
}

struct Row {
    double ours[2], direct[2], own[2]; // ERLE at 10 s, and 10 s after the change
    double nearOurs = 0, nearDirect = 0;
    uint32_t measured = 0;
    double oursMs = 0, directMs = 0; // processing per second of audio
};
std::map<std::string, Row> g_rows;
std::vector<std::string> g_order;

void RunCell(benchmark::State& state, const std::string& name, const Signal& sig, const Path& path,
             const Delay& d)
{
    const std::vector<int16_t>& far = Material(sig);
    if (far.empty() || NearSpeech().empty()) {
        state.SkipWithError("espeak-ng gave no speech");
        return;
    }
    QVEchoSetup setup;
    setup.far = &far;
    setup.response = path.response();
    setup.gain = 0.5f;
    setup.delayMs = d.from;
    if (d.to) {
        setup.seconds = kChangeSeconds;
        setup.changeAtMs = kChangeAtMs;
        setup.changeToMs = d.to;
    } else {
        setup.seconds = kStaticSeconds;
        setup.near = &NearSpeech();
        setup.nearFromMs = kNearFromMs;
    }
    Row row{};
    for (auto _ : state) {
        auto erle = [&](const QVEchoResult& r, double* out) {
            out[0] = qvEchoErleDb(r, 10000, 12000);
            out[1] = d.to ? qvEchoErleDb(r, 22000, 24000) : 0;
        };
        auto start = std::chrono::steady_clock::now();
        setup.path = QVEchoSetup::Path::Unit;
        QVEchoResult ours = qvEchoRun(&Sys(), setup);
        auto mid = std::chrono::steady_clock::now();
        setup.path = QVEchoSetup::Path::Direct;
        setup.toldMs = d.from;
        setup.changeToldMs = d.to;
        QVEchoResult direct = qvEchoRun(&Sys(), setup);
        auto end = std::chrono::steady_clock::now();
        setup.toldMs = setup.hintMs;
        setup.changeToldMs = 0;
        setup.agnostic = true;
        QVEchoResult own = qvEchoRun(&Sys(), setup);
        setup.agnostic = false;
        if (!ours.ok || !direct.ok || !own.ok) {
            state.SkipWithError("run failed");
            return;
        }
        erle(ours, row.ours);
        erle(direct, row.direct);
        erle(own, row.own);
        if (!d.to) {
            row.nearOurs = qvEchoNearLossDb(ours, kNearFromMs, kStaticSeconds * 1000);
            row.nearDirect = qvEchoNearLossDb(direct, kNearFromMs, kStaticSeconds * 1000);
        }
        row.measured = ours.measured.back();
        row.oursMs = std::chrono::duration<double, std::milli>(mid - start).count() / setup.seconds;
        row.directMs = std::chrono::duration<double, std::milli>(end - mid).count() / setup.seconds;
    }
    state.counters["ours_dB"] = row.ours[d.to ? 1 : 0];
    state.counters["direct_dB"] = row.direct[d.to ? 1 : 0];
    state.counters["own_dB"] = row.own[d.to ? 1 : 0];
    state.counters["told_ms"] = row.measured;
    if (!g_rows.count(name))
        g_order.push_back(name);
    g_rows[name] = row;
}

void RegisterGrid()
{
    for (const Signal& sig : kSignals)
        for (const Path& path : kPaths)
            for (const Delay& d : kDelays) {
                std::string name = std::string("Echo/") + sig.name + "/" + path.name + "/" +
                    std::to_string(d.from) + (d.to ? "to" + std::to_string(d.to) : std::string());
                benchmark::RegisterBenchmark(name.c_str(),
                                             [name, &sig, &path, &d](benchmark::State& s) {
                                                 RunCell(s, name, sig, path, d);
                                             })
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
}

void PrintTable()
{
    printf("\n| cell | ours dB | direct dB | ours/direct | library's own dB | after change: ours | "
           "direct | ours/direct | own | delay ms | near in double talk: ours dB | direct dB |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    double worstRatio = 10, worstDb = 1000;
    for (const std::string& name : g_order) {
        const Row& r = g_rows[name];
        bool change = name.find("to") != std::string::npos;
        printf("| %s | %.1f | %.1f | %.2f | %.1f | ", name.c_str() + 5, r.ours[0], r.direct[0],
               r.ours[0] / r.direct[0], r.own[0]);
        worstRatio = std::min(worstRatio, r.ours[0] / r.direct[0]);
        worstDb = std::min(worstDb, r.ours[0]);
        if (change) {
            printf("%.1f | %.1f | %.2f | %.1f | ", r.ours[1], r.direct[1], r.ours[1] / r.direct[1],
                   r.own[1]);
            worstRatio = std::min(worstRatio, r.ours[1] / r.direct[1]);
            worstDb = std::min(worstDb, r.ours[1]);
        } else {
            printf("- | - | - | - | ");
        }
        printf("%u | ", r.measured);
        if (change)
            printf("- | - |\n");
        else
            printf("%.1f | %.1f |\n", r.nearOurs, r.nearDirect);
    }
    printf("\nworst cell: ours %.1f dB, ours/direct %.2f\n", worstDb, worstRatio);
    double ours = 0, direct = 0;
    for (const auto& [name, r] : g_rows) {
        ours += r.oursMs;
        direct += r.directMs;
    }
    if (!g_rows.empty())
        printf("cost per second of audio (room included): ours %.1f ms, direct %.1f ms\n",
               ours / double(g_rows.size()), direct / double(g_rows.size()));
}

} // namespace

int main(int argc, char** argv)
{
    RegisterGrid();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    PrintTable();
    benchmark::Shutdown();
    if (!TempDir().empty())
        rmdir(TempDir().c_str());
    return 0;
}
