// The page's texts reach the engine alike from both hosts: the control's
// UTF-16 units and the plug-in's browser bytes for the same units give the
// same UTF-8, with one U+FFFD for each unit that is no character.
#include <gtest/gtest.h>

#include "qvHostText.h"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(HostText, OneReplacementPerInvalidUnitFromEitherHost)
{
    // The browser's bytes are what a browser makes of the units: a lone
    // surrogate encoded on its own.
    const struct {
        std::u16string units;
        std::string browser;
        std::string engine;
    } cases[] = {
        {u"x\xD800y", "x\xED\xA0\x80y", "x" + kFffd + "y"},
        {u"x\xDFFF", "x\xED\xBF\xBF", "x" + kFffd},
        {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80", kFffd + kFffd}, // low before high
        {u"\xD800\xD800\xDC00", "\xED\xA0\x80\xF0\x90\x80\x80", kFffd + "\xF0\x90\x80\x80"},
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {u"h\xE9llo", "h\xC3\xA9llo", "h\xC3\xA9llo"},
        {u"\xD7FF\xE000", "\xED\x9F\xBF\xEE\x80\x80",
         "\xED\x9F\xBF\xEE\x80\x80"}, // around the range
        {u"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.browser);
        EXPECT_EQ(qvHostTextFromUnits(c.units.data(), c.units.size()), c.engine);
        EXPECT_EQ(qvHostTextFromBrowser(c.browser.data(), c.browser.size()), c.engine);
    }
}

TEST(HostText, BrowserBytesBeyondUtf16)
{
    const struct {
        std::string browser;
        std::string engine;
    } cases[] = {
        // A pair a browser encoded as two halves is its one character.
        {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
        // Malformed bytes: one each; a cut surrogate is no surrogate.
        {"a\xFF"
         "b",
         "a" + kFffd + "b"},
        {"\xED\xA0", kFffd + kFffd},
        {"\xE2\x82", kFffd + kFffd},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvHostTextFromBrowser(c.browser.data(), c.browser.size()), c.engine) << c.browser;
    EXPECT_EQ(qvHostTextFromBrowser(nullptr, 3), "");
    EXPECT_EQ(qvHostTextFromUnits(nullptr, 3), "");
}

} // namespace
