// The node's object table: add, delete, lookups, associations, sync lists
// and the group cache, on fake Peer and Group classes.
#include <cstring>

#include "QVNodeFixture.h"
#include "qvHandle.h"

namespace {

class NodeTable : public QVNodeTest { };

TEST_F(NodeTable, AddIsIdempotentByNameAndRefusesAnotherClass)
{
    Start();
    uint32_t a = node->ObjectAdd("A", QV_CLASS_Data, 0, 0);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(node->ObjectAdd("A", QV_CLASS_Data, 0, 0), a);
    EXPECT_EQ(node->ObjectAdd("A", QV_CLASS_File, 0, 0), 0u);
    EXPECT_TRUE(Logged(0, "Node: Add object: Object name exist, but different class!"));
    EXPECT_EQ(data.liveEntries(), 1);
    EXPECT_EQ(node->ObjectAdd("", QV_CLASS_Data, 0, 0), 0u);
    EXPECT_EQ(node->ObjectAdd(nullptr, QV_CLASS_Data, 0, 0), 0u);
}

TEST_F(NodeTable, AddFailuresLogAndLeaveNothingBehind)
{
    struct Case {
        uint32_t classIndex;
        const char* text;
    } cases[] = {
        {16, "Node: Add object: Invalid class!"},
        {QV_CLASS_Board, "Node: Add object: Invalid class!"}, // not attached
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.classIndex);
        EXPECT_EQ(node->ObjectAdd("X", c.classIndex, 0, 0), 0u);
        EXPECT_TRUE(Logged(0, c.text));
        EXPECT_EQ(node->ObjectGetHandle("X"), 0u);
    }
}

TEST_F(NodeTable, NoFreeUnitAndFreedUnitsGoToTheEndOfTheFreeList)
{
    option.maxObject = 3;
    Start();
    uint32_t a = node->ObjectAdd("A", QV_CLASS_Data, 0, 0);
    uint32_t b = node->ObjectAdd("B", QV_CLASS_Data, 0, 0);
    EXPECT_EQ(qvHandleIndex(a), 0u);
    EXPECT_EQ(qvHandleIndex(b), 1u);
    ASSERT_EQ(node->ObjectDelete(a), 1);
    // Free list now holds unit 2 then unit 0.
    uint32_t c = node->ObjectAdd("C", QV_CLASS_Data, 0, 0);
    EXPECT_EQ(qvHandleIndex(c), 2u);
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    EXPECT_EQ(qvHandleIndex(d), 0u);
    EXPECT_NE(d, a) << "a reused unit carries a new cookie";
    EXPECT_EQ(node->ObjectAdd("E", QV_CLASS_Data, 0, 0), 0u);
    EXPECT_TRUE(Logged(0, "Node: Add object: No free object unit!"));
}

TEST_F(NodeTable, ClassRefusingOnAddFailsTheAdd)
{
    Make();
    ASSERT_EQ(node->ClassAttach(&data, QV_CLASS_Data, 2), 1);
    ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
    EXPECT_NE(node->ObjectAdd("A", QV_CLASS_Data, 0, 0), 0u);
    EXPECT_NE(node->ObjectAdd("B", QV_CLASS_Data, 0, 0), 0u);
    EXPECT_EQ(node->ObjectAdd("C", QV_CLASS_Data, 0, 0), 0u);
    EXPECT_TRUE(Logged(0, "Node: Add object: Call class OnAdd failed, uClass=4"));
    EXPECT_EQ(node->ObjectGetHandle("C"), 0u);
}

TEST_F(NodeTable, DeletedHandleIsRefusedEverywhere)
{
    Start();
    uint32_t p = AddPeer("P");
    uint32_t a = node->ObjectAdd("A", QV_CLASS_Data, 0, 0);
    ASSERT_EQ(node->ObjectDelete(a), 1);
    char name[16];
    uint32_t v = 77;
    EXPECT_EQ(node->ObjectGetHandle("A"), 0u);
    EXPECT_EQ(node->ObjectGetName(a, name, sizeof(name)), 0);
    EXPECT_EQ(node->ObjectGetClass(a, &v), 0);
    EXPECT_EQ(node->ObjectGetPrivate(a, &v), 0);
    EXPECT_EQ(node->ObjectGetGroup(a, &v), 0);
    EXPECT_EQ(node->ObjectSetGroup(a, p), 0);
    EXPECT_EQ(node->ObjectSync(a, p, 1), 0);
    EXPECT_EQ(node->ObjectDelete(a), 0);
    EXPECT_EQ(node->ObjectRequest(a, 32, nullptr, 0, 0), QV_ERR_OBJECT);
    EXPECT_EQ(node->ObjectEnum(0, QV_CLASS_Data), 0u);
    EXPECT_EQ(v, 77u);
    // Deleting an object tells its class "being deleted" before OnDelete.
    auto lines = calls.Matching("Data.");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "Data.OnNotify(0,1,0x0,0)");
    EXPECT_EQ(lines.back(), "Data.OnDelete(0)");
}

TEST_F(NodeTable, AddNotifiesAddedAfterOnAdd)
{
    Start();
    node->ObjectAdd("A", QV_CLASS_Data, 0, 0x40000);
    auto lines = calls.Matching("Data.");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 10), "Data.OnAdd");
    EXPECT_EQ(lines[1], "Data.OnNotify(0,0,0x0,0)");
}

TEST_F(NodeTable, EnumWalksOneClassInAddOrder)
{
    Start();
    uint32_t d1 = node->ObjectAdd("d1", QV_CLASS_Data, 0, 0);
    node->ObjectAdd("f1", QV_CLASS_File, 0, 0);
    uint32_t d2 = node->ObjectAdd("d2", QV_CLASS_Data, 0, 0);
    uint32_t d3 = node->ObjectAdd("d3", QV_CLASS_Data, 0, 0);
    EXPECT_EQ(node->ObjectEnum(0, QV_CLASS_Data), d1);
    EXPECT_EQ(node->ObjectEnum(d1, QV_CLASS_Data), d2);
    EXPECT_EQ(node->ObjectEnum(d2, QV_CLASS_Data), d3);
    EXPECT_EQ(node->ObjectEnum(d3, QV_CLASS_Data), 0u);
    EXPECT_EQ(node->ObjectEnum(0xFFFF0001, QV_CLASS_Data), d1)
        << "invalid start walks from the first";
}

TEST_F(NodeTable, GetNameNeedsRoomForTheTerminator)
{
    Start();
    uint32_t a = node->ObjectAdd("peer-1", QV_CLASS_Data, 0, 0);
    char buffer[16];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(node->ObjectGetName(a, buffer, 0), 0);
    EXPECT_EQ(node->ObjectGetName(a, buffer, 6), 0);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(node->ObjectGetName(a, buffer, 7), 1);
    EXPECT_STREQ(buffer, "peer-1");
}

TEST_F(NodeTable, GroupCanOnlyBelongToAPeer)
{
    Start();
    uint32_t p = AddPeer("P");
    uint32_t g1 = node->ObjectAdd("G1", QV_CLASS_Group, p, 0);
    ASSERT_NE(g1, 0u);
    EXPECT_EQ(node->ObjectAdd("G2", QV_CLASS_Group, g1, 0), 0u);
    EXPECT_TRUE(Logged(0,
                       "Node: Add object: QV_CLASS_Group object can only attach to peer "
                       "object as group!"));
    uint32_t g3 = node->ObjectAdd("G3", QV_CLASS_Group, 0, 0);
    EXPECT_EQ(node->ObjectSetGroup(g3, g1), 0);
    uint32_t assoc = 1;
    node->ObjectGetGroup(g3, &assoc);
    EXPECT_EQ(assoc, 0u);
    // A data object may join a group; anything else refuses the association.
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, g1, 0);
    EXPECT_NE(d, 0u);
    EXPECT_EQ(node->ObjectAdd("E", QV_CLASS_Data, d, 0), 0u);
    EXPECT_TRUE(Logged(0, "Node: Add object: Invalid group object class!"));
    EXPECT_EQ(node->ObjectSetGroup(g3, p), 1);
}

TEST_F(NodeTable, SetGroupMovesTheObjectBetweenOwners)
{
    Start();
    uint32_t pe = 0, qe = 0;
    uint32_t p = AddPeer("P", 0, &pe);
    uint32_t q = AddPeer("Q", 0, &qe);
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, p, 0);
    EXPECT_EQ(peer.Attached(pe), std::vector<uint32_t>{d});
    EXPECT_EQ(node->ObjectSetGroup(d, p), 1) << "same association";
    EXPECT_EQ(node->ObjectSetGroup(d, q), 1);
    EXPECT_TRUE(peer.Attached(pe).empty());
    EXPECT_EQ(peer.Attached(qe), std::vector<uint32_t>{d});
    EXPECT_EQ(node->ObjectSetGroup(d, 0), 1);
    EXPECT_TRUE(peer.Attached(qe).empty());
    // A failing link keeps the previous association, unlinked.
    peer.attachResult = 0;
    EXPECT_EQ(node->ObjectSetGroup(d, p), 0);
    uint32_t assoc = 1;
    node->ObjectGetGroup(d, &assoc);
    EXPECT_EQ(assoc, 0u);
}

TEST_F(NodeTable, FailingAttachDeletesTheNewObject)
{
    Start();
    uint32_t p = AddPeer("P");
    peer.attachResult = 0;
    calls.Clear();
    EXPECT_EQ(node->ObjectAdd("D", QV_CLASS_Data, p, 0), 0u);
    EXPECT_TRUE(Logged(0, "Node: Add object: Attach peer object failed!"));
    EXPECT_EQ(node->ObjectGetHandle("D"), 0u);
    auto lines = calls.Matching("Data.");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Data.OnNotify(0,1,0x0,0)");
    EXPECT_EQ(lines[2], "Data.OnDelete(0)");
    EXPECT_EQ(data.liveEntries(), 0);
}

TEST_F(NodeTable, SyncListModes)
{
    Start();
    uint32_t p0 = AddPeer("P0", 0);
    uint32_t p1 = AddPeer("P1", 1);
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    EXPECT_EQ(node->SyncMode(p0), QV_SYNC_SINGLE);
    EXPECT_EQ(node->SyncMode(p1), QV_SYNC_ARRAY);
    EXPECT_EQ(node->SyncMode(d), QV_SYNC_PAIRS);
    IQVNodeDirect* direct = node->Direct();
    IQVClassProc* proc = node->ClassProc();
    // A mode-0 peer keeps one value, for itself only.
    EXPECT_EQ(direct->ObjectSyncSet(p0, 0x55, p1), 0);
    EXPECT_EQ(direct->ObjectSyncSet(p0, 0x55, p0), 1);
    EXPECT_EQ(direct->ObjectSyncSet(p0, 0x55, p0), 0) << "unchanged";
    EXPECT_EQ(proc->ObjSyncValue(p0, p0), 0x55u);
    EXPECT_EQ(proc->ObjSyncValue(p0, p1), 0u);
}

TEST_F(NodeTable, PairsOverflowIntoThePerPeerArrayKeepingValues)
{
    Start();
    std::vector<uint32_t> peers;
    for (int i = 0; i < 33; i++)
        peers.push_back(AddPeer(("P" + std::to_string(i)).c_str()));
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    IQVNodeDirect* direct = node->Direct();
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(direct->ObjectSyncSet(d, 1000 + i, peers[i]), 1);
    EXPECT_EQ(node->SyncMode(d), QV_SYNC_PAIRS);
    ASSERT_EQ(direct->ObjectSyncSet(d, 2000, peers[32]), 1);
    EXPECT_EQ(node->SyncMode(d), QV_SYNC_ARRAY);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(node->ClassProc()->ObjSyncValue(d, peers[i]), 1000u + i);
    EXPECT_EQ(node->ClassProc()->ObjSyncValue(d, peers[32]), 2000u);
}

TEST_F(NodeTable, DeletingAPeerClearsEverySyncValueForIt)
{
    Start();
    uint32_t p = AddPeer("P");
    uint32_t q = AddPeer("Q");
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    node->Direct()->ObjectSyncSet(d, 9, p);
    node->Direct()->ObjectSyncSet(d, 8, q);
    calls.Clear();
    ASSERT_EQ(node->ObjectDelete(p), 1);
    EXPECT_EQ(node->ClassProc()->ObjSyncValue(d, q), 8u);
    EXPECT_EQ(calls.Count("Peer.SendSyncReport(" + Hex(p) + ",0x0,0)"), 1u);
    EXPECT_EQ(calls.Count("Group.PeerUpdate(" + Hex(p) + ",0,1)"), 1u);
    // The same entry comes back under a new handle and knows nothing.
    uint32_t p2 = AddPeer("P");
    EXPECT_EQ(node->ClassProc()->ObjSyncValue(d, p2), 0u);
}

TEST_F(NodeTable, ReaddedPeerGetsItsObjectsBack)
{
    Start();
    uint32_t pe = 0;
    uint32_t p = AddPeer("P", 0, &pe);
    uint32_t d1 = node->ObjectAdd("D1", QV_CLASS_Data, p, 0);
    uint32_t d2 = node->ObjectAdd("D2", QV_CLASS_Data, p, 0);
    ASSERT_EQ(node->ObjectDelete(p), 1);
    EXPECT_EQ(node->GroupCacheCount(), 2u);
    uint32_t ne = 0;
    uint32_t p2 = AddPeer("P", 0, &ne);
    std::vector<uint32_t> both{d1, d2};
    EXPECT_EQ(peer.Attached(ne), both);
    uint32_t assoc = 0;
    node->ObjectGetGroup(d1, &assoc);
    EXPECT_EQ(assoc, p2);
    node->ObjectGetGroup(d2, &assoc);
    EXPECT_EQ(assoc, p2);
}

// The cache remembers an object only while its association is unchanged,
// and once: repeated peer churn does not grow it, and an object moved
// elsewhere is not pulled back to the old peer.
TEST_F(NodeTable, GroupCacheFollowsAssociationChanges)
{
    Start();
    uint32_t p = AddPeer("P");
    uint32_t qe = 0;
    uint32_t q = AddPeer("Q", 0, &qe);
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, p, 0);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(node->ObjectDelete(p), 1);
        EXPECT_EQ(node->GroupCacheCount(), 1u);
        p = AddPeer("P");
        EXPECT_EQ(node->GroupCacheCount(), 0u);
    }
    ASSERT_EQ(node->ObjectDelete(p), 1);
    ASSERT_EQ(node->ObjectSetGroup(d, q), 1);
    EXPECT_EQ(node->GroupCacheCount(), 0u);
    uint32_t ne = 0;
    AddPeer("P", 0, &ne);
    EXPECT_TRUE(peer.Attached(ne).empty());
    EXPECT_EQ(peer.Attached(qe), std::vector<uint32_t>{d});
    uint32_t assoc = 0;
    node->ObjectGetGroup(d, &assoc);
    EXPECT_EQ(assoc, q);
    // A deleted object is forgotten too.
    uint32_t pe = 0;
    uint32_t r = AddPeer("R", 0, &pe);
    uint32_t e = node->ObjectAdd("E", QV_CLASS_Data, r, 0);
    ASSERT_EQ(node->ObjectDelete(r), 1);
    ASSERT_EQ(node->ObjectDelete(e), 1);
    EXPECT_EQ(node->GroupCacheCount(), 0u);
}

TEST_F(NodeTable, SyncActionsReachThePeerClass)
{
    Start();
    uint32_t pe = 0;
    uint32_t p = AddPeer("P", 1, &pe);
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    node->Direct()->ObjectSyncSet(d, 5, p);
    calls.Clear();
    // Action 1 forgets the value and re-reports the object.
    EXPECT_EQ(node->ObjectSync(d, p, 1), 1);
    EXPECT_EQ(node->ClassProc()->ObjSyncValue(d, p), 0u);
    EXPECT_EQ(calls.Count("Peer.SendSyncReport(" + Hex(d) + "," + Hex(p) + ",1)"), 1u);
    // A peer object is dispatched by its entry.
    EXPECT_EQ(node->ObjectSync(p, 0, 1), 1);
    EXPECT_EQ(calls.Count("Peer.PeerDispatch(" + std::to_string(pe) + ")"), 1u);
    // Action 0: a report that went out clears the value and notifies type 2.
    node->Direct()->ObjectSyncSet(d, 6, p);
    node->DispatchPending();
    calls.Clear();
    EXPECT_EQ(node->ObjectSync(d, p, 0), 1);
    EXPECT_EQ(node->ClassProc()->ObjSyncValue(d, p), 0u);
    node->DispatchPending();
    EXPECT_EQ(calls.Count("Data.OnNotify(0,2," + Hex(p) + ",0)"), 1u);
}

TEST_F(NodeTable, ObjectOperationsRefuseWhileNotRunning)
{
    Make();
    EXPECT_EQ(node->ObjectAdd("A", QV_CLASS_Data, 0, 0), 0u);
    EXPECT_EQ(node->ObjectRequest(0x10001, 32, nullptr, 0, 0), QV_ERR_SYSTEM);
    EXPECT_EQ(node->ObjectExtReply(0x10001, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(node->ObjectGetHandle("A"), 0u);
}

TEST_F(NodeTable, RequestsReachTheClass)
{
    Start();
    uint32_t a = node->ObjectAdd("A", QV_CLASS_Data, 0, 0);
    data.requestResult = QV_ERR_METHOD;
    EXPECT_EQ(node->ObjectRequest(a, 100, "x", 0, 9), QV_ERR_METHOD);
    EXPECT_EQ(calls.Count("Data.OnRequest(0,100,0,9)"), 1u);
    EXPECT_EQ(node->ObjectExtReply(a, -1, nullptr, 0, 3), 0);
    EXPECT_EQ(calls.Count("Data.OnExtReply(0,-1,0,3)"), 1u);
}

} // namespace
