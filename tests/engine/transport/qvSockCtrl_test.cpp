/*
 * Pins the byte layout of the relay prefix and the control message, and the input their readers
 * and writers refuse. Expected bytes are built by hand with WireOf, compared with what the writer
 * produced, and then read back into a fresh struct. Truncated input goes through Exact, so a
 * reader that looks beyond the given length touches memory outside the allocation. The push and
 * pop test works inside one buffer, where the prefix only moves the start of the view.
 */
#include "qvSockCtrl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An exact-size heap copy, so that AddressSanitizer sees any read past it.
std::unique_ptr<uint8_t[]> Exact(const uint8_t* p, size_t n)
{
    std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
    if (n)
        memcpy(out.get(), p, n);
    return out;
}

QVNetAddr Addr(uint8_t first, uint8_t last, uint16_t port, uint16_t extra)
{
    // Bytes 0 to 14 count up from first, so a swapped or shifted byte shows in a comparison; last
    // replaces byte 15.
    QVNetAddr a{};
    for (int i = 0; i < 16; ++i)
        a.ip[i] = static_cast<uint8_t>(first + i);
    a.ip[15] = last;
    a.port = port;
    a.extra = extra;
    return a;
}

Bytes WireOf(const QVNetAddr& a)
{
    // An address takes 20 bytes: the 16 address bytes, then port and extra, each with the high
    // byte first. Port 0x1234 becomes 12 34.
    Bytes b(a.ip, a.ip + 16);
    b.push_back(static_cast<uint8_t>(a.port >> 8));
    b.push_back(static_cast<uint8_t>(a.port));
    b.push_back(static_cast<uint8_t>(a.extra >> 8));
    b.push_back(static_cast<uint8_t>(a.extra));
    return b;
}

TEST(qvSockCtrl, RelayPrefixBytesAndLengths)
{
    const QVNetAddr sender = Addr(0x20, 0x99, 0x1234, 0xABCD);
    uint8_t out[QV_RELAY_PREFIX_SIZE];
    // One byte too few makes the writer return 0 instead of a partial prefix.
    EXPECT_EQ(qvRelayPrefixWrite(&sender, out, sizeof(out) - 1), 0u);
    ASSERT_EQ(qvRelayPrefixWrite(&sender, out, sizeof(out)), QV_RELAY_PREFIX_SIZE);
    // Four header bytes with the packet type 0x40 in byte 1, then the sender's 20 address bytes:
    // 24 in all.
    Bytes want = {0x00, 0x40, 0x00, 0x00};
    const Bytes wire = WireOf(sender);
    want.insert(want.end(), wire.begin(), wire.end());
    EXPECT_EQ(Bytes(out, out + sizeof(out)), want);

    QVNetAddr got{};
    for (uint32_t n = 0; n < QV_RELAY_PREFIX_SIZE; ++n) {
        auto p = Exact(out, n);
        EXPECT_EQ(qvRelayPrefixRead(p.get(), n, &got), 0) << n;
    }
    ASSERT_EQ(qvRelayPrefixRead(out, sizeof(out), &got), 1);
    EXPECT_TRUE(qvAddrEqual(&got, &sender));
    EXPECT_EQ(got.extra, 0xABCD);
    // The length is still right here, so the refusal comes from the type byte alone.
    out[1] = 'B';
    EXPECT_EQ(qvRelayPrefixRead(out, sizeof(out), &got), 0);
}

TEST(qvSockCtrl, RelayPrefixPushAndPopInHeadroom)
{
    const QVNetAddr sender = Addr(0, 7, 4000, 0);
    uint8_t buf[64] = {};
    const uint8_t packet[] = {0x00, 0x05, 0xAA, 0xBB, 0xCC};
    // The packet starts at 24, which leaves exactly the prefix size free in front of it.
    memcpy(buf + 24, packet, sizeof(packet));

    // Too little headroom: nothing changes.
    QVDrivBuf v{buf, 23, sizeof(buf), sizeof(packet), 0};
    EXPECT_EQ(qvRelayPrefixPush(&v, &sender), 0);
    EXPECT_EQ(v.offset, 23u);
    // A view that runs past its capacity is refused.
    QVDrivBuf bad{buf, 24, sizeof(buf), sizeof(buf), 0};
    EXPECT_EQ(qvRelayPrefixPush(&bad, &sender), 0);

    QVDrivBuf d{buf, 24, sizeof(buf), sizeof(packet), 0};
    ASSERT_EQ(qvRelayPrefixPush(&d, &sender), 1);
    // The view grows to the front: offset 24 becomes 0 and length 5 becomes 29, while the packet
    // bytes stay where they are.
    EXPECT_EQ(d.offset, 0u);
    EXPECT_EQ(d.length, 24u + sizeof(packet));
    EXPECT_EQ(buf[1], QV_PKT_RELAY);

    QVNetAddr got{};
    ASSERT_EQ(qvRelayPrefixPop(&d, &got), 1);
    EXPECT_TRUE(qvAddrEqual(&got, &sender));
    // Popping moves the offset back to 24, and the view must again hold exactly the original five
    // bytes.
    EXPECT_EQ(d.offset, 24u);
    EXPECT_EQ(Bytes(qvDrivBufBytes(&d), qvDrivBufBytes(&d) + d.length),
              Bytes(packet, packet + sizeof(packet)));
    // The inner packet carries no prefix: nothing is taken off.
    EXPECT_EQ(qvRelayPrefixPop(&d, &got), 0);
    EXPECT_EQ(d.offset, 24u);
}

TEST(qvSockCtrl, ControlMessageBytes)
{
    QVCtrlMsg m{};
    m.action = SOCK_ACT_CnntRequest;
    m.flags = QV_CTRL_SRC_TUNNEL | QV_CTRL_VIA_RELAY;
    m.hint = 3;
    m.srcMain = Addr(0x10, 1, 0x0102, 0x0304);
    m.srcTunnel = Addr(0x30, 2, 0x0506, 0);
    m.dstMain = Addr(0x50, 3, 0xFFEE, 0x8000);
    m.dstTunnel = Addr(0x70, 4, 1, 2);
    uint8_t out[QV_CTRL_MSG_SIZE + 4];
    EXPECT_EQ(qvCtrlMsgWrite(m, out, QV_CTRL_MSG_SIZE - 1), 0u);
    ASSERT_EQ(qvCtrlMsgWrite(m, out, sizeof(out)), QV_CTRL_MSG_SIZE);

    Bytes want = {0x00, 'B', 0x03, 0x03};
    for (const QVNetAddr* a : {&m.srcMain, &m.srcTunnel, &m.dstMain, &m.dstTunnel}) {
        const Bytes w = WireOf(*a);
        want.insert(want.end(), w.begin(), w.end());
    }
    // 4 header bytes and four addresses of 20 bytes make 84.
    ASSERT_EQ(want.size(), QV_CTRL_MSG_SIZE);
    EXPECT_EQ(Bytes(out, out + QV_CTRL_MSG_SIZE), want);

    QVCtrlMsg r{};
    // Every length from 0 to 83 must be refused, so a cut message is not read in part.
    for (uint32_t n = 0; n < QV_CTRL_MSG_SIZE; ++n) {
        auto p = Exact(out, n);
        EXPECT_EQ(qvCtrlMsgRead(p.get(), n, &r), 0) << n;
    }
    // Bytes past 84 are ignored.
    ASSERT_EQ(qvCtrlMsgRead(out, sizeof(out), &r), 1);
    EXPECT_EQ(r.action, 'B');
    EXPECT_EQ(r.flags, 0x03);
    EXPECT_EQ(r.hint, 3);
    EXPECT_EQ(WireOf(r.srcMain), WireOf(m.srcMain));
    EXPECT_EQ(WireOf(r.srcTunnel), WireOf(m.srcTunnel));
    EXPECT_EQ(WireOf(r.dstMain), WireOf(m.dstMain));
    EXPECT_EQ(WireOf(r.dstTunnel), WireOf(m.dstTunnel));
}

TEST(qvSockCtrl, OnlyActionsAToIAreControlMessages)
{
    uint8_t out[QV_CTRL_MSG_SIZE];
    QVCtrlMsg m{};
    QVCtrlMsg r{};
    // An int counter is needed, since a uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int type = 0; type < 256; ++type) {
        const bool action = type >= 'A' && type <= 'I';
        m.action = static_cast<uint8_t>(type);
        EXPECT_EQ(qvCtrlMsgWrite(m, out, sizeof(out)), action ? QV_CTRL_MSG_SIZE : 0u) << type;
        // Clearing the buffer removes what the writer left, so the reader's answer depends on the
        // type byte set next.
        memset(out, 0, sizeof(out));
        out[1] = static_cast<uint8_t>(type);
        EXPECT_EQ(qvCtrlMsgRead(out, sizeof(out), &r), action ? 1 : 0) << type;
    }
}

} // namespace
