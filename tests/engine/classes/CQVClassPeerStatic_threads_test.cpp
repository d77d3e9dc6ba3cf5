// Static peers of product nodes on loopback: two engines that know each
// other as static peers bind to whichever socket comes first, their own or
// the other's incoming one, whatever the order in which they dial; and a
// group joins over them.
#include "QVLoopEngine.h"

#include "QVTimerEnv.h"

namespace {

// Several engines, several timers each.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv(1024));

const int kWaitMs = getenv("QV_WAIT") ? atoi(getenv("QV_WAIT")) : 30000;

// A server-mode engine and two clients that use it as their server.
struct Pair {
    QVLoopEngine server{"server", 0};
    QVLoopEngine a, b;
    Pair(uint32_t number) : a("alice", number), b("bob", number + 1) { }
    bool Start()
    {
        return server.Start(32, 1) && a.Start() && b.Start() && a.AddServer(server) &&
            b.AddServer(server);
    }
};

bool Synced(QVLoopEngine& n, uint32_t peer)
{
    uint32_t status = 0;
    if (qvTestWaitUntil([&] { return (status = n.PeerStatus(peer)) == QV_PEER_SYNCED; }, kWaitMs))
        return true;
    ADD_FAILURE() << n.name << ": peer status " << status;
    return false;
}

// Both engines add and address each other at once.
TEST(CQVClassPeerStatic, BothDialAtOnce)
{
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Pair p(1);
        ASSERT_TRUE(p.Start());
        QVLoopEngine &a = p.a, &b = p.b;
        const uint32_t ab = a.AddStatic(b);
        const uint32_t ba = b.AddStatic(a);
        ASSERT_NE(ab, 0u);
        ASSERT_NE(ba, 0u);
        EXPECT_TRUE(Synced(a, ab));
        EXPECT_TRUE(Synced(b, ba));
    }
}

// One engine dials first; the other adds its static peer only after the
// incoming socket announced that peer's name.
TEST(CQVClassPeerStatic, OneDialsFirst)
{
    Pair p(3);
    ASSERT_TRUE(p.Start());
    QVLoopEngine &a = p.a, &b = p.b;
    const uint32_t ab = a.AddStatic(b);
    ASSERT_NE(ab, 0u);
    // b has the incoming socket of "alice" before it knows alice.
    ASSERT_TRUE(qvTestWaitUntil([&] { return b.Handle("alice") != 0; }, kWaitMs));
    int result = -1;
    const uint32_t ba = b.AddStatic(a, &result);
    EXPECT_EQ(result, 0);
    ASSERT_NE(ba, 0u);
    EXPECT_TRUE(Synced(a, ab));
    EXPECT_TRUE(Synced(b, ba));
}

// A static peer without an address takes the incoming socket of its name.
TEST(CQVClassPeerStatic, AddresslessStaticPeerTakesIncomingSocket)
{
    Pair p(5);
    ASSERT_TRUE(p.Start());
    QVLoopEngine &a = p.a, &b = p.b;
    const uint32_t ba = b.node->ObjectAdd("alice", QV_CLASS_Peer, 0, 0x04);
    ASSERT_NE(ba, 0u);
    const uint32_t ab = a.AddStatic(b);
    ASSERT_NE(ab, 0u);
    EXPECT_TRUE(Synced(a, ab));
    EXPECT_TRUE(Synced(b, ba));
}

} // namespace
