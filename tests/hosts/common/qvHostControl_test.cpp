// What the browser hosts share: the capture command's parameters (Full
// present, Path present and under 256 bytes) and the report's cut on a
// character boundary.
#include <gtest/gtest.h>

#include "qvHostControl.h"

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

} // namespace
