// Audio units of the native device side on the virtual room: unit tables
// and device numbers, both modes and the switch between them, the buffer
// rules of each mode, the echo path's delay, and open and close cycles
// while the device threads deliver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "CQVAudioRoom.h"
#include "CQVSysAudioUnit.h"
#include "CQVSysCommon.h"
#include "QVAudioRecorder.h"
#include "QVDebugCapture.h"
#include "QVTestWait.h"

namespace {

// Tests the audio input and output units of a CQVSysCommon against a virtual room, so no real
// sound hardware takes part. A fixture opens units, lends them buffers and collects open, record,
// play and close events in a recorder. In most tests sound time moves by hand: a test lends
// buffers, advances the room, waits for the device threads to report, then checks. Refusing the
// room's primary path forces the second mode, whose buffer rules differ. Waiting before each check
// matters, because events can arrive on other threads.
class AudioTestSys : public CQVSysCommon {
public:
    CQVSysCommonNative& Native() { return m_native; }
};

constexpr uint32_t kAudioBuf = 882; // 40 ms of 16-bit mono at 11025 Hz

class SysAudioTest : public ::testing::Test {
protected:
    // The room replaces the audio backend after Initialize and before a test opens its first unit.
    void SetUp() override
    {
        ASSERT_EQ(sys.Initialize(), 1);
        sys.Native().SetBackends(&room, nullptr);
    }
    // Members are destroyed in reverse order, so rec and room go before sys. Cleaning here shuts
    // the system down while both still exist.
    void TearDown() override { sys.Clean(); }

    // The index word goes in as the wanted device and is overwritten by the open; used hands the
    // written value back. The 7 is the caller's parameter, which comes back in the open event.
    uint32_t OpenIn(uint32_t index = 0xFFFF, uint32_t* used = nullptr)
    {
        uint32_t word = index;
        uint32_t dev = sys.AudioInputOpen(16, 11025, 1, kAudioBuf, &rec, 7, &word, 0);
        if (used)
            *used = word;
        return dev;
    }
    // Output opening takes two words, because it writes a second result behind the index.
    uint32_t OpenOut(uint32_t index = 0xFFFF)
    {
        uint32_t words[2] = {index, 0};
        return sys.AudioOutputOpen(16, 11025, 1, kAudioBuf, &rec, 9, words, 0);
    }
    // Returns null when the pool gives nothing. Leave length at 0 for a record buffer; a buffer to
    // be played needs its byte count, since length 0 is refused. The zeroed data plays as silence.
    QVSysBuf* Buf(uint32_t size, uint32_t length = 0)
    {
        QVSysBuf* b = sys.BufAlloc(size);
        if (b) {
            b->length = length;
            std::memset(b->data, 0, size);
        }
        return b;
    }

    AudioTestSys sys;
    CQVAudioRoom room{CQVAudioRoom::Clock::Manual};
    QVAudioRecorder rec;
};

TEST_F(SysAudioTest, UnitTablesAndDeviceNumbers)
{
    uint32_t dev[4];
    for (uint32_t i = 0; i < 4; ++i) {
        dev[i] = OpenIn();
        ASSERT_NE(dev[i], 0u);
        // The upper half of a device number is the unit's index, so the third open gives 2 after
        // the shift.
        EXPECT_EQ(dev[i] >> 16, i);
        EXPECT_EQ(dev[i] & 0x80000000u, 0u);
    }
    EXPECT_EQ(OpenIn(), 0u); // the fifth
    uint32_t word = 0;
    // A 16-bit mono frame takes 2 bytes, so neither 0 nor 1 byte holds one.
    for (uint32_t bytes : {0u, 1u}) // less than one frame
        EXPECT_EQ(sys.AudioOutputOpen(16, 11025, 1, bytes, &rec, 0, &word, 0), 0u);
    EXPECT_EQ(sys.AudioOutputOpen(12, 11025, 1, kAudioBuf, &rec, 0, &word, 0), 0u);
    EXPECT_EQ(sys.AudioOutputOpen(16, 11025, 0, kAudioBuf, &rec, 0, &word, 0), 0u);
    EXPECT_EQ(sys.AudioOutputOpen(16, 11025, 1, kAudioBuf, nullptr, 0, &word, 0), 0u);
    // None of the refused opens may leave a unit marked as used.
    EXPECT_EQ(sys.Native().AudioOutUsed(), 0u);
    sys.AudioInputClose(dev[1]);
    // Unit 1 is the only free one, so it is taken again, but under a new number. That difference
    // is what lets a call with the old number be told apart from one for the new owner.
    uint32_t again = OpenIn();
    EXPECT_EQ(again >> 16, 1u);
    EXPECT_NE(again, dev[1]);

    QVSysBuf* b = Buf(kAudioBuf);
    EXPECT_EQ(sys.AudioInputAddBuf(dev[1], b), 0);                       // closed number
    EXPECT_EQ(sys.Native().AudioInputAddBuf(again | 0x80000000u, b), 0); // bit 31
    EXPECT_EQ(sys.Native().AudioInputAddBuf((9u << 16) | 1u, b), 0);     // no such unit
    // Closing the stale number must not close the unit's new owner, so four units stay in use.
    sys.AudioInputClose(dev[1]);                                         // harmless
    EXPECT_EQ(sys.Native().AudioInUsed(), 4u);
    for (uint32_t d : {dev[0], again, dev[2], dev[3]})
        sys.AudioInputClose(d);
    EXPECT_EQ(sys.Native().AudioInUsed(), 0u);
    EXPECT_EQ(room.Count().streamsOpen, 0u);
    // Every attempt to lend b was refused, so the test still owns it and has to free it.
    sys.BufFree(b, 1);
}

TEST_F(SysAudioTest, IndexWordsComeBack)
{
    struct Case {
        uint32_t in, out;
    };
    for (Case c : {Case{0xFFFF, 0}, Case{0x12345, 0}, Case{2, 2}, Case{0, 0}}) {
        // 99 is none of the expected results, so a call that failed to write the word would show.
        uint32_t used = 99;
        uint32_t dev = OpenIn(c.in, &used);
        ASSERT_NE(dev, 0u);
        EXPECT_EQ(used, c.out) << c.in;
        sys.AudioInputClose(dev);
    }
    uint32_t words[2] = {0xFFFFF, 0};
    uint32_t dev = sys.AudioOutputOpen(16, 11025, 1, kAudioBuf, &rec, 9, words, 0);
    ASSERT_NE(dev, 0u);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 1u); // out-silent
    sys.AudioOutputClose(dev);
}

TEST_F(SysAudioTest, RefusedPrimarySwitchesToTheClient)
{
    QVDebugCapture capture;
    // The refusal has to be set before the open, because the mode is chosen there.
    room.RefusePrimary(true);
    uint32_t dev = OpenIn();
    ASSERT_NE(dev, 0u);
    EXPECT_EQ(sys.Native().AudioMode(dev, true), 2);
    // The word 0xFFFF shows up in the log as 4294967295, which is all 32 bits set.
    EXPECT_TRUE(capture.Has("CQVSysCommonNative::AudioInputOpen, Can not open wave device, "
                            "switch to audio client: uInID=4294967295, uRes=19"));
    // In this mode the open event comes from the device thread, so it may arrive after the open
    // call has returned.
    ASSERT_TRUE(qvTestWaitUntil([&] { return rec.Count('o') == 1; }));
    std::vector<QVAudioRecorder::Event> events = rec.Events();
    EXPECT_EQ(events[0].device, dev);
    EXPECT_EQ(events[0].param, 7u);
    EXPECT_NE(events[0].thread, std::this_thread::get_id());

    // A 600-byte record takes 600 bytes of the 882-byte buffer, an 882-byte
    // one all of it; the delay hint is 80.
    QVSysBuf* small = Buf(600);
    QVSysBuf* whole = Buf(kAudioBuf);
    ASSERT_EQ(sys.AudioInputAddBuf(dev, small), 1);
    ASSERT_EQ(sys.AudioInputAddBuf(dev, whole), 1);
    room.SetNearTone(500, 8000);
    // 882 frames are 1764 bytes, or two device buffers of 882 bytes: one for each record.
    room.Advance(2 * kAudioBuf / 2);
    ASSERT_TRUE(qvTestWaitUntil([&] { return rec.Count('r') == 2; }));
    events = rec.Events();
    EXPECT_EQ(events[1].buf, small);
    EXPECT_EQ(events[1].length, 600u);
    EXPECT_EQ(events[1].delay, 80u);
    EXPECT_EQ(events[2].buf, whole);
    EXPECT_EQ(events[2].length, kAudioBuf);
    EXPECT_EQ(rec.Count('o'), 1);
    sys.AudioInputClose(dev);
    // Checked without waiting: the close event must be delivered before the close call returns.
    EXPECT_EQ(rec.Count('c'), 1);
    EXPECT_EQ(sys.Native().AudioInUsed(), 0u);
}

TEST_F(SysAudioTest, ClientRingRefusesTheFifthUnplayedBuffer)
{
    room.RefusePrimary(true);
    uint32_t dev = OpenOut();
    ASSERT_NE(dev, 0u);
    EXPECT_EQ(sys.Native().AudioOutRing(dev), 4096u);
    EXPECT_EQ(sys.AudioOutputAddBuf(dev, Buf(kAudioBuf, 0)), 0); // length 0 is refused
    // Fill the endpoint (two buffers) while the clock stands still.
    ASSERT_EQ(sys.AudioOutputAddBuf(dev, Buf(kAudioBuf, kAudioBuf)), 1);
    ASSERT_EQ(sys.AudioOutputAddBuf(dev, Buf(kAudioBuf, kAudioBuf)), 1);
    // The count is in frames: two buffers of 441 make 882, the same figure as kAudioBuf. Waiting
    // for it ensures both have left the ring before it is filled.
    ASSERT_TRUE(qvTestWaitUntil([&] { return room.Count().framesPlayed == kAudioBuf; }));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(sys.AudioOutputAddBuf(dev, Buf(kAudioBuf, kAudioBuf)), 1) << i;
    // Four buffers take 3528 of the ring's 4096 bytes; a fifth would need 4410. A refused buffer
    // stays with the caller, so the same one is offered again below.
    QVSysBuf* fifth = Buf(kAudioBuf, kAudioBuf);
    EXPECT_EQ(sys.AudioOutputAddBuf(dev, fifth), 0);
    // Once the endpoint played a buffer's time, the ring has room again and
    // one buffer is reported played.
    room.Advance(kAudioBuf / 2);
    EXPECT_TRUE(qvTestWaitUntil([&] { return sys.AudioOutputAddBuf(dev, fifth) == 1; }));
    EXPECT_TRUE(qvTestWaitUntil([&] { return rec.Count('p') >= 1; }));
    sys.AudioOutputClose(dev);
    EXPECT_EQ(rec.Count('c'), 1);
}

TEST_F(SysAudioTest, BothModesFailingLeaveTheUnitFree)
{
    QVDebugCapture capture;
    room.RefusePrimary(true);
    room.RefuseFallback(true);
    EXPECT_EQ(OpenOut(3), 0u);
    EXPECT_TRUE(capture.Has("CQVSysCommonNative::AudioOutputOpen, Can not open wave device, "
                            "swtich to audio client. uOutID=3, uRes=19"));
    // Output tries roles 0, 1 and 2 in turn, and each failure is logged.
    for (int role = 0; role < 3; ++role)
        EXPECT_TRUE(capture.Has(
            "CQVSysAudioCltOut::ClientOpen: open, Try eRole=" + std::to_string(role) + ", err=19"));
    EXPECT_TRUE(capture.Has("CQVSysAudioCltOut::DumpDevices: uInd=0, uStatus=1, ID=room speaker"));
    EXPECT_TRUE(capture.Has("CQVSysCommonNative::AudioOutputOpen, Audio client open failed"));
    EXPECT_EQ(OpenIn(), 0u);
    EXPECT_TRUE(capture.Has("CQVSysAudioCltIn::ClientOpen: open, err=19"));
    EXPECT_EQ(sys.Native().AudioInUsed(), 0u);
    EXPECT_EQ(sys.Native().AudioOutUsed(), 0u);
    // A failed open must not report an open event to the sink.
    EXPECT_EQ(rec.Count('o'), 0);
}

TEST_F(SysAudioTest, CloseGivesQueuedRecordsBackOnce)
{
    uint32_t dev = OpenIn();
    ASSERT_NE(dev, 0u);
    ASSERT_EQ(sys.Native().AudioMode(dev, true), 1);
    // Taken before the five buffers are allocated, to show that close adds them to the free count.
    // After that only their addresses are compared, not their contents.
    uint32_t freeBefore = sys.BufFreeCount();
    std::vector<QVSysBuf*> bufs;
    for (int i = 0; i < 5; ++i) {
        bufs.push_back(Buf(kAudioBuf));
        ASSERT_EQ(sys.AudioInputAddBuf(dev, bufs.back()), 1);
    }
    EXPECT_EQ(sys.AudioInputAddBuf(dev, bufs[0]), 0); // already lent
    sys.AudioInputClose(dev);
    // Each unfinished record came back once, empty, then OnClose.
    std::vector<QVAudioRecorder::Event> events = rec.Events();
    // Five records and one close make six: the primary mode reports no open event here.
    ASSERT_EQ(events.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(events[i].kind, 'r');
        EXPECT_EQ(events[i].buf, bufs[i]);
        EXPECT_EQ(events[i].length, 0u);
    }
    EXPECT_EQ(events[5].kind, 'c');
    EXPECT_EQ(sys.BufFreeCount(), freeBefore + 5);
    // The number is dead after the close, so lending to it fails.
    EXPECT_EQ(sys.AudioInputAddBuf(dev, Buf(kAudioBuf)), 0);
}

TEST_F(SysAudioTest, PrimaryBuffersStayUntilDelBuf)
{
    uint32_t in = OpenIn();
    uint32_t out = OpenOut();
    ASSERT_NE(in, 0u);
    ASSERT_NE(out, 0u);
    QVSysBuf* r = Buf(kAudioBuf);
    QVSysBuf* p = Buf(kAudioBuf, kAudioBuf);
    const uint32_t speaker = 0x51;
    std::memcpy(p->waveHeader, &speaker, 4); // the holder's word
    ASSERT_EQ(sys.AudioInputAddBuf(in, r), 1);
    ASSERT_EQ(sys.AudioOutputAddBuf(out, p), 1);
    // The speaker's buffer is handed back once it has played: written
    // first, then a transfer's time on the clock.
    ASSERT_TRUE(qvTestWaitUntil([&] { return room.Count().framesPlayed == kAudioBuf / 2; }));
    // Being written to the device is not yet being played; the buffer comes back only after the
    // clock moves.
    EXPECT_EQ(rec.Count('p'), 0);
    room.Advance(kAudioBuf / 2);
    ASSERT_TRUE(qvTestWaitUntil([&] { return rec.Count('r') == 1 && rec.Count('p') == 1; }));
    // DelBuf ends the unit's hold on a finished buffer, so the later close has nothing to give
    // back.
    sys.AudioInputDelBuf(in, r);
    sys.AudioOutputDelBuf(out, p);
    uint32_t word;
    std::memcpy(&word, p->waveHeader, 4);
    // The caller's word in the header has to survive playing and DelBuf.
    EXPECT_EQ(word, speaker);
    // Counted after DelBuf, so any change would come from the two closes alone.
    uint32_t freeBefore = sys.BufFreeCount();
    sys.AudioInputClose(in);
    sys.AudioOutputClose(out);
    // Taken back by DelBuf: nothing handed back again, nothing freed.
    EXPECT_EQ(rec.Count('r'), 1);
    EXPECT_EQ(rec.Count('p'), 1);
    EXPECT_EQ(sys.BufFreeCount(), freeBefore);
}

// Drives a unit directly, without the system's tables, so the test fills in the fields itself.
// State is 2 while the thread runs and 0 once stopped.
TEST_F(SysAudioTest, SecondThreadStartIsRefused)
{
    CQVSysAudioUnit unit;
    unit.backend = &room;
    unit.input = true;
    unit.in = &rec;
    unit.bufferBytes = kAudioBuf;
    unit.device = 0x10001;
    ASSERT_EQ(unit.CltIn().ThreadStart(16, 11025, 1, kAudioBuf), 1);
    // The refused start must leave the running thread alone: the counts below still show one open
    // and one close.
    EXPECT_EQ(unit.CltIn().ThreadStart(16, 11025, 1, kAudioBuf), 0);
    EXPECT_EQ(unit.CltIn().State(), 2u);
    unit.SetInUse(true);
    unit.NewCookie();
    unit.CltIn().ThreadStop();
    EXPECT_EQ(unit.CltIn().State(), 0u);
    EXPECT_EQ(rec.Count('o'), 1);
    EXPECT_EQ(rec.Count('c'), 1);
}

// A burst played on a speaker unit reaches the microphone unit after the
// room's delay: the peak of the cross-correlation, on the hand clock.
TEST_F(SysAudioTest, EchoArrivesAfterTheRoomDelay)
{
    const uint32_t frames = kAudioBuf / 2;
    // 220 samples are about 20 ms, so the burst fits into the first 441-frame buffer.
    std::vector<int16_t> burst(220);
    for (size_t i = 0; i < burst.size(); ++i)
        burst[i] = int16_t(12000 * std::sin(2 * 3.14159265358979 * 1000 * double(i) / 11025));
    for (uint32_t delayMs : {40u, 120u, 300u}) {
        rec.Clear();
        // Each delay gets its own room. Both units are closed and the shared room is set again
        // before this one goes out of scope.
        CQVAudioRoom local(CQVAudioRoom::Clock::Manual);
        local.SetEcho(delayMs, 0.5f, {1.0f, 0.3f});
        local.SetNoise(200);
        sys.Native().SetBackends(&local, nullptr);
        rec.KeepSamples(true);
        uint32_t out = OpenOut();
        uint32_t in = OpenIn();
        ASSERT_NE(out, 0u);
        ASSERT_NE(in, 0u);
        // Twelve buffers of 40 ms give 480 ms of recording, enough for the longest delay of 300 ms
        // plus the burst. Only the first carries sound; the rest are silence.
        for (int i = 0; i < 12; ++i) {
            QVSysBuf* p = Buf(kAudioBuf, kAudioBuf);
            if (i == 0)
                std::memcpy(p->data, burst.data(), burst.size() * 2);
            ASSERT_EQ(sys.AudioOutputAddBuf(out, p), 1);
            ASSERT_EQ(sys.AudioInputAddBuf(in, Buf(kAudioBuf)), 1);
        }
        // The speaker fills its buffer before the clock moves.
        ASSERT_TRUE(qvTestWaitUntil([&] { return local.Count().framesPlayed == 2 * frames; }));
        // One buffer's time per step, each waiting for its record, keeps the threads in step with
        // the hand clock.
        for (int i = 0; i < 12; ++i) {
            local.Advance(frames);
            ASSERT_TRUE(qvTestWaitUntil([&] { return rec.Count('r') == i + 1; })) << i;
        }
        sys.AudioInputClose(in);
        sys.AudioOutputClose(out);
        std::vector<int16_t> mic = rec.Samples();
        ASSERT_GE(mic.size(), 12u * frames);
        size_t best = 0;
        double bestValue = -1;
        // The bound keeps lag + i inside mic. The lag with the largest sum is where the recording
        // matches the burst best.
        for (size_t lag = 0; lag + burst.size() <= mic.size(); ++lag) {
            double c = 0;
            for (size_t i = 0; i < burst.size(); ++i)
                c += double(burst[i]) * mic[lag + i];
            if (c > bestValue) {
                bestValue = c;
                best = lag;
            }
        }
        // Turns frames into milliseconds: a lag of 1323 gives 120. The tolerance of 1 ms is about
        // 11 frames.
        double ms = double(best) * 1000.0 / 11025.0;
        EXPECT_NEAR(ms, double(delayMs), 1.0) << delayMs;
        rec.KeepSamples(false);
        sys.Native().SetBackends(&room, nullptr);
    }
}

// Opens and closes while the device threads deliver: a clock thread drives
// the room; every tenth cycle runs on the client threads.
TEST_F(SysAudioTest, OpenCloseCyclesWhileDelivering)
{
    std::atomic<bool> run{true};
    // Each pass moves the room on by 40 ms of sound and sleeps about 1 ms, so delivery overlaps
    // the opens and closes.
    std::thread clock([&] {
        while (run.load()) {
            room.Advance(kAudioBuf / 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int cycle = 0; cycle < 1000; ++cycle) {
        // Cycles 9, 19, 29 and so on refuse the primary, 100 of the 1000.
        room.RefusePrimary(cycle % 10 == 9);
        uint32_t in = OpenIn();
        uint32_t out = OpenOut();
        ASSERT_NE(in, 0u) << cycle;
        ASSERT_NE(out, 0u) << cycle;
        for (int i = 0; i < 2; ++i) {
            sys.AudioInputAddBuf(in, Buf(kAudioBuf));
            sys.AudioOutputAddBuf(out, Buf(kAudioBuf, kAudioBuf));
        }
        // Every hundredth cycle stays open for several clock steps, while the others close right
        // after lending.
        if (cycle % 100 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sys.AudioInputClose(in);
        sys.AudioOutputClose(out);
    }
    run.store(false);
    // The clock thread uses room, so it has to end before the final counts are read.
    clock.join();
    EXPECT_EQ(sys.Native().AudioInUsed(), 0u);
    EXPECT_EQ(sys.Native().AudioOutUsed(), 0u);
    EXPECT_EQ(room.Count().streamsOpen, 0u);
    // 1000 cycles with two units each give exactly one close event per unit, in either mode.
    EXPECT_EQ(rec.Count('c'), 2000);
}

} // namespace
