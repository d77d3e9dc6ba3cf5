// The video module's threads against opens and closes: sending, receiving
// and preview instances opened and closed while the real-time pattern
// camera delivers, frames read from the sender written into the receiver,
// tick timers running, windows drawn on their own draw threads.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "CQVCameraPattern.h"
#include "CQVExtVideo.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVTestFFmpeg.h"
#include "QVTestWait.h"
#include "qvOsGui.h"
#include "qvTimer.h"

namespace {

// Exposes the inherited m_native so the test can install its own camera through SetBackends.
class VideoThreadsTestSys : public CQVSysCommon {
public:
    CQVSysCommonNative& Native() { return m_native; }
};

// Records the module's events under one mutex, because they can arrive on other threads while the
// test thread polls Last.
class VideoThreadsSink : public IQVExtProc {
public:
    int OnExtEvent(uint32_t hExt, uint32_t, uint32_t type, uint32_t param) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Only type 2 events update the slot, and the test uses their param as the sequence number
        // to read. Masking with 3 keeps the index inside the four slots: the ids 1, 2 and 3 used
        // here stay apart, while an id of 5 would share slot 1.
        if (type == 2)
            m_last[hExt & 3] = param;
        ++m_count[type & 3];
        return 1;
    }
    uint32_t Last(uint32_t hExt)
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_last[hExt & 3];
    }
    // Sets the slot back to 0, which readers take as "no frame yet"; this works because each
    // stream counts from 1.
    void Forget(uint32_t hExt)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_last[hExt & 3] = 0;
    }
    uint32_t Count(uint32_t type)
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_count[type & 3];
    }

private:
    std::mutex m_lock;
    uint32_t m_last[4] = {};
    uint32_t m_count[4] = {};
};

QVOsWnd MakeWindow()
{
    QVOsWndCreate c;
    c.style = QV_WS_VISIBLE;
    c.width = 80;
    c.height = 60;
    c.title = "video";
    return qvOsGuiCreate(c);
}

TEST(ExtVideoThreads, OpenCloseCyclesWhileFramesFlow)
{
    (void)kQVFFmpegDepsPinned;
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    ASSERT_EQ(qvTimerInit(128), 1);
    VideoThreadsTestSys sys;
    ASSERT_EQ(sys.Initialize(), 1);
    CQVCameraPattern camera(CQVCameraPattern::Clock::RealTime, 5);
    sys.Native().SetBackends(nullptr, &camera);
    VideoThreadsSink sink;
    CQVExtVideo* module = new CQVExtVideo();
    ASSERT_EQ(module->OnInitialize(&sys, &sink, 1), 1);
    const QVOsWnd w1 = MakeWindow(), w2 = MakeWindow();
    ASSERT_NE(w1, 0u);
    ASSERT_NE(w2, 0u);
    qvOsGuiPump();
    const uint32_t h1 = sys.WndAdd(w1, 0), h2 = sys.WndAdd(w2, 0);
    // The option strings carry the handle returned by WndAdd, in decimal, not the QVOsWnd itself.
    const std::string wnd1 = "(Wnd){(Handle){" + std::to_string(h1) + "}(SizeX){80}(SizeY){60}}";
    const std::string wnd2 = "(Wnd){(Handle){" + std::to_string(h2) + "}(SizeX){80}(SizeY){60}}";
    std::vector<uint8_t> buf(1 << 16);
    uint32_t written = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        void *send = nullptr, *recv = nullptr, *preview = nullptr;
        ASSERT_EQ(module->OnOpen(&send, "", "(Option){(Direct){1}(Code){2}(Mode){0}(Rate){10}}", 0,
                                 1, nullptr),
                  1);
        ASSERT_EQ(
            module->OnOpen(
                &recv, "",
                ("(Option){(Direct){2}(Code){2}(Mode){0}(Flag){3}(Rate){10}" + wnd1 + "}").c_str(),
                0, 2, nullptr),
            1);
        ASSERT_EQ(module->OnOpen(
                      &preview, "",
                      ("(Option){(Direct){16}(Code){5}(Mode){0}(Flag){2}" + wnd2 + "}").c_str(), 0,
                      3, nullptr),
                  1);
        // A few frames from the sender into the receiver, as far as they
        // come (each cycle's stream counts from 1 again); the first cycle
        // waits for one, so that some frame passes however loaded the
        // machine is.
        sink.Forget(1);
        // A timeout here doesn't end the test: seq then stays 0 and the read is skipped. The check
        // on written after the loop covers all cycles together.
        if (cycle == 0) {
            EXPECT_TRUE(qvTestWaitUntil([&] { return sink.Last(1) != 0; }));
        }
        for (int i = 0; i < 2; ++i) {
            const uint32_t seq = sink.Last(1);
            // The frame points into buf and gives its capacity, 65536 bytes, so buf must outlive
            // both the read and the write.
            QVExtVideoFrame f{0, 0, 0, 0, 0, uint32_t(buf.size()), 0, buf.data()};
            uint32_t size = sizeof(f);
            if (seq && module->OnRead(send, 0, &f, &size, seq) == 2) {
                // The size is passed by pointer, so it is set again before the write rather than
                // reusing whatever the read left in it.
                size = sizeof(f);
                written += module->OnWrite(recv, 0, &f, &size, seq) == 3;
            }
            // The result is ignored on purpose: a short wait for a newer frame paces the loop, and
            // a cycle without one simply moves on.
            qvTestWaitUntil([&] { return sink.Last(1) != seq; }, 5);
        }
        // Odd cycles close the preview before the sender and receiver, even cycles after them, so
        // both orders run 100 times.
        if (cycle % 2)
            module->OnClose(preview, 0);
        module->OnClose(send, 0);
        module->OnClose(recv, 0);
        if (!(cycle % 2))
            module->OnClose(preview, 0);
    }
    EXPECT_GT(written, 0u);
    EXPECT_GT(sink.Count(2), 0u);
    // The module is released while the camera, sink, windows and timers still exist; only then is
    // the count of open cameras final, and the rest is taken down after it.
    module->Release();
    EXPECT_EQ(camera.Count().open, 0u) << "every camera closed";
    qvOsGuiDestroy(w1);
    qvOsGuiDestroy(w2);
    sys.Clean();
    qvTimerClean();
    qvOsGuiShutdown();
}

} // namespace
