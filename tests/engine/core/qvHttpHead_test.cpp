#include "qvHttpHead.h"

#include <gtest/gtest.h>

#include <string>

namespace {

uint32_t Len(const std::string& s)
{
    return static_cast<uint32_t>(s.size());
}

TEST(HttpHeadRead, LinesOneByOneUpToTheEmptyLine)
{
    // A lone '\r' belongs to its line; the data need not end in a NUL.
    const std::string head = "HTTP/1.1 200 OK\r\nA: 1\r\rB\r\n\r\nbody\r\n";
    uint32_t pos = 0;
    const char* line = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(qvHttpHeadNext(head.data(), Len(head), &pos, &line, &len), 1);
    EXPECT_EQ(std::string(line, len), "HTTP/1.1 200 OK");
    ASSERT_EQ(qvHttpHeadNext(head.data(), Len(head), &pos, &line, &len), 1);
    EXPECT_EQ(std::string(line, len), "A: 1\r\rB");
    EXPECT_EQ(qvHttpHeadNext(head.data(), Len(head), &pos, &line, &len), 0);
    EXPECT_EQ(pos, qvHttpHeadEnd(head.data(), Len(head)));
    EXPECT_EQ(head.substr(pos), "body\r\n");

    // No complete line left: the position stays.
    pos = 0;
    EXPECT_EQ(qvHttpHeadNext("GET / HTTP/1.1\r", 15, &pos, &line, &len), -1);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(qvHttpHeadNext(nullptr, 4, &pos, &line, &len), -1);
    EXPECT_EQ(qvHttpHeadEnd(nullptr, 4), 0u);
    EXPECT_EQ(qvHttpHeadEnd("\r\n\r\n", 4), 2u); // an empty first line ends the head
    EXPECT_EQ(qvHttpHeadEnd("A\r\n\r", 4), 0u);
}

TEST(HttpHeadRead, FindTakesTheLastLineWithinTheLimitAndTheHead)
{
    const std::string head = "GET /a HTTP/1.1\r\nget /b HTTP/1.1\r\nGET /" + std::string(40, 'c') +
        " HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n";
    const uint32_t end = qvHttpHeadEnd(head.data(), Len(head));
    const char* line = nullptr;
    uint32_t len = 0;
    // The long line is over the limit: the first one stays the match.
    ASSERT_TRUE(qvHttpHeadFind(head.data(), end, "GET ", 0, 40, &line, &len));
    EXPECT_EQ(std::string(line, len), "GET /a HTTP/1.1");
    ASSERT_TRUE(qvHttpHeadFind(head.data(), end, "GET ", 1, 40, &line, &len));
    EXPECT_EQ(std::string(line, len), "get /b HTTP/1.1");
    ASSERT_TRUE(qvHttpHeadFind(head.data(), end, "GET ", 0, 1024, &line, &len));
    EXPECT_EQ(len, 54u);
    // Nothing after the head's empty line is looked at, even in a longer span.
    ASSERT_TRUE(qvHttpHeadFind(head.data(), Len(head), "GET /a", 0, 1024, &line, &len));
    EXPECT_FALSE(qvHttpHeadFind(head.data(), Len(head), "GET /after", 0, 1024, &line, &len));

    // The copying form passes over a line that does not fit its buffer.
    char small[20];
    ASSERT_TRUE(qvHttpHeadLine(head.data(), end, "GET ", 1, small, sizeof(small)));
    EXPECT_STREQ(small, "get /b HTTP/1.1");
    char tiny[10];
    EXPECT_FALSE(qvHttpHeadLine(head.data(), end, "GET ", 0, tiny, sizeof(tiny)));
}

TEST(HttpHeadRead, FieldNamesWithoutBlanksOrCase)
{
    struct Case {
        const char* line;
        int split;
        const char* name; // the name it is, "" none of the two
        const char* value;
    };
    const Case cases[] = {
        {"Content-Length: 12", 1, "Content-Length", " 12"},
        {" content-length\t:12 ", 1, "Content-Length", "12 "},
        {"Content-Lengthx: 12", 1, "", " 12"},
        {"Transfer-Encoding:chunked", 1, "Transfer-Encoding", "chunked"},
        {"Content-Length 12", 0, "", ""},
        {":x:y", 1, "", "x:y"},
    };
    for (const Case& c : cases) {
        const std::string line = c.line;
        QVHttpField f{};
        ASSERT_EQ(qvHttpFieldSplit(line.data(), Len(line), &f), c.split) << c.line;
        if (!c.split)
            continue;
        EXPECT_EQ(std::string(f.value, f.valueLen), c.value) << c.line;
        for (const char* name : {"Content-Length", "Transfer-Encoding"})
            EXPECT_EQ(qvHttpFieldIs(&f, name), std::string(c.name) == name ? 1 : 0)
                << c.line << " / " << name;
    }
}

} // namespace
