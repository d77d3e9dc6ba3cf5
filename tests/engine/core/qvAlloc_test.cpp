/*
 * Checks the countdown that makes qvAlloc fail on demand: how many calls still succeed, which
 * thread it applies to and how it is lifted.
 */
#include "qvAlloc.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Alloc, FailAfterCountsDownPerThread)
{
    qvAllocFailAfter(2);
    void* a = qvAlloc(8);
    void* b = qvAlloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(qvAlloc(8), nullptr);
    EXPECT_EQ(qvAlloc(1), nullptr); // stays failing
    // Another thread is not affected.
    void* other = nullptr;
    std::thread([&] { other = qvAlloc(8); }).join();
    EXPECT_NE(other, nullptr);
    // A negative count lifts the failure for this thread.
    qvAllocFailAfter(-1);
    void* c = qvAlloc(8);
    EXPECT_NE(c, nullptr);
    for (void* p : {a, b, c, other})
        qvFree(p);
    qvFree(nullptr);
}

} // namespace
