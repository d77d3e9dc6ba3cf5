/*
 * Checks that a host message queue can drive a poll loop: its descriptor has to be readable while
 * a message waits and quiet once the last one is taken. One case steps through this on a single
 * thread, from the refused post before Open to the descriptor after Close. The other has several
 * threads post while the test thread polls and drains.
 */
#include "qvOsHostQueue.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>
#include <vector>

namespace {

// A timeout of 0 takes a snapshot without waiting. An error or hangup without POLLIN counts as not
// readable.
bool readable(int fd, int timeoutMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

TEST(OsHostQueue, DescriptorIsReadableExactlyWhileMessagesWait)
{
    CQVOsHostQueue queue;
    EXPECT_FALSE(queue.Post(QV_OS_HOST_MSG_EVENT, 1, 0)) << "posted before Open";
    ASSERT_TRUE(queue.Open());
    EXPECT_FALSE(readable(queue.Fd(), 0));
    ASSERT_TRUE(queue.Post(QV_OS_HOST_MSG_EVENT, 3, 0));
    ASSERT_TRUE(queue.Post(QV_OS_HOST_MSG_UPDATE, 2, 1));
    EXPECT_TRUE(readable(queue.Fd(), 0));
    QVOsHostMsg msg;
    ASSERT_TRUE(queue.Get(msg));
    EXPECT_EQ(msg.uMessage, 0x0C00u);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_TRUE(readable(queue.Fd(), 0)) << "one message still waits";
    ASSERT_TRUE(queue.Get(msg));
    EXPECT_EQ(msg.uMessage, 0x0C01u);
    EXPECT_EQ(msg.lParam, 1u);
    EXPECT_FALSE(readable(queue.Fd(), 0));
    EXPECT_FALSE(queue.Get(msg));
    queue.Close();
    EXPECT_EQ(queue.Fd(), -1);
}

TEST(OsHostQueue, HostThreadReceivesEveryPostInOrder)
{
    CQVOsHostQueue queue;
    ASSERT_TRUE(queue.Open());
    constexpr int kPosters = 3;
    constexpr uintptr_t kEach = 3000;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&queue, p] {
            for (uintptr_t i = 0; i < kEach; ++i)
                queue.Post(QV_OS_HOST_MSG_MOUSE, uintptr_t(p), i);
        });
    }
    uintptr_t next[kPosters] = {};
    size_t total = 0;
    // Bounds the wait: 100 empty polls of 100 ms, about 10 seconds in all, end the loop, so a lost
    // message fails the count below instead of hanging.
    int idlePolls = 0;
    // The host's loop: poll, then drain until empty.
    while (total < kPosters * kEach && idlePolls < 100) {
        if (!readable(queue.Fd(), 100)) {
            ++idlePolls;
            continue;
        }
        QVOsHostMsg msg;
        while (queue.Get(msg)) {
            ASSERT_LT(msg.wParam, uintptr_t(kPosters));
            // Order is checked per poster, since threads may interleave freely.
            EXPECT_EQ(msg.lParam, next[msg.wParam]);
            next[msg.wParam] = msg.lParam + 1;
            ++total;
        }
    }
    for (std::thread& t : posters)
        t.join();
    EXPECT_EQ(total, kPosters * kEach);
    EXPECT_FALSE(readable(queue.Fd(), 0));
}

} // namespace
