// The LAN discovery datagrams: layout, the checked reader, label matching.
#include "qvSockLanMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(LanMsg, ComposeAndParse)
{
    // Both calls below compose into this one buffer, so the parse after each call sees the
    // datagram just written.
    uint8_t buf[QV_LAN_MSG_MAX];
    const uint32_t n = qvLanMsgCompose(buf, sizeof(buf), QV_LAN_SCAN_REQUEST, "lab");
    // 4 bytes, u32 length 4 ("lab" and its NUL), 4 text bytes.
    const uint8_t expect[] = {0, 0x80, 0, 0, 0, 0, 0, 4, 'l', 'a', 'b', 0};
    // The length is asserted first because the byte comparison runs over n bytes and must not pass
    // the end of expect.
    ASSERT_EQ(n, sizeof(expect));
    EXPECT_EQ(memcmp(buf, expect, n), 0);
    uint8_t kind = 0;
    char text[128];
    ASSERT_TRUE(qvLanMsgParse(buf, n, &kind, text, sizeof(text)));
    EXPECT_EQ(kind, QV_LAN_SCAN_REQUEST);
    EXPECT_STREQ(text, "lab");
    // An empty label is a string of one NUL.
    ASSERT_EQ(qvLanMsgCompose(buf, sizeof(buf), QV_LAN_SCAN_ANSWER, ""), 12u);
    // The datagram is 12 bytes, not 9: three more bytes follow the single NUL, so the text takes 4
    // bytes just as "lab" does.
    ASSERT_TRUE(qvLanMsgParse(buf, 12, &kind, text, sizeof(text)));
    EXPECT_EQ(kind, QV_LAN_SCAN_ANSWER);
    EXPECT_STREQ(text, "");
}

TEST(LanMsg, LongNamesAreCutAndBadDatagramsRefused)
{
    uint8_t buf[QV_LAN_MSG_MAX];
    const std::string longName(300, 'n');
    const uint32_t n = qvLanMsgCompose(buf, sizeof(buf), QV_LAN_SCAN_ANSWER, longName.c_str());
    ASSERT_GT(n, 0u);
    uint8_t kind = 0;
    char text[128];
    ASSERT_TRUE(qvLanMsgParse(buf, n, &kind, text, sizeof(text)));
    // The composer shortens the 300 characters without failing, and the parser returns the cut
    // text whole. That needs a text buffer larger than QV_LAN_TEXT_MAX.
    EXPECT_EQ(strlen(text), QV_LAN_TEXT_MAX);

    // A string field of 200 text bytes from another implementation is read
    // and cut to the table's field.
    uint8_t wide[4 + 4 + 200] = {0, 0x81, 0, 0, 0, 0, 0, 200};
    // The 199 letters fill offsets 8 to 206 and the NUL sits at 207, so the length field of 200
    // counts the NUL.
    memset(wide + 8, 'w', 199);
    wide[8 + 199] = 0;
    ASSERT_TRUE(qvLanMsgParse(wide, sizeof(wide), &kind, text, sizeof(text)));
    // The caller's buffer sets the cut here: 128 bytes hold 127 characters and the NUL.
    EXPECT_EQ(strlen(text), 127u);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"shorter than 8", {0, 0x80, 0, 0, 0, 0, 0}},
        {"a transport packet", {0, 0x10, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"length 0", {0, 0x80, 0, 0, 0, 0, 0, 0}},
        {"length beyond the datagram", {0, 0x80, 0, 0, 0, 0, 0, 9, 'a', 'b', 'c', 0}},
        {"no NUL in the text", {0, 0x80, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c', 'd'}},
    };
    // In the length 9 case 4 bytes follow the 8-byte head, so trusting the field would read 5
    // bytes too far.
    for (const Case& c : cases)
        EXPECT_FALSE(qvLanMsgParse(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &kind,
                                   text, sizeof(text)))
            << c.name;
    // A field above 252 bytes.
    std::vector<uint8_t> big(4 + 4 + 256, 'x');
    // The length field matches the 256 bytes that follow and the last byte is NUL, so neither a
    // short datagram nor a missing NUL accounts for the refusal.
    big[0] = 0;
    big[1] = 0x81;
    big[4] = 0;
    big[5] = 0;
    big[6] = 1;
    big[7] = 0; // length 256
    big.back() = 0;
    EXPECT_FALSE(
        qvLanMsgParse(big.data(), static_cast<uint32_t>(big.size()), &kind, text, sizeof(text)));
}

TEST(LanMsg, LabelMatch)
{
    // An empty or null label works as a wildcard on the side where it stands; two labels with text
    // must be equal.
    EXPECT_TRUE(qvLanLabelMatch("", "x"));
    EXPECT_TRUE(qvLanLabelMatch("x", ""));
    EXPECT_TRUE(qvLanLabelMatch("x", "x"));
    EXPECT_FALSE(qvLanLabelMatch("x", "y"));
    EXPECT_TRUE(qvLanLabelMatch(nullptr, "y"));
}

} // namespace
