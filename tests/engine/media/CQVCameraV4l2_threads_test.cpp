// The V4L2 camera backend against the fake device behind its seam, through
// the native side's pipeline: negotiation, streaming, conversion, the
// attempts and the refusals.
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <string>
#include <vector>

#include "CAVVideoJpeg.h"
#include "CQVCameraV4l2.h"
#include "CQVLog.h"
#include "CQVSysCommon.h"
#include "QVFakeV4l2.h"
#include "QVTestFiles.h"
#include "QVTestWait.h"
#include "QVVideoRecorder.h"

namespace {

// Makes the inherited native side reachable, which the tests need to plug in the backend and to
// read how many video inputs are in use.
class V4l2TestSys : public CQVSysCommon {
public:
    CQVSysCommonNative& Native() { return m_native; }
};

class CameraV4l2Test : public ::testing::Test {
protected:
    // The backend is set after Initialize, so the opens in the tests go to the fake device. The
    // log is opened before both and writes into dir, where Log() reads it back.
    void SetUp() override
    {
        dir = qvTestTempDir("qvv4l2");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(qvLogOpen(0xF, dir.c_str(), "v4l2", 0, 0), 1);
        ASSERT_EQ(sys.Initialize(), 1);
        sys.Native().SetBackends(nullptr, &backend);
    }
    // Clean comes first, while the backend still exists: it is declared after sys and is therefore
    // destroyed before it. The log is closed before its directory is removed.
    void TearDown() override
    {
        sys.Clean();
        CQVLog::Instance().Close();
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    // The camera index is the first of the ten record words, the rest are zero. The 40 is the
    // frame interval in milliseconds that the tests count against. A return of 0 means that the
    // open failed.
    uint32_t Open(uint32_t width, uint32_t height, uint32_t index = 0)
    {
        uint32_t record[10] = {index};
        return sys.VideoInputOpen(3, width, height, 40, &rec, 1, record, 0, 0);
    }
    std::string Log() { return qvTestReadLogs(dir); }

    std::string dir;
    V4l2TestSys sys;
    QVFakeV4l2 fake;
    // Built on a reference to fake, so fake has to stay declared above it.
    CQVCameraV4l2 backend{fake};
    QVVideoRecorder rec;
};

TEST_F(CameraV4l2Test, YuyvFramesAreGatedAndUpright)
{
    fake.Add({{V4L2_PIX_FMT_YUYV}, {{640, 480}}, 33});
    uint32_t dev = Open(640, 480);
    ASSERT_NE(dev, 0u);
    rec.Keep(true);
    fake.Allow(30);
    ASSERT_TRUE(qvTestWaitUntil([&] { return fake.Delivered() == 30; }));
    // The last frame is through the pipeline once the close has joined.
    sys.VideoInputClose(dev);
    // Frames 33 ms apart against 40 ms: every fifth is dropped.
    EXPECT_EQ(rec.Count(), 25);
    std::vector<uint8_t> frame = rec.Last();
    // I420 takes 640 * 480 = 307200 luma bytes and half as many again for chroma, 460800 in total.
    ASSERT_EQ(frame.size(), 460800u);
    EXPECT_EQ(frame[0], 235);         // the white rows are on top
    EXPECT_EQ(frame[479 * 640], 100); // grey at the bottom
    EXPECT_EQ(rec.Format(), 10u);
    EXPECT_NE(Log().find("SysCommon::VideoInputOpen, Use v4l2."), std::string::npos);
    EXPECT_EQ(fake.OpenCount(), 0u);
    EXPECT_FALSE(fake.AnyStreaming());
}

TEST_F(CameraV4l2Test, MjpegOnlyOpensOnTheSecondAttempt)
{
    // A JPEG with a white band over black.
    std::vector<uint8_t> rgb(size_t(320) * 240 * 3, 0);
    // Sixteen rows cover whole 8-row JPEG blocks, so the edge of the band does not fall inside a
    // block and blur it.
    std::fill(rgb.begin(), rgb.begin() + 320 * 3 * 16, 255);
    std::vector<uint8_t> jpeg(200000);
    uint32_t size = uint32_t(jpeg.size());
    // size goes in as the room in the buffer and comes back as the length of the JPEG, to which
    // the buffer is then cut.
    ASSERT_EQ(CAVVideoJpeg().Encode(rgb.data(), uint32_t(rgb.size()), 320, 240, jpeg.data(), &size),
              1);
    jpeg.resize(size);
    fake.SetJpeg(jpeg);
    // At 50 ms the frames are further apart than the 40 ms interval, so both are passed on.
    fake.Add({{V4L2_PIX_FMT_MJPEG}, {{320, 240}}, 50});
    uint32_t dev = Open(320, 240);
    ASSERT_NE(dev, 0u);
    rec.Keep(true);
    fake.Allow(2);
    ASSERT_TRUE(qvTestWaitUntil([&] { return fake.Delivered() == 2; }));
    sys.VideoInputClose(dev);
    EXPECT_EQ(rec.Count(), 2);
    std::vector<uint8_t> frame = rec.Last();
    ASSERT_EQ(frame.size(), 115200u);
    // JPEG is lossy, so white and black are checked against bounds and not exact values.
    EXPECT_GE(frame[0], 230);
    EXPECT_LE(frame[239 * 320], 30);
    std::string log = Log();
    EXPECT_NE(log.find("SysV4l2::Open, format refused, Width=320, Height=240"), std::string::npos);
    EXPECT_NE(log.find("SysCommon::VideoInputOpen, Use v4l2 mjpeg."), std::string::npos);
}

TEST_F(CameraV4l2Test, RefusesWhatItCannotGive)
{
    fake.Add({{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}, {{1280, 720}}, 33});
    EXPECT_EQ(Open(640, 480), 0u);
    EXPECT_EQ(Open(1280, 720, 1), 0u); // no second camera
    std::string log = Log();
    // The refused size in the log is the 1280x720 the camera offers, not the 640x480 that was
    // asked for.
    EXPECT_NE(log.find("SysV4l2::Open, format refused, Width=1280, Height=720"), std::string::npos);
    EXPECT_NE(log.find("SysV4l2::Open, no camera 1"), std::string::npos);
    EXPECT_NE(log.find("SysCommon::VideoInputOpen, failed."), std::string::npos);
    // A failed open must leave neither a used input nor an open device behind.
    EXPECT_EQ(sys.Native().VideoInUsed(), 0u);
    EXPECT_EQ(fake.OpenCount(), 0u);
    // Index 300 is camera 0.
    uint32_t dev = Open(1280, 720, 300);
    EXPECT_NE(dev, 0u);
    sys.VideoInputClose(dev);
}

} // namespace
