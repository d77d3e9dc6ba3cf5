// The virtual room on its real-time clock: a speaker and a microphone unit
// run at the room's pace with one wait a transfer, and an audio client
// whose open does not answer is given up after its time limit.
#include <gtest/gtest.h>

#include <chrono>

#include "CQVAudioRoom.h"
#include "CQVSysCommon.h"
#include "QVAudioRecorder.h"
#include "QVTestWait.h"

namespace {

class RoomTestSys : public CQVSysCommon {
public:
    CQVSysCommonNative& Native() { return m_native; }
};

constexpr uint32_t kRoomBuf = 882;

class RoomRealTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sys.Initialize(), 1);
        sys.Native().SetBackends(&room, nullptr);
    }
    void TearDown() override { sys.Clean(); }

    RoomTestSys sys;
    CQVAudioRoom room{CQVAudioRoom::Clock::RealTime};
    QVAudioRecorder rec;
};

// A speaker and a microphone unit side by side for 5 s: each transfer
// waits for the clock once (a speaker that waited for every free frame
// woke the device thread some 400 times a transfer).
TEST_F(RoomRealTime, FiveSecondsOfPlayingTakeFiveSeconds)
{
    uint32_t words[2] = {0xFFFF, 0};
    uint32_t out = sys.AudioOutputOpen(16, 11025, 1, kRoomBuf, &rec, 0, words, 0);
    ASSERT_NE(out, 0u);
    uint32_t word = 0xFFFF;
    uint32_t in = sys.AudioInputOpen(16, 11025, 1, kRoomBuf, &rec, 0, &word, 0);
    ASSERT_NE(in, 0u);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 125; ++i) { // 125 x 40 ms
        QVSysBuf* b = sys.BufAlloc(kRoomBuf);
        ASSERT_NE(b, nullptr);
        b->length = kRoomBuf;
        ASSERT_EQ(sys.AudioOutputAddBuf(out, b), 1);
        QVSysBuf* r = sys.BufAlloc(kRoomBuf);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(sys.AudioInputAddBuf(in, r), 1);
    }
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return rec.Count('p') == 125 && rec.Count('r') == 125; }, 10000, 5));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 4.8);
    EXPECT_LE(seconds, 6.0);
    sys.AudioOutputClose(out);
    sys.AudioInputClose(in);
    const CQVAudioRoom::Counters c = room.Count();
    EXPECT_EQ(c.framesPlayed, 125u * kRoomBuf / 2);
    EXPECT_GE(c.framesCaptured, 125u * kRoomBuf / 2);
    // 250 transfers; a wake-up that comes early (or a loaded machine's late
    // one that finds the clock moved on) may add a few.
    EXPECT_LE(c.waits, 2u * 250u);
}

TEST_F(RoomRealTime, ClientStartGivesUpAfterItsLimit)
{
    room.RefusePrimary(true);
    room.DelayFallbackOpens(3500);
    uint32_t word = 0xFFFF;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sys.AudioInputOpen(16, 11025, 1, kRoomBuf, &rec, 0, &word, 0), 0u);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 2.9); // waited for its 3 s, then for the thread's end
    EXPECT_LE(seconds, 5.0);
    EXPECT_EQ(sys.Native().AudioInUsed(), 0u);
    EXPECT_EQ(rec.Count('o'), 0);
    EXPECT_EQ(room.Count().streamsOpen, 0u);
    // The unit serves the next open.
    room.DelayFallbackOpens(0);
    uint32_t dev = sys.AudioInputOpen(16, 11025, 1, kRoomBuf, &rec, 0, &word, 0);
    EXPECT_EQ(dev >> 16, 0u);
    EXPECT_NE(dev, 0u);
    sys.AudioInputClose(dev);
}

} // namespace
