// The mouth-to-ear finder of the call figures on made material: a second
// of noise shaped like a voice band, heard after a known delay, with and
// without a slip of the play-out (frames a queue dropped to catch up);
// material too short to tell the delays apart is refused, by the library
// and by the program qvcallcheck.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qvCallCheck.h"

namespace {

constexpr uint32_t kRate = 11025;

// Low-passed noise (so that the decimated search sees it), 20 s by default.
std::vector<int16_t> Material(double seconds = 20)
{
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0, 4000);
    std::vector<int16_t> out(size_t(seconds * kRate));
    double y = 0;
    for (int16_t& v : out) {
        y = 0.7 * y + 0.3 * noise(gen);
        v = int16_t(std::max(-30000.0, std::min(30000.0, y * 2)));
    }
    return out;
}

// The first 18 s of the material after `delayS` of silence; from
// `slipAtS` on (speaker time) the play-out runs `slipS` ahead.
std::vector<int16_t> Speaker(const std::vector<int16_t>& mic, double delayS, double slipAtS,
                             double slipS)
{
    const size_t delay = size_t(delayS * kRate), slipAt = size_t(slipAtS * kRate);
    std::vector<int16_t> out(delay + 18 * kRate, 0);
    for (size_t i = delay; i < out.size(); ++i)
        out[i] = mic[(i - delay + (i >= slipAt ? size_t(slipS * kRate) : 0)) % mic.size()];
    return out;
}

TEST(CallCheck, FindsTheDelayOfTheSecondsHeardAfterASlip)
{
    const std::vector<int16_t> mic = Material();
    struct Case {
        double slipAt, slip, delay;
    } const cases[] = {
        {100, 0, 1.5},     // no slip
        {15.5, 0.2, 1.3},  // 200 ms dropped half a second into the measured stretch
        {17.2, 0.12, 1.5}, // 120 ms dropped in its last second
    };
    for (const Case& c : cases) {
        const QVCallDelay d =
            qvCallFindDelay(mic, 1000000, Speaker(mic, 1.5, c.slipAt, c.slip), 1000000, kRate);
        EXPECT_GT(d.r, 0.95) << "slip at " << c.slipAt;
        EXPECT_NEAR(d.delay, c.delay, 0.001) << "slip at " << c.slipAt;
    }
    // Two rooms started apart: the speaker's start counts.
    const QVCallDelay later = qvCallFindDelay(mic, 0, Speaker(mic, 1.5, 100, 0), 250000, kRate);
    EXPECT_NEAR(later.delay, 1.75, 0.001);
    const QVCallDelay silent =
        qvCallFindDelay(mic, 0, std::vector<int16_t>(10 * kRate, 0), 0, kRate);
    EXPECT_EQ(silent.r, 0);
    EXPECT_FALSE(silent.refused.empty());
}

// Material shorter than 16 s (it loops at the microphone) is measured
// when the delays searched cannot alias (more than 3.5 s, 4 s asked);
// shorter material is refused with its reason, never answered with 0.
TEST(CallCheck, ShortMaterialIsMeasuredOrRefused)
{
    for (double seconds : {4.0, 6.0, 12.0}) {
        const std::vector<int16_t> mic = Material(seconds);
        const QVCallDelay d = qvCallFindDelay(mic, 0, Speaker(mic, 0.4, 100, 0), 0, kRate);
        EXPECT_TRUE(d.refused.empty()) << seconds << " s: " << d.refused;
        EXPECT_GT(d.r, 0.95) << seconds << " s";
        EXPECT_NEAR(d.delay, 0.4, 0.001) << seconds << " s";
    }
    const std::vector<int16_t> mic = Material(3.5);
    const QVCallDelay d = qvCallFindDelay(mic, 0, Speaker(mic, 0.4, 100, 0), 0, kRate);
    EXPECT_NE(d.refused.find("3.5 s"), std::string::npos) << d.refused;
    EXPECT_EQ(d.r, 0);
}

void WriteWav(const std::string& path, const std::vector<int16_t>& s)
{
    auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out += char(v >> (8 * i));
        return out;
    };
    const uint32_t data = uint32_t(s.size() * 2);
    std::ofstream f(path, std::ios::binary);
    f << "RIFF" << le(36 + data, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(1, 2)
      << le(kRate, 4) << le(kRate * 2, 4) << le(2, 2) << le(16, 2) << "data" << le(data, 4);
    f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(data));
}

// The program's exit status and its output (both streams).
int RunCheck(const std::string& args, std::string* out)
{
    FILE* p = popen((std::string(QV_CALLCHECK_BIN) + " " + args + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[256];
    while (fgets(buf, sizeof(buf), p))
        *out += buf;
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CallCheck, ProgramFailsWhenItCannotMeasure)
{
    const std::string dir = testing::TempDir();
    const std::vector<int16_t> shortMic = Material(3), mic = Material(6);
    WriteWav(dir + "/short.wav", shortMic);
    WriteWav(dir + "/mic.wav", mic);
    WriteWav(dir + "/spk.wav", Speaker(mic, 0.4, 100, 0));
    WriteWav(dir + "/spk3.wav", Speaker(shortMic, 0.4, 100, 0));
    std::string out;
    EXPECT_EQ(RunCheck("delay " + dir + "/short.wav 0 " + dir + "/spk3.wav 0", &out), 1) << out;
    EXPECT_NE(out.find("cannot be measured"), std::string::npos) << out;
    EXPECT_EQ(out.find("delay_ms="), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(RunCheck("delay " + dir + "/missing.wav 0 " + dir + "/spk.wav 0", &out), 1) << out;
    out.clear();
    EXPECT_EQ(RunCheck("delay " + dir + "/mic.wav 0 " + dir + "/spk.wav 0", &out), 0) << out;
    EXPECT_EQ(out, "delay_ms=400 r=1.00\n");
}

} // namespace
