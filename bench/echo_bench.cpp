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
//
// Calls of their own (Talk/, Change/): five more voices, each with a near
// talker in another language, through a 500 ms reverberant tail and three
// reflections under a rising gain. Double talk runs 40 s, the near talker
// in spurts from 12 s; changes run 26 s. They report ERLE 10 s after the
// start and 10 s after the change (in the near talker's pauses), the worst
// second of those windows, the canceller's time a second of audio and how
// long a candidate ran beside it; QV_BENCH_TRACE=1 prints each call
// second by second.
//
// Following the delay: the changes (also 150 to 400 ms and 300 to 60 ms)
// and double talk from the first second (From0/: both ends talk from 0 s
// over a 400 ms echo) give when ours' delay in force came to the true one
// for good and each second after it beside the library told the delay.
// Near/: a near talker with a silent far end, ours beside the library
// alone (correlation and signal-to-distortion with the talker).
// Pin it to quiet cores: taskset -c 2-4 build/release/bench/echo_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "CQVSysCommon.h"
#include "QVBenchRun.h"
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

// A call run three ways: ours (the unit, told the hint), the library
// called directly and told the true delay (`toldMs`, `changeToldMs` from
// the change), and the library finding the delay itself, told the hint.
struct ThreeRuns {
    QVEchoResult ours, direct, own;
    bool ok() const { return ours.ok && direct.ok && own.ok; }
};

ThreeRuns RunThree(QVEchoSetup setup, uint32_t toldMs, uint32_t changeToldMs)
{
    ThreeRuns r;
    setup.path = QVEchoSetup::Path::Unit;
    r.ours = qvEchoRun(&Sys(), setup);
    setup.path = QVEchoSetup::Path::Direct;
    setup.toldMs = toldMs;
    setup.changeToldMs = changeToldMs;
    r.direct = qvEchoRun(&Sys(), setup);
    setup.toldMs = setup.hintMs;
    setup.changeToldMs = 0;
    setup.agnostic = true;
    r.own = qvEchoRun(&Sys(), setup);
    return r;
}

// RunThree, then `measure`(run, figures) for each of the three runs into
// `ours`, `direct` and `own`; false (the state skipped) when a run failed.
template <class Measure>
bool RunThreeInto(benchmark::State& state, const QVEchoSetup& setup, uint32_t toldMs,
                  uint32_t changeToldMs, Measure measure, double* ours, double* direct, double* own,
                  ThreeRuns* runs)
{
    *runs = RunThree(setup, toldMs, changeToldMs);
    if (!runs->ok()) {
        state.SkipWithError("run failed");
        return false;
    }
    measure(runs->ours, ours);
    measure(runs->direct, direct);
    measure(runs->own, own);
    return true;
}

struct Row {
    double ours[2], direct[2], own[2]; // ERLE at 10 s, and 10 s after the change
    double nearOurs = 0, nearDirect = 0;
    uint32_t measured = 0;
    double oursMs = 0, directMs = 0; // processing per second of audio
};
std::map<std::string, Row> g_rows;
std::vector<std::string> g_order;

// QV_BENCH_TRACE=1: each second of a call, ERLE (all blocks where the echo
// is heard) of ours and of the library told the delay, and ours' delay.
void Trace(const std::string& name, const QVEchoResult& ours, const QVEchoResult& direct)
{
    printf("%s:", name.c_str());
    for (uint32_t s = 0; (s + 1) * 25 <= ours.measured.size(); ++s)
        printf(" %u:%.0f/%.0f@%u~%d", s, qvEchoErleDb(ours, s * 1000, s * 1000 + 1000),
               qvEchoErleDb(direct, s * 1000, s * 1000 + 1000), ours.measured[s * 25 + 24],
               ours.found[s * 25 + 24]);
    printf("\n");
}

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
        ThreeRuns runs;
        if (!RunThreeInto(state, setup, d.from, d.to, erle, row.ours, row.direct, row.own, &runs))
            return;
        const QVEchoResult& ours = runs.ours;
        const QVEchoResult& direct = runs.direct;
        if (!d.to) {
            row.nearOurs = qvEchoNearLossDb(ours, kNearFromMs, kStaticSeconds * 1000);
            row.nearDirect = qvEchoNearLossDb(direct, kNearFromMs, kStaticSeconds * 1000);
        }
        row.measured = ours.measured.back();
        if (getenv("QV_BENCH_TRACE"))
            Trace(name, ours, direct);
        row.oursMs = ours.processMs / setup.seconds;
        row.directMs = direct.processMs / setup.seconds;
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

void PrintFamilies();

void PrintTable()
{
    PrintFamilies();
    if (g_order.empty())
        return;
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
        printf("canceller's time a second of audio: ours %.2f ms, direct %.2f ms\n",
               ours / double(g_rows.size()), direct / double(g_rows.size()));
}

// Calls of their own: five voices the grid above does not use (each with a
// near talker in another language), a long reverberant tail and three
// reflections under a rising gain.
struct Voice {
    const char* name;
    const char* far;
    const char* farLanguage;
    const char* near;
    const char* nearLanguage;
};
const Voice kVoices[] = {{"it", "it+m2", "it", "nl+f4", "nl"},
                         {"pt", "pt+f1", "pt", "sv+m5", "sv"},
                         {"nl", "nl+m3", "nl", "pl+f2", "pl"},
                         {"pl", "pl+m4", "pl", "it+f5", "it"},
                         {"sv", "sv+f3", "sv", "pt+m6", "pt"}};

// Three reflections: the first, one 35 ms later 2 dB below it, and one
// 80 ms after the first 6 dB below it, with the opposite sign.
std::vector<float> ThreeReflections()
{
    std::vector<float> h(size_t(11025) * 80 / 1000 + 1, 0.0f);
    h.front() = 1.0f;
    h[size_t(11025) * 35 / 1000] = 0.8f;
    h.back() = -0.5f;
    return h;
}

struct Room {
    const char* name;
    std::vector<float> (*response)();
    float gain, gainTo; // gainTo 0: a steady gain
};
const Room kRooms[] = {{"tail", qvEchoLongTail, 0.5f, 0.0f},
                       {"3refl", ThreeReflections, 0.3f, 0.9f}};

// Double talk: the far end talks from the start, the near talker joins at
// 12 s in spurts of 1.5 to 4 s with pauses of 1 to 2.5 s, to 40 s.
constexpr uint32_t kTalkSeconds = 40;
constexpr uint32_t kTalkFromMs = 12000;
const uint32_t kTalkDelays[] = {20, 150, 250, 400};

// Changes: a rise from 60 to 300 ms at 12 s, a 20 ms echo from the start
// (the first estimate tends to land on a later reflection), falls from
// 400 to 20 ms and from 300 to 60 ms at 12 s, a rise from 150 to 400 ms.
constexpr uint32_t kChangeRunSeconds = 26;
const Delay kChanges[] = {{60, 300}, {20, 0}, {400, 20}, {300, 60}, {150, 400}};

const std::vector<int16_t>& Speech(const char* voice, const char* language, uint32_t seconds)
{
    static std::map<std::string, std::vector<int16_t>> cache;
    std::string key = std::string(voice) + "/" + std::to_string(seconds);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    return cache[key] = qvSpeech11k(TempDir(), seconds, voice, 165, qvSpeechText(language));
}

// The near talker's level against the far end's speech: above the echo,
// as a talker close to the microphone is.
constexpr double kNearLevel = 0.6;

// One call: ERLE before the gate from 10 s after each change (the start, a
// change of the delay, the near talker joining) to the next, in the near
// talker's pauses; the worst second of those windows; the near end's
// change while both talk; the canceller's time a second of audio.
struct CallRow {
    double ours[2] = {}, direct[2] = {}, own[2] = {};
    double worstOurs = 0, worstDirect = 0;
    double nearOurs = 0, nearDirect = 0;
    uint32_t inForce = 0;
    double oursMs = 0, directMs = 0, ownMs = 0;
    double trialShare = 0; // of the call's frames, those with a candidate running
    // Following the true delay from the start or the change (`followFromMs`):
    // when the delay in force came within kConfirmMs of it for good, and
    // how many trials ran until then.
    double settleS = -1;
    uint32_t trials = 0;
    // The seconds (near talker's pauses) from 2 s after the change on:
    // ours' worst, the library's told the delay worst, and the seconds in
    // which ours is below 20 dB while the library told the delay is above 25.
    double followOurs = 0, followDirect = 0;
    uint32_t followShort = 0;
    bool follow = false;
};
struct CallFamily {
    std::vector<std::string> order;
    std::map<std::string, CallRow> rows;
};
CallFamily g_talk;
CallFamily g_changes;
CallFamily g_from0;

// What a trial is judged against once the true delay is known.
constexpr uint32_t kConfirmMs = 24;

// The follow figures of `row` for a call whose true delay becomes
// `delayMs` at `fromMs` (the start or the change); `afterMs` later on the
// seconds are compared with the library told the delay.
void Follow(CallRow& row, const ThreeRuns& runs, uint32_t delayMs, uint32_t fromMs,
            uint32_t afterMs, uint32_t endMs)
{
    const QVEchoResult& ours = runs.ours;
    uint32_t from = fromMs / 40;
    uint32_t settled = qvEchoSettledFrame(ours, delayMs, kConfirmMs, from);
    row.settleS = settled < ours.measured.size() ? (settled - from) * 0.04 : -1;
    row.trials = 0;
    for (uint32_t f = std::max(from, 1u); f < settled && f < ours.trying.size(); ++f)
        row.trials += ours.trying[f] && ours.trying[f] != ours.trying[f - 1];
    row.follow = true;
    std::vector<double> a = qvEchoSecondsDb(ours, fromMs + afterMs, endMs);
    std::vector<double> b = qvEchoSecondsDb(runs.direct, fromMs + afterMs, endMs);
    row.followOurs = row.followDirect = 1000;
    row.followShort = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        row.followOurs = std::min(row.followOurs, a[i]);
        row.followDirect = std::min(row.followDirect, b[i]);
        row.followShort += a[i] < 20 && b[i] > 25;
    }
}

// A call's follow figures: the true delay from `fromMs` on, compared with
// the library from `afterMs` later (delayMs 0: none).
struct FollowAt {
    uint32_t delayMs = 0, fromMs = 0, afterMs = 0;
};

void RunCall(benchmark::State& state, CallFamily& family, const std::string& name,
             QVEchoSetup setup, uint32_t secondAtMs, FollowAt follow = {})
{
    if (!setup.far || setup.far->empty()) {
        state.SkipWithError("espeak-ng gave no speech");
        return;
    }
    const uint32_t endMs = setup.seconds * 1000;
    const uint32_t told = setup.delayMs;
    auto windows = [&](const QVEchoResult& r, double* out) {
        out[0] = qvEchoPauseErleDb(r, 10000, secondAtMs ? secondAtMs : endMs);
        out[1] = secondAtMs ? qvEchoPauseErleDb(r, secondAtMs + 10000, endMs) : 0;
    };
    auto worst = [&](const QVEchoResult& r) {
        double w = qvEchoWorstSecondDb(r, 10000, secondAtMs ? secondAtMs : endMs);
        return secondAtMs ? std::min(w, qvEchoWorstSecondDb(r, secondAtMs + 10000, endMs)) : w;
    };
    CallRow row;
    for (auto _ : state) {
        ThreeRuns runs;
        if (!RunThreeInto(state, setup, told, setup.changeToMs, windows, row.ours, row.direct,
                          row.own, &runs))
            return;
        const QVEchoResult& ours = runs.ours;
        const QVEchoResult& direct = runs.direct;
        const QVEchoResult& own = runs.own;
        row.worstOurs = worst(ours);
        row.worstDirect = worst(direct);
        if (setup.near) {
            row.nearOurs = qvEchoNearLossDb(ours, setup.nearFromMs, endMs);
            row.nearDirect = qvEchoNearLossDb(direct, setup.nearFromMs, endMs);
        }
        row.inForce = ours.measured.back();
        if (getenv("QV_BENCH_TRACE"))
            Trace(name, ours, direct);
        row.oursMs = ours.processMs / setup.seconds;
        row.directMs = direct.processMs / setup.seconds;
        row.ownMs = own.processMs / setup.seconds;
        row.trialShare = double(ours.trialFrames) / double(ours.measured.size());
        if (follow.delayMs)
            Follow(row, runs, follow.delayMs, follow.fromMs, follow.afterMs, endMs);
    }
    state.counters["ours_dB"] = row.ours[1];
    state.counters["direct_dB"] = row.direct[1];
    state.counters["worst_dB"] = row.worstOurs;
    if (!family.rows.count(name))
        family.order.push_back(name);
    family.rows[name] = row;
}

void RegisterFrom0();
void RegisterNear();

void RegisterCalls()
{
    RegisterFrom0();
    RegisterNear();
    for (const Voice& v : kVoices)
        for (const Room& room : kRooms) {
            auto base = [&v, &room](uint32_t seconds) {
                QVEchoSetup setup;
                setup.far = &Speech(v.far, v.farLanguage, seconds);
                setup.response = room.response();
                setup.gain = room.gain;
                setup.gainTo = room.gainTo;
                setup.seconds = seconds;
                return setup;
            };
            for (uint32_t delay : kTalkDelays) {
                std::string name =
                    std::string("Talk/") + v.name + "/" + room.name + "/" + std::to_string(delay);
                benchmark::RegisterBenchmark(
                    name.c_str(),
                    [name, base, delay, &v](benchmark::State& s) {
                        static std::map<std::string, std::vector<int16_t>> nears;
                        std::vector<int16_t>& near = nears[v.near];
                        if (near.empty())
                            near = qvEchoSpurts(Speech(v.near, v.nearLanguage, kTalkSeconds),
                                                kTalkFromMs, kTalkSeconds, kNearLevel);
                        QVEchoSetup setup = base(kTalkSeconds);
                        setup.delayMs = delay;
                        // The near track holds its own silence before it joins.
                        setup.near = &near;
                        setup.nearFromMs = 0;
                        RunCall(s, g_talk, name, setup, kTalkFromMs);
                    })
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
            for (const Delay& d : kChanges) {
                std::string name = std::string("Change/") + v.name + "/" + room.name + "/" +
                    std::to_string(d.from) + (d.to ? "to" + std::to_string(d.to) : std::string());
                benchmark::RegisterBenchmark(name.c_str(),
                                             [name, base, d](benchmark::State& s) {
                                                 QVEchoSetup setup = base(kChangeRunSeconds);
                                                 setup.delayMs = d.from;
                                                 if (d.to) {
                                                     setup.changeAtMs = kChangeAtMs;
                                                     setup.changeToMs = d.to;
                                                 }
                                                 FollowAt follow;
                                                 follow.delayMs = d.to ? d.to : d.from;
                                                 follow.fromMs = d.to ? kChangeAtMs : 0;
                                                 follow.afterMs = 2000;
                                                 RunCall(s, g_changes, name, setup,
                                                         d.to ? kChangeAtMs : 0, follow);
                                             })
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
        }
}
// Double talk from the first second: the near talker in spurts from 0 s
// over a far end that also talks from 0 s, a 400 ms echo, 30 s. The far
// voices of the calls above and a French one, each with its near talker,
// through the grid's reverberant room and the long tail.
constexpr uint32_t kFrom0Seconds = 30;
constexpr uint32_t kFrom0DelayMs = 400;

void RegisterFrom0()
{
    static const Voice kFrom0Voices[] = {kVoices[0], kVoices[1],
                                         kVoices[2], kVoices[3],
                                         kVoices[4], {"fr", "fr+m3", "fr", "en+f3", "en"}};
    static const Room kFrom0Rooms[] = {{"reverb", Reverberant, 0.5f, 0.0f},
                                       {"tail", qvEchoLongTail, 0.5f, 0.0f}};
    for (const Voice& v : kFrom0Voices)
        for (const Room& room : kFrom0Rooms) {
            std::string name = std::string("From0/") + v.name + "/" + room.name + "/" +
                std::to_string(kFrom0DelayMs);
            benchmark::RegisterBenchmark(
                name.c_str(),
                [name, &v, &room](benchmark::State& s) {
                    static std::map<std::string, std::vector<int16_t>> nears;
                    std::vector<int16_t>& near = nears[v.near];
                    if (near.empty())
                        near = qvEchoSpurts(Speech(v.near, v.nearLanguage, kFrom0Seconds), 0,
                                            kFrom0Seconds, kNearLevel);
                    QVEchoSetup setup;
                    setup.far = &Speech(v.far, v.farLanguage, kFrom0Seconds);
                    setup.response = room.response();
                    setup.gain = room.gain;
                    setup.seconds = kFrom0Seconds;
                    setup.delayMs = kFrom0DelayMs;
                    setup.near = &near;
                    FollowAt follow;
                    follow.delayMs = kFrom0DelayMs;
                    follow.afterMs = 10000;
                    RunCall(s, g_from0, name, setup, 0, follow);
                })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
}

// Near speech alone (a silent far end, nothing to cancel): how cleanly
// the near talker comes through, ours (before the voice gate, and as sent)
// beside the library alone with the engine's settings, and beside the
// 11:8 resamplers alone (the band every path keeps). Correlation with the
// talker at the microphone and the signal-to-distortion ratio, over 1 to
// 12 s.
struct NearRow {
    QVEchoFidelity band, direct, noFilter, ours, sent;
    // The same talker after 10 s of far-end speech (echo at 120 ms, the
    // reverberant room), the far end silent from then on.
    QVEchoFidelity afterDirect, afterSent;
};
std::vector<std::string> g_nearOrder;
std::map<std::string, NearRow> g_nearRows;
constexpr uint32_t kNearSeconds = 12;

void RunNear(benchmark::State& state, const std::string& name, const std::vector<int16_t>& talker)
{
    if (talker.empty()) {
        state.SkipWithError("espeak-ng gave no speech");
        return;
    }
    NearRow row;
    for (auto _ : state) {
        QVEchoSetup setup;
        setup.near = &talker;
        setup.seconds = kNearSeconds;
        QVEchoResult ours = qvEchoRun(&Sys(), setup);
        setup.path = QVEchoSetup::Path::Direct;
        setup.toldMs = setup.hintMs;
        QVEchoResult direct = qvEchoRun(&Sys(), setup);
        setup.highPass = false;
        QVEchoResult noFilter = qvEchoRun(&Sys(), setup);
        if (!ours.ok || !direct.ok || !noFilter.ok) {
            state.SkipWithError("run failed");
            return;
        }
        const uint32_t endMs = kNearSeconds * 1000;
        // The frames as sent come one frame late.
        row.band = qvEchoFidelity(ours.near, qvEchoBand(ours.near), 1000, endMs, 800);
        row.direct = qvEchoFidelity(ours.near, direct.tapped, 1000, endMs, 800);
        row.noFilter = qvEchoFidelity(ours.near, noFilter.tapped, 1000, endMs, 800);
        row.ours = qvEchoFidelity(ours.near, ours.tapped, 1000, endMs, 800);
        row.sent = qvEchoFidelity(ours.near, ours.gated, 1000, endMs, 800);
        // After far-end speech.
        static const std::vector<int16_t> far = [] {
            std::vector<int16_t> v = Speech("en-us", "en", kNearSeconds);
            v.resize(size_t(11025) * 10);
            return v;
        }();
        std::vector<int16_t> near(size_t(11025) * 10, 0);
        near.insert(near.end(), talker.begin(), talker.end());
        QVEchoSetup after;
        after.far = &far;
        after.near = &near;
        after.delayMs = 120;
        after.response = Reverberant();
        after.seconds = 10 + kNearSeconds;
        QVEchoResult a = qvEchoRun(&Sys(), after);
        after.path = QVEchoSetup::Path::Direct;
        after.toldMs = 120;
        QVEchoResult b = qvEchoRun(&Sys(), after);
        if (!a.ok || !b.ok) {
            state.SkipWithError("run failed");
            return;
        }
        const uint32_t afterEnd = after.seconds * 1000;
        row.afterDirect = qvEchoFidelity(a.near, b.tapped, 11000, afterEnd, 800);
        row.afterSent = qvEchoFidelity(a.near, a.gated, 11000, afterEnd, 800);
    }
    state.counters["ours_corr"] = row.ours.correlation;
    state.counters["direct_corr"] = row.direct.correlation;
    if (!g_nearRows.count(name))
        g_nearOrder.push_back(name);
    g_nearRows[name] = row;
}

void RegisterNear()
{
    static const Voice kNearVoices[] = {kVoices[0],
                                        kVoices[1],
                                        kVoices[2],
                                        kVoices[3],
                                        kVoices[4],
                                        {"fr", "fr+m3", "fr", "fr+f3", "fr"},
                                        {"en", "en-us", "en", "en+f3", "en"}};
    for (const Voice& v : kNearVoices) {
        std::string name = std::string("Near/") + v.near;
        benchmark::RegisterBenchmark(name.c_str(),
                                     [name, &v](benchmark::State& s) {
                                         RunNear(s, name,
                                                 Speech(v.near, v.nearLanguage, kNearSeconds));
                                     })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
}

// How a family's calls follow the true delay: when ours' delay in force
// came to it for good (s after the start or the change) and after how many
// trials; from the seconds compared (2 s after a change, 10 s after the
// start of double talk from 0 s), the worst second of ours and of the
// library told the delay, and the seconds of ours below 20 dB where the
// library is above 25.
void PrintFollow(const CallFamily& family)
{
    bool any = false;
    for (const auto& [name, r] : family.rows)
        any = any || r.follow;
    if (!any)
        return;
    printf("\n| cell | delay in force from s | trials before | worst second: ours dB | direct dB | "
           "seconds below 20 dB where direct is above 25 |\n|---|---|---|---|---|---|\n");
    double latest = 0;
    uint32_t never = 0, shortSeconds = 0, late = 0;
    for (const std::string& name : family.order) {
        const CallRow& r = family.rows.at(name);
        if (!r.follow)
            continue;
        if (r.settleS < 0)
            printf("| %s | never | %u | ", name.c_str(), r.trials);
        else
            printf("| %s | %.2f | %u | ", name.c_str(), r.settleS, r.trials);
        printf("%.1f | %.1f | %u |\n", r.followOurs, r.followDirect, r.followShort);
        never += r.settleS < 0;
        late += r.settleS > 2.0;
        latest = std::max(latest, r.settleS);
        shortSeconds += r.followShort;
    }
    printf(
        "\nlatest %.2f s, %u calls after 2 s, %u never; %u seconds below 20 dB where the library "
        "told the delay is above 25\n",
        latest, late, never, shortSeconds);
}

// A family's table: ERLE 10 s after the start and 10 s after the change
// (in the near talker's pauses), ours beside the library told the true
// delay and the library finding it itself.
void PrintCalls(const char* title, const CallFamily& family, const char* second)
{
    if (family.order.empty())
        return;
    printf("\n%s\n\n| cell | 10 s: ours dB | direct dB | own dB | %s: ours dB | direct dB | own "
           "dB | worst second: ours dB | direct dB | near in double talk: ours dB | direct dB | "
           "delay ms |\n",
           title, second);
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    uint32_t below = 0, reach = 0;
    double ours = 0, direct = 0, own = 0, trials = 0;
    for (const std::string& name : family.order) {
        const CallRow& r = family.rows.at(name);
        bool hasSecond = r.direct[1] != 0;
        printf("| %s | %.1f | %.1f | %.1f | ", name.c_str(), r.ours[0], r.direct[0], r.own[0]);
        if (hasSecond)
            printf("%.1f | %.1f | %.1f | ", r.ours[1], r.direct[1], r.own[1]);
        else
            printf("- | - | - | ");
        printf("%.1f | %.1f | ", r.worstOurs, r.worstDirect);
        if (r.nearOurs != 0)
            printf("%.1f | %.1f | ", r.nearOurs, r.nearDirect);
        else
            printf("- | - | ");
        printf("%u |\n", r.inForce);
        for (int k = 0; k < (hasSecond ? 2 : 1); ++k) {
            if (r.direct[k] < 30)
                continue;
            ++reach;
            below += r.ours[k] < 30;
        }
        ours += r.oursMs;
        direct += r.directMs;
        own += r.ownMs;
        trials += r.trialShare;
    }
    double n = double(family.order.size());
    printf("\nwhere the library told the delay reaches 30 dB: %u windows, ours below 30 dB in %u\n",
           reach, below);
    printf("canceller's time a second of audio: ours %.2f ms, direct %.2f ms, own %.2f ms; a "
           "candidate beside ours %.1f %% of the time\n",
           ours / n, direct / n, own / n, 100 * trials / n);
    PrintFollow(family);
}

void PrintNear()
{
    if (g_nearOrder.empty())
        return;
    printf("\nNear speech alone (a silent far end): correlation with the talker at the "
           "microphone and signal-to-distortion (dB), 1-12 s; then the same talker after 10 s of "
           "far-end speech\n\n| cell | band alone | library alone | library without its high-pass "
           "filter | ours before the gate | ours as sent | after far end: library | ours as sent "
           "|\n|---|---|---|---|---|---|---|---|\n");
    auto cell = [](const QVEchoFidelity& f) { printf(" %.3f, %.1f |", f.correlation, f.sdrDb); };
    for (const std::string& name : g_nearOrder) {
        const NearRow& r = g_nearRows.at(name);
        printf("| %s |", name.c_str());
        for (const QVEchoFidelity* f :
             {&r.band, &r.direct, &r.noFilter, &r.ours, &r.sent, &r.afterDirect, &r.afterSent})
            cell(*f);
        printf("\n");
    }
}

void PrintFamilies()
{
    PrintCalls("Double talk from the first second (400 ms echo)", g_from0, "-");
    PrintNear();
}

} // namespace

int main(int argc, char** argv)
{
    RegisterGrid();
    RegisterCalls();
    QVBenchReporter reporter;
    const int status = qvBenchRun(argc, argv, &reporter, [] {
        PrintTable();
        PrintCalls("Double talk (the near talker joins at 12 s)", g_talk, "22-40 s, pauses");
        PrintCalls("Changes of the echo delay at 12 s", g_changes, "22-26 s");
    });
    if (!TempDir().empty())
        rmdir(TempDir().c_str());
    return status;
}
