// The media-file module driven through its extension interface with a
// hand-driven clock (no module thread): recording hand-offs joined into one
// file, owner opens, control codes, paced reading with progress, end, pause
// and seek, and recording alignment (silent fill, key gate, stalls, extra
// delays). Every clock starts shortly before the 32-bit tick wraps.
//
// Material is tiny: 80 x 60 "frames" of a few bytes (the module never
// decodes) and 441-sample PCM frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQVCodecVideo.h"
#include "CQVExtAvi.h"
#include "CQVMediaFile.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVExtAudioCtl.h"
#include "QVTestFFmpeg.h"
#include "QVTestFiles.h"
#include "QVTestPictures.h"
#include "qvFFmpeg.h"

namespace {

constexpr uint32_t kWrapStart = 0xFFFFFFFFu - 700;

class AviTestSys : public CQVSysCommon { };

struct Ev {
    uint32_t hExt, sub, type, param, at;
};

class AviSink final : public IQVExtProc {
public:
    explicit AviSink(const std::atomic<uint32_t>& clock) : m_clock(clock) { }
    int OnExtEvent(uint32_t hExt, uint32_t sub, uint32_t type, uint32_t param) override
    {
        events.push_back({hExt, sub, type, param, m_clock.load()});
        return 1;
    }
    std::vector<Ev> Of(uint32_t sub, uint32_t type) const
    {
        std::vector<Ev> out;
        for (const Ev& e : events)
            if (e.sub == sub && e.type == type)
                out.push_back(e);
        return out;
    }
    std::vector<Ev> events;

private:
    const std::atomic<uint32_t>& m_clock;
};

// A stand-in for the audio or video module's playback side: counts opens,
// writes (with the clock) and closes; snapshot codes 1 and 3 answer as set,
// and the audio module's lead (code 19) and heard delay (code 21) once set.
class FakePlay final : public IQVExt {
public:
    explicit FakePlay(const std::atomic<uint32_t>& clock) : m_clock(clock) { }
    void Release() override { }
    void Link(IQVExt*, uint32_t) override { }
    int OnInitialize(IQVSys*, IQVExtProc*, uint32_t) override { return 1; }
    void OnClean() override { }
    int OnOpen(void** instance, const char*, const char* option, uint32_t, uint32_t,
               IQVExtProc*) override
    {
        options.push_back(option);
        *instance = this;
        ++opens;
        return 1;
    }
    void OnClose(void*, uint32_t) override { ++closes; }
    int OnWrite(void*, uint32_t, void*, uint32_t*, uint32_t) override
    {
        writes.push_back(m_clock.load());
        return 3;
    }
    int OnRead(void*, uint32_t, void*, uint32_t*, uint32_t) override { return 1; }
    int OnCtrl(void*, uint32_t code, void* in, uint32_t, void* out, uint32_t* outSize) override
    {
        if (code == 1) {
            std::memcpy(snap, in, 272);
            return 1;
        }
        if (code == 3 && out && outSize && *outSize == 272) {
            std::memcpy(out, snap, 272);
            return 1;
        }
        const int32_t value = code == QV_AUDIO_CTL_PLAY_LEAD ? lead
            : code == QV_AUDIO_CTL_PLAY_HEARD                ? heard
                                                             : -1;
        if (value < 0 || !out || !outSize || *outSize != 4)
            return 0;
        std::memcpy(out, &value, 4);
        return 1;
    }
    std::vector<std::string> options;
    std::vector<uint32_t> writes;
    int32_t lead = -1, heard = -1;
    int opens = 0, closes = 0;
    uint8_t snap[272] = {};

private:
    const std::atomic<uint32_t>& m_clock;
};

const char* kAudioHandOff = "(Option){(Direct){32}(Record){%u}(Audio){(Flag){0}(Delay){%u}"
                            "(Code){%u}(Mode){0}}(Video){}(Wnd){}}";
const char* kVideoHandOff = "(Option){(Direct){32}(Record){%u}(Audio){}(Video){(Flag){0}"
                            "(Delay){%u}(Code){%u}(Mode){0}(Rate){40}}(Wnd){}}";

std::string Fmt(const char* f, uint32_t a, uint32_t b, uint32_t c)
{
    char buf[256];
    std::snprintf(buf, sizeof(buf), f, a, b, c);
    return buf;
}

class AviTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kQVFFmpegDepsPinned >= 0);
        // Files live in a folder inside the sandbox.
        char sub[1024];
        const std::string name = "avi" + std::to_string(++s_folder);
        ASSERT_EQ(qvSandboxGetSub(name.c_str(), sub, sizeof(sub), 1), 1);
        dir = sub;
        ASSERT_EQ(sys.VideoSizeSet(0, 80, 60), 1);
        clock = kWrapStart;
        avi = new CQVExtAvi();
        avi->SetManualClock(&clock);
        avi->Link(&audioPlay, QV_EXT_Audio);
        avi->Link(&videoPlay, QV_EXT_Video);
        ASSERT_EQ(avi->OnInitialize(&sys, &sink, 32767), 1);
    }
    void TearDown() override
    {
        if (avi)
            avi->Release();
    }

    static inline int s_folder = 0;

    // Advances the clock in 10 ms ticks, serving each.
    void Run(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 10) {
            clock += 10;
            avi->Serve(clock);
        }
    }
    void* Open(const std::string& path, const std::string& option, uint32_t param,
               IQVExtProc* own = nullptr)
    {
        void* inst = nullptr;
        return avi->OnOpen(&inst, path.c_str(), option.c_str(), param, 0x10001, own) ? inst
                                                                                     : nullptr;
    }
    int WriteAudio(void* inst, uint32_t stamp, uint32_t code = 0, uint32_t len = 882,
                   uint32_t flag = 65537)
    {
        std::vector<uint8_t> data(len, 0x11);
        QVExtAudioFrame f = {1, uint8_t(code), 0, 1, stamp, len, data.data()};
        uint32_t size = sizeof(f);
        return avi->OnWrite(inst, flag, &f, &size, 0);
    }
    int WriteVideo(void* inst, uint32_t stamp, uint32_t key, uint32_t code = 1,
                   uint32_t flag = 65538)
    {
        uint8_t data[16] = {0xFF, 0xD8, 1, 2, 3};
        QVExtVideoFrame f = {uint8_t(key), uint8_t(code), 0, 0, stamp, sizeof(data), 0, data};
        uint32_t size = sizeof(f);
        return avi->OnWrite(inst, flag, &f, &size, 0);
    }
    static CQVExtAvi::Atom* AtomOf(void* inst) { return static_cast<CQVExtAvi::Atom*>(inst); }

    // A file of `frames` video frames and as many PCM audio frames, recorded
    // through joined hand-offs in real order.
    std::string MakeFile(const char* name, uint32_t frames, uint32_t keyEvery = 1,
                         uint32_t code = 1)
    {
        const std::string path = dir + "/" + name;
        void* a = Open(path, Fmt(kAudioHandOff, 3, 0, 0), 65537);
        void* v = Open(path, Fmt(kVideoHandOff, 3, 0, code), 65538);
        EXPECT_TRUE(a && v && a == v);
        for (uint32_t i = 0; i < frames; ++i) {
            const uint32_t stamp = clock;
            WriteVideo(v, stamp, i % keyEvery == 0, code);
            WriteAudio(a, stamp);
            Run(40);
        }
        Run(100);
        avi->OnClose(a, 65537);
        avi->OnClose(v, 65538);
        EXPECT_EQ(avi->AtomCount(), 0u);
        return path;
    }

    std::string dir;
    std::atomic<uint32_t> clock{0};
    AviTestSys sys;
    AviSink sink{clock};
    FakePlay audioPlay{clock}, videoPlay{clock};
    CQVExtAvi* avi = nullptr;
};

uint32_t VideoFrames(const std::string& path)
{
    CQVMediaFile f;
    uint32_t total = 0;
    if (!f.Open(path.c_str(), 0, 0) || !f.VideoGet(nullptr, nullptr, nullptr, nullptr, &total))
        return 0;
    return total;
}

uint32_t AudioSamples(const std::string& path)
{
    CQVMediaFile f;
    uint32_t total = 0;
    if (!f.Open(path.c_str(), 0, 0) || !f.AudioGet(nullptr, nullptr, nullptr, &total))
        return 0;
    return total;
}

TEST_F(AviTest, HandOffsOfOnePathJoinIntoOneFileAndASecondAudioHandOffFails)
{
    const std::string path = dir + "/joined.avi";
    void* a = Open(path, Fmt(kAudioHandOff, 3, 0, 0), 65537);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Open(path, Fmt(kAudioHandOff, 3, 0, 0), 65537), nullptr);
    void* v = Open(path, Fmt(kVideoHandOff, 3, 0, 1), 65538);
    EXPECT_EQ(v, a);
    EXPECT_EQ(avi->AtomCount(), 1u);
    // Hand-off atoms never get playback instances.
    EXPECT_EQ(audioPlay.opens + videoPlay.opens, 0);
    // A record that does not match the atom's codec, or an oversize frame,
    // is refused.
    EXPECT_EQ(WriteAudio(a, clock, 1, 441), 0);
    EXPECT_EQ(WriteAudio(a, clock, 0, 883), 0);
    avi->OnClose(a, 65537);
    avi->OnClose(v, 65538);
    EXPECT_EQ(avi->AtomCount(), 0u);

    const std::string file = MakeFile("both.avi", 20);
    EXPECT_NEAR(double(VideoFrames(file)), 20, 1);
    EXPECT_NEAR(double(AudioSamples(file)) / 441, 20, 1);
}

TEST_F(AviTest, OpensAreValidatedAndPathsPassTheSandbox)
{
    const std::string path = MakeFile("src.avi", 5);
    // Outside the sandbox, another extension, a bad window: refused.
    const std::string outside = qvTestTempDir("out") + "/src.avi";
    std::filesystem::copy_file(path, outside);
    EXPECT_EQ(Open(outside, "(Option){(Direct){1}}", 3), nullptr);
    EXPECT_EQ(Open(outside + ".avi", Fmt(kAudioHandOff, 1, 0, 0), 65537), nullptr);
    EXPECT_FALSE(std::filesystem::exists(outside + ".avi"));
    EXPECT_EQ(Open(dir + "/x.mkv", "(Option){(Direct){1}}", 3), nullptr);
    EXPECT_EQ(Open(path, "(Option){(Direct){16}(Wnd){(SizeX){0}(SizeY){4}}}", 3), nullptr);
    EXPECT_EQ(Open(path, "(Option){(Direct){32}(Audio){(Code){3}}}", 65537), nullptr);
    EXPECT_EQ(avi->AtomCount(), 0u);
    // Two owner opens of one file with Direct 1: two atoms.
    void* one = Open(path, "(Option){(Direct){1}}", 3);
    void* two = Open(path, "(Option){(Direct){1}}", 3);
    ASSERT_TRUE(one && two);
    EXPECT_NE(one, two);
    EXPECT_EQ(avi->AtomCount(), 2u);
    ASSERT_EQ(sink.Of(3, QV_EXT_EV_Opened).size(), 2u);
    avi->OnClose(one, 3);
    avi->OnClose(two, 3);
    EXPECT_EQ(avi->AtomCount(), 0u);
}

TEST_F(AviTest, ControlCodes)
{
    const std::string path = MakeFile("info.avi", 10);
    void* r = Open(path, "(Option){(Direct){1}}", 3);
    ASSERT_NE(r, nullptr);
    QVAviInfo info = {};
    EXPECT_EQ(avi->OnCtrl(r, 0, &info, sizeof(info), nullptr, nullptr), 1);
    EXPECT_EQ(info.media, 3u);
    EXPECT_NEAR(double(info.audioTotal), 10, 1);
    EXPECT_EQ(info.audioChannels, 1u);
    EXPECT_NEAR(double(info.videoTotal), 10, 1);
    EXPECT_EQ(info.videoCode, 1u);
    EXPECT_EQ(info.videoMode, 0u);
    EXPECT_EQ(info.videoRate, 40u);
    EXPECT_EQ(avi->OnCtrl(r, 0, &info, sizeof(info) - 1, nullptr, nullptr), 0);
    EXPECT_EQ(avi->OnCtrl(r, 99, &info, sizeof(info), nullptr, nullptr), 0);
    EXPECT_EQ(avi->OnCtrl(nullptr, 0, &info, sizeof(info), nullptr, nullptr), 0);
    avi->OnClose(r, 3);

    // Playing what the owner writes, with recording started and stopped by
    // control code 1.
    void* p = Open("",
                   "(Option){(Direct){2}(Audio){}(Video){(Mode){0}(Code){1}}"
                   "(Wnd){(SizeX){8}(SizeY){8}}}",
                   3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(audioPlay.opens, 1);
    EXPECT_EQ(videoPlay.opens, 1);
    QVAviPath req = {};
    uint32_t result = 99, four = 4;
    EXPECT_EQ(avi->OnCtrl(p, 1, &req, sizeof(req), &result, &four), 1);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(sink.Of(0, QV_EXT_EV_Status1).size(), 1u);
    req.value = 7;
    req.mask = 3;
    std::snprintf(req.path, sizeof(req.path), "%s/rec.avi", dir.c_str());
    EXPECT_EQ(avi->OnCtrl(p, 1, &req, sizeof(req), &result, &four), 1);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(avi->OnCtrl(p, 1, &req, sizeof(req), &result, &four), 0);
    EXPECT_EQ(result, 6u);
    // Written frames are played and recorded.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(WriteVideo(p, clock, 1, 1, 2), 3);
        EXPECT_EQ(WriteAudio(p, clock, 0, 882, 1), 3);
        Run(40);
    }
    EXPECT_EQ(videoPlay.writes.size(), 5u);
    QVAviPath none = {};
    EXPECT_EQ(avi->OnCtrl(p, 1, &none, sizeof(none), &result, &four), 1);
    EXPECT_EQ(sink.Of(0, QV_EXT_EV_Status1).size(), 2u);
    EXPECT_NEAR(double(VideoFrames(req.path)), 5, 1);
    QVAviPath got = {};
    uint32_t size = sizeof(got);
    EXPECT_EQ(avi->OnCtrl(p, 2, nullptr, 0, &got, &size), 1);
    EXPECT_EQ(got.value, 7u);
    EXPECT_STREQ(got.path, req.path);
    // A recording path outside the sandbox gives 7.
    std::snprintf(req.path, sizeof(req.path), "/tmp/outside.avi");
    EXPECT_EQ(avi->OnCtrl(p, 1, &req, sizeof(req), &result, &four), 0);
    EXPECT_EQ(result, 7u);

    // Snapshots go to the video playback instance.
    QVAviPath snap = {};
    snap.value = 5;
    std::snprintf(snap.path, sizeof(snap.path), "%s/s.jpg", dir.c_str());
    EXPECT_EQ(avi->OnCtrl(p, 5, &snap, sizeof(snap), &result, &four), 1);
    EXPECT_EQ(sink.Of(0, QV_EXT_EV_Status2).size(), 1u);
    size = sizeof(got);
    EXPECT_EQ(avi->OnCtrl(p, 6, nullptr, 0, &got, &size), 1);
    EXPECT_EQ(got.value, 5u);
    EXPECT_STREQ(got.path, snap.path);
    avi->OnClose(p, 3);
    EXPECT_EQ(audioPlay.closes, 1);
    EXPECT_EQ(videoPlay.closes, 1);
    EXPECT_EQ(avi->AtomCount(), 0u);
}

TEST_F(AviTest, AacTotalCountsWholeFrames)
{
    const std::string path = dir + "/aac.mp4";
    {
        CQVMediaFile f;
        ASSERT_EQ(f.Open(path.c_str(), 1, 1), 1);
        ASSERT_EQ(f.AudioSet(2, 11025, 1), 1);
        const uint8_t silent[13] = {0xFF, 0xF1, 0x68, 0x40, 0x01, 0xBF, 0xFC,
                                    0x00, 0xC8, 0xC0, 0x80, 0x23, 0x80};
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(f.AudioWrite(silent, sizeof(silent)), 1);
        f.Clean(1);
    }
    void* r = Open(path, "(Option){(Direct){1}}", 3);
    ASSERT_NE(r, nullptr);
    QVAviInfo info = {};
    EXPECT_EQ(avi->OnCtrl(r, 0, &info, sizeof(info), nullptr, nullptr), 1);
    EXPECT_EQ(info.media, 3u);
    EXPECT_EQ(info.audioTotal, 10u);
    EXPECT_EQ(info.audioCode, 2u);
    EXPECT_EQ(info.videoTotal, 0u);
    // Only audio opened.
    ASSERT_EQ(sink.Of(1, QV_EXT_EV_Opened).size(), 1u);
    avi->OnClose(r, 3);
}

// Audio the module cannot carry (AC-3) beside good video: only video opens.
TEST_F(AviTest, UnusableAudioOpensVideoOnly)
{
    const std::string path = dir + "/ac3.avi";
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=80x60:rate=25:duration=0.4 "
        "-f lavfi -i sine=duration=0.4 -c:v mjpeg -c:a ac3 " +
        path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    void* r = Open(path, "(Option){(Direct){1}}", 3);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].sub, 2u);
    EXPECT_EQ(sink.events[0].type, QV_EXT_EV_Opened);
    avi->OnClose(r, 3);
}

TEST_F(AviTest, PlayingIsPacedWithSparseProgressOneEndPauseAndSeek)
{
    const std::string path = MakeFile("play.avi", 50, 10, 2);
    sink.events.clear();
    clock = 0xFFFFFFFFu - 500; // the tick wraps half a second in
    void* p = Open(path, "(Option){(Direct){16}(Audio){}(Video){}(Wnd){(SizeX){8}(SizeY){8}}}", 3);
    ASSERT_NE(p, nullptr);
    const uint32_t total = AtomOf(p)->video.total;
    ASSERT_NEAR(double(total), 50, 1);
    Run(1000);
    // 25 frames a second: about 25 frames in the first second.
    EXPECT_NEAR(double(videoPlay.writes.size()), 25, 1);
    for (size_t i = 1; i < videoPlay.writes.size(); ++i)
        EXPECT_NEAR(double(videoPlay.writes[i] - videoPlay.writes[i - 1]), 40, 10) << i;

    // Paused: nothing is read; resumed: the same place at the same pace.
    uint32_t on = 1;
    EXPECT_EQ(avi->OnCtrl(p, 3, &on, 4, nullptr, nullptr), 1);
    const size_t atPause = videoPlay.writes.size();
    Run(400);
    EXPECT_EQ(videoPlay.writes.size(), atPause);
    on = 0;
    EXPECT_EQ(avi->OnCtrl(p, 3, &on, 4, nullptr, nullptr), 1);
    Run(2000);
    EXPECT_EQ(videoPlay.writes.size(), total);
    const auto progress = sink.Of(2, QV_EXT_EV_Data);
    ASSERT_GE(progress.size(), 2u);
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i].at - progress[i - 1].at, 500u);
    const auto end = sink.Of(2, QV_EXT_EV_End);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].param, total);
    EXPECT_EQ(sink.Of(1, QV_EXT_EV_End).size(), 1u);

    // Seek to the middle: the key frame at or before frame 25 (key frames
    // every 10), audio moved to match.
    on = 1;
    EXPECT_EQ(avi->OnCtrl(p, 3, &on, 4, nullptr, nullptr), 1);
    double half = 0.5;
    EXPECT_EQ(avi->OnCtrl(p, 4, &half, 8, nullptr, nullptr), 1);
    avi->Serve(clock);
    EXPECT_EQ(AtomOf(p)->video.done % 10, 0u);
    EXPECT_LE(AtomOf(p)->video.done, total / 2);
    EXPECT_GE(AtomOf(p)->video.done + 10, total / 2);
    EXPECT_NEAR(double(AtomOf(p)->audio.done) / 441, double(AtomOf(p)->video.done), 1);
    avi->OnClose(p, 3);
}

TEST_F(AviTest, ReadingForTheOwnerQueuesFrames)
{
    const std::string path = MakeFile("own.avi", 6);
    void* r = Open(path, "(Option){(Direct){1}}", 3);
    ASSERT_NE(r, nullptr);
    uint8_t buf[2048];
    QVExtVideoFrame f = {};
    f.data = buf;
    f.size = sizeof(buf);
    uint32_t size = sizeof(f);
    EXPECT_EQ(avi->OnRead(r, 2, &f, &size, 0), 1);
    Run(100);
    EXPECT_EQ(avi->OnRead(r, 2, &f, &size, 0), 3);
    EXPECT_EQ(f.codec, 1u);
    EXPECT_EQ(f.size, 16u);
    EXPECT_EQ(buf[0], 0xFF);
    size = sizeof(f) - 1;
    EXPECT_EQ(avi->OnRead(r, 2, &f, &size, 0), 0);
    avi->OnClose(r, 3);
}

TEST_F(AviTest, AudioGapIsFilledToWallClock)
{
    const std::string path = dir + "/gap.avi";
    void* a = Open(path, Fmt(kAudioHandOff, 1, 0, 0), 65537);
    ASSERT_NE(a, nullptr);
    const uint32_t start = clock;
    for (int i = 0; i < 25; ++i) {
        WriteAudio(a, clock);
        Run(40);
    }
    Run(2000); // the microphone is silent for 2 s
    for (int i = 0; i < 25; ++i) {
        WriteAudio(a, clock);
        Run(40);
    }
    const uint32_t wall = CQVExtAvi::Elapsed(clock, start);
    avi->OnClose(a, 65537);
    const double ms = double(AudioSamples(path)) / 11025 * 1000;
    EXPECT_NEAR(ms, double(wall), 41);
}

TEST_F(AviTest, KeyGateAndVideoStalls)
{
    const std::string path = dir + "/h264.avi";
    void* a = Open(path, Fmt(kAudioHandOff, 3, 0, 0), 65537);
    void* v = Open(path, Fmt(kVideoHandOff, 3, 0, 3), 65538);
    ASSERT_TRUE(a && v);
    CQVExtAvi::Atom* atom = AtomOf(a);
    // Before the first key frame: audio is dropped, delta frames refused.
    for (int i = 0; i < 5; ++i) {
        WriteVideo(v, clock, 0, 3);
        WriteAudio(a, clock);
        Run(40);
    }
    EXPECT_EQ(atom->audio.done, 0u);
    EXPECT_EQ(atom->video.done, 0u);
    uint32_t frame = 0;
    auto step = [&](uint32_t gap) {
        WriteVideo(v, clock, frame % 25 == 0, 3);
        WriteAudio(a, clock);
        ++frame;
        Run(gap);
    };
    for (int i = 0; i < 10; ++i)
        step(40);
    EXPECT_EQ(atom->video.done, 10u);
    // An audio frame's stamp ends its 40 ms: the one handed over with the
    // key frame's stamp was captured before the file's start and is dropped.
    EXPECT_EQ(atom->audio.done, 9u * 441);
    // A one-frame stall: the lag is seen by the next frame's write and the
    // one after, and nothing is filled.
    step(100);
    step(40);
    step(40);
    EXPECT_EQ(atom->video.done, 13u);
    // Seen a third time: one empty frame fills the gap.
    step(40);
    EXPECT_EQ(atom->video.done, 15u);
    // Back in step: no more filling.
    step(40);
    EXPECT_EQ(atom->video.done, 16u);
    // Audio from the key frame on: one 441-sample frame for each of the 14
    // steps after it (the empty video frame has no audio of its own).
    EXPECT_EQ(atom->audio.done, 14u * 441);
    avi->OnClose(a, 65537);
    avi->OnClose(v, 65538);
}

// Late frames whose stamps lie behind an on-time video track: stale delta
// frames wait for a young frame, and are dropped up to a stale key frame.
TEST_F(AviTest, StaleVideoIsDroppedUpToAKeyFrame)
{
    const std::string path = dir + "/stale.avi";
    void* a = Open(path, Fmt(kAudioHandOff, 3, 0, 0), 65537);
    void* v = Open(path, Fmt(kVideoHandOff, 3, 0, 2), 65538);
    ASSERT_TRUE(a && v);
    CQVExtAvi::Atom* atom = AtomOf(a);
    const uint32_t s0 = clock;
    for (uint32_t i = 0; i < 5; ++i) {
        WriteVideo(v, s0 + 40 * i, i == 0, 2);
        WriteAudio(a, s0 + 40 * i);
        Run(i < 4 ? 40 : 10);
    }
    ASSERT_EQ(atom->video.done, 5u);
    // A stale delta frame followed by a young one: nothing is written.
    WriteVideo(v, s0 + 100, 0, 2);
    WriteVideo(v, clock, 0, 2);
    avi->Serve(clock);
    EXPECT_EQ(atom->video.done, 5u);
    EXPECT_EQ(atom->video.queue.count, 2u);
    avi->OnClose(a, 65537);
    avi->OnClose(v, 65538);

    const std::string path2 = dir + "/stale2.avi";
    a = Open(path2, Fmt(kAudioHandOff, 3, 0, 0), 65537);
    v = Open(path2, Fmt(kVideoHandOff, 3, 0, 2), 65538);
    ASSERT_TRUE(a && v);
    atom = AtomOf(a);
    const uint32_t s1 = clock;
    for (uint32_t i = 0; i < 5; ++i) {
        WriteVideo(v, s1 + 40 * i, i == 0, 2);
        WriteAudio(a, s1 + 40 * i);
        Run(i < 4 ? 40 : 10);
    }
    // Two stale delta frames, then a stale key frame: the deltas go.
    WriteVideo(v, s1 + 100, 0, 2);
    WriteVideo(v, s1 + 110, 0, 2);
    WriteVideo(v, s1 + 120, 1, 2);
    avi->Serve(clock);
    EXPECT_EQ(atom->video.done, 6u);
    EXPECT_EQ(atom->video.queue.count, 0u);
    avi->OnClose(a, 65537);
    avi->OnClose(v, 65538);
}

// With video, the file starts at the first video frame: audio handed over
// earlier waits for it, and a captured frame (its stamp ends its 40 ms) that
// follows the start or a silent gap is placed by its stamp, with silence
// before it or its head cut off. Stamps cross the tick wrap.
TEST_F(AviTest, AudioIsPlacedByItsStampAgainstVideo)
{
    const uint32_t codes[2] = {0, 1}; // PCM, A-law
    for (uint32_t code : codes) {
        const std::string path = dir + "/place" + std::to_string(code) + ".avi";
        void* a = Open(path, Fmt(kAudioHandOff, 3, 0, code), 65537);
        void* v = Open(path, Fmt(kVideoHandOff, 3, 0, 1), 65538);
        ASSERT_TRUE(a && v);
        CQVExtAvi::Atom* atom = AtomOf(a);
        const uint32_t len = code == 0 ? 882 : 441;
        const uint32_t s = clock + 100; // the first video frame's stamp
        // Audio before any video waits (at most kAudioHoldMax frames).
        for (uint32_t i = 0; i < CQVExtAvi::kAudioHoldMax + 3; ++i)
            WriteAudio(a, s - 1050 + 40 * i, code, len);
        Run(20);
        EXPECT_EQ(atom->audio.done, 0u);
        EXPECT_EQ(atom->audio.queue.count, CQVExtAvi::kAudioHoldMax);
        // The last waiting frames end at s - 50, s - 10 and s + 30: the
        // first two lie before the start, the third loses its first 10 ms.
        WriteVideo(v, s, 1);
        Run(60);
        EXPECT_EQ(atom->audio.start, s);
        EXPECT_EQ(atom->audio.done, 441u - 110u);
        EXPECT_EQ(atom->audio.queue.count, 0u);
        // Video goes on while the microphone hands nothing over (silence):
        // fillers keep audio up to the video, and the frame after the gap
        // lands where its stamp says (it began at s + 510).
        for (uint32_t i = 1; i <= 12; ++i) {
            WriteVideo(v, s + 40 * i, 0);
            Run(40);
        }
        WriteAudio(a, s + 550, code, len);
        Run(10);
        EXPECT_NEAR(double(atom->audio.done), 510 * 11.025 + 441, 11) << "within 1 ms";
        avi->OnClose(a, 65537);
        avi->OnClose(v, 65538);
    }

    // Frames with the microphone's sequence numbers: the frame after a gap,
    // handed over 30 ms late, is placed by its neighbours' stamps.
    const std::string path = dir + "/placeseq.avi";
    void* a = Open(path, Fmt(kAudioHandOff, 3, 0, 0), 65537);
    void* v = Open(path, Fmt(kVideoHandOff, 3, 0, 1), 65538);
    ASSERT_TRUE(a && v);
    CQVExtAvi::Atom* atom = AtomOf(a);
    std::vector<uint8_t> pcm(882, 0x11);
    auto audioSeq = [&](uint32_t seq, uint32_t stamp) {
        QVExtAudioFrame f = {1, 0, 0, 1, stamp, 882, pcm.data()};
        uint32_t size = sizeof(f);
        return avi->OnWrite(a, 65537, &f, &size, seq);
    };
    const uint32_t s = clock + 10;
    for (uint32_t i = 0; i <= 11; ++i) {
        WriteVideo(v, s + 40 * i, i == 0);
        if (i >= 1 && i <= 5)
            audioSeq(i, s + 40 * i); // frame i ends at s + 40 i
        Run(40);
    }
    audioSeq(11, s + 440 + 30);
    Run(10);
    EXPECT_NEAR(double(atom->audio.done), 400 * 11.025 + 441, 11) << "placed at 400 ms";
    avi->OnClose(a, 65537);
    avi->OnClose(v, 65538);
}

// The key flags of a file's video packets in file order.
std::vector<uint32_t> VideoKeys(const std::string& path)
{
    CQVMediaFile f;
    std::vector<uint32_t> keys;
    std::vector<uint8_t> buf(65536);
    uint32_t size = uint32_t(buf.size()), key = 0;
    if (!f.Open(path.c_str(), 0, 0))
        return keys;
    while (f.VideoRead(buf.data(), &size, &key) && keys.size() < 1000) {
        if (size)
            keys.push_back(key);
        size = uint32_t(buf.size());
    }
    return keys;
}

struct Packet {
    std::vector<uint8_t> data;
    uint32_t key = 0;
};

// n H.264 packets of 80 x 60 pictures, a key frame asked for every
// `keyEvery` pictures (the decoder of a file checks what it reads).
std::vector<Packet> H264Packets(uint32_t n, uint32_t keyEvery)
{
    std::vector<Packet> out;
    if (!qvFFmpegLoad())
        return out;
    {
        CQVCodecVideo coder;
        if (coder.Init(CQVCodecVideo::kH264, 1, 80, 60, 25, 250, 0)) {
            std::vector<uint8_t> room(65536);
            for (uint32_t i = 0; out.size() < n && i < n + 50; ++i) {
                const std::vector<uint8_t> pic = qvTestPictureI420(i, 80, 60);
                uint32_t size = uint32_t(room.size()), key = i % keyEvery == 0;
                if (coder.Encode(pic.data(), uint32_t(pic.size()), room.data(), &size, &key))
                    out.push_back({std::vector<uint8_t>(room.begin(), room.begin() + size), key});
            }
        }
        coder.Clean();
    }
    qvFFmpegFree();
    return out;
}

// A file with both kinds has no header until its second half joins: the
// frames the first half hands over meanwhile wait (video from its newest
// key frame, audio up to its hold), however old, and the file starts with
// a key frame and audio beside it. Written at once they were lost in a
// file without header, and the file began with delta frames its decoder
// could not read.
TEST_F(AviTest, FramesWaitForAHalfThatJoinsLate)
{
    const std::vector<Packet> packets = H264Packets(22, 5);
    ASSERT_EQ(packets.size(), 22u);
    ASSERT_TRUE(packets[0].key && packets[5].key && packets[10].key && !packets[11].key);
    auto writeVideo = [&](void* inst, uint32_t stamp, Packet p) {
        QVExtVideoFrame f = {uint8_t(p.key), 3, 0, 0, stamp, uint32_t(p.data.size()), 0,
                             p.data.data()};
        uint32_t size = sizeof(f);
        return avi->OnWrite(inst, 65538, &f, &size, 0);
    };
    {
        const std::string path = dir + "/late.avi";
        void* v = Open(path, Fmt(kVideoHandOff, 3, 0, 3), 65538);
        ASSERT_NE(v, nullptr);
        CQVExtAvi::Atom* atom = AtomOf(v);
        // Two key frames, each with delta frames after it, older than any
        // delay: the newest key frame and what follows it wait.
        for (uint32_t i = 0; i < 12; ++i) {
            writeVideo(v, clock - 500, packets[i]);
            Run(20);
        }
        EXPECT_EQ(atom->video.done, 0u);
        EXPECT_EQ(atom->video.queue.count, 2u);
        void* a = Open(path, Fmt(kAudioHandOff, 3, 0, 1), 65537);
        ASSERT_EQ(a, v);
        for (uint32_t i = 12; i < 22; ++i) {
            writeVideo(v, clock, packets[i]);
            WriteAudio(a, clock, 1, 441);
            Run(40);
        }
        avi->OnClose(a, 65537);
        avi->OnClose(v, 65538);
        const std::vector<uint32_t> keys = VideoKeys(path);
        EXPECT_EQ(keys.size(), 12u);
        EXPECT_TRUE(!keys.empty() && keys[0] == 1) << "the file begins with a delta frame";
        EXPECT_GT(AudioSamples(path), 9u * 441);
        int status = 0;
        EXPECT_EQ(qvTestShell("ffmpeg -nostdin -v error -i '" + path + "' -f null -", &status), "");
        EXPECT_EQ(status, 0);
    }

    // JPEG pictures stand alone: the newest waits.
    void* jpeg = Open(dir + "/lateJpeg.avi", Fmt(kVideoHandOff, 3, 0, 1), 65538);
    ASSERT_NE(jpeg, nullptr);
    for (uint32_t i = 0; i < 5; ++i) {
        WriteVideo(jpeg, clock, 0);
        Run(20);
    }
    EXPECT_EQ(AtomOf(jpeg)->video.queue.count, 1u);
    avi->OnClose(jpeg, 65538);

    // An audio half alone waits too, at most kAudioHoldMax frames, and the
    // video half that joins starts the file.
    const std::string path = dir + "/lateVideo.avi";
    void* a = Open(path, Fmt(kAudioHandOff, 3, 0, 0), 65537);
    ASSERT_NE(a, nullptr);
    for (uint32_t i = 0; i < CQVExtAvi::kAudioHoldMax + 5; ++i) {
        WriteAudio(a, clock);
        Run(40);
    }
    EXPECT_EQ(AtomOf(a)->audio.done, 0u);
    EXPECT_EQ(AtomOf(a)->audio.queue.count, CQVExtAvi::kAudioHoldMax);
    void* v = Open(path, Fmt(kVideoHandOff, 3, 0, 1), 65538);
    ASSERT_EQ(v, a);
    for (uint32_t i = 0; i < 10; ++i) {
        WriteVideo(v, clock, 1);
        WriteAudio(a, clock);
        Run(40);
    }
    avi->OnClose(a, 65537);
    avi->OnClose(v, 65538);
    EXPECT_EQ(VideoFrames(path), 10u);
    EXPECT_NEAR(double(AudioSamples(path)) / 441, 10, 1);
}

// Playing what an owner writes on its clock (a Live viewer): each picture
// waits for the sound of its time. Until that sound is heard, by the
// audio playback instance's lead less the frame's 40 ms; then by how long
// its frames really take to be heard (code 21), so that a queue that
// gathered sound delays the pictures as much; with no sound written the
// clock stays as it was. Control code 8 keeps giving the lead's hold, by
// which the owner hands frames over.
TEST_F(AviTest, PicturesKeepTheClockOfTheSoundHeard)
{
    audioPlay.lead = 340;
    void* p = Open("",
                   "(Option){(Direct){2}(Audio){}(Video){(Mode){0}(Code){1}}"
                   "(Wnd){(SizeX){8}(SizeY){8}}}",
                   3);
    ASSERT_NE(p, nullptr);
    std::vector<uint32_t> times;
    // n pictures, with the sound of their times or without; then how long
    // after its time each of them went out (the held ones let out first).
    auto frames = [&](uint32_t n, bool sound) {
        const size_t from = times.size();
        for (uint32_t i = 0; i < n; ++i) {
            times.push_back(clock);
            if (sound)
                WriteAudio(p, clock, 0, 882, 1);
            WriteVideo(p, clock, 1, 1, 2);
            Run(40);
        }
        Run(600);
        std::vector<uint32_t> w;
        for (size_t i = from; i < times.size() && i < videoPlay.writes.size(); ++i)
            w.push_back(videoPlay.writes[i] - times[i]);
        EXPECT_EQ(w.size(), n);
        return w;
    };
    for (uint32_t w : frames(5, true))
        EXPECT_NEAR(double(w), 300, 10);
    audioPlay.heard = 300;
    for (uint32_t w : frames(5, true))
        EXPECT_NEAR(double(w), 300, 10);
    // The sound's queue gathered 200 ms: within a few pictures each waits
    // for it too.
    audioPlay.heard = 500;
    const std::vector<uint32_t> gathered = frames(16, true);
    EXPECT_GT(gathered[0], 320u);
    for (size_t i = 10; i < gathered.size(); ++i)
        EXPECT_NEAR(double(gathered[i]), 500, 15) << i;
    uint32_t hold = 0, four = 4;
    EXPECT_EQ(avi->OnCtrl(p, 8, nullptr, 0, &hold, &four), 1);
    EXPECT_EQ(hold, 300u);
    // No sound written: the pictures keep its last clock.
    audioPlay.heard = -1;
    for (uint32_t w : frames(10, false))
        EXPECT_NEAR(double(w), 500, 15);
    avi->OnClose(p, 3);
}

TEST_F(AviTest, AudioDelayHoldsAudioAndNotVideo)
{
    const std::string path = dir + "/delay.avi";
    void* a = Open(path, Fmt(kAudioHandOff, 3, 200, 0), 65537);
    void* v = Open(path, Fmt(kVideoHandOff, 3, 0, 1), 65538);
    ASSERT_TRUE(a && v);
    CQVExtAvi::Atom* atom = AtomOf(a);
    EXPECT_EQ(atom->audio.extra, 200u);
    EXPECT_EQ(atom->video.extra, 0u);
    const uint32_t stamp = clock;
    WriteVideo(v, stamp, 1);
    WriteAudio(a, stamp);
    Run(10);
    EXPECT_EQ(atom->video.done, 1u);
    EXPECT_EQ(atom->audio.queue.count, 1u); // audio waits out its delay
    Run(180);
    EXPECT_EQ(atom->audio.queue.count, 1u);
    Run(20);
    EXPECT_EQ(atom->audio.queue.count, 0u);
    avi->OnClose(a, 65537);
    avi->OnClose(v, 65538);
}

} // namespace
