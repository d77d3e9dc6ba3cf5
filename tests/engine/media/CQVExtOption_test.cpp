/*
 * Checks how CQVExtOption turns option text into values, from the bare number readers up to
 * lookups by dotted path. The static readers are tested first because Int and Number on a parsed
 * object are expected to give the same results for an element's text. The path tests share kText
 * and call Parse before any lookup, except where an unparsed object is the point. Throughout, a
 * key that is absent gives the caller's default, while a key that is present but not numeric gives
 * 0.
 */
#include "CQVExtOption.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "qvAlloc.h"

namespace {

TEST(ExtOptionNumber, DecimalWithBlanksAndSign)
{
    struct Case {
        const char* text;
        int64_t value;
    };
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Blanks, then at most one sign, then digits up to the first other character: " -12x" gives
    // -12, but "- 3" gives 0 because no digit follows the sign. Overflow saturates:
    // 9223372036854775808 is one past kMax, yet with a minus it is exactly kMin.
    const Case cases[] = {
        {"12", 12},
        {" -12x", -12},
        {"\t\r\n +7", 7},
        {"007", 7},
        {"1 2", 1},
        {"Mode", 0},
        {"", 0},
        {"-", 0},
        {"+-3", 0},
        {"- 3", 0},
        {"x12", 0},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"-9223372036854775808", kMin},
        {"-99999999999999999999999", kMin},
        {"99999999999999999999999", kMax},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CQVExtOption::ReadNumber(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(CQVExtOption::ReadNumber(nullptr), 0);
}

TEST(ExtOptionNumber, IntStopsAtThe32BitEnds)
{
    EXPECT_EQ(CQVExtOption::ReadInt("2147483647"), INT32_MAX);
    EXPECT_EQ(CQVExtOption::ReadInt("2147483648"), INT32_MAX);
    EXPECT_EQ(CQVExtOption::ReadInt("-2147483648"), INT32_MIN);
    EXPECT_EQ(CQVExtOption::ReadInt("-2147483649"), INT32_MIN);
    EXPECT_EQ(CQVExtOption::ReadInt(" -12x"), -12);
}

// The two shapes an option text has: simple elements and groups of them.
constexpr const char* kText =
    "(Option){(Mode){ -12x}(Letters){Mode}(Name){abc}(Path){a&Ab}(Empty){}"
    "(Handle){4294967295}(Audio){(Code){2}(Mode){1}}(Video){}}";

TEST(ExtOption, ReadsNumbersByDottedPath)
{
    CQVExtOption opt;
    ASSERT_EQ(opt.Parse(kText), 1);
    EXPECT_EQ(opt.Int("Option.Mode"), -12);
    // The default of 9 must not appear here: the key exists, so its text "Mode" is read as a
    // number and gives 0.
    EXPECT_EQ(opt.Int("Option.Letters", 9), 0);
    EXPECT_EQ(opt.Int("Option.Empty", 9), 0);
    EXPECT_EQ(opt.Int("Option.Audio.Code"), 2);
    EXPECT_EQ(opt.Int("Option.Audio.Mode"), 1);
    EXPECT_EQ(opt.Number("Option.Handle"), 4294967295LL);
    // 4294967295 fits in 64 bits, so Number returns it whole, while Int clamps the same text to
    // 2147483647.
    EXPECT_EQ(opt.Int("Option.Handle"), INT32_MAX);
}

TEST(ExtOption, AbsentKeysKeepTheirDefault)
{
    CQVExtOption opt;
    ASSERT_EQ(opt.Parse(kText), 1);
    EXPECT_FALSE(opt.Has("Option.Missing"));
    EXPECT_EQ(opt.Int("Option.Missing", 7), 7);
    // Video exists but is an empty group, so Code inside it counts as absent.
    EXPECT_EQ(opt.Int("Option.Video.Code", -1), -1);
    EXPECT_EQ(opt.Number("Option.Audio.Rate", 44100), 44100);
    // A key is looked up at its own level only.
    EXPECT_EQ(opt.Int("Option.Code", 5), 5);
    EXPECT_EQ(opt.Int("Mode", 5), 5);
    EXPECT_TRUE(opt.Has("Option.Empty"));
    EXPECT_TRUE(opt.Has("Option.Audio"));
}

TEST(ExtOption, TextIsTakenOnlyWhenShorterThanTheLimit)
{
    CQVExtOption opt;
    ASSERT_EQ(opt.Parse(kText), 1);
    char out[8];
    EXPECT_EQ(opt.Text("Option.Name", out, 4), 1);
    EXPECT_STREQ(out, "abc");
    // "abc" is not shorter than a limit of 3: ignored, the key stays empty.
    memcpy(out, "zzzzzzz", 8);
    EXPECT_EQ(opt.Text("Option.Name", out, 3), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(opt.Text("Option.Path", out, sizeof(out)), 1);
    // The stored text is "a&Ab"; &A comes back as an opening bracket.
    EXPECT_STREQ(out, "a(b");
    // Refilled so that the empty string below can only come from the failed call.
    memcpy(out, "zzzzzzz", 8);
    EXPECT_EQ(opt.Text("Option.Missing", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(opt.Text("Option.Name", out, 0), 0);
    EXPECT_EQ(opt.Text("Option.Name", nullptr, 8), 0);
}

TEST(ExtOption, EmptyMalformedAndUnparsedTextsHaveNoKeys)
{
    for (const char* text :
         {static_cast<const char*>(nullptr), "", "(Option){(Mode){2}", "Mode=2", "(Option){}"}) {
        CQVExtOption opt;
        // Parse still answers 1 for null, unclosed or bracketless text; such input shows only as
        // missing keys.
        ASSERT_EQ(opt.Parse(text), 1);
        EXPECT_FALSE(opt.Has("Option.Mode")) << (text ? text : "(null)");
        EXPECT_EQ(opt.Int("Option.Mode", -1), -1) << (text ? text : "(null)");
    }
    CQVExtOption never;
    EXPECT_FALSE(never.Has("Option.Mode"));
    EXPECT_EQ(never.Int("Option.Mode", 3), 3);
    char out[4] = "abc";
    EXPECT_EQ(never.Text("Option.Mode", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
}

TEST(ExtOption, ParseFailsWhenMemoryRunsOut)
{
    CQVExtOption opt;
    qvAllocFailAfter(0);
    int result = opt.Parse("(Option){(Mode){1}}");
    // Switched back before the checks, with the result held in a local, so a failing check cannot
    // leave later tests without memory.
    qvAllocFailAfter(-1);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(opt.Has("Option.Mode"));
}

} // namespace
