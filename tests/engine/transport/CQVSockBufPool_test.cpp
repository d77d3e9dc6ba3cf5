#include "CQVSockBufPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(CQVSockBufPool, CapacityClassesAndLimit)
{
    CQVSockBufPool pool;
    struct {
        uint32_t len, room, capacity;
    } cases[] = {
        {1312, 24, 1536}, {0, 24, 256},    {136, 24, 256},
        {137, 24, 512},   {1336, 0, 1536}, {100, 0, 256},
    };
    for (auto c : cases) {
        QVSockBuf* p = pool.BufAlloc(c.len, c.room);
        ASSERT_NE(p, nullptr) << c.len;
        EXPECT_EQ(p->capacity, c.capacity) << c.len;
        EXPECT_EQ(p->offset, 64u);
        EXPECT_EQ(p->length, c.len + c.room);
        EXPECT_LE(p->offset + p->length, p->capacity);
        pool.BufFree(p);
    }
    EXPECT_EQ(pool.BufAlloc(1313, 24), nullptr);
    EXPECT_EQ(pool.BufAlloc(1337, 0), nullptr);
    EXPECT_EQ(pool.BufAlloc(0xFFFFFFF0u, 24), nullptr);
    EXPECT_EQ(pool.UsedCount(), 0u);
}

TEST(CQVSockBufPool, FreedBufferIsReusedByItsClass)
{
    CQVSockBufPool pool;
    QVSockBuf* a = pool.BufAlloc(500, 24);
    QVSockBuf* b = pool.BufAlloc(10, 0);
    EXPECT_EQ(pool.UsedCount(), 2u);
    pool.BufFree(a);
    pool.BufFree(a); // a second free is refused, not a double entry
    EXPECT_EQ(pool.UsedCount(), 1u);
    EXPECT_EQ(pool.BufAlloc(10, 0) == a, false); // another class
    QVSockBuf* c = pool.BufAlloc(520, 0);
    EXPECT_EQ(c, a);
    pool.BufFree(nullptr);
    // Clean frees used buffers too (checked by AddressSanitizer's leak check).
    (void)b;
}

// A queue's first fill takes a slab of buffers at a time, not one buffer
// (two allocations) per block; what was freed is used again.
TEST(CQVSockBufPool, FirstFillGrowsBySlabs)
{
    CQVSockBufPool pool;
    std::vector<QVSockBuf*> held;
    for (uint32_t i = 0; i < 100; ++i) {
        held.push_back(pool.BufAlloc(1024, 24));
        ASSERT_NE(held.back(), nullptr);
        memset(held.back()->Packet(), int(i), 1048); // each buffer its own bytes
    }
    EXPECT_EQ(pool.SlabCount(),
              (100 + CQVSockBufPool::kSlabBuffers - 1) / CQVSockBufPool::kSlabBuffers);
    for (uint32_t i = 0; i < 100; ++i)
        EXPECT_EQ(held[i]->Packet()[1047], uint8_t(i));
    for (QVSockBuf* b : held)
        pool.BufFree(b);
    const uint32_t slabs = pool.SlabCount();
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_NE(pool.BufAlloc(1024, 24), nullptr);
    EXPECT_EQ(pool.SlabCount(), slabs);
    EXPECT_EQ(pool.UsedCount(), 100u);
}

} // namespace
