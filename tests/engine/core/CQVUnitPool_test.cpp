#include "CQVUnitPool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "qvAlloc.h"

namespace {

struct Record {
    int value = 0;
    CQVStrBuf text; // owns memory, so a missing reset shows as a leak or stale text
};

struct UnitPoolTest : ::testing::Test {
    void TearDown() override { qvAllocFailAfter(-1); }
    CQVUnitPool<Record> pool;
};

TEST_F(UnitPoolTest, InitLimits)
{
    EXPECT_EQ(pool.Init(0), 0);
    EXPECT_EQ(pool.Init(0x10001), 0);
    EXPECT_EQ(pool.Count(), 0u);
    EXPECT_EQ(pool.Alloc(), 0u);
    EXPECT_EQ(pool.Init(0x10000), 1);
    EXPECT_EQ(pool.Count(), 0x10000u);
    qvAllocFailAfter(0);
    EXPECT_EQ(pool.Init(4), 0);
    qvAllocFailAfter(1); // units allocated, name hash refused
    EXPECT_EQ(pool.Init(4, true), 0);
    qvAllocFailAfter(-1);
    EXPECT_EQ(pool.Count(), 0u);
}

TEST_F(UnitPoolTest, AllocUntilExhausted)
{
    ASSERT_EQ(pool.Init(4), 1);
    std::set<uint32_t> indexes;
    for (uint32_t i = 0; i < 4; ++i) {
        Record* r = nullptr;
        uint32_t h = pool.Alloc(&r);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(qvHandleIndex(h), i); // fresh units go out in index order
        EXPECT_GE(qvHandleCookie(h), 1);
        EXPECT_EQ(pool.Find(h), r);
        indexes.insert(qvHandleIndex(h));
    }
    EXPECT_EQ(pool.UsedCount(), 4u);
    EXPECT_EQ(pool.Alloc(), 0u); // the owner logs its own text for this
}

TEST_F(UnitPoolTest, RefusedHandles)
{
    ASSERT_EQ(pool.Init(4), 1);
    uint32_t h = pool.Alloc();
    ASSERT_NE(h, 0u);
    const uint16_t cookie = qvHandleCookie(h);
    const uint32_t refused[] = {
        0,
        qvHandleMake(4, cookie),                                     // index N
        qvHandleMake(0xFFFF, cookie),                                // far beyond
        qvHandleMake(0, static_cast<uint16_t>(cookie == 1 ? 2 : 1)), // wrong cookie
        qvHandleMake(1, cookie),                                     // a free unit
    };
    for (uint32_t bad : refused) {
        EXPECT_EQ(pool.Find(bad), nullptr) << std::hex << bad;
        EXPECT_EQ(pool.Release(bad), 0) << std::hex << bad;
    }
    // After release and reuse the old handle is stale.
    ASSERT_EQ(pool.Release(h), 1);
    EXPECT_EQ(pool.Find(h), nullptr);
    EXPECT_EQ(pool.Release(h), 0);
    uint32_t again = pool.Alloc();
    EXPECT_EQ(qvHandleIndex(again), 0u);
    EXPECT_NE(again, h);
    EXPECT_EQ(pool.Find(h), nullptr);
    EXPECT_NE(pool.Find(again), nullptr);
}

TEST_F(UnitPoolTest, MostRecentlyFreedFirstAndCookieRenewed)
{
    ASSERT_EQ(pool.Init(8, false, true), 1);
    std::vector<uint32_t> h;
    for (int i = 0; i < 5; ++i)
        h.push_back(pool.Alloc());
    ASSERT_EQ(pool.Release(h[1]), 1);
    ASSERT_EQ(pool.Release(h[3]), 1);
    uint32_t a = pool.Alloc();
    uint32_t b = pool.Alloc();
    EXPECT_EQ(qvHandleIndex(a), 3u);
    EXPECT_EQ(qvHandleIndex(b), 1u);
    EXPECT_NE(qvHandleCookie(a), qvHandleCookie(h[3]));
    EXPECT_NE(qvHandleCookie(b), qvHandleCookie(h[1]));
    EXPECT_EQ(qvHandleIndex(pool.Alloc()), 5u); // then the untouched units
}

// AllocLowest fills from the front whatever the release order, and shares
// the free list with Alloc; HandleOf finds a unit's handle from its value.
TEST_F(UnitPoolTest, LowestFreeIndexFirst)
{
    ASSERT_EQ(pool.Init(6, false, true), 1);
    std::vector<uint32_t> h;
    for (int i = 0; i < 5; ++i)
        h.push_back(pool.AllocLowest());
    EXPECT_EQ(qvHandleIndex(h[4]), 4u);
    ASSERT_EQ(pool.Release(h[1]), 1);
    ASSERT_EQ(pool.Release(h[3]), 1);
    Record* r = nullptr;
    const uint32_t a = pool.AllocLowest(&r);
    EXPECT_EQ(qvHandleIndex(a), 1u);
    EXPECT_NE(qvHandleCookie(a), qvHandleCookie(h[1]));
    EXPECT_EQ(pool.Find(a), r);
    EXPECT_EQ(qvHandleIndex(pool.Alloc()), 3u); // still on the free list's front
    EXPECT_EQ(qvHandleIndex(pool.AllocLowest()), 5u);
    EXPECT_EQ(pool.AllocLowest(), 0u);
    EXPECT_EQ(pool.UsedCount(), 6u);
    // A unit's handle from the value it holds; 0 once it is free.
    EXPECT_EQ(pool.HandleOf(r), a);
    ASSERT_EQ(pool.Release(a), 1);
    EXPECT_EQ(pool.HandleOf(r), 0u);
    EXPECT_EQ(pool.HandleOf(nullptr), 0u);
}

TEST_F(UnitPoolTest, ReleaseClearsTheUnit)
{
    ASSERT_EQ(pool.Init(1), 1);
    Record* r = nullptr;
    uint32_t h = pool.Alloc(&r);
    r->value = 7;
    ASSERT_EQ(r->text.Assign("held text"), 1);
    ASSERT_EQ(pool.Release(h), 1);
    h = pool.Alloc(&r);
    EXPECT_EQ(r->value, 0);
    EXPECT_STREQ(r->text.Str(), "");
}

TEST_F(UnitPoolTest, WalkInAllocationOrderAndReleaseWhileWalking)
{
    ASSERT_EQ(pool.Init(6), 1);
    std::vector<uint32_t> h;
    for (int i = 0; i < 5; ++i) {
        Record* r = nullptr;
        h.push_back(pool.Alloc(&r));
        r->value = i;
    }
    pool.Release(h[2]);
    std::vector<uint32_t> walked;
    for (uint32_t x = pool.First(); x; x = pool.Next(x))
        walked.push_back(x);
    EXPECT_EQ(walked, (std::vector<uint32_t>{h[0], h[1], h[3], h[4]}));
    int sum = 0;
    pool.ForEach([&](uint32_t handle, Record& r) {
        sum += r.value;
        EXPECT_EQ(pool.Release(handle), 1);
    });
    EXPECT_EQ(sum, 0 + 1 + 3 + 4);
    EXPECT_EQ(pool.UsedCount(), 0u);
    EXPECT_EQ(pool.First(), 0u);
}

TEST_F(UnitPoolTest, NamesShareBucketsButMatchExactly)
{
    ASSERT_EQ(pool.Init(100, true), 1);
    // "\x12" and "\xC3\xA9" share bucket 18 of 100.
    uint32_t a = pool.Alloc();
    uint32_t b = pool.Alloc();
    ASSERT_EQ(pool.SetName(a, "\x12"), 1);
    ASSERT_EQ(pool.SetName(b, "\xC3\xA9"), 1);
    EXPECT_EQ(pool.FindName("\xC3\xA9"), b);
    EXPECT_EQ(pool.FindName("\x12"), a);
    EXPECT_EQ(pool.FindName("x"), 0u);
    EXPECT_STREQ(pool.NameOf(b), "\xC3\xA9");
    // Renaming moves the unit; releasing drops its name.
    ASSERT_EQ(pool.SetName(a, "other"), 1);
    EXPECT_EQ(pool.FindName("\x12"), 0u);
    EXPECT_EQ(pool.FindName("other"), a);
    ASSERT_EQ(pool.Release(b), 1);
    EXPECT_EQ(pool.FindName("\xC3\xA9"), 0u);
    EXPECT_EQ(pool.SetName(b, "stale"), 0);
    // Out of memory: the unit is left without a name.
    qvAllocFailAfter(0);
    EXPECT_EQ(pool.SetName(a, "another"), 0);
    qvAllocFailAfter(-1);
    EXPECT_EQ(pool.FindName("other"), 0u);
    EXPECT_EQ(pool.FindName("another"), 0u);

    CQVUnitPool<Record> unnamed;
    ASSERT_EQ(unnamed.Init(2), 1);
    EXPECT_EQ(unnamed.SetName(unnamed.Alloc(), "x"), 0);
    EXPECT_EQ(unnamed.FindName("x"), 0u);
}

TEST_F(UnitPoolTest, IndexAddressedUnits)
{
    ASSERT_EQ(pool.Init(2), 1);
    Record* r = nullptr;
    int i = pool.AllocIndex(&r);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(pool.AtIndex(0), r);
    EXPECT_EQ(pool.AtIndex(1), nullptr);
    EXPECT_EQ(pool.AtIndex(2), nullptr);
    EXPECT_EQ(pool.AllocIndex(), 1);
    EXPECT_EQ(pool.AllocIndex(), -1);
    EXPECT_EQ(pool.ReleaseIndex(0), 1);
    EXPECT_EQ(pool.ReleaseIndex(0), 0);
    EXPECT_EQ(pool.ReleaseIndex(5), 0);
    EXPECT_EQ(pool.AllocIndex(), 0);
}

} // namespace
