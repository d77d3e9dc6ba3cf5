/*
 * Checks that control characters in log text become visible \xHH codes while all else stays as it
 * is, and that a short buffer never ends in half a code.
 */
#include "qvLogText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogText, ControlCharactersAreEscapedAndNothingElse)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"alice", "alice"},
        {"a\rb\nc", "a\\x0Db\\x0Ac"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[2J\x7f\t", "\\x1B[2J\\x7F\\x09"},
        {"\xe8\xaf\xb7 (UTF-8) and \\x0D as typed", "\xe8\xaf\xb7 (UTF-8) and \\x0D as typed"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qvLogSafe(c.in), c.out);
        // Backslashes are not escaped themselves, so a second pass finds nothing left to change.
        EXPECT_EQ(qvLogSafe(qvLogSafe(c.in)), c.out) << "twice changes nothing more";
        char buf[64];
        EXPECT_EQ(qvLogEscape(c.in.data(), c.in.size(), buf, sizeof(buf)), c.out.size());
        EXPECT_EQ(std::string(buf), c.out);
    }
    EXPECT_EQ(qvLogSafe(static_cast<const char*>(nullptr)), "");
}

TEST(LogText, ACutNeverSplitsAnEscape)
{
    char buf[8];
    // "ab" fits, "\x0D" (4) would need 7 of the 8 bytes with the NUL: fits;
    // the next one does not.
    EXPECT_EQ(qvLogEscape("ab\r\n", 4, buf, sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "ab\\x0D");
    // One byte has room for the NUL alone, so the text is empty and the length 0.
    EXPECT_EQ(qvLogEscape("abc", 3, buf, 1), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(qvLogEscape("abc", 3, buf, 0), 0u);
}

} // namespace
