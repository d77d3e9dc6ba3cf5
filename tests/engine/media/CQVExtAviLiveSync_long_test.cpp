// A Live viewer's media file in real time on a busy machine
// (QVLiveSyncRun.h): its pictures keep with its sound. A stall of the
// speaker's device 3 s in keeps its sound late from then on (the hum
// plays on, so the audio queue keeps what the stall gathered); the
// pictures follow the sound's clock (the audio module's control code 21),
// so from 5 s after the stall every marker's sound is in step with its
// picture, with busy threads on every core beside. About 14 s.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "QVLiveSyncRun.h"
#include "QVTestFFmpeg.h"

namespace {

// Sound and picture in step within this once a disturbance is 5 s past
// (each marker; within 20 ms on a quiet machine, within 80 ms at load 40
// beside a busy thread a core; a picture may be drawn late on a loaded
// machine). The fault it guards kept the stall's 400 ms for the rest of
// the file.
constexpr double kInStepMs = 150.0;

TEST(AviLiveSync, PicturesComeBackToTheirSoundAfterAStallOnABusyMachine)
{
    ASSERT_GE(kQVFFmpegDepsPinned, 0);
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    qvlivesync::Setup setup;
    setup.frames = 300; // 12 s: markers at 1, 3, ..., 11 s
    setup.busy = std::max(2u, std::thread::hardware_concurrency());
    setup.stallMs = 400;
    setup.stallAtMs = 3200;
    const qvlivesync::Result r = qvlivesync::Run(setup);
    qvOsGuiShutdown();
    ASSERT_TRUE(r.ok) << "the modules or the window did not open";
    std::printf("%u busy threads, speaker stalled %u ms at %u ms: %zu flashes, %zu beeps; sound on "
                "picture (file ms:offset ms):%s\n",
                setup.busy, setup.stallMs, r.stalledAtMs, r.flashes, r.beeps,
                qvlivesync::Text(r).c_str());
    ASSERT_NE(r.stalledAtMs, 0u);
    size_t late = 0;
    for (const qvlivesync::Marker& m : r.markers) {
        if (m.fileMs < r.stalledAtMs + 5000)
            continue;
        ++late;
        EXPECT_LE(std::fabs(m.offsetMs), kInStepMs) << "the marker at " << m.fileMs << " ms";
    }
    // The markers at 9 and 11 s (one may be missed by a window read late).
    EXPECT_GE(late, 1u) << "no marker measured 5 s after the stall:" << qvlivesync::Text(r);
}

} // namespace
