// One capture pass of the screen module (capture of the root window,
// 16 x 16 block comparison, packing, compression) under a private Xvfb of
// 1920 x 1080 x 24, in colour and grey: for a still screen, a small change
// (one 64 x 64 square repainted) and a full change (the whole screen
// repainted with another picture). The module captures every 500 ms, so a
// pass must take well under that. The counter "bytes" is what one pass
// queued (compressed images with their 12-byte headers); the full change's
// is the cost of one whole screen.
//
// Figures, never assertions. Pin it to quiet cores:
// taskset -c 2-4 build/release/bench/screen_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "CQVExtScreen.h"
#include "IQVExtProc.h"
#include "QVTestPictures.h"
#include "QVXvfb.h"
#include "qvDebug.h"
#include "qvOsGui.h"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

// The private server, the window layer and a full-screen window showing
// the tests' synthetic pictures, for the whole run.
struct Screen {
    QVXvfb xvfb;
    QVOsWnd wnd = 0;
    std::vector<uint8_t> pictures[2];
    bool ok = false;
    Screen()
    {
        qvDebugSet(0); // one line a pass
        if (!xvfb.Start(kW, kH) || !qvOsGuiInit(QVOsGuiBackend::X11)) {
            fprintf(stderr, "screen_bench: %s\n", xvfb.Error().c_str());
            return;
        }
        QVOsWndCreate c;
        c.style = QV_WS_VISIBLE | QV_WS_POPUP;
        c.width = int32_t(kW);
        c.height = int32_t(kH);
        wnd = qvOsGuiCreate(c);
        pictures[0] = qvTestPictureI420(0, kW, kH);
        pictures[1] = qvTestPictureI420(40, kW, kH);
        ok = wnd != 0;
        Show(0);
    }
    ~Screen()
    {
        // The layer's connection ends before the server does.
        if (wnd)
            qvOsGuiDestroy(wnd);
        qvOsGuiShutdown();
    }
    void Show(int k)
    {
        QVOsDC* dc = qvOsGuiGetDC(wnd);
        qvOsGuiDrawI420(dc, QVOsRect{0, 0, int32_t(kW), int32_t(kH)}, pictures[k].data(),
                        uint32_t(pictures[k].size()), kW, kH);
        qvOsGuiReleaseDC(dc);
    }
    void Square(uint32_t rgb)
    {
        QVOsDC* dc = qvOsGuiGetDC(wnd);
        qvOsGuiFill(dc, QVOsRect{500, 300, 564, 364}, rgb);
        qvOsGuiReleaseDC(dc);
    }
};

Screen& TheScreen()
{
    static Screen screen;
    return screen;
}

class NullSink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
};

// Bytes of the images a pass queued after image number `after`.
uint64_t QueuedBytes(CQVExtScreen* ext, uint32_t after)
{
    std::vector<uint8_t> buf(40000);
    uint64_t total = 0;
    for (uint32_t n = after + 1; n <= ext->LastImageNumber(); ++n) {
        uint32_t size = uint32_t(buf.size());
        if (ext->OnRead(nullptr, 0, buf.data(), &size, n) == 3)
            total += size;
    }
    return total;
}

enum class Change {
    Still,
    Small,
    Full
};

void Pass(benchmark::State& state, uint32_t mode, Change change)
{
    Screen& screen = TheScreen();
    if (!screen.ok) {
        state.SkipWithError("no Xvfb");
        return;
    }
    NullSink sink;
    auto* ext = new CQVExtScreen();
    ext->OnInitialize(nullptr, &sink, 1);
    screen.Show(0);
    ext->CaptureScreen(mode); // the first pass sends everything
    int k = 0;
    uint64_t bytes = 0, passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++k;
        if (change == Change::Small)
            screen.Square(k % 2 ? 0xFF8000 : 0x0080FF);
        else if (change == Change::Full)
            screen.Show(k % 2);
        const uint32_t before = ext->LastImageNumber();
        state.ResumeTiming();
        ext->CaptureScreen(mode);
        state.PauseTiming();
        bytes += QueuedBytes(ext, before);
        ++passes;
        state.ResumeTiming();
    }
    state.counters["bytes"] = passes ? double(bytes) / double(passes) : 0;
    ext->Release();
}

void BM_ColourStill(benchmark::State& s)
{
    Pass(s, 0, Change::Still);
}
void BM_ColourSmall(benchmark::State& s)
{
    Pass(s, 0, Change::Small);
}
void BM_ColourFull(benchmark::State& s)
{
    Pass(s, 0, Change::Full);
}
void BM_GreyStill(benchmark::State& s)
{
    Pass(s, 1, Change::Still);
}
void BM_GreySmall(benchmark::State& s)
{
    Pass(s, 1, Change::Small);
}
void BM_GreyFull(benchmark::State& s)
{
    Pass(s, 1, Change::Full);
}

BENCHMARK(BM_ColourStill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreyStill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreySmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreyFull)->Unit(benchmark::kMillisecond);

} // namespace
