// Recordings of the virtual camera and microphone into every container and
// codec the engine offers, as a call records them: the audio and video
// modules' recording control codes (kind 16 and 32, each half saying the
// file has both kinds), the devices', the modules' and the media-file
// module's own threads in real time, every combination at once for a few
// seconds, while other threads keep the machine busy. The video halves
// are asked first and the audio halves a moment later, after frames of the
// first have come due: each file must still begin with a key frame. Each
// file the modules accept is read by the ffmpeg program without an error
// line and its audio lasts as long as its video, within a frame; each
// combination a container cannot hold is refused with 7 and leaves no
// file, and the half that waited for it ends with an error. A video half
// whose audio half never comes ends with an error too, and each half's
// finished recording still names its request and path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CQVAudioRoom.h"
#include "CQVCameraPattern.h"
#include "CQVSandbox.h"
#include "IQVExtProc.h"
#include "QVAviModules.h"
#include "QVTestFFmpeg.h"
#include "QVTestFiles.h"
#include "QVTestWait.h"
#include "qvOsTime.h"

// libx265 3.5 leaves blocks of its frame filters allocated when an encoder
// closes: only allocations made inside libx265 are let through.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}

namespace {

class NoEvents final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
};

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A recording request of control code 0 (audio) or 2 (video): kind, the
// request's value, whether the file has the other kind too, the delay,
// the path.
std::vector<uint8_t> Request(uint32_t kind, uint32_t value, uint32_t both, uint32_t delay,
                             const std::string& path)
{
    std::vector<uint8_t> r(272, 0);
    const uint32_t words[4] = {kind, value, both, delay};
    std::memcpy(r.data(), words, sizeof(words));
    std::snprintf(reinterpret_cast<char*>(r.data()) + 16, 256, "%s", path.c_str());
    return r;
}

// The finished recording as a module reports it (audio control code 1,
// video control code 4): its request's value, its result, its path.
struct Finished {
    bool ok = false;
    uint32_t value = 0, result = 0;
    std::string path;
};
Finished FinishedOf(IQVExt* module, void* instance, uint32_t code)
{
    Finished f;
    uint8_t out[272] = {};
    uint32_t size = sizeof(out);
    f.ok = module->OnCtrl(instance, code, nullptr, 0, out, &size) == 1;
    std::memcpy(&f.value, out + 4, 4);
    std::memcpy(&f.result, out + 8, 4);
    out[271] = 0;
    f.path = reinterpret_cast<const char*>(out + 16);
    return f;
}

// Seconds of a stream of a file: audio as its decoded samples at 11025 Hz,
// video as the stream's duration (held frames count: AVI keeps them as
// empty packets, MP4 and MOV in the frame before).
double AudioSeconds(const std::string& path)
{
    int status = 0;
    const std::string bytes = qvTestShell("ffmpeg -nostdin -v error -i '" + path +
                                              "' -map 0:a:0 -f s16le -ac 1 -ar 11025 - | wc -c",
                                          &status);
    return std::strtod(bytes.c_str(), nullptr) / 2 / 11025;
}
double VideoSeconds(const std::string& path)
{
    int status = 0;
    const std::string text = qvTestShell("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=duration -of csv=p=0 '" +
                                             path + "'",
                                         &status);
    return std::strtod(text.c_str(), nullptr);
}

const char* const kContainer[3] = {"avi", "mp4", "mov"};
const char* const kVideoName[5] = {"", "mjpeg", "vp8", "h264", "hevc"};
const char* const kAudioName[3] = {"pcm", "alaw", "aac"};

struct Rec {
    uint32_t container = 0, video = 0, audio = 0;
    std::string path;
    void* mic = nullptr;
    void* cam = nullptr;
    uint32_t audioStart = 99, videoStart = 99;
    Finished audioEnd, videoEnd;
    // What the container takes: PCM only in AVI, A-law not in MP4, VP8
    // not in MP4 and MOV.
    bool AudioFits() const
    {
        return container == 0 || (audio != 0 && !(container == 1 && audio == 1));
    }
    bool VideoFits() const { return container == 0 || video != 2; }
    std::string Name() const
    {
        return std::string(kVideoName[video]) + "+" + kAudioName[audio] + " in " +
            kContainer[container];
    }
};

TEST(AviRecordings, EveryContainerAndCodecDecodesAndAgrees)
{
    ASSERT_GE(kQVFFmpegDepsPinned, 0);
    char dirBuf[1024];
    ASSERT_EQ(qvSandboxGetSub("recordings", dirBuf, sizeof(dirBuf), 1), 1);
    const std::string dir = dirBuf;
    CQVAudioRoom room;
    CQVCameraPattern camera(CQVCameraPattern::Clock::RealTime, 40);
    // A 1 kHz tone, so that every audio codec has sound to code.
    const double step = 2 * 3.14159265358979323846 * 1000 / room.Rate();
    room.SetNearSource(
        [step](int64_t t) { return int16_t(std::lround(6000 * std::sin(step * double(t)))); });
    QVAviModules mods;
    NoEvents events;
    ASSERT_TRUE(mods.Start(&room, &camera, &events));
    CQVExtAudio* audio = mods.audio;
    CQVExtVideo* video = mods.video;
    CQVExtAvi* avi = mods.avi;

    std::vector<Rec> recs;
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t v = 1; v <= 4; ++v)
            for (uint32_t a = 0; a < 3; ++a) {
                Rec r;
                r.container = c;
                r.video = v;
                r.audio = a;
                r.path = dir + "/" + kVideoName[v] + "-" + kAudioName[a] + "." + kContainer[c];
                std::remove(r.path.c_str());
                recs.push_back(r);
            }
    // A video half whose audio half is never asked for.
    Rec alone;
    alone.video = 2;
    alone.path = dir + "/alone.avi";
    std::remove(alone.path.c_str());
    uint32_t handle = 0x100;
    for (Rec& r : recs) {
        const std::string mic = "(Option){(Direct){1}(Code){" + std::to_string(r.audio) + "}}";
        const std::string cam =
            "(Option){(Direct){1}(Code){" + std::to_string(r.video) + "}(Mode){1}(Rate){40}}";
        ASSERT_EQ(audio->OnOpen(&r.mic, "", mic.c_str(), 0, ++handle, nullptr), 1);
        ASSERT_EQ(video->OnOpen(&r.cam, "", cam.c_str(), 0, ++handle, nullptr), 1);
    }
    ASSERT_EQ(video->OnOpen(&alone.cam, "", "(Option){(Direct){1}(Code){2}(Mode){1}(Rate){40}}", 0,
                            ++handle, nullptr),
              1);
    ASSERT_TRUE(mods.AwaitDevices(camera, room));
    // The coders have started (libx264 and libx265 hold a few frames back).
    const uint64_t seen = camera.Count().frames;
    ASSERT_TRUE(qvTestWaitUntil([&] { return camera.Count().frames >= seen + 10; }, 5000, 5));

    // Two busy threads beside the modules' own, as other programs load a
    // machine (they run until the recordings end).
    std::atomic<bool> busy{true};
    std::vector<std::thread> spinners;
    for (int k = 0; k < 2; ++k)
        spinners.emplace_back([&busy] {
            volatile uint64_t n = 0;
            while (busy.load(std::memory_order_relaxed))
                n = n + 1;
        });

    // Both halves of each recording, video first (its file waits for the
    // audio stream), the video held 200 ms as a call's recording holds it;
    // the audio halves come once video frames are past that delay.
    uint32_t four = 4;
    for (uint32_t n = 0; n < recs.size(); ++n) {
        std::vector<uint8_t> req = Request(32, n + 1, 1, 200, recs[n].path);
        video->OnCtrl(recs[n].cam, 2, req.data(), 272, &recs[n].videoStart, &four);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (uint32_t n = 0; n < recs.size(); ++n) {
        std::vector<uint8_t> req = Request(16, n + 1, 1, 0, recs[n].path);
        audio->OnCtrl(recs[n].mic, 0, req.data(), 272, &recs[n].audioStart, &four);
    }
    std::vector<uint8_t> req = Request(32, 999, 1, 200, alone.path);
    video->OnCtrl(alone.cam, 2, req.data(), 272, &alone.videoStart, &four);
    // VP8 alone into MP4: the header is refused at once, and no file is left.
    const std::string refused = dir + "/refused.mp4";
    std::remove(refused.c_str());
    uint32_t refusedStart = 99;
    req = Request(32, 998, 0, 0, refused);
    void* spare = nullptr;
    ASSERT_EQ(video->OnOpen(&spare, "", "(Option){(Direct){1}(Code){2}(Mode){1}(Rate){40}}", 0,
                            ++handle, nullptr),
              1);
    EXPECT_EQ(video->OnCtrl(spare, 2, req.data(), 272, &refusedStart, &four), 0);
    video->OnClose(spare, 0);
    EXPECT_EQ(refusedStart, 7u);
    EXPECT_FALSE(Exists(refused)) << "a refused recording left its file";
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    req = Request(0, 0, 0, 0, "");
    for (Rec& r : recs) {
        if (r.videoStart == 0)
            video->OnCtrl(r.cam, 2, req.data(), 272, nullptr, nullptr);
        if (r.audioStart == 0)
            audio->OnCtrl(r.mic, 0, req.data(), 272, nullptr, nullptr);
        r.videoEnd = FinishedOf(video, r.cam, 4);
        r.audioEnd = FinishedOf(audio, r.mic, 1);
    }
    video->OnCtrl(alone.cam, 2, req.data(), 272, nullptr, nullptr);
    alone.videoEnd = FinishedOf(video, alone.cam, 4);
    busy = false;
    for (std::thread& t : spinners)
        t.join();
    EXPECT_TRUE(qvTestWaitUntil([&] { return avi->AtomCount() == 0; }, 5000, 5));
    for (Rec& r : recs) {
        audio->OnClose(r.mic, 0);
        video->OnClose(r.cam, 0);
    }
    video->OnClose(alone.cam, 0);
    mods.Stop();

    uint32_t number = 0;
    for (const Rec& r : recs) {
        ++number;
        SCOPED_TRACE(r.Name());
        // Each finished half names its request and path.
        EXPECT_TRUE(r.videoEnd.ok && r.videoEnd.value == number && r.videoEnd.path == r.path)
            << r.videoEnd.value << " " << r.videoEnd.path;
        if (!r.AudioFits() || !r.VideoFits()) {
            // The half that cannot be stored is refused (audio's stream
            // completes the header, which fails for VP8), and the video
            // half, which wrote nothing, ends with an error; no file.
            EXPECT_EQ(r.videoStart, 0u);
            EXPECT_EQ(r.audioStart, 7u);
            EXPECT_NE(r.videoEnd.result, 0u);
            EXPECT_FALSE(Exists(r.path)) << "a refused recording left its file";
            continue;
        }
        EXPECT_EQ(r.videoStart, 0u);
        EXPECT_EQ(r.audioStart, 0u);
        EXPECT_TRUE(r.audioEnd.ok && r.audioEnd.value == number && r.audioEnd.path == r.path)
            << r.audioEnd.value << " " << r.audioEnd.path;
        EXPECT_EQ(r.videoEnd.result, 0u);
        EXPECT_EQ(r.audioEnd.result, 0u);
        int status = 0;
        const std::string errors =
            qvTestShell("ffmpeg -nostdin -v error -i '" + r.path + "' -f null -", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "") << "the ffmpeg program's complaints";
        const double a = AudioSeconds(r.path), v = VideoSeconds(r.path);
        // Within a frame: the video's 40 ms, or an AAC frame's 92.9 ms
        // (audio is written in whole frames).
        const double frame = r.audio == 2 ? 1024.0 / 11025 : 0.040;
        std::printf("%-18s video %.3f s, audio %.3f s, %+.0f ms\n", r.Name().c_str(), v, a,
                    (a - v) * 1000);
        EXPECT_GT(v, 2.0);
        EXPECT_LE(std::fabs(a - v), frame + 1e-3) << "video " << v << " s, audio " << a << " s";
    }
    // The video half whose audio never came wrote nothing: an error, no file.
    EXPECT_EQ(alone.videoStart, 0u);
    EXPECT_TRUE(alone.videoEnd.ok && alone.videoEnd.value == 999);
    EXPECT_NE(alone.videoEnd.result, 0u);
    EXPECT_FALSE(Exists(alone.path));
}

} // namespace
