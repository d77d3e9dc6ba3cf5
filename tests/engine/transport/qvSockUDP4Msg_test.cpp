// Wire formats of the UDP over IPv4 driver: byte layouts and length checks.
#include "qvSockUDP4Msg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <vector>

namespace {

// ip is held in network byte order, as inet_pton leaves it, while port and extra are ordinary
// host-order numbers that the writers must swap.
QVNetAddr4 MsgA4(const char* ip, uint16_t port, uint16_t extra = 0)
{
    QVNetAddr4 a{};
    inet_pton(AF_INET, ip, &a.ip);
    a.port = port;
    a.extra = extra;
    return a;
}

TEST(qvSockUDP4Msg, AddressIsEightBytesBigEndian)
{
    uint8_t b[8];
    qvAddr4Write(b, MsgA4("1.2.3.4", 0x1388, 0x0001));
    const uint8_t want[8] = {1, 2, 3, 4, 0x13, 0x88, 0x00, 0x01};
    EXPECT_EQ(0, memcmp(b, want, 8));
    const QVNetAddr4 back = qvAddr4Read(b);
    // The expected address has extra 0 while back carries 1, so this passes only because
    // qvAddr4Equal leaves extra out of the comparison. That is why extra gets its own check.
    EXPECT_TRUE(qvAddr4Equal(back, MsgA4("1.2.3.4", 5000)));
    EXPECT_EQ(1, back.extra);
    QVNetAddr full = qvAddr4ToAddr(back);
    EXPECT_EQ(QV_ADDR_IPV4, qvAddrType(&full));
    EXPECT_TRUE(qvAddr4Equal(qvAddr4FromAddr(&full), back));
}

TEST(qvSockUDP4Msg, MinimumSizesOfTheCatalogue)
{
    struct Case {
        uint8_t kind;
        uint32_t min;
    } cases[] = {{0x80, 12}, {0x81, 44}, {0x82, 44}, {0x83, 44}, {0x87, 12}, {0x88, 0},
                 {0x8B, 20}, {0x8C, 20}, {0x8D, 12}, {0x8E, 12}, {0x8F, 84}, {0x93, 36},
                 {0x95, 20}, {0x98, 36}, {0x99, 0},  {0x9F, 0},  {0xA0, 32}, {0xA3, 8},
                 {0xA7, 20}, {0xA8, 0},  {0xFF, 0},  {0x05, 0},  {0x40, 0}};
    // The kind is cast to int because a uint8_t would be streamed as a character instead of a hex
    // number.
    for (const Case& c : cases)
        EXPECT_EQ(c.min, qvUDP4MinSize(c.kind)) << std::hex << int(c.kind);
}

TEST(qvSockUDP4Msg, LoopMessageLayout)
{
    QVUDP4Loop loop{};
    loop.kind = QV_UDP4_LOOP_REQUEST;
    loop.flags = QV_UDP4_LOOP_REPORT;
    loop.local = MsgA4("10.0.1.11", 4000);
    // Each helper gets its own port, so a port found at an offset tells which helper was written
    // there. Only helper 4 has extra set.
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i)
        loop.helper[i] = MsgA4("203.0.113.10", static_cast<uint16_t>(5000 + i), i == 4 ? 1 : 0);
    loop.nat = QVUDP4Nat{0x0103, 45, 1, 0, {20010, 10, 0}};
    inet_pton(AF_INET, "203.0.113.101", &loop.nat.sameIp);
    uint8_t b[QV_UDP4_LOOP_SIZE];
    ASSERT_EQ(QV_UDP4_LOOP_SIZE, qvUDP4LoopWrite(loop, b));
    EXPECT_EQ(0, b[0]);
    EXPECT_EQ(0x81, b[1]);
    EXPECT_EQ(1, b[2]);
    EXPECT_EQ(0, b[3]);
    EXPECT_EQ(10, b[12]);
    EXPECT_EQ(0x0F, b[16]); // port 4000 = 0x0FA0
    // Helpers take 8 bytes each with the port 4 bytes in. Helpers 0 to 2 start at 20, 28 and 36,
    // the NAT block fills 44 to 55, and helpers 3 to 6 follow from 56.
    EXPECT_EQ(5000, qvGetU16(b + 24));
    EXPECT_EQ(5002, qvGetU16(b + 40));
    EXPECT_EQ(0x0103, qvGetU16(b + 44));
    EXPECT_EQ(45, b[46]);
    EXPECT_EQ(1, b[47]);
    EXPECT_EQ(203, b[48]);
    EXPECT_EQ(10u << 16 | 20010u, qvGetU32(b + 52)); // second << 16 | first
    EXPECT_EQ(5003, qvGetU16(b + 60));
    EXPECT_EQ(1, qvGetU16(b + 70)); // helper 4's no-answer bit
    // The last helper ends at 56 + 4 x 8 = 88. The buffer starts uninitialised, so zeros here mean
    // the writer fills the tail itself.
    for (uint32_t i = 88; i < QV_UDP4_LOOP_SIZE; ++i)
        EXPECT_EQ(0, b[i]);

    QVUDP4Loop back{};
    ASSERT_EQ(1, qvUDP4LoopRead(b, sizeof(b), &back));
    EXPECT_EQ(7u, back.helperCount);
    EXPECT_EQ(1u, back.hasNat);
    EXPECT_EQ(20010u, back.nat.data[0]);
    EXPECT_EQ(10u, back.nat.data[1]);
    EXPECT_TRUE(qvAddr4Equal(back.helper[6], loop.helper[6]));
}

TEST(qvSockUDP4Msg, PeriodicPortDataTravelsAsThreeBytes)
{
    QVUDP4Nat nat{3, 10, 5, 0, {31, 8, 2}};
    uint8_t b[12];
    qvUDP4NatWrite(nat, b);
    // Here each value gets one byte, the first lowest: 31, 8, 2 becomes 0x0002081F. The loop
    // message test packs two 16-bit values into the same word instead.
    EXPECT_EQ(2u << 16 | 8u << 8 | 31u, qvGetU32(b + 8));
    QVUDP4Nat back{};
    qvUDP4NatRead(b, &back);
    EXPECT_EQ(31u, back.data[0]);
    EXPECT_EQ(8u, back.data[1]);
    EXPECT_EQ(2u, back.data[2]);
}

TEST(qvSockUDP4Msg, ShortLoopMessagesReadOnlyWhatIsThere)
{
    // The non-zero filler makes a field show up if it is read when it should be left out.
    std::vector<uint8_t> b(QV_UDP4_LOOP_SIZE, 0xEE);
    QVUDP4Loop loop{};
    // 44 is 20 + 3 x 8, the end of helper 2, so one byte less is refused outright.
    EXPECT_EQ(0, qvUDP4LoopRead(b.data(), 43, &loop));
    ASSERT_EQ(1, qvUDP4LoopRead(b.data(), 44, &loop));
    EXPECT_EQ(3u, loop.helperCount);
    EXPECT_EQ(0u, loop.hasNat);
    EXPECT_EQ(0u, loop.nat.type);
    ASSERT_EQ(1, qvUDP4LoopRead(b.data(), 135, &loop));
    EXPECT_EQ(3u, loop.helperCount);
    EXPECT_EQ(1u, loop.hasNat);
    // Helper 3's bytes (56 to 63) lie within the 135 given, yet it stays zero: the later helpers
    // are not taken from a message of this length.
    EXPECT_EQ(0u, loop.helper[3].ip);
}

TEST(qvSockUDP4Msg, StatisticsRecords)
{
    const QVNetAddr4 pairs[2][2] = {{MsgA4("203.0.113.10", 4478), MsgA4("203.0.113.101", 3001)},
                                    {MsgA4("203.0.113.10", 4483), MsgA4("203.0.113.101", 3002)}};
    uint8_t b[64];
    // 60 = 4 header bytes + 3 addresses x 8 + 2 pairs x 16.
    ASSERT_EQ(60u,
              qvUDP4StatNatWrite(MsgA4("10.0.1.11", 4000), MsgA4("203.0.113.10", 3478),
                                 MsgA4("203.0.113.101", 3000), pairs, 2, b, sizeof(b)));
    EXPECT_EQ(0, qvGetU16(b));
    EXPECT_EQ(3, qvGetU16(b + 2));
    EXPECT_EQ(4000, qvGetU16(b + 8));
    EXPECT_EQ(3478, qvGetU16(b + 16));
    EXPECT_EQ(3000, qvGetU16(b + 24));
    EXPECT_EQ(4478, qvGetU16(b + 32));
    EXPECT_EQ(3001, qvGetU16(b + 40));
    EXPECT_EQ(3002, qvGetU16(b + 56));
    // One byte too little room gives 0 rather than a cut-off record.
    EXPECT_EQ(0u, qvUDP4StatNatWrite(QVNetAddr4{}, QVNetAddr4{}, QVNetAddr4{}, pairs, 2, b, 59));

    const uint16_t ports[3] = {2048, 2049, 2141};
    // 26 = 4 header bytes + 2 addresses x 8 + 3 ports x 2, so the port list starts at 20.
    ASSERT_EQ(26u,
              qvUDP4StatPortWrite(MsgA4("203.0.113.10", 4478), MsgA4("203.0.113.101", 2047), ports,
                                  3, b, sizeof(b)));
    EXPECT_EQ(3, qvGetU16(b + 2));
    EXPECT_EQ(4478, qvGetU16(b + 8));
    EXPECT_EQ(2047, qvGetU16(b + 16));
    EXPECT_EQ(2048, qvGetU16(b + 20));
    EXPECT_EQ(2141, qvGetU16(b + 24));
}

} // namespace

TEST(qvSockUDP4Msg, ExternalProxyLongAndShortForms)
{
    QVUDP4ExtPxy m{};
    m.kind = QV_UDP4_EXT_PXY_REQ_UP;
    m.flags = QV_UDP4_EXTPXY_SPRAY;
    m.pub.ip = 0x01020304;
    m.pub.port = 4000;
    m.cnnt[1].ip = 0x05060708;
    m.cnnt[1].port = 40000;
    m.cnnt[1].extra = 20;
    m.reqType = QV_NAT_SYMMETRIC | QV_NAT_MULTI_IP;
    m.reqRute = 4;
    m.reqKeep = 300; // one byte on the wire
    m.dstLocal.ip = 0x0A000001;
    m.spray[2] = 9;
    m.full = 1;
    uint8_t buf[QV_UDP4_EXT_PXY_SIZE];
    ASSERT_EQ(QV_UDP4_EXT_PXY_SIZE, qvUDP4ExtPxyWrite(m, buf));
    // cnnt[0] starts at 28 and cnnt[1] at 36; its last byte, 43, is the low byte of extra: 20 =
    // 0x14.
    EXPECT_EQ(0x14, buf[28 + 8 + 7]); // the range, big-endian in the extra field
    EXPECT_EQ(0x04, buf[76]);
    // The 300 is capped at 255; plain truncation would have left 44.
    EXPECT_EQ(255, buf[79]);
    EXPECT_EQ(9, buf[118]);
    QVUDP4ExtPxy r{};
    ASSERT_EQ(1, qvUDP4ExtPxyRead(buf, QV_UDP4_EXT_PXY_SIZE, &r));
    EXPECT_EQ(1u, r.full);
    EXPECT_EQ(20, r.cnnt[1].extra);
    EXPECT_EQ(m.dstLocal.ip, r.dstLocal.ip);
    EXPECT_EQ(9, r.spray[2]);
    // Between the short and the long size only the short part is read.
    ASSERT_EQ(1, qvUDP4ExtPxyRead(buf, 179, &r));
    // r still holds the values of the full read, so these zeros show that a short read clears the
    // long-form fields.
    EXPECT_EQ(0u, r.full);
    EXPECT_EQ(0u, r.dstLocal.ip);
    EXPECT_EQ(0, r.spray[2]);
    EXPECT_EQ(0, qvUDP4ExtPxyRead(buf, QV_UDP4_EXT_PXY_SHORT - 1, &r));
    // dstLocal and spray are still set in m, so full alone decides which form is written.
    m.full = 0;
    EXPECT_EQ(QV_UDP4_EXT_PXY_SHORT, qvUDP4ExtPxyWrite(m, buf));
}
