// Camera opens and closes while the virtual camera's threads deliver: no
// frame carries a closed device's number.
#include <gtest/gtest.h>

#include <thread>

#include "CQVCameraPattern.h"
#include "CQVSysCommon.h"
#include "QVTestWait.h"
#include "QVVideoRecorder.h"

namespace {

class CameraThreadsTestSys : public CQVSysCommon {
public:
    CQVSysCommonNative& Native() { return m_native; }
};

TEST(SysCameraThreads, OpenCloseCyclesWhileDelivering)
{
    CameraThreadsTestSys sys;
    ASSERT_EQ(sys.Initialize(), 1);
    CQVCameraPattern camera(CQVCameraPattern::Clock::RealTime, 1);
    sys.Native().SetBackends(nullptr, &camera);
    QVVideoRecorder rec;
    uint32_t record[10] = {};
    uint32_t steady = sys.VideoInputOpen(3, 32, 24, 0, &rec, 0, record, 0, 0);
    ASSERT_NE(steady, 0u);
    for (int cycle = 0; cycle < 1000; ++cycle) {
        uint32_t dev = sys.VideoInputOpen(3, 32, 24, 0, &rec, 0, record, 0, 0);
        ASSERT_NE(dev, 0u);
        // Ten of the 1000 cycles wait 3 ms, so that a camera with a 1 ms period can deliver to the
        // short-lived device; the others close it at once, perhaps before its first frame.
        if (cycle % 100 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        sys.VideoInputClose(dev);
        // Marked only after the close has returned: a frame that arrives during the close is
        // allowed, a later one with this number counts in AfterClose.
        rec.Closed(dev);
    }
    // Without delivered frames the zero below would prove nothing.
    EXPECT_TRUE(qvTestWaitUntil([&] { return rec.Count() > 10; }));
    sys.VideoInputClose(steady);
    EXPECT_EQ(rec.AfterClose(), 0);
    EXPECT_EQ(sys.Native().VideoInUsed(), 0u);
    EXPECT_EQ(camera.Count().open, 0u);
    sys.Clean();
}

} // namespace
