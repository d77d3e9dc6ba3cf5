#include "CQVStrBuf.h"

#include <gtest/gtest.h>

#include <string>

#include "qvAlloc.h"

namespace {

// Turns the allocation seam off again however a test ends.
struct StrBufTest : ::testing::Test {
    void TearDown() override { qvAllocFailAfter(-1); }
};

TEST_F(StrBufTest, ReserveRoundsToMultiplesOf32)
{
    struct Case {
        uint32_t before, asked, capacity;
    };
    const Case cases[] = {{0, 0, 32},  {0, 31, 32},  {0, 32, 64}, {0, 63, 64},
                          {0, 64, 96}, {64, 10, 64}, {64, 63, 64}};
    for (const Case& c : cases) {
        CQVStrBuf b;
        if (c.before) {
            ASSERT_EQ(b.Reserve(c.before - 1, 0), 1);
        }
        ASSERT_EQ(b.Capacity(), c.before);
        EXPECT_EQ(b.Reserve(c.asked, 1), 1);
        EXPECT_EQ(b.Capacity(), c.capacity) << c.before << " " << c.asked;
    }
}

TEST_F(StrBufTest, ReserveKeepsTheTextOnlyWhenAsked)
{
    CQVStrBuf b("hello");
    ASSERT_EQ(b.Reserve(100, 1), 1);
    EXPECT_STREQ(b.Str(), "hello");
    EXPECT_EQ(b.Length(), 5u);
    ASSERT_EQ(b.Reserve(200, 0), 1);
    EXPECT_STREQ(b.Str(), "");
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(b.Capacity(), 224u);
}

TEST_F(StrBufTest, AssignRules)
{
    CQVStrBuf b;
    EXPECT_EQ(b.Assign("abc", 2), 1);
    EXPECT_STREQ(b.Str(), "ab");
    EXPECT_EQ(b.Length(), 2u);
    EXPECT_EQ(b.Assign(""), 1);
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Capacity(), 0u);
    EXPECT_STREQ(b.Str(), "");
    EXPECT_EQ(b.Assign(nullptr), 1);
    EXPECT_STREQ(b.Str(), "");
    // Assign releases the old block: a large buffer shrinks to what the text needs.
    ASSERT_EQ(b.Reserve(500, 0), 1);
    EXPECT_EQ(b.Assign("x"), 1);
    EXPECT_EQ(b.Capacity(), 32u);
    // A text taken from the buffer itself survives the release.
    ASSERT_EQ(b.Assign("0123456789"), 1);
    EXPECT_EQ(b.Assign(b.Str() + 4, 3), 1);
    EXPECT_STREQ(b.Str(), "456");
}

TEST_F(StrBufTest, AppendGrowsAndNeverShrinks)
{
    CQVStrBuf b;
    std::string expected;
    uint32_t lastCapacity = 0;
    int reallocations = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(b.Append("abc"), 1);
        expected += "abc";
        if (b.Capacity() != lastCapacity)
            ++reallocations;
        EXPECT_GE(b.Capacity(), lastCapacity);
        EXPECT_EQ(b.Capacity() % 32, 0u);
        EXPECT_GE(b.Capacity(), b.Length() + 1);
        lastCapacity = b.Capacity();
    }
    EXPECT_EQ(b.Str(), expected);
    EXPECT_EQ(reallocations, 19); // 600 bytes in blocks of 32
    ASSERT_EQ(b.Append("abcdef", 2), 1);
    EXPECT_EQ(b.Length(), 602u);
    // Appending the buffer to itself works across a reallocation.
    CQVStrBuf self("0123456789abcdefghijklmnopqrstu"); // 31 bytes, capacity 32
    ASSERT_EQ(self.Append(self.Str()), 1);
    EXPECT_STREQ(self.Str(), "0123456789abcdefghijklmnopqrstu0123456789abcdefghijklmnopqrstu");
}

TEST_F(StrBufTest, EqualAndConcatenation)
{
    CQVStrBuf empty, ab("ab");
    EXPECT_TRUE(empty.Equal(""));
    EXPECT_TRUE(empty.Equal(nullptr));
    EXPECT_FALSE(empty.Equal("a"));
    EXPECT_TRUE(ab.Equal("ab"));
    EXPECT_FALSE(ab.Equal("abc"));
    EXPECT_FALSE(ab.Equal("a"));
    EXPECT_STREQ((ab + CQVStrBuf("cd")).Str(), "abcd");
    EXPECT_STREQ((ab + "x").Str(), "abx");
    EXPECT_STREQ(("x" + ab).Str(), "xab");
    EXPECT_EQ((empty + "").Data(), nullptr);
    CQVStrBuf copy(ab);
    EXPECT_NE(copy.Data(), ab.Data());
    EXPECT_STREQ(copy.Str(), "ab");
}

TEST_F(StrBufTest, CompareAt)
{
    const CQVStrBuf b("hello");
    struct Case {
        uint32_t position, count;
        const char* text;
        int sign;
    };
    const Case cases[] = {
        {0, 5, "hello", 0}, {1, 3, "ell", 0}, {1, 3, "elx", -1}, {3, 10, "lo", 0},
        {3, 10, "lp", -1},  {0, 2, "hz", -1}, {0, 2, "ha", 1},   {2, 0, "zz", 0},
        {5, 0, "", 0},      {5, 3, "a", -1},  {6, 0, "", -1},
    };
    for (const Case& c : cases) {
        int r = b.CompareAt(c.position, c.count, c.text);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.position << " " << c.text;
    }
}

TEST_F(StrBufTest, Find)
{
    const CQVStrBuf b("abcabc");
    struct Case {
        const char* text;
        uint32_t start;
        int result;
    };
    const Case cases[] = {
        {"bc", 0, 1}, {"bc", 2, 4}, {"bc", 5, -1}, {"c", 5, 5},        {"", 0, 0},
        {"", 6, 6},   {"", 7, -1},  {"x", 6, -1},  {"abcabcx", 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(b.Find(c.text, c.start), c.result) << c.text << " " << c.start;
    EXPECT_EQ(CQVStrBuf().Find("", 0), 0);
    EXPECT_EQ(CQVStrBuf().Find("a", 0), -1);
}

TEST_F(StrBufTest, FindOneOfAndReverse)
{
    const CQVStrBuf b("a.b.c");
    struct Case {
        const char* set;
        uint32_t start;
        int forward, reverse;
    };
    const Case cases[] = {
        {".", 0, 1, -1},  {".", 1, 1, 1},  {".", 2, 3, 1},     {".", 4, -1, 3}, {".", 1000, -1, 3},
        {"cb", 0, 2, -1}, {"", 0, -1, -1}, {"xyz", 0, -1, -1}, {"a", 4, -1, 0}, {"c", 5, -1, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b.FindOneOf(c.set, c.start), c.forward) << c.set << " " << c.start;
        EXPECT_EQ(b.ReverseFindOneOf(c.set, c.start), c.reverse) << c.set << " " << c.start;
    }
    EXPECT_EQ(CQVStrBuf().ReverseFindOneOf(".", 0), -1);
    EXPECT_EQ(CQVStrBuf().FindOneOf(".", 0), -1);
}

TEST_F(StrBufTest, InsertAndReplaceRanges)
{
    struct Case {
        uint32_t position, length;
        const char* text; // null: Insert three 'x'
        const char* result;
    };
    const Case cases[] = {
        {2, 10, "Z", "abc"},    {4, 0, "Z", "abc"},       {0, 3, "", ""},
        {1, 1, "XYZ", "aXYZc"}, {0, 0, "<", "<abc"},      {3, 0, ">", "abc>"},
        {0, 2, "Q", "Qc"},      {1, 1, nullptr, "axxxc"}, {3, 0, nullptr, "abcxxx"},
        {2, 2, nullptr, "abc"}, {1, 2, "", "a"},
    };
    for (const Case& c : cases) {
        CQVStrBuf b("abc");
        int r = c.text ? b.Replace(c.position, c.length, c.text)
                       : b.Insert(c.position, c.length, 3, 'x');
        EXPECT_EQ(r, 1);
        EXPECT_STREQ(b.Str(), c.result) << c.position << " " << c.length;
        EXPECT_EQ(b.Length(), std::string(c.result).size());
    }
    // Growth past the block, and a replacement text taken from the buffer itself.
    CQVStrBuf b("0123456789");
    ASSERT_EQ(b.Insert(5, 0, 40, '-'), 1);
    EXPECT_EQ(b.Length(), 50u);
    EXPECT_EQ(b.Capacity(), 64u);
    CQVStrBuf self("abcdef");
    ASSERT_EQ(self.Replace(0, 2, self.Str() + 3), 1);
    EXPECT_STREQ(self.Str(), "defcdef");
    // An empty buffer takes an insertion at 0.
    CQVStrBuf empty;
    ASSERT_EQ(empty.Replace(0, 0, "new"), 1);
    EXPECT_STREQ(empty.Str(), "new");
}

TEST_F(StrBufTest, Mid)
{
    const CQVStrBuf b("abcdef");
    EXPECT_STREQ(b.Mid(2, 3).Str(), "cde");
    EXPECT_STREQ(b.Mid(2).Str(), "cdef");
    EXPECT_STREQ(b.Mid(0, 0).Str(), "");
    EXPECT_STREQ(b.Mid(5, 100).Str(), "f");
    EXPECT_STREQ(b.Mid(6, 1).Str(), "");
    EXPECT_STREQ(b.Mid(60, 1).Str(), "");
    CQVStrBuf out("old");
    EXPECT_EQ(b.Mid(1, 2, out), 1);
    EXPECT_STREQ(out.Str(), "bc");
}

TEST_F(StrBufTest, GetAtAndSetLength)
{
    CQVStrBuf b("abc");
    EXPECT_EQ(b.GetAt(0), 'a');
    EXPECT_EQ(b.GetAt(2), 'c');
    EXPECT_EQ(b.GetAt(3), 0);
    EXPECT_EQ(b.GetAt(1000), 0);
    EXPECT_EQ(CQVStrBuf().GetAt(0), 0);
    ASSERT_EQ(b.Reserve(40, 1), 1);
    b.Data()[3] = 'd';
    EXPECT_EQ(b.SetLength(4), 1);
    EXPECT_STREQ(b.Str(), "abcd");
    EXPECT_EQ(b.SetLength(b.Capacity()), 0);
    EXPECT_EQ(b.Length(), 4u);
}

// Every operation that fails to allocate leaves the buffer as it was.
TEST_F(StrBufTest, AllocationFailureLeavesBufferUnchanged)
{
    struct Case {
        const char* name;
        int (*op)(CQVStrBuf&);
    };
    const Case cases[] = {
        {"Reserve", [](CQVStrBuf& b) { return b.Reserve(40, 1); }},
        {"Append",
         [](CQVStrBuf& b) { return b.Append("0123456789012345678901234567890123456789"); }},
        {"AppendChar", [](CQVStrBuf& b) { return b.Reserve(31, 1) ? b.AppendChar('!') : 0; }},
        {"Insert", [](CQVStrBuf& b) { return b.Insert(1, 1, 40, 'x'); }},
        {"Replace",
         [](CQVStrBuf& b) { return b.Replace(0, 1, "0123456789012345678901234567890123456789"); }},
    };
    for (const Case& c : cases) {
        CQVStrBuf b("0123456789012345678901234567890"); // 31 bytes: the block is full
        const char* data = b.Data();
        qvAllocFailAfter(0);
        EXPECT_EQ(c.op(b), 0) << c.name;
        qvAllocFailAfter(-1);
        EXPECT_EQ(b.Data(), data) << c.name;
        EXPECT_STREQ(b.Str(), "0123456789012345678901234567890") << c.name;
        EXPECT_EQ(b.Capacity(), 32u) << c.name;
    }
    // Assign releases first, so a failed Assign leaves an empty buffer.
    CQVStrBuf b("abc"), src("abcdef"), out("keep");
    qvAllocFailAfter(0);
    EXPECT_EQ(b.Assign("xyz"), 0);
    EXPECT_STREQ(b.Str(), "");
    EXPECT_EQ(b.Data(), nullptr);
    // Mid and concatenation give empty results.
    EXPECT_EQ(src.Mid(1, 2, out), 0);
    EXPECT_STREQ(out.Str(), "");
    EXPECT_STREQ((src + "x").Str(), "");
}

} // namespace
