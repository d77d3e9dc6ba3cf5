// A Live viewer's media file in real time: the media-file module plays what
// its owner writes (Direct 2, as a Live viewer opens it) into the real
// audio module (a virtual room's speaker) and the real video module (a
// headless window). The owner writes the frames as the Live class does:
// each once it is its delay old less the module's picture hold (control
// code 8). Every 2 s a white picture comes with a 40 ms beep; the window is
// read every 2 ms for the white pictures and the speaker's beeps are keyed
// to the room's clock, so each marker gives how much later than its
// picture its sound was heard. Busy threads may load the machine and the
// speaker's device may stall once (a disturbance). For the tests and the
// benchmarks (the caller starts the headless window layer).
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQVAudioRoom.h"
#include "CQVExtAvi.h"
#include "IQVExtProc.h"
#include "QVAviModules.h"
#include "QVImageFiles.h"
#include "QVMarkerWatch.h"
#include "qvOsGui.h"
#include "qvOsTime.h"

namespace qvlivesync {

constexpr uint32_t kFrameMs = 40;
constexpr uint32_t kMarkerEvery = 50; // frames: a marker every 2 s
constexpr uint32_t kFirstMarker = 25; // frames: the first at 1 s
constexpr uint32_t kDelayMs = 1000;   // the viewer's Delay

struct Setup {
    uint32_t frames = 300;  // the file's length (40 ms each)
    unsigned busy = 0;      // busy threads beside
    uint32_t stallMs = 0;   // the speaker's device stalls this long once
    uint32_t stallAtMs = 0; // that long after the first frame's time
    // The owner stops writing this long once, at this file time, then
    // writes what came due at once (a Live viewer's late play-out step).
    uint32_t ownerStallMs = 0, ownerStallAtMs = 0;
};

// A marker: its time in the file and the sound's offset on its picture
// (ms; positive: the sound came later).
struct Marker {
    uint32_t fileMs = 0;
    double offsetMs = 0;
};

struct Result {
    bool ok = false; // the modules ran and the window opened
    std::vector<Marker> markers;
    size_t flashes = 0, beeps = 0;
    // The instant of the stall in file time (ms), 0 without one.
    uint32_t stalledAtMs = 0;
};

class NoEvents final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
};

// A frame's sound: a quiet hum (300 Hz at 1500, below the beeps' onset
// threshold, so that the sound plays on and its queue keeps what a stall
// gathers), or a beep of 1 kHz at 8000 (PCM, 441 samples).
inline qvimgtest::Bytes Sound(uint32_t frame, bool beep)
{
    qvimgtest::Bytes pcm(882, 0);
    for (size_t i = 0; i < 441; ++i) {
        const double t = double(frame * 441 + i) / 11025;
        const double v = beep ? 8000 * std::sin(2 * M_PI * 1000 * double(i) / 11025)
                              : 1500 * std::sin(2 * M_PI * 300 * t);
        const int16_t s = int16_t(std::lround(v));
        pcm[2 * i] = uint8_t(s & 0xFF);
        pcm[2 * i + 1] = uint8_t((s >> 8) & 0xFF);
    }
    return pcm;
}

// Threads that keep cores busy while they live.
class Spinners {
public:
    explicit Spinners(unsigned count)
    {
        for (unsigned k = 0; k < count; ++k)
            m_threads.emplace_back([this] {
                volatile uint64_t n = 0;
                while (m_busy.load(std::memory_order_relaxed))
                    n = n + 1;
            });
    }
    ~Spinners()
    {
        m_busy = false;
        for (std::thread& t : m_threads)
            t.join();
    }
    Spinners(const Spinners&) = delete;
    Spinners& operator=(const Spinners&) = delete;

private:
    std::atomic<bool> m_busy{true};
    std::vector<std::thread> m_threads;
};

inline bool IsMarker(uint32_t n)
{
    return n % kMarkerEvery == kFirstMarker;
}

// Each flash lasts three pictures, so that a window read late still sees it.
inline bool IsWhite(uint32_t n)
{
    return n % kMarkerEvery >= kFirstMarker && n % kMarkerEvery < kFirstMarker + 3;
}

// One run (about frames x 40 ms + 2.5 s).
inline Result Run(const Setup& setup)
{
    Result result;
    CQVAudioRoom room;
    QVBeepOnsets onsets(room);
    QVAviModules mods;
    NoEvents events;
    QVOsWndCreate c;
    c.style = QV_WS_VISIBLE;
    c.width = 80;
    c.height = 60;
    c.title = "live";
    const QVOsWnd wnd = qvOsGuiCreate(c);
    qvOsGuiPump();
    void* p = nullptr;
    if (wnd && mods.Start(&room, nullptr, &events)) {
        const uint32_t hWnd = mods.sys.WndAdd(wnd, 0);
        const std::string option =
            "(Option){(Direct){2}(Audio){(Flag){1}(Code){0}(Mode){0}}(Video){(Flag){2}(Code){1}("
            "Mode){0}(Rate){40}(ImgRotate){0}(OutRotate){0}(OutMirror){0}}(Wnd){(PosX){0}(PosY){"
            "0}(SizeX){80}(SizeY){60}(Handle){" +
            std::to_string(hWnd) + "}}}";
        if (mods.avi->OnOpen(&p, "", option.c_str(), 3, 7, nullptr) != 1)
            p = nullptr;
    }
    if (!p) {
        mods.Stop();
        if (wnd)
            qvOsGuiDestroy(wnd);
        return result;
    }
    const qvimgtest::Bytes dark = qvimgtest::SolidJpeg(0x202020),
                           white = qvimgtest::SolidJpeg(0xFFFFFF);
    std::vector<qvimgtest::Bytes> sound(setup.frames);
    for (uint32_t n = 0; n < setup.frames; ++n)
        sound[n] = Sound(n, IsMarker(n));

    // The owner: frame n is stamped t0 + 40 n (the source's clock, here the
    // same) and written once it is Delay old less the module's hold.
    const uint32_t t0 = qvOsTickMs();
    std::thread owner([&] {
        uint32_t n = 0;
        bool ownerStalled = false;
        while (n < setup.frames) {
            if (setup.ownerStallMs && !ownerStalled && n * kFrameMs >= setup.ownerStallAtMs) {
                ownerStalled = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(setup.ownerStallMs));
            }
            const uint32_t now = qvOsTickMs();
            uint32_t hold = 0, four = 4;
            mods.avi->OnCtrl(p, 8, nullptr, 0, &hold, &four);
            hold = std::min(hold, kDelayMs);
            while (n < setup.frames && int32_t(now - (t0 + n * kFrameMs + kDelayMs - hold)) >= 0) {
                const uint32_t stamp = t0 + n * kFrameMs;
                QVExtAudioFrame a{4, 0, 0, 1, stamp, uint32_t(sound[n].size()), sound[n].data()};
                uint32_t size = sizeof(a);
                mods.avi->OnWrite(p, 1, &a, &size, 2 * n + 1);
                const qvimgtest::Bytes& pic = IsWhite(n) ? white : dark;
                QVExtVideoFrame v{
                    1, 1, 0, 0, stamp, uint32_t(pic.size()), 0, const_cast<uint8_t*>(pic.data())};
                size = sizeof(v);
                mods.avi->OnWrite(p, 2, &v, &size, 2 * n + 2);
                ++n;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    QVFlashWatch watch(wnd, 40, 30);
    {
        Spinners load(setup.busy);
        const uint32_t end = setup.frames * kFrameMs + kDelayMs + 1500;
        while (qvOsTickMs() - t0 < end) {
            watch.Look();
            // The stall, once its file time plays (the Delay after it).
            if (setup.stallMs && !result.stalledAtMs &&
                qvOsTickMs() - t0 >= setup.stallAtMs + kDelayMs) {
                room.Stall(setup.stallMs);
                result.stalledAtMs = qvOsTickMs() - t0 - kDelayMs;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    owner.join();
    const uint32_t tNow = qvOsTickMs();
    const int64_t fNow = room.FrameAt(tNow);
    mods.avi->OnClose(p, 3);
    mods.Stop();
    qvOsGuiDestroy(wnd);

    const std::vector<int64_t> beeps = onsets.Onsets();
    const std::vector<uint32_t>& flashes = watch.Flashes();
    result.ok = true;
    result.flashes = flashes.size();
    result.beeps = beeps.size();
    // Each flash gives its marker's file time (the markers are 2 s apart,
    // shown about the Delay after their stamps); the beep nearest to it
    // (within 1 s) its offset.
    for (uint32_t f : flashes) {
        const double fileMs = double(int32_t(f - t0)) - kDelayMs;
        const double k = std::round((fileMs - kFirstMarker * kFrameMs) / (kMarkerEvery * kFrameMs));
        if (k < 0)
            continue;
        double best = 1e9;
        for (int64_t b : beeps) {
            const double beepTick = double(tNow) - double(fNow - b) * 1000.0 / room.Rate();
            const double d = beepTick - (double(tNow) - double(tNow - f));
            if (std::fabs(d) < std::fabs(best))
                best = d;
        }
        if (std::fabs(best) < 1000)
            result.markers.push_back(
                Marker{uint32_t(k) * kMarkerEvery * kFrameMs + kFirstMarker * kFrameMs, best});
    }
    return result;
}

// The markers as text: " 1000:+12 3000:-4 ...".
inline std::string Text(const Result& r)
{
    std::string s;
    for (const Marker& m : r.markers) {
        char one[40];
        std::snprintf(one, sizeof(one), " %u:%+.0f", m.fileMs, m.offsetMs);
        s += one;
    }
    return s;
}

} // namespace qvlivesync
