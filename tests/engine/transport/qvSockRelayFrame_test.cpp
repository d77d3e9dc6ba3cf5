// The relay frame reader and the HTTP heads of the relay tunnels.
#include "qvSockRelayFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvSockHttpHead.h"

namespace {

// Stores an IPv4 address in the last four of the 16 address bytes; the first twelve stay zero, as
// does extra.
QVNetAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    QVNetAddr x{};
    x.ip[12] = a;
    x.ip[13] = b;
    x.ip[14] = c;
    x.ip[15] = d;
    x.port = port;
    return x;
}

TEST(RelayFrame, WriteAndReadBack)
{
    QVNetAddr a = V4(203, 0, 113, 10, 40001);
    a.extra = 0x1234;
    const uint8_t payload[3] = {7, 8, 9};
    uint8_t buf[64];
    // The frame is a 24-byte head and 3 payload bytes, 27 in all.
    ASSERT_EQ(qvRelayFrameCompose(buf, sizeof(buf), QV_RELAY_FRAME_SEND4, 0, &a, payload, 3), 27u);
    // The payload length comes first in two bytes, the address fills bytes 4 to 19, then follow
    // port 40001 as 0x9C41 and extra, high byte first.
    const uint8_t expect[24] = {0, 3, 0, 0, 0,   0, 0,   0,  0,    0,    0,    0,
                                0, 0, 0, 0, 203, 0, 113, 10, 0x9C, 0x41, 0x12, 0x34};
    EXPECT_EQ(memcmp(buf, expect, 24), 0);
    QVRelayHead head{};
    ASSERT_EQ(qvRelayFrameRead(buf, 27, &head), QV_RELAY_READ_FRAME);
    EXPECT_EQ(head.length, 3);
    EXPECT_EQ(head.type, QV_RELAY_FRAME_SEND4);
    EXPECT_TRUE(qvAddrEqual(&head.addr, &a));
    EXPECT_EQ(head.addr.extra, 0x1234);
}

TEST(RelayFrame, ReaderChecksEveryLength)
{
    uint8_t buf[QV_RELAY_FRAME_MAX + 8] = {};
    QVRelayHead head{};
    // Head incomplete, payload incomplete, exactly complete.
    qvRelayHeadWrite(buf, QV_RELAY_FRAME_DATA4, 0, nullptr, 2048);
    // 23 bytes are one short of the head, and 24 + 2047 are one short of the payload; both ask for
    // more data instead of failing.
    EXPECT_EQ(qvRelayFrameRead(buf, 23, &head), QV_RELAY_READ_MORE);
    EXPECT_EQ(qvRelayFrameRead(buf, 24 + 2047, &head), QV_RELAY_READ_MORE);
    EXPECT_EQ(head.length, 2048); // the head is read as soon as it is there
    EXPECT_EQ(qvRelayFrameRead(buf, 24 + 2048, &head), QV_RELAY_READ_FRAME);
    // One above the limit is refused even before its payload arrives.
    qvRelayHeadWrite(buf, QV_RELAY_FRAME_DATA4, 0, nullptr, 2049);
    // Waiting for more would be wrong here, because a frame of this length can never become valid.
    EXPECT_EQ(qvRelayFrameRead(buf, 24, &head), QV_RELAY_READ_BAD);
    // The length bytes become 0xFF01, that is 65281. The whole buffer is offered, so the refusal
    // does not depend on how much has arrived.
    buf[0] = 0xFF;
    EXPECT_EQ(qvRelayFrameRead(buf, sizeof(buf), &head), QV_RELAY_READ_BAD);
    // Compose refuses a payload beyond the limit or a short buffer.
    EXPECT_EQ(qvRelayFrameCompose(buf, sizeof(buf), 0, 0, nullptr, buf, 2049), 0u);
    // 24 + 7 = 31 bytes do not fit into 30, and the result is 0 instead of a cut frame.
    EXPECT_EQ(qvRelayFrameCompose(buf, 30, 0, 0, nullptr, buf, 7), 0u);
}

TEST(RelayFrame, HostTextForms)
{
    char text[64];
    QVNetAddr a = V4(10, 0, 1, 2, 80);
    ASSERT_TRUE(qvRelayHostText(&a, text, sizeof(text)));
    EXPECT_STREQ(text, "10.0.1.2:80");
    QVNetAddr b{};
    const uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
    memcpy(b.ip, ip6, 16);
    b.port = 443;
    ASSERT_TRUE(qvRelayHostText(&b, text, sizeof(text)));
    // IPv6 groups are printed in upper case without leading zeros, and a run of zero groups is
    // written out, not shortened to "::".
    EXPECT_STREQ(text, "[2001:DB8:FF:0:0:0:0:ABCD]:443");
    // The text needs far more than 10 bytes, so the call fails and does not report a shortened
    // address.
    EXPECT_FALSE(qvRelayHostText(&b, text, 10));
}

TEST(HttpHead, ExactRequestHeads)
{
    char out[1024];
    const QVNetAddr relay = V4(203, 0, 113, 10, 80);
    ASSERT_GT(qvHttpGetHead(out, sizeof(out), &relay), 0u);
    EXPECT_EQ(std::string(out),
              "GET / HTTP/1.1\r\nHost:203.0.113.10:80\r\nAccept:*/*\r\nUser-Agent:qvTunnel client "
              "1.0\r\nContent-Type:*/*\r\nContent-Length:0\r\nqvRelay-Cookie:0/0\r\n\r\n");
    // The two numbers end up in the cookie line as 17/4242, where the GET head carries 0/0.
    ASSERT_GT(qvHttpPostHead(out, sizeof(out), &relay, 17, 4242), 0u);
    EXPECT_EQ(std::string(out),
              "POST / HTTP/1.1\r\nHost:203.0.113.10:80\r\nAccept:*/*\r\nUser-Agent:qvTunnel "
              "client 1.0\r\nContent-Type:*/*\r\nContent-Length:1000000000000\r\nqvRelay-Cookie:17/"
              "4242\r\n\r\n");
    // "alice:s3cret" in Base64; no credentials without a user.
    ASSERT_GT(qvHttpConnectHead(out, sizeof(out), &relay, "alice", "s3cret"), 0u);
    EXPECT_EQ(std::string(out),
              "CONNECT 203.0.113.10:80 HTTP/1.1\r\nHost:203.0.113.10:80\r\nUser-Agent:qvTunnel "
              "client 1.0\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
    // The user name decides: when it is empty, the password is ignored and the Proxy-Authorization
    // line is left out altogether.
    ASSERT_GT(qvHttpConnectHead(out, sizeof(out), &relay, "", "ignored"), 0u);
    EXPECT_EQ(std::string(out),
              "CONNECT 203.0.113.10:80 HTTP/1.1\r\nHost:203.0.113.10:80\r\n"
              "User-Agent:qvTunnel client 1.0\r\n\r\n");
    // A head that does not fit gives 0, so a truncated request is not taken for a complete one.
    EXPECT_EQ(qvHttpGetHead(out, 40, &relay), 0u);
}

TEST(HttpHead, EndLinesCookieAndStatus)
{
    const std::string head = "HTTP/1.1 200 OK\r\nX:1\r\nqvRelay-Cookie: 17/4242\r\n\r\nFRAMES";
    // The result is the offset just behind the empty line, here 49 of 55 bytes, so the frames
    // start there.
    EXPECT_EQ(qvHttpHeadEnd(head.data(), static_cast<uint32_t>(head.size())), head.size() - 6);
    EXPECT_EQ(qvHttpHeadEnd(head.data(), 40), 0u); // empty line not yet there
    // An empty line at the very start already ends the head.
    EXPECT_EQ(qvHttpHeadEnd("\r\n", 2), 2u);
    char line[QV_HTTP_LINE_MAX];
    const uint32_t end = qvHttpHeadEnd(head.data(), static_cast<uint32_t>(head.size()));
    // The search is limited to the head, so frame bytes behind it are not taken for header lines.
    ASSERT_TRUE(qvHttpHeadLine(head.data(), end, QV_HTTP_COOKIE, 0, line, sizeof(line)));
    uint32_t a = 0;
    uint32_t b = 0;
    // The blank after the colon is accepted here, although the request heads above are written
    // without one.
    ASSERT_TRUE(qvHttpCookieParse(line, &a, &b));
    EXPECT_EQ(a, 17u);
    EXPECT_EQ(b, 4242u);
    // A line of 256 bytes or more is never the cookie line.
    const std::string longLine = "qvRelay-Cookie:1/" + std::string(240, '1') + "\r\n\r\n";
    // The line has 17 + 240 = 257 characters; it is skipped, not cut to fit, since a cut number
    // would still look valid.
    EXPECT_FALSE(qvHttpHeadLine(longLine.data(), static_cast<uint32_t>(longLine.size()),
                                QV_HTTP_COOKIE, 0, line, sizeof(line)));
    // Both numbers must be present and nothing may follow them. 4294967296 is 2^32, one more than
    // 32 bits hold, and is refused rather than wrapped to 0.
    for (const char* bad :
         {"qvRelay-Cookie 1/2", "qvRelay-Cookie:12", "qvRelay-Cookie:/2", "qvRelay-Cookie:1/",
          "qvRelay-Cookie:1/2x", "qvRelay-Cookie:4294967296/1"})
        EXPECT_FALSE(qvHttpCookieParse(bad, &a, &b)) << bad;
    EXPECT_TRUE(qvHttpStatusOk("HTTP/1.0 200 Connection established"));
    EXPECT_TRUE(qvHttpStatusOk("HTTP/1.1 200"));
    EXPECT_FALSE(qvHttpStatusOk("HTTP/1.1 407 Proxy Authentication Required"));
    // The status code is expected right behind a single blank, so a second blank makes the line
    // fail even with code 200.
    EXPECT_FALSE(qvHttpStatusOk("HTTP/1.1  200 two blanks"));
}

} // namespace
