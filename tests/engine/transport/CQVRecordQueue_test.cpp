#include "CQVRecordQueue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Rec {
    int a;
    int b;
};

// Records come out in their order, may be changed while queued, and the
// queue keeps working through many rounds of reuse.
TEST(CQVRecordQueue, FirstInFirstOutWithReusedNodes)
{
    CQVRecordQueue<Rec> q;
    Rec r{};
    EXPECT_TRUE(q.Empty());
    EXPECT_FALSE(q.Pop(&r));
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(q.Push({round, i}));
        q.ForEach([](Rec& x) { x.b *= 10; });
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(q.Pop(&r));
            EXPECT_EQ(r.a, round);
            EXPECT_EQ(r.b, i * 10);
        }
        EXPECT_TRUE(q.Empty());
    }
    ASSERT_TRUE(q.Push({1, 2}));
    q.Clean();
    EXPECT_TRUE(q.Empty());
    ASSERT_TRUE(q.Push({3, 4})); // usable after Clean
    ASSERT_TRUE(q.Pop(&r));
    EXPECT_EQ(r.a, 3);
}

} // namespace
