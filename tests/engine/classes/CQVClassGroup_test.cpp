// The Group class on a class-proc stand-in: member order, the near window,
// window values, the member limit, request 32 and 34 forms, the report
// throttle and retries through pending bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVGroupWorld.h"

namespace {

using Names = std::vector<std::string>;

std::string PeerList(const Names& names)
{
    std::string text = "(Action){1}(PeerList){";
    for (const auto& n : names)
        text += "(" + n + "){0}";
    return text + "}";
}

// A node "self" with a group whose members are the given names plus itself,
// each at the address 10.0.0.<position>.
struct NearFixture {
    QVGroupWorld world;
    QVGroupNode* node;
    uint32_t priv;

    NearFixture(const Names& order, uint32_t options = 0)
    {
        for (size_t i = 0; i < order.size(); i++)
            world.SetAddr(order[i], 10, 0, 0, static_cast<uint8_t>(i + 1), 7000);
        node = &world.Add("self");
        priv = node->OpenGroup("room", "own", options);
        EXPECT_EQ(node->Request(priv, QV_GREQ_MODIFY, PeerList(order)), QV_OK);
    }
};

} // namespace

TEST(CQVClassGroup, MembersSortByLastIPWordFirstThenPort)
{
    QVGroupWorld world;
    world.SetAddr("a", 10, 0, 0, 2, 5000);
    world.SetAddr("b", 10, 0, 0, 1, 6000);
    world.SetAddr("c", 10, 0, 0, 1, 5000);
    world.SetAddr("d", 10, 0, 0, 1, 5000);
    world.addrs["d"].ip[0] = 0x20; // an IPv6 address with the same last word
    QVGroupNode& node = world.Add("self");
    uint32_t priv = node.OpenGroup("room", "own", 0);
    ASSERT_EQ(node.Request(priv, QV_GREQ_MODIFY, PeerList({"a", "b", "c", "d"})), QV_OK);
    EXPECT_EQ(node.Members(priv), (Names{"c", "b", "d", "a"}));
}

TEST(CQVClassGroup, NearMembersNearestFirstAlternating)
{
    struct Case {
        Names order;  // members in address order, "self" among them
        uint32_t n;   // GetMembersNear's count
        Names expect; // answer, nearest first
    };
    const Case cases[] = {
        // Self last, window 4: two predecessors, then wrap to the first two.
        {{"m1", "m2", "m3", "m4", "self"}, 4, {"m4", "m1", "m3", "m2"}},
        // Self first: the successors, and the predecessors from the tail.
        {{"self", "m1", "m2", "m3", "m4", "m5"}, 4, {"m5", "m1", "m4", "m2"}},
        // Odd window: one more successor, the nearest successor first.
        {{"m1", "m2", "self", "m3", "m4"}, 3, {"m3", "m4", "m2"}},
        // A window wider than the group takes each member once.
        {{"m1", "self", "m2", "m3"}, 6, {"m1", "m2", "m3"}},
        // n = 2 with one other member gives that one.
        {{"self", "m1"}, 2, {"m1"}},
        // n above 32 acts as 32.
        {{"self", "m1", "m2"}, 40, {"m1", "m2"}},
    };
    for (const Case& c : cases) {
        NearFixture f(c.order);
        EXPECT_EQ(f.node->Near(f.priv, c.n), c.expect) << "n=" << c.n << " first=" << c.order[0];
    }
    NearFixture one({"self", "m1"});
    uint32_t list[2] = {};
    uint32_t count = 1;
    EXPECT_EQ(one.node->group.GetMembersNear(one.priv, list, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST(CQVClassGroup, MemberCheckUsesTheWindowAroundSelf)
{
    NearFixture f({"m1", "m2", "m3", "self", "m4", "m5", "m6", "m7"});
    auto near = [&](const char* name, uint32_t w) {
        return f.node->group.MemberCheck(f.priv, f.node->Handle(name), w);
    };
    EXPECT_EQ(near("m3", 2), 1);
    EXPECT_EQ(near("m4", 2), 1);
    EXPECT_EQ(near("m2", 2), 0);
    EXPECT_EQ(near("m1", 6), 1);
    EXPECT_EQ(near("m6", 6), 1);
    EXPECT_EQ(near("m7", 6), 0);
    EXPECT_EQ(near("self", 6), 0);
}

TEST(CQVClassGroup, WindowValuesRoundUpToEvenFromSix)
{
    QVGroupWorld world;
    QVGroupNode& node = world.Add("self");
    uint32_t priv = node.OpenGroup("room", "own", 0);
    const uint32_t values[][2] = {{1, 6}, {6, 6}, {7, 8}, {9, 10}, {32, 32}, {33, 34}};
    for (auto& v : values) {
        std::string text = "(Item){0}(Value){" + std::to_string(v[0]) + "}";
        ASSERT_EQ(node.Request(priv, QV_GREQ_PARAM, text), QV_OK);
        EXPECT_EQ(node.group.EntryAt(priv)->window, v[1]) << v[0];
    }
    EXPECT_EQ(node.Request(priv, QV_GREQ_PARAM, "(Item){5}(Value){1}"), QV_ERR_PARAM);
    EXPECT_EQ(node.Request(priv, QV_GREQ_PARAM, "(Item){0}"), QV_ERR_PARAM);
    EXPECT_EQ(node.group.OnRequest(priv, QV_GREQ_PARAM, "x", 5, 0), QV_ERR_PARAM);
    EXPECT_EQ(node.Request(priv, 99, ""), QV_ERR_METHOD);
}

// A window of 40 acts as 32: the reference reply to a joiner in near mode
// lists 32 neighbours and the joiner itself.
TEST(CQVClassGroup, WindowAbove32ActsAs32InReplies)
{
    QVGroupWorld world;
    QVGroupNode& owner = world.Add("own");
    uint32_t priv = owner.OpenGroup("room", "", QV_GROUPO_OWNER | QV_GROUPO_NEAR);
    ASSERT_EQ(owner.Request(priv, QV_GREQ_PARAM, "(Item){0}(Value){40}"), QV_OK);
    Names names;
    for (int i = 0; i < 40; i++) {
        names.push_back("p" + std::to_string(i));
        world.SetAddr(names.back(), 10, 0, 1, static_cast<uint8_t>(i + 1), 7000);
    }
    ASSERT_EQ(owner.Request(priv, QV_GREQ_MODIFY, PeerList(names)), QV_OK);
    world.SetAddr("joiner", 10, 0, 1, 200, 7000);
    QVGroupMsg join{"joiner", "own", "room", QV_GMSG_REFREQUEST, 0, std::vector<uint8_t>(16)};
    join.data[0] = 1;
    world.sent.clear();
    owner.Receive(join);
    const QVGroupMsg* reply = nullptr;
    for (auto& m : world.sent)
        if (m.method == QV_GMSG_REFREPLY && m.to == "joiner")
            reply = &m;
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ((reply->data[0] << 8) | reply->data[1], 33);
}

// Request 32 in text form with more than fits the 32 KB buffer grows it;
// the 257th member is refused and reported nowhere.
TEST(CQVClassGroup, LongTextListGrowsTheBufferAnd257thMemberIsRefused)
{
    QVGroupWorld world;
    QVGroupNode& node = world.Add("self");
    uint32_t priv = node.OpenGroup("room", "own", QV_GROUPO_REPORT);
    Names names;
    for (int i = 0; i < 257; i++)
        names.push_back("peer" + std::to_string(i));
    ASSERT_EQ(node.Request(priv, QV_GREQ_MODIFY, PeerList(names)), QV_OK);
    EXPECT_GT(node.group.BufferSize(), CQVClassGroup::kMsgBufSize);
    EXPECT_EQ(node.group.EntryAt(priv)->count, 256u);
    EXPECT_EQ(node.group.MemberOf(priv, "peer256"), nullptr);
    auto ev = node.Events(QV_GEV_MEMBERS);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text.find("(peer256)"), std::string::npos);
    EXPECT_NE(ev[0].text.find("(MemberNum){256}(Action){1}(PeerList){(peer0){0}"),
              std::string::npos);
}

TEST(CQVClassGroup, ModifyStructureFormAndRemoval)
{
    QVGroupWorld world(0);
    QVGroupNode& node = world.Add("self");
    uint32_t priv = node.OpenGroup("room", "own", QV_GROUPO_REPORT);
    std::vector<uint8_t> req(4 + 132 * 2, 0);
    req[0] = 1; // Action 1, host order
    req[2] = 2; // two entries
    strcpy(reinterpret_cast<char*>(&req[4]), "a");
    req[4 + 128] = 5;
    strcpy(reinterpret_cast<char*>(&req[4 + 132]), "b");
    EXPECT_EQ(node.group.OnRequest(priv, QV_GREQ_MODIFY, req.data(), req.size() + 1, 0),
              QV_ERR_PARAM);
    ASSERT_EQ(node.group.OnRequest(priv, QV_GREQ_MODIFY, req.data(), req.size(), 0), QV_OK);
    EXPECT_EQ(node.Members(priv), (Names{"a", "b"}));
    EXPECT_EQ(node.group.MemberOf(priv, "a")->value, 5u);
    ASSERT_EQ(node.Events(QV_GEV_MEMBERS).size(), 1u);
    EXPECT_EQ(node.Events(QV_GEV_MEMBERS)[0].data.size(), 8u + 132 * 2);
    // Removal of a non-member changes nothing and reports nothing.
    std::vector<uint8_t> remove(4 + 132, 0);
    remove[2] = 1;
    strcpy(reinterpret_cast<char*>(&remove[4]), "zz");
    node.events.clear();
    ASSERT_EQ(node.group.OnRequest(priv, QV_GREQ_MODIFY, remove.data(), remove.size(), 0), QV_OK);
    EXPECT_TRUE(node.events.empty());
    strcpy(reinterpret_cast<char*>(&remove[4]), "a");
    ASSERT_EQ(node.group.OnRequest(priv, QV_GREQ_MODIFY, remove.data(), remove.size(), 0), QV_OK);
    EXPECT_EQ(node.Members(priv), (Names{"b"}));
    // An empty name is a bad request.
    remove[4] = 0;
    EXPECT_EQ(node.group.OnRequest(priv, QV_GREQ_MODIFY, remove.data(), remove.size(), 0),
              QV_ERR_PARAM);
}

TEST(CQVClassGroup, ReAddKeepsOneRecordAndReportsAtMostEveryTwoSeconds)
{
    QVGroupWorld world;
    QVGroupNode& node = world.Add("self");
    uint32_t priv = node.OpenGroup("room", "own", QV_GROUPO_REPORT);
    node.group.OnTimer(10);
    ASSERT_EQ(node.Request(priv, QV_GREQ_MODIFY, "(Action){1}(PeerList){(a){1}}"), QV_OK);
    node.group.OnTimer(11);
    ASSERT_EQ(node.Request(priv, QV_GREQ_MODIFY, "(Action){1}(PeerList){(a){2}}"), QV_OK);
    EXPECT_EQ(node.Members(priv), (Names{"a"}));
    EXPECT_EQ(node.group.MemberOf(priv, "a")->value, 2u);
    EXPECT_EQ(node.Events(QV_GEV_MEMBERS).size(), 1u);
    node.group.OnTimer(12);
    ASSERT_EQ(node.Request(priv, QV_GREQ_MODIFY, "(Action){1}(PeerList){(a){3}}"), QV_OK);
    EXPECT_EQ(node.Events(QV_GEV_MEMBERS).size(), 2u);
}

// A failed reference reply stays owed (pending 0x80) and goes out on the
// next timer once sends work again.
TEST(CQVClassGroup, FailedSendsAreRetriedByTheTimer)
{
    QVGroupWorld world;
    QVGroupNode& owner = world.Add("own");
    uint32_t priv = owner.OpenGroup("room", "", QV_GROUPO_OWNER);
    QVGroupMsg join{"a", "own", "room", QV_GMSG_REFREQUEST, 0, std::vector<uint8_t>(16)};
    join.data[0] = 1;
    owner.sendResult = 1;
    owner.Receive(join);
    EXPECT_EQ(owner.group.EntryAt(priv)->pending & QV_GROUPP_REPLY, QV_GROUPP_REPLY);
    owner.group.OnTimer(5);
    EXPECT_EQ(owner.group.EntryAt(priv)->pending & QV_GROUPP_REPLY, QV_GROUPP_REPLY);
    owner.sendResult = 0;
    world.sent.clear();
    owner.group.OnTimer(6);
    EXPECT_EQ(owner.group.EntryAt(priv)->pending, 0u);
    ASSERT_EQ(world.sent.size(), 1u);
    EXPECT_EQ(world.sent[0].method, QV_GMSG_REFREPLY);
    // A sync that fails is owed to the member and retried the same way.
    owner.syncWorks = 0;
    uint32_t data = owner.Attach("chat", priv);
    EXPECT_EQ(owner.group.EntryAt(priv)->pending & QV_GROUPP_SYNCADD, QV_GROUPP_SYNCADD);
    owner.syncWorks = 1;
    owner.syncs.clear();
    owner.group.OnTimer(7);
    EXPECT_EQ(owner.group.EntryAt(priv)->pending, 0u);
    ASSERT_EQ(owner.syncs.size(), 1u);
    EXPECT_EQ(owner.syncs[0].a, data);
    EXPECT_EQ(owner.syncs[0].b, owner.Handle("a"));
}

TEST(CQVClassGroup, EntriesRunOutAndDeleteFreesEverything)
{
    QVGroupWorld world;
    QVGroupNode& node = world.Add("self");
    for (int i = 0; i < 32; i++)
        node.OpenGroup("g" + std::to_string(i), "own", QV_GROUPO_HASH);
    uint32_t priv = 0;
    EXPECT_EQ(node.group.OnAdd(999, 0, 0, &priv), 0);
    ASSERT_EQ(node.Request(3, QV_GREQ_MODIFY, PeerList({"a", "b"})), QV_OK);
    EXPECT_NE(node.group.MemberOf(3, "b"), nullptr);
    node.group.OnDelete(3);
    EXPECT_EQ(node.group.OnRequest(3, QV_GREQ_MODIFY, "", 0, 0), QV_ERR_STATE);
    EXPECT_EQ(node.group.OnAdd(999, 0, 0, &priv), 1);
    EXPECT_EQ(priv, 3u);
    EXPECT_TRUE(node.Members(3).empty());
}
