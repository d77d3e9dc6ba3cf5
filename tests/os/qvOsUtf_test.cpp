#include "qvOsUtf.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
    const char* what;
    std::string utf8;
    std::u16string utf16;
};

const Utf8Case kValid[] = {
    {"empty", "", u""},
    {"ascii", "abc", u"abc"},
    {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"two bytes", "\xC3\xA9", u"\u00E9"},
    {"three bytes", "\xE4\xB8\xAD", u"\u4E2D"},
    {"last BMP", "\xEF\xBF\xBF", u"\uFFFF"},
    {"four bytes to pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
};

TEST(OsUtf, ValidTextsConvertBothWays)
{
    for (const Utf8Case& c : kValid) {
        std::u16string wide;
        EXPECT_TRUE(qvOsUtf8ToUtf16(c.utf8.data(), c.utf8.size(), wide)) << c.what;
        EXPECT_EQ(wide, c.utf16) << c.what;
        std::string narrow;
        EXPECT_TRUE(qvOsUtf16ToUtf8(c.utf16.data(), c.utf16.size(), narrow)) << c.what;
        EXPECT_EQ(narrow, c.utf8) << c.what;
    }
}

TEST(OsUtf, InvalidUtf8IsRefusedAndClearsOutput)
{
    const std::string bad[] = {
        "\x80",                 // lone continuation
        "\xC3",                 // truncated at the end
        "\xE4\xB8",             // truncated three-byte form
        "\xC3\x41",             // continuation missing
        "\xC0\xAF",             // overlong '/'
        "\xE0\x80\xAF",         // overlong three-byte
        "\xF0\x82\x82\xAC",     // overlong four-byte
        "\xED\xA0\x80",         // high surrogate in UTF-8
        "\xED\xBF\xBF",         // low surrogate in UTF-8
        "\xF4\x90\x80\x80",     // above U+10FFFF
        "\xF8\x88\x80\x80\x80", // five-byte form
        "\xFF",
        "ok\xC3(", // bad sequence after good text
    };
    for (const std::string& text : bad) {
        std::u16string out = u"stale";
        EXPECT_FALSE(qvOsUtf8ToUtf16(text.data(), text.size(), out))
            << testing::PrintToString(text);
        EXPECT_TRUE(out.empty());
    }
}

TEST(OsUtf, LoneSurrogatesInUtf16AreRefused)
{
    const std::u16string bad[] = {
        u"\xD83D", // high surrogate at the end
        u"\xD83D"
        u"a",             // high surrogate followed by a plain unit
        u"\xDE00",        // low surrogate alone
        u"a\xDE00\xD83D", // reversed pair
        u"\xD83D\xD83D\xDE00",
    };
    for (const std::u16string& text : bad) {
        std::string out = "stale";
        EXPECT_FALSE(qvOsUtf16ToUtf8(text.data(), text.size(), out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(OsUtf, LengthLimitsTheInput)
{
    std::u16string wide;
    // The length ends inside a four-byte form: refused, no read past it.
    EXPECT_FALSE(qvOsUtf8ToUtf16("\xF0\x9F\x98\x80", 3, wide));
    // The length ends before a pair's low half.
    std::string narrow;
    EXPECT_FALSE(qvOsUtf16ToUtf8(u"\xD83D\xDE00", 1, narrow));
    EXPECT_TRUE(qvOsUtf8ToUtf16("abc", 2, wide));
    EXPECT_EQ(wide, u"ab");
}

} // namespace
