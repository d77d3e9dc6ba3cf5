// The media-file module on its real thread and the timer service: a file
// read for its owner while another thread records through a hand-off, both
// sets served on 10 ms ticks. Short (about half a second of real time).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQVExtAvi.h"
#include "CQVMediaFile.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVTestFFmpeg.h"
#include "QVTestWait.h"
#include "qvOsTime.h"
#include "qvTimer.h"

namespace {

// The test writes a small AVI, then opens it through the module and polls it for frames while a
// second thread opens a recording on the same module and feeds it audio blocks. Both instances
// share one module object, one system object and one event sink. The timer service starts before
// the module and is cleaned up after its release. At the end the recorded file is reopened to
// check that it holds audio samples.
class AviThreadsTestSys : public CQVSysCommon { };

// Events from the module thread, counted under a lock.
class LockedSink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t sub, uint32_t type, uint32_t) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The reader is opened with sub 2 and the recorder with 65537, so an end event from the
        // recorder is not counted.
        if (type == QV_EXT_EV_End && sub == 2)
            ++m_ends;
        return 1;
    }
    int Ends()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_ends;
    }

private:
    std::mutex m_lock;
    int m_ends = 0;
};

TEST(AviThread, ServesBothSetsOnTimerTicks)
{
    ASSERT_GE(kQVFFmpegDepsPinned, 0);
    char dirBuf[1024];
    ASSERT_EQ(qvSandboxGetSub("avithreads", dirBuf, sizeof(dirBuf), 1), 1);
    const std::string dir = dirBuf;
    const std::string path = dir + "/src.avi";
    {
        // Eight MJPEG "frames" (the module never decodes them), 80 x 60.
        CQVMediaFile f;
        ASSERT_EQ(f.Open(path.c_str(), 1, 2), 1);
        ASSERT_EQ(f.VideoSet(1, 25, 80, 60), 1);
        const uint8_t frame[8] = {0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9};
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(f.VideoWrite(frame, sizeof(frame), 1), 1);
        f.Clean(1);
    }
    AviThreadsTestSys sys;
    ASSERT_EQ(sys.VideoSizeSet(0, 80, 60), 1);
    ASSERT_EQ(qvTimerInit(128), 1);
    LockedSink events;
    auto* avi = new CQVExtAvi();
    ASSERT_EQ(avi->OnInitialize(&sys, &events, 32767), 1);
    void* r = nullptr;
    ASSERT_EQ(avi->OnOpen(&r, path.c_str(), "(Option){(Direct){1}}", 2, 7, nullptr), 1);
    const std::string rec = dir + "/rec.avi";
    std::thread writer([&] {
        void* h = nullptr;
        if (!avi->OnOpen(&h, rec.c_str(),
                         "(Option){(Direct){32}(Record){1}(Audio){(Code){0}}(Video){}(Wnd){}}",
                         65537, 0, nullptr))
            return;
        std::vector<uint8_t> pcm(882, 1);
        // Ten blocks of 882 bytes, 8820 in all, are spread over at least 200 ms, so recording goes
        // on across many ticks.
        for (int i = 0; i < 10; ++i) {
            QVExtAudioFrame f = {1, 0, 0, 1, qvOsTickMs(), 882, pcm.data()};
            uint32_t size = sizeof(f);
            avi->OnWrite(h, 65537, &f, &size, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        avi->OnClose(h, 65537);
    });
    uint32_t got = 0;
    uint8_t buf[256];
    EXPECT_TRUE(qvTestWaitUntil(
        [&] {
            QVExtVideoFrame f = {};
            f.data = buf;
            f.size = sizeof(buf);
            uint32_t size = sizeof(f);
            // Each poll drains the frames that are ready; the count adds up over polls.
            while (avi->OnRead(r, 2, &f, &size, 0) == 3) {
                ++got;
                // Offer the whole buffer again, whatever size the last read left here.
                f.size = sizeof(buf);
            }
            return got >= 8 && events.Ends() == 1;
        },
        5000, 5));
    // The thread uses the module through a captured pointer, so it must end before the atom count
    // and the release.
    writer.join();
    avi->OnClose(r, 2);
    EXPECT_EQ(avi->AtomCount(), 0u);
    avi->Release();
    qvTimerClean();
    CQVMediaFile check;
    uint32_t samples = 0;
    ASSERT_EQ(check.Open(rec.c_str(), 0, 0), 1);
    ASSERT_EQ(check.AudioGet(nullptr, nullptr, nullptr, &samples), 1);
    EXPECT_GT(samples, 0u);
}

} // namespace
