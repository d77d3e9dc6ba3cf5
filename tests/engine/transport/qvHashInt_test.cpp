/*
 * Checks how elements leave an integer-keyed hash table when several share a bucket. The fixture
 * builds an eight-bucket table before each test and chains its own three elements in it, so the
 * tests can follow the links directly. One test unlinks them one by one; the other makes calls
 * that must change nothing.
 */
#include "qvHashInt.h"

#include <gtest/gtest.h>

namespace {

struct Elem {
    QVListLink link;
    uint32_t key;
};

struct qvHashIntTest : ::testing::Test {
    CQVStrHash hash;
    // 3, 11 and 19 all leave 3 modulo 8, so Bucket can find the chain with key 3.
    Elem a{{}, 3}, b{{}, 11}, c{{}, 19}; // one bucket of 8
    void SetUp() override
    {
        ASSERT_EQ(qvHashInit(&hash, 8), 1);
        for (Elem* e : {&a, &b, &c})
            qvHashIntAdd(&hash, &e->link, e->key);
    }
    void TearDown() override { qvHashClean(&hash); }
    CQVList* Bucket() { return qvHashIntBucket(&hash, 3); }
};

TEST_F(qvHashIntTest, UnlinkFixesHeadMiddleAndTail)
{
    CQVList* bucket = Bucket();
    ASSERT_EQ(bucket->head, &a.link);
    qvHashUnlink(&hash, &b.link, b.key);
    EXPECT_EQ(a.link.next, &c.link);
    EXPECT_EQ(c.link.prev, &a.link);
    EXPECT_EQ(b.link.list, nullptr);
    EXPECT_EQ(b.link.next, nullptr);
    qvHashUnlink(&hash, &a.link, a.key);
    EXPECT_EQ(bucket->head, &c.link);
    qvHashUnlink(&hash, &c.link, c.key);
    EXPECT_EQ(bucket->head, nullptr);
    EXPECT_EQ(bucket->tail, nullptr);
}

TEST_F(qvHashIntTest, KeyOfAnotherBucketLeavesTheElementLinked)
{
    qvHashUnlink(&hash, &b.link, 4);
    EXPECT_EQ(b.link.list, Bucket());
    EXPECT_EQ(a.link.next, &b.link);
    // Without buckets nothing happens either.
    CQVStrHash empty;
    qvHashUnlink(&empty, &b.link, b.key);
    EXPECT_EQ(b.link.list, Bucket());
    EXPECT_EQ(qvHashIntBucket(&empty, 1), nullptr);
}

} // namespace
