// Groups of product nodes on loopback (in-process engines, each on its own
// 127.x.y.n address, a server-mode engine as their server, every engine a
// static peer of every other): members join the owner's group, follow its
// master and see each other leave; in near mode each member's near peers
// follow every join and leave.
#include "QVLoopEngine.h"

#include <algorithm>
#include <map>
#include <set>

#include "QVTimerEnv.h"

namespace {

// Many engines, several timers each.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv(1024));

constexpr int kWaitMs = 60000; // generous: sanitizer builds, many engines

using Names = std::vector<std::string>;

// Waits until every event 33 text seen by the host of `object` joined
// together mentions each name (listed with its value).
std::string Seen(QVLoopEngine& n, uint32_t object, uint32_t method)
{
    std::string all = n.name + " saw:";
    for (const auto& e : n.host.Events(object, method))
        all += " [" + e.text + "]";
    return all;
}

bool SawMembers(QVLoopEngine& n, uint32_t object, const Names& names)
{
    return qvTestWaitUntil(
        [&] {
            std::string all;
            for (const auto& e : n.host.Events(object, QV_GEV_MEMBERS))
                all += e.text;
            for (const auto& name : names)
                if (all.find("(" + name + "){0}") == std::string::npos)
                    return false;
            return true;
        },
        kWaitMs);
}

bool SawEvent(QVLoopEngine& n, uint32_t object, uint32_t method, const std::string& text)
{
    return qvTestWaitUntil(
        [&] {
            for (const auto& e : n.host.Events(object, method))
                if (e.text == text)
                    return true;
            return false;
        },
        kWaitMs);
}

TEST(CQVClassGroupLoop, MembersJoinFollowTheMasterAndSeeALeave)
{
    QVLoopMesh mesh;
    const Names members = {"alice", "bob", "carol"};
    mesh.Add("own", 1);
    for (size_t i = 0; i < members.size(); i++)
        mesh.Add(members[i], static_cast<uint32_t>(i + 2));
    ASSERT_TRUE(mesh.Start());
    QVLoopEngine& own = mesh["own"];
    // The group objects are added at once, while the engines still reach
    // each other: their reports wait for the peers to sync.
    const uint32_t ownRoom = own.node->ObjectAdd("room", QV_CLASS_Group, 0, 0x04 | 0x02 | 0x01);
    ASSERT_NE(ownRoom, 0u);

    std::map<std::string, uint32_t> room, chat;
    for (const auto& m : members) {
        QVLoopEngine& n = mesh[m];
        room[m] = n.node->ObjectAdd("room", QV_CLASS_Group, n.Handle("own"), 0x02 | 0x01);
        ASSERT_NE(room[m], 0u) << m;
        chat[m] = n.node->ObjectAdd("chat", QVLoopEngine::kProbeClass, room[m], 0);
        ASSERT_NE(chat[m], 0u) << m;
    }
    // Every page sees every member in its event 33 lines.
    EXPECT_TRUE(SawMembers(own, ownRoom, members)) << Seen(own, ownRoom, QV_GEV_MEMBERS);
    for (const auto& m : members)
        EXPECT_TRUE(SawMembers(mesh[m], room[m], members))
            << Seen(mesh[m], room[m], QV_GEV_MEMBERS);

    // The owner sets the master: every member sees event 34 and its
    // attached object the notice of the master's handle.
    ASSERT_EQ(own.node->ObjectRequest(ownRoom, QV_GREQ_MASTER, "(Peer){alice}", 0, 0), 0);
    for (const auto& m : members) {
        QVLoopEngine& n = mesh[m];
        EXPECT_TRUE(SawEvent(n, room[m], QV_GEV_MASTER, "(Peer){alice}")) << m;
        char line[64];
        uint32_t priv = 0;
        ASSERT_EQ(n.node->ObjectGetPrivate(chat[m], &priv), 1);
        snprintf(line, sizeof(line), "p.OnNotify(%u,3,0x%x,0)", priv, n.Handle("alice"));
        EXPECT_TRUE(n.calls.WaitFor(line, 1, kWaitMs)) << m << ": " << line;
    }

    // carol leaves; the owner and the others see it.
    ASSERT_EQ(mesh["carol"].node->ObjectDelete(room["carol"]), 1);
    const std::string left = "(Action){0}(PeerList){(carol){0}}";
    EXPECT_TRUE(SawEvent(own, ownRoom, QV_GEV_MEMBERS, "(MemberNum){2}" + left));
    // A member's own list holds itself too, which its count leaves out.
    for (const char* m : {"alice", "bob"})
        EXPECT_TRUE(SawEvent(mesh[m], room[m], QV_GEV_MEMBERS, "(MemberNum){1}" + left))
            << Seen(mesh[m], room[m], QV_GEV_MEMBERS);
}

// The names GroupNearPeers gives for a group object asked for each count
// in `asks`, read in one pass under the node lock.
std::vector<Names> NearPeersOf(QVLoopEngine& n, uint32_t group, const std::vector<uint32_t>& asks)
{
    std::vector<Names> out(asks.size());
    n.Locked([&](IQVClassProc* proc) {
        for (size_t k = 0; k < asks.size(); k++) {
            uint32_t list[64] = {};
            uint32_t count = asks[k] < 64 ? asks[k] : 64;
            if (!proc->GroupNearPeers(group, list, &count))
                continue;
            for (uint32_t i = 0; i < count && i < 64; i++) {
                char peerName[128] = {};
                proc->ObjGetName(list[i], peerName, sizeof(peerName));
                out[k].emplace_back(peerName);
            }
        }
    });
    return out;
}

// Near mode, eight members: after each join and leave every member's near
// peers equal the window computed here from the engines' addresses, asked
// for 4 (a window smaller than the membership from the sixth join on) and
// for 6 (the group's own window: every member's list holds its whole
// window, the eighth join's window leaving one member out).
TEST(CQVClassGroupLoop, NearPeersFollowJoinsAndLeaves)
{
    QVLoopMesh mesh;
    mesh.Add("own", 1);
    // Numbers (address order) scrambled against the join order, so joins
    // land between members.
    const Names all = {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"};
    const uint32_t place[] = {50, 10, 90, 30, 70, 20, 80, 40};
    std::map<std::string, uint32_t> number;
    for (size_t i = 0; i < all.size(); i++) {
        mesh.Add(all[i], place[i]);
        number[all[i]] = place[i];
    }
    ASSERT_TRUE(mesh.Start());
    ASSERT_NE(mesh["own"].node->ObjectAdd("room", QV_CLASS_Group, 0, 0x04 | 0x08), 0u);

    const std::vector<uint32_t> asks = {4, 6};
    std::set<std::string> in;
    std::map<std::string, uint32_t> room;
    auto expected = [&](const std::string& who, uint32_t ask) {
        Names order(in.begin(), in.end());
        std::sort(order.begin(), order.end(), [&](const std::string& x, const std::string& y) {
            return number[x] < number[y];
        });
        const size_t n = order.size();
        const size_t i =
            static_cast<size_t>(std::find(order.begin(), order.end(), who) - order.begin());
        std::set<std::string> want;
        if (n - 1 <= ask) {
            for (size_t j = 0; j < n; j++)
                if (j != i)
                    want.insert(order[j]);
        } else {
            for (size_t d = 1; d <= ask / 2; d++) {
                want.insert(order[(i + n - d) % n]);
                want.insert(order[(i + d) % n]);
            }
        }
        return want;
    };
    auto check = [&](const std::string& step) {
        for (const auto& who : in) {
            std::vector<Names> got;
            const bool same = qvTestWaitUntil(
                [&] {
                    got = NearPeersOf(mesh[who], room[who], asks);
                    for (size_t k = 0; k < asks.size(); k++) {
                        const std::set<std::string> want = expected(who, asks[k]);
                        if (std::set<std::string>(got[k].begin(), got[k].end()) != want ||
                            got[k].size() != want.size())
                            return false;
                    }
                    return true;
                },
                kWaitMs);
            std::string text;
            for (size_t k = 0; k < got.size(); k++) {
                text += " ask " + std::to_string(asks[k]) + ":";
                for (const auto& g : got[k])
                    text += " " + g;
            }
            EXPECT_TRUE(same) << step << ": near peers of " << who << text;
        }
    };
    for (const auto& name : all) {
        QVLoopEngine& n = mesh[name];
        room[name] = n.node->ObjectAdd("room", QV_CLASS_Group, n.Handle("own"), 0x08);
        ASSERT_NE(room[name], 0u);
        in.insert(name);
        check("join " + name);
    }
    for (const char* name : {"p3", "p5", "p1"}) {
        ASSERT_EQ(mesh[name].node->ObjectDelete(room[name]), 1);
        in.erase(name);
        check(std::string("leave ") + name);
    }
}

} // namespace
