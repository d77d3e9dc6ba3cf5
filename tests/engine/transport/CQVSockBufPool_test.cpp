#include "CQVSockBufPool.h"

#include <gtest/gtest.h>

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

} // namespace
