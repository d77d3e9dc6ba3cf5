// qvhost's device options: parsing, the WAV material in and out, and the
// backends they choose.
#include "CQVHostDevices.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "CQVAudioRoom.h"
#include "QVTestFiles.h"
#include "qvMediaBackends.h"

namespace {

int ParseAll(CQVHostDevices& d, std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    int i = 0;
    int r = d.Parse(int(argv.size()), argv.data(), &i);
    return r > 0 && i != int(argv.size()) - 1 ? -2 : r;
}

void WriteWav(const std::string& path, uint16_t channels, uint32_t rate, uint16_t bits,
              const std::vector<int16_t>& frames)
{
    std::vector<uint8_t> data;
    for (int16_t s : frames)
        for (uint16_t c = 0; c < channels; ++c) {
            data.push_back(uint8_t(s));
            data.push_back(uint8_t(uint16_t(s) >> 8));
        }
    auto le = [](std::ofstream& f, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            f.put(char(v >> (8 * i)));
    };
    std::ofstream f(path, std::ios::binary);
    f << "RIFF";
    le(f, uint32_t(36 + data.size()), 4);
    f << "WAVEfmt ";
    le(f, 16, 4);
    le(f, 1, 2);
    le(f, channels, 2);
    le(f, rate, 4);
    le(f, rate * channels * bits / 8, 4);
    le(f, channels * bits / 8, 2);
    le(f, bits, 2);
    f << "data";
    le(f, uint32_t(data.size()), 4);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

TEST(HostDevices, ParsesItsOptions)
{
    CQVHostDevices d;
    struct Case {
        std::vector<std::string> args;
        int result;
    };
    for (const Case& c : std::vector<Case>{
             {{"--audio", "virtual"}, 1},
             {{"--audio", "pulse"}, -1},
             {{"--camera", "none"}, 1},
             {{"--mic-tone", "1000"}, 1},
             {{"--mic-tone", "1000:30000"}, 1},
             {{"--mic-tone", "1000:40000"}, -1},
             {{"--mic-tone", "x"}, -1},
             {{"--echo-delay", "300"}, 1},
             {{"--echo-delay", "-3"}, -1},
             {{"--echo-gain", "0.5"}, 1},
             {{"--echo-gain", "half"}, -1},
             {{"--camera-pattern", "still"}, 1},
             {{"--camera-pattern", "stripes"}, -1},
             {{"--camera-period", "0"}, -1},
             {{"--mic-wav"}, -1},
             {{"--node", "x"}, 0},
         })
        EXPECT_EQ(ParseAll(d, c.args), c.result) << c.args[0];
}

TEST(HostDevices, WavMaterialInAndOut)
{
    std::string dir = qvTestTempDir("qvhostdev");
    ASSERT_FALSE(dir.empty());
    // In: the first channel, taken to 11025 Hz.
    std::vector<int16_t> frames(2000);
    for (size_t i = 0; i < frames.size(); ++i)
        frames[i] = int16_t(i * 7);
    WriteWav(dir + "/in.wav", 2, 22050, 16, frames);
    std::vector<int16_t> got;
    std::string error;
    ASSERT_TRUE(CQVHostDevices::LoadWav(dir + "/in.wav", &got, &error)) << error;
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got[10], frames[20]);
    WriteWav(dir + "/bad.wav", 1, 11025, 8, frames);
    EXPECT_FALSE(CQVHostDevices::LoadWav(dir + "/bad.wav", &got, &error));
    EXPECT_EQ(error, "not 16-bit PCM");
    EXPECT_FALSE(CQVHostDevices::LoadWav(dir + "/none.wav", &got, &error));

    // Out: what the speakers play lands in the file.
    {
        CQVHostDevices d;
        std::string out = dir + "/out.wav";
        ASSERT_EQ(ParseAll(d, {"--speaker-wav", out}), 1);
        ASSERT_EQ(ParseAll(d, {"--mic-wav", dir + "/in.wav"}), 1);
        ASSERT_EQ(ParseAll(d, {"--camera-period", "20"}), 1);
        ASSERT_EQ(d.Apply(), "");
        ASSERT_NE(d.Room(), nullptr);
        ASSERT_NE(d.Camera(), nullptr);
        EXPECT_EQ(qvMediaAudioBackend(), d.Room());
        EXPECT_EQ(qvMediaCameraBackend(), d.Camera());
        QVAudioError e;
        IQVAudioPcm* pcm =
            d.Room()->OpenFallback(QVAudioDir::Playback, 0, QVAudioFormat{}, 2000, &e);
        ASSERT_NE(pcm, nullptr);
        std::vector<int16_t> played = {1, -2, 300, -400, 5};
        EXPECT_EQ(pcm->WriteAvail(reinterpret_cast<uint8_t*>(played.data()), 5), 5);
        delete pcm;
        d.Finish();
        ASSERT_TRUE(CQVHostDevices::LoadWav(out, &got, &error)) << error;
        // Keyed to the room's clock: silence until the frame the late
        // write played at, then the block.
        ASSERT_GE(got.size(), played.size());
        const size_t at = got.size() - played.size();
        EXPECT_EQ(std::vector<int16_t>(got.begin() + std::ptrdiff_t(at), got.end()), played);
        EXPECT_EQ(std::count(got.begin(), got.begin() + std::ptrdiff_t(at), int16_t(0)),
                  std::ptrdiff_t(at));
    }
    qvMediaUseDefaultBackends();
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

int64_t WallUs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The room's frame 0 on the wall clock comes from the room's own clock:
// a room whose clock has run 2 s began 2 s ago, however recently it was
// made (the wall clock read once the room was made lagged its frame 0 by
// the making, hundreds of milliseconds on a loaded machine). And the
// frame 0 a host's room gives keeps the room's frames on the wall clock.
TEST(HostDevices, RoomFrameZeroIsTakenFromTheRoomsClock)
{
    CQVAudioRoom manual(CQVAudioRoom::Clock::Manual);
    manual.Advance(2 * manual.Rate());
    const int64_t now = WallUs();
    EXPECT_NEAR(double(CQVHostDevices::RoomFrameZeroUs(manual)), double(now - 2000000), 20000.0);

    CQVHostDevices d;
    ASSERT_EQ(ParseAll(d, {"--audio", "virtual"}), 1);
    ASSERT_EQ(d.Apply(), "");
    ASSERT_NE(d.Room(), nullptr);
    const int64_t frame = d.Room()->Now();
    const int64_t wall = WallUs();
    EXPECT_NEAR(double(d.RoomStartUs() + frame * 1000000 / d.Room()->Rate()), double(wall),
                20000.0);
    d.Finish();
    qvMediaUseDefaultBackends();
}

} // namespace
