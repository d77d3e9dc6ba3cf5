/*
 * Runs real threads through CQVOsThread and passes messages through CQVOsMsgQueue to pin down what
 * callers may rely on: stack size, priority, restart, join time-out, and message order and
 * waiting. Plain locals written by a thread body are read only after a successful Join, which
 * orders the two threads. Where the body outlives its thread object, shared pointers keep its data
 * alive instead. Queue consumers stop on a message code or a count the test itself chose, since a
 * Get without a time limit would otherwise wait on.
 */
#include "qvOsThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "QVDebugCapture.h"
#include "qvOsEvent.h"

namespace {

// Asks for the attributes of the running thread, so it reports the stack really given, not the one
// requested. The attribute object is set up by a successful call only, hence the destroy inside
// the branch. A failure gives 0, which fails the caller's lower bound.
size_t stackSizeOfThisThread()
{
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

TEST(OsThread, RunsTheBodyWithTheAskedStack)
{
    CQVOsThread thread;
    size_t stack = 0;
    uint32_t id = 0;
    ASSERT_TRUE(thread.Start(
        [&] {
            stack = stackSizeOfThisThread();
            id = qvOsThreadId();
        },
        3 * 1024 * 1024, 0));
    EXPECT_TRUE(thread.IsAttached());
    EXPECT_TRUE(thread.Join(QV_OS_INFINITE));
    EXPECT_FALSE(thread.IsAttached());
    EXPECT_GE(stack, size_t(3 * 1024 * 1024));
    // The upper bound shows that the request was used: a thread left at the common 8 MiB default
    // would pass the lower bound alone.
    EXPECT_LT(stack, size_t(4 * 1024 * 1024));
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, qvOsThreadId());
}

// pthreads refuses a stack below its minimum, so passing the 1 byte on unchanged could not give
// the size asked for.
TEST(OsThread, TinyStackIsRaisedToTheMinimum)
{
    CQVOsThread thread;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(thread.Start([&] { ran = true; }, 1, 0));
    EXPECT_TRUE(thread.Join(5000));
    EXPECT_TRUE(ran);
}

TEST(OsThread, PriorityIsAHintThatNeverFailsTheStart)
{
    errno = 0;
    int inherited = getpriority(PRIO_PROCESS, 0);
    for (int priority : {-2, 2, 15}) {
        CQVOsThread thread;
        // Nice values run from -20 to 19, so 100 left in place fails the check for a raised
        // priority. On Linux the value belongs to the single thread, and a higher one means a
        // lower priority.
        int nice = 100;
        ASSERT_TRUE(thread.Start([&] { nice = getpriority(PRIO_PROCESS, id_t(qvOsThreadId())); }, 0,
                                 priority))
            << priority;
        ASSERT_TRUE(thread.Join(5000));
        if (priority < 0)
            EXPECT_GT(nice, inherited); // lowering is always allowed
        else
            EXPECT_LE(nice, inherited); // raising only with the privilege
    }
}

TEST(OsThread, SecondStartWhileAttachedIsRefused)
{
    CQVOsThread thread;
    CQVEvent release;
    // The body blocks until released, so the thread is certain to be running at the second Start.
    // The Set has to come before the unlimited Join, or both sides would wait for ever.
    ASSERT_TRUE(thread.Start([&] { release.Wait(QV_OS_INFINITE); }, 0, 0));
    int error = 0;
    EXPECT_FALSE(thread.Start([] {}, 0, 0, &error));
    EXPECT_EQ(error, EBUSY);
    release.Set();
    EXPECT_TRUE(thread.Join(QV_OS_INFINITE));
    ASSERT_TRUE(thread.Start([] {}, 0, 0)); // a joined thread may start again
    EXPECT_TRUE(thread.Join(QV_OS_INFINITE));
}

TEST(OsThread, JoinTimeOutDetachesAndLogs)
{
    QVDebugCapture capture;
    // The body outlives the thread object, so everything it uses is shared.
    auto release = std::make_shared<CQVEvent>();
    auto ended = std::make_shared<CQVEvent>();
    {
        CQVOsThread thread;
        ASSERT_TRUE(thread.Start(
            [release, ended] {
                release->Wait(QV_OS_INFINITE);
                ended->Set();
            },
            0, 0));
        // The body is still waiting for release, so this Join is bound to run out of time.
        EXPECT_FALSE(thread.Join(30));
        EXPECT_FALSE(thread.IsAttached());
        EXPECT_TRUE(thread.Join(0)); // nothing attached any more
    }
    EXPECT_NE(capture.Text().find("join timed out, thread detached"), std::string::npos);
    release->Set();
    // Shows that the detached body ran on to its end after the thread object was gone.
    EXPECT_TRUE(ended->Wait(10000));
}

TEST(OsMsgQueue, MessagesPostedBeforeTheConsumerStartsAreKept)
{
    CQVOsMsgQueue queue;
    for (uint32_t i = 1; i <= 100; ++i)
        ASSERT_TRUE(queue.Post({i, i * 10, uintptr_t(&queue), 0}));
    std::vector<QVOsThreadMsg> got;
    CQVOsThread consumer;
    ASSERT_TRUE(consumer.Start(
        [&] {
            QVOsThreadMsg msg;
            // 0xFFFF ends the loop; the real codes stop at 100, so they cannot be mistaken for it.
            while (queue.Get(msg) && msg.uCode != 0xFFFF)
                got.push_back(msg);
        },
        0, 0));
    queue.Post({0xFFFF, 0, 0, 0});
    ASSERT_TRUE(consumer.Join(10000));
    ASSERT_EQ(got.size(), 100u);
    // Codes started at 1, so got[0] holds code 1 with value 10 and got[99] holds code 100 with
    // value 1000.
    for (uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(got[i].uCode, i + 1);
        EXPECT_EQ(got[i].uValue1, (i + 1) * 10);
        EXPECT_EQ(got[i].uValue2, uintptr_t(&queue));
    }
    EXPECT_EQ(queue.Count(), 0u);
}

TEST(OsMsgQueue, GetAndPeekWaitOnlyAsLongAsAsked)
{
    CQVOsMsgQueue queue;
    QVOsThreadMsg msg{};
    EXPECT_FALSE(queue.Get(msg, 0));
    EXPECT_FALSE(queue.Peek(msg, 20));
    queue.Post({7, 1, 2, 3});
    EXPECT_TRUE(queue.Peek(msg, 0));
    EXPECT_EQ(msg.uCode, 7u);
    EXPECT_EQ(queue.Count(), 1u); // peek leaves it queued
    EXPECT_TRUE(queue.Get(msg, 0));
    EXPECT_EQ(msg.uValue3, 3u);
    EXPECT_EQ(queue.Count(), 0u);
    queue.Post({8, 0, 0, 0});
    queue.Clear();
    EXPECT_FALSE(queue.Get(msg, 0));
}

// Producers may interleave freely; only the order within each one is checked. uValue1 names the
// producer and uValue2 its running number, so after 0 and 1 from producer 2, next[2] is 2.
TEST(OsMsgQueue, ManyProducersKeepTheirOwnOrder)
{
    CQVOsMsgQueue queue;
    constexpr int kProducers = 4;
    constexpr uint32_t kEach = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (uint32_t i = 0; i < kEach; ++i)
                queue.Post({1, uintptr_t(p), i, 0});
        });
    }
    uint32_t next[kProducers] = {};
    uint32_t total = 0;
    QVOsThreadMsg msg;
    while (total < kProducers * kEach && queue.Get(msg, 10000)) {
        ASSERT_LT(msg.uValue1, uintptr_t(kProducers));
        EXPECT_EQ(msg.uValue2, next[msg.uValue1]);
        // Continues from the number received, so a single gap is reported once and not again for
        // each later message.
        next[msg.uValue1] = uint32_t(msg.uValue2) + 1;
        ++total;
    }
    for (std::thread& t : producers)
        t.join();
    EXPECT_EQ(total, kProducers * kEach);
    // All producers have ended and the expected total was taken, so anything found here would be a
    // duplicate.
    EXPECT_FALSE(queue.Get(msg, 0));
}

} // namespace
