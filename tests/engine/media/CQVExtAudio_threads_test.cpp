// The audio module under concurrency: capture and playback instances
// opened and closed 200 times while the room's clock runs on another
// thread, so device callbacks, the worker and the caller meet.
#include "CQVExtAudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "QVAudioModuleRig.h"
#include "QVTestFFmpeg.h"
#include "QVTimerEnv.h"

namespace {

const auto* const kTimers = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

TEST(ExtAudioThreads, OpenAndCloseWhileFramesFlow)
{
    QVAudioModuleRig rig(true);
    ASSERT_TRUE(rig.ok);
    rig.room.SetNearTone(440, 6000);
    rig.room.SetEcho(120, 0.5f);
    void* keepMic = rig.Open("(Option){(Direct){1}(Code){1}}", 0x10001);
    void* keepSpk = rig.Open("(Option){(Direct){2}(Code){0}}", 0x20001);
    ASSERT_TRUE(keepMic && keepSpk);

    std::atomic<bool> run{true};
    std::thread clock([&] {
        // Until the cycles and the last reads are done; bounded at 20,000
        // frames (800 s of room time, a frame a millisecond).
        for (int i = 0; i < 20000 && run.load(); ++i) {
            rig.room.Advance(441);
            QVAudioModuleRig::s_now.fetch_add(40);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::vector<int16_t> pcm(441, 3000);
    uint8_t buffer[1024];
    uint32_t reads = 0;
    for (uint32_t cycle = 0; cycle < 200; ++cycle) {
        void* mic = rig.Open(cycle % 2 ? "(Option){(Direct){1}(Code){0}(MicNo){1}}"
                                       : "(Option){(Direct){1}(Code){1}}",
                             0x30001);
        void* spk = rig.Open("(Option){(Direct){2}(Code){0}}", 0x40001);
        ASSERT_TRUE(mic && spk) << cycle;
        for (uint32_t s = 1; s <= 6; ++s) {
            QVExtAudioFrame rec{2, 0, 0, 1, 0, 882, reinterpret_cast<uint8_t*>(pcm.data())};
            uint32_t size = sizeof rec;
            ASSERT_EQ(rig.module->OnWrite(spk, 0, &rec, &size, cycle * 6 + s), 3);
            QVExtAudioFrame keep{2, 0, 0, 1, 0, 882, reinterpret_cast<uint8_t*>(pcm.data())};
            ASSERT_EQ(rig.module->OnWrite(keepSpk, 0, &keep, &size, cycle * 6 + s), 3);
        }
        uint32_t seq = rig.MicSeq();
        QVExtAudioFrame out{0, 0, 0, 0, 0, 882, buffer};
        uint32_t size = sizeof out;
        reads += rig.module->OnRead(keepMic, 0, &out, &size, seq) == 2;
        rig.module->OnClose(spk, 0);
        rig.module->OnClose(mic, 0);
    }
    // The kept microphone still gives its frames after the churn: a read
    // taken while the worker is between a frame's number and its cache
    // fails, so a slow machine may miss all 200 above; try for up to 5 s.
    for (int tries = 0; tries < 500 && reads == 0; ++tries) {
        QVExtAudioFrame out{0, 0, 0, 0, 0, 882, buffer};
        uint32_t size = sizeof out;
        reads += rig.module->OnRead(keepMic, 0, &out, &size, rig.MicSeq()) == 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run = false;
    clock.join();
    rig.module->OnClose(keepSpk, 0);
    rig.module->OnClose(keepMic, 0);
    EXPECT_GT(reads, 0u);
}

} // namespace
