/*
 * Checks two text helpers for HTTP with tables of input and expected output: one turns a file
 * name's ending into a content type, the other undoes percent escapes.
 */
#include "qvExtHttpText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ExtHttpText, ContentTypeByEnding)
{
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"movie.MP4", "video/mpeg4"},
        {"a/b/movie.mp4", "video/mpeg4"},
        {"README", "application/octet-stream"},
        {"photo.jpg", "image/jpeg"},
        {"photo.JPEG", "image/jpeg"},
        {"clip.ivf", "video/x-ivf"},
        {"draw.bmp", "application/x-bmp"},
        {"part.x_t", "application/x-x_t"},
        {"notes.txt", "text/plain"},
        {"page.xhtml", "text/html"},
        {"feed.xml", "text/xml"},
        {"anything.*", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"}, // ".gz" has no row
        {"dir.v2/file", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(qvExtHttpContentType(c.name), c.type) << c.name;
    // A null name gets the same default type as a name without an ending.
    EXPECT_STREQ(qvExtHttpContentType(nullptr), "application/octet-stream");
}

// A % is decoded only when two hex digits follow, in either case; otherwise it stays as text. In
// %%41 the first % is kept and %41 becomes A, giving %A.
TEST(ExtHttpText, PercentDecoding)
{
    struct Case {
        const char* in;
        // Not a plain char pointer: the %00 row expects a zero byte inside three characters, where
        // a C string would end after x.
        std::string out;
    } cases[] = {
        {"my%20file.txt", "my file.txt"},
        {"%41%62%6a%6A", "Abjj"},
        {"100%zz.txt", "100%zz.txt"},
        {"%", "%"},
        {"a%2", "a%2"},
        {"a%2g", "a%2g"},
        {"%%41", "%A"},
        {"%2e%2e%2fsecret", "../secret"},
        {"plain", "plain"},
        {"x%00y", std::string("x\0y", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qvExtHttpDecode(c.in), c.out) << c.in;
}

} // namespace
