// What a page's texts cost the engine on the host's (the browser's) thread:
// the engine module's start with each of its five option texts grown large,
// the request lists the classes read child by child, and the OML helpers
// behind the page's oml* methods on 1 MB texts.
//
// Start: CQVModule::Initialize and Clean on the tests' node stand-in
// (tests/support/QVFakeNode.h), so the figure is the module's own work
// (option texts, extension modules, parser, units), not the node's sockets
// and threads. The Relay text is N elements "(R){1}" (6 bytes each, no Type,
// so every one is read and skipped: the longest walk); the other texts carry
// 1 MB of items that match no key before the keys they need. The table at
// the end prints the 16,000-element Start beside the 1,000-element one, and
// the 1 MB figures beside the 64 KB ones: a cost linear in the text's length
// gives about 16 for each; reading element i by scanning from the start gives
// about 256.
//
//   build/release/bench/option_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "CQVClassText.h"
#include "CQVModule.h"
#include "CQVOMLHelper.h"
#include "QVBenchPairs.h"
#include "QVFakeNode.h"
#include "qvDebug.h"

namespace {

// The engine module on the node stand-in.
class BenchModule : public CQVModule {
public:
    QVFakeNode node{nullptr};
    ~BenchModule() override { Clean(); }

protected:
    IQVNode* NewNode() override { return &node; }
};

// A Relay text of n elements that are read and skipped.
std::string RelayText(size_t n)
{
    std::string text;
    text.reserve(6 * n);
    for (size_t i = 0; i < n; ++i)
        text += "(R){1}";
    return text;
}

// `bytes` of items "Xnnnn=1" that match no key, separated by `sep`, then
// `tail`.
std::string Padded(size_t bytes, char sep, const std::string& tail)
{
    std::string text;
    text.reserve(bytes + tail.size() + 16);
    for (size_t i = 0; text.size() < bytes; ++i)
        text += "X" + std::to_string(i % 10000) + "=1" + sep;
    return text + tail;
}

struct Texts {
    std::string node, local = "Addr=127.0.0.1:7000", server = "Name=server;Addr=127.0.0.1:8000",
                      cls, relay;
};

void RunStart(benchmark::State& state, const Texts& texts)
{
    BenchModule module;
    module.SetNode(texts.node.c_str());
    module.SetLocal(texts.local.c_str());
    module.SetServer(texts.server.c_str());
    module.SetClass(texts.cls.c_str());
    module.SetRelay(texts.relay.c_str());
    for (auto _ : state) {
        module.node.Reset();
        if (!module.Initialize(0, "bench")) {
            state.SkipWithError("Initialize failed");
            break;
        }
        module.Clean();
    }
}

void Start_Relay(benchmark::State& state)
{
    Texts texts;
    texts.relay = RelayText(size_t(state.range(0)));
    state.counters["bytes"] = double(texts.relay.size());
    RunStart(state, texts);
}

// One option text of `state.range(0)` bytes, the others small.
void Start_Option(benchmark::State& state, int which)
{
    const size_t bytes = size_t(state.range(0));
    Texts texts;
    switch (which) {
    case 0:
        texts.node = Padded(bytes, ';', "MaxPeer=10");
        break;
    case 1:
        texts.local = Padded(bytes, ';', "Addr=127.0.0.1:7000;FwdSpeed=1");
        break;
    case 2:
        texts.server = Padded(bytes, ';', "Name=server;Addr=127.0.0.1:8000");
        break;
    case 3:
        texts.cls = Padded(bytes, ';', "QV_CLASS_Data:4");
        break;
    }
    RunStart(state, texts);
}
// A class reading a request's list child by child (a group's PeerList):
// ChildCount, then ChildAt for each.
void ReqList(benchmark::State& state)
{
    std::string text = "(Action){1}(PeerList){";
    for (int64_t i = 0; i < state.range(0); ++i)
        text += "(p" + std::to_string(i) + "){1}";
    text += "}";
    state.counters["bytes"] = double(text.size());
    CQVReqText req;
    for (auto _ : state) {
        req.Set(text.c_str());
        const uint32_t n = req.ChildCount("PeerList.", 0xFFFFFFFF);
        uint32_t read = 0;
        for (uint32_t i = 0; i < n && req.ChildAt("PeerList.", i); ++i)
            read += req.ChildName() != nullptr;
        benchmark::DoNotOptimize(read);
    }
}

// The OML helpers on `state.range(0)` bytes: a flat list of "(e){1}" with a
// last element "(last){v}", and an element nested as deep as the text allows
// with the path that reaches its innermost element.
struct OmlTexts {
    std::string flat, deep, deepPath;
    explicit OmlTexts(size_t bytes)
    {
        while (flat.size() < bytes)
            flat += "(e){1}";
        flat += "(last){v}";
        const size_t depth = bytes / 5;
        deep.reserve(5 * depth + 8);
        for (size_t i = 0; i < depth; ++i)
            deep += "(a){";
        deep += "(z){v}";
        deep.append(depth, '}');
        deepPath.reserve(2 * depth + 2);
        for (size_t i = 0; i < depth; ++i)
            deepPath += "a.";
        deepPath += "z";
    }
};

void Oml(benchmark::State& state, int which)
{
    const OmlTexts t(size_t(state.range(0)));
    CQVOMLHelper oml;
    oml.Init();
    for (auto _ : state) {
        const char* r = "";
        switch (which) {
        case 0:
            r = oml.omlGetContent(t.flat.c_str(), "last");
            break;
        case 1:
            r = oml.omlGetEle(t.flat.c_str(), "", 1, uint32_t(t.flat.size() / 6) - 1);
            break;
        case 2:
            r = oml.omlDeleteEle(t.flat.c_str(), "", 1, uint32_t(t.flat.size() / 6) - 1);
            break;
        case 3:
            r = oml.omlInsertEle(t.flat.c_str(), "", uint32_t(t.flat.size() / 6), "n", "", "v");
            break;
        case 4:
            r = oml.omlSetContent(t.flat.c_str(), "last", "w");
            break;
        case 5:
            r = oml.omlGetContent(t.deep.c_str(), t.deepPath.c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}
#define QV_OPTION_BENCH(bench, ...)                                                                \
    bench->Unit(benchmark::kMillisecond)->UseRealTime()->Args({__VA_ARGS__})
#define QV_OPTION_SIZES(fn, name, which)                                                           \
    QV_OPTION_BENCH(BENCHMARK_CAPTURE(fn, name, which), 64 << 10);                                 \
    QV_OPTION_BENCH(BENCHMARK_CAPTURE(fn, name, which), 1 << 20)

QV_OPTION_BENCH(BENCHMARK(Start_Relay), 1000);
QV_OPTION_BENCH(BENCHMARK(Start_Relay), 16000);
QV_OPTION_BENCH(BENCHMARK(Start_Relay), 174763); // 1 MiB
QV_OPTION_SIZES(Start_Option, Node, 0);
QV_OPTION_SIZES(Start_Option, Local, 1);
QV_OPTION_SIZES(Start_Option, Server, 2);
QV_OPTION_SIZES(Start_Option, Class, 3);
QV_OPTION_BENCH(BENCHMARK(ReqList), 1000);
QV_OPTION_BENCH(BENCHMARK(ReqList), 16000);
QV_OPTION_SIZES(Oml, GetContentLast, 0);
QV_OPTION_SIZES(Oml, GetEleLast, 1);
QV_OPTION_SIZES(Oml, DeleteEleLast, 2);
QV_OPTION_SIZES(Oml, InsertEleEnd, 3);
QV_OPTION_SIZES(Oml, SetContentLast, 4);
QV_OPTION_SIZES(Oml, GetContentDeep, 5);

// The fastest repetition of a case, in ms (0 when it did not run).
double Best(const QVBestReporter& r, const std::string& name)
{
    auto it = r.best.find(name + "/real_time");
    return it == r.best.end() ? 0 : it->second;
}

void PrintRatio(const QVBestReporter& r, const char* what, const std::string& big,
                const std::string& small)
{
    const double b = Best(r, big), s = Best(r, small);
    if (b > 0 && s > 0)
        printf("%-34s %12.3f %12.3f %8.1f\n", what, b, s, b / s);
}

} // namespace

int main(int argc, char** argv)
{
    qvDebugSet(0); // the module's start-up lines would flood the figures
    QVBestReporter reporter;
    return qvBenchRunPaired(argc, argv, &reporter, [&reporter] {
        printf("\n%-34s %12s %12s %8s\n", "case", "large ms", "small ms", "ratio");
        PrintRatio(reporter, "Relay 16000 / 1000", "Start_Relay/16000", "Start_Relay/1000");
        const std::string mib = "/1048576", k64 = "/65536";
        for (const char* name :
             {"Start_Option/Node", "Start_Option/Local", "Start_Option/Server",
              "Start_Option/Class", "Oml/GetContentLast", "Oml/GetEleLast", "Oml/DeleteEleLast",
              "Oml/InsertEleEnd", "Oml/SetContentLast", "Oml/GetContentDeep"})
            PrintRatio(reporter, (std::string(name) + " 1M/64K").c_str(), name + mib, name + k64);
        PrintRatio(reporter, "ReqList 16000 / 1000", "ReqList/16000", "ReqList/1000");
    });
}
