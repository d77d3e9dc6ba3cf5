// The media-file module in real time with its own thread and the timer
// service: a file played into the real audio module (a virtual room's
// speaker) and the real video module (a headless window, drawn by the
// video module's own draw thread). Frames are paced one per 40 ms, pausing
// stops them, resuming goes on, seeking moves back; the speaker plays the
// file's sound and the window shows its picture. About three seconds of
// real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "CQVAudioRoom.h"
#include "CQVExtAudio.h"
#include "CQVExtAvi.h"
#include "CQVExtVideo.h"
#include "CQVMediaFile.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVImageFiles.h"
#include "QVTestFFmpeg.h"
#include "QVTestWait.h"
#include "qvOsGui.h"
#include "qvOsTime.h"
#include "qvTimer.h"

namespace {

const int kPinned = qvTestPinFFmpegDeps();

class RealSys : public CQVSysCommon {
public:
    CQVSysCommonNative& Native() { return m_native; }
};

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
    explicit Tap(IQVExt* inner) : m_inner(inner) { }
    void Release() override { }
    void Link(IQVExt* other, uint32_t number) override { m_inner->Link(other, number); }
    int OnInitialize(IQVSys*, IQVExtProc*, uint32_t) override { return 1; }
    void OnClean() override { }
    int OnOpen(void** instance, const char* name, const char* option, uint32_t param, uint32_t hExt,
               IQVExtProc* sink) override
    {
        const int r = m_inner->OnOpen(instance, name, option, param, hExt, sink);
        opens += r == 1;
        return r;
    }
    void OnClose(void* instance, uint32_t flag) override { m_inner->OnClose(instance, flag); }
    int OnWrite(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t offset) override
    {
        const int r = m_inner->OnWrite(instance, flag, data, size, offset);
        std::lock_guard<std::mutex> g(m_lock);
        m_ticks.push_back(qvOsTickMs());
        return r;
    }
    int OnRead(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t offset) override
    {
        return m_inner->OnRead(instance, flag, data, size, offset);
    }
    int OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t* outSize) override
    {
        return m_inner->OnCtrl(instance, code, in, inSize, out, outSize);
    }
    std::vector<uint32_t> Ticks()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_ticks;
    }
    std::atomic<int> opens{0};

private:
    IQVExt* m_inner;
    std::mutex m_lock;
    std::vector<uint32_t> m_ticks;
};

constexpr uint32_t kColour = 0xC82828; // the file's picture, 0x00RRGGBB

// 50 frames at 25 per second (a key frame every 10) with 40 ms of PCM each;
// every frame a JPEG of one colour.
void MakeFile(const std::string& path)
{
    CQVMediaFile f;
    ASSERT_EQ(f.Open(path.c_str(), 1, 3), 1);
    ASSERT_EQ(f.AudioSet(CQVMediaFile::kPcm, 11025, 1), 1);
    ASSERT_EQ(f.VideoSet(1, 25, 80, 60), 1);
    std::vector<uint8_t> pcm(882);
    for (size_t i = 0; i < pcm.size(); i += 2)
        pcm[i + 1] = (i / 2) % 8 < 4 ? 0x20 : 0xE0; // a loud square wave
    qvimgtest::Bytes rgb(80 * 60 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = uint8_t(kColour >> 16);
        rgb[i + 1] = uint8_t(kColour >> 8);
        rgb[i + 2] = uint8_t(kColour);
    }
    const qvimgtest::Bytes frame = qvimgtest::Jpeg(80, 60, 3, rgb);
    ASSERT_FALSE(frame.empty());
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(f.VideoWrite(frame.data(), uint32_t(frame.size()), i % 10 == 0), 1);
        ASSERT_EQ(f.AudioWrite(pcm.data(), uint32_t(pcm.size())), 1);
    }
    f.Clean(1);
}

TEST(AviRealTime, PlaybackIsPacedPausesResumesAndSeeks)
{
    ASSERT_GE(kPinned, 0);
    char dirBuf[1024];
    ASSERT_EQ(qvSandboxGetSub("avirealtime", dirBuf, sizeof(dirBuf), 1), 1);
    const std::string path = std::string(dirBuf) + "/play.avi";
    MakeFile(path);
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    ASSERT_EQ(qvTimerInit(128), 1);
    CQVAudioRoom room;
    std::atomic<uint64_t> heard{0};
    room.SetSpeakerSink([&](const int16_t* s, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            heard += s[i] > 2000 || s[i] < -2000;
    });
    RealSys sys;
    ASSERT_EQ(sys.Initialize(), 1);
    sys.Native().SetBackends(&room, nullptr);
    LockedSink events;
    auto* audio = new CQVExtAudio();
    ASSERT_EQ(audio->OnInitialize(&sys, &events, 32767), 1);
    auto* video = new CQVExtVideo();
    ASSERT_EQ(video->OnInitialize(&sys, &events, 1), 1);
    QVOsWndCreate c;
    c.style = QV_WS_VISIBLE;
    c.width = 80;
    c.height = 60;
    c.title = "play";
    const QVOsWnd wnd = qvOsGuiCreate(c);
    ASSERT_NE(wnd, 0u);
    qvOsGuiPump();
    const uint32_t hWnd = sys.WndAdd(wnd, 0);

    Tap audioTap(audio), videoTap(video);
    auto* avi = new CQVExtAvi();
    avi->Link(&audioTap, QV_EXT_Audio);
    avi->Link(&videoTap, QV_EXT_Video);
    ASSERT_EQ(avi->OnInitialize(&sys, &events, 32767), 1);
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
    EXPECT_NEAR(mean, 40, 10);
    EXPECT_NEAR(double(median), 40, 10);

    // Paused: nothing more is written (the module writes under the lock
    // the control code takes).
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
    avi->Release();
    video->Release();
    audio->Release();
    qvOsGuiDestroy(wnd);
    sys.Clean();
    qvTimerClean();
    qvOsGuiShutdown();
}

} // namespace
