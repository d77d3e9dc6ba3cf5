/*
 * Checks how one text is handed out in three forms, where Get takes 1 for UTF-8, 2 for the ANSI
 * text and 3 for UTF-16. The form that was set comes back as held, while the other forms are
 * converted on request and then kept, so repeated calls give the same pointer. The tests follow a
 * text from the constructor or Set through Get and its typed counterparts Utf8, Ansi and Utf16.
 * Failures are forced through the allocator's shared failure switch, which has to be turned off
 * again after use.
 */
#include "CQVTextConv.h"

#include <gtest/gtest.h>

#include <string>

#include "qvAlloc.h"

namespace {

struct TextConvTest : ::testing::Test {
    // Runs even when an ASSERT leaves a test early, so a failure switch left on cannot reach the
    // next test.
    void TearDown() override { qvAllocFailAfter(-1); }
};

// Reads up to the terminating zero, so the pointer must not be null and the text must be ended.
std::u16string Wide(const void* text)
{
    return static_cast<const char16_t*>(text);
}
std::string Narrow(const void* text)
{
    return static_cast<const char*>(text);
}

TEST_F(TextConvTest, BorrowedUtf8SourceAndStableConversion)
{
    const char* text = "gr\xC3\xBC\xC3\x9F dich"; // "grüß dich"
    CQVTextConv conv(text, CQVTextConv::kUtf8, 0);
    EXPECT_EQ(conv.Get(1), text);
    const void* wide = conv.Get(3);
    EXPECT_EQ(Wide(wide), u"gr\u00FC\u00DF dich");
    EXPECT_EQ(conv.Get(3), wide);
    EXPECT_EQ(conv.Get(3), wide);
    const void* ansi = conv.Get(2);
    EXPECT_EQ(Narrow(ansi), text);
    // The bytes are equal here, yet the ANSI form has its own buffer and does not alias the
    // borrowed source.
    EXPECT_NE(ansi, static_cast<const void*>(text));
    EXPECT_EQ(conv.Get(2), ansi);
    EXPECT_EQ(conv.Get(1), text);
}

TEST_F(TextConvTest, CopiedSourceIsPrivate)
{
    char text[] = "abc";
    CQVTextConv conv(text, CQVTextConv::kUtf8, 1);
    EXPECT_NE(conv.Get(1), static_cast<const void*>(text));
    // Changing the caller's array after construction shows that the third argument 1 made a copy.
    text[0] = 'x';
    EXPECT_EQ(Narrow(conv.Get(1)), "abc");
    EXPECT_EQ(Wide(conv.Get(3)), u"abc");
}

TEST_F(TextConvTest, Utf16SourceMakesBothNarrowForms)
{
    // U+1F600 as a surrogate pair, then U+00E9.
    const char16_t text[] = u"\U0001F600\u00E9";
    CQVTextConv conv;
    ASSERT_EQ(conv.Set(text, CQVTextConv::kUtf16, 0), 1);
    EXPECT_EQ(conv.Get(3), static_cast<const void*>(text));
    EXPECT_EQ(Narrow(conv.Get(1)), "\xF0\x9F\x98\x80\xC3\xA9");
    EXPECT_EQ(Narrow(conv.Get(2)), "\xF0\x9F\x98\x80\xC3\xA9");
}

TEST_F(TextConvTest, FourByteUtf8BecomesASurrogatePair)
{
    CQVTextConv conv("\xF0\x9F\x98\x80", CQVTextConv::kUtf8);
    const char16_t* wide = conv.Utf16();
    ASSERT_EQ(std::char_traits<char16_t>::length(wide), 2u);
    // 0x1F600 - 0x10000 = 0xF600. Its upper ten bits 0x3D give 0xD83D and its lower ten bits 0x200
    // give 0xDE00.
    EXPECT_EQ(wide[0], 0xD83D);
    EXPECT_EQ(wide[1], 0xDE00);
}

TEST_F(TextConvTest, SetRefusesUnknownFormsAndKeepsWhatItHeld)
{
    CQVTextConv conv("keep", CQVTextConv::kUtf8);
    EXPECT_EQ(conv.Set("x", 4, 0), 0);
    EXPECT_EQ(conv.Set("x", 0, 0), 0);
    EXPECT_EQ(conv.Set(nullptr, 1, 0), 0);
    EXPECT_EQ(Narrow(conv.Get(1)), "keep");
    const char16_t* empty = static_cast<const char16_t*>(conv.Get(4));
    ASSERT_NE(empty, nullptr);
    // Reads a whole char16_t, so the empty text needs two zero bytes, not one.
    EXPECT_EQ(empty[0], 0);
}

TEST_F(TextConvTest, FailuresGiveAnEmptyTextNeverNull)
{
    // Invalid UTF-8: every converted form is empty in its own width.
    CQVTextConv bad("ab\xC3", CQVTextConv::kUtf8);
    ASSERT_NE(bad.Utf16(), nullptr);
    EXPECT_EQ(bad.Utf16()[0], 0);
    EXPECT_STREQ(bad.Ansi(), "");
    EXPECT_STREQ(bad.Utf8(), "ab\xC3"); // the source is given back as it is
    // A lone surrogate does not become UTF-8.
    const char16_t lone[] = {0xD800, u'a', 0};
    CQVTextConv wide(lone, CQVTextConv::kUtf16);
    EXPECT_STREQ(wide.Utf8(), "");
    // Nothing held.
    CQVTextConv empty;
    EXPECT_STREQ(empty.Utf8(), "");
    EXPECT_EQ(empty.Utf16()[0], 0);
}

TEST_F(TextConvTest, OutOfMemory)
{
    CQVTextConv conv("abc", CQVTextConv::kUtf8);
    qvAllocFailAfter(0);
    EXPECT_EQ(conv.Utf16()[0], 0);
    EXPECT_EQ(conv.Set("xyz", CQVTextConv::kUtf8, 1), 0);
    EXPECT_STREQ(conv.Utf8(), ""); // emptied by the failed Set
    qvAllocFailAfter(-1);
    // A failed conversion is tried again once memory is back.
    ASSERT_EQ(conv.Set("xyz", CQVTextConv::kUtf8, 0), 1);
    qvAllocFailAfter(0);
    // This empty answer must not be kept as the converted form, or the call after memory returns
    // would still give it.
    EXPECT_EQ(conv.Utf16()[0], 0);
    qvAllocFailAfter(-1);
    EXPECT_EQ(Wide(conv.Utf16()), u"xyz");
}

TEST_F(TextConvTest, FreeAndResetFromOwnConversion)
{
    CQVTextConv conv("abc", CQVTextConv::kUtf8);
    // This pointer belongs to conv itself, so Set must not release the buffer before taking it
    // over.
    const void* wide = conv.Get(3);
    // Taking one of its own forms as the new source, without a copy, is safe.
    ASSERT_EQ(conv.Set(wide, CQVTextConv::kUtf16, 0), 1);
    EXPECT_EQ(Wide(conv.Get(3)), u"abc");
    EXPECT_EQ(Narrow(conv.Get(1)), "abc");
    conv.Free();
    EXPECT_STREQ(conv.Utf8(), "");
}

} // namespace
