/*
 * Checks a fixed-capacity ring queue of item pointers through its public operations, by return
 * code as well as by content. Push and Pop work at the two ends, while PutAt and Peek address a
 * position counted from the read end, so the same position falls on different array indexes as the
 * queue advances. Small hand-made cases cover the full, sparse, replaced and wrapped states. A
 * random run then compares each operation with a simple model that tracks the slots, read position
 * and count.
 */
#include "CQVTQue.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The queue stores pointers to these, so the tests mostly compare addresses, and an item has to
// outlive its stay in the queue.
struct Item {
    int value;
};

// Fills a queue of capacity uSize so that its read position is uRead and it
// holds uCount elements (pushes and pops through the public operations).
void Position(CQVTQue<Item>& q, uint32_t uSize, uint32_t uRead, uint32_t uCount, Item* pItem)
{
    // A failed ASSERT returns from this helper only, so the calling test would carry on with a
    // half-filled queue.
    ASSERT_EQ(q.Init(uSize), 0);
    Item* pOut = nullptr;
    // Each push and pop pair moves both ends one slot forward and leaves the queue empty. With
    // uSize 8, uRead 6 and uCount 4 the next write index ends at (6 + 4) % 8 = 2. A uCount above
    // uSize fails in the second loop.
    for (uint32_t i = 0; i < uRead; ++i) {
        ASSERT_EQ(q.Push(pItem), 0);
        ASSERT_EQ(q.Pop(&pOut), 0);
    }
    for (uint32_t i = 0; i < uCount; ++i)
        ASSERT_EQ(q.Push(pItem), 0);
}

TEST(CQVTQue, InitRefusesZeroAndSecondInit)
{
    CQVTQue<Item> q;
    EXPECT_FALSE(q.IsInit());
#ifdef NDEBUG
    // Checked only where NDEBUG is defined, which is also what turns the standard assert off.
    EXPECT_EQ(q.Init(0), -1);
#endif
    ASSERT_EQ(q.Init(2), 0);
    EXPECT_EQ(q.Capacity(), 2u);
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_EQ(q.Free(), 2u);
#ifdef NDEBUG
    EXPECT_EQ(q.Init(4), -1);
#endif
}

TEST(CQVTQue, FullQueueRefusesPushUntilPop)
{
    CQVTQue<Item> q;
    Item a[5] = {{0}, {1}, {2}, {3}, {4}};
    ASSERT_EQ(q.Init(4), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(q.Push(&a[i]), 0);
    EXPECT_EQ(q.Push(&a[4]), 1);
    Item* pOut = nullptr;
    EXPECT_EQ(q.Pop(&pOut), 0);
    EXPECT_EQ(pOut, &a[0]);
    EXPECT_EQ(q.Push(&a[4]), 0);
    EXPECT_EQ(q.Count(), 4u);
    EXPECT_EQ(q.Free(), 0u);
    // Order survives the wrap.
    for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(q.Pop(&pOut), 0);
        EXPECT_EQ(pOut->value, i);
    }
    EXPECT_EQ(q.Pop(&pOut), 1);
}

TEST(CQVTQue, PeekResults)
{
    CQVTQue<Item> q;
    Item a{7}, b{8};
    ASSERT_EQ(q.Init(4), 0);
    q.Push(&a);
    q.Push(&b);
    Item* pOut = nullptr;
    EXPECT_EQ(q.Peek(1, &pOut), 0);
    EXPECT_EQ(pOut, &b);
    // Position 2 is within the capacity of 4 but past the two elements, which gives 1; position 4
    // is outside the capacity, which gives -1.
    EXPECT_EQ(q.Peek(2, &pOut), 1);
    EXPECT_EQ(q.Peek(4, &pOut), -1);
    EXPECT_EQ(q.Count(), 2u);
}

TEST(CQVTQue, PutAtBeyondBackExtendsAndKeepsSkippedSlots)
{
    CQVTQue<Item> q;
    Item a{1}, e{9};
    ASSERT_EQ(q.Init(8), 0);
    EXPECT_EQ(q.PutAt(3, &e), 0);
    EXPECT_EQ(q.Count(), 4u);
    // Starts non-null, so the null at position 0 must have been written by Peek.
    Item* pOut = &a;
    for (uint32_t p = 0; p < 3; ++p) {
        ASSERT_EQ(q.Peek(p, &pOut), 0);
        EXPECT_EQ(pOut, nullptr) << p;
    }
    ASSERT_EQ(q.Peek(3, &pOut), 0);
    EXPECT_EQ(pOut, &e);

    // A filled slot below the back is not touched by a later extension.
    EXPECT_EQ(q.PutAt(1, &a), 0);
    EXPECT_EQ(q.Count(), 4u);
    // Extends the count from 4 to 7 and skips positions 4 and 5.
    EXPECT_EQ(q.PutAt(6, &e), 0);
    EXPECT_EQ(q.Count(), 7u);
    ASSERT_EQ(q.Peek(1, &pOut), 0);
    EXPECT_EQ(pOut, &a);
    EXPECT_EQ(q.PutAt(8, &e), -1);
}

TEST(CQVTQue, PutAtBelowCountReplaces)
{
    CQVTQue<Item> q;
    Item a{1}, b{2}, c{3};
    ASSERT_EQ(q.Init(4), 0);
    q.Push(&a);
    q.Push(&b);
    EXPECT_EQ(q.PutAt(0, &c), 0);
    EXPECT_EQ(q.Count(), 2u);
    Item* pOut = nullptr;
    q.Peek(0, &pOut);
    EXPECT_EQ(pOut, &c);
}

TEST(CQVTQue, WrappedCountAndFree)
{
    // Read position 6, write position 2, capacity 8.
    CQVTQue<Item> q;
    Item a{0};
    Position(q, 8, 6, 4, &a);
    // The write index 2 is below the read index 6, so the count has to allow for the wrap: 2 + 8 -
    // 6 = 4.
    EXPECT_EQ(q.Count(), 4u);
    EXPECT_EQ(q.Free(), 4u);
}

TEST(CQVTQue, PutAtAcrossTheEndOfTheArray)
{
    // Read position 6 with one element: position 4 lies at array index 2.
    CQVTQue<Item> q;
    Item a{0}, e{5};
    Position(q, 8, 6, 1, &a);
    EXPECT_EQ(q.PutAt(4, &e), 0);
    EXPECT_EQ(q.Count(), 5u);
    EXPECT_EQ(q.Free(), 3u);
    // Filling up to the last free position makes the queue full.
    EXPECT_EQ(q.PutAt(7, &e), 0);
    // Position 7 is index (6 + 7) % 8 = 5, so the next write index is 6, equal to the read index
    // as in an empty queue. The count must still be 8, not 0.
    EXPECT_EQ(q.Count(), 8u);
    EXPECT_EQ(q.Push(&e), 1);
    Item* pOut = nullptr;
    ASSERT_EQ(q.Peek(7, &pOut), 0);
    EXPECT_EQ(pOut, &e);
}

// The queue against a plain model: slots, read position and count.
TEST(CQVTQue, MatchesModelUnderRandomOperations)
{
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::vector<Item> items(64);
    for (int i = 0; i < 64; ++i)
        items[i].value = i;
    for (uint32_t uSize : {1u, 2u, 5u, 8u, 16u}) {
        CQVTQue<Item> q;
        ASSERT_EQ(q.Init(uSize), 0);
        std::vector<Item*> slots(uSize, nullptr);
        uint32_t uRead = 0, uCount = 0;
        for (int step = 0; step < 20000; ++step) {
            Item* pItem = &items[rng() % items.size()];
            // Reaches uSize + 1, so that PutAt and Peek also get positions just outside the
            // capacity.
            const uint32_t uPos = rng() % (uSize + 2);
            Item* pOut = nullptr;
            switch (rng() % 4) {
            case 0: {
                const int iWant = uCount == uSize ? 1 : 0;
                ASSERT_EQ(q.Push(pItem), iWant);
                if (iWant == 0)
                    slots[(uRead + uCount++) % uSize] = pItem;
                break;
            }
            case 1: {
                const int iWant = uCount == 0 ? 1 : 0;
                ASSERT_EQ(q.Pop(&pOut), iWant);
                if (iWant == 0) {
                    ASSERT_EQ(pOut, slots[uRead]);
                    // Clearing the popped slot matters later: if PutAt skips over it, the model
                    // expects Peek to return null there, not the old pointer.
                    slots[uRead] = nullptr;
                    uRead = (uRead + 1) % uSize;
                    --uCount;
                }
                break;
            }
            case 2: {
                const int iWant = uPos >= uSize ? -1 : 0;
                ASSERT_EQ(q.PutAt(uPos, pItem), iWant);
                if (iWant == 0) {
                    slots[(uRead + uPos) % uSize] = pItem;
                    if (uPos >= uCount)
                        uCount = uPos + 1;
                }
                break;
            }
            default: {
                // The capacity is tested before the count. With uSize 5 and uCount 2, position 5
                // gives -1, position 2 gives 1 and position 1 gives 0.
                const int iWant = uPos >= uSize ? -1 : (uPos >= uCount ? 1 : 0);
                ASSERT_EQ(q.Peek(uPos, &pOut), iWant);
                if (iWant == 0) {
                    ASSERT_EQ(pOut, slots[(uRead + uPos) % uSize]);
                }
                break;
            }
            }
            // Compared after every step, so a drift in the count shows at the operation that
            // caused it.
            ASSERT_EQ(q.Count(), uCount);
            ASSERT_EQ(q.Free(), uSize - uCount);
        }
    }
}

} // namespace
