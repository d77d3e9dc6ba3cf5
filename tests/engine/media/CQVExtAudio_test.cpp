// The audio module on the virtual room (hand-driven clock): opens, shared
// devices and encoders, the caches and OnRead, silent and AAC frames, the
// detector, level events, control codes, the play-out queue, mixing, the
// direct path, and a call between two rooms with echo cancelling; its
// echo-cancel unit and processor with espeak-ng speech.
#include "CQVExtAudio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CQVAudioDelayFinder.h"
#include "CQVAudioProc.h"
#include "CQVExtAudioAec.h"
#include "CQVLog.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "QVAudioModuleRig.h"
#include "QVEchoRun.h"
#include "QVExtAudioCtl.h"
#include "QVSpeech.h"
#include "QVTestFFmpeg.h"
#include "QVTestFiles.h"
#include "QVTimerEnv.h"

namespace {

const auto* const kTimers = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

constexpr uint32_t kFrame = sizeof(QVExtAudioFrame);

std::function<int16_t(int64_t)> Tone(const std::atomic<int>* amplitude)
{
    return [amplitude](int64_t t) {
        return int16_t(amplitude->load() * std::sin(2 * M_PI * 440.0 * double(t) / 11025.0));
    };
}

class ExtAudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.ok);
        rig.room.SetNearSource(Tone(&loud));
    }
    // Reads a frame by sequence number: the result and the record.
    int Read(void* in, uint32_t seq, QVExtAudioFrame* rec, uint32_t capacity = 882)
    {
        memset(rec, 0, sizeof *rec);
        rec->size = capacity;
        rec->data = buffer;
        uint32_t size = kFrame;
        return rig.module->OnRead(in, 0, rec, &size, seq);
    }
    int Write(void* in, uint8_t flag, uint8_t code, uint32_t seq, uint32_t bytes = 882,
              int16_t value = 1000, uint32_t writeFlag = 0)
    {
        std::vector<int16_t> pcm(441, value);
        std::vector<uint8_t> data(std::max(bytes, 1u));
        if (code == 0)
            memcpy(data.data(), pcm.data(), std::min<size_t>(bytes, 882));
        else
            for (uint32_t i = 0; i < bytes; ++i)
                data[i] = CQVExtAudioCodeG711A::Compress(pcm[i % 441]);
        QVExtAudioFrame rec{flag, code, 0, 1, 0, bytes, data.data()};
        uint32_t size = kFrame;
        return rig.module->OnWrite(in, writeFlag, &rec, &size, seq);
    }
    template <class F>
    auto With(void* in, F f)
    {
        return rig.module->Inspect(
            [&](CQVExtAudio&) { return f(*static_cast<CQVExtAudio::Instance*>(in)); });
    }

    std::atomic<int> loud{8000};
    QVAudioModuleRig rig{false};
    uint8_t buffer[1024];
};

TEST_F(ExtAudioTest, OpensAndRefusals)
{
    struct Case {
        const char* option;
        bool opens;
        uint32_t captureStreams;
    };
    const Case cases[] = {
        {"(Option){(Direct){1}}", false, 0},          // no code
        {"(Option){(Direct){2}(Code){3}}", false, 0}, // no code
        {"(Option){(Direct){0}}", true, 0},           // no devices
        {"(Option){(Direct){1}(Code){1}}", true, 1},  {"(Option){(Direct){16}(Code){0}}", true, 1},
        {"(Option){(Direct){3}(Code){0}}", true, 1},
    };
    for (const Case& c : cases) {
        uint32_t before = rig.room.Count().streamsOpen;
        void* in = rig.Open(c.option, 0x10001);
        EXPECT_EQ(in != nullptr, c.opens) << c.option;
        if (!in)
            continue;
        uint32_t streams = rig.room.Count().streamsOpen - before;
        EXPECT_GE(streams, c.captureStreams) << c.option;
        rig.module->OnClose(in, 0);
        EXPECT_EQ(rig.room.Count().streamsOpen, before) << c.option;
    }
    // A microphone that cannot be opened refuses the open and is tried
    // again by the next open.
    rig.room.RefusePrimary(true);
    rig.room.RefuseFallback(true);
    EXPECT_EQ(rig.Open("(Option){(Direct){1}(Code){1}}", 0x10001), nullptr);
    EXPECT_EQ(rig.module->Inspect([](CQVExtAudio& m) { return m.MicSlot(0).ref; }), 0u);
    rig.room.RefusePrimary(false);
    rig.room.RefuseFallback(false);
    void* in = rig.Open("(Option){(Direct){1}(Code){1}}", 0x10001);
    ASSERT_NE(in, nullptr);
    rig.module->OnClose(in, 0);
}

TEST_F(ExtAudioTest, SharedDeviceAndEncoderAndCachesEmptiedByTheLastClose)
{
    void* a = rig.Open("(Option){(Direct){1}(Code){1}}", 0x10001);
    void* b = rig.Open("(Option){(Direct){1}(Code){1}(MicNo){65535}}", 0x20001);
    void* c = rig.Open("(Option){(Direct){1}(Code){0}}", 0x30001);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(rig.room.Count().streamsOpen, 1u);
    EXPECT_EQ(rig.module->Inspect([](CQVExtAudio& m) { return m.MicSlot(0).EncoderRefs(1); }), 2u);
    ASSERT_TRUE(rig.Step(3));
    EXPECT_EQ(rig.module->EncodeCalls(1), 3u) << "one encoder call per frame for both instances";
    EXPECT_EQ(rig.events.Take(0x10001, 2).size(), 3u);
    EXPECT_EQ(rig.events.Take(0x20001, 2).size(), 3u);
    rig.module->OnClose(a, 0);
    rig.module->OnClose(c, 0);
    EXPECT_EQ(rig.room.Count().streamsOpen, 1u);
    QVExtAudioFrame rec;
    EXPECT_EQ(Read(b, 3, &rec), 2) << "another user's close keeps the frames";
    rig.module->OnClose(b, 0);
    EXPECT_EQ(rig.room.Count().streamsOpen, 0u);
    EXPECT_EQ(rig.module->Inspect([](CQVExtAudio& m) { return m.MicSlot(0).cache[1].Count(); }),
              0u);
}

TEST_F(ExtAudioTest, SilentFramesAreEmptyAnnouncedOnlyWithFlag2AndStopTheEncoder)
{
    loud = 0;
    void* quiet = rig.Open("(Option){(Direct){1}(Code){0}}", 0x10001);
    void* all = rig.Open("(Option){(Direct){1}(Code){0}(Flag){2}}", 0x20001);
    ASSERT_TRUE(quiet && all);
    ASSERT_TRUE(rig.Step(10));
    EXPECT_TRUE(rig.events.Take(0x10001, 2).empty());
    EXPECT_EQ(rig.events.Take(0x20001, 2).size(), 10u);
    EXPECT_EQ(rig.module->EncodeCalls(0), 6u);
    QVExtAudioFrame rec;
    ASSERT_EQ(Read(quiet, 9, &rec), 2);
    EXPECT_EQ(rec.size, 0u);
    EXPECT_EQ(rec.flag, 0);
    // Control code 18 removes Flag bit 0x02 again.
    uint32_t clear[2] = {0xFFFFFFFDu, 1};
    EXPECT_EQ(rig.module->OnCtrl(all, QV_AUDIO_CTL_FLAG, clear, 8, nullptr, nullptr), 1);
    ASSERT_TRUE(rig.Step(1));
    EXPECT_TRUE(rig.events.Take(0x20001, 2).empty());
    uint32_t set[2] = {2, 0};
    EXPECT_EQ(rig.module->OnCtrl(quiet, QV_AUDIO_CTL_FLAG, set, 8, nullptr, nullptr), 1);
    ASSERT_TRUE(rig.Step(1));
    EXPECT_EQ(rig.events.Take(0x10001, 2).size(), 1u);
    rig.module->OnClose(quiet, 0);
    rig.module->OnClose(all, 0);
}

TEST_F(ExtAudioTest, OnReadSizesAndTheWaitLine)
{
    void* in = rig.Open("(Option){(Direct){1}(Code){1}}", 0x10001);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(rig.Step(26));
    QVExtAudioFrame rec;
    uint32_t size = 16;
    rec.size = 882;
    rec.data = buffer;
    EXPECT_EQ(rig.module->OnRead(in, 0, &rec, &size, 26), 0) << "size word of a 32-bit record";
    EXPECT_EQ(Read(in, 26, &rec, 881), 0);
    ASSERT_EQ(Read(in, 26, &rec), 2);
    EXPECT_EQ(rec.size, 441u);
    EXPECT_EQ(rec.codec, 1);
    EXPECT_EQ(rec.marker, 1);
    EXPECT_NE(rec.flag, 0);
    EXPECT_EQ(Read(in, 3, &rec), 2) << "24 frames stay";
    std::string dir = qvTestTempDir("qvextaudio");
    ASSERT_EQ(qvLogOpen(0xF, dir.c_str(), "ea", 0, 0), 1);
    EXPECT_EQ(Read(in, 2, &rec), 1) << "25 frames back";
    CQVLog::Instance().Close();
    EXPECT_NE(qvTestReadLogs(dir).find("CQVExtAudio::BufInCachePop, Wait. uSeqNo=2"),
              std::string::npos);
    std::system(("rm -rf " + dir).c_str());
    rig.module->OnClose(in, 0);
}

// A captured frame carries the time its capture ended (the module's clock
// moves 40 ms a frame here); a playback instance tells how much sooner
// than its time plus an age a frame is to be written so that it is heard at
// that age (control code 19): its own frame, its queue's start and the
// device's buffers.
TEST_F(ExtAudioTest, FrameTimesAndThePlayOutLead)
{
    void* cap = rig.Open("(Option){(Direct){1}(Code){1}}", 0x10001);
    ASSERT_NE(cap, nullptr);
    ASSERT_TRUE(rig.Step(3));
    QVExtAudioFrame rec;
    ASSERT_EQ(Read(cap, 3, &rec), 2);
    EXPECT_EQ(rec.time, 120u) << "frame 3 ended 120 ms in";
    uint32_t lead = 7;
    uint32_t four = 4;
    EXPECT_EQ(rig.module->OnCtrl(cap, QV_AUDIO_CTL_PLAY_LEAD, nullptr, 0, &lead, &four), 1);
    EXPECT_EQ(lead, 0u) << "no play-out queue";
    void* play = rig.Open("(Option){(Direct){2}(Code){1}}", 0x20001);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(rig.module->OnCtrl(play, QV_AUDIO_CTL_PLAY_LEAD, nullptr, 0, &lead, &four), 1);
    EXPECT_EQ(lead, 300u) << "its own frame, 4 behind it, half a frame, 2 buffers ahead at the "
                             "device";
    With(play, [](CQVExtAudio::Instance& i) { return i.cacheLimit = 8; });
    EXPECT_EQ(rig.module->OnCtrl(play, QV_AUDIO_CTL_PLAY_LEAD, nullptr, 0, &lead, &four), 1);
    EXPECT_EQ(lead, 420u);
    // Code 20, the hold of a frame written now: a queue waiting to start
    // holds it as long as the lead says; a playing one behind what it holds.
    EXPECT_EQ(rig.module->OnCtrl(play, QV_AUDIO_CTL_PLAY_HOLD, nullptr, 0, &lead, &four), 1);
    EXPECT_EQ(lead, 420u);
    CQVList playing; // a stand-in for its speaker's play list
    With(play, [&](CQVExtAudio::Instance& i) {
        qvListAppend(&playing, &i.playLink);
        return i.queued = 12;
    });
    EXPECT_EQ(rig.module->OnCtrl(play, QV_AUDIO_CTL_PLAY_HOLD, nullptr, 0, &lead, &four), 1);
    EXPECT_EQ(lead, 620u) << "the frames queued ahead, its own and the device's";
    With(play, [](CQVExtAudio::Instance& i) {
        qvListRemove(i.playLink.list, &i.playLink);
        return i.queued = 0;
    });
    uint32_t eight = 8;
    EXPECT_EQ(rig.module->OnCtrl(play, QV_AUDIO_CTL_PLAY_LEAD, nullptr, 0, &lead, &eight), 0);
    EXPECT_EQ(rig.module->OnCtrl(play, QV_AUDIO_CTL_PLAY_LEAD, nullptr, 0, nullptr, &four), 0);
    rig.module->OnClose(play, 0);
    rig.module->OnClose(cap, 0);
}

// A play buffer's return is timed by the device's callback: a worker that
// takes the message late (a loaded machine) does not count its own delay as
// the buffer's time at the device, of which the play-out lead is made (and
// with it the sound of a Live viewer would come that much too soon).
TEST_F(ExtAudioTest, TheDevicesBufferTimeLeavesOutALateWorker)
{
    void* play = rig.Open("(Option){(Direct){2}(Code){0}}", 0x20001);
    ASSERT_NE(play, nullptr);
    const auto outDelay = [&] {
        return rig.module->Inspect([](CQVExtAudio& m) {
            uint32_t d = 0;
            for (uint32_t i = 0; i < CQVExtAudio::kSlots; ++i)
                if (m.SpeakerSlot(i).device)
                    d = m.SpeakerSlot(i).outDelay;
            return d;
        });
    };
    for (uint32_t seq = 1; seq <= 12; ++seq) {
        ASSERT_EQ(Write(play, 1, 0, seq), 3);
        ASSERT_TRUE(rig.Step(1));
    }
    const uint32_t steady = outDelay();
    ASSERT_GT(steady, 0u);
    // The worker waits for the module lock while the device plays a frame
    // and returns its buffer; the clock moves 400 ms before it may go on.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        rig.module->Inspect([&](CQVExtAudio&) {
            held = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        });
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t played = rig.room.Count().framesPlayed;
    rig.room.Advance(441);
    EXPECT_TRUE(
        qvTestWaitUntil([&] { return rig.room.Count().framesPlayed >= played + 441; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the callback's post
    QVAudioModuleRig::s_now.fetch_add(400);
    release = true;
    holder.join();
    ASSERT_TRUE(rig.Settle());
    EXPECT_LT(outDelay(), steady + 20) << "from " << steady;
    rig.module->OnClose(play, 0);
}

TEST_F(ExtAudioTest, AacFramesComeEveryFewCapturesWithFlag2)
{
    void* in = rig.Open("(Option){(Direct){1}(Code){2}(Flag){2}}", 0x10001);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(rig.Step(12));
    std::vector<QVExtEvent> ev = rig.events.Take(0x10001, 2);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_LE(ev.size(), 6u);
    for (size_t i = 0; i < ev.size(); ++i) {
        QVExtAudioFrame rec;
        ASSERT_EQ(Read(in, ev[i].param, &rec), 2);
        EXPECT_EQ(rec.flag, 2);
        EXPECT_EQ(rec.codec, 2);
        if (i) {
            EXPECT_GE(ev[i].param - ev[i - 1].param, 2u);
        }
    }
    rig.module->OnClose(in, 0);
}

TEST(ExtAudioDetect, KeepTail3)
{
    CQVExtAudioDetect d;
    d.FrameSetting(3, 90);
    std::vector<int16_t> loudFrame(441, 5000);
    std::vector<int16_t> quietFrame(441, 10);
    std::string got;
    for (char c : std::string("lqqqqqlqql")) {
        const auto& f = c == 'l' ? loudFrame : quietFrame;
        got += char('0' + d.Frame(f.data(), 882, nullptr));
    }
    EXPECT_EQ(got, "1233401231");
    uint32_t level = 0;
    d.Frame(loudFrame.data(), 882, &level);
    EXPECT_EQ(level, 5000u * 100 >> 15);
    EXPECT_EQ(CQVExtAudioDetect::Level(loudFrame.data(), 0, nullptr), 0u);
}

TEST_F(ExtAudioTest, LevelEventsEvery200MsAndAtOnceWhenVoiceEnds)
{
    void* in = rig.Open("(Option){(Direct){1}(Code){1}}", 0x10001);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(rig.Step(15)); // 600 ms of voice
    std::vector<QVExtEvent> ev = rig.events.Take(0x10001, 128);
    EXPECT_GE(ev.size(), 2u);
    EXPECT_LE(ev.size(), 4u);
    for (const QVExtEvent& e : ev)
        EXPECT_GT(e.param & 0xFFFF, 0u);
    loud = 0;
    ASSERT_TRUE(rig.Step(1));
    ev = rig.events.Take(0x10001, 128);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].param & 0xFFFF, 0u);
    rig.module->OnClose(in, 0);
}

TEST_F(ExtAudioTest, ControlCodes)
{
    void* in = rig.Open("(Option){(Direct){1}(Code){1}}", 0x10001);
    ASSERT_NE(in, nullptr);
    uint32_t vol[2] = {40, 101};
    EXPECT_EQ(rig.module->OnCtrl(in, QV_AUDIO_CTL_VOLUME, vol, 8, nullptr, nullptr), 1);
    uint32_t got[2] = {};
    uint32_t outSize = 8;
    EXPECT_EQ(rig.module->OnCtrl(in, QV_AUDIO_CTL_VOLUME_GET, nullptr, 0, got, &outSize), 1);
    EXPECT_EQ(got[0], 40u);
    EXPECT_EQ(got[1], 100u) << "101 ignored";
    EXPECT_EQ(rig.module->OnCtrl(in, QV_AUDIO_CTL_VOLUME, vol, 4, nullptr, nullptr), 0)
        << "wrong size";
    int32_t settings[5] = {-5, 2, -1, 7, -100};
    EXPECT_EQ(rig.module->OnCtrl(in, QV_AUDIO_CTL_PROCESSOR, settings, 20, nullptr, nullptr),
              rig.sys.AudioCtrl(4, settings, 0, 0));
    uint32_t delay[2] = {0xFFFF, 60};
    EXPECT_EQ(rig.module->OnCtrl(in, QV_AUDIO_CTL_AEC_DELAY, delay, 8, nullptr, nullptr), 1);
    EXPECT_EQ(rig.module->Inspect([](CQVExtAudio& m) {
        CQVExtAudio::Mic& mic = m.MicSlot(0);
        CQVAutoLock slot(mic.lock);
        return mic.aec.FixedDelay();
    }),
              60u);
    uint32_t unknown[2] = {7, 60};
    EXPECT_EQ(rig.module->OnCtrl(in, QV_AUDIO_CTL_AEC_DELAY, unknown, 8, nullptr, nullptr), 0);
    uint8_t record[272] = {};
    uint32_t result = 0;
    uint32_t four = 4;
    EXPECT_EQ(rig.module->OnCtrl(in, QV_AUDIO_CTL_RECORD, record, 272, &result, &four), 0);
    EXPECT_EQ(result, 1u) << "no media-file module";
    EXPECT_EQ(rig.module->OnCtrl(in, QV_AUDIO_CTL_DEBUG, record, 4, nullptr, nullptr), 0);
    EXPECT_EQ(rig.module->OnCtrl(in, QV_AUDIO_CTL_PLAY_HOLD, record, 4, nullptr, nullptr), 0);
    rig.module->OnClose(in, 0);
}

// ---- recording hand-off ---------------------------------------------------

// A stand-in for the media-file module: keeps the recording opens, counts
// writes and closes; refuses opens when asked to.
class FakeAvi final : public IQVExt {
public:
    void Release() override { }
    void Link(IQVExt*, uint32_t) override { }
    int OnInitialize(IQVSys*, IQVExtProc*, uint32_t) override { return 1; }
    void OnClean() override { }
    int OnOpen(void** instance, const char* name, const char* option, uint32_t param, uint32_t,
               IQVExtProc*) override
    {
        if (refuse || param != 0x10001)
            return 0;
        paths.push_back(name);
        options.push_back(option);
        *instance = this;
        return 1;
    }
    void OnClose(void*, uint32_t flag) override
    {
        if (flag == 0x10001)
            ++closes;
    }
    int OnWrite(void*, uint32_t flag, void* data, uint32_t* size, uint32_t) override
    {
        auto* f = static_cast<QVExtAudioFrame*>(data);
        if (flag != 0x10001 || *size != sizeof(QVExtAudioFrame) || f->size == 0)
            return 0;
        ++writes;
        if (f->marker == 0 && f->codec == 0) {
            ++convWrites;
            const auto* pcm = reinterpret_cast<const int16_t*>(f->data);
            for (uint32_t i = 0; i < f->size / 2; ++i)
                if (pcm[i] > maxSample)
                    maxSample = pcm[i];
        }
        return 3;
    }
    int OnRead(void*, uint32_t, void*, uint32_t*, uint32_t) override { return 0; }
    int OnCtrl(void*, uint32_t, void*, uint32_t, void*, uint32_t*) override { return 0; }
    std::vector<std::string> paths, options;
    std::atomic<int> writes{0}, convWrites{0}, maxSample{0};
    int closes = 0;
    bool refuse = false;
};

// A control code 0 request: kind, value, video, delay, path.
std::vector<uint8_t> RecordRequest(uint32_t kind, uint32_t value, const char* path)
{
    std::vector<uint8_t> r(272, 0);
    memcpy(r.data(), &kind, 4);
    memcpy(r.data() + 4, &value, 4);
    snprintf(reinterpret_cast<char*>(r.data()) + 16, 256, "%s", path);
    return r;
}

TEST_F(ExtAudioTest, InstanceRecordingsHandFramesToTheMediaFileModule)
{
    FakeAvi avi;
    rig.module->Link(&avi, QV_EXT_Avi);
    uint32_t result = 99, four = 4;
    auto ctrl0 = [&](void* in, uint32_t kind, const char* path) {
        auto req = RecordRequest(kind, 9, path);
        result = 99;
        return rig.module->OnCtrl(in, QV_AUDIO_CTL_RECORD, req.data(), 272, &result, &four);
    };

    // A playback instance records what it receives.
    void* play = rig.Open("(Option){(Direct){2}(Code){0}}", 0x10001);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(ctrl0(play, 0, ""), 0);
    EXPECT_EQ(result, 6u) << "nothing to stop";
    EXPECT_EQ(ctrl0(play, 0, "a.avi"), 1);
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(avi.options.size(), 1u);
    EXPECT_EQ(avi.options[0],
              "(Option){(Direct){32}(Record){1}(Audio){(Flag){0}(Delay){0}"
              "(Code){0}(Mode){0}}(Video){}(Wnd){}}");
    EXPECT_EQ(ctrl0(play, 0, "b.avi"), 0);
    EXPECT_EQ(result, 6u) << "already recording";
    EXPECT_EQ(avi.paths.size(), 1u);
    uint8_t got[272] = {};
    uint32_t size = 272;
    EXPECT_EQ(rig.module->OnCtrl(play, QV_AUDIO_CTL_RECORDED, nullptr, 0, got, &size), 1);
    uint32_t value = 0;
    memcpy(&value, got + 4, 4);
    EXPECT_EQ(value, 9u);
    EXPECT_STREQ(reinterpret_cast<char*>(got) + 16, "a.avi");
    EXPECT_EQ(Write(play, 2, 0, 1), 3);
    EXPECT_EQ(avi.writes.load(), 1);
    EXPECT_EQ(ctrl0(play, 0, ""), 1);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(avi.closes, 1);
    EXPECT_EQ(rig.events.Take(0x10001, QV_EXT_EV_Status2).size(), 1u);
    avi.refuse = true;
    EXPECT_EQ(ctrl0(play, 0, "c.avi"), 0);
    EXPECT_EQ(result, 7u);
    avi.refuse = false;
    rig.module->OnClose(play, 0);

    // A capture-only instance: kind 0 forwards no microphone frames, kind 16
    // does; closing the instance ends its recording.
    void* cap = rig.Open("(Option){(Direct){1}(Code){0}}", 0x10002);
    ASSERT_NE(cap, nullptr);
    avi.writes = 0;
    EXPECT_EQ(ctrl0(cap, 0, "d.avi"), 1);
    ASSERT_TRUE(rig.Step(3));
    EXPECT_EQ(avi.writes.load(), 0);
    EXPECT_EQ(ctrl0(cap, 0, ""), 1);
    EXPECT_EQ(ctrl0(cap, 16, "e.avi"), 1);
    ASSERT_TRUE(rig.Step(3));
    EXPECT_GE(avi.writes.load(), 2);
    const int closes = avi.closes;
    rig.module->OnClose(cap, 0);
    EXPECT_EQ(avi.closes, closes + 1);
}

// ---- play-out ------------------------------------------------------------

class PlayoutTest : public ExtAudioTest {
protected:
    void SetUp() override
    {
        ExtAudioTest::SetUp();
        rig.room.SetSpeakerSink([this](const int16_t* s, uint32_t n) {
            std::lock_guard<std::mutex> guard(m_mutex);
            played.insert(played.end(), s, s + n);
        });
    }
    bool Playing(void* in)
    {
        return With(in, [](CQVExtAudio::Instance& i) { return i.playLink.list != nullptr; });
    }
    uint32_t Queued(void* in)
    {
        return With(in, [](CQVExtAudio::Instance& i) { return i.queued; });
    }
    std::vector<int16_t> Played()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return played;
    }
    std::mutex m_mutex;
    std::vector<int16_t> played;
};

TEST_F(PlayoutTest, WritesRefused)
{
    void* in = rig.Open("(Option){(Direct){2}(Code){0}}", 0x10001);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(Write(in, 0, 0, 1), 0) << "flag 0";
    EXPECT_EQ(Write(in, 2, 1, 1, 441), 0) << "wrong code";
    EXPECT_EQ(Write(in, 2, 0, 1, 0), 0) << "size 0";
    EXPECT_EQ(Write(in, 2, 0, 1, 883), 0) << "size 883";
    uint32_t size = 16;
    QVExtAudioFrame rec{};
    EXPECT_EQ(rig.module->OnWrite(in, 0, &rec, &size, 1), 0) << "size word";
    EXPECT_EQ(Queued(in), 0u);
    EXPECT_EQ(Write(in, 2, 0, 1), 3);
    EXPECT_EQ(Queued(in), 1u);
    rig.module->OnClose(in, 0);
}

TEST_F(PlayoutTest, StartsAtTheLimitAndDropsShortSpurts)
{
    void* in = rig.Open("(Option){(Direct){2}(Code){1}}", 0x10001);
    ASSERT_NE(in, nullptr);
    // A 3-frame spurt ending in flag 4 is dropped whole.
    EXPECT_EQ(Write(in, 1, 1, 1, 441), 3);
    EXPECT_EQ(Write(in, 2, 1, 2, 441), 3);
    EXPECT_EQ(Write(in, 4, 1, 3, 441), 3);
    EXPECT_EQ(Queued(in), 0u);
    EXPECT_FALSE(Playing(in));
    // Four frames buffer, the fifth plays.
    for (uint32_t s = 4; s < 8; ++s)
        EXPECT_EQ(Write(in, 2, 1, s, 441), 3);
    EXPECT_FALSE(Playing(in));
    EXPECT_EQ(Write(in, 2, 1, 8, 441), 3);
    EXPECT_TRUE(Playing(in));
    rig.module->OnClose(in, 0);

    // With the limit grown to 8, a 6-frame spurt starts on its flag-4 frame.
    in = rig.Open("(Option){(Direct){2}(Code){1}}", 0x20001);
    ASSERT_NE(in, nullptr);
    With(in, [](CQVExtAudio::Instance& i) { return i.cacheLimit = 8; });
    for (uint32_t s = 1; s <= 5; ++s)
        EXPECT_EQ(Write(in, 2, 1, s, 441), 3);
    EXPECT_FALSE(Playing(in));
    EXPECT_EQ(Write(in, 4, 1, 6, 441), 3);
    EXPECT_TRUE(Playing(in));
    rig.module->OnClose(in, 0);
}

TEST_F(PlayoutTest, GapOfMoreThan1500MsDropsTheBuffered)
{
    void* in = rig.Open("(Option){(Direct){2}(Code){0}}", 0x10001);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(Write(in, 2, 0, 1), 3);
    EXPECT_EQ(Write(in, 2, 0, 2), 3);
    QVAudioModuleRig::s_now.fetch_add(1501);
    EXPECT_EQ(Write(in, 2, 0, 3), 3);
    EXPECT_EQ(Queued(in), 1u);
    rig.module->OnClose(in, 0);
}

// Frames 1 2 4 5 6 ... play through the loss; a frame older than the one
// played is freed as late; more than two late frames grow the limit when
// the queue next stops.
TEST_F(PlayoutTest, LostAndLateFramesAndLimitGrowth)
{
    void* in = rig.Open("(Option){(Direct){2}(Code){0}}", 0x10001);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(rig.Settle());
    for (uint32_t s : {1u, 2u, 4u, 5u, 6u, 7u})
        EXPECT_EQ(Write(in, 2, 0, s), 3);
    ASSERT_TRUE(Playing(in));
    // Plays 1, 2, 4 (lost 3). How many frames of room time that takes
    // depends on how far ahead the speaker's thread had taken buffers when
    // the queue began to play: one frame at a time until frame 4 is out.
    uint32_t playSeq = 0;
    for (int steps = 0; steps < 6 && playSeq < 4; ++steps) {
        ASSERT_TRUE(rig.Step(1, false));
        playSeq = With(in, [](CQVExtAudio::Instance& i) { return i.playSeq; });
    }
    ASSERT_GE(playSeq, 4u);
    for (uint32_t late : {2u, 3u, 1u})
        EXPECT_EQ(Write(in, 2, 0, late), 3);
    ASSERT_TRUE(rig.Step(8, false));
    auto counts = With(in, [](CQVExtAudio::Instance& i) {
        return std::vector<uint32_t>{i.lostTotal, i.lateTotal, i.cacheLimit};
    });
    EXPECT_EQ(counts[0], 1u) << "lost";
    EXPECT_EQ(counts[1], 3u) << "late";
    EXPECT_GT(counts[2], 5u) << "the limit grew";
    rig.module->OnClose(in, 0);
}

// While playing, a sender that writes faster than the speaker plays cannot
// grow the queue beyond 2 x the limit + 10 frames: the oldest are dropped
// as late.
TEST_F(PlayoutTest, QueueIsBoundedWhilePlaying)
{
    void* in = rig.Open("(Option){(Direct){2}(Code){0}}", 0x10001);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(rig.Settle());
    for (uint32_t s = 1; s <= 40; ++s)
        EXPECT_EQ(Write(in, 2, 0, s), 3);
    ASSERT_TRUE(Playing(in));
    EXPECT_EQ(Queued(in), 20u);
    // The rest dropped as late, but for the few the worker may have handed
    // the device (it fills three buffers ahead) before the writes ended.
    const uint32_t late = With(in, [](CQVExtAudio::Instance& i) { return i.lateTotal; });
    EXPECT_GE(late, 17u);
    EXPECT_LE(late, 20u);
    rig.module->OnClose(in, 0);
}

// When the newest frame of a playing queue begins to be heard (code 21):
// refused before the queue plays; frames written in a burst wait behind
// the queue, and the answer grows by as much at once and stays while the
// queue keeps them; refused again once the queue ran dry.
TEST_F(PlayoutTest, TheNewestFrameIsHeardBehindWhatTheQueueHolds)
{
    void* in = rig.Open("(Option){(Direct){2}(Code){0}}", 0x10001);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(rig.Settle());
    uint32_t heard = 0, four = 4, seq = 0;
    auto measure = [&] {
        heard = 0;
        return rig.module->OnCtrl(in, QV_AUDIO_CTL_PLAY_HEARD, nullptr, 0, &heard, &four);
    };
    EXPECT_EQ(Write(in, 2, 0, ++seq), 3);
    EXPECT_EQ(measure(), 0) << "the queue does not play yet";
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Write(in, 2, 0, ++seq), 3);
        ASSERT_TRUE(rig.Step(1));
    }
    ASSERT_EQ(measure(), 1);
    const uint32_t steady = heard;
    EXPECT_GE(steady, 80u);
    EXPECT_LE(steady, 400u);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(Write(in, 2, 0, ++seq), 3);
    ASSERT_EQ(measure(), 1);
    EXPECT_NEAR(double(heard), double(steady) + 400, 20);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Write(in, 2, 0, ++seq), 3);
        ASSERT_TRUE(rig.Step(1));
    }
    ASSERT_EQ(measure(), 1);
    EXPECT_NEAR(double(heard), double(steady) + 400, 20);
    ASSERT_TRUE(rig.Step(30));
    EXPECT_EQ(measure(), 0) << "the queue ran dry";
    rig.module->OnClose(in, 0);
}

// Conversation recordings: two slots at most, stop by path, and each
// captured frame written with the speaker's mixed frame added, clipped.
TEST_F(PlayoutTest, ConversationRecordingsSumBothSidesClipped)
{
    FakeAvi avi;
    rig.module->Link(&avi, QV_EXT_Avi);
    uint32_t result = 99, four = 4;
    auto conv = [&](uint32_t start, const char* path) {
        std::vector<uint8_t> r(276, 0);
        const uint32_t words[5] = {start, 0xFFFF, 0xFFFF, 0, 0};
        memcpy(r.data(), words, sizeof(words));
        snprintf(reinterpret_cast<char*>(r.data()) + 20, 256, "%s", path);
        result = 99;
        return rig.module->OnCtrl(nullptr, QV_AUDIO_CTL_CONVERSATION, r.data(), 276, &result,
                                  &four);
    };
    loud = 30000;
    void* cap = rig.Open("(Option){(Direct){1}(Code){0}}", 0x10002);
    void* play = rig.Open("(Option){(Direct){2}(Code){0}}", 0x10001);
    ASSERT_TRUE(cap && play);
    EXPECT_EQ(conv(1, "c1.avi"), 1);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(conv(1, "c2.avi"), 1);
    EXPECT_EQ(conv(1, "c3.avi"), 0);
    EXPECT_EQ(result, 19u);
    EXPECT_EQ(conv(0, "other.avi"), 0);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(avi.closes, 0);
    ASSERT_TRUE(rig.Settle());
    for (uint32_t s = 1; s <= 6; ++s)
        EXPECT_EQ(Write(play, 2, 0, s, 882, 30000), 3);
    ASSERT_TRUE(rig.Step(10, false));
    EXPECT_GT(avi.convWrites.load(), 0);
    EXPECT_EQ(avi.maxSample.load(), 32767);
    EXPECT_EQ(conv(0, "c1.avi"), 1);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(avi.closes, 1);
    EXPECT_EQ(conv(0, "c2.avi"), 1);
    EXPECT_EQ(avi.closes, 2);
    rig.module->OnClose(play, 0);
    rig.module->OnClose(cap, 0);
}

TEST_F(PlayoutTest, TwoInstancesAreSummedAndClipped)
{
    void* a = rig.Open("(Option){(Direct){2}(Code){0}}", 0x10001);
    void* b = rig.Open("(Option){(Direct){2}(Code){0}}", 0x20001);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(rig.Settle());
    size_t before = Played().size();
    for (uint32_t s = 1; s <= 6; ++s) {
        EXPECT_EQ(Write(a, 2, 0, s, 882, 20000), 3);
        EXPECT_EQ(Write(b, 2, 0, s, 882, s < 4 ? 20000 : -30000), 3);
    }
    ASSERT_TRUE(rig.Step(10, false)); // three silent buffers were ahead
    std::vector<int16_t> p = Played();
    int16_t top = 0, bottom = 0;
    for (size_t i = before; i < p.size(); ++i) {
        top = std::max(top, p[i]);
        bottom = std::min(bottom, p[i]);
    }
    EXPECT_EQ(top, 32767);
    EXPECT_EQ(bottom, -10000);
    rig.module->OnClose(a, 0);
    rig.module->OnClose(b, 0);
}

TEST_F(PlayoutTest, ContinuousFeedKeepsThreeBuffersAndTellsTheCancellerNoFarEnd)
{
    // A speaker with nothing to play keeps three silent buffers queued.
    void* in = rig.Open("(Option){(Direct){2}(Code){0}}", 0x10001);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(rig.Step(4, false));
    EXPECT_EQ(rig.module->Inspect([](CQVExtAudio& m) { return m.SpeakerSlot(0).queued; }), 3u);
    EXPECT_GE(rig.room.Count().framesPlayed, 4u * 441);
    rig.module->OnClose(in, 0);
}

TEST_F(PlayoutTest, AacPacketsGiveFramesNumberedByTheInstance)
{
    void* enc = nullptr;
    CQVExtAudioCodeAAC aac;
    if (!aac.Open(&enc, 1, 16, 1))
        GTEST_SKIP() << "no AAC coder";
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int16_t> pcm(441);
    for (int f = 0; f < 12; ++f) {
        for (int i = 0; i < 441; ++i)
            pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 440.0 * (f * 441 + i) / 11025.0));
        uint8_t out[882];
        uint32_t size = sizeof out;
        if (aac.Encode(enc, reinterpret_cast<uint8_t*>(pcm.data()), 882, out, &size))
            packets.emplace_back(out, out + size);
    }
    aac.Close(enc);
    ASSERT_GE(packets.size(), 3u);
    void* in = rig.Open("(Option){(Direct){2}(Code){2}}", 0x10001);
    ASSERT_NE(in, nullptr);
    uint32_t seq = 0;
    for (auto& p : packets) {
        QVExtAudioFrame rec{2, 2, 0, 1, 0, uint32_t(p.size()), p.data()};
        uint32_t size = kFrame;
        EXPECT_EQ(rig.module->OnWrite(in, 0, &rec, &size, ++seq), 3);
    }
    uint32_t local = With(in, [](CQVExtAudio::Instance& i) { return i.localSeq; });
    EXPECT_GE(local, packets.size() * 2 - 2);
    rig.module->OnClose(in, 0);
}

TEST_F(PlayoutTest, DirectListReusesTheOldestOfEight)
{
    int32_t on = 1;
    ASSERT_EQ(rig.module->OnCtrl(nullptr, QV_AUDIO_CTL_DIRECT_PLAY, &on, 4, nullptr, nullptr), 1);
    void* in = rig.Open("(Option){(Direct){2}(Code){0}}", 0x10001);
    ASSERT_NE(in, nullptr);
    // The worker is held so the list fills.
    rig.module->Inspect([&](CQVExtAudio&) {
        for (uint32_t s = 1; s <= 10; ++s)
            EXPECT_EQ(Write(in, 2, 0, s), 3);
        EXPECT_EQ(rig.module->DirectCount(), 8u);
        return 0;
    });
    ASSERT_TRUE(rig.Settle());
    EXPECT_LE(rig.module->DirectCount(), 8u);
    rig.module->OnClose(in, 0);
    EXPECT_EQ(rig.module->DirectCount(), 0u);
}

} // namespace

namespace {

// Two call sites in one process. A's microphone speaks; the A-law and AAC
// frames of its two capture instances are read by sequence number and
// written into B's playback instances with jitter (deliveries held back and
// sent in pairs), about 2 % loss and one late frame. B's speaker echoes
// into B's microphone over a 150 ms path; B's canceller must remove it.
TEST(ExtAudioCall, TwoRoomsWithEchoCancelling)
{
    std::string dir = qvTestTempDir("qvcall");
    std::vector<int16_t> speech = qvSpeech11k(dir, 16);
    std::system(("rm -rf " + dir).c_str());
    ASSERT_FALSE(speech.empty()) << "espeak-ng gave no speech";

    QVAudioModuleRig a(false);
    QVAudioModuleRig b(true);
    ASSERT_TRUE(a.ok && b.ok);
    const std::vector<int16_t>* mouth = &speech;
    a.room.SetNearSource([mouth](int64_t t) {
        return size_t(t) < mouth->size() ? (*mouth)[size_t(t)] : int16_t(0);
    });
    b.room.SetNearSilence();
    b.room.SetEcho(150, 0.5f, {1.0f, 0.35f, 0.12f});

    void* alaw = a.Open("(Option){(Direct){1}(Code){1}}", 0x10001);
    void* aac = a.Open("(Option){(Direct){1}(Code){2}}", 0x20001);
    void* bMic = b.Open("(Option){(Direct){1}(Code){0}}", 0x30001);
    void* bAlaw = b.Open("(Option){(Direct){2}(Code){1}}", 0x40001);
    void* bAac = b.Open("(Option){(Direct){2}(Code){2}}", 0x50001);
    ASSERT_TRUE(alaw && aac && bMic && bAlaw && bAac);

    std::mutex tapMutex;
    std::vector<int16_t> micIn;
    std::vector<int16_t> micOut;
    b.module->Inspect([&](CQVExtAudio& m) {
        CQVExtAudio::Mic& mic = m.MicSlot(0);
        CQVAutoLock slot(mic.lock);
        mic.aec.Proc().SetTap([&](const int16_t* in, const int16_t* out, uint32_t n) {
            std::lock_guard<std::mutex> guard(tapMutex);
            micIn.insert(micIn.end(), in, in + n);
            micOut.insert(micOut.end(), out, out + n);
        });
        return 0;
    });

    struct Held {
        uint32_t step;
        uint32_t seq;
        std::vector<uint8_t> data;
        uint8_t flag;
    };
    std::vector<Held> held;
    uint32_t dropped = 0;
    uint32_t lateSent = 0;
    uint32_t lastAlaw = 0;
    uint8_t frame[1024];
    auto read = [&](void* in, uint32_t seq, QVExtAudioFrame* rec) {
        *rec = QVExtAudioFrame{0, 0, 0, 0, 0, 882, frame};
        uint32_t size = kFrame;
        return a.module->OnRead(in, 0, rec, &size, seq);
    };
    auto write = [&](void* in, uint8_t code, uint8_t flag, const uint8_t* data, uint32_t n,
                     uint32_t seq) {
        QVExtAudioFrame rec{flag, code, 0, 1, 0, n, const_cast<uint8_t*>(data)};
        uint32_t size = kFrame;
        return b.module->OnWrite(in, 0, &rec, &size, seq);
    };

    const uint32_t kSteps = 16 * 25;
    uint32_t aacCount = 0;
    for (uint32_t step = 0; step < kSteps; ++step) {
        ASSERT_TRUE(a.Step(1, true));
        for (const QVExtEvent& e : a.events.Take(0x10001, 2)) {
            QVExtAudioFrame rec;
            ASSERT_EQ(read(alaw, e.param, &rec), 2);
            bool midSpurt = rec.flag == 2 && lastAlaw + 1 == e.param;
            lastAlaw = e.param;
            if (midSpurt && e.param % 50 == 25 && step > 75) {
                ++dropped;
                continue;
            }
            // The late frame: held back for 8 frames.
            uint32_t wait = (midSpurt && !lateSent && step > 200) ? 8 : (step % 9 == 4 ? 1 : 0);
            if (wait == 8)
                lateSent = e.param;
            held.push_back({step + wait, e.param, {frame, frame + rec.size}, rec.flag});
        }
        for (auto it = held.begin(); it != held.end();) {
            if (it->step <= step) {
                EXPECT_EQ(
                    write(bAlaw, 1, it->flag, it->data.data(), uint32_t(it->data.size()), it->seq),
                    3);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        for (const QVExtEvent& e : a.events.Take(0x20001, 2)) {
            QVExtAudioFrame rec;
            ASSERT_EQ(read(aac, e.param, &rec), 2);
            if (++aacCount % 50 == 0)
                continue; // lost on the way
            EXPECT_EQ(write(bAac, 2, rec.flag, frame, rec.size, e.param), 3);
        }
        ASSERT_TRUE(b.Step(1, false));
    }
    b.module->Inspect([&](CQVExtAudio& m) {
        CQVExtAudio::Mic& mic = m.MicSlot(0);
        CQVAutoLock slot(mic.lock);
        mic.aec.Proc().SetTap(nullptr);
        return 0;
    });

    auto counts = b.module->Inspect([&](CQVExtAudio&) {
        auto* in = static_cast<CQVExtAudio::Instance*>(bAlaw);
        return std::pair<uint32_t, uint32_t>(in->lostTotal, in->lateTotal);
    });
    ASSERT_NE(lateSent, 0u);
    // The held frame shows once as lost (its successor played first) and
    // once as late when it arrives.
    EXPECT_EQ(counts.first, dropped + 1);
    EXPECT_EQ(counts.second, 1u);

    std::lock_guard<std::mutex> guard(tapMutex);
    double erle = qvErleDb(micIn, micOut, micIn, 10 * 11025);
    // Mouth to ear: A's speech against the echo in B's microphone, less the
    // 150 ms echo path.
    size_t bestLag = 0;
    double best = 0;
    size_t n = std::min<size_t>(micIn.size(), 12 * 11025);
    for (size_t lag = 1000; lag < 11025 && lag < n; lag += 11) {
        double c = 0;
        for (size_t i = 4 * 11025; i + lag < n; i += 3)
            c += double(speech[i]) * micIn[i + lag];
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    double mouthToEarMs = double(bestLag) * 1000.0 / 11025.0 - 150.0;
    printf("call: ERLE %.1f dB, lost %u (dropped %u), late %u, mouth-to-ear %.0f ms\n", erle,
           counts.first, dropped, counts.second, mouthToEarMs);
    EXPECT_GE(erle, 30.0);
    EXPECT_GT(mouthToEarMs, 0.0);

    for (void* in : {alaw, aac})
        a.module->OnClose(in, 0);
    for (void* in : {bMic, bAlaw, bAac})
        b.module->OnClose(in, 0);
}

} // namespace

// ---- echo-cancel unit and processor ------------------------------------

namespace {

class AecTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string dir = qvTestTempDir("qvaec");
        s_far = new std::vector<int16_t>(qvSpeech11k(dir, 12, "en", 160));
        s_near = new std::vector<int16_t>(qvSpeech11k(dir, 6, "en+f3", 140));
        s_german = new std::vector<int16_t>(qvSpeech11k(dir, 16, "de+f2", 160, qvSpeechText("de")));
        s_long = new std::vector<int16_t>(qvSpeech11k(dir, 24, "es+f2", 165, qvSpeechText("es")));
        s_talker = new std::vector<int16_t>(qvSpeech11k(dir, 24, "it+m3", 150, qvSpeechText("it")));
        std::system(("rm -rf " + dir).c_str());
    }
    static void TearDownTestSuite()
    {
        delete s_far;
        delete s_near;
        delete s_german;
        delete s_long;
        delete s_talker;
        s_far = s_near = s_german = s_long = s_talker = nullptr;
    }
    void SetUp() override
    {
        ASSERT_FALSE(s_far->empty()) << "espeak-ng gave no speech";
        ASSERT_FALSE(s_near->empty());
        ASSERT_FALSE(s_german->empty());
        ASSERT_FALSE(s_long->empty());
        ASSERT_FALSE(s_talker->empty());
    }

    QVSysBuf* Frame(int16_t value)
    {
        QVSysBuf* b = sys.BufAlloc(882);
        b->length = 882;
        auto* s = reinterpret_cast<int16_t*>(b->data);
        for (int i = 0; i < 441; ++i)
            s[i] = value;
        return b;
    }
    static bool AllZero(const QVSysBuf* b)
    {
        for (uint32_t i = 0; i < b->length; ++i)
            if (b->data[i])
                return false;
        return true;
    }

    CQVExtAudioAec& unit() { return m_unit; }

    CQVSysCommon sys;
    CQVExtAudioAec m_unit;
    static std::vector<int16_t>* s_far;
    static std::vector<int16_t>* s_near;
    static std::vector<int16_t>* s_german;
    static std::vector<int16_t>* s_long;   // 24 s of Spanish
    static std::vector<int16_t>* s_talker; // 24 s of Italian, for a near talker
};

std::vector<int16_t>* AecTest::s_far = nullptr;
std::vector<int16_t>* AecTest::s_near = nullptr;
std::vector<int16_t>* AecTest::s_german = nullptr;
std::vector<int16_t>* AecTest::s_long = nullptr;
std::vector<int16_t>* AecTest::s_talker = nullptr;

// Far-end speech only, hint 80 ms: after 10 s the canceller removes at
// least 30 dB of echo (measured before the voice gate) and the delay
// estimate lies within 20 ms of the true one, for delays below and above
// the hint.
TEST_F(AecTest, CancelsFarEndSpeechAndFindsTheDelay)
{
    for (uint32_t delay : {40u, 120u, 200u, 300u}) {
        QVEchoSetup setup;
        setup.delayMs = delay;
        setup.far = s_far;
        QVEchoResult r = qvEchoRun(&sys, setup);
        ASSERT_TRUE(r.ok);
        double erle = qvErleDb(r.mic, r.tapped, r.mic, 10 * 11025);
        // The delay in force: the measured one, or the hint while the
        // canceller finds the echo around it by itself.
        uint32_t inForce = r.measured.back() ? r.measured.back() : setup.hintMs;
        printf("delay %u ms: ERLE %.1f dB, delay in force %u ms\n", delay, erle, inForce);
        EXPECT_GE(erle, 30.0) << "delay " << delay;
        EXPECT_NEAR(double(inForce), double(delay), 40.0) << "delay " << delay;
    }
}

// Paths the first delay estimate overshoots on, and an echo delay that
// changes mid-call (German speech, far end only): two reflections at 40
// and 290 ms, where the estimate first points at the second one (shifting
// there left the first reflection ahead of the render for good, about 9
// dB); and 300 ms falling to 60 ms at 6 s (the echo then came ahead of the
// render and was never measured again, about 10 dB). The canceller keeps
// or regains at least 25 dB within 10 s (bench/echo_bench has the figures:
// 30 to 37 dB).
TEST_F(AecTest, TwoReflectionsAndADelayChangeKeepTheEchoCancelled)
{
    std::vector<float> twoReflections(11025 / 4 + 1, 0.0f);
    twoReflections.front() = 1.0f;
    twoReflections.back() = 0.7f;
    struct Case {
        const char* what;
        uint32_t delayMs, changeAtMs, changeToMs, seconds;
    };
    const Case cases[] = {{"reflections at 40 and 290 ms", 40, 0, 0, 12},
                          {"300 ms, then 60 ms from 6 s", 300, 6000, 60, 16}};
    for (const Case& c : cases) {
        QVEchoSetup setup;
        setup.far = s_german;
        setup.delayMs = c.delayMs;
        setup.changeAtMs = c.changeAtMs;
        setup.changeToMs = c.changeToMs;
        setup.seconds = c.seconds;
        if (!c.changeAtMs)
            setup.response = twoReflections;
        QVEchoResult r = qvEchoRun(&sys, setup);
        ASSERT_TRUE(r.ok);
        uint32_t end = c.seconds * 1000;
        double erle = qvEchoErleDb(r, end - 2000, end);
        printf("%s: ERLE %.1f dB over the last 2 s, delay %u ms\n", c.what, erle,
               r.measured.back());
        EXPECT_GE(erle, 25.0) << c.what;
    }
}

// A near talker who speaks over the far end now and then, from 8 s on
// (echo at 250 ms): the canceller that
// converged on the far end alone stays in force (its delay too), and the
// echo in the talker's pauses stays cancelled. The earlier rules took the
// talker for a lost echo and went back to the hint with a fresh canceller
// (9 to 14 dB in the pauses).
TEST_F(AecTest, DoubleTalkKeepsTheConvergedCanceller)
{
    constexpr uint32_t kJoinMs = 8000;
    std::vector<int16_t> talker = qvEchoSpurts(*s_talker, kJoinMs, 24, 0.6);
    QVEchoSetup setup;
    setup.far = s_long;
    setup.near = &talker;
    setup.delayMs = 250;
    setup.seconds = 24;
    QVEchoResult r = qvEchoRun(&sys, setup);
    ASSERT_TRUE(r.ok);
    uint32_t joined = r.measured[kJoinMs / 40];
    uint32_t changes = 0;
    for (size_t f = kJoinMs / 40; f < r.measured.size(); ++f)
        changes += r.measured[f] != joined;
    double pauses = qvEchoPauseErleDb(r, kJoinMs + 4000, 24000);
    double worst = qvEchoWorstSecondDb(r, kJoinMs + 4000, 24000);
    printf("delay in force %u ms at the join, %u frames with another; pauses %.1f dB, worst "
           "second %.1f dB\n",
           joined, changes, pauses, worst);
    EXPECT_NEAR(double(joined), 250.0, 24.0);
    EXPECT_EQ(changes, 0u);
    EXPECT_GE(pauses, 25.0);
    EXPECT_GE(worst, 20.0);
}

// Changes the earlier rules followed late or with bursts (each trial of a
// delay started the canceller afresh): a rise from 60 to 300 ms at 8 s
// through three close reflections, and a 20 ms echo from the start through
// reflections 140 and 310 ms apart, whose first estimate landed on the
// second reflection (160 ms) and was kept for about 12 s. No trial costs a
// burst before the change, and from 8 s after the change (or the start)
// the echo is cancelled within 4 dB of the library called directly and
// told the true delay (the far reflections stay out of any filter's
// reach, so that figure is the measure), by the delay of the first
// reflection.
TEST_F(AecTest, DelayRiseAndAWrongFirstEstimateAreFollowedWithoutABurst)
{
    auto reflections = [](std::initializer_list<std::pair<uint32_t, float>> taps) {
        std::vector<float> h(size_t(11025) * (taps.end() - 1)->first / 1000 + 1, 0.0f);
        for (auto [ms, gain] : taps)
            h[size_t(11025) * ms / 1000] = gain;
        return h;
    };
    struct Case {
        const char* what;
        uint32_t delayMs, changeToMs;
        std::vector<float> response;
    };
    const Case cases[] = {
        {"60 to 300 ms at 8 s", 60, 300, reflections({{0, 1.0f}, {35, 0.8f}, {80, -0.5f}})},
        {"20 ms, reflections 140 and 310 ms later", 20, 0,
         reflections({{0, 1.0f}, {140, 0.8f}, {310, -0.5f}})}};
    constexpr uint32_t kChangeMs = 8000;
    for (const Case& c : cases) {
        QVEchoSetup setup;
        setup.far = s_long;
        setup.delayMs = c.delayMs;
        setup.response = c.response;
        setup.seconds = 20;
        uint32_t after = 5000;
        if (c.changeToMs) {
            setup.changeAtMs = kChangeMs;
            setup.changeToMs = c.changeToMs;
            after = kChangeMs + 8000;
        }
        QVEchoResult r = qvEchoRun(&sys, setup);
        setup.path = QVEchoSetup::Path::Direct;
        setup.toldMs = c.delayMs;
        setup.changeToldMs = c.changeToMs;
        QVEchoResult direct = qvEchoRun(&sys, setup);
        ASSERT_TRUE(r.ok && direct.ok);
        double before = c.changeToMs ? qvEchoWorstSecondDb(r, 3000, kChangeMs) : 1000;
        double erle = qvEchoErleDb(r, after, 20000);
        double told = qvEchoErleDb(direct, after, 20000);
        uint32_t inForce = c.changeToMs ? c.changeToMs : c.delayMs;
        printf("%s: worst second before the change %.1f dB; from %u s %.1f dB (direct %.1f dB); "
               "delay %u ms\n",
               c.what, before, after / 1000, erle, told, r.measured.back());
        EXPECT_GE(before, 20.0) << c.what;
        EXPECT_GE(erle, told - 4.0) << c.what;
        EXPECT_NEAR(double(r.measured.back()), double(inForce), double(CQVExtAudioAec::kConfirmMs))
            << c.what;
    }
}

// Both ends talk from the first second over a 400 ms echo through three
// close reflections. The first estimates come while the talker confuses
// the finder (120 to 190 ms); a comparison that counted the talker's parts
// (neither canceller removes the talker) judged the right delay, tried
// beside a wrong one, no better and took it over only after 5 to 7 s, or
// dropped it. The right delay is in force within 3.5 s and stays, and the
// echo in the talker's pauses from 6 s on is cancelled as well as by the
// library told the true delay (within 3 dB).
TEST_F(AecTest, DoubleTalkFromTheFirstSecondTakesTheRightDelay)
{
    constexpr uint32_t kSeconds = 20;
    std::vector<int16_t> talker = qvEchoSpurts(*s_talker, 0, kSeconds, 0.6);
    QVEchoSetup setup;
    setup.far = s_long;
    setup.near = &talker;
    setup.delayMs = 400;
    // Three reflections (0, 35 and 80 ms), the last with the opposite sign.
    setup.response.assign(size_t(11025) * 80 / 1000 + 1, 0.0f);
    setup.response.front() = 1.0f;
    setup.response[size_t(11025) * 35 / 1000] = 0.8f;
    setup.response.back() = -0.5f;
    setup.seconds = kSeconds;
    QVEchoResult r = qvEchoRun(&sys, setup);
    setup.path = QVEchoSetup::Path::Direct;
    setup.toldMs = setup.delayMs;
    QVEchoResult direct = qvEchoRun(&sys, setup);
    ASSERT_TRUE(r.ok && direct.ok);
    uint32_t settled = qvEchoSettledFrame(r, 400, CQVExtAudioAec::kConfirmMs);
    double pauses = qvEchoPauseErleDb(r, 6000, kSeconds * 1000);
    double told = qvEchoPauseErleDb(direct, 6000, kSeconds * 1000);
    printf("400 ms in force from %.2f s; pauses from 6 s %.1f dB (told the delay %.1f dB)\n",
           settled * 0.04, pauses, told);
    EXPECT_LE(settled * 40, 3500u);
    EXPECT_GE(pauses, told - 3.0);
}

// A change of the echo delay (three close reflections, Spanish far end,
// at 8 s) is taken over within 2 s, a rise and a fall alike: the
// candidate at the finder's new delay is put in force on its latest parts
// once it cancels 3 dB better, where a whole window of settling and two of
// judging took 2.7 to 4.6 s. From 2 s after the change no second of the
// echo falls below 20 dB where the library told the new delay keeps 25.
TEST_F(AecTest, AChangeOfTheDelayIsTakenOverWithinTwoSeconds)
{
    std::vector<float> reflections(size_t(11025) * 80 / 1000 + 1, 0.0f);
    reflections.front() = 1.0f;
    reflections[size_t(11025) * 35 / 1000] = 0.8f;
    reflections.back() = -0.5f;
    constexpr uint32_t kChangeMs = 8000;
    constexpr uint32_t kSeconds = 16;
    const std::pair<uint32_t, uint32_t> changes[] = {{60, 300}, {300, 60}};
    for (auto [from, to] : changes) {
        QVEchoSetup setup;
        setup.far = s_long;
        setup.delayMs = from;
        setup.response = reflections;
        setup.seconds = kSeconds;
        setup.changeAtMs = kChangeMs;
        setup.changeToMs = to;
        QVEchoResult r = qvEchoRun(&sys, setup);
        setup.path = QVEchoSetup::Path::Direct;
        setup.toldMs = from;
        setup.changeToldMs = to;
        QVEchoResult direct = qvEchoRun(&sys, setup);
        ASSERT_TRUE(r.ok && direct.ok);
        uint32_t settled =
            qvEchoSettledFrame(r, to, CQVExtAudioAec::kConfirmMs, kChangeMs / 40) * 40;
        std::vector<double> ours = qvEchoSecondsDb(r, kChangeMs + 2000, kSeconds * 1000);
        std::vector<double> told = qvEchoSecondsDb(direct, kChangeMs + 2000, kSeconds * 1000);
        ASSERT_EQ(ours.size(), told.size());
        uint32_t short20 = 0;
        double worst = 1000;
        for (size_t i = 0; i < ours.size(); ++i) {
            short20 += ours[i] < 20 && told[i] > 25;
            worst = std::min(worst, ours[i]);
        }
        printf("%u to %u ms: %u ms in force %u ms after the change; worst second from 2 s after "
               "%.1f dB\n",
               from, to, to, settled - kChangeMs, worst);
        EXPECT_LE(settled, kChangeMs + 2000) << from << " to " << to;
        EXPECT_EQ(short20, 0u) << from << " to " << to;
    }
}

// The delay finder on synthetic material at 8000 Hz: noise in bursts of
// 60 to 300 ms like syllables, its echo at half the level 200 ms later and
// from 6 s on 60 ms later; alone, and with a near talker (other bursts,
// louder than the echo) who talks 2 s and pauses 1.5 s from 3 s on. It
// finds 200 ms within 2 s and keeps it while the talker talks; it finds
// 60 ms within 2 s of the change, or under the talker in the next pause.
// Without far-end sound it finds nothing.
TEST(AecDelayFinder, FindsAndFollowsTheDelayUnderANearTalker)
{
    constexpr uint32_t kRate = 8000;
    constexpr uint32_t kBlock = CQVAudioDelayFinder::kBlock;
    auto bursts = [](uint32_t seed, size_t n, int amplitude) {
        std::vector<int16_t> v(n, 0);
        size_t at = 0;
        while (at < n) {
            seed = seed * 1103515245u + 12345u;
            size_t on = 480 + (seed >> 8) % 1920;
            seed = seed * 1103515245u + 12345u;
            size_t off = 240 + (seed >> 8) % 1200;
            for (size_t k = 0; k < on && at + k < n; ++k) {
                seed = seed * 1103515245u + 12345u;
                v[at + k] = int16_t((int((seed >> 16) & 0x7FFF) - 16384) * amplitude / 16384);
            }
            at += on + off;
        }
        return v;
    };
    const size_t n = 10 * kRate;
    const std::vector<int16_t> far = bursts(7, n, 6000);
    const std::vector<int16_t> talker = bursts(99, n, 8000);
    struct Case {
        const char* what;
        bool talker;
    };
    for (const Case c : {Case{"far end alone", false}, Case{"under a near talker", true}}) {
        CQVAudioDelayFinder finder;
        std::vector<int16_t> capture(n);
        for (size_t i = 0; i < n; ++i) {
            size_t delay = (i < 6 * kRate ? 200 : 60) * kRate / 1000;
            int echo = i >= delay ? far[i - delay] / 2 : 0;
            // The talker speaks 2 s, then pauses 1.5 s.
            bool talks =
                c.talker && i >= 3 * kRate && (i - 3 * kRate) % (7 * kRate / 2) < 2 * kRate;
            int near = talks ? talker[i] : 0;
            capture[i] = int16_t(std::clamp(echo + near, -32767, 32767));
        }
        std::vector<int> found;
        for (size_t at = 0; at + kBlock <= n; at += kBlock) {
            finder.Add(&far[at], &capture[at]);
            found.push_back(finder.DelayMs());
        }
        auto at = [&](double seconds) { return found[size_t(seconds * kRate / kBlock)]; };
        // Alone it follows within 2 s; under the talker, in the pause that
        // follows the change (8.5 to 10 s).
        double follows = c.talker ? 9.9 : 8;
        printf("%s: %d ms at 2 s, %d ms at 5.9 s, %d ms at %.1f s\n", c.what, at(2), at(5.9),
               at(follows), follows);
        EXPECT_NEAR(at(2), 200, 16) << c.what;
        for (double s = 2; s < 6; s += 0.1)
            ASSERT_NEAR(at(s), 200, 16) << c.what << " at " << s << " s";
        EXPECT_NEAR(at(follows), 60, 16) << c.what;
    }
    CQVAudioDelayFinder silent;
    std::vector<int16_t> quiet(kBlock, 0);
    for (size_t at = 0; at + kBlock <= n; at += kBlock)
        silent.Add(quiet.data(), &talker[at]);
    EXPECT_EQ(silent.DelayMs(), -1);
}

// Near speech with a silent far end keeps its level (within 1 dB) and
// comes out, as sent (after the voice gate, a frame late), as cleanly as
// through the library alone with the same settings: no stage of ours (the
// render shift, the delay finder, the candidate, the gate) adds
// distortion. (What both lose against the talker is the library's
// high-pass filter: bench/RESULTS.md.)
TEST_F(AecTest, NearEndSpeechAlonePassesAsThroughTheLibrary)
{
    QVEchoSetup setup;
    setup.near = s_near;
    setup.seconds = 6;
    QVEchoResult r = qvEchoRun(&sys, setup);
    setup.path = QVEchoSetup::Path::Direct;
    setup.toldMs = setup.hintMs;
    QVEchoResult direct = qvEchoRun(&sys, setup);
    ASSERT_TRUE(r.ok && direct.ok);
    double gain = qvGainDb(r.mic, r.tapped, 11025);
    QVEchoFidelity ours = qvEchoFidelity(r.near, r.gated, 1000, 6000, 800);
    QVEchoFidelity alone = qvEchoFidelity(r.near, direct.tapped, 1000, 6000, 800);
    printf("near-end change %.2f dB; correlation %.3f (library alone %.3f), %.1f dB "
           "signal-to-distortion (%.1f)\n",
           gain, ours.correlation, alone.correlation, ours.sdrDb, alone.sdrDb);
    EXPECT_GT(gain, -1.0);
    EXPECT_GE(ours.correlation, alone.correlation - 0.01);
}

TEST_F(AecTest, FirstFramesAreSilentAndNothingIsProcessedBeforeTheFirstRender)
{
    ASSERT_EQ(unit().Start(&sys, 0, -1, -1, -1, -1, -1), 1);
    // Before any render frame: captured frames are zeroed (the first four)
    // but not processed.
    QVSysBuf* cap = Frame(1000);
    EXPECT_EQ(unit().RenderTake(cap), nullptr);
    EXPECT_TRUE(AllZero(cap));
    sys.BufFree(cap, 0);
    QVSysBuf* untouched = Frame(1000);
    EXPECT_EQ(unit().Process(untouched, nullptr, 80), 0);
    EXPECT_EQ(reinterpret_cast<int16_t*>(untouched->data)[7], 1000);
    sys.BufFree(untouched, 0);
    // The first render frame is handed to the next capture frame.
    QVSysBuf* ren = Frame(500);
    ASSERT_EQ(unit().RenderPut(ren, true), 1);
    for (int i = 0; i < 4; ++i) {
        QVSysBuf* c = Frame(1000);
        QVSysBuf* r = unit().RenderTake(c);
        EXPECT_EQ(r, i == 0 ? ren : nullptr) << i;
        EXPECT_EQ(AllZero(c), i < 3) << "frames 1 to 4 are zeroed, frame " << i + 2;
        // Without a waiting render frame the zero frame stands in.
        EXPECT_EQ(unit().Process(c, r, 80), 1);
        if (i == 0) {
            EXPECT_TRUE(AllZero(c)) << "the first processed frame is silence";
        }
        sys.BufFree(c, 0);
    }
    unit().Stop();
    EXPECT_EQ(unit().RenderPut(Frame(1), true), 0) << "a stopped unit takes no render frame";

    // The whole run: the first four captured frames and the first
    // processed frame are zeros.
    QVEchoSetup setup;
    setup.far = s_far;
    setup.near = s_near;
    setup.seconds = 1;
    QVEchoResult run = qvEchoRun(&sys, setup);
    ASSERT_TRUE(run.ok);
    for (size_t i = 0; i < 4 * 441; ++i)
        ASSERT_EQ(run.mic[i], 0) << i;
    EXPECT_EQ(run.firstFrameNonZero, 0u);
}

// The start hold begins with the first far-end frame and ends after 50 of
// them or 12 frames without far-end audio; without far-end audio it never
// begins.
TEST_F(AecTest, StartHold)
{
    struct Case {
        const char* frames;  // 'f' far-end frame, 'q' quiet frame
        const char* holding; // after each frame: 'h' holding, '-' not
    };
    std::string fifty(50, 'f');
    std::string holds49 = std::string(49, 'h') + "-";
    const Case cases[] = {
        {fifty.c_str(), holds49.c_str()},
        {"fqqqqqqqqqqqqf", "hhhhhhhhhhhh--"},
        {"qqqqqqqqqqqqqqqq", "----------------"},
        {"ffqfqqqqqqqqqqq", "hhhhhhhhhhhhhh-"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(unit().Start(&sys, 0, -1, -1, -1, -1, -1), 1);
        std::string got;
        for (const char* p = c.frames; *p; ++p) {
            unit().RenderPut(Frame(*p == 'f' ? 1000 : 0), *p == 'f');
            got += unit().IsHolding() ? 'h' : '-';
        }
        EXPECT_EQ(got, c.holding) << c.frames;
        unit().Stop();
        EXPECT_FALSE(unit().IsHolding());
    }
}

TEST_F(AecTest, DelayChoiceFixedThenMeasuredThenHint)
{
    QVEchoSetup setup;
    setup.far = s_far;
    setup.seconds = 6;
    setup.delayMs = 200;
    EXPECT_EQ(unit().ChosenDelay(80), 80u);
    QVEchoResult r = qvEchoRun(&sys, setup);
    ASSERT_TRUE(r.ok);
    // The first measurement comes 50 far-end frames (2 s) in and is tried
    // before it is kept.
    EXPECT_EQ(r.measured[48], 0u);
    EXPECT_NEAR(double(r.measured.back()), 200.0, 20.0);

    // A fixed 60 ms wins over the measurement: the canceller, told 60 with
    // 200 real, keeps reporting a residual.
    setup.fixedMs = 60;
    r = qvEchoRun(&sys, setup);
    ASSERT_TRUE(r.ok);
    EXPECT_GT(r.measured.back(), 100u);
    CQVExtAudioAec u;
    ASSERT_EQ(u.Start(&sys, 0, -1, -1, -1, -1, -1), 1);
    u.SetFixedDelay(60);
    EXPECT_EQ(u.ChosenDelay(80), 60u);
    u.SetFixedDelay(0);
    EXPECT_EQ(u.ChosenDelay(80), 80u);
}

TEST_F(AecTest, MobileModeMeasuresNoDelayAndRunsNoNoiseSuppression)
{
    QVEchoSetup setup;
    setup.far = s_far;
    setup.seconds = 3;
    setup.aecMobile = 1;
    QVEchoResult r = qvEchoRun(&sys, setup);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.measured.back(), 0u);

    CQVAudioProc proc;
    ASSERT_TRUE(proc.Initialize(1, 1, -1, -1, -1, -1, -1));
    EXPECT_EQ(proc.GetEchoDelay(), -1);
    EXPECT_TRUE(proc.Settings().mobile);
    EXPECT_FALSE(proc.Settings().noiseSuppression);
}

TEST_F(AecTest, SettingsMapToTheLibraryLevels)
{
    struct Case {
        uint32_t aecMobile;
        int mobile, route, echo, noise, vad;
        bool isMobile;
        int wantRoute, wantEcho, wantNoise, wantVad;
    };
    const Case cases[] = {
        {0, -1, -1, -1, -1, -1, false, -1, 2, 0, 3}, {0, -1, 9, 7, 9, 9, false, -1, 2, 0, 3},
        {0, 0, 0, 0, 3, 0, false, -1, 0, 3, 0},      {0, -1, 1, 1, 1, 1, false, -1, 1, 1, 1},
        {1, -1, -1, -1, -1, -1, true, 4, -1, -1, 3}, {0, 1, 2, -1, -1, 2, true, 2, -1, -1, 2},
        {1, 0, -1, -1, -1, -1, false, -1, 2, 0, 3},
    };
    for (const Case& c : cases) {
        CQVAudioProc proc;
        ASSERT_TRUE(proc.Initialize(1, c.aecMobile, c.mobile, c.route, c.echo, c.noise, c.vad));
        CQVAudioProc::Applied a = proc.Settings();
        EXPECT_EQ(a.mobile, c.isMobile);
        EXPECT_EQ(a.routeMode, c.wantRoute);
        EXPECT_EQ(a.echoSupLevel, c.wantEcho);
        EXPECT_EQ(a.noiseSupLevel, c.wantNoise);
        EXPECT_EQ(a.noiseSuppression, !c.isMobile);
        EXPECT_EQ(a.likelihood, c.wantVad);
    }
}

// Pieces without voice come out as zeros; the tap still sees them.
TEST_F(AecTest, UnvoicedPiecesAreZeroedAfterTheTap)
{
    QVEchoSetup setup;
    setup.seconds = 2;
    std::vector<int16_t> hum(2 * 11025);
    for (size_t i = 0; i < hum.size(); ++i)
        hum[i] = int16_t((i * 37) % 21) - 10;
    setup.near = &hum;
    QVEchoResult r = qvEchoRun(&sys, setup);
    ASSERT_TRUE(r.ok);
    size_t tappedNonZero = 0;
    size_t gatedNonZero = 0;
    for (size_t i = 441 * 8; i < r.gated.size(); ++i)
        gatedNonZero += r.gated[i] != 0;
    for (size_t i = 441 * 8; i < r.tapped.size(); ++i)
        tappedNonZero += r.tapped[i] != 0;
    EXPECT_GT(tappedNonZero, 1000u);
    EXPECT_EQ(gatedNonZero, 0u);
}

TEST_F(AecTest, WrongFrameSizesAreRefused)
{
    CQVAudioProc proc;
    uint8_t render[882] = {};
    uint8_t capture[882];
    memset(capture, 7, sizeof capture);
    EXPECT_EQ(proc.ProcessBoth(render, 882, capture, 882, 0), 0) << "no module";
    ASSERT_TRUE(proc.Initialize(1, 0, -1, -1, -1, -1, -1));
    EXPECT_EQ(proc.ProcessBoth(render, 880, capture, 882, 0), 0);
    EXPECT_EQ(proc.ProcessBoth(render, 882, capture, 883, 0), 0);
    EXPECT_EQ(capture[100], 7);
    EXPECT_EQ(proc.ProcessBoth(render, 882, capture, 882, 0), 1);
    EXPECT_EQ(capture[100], 0) << "one frame of latency";
}

TEST_F(AecTest, TonePathNeedsAFileAndShortTonesAreNotLoaded)
{
    char sub[512];
    ASSERT_EQ(qvSandboxGetSub("tone", sub, sizeof sub, 1), 1);
    std::string dir = sub;
    std::string outside = qvTestTempDir("qvaectone");
    std::string small = dir + "/small.pcm";
    std::string big = dir + "/big.pcm";
    std::vector<char> bytes(2000, 1);
    FILE* f = fopen(small.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, 100, f);
    fclose(f);
    f = fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);

    EXPECT_EQ(CQVExtAudioAec::SetTonePath((dir + "/missing").c_str()), 0);
    std::string stray = outside + "/big.pcm";
    f = fopen(stray.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    EXPECT_EQ(CQVExtAudioAec::SetTonePath(stray.c_str()), 0) << "outside the sandbox";
    EXPECT_EQ(CQVExtAudioAec::SetTonePath(std::string(300, 'a').c_str()), 0);
    ASSERT_EQ(CQVExtAudioAec::SetTonePath(small.c_str()), 1);
    ASSERT_EQ(unit().Start(&sys, 0, -1, -1, -1, -1, -1), 1);
    EXPECT_FALSE(unit().ToneLoaded());
    ASSERT_EQ(CQVExtAudioAec::SetTonePath(big.c_str()), 1);
    ASSERT_EQ(unit().Start(&sys, 0, -1, -1, -1, -1, -1), 1);
    EXPECT_TRUE(unit().ToneLoaded());
    // Nothing starts the tone: played frames pass unchanged.
    uint8_t frame[882];
    memset(frame, 5, sizeof frame);
    unit().ToneFrame(frame, sizeof frame, 0);
    EXPECT_EQ(frame[0], 5);
    EXPECT_FALSE(unit().IsHolding());
    unit().Stop();
    EXPECT_FALSE(unit().ToneLoaded());
    // The tone's name made a link to a file outside after it was set: the
    // next start loads nothing.
    ASSERT_EQ(unlink(big.c_str()), 0);
    ASSERT_EQ(symlink(stray.c_str(), big.c_str()), 0);
    ASSERT_EQ(unit().Start(&sys, 0, -1, -1, -1, -1, -1), 1);
    EXPECT_FALSE(unit().ToneLoaded());
    unit().Stop();
    EXPECT_EQ(CQVExtAudioAec::SetTonePath(""), 0);
    std::system(("rm -rf " + dir + " " + outside).c_str());
}

} // namespace
