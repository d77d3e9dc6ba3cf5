// The group membership messages: replies and updates as a member takes
// them, the master and who may send it, and whole worlds of nodes joining,
// leaving and following a master, in full and in near mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "QVGroupWorld.h"
#include "qvUtil.h"

namespace {

using Names = std::vector<std::string>;

void PutName(std::vector<uint8_t>* out, const std::string& name)
{
    uint8_t field[300] = {};
    uint32_t n = qvStrPack(field, sizeof(field), name.c_str());
    out->insert(out->end(), field, field + n);
}

QVGroupMsg Reply(const std::string& from, uint16_t count, const Names& names)
{
    QVGroupMsg m{from, "m", "room", QV_GMSG_REFREPLY, 0, std::vector<uint8_t>(16)};
    m.data[0] = static_cast<uint8_t>(count >> 8);
    m.data[1] = static_cast<uint8_t>(count);
    for (const auto& n : names) {
        uint8_t value[4] = {7, 0, 0, 0};
        m.data.insert(m.data.end(), value, value + 4);
        PutName(&m.data, n);
    }
    return m;
}

QVGroupMsg Update(const std::string& from, uint8_t action, const std::string& about)
{
    QVGroupMsg m{from, "m", "room", QV_GMSG_UPDATE, 0, std::vector<uint8_t>(16)};
    m.data[0] = action;
    m.data[1] = 3;
    PutName(&m.data, about);
    return m;
}

QVGroupMsg Master(const std::string& from, const std::string& to, const std::string& name)
{
    QVGroupMsg m{from, to, "room", QV_GMSG_MASTER, 0, std::vector<uint8_t>(16)};
    PutName(&m.data, name);
    return m;
}

// A member node "m" of group "room" owned by "own".
struct MemberFixture {
    QVGroupWorld world;
    QVGroupNode* node;
    uint32_t priv;

    explicit MemberFixture(uint32_t options = QV_GROUPO_REPORT | QV_GROUPO_MASTER)
    {
        node = &world.Add("m");
        priv = node->OpenGroup("room", "own", options);
    }
};

} // namespace

TEST(CQVClassGroupMsg, ReplyTakesTheRecordsThatAreThere)
{
    MemberFixture f;
    f.node->Receive(Reply("own", 3, {"a", "m"}));
    EXPECT_EQ(f.node->Members(f.priv).size(), 2u);
    EXPECT_NE(f.node->group.MemberOf(f.priv, "a"), nullptr);
    EXPECT_EQ(f.node->group.EntryAt(f.priv)->self, f.node->group.MemberOf(f.priv, "m"));
    EXPECT_EQ(f.node->group.EntryAt(f.priv)->count, 1u);
    EXPECT_EQ(f.node->group.MemberOf(f.priv, "a")->value, 7u);
    EXPECT_EQ(f.node->peerAdds, 1u); // "a" was unknown
    auto ev = f.node->Events(QV_GEV_MEMBERS);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "(MemberNum){1}(Action){1}(PeerList){(a){7}(m){7}}");
    EXPECT_EQ(ev[0].peer, f.node->Handle("own"));
}

TEST(CQVClassGroupMsg, RepliesDroppedWhole)
{
    struct Case {
        const char* what;
        QVGroupMsg msg;
    };
    QVGroupMsg odd = Reply("own", 1, {"a"});
    odd.secondId = 1;
    const Case cases[] = {
        {"from a non-owner", Reply("x", 1, {"a"})},
        {"count above the peer limit", Reply("own", 5, {"a", "b", "c", "d", "e"})},
        {"second id with bit 0", odd},
        {"short", QVGroupMsg{"own", "m", "room", QV_GMSG_REFREPLY, 0, std::vector<uint8_t>(8)}},
    };
    for (const Case& c : cases) {
        MemberFixture f;
        f.node->peerMax = 4;
        f.node->Receive(c.msg);
        EXPECT_TRUE(f.node->Members(f.priv).empty()) << c.what;
        EXPECT_TRUE(f.node->events.empty()) << c.what;
    }
    // A record whose name does not unpack ends the list.
    MemberFixture f;
    QVGroupMsg bad = Reply("own", 2, {"a"});
    uint8_t broken[8] = {1, 0, 0, 0, 0, 0, 0, 200};
    bad.data.insert(bad.data.end(), broken, broken + 8);
    f.node->Receive(bad);
    EXPECT_EQ(f.node->Members(f.priv), (Names{"a"}));
}

TEST(CQVClassGroupMsg, UpdatesWithoutOpenModification)
{
    MemberFixture f;
    // From a non-owner: about the local peer accepted, about an unknown
    // peer refused (no peer object made either).
    f.node->Receive(Update("x", 1, "m"));
    EXPECT_NE(f.node->group.MemberOf(f.priv, "m"), nullptr);
    f.node->Receive(Update("x", 1, "zz"));
    EXPECT_EQ(f.node->group.MemberOf(f.priv, "zz"), nullptr);
    EXPECT_EQ(f.node->Handle("zz"), 0u);
    // With open modification the same update is taken.
    MemberFixture open(QV_GROUPO_OPEN);
    open.node->Receive(Update("x", 1, "zz"));
    EXPECT_NE(open.node->group.MemberOf(open.priv, "zz"), nullptr);
    // From the owner: a new member, its group object synced towards it.
    f.node->syncs.clear();
    f.node->Receive(Update("own", 1, "b"));
    ASSERT_NE(f.node->group.MemberOf(f.priv, "b"), nullptr);
    EXPECT_EQ(f.node->group.MemberOf(f.priv, "b")->value, 3u);
    ASSERT_EQ(f.node->syncs.size(), 1u);
    EXPECT_EQ(f.node->syncs[0].a, f.node->GroupHandle(f.priv));
    EXPECT_EQ(f.node->syncs[0].b, f.node->Handle("b"));
    // Action 0 removes a member learned from the wire ...
    f.node->Receive(Update("own", 0, "b"));
    EXPECT_EQ(f.node->group.MemberOf(f.priv, "b"), nullptr);
    // ... but not one that request 32 added.
    ASSERT_EQ(f.node->Request(f.priv, QV_GREQ_MODIFY, "(Action){1}(PeerList){(c){0}}"), QV_OK);
    f.node->Receive(Update("own", 0, "c"));
    EXPECT_NE(f.node->group.MemberOf(f.priv, "c"), nullptr);
}

TEST(CQVClassGroupMsg, MasterOnlyFromTheOwnerAtAMember)
{
    MemberFixture f;
    uint32_t data = f.node->Attach("chat", f.priv);
    f.node->Peer("alice");
    f.node->Receive(Master("x", "m", "alice"));
    EXPECT_EQ(f.node->group.GetMaster(f.priv), 0u);
    EXPECT_TRUE(f.node->Events(QV_GEV_MASTER).empty());

    f.node->notices.clear();
    f.node->Receive(Master("own", "m", "alice"));
    f.world.Pump();
    EXPECT_EQ(f.node->group.GetMaster(f.priv), f.node->Handle("alice"));
    auto ev = f.node->Events(QV_GEV_MASTER);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "(Peer){alice}");
    EXPECT_EQ(ev[0].handle, CQVClassGroup::kMasterHandle);
    EXPECT_EQ(ev[0].peer, f.node->Handle("own"));
    ASSERT_EQ(f.node->notices.size(), 1u);
    EXPECT_EQ(f.node->notices[0].object, data);
    EXPECT_EQ(f.node->notices[0].param, f.node->Handle("alice"));

    // The host's error clears the handle and keeps the name.
    EXPECT_EQ(f.node->group.OnExtReply(f.priv, 1, nullptr, 0, 0x230000), QV_ERR_METHOD);
    EXPECT_EQ(f.node->group.OnExtReply(f.priv, 1, nullptr, 0, 0x220000), QV_OK);
    EXPECT_EQ(f.node->group.GetMaster(f.priv), 0u);
    EXPECT_STREQ(f.node->group.EntryAt(f.priv)->masterName, "alice");

    // An empty name clears the master and is still posted.
    f.node->Receive(Master("own", "m", ""));
    EXPECT_EQ(f.node->group.EntryAt(f.priv)->masterName[0], 0);
    ASSERT_EQ(f.node->Events(QV_GEV_MASTER).size(), 2u);
    EXPECT_EQ(f.node->Events(QV_GEV_MASTER)[1].text, "(Peer){}");

    // Without option 0x02 nothing is taken.
    MemberFixture closed(QV_GROUPO_REPORT);
    closed.node->Receive(Master("own", "m", "alice"));
    EXPECT_TRUE(closed.node->events.empty());
    EXPECT_EQ(closed.node->Request(closed.priv, QV_GREQ_MASTER, "(Peer){alice}"), QV_ERR_BUSY);
}

// At the owner a master message takes effect only with the host's yes; an
// error, a refusal to queue or no answer in time drops it.
TEST(CQVClassGroupMsg, MasterAtTheOwnerWaitsForTheHost)
{
    QVGroupWorld world;
    QVGroupNode& owner = world.Add("own");
    uint32_t priv = owner.OpenGroup("room", "", QV_GROUPO_OWNER | QV_GROUPO_MASTER);
    ASSERT_EQ(owner.Request(priv, QV_GREQ_MODIFY, "(Action){1}(PeerList){(a){0}(b){0}}"), QV_OK);
    owner.Peer("alice");
    auto ask = [&](const char* name) {
        owner.events.clear();
        owner.Receive(Master("a", "own", name));
        auto ev = owner.Events(QV_GEV_MASTER);
        return ev.empty() ? 0u : ev[0].handle;
    };
    owner.group.OnTimer(100);
    uint32_t handle = ask("alice");
    ASSERT_EQ(handle >> 16, 0x22u);
    EXPECT_EQ(owner.group.GetMaster(priv), 0u);
    EXPECT_EQ(owner.group.OnExtReply(priv, 13, nullptr, 0, handle), QV_OK);
    EXPECT_EQ(owner.group.GetMaster(priv), 0u);

    handle = ask("alice");
    owner.group.OnTimer(161);
    EXPECT_EQ(owner.group.OnExtReply(priv, 0, nullptr, 0, handle), QV_OK);
    EXPECT_EQ(owner.group.GetMaster(priv), 0u);

    owner.hostTakes = 0;
    handle = ask("alice");
    owner.hostTakes = 1;
    EXPECT_EQ(owner.group.OnExtReply(priv, 0, nullptr, 0, handle), QV_OK);
    EXPECT_EQ(owner.group.GetMaster(priv), 0u);

    handle = ask("alice");
    world.sent.clear();
    EXPECT_EQ(owner.group.OnExtReply(priv, 0, nullptr, 0, handle), QV_OK);
    EXPECT_EQ(owner.group.GetMaster(priv), owner.Handle("alice"));
    // Passed on to the other members, not back to the sender.
    ASSERT_EQ(world.sent.size(), 1u);
    EXPECT_EQ(world.sent[0].to, "b");
    EXPECT_EQ(world.sent[0].method, QV_GMSG_MASTER);
}

namespace {

// An owner "own" and members that open the group and join when their group
// object syncs with the owner.
struct GroupWorld {
    QVGroupWorld world;
    QVGroupNode* owner;
    uint32_t ownerPriv;
    std::map<std::string, uint32_t> privs;
    uint32_t memberOptions;

    GroupWorld(uint32_t ownerOptions, uint32_t memberOptions) : memberOptions(memberOptions)
    {
        owner = &world.Add("own");
        ownerPriv = owner->OpenGroup("room", "", ownerOptions);
    }
    QVGroupNode& Node(const std::string& name) { return *world.Node(name); }
    void Join(const std::string& name)
    {
        QVGroupNode* n = world.Node(name);
        if (!n) {
            n = &world.Add(name);
            privs[name] = n->OpenGroup("room", "own", memberOptions);
        }
        n->group.OnNotify(privs[name], QV_NOTIFY_SYNC, n->Handle("own"), 1);
        world.Pump();
    }
    void Leave(const std::string& name)
    {
        QVGroupNode& n = Node(name);
        n.group.OnNotify(privs[name], QV_NOTIFY_DELETING, 0, 0);
        n.group.OnDelete(privs[name]);
        world.Pump();
    }
    Names Sorted(Names names)
    {
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace

TEST(CQVClassGroupMsg, MembersJoinLeaveAndFollowTheMaster)
{
    const uint32_t options = QV_GROUPO_REPORT | QV_GROUPO_MASTER;
    GroupWorld g(options | QV_GROUPO_OWNER, options);
    int port = 1;
    for (const char* n : {"a", "b", "c"})
        g.world.SetAddr(n, 10, 1, 1, static_cast<uint8_t>(port++), 7000);
    for (const char* n : {"a", "b", "c"})
        g.Join(n);
    EXPECT_EQ(g.owner->Members(g.ownerPriv), (Names{"a", "b", "c"}));
    for (const char* n : {"a", "b", "c"})
        EXPECT_EQ(g.Node(n).Members(g.privs[n]), (Names{"a", "b", "c"})) << n;
    // "a" saw itself in the reply, then b and c one by one.
    auto evA = g.Node("a").Events(QV_GEV_MEMBERS);
    ASSERT_EQ(evA.size(), 3u);
    EXPECT_EQ(evA[0].text, "(MemberNum){0}(Action){1}(PeerList){(a){0}}");
    EXPECT_EQ(evA[2].text, "(MemberNum){2}(Action){1}(PeerList){(c){0}}");

    uint32_t chat = g.Node("b").Attach("chat", g.privs["b"]);
    g.Node("b").Peer("alice");
    ASSERT_EQ(g.owner->Request(g.ownerPriv, QV_GREQ_MASTER, "(Peer){alice}"), QV_OK);
    g.world.Pump();
    for (const char* n : {"a", "b", "c"}) {
        auto ev = g.Node(n).Events(QV_GEV_MASTER);
        ASSERT_EQ(ev.size(), 1u) << n;
        EXPECT_EQ(ev[0].text, "(Peer){alice}");
    }
    const auto& notices = g.Node("b").notices;
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().object, chat);
    EXPECT_EQ(notices.back().param, g.Node("b").Handle("alice"));

    g.Leave("b");
    EXPECT_EQ(g.owner->Members(g.ownerPriv), (Names{"a", "c"}));
    EXPECT_EQ(g.Node("a").Members(g.privs["a"]), (Names{"a", "c"}));
    EXPECT_EQ(g.Node("c").Members(g.privs["c"]), (Names{"a", "c"}));
    auto last = g.Node("c").Events(QV_GEV_MEMBERS).back();
    EXPECT_EQ(last.text, "(MemberNum){1}(Action){0}(PeerList){(b){0}}");
}

// An owner is no member of its own group until it lists itself with
// request 32: then the members hear of it by update, and a later joiner
// finds it in the owner's reply.
TEST(CQVClassGroupMsg, AnOwnerThatListsItselfIsSeenByTheMembers)
{
    const uint32_t options = QV_GROUPO_REPORT | QV_GROUPO_MASTER;
    GroupWorld g(options | QV_GROUPO_OWNER, options);
    int port = 1;
    for (const char* n : {"own", "a", "b", "c"})
        g.world.SetAddr(n, 10, 1, 1, static_cast<uint8_t>(port++), 7000);
    g.Join("a");
    g.Join("b");
    EXPECT_EQ(g.Node("a").Members(g.privs["a"]), (Names{"a", "b"}));
    ASSERT_EQ(g.owner->Request(g.ownerPriv, QV_GREQ_MODIFY, "(Action){1}(PeerList){(own){0}}"),
              QV_OK);
    g.world.Pump();
    g.Join("c");
    for (const char* n : {"a", "b", "c"})
        EXPECT_EQ(g.Sorted(g.Node(n).Members(g.privs[n])), (Names{"a", "b", "c", "own"})) << n;
}

// Near mode, window 6: after every join and leave each member's near list
// equals the window computed here from the addresses alone.
TEST(CQVClassGroupMsg, NearModeWindowsFollowJoinsAndLeaves)
{
    GroupWorld g(QV_GROUPO_OWNER | QV_GROUPO_NEAR, QV_GROUPO_NEAR);
    const Names all = {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"};
    // Addresses in a scrambled order, so joins land between members.
    const uint8_t place[] = {50, 10, 90, 30, 70, 20, 80, 40, 60};
    for (size_t i = 0; i < all.size(); i++)
        g.world.SetAddr(all[i], 10, 2, 0, place[i], 7000);
    std::set<std::string> in;
    auto check = [&](const char* step) {
        Names order(in.begin(), in.end());
        std::sort(order.begin(), order.end(), [&](const std::string& x, const std::string& y) {
            return qvAddrCompare(&g.world.addrs[x], &g.world.addrs[y]) < 0;
        });
        const size_t n = order.size();
        for (size_t i = 0; i < n; i++) {
            std::set<std::string> expect;
            if (n - 1 <= 6) {
                for (size_t j = 0; j < n; j++)
                    if (j != i)
                        expect.insert(order[j]);
            } else {
                for (size_t d = 1; d <= 3; d++) {
                    expect.insert(order[(i + n - d) % n]);
                    expect.insert(order[(i + d) % n]);
                }
            }
            Names got = g.Node(order[i]).Near(g.privs[order[i]], 6);
            EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expect)
                << step << ": " << order[i];
            EXPECT_EQ(got.size(), expect.size()) << step << ": " << order[i];
            // The member's own list holds its window and itself, no more:
            // members pushed out of the window were told to drop them.
            Names list = g.Node(order[i]).Members(g.privs[order[i]]);
            std::set<std::string> held(list.begin(), list.end());
            held.erase(order[i]);
            EXPECT_EQ(held, expect) << step << ": list of " << order[i];
        }
    };
    for (const auto& name : all) {
        g.Join(name);
        in.insert(name);
        check(("join " + name).c_str());
    }
    for (const char* name : {"p3", "p5", "p1"}) {
        g.Leave(name);
        in.erase(name);
        check((std::string("leave ") + name).c_str());
    }
}

// The membership messages' debug lines reach the host as event 31 (with
// "\r\n", the size counting the NUL); the update sends' lines do not.
TEST(CQVClassGroupMsg, DebugLinesReachTheHostAsEvent31)
{
    GroupWorld g(QV_GROUPO_OWNER | QV_GROUPO_REPORT, QV_GROUPO_REPORT);
    g.world.SetAddr("a", 10, 1, 1, 1, 7000);
    g.world.SetAddr("b", 10, 1, 1, 2, 7000);
    g.Join("a");
    g.Join("b");
    auto lines = [](QVGroupNode& n) {
        std::vector<std::string> out;
        for (const auto& e : n.Events(QV_GEV_DEBUG)) {
            EXPECT_EQ(e.size, e.text.size() + 1) << e.text;
            EXPECT_GE(e.text.size(), 2u);
            EXPECT_EQ(e.text.substr(e.text.size() - 2), "\r\n");
            out.push_back(e.text.substr(0, e.text.find(',')));
        }
        return out;
    };
    const Names owner = lines(*g.owner);
    EXPECT_EQ(std::count(owner.begin(), owner.end(), "CQVClassGroup::RecvRefRequest"), 4);
    EXPECT_EQ(std::count(owner.begin(), owner.end(), "CQVClassGroup::SendRefReply"), 2);
    const Names a = lines(g.Node("a"));
    EXPECT_EQ(std::count(a.begin(), a.end(), "CQVClassGroup::RecvRefReply"), 1);
    EXPECT_EQ(std::count(a.begin(), a.end(), "CQVClassGroup::RecvRefUpdate"), 1);
    for (const Names* n : {&owner, &a})
        for (const auto& line : *n)
            EXPECT_EQ(line.find("SendUpdate"), std::string::npos) << line;
    auto first = g.owner->Events(QV_GEV_DEBUG);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].text.rfind("CQVClassGroup::RecvRefRequest, szName=a, uStatus=", 0), 0u);
}

// Event 34's text holds at most 128 bytes with its NUL: a long name whose
// escapes would pass that is cut before the first escape that does not
// fit, and the element stays closed.
TEST(CQVClassGroupMsg, MasterEventTextIsCutTo128Bytes)
{
    MemberFixture f;
    const std::string name = std::string(60, '(') + std::string(67, 'x');
    f.node->Receive(Master("own", "m", name));
    auto ev = f.node->Events(QV_GEV_MASTER);
    ASSERT_EQ(ev.size(), 1u);
    // 59 escapes fit with the closing brace; the 60th would not: the name
    // is cut there (a prefix of it, never half an escape).
    std::string want = "(Peer){";
    for (int i = 0; i < 59; i++)
        want += "&A";
    want += "}";
    EXPECT_EQ(ev[0].text, want);
    EXPECT_LE(ev[0].text.size() + 1, 128u);

    // A name that fits is whole.
    f.node->events.clear();
    f.node->Receive(Master("own", "m", "a(b"));
    ev = f.node->Events(QV_GEV_MASTER);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "(Peer){a&Ab}");
}
