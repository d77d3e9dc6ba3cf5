// What the browser hosts share: the capture command's parameters (Full
// present, Path present and under 256 bytes) and the report's cut on a
// character boundary.
#include <gtest/gtest.h>

#include "qvHostControl.h"
#include "qvHostUpdate.h"

namespace {

TEST(HostControl, CapScreenParameters)
{
    IQVOMLParser* parser = qvOMLNew();
    ASSERT_NE(parser, nullptr);
    const std::string p255(255, 'p'), p256(256, 'p');
    const struct {
        std::string param;
        bool ok;
    } cases[] = {
        {"(Full){}(Path){/tmp/a.png}", true},
        {"(Full){0}(Path){/tmp/a.png}", true}, // Full's value has no effect
        {"(Path){/tmp/a.png}", false},
        {"(Full){1}", false},
        {"(Full){1}(Path){" + p255 + "}", true},
        {"(Full){1}(Path){" + p256 + "}", false},
        {"(full){1}(Path){/tmp/a.png}", false},
        {"not oml", false},
    };
    for (const auto& c : cases) {
        CQVStrBuf path;
        EXPECT_EQ(qvHostCapScreenPath(parser, c.param.c_str(), path), c.ok) << c.param;
    }
    CQVStrBuf path;
    EXPECT_FALSE(qvHostCapScreenPath(nullptr, "(Full){}(Path){/a}", path));
    parser->Delete();
}

TEST(HostControl, TextsAreCutOnCharacterBoundaries)
{
    const struct {
        const char* text;
        uint32_t max;
        uint32_t length;
    } cases[] = {
        {"abc", 5, 3},
        {"abc", 2, 2},
        {"a\xE4\xB8\xAD", 3, 1},     // inside a three-byte character
        {"a\xE4\xB8\xAD", 4, 4},     // just fits
        {"\xF0\x9F\x98\x80x", 4, 4}, // a four-byte character whole
        {"\xF0\x9F\x98\x80x", 3, 0}, // cut inside it
        {"\xC3\xA9\xC3\xA9", 3, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvHostUtf8Cut(c.text, c.max), c.length) << c.text << " " << c.max;
}

// UTF-16 buffers (a tray tip's 128 units, a prompt's 256) count a character
// beyond U+FFFF twice and keep one unit for the terminator.
TEST(HostControl, TextsCutToUtf16BuffersAndPrompts)
{
    const std::string emoji = "\xF0\x9F\x98\x80";
    const struct {
        std::string text;
        uint32_t units;
        std::string cut;
    } cases[] = {
        {std::string(200, 'x'), 128, std::string(127, 'x')},
        {std::string(127, 'y'), 128, std::string(127, 'y')},
        {std::string(126, 'x') + emoji, 128, std::string(126, 'x')},
        {std::string(125, 'x') + emoji, 128, std::string(125, 'x') + emoji},
        {"\xE4\xB8\xAD\xE6\x96\x87", 2, "\xE4\xB8\xAD"},
        {"ab\xE4\xB8", 8, "ab"}, // a character cut off at the end of the text
        {"abc", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvHostCutToUnits(c.text, c.units), c.cut) << c.text.size() << " " << c.units;
    EXPECT_EQ(qvHostPromptFormat("new %s, install ?", "v1.2.3"), "new v1.2.3, install ?");
    EXPECT_EQ(qvHostPromptFormat("no value", "x"), "no value");
    EXPECT_EQ(qvHostPromptFormat("%s!", std::string(300, 'v')), std::string(255, 'v'));
    EXPECT_EQ(qvHostPromptFormat("%s", "ab" + emoji, 4), "ab");
}

} // namespace
