// The class services the node offers so far, and its direct services to the
// Peer and Group classes.
#include <cstring>

#include "QVNodeFixture.h"

namespace {

// A started node with one peer P and one Data object D that belongs to no peer. That gives each
// test a valid peer handle, P's index in the peer table, and a live handle that is not a peer.
class NodeServices : public QVNodeTest {
protected:
    IQVClassProc* proc = nullptr;
    uint32_t pe = 0, p = 0, d = 0;

    void SetUp() override
    {
        QVNodeTest::SetUp();
        Start();
        proc = node->ClassProc();
        p = AddPeer("P", 0, &pe);
        // Bits 18 and 19 are set for the send test, where they turn into send flags.
        d = node->ObjectAdd("D", QV_CLASS_Data, 0, (1u << 18) | (1u << 19));
        // The set-up's own calls are dropped, so the counts in the tests start from zero.
        calls.Clear();
    }
};

TEST_F(NodeServices, PeerSendBuildsTheMessage)
{
    uint8_t bytes[5] = {1, 2, 3, 4, 5};
    uint32_t prio = 2, count = 0;
    // The buffer and its size are checked before the handles, so an unknown peer with size 0 gives
    // -4 and not -3.
    EXPECT_EQ(proc->PeerSend(0x7777, &prio, d, 40, 1, 9, &count, bytes, 0, 0), -4)
        << "size 0 before any handle";
    EXPECT_EQ(proc->PeerSend(p, &prio, d, 40, 1, 9, &count, nullptr, 5, 0), -4);
    EXPECT_EQ(proc->PeerSend(d, &prio, d, 40, 1, 9, &count, bytes, 5, 0), -3) << "not a peer";
    EXPECT_EQ(proc->PeerSend(p, &prio, 0x7777, 40, 1, 9, &count, bytes, 5, 0), -3);
    // Records the handle under which P knows D. A message to P must carry that one, since the
    // local handle means nothing on the other side.
    node->Direct()->ObjectSyncSet(d, 0xABCD0001, p);
    EXPECT_EQ(proc->PeerSend(p, &prio, d, 40, 1, 9, &count, bytes, 5, 1), 5);
    EXPECT_EQ(peer.lastSend.object, 0xABCD0001u) << "the same-named object on that peer";
    EXPECT_EQ(peer.lastSend.method, 40);
    EXPECT_EQ(peer.lastSend.secondId, 1);
    EXPECT_EQ(peer.lastSend.prio, 2u);
    EXPECT_EQ(peer.lastSend.param, 9u);
    EXPECT_EQ(peer.lastSend.handle, 0u);
    // D carries both bits, so the flags are 1 + 8 = 9.
    EXPECT_EQ(peer.lastSendFlags, 9u) << "flag bits 18 and 19 add send flags 1 and 8";
    EXPECT_EQ(count, 7u);
    // The Peer class is told the local handle of D; only the message itself holds 0xABCD0001.
    EXPECT_EQ(calls.Count("Peer.Send(" + std::to_string(pe) + ",0x9,1," + Hex(d) + ")"), 1u);
    // Priority and count are optional: with both null the send still goes through and returns the
    // 5 bytes.
    EXPECT_EQ(proc->PeerSend(p, nullptr, d, 40, 1, 9, nullptr, bytes, 5, 0), 5);
    EXPECT_EQ(peer.lastSend.prio, 4u) << "no priority given";
}

TEST_F(NodeServices, PeerReceiveChecksItsArguments)
{
    char buffer[8];
    // Only the buffer is required. The other output pointers may be null, as the successful call
    // further down shows.
    EXPECT_EQ(
        proc->PeerReceive(p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 8, 0),
        -4);
    EXPECT_EQ(
        proc->PeerReceive(d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, buffer, 8, 0),
        -3);
    EXPECT_TRUE(Logged(QV_NODE_DEBUG_LEVEL,
                       "CQVNode::PeerReceive, Bad peer object. uPeer=" + std::to_string(d)));
    EXPECT_EQ(proc->PeerReceive(p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, buffer, 8,
                                0x10001),
              0);
    EXPECT_EQ(calls.Count("Peer.Receive(" + std::to_string(pe) + ",1,1)"), 1u);
}

TEST_F(NodeServices, PeerViews)
{
    peer.entries[pe].status = 2;
    peer.entries[pe].timeOffset = 100;
    peer.entries[pe].sock = 3;
    EXPECT_EQ(proc->GetPeerStatus(p), 2u);
    // A live object that is not a peer reads as 3, while a deleted peer reads as 0, so the two
    // kinds of bad handle can be told apart.
    EXPECT_EQ(proc->GetPeerStatus(d), 3u);
    // The peer's offset 100 is added to the given 5.
    EXPECT_EQ(proc->GetPeerValue(p, 5), 105u);
    EXPECT_EQ(proc->GetPeerValue(d, 5), 0u);
    EXPECT_EQ(proc->PeerSendQueueFree(p, 1), 131);
    EXPECT_EQ(proc->PeerSendQueueFree(d, 1), -3);
    EXPECT_EQ(proc->GetPeerMax(), 256u);
    node->ObjectDelete(p);
    EXPECT_EQ(proc->GetPeerStatus(p), 0u) << "stale handle";
}

TEST_F(NodeServices, DigestsMadeByOneSideCheckOnTheOther)
{
    const char text[] = "challenge";
    uint8_t digest[32];
    // The size goes in as the room in the buffer: 31 is one byte short of a digest and is refused.
    // It is set again before the second call.
    uint32_t size = 31;
    EXPECT_EQ(proc->PeerDigestMake(p, text, sizeof(text), digest, &size), 0);
    size = 32;
    ASSERT_EQ(proc->PeerDigestMake(p, text, sizeof(text), digest, &size), 1);
    EXPECT_EQ(proc->PeerDigestCheck(p, text, sizeof(text), digest, 32), 1);
    EXPECT_EQ(proc->PeerDigestCheck(p, text, sizeof(text), digest, 31), 0);
    // One flipped bit is enough to fail the check.
    digest[7] ^= 1;
    EXPECT_EQ(proc->PeerDigestCheck(p, text, sizeof(text), digest, 32), 0);
}

TEST_F(NodeServices, FlagsInfoAndSyncViews)
{
    uint32_t v = 0;
    // Flag index 1 exists and index 2 does not, for writing and for reading.
    EXPECT_EQ(proc->ObjSetFlag(d, 2, 5), 0);
    EXPECT_EQ(proc->ObjSetFlag(d, 1, 5), 1);
    EXPECT_EQ(proc->ObjGetFlag(d, 1, &v), 1);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(proc->ObjGetFlag(d, 2, &v), 0);
    // The start values differ from the expected results, so a field the call forgot to write would
    // show.
    uint32_t cls = 0, assoc = 1, priv = 9, mcast = 1;
    EXPECT_EQ(proc->ObjGetInfo(d, &cls, &assoc, &priv, &mcast), 1);
    EXPECT_EQ(cls, QV_CLASS_Data);
    EXPECT_EQ(assoc, 0u);
    EXPECT_EQ(priv, 0u);
    EXPECT_EQ(mcast, 0u);
    uint32_t synced = 9;
    // The return value says whether the question could be answered, and the answer is in synced. D
    // belongs to no peer, so the peer has to be named; with 0 the call fails.
    EXPECT_EQ(proc->ObjIsSynced(d, p, &synced), 1);
    EXPECT_EQ(synced, 0u);
    node->Direct()->ObjectSyncSet(d, 3, p);
    EXPECT_EQ(proc->ObjIsSynced(d, p, &synced), 1);
    EXPECT_EQ(synced, 1u);
    EXPECT_EQ(proc->ObjIsSynced(d, 0, &synced), 0) << "no peer concerned";
    // A peer's own list becomes the small list after a reset.
    uint32_t q = AddPeer("Q", 1);
    EXPECT_EQ(node->SyncMode(q), QV_SYNC_ARRAY);
    EXPECT_EQ(proc->ObjSyncReset(q), 1);
    EXPECT_EQ(node->SyncMode(q), QV_SYNC_PAIRS);
    EXPECT_EQ(proc->ObjSyncReset(d), 1);
    EXPECT_EQ(node->SyncMode(d), QV_SYNC_PAIRS);
}

TEST_F(NodeServices, RenameKeepsNamesUnique)
{
    IQVNodeDirect* direct = node->Direct();
    EXPECT_EQ(direct->ObjectSetName(d, "P"), 0) << "taken";
    EXPECT_EQ(direct->ObjectSetName(d, "Renamed"), 1);
    EXPECT_EQ(node->ObjectGetHandle("Renamed"), d);
    // The old name is free again at once, even for an object of another class.
    EXPECT_EQ(node->ObjectGetHandle("D"), 0u);
    EXPECT_EQ(node->ObjectAdd("D", QV_CLASS_File, 0, 0) != 0, true);
}

TEST_F(NodeServices, PeerCleanIdForgetsTheFirstMatchingObject)
{
    // PeerCleanID searches by the value stored for the peer, so D has to be given that value
    // first. Afterwards the value is 0 and the peer is sent a report.
    node->Direct()->ObjectSyncSet(d, 0x5550001, p);
    EXPECT_EQ(node->Direct()->PeerCleanID(p, 0x5550001), 1);
    EXPECT_EQ(proc->ObjSyncValue(d, p), 0u);
    EXPECT_EQ(calls.Count("Peer.SendSyncReport(" + Hex(d) + "," + Hex(p) + ",1)"), 1u);
    EXPECT_TRUE(LoggedPrefix("CQVNode::PeerCleanID: uObjLocal=" + std::to_string(d)));
    EXPECT_EQ(node->Direct()->PeerCleanID(0x1234, 1), 0);
}

TEST_F(NodeServices, UnitServicesCheckTheTable)
{
    // E is added under P, which puts its unit at the head of that peer's object list.
    uint32_t e = node->ObjectAdd("E", QV_CLASS_Data, p, 0);
    QVObjUnit* unit = qvObjUnitFromAssoc(peer.entries[pe].objects.head);
    IQVNodeDirect* direct = node->Direct();
    EXPECT_EQ(direct->ObjectHandleByUnit(unit), e);
    EXPECT_EQ(direct->ObjectUnitValid(unit), 1);
    // This unit lies outside the node's table, so the services must refuse it and not follow its
    // contents.
    QVObjUnit outside{};
    EXPECT_EQ(direct->ObjectUnitValid(&outside), 0);
    EXPECT_EQ(direct->ObjectHandleByUnit(&outside), 0u);
    EXPECT_EQ(direct->ObjectNotifyByUnit(&outside, 1), 0);
    EXPECT_EQ(direct->ObjectNotifyByUnit(unit, 0x42), 1);
    // ObjectNotifyByUnit only queues. The class hears of it here, with index 1 because D is
    // already Data object 0.
    node->DispatchPending();
    EXPECT_EQ(calls.Count("Data.OnNotify(1,3,0x42,0)"), 1u);
    EXPECT_EQ(direct->ObjectDetachByUnit(unit), 1);
    uint32_t assoc = 1;
    node->ObjectGetGroup(e, &assoc);
    EXPECT_EQ(assoc, 0u);
}

TEST_F(NodeServices, GroupViewsNeedAGroupObject)
{
    uint32_t g = node->ObjectAdd("G", QV_CLASS_Group, p, 0);
    group.members[0] = {p};
    // count goes in as the room in the list, 4, and comes out as the number of members, 1.
    uint32_t list[4], count = 4;
    EXPECT_EQ(proc->GroupMemberList(d, list, &count), 0);
    EXPECT_EQ(proc->GroupMemberList(g, list, &count), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(list[0], p);
    EXPECT_EQ(proc->GroupIsMember(g, p, 6), 1);
    EXPECT_EQ(proc->GroupIsMember(d, p, 6), 0);
}

} // namespace
