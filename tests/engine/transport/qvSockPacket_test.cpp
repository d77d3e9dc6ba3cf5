/*
 * Pins the wire bytes of the socket packets: data header, ack, init, key exchange and name answer.
 * The fixed-byte tests write a packet, compare it with a literal big-endian layout and, where a
 * reader exists, read it back from lengths around its limits. Buffers are filled with 0xEE where a
 * test must tell bytes the writer set to zero from bytes it left alone. Readers are mostly given
 * heap copies of the exact length, so a read past the end shows up under AddressSanitizer. A last
 * test feeds random input to all the readers and checks what they accept.
 */
#include "qvSockPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An exact-size heap copy, so that AddressSanitizer sees any read past it.
std::unique_ptr<uint8_t[]> PacketExact(const uint8_t* p, size_t n)
{
    // For n of 0 this is still a valid, non-null pointer to an empty array, so the readers can be
    // called with length 0.
    std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
    if (n)
        memcpy(out.get(), p, n);
    return out;
}

TEST(qvSockPacket, DataHeaderBytes)
{
    QVDataHeader h{};
    // The two flags together give the 0x03 in byte 2, behind the packet type 5 in byte 1.
    h.flags = QV_DATA_ACKREQ | QV_DATA_LAST;
    h.prio = 2;
    h.cookie = 0x11223344;
    h.blockNo = 0x102;
    h.object = 0xA0B0C0D0;
    h.method = 0x1234;
    h.secondId = 2;
    h.param = 0xDEADBEEF;
    uint8_t out[QV_DATA_HEADER];
    qvDataHeaderWrite(h, out);
    const Bytes want = {0x00, 0x05, 0x03, 0x02, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x01, 0x02,
                        0xA0, 0xB0, 0xC0, 0xD0, 0x12, 0x34, 0x00, 0x02, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(Bytes(out, out + 24), want);

    // The setters patch a header already written: the cookie in bytes 4 to 7 and the block number
    // in bytes 8 to 11. Reading it back shows that the neighbouring fields kept their values.
    qvDataSetCookie(out, 0x01020304);
    qvDataSetBlockNo(out, 0xFFFFFFFE);
    QVDataHeader r{};
    ASSERT_EQ(qvDataHeaderRead(out, 24, &r), 1);
    EXPECT_EQ(r.cookie, 0x01020304u);
    EXPECT_EQ(r.blockNo, 0xFFFFFFFEu);
    EXPECT_EQ(r.flags, 0x03);
    EXPECT_EQ(r.prio, 2);
    EXPECT_EQ(r.object, 0xA0B0C0D0u);
    EXPECT_EQ(r.method, 0x1234);
    EXPECT_EQ(r.secondId, 2);
    EXPECT_EQ(r.param, 0xDEADBEEFu);
    for (uint32_t n = 0; n < 24; ++n) {
        auto p = PacketExact(out, n);
        EXPECT_EQ(qvDataHeaderRead(p.get(), n, &r), 0) << n;
    }
    // The length is still a full 24 bytes, so this refusal comes from the packet type alone.
    out[1] = QV_PKT_ACK;
    EXPECT_EQ(qvDataHeaderRead(out, 24, &r), 0);
}

TEST(qvSockPacket, AckBytesWithAndWithoutRange)
{
    QVAckPacket a{};
    a.ackType = QV_ACK_LOSS;
    a.prio = 3;
    a.cookie = 0x01020304;
    a.blockNo = 2;
    a.wnd = 14;
    a.pending = 2;
    a.rangeOffset = 0;
    a.rangeSize = 1;
    uint8_t out[QV_ACK_LONG];
    // With 0xEE underneath, the zeros expected in bytes 20 to 31 can come from the writer alone.
    memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(qvAckWrite(a, true, out), 32u);
    Bytes want = {0x00, 0x06, 0x01, 0x03, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00,
                  0x00, 0x02, 0x00, 0x0E, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01};
    want.resize(32, 0);
    EXPECT_EQ(Bytes(out, out + 32), want);
    memset(out, 0xEE, sizeof(out));
    // A short ack is exactly the first 16 bytes of the long one; bytes 0 to 15 do not change with
    // the range flag.
    ASSERT_EQ(qvAckWrite(a, false, out), 16u);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(want.begin(), want.begin() + 16));
    EXPECT_EQ(out[16], 0xEE); // nothing written behind a short ack

    qvAckWrite(a, true, out);
    QVAckPacket r{};
    // Lengths 16 to 31 are taken as a short ack: a range that is cut off, as at 31 bytes, is
    // reported as no range with size 0, not as an error.
    for (uint32_t n = 0; n <= 32; ++n) {
        auto p = PacketExact(out, n);
        const int got = qvAckRead(p.get(), n, &r);
        if (n < 16) {
            EXPECT_EQ(got, 0) << n;
            continue;
        }
        ASSERT_EQ(got, 1) << n;
        EXPECT_EQ(r.hasRange, n >= 32) << n;
        EXPECT_EQ(r.rangeSize, n >= 32 ? 1 : 0) << n;
        EXPECT_EQ(r.blockNo, 2u);
        EXPECT_EQ(r.wnd, 14);
        EXPECT_EQ(r.pending, 2);
    }
    // Unknown ack types are passed on; the receiver refuses them.
    out[2] = 7;
    ASSERT_EQ(qvAckRead(out, 16, &r), 1);
    EXPECT_EQ(r.ackType, 7);
}

TEST(qvSockPacket, InitBytesAndNameLimits)
{
    uint8_t out[QV_INIT_SIZE];
    // The name field must be zeroed up to its end, or old buffer contents would go out behind a
    // short name.
    memset(out, 0xEE, sizeof(out));
    qvInitWrite(QV_PKT_INITQ, QV_CAP_LOSS_RANGE, 0, 0x0A0B0C0D, "peerA", out);
    Bytes want = {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A,
                  0x0B, 0x0C, 0x0D, 'p',  'e',  'e',  'r',  'A'};
    want.resize(140, 0);
    EXPECT_EQ(Bytes(out, out + 140), want);

    qvInitWrite(QV_PKT_INITR, 1, 0x01020304, 0x05060708, "x", out);
    EXPECT_EQ(out[1], 2);
    QVInitPacket r{};
    ASSERT_EQ(qvInitRead(out, 140, &r), 1);
    EXPECT_EQ(r.type, QV_PKT_INITR);
    EXPECT_EQ(r.rcvCookie, 0x01020304u);
    EXPECT_EQ(r.sndCookie, 0x05060708u);
    EXPECT_STREQ(r.name, "x");

    // 139 bytes are refused; 140 with a name of 127 characters are taken,
    // and a non-zero last byte is cut off.
    const std::string long127(127, 'n');
    // The name starts at offset 12, so 127 characters fill offsets 12 to 138 and the NUL takes the
    // last byte, 139.
    qvInitWrite(QV_PKT_INITQ, 1, 0, 9, long127.c_str(), out);
    auto p139 = PacketExact(out, 139);
    EXPECT_EQ(qvInitRead(p139.get(), 139, &r), 0);
    // With the terminator overwritten, the field holds 128 characters and no NUL. The reader has
    // to end the string itself, or strlen on the name would run on.
    out[139] = 'z';
    auto p140 = PacketExact(out, 140);
    ASSERT_EQ(qvInitRead(p140.get(), 140, &r), 1);
    EXPECT_EQ(std::string(r.name), long127);
    // A longer name is cut to 127 characters by the writer.
    qvInitWrite(QV_PKT_INITQ, 1, 0, 9, std::string(300, 'm').c_str(), out);
    // This byte was 'z' before the call, so the zero shows that the writer terminates a cut name.
    EXPECT_EQ(out[139], 0);
    EXPECT_EQ(out[138], 'm');
}

TEST(qvSockPacket, EncBytesAndExactLength)
{
    const uint8_t key[3] = {0xAA, 0xBB, 0xCC};
    uint8_t out[32];
    ASSERT_EQ(qvEncWrite(QV_PKT_ENCQ, 0x01020304, 0x1234, key, 3, out, sizeof(out)), 15u);
    const Bytes want = {0x00, 0x03, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,
                        0x12, 0x34, 0x00, 0x03, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(Bytes(out, out + 15), want);
    // The packet needs 12 bytes and a 3-byte key, so a capacity of 14 is one too small and nothing
    // is reported as written.
    EXPECT_EQ(qvEncWrite(QV_PKT_ENCR, 1, 2, key, 3, out, 14), 0u);

    QVEncPacket r{};
    // The reader has three results: 0 when the 12-byte head is incomplete, -1 when the head is
    // there but the length differs from 12 plus the key length, and 1 for the exact length.
    // Callers must compare with 1, since -1 also counts as true.
    struct {
        uint32_t len;
        int want;
    } cases[] = {{0, 0}, {11, 0}, {12, -1}, {14, -1}, {15, 1}, {16, -1}};
    // The writer filled 15 bytes; the 16-byte case copies one more, which needs a defined value.
    out[15] = 0;
    for (auto c : cases) {
        auto p = PacketExact(out, c.len);
        EXPECT_EQ(qvEncRead(p.get(), c.len, &r), c.want) << c.len;
    }
    // The key is not copied: pKey points 12 bytes into the packet, so the packet must outlive the
    // result.
    auto p = PacketExact(out, 15);
    ASSERT_EQ(qvEncRead(p.get(), 15, &r), 1);
    EXPECT_EQ(r.type, QV_PKT_ENCQ);
    EXPECT_EQ(r.rcvCookie, 0x01020304u);
    EXPECT_EQ(r.queryId, 0x1234);
    EXPECT_EQ(r.keyLen, 3);
    EXPECT_EQ(r.pKey, p.get() + 12);
}

TEST(qvSockPacket, NameAnswerIs164Bytes)
{
    uint8_t out[QV_NAME_ANSWER_SIZE + 1];
    // The buffer is one byte larger than the answer, and that last byte must still be 0xEE
    // afterwards.
    memset(out, 0xEE, sizeof(out));
    qvNameAnswerWrite("node-1", out);
    Bytes want = {0x00, 0x08, 0x00, 0x00, 'n', 'o', 'd', 'e', '-', '1'};
    want.resize(164, 0);
    EXPECT_EQ(Bytes(out, out + 164), want);
    EXPECT_EQ(out[164], 0xEE);
    EXPECT_EQ(qvPacketType(out, 2), QV_PKT_NAMER);
    EXPECT_EQ(qvPacketType(out, 1), -1);
}

// Random bytes of random lengths through every reader: nothing is read past
// the end (AddressSanitizer) and whatever is taken is consistent.
TEST(qvSockPacket, ReadersStayInsideHostileInput)
{
    // The fixed seed repeats the same packets on each run, so a failure can be reproduced.
    std::mt19937 rng(2026);
    for (int i = 0; i < 20000; ++i) {
        const uint32_t n = rng() % 300;
        std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
        for (uint32_t k = 0; k < n; ++k)
            p[k] = static_cast<uint8_t>(rng());
        // Types 0 to 9 make it likely that a reader gets past its type check; a fully random byte
        // would match a given type once in 256.
        if (n >= 2)
            p[1] = static_cast<uint8_t>(rng() % 10);
        // The key length is one too small, exact or one too large. For n of 20 it becomes 7, 8 or
        // 9, and 8 is the one that fits.
        if (n >= 12 && rng() % 2) { // plausible key lengths
            p[10] = 0;
            p[11] = static_cast<uint8_t>(n - 12 + static_cast<int>(rng() % 3) - 1);
        }
        // These stay uninitialised, so their fields may be looked at only after the reader has
        // accepted the packet.
        QVDataHeader d;
        QVAckPacket a;
        QVInitPacket in;
        QVEncPacket e;
        if (qvDataHeaderRead(p.get(), n, &d)) {
            ASSERT_GE(n, 24u);
        }
        if (qvAckRead(p.get(), n, &a)) {
            ASSERT_GE(n, 16u);
            ASSERT_EQ(a.hasRange, n >= 32);
        }
        if (qvInitRead(p.get(), n, &in)) {
            ASSERT_GE(n, 140u);
            ASSERT_LT(strlen(in.name), 128u);
        }
        if (qvEncRead(p.get(), n, &e) == 1) {
            // An accepted key must end exactly at the end of the packet, which rules out both an
            // overrun and trailing bytes.
            ASSERT_EQ(e.pKey + e.keyLen, p.get() + n);
        }
        const int t = qvPacketType(p.get(), n);
        ASSERT_EQ(t, n >= 2 ? p[1] : -1);
    }
}

} // namespace
