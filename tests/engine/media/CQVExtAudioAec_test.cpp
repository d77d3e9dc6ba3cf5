/*
 * Runs the echo canceller in two ways: as a whole over synthetic speech, through qvEchoRun with a
 * chosen delay, and frame by frame on a unit started by the test. In the second way a render frame
 * goes in with RenderPut, RenderTake pairs it with a captured frame, and Process then cleans the
 * captured frame in place. Start has to come before these calls, and Stop ends the hold and
 * unloads the tone. The speech is made once and shared by the tests, which only read it. The
 * remaining tests drive CQVAudioProc directly for its settings and frame size checks.
 */
#include "CQVExtAudioAec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CQVAudioProc.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "QVEchoRun.h"
#include "QVSpeech.h"
#include "QVTestFiles.h"

namespace {

class AecTest : public ::testing::Test {
protected:
    // The samples are copied into memory, so the directory can go at once. Two voices are used, so
    // that near and far speech differ.
    static void SetUpTestSuite()
    {
        std::string dir = qvTestTempDir("qvaec");
        s_far = new std::vector<int16_t>(qvSpeech11k(dir, 12, "en", 160));
        s_near = new std::vector<int16_t>(qvSpeech11k(dir, 6, "en+f3", 140));
        std::system(("rm -rf " + dir).c_str());
    }
    static void TearDownTestSuite()
    {
        delete s_far;
        delete s_near;
        s_far = s_near = nullptr;
    }
    // Stops a test before its body when the speech is missing, since an empty signal would make
    // the measurements meaningless.
    void SetUp() override
    {
        ASSERT_FALSE(s_far->empty()) << "espeak-ng gave no speech";
        ASSERT_FALSE(s_near->empty());
    }

    // One frame is 441 samples of 16 bits, 882 bytes or 40 ms at 11025 Hz. With the same value
    // throughout, one sample is enough to see whether a frame was changed. The tests free the
    // captured frames themselves, but not the render frames handed to RenderPut.
    QVSysBuf* Frame(int16_t value)
    {
        QVSysBuf* b = sys.BufAlloc(882);
        b->length = 882;
        auto* s = reinterpret_cast<int16_t*>(b->data);
        for (int i = 0; i < 441; ++i)
            s[i] = value;
        return b;
    }
    // Looks at the length in use, not at the room allocated; a buffer of length 0 counts as zero.
    static bool AllZero(const QVSysBuf* b)
    {
        for (uint32_t i = 0; i < b->length; ++i)
            if (b->data[i])
                return false;
        return true;
    }

    CQVExtAudioAec& unit() { return m_unit; }

    CQVSysCommon sys;
    // Started with a pointer to sys, so it is declared after sys and destroyed before it.
    CQVExtAudioAec m_unit;
    static std::vector<int16_t>* s_far;
    static std::vector<int16_t>* s_near;
};

std::vector<int16_t>* AecTest::s_far = nullptr;
std::vector<int16_t>* AecTest::s_near = nullptr;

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
        // The first 10 s, 110250 samples, are left out so that the canceller's adaptation does not
        // lower the result.
        double erle = qvErleDb(r.mic, r.tapped, r.mic, 10 * 11025);
        uint32_t measured = r.measured.back();
        printf("delay %u ms: ERLE %.1f dB, estimate %u ms\n", delay, erle, measured);
        EXPECT_GE(erle, 30.0) << "delay " << delay;
        EXPECT_NEAR(double(measured), double(delay), 20.0) << "delay " << delay;
    }
}

TEST_F(AecTest, NearEndSpeechAlonePassesWithinOneDb)
{
    QVEchoSetup setup;
    setup.near = s_near;
    setup.seconds = 6;
    QVEchoResult r = qvEchoRun(&sys, setup);
    ASSERT_TRUE(r.ok);
    // Measured from the second second on. The limit is on loss: -0.5 dB passes, -1.2 dB fails.
    double gain = qvGainDb(r.mic, r.tapped, 11025);
    printf("near-end change %.2f dB\n", gain);
    EXPECT_GT(gain, -1.0);
}

TEST_F(AecTest, FirstFramesAreSilentAndNothingIsProcessedBeforeTheFirstRender)
{
    ASSERT_EQ(unit().Start(&sys, 0, -1, -1, -1, -1, -1), 1);
    // Before any render frame: captured frames are zeroed (the first four)
    // but not processed.
    QVSysBuf* cap = Frame(1000);
    // With no render frame waiting the result is null, yet the call still counts the captured
    // frame as the first of the four that are zeroed.
    EXPECT_EQ(unit().RenderTake(cap), nullptr);
    EXPECT_TRUE(AllZero(cap));
    sys.BufFree(cap, 0);
    // This frame skips RenderTake, so it keeps its samples and does not count among the four.
    // Process returns 0 because no render frame has come yet.
    QVSysBuf* untouched = Frame(1000);
    EXPECT_EQ(unit().Process(untouched, nullptr, 80), 0);
    EXPECT_EQ(reinterpret_cast<int16_t*>(untouched->data)[7], 1000);
    sys.BufFree(untouched, 0);
    // The first render frame is handed to the next capture frame.
    QVSysBuf* ren = Frame(500);
    ASSERT_EQ(unit().RenderPut(ren, true), 1);
    // The frame above was number 1, so i = 0 to 2 are frames 2 to 4 and come back zeroed, while i
    // = 3 is frame 5 and keeps its samples. The check has to stand before Process, which changes
    // the frame.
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
    // Four frames of 441 samples, 1764 in all.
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
    // The cases keep pointers into these two strings, so both must live as long as the loop.
    std::string fifty(50, 'f');
    std::string holds49 = std::string(49, 'h') + "-";
    // In the first row the 50th far-end frame ends the hold. In the second the 12th quiet frame
    // ends it, and the far-end frame after that does not start it again. In the last the quiet
    // frame between far-end frames still counts: with the eleven at the end it makes twelve, so a
    // far-end frame does not reset the count.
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
            // The flag, given apart from the samples, tells the unit whether the frame holds
            // far-end audio. No captured frame is needed for the hold to move on.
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
    setup.seconds = 3;
    setup.delayMs = 200;
    // Without a fixed delay or a measurement the hint is returned as it is.
    EXPECT_EQ(unit().ChosenDelay(80), 80u);
    QVEchoResult r = qvEchoRun(&sys, setup);
    ASSERT_TRUE(r.ok);
    // The first measurement comes 50 far-end frames (2 s) in.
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
    // Zero takes the fixed delay away, and the hint counts again since this unit has measured
    // nothing.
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
    // The run records 0 for "no estimate", while the processor itself answers -1 below.
    EXPECT_EQ(r.measured.back(), 0u);

    CQVAudioProc proc;
    ASSERT_TRUE(proc.Initialize(1, 1, -1, -1, -1, -1, -1));
    EXPECT_EQ(proc.GetEchoDelay(), -1);
    EXPECT_TRUE(proc.Settings().mobile);
    EXPECT_FALSE(proc.Settings().noiseSuppression);
}

TEST_F(AecTest, SettingsMapToTheLibraryLevels)
{
    // The inputs are in the order of Initialize, followed by the values expected in Settings(). A
    // wanted -1 means that the level does not apply in that mode.
    struct Case {
        uint32_t aecMobile;
        int mobile, route, echo, noise, vad;
        bool isMobile;
        int wantRoute, wantEcho, wantNoise, wantVad;
    };
    // mobile 0 or 1 overrides aecMobile, and -1 follows it: {1, 0} is not mobile, {0, 1} is.
    // Values of -1 and those out of range, such as echo 7 or noise 9, fall back to echo 2, noise 0
    // and vad 3. Route counts in mobile mode only, with 4 as its default; echo and noise count
    // only outside it.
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
        hum[i] = int16_t((i * 37) % 61) - 30;
    setup.near = &hum;
    QVEchoResult r = qvEchoRun(&sys, setup);
    ASSERT_TRUE(r.ok);
    size_t tappedNonZero = 0;
    size_t gatedNonZero = 0;
    // Starts after eight frames, past the zeros at the start of a run, which would say nothing
    // about the gate.
    for (size_t i = 441 * 8; i < r.gated.size(); ++i)
        gatedNonZero += r.gated[i] != 0;
    for (size_t i = 441 * 8; i < r.tapped.size(); ++i)
        tappedNonZero += r.tapped[i] != 0;
    // Shows that the canceller let the signal through, so the zeros in the gated output come from
    // the voice gate.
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
    // A refused call must leave the captured frame alone, as the 7 checked below shows; a byte too
    // many is refused just like two too few.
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
    // The two files lie on either side of the least length for a tone: 100 bytes are too few, 2000
    // are enough.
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
    // The path is static, shared by the units, and read at the next Start. A short file is
    // therefore accepted here and only turned down when it is loaded.
    ASSERT_EQ(CQVExtAudioAec::SetTonePath(small.c_str()), 1);
    ASSERT_EQ(unit().Start(&sys, 0, -1, -1, -1, -1, -1), 1);
    EXPECT_FALSE(unit().ToneLoaded());
    ASSERT_EQ(CQVExtAudioAec::SetTonePath(big.c_str()), 1);
    // Started again without a Stop in between, the unit takes up the new path.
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
    EXPECT_EQ(CQVExtAudioAec::SetTonePath(""), 0);
    std::system(("rm -rf " + dir + " " + outside).c_str());
}

} // namespace
