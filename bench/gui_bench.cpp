// Drawing video into a window beside the calls it is made of, under a
// private Xvfb (1280 x 720 window on a 1920 x 1080 x 24 screen): the window
// drawer's Draw of a 640 x 480 I420 picture into the whole window (convert,
// scale, put) beside libyuv's I420ToARGB and ARGBScale called directly into
// memory (the part without the put); and a 1280 x 720 XShmPutImage beside
// XPutImage on a connection of the benchmark's own, each followed by an
// XSync (the drawer waits for the server the same way). The same Draw on the
// headless backend gives the cost without any server.
//
// Figures, never assertions; the table at the end gives each pair's ratio.
// Pin it to quiet cores: taskset -c 2-4 build/release/bench/gui_bench
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libyuv.h>
#include <map>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <vector>

#include "CQVSysExtVideo.h"
#include "QVBenchRun.h"
#include "QVTestPictures.h"
#include "QVXvfb.h"
#include "qvOsGui.h"

namespace {

constexpr uint32_t kSrcW = 640, kSrcH = 480, kDstW = 1280, kDstH = 720;

std::map<std::string, double> g_best; // fastest mean per case, ns

// The private server and the window layer on it, for the whole run.
struct Server {
    QVXvfb xvfb;
    bool ok = false;
    Server()
    {
        ok = xvfb.Start(1920, 1080);
        if (!ok)
            fprintf(stderr, "gui_bench: %s\n", xvfb.Error().c_str());
    }
};

Server& TheServer()
{
    static Server server;
    return server;
}

std::vector<uint8_t>& Picture()
{
    static std::vector<uint8_t> i420 = qvTestPictureI420(0, kSrcW, kSrcH);
    return i420;
}

void DrawerDraw(benchmark::State& state, QVOsGuiBackend backend)
{
    if (backend == QVOsGuiBackend::X11 && !TheServer().ok) {
        state.SkipWithError("no Xvfb");
        return;
    }
    qvOsGuiShutdown();
    if (!qvOsGuiInit(backend)) {
        state.SkipWithError("the window layer did not start");
        return;
    }
    QVOsWndCreate c;
    c.style = QV_WS_VISIBLE;
    c.width = int32_t(kDstW);
    c.height = int32_t(kDstH);
    const QVOsWnd wnd = qvOsGuiCreate(c);
    CQVSysExtVideo drawer;
    QVSysExtDrawCtx* ctx = drawer.Open(1, wnd, 0);
    std::vector<uint8_t>& i420 = Picture();
    QVSysExtPicture pic{i420.data(), uint32_t(i420.size()), uint32_t(i420.size())};
    // Past the two black fills of a first picture.
    for (int i = 0; i < 3; ++i)
        drawer.Draw(ctx, &pic, 3, 0, 0, kSrcW, kSrcH, 2);
    for (auto _ : state)
        drawer.Draw(ctx, &pic, 3, 0, 0, kSrcW, kSrcH, 2);
    drawer.Close(ctx);
    qvOsGuiDestroy(wnd);
    qvOsGuiShutdown();
}

void BM_DrawerDrawX11(benchmark::State& state)
{
    DrawerDraw(state, QVOsGuiBackend::X11);
}

void BM_DrawerDrawHeadless(benchmark::State& state)
{
    DrawerDraw(state, QVOsGuiBackend::Headless);
}

void BM_LibyuvConvertScale(benchmark::State& state)
{
    std::vector<uint8_t>& i420 = Picture();
    std::vector<uint8_t> argb(size_t(kSrcW) * kSrcH * 4), out(size_t(kDstW) * kDstH * 4);
    const uint8_t* y = i420.data();
    const uint8_t* u = y + size_t(kSrcW) * kSrcH;
    const uint8_t* v = u + size_t(kSrcW / 2) * (kSrcH / 2);
    for (auto _ : state) {
        libyuv::I420ToARGB(y, kSrcW, u, kSrcW / 2, v, kSrcW / 2, argb.data(), kSrcW * 4, kSrcW,
                           kSrcH);
        libyuv::ARGBScale(argb.data(), kSrcW * 4, kSrcW, kSrcH, out.data(), kDstW * 4, kDstW, kDstH,
                          libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(out.data());
    }
}

// XShmPutImage or XPutImage of a whole 1280 x 720 picture, then XSync.
void Put(benchmark::State& state, bool shm)
{
    if (!TheServer().ok) {
        state.SkipWithError("no Xvfb");
        return;
    }
    Display* dpy = XOpenDisplay(TheServer().xvfb.DisplayName().c_str());
    if (!dpy || (shm && !XShmQueryExtension(dpy))) {
        state.SkipWithError("no display or no MIT-SHM");
        if (dpy)
            XCloseDisplay(dpy);
        return;
    }
    const int screen = DefaultScreen(dpy);
    const Window win =
        XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, kDstW, kDstH, 0, 0, 0);
    XMapWindow(dpy, win);
    const GC gc = XCreateGC(dpy, win, 0, nullptr);
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    std::vector<char> plain;
    if (shm) {
        image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, nullptr, &info, kDstW,
                                kDstH);
        info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * kDstH, IPC_CREAT | 0600);
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        info.readOnly = False;
        XShmAttach(dpy, &info);
        XSync(dpy, False);
        shmctl(info.shmid, IPC_RMID, nullptr);
    } else {
        plain.assign(size_t(kDstW) * kDstH * 4, 0x40);
        image = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, plain.data(), kDstW,
                             kDstH, 32, kDstW * 4);
    }
    memset(image->data, 0x40, size_t(image->bytes_per_line) * kDstH);
    XSync(dpy, False);
    for (auto _ : state) {
        if (shm)
            XShmPutImage(dpy, win, gc, image, 0, 0, 0, 0, kDstW, kDstH, False);
        else
            XPutImage(dpy, win, gc, image, 0, 0, 0, 0, kDstW, kDstH);
        XSync(dpy, False);
    }
    if (shm) {
        XShmDetach(dpy, &info);
        XSync(dpy, False);
        shmdt(info.shmaddr);
    }
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
}

void BM_XShmPutImage(benchmark::State& state)
{
    Put(state, true);
}

void BM_XPutImage(benchmark::State& state)
{
    Put(state, false);
}

BENCHMARK(BM_DrawerDrawX11)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawerDrawHeadless)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibyuvConvertScale)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XShmPutImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XPutImage)->Unit(benchmark::kMicrosecond);

// Keeps each case's time per iteration for the table of ratios.
class RatioReporter : public QVBenchReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                g_best[run.benchmark_name()] = run.GetAdjustedRealTime();
        QVBenchReporter::ReportRuns(runs);
    }
};

void PrintRatio(const char* ours, const char* direct)
{
    auto a = g_best.find(ours), b = g_best.find(direct);
    if (a == g_best.end() || b == g_best.end() || b->second <= 0)
        return;
    printf("%-24s %10.1f us   %-24s %10.1f us   ratio %.2f\n", ours, a->second, direct, b->second,
           a->second / b->second);
}

} // namespace

int main(int argc, char** argv)
{
    RatioReporter reporter;
    return qvBenchRun(argc, argv, &reporter, [] {
        printf("\n");
        PrintRatio("BM_DrawerDrawX11", "BM_LibyuvConvertScale");
        PrintRatio("BM_DrawerDrawHeadless", "BM_LibyuvConvertScale");
        PrintRatio("BM_XShmPutImage", "BM_XPutImage");
    });
}
