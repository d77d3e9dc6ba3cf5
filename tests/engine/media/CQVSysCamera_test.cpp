// Cameras of the native device side on the virtual camera, driven by hand:
// the rate gate, the frame pipeline, short frames, unit limits and the
// camera record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CQVCameraPattern.h"
#include "CQVLog.h"
#include "CQVSysCommon.h"
#include "QVDebugCapture.h"
#include "QVTestFiles.h"
#include "QVVideoRecorder.h"
#include "qvFrameRateGate.h"

namespace {

class CameraTestSys : public CQVSysCommon {
public:
    CQVSysCommonNative& Native() { return m_native; }
};

TEST(FrameRateGate, ThinsToTheInterval)
{
    struct Case {
        uint32_t gapMs;
        int passed; // of 40 frames offered against 40 ms
    };
    // 10 ms: three of four dropped; 20 ms: every second kept (the first and
    // then every other one); 30 ms: every fourth dropped; 50 ms: none.
    for (Case c : {Case{10, 10}, Case{20, 21}, Case{30, 31}, Case{50, 40}, Case{40, 40}}) {
        QVFrameRateGate gate{40, 0, 0};
        int passed = 0;
        // The gate answers 0 for a frame that may pass, so the negation counts the passed ones.
        for (uint32_t i = 0; i < 40; ++i)
            passed += !qvFrameRateGate(&gate, 5000 + i * c.gapMs);
        EXPECT_EQ(passed, c.passed) << c.gapMs;
    }
    // Interval 0 passes everything; a wrapped tick starts again.
    QVFrameRateGate open{0, 0, 0};
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(qvFrameRateGate(&open, i), 0);
    QVFrameRateGate wrap{40, 0, 0};
    qvFrameRateGate(&wrap, 0xFFFFFFF0u);
    qvFrameRateGate(&wrap, 0xFFFFFFFAu);
    EXPECT_EQ(qvFrameRateGate(&wrap, 4), 0);
    // A count of 1 with start at 4 means that the small tick opened a new run; the two ticks
    // before the wrap no longer count.
    EXPECT_EQ(wrap.count, 1u);
    EXPECT_EQ(wrap.start, 4u);
}

class SysCameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sys.Initialize(), 1);
        sys.Native().SetBackends(nullptr, &camera);
    }
    // Clean runs while camera and rec still exist. Members are destroyed in reverse order of
    // declaration, so both would be gone before sys, which was given a pointer to the camera.
    void TearDown() override { sys.Clean(); }

    // Opens on the native side (last argument 0) with 3 bytes a pixel and rec as the receiver. The
    // record is read as well as written: its first word chooses the camera.
    uint32_t Open(uint32_t width, uint32_t height, uint32_t interval, uint32_t* record)
    {
        return sys.VideoInputOpen(3, width, height, interval, &rec, 5, record, 0, 0);
    }

    CameraTestSys sys;
    CQVCameraPattern camera{CQVCameraPattern::Clock::Manual, 10};
    QVVideoRecorder rec;
};

TEST_F(SysCameraTest, GateThroughThePipeline)
{
    struct Case {
        uint32_t period;
        int passed;
    };
    for (Case c : {Case{10, 10}, Case{30, 31}, Case{50, 40}}) {
        rec.Reset();
        camera.SetPeriod(c.period);
        uint32_t record[10] = {};
        uint32_t dev = Open(64, 48, 40, record);
        ASSERT_NE(dev, 0u);
        // The manual clock makes frames only on request, so the count can be checked at once,
        // without waiting. A new device is opened for each case and starts with a fresh gate, so
        // 40 frames 30 ms apart pass 31, as with the bare gate.
        camera.Deliver(40);
        EXPECT_EQ(rec.Count(), c.passed) << c.period;
        sys.VideoInputClose(dev);
    }
}

TEST_F(SysCameraTest, DeliversUprightI420)
{
    uint32_t record[10] = {300, 0, 7, 0, 0, 0, 0, 0, 9, 0};
    uint32_t dev = Open(640, 480, 40, record);
    ASSERT_NE(dev, 0u);
    EXPECT_EQ(record[0], 0u); // index 300 means camera 0
    EXPECT_EQ(record[2], 0u);
    EXPECT_EQ(record[8], 0u);
    rec.Keep(true);
    camera.Deliver(1);
    ASSERT_EQ(rec.Count(), 1);
    std::vector<uint8_t> frame = rec.Last();
    // I420 has a full luma plane and two quarter planes: 640 * 480 = 307200, plus 2 * 76800, makes
    // 460800.
    ASSERT_EQ(frame.size(), 460800u);
    EXPECT_EQ(rec.Format(), 10u);
    EXPECT_EQ(rec.Flag(), 1u);
    EXPECT_EQ(rec.Device(), dev);
    // The pattern's white band is on top; the bottom row holds the bars.
    EXPECT_GE(frame[0], 230);
    EXPECT_GE(frame[639], 230);
    // Index 479 * 640 + 639 = 307199 is the last luma byte, the bottom right pixel. A picture left
    // bottom-up would show the white band here.
    EXPECT_LE(frame[479 * 640 + 639], 40); // the black bar at the right
    sys.VideoInputClose(dev);
    camera.Deliver(1);
    EXPECT_EQ(rec.Count(), 1);
}

TEST_F(SysCameraTest, ShortFramesAreDroppedWithBothLines)
{
    std::string dir = qvTestTempDir("qvcamera");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(qvLogOpen(0xF, dir.c_str(), "cam", 0, 0), 1);
    QVDebugCapture capture;
    camera.SetShortFrames(true);
    uint32_t record[10] = {};
    uint32_t dev = Open(640, 480, 40, record);
    ASSERT_NE(dev, 0u);
    // A full frame is 640 * 480 * 3 = 921600 bytes; the camera now hands over one byte less.
    camera.Deliver(1);
    EXPECT_EQ(rec.Count(), 0);
    EXPECT_TRUE(capture.Has("CQVSysCommonNative::DShowCapProc: Invalid frame, uDataSize=921599, "
                            "uImgDataSize=921600"));
    sys.VideoInputClose(dev);
    std::string log = qvTestReadLogs(dir);
    // The log wording differs from the debug line: the class name has no CQV prefix and is
    // followed by one colon instead of two.
    EXPECT_NE(log.find("SysCommonNative:DShowCapProc: Invalid frame, uDataSize=921599, "
                       "uImgDataSize=921600"),
              std::string::npos);
    EXPECT_NE(log.find("SysCommon::VideoInputOpen, Use virtual camera."), std::string::npos);
    CQVLog::Instance().Close();
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST_F(SysCameraTest, RefusalsAndLimits)
{
    uint32_t record[10] = {};
    EXPECT_EQ(sys.VideoInputOpen(2, 64, 48, 40, &rec, 0, record, 0, 0), 0u); // 2 bytes a pixel
    record[0] = 1;
    EXPECT_EQ(Open(64, 48, 40, record), 0u); // no second camera
    record[0] = 0;
    camera.SetMaxSize(320, 240);
    EXPECT_EQ(Open(640, 480, 40, record), 0u);
    std::vector<uint32_t> devs;
    for (int i = 0; i < 32; ++i) {
        devs.push_back(Open(64, 48, 40, record));
        ASSERT_NE(devs.back(), 0u);
    }
    EXPECT_EQ(Open(64, 48, 40, record), 0u); // the 33rd
    EXPECT_EQ(sys.Native().VideoInUsed(), 32u);
    sys.VideoInputClose(devs[5]);
    uint32_t again = Open(64, 48, 40, record);
    // The upper half of a device number is its unit, so closing devs[5] frees unit 5 for the next
    // open. The rest of the number must differ, or the stale number would reach the new device.
    EXPECT_EQ(again >> 16, 5u);
    EXPECT_NE(again, devs[5]);
    devs[5] = again;
    for (uint32_t d : devs)
        sys.VideoInputClose(d);
    EXPECT_EQ(sys.Native().VideoInUsed(), 0u);
    EXPECT_EQ(camera.Count().open, 0u);
}

} // namespace
