#include "CQVString.h"

#include <gtest/gtest.h>

#include <memory>

#include "qvAlloc.h"

namespace {

struct DeleteString {
    void operator()(IQVString* s) const { s->Delete(); }
};
using StringPtr = std::unique_ptr<IQVString, DeleteString>;

struct StringTest : ::testing::Test {
    void TearDown() override { qvAllocFailAfter(-1); }
};

TEST_F(StringTest, NewCopiesTheText)
{
    char text[] = "hello";
    StringPtr s(qvStringNew(text));
    ASSERT_TRUE(s);
    text[0] = 'j';
    EXPECT_STREQ(s->Str(), "hello");
    EXPECT_EQ(s->Length(), 5u);
    StringPtr none(qvStringNew(nullptr));
    ASSERT_TRUE(none);
    EXPECT_STREQ(none->Str(), "");
    EXPECT_EQ(none->Length(), 0u);
}

TEST_F(StringTest, Operations)
{
    StringPtr s(qvStringNew("a.b.c"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetAt(0), 'a');
    EXPECT_EQ(s->GetAt(5), 0);
    EXPECT_EQ(s->FindChar('.', 2), 3);
    EXPECT_EQ(s->FindChar('x', 0), -1);
    EXPECT_EQ(s->FindChar(0, 0), -1);
    EXPECT_EQ(s->Find("b.", 0), 2);
    EXPECT_EQ(s->Find("", 5), 5);
    EXPECT_EQ(s->FindOneOfChar('c', 0), 4);
    EXPECT_EQ(s->FindOneOf("cb", 0), 2);
    EXPECT_EQ(s->ReverseFindOneOfChar('.', 1000), 3);
    EXPECT_EQ(s->ReverseFindOneOf("ab", 1000), 2);
    EXPECT_EQ(s->Compare(2, 3, "b.c"), 0);
    EXPECT_EQ(s->Compare(5, 0, ""), 0);
    EXPECT_EQ(s->Compare(6, 0, ""), -1);

    EXPECT_EQ(s->Replace(2, 10, "x"), 1); // outside: unchanged, still success
    EXPECT_STREQ(s->Str(), "a.b.c");
    EXPECT_EQ(s->Replace(2, 1, "XY"), 1);
    EXPECT_STREQ(s->Str(), "a.XY.c");
    EXPECT_EQ(s->Append("!"), 1);
    EXPECT_STREQ(s->Str(), "a.XY.c!");
    EXPECT_EQ(s->SetN("abc", 2), 1);
    EXPECT_STREQ(s->Str(), "ab");
    EXPECT_EQ(s->Set(""), 1);
    EXPECT_STREQ(s->Str(), "");
}

TEST_F(StringTest, MidIsANewObject)
{
    StringPtr s(qvStringNew("abcdef"));
    ASSERT_TRUE(s);
    StringPtr mid(s->Mid(1, 3));
    ASSERT_TRUE(mid);
    EXPECT_STREQ(mid->Str(), "bcd");
    StringPtr past(s->Mid(6, 3));
    ASSERT_TRUE(past);
    EXPECT_STREQ(past->Str(), "");
    s->Set("changed");
    EXPECT_STREQ(mid->Str(), "bcd");
}

TEST_F(StringTest, OutOfMemoryGivesNullOrZero)
{
    // The object itself, then its text.
    for (int allowed : {0, 1}) {
        qvAllocFailAfter(allowed);
        EXPECT_EQ(qvStringNew("text"), nullptr) << allowed;
        qvAllocFailAfter(-1);
    }
    qvAllocFailAfter(1);
    EXPECT_NE(StringPtr(qvStringNew("")), nullptr); // an empty text needs no block
    qvAllocFailAfter(-1);

    StringPtr s(qvStringNew("abcdef"));
    ASSERT_TRUE(s);
    for (int allowed : {0, 1}) {
        qvAllocFailAfter(allowed);
        EXPECT_EQ(s->Mid(1, 2), nullptr) << allowed;
        qvAllocFailAfter(-1);
    }
    qvAllocFailAfter(0);
    EXPECT_EQ(s->Append("0123456789012345678901234567890"), 0);
    EXPECT_STREQ(s->Str(), "abcdef");
    EXPECT_EQ(s->Set("x"), 0);
}

} // namespace
