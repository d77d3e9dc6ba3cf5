// The connection manager moves a peer's record to the address its link now
// sends from (PeerMove): never onto another record's address, never in
// server mode, and a path to the new address is looked for.
#include <gtest/gtest.h>

#include "QVProcFixture.h"

namespace {

using CQVSocketProcMove = QVProcFixture;

const QVNetAddr kMovedPeer = qvV4(198, 51, 100, 77, 6000);
const QVNetAddr kMoved = qvV4(198, 51, 100, 77, 6123);
const QVNetAddr kOther = qvV4(198, 51, 100, 88, 6000);

TEST_F(CQVSocketProcMove, RecordFollowsThePeerToItsNewAddress)
{
    Start();
    ASSERT_EQ(proc.SetMainAddr(&server4, 0), 1);
    Pump();
    DeliverCtrl(0, server4, MainReply(server4, pub4));
    const uint32_t h = proc.PeerAlloc(&kMovedPeer, 0x20001);
    const uint32_t other = proc.PeerAlloc(&kOther, 0x30001);
    ASSERT_NE(h, 0u);
    ASSERT_NE(other, 0u);
    Pump();
    // Never onto the address of another record.
    EXPECT_EQ(proc.PeerMove(h, &kOther), 0);
    const size_t before = udp4.CountCtrl(SOCK_ACT_CnntRequestUp);
    ASSERT_EQ(proc.PeerMove(h, &kMoved), 1);
    Pump();
    EXPECT_EQ(proc.PeerFind(&kMoved), h);
    EXPECT_EQ(proc.PeerFind(&kMovedPeer), 0u);
    EXPECT_EQ(proc.PeerFind(&kOther), other);
    EXPECT_EQ(proc.PeerParam(h), 0x20001u);
    // A path to the new address is looked for through the server.
    std::vector<CQVFakeDriv::Sent> where;
    const auto d = udp4.Ctrl(SOCK_ACT_CnntRequestUp, &where);
    ASSERT_GT(d.size(), before);
    EXPECT_TRUE(qvAddrEqual(&d.back().dstMain, &kMoved));
    // Not back and forth: the next move waits 5 s.
    EXPECT_EQ(proc.PeerMove(h, &kMovedPeer), 0);
    Second(5);
    EXPECT_EQ(proc.PeerMove(h, &kMovedPeer), 1);
    EXPECT_EQ(proc.PeerFind(&kMovedPeer), h);
}

TEST_F(CQVSocketProcMove, ServerModeNeverMoves)
{
    Start(1);
    const uint32_t h = proc.PeerAlloc(&kMovedPeer, 0x20001);
    ASSERT_NE(h, 0u);
    Second(3);
    EXPECT_EQ(proc.PeerMove(h, &kMoved), 0);
    EXPECT_EQ(proc.PeerFind(&kMovedPeer), h);
}

} // namespace
