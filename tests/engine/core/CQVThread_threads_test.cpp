/*
 * Runs small CQVThread subclasses to check the message queue, the stack size, restarting,
 * self-deletion and stopping. Messages go in through PostMessage, before or after Start, and the
 * body takes them out with GetMessage until the end code makes it answer 0. Wait joins the thread
 * and frees what is left in the queue, while Terminate asks the body to stop and detaches it when
 * it does not end in time. Plain fields filled by a body are read after Wait, and values looked at
 * while the thread runs are atomic.
 */
#include "CQVThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CQVLog.h"
#include "QVDebugCapture.h"
#include "QVTestFiles.h"
#include "QVTestWait.h"
#include "qvOsDebug.h"
#include "qvOsEvent.h"

namespace {

struct Msg {
    int result;
    uint32_t code;
    uintptr_t v1, v2, v3;
};

// Reads messages until GetMessage answers 0, recording each.
class ReaderThread : public CQVThread {
public:
    std::vector<Msg> got;
    // Stays 0 when the attributes cannot be read, which makes the size check fail instead of
    // passing by chance.
    size_t stackSize = 0;

protected:
    void Proc() override
    {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stackSize);
            pthread_attr_destroy(&attr);
        }
        for (;;) {
            Msg m{};
            m.result = GetMessage(&m.code, &m.v1, &m.v2, &m.v3);
            // Stored before the result is tested, so the end message is the last entry and counts
            // in got.size().
            got.push_back(m);
            if (m.result == 0)
                break;
        }
    }
};

TEST(CQVThreadTest, SmallStackIsRaisedToOneMebibyteAndReported)
{
    QVDebugCapture capture;
    ReaderThread t;
    // With the end code already queued, the body ends by itself and Wait cannot hang.
    t.PostMessage(CQVThread::kEndCode, 0, 0, 0);
    ASSERT_EQ(t.Start(0, 131072), 1);
    t.Wait();
    EXPECT_EQ(capture.Count("CQVThread::Start: setstacksize, uStackSize=1048576"), 1);
    // At least, not exactly: the system may round the size up.
    EXPECT_GE(t.stackSize, size_t(1048576));

    ReaderThread d;
    d.PostMessage(CQVThread::kEndCode, 0, 0, 0);
    ASSERT_EQ(d.Start(0, 0), 1);
    d.Wait();
    // Still the one trace from the first thread, because a size of 0 leaves the default stack
    // alone.
    EXPECT_EQ(capture.Count("setstacksize"), 1);
}

TEST(CQVThreadTest, EndRuleAndMessagesPostedBeforeStart)
{
    ReaderThread t;
    // Posted before the thread exists: they wait in the queue.
    t.PostMessage(0xFFFE, 1, 2, 3);
    // The end code makes GetMessage answer 0, but its three values are still delivered.
    t.PostMessage(0xFFFF, 4, 5, 6);
    t.PostMessage(7, 0, 0, 0);   // after the end code: never read
    ASSERT_EQ(t.Start(1, 0), 1); // a raised priority is only a hint
    t.Wait();
    ASSERT_EQ(t.got.size(), 2u);
    EXPECT_EQ(t.got[0].result, 1);
    EXPECT_EQ(t.got[0].code, 0xFFFEu);
    EXPECT_EQ(t.got[1].result, 0);
    EXPECT_EQ(t.got[1].code, 0xFFFFu);
    EXPECT_EQ(t.got[1].v1, 4u);
    EXPECT_EQ(t.got[1].v2, 5u);
    EXPECT_EQ(t.got[1].v3, 6u);
    // Wait frees the message left behind.
    EXPECT_EQ(t.UnitCount(), 0u);
    EXPECT_EQ(t.QueuedCount(), 0u);
}

TEST(CQVThreadTest, BurstLeavesSixtyFourSpareUnits)
{
    ReaderThread t;
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(t.PostMessage(i, i, 0, 0), 1);
    t.PostMessage(CQVThread::kEndCode, 0, 0, 0);
    // 100 numbered messages and the end message take one unit each.
    EXPECT_EQ(t.UnitCount(), 101u);
    EXPECT_EQ(t.QueuedCount(), 101u);
    ASSERT_EQ(t.Start(0, 0), 1);
    // Join without Wait's clean-up to look at the spare units.
    EXPECT_TRUE(qvTestWaitUntil([&] { return t.QueuedCount() == 0; }));
    // Of the 101 units that were used, 64 stay as spares and the other 37 are given back.
    EXPECT_EQ(t.UnitCount(), 64u);
    t.Wait();
    ASSERT_EQ(t.got.size(), 101u);
    for (uint32_t i = 0; i < 100; ++i)
        EXPECT_EQ(t.got[i].v1, i);
}

TEST(CQVThreadTest, SteadyFlowFromManyThreads)
{
    ReaderThread t;
    ASSERT_EQ(t.Start(0, 0), 1);
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
        posters.emplace_back([&t, p] {
            for (uint32_t i = 0; i < 500; ++i)
                t.PostMessage(1, uintptr_t(p), i, 0);
        });
    for (auto& p : posters)
        p.join();
    t.PostMessage(CQVThread::kEndCode, 0, 0, 0);
    t.Wait();
    // 4 posters with 500 messages each, and the end message: 4 * 500 + 1 = 2001.
    ASSERT_EQ(t.got.size(), 2001u);
    // Each poster's messages arrive in its own order.
    std::vector<uintptr_t> next(4, 0);
    // Leaves out the last entry, the end message: its v1 of 0 would be taken for poster 0 and its
    // v2 of 0 for a number out of order.
    for (size_t i = 0; i + 1 < t.got.size(); ++i) {
        EXPECT_EQ(t.got[i].v2, next[t.got[i].v1]);
        ++next[t.got[i].v1];
    }
}

class SelfDeletingThread : public CQVThread {
public:
    // The flag belongs to the test, since the object is gone by the time the result is read.
    explicit SelfDeletingThread(std::atomic<int>* deleted) : m_deleted(deleted) { }
    ~SelfDeletingThread() override { m_deleted->store(1); }

protected:
    void Proc() override
    {
        GetMessage(nullptr, nullptr, nullptr, nullptr);
        // Has to come before the delete, as it is a call on the object itself.
        EnableDestroy(1);
        delete this;
    }

private:
    std::atomic<int>* m_deleted;
};

TEST(CQVThreadTest, BodyThatDeletesItsObjectIsNotTouchedAfterwards)
{
    QVDebugCapture capture;
    std::atomic<int> deleted{0};
    // The test does not delete this object; its body does.
    auto* t = new SelfDeletingThread(&deleted);
    // Posted before Start: a post racing with the body's own delete would
    // touch a freed queue, so nothing may post once the body can delete.
    ASSERT_EQ(t->PostMessage(5, 0, 0, 0), 1);
    ASSERT_EQ(t->Start(0, 0), 1);
    // AddressSanitizer reports any touch of the freed object.
    ASSERT_TRUE(capture.WaitFor("CQVThread::ThreadProc: Destroy flag enable. Thread id="));
    EXPECT_EQ(deleted.load(), 1);
}

class QuickThread : public CQVThread {
public:
    std::atomic<int> ran{0};

protected:
    void Proc() override { ran.store(1); }
};

TEST(CQVThreadTest, WaitOnEndedThreadReturnsAtOnceAndAllowsRestart)
{
    std::string dir = qvTestTempDir("qvthreadlog");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(qvLogOpen(0xF, dir.c_str(), "thr", 0, 0), 1);

    QVDebugCapture capture;
    QuickThread t;
    ASSERT_EQ(t.Start(0, 0), 1);
    EXPECT_TRUE(qvTestWaitUntil([&] { return t.ran.load() == 1; }));
    // Read before Wait, which sets the id back to 0.
    uint32_t id = t.ThreadId();
    t.Wait();
    EXPECT_EQ(t.ThreadId(), 0u);
    EXPECT_FALSE(t.IsRunning());
    t.Wait(); // nothing to wait for
    ASSERT_EQ(t.Start(0, 0), 1);
    t.Wait();

    std::string idText = "Thread id=" + std::to_string(id);
    EXPECT_GE(capture.Count("CQVThread::ThreadProc: " + idText), 1);
    std::string log = qvTestReadLogs(dir);
    EXPECT_NE(log.find("Thread: ThreadProc: " + idText), std::string::npos);
    // The log is shared by the process, so it is closed before its folder is removed.
    CQVLog::Instance().Close();
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Loops on GetMessage, or ignores messages and watches the stop request.
class StoppableThread : public CQVThread {
public:
    // A plain bool, so it must be set before Start.
    bool watchFlag = false;
    CQVEvent release;
    std::atomic<int> ended{0};
    std::atomic<int> dispatched{0};

protected:
    void Proc() override
    {
        if (watchFlag) {
            while (!IsStopRequested())
                release.Wait(1);
        } else {
            while (GetMessage(nullptr, nullptr, nullptr, nullptr)) { }
        }
        ended.store(1);
    }
    void DispatchSystemMessage(const QVOsThreadMsg& msg) override
    {
        if (msg.uCode == 0x10)
            dispatched.fetch_add(1);
    }
    // Ends the wait in Proc at once, so the loop looks at the stop request again.
    void WakeForStop() override { release.Set(); }
};

TEST(CQVThreadTest, TerminateStopsCooperatively)
{
    StoppableThread a;
    ASSERT_EQ(a.Start(0, 0), 1);
    // This body is blocked in GetMessage with an empty queue, so Terminate has to make that call
    // answer 0.
    EXPECT_EQ(a.Terminate(0), 1);
    EXPECT_EQ(a.ended.load(), 1);

    StoppableThread b;
    b.watchFlag = true;
    ASSERT_EQ(b.Start(0, 0), 1);
    EXPECT_EQ(b.Terminate(0), 1);
    EXPECT_EQ(b.ended.load(), 1);
    EXPECT_EQ(b.Terminate(0), 1); // nothing left to stop
}

class StuckThread : public CQVThread {
public:
    CQVEvent release;
    std::atomic<int> ended{0};

protected:
    void Proc() override
    {
        // Neither looks at the stop request nor overrides WakeForStop, so only the test can end
        // this wait.
        release.Wait(QV_OS_INFINITE);
        ended.store(1);
    }
};

TEST(CQVThreadTest, TerminateDetachesAThreadThatDoesNotEnd)
{
    // The detached body still uses its object after Terminate gives up, so
    // the object lives for the whole process.
    static StuckThread t;
    ASSERT_EQ(t.Start(0, 0), 1);
    EXPECT_EQ(t.Terminate(0, 50), 0);
    // Reports the detached state: the body itself is still waiting at this point.
    EXPECT_FALSE(t.IsRunning());
    // Lets the detached body finish before the test returns.
    t.release.Set();
    EXPECT_TRUE(qvTestWaitUntil([&] { return t.ended.load() == 1; }));
}

TEST(CQVThreadTest, SystemMessagesAreDispatchedWhileWaiting)
{
    StoppableThread t;
    ASSERT_EQ(t.Start(0, 0), 1);
    QVOsThreadMsg m{0x10, 0, 0, 0};
    EXPECT_EQ(t.PostSystemMessage(m), 1);
    // The wake code is refused as a system message, so it cannot be posted from outside.
    EXPECT_EQ(t.PostSystemMessage(QVOsThreadMsg{CQVThread::kWakeCode, 0, 0, 0}), 0);
    EXPECT_TRUE(qvTestWaitUntil([&] { return t.dispatched.load() != 0; }));
    EXPECT_EQ(t.dispatched.load(), 1);
    EXPECT_EQ(t.Terminate(0), 1);
}

} // namespace
