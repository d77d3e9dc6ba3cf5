#include "CQVStrHash.h"

#include <gtest/gtest.h>

#include "qvAlloc.h"

namespace {

struct Entry {
    QVListLink link;
    const char* key;
};

TEST(StrHash, KeyHashUsesSignedBytes)
{
    struct Case {
        const char* key;
        uint32_t hash;
        uint32_t bucket100;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"a", 97, 97},
        {"ab", 97 * 31 + 98, (97 * 31 + 98) % 100},
        // 0xC3 0xA9 count as -61 and -87: -61 * 31 - 87 = -1978. Unsigned
        // bytes would give 6214, bucket 14.
        {"\xC3\xA9", 4294965318u, 18},
        {"\xFF", 0xFFFFFFFFu, 95},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qvHashKey(c.key), c.hash) << c.key;
        EXPECT_EQ(qvHashKey(c.key) % 100, c.bucket100) << c.key;
    }
}

TEST(StrHash, NoBucketsMeansNothingHappens)
{
    CQVStrHash hash;
    Entry e{{}, "x"};
    qvHashAdd(&hash, &e.link, e.key);
    EXPECT_EQ(e.link.list, nullptr);
    EXPECT_EQ(qvHashFind(&hash, "x"), nullptr);
    qvHashRemove(&hash, &e.link, e.key);
    EXPECT_EQ(qvHashInit(&hash, 0), 0);
    EXPECT_EQ(hash.buckets, nullptr);
}

TEST(StrHash, SharedBucketHoldsOtherKeysAndCallerCompares)
{
    CQVStrHash hash;
    ASSERT_EQ(qvHashInit(&hash, 100), 1);
    // "a" hashes to 97, "\xC3\xA9" to bucket 18, "\x12" to 18 as well.
    Entry a{{}, "a"}, e1{{}, "\xC3\xA9"}, e2{{}, "\x12"};
    ASSERT_EQ(qvHashKey("\x12") % 100, 18u);
    qvHashAdd(&hash, &a.link, a.key);
    qvHashAdd(&hash, &e2.link, e2.key);
    qvHashAdd(&hash, &e1.link, e1.key);
    // The lookup answers the first of the bucket, whose key differs.
    EXPECT_EQ(qvHashFind(&hash, "\xC3\xA9"), &e2.link);
    EXPECT_EQ(qvHashFind(&hash, "\xC3\xA9")->next, &e1.link);
    EXPECT_EQ(qvHashFind(&hash, "a"), &a.link);
    EXPECT_EQ(qvHashFind(&hash, "b"), nullptr);

    // Adding again, or removing with the key of another bucket, changes nothing.
    qvHashAdd(&hash, &e1.link, e1.key);
    qvHashRemove(&hash, &e1.link, "a");
    EXPECT_EQ(qvHashFind(&hash, "\x12")->next, &e1.link);

    qvHashRemove(&hash, &e2.link, e2.key);
    EXPECT_EQ(qvHashFind(&hash, "\xC3\xA9"), &e1.link);
    EXPECT_EQ(e2.link.list, nullptr);

    qvHashClean(&hash);
    EXPECT_EQ(hash.buckets, nullptr);
    EXPECT_EQ(hash.count, 0u);
    EXPECT_EQ(qvHashFind(&hash, "a"), nullptr);
}

TEST(StrHash, InitFailureLeavesNoBuckets)
{
    CQVStrHash hash;
    qvAllocFailAfter(0);
    EXPECT_EQ(qvHashInit(&hash, 16), 0);
    qvAllocFailAfter(-1);
    EXPECT_EQ(hash.buckets, nullptr);
    EXPECT_EQ(hash.count, 0u);
}

} // namespace
