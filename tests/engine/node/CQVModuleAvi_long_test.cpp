// The engine module's AviPlay in real time: an MP4 written by the media-file
// writer plays through the real media-file, audio and video modules into a
// headless window and a virtual room's speaker, and the page gets the start,
// progress and one end event whose FrmCur equals FrmTotal, for a file with
// video and for an AAC-only file. Under a second of playing each.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../support/media/QVTestFFmpeg.h"
#include "../media/QVImageFiles.h"
#include "CQVAudioRoom.h"
#include "CQVExtAudio.h"
#include "CQVExtAvi.h"
#include "CQVExtVideo.h"
#include "CQVMediaFile.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "QVModuleFixture.h"
#include "QVTestWait.h"
#include "qvExtNew.h"
#include "qvOsGui.h"
#include "qvTimer.h"

namespace {

// Plays two short files through a started engine module and checks what the page would see. The
// audio, video and media-file modules share one system object, and the hook the engine module
// calls for its extensions creates the media-file module. MakeVideoFile and MakeAacFile write the
// input, Run sends a command and hands back its result text, and PlayToTheEnd serves the queue
// during playing and picks the page events out of the call log. SetUp gives the system its audio
// backend before the modules start on it, and TearDown begins with the engine module.
class RealSys : public CQVSysCommon {
public:
    CQVSysCommonNative& Native() { return m_native; }
};

class NullSink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
};

// 15 frames at 25 a second, every frame one JPEG (an MP4 carries no PCM).
void MakeVideoFile(const std::string& path)
{
    CQVMediaFile f;
    ASSERT_EQ(f.Open(path.c_str(), 1, 2), 1);
    // 15 frames at 25 a second play for 0.6 seconds, and these two numbers come back in the events
    // as FrmTotal and FrmRate.
    ASSERT_EQ(f.VideoSet(1, 25, 80, 60), 1);
    const qvimgtest::Bytes frame = qvimgtest::SolidJpeg(0x808080);
    ASSERT_FALSE(frame.empty());
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(f.VideoWrite(frame.data(), uint32_t(frame.size()), i % 5 == 0), 1);
    }
    f.Clean(1);
}

// Ten silent AAC frames (1024 samples each), no video.
void MakeAacFile(const std::string& path)
{
    CQVMediaFile f;
    ASSERT_EQ(f.Open(path.c_str(), 1, 1), 1);
    // Ten frames of 1024 samples at 11025 a second last about 0.93 seconds.
    ASSERT_EQ(f.AudioSet(CQVMediaFile::kAac, 11025, 1), 1);
    const uint8_t silent[13] = {0xFF, 0xF1, 0x68, 0x40, 0x01, 0xBF, 0xFC,
                                0x00, 0xC8, 0xC0, 0x80, 0x23, 0x80};
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(f.AudioWrite(silent, sizeof(silent)), 1);
    f.Clean(1);
}

class QVModuleAviPlay : public QVModuleTest {
protected:
    RealSys sys;
    CQVAudioRoom room;
    NullSink sink;
    CQVExtAudio* audio = nullptr;
    CQVExtVideo* video = nullptr;
    QVOsWnd wnd = 0;
    uint32_t hWnd = 0;
    std::string dir;

    void SetUp() override
    {
        QVModuleTest::SetUp();
        ASSERT_GE(kQVFFmpegDepsPinned, 0);
        char buf[1024];
        ASSERT_EQ(qvSandboxGetSub("moduleavi", buf, sizeof(buf), 1), 1);
        dir = buf;
        ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
        ASSERT_EQ(qvTimerInit(128), 1);
        ASSERT_EQ(sys.Initialize(), 1);
        sys.Native().SetBackends(&room, nullptr);
        audio = new CQVExtAudio();
        ASSERT_EQ(audio->OnInitialize(&sys, &sink, 32767), 1);
        video = new CQVExtVideo();
        ASSERT_EQ(video->OnInitialize(&sys, &sink, 1), 1);
        QVOsWndCreate c;
        c.style = QV_WS_VISIBLE;
        c.width = 80;
        c.height = 60;
        wnd = qvOsGuiCreate(c);
        ASSERT_NE(wnd, 0u);
        hWnd = sys.WndAdd(wnd, 0);
        // The module's media-file module, linked and started here (the
        // node that would do it is a stand-in).
        module.newExt = [this](uint32_t n) -> IQVExt* {
            // Other extension numbers still get the module that the normal factory makes.
            if (n != QV_EXT_Avi)
                return qvExtNew(n);
            auto* avi = new CQVExtAvi();
            // Both links are made before OnInitialize. The audio and video modules stay owned by
            // the fixture, which releases them in TearDown.
            avi->Link(audio, QV_EXT_Audio);
            avi->Link(video, QV_EXT_Video);
            return avi->OnInitialize(&sys, &sink, 32767) ? avi : nullptr;
        };
        module.recordEvents = true;
        StartClient();
    }

    void TearDown() override
    {
        // The engine module goes first because the media-file module it got from the hook is
        // linked to the audio and video modules released next. The null checks are needed since
        // TearDown also runs after an ASSERT has ended SetUp early.
        module.Clean();
        if (video)
            video->Release();
        if (audio)
            audio->Release();
        if (wnd)
            qvOsGuiDestroy(wnd);
        sys.Clean();
        qvTimerClean();
        qvOsGuiShutdown();
    }

    std::string Run(const char* command, const std::string& data)
    {
        // The preset text shows up in the comparisons if a command leaves its result untouched.
        CQVStrBuf result("stale");
        EXPECT_EQ(module.UtilCmd(command, data.c_str(), result), 1) << command;
        return result.Str();
    }

    // Serves the page events until the end event came; the events.
    std::vector<std::string> PlayToTheEnd()
    {
        std::vector<std::string> events;
        // The outcome of the wait is not looked at here. If the time runs out, the events so far
        // are returned, and the test fails on its count of end events.
        qvTestWaitUntil(
            [&] {
                // The log is emptied before every round, so an event already collected is not
                // collected twice.
                calls.Clear();
                module.ServeAll();
                for (const std::string& line : calls.Lines())
                    if (line.rfind("Host.EventExtRequest(,33,", 0) == 0)
                        events.push_back(line);
                return !events.empty() && events.back().find("(Event){3}") != std::string::npos;
            },
            5000, 10);
        return events;
    }
};

// The number after "(Key){" in an event.
uint32_t Field(const std::string& event, const char* key)
{
    // The brackets are part of the search, and the number starts strlen(key) + 3 characters
    // further on: "(Event){" is 8 characters for a key of 5. A missing key gives 0xFFFFFFFF, which
    // no expected value equals.
    const size_t at = event.find(std::string("(") + key + "){");
    return at == std::string::npos ? 0xFFFFFFFFu
                                   : uint32_t(std::stoul(event.substr(at + strlen(key) + 3)));
}

TEST_F(QVModuleAviPlay, VideoAndAacFilesReportStartProgressAndOneEnd)
{
    struct Case {
        const char* name;
        // Sound without video is counted in units of 441 samples, 25 to a second at 11025 samples:
        // 10 * 1024 / 441 is 23, rounded down.
        bool aac;
        uint32_t total, rate;
    } cases[] = {{"clip.MP4", false, 15, 25}, {"sound.mp4", true, 10 * 1024 / 441, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        if (c.aac)
            MakeAacFile(path);
        else
            MakeVideoFile(path);
        // An ASSERT inside the two writers returns from the writer alone, so its failure has to be
        // asked for here.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(Run("AviPlay",
                      "(File){" + path + "}(Wnd){(Handle){" + std::to_string(hWnd) +
                          "}(SizeX){80}(SizeY){60}}"),
                  "1");
        // The file is already playing, and a second AviPlay of it is refused.
        EXPECT_EQ(Run("AviPlay", "(File){" + path + "}"), "0");
        const std::string info = Run("AviGetInfo", "(File){" + path + "}");
        // AviGetInfo reports the ten AAC frames as they are in the file, while the events below
        // count the same sound as 23 units.
        if (c.aac)
            EXPECT_EQ(info,
                      "(VideoFrmTotal){0}(VideoCode){0}(VideoMode){0}(VideoRate){0}"
                      "(VideoImgRotate){0}(AudioFrmTotal){10}(AudioCode){2}(AudioMode){0}"
                      "(AudioChannel){1}");
        else
            EXPECT_EQ(info.rfind("(VideoFrmTotal){15}(VideoCode){1}", 0), 0u) << info;
        const std::vector<std::string> events = PlayToTheEnd();
        // Three is the least a whole playback gives: start, one progress and the end.
        ASSERT_GE(events.size(), 3u);
        const std::string head = "Host.EventExtRequest(,33,(File){" + path + "}(Event){";
        EXPECT_EQ(events.front().rfind(head + "1}(FrmCur){0}", 0), 0u) << events.front();
        size_t ends = 0, progress = 0;
        for (const std::string& e : events) {
            EXPECT_EQ(Field(e, "FrmTotal"), c.total) << e;
            EXPECT_EQ(Field(e, "FrmRate"), c.rate) << e;
            EXPECT_LE(Field(e, "FrmCur"), c.total) << e;
            ends += Field(e, "Event") == 3;
            progress += Field(e, "Event") == 2;
        }
        EXPECT_EQ(ends, 1u);
        EXPECT_GT(progress, 0u);
        EXPECT_EQ(Field(events.back(), "FrmCur"), c.total);
        // Reaching the end does not close the playback: pause and seek are still accepted, and
        // AviStop finds it open.
        EXPECT_EQ(Run("AviPause", "(File){" + path + "}(Flag){1}"), "1");
        EXPECT_EQ(Run("AviSeek", "(File){" + path + "}(Position){0}"), "1");
        EXPECT_EQ(Run("AviStop", "(File){" + path + "}"), "1");
    }
}

} // namespace
