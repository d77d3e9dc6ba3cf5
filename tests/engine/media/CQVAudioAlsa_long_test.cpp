// Audio units on ALSA against a private PulseAudio with a null sink whose
// monitor is the microphone: a tone played comes back in both modes at
// real-time pace, and without any sound server both modes fail in time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CQVAudioAlsa.h"
#include "CQVSysCommon.h"
#include "QVAudioRecorder.h"
#include "QVDebugCapture.h"
#include "QVPulseServer.h"
#include "QVTestWait.h"

namespace {

// Hands the tests the m_native member, through which they set the back end and read modes and
// units in use.
class AlsaTestSys : public CQVSysCommon {
public:
    CQVSysCommonNative& Native() { return m_native; }
};

// 882 bytes are 441 samples of 16-bit mono, which is 40 ms at 11025 Hz.
constexpr uint32_t kAlsaBuf = 882;
constexpr double kPi = 3.14159265358979323846;

// The largest share of a 1 kHz tone in the power of any 40 ms window, and
// that window's RMS.
void ToneShare(const std::vector<int16_t>& s, double* share, double* rms)
{
    *share = 0;
    *rms = 0;
    // 40 ms hold exactly 40 cycles of 1 kHz, so a pure tone matches the reference waves without
    // leaking into other frequencies. A remainder shorter than a window is ignored.
    const size_t n = 441;
    for (size_t at = 0; at + n <= s.size(); at += n) {
        double re = 0, im = 0, energy = 0;
        for (size_t i = 0; i < n; ++i) {
            double v = s[at + i];
            re += v * std::cos(2 * kPi * 1000 * double(i) / 11025);
            im += v * std::sin(2 * kPi * 1000 * double(i) / 11025);
            energy += v * v;
        }
        // A silent window has no energy to divide by.
        if (energy <= 0)
            continue;
        // Scaled so that a pure tone gives 1. For amplitude A the squared sum is (A * n / 2)^2 and
        // the energy is A^2 * n / 2, which cancel out with the factor 2 / n.
        double tone = 2 * (re * re + im * im) / double(n) / energy;
        double r = std::sqrt(energy / double(n));
        // The loudest window decides both results, so quiet stretches around the tone do not
        // count.
        if (r > *rms) {
            *rms = r;
            *share = tone;
        }
    }
}

class AlsaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sys.Initialize(), 1);
        sys.Native().SetBackends(&alsa, nullptr);
    }
    // Runs while all members still exist. sys is declared first and so destroyed last, after the
    // back end, recorder and server, which is why Clean cannot wait for its destructor.
    void TearDown() override { sys.Clean(); }

    // Plays 50 buffers of a 1 kHz tone while 60 records wait on the input.
    void PlayAndRecord(uint32_t index, int mode)
    {
        // Has to exist before the opens, as the switch message looked for below is logged during
        // them.
        QVDebugCapture capture;
        uint32_t inWord = index;
        uint32_t outWords[2] = {index, 0};
        uint32_t in = sys.AudioInputOpen(16, 11025, 1, kAlsaBuf, &rec, 1, &inWord, 0);
        uint32_t out = sys.AudioOutputOpen(16, 11025, 1, kAlsaBuf, &rec, 2, outWords, 0);
        ASSERT_NE(in, 0u);
        ASSERT_NE(out, 0u);
        ASSERT_EQ(sys.Native().AudioMode(in, true), mode);
        ASSERT_EQ(sys.Native().AudioMode(out, false), mode);
        if (mode == 2) {
            EXPECT_TRUE(capture.Has("Can not open wave device, switch to audio client: uInID=" +
                                    std::to_string(index) + ", uRes=19"));
        }
        rec.KeepSamples(true);
        // 60 records hold 2.4 s and the tone lasts 2 s, which leaves 0.4 s for the delay on its
        // way back.
        for (int i = 0; i < 60; ++i)
            ASSERT_EQ(sys.AudioInputAddBuf(in, sys.BufAlloc(kAlsaBuf)), 1);
        auto start = std::chrono::steady_clock::now();
        int added = 0;
        uint32_t phase = 0;
        QVSysBuf* next = nullptr;
        // The 10 s limit keeps a stalled output from hanging the test.
        while (added < 50 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            // A refused buffer stays in next and is offered again unchanged, so no part of the
            // tone is lost. Once AudioOutputAddBuf returns 1, the buffer is no longer the test's
            // to touch.
            if (!next) {
                next = sys.BufAlloc(kAlsaBuf);
                ASSERT_NE(next, nullptr);
                auto* s = reinterpret_cast<int16_t*>(next->data);
                // phase runs on from buffer to buffer, so the sine has no jumps at the joins.
                for (uint32_t i = 0; i < kAlsaBuf / 2; ++i, ++phase)
                    s[i] = int16_t(10000 * std::sin(2 * kPi * 1000 * phase / 11025));
                next->length = kAlsaBuf;
            }
            if (sys.AudioOutputAddBuf(out, next) == 1) {
                next = nullptr;
                ++added;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ASSERT_EQ(added, 50);
        ASSERT_TRUE(qvTestWaitUntil([&] { return rec.Count('p') >= 50; }, 10000, 5));
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // 50 buffers of 40 ms take 2 s. A device that swallowed them without keeping pace would
        // finish far sooner.
        EXPECT_GE(seconds, 1.5);
        EXPECT_LE(seconds, 6.0);
        sys.AudioOutputClose(out);
        sys.AudioInputClose(in);
        if (next)
            sys.BufFree(next, 1);
        double share, rms;
        ToneShare(rec.Samples(), &share, &rms);
        // The tone is played with an RMS of about 7070, so this passes even after a clear loss of
        // level but fails on silence.
        EXPECT_GT(rms, 1000.0);
        EXPECT_GT(share, 0.8);
        EXPECT_EQ(sys.Native().AudioInUsed(), 0u);
        EXPECT_EQ(sys.Native().AudioOutUsed(), 0u);
    }

    AlsaTestSys sys;
    CQVAudioAlsa alsa;
    QVAudioRecorder rec;
    QVPulseServer pulse;
};

TEST_F(AlsaTest, ToneComesBackInPrimaryMode)
{
    // Start returns an empty text on success, so a failure prints its reason.
    ASSERT_EQ(pulse.Start(), "");
    PlayAndRecord(0xFFFF, 1);
}

TEST_F(AlsaTest, IndexBeyondTheHintsRunsTheClient)
{
    ASSERT_EQ(pulse.Start(), "");
    // Index 200 makes the wave open fail with result 19, after which the unit must run as an audio
    // client, mode 2.
    PlayAndRecord(200, 2);
}

TEST_F(AlsaTest, WithoutSoundServerBothModesFail)
{
    ASSERT_EQ(pulse.NoServer(), "");
    QVDebugCapture capture;
    auto start = std::chrono::steady_clock::now();
    uint32_t word = 0xFFFF;
    uint32_t words[2] = {0xFFFF, 0};
    EXPECT_EQ(sys.AudioInputOpen(16, 11025, 1, kAlsaBuf, &rec, 1, &word, 0), 0u);
    EXPECT_EQ(sys.AudioOutputOpen(16, 11025, 1, kAlsaBuf, &rec, 2, words, 0), 0u);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 8.0); // each open gives up within its 3 s
    EXPECT_TRUE(capture.Has("CQVSysAudioCltIn::ClientOpen: snd_pcm_open, err="));
    // The output client tries roles 0, 1 and 2 in turn, and each failed try must leave its own
    // message.
    for (int role = 0; role < 3; ++role)
        EXPECT_TRUE(capture.Has("CQVSysAudioCltOut::ClientOpen: snd_pcm_open, Try eRole=" +
                                std::to_string(role)));
    EXPECT_TRUE(capture.Has("CQVSysCommonNative::AudioOutputOpen, Audio client open failed"));
    EXPECT_EQ(sys.Native().AudioInUsed(), 0u);
    EXPECT_EQ(sys.Native().AudioOutUsed(), 0u);
    // No open event may reach the recorder for a device that never opened.
    EXPECT_EQ(rec.Count('o'), 0);
}

} // namespace
