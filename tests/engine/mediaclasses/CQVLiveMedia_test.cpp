// The media of Live objects on the media class bench: the option texts of
// the six side and media rows, the source's frame interval and cache size,
// the media-file information, the source's actions on a file, recording
// with its backlog, snapshots and the video size check. The instances go to
// the bench's recording module, which keeps every open and control.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CQVClassLive.h"
#include "CQVExtAvi.h"
#include "CQVLiveMedia.h"
#include "CQVMediaFile.h"
#include "CQVSandbox.h"
#include "QVAudioModuleRig.h"
#include "QVMediaBench.h"
#include "QVTestFFmpeg.h"

namespace {

using Live = CQVClassLive;
using Media = CQVLiveMedia;

std::vector<uint8_t> Bytes(const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

uint32_t Word(const std::vector<uint8_t>& in, size_t i)
{
    uint32_t v = 0;
    memcpy(&v, in.data() + 4 * i, 4);
    return v;
}

// A file inside the sandbox root (made, with a few bytes, when make is set).
std::string SandboxFile(const std::string& name, bool make = false)
{
    char root[512];
    if (!qvSandboxGetRoot(root, sizeof(root)))
        return name;
    const std::string path = std::string(root) + "/" + name;
    if (make) {
        FILE* f = fopen(path.c_str(), "wb");
        if (f) {
            fputs("RIFF", f);
            fclose(f);
        }
    }
    return path;
}

// The node "me" with the Live class and the recording module on the
// audio, video and media-file numbers.
struct MediaNode {
    MediaNode() : me(bench.Add("me")), live(new CQVClassLive)
    {
        me.AddClass(QV_CLASS_Live, live);
        me.AttachExt(QV_EXT_Audio, &ext);
        me.AttachExt(QV_EXT_Video, &ext);
        me.AttachExt(QV_EXT_Avi, &ext);
        room = me.Group("room", {"me"});
    }
    uint32_t Add(uint32_t flag = 0, const std::string& n = "show")
    {
        return me.Priv(me.AddObject(n, QV_CLASS_Live, room, flag));
    }
    Live::Entry& E(uint32_t priv) { return *live->EntryAt(priv); }
    int Req(uint32_t priv, uint32_t method, const std::string& text, uint32_t handle = 1)
    {
        return live->OnRequest(priv, method, text.c_str(), 0, handle);
    }
    void Run()
    {
        for (int round = 0; round < 8 && me.Serve(); round++) { }
    }
    // A source opened and run through its open step.
    uint32_t Source(uint32_t media, uint32_t delay, uint32_t cacheSize, const std::string& param)
    {
        const uint32_t priv = Add();
        char t[512];
        snprintf(t, sizeof(t),
                 "(Source){1}(Media){%u}(Delay){%u}(CacheSize){%u}(MaxPart){8}(TimerVal){0}"
                 "(Param){%s}",
                 media, delay, cacheSize, param.c_str());
        EXPECT_EQ(Req(priv, QV_LREQ_OPEN, t), 0);
        Run();
        return priv;
    }
    // A viewer in the opening state with the init set's media.
    uint32_t Viewer(uint32_t media, std::vector<uint32_t> params, uint32_t flag = 0)
    {
        const uint32_t priv = Add(flag, "view" + std::to_string(views++));
        Live::Entry& e = E(priv);
        e.state = Live::kOpening;
        e.media = media;
        e.cacheSize = 50;
        e.delay = 1000;
        e.cookie = 77;
        e.wndHandle = 9;
        for (size_t i = 0; i < params.size() && i < 8; i++)
            e.mediaParam[i] = params[i];
        return priv;
    }
    // The media-file information, written into the record the class gives
    // (the module fills its control 0's input; nothing comes as output).
    void Info(const QVAviInfo& info) { ext.ctlFill[0] = Bytes(&info, sizeof(info)); }
    std::string LastOption() { return ext.insts.empty() ? "" : ext.insts.back()->option; }

    QVRecordingExt ext; // outlives the node, which may close instances as it goes
    QVMediaBench bench;
    QVMediaNode& me;
    CQVClassLive* live; // owned by the node
    uint32_t room = 0;
    uint32_t views = 0;
};

// ---- option texts ----

TEST(CQVLiveMedia, OptionTextsOfTheSixRows)
{
    Live::Entry e;
    e.micNo = 3;
    e.speakerNo = 4;
    e.cameraNo = 5;
    e.outRotate = 1;
    e.outMirror = 2;
    e.wndPosX = 10;
    e.wndPosY = 20;
    e.wndSizeX = 320;
    e.wndSizeY = 240;
    e.wndHandle = 99;
    snprintf(e.path, sizeof(e.path), "/tmp/clip.mp4");
    const uint32_t params[8] = {1, 6, 40, 7, 2, 8, 33, 3};
    memcpy(e.mediaParam, params, sizeof(params));
    struct {
        uint32_t source, media, flag;
        const char* option;
        uint32_t module;
        const char* name;
        uint32_t param;
    } rows[] = {
        {1, 0, 0, "(Option){(Direct){1}(Flag){2}(Code){1}(Mode){6}(MicNo){3}}", 1, "", 0},
        {1, 1, 0, "(Option){(Direct){1}(Flag){0}(Code){1}(Mode){6}(Rate){40}(CameraNo){5}}", 2, "",
         0},
        {1, 2, 0, "(Option){(Direct){1}(Audio){}(Video){}(Wnd){}}", 5, "/tmp/clip.mp4", 3},
        {0, 0, 0, "(Option){(Direct){2}(Flag){1}(Code){1}(Mode){6}(SpeakerNo){4}}", 1, "", 0},
        {0, 1, QV_LIVEF_DRAWTHREAD | QV_LIVEF_VIDEOFLAG,
         "(Option){(Direct){2}(Flag){19}(Code){1}(Mode){6}(Rate){40}(ImgRotate){7}(OutRotate){1}"
         "(OutMirror){2}(Wnd){(PosX){10}(PosY){20}(SizeX){320}(SizeY){240}(Handle){99}}}",
         2, "", 0},
        {0, 2, QV_LIVEF_NOPLAY,
         "(Option){(Direct){0}(Audio){(Flag){1}(Code){6}(Mode){40}}(Video){(Flag){1}(Code){2}"
         "(Mode){8}(Rate){33}(ImgRotate){3}(OutRotate){1}(OutMirror){2}}(Wnd){(PosX){10}(PosY){20}"
         "(SizeX){320}(SizeY){240}(Handle){99}}}",
         5, "", 3},
    };
    for (const auto& r : rows) {
        e.source = r.source;
        e.media = r.media;
        e.flag = r.flag;
        char out[768];
        Media::OpenArgs args;
        ASSERT_TRUE(Media::OptionText(e, out, sizeof(out), &args)) << r.source << r.media;
        EXPECT_STREQ(out, r.option);
        EXPECT_EQ(args.module, r.module);
        EXPECT_STREQ(args.name, r.name);
        EXPECT_EQ(args.param, r.param);
    }
    // The audio source of the defaults: no microphone chosen.
    Live::Entry d;
    d.source = 1;
    d.media = 0;
    d.mediaParam[0] = 1;
    char out[768];
    Media::OpenArgs args;
    ASSERT_TRUE(Media::OptionText(d, out, sizeof(out), &args));
    EXPECT_STREQ(out, "(Option){(Direct){1}(Flag){2}(Code){1}(Mode){0}(MicNo){65535}}");
    d.media = 3;
    EXPECT_FALSE(Media::OptionText(d, out, sizeof(out), &args));
    d.source = 0;
    EXPECT_FALSE(Media::OptionText(d, out, sizeof(out), &args));
}

// ---- the media open ----

TEST(CQVLiveMedia, AnAudioSourceOpensWithItsCacheRaised)
{
    EXPECT_EQ(Media::CacheRaise(10, 1000, 40), 51u);
    EXPECT_EQ(Media::CacheRaise(80, 1000, 40), 80u); // never lowered
    EXPECT_EQ(Media::FileInterval(40), 20u);
    EXPECT_EQ(Media::FileInterval(0), 20u);
    EXPECT_EQ(Media::FileInterval(100), 28u); // 1000 / (10 + 25)
    EXPECT_GE(Media::CacheRaise(10, 2000, Media::FileInterval(40)), 151u);

    MediaNode n;
    const uint32_t priv = n.Source(0, 1000, 10, "(Code){1}(Mode){0}");
    const Live::Entry& e = n.E(priv);
    ASSERT_EQ(e.state, Live::kRunning);
    EXPECT_EQ(n.LastOption(), "(Option){(Direct){1}(Flag){2}(Code){1}(Mode){0}(MicNo){65535}}");
    EXPECT_EQ(e.cacheSize, 51u);
    EXPECT_EQ(CQVLiveCache::Capacity(e.cacheSize, true), 66u);
    EXPECT_GE(e.cache.RingCapacity(), 66u);
    EXPECT_EQ(e.extNo, 1u);
    EXPECT_NE(e.extHandle, 0u);
    EXPECT_NE(e.audioMCast, 0u);
    EXPECT_NE(e.videoMCast, 0u);
    EXPECT_NE(e.cookie, 0u);
    EXPECT_EQ(e.cache.SlotAt(0).cookie, e.cookie);
    for (uint32_t s : e.partState)
        EXPECT_EQ(s, 0u);
    // The close frees what the open made.
    EXPECT_EQ(n.Req(priv, QV_LREQ_CLOSE, ""), 0);
    n.Run();
    EXPECT_EQ(n.ext.OpenCount(), 0u);
    EXPECT_TRUE(n.me.mcasts.empty());
}

TEST(CQVLiveMedia, AFailedStepLeavesTheObjectOpening)
{
    MediaNode n;
    n.ext.openFail = 1;
    const uint32_t a = n.Source(0, 1000, 10, "(Code){1}(Mode){0}");
    EXPECT_EQ(n.E(a).state, Live::kOpening);
    EXPECT_TRUE(n.me.mcasts.empty());
    n.me.mcastFail = 1;
    const uint32_t m = n.Source(0, 1000, 10, "(Code){1}(Mode){0}");
    EXPECT_EQ(n.E(m).state, Live::kOpening);
    EXPECT_EQ(n.ext.OpenCount(), 0u);
    // A media file whose information the module refuses: closed again.
    const std::string file = SandboxFile("live-media-refused.avi", true);
    n.ext.ctlResult[QV_AVI_CTL_INFO] = 0;
    const uint32_t b = n.Source(2, 1000, 10, "(Path){" + file + "}");
    EXPECT_EQ(n.E(b).state, Live::kOpening);
    EXPECT_EQ(n.E(b).extHandle, 0u);
    EXPECT_EQ(n.ext.OpenCount(), 0u);
    EXPECT_TRUE(n.me.mcasts.empty());
    // A cache too large to make: closed, the multicasts freed.
    n.ext.ctlResult.clear();
    const uint32_t c = n.Viewer(0, {1, 0});
    n.E(c).cacheSize = 0;
    EXPECT_EQ(n.live->MediaOpen(c), 0);
    EXPECT_EQ(n.E(c).state, Live::kOpening);
    EXPECT_EQ(n.ext.OpenCount(), 0u);
    EXPECT_TRUE(n.me.mcasts.empty());
    // Only an opening object opens.
    n.E(c).state = Live::kAdded;
    n.E(c).cacheSize = 50;
    EXPECT_EQ(n.live->MediaOpen(c), 0);
    remove(file.c_str());
}

TEST(CQVLiveMedia, AMediaFileGivesItsParametersTotalAndEndMask)
{
    const std::string file = SandboxFile("live-media-info.avi", true);
    struct {
        QVAviInfo info;
        uint32_t delay, cacheSize, frmTotal, endMask;
    } cases[] = {
        // Video at 40 ms and audio: i = 20.
        {{3, 500, 1, 0, 2, 900, 2, 0, 40, 1}, 2000, 10, 900, 0},
        // Audio only: its total, bit 1 at once; i = 20.
        {{1, 700, 1, 0, 1, 0, 0, 0, 0, 0}, 1000, 10, 700, 2},
        // Video that says it has no frames: the audio's total.
        {{3, 300, 1, 0, 1, 0, 2, 0, 40, 0}, 1000, 200, 300, 2},
        // Neither.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1000, 10, 0, 3},
    };
    for (const auto& c : cases) {
        MediaNode n;
        n.Info(c.info);
        const uint32_t priv = n.Source(2, c.delay, c.cacheSize, "(Path){" + file + "}");
        const Live::Entry& e = n.E(priv);
        ASSERT_EQ(e.state, Live::kRunning);
        EXPECT_EQ(n.LastOption(), "(Option){(Direct){1}(Audio){}(Video){}(Wnd){}}");
        EXPECT_EQ(e.frmTotal, c.frmTotal);
        EXPECT_EQ(e.endMask, c.endMask);
        EXPECT_EQ(e.cacheSize, std::max(c.cacheSize, (c.delay + 1000) / 20 + 1));
        const uint32_t want[8] = {c.info.media,         c.info.audioCode,  c.info.audioMode,
                                  c.info.audioChannels, c.info.videoCode,  c.info.videoMode,
                                  c.info.videoRate,     c.info.videoRotate};
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(e.mediaParam[i], want[i]) << i;
        EXPECT_EQ(e.extNo, 5u);
    }
    remove(file.c_str());
}

// A file of 10 JPEG frames at 25 a second (80 x 60, mode 0) and 10 PCM
// frames; the third byte of video frame i and the first of audio frame i
// are i.
void WriteClip(const std::string& file)
{
    CQVMediaFile f;
    ASSERT_EQ(f.Open(file.c_str(), 1, 3), 1);
    ASSERT_EQ(f.AudioSet(CQVMediaFile::kPcm, 11025, 1), 1);
    ASSERT_EQ(f.VideoSet(1, 25, 80, 60), 1);
    for (uint8_t i = 0; i < 10; i++) {
        const uint8_t jpeg[16] = {0xFF, 0xD8, i, 2, 3};
        std::vector<uint8_t> pcm(882, 0);
        pcm[0] = i;
        ASSERT_EQ(f.VideoWrite(jpeg, sizeof(jpeg), 1), 1);
        ASSERT_EQ(f.AudioWrite(pcm.data(), uint32_t(pcm.size())), 1);
    }
    f.Clean(1);
}

// A media-file source on the real media-file module, on a hand-driven clock:
// a clip of 10 JPEG frames at 25 a second and 10 PCM frames, opened with
// Delay 2000 and CacheSize 10.
class LiveMediaRealFile : public ::testing::Test {
protected:
    void Open(const char* name, uint32_t objectFlags)
    {
        ASSERT_GE(kQVFFmpegDepsPinned, 0);
        file = SandboxFile(name);
        WriteClip(file);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(sys.VideoSizeSet(0, 80, 60), 1);
        avi = new CQVExtAvi();
        avi->SetManualClock(&clock);
        bench = std::make_unique<QVMediaBench>();
        me = &bench->Add("me");
        live = new CQVClassLive;
        me->AddClass(QV_CLASS_Live, live);
        ASSERT_EQ(avi->OnInitialize(&sys, me, 32767), 1);
        me->AttachExt(QV_EXT_Avi, avi);
        const uint32_t room = me->Group("room", {"me"});
        obj = me->AddObject("show", QV_CLASS_Live, room, objectFlags);
        ASSERT_EQ(me->Request(obj, QV_LREQ_OPEN,
                              "(Source){1}(Media){2}(Delay){2000}(CacheSize){10}(MaxPart){8}"
                              "(TimerVal){0}(Param){(Path){" +
                                  file + "}}"),
                  0);
        bench->Pump();
        ASSERT_EQ(Entry().state, Live::kRunning);
    }
    // Closing leaves no instance open.
    void TearDown() override
    {
        if (me && obj) {
            EXPECT_EQ(me->Request(obj, QV_LREQ_CLOSE, ""), 0);
            bench->Pump();
            EXPECT_TRUE(me->insts.empty());
        }
        bench.reset();
        if (avi)
            avi->Release();
        if (!file.empty())
            remove(file.c_str());
    }
    const Live::Entry& Entry() const { return *live->EntryAt(me->Priv(obj)); }
    // The module's ticks: 10 ms each, a frame of each kind every 40 ms.
    void Run(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 10) {
            clock += 10;
            avi->Serve(clock.load());
            bench->Pump();
        }
    }

    class Sys : public CQVSysCommon {
    } sys;
    std::atomic<uint32_t> clock{1000};
    std::string file;
    CQVExtAvi* avi = nullptr;
    std::unique_ptr<QVMediaBench> bench;
    QVMediaNode* me = nullptr;
    CQVClassLive* live = nullptr;
    uint32_t obj = 0;
};

// The source takes the file's information (the module fills the record it
// is given).
TEST_F(LiveMediaRealFile, ASourceTakesTheFilesInformation)
{
    Open("live-media-real.avi", 0);
    if (HasFatalFailure())
        return;
    const Live::Entry& e = Entry();
    EXPECT_EQ(e.extNo, 5u);
    EXPECT_EQ(e.frmTotal, 10u);
    EXPECT_EQ(e.endMask, 0u);
    EXPECT_EQ(e.mediaParam[0], 3u); // audio and video
    EXPECT_EQ(e.mediaParam[4], 1u); // JPEG
    EXPECT_EQ(e.mediaParam[6], 40u);
    EXPECT_EQ(e.cacheSize, (2000u + 1000) / 20 + 1);
}

// A media-file source reads the file from its open on, one frame for each
// data event of the module. Before the page starts it (Play 0) the frame an
// event announces is read and dropped, so once it plays, every frame it
// sends is the one its event numbers, and the file's last frames are sent
// at its end instead of staying queued in the module.
TEST_F(LiveMediaRealFile, ASourceThatStartsLateSendsTheFileToItsLastFrame)
{
    // The source keeps what it sends in its cache.
    Open("live-media-late.avi", QV_LIVEF_SRCCACHE);
    if (HasFatalFailure())
        return;
    const Live::Entry& e = Entry();
    Run(130); // four frames of each kind read before the start
    EXPECT_EQ(e.cache.SlotAt(0).next, 0u);
    ASSERT_EQ(me->Request(obj, QV_LREQ_CTRL, "(Action){1}(Param){0}"), 0);
    bench->Pump();
    Run(400); // to the file's end and beyond
    EXPECT_EQ(e.endMask, 3u);
    // Each frame sent holds the file's frame its capture stamp numbers
    // (video: the frames read so far, audio: the samples over 441).
    const CQVLiveCache::Slot& s = e.cache.SlotAt(0);
    uint32_t lastVideo = 0, lastAudio = 0, sent = 0;
    for (uint32_t f = 1; f <= s.next; f++) {
        CQVLiveCache::Frm* item = nullptr;
        if (e.cache.Find(e.cookie, f, &item) != 1 || !item)
            continue;
        sent++;
        const uint8_t* info = item->buf + CQVLiveCache::kHead;
        const uint8_t* data = info + CQVLiveCache::kInfo;
        const uint32_t stamp =
            uint32_t(info[4]) << 24 | uint32_t(info[5]) << 16 | uint32_t(info[6]) << 8 | info[7];
        const uint32_t index = item->kind == 1 ? data[2] : data[0];
        EXPECT_EQ(stamp, index + 1u) << "frame " << f << " of kind " << item->kind;
        (item->kind == 1 ? lastVideo : lastAudio) = index + 1;
    }
    EXPECT_EQ(sent, s.next);
    EXPECT_EQ(lastVideo, 10u) << "the file's last picture was never sent";
    EXPECT_EQ(lastAudio, 10u) << "the file's last sound was never sent";
}

TEST(CQVLiveMedia, AVideoSourceTakesTheCameraRotationAndItsRate)
{
    MediaNode n;
    uint32_t rotation = 2;
    n.ext.ctlOut[QV_VIDEO_CTL_IMG_ROTATE] = Bytes(&rotation, 4);
    const uint32_t priv = n.Source(1, 1000, 10, "(Code){1}(Mode){0}(Rate){100}");
    const Live::Entry& e = n.E(priv);
    ASSERT_EQ(e.state, Live::kRunning);
    EXPECT_EQ(e.mediaParam[3], 2u);
    EXPECT_EQ(e.cacheSize, 21u); // (1000 + 1000) / 100 + 1
    ASSERT_EQ(n.ext.CtlsOf(QV_VIDEO_CTL_IMG_ROTATE).size(), 1u);
    EXPECT_EQ(Word(n.ext.CtlsOf(QV_VIDEO_CTL_IMG_ROTATE)[0].in, 0), 0xFFFFu); // the camera number
    // Rate 0 counts as 40 ms; a refused rotation as 0.
    n.ext.ctlResult[QV_VIDEO_CTL_IMG_ROTATE] = 0;
    const uint32_t other = n.Source(1, 1000, 10, "(Code){1}(Mode){0}(Rate){0}");
    EXPECT_EQ(n.E(other).mediaParam[3], 0u);
    EXPECT_EQ(n.E(other).cacheSize, 51u);
}

TEST(CQVLiveMedia, AViewerChecksTheBufferForLargeVideo)
{
    struct {
        uint32_t size[2];
        uint32_t buf;
    } cases[] = {{{1920, 1080}, 0x40000}, {{2560, 1080}, 0x40000}, {{2560, 1440}, 0x80000}};
    for (const auto& c : cases) {
        MediaNode n;
        n.ext.ctlOut[QV_VIDEO_CTL_MODE_SIZE] = Bytes(c.size, 8);
        const uint32_t priv = n.Viewer(1, {2, 5, 40, 0});
        ASSERT_EQ(n.live->MediaOpen(priv), 1);
        EXPECT_EQ(n.live->BufSize(), c.buf) << c.size[0];
        ASSERT_EQ(n.ext.CtlsOf(QV_VIDEO_CTL_MODE_SIZE).size(), 1u);
        EXPECT_EQ(Word(n.ext.CtlsOf(QV_VIDEO_CTL_MODE_SIZE)[0].in, 0), 5u);
        // The size instance was closed at once; the viewer's stays.
        EXPECT_EQ(n.ext.OpenCount(), 1u);
        EXPECT_EQ(n.ext.insts[1]->option,
                  "(Option){(Direct){0}(Flag){0}(Code){0}(Mode){0}(Rate){0}}");
        const Live::Entry& e = n.E(priv);
        EXPECT_EQ(e.state, Live::kRunning);
        EXPECT_EQ(e.endMask, 0u);
        EXPECT_EQ(e.cache.SlotAt(0).cookie, 77u);
        for (uint32_t s : e.partState)
            EXPECT_EQ(s, 255u);
    }
    // Mode 0 asks nothing.
    MediaNode n;
    const uint32_t priv = n.Viewer(1, {2, 0, 40, 0});
    ASSERT_EQ(n.live->MediaOpen(priv), 1);
    EXPECT_TRUE(n.ext.CtlsOf(QV_VIDEO_CTL_MODE_SIZE).empty());
}

// ---- source actions on a media file ----

TEST(CQVLiveMedia, PauseAndSeekAFile)
{
    const std::string file = SandboxFile("live-media-seek.avi", true);
    MediaNode n;
    n.Info({3, 500, 1, 0, 2, 1000, 2, 0, 40, 0});
    const uint32_t priv = n.Source(2, 1000, 10, "(Path){" + file + "}");
    ASSERT_EQ(n.E(priv).state, Live::kRunning);
    ASSERT_EQ(n.E(priv).frmTotal, 1000u);
    // Before the broadcast starts nothing reaches the file.
    ASSERT_EQ(n.Req(priv, QV_LREQ_CTRL, "(Action){3}(Param){500}"), 0);
    n.Run();
    EXPECT_TRUE(n.ext.CtlsOf(QV_AVI_CTL_SEEK).empty());
    ASSERT_EQ(n.Req(priv, QV_LREQ_CTRL, "(Action){1}(Param){0}"), 0);
    n.Run();
    struct {
        uint32_t param;
        double at;
    } seeks[] = {{500, 0.5}, {1500, 1.0}, {1000, 1.0}, {0, 0.0}};
    for (const auto& s : seeks) {
        ASSERT_EQ(n.Req(priv, QV_LREQ_CTRL, "(Action){3}(Param){" + std::to_string(s.param) + "}"),
                  0);
        n.Run();
        const auto ctls = n.ext.CtlsOf(QV_AVI_CTL_SEEK);
        ASSERT_FALSE(ctls.empty());
        ASSERT_EQ(ctls.back().in.size(), 8u);
        double at = -1;
        memcpy(&at, ctls.back().in.data(), 8);
        EXPECT_DOUBLE_EQ(at, s.at) << s.param;
    }
    ASSERT_EQ(n.Req(priv, QV_LREQ_CTRL, "(Action){2}(Param){1}"), 0);
    n.Run();
    ASSERT_EQ(n.ext.CtlsOf(QV_AVI_CTL_PAUSE).size(), 1u);
    EXPECT_EQ(Word(n.ext.CtlsOf(QV_AVI_CTL_PAUSE)[0].in, 0), 1u);
    remove(file.c_str());
}

// ---- recording ----

TEST(CQVLiveMedia, ARecordingAskedWhileOpeningStartsAtTheOpen)
{
    MediaNode n;
    n.ext.openFail = 1;
    const uint32_t priv = n.Source(0, 1000, 10, "(Code){1}(Mode){0}");
    ASSERT_EQ(n.E(priv).state, Live::kOpening);
    const std::string path = SandboxFile("live-rec.MP4");
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){" + SandboxFile("a.wmv") + "}"), QV_ERR_PARAM);
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){/etc/outside.avi}"), QV_ERR_PARAM);
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){" + path + "}(HasVideo){1}", 41), QV_ERR_LATER);
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){" + SandboxFile("b.avi") + "}", 42), QV_ERR_SEND);
    EXPECT_TRUE(n.ext.ctls.empty());
    // The open starts it with the waiting request's handle and flags.
    ASSERT_EQ(n.live->MediaOpen(priv), 1);
    const auto ctls = n.ext.CtlsOf(QV_AUDIO_CTL_RECORD);
    ASSERT_EQ(ctls.size(), 1u);
    ASSERT_EQ(ctls[0].in.size(), 272u);
    EXPECT_EQ(Word(ctls[0].in, 0), QV_AUDIO_REC_CAPTURE); // a source's audio
    EXPECT_EQ(Word(ctls[0].in, 1), 41u);
    EXPECT_EQ(Word(ctls[0].in, 2), 1u); // HasVideo
    EXPECT_EQ(Word(ctls[0].in, 3), 1000u);
    EXPECT_STREQ(reinterpret_cast<const char*>(ctls[0].in.data() + 16), path.c_str());
    EXPECT_TRUE(n.me.replies.empty()); // the module answers when it is done
    // The module's completion event: the recording's handle and path.
    QVExtFileCtl done{0, 41, 0, 0, {}};
    snprintf(done.path, sizeof(done.path), "%s", path.c_str());
    n.ext.ctlOut[QV_AUDIO_CTL_RECORDED] = Bytes(&done, sizeof(done));
    n.me.Post(n.E(priv).extHandle, QV_AUDIO_EV_RECORD_STOP, 0);
    n.Run();
    ASSERT_EQ(n.me.replies.size(), 1u);
    EXPECT_EQ(n.me.replies[0].error, 0);
    EXPECT_EQ(n.me.replies[0].handle, 41u);
    EXPECT_EQ(n.me.replies[0].text, "(Path){" + path + "}");
    // A stop in the running state goes to the module with an empty path.
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){}"), 0);
    ASSERT_EQ(n.ext.CtlsOf(QV_AUDIO_CTL_RECORD).size(), 2u);
    EXPECT_EQ(n.ext.CtlsOf(QV_AUDIO_CTL_RECORD)[1].in[16], 0);
    // A refusal gives the module's word, 14 when it wrote none.
    n.ext.ctlResult[QV_AUDIO_CTL_RECORD] = 0;
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){" + path + "}"), QV_ERR_REFUSED);
    const uint32_t busy = 13;
    n.ext.ctlOut[QV_AUDIO_CTL_RECORD] = Bytes(&busy, 4);
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){" + path + "}"), 13);
}

TEST(CQVLiveMedia, AWaitingRecordingIsAnsweredOnStopCloseOrRefusal)
{
    MediaNode n;
    n.ext.openFail = 1;
    const uint32_t priv = n.Source(0, 1000, 10, "(Code){1}(Mode){0}");
    const std::string path = SandboxFile("live-wait.avi");
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){}"), 0); // nothing waits
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){" + path + "}", 51), QV_ERR_LATER);
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){}", 52), 0);
    ASSERT_EQ(n.me.replies.size(), 1u);
    EXPECT_EQ(n.me.replies[0].error, QV_ERR_STATE);
    EXPECT_EQ(n.me.replies[0].handle, 51u);
    // The close answers a waiting one.
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){" + path + "}", 53), QV_ERR_LATER);
    EXPECT_EQ(n.Req(priv, QV_LREQ_CLOSE, ""), 0);
    n.Run();
    ASSERT_EQ(n.me.replies.size(), 2u);
    EXPECT_EQ(n.me.replies[1].handle, 53u);
    EXPECT_EQ(n.me.replies[1].error, QV_ERR_STATE);
    // A module refusing the backlog's start answers at once with its word.
    n.ext.openFail = 1;
    const uint32_t again = n.Source(0, 1000, 10, "(Code){1}(Mode){0}");
    EXPECT_EQ(n.Req(again, QV_LREQ_RECORD, "(Path){" + path + "}", 54), QV_ERR_LATER);
    n.ext.ctlResult[QV_AUDIO_CTL_RECORD] = 0;
    ASSERT_EQ(n.live->MediaOpen(again), 1);
    ASSERT_EQ(n.me.replies.size(), 3u);
    EXPECT_EQ(n.me.replies[2].handle, 54u);
    EXPECT_EQ(n.me.replies[2].error, QV_ERR_REFUSED);
    EXPECT_EQ(n.me.replies[2].text, "(Path){" + path + "}");
    // The entry is gone: a new request is taken.
    n.ext.ctlResult.clear();
    EXPECT_EQ(n.Req(again, QV_LREQ_RECORD, "(Path){" + path + "}", 55), QV_ERR_LATER);
}

TEST(CQVLiveMedia, AMediaFileRecordsItsMediaKinds)
{
    const std::string file = SandboxFile("live-media-rec.avi", true);
    MediaNode n;
    n.Info({1, 700, 1, 0, 1, 0, 0, 0, 0, 0});
    const uint32_t priv = n.Source(2, 1500, 10, "(Path){" + file + "}");
    ASSERT_EQ(n.E(priv).state, Live::kRunning);
    const std::string path = SandboxFile("live-file-rec.mov");
    EXPECT_EQ(n.Req(priv, QV_LREQ_RECORD, "(Path){" + path + "}", 61), QV_ERR_LATER);
    const auto ctls = n.ext.CtlsOf(QV_AVI_CTL_RECORD);
    ASSERT_EQ(ctls.size(), 1u);
    ASSERT_EQ(ctls[0].in.size(), 268u);
    EXPECT_EQ(Word(ctls[0].in, 0), 61u);
    EXPECT_EQ(Word(ctls[0].in, 1), 1u); // audio only
    EXPECT_EQ(Word(ctls[0].in, 2), 1500u);
    // The completion (128 from this module) refused: error 1, no path.
    n.ext.ctlResult[QV_AVI_CTL_RECORDED] = 0;
    n.me.Post(n.E(priv).extHandle, QV_AVI_EV_RECORD_STOP, 0);
    n.Run();
    ASSERT_EQ(n.me.replies.size(), 1u);
    EXPECT_EQ(n.me.replies[0].error, 1);
    EXPECT_EQ(n.me.replies[0].handle, 0u);
    EXPECT_EQ(n.me.replies[0].text, "(Path){}");
    remove(file.c_str());
}

// ---- snapshots ----

TEST(CQVLiveMedia, SnapshotsByModuleAndSide)
{
    const std::string file = SandboxFile("live-media-snap.avi", true);
    MediaNode n;
    n.Info({3, 500, 1, 0, 2, 1000, 2, 0, 40, 0});
    const uint32_t src = n.Source(2, 1000, 10, "(Path){" + file + "}");
    ASSERT_EQ(n.E(src).state, Live::kRunning);
    const std::string shot = SandboxFile("live-shot.JPEG");
    EXPECT_EQ(n.Req(src, QV_LREQ_CAMERA, "(Path){" + shot + "}"), QV_ERR_PARAM);
    const uint32_t view = n.Viewer(1, {2, 0, 40, 0});
    EXPECT_EQ(n.Req(view, QV_LREQ_CAMERA, "(Path){" + shot + "}"), QV_ERR_STATE); // not open
    ASSERT_EQ(n.live->MediaOpen(view), 1);
    EXPECT_EQ(n.Req(view, QV_LREQ_CAMERA, "(Path){" + SandboxFile("a.png") + "}"), QV_ERR_PARAM);
    EXPECT_EQ(n.Req(view, QV_LREQ_CAMERA, "(Path){/etc/a.jpg}"), QV_ERR_PARAM);
    EXPECT_EQ(n.Req(view, QV_LREQ_CAMERA, "(Path){" + shot + "}", 71), QV_ERR_LATER);
    auto ctls = n.ext.CtlsOf(QV_VIDEO_CTL_SNAPSHOT);
    ASSERT_EQ(ctls.size(), 1u);
    ASSERT_EQ(ctls[0].in.size(), 272u);
    EXPECT_EQ(Word(ctls[0].in, 0), QV_VIDEO_SNAP_DRAWN); // a viewer
    EXPECT_EQ(Word(ctls[0].in, 1), 71u);
    EXPECT_EQ(Word(ctls[0].in, 2), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(ctls[0].in.data() + 16), shot.c_str());
    // Completion 128 from the video module: the module's result.
    QVExtFileCtl done{QV_VIDEO_SNAP_DRAWN, 71, 0, 0, {}};
    snprintf(done.path, sizeof(done.path), "%s", shot.c_str());
    n.ext.ctlOut[QV_VIDEO_CTL_SNAPSHOT_GET] = Bytes(&done, sizeof(done));
    n.me.Post(n.E(view).extHandle, QV_VIDEO_EV_SNAPSHOT, 0);
    n.Run();
    ASSERT_EQ(n.me.replies.size(), 1u);
    EXPECT_EQ(n.me.replies[0].error, 0);
    EXPECT_EQ(n.me.replies[0].handle, 71u);
    EXPECT_EQ(n.me.replies[0].text, "(Path){" + shot + "}");
    // A refusal gives the module's word; an audio viewer has no pictures.
    n.ext.ctlResult[QV_VIDEO_CTL_SNAPSHOT] = 0;
    EXPECT_EQ(n.Req(view, QV_LREQ_CAMERA, "(Path){" + shot + "}"), QV_ERR_REFUSED);
    const uint32_t audio = n.Viewer(0, {1, 0});
    ASSERT_EQ(n.live->MediaOpen(audio), 1);
    EXPECT_EQ(n.Req(audio, QV_LREQ_CAMERA, "(Path){" + shot + "}"), QV_ERR_PARAM);
    // A media-file viewer: its snapshot code with the handle first.
    n.ext.ctlResult.clear();
    const uint32_t fileView = n.Viewer(2, {3, 1, 0, 0, 2, 0, 40, 0});
    ASSERT_EQ(n.live->MediaOpen(fileView), 1);
    EXPECT_EQ(n.Req(fileView, QV_LREQ_CAMERA, "(Path){" + shot + "}", 72), QV_ERR_LATER);
    ASSERT_EQ(n.ext.CtlsOf(QV_AVI_CTL_SNAPSHOT).size(), 1u);
    EXPECT_EQ(n.ext.CtlsOf(QV_AVI_CTL_SNAPSHOT)[0].in.size(), 268u);
    EXPECT_EQ(Word(n.ext.CtlsOf(QV_AVI_CTL_SNAPSHOT)[0].in, 0), 72u);
    remove(file.c_str());
}

TEST(CQVLiveMedia, BinaryAnswersCarryThePathInItsWidth)
{
    QVRecordingExt ext;
    QVMediaBench bench(0);
    QVMediaNode& me = bench.Add("me");
    CQVClassLive* live = new CQVClassLive;
    me.AddClass(QV_CLASS_Live, live);
    me.AttachExt(QV_EXT_Audio, &ext);
    const uint32_t room = me.Group("room", {"me"});
    const uint32_t priv = me.Priv(me.AddObject("show", QV_CLASS_Live, room, 0));
    Live::Entry& e = *live->EntryAt(priv);
    e.state = Live::kOpening;
    e.media = 0;
    e.cacheSize = 50;
    e.cookie = 5;
    QVLiveRecord rec{};
    const std::string path = SandboxFile("live-bin.avi");
    snprintf(rec.path, sizeof(rec.path), "%s", path.c_str());
    EXPECT_EQ(live->OnRequest(priv, QV_LREQ_RECORD, &rec, sizeof(rec), 81), QV_ERR_LATER);
    EXPECT_EQ(live->OnRequest(priv, QV_LREQ_RECORD, &rec, sizeof(rec) - 1, 82), QV_ERR_PARAM);
    QVLiveRecord stop{};
    EXPECT_EQ(live->OnRequest(priv, QV_LREQ_RECORD, &stop, sizeof(stop), 83), 0);
    ASSERT_EQ(me.replies.size(), 1u);
    EXPECT_EQ(me.replies[0].handle, 81u);
    ASSERT_EQ(me.replies[0].data.size(), 264u);
    EXPECT_STREQ(reinterpret_cast<const char*>(me.replies[0].data.data()), path.c_str());
    EXPECT_EQ(Word(me.replies[0].data, 64), 0u);
    EXPECT_EQ(Word(me.replies[0].data, 65), 0u);
}

} // namespace

// ---- real audio modules on virtual rooms ----

namespace {

// The source "src" captures a tone with its real audio module; the viewers
// v1 and v2 join through the relay, open their own real modules when they
// accept the init set, and play the frames on their virtual speakers after
// the delay. One numbering runs through the source's frames. The tone
// starts at a known instant of the rooms' one clock: each viewer hears it
// at the Delay (as a picture is shown), its module's play-out included.
// A source and viewers on the bench, each node with a real audio module
// on a virtual room of its own; the modules share the bench's clock, which
// moves 40 ms a step. The source's microphone hears `near`; each viewer's
// speaker is watched for the onsets of loud sound (the room frame of the
// first loud sample after a quiet second).
class LiveToneBench : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& nodeNames, uint32_t delay,
               std::function<int16_t(int64_t)> near)
    {
        names = nodeNames;
        for (size_t i = 0; i < names.size(); i++) {
            rigs.push_back(std::make_unique<QVAudioModuleRig>(false));
            ASSERT_TRUE(rigs.back()->ok);
        }
        rigs[0]->room.SetNearSource(std::move(near));
        loud.assign(names.size(), 0);
        onsets.assign(names.size(), {});
        lastLoud.assign(names.size(), -kQuietFrames);
        for (size_t i = 1; i < names.size(); i++) {
            rigs[i]->room.SetNearSilence();
            rigs[i]->room.SetSpeakerSinkAt([this, i](int64_t at, const int16_t* s, uint32_t n) {
                std::lock_guard<std::mutex> guard(heardMutex);
                for (uint32_t k = 0; k < n; k++) {
                    if (s[k] <= 2000 && s[k] >= -2000)
                        continue;
                    loud[i]++;
                    if (at + k - lastLoud[i] >= kQuietFrames)
                        onsets[i].push_back(at + k);
                    lastLoud[i] = at + k;
                }
            });
        }
        for (size_t i = 0; i < names.size(); i++) {
            QVMediaNode& node = bench.Add(names[i]);
            lives.push_back(new CQVClassLive);
            node.AddClass(QV_CLASS_Live, lives.back());
            // The module reports to the node's sink, as in the engine.
            QVAudioModuleRig& rig = *rigs[i];
            rig.module->OnClean();
            ASSERT_EQ(rig.module->OnInitialize(&rig.sys, &node, 32767), 1);
            int32_t off = 0;
            rig.module->OnCtrl(nullptr, 10, &off, 4, nullptr, nullptr);
            node.AttachExt(QV_EXT_Audio, rig.module);
            const uint32_t room = node.Group("room", names);
            objects.push_back(node.AddObject("show", QV_CLASS_Live, room, 0));
        }
        ASSERT_EQ(
            bench.nodes[0]->Request(objects[0], QV_LREQ_OPEN,
                                    "(Source){1}(Media){0}(Delay){" + std::to_string(delay) +
                                        "}(CacheSize){10}"
                                        "(MaxPart){8}(TimerVal){0}(Param){(Code){1}(Mode){0}}"),
            0);
        QVAudioModuleRig::s_now.store(bench.nowMs);
        bench.Pump();
        ASSERT_EQ(Entry(0).state, Live::kRunning);
        ASSERT_EQ(bench.nodes[0]->Request(objects[0], QV_LREQ_CTRL, "(Action){1}(Param){0}"), 0);
        for (size_t i = 1; i < names.size(); i++) {
            ASSERT_EQ(bench.nodes[i]->Request(objects[i], QV_LREQ_OPEN,
                                              "(Source){0}(Media){0}(Delay){0}(CacheSize){0}"
                                              "(MaxPart){8}(TimerVal){0}(Param){}"),
                      0);
            ASSERT_EQ(bench.nodes[i]->Request(objects[i], QV_LREQ_CTRL, "(Action){1}(Param){0}"),
                      0);
        }
        bench.Pump();
    }
    // Steps of 40 ms: the rooms and the shared clock move, and each viewer
    // whose play-out is not `stalled` gets the service event of its
    // playback instance (the module's 10 ms tick, which needs the timer
    // service, posted as the module would), so its object plays what is due.
    void Steps(int count, size_t stalled = 0)
    {
        for (int step = 0; step < count; step++) {
            for (size_t i = 0; i < rigs.size(); i++)
                ASSERT_TRUE(rigs[i]->Step(1, i == 0));
            bench.Advance(40);
            for (size_t i = 1; i < names.size(); i++)
                if (Entry(i).extHandle && i != stalled)
                    bench.nodes[i]->Post(Entry(i).extHandle, QV_EXT_EV_Service, 0);
            bench.Pump();
        }
    }
    Live::Entry& Entry(size_t i) { return *lives[i]->EntryAt(bench.nodes[i]->Priv(objects[i])); }
    void TearDown() override
    {
        for (size_t i = 0; i < objects.size(); i++)
            EXPECT_EQ(bench.nodes[i]->Request(objects[i], QV_LREQ_CLOSE, ""), 0);
        bench.Pump();
        for (size_t i = 0; i < objects.size(); i++)
            EXPECT_TRUE(bench.nodes[i]->insts.empty()) << names[i];
    }
    // The ms from a room frame to the first onset heard at or after it.
    double HeardAfter(size_t i, int64_t from)
    {
        std::lock_guard<std::mutex> guard(heardMutex);
        for (int64_t at : onsets[i])
            if (at >= from)
                return double(at - from) * 1000.0 / 11025.0;
        return -1;
    }

    static constexpr int64_t kQuietFrames = 11025;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<QVAudioModuleRig>> rigs;
    QVMediaBench bench;
    std::vector<CQVClassLive*> lives;
    std::vector<uint32_t> objects;
    std::mutex heardMutex;
    std::vector<size_t> loud;
    std::vector<std::vector<int64_t>> onsets;
    std::vector<int64_t> lastLoud;
};

int16_t Tone(int64_t t)
{
    return int16_t(8000 * std::sin(2 * M_PI * 440.0 * t / 11025.0));
}

TEST_F(LiveToneBench, ASourceFeedsTwoViewersThatPlayTheTone)
{
    constexpr int64_t kToneAt = 30 * 441; // room frames: step 30
    constexpr uint32_t kDelay = 400;
    Start({"src", "v1", "v2"}, kDelay,
          [](int64_t t) { return t < kToneAt ? int16_t(0) : Tone(t); });
    EXPECT_EQ(Entry(0).cacheSize, 36u);            // (400 + 1000) / 40 + 1
    Steps(75);                                     // three seconds of frames
    EXPECT_GT(Entry(0).cache.SlotAt(0).next, 50u); // frames numbered 1, 2, 3, ...
    for (size_t i = 1; i < names.size(); i++) {
        const Live::Entry& e = Entry(i);
        EXPECT_EQ(e.state, Live::kRunning) << names[i];
        EXPECT_EQ(e.extNo, 1u) << names[i];
        EXPECT_EQ(e.cookie, Entry(0).cookie) << names[i];
        // Every frame older than the delay was played, none skipped.
        const uint32_t last = e.cache.SlotAt(0).last;
        EXPECT_EQ(last, Entry(0).cache.SlotAt(0).next) << names[i];
        EXPECT_GE(e.cache.Stat().played + 400 / 40 + 1, last) << names[i];
        EXPECT_EQ(e.cache.Stat().skipped, 0u) << names[i];
        EXPECT_EQ(e.cache.Stat().late, 0u) << names[i];
        {
            std::lock_guard<std::mutex> guard(heardMutex);
            EXPECT_GT(loud[i], 441u * 20) << names[i] << "'s speaker did not play the tone";
        }
        // Heard at the Delay within two frames (the 40 ms steps of this
        // clock, the first loud sample within the tone's first period).
        const double heardMs = HeardAfter(i, kToneAt);
        EXPECT_GE(heardMs, 0) << names[i] << " did not hear the tone";
        EXPECT_NEAR(heardMs, double(kDelay), 80.0) << names[i] << " heard the tone late";
    }
}

// The viewer's play-out stalls for 1.2 s (no service events: its thread was
// busy elsewhere) while its frames keep coming; its queue runs dry. When it
// plays again, the frames that would now be heard late are passed, not
// written: the sound keeps its Delay. (Written all at once, the queue would
// cut itself to its bound and play 0.5 s late from then on.)
TEST_F(LiveToneBench, AViewerWhosePlayOutStalledKeepsItsDelay)
{
    constexpr int64_t kFirst = 30 * 441, kSecond = 160 * 441; // two beeps of a second
    constexpr uint32_t kDelay = 400;
    // Between the beeps the tone goes on below the loudness watched, so the
    // source sends sound all along.
    Start({"src", "v1"}, kDelay, [](int64_t t) {
        const bool on =
            (t >= kFirst && t < kFirst + 11025) || (t >= kSecond && t < kSecond + 11025);
        return on ? Tone(t) : int16_t(Tone(t) / 6);
    });
    Steps(90);
    // The viewer joins a stream under way: its queue starts up to three
    // steps of this clock after a frame's time.
    const double first = HeardAfter(1, kFirst);
    EXPECT_NEAR(first, double(kDelay), 120.0) << "the first beep";
    EXPECT_EQ(Entry(1).cache.Stat().late, 0u);
    Steps(30, 1);
    Steps(80);
    EXPECT_GT(Entry(1).cache.Stat().late, 0u) << "the frames of the stall were all written";
    const double second = HeardAfter(1, kSecond);
    EXPECT_GE(second, 0) << "the second beep was not heard";
    EXPECT_NEAR(second, first, 80.0) << "the second beep";
}

} // namespace
