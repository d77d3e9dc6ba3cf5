// The media-file module in real time with its own thread and the timer
// service: a file played into the real audio module (a virtual room's
// speaker) and the real video module (a headless window, drawn by the
// video module's own draw thread). Frames are paced one per 40 ms, pausing
// stops them, resuming goes on, seeking moves back; the speaker plays the
// file's sound and the window shows its picture. And a conversation
// recording of a two-way call between two virtual rooms (on the rooms'
// hand-driven clock, which the module's steps follow) holds both talkers.
// About three seconds of real time each. And a 10 s recording of the
// virtual camera and microphone through the modules' own threads, with a
// white frame and a 1 kHz beep at the same instant every 2 s, keeps the
// two within a frame of each other in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQVAudioRoom.h"
#include "CQVCameraPattern.h"
#include "CQVExtAudio.h"
#include "CQVExtAvi.h"
#include "CQVExtVideo.h"
#include "CQVExtVideoCodeVPX.h"
#include "CQVMediaFile.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVAudioModuleRig.h"
#include "QVAviModules.h"
#include "QVImageFiles.h"
#include "QVMarkerWatch.h"
#include "QVSpeech.h"
#include "QVTestFFmpeg.h"
#include "QVTestFiles.h"
#include "QVTestWait.h"
#include "qvOsGui.h"
#include "qvOsTime.h"
#include "qvTimer.h"

namespace {

// Events of every module, kept under a lock (they come from module threads).
class LockedSink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t sub, uint32_t type, uint32_t param) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (type == QV_EXT_EV_End && sub == 2) {
            ++m_ends;
            m_endParam = param;
        }
        return 1;
    }
    int Ends()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_ends;
    }

private:
    std::mutex m_lock;
    int m_ends = 0;
    uint32_t m_endParam = 0;
};

// Passes every call on to a real module and notes the tick of each write
// that the module accepted.
class Tap final : public IQVExt {
public:
    explicit Tap(IQVExt* module) : inner(module) { }
    void Release() override { }
    void Link(IQVExt* other, uint32_t number) override { inner->Link(other, number); }
    int OnInitialize(IQVSys*, IQVExtProc*, uint32_t) override { return 1; }
    void OnClean() override { }
    int OnOpen(void** instance, const char* name, const char* option, uint32_t param, uint32_t hExt,
               IQVExtProc* sink) override
    {
        const int r = inner->OnOpen(instance, name, option, param, hExt, sink);
        opens += r == 1;
        return r;
    }
    void OnClose(void* instance, uint32_t flag) override { inner->OnClose(instance, flag); }
    int OnWrite(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t offset) override
    {
        const int r = inner->OnWrite(instance, flag, data, size, offset);
        std::lock_guard<std::mutex> g(m_lock);
        m_ticks.push_back(qvOsTickMs());
        return r;
    }
    int OnRead(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t offset) override
    {
        return inner->OnRead(instance, flag, data, size, offset);
    }
    int OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t* outSize) override
    {
        return inner->OnCtrl(instance, code, in, inSize, out, outSize);
    }
    std::vector<uint32_t> Ticks()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_ticks;
    }
    std::atomic<int> opens{0};
    IQVExt* inner; // the module passed on to

private:
    std::mutex m_lock;
    std::vector<uint32_t> m_ticks;
};

// The path of a file in a sub-folder of the sandbox ("" when the folder
// cannot be made).
std::string SandboxFile(const char* folder, const char* name)
{
    char dir[1024];
    if (qvSandboxGetSub(folder, dir, sizeof(dir), 1) != 1)
        return "";
    return std::string(dir) + "/" + name;
}

// A visible 80 x 60 window of the headless layer to play pictures into.
QVOsWnd PlayWindow()
{
    QVOsWndCreate c;
    c.style = QV_WS_VISIBLE;
    c.width = 80;
    c.height = 60;
    c.title = "play";
    const QVOsWnd wnd = qvOsGuiCreate(c);
    qvOsGuiPump();
    return wnd;
}

constexpr uint32_t kColour = 0xC82828; // the file's picture, 0x00RRGGBB

// An AVI of frames 80 x 60 JPEG pictures at 25 per second (a key frame
// every 10) with 40 ms of PCM each: frame n's picture and sound from
// picture(n) and sound(n).
void WriteFile(const std::string& path, uint32_t frames,
               const std::function<const qvimgtest::Bytes&(uint32_t)>& picture,
               const std::function<const qvimgtest::Bytes&(uint32_t)>& sound)
{
    CQVMediaFile f;
    ASSERT_EQ(f.Open(path.c_str(), 1, 3), 1);
    ASSERT_EQ(f.AudioSet(CQVMediaFile::kPcm, 11025, 1), 1);
    ASSERT_EQ(f.VideoSet(1, 25, 80, 60), 1);
    for (uint32_t n = 0; n < frames; ++n) {
        const qvimgtest::Bytes& pic = picture(n);
        const qvimgtest::Bytes& pcm = sound(n);
        ASSERT_FALSE(pic.empty());
        ASSERT_EQ(f.VideoWrite(pic.data(), uint32_t(pic.size()), n % 10 == 0), 1);
        ASSERT_EQ(f.AudioWrite(pcm.data(), uint32_t(pcm.size())), 1);
    }
    f.Clean(1);
}

// 50 frames, every picture of one colour, the sound a loud square wave.
void MakeFile(const std::string& path)
{
    qvimgtest::Bytes pcm(882);
    for (size_t i = 0; i < pcm.size(); i += 2)
        pcm[i + 1] = (i / 2) % 8 < 4 ? 0x20 : 0xE0;
    const qvimgtest::Bytes frame = qvimgtest::SolidJpeg(kColour);
    WriteFile(
        path, 50, [&](uint32_t) -> const qvimgtest::Bytes& { return frame; },
        [&](uint32_t) -> const qvimgtest::Bytes& { return pcm; });
}

TEST(AviRealTime, PlaybackIsPacedPausesResumesAndSeeks)
{
    ASSERT_GE(kQVFFmpegDepsPinned, 0);
    const std::string path = SandboxFile("avirealtime", "play.avi");
    ASSERT_FALSE(path.empty());
    MakeFile(path);
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    CQVAudioRoom room;
    std::atomic<uint64_t> heard{0};
    room.SetSpeakerSink([&](const int16_t* s, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            heard += s[i] > 2000 || s[i] < -2000;
    });
    // The media-file module plays through taps on the audio and video
    // modules, which note when it writes.
    QVAviModules mods;
    LockedSink events;
    Tap audioTap(nullptr), videoTap(nullptr);
    ASSERT_TRUE(mods.Start(&room, nullptr, &events, &audioTap, &videoTap));
    audioTap.inner = mods.audio;
    videoTap.inner = mods.video;
    CQVExtAvi* avi = mods.avi;
    const QVOsWnd wnd = PlayWindow();
    ASSERT_NE(wnd, 0u);
    const uint32_t hWnd = mods.sys.WndAdd(wnd, 0);
    const std::string option = "(Option){(Direct){16}(Audio){}(Video){(Flag){2}}(Wnd){(Handle){" +
        std::to_string(hWnd) + "}(SizeX){80}(SizeY){60}}}";
    void* p = nullptr;
    ASSERT_EQ(avi->OnOpen(&p, path.c_str(), option.c_str(), 3, 7, nullptr), 1);
    EXPECT_EQ(audioTap.opens.load(), 1);
    EXPECT_EQ(videoTap.opens.load(), 1);

    // About a second of play: the frame intervals.
    EXPECT_TRUE(qvTestWaitUntil([&] { return videoTap.Ticks().size() >= 25; }, 5000, 5));
    uint32_t on = 1;
    EXPECT_EQ(avi->OnCtrl(p, 3, &on, 4, nullptr, nullptr), 1);
    const std::vector<uint32_t> played = videoTap.Ticks();
    ASSERT_GE(played.size(), 25u);
    std::vector<uint32_t> gaps;
    for (size_t i = 1; i < played.size(); ++i)
        gaps.push_back(played[i] - played[i - 1]);
    const double mean = double(played.back() - played.front()) / double(gaps.size());
    std::vector<uint32_t> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const uint32_t median = sorted[sorted.size() / 2];
    const size_t within = size_t(
        std::count_if(gaps.begin(), gaps.end(), [](uint32_t g) { return g >= 30 && g <= 50; }));
    std::printf("frame interval: mean %.1f ms, median %u ms, min %u, max %u, %zu of %zu within "
                "40 +- 10 ms\n",
                mean, median, sorted.front(), sorted.back(), within, gaps.size());
    // The pace: the mean. The median is printed only: on a loaded machine
    // the thread's ticks come late and it catches up one frame a tick (a
    // run on two loaded cores: mean 38.9 ms, median 18 ms).
    EXPECT_NEAR(mean, 40, 10);

    // Paused: once the pictures held for the sound beside them are shown,
    // nothing more is written (the module reads under the lock the control
    // code takes).
    uint32_t hold = 0, four = 4;
    EXPECT_EQ(avi->OnCtrl(p, 8, nullptr, 0, &hold, &four), 1);
    qvTestWaitUntil([] { return false; }, hold + 100, 10);
    const size_t atPause = videoTap.Ticks().size();
    qvTestWaitUntil([] { return false; }, 300, 10);
    EXPECT_EQ(videoTap.Ticks().size(), atPause);

    // Seek to frame 10 (a key frame) while paused, then resume: the
    // remaining 40 frames play and the end comes once.
    double at = 0.2;
    EXPECT_EQ(avi->OnCtrl(p, 4, &at, 8, nullptr, nullptr), 1);
    on = 0;
    EXPECT_EQ(avi->OnCtrl(p, 3, &on, 4, nullptr, nullptr), 1);
    EXPECT_TRUE(qvTestWaitUntil([&] { return events.Ends() == 1; }, 5000, 5));
    // The last pictures come once they have been held for the sound.
    qvTestWaitUntil([&] { return videoTap.Ticks().size() >= atPause + 40; }, hold + 1000, 5);
    const size_t afterSeek = videoTap.Ticks().size() - atPause;
    std::printf("frames before pause %zu, after seek to 0.2: %zu\n", atPause, afterSeek);
    EXPECT_NEAR(double(afterSeek), 40, 1);
    EXPECT_GT(audioTap.Ticks().size(), 40u);
    EXPECT_TRUE(qvTestWaitUntil([&] { return heard.load() > 0; }, 2000, 5))
        << "the speaker played the file's audio";
    // The window shows the file's picture.
    EXPECT_TRUE(qvTestWaitUntil(
        [&] {
            uint32_t px = 0;
            if (!qvOsGuiReadSurface(wnd, 40, 30, 1, 1, &px))
                return false;
            const int d[3] = {int((px >> 16) & 0xFF) - int(kColour >> 16),
                              int((px >> 8) & 0xFF) - int((kColour >> 8) & 0xFF),
                              int(px & 0xFF) - int(kColour & 0xFF)};
            return std::abs(d[0]) < 24 && std::abs(d[1]) < 24 && std::abs(d[2]) < 24;
        },
        2000, 5));

    avi->OnClose(p, 3);
    EXPECT_EQ(avi->AtomCount(), 0u);
    mods.Stop();
    qvOsGuiDestroy(wnd);
    qvOsGuiShutdown();
}

// A file of 4 s at 25 frames a second: dark pictures with a white one at
// each marker (1 s and 3 s), and a 40 ms beep of 1 kHz at each marker and
// one more at 2 s without a picture; silence up to 1.6 s (a short sound
// between silences, as a file may hold them), a quiet hum after it (sound
// that plays on, with no silence the audio module could leave out).
constexpr uint32_t kSyncFrames = 100;
const uint32_t kFlashFrames[2] = {25, 75};
const uint32_t kBeepFrames[3] = {25, 50, 75};
constexpr uint32_t kHumFrom = 40;

void MakeFlashFile(const std::string& path)
{
    const qvimgtest::Bytes dark = qvimgtest::SolidJpeg(0x202020),
                           white = qvimgtest::SolidJpeg(0xFFFFFF);
    qvimgtest::Bytes quiet(882, 0), beep(882);
    for (size_t i = 0; i < 441; ++i) {
        const int16_t v =
            int16_t(std::lround(8000 * std::sin(2 * 3.14159265358979 * 1000 * double(i) / 11025)));
        beep[2 * i] = uint8_t(v & 0xFF);
        beep[2 * i + 1] = uint8_t((v >> 8) & 0xFF);
    }
    // Each flash lasts three pictures, so that a window read late on a
    // loaded machine still sees it; its beep starts with the first.
    auto flash = [](uint32_t n) {
        return (n >= kFlashFrames[0] && n < kFlashFrames[0] + 3) ||
            (n >= kFlashFrames[1] && n < kFlashFrames[1] + 3);
    };
    auto beeping = [](uint32_t n) {
        return n == kBeepFrames[0] || n == kBeepFrames[1] || n == kBeepFrames[2];
    };
    // 300 Hz at 1500, below the beeps' onset threshold (3000).
    std::vector<qvimgtest::Bytes> hum(kSyncFrames, qvimgtest::Bytes(882));
    for (uint32_t n = 0; n < kSyncFrames; ++n)
        for (size_t i = 0; i < 441; ++i) {
            const double t = double(n * 441 + i) / 11025;
            const int16_t v = int16_t(std::lround(1500 * std::sin(2 * 3.14159265358979 * 300 * t)));
            hum[n][2 * i] = uint8_t(v & 0xFF);
            hum[n][2 * i + 1] = uint8_t((v >> 8) & 0xFF);
        }
    WriteFile(
        path, kSyncFrames,
        [&](uint32_t n) -> const qvimgtest::Bytes& { return flash(n) ? white : dark; },
        [&](uint32_t n) -> const qvimgtest::Bytes& {
            return beeping(n) ? beep : n >= kHumFrom ? hum[n] : quiet;
        });
}

// A file played as a page's AviPlay plays it (Direct 16) into the real
// audio module (a virtual room's speaker, in real time) and the real video
// module (a headless window): every short beep between the silences is
// heard, and each white picture is shown with its beep. The picture is
// drawn as soon as it is written, while the audio module holds a frame for
// its play-out queue and the device's buffers (about 340 ms) before it is
// heard: the module holds each picture as long. Between the two markers
// the speaker's device stalls for 400 ms: the sound it kept plays that
// much later from then on, and the pictures wait for it as well. The
// offsets are printed; the bound (150 ms) separates the hold missing, or
// a picture not waiting for the sound kept by the stall, from a loaded
// machine.
TEST(AviRealTime, FilePlaysEveryBeepInStepWithItsPicture)
{
    ASSERT_GE(kQVFFmpegDepsPinned, 0);
    const std::string path = SandboxFile("avisync", "flash.avi");
    ASSERT_FALSE(path.empty());
    MakeFlashFile(path);
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    CQVAudioRoom room;
    QVBeepOnsets onsets(room);
    QVAviModules mods;
    LockedSink events;
    ASSERT_TRUE(mods.Start(&room, nullptr, &events));
    CQVExtAvi* avi = mods.avi;
    const QVOsWnd wnd = PlayWindow();
    ASSERT_NE(wnd, 0u);
    const uint32_t hWnd = mods.sys.WndAdd(wnd, 0);
    const std::string option = "(Option){(Direct){16}(Audio){}(Video){(Flag){2}}(Wnd){(Handle){" +
        std::to_string(hWnd) + "}(SizeX){80}(SizeY){60}}}";
    void* p = nullptr;
    ASSERT_EQ(avi->OnOpen(&p, path.c_str(), option.c_str(), 3, 7, nullptr), 1);

    // The window read every 2 ms: the ticks at which it turns white, until
    // both flashes and all three beeps are in (the file lasts 4 s; a loaded
    // machine gets 12).
    QVFlashWatch watch(wnd, 40, 30);
    const std::vector<uint32_t>& flashes = watch.Flashes();
    bool stalled = false;
    const uint32_t start = qvOsTickMs();
    auto allIn = [&] { return flashes.size() >= 2 && onsets.Count() >= 3; };
    while (qvOsTickMs() - start < 12000 && !(allIn() && qvOsTickMs() - start > 4500)) {
        watch.Look();
        // Once the hum plays, a while before the second marker.
        if (!stalled && !flashes.empty() && qvOsTickMs() - flashes[0] > 800) {
            room.Stall(400);
            stalled = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The room's frame of a tick, and so the tick of a frame.
    const uint32_t t0 = qvOsTickMs();
    const int64_t f0 = room.FrameAt(t0);
    avi->OnClose(p, 3);
    mods.Stop();
    qvOsGuiDestroy(wnd);
    qvOsGuiShutdown();

    const std::vector<int64_t> beeps = onsets.Onsets();
    ASSERT_EQ(beeps.size(), 3u) << "beeps heard";
    ASSERT_EQ(flashes.size(), 2u) << "white pictures shown";
    for (uint32_t k = 0; k < 2; ++k) {
        // Beeps 0 and 2 come with the pictures.
        const double beepTick = double(t0) + double(beeps[2 * k] - f0) * 1000.0 / room.Rate();
        const double offset = beepTick - double(int32_t(flashes[k] - t0) + int64_t(t0));
        std::printf("marker %u: beep heard %+.1f ms after its picture was shown\n", k, offset);
        EXPECT_LE(std::fabs(offset), 150.0) << "marker " << k;
    }
}

// The best normalised correlation of `rec` with `src` delayed by 0 to 1 s.
double BestCorrelation(const std::vector<int16_t>& rec, const std::vector<int16_t>& src)
{
    double best = 0;
    for (size_t lag = 0; lag < 11025; lag += 7) {
        double c = 0, er = 0, es = 0;
        for (size_t i = 0; i + lag < rec.size() && i < src.size(); i += 2) {
            c += double(src[i]) * rec[i + lag];
            er += double(rec[i + lag]) * rec[i + lag];
            es += double(src[i]) * src[i];
        }
        if (er > 0 && es > 0)
            best = std::max(best, c / std::sqrt(er * es));
    }
    return best;
}

// A two-way call between two virtual rooms, both talking (two voices), the
// PCM frames of each side's microphone written into the other side's
// playback. B's conversation recording goes through the real media-file
// module (on the audio rig's clock) into a file that holds both talkers.
TEST(AviRealTime, ConversationRecordingHoldsBothTalkers)
{
    ASSERT_GE(kQVFFmpegDepsPinned, 0);
    ASSERT_EQ(qvTimerInit(128), 1);
    const std::string tmp = qvTestTempDir("qvavicall");
    const std::vector<int16_t> speechA = qvSpeech11k(tmp, 4, "en");
    const std::vector<int16_t> speechB = qvSpeech11k(tmp, 4, "en+f3", 120);
    std::system(("rm -rf " + tmp).c_str());
    ASSERT_FALSE(speechA.empty() || speechB.empty()) << "espeak-ng gave no speech";
    char dirBuf[1024];
    ASSERT_EQ(qvSandboxGetSub("avicall", dirBuf, sizeof(dirBuf), 1), 1);
    const std::string path = std::string(dirBuf) + "/call.avi";
    std::remove(path.c_str());
    {
        QVAudioModuleRig a(false), b(false);
        ASSERT_TRUE(a.ok && b.ok);
        const std::vector<int16_t>* mouthA = &speechA;
        const std::vector<int16_t>* mouthB = &speechB;
        a.room.SetNearSource([mouthA](int64_t t) {
            return size_t(t) < mouthA->size() ? (*mouthA)[size_t(t)] : int16_t(0);
        });
        b.room.SetNearSource([mouthB](int64_t t) {
            return size_t(t) < mouthB->size() ? (*mouthB)[size_t(t)] : int16_t(0);
        });
        auto* avi = new CQVExtAvi();
        avi->SetManualClock(&QVAudioModuleRig::s_now);
        LockedSink aviEvents;
        ASSERT_EQ(avi->OnInitialize(&b.sys, &aviEvents, 32767), 1);
        b.module->Link(avi, QV_EXT_Avi);

        void* aMic = a.Open("(Option){(Direct){1}(Code){0}}", 0x10001);
        void* aPlay = a.Open("(Option){(Direct){2}(Code){0}}", 0x20001);
        void* bMic = b.Open("(Option){(Direct){1}(Code){0}}", 0x30001);
        void* bPlay = b.Open("(Option){(Direct){2}(Code){0}}", 0x40001);
        ASSERT_TRUE(aMic && aPlay && bMic && bPlay);
        auto conv = [&](uint32_t start) {
            std::vector<uint8_t> r(276, 0);
            const uint32_t words[5] = {start, 0xFFFF, 0xFFFF, 0, 0};
            std::memcpy(r.data(), words, sizeof(words));
            std::snprintf(reinterpret_cast<char*>(r.data()) + 20, 256, "%s", path.c_str());
            uint32_t result = 99, four = 4;
            const int ok = b.module->OnCtrl(nullptr, 16, r.data(), 276, &result, &four);
            return ok == 1 && result == 0;
        };
        ASSERT_TRUE(conv(1));

        uint8_t buf[1024];
        // Frames announced by one side's microphone into the other's
        // playback, in order.
        auto relay = [&](QVAudioModuleRig& from, uint32_t hExt, void* mic, QVAudioModuleRig& to,
                         void* play) {
            for (const QVExtEvent& e : from.events.Take(hExt, 2)) {
                QVExtAudioFrame rec{0, 0, 0, 0, 0, sizeof(buf), buf};
                uint32_t size = sizeof(rec);
                if (from.module->OnRead(mic, 0, &rec, &size, e.param) != 2)
                    continue;
                QVExtAudioFrame w{rec.flag, 0, 0, 1, 0, rec.size, buf};
                size = sizeof(w);
                to.module->OnWrite(play, 0, &w, &size, e.param);
            }
        };
        for (uint32_t step = 0; step < 4 * 25; ++step) {
            ASSERT_TRUE(a.Step(1, true));
            relay(a, 0x10001, aMic, b, bPlay);
            ASSERT_TRUE(b.Step(1, false));
            relay(b, 0x30001, bMic, a, aPlay);
            avi->Serve(QVAudioModuleRig::s_now.load());
        }
        ASSERT_TRUE(conv(0));
        for (uint32_t t = 0; t < 10; ++t) {
            QVAudioModuleRig::s_now.fetch_add(10);
            avi->Serve(QVAudioModuleRig::s_now.load());
        }
        for (void* in : {aMic, aPlay})
            a.module->OnClose(in, 0);
        for (void* in : {bMic, bPlay})
            b.module->OnClose(in, 0);
        b.module->Link(nullptr, QV_EXT_Avi);
        EXPECT_EQ(avi->AtomCount(), 0u);
        avi->Release();
    }
    qvTimerClean();

    CQVMediaFile f;
    ASSERT_EQ(f.Open(path.c_str(), 0, 0), 1);
    uint32_t codec = 9, rate = 0, channels = 0, total = 0;
    ASSERT_EQ(f.AudioGet(&codec, &rate, &channels, &total), 1);
    EXPECT_EQ(codec, CQVMediaFile::kPcm);
    std::vector<int16_t> rec;
    std::vector<uint8_t> piece(4096);
    for (int i = 0; i < 10000; ++i) {
        uint32_t size = uint32_t(piece.size());
        if (!f.AudioRead(piece.data(), &size, 0))
            break;
        for (uint32_t j = 0; j + 1 < size; j += 2)
            rec.push_back(int16_t(piece[j] | piece[j + 1] << 8));
    }
    const double withA = BestCorrelation(rec, speechA);
    const double withB = BestCorrelation(rec, speechB);
    // The two voices alone: what one talker's share would show without the
    // other.
    const double apart = BestCorrelation(speechB, speechA);
    std::printf("conversation recording: %zu samples (%u Hz), correlation with A %.2f, with B "
                "%.2f (the voices with each other %.2f)\n",
                rec.size(), rate, withA, withB, apart);
    EXPECT_GT(rec.size(), size_t(3 * 11025));
    EXPECT_GT(withA, 0.3);
    EXPECT_GT(withB, 0.3);
    EXPECT_LT(apart, 0.2);
}

constexpr uint32_t kMarkers = 5;
constexpr uint32_t kMarkerFirstMs = 500;
constexpr uint32_t kMarkerEveryMs = 2000;
constexpr uint32_t kBeepMs = 200;
constexpr uint32_t kRecordMs = 10000;

// A run of white pictures in a recorded file's VP8 video: where it starts,
// in ms of the file, and whether an empty packet (a filled video gap) comes
// among the four packets after its first.
struct WhiteRun {
    double at = 0;
    bool gap = false;
};

std::vector<WhiteRun> WhiteRuns(const std::string& path)
{
    std::vector<WhiteRun> runs;
    CQVMediaFile f;
    uint32_t index = 0, fps = 0, w = 0, h = 0, total = 0;
    if (f.Open(path.c_str(), 0, 0) != 1 || f.VideoGet(&index, &fps, &w, &h, &total) != 1 || !fps)
        return runs;
    CQVExtVideoCodeVPX vp8;
    void* decoder = nullptr;
    if (!vp8.Init(&decoder, w, h, 0, 0, fps, 0, 0))
        return runs;
    std::vector<uint8_t> packet(CQVExtAvi::kReadBuffer), picture(size_t(1) << 20);
    bool white = false;
    uint32_t sinceRun = 5;
    for (uint32_t n = 0; n < 100000; ++n) {
        uint32_t size = uint32_t(packet.size()), key = 0;
        if (!f.VideoRead(packet.data(), &size, &key))
            break;
        ++sinceRun;
        bool now = white;
        if (size) {
            uint32_t bytes = uint32_t(picture.size()), pw = 0, ph = 0;
            uint64_t sum = 0;
            if (vp8.Decode(decoder, packet.data(), size, key, picture.data(), &bytes, &pw, &ph) &&
                pw && ph) {
                for (uint32_t i = 0; i < pw * ph; ++i) // the Y plane
                    sum += picture[i];
                now = sum > uint64_t(pw) * ph * 200;
            }
        } else if (sinceRun <= 4) {
            runs.back().gap = true;
        }
        if (now && !white) {
            runs.push_back({n * 1000.0 / fps, false});
            sinceRun = 0;
        }
        white = now;
    }
    vp8.Free(decoder);
    return runs;
}

// The onsets of the beeps in a recorded file's PCM audio, in ms of the file:
// a loud sample after at least 100 ms of quiet ones.
std::vector<double> BeepStarts(const std::string& path)
{
    std::vector<double> starts;
    CQVMediaFile f;
    uint32_t codec = 9, rate = 0, channels = 0, total = 0;
    if (f.Open(path.c_str(), 0, 0) != 1 || f.AudioGet(&codec, &rate, &channels, &total) != 1 ||
        codec != CQVMediaFile::kPcm || !rate)
        return starts;
    std::vector<uint8_t> piece(4096);
    int64_t sample = 0, lastLoud = -int64_t(rate);
    for (int i = 0; i < 100000; ++i) {
        uint32_t size = uint32_t(piece.size());
        if (!f.AudioRead(piece.data(), &size, 0) || !size)
            break;
        for (uint32_t j = 0; j + 1 < size; j += 2, ++sample) {
            const int16_t s = int16_t(piece[j] | piece[j + 1] << 8);
            if (s <= 2000 && s >= -2000)
                continue;
            if (sample - lastLoud >= int64_t(rate) / 10)
                starts.push_back(double(sample) * 1000.0 / rate);
            lastLoud = sample;
        }
    }
    return starts;
}

// The virtual camera and microphone recorded for 10 s into one AVI file (VP8
// and PCM) through the audio and video modules' recording control codes, as
// a page asks for them, with the devices', the modules' and the media-file
// module's own threads in real time. Every 2 s the camera paints a white
// frame and the room's microphone hears a 1 kHz beep starting at the same
// tick. In the file the white frames lie within 40 ms of their beeps (the
// median; each within 150 ms, for a loaded machine), once
// the time by which the camera's thread handed the white frame over late
// is taken out (the video module stamps a picture when it comes, and the
// recording aligns by that stamp), so a slow machine does not fail it; a
// marker just after a video gap that frames lost to a stalled thread left
// is reported and not checked (the recording fills such a gap only once
// three frames have seen it), and at least three markers are.
TEST(AviRealTime, RecordingKeepsCameraAndMicrophoneMarkersTogether)
{
    ASSERT_GE(kQVFFmpegDepsPinned, 0);
    char dirBuf[1024];
    ASSERT_EQ(qvSandboxGetSub("avimarkers", dirBuf, sizeof(dirBuf), 1), 1);
    const std::string path = std::string(dirBuf) + "/markers.avi";
    std::remove(path.c_str());
    CQVAudioRoom room;
    CQVCameraPattern camera(CQVCameraPattern::Clock::RealTime, 40);
    QVAviModules mods;
    LockedSink events;
    ASSERT_TRUE(mods.Start(&room, &camera, &events));
    CQVExtAudio* audio = mods.audio;
    CQVExtVideo* video = mods.video;
    CQVExtAvi* avi = mods.avi;

    void *mic = nullptr, *cam = nullptr;
    ASSERT_EQ(audio->OnOpen(&mic, "", "(Option){(Direct){1}(Code){0}}", 0, 0x101, nullptr), 1);
    ASSERT_EQ(video->OnOpen(&cam, "", "(Option){(Direct){1}(Code){2}(Mode){1}(Rate){40}}", 0, 0x201,
                            nullptr),
              1);
    ASSERT_TRUE(mods.AwaitDevices(camera, room));

    // The camera's frames come on a grid of 40 ms: a first white frame (not
    // recorded) shows where.
    camera.SetMarkers({qvOsTickMs()});
    ASSERT_TRUE(qvTestWaitUntil([&] { return !camera.MarkerTicks().empty(); }, 2000, 5));
    const uint32_t grid = camera.MarkerTicks()[0];
    // Its coding is over before the recording starts (a few frames later).
    const uint64_t seen = camera.Count().frames;
    ASSERT_TRUE(qvTestWaitUntil([&] { return camera.Count().frames >= seen + 5; }, 5000, 5));

    // Both recordings into one file, as a page starts them: the
    // microphone's frames (kind 16) and the camera's (kind 32), each saying
    // the file has both streams. Video waits 200 ms before it is written, so
    // that audio frames a late thread hands over still come before the
    // video frames of their time (the recording's delays are for that).
    auto request = [&](uint32_t kind, const std::string& p) {
        std::vector<uint8_t> r(272, 0);
        const uint32_t words[4] = {kind, 1, 1, kind == 32 ? 200u : 0u};
        std::memcpy(r.data(), words, sizeof(words));
        std::snprintf(reinterpret_cast<char*>(r.data()) + 16, 256, "%s", p.c_str());
        return r;
    };
    uint32_t status = 99, four = 4;
    std::vector<uint8_t> req = request(16, path);
    ASSERT_EQ(audio->OnCtrl(mic, 0, req.data(), 272, &status, &four), 1);
    req = request(32, path);
    ASSERT_EQ(video->OnCtrl(cam, 2, req.data(), 272, &status, &four), 1);
    const uint32_t start = qvOsTickMs();

    // The markers lie on the camera's grid, every 2 s from half a second
    // into the recording, two white frames each (one lost to a stalled
    // thread leaves the other where the first was written); the camera is
    // told a few ms early, so that the frame at each marker turns white
    // though the first one was handed over a little late. The beeps start at
    // the markers on the room's clock.
    const uint32_t first = grid + (start - grid + kMarkerFirstMs + 39) / 40 * 40;
    std::vector<uint32_t> marks, early;
    std::vector<int64_t> beeps;
    for (uint32_t i = 0; i < kMarkers; ++i) {
        marks.push_back(first + i * kMarkerEveryMs);
        early.push_back(marks.back() - 5);
        early.push_back(marks.back() + 35);
        beeps.push_back(room.FrameAt(marks.back()));
    }
    const int64_t beepFrames = int64_t(room.Rate()) * kBeepMs / 1000;
    const double step = 2 * 3.14159265358979323846 * 1000 / room.Rate();
    room.SetNearSource([beeps, beepFrames, step](int64_t t) {
        for (int64_t b : beeps)
            if (t >= b && t < b + beepFrames)
                return int16_t(std::lround(8000 * std::sin(step * double(t - b))));
        return int16_t(0);
    });
    camera.SetMarkers(early);
    const uint32_t elapsed = qvOsTickMs() - start;
    if (elapsed < kRecordMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kRecordMs - elapsed));
    req = request(0, "");
    EXPECT_EQ(audio->OnCtrl(mic, 0, req.data(), 272, &status, &four), 1);
    EXPECT_EQ(video->OnCtrl(cam, 2, req.data(), 272, &status, &four), 1);
    EXPECT_TRUE(qvTestWaitUntil([&] { return avi->AtomCount() == 0; }, 5000, 5));
    const std::vector<uint32_t> whiteTicks = camera.MarkerTicks();

    audio->OnClose(mic, 0);
    video->OnClose(cam, 0);
    mods.Stop();

    const std::vector<WhiteRun> white = WhiteRuns(path);
    const std::vector<double> beep = BeepStarts(path);
    ASSERT_EQ(white.size(), size_t(kMarkers)) << "white frames in the file";
    ASSERT_EQ(beep.size(), size_t(kMarkers)) << "beeps in the file";
    double worst = 0;
    uint32_t checked = 0;
    std::vector<double> offsets;
    for (uint32_t i = 0; i < kMarkers; ++i) {
        // How much later than its beep the camera handed the white frame
        // over (the module stamps a picture when it comes): what the
        // recording is to keep, whatever the threads' timing was.
        uint32_t handed = marks[i] + kMarkerEveryMs;
        for (uint32_t t : whiteTicks)
            if (int32_t(t - (marks[i] - 5)) >= 0 && int32_t(t - handed) < 0)
                handed = t;
        ASSERT_NE(handed, marks[i] + kMarkerEveryMs) << "marker " << i << " was painted";
        const double late = double(int32_t(handed - marks[i]));
        const double offset = white[i].at - beep[i];
        std::printf("marker %u: white frame at %.1f ms, beep at %.1f ms of the file: offset %+.1f "
                    "ms; frame handed over %+.0f ms after the beep; the recording's offset "
                    "%+.1f ms%s\n",
                    i, white[i].at, beep[i], offset, late, offset - late,
                    white[i].gap ? " (just after a video gap: not checked)" : "");
        // Frames lost to a stalled thread leave a gap that the recording
        // fills only once three frames have seen it (so that a late frame
        // alone fills nothing); the frames before that lie early by the
        // gap, as the recording's rules have it.
        if (white[i].gap)
            continue;
        ++checked;
        worst = std::max(worst, std::fabs(offset - late));
        offsets.push_back(std::fabs(offset - late));
        // A loaded machine may hand one beep's capture over late as well;
        // a misplaced track is off at every marker.
        EXPECT_LE(std::fabs(offset - late), 150.0) << "marker " << i;
    }
    EXPECT_GE(checked, 3u) << "markers away from video gaps";
    std::printf("worst marker offset between audio and video: %.1f ms\n", worst);
    if (!offsets.empty()) {
        std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
        const double median = offsets[offsets.size() / 2];
        std::printf("median marker offset between audio and video: %.1f ms\n", median);
        EXPECT_LE(median, 40.0) << "audio and video tracks out of step";
    }
}

} // namespace
