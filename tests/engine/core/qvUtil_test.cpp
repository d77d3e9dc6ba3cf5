/*
 * Feeds the general helper functions fixed inputs and compares the results with known answers:
 * encodings, digests, RC4, zlib, buffers, addresses, time texts, packed strings, paths and
 * numbers. Many tests walk a local table of cases and add the failing input to the message. The
 * helpers in the unnamed namespace build byte lists and addresses and turn binary results into hex
 * text for comparison. No state passes between tests. Sizes given by pointer work both ways,
 * capacity in and length out, so the tests set them again before a further call.
 */
#include "qvUtil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Goes through qvHexText, so the digest and cipher tests also depend on that function. The buffer
// takes two digits a byte and a NUL: 32 bytes need 65 characters.
std::string Hex(const void* data, size_t len)
{
    std::string out(len * 2 + 1, '\0');
    EXPECT_EQ(qvHexText(data, uint32_t(len), out.data(), uint32_t(out.size())), 1);
    // Drops the NUL, which would count as a character of the string and make every comparison with
    // a literal fail.
    out.resize(len * 2);
    return out;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

// Fills ip from byte 0 and leaves the rest zero, so {1, 2, 3} gives 1, 2, 3 and then zeros. The
// list must fit the array, as n is not checked.
QVNetAddr Addr(std::initializer_list<int> ip, uint16_t port = 0, uint16_t extra = 0)
{
    QVNetAddr a{};
    size_t n = 0;
    for (int b : ip)
        a.ip[n++] = uint8_t(b);
    a.port = port;
    a.extra = extra;
    return a;
}

// Uses EXPECT because the fatal ASSERT macros do not compile in a function that returns a value. A
// mistyped address shows up as a failure with its text.
QVNetAddr UtilV6(const char* text)
{
    QVNetAddr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.ip), 1) << text;
    return a;
}

// Puts the four bytes at the end of ip, after 12 zero bytes. This is the layout that qvAddrType
// reports as IPv4.
QVNetAddr UtilV4(const char* text)
{
    QVNetAddr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, a.ip + 12), 1) << text;
    return a;
}

} // namespace

// ---- Base64 ----

TEST(UtilBase64, PublishedVectorsRoundTrip)
{
    const struct {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        char text[32];
        // Goes in as the capacity and comes back as the text length without the NUL, 8 for "foob".
        uint32_t size = sizeof(text);
        ASSERT_EQ(qvBase64Encode(c.plain, uint32_t(strlen(c.plain)), text, &size), 1) << c.plain;
        EXPECT_STREQ(text, c.encoded);
        EXPECT_EQ(size, strlen(c.encoded));

        char plain[32];
        uint32_t got = sizeof(plain);
        ASSERT_EQ(qvBase64Decode(c.encoded, plain, &got), 1) << c.encoded;
        // Built from the returned length, so the check does not rely on a NUL after the decoded
        // bytes.
        EXPECT_EQ(std::string(plain, got), c.plain);
    }
}

TEST(UtilBase64, OutputTooSmallOrTextInvalid)
{
    char text[4];
    uint32_t size = sizeof(text); // "Zm9v" needs 5 bytes with its NUL
    EXPECT_EQ(qvBase64Encode("foo", 3, text, &size), 0);

    uint8_t out[8];
    // In turn: a character outside the alphabet, a space, padding in front, data after padding,
    // and padding after a complete group.
    for (const char* bad : {"Zm9v!", "Zm 9v", "=Zm9", "Zg=a", "Zm9v===="}) {
        uint32_t got = sizeof(out);
        EXPECT_EQ(qvBase64Decode(bad, out, &got), 0) << bad;
    }
    uint32_t small = 2; // "Zm9v" decodes to 3 bytes
    EXPECT_EQ(qvBase64Decode("Zm9v", out, &small), 0);
}

// 32 bytes make 11 groups of 4 characters, 44 in all and 45 with the NUL. The function still
// insists on 64 bytes of room, so 63 is refused.
TEST(UtilBase64, DigestFormNeeds64BytesAndExactly32)
{
    uint8_t digest[32];
    for (int n = 0; n < 32; ++n)
        digest[n] = uint8_t(n * 7);
    char text[64];
    EXPECT_EQ(qvBase64Encode32(digest, text, 63), 0);
    ASSERT_EQ(qvBase64Encode32(digest, text, 64), 1);
    EXPECT_EQ(strlen(text), 44u);

    uint8_t back[32];
    uint32_t size = 31;
    EXPECT_EQ(qvBase64Decode32(text, back, &size), 0);
    size = 32;
    ASSERT_EQ(qvBase64Decode32(text, back, &size), 1);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(memcmp(back, digest, 32), 0);

    // 31 and 33 bytes of data are refused.
    for (uint32_t len : {31u, 33u}) {
        // 31, 32 and 33 bytes all encode to 44 characters, so the text length cannot tell them
        // apart. The refusal has to come from the number of decoded bytes or the padding.
        uint8_t data[33] = {};
        char other[64];
        uint32_t otherSize = sizeof(other);
        ASSERT_EQ(qvBase64Encode(data, len, other, &otherSize), 1);
        size = 32;
        EXPECT_EQ(qvBase64Decode32(other, back, &size), 0) << len;
    }
}

// ---- Hex, SHA-256, RC4 ----

TEST(UtilHex, UpperCaseAndExactSize)
{
    // 0x0A shows that the leading zero is kept. Four bytes would hold the digits but not the NUL.
    const uint8_t data[] = {0x0A, 0xFF};
    char out[5];
    EXPECT_EQ(qvHexText(data, 2, out, 4), 0);
    ASSERT_EQ(qvHexText(data, 2, out, 5), 1);
    EXPECT_STREQ(out, "0AFF");
}

TEST(UtilSHA256, PublishedVectors)
{
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    };
    for (const auto& c : cases) {
        uint8_t out[32];
        ASSERT_EQ(qvSHA256(c.text, uint32_t(strlen(c.text)), out, 32), 1);
        EXPECT_EQ(Hex(out, 32), c.digest);
        // The text form is the same digest in lower case.
        char text[65];
        ASSERT_EQ(qvSHA256Text(c.text, uint32_t(strlen(c.text)), text, sizeof(text)), 1);
        std::string lower = c.digest;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (char& ch : lower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(std::string(text), lower);
    }
    uint8_t small[31];
    EXPECT_EQ(qvSHA256("abc", 3, small, sizeof(small)), 0);
    // Room for the 64 digits but not for the NUL.
    char shortText[64];
    EXPECT_EQ(qvSHA256Text("abc", 3, shortText, sizeof(shortText)), 0);
}

TEST(UtilRC4, PublishedVectors)
{
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
        {"Wiki", "pedia", "1021BF0420"},
        {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
    };
    for (const auto& c : cases) {
        // RC4 is a stream cipher, so the output is exactly as long as the input.
        std::string out(strlen(c.plain), '\0');
        ASSERT_EQ(qvRC4(c.plain, out.data(), uint32_t(out.size()), c.key, uint32_t(strlen(c.key))),
                  1);
        EXPECT_EQ(Hex(out.data(), out.size()), c.cipher) << c.key;
    }
    // Key 0x0102030405, first 16 keystream bytes.
    const uint8_t key[] = {1, 2, 3, 4, 5};
    // The cipher XORs the data with the keystream, so encrypting zeros yields the keystream
    // itself.
    uint8_t zeros[16] = {};
    uint8_t stream[16];
    ASSERT_EQ(qvRC4(zeros, stream, 16, key, sizeof(key)), 1);
    EXPECT_EQ(Hex(stream, 16), "B2396305F03DC027CCC3524A0A1118A8");
}

TEST(UtilRC4, StateCarriesOverAndEmptyKeyRefused)
{
    const char* plain = "Attack at dawn";
    uint8_t whole[14];
    uint8_t parts[14];
    ASSERT_EQ(qvRC4(plain, whole, 14, "Secret", 6), 1);
    QVRC4State st;
    ASSERT_EQ(qvRC4Init(&st, "Secret", 6), 1);
    // Five bytes and then nine must match the single call over 14. If the state restarted, the
    // second piece would be encrypted with the first keystream bytes again.
    qvRC4Crypt(&st, 5, plain, parts);
    qvRC4Crypt(&st, 9, plain + 5, parts + 5);
    EXPECT_EQ(memcmp(whole, parts, 14), 0);

    // Key setup cycles through the key by its length, so a length of 0 gives it nothing to work
    // with. A null key is refused even when a length is given.
    EXPECT_EQ(qvRC4Init(&st, "x", 0), 0);
    EXPECT_EQ(qvRC4(plain, parts, 14, nullptr, 4), 0);
}

// ---- zlib ----

TEST(UtilZlib, RoundTripAndTooSmallOutput)
{
    std::string input;
    // 200 copies of 9 characters make 1800 bytes, repetitive enough that the packed size must come
    // out smaller.
    for (int n = 0; n < 200; ++n)
        input += "quovanta ";
    // compressBound gives zlib's worst-case size, so lack of room cannot make this first call
    // fail.
    std::vector<uint8_t> packed(compressBound(uLong(input.size())));
    uint32_t packedSize = uint32_t(packed.size());
    ASSERT_EQ(qvCompress(packed.data(), &packedSize, input.data(), uint32_t(input.size())), 1);
    EXPECT_LT(packedSize, input.size());

    std::string back(input.size(), '\0');
    uint32_t backSize = uint32_t(back.size());
    ASSERT_EQ(qvUncompress(back.data(), &backSize, packed.data(), packedSize), 1);
    EXPECT_EQ(backSize, input.size());
    EXPECT_EQ(back, input);

    // One byte short of the text, 1799 of 1800, must fail instead of returning a cut text.
    uint32_t small = uint32_t(input.size() - 1);
    EXPECT_EQ(qvUncompress(back.data(), &small, packed.data(), packedSize), 0);
    // A zlib stream has a 2-byte header and a 4-byte checksum, so 4 bytes can never hold one. This
    // comes after the last use of packed, which a failed call may overwrite.
    uint32_t tiny = 4;
    EXPECT_EQ(qvCompress(packed.data(), &tiny, input.data(), uint32_t(input.size())), 0);
    const uint8_t garbage[] = {1, 2, 3, 4, 5, 6};
    // Offers the full room again, so the refusal comes from the data: its first byte does not name
    // the deflate method.
    backSize = uint32_t(back.size());
    EXPECT_EQ(qvUncompress(back.data(), &backSize, garbage, sizeof(garbage)), 0);
}

// ---- Buffer record ----

TEST(UtilBuf, InitClearsCountersAndFreeReportsWhatItHeld)
{
    CQVBuf buf;
    // Fills the record with non-zero bytes first, so the zeros checked below must have been
    // written by qvBufInit.
    memset(&buf, 0xAB, sizeof(buf));
    ASSERT_EQ(qvBufInit(&buf, 64, 0x1234), 1);
    ASSERT_NE(buf.data, nullptr);
    EXPECT_EQ(buf.tag, 0x1234u);
    EXPECT_EQ(buf.size, 64u);
    EXPECT_EQ(buf.fill, 0u);
    EXPECT_EQ(buf.pos, 0u);
    // Touches all 64 bytes, so a memory checker would notice a smaller allocation.
    memset(buf.data, 1, 64);
    EXPECT_EQ(qvBufFree(&buf), 1);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.size, 0u);
    EXPECT_EQ(buf.tag, 0u);
    // The first call cleared the record, so the second finds nothing to release and returns 0.
    EXPECT_EQ(qvBufFree(&buf), 0);
}

// ---- Addresses ----

TEST(UtilAddr, TypeClassification)
{
    const struct {
        const char* name;
        QVNetAddr addr;
        int type;
    } cases[] = {
        {"all zero", QVNetAddr{}, QV_ADDR_NONE},
        {"192.168.1.1", UtilV4("192.168.1.1"), QV_ADDR_IPV4},
        {"1.0.0.0", UtilV4("1.0.0.0"), QV_ADDR_IPV4},
        {"0.1.0.0", UtilV4("0.1.0.0"), QV_ADDR_IPV4},
        {"::1", UtilV6("::1"), QV_ADDR_IPV6},
        {"::ffff (first two bytes of last word zero)", UtilV6("::ffff"), QV_ADDR_IPV6},
        {"2001:db8::1", UtilV6("2001:db8::1"), QV_ADDR_IPV6},
        // Last 32 bits zero: a real IPv6 address, not "no address".
        {"2001:db8:1:2::", UtilV6("2001:db8:1:2::"), QV_ADDR_IPV6},
        // First 32 bits zero but bytes 4 to 11 not: IPv6, not IPv4.
        {"0:0:1::102:304", UtilV6("0:0:1::102:304"), QV_ADDR_IPV6},
        {"::ffff:1.2.3.4", UtilV6("::ffff:1.2.3.4"), QV_ADDR_IPV6},
        {"64:ff9b::1.2.3.4", UtilV6("64:ff9b::1.2.3.4"), QV_ADDR_IPV6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvAddrType(&c.addr), c.type) << c.name;
}

TEST(UtilAddr, CompareOrdersByLastWordFirstThenPort)
{
    const struct {
        QVNetAddr a;
        QVNetAddr b;
        int result;
    } cases[] = {
        {UtilV4("1.2.3.4"), UtilV4("1.2.3.4"), 0},
        {UtilV4("1.2.3.4"), UtilV4("1.2.3.5"), -1},
        // Compared as unsigned big-endian numbers.
        {UtilV4("200.0.0.0"), UtilV4("100.0.0.1"), 1},
        // The last word decides before the first one.
        {Addr({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         Addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), -1},
        {Addr({0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         Addr({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1},
        // Same IP: the port as stored; the extra field is ignored.
        {Addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, 80, 7),
         Addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, 81, 0), -1},
        {Addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, 80, 7),
         Addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, 80, 9), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qvAddrCompare(&c.a, &c.b), c.result);
        // Swapping the operands must flip the sign, so every row also checks the opposite order
        // and equal rows give 0 both ways.
        EXPECT_EQ(qvAddrCompare(&c.b, &c.a), -c.result);
    }
}

TEST(UtilAddr, PublicBoundaries)
{
    const struct {
        const char* ip;
        int isPublic;
    } cases[] = {
        {"9.255.255.255", 1},   {"10.0.0.0", 0},    {"10.255.255.255", 0},  {"11.0.0.0", 1},
        {"100.63.255.255", 1},  {"100.64.0.0", 0},  {"100.127.255.255", 0}, {"100.128.0.0", 1},
        {"172.15.255.255", 1},  {"172.16.0.0", 0},  {"172.31.0.1", 0},      {"172.32.0.1", 1},
        {"192.167.255.255", 1}, {"192.168.0.0", 0}, {"192.169.0.0", 1},     {"169.254.1.1", 0},
        {"169.255.0.0", 1},     {"127.0.0.1", 0},   {"128.0.0.0", 1},       {"0.0.0.0", 0},
        {"0.255.255.255", 0},   {"1.0.0.0", 1},     {"8.8.8.8", 1},         {"255.255.255.255", 1},
    };
    for (const auto& c : cases) {
        in_addr a;
        ASSERT_EQ(inet_pton(AF_INET, c.ip, &a), 1);
        // s_addr is passed as inet_pton stored it, in network byte order, so callers must not
        // convert it first.
        EXPECT_EQ(qvIsPublicAddr(a.s_addr), c.isPublic) << c.ip;
    }
}

TEST(UtilAddr, EqualIgnoresExtra)
{
    // b differs from a in the extra field alone and c in the port alone, so each check isolates
    // one field.
    QVNetAddr a = Addr({1, 2, 3}, 5, 1);
    QVNetAddr b = Addr({1, 2, 3}, 5, 2);
    QVNetAddr c = Addr({1, 2, 3}, 6, 1);
    EXPECT_TRUE(qvAddrEqual(&a, &b));
    EXPECT_FALSE(qvAddrEqual(&a, &c));
}

// ---- Time texts ----

TEST(UtilTime, TextFormAndSize)
{
    char out[20];
    EXPECT_EQ(qvTimeText(out, 19), 0);
    // Returns the length without the NUL: 19 characters that need 20 bytes.
    ASSERT_EQ(qvTimeText(out, 20), 19);
    // YYYY-MM-DD,hh:mm:ss
    for (int n = 0; n < 19; ++n) {
        // The text holds the present time, so its shape is checked and not its value.
        char ch = out[n];
        if (n == 4 || n == 7)
            EXPECT_EQ(ch, '-');
        else if (n == 10)
            EXPECT_EQ(ch, ',');
        else if (n == 13 || n == 16)
            EXPECT_EQ(ch, ':');
        else
            EXPECT_TRUE(ch >= '0' && ch <= '9') << out;
    }
}

TEST(UtilTime, TextAtKnownLocalTime)
{
    struct tm lt { };
    // tm_year counts from 1900 and tm_mon from 0, so these fields mean January 2024.
    lt.tm_year = 2024 - 1900;
    lt.tm_mon = 0;
    lt.tm_mday = 31;
    lt.tm_hour = 8;
    lt.tm_min = 5;
    lt.tm_sec = 9;
    // A negative value lets mktime work out whether daylight saving time applies.
    lt.tm_isdst = -1;
    // mktime reads the fields as local time and the text is in local time too, so the expected
    // string holds in any time zone.
    time_t t = mktime(&lt);
    char out[32];
    ASSERT_EQ(qvTimeTextAt(t, out, sizeof(out)), 19);
    EXPECT_STREQ(out, "2024-01-31,08:05:09");
}

// Fields of fixed width, largest unit first, make text order the same as time order. The far past
// gives -1, the far future 1, and an empty text sorts before everything.
TEST(UtilTime, CompareWithNow)
{
    EXPECT_EQ(qvTimeCompare("2000-01-01,00:00:00"), -1);
    EXPECT_EQ(qvTimeCompare("9999-12-31,23:59:59"), 1);
    EXPECT_EQ(qvTimeCompare(""), -1);
    // Compared as unsigned bytes: a high byte sorts after every digit.
    EXPECT_EQ(qvTimeCompare("\xC3\xA9"), 1);
}

// ---- Length-prefixed strings ----

TEST(UtilStrPack, ExactBytes)
{
    // A field is a 4-byte big-endian length that counts the NUL, then the text, the NUL and zeros
    // up to a multiple of 4. "abcd" has length 5, padded to 8, so 12 bytes in all. Too little
    // capacity returns 0.
    const struct {
        const char* text;
        uint32_t capacity;
        uint32_t written;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"hi", 8, 8, Bytes({0, 0, 0, 3, 'h', 'i', 0, 0})},
        {"hi", 7, 0, {}},
        {"", 8, 8, Bytes({0, 0, 0, 1, 0, 0, 0, 0})},
        {"", 7, 0, {}},
        {"abc", 8, 8, Bytes({0, 0, 0, 4, 'a', 'b', 'c', 0})},
        {"abcd", 12, 12, Bytes({0, 0, 0, 5, 'a', 'b', 'c', 'd', 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        memset(out, 0xEE, sizeof(out));
        ASSERT_EQ(qvStrPack(out, c.capacity, c.text), c.written) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.written), c.bytes) << c.text;
        // For a refused row written is 0, so this checks that the first byte was left alone.
        EXPECT_EQ(out[c.written], 0xEE) << c.text; // nothing past the field
    }
}

TEST(UtilStrPack, UnpackAcceptsAndRefuses)
{
    // The length reported is L - 1 even when the text ends earlier.
    std::vector<uint8_t> hi = Bytes({0, 0, 0, 5, 'h', 'i', 0, 0, 0, 0, 0, 0});
    uint32_t consumed = 0;
    uint32_t len = 0;
    const char* text = qvStrUnpack(hi.data(), uint32_t(hi.size()), &consumed, &len);
    ASSERT_NE(text, nullptr);
    // 4 bytes of length plus 5 rounded up to 8.
    EXPECT_EQ(consumed, 12u);
    EXPECT_EQ(len, 4u);
    EXPECT_STREQ(text, "hi");
    // The result points into the input and is no copy, so the input must outlive it.
    EXPECT_EQ(text, reinterpret_cast<const char*>(hi.data() + 4));

    // With L of 5 the text ends at byte 9, but the padded field needs 12. The huge L would wrap to
    // 0 if rounded up in 32 bits and then seem to fit. In the last row the zero lies after the 3
    // bytes that L covers.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t avail;
    } refused[] = {
        {"fewer than 4 bytes", Bytes({0, 0, 0}), 3},
        {"L is 0", Bytes({0, 0, 0, 0, 0, 0, 0, 0}), 8},
        {"L beyond the input", Bytes({0, 0, 0, 9, 'a', 'b', 'c', 0}), 8},
        {"padding beyond the input", Bytes({0, 0, 0, 5, 'a', 'b', 'c', 'd', 0}), 9},
        {"huge L", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a', 0, 0, 0}), 8},
        {"no NUL within L", Bytes({0, 0, 0, 3, 'a', 'b', 'c', 0}), 8},
    };
    for (const auto& c : refused) {
        // Copy to an exact-size heap buffer so any read past it is caught.
        std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.begin() + c.avail);
        EXPECT_EQ(qvStrUnpack(exact.data(), c.avail, &consumed, &len), nullptr) << c.name;
    }
}

TEST(UtilStrPack, PackThenUnpackRoundTrip)
{
    // The texts of 0 to 3 characters need 3, 2, 1 and 0 bytes of padding, so each amount occurs.
    for (const char* s : {"", "a", "ab", "abc", "abcd", "hello world"}) {
        uint8_t buf[32];
        uint32_t n = qvStrPack(buf, sizeof(buf), s);
        ASSERT_GT(n, 0u);
        uint32_t consumed = 0;
        uint32_t len = 0;
        const char* text = qvStrUnpack(buf, n, &consumed, &len);
        ASSERT_NE(text, nullptr) << s;
        EXPECT_EQ(consumed, n);
        EXPECT_EQ(len, strlen(s));
        EXPECT_STREQ(text, s);
    }
}

// ---- Small helpers ----

TEST(UtilMisc, MemRChr)
{
    const char data[] = "a/b/c";
    EXPECT_EQ(qvMemRChr(data, '/', 5), data + 3);
    // The length limits the search: the first 3 bytes are "a/b", so the later slash is not seen.
    EXPECT_EQ(qvMemRChr(data, '/', 3), data + 1);
    EXPECT_EQ(qvMemRChr(data, '/', 1), nullptr);
    EXPECT_EQ(qvMemRChr(data, 'a', 0), nullptr);
    EXPECT_EQ(qvMemRChr(data, 'a' + 256, 5), data); // only the low byte counts
}

TEST(UtilMisc, SplitPath)
{
    // The extension starts at the last dot after the last slash, so the dot in "/a.b/c" does not
    // count. A name that starts with its single dot is all extension.
    const struct {
        const char* path;
        const char* folder;
        const char* name;
        const char* ext;
    } cases[] = {
        {"/home/u/file.tar.gz", "/home/u/", "file.tar", ".gz"},
        {"file", "", "file", ""},
        {"dir/", "dir/", "", ""},
        {"/a.b/c", "/a.b/", "c", ""},
        {".hidden", "", "", ".hidden"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        // Starts non-empty so that the check below proves the function wrote an empty drive.
        char drive[4] = "x";
        char folder[64], name[64], ext[64];
        ASSERT_EQ(qvSplitPath(c.path, drive, sizeof(drive), folder, sizeof(folder), name,
                              sizeof(name), ext, sizeof(ext)),
                  1)
            << c.path;
        EXPECT_STREQ(drive, "");
        EXPECT_STREQ(folder, c.folder) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(ext, c.ext) << c.path;
    }
    // "long" needs 5 bytes with its NUL. The call fails and leaves the name empty instead of cut
    // to "lon".
    char name[4];
    EXPECT_EQ(qvSplitPath("/x/long.txt", nullptr, 0, nullptr, 0, name, sizeof(name), nullptr, 0),
              0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(qvSplitPath(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 0);
}

TEST(UtilMisc, TextToU32TakesWholeDecimalTextsOf32Bits)
{
    const struct {
        const char* text;
        int ok;
        uint32_t value;
    } cases[] = {
        {"0", 1, 0},          {"007", 1, 7},  {"4294967295", 1, 0xFFFFFFFFu},
        {"4294967296", 0, 0}, {"", 0, 0},     {"-1", 0, 0},
        {"+1", 0, 0},         {" 1", 0, 0},   {"1 ", 0, 0},
        {"12a", 0, 0},        {"0x10", 0, 0}, {"99999999999999999999999", 0, 0},
    };
    for (const auto& c : cases) {
        // A marker value: a refused text must leave the caller's variable unchanged. 4294967296,
        // for one, would wrap to 0 in 32 bits.
        uint32_t v = 12345;
        EXPECT_EQ(qvTextToU32(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.text;
    }
    uint32_t v = 1;
    EXPECT_EQ(qvTextToU32(nullptr, &v), 0);
    EXPECT_EQ(v, 1u);
}
