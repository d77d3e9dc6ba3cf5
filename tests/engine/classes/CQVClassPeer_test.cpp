// The Peer class's table, gate, routing, Send and digests, driven through
// the node on a fake socket layer and a hand-driven clock.
#include <cstdlib>

#include "CQVLog.h"
#include "QVPeerFixture.h"
#include "QVTestFiles.h"
#include "qvUtil.h"

namespace {

class PeerClass : public QVPeerTest {
protected:
    // A peer bound to an incoming socket at 10.0.0.n:7000 announcing name;
    // its entry index, with status and flags as given.
    uint32_t Bound(const char* name, uint8_t n, uint32_t status, uint32_t flags = 0x10000)
    {
        QVNetAddr addr = qvTestAddr4(10, 0, 0, n, 7000);
        Incoming(addr, name);
        EXPECT_EQ(Connect(addr), 1);
        int sock = socket.SockAt(addr);
        EXPECT_GE(sock, 0);
        uint32_t entry = sock >= 0 ? socket.socks[sock].cmnParam >> 16 : 0;
        const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
        EXPECT_NE(e, nullptr);
        // A server node names it by its address; give it the user's name.
        if (e && peer.AtServer()) {
            EXPECT_EQ(node->Direct()->ObjectSetName(e->object, name), 1);
        }
        peer.ForceStatus(entry, status);
        peer.ForceFlags(entry, flags);
        return entry;
    }
};

TEST(PeerClassTable, NewSocketTableFollowsMaxPeer)
{
    const struct {
        uint32_t maxPeer, expected;
    } cases[] = {{16, 32}, {511, 32}, {512, 32}, {1024, 64}};
    for (const auto& c : cases) {
        CQVClassPeer peer;
        QVCallLog calls;
        QVFakeSocketLayer socket{&calls};
        QVFakeGroupClass group{&calls};
        QVFakeCollect collect;
        QVNodeParts parts;
        parts.socket = &socket;
        parts.peer = &peer;
        parts.group = &group;
        parts.collect = &collect;
        parts.manualDispatch = true;
        CQVNode* node = qvNodeCreateWith(parts);
        ASSERT_NE(node, nullptr);
        QVNodeOption option;
        option.maxPeer = c.maxPeer;
        ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
        EXPECT_EQ(peer.SockNewCount(), c.expected) << c.maxPeer;
        EXPECT_EQ(peer.EntryCount(), c.maxPeer);
        node->Release();
    }
}

TEST_F(PeerClass, RequestsCheckTheObjectFirst)
{
    Start();
    uint32_t self = AddPeer("me", 0x01);
    uint32_t bob = AddPeer("bob");
    EXPECT_EQ(node->ObjectRequest(self, QV_PREQ_STATUS, "", 0, 1), QV_ERR_OBJECT);
    EXPECT_EQ(node->ObjectRequest(bob, 3, "", 0, 2), QV_ERR_METHOD);
    EXPECT_EQ(node->ObjectRequest(bob, 100, "", 0, 3), QV_ERR_METHOD);
    // An entry not in use (the node never sends one; another class might).
    EXPECT_EQ(peer.OnRequest(EntryOf(bob) + 1, QV_PREQ_STATUS, "", 0, 4), QV_ERR_STATE);
    EXPECT_EQ(peer.OnRequest(peer.EntryCount() + 5, QV_PREQ_STATUS, "", 0, 5), QV_ERR_OBJECT);
}

TEST_F(PeerClass, SecondSelfPeerReplacesTheFirst)
{
    Start();
    uint32_t first = AddPeer("me", 0x01);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(socket.sockName, "me");
    uint32_t second = AddPeer("me2", 0x01);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(peer.GetSelfPeer(), second);
    EXPECT_EQ(node->ObjectGetHandle("me"), 0u);
    EXPECT_EQ(socket.sockName, "me2");
}

// A full table at a client gives way in this order: the oldest created
// entry, then the least active used one; server and static entries never.
TEST_F(PeerClass, FullTableAtClientEvictsCreatedThenLeastActive)
{
    std::string dir = qvTestTempDir("peerlog");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(qvLogOpen(0xF, dir.c_str(), "pc", 0, 0), 1);
    Start(false, 4);
    uint32_t svr = AddPeer("svr", 0x02);
    uint32_t stat = AddPeer("static", 0x04);
    uint32_t a = AddPeer("a");
    Seconds(2);
    uint32_t b = AddPeer("b");
    ASSERT_TRUE(svr && stat && a && b);
    uint32_t c = AddPeer("c");
    ASSERT_NE(c, 0u);
    EXPECT_EQ(node->ObjectGetHandle("a"), 0u);
    EXPECT_NE(node->ObjectGetHandle("b"), 0u);

    // No created entry left: the least active of the used ones goes.
    peer.ForceStatus(EntryOf(b), QV_PEER_AUTH);
    peer.ForceStatus(EntryOf(c), QV_PEER_AUTH);
    uint32_t d = AddPeer("d");
    ASSERT_NE(d, 0u);
    EXPECT_EQ(node->ObjectGetHandle("b"), 0u);
    EXPECT_NE(node->ObjectGetHandle("c"), 0u);

    // Only server and static entries (and synced peers the test keeps
    // out of reach by flags) remain: the add is refused.
    peer.ForceFlags(EntryOf(c), 0x04);
    peer.ForceFlags(EntryOf(d), 0x04);
    EXPECT_EQ(AddPeer("e"), 0u);
    EXPECT_NE(node->ObjectGetHandle("svr"), 0u);
    EXPECT_NE(node->ObjectGetHandle("static"), 0u);

    std::string log = qvTestReadLogs(dir);
    EXPECT_NE(log.find("ClassPeer::GetOld, delete. uIndOld="), std::string::npos);
    EXPECT_NE(log.find("ClassPeer::GetOld, Select one in using peer. uIndOld="), std::string::npos);
    EXPECT_NE(log.find("szOldPeer=b"), std::string::npos);
    EXPECT_NE(log.find("ClassPeer: OnAdd: Force to free old peer failed"), std::string::npos);
    CQVLog::Instance().Close();
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST_F(PeerClass, FullTableAtServerTakesOnlyCreatedEntries)
{
    Start(true, 2);
    uint32_t a = AddPeer("a");
    uint32_t b = AddPeer("b");
    peer.ForceStatus(EntryOf(a), QV_PEER_AUTH);
    uint32_t c = AddPeer("c");
    ASSERT_NE(c, 0u);
    EXPECT_EQ(node->ObjectGetHandle("b"), 0u);
    (void)b;
    peer.ForceStatus(EntryOf(c), QV_PEER_AUTH);
    EXPECT_EQ(AddPeer("d"), 0u);
}

// The gate, read through PeerReceive: -5 when it fails, the socket's answer
// (0, nothing waiting) when it passes.
TEST_F(PeerClass, GateTable)
{
    struct Case {
        bool server, loggedIn;
        uint32_t status, flags;
        int expected;
    };
    const Case cases[] = {
        {true, false, 1, 0x10000, -5},
        {true, false, 2, 0x10000, 0},
        {true, false, 1, 0x04, -5},
        {false, false, 1, 0x02, 0},       // the server flag always passes
        {false, false, 2, 0x10000, -5},   // not logged in
        {false, false, 2, 0x04, 0},       // static peers work without login
        {false, false, 1, 0x04, -5},      // but not before they are authorised
        {false, false, 2, 0x40000000, 0}, // LAN peers too
        {false, true, 2, 0x10000, 0},
        {false, true, 1, 0x10000, -5},
        {false, true, 3, 0x10000, 0},
    };
    for (const Case& c : cases) {
        Restart(c.server);
        peer.SetLoggedIn(c.loggedIn);
        uint32_t entry = Bound("x", 2, c.status, c.flags);
        uint32_t object = node->ObjectGetHandle("x");
        uint8_t buf[64];
        int r = proc()->PeerReceive(object, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    buf, sizeof(buf), 0);
        EXPECT_EQ(r, c.expected) << "server=" << c.server << " logged=" << c.loggedIn
                                 << " status=" << c.status << " flags=" << std::hex << c.flags;
        if (r == 0) {
            EXPECT_EQ(peer.Entry(entry)->active, node->Seconds());
        }
    }
}

// Every message code from three kinds of sender at both kinds of node:
// which ones reach their handler.
TEST_F(PeerClass, ReceivingRulesAtBothKindsOfNode)
{
    const std::vector<uint32_t> ignored = {0, 3, 5, 6, 7, 14, 16, 17, 26, 28};
    const std::vector<uint32_t> fromServer = {4, 8, 13, 15, 19, 20, 25, 27};
    const std::vector<uint32_t> gated = {8, 9, 10, 11, 15, 18, 21, 22, 23, 24};
    auto in = [](const std::vector<uint32_t>& v, uint32_t code) {
        return std::find(v.begin(), v.end(), code) != v.end();
    };
    for (bool server : {false, true}) {
        Restart(server);
        peer.SetLoggedIn(1);
        const uint32_t svr = Bound("svr", 2, QV_PEER_AUTH, 0x02);
        const uint32_t auth = Bound("auth", 3, QV_PEER_AUTH);
        const uint32_t created = Bound("created", 4, QV_PEER_CREATED);
        for (uint32_t code = 0; code <= 30; code++) {
            for (uint32_t sender : {svr, auth, created}) {
                uint32_t before = peer.RoutedCount(code);
                uint8_t body[40] = {};
                ASSERT_EQ(Deliver(sender, code, body, sizeof(body)), 1);
                bool expected = code <= 28 && !in(ignored, code);
                if (in(fromServer, code))
                    expected = expected && !server && sender == svr;
                if (in(gated, code) && sender == created)
                    expected = false;
                EXPECT_EQ(peer.RoutedCount(code) - before, expected ? 1u : 0u)
                    << (server ? "server" : "client") << " code " << code << " sender "
                    << (sender == svr        ? "svr"
                            : sender == auth ? "auth"
                                             : "created");
                // Taken or not, the message has left the queue.
                EXPECT_TRUE(socket.socks[peer.Entry(sender)->sock].recv.empty());
            }
        }
    }
}

// Calls, messages and agent messages from a peer that fails the gate are
// answered with message 13 at a server node, and silently dropped at a
// client.
TEST_F(PeerClass, NoAuthAnswerOnlyAtServerNode)
{
    for (bool server : {true, false}) {
        Restart(server);
        uint32_t self = AddPeer("me", 0x01);
        uint32_t entry = Bound("x", 2, QV_PEER_CREATED);
        uint32_t object = node->ObjectGetHandle("x");
        // The peer's node has told us its object for our self peer.
        node->Direct()->ObjectSyncSet(self, 0x00050003, object);
        Serve();
        uint32_t sock = peer.Entry(entry)->sock;
        for (uint32_t code : {9u, 11u, 18u, 10u}) {
            socket.socks[sock].sent.clear();
            uint8_t body[16] = {1, 2, 3};
            Deliver(entry, code, body, sizeof(body));
            auto sent = socket.SentOf(sock, QV_PMSG_NOAUTH);
            if (server && code != 10) {
                ASSERT_EQ(sent.size(), 1u) << code;
                EXPECT_EQ(sent[0].data, std::vector<uint8_t>(4, 0));
                EXPECT_EQ(sent[0].prio, 0u);
                EXPECT_EQ(sent[0].object, 0x00050003u);
            } else {
                EXPECT_TRUE(sent.empty()) << (server ? "server " : "client ") << code;
            }
        }
    }
}

// Send at a client: -5 without login except towards the server, static and
// LAN peers; an authorised peer idle for more than 7 s is dispatched again.
TEST_F(PeerClass, SendRulesAtClient)
{
    Start();
    uint32_t dataObj = node->ObjectAdd("chat", QV_CLASS_Data, 0, 0);
    auto send = [&](uint32_t entry) {
        const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
        node->Direct()->ObjectSyncSet(dataObj, 0x00070001, e->object);
        uint8_t body[8] = {1};
        return proc()->PeerSend(e->object, nullptr, dataObj, 40, 0, 0, nullptr, body, sizeof(body),
                                0);
    };
    uint32_t plain = Bound("plain", 2, QV_PEER_AUTH);
    uint32_t stat = Bound("static", 3, QV_PEER_AUTH, 0x04);
    uint32_t lan = Bound("lan", 4, QV_PEER_AUTH, 0x40000000);
    uint32_t svr = Bound("svr", 5, QV_PEER_CREATED, 0x02);
    EXPECT_EQ(send(plain), -5);
    EXPECT_EQ(send(stat), 8);
    EXPECT_EQ(send(lan), 8);
    EXPECT_EQ(send(svr), 8);

    peer.SetLoggedIn(1);
    const uint32_t t0 = peer.Entry(plain)->active;
    UntilNow(t0 + 7);
    ASSERT_EQ(send(plain), 8);
    EXPECT_EQ(peer.Entry(plain)->active, t0); // 7 s: not yet
    UntilNow(t0 + 8);
    ASSERT_EQ(send(plain), 8);
    EXPECT_EQ(peer.Entry(plain)->active, t0 + 8); // 8 s: dispatched, refreshed
    Serve();
    EXPECT_EQ(peer.Entry(plain)->status, QV_PEER_AUTH);
}

TEST_F(PeerClass, SendWithoutDestinationAtServerNode)
{
    Start(true);
    uint32_t entry = Bound("x", 2, QV_PEER_AUTH);
    uint32_t dataObj = node->ObjectAdd("chat", QV_CLASS_Data, 0, 0);
    uint8_t body[4] = {};
    EXPECT_EQ(proc()->PeerSend(peer.Entry(entry)->object, nullptr, dataObj, 40, 0, 0, nullptr, body,
                               sizeof(body), 0),
              -5);
    node->Direct()->ObjectSyncSet(dataObj, 0x00070001, peer.Entry(entry)->object);
    EXPECT_EQ(proc()->PeerSend(peer.Entry(entry)->object, nullptr, dataObj, 40, 0, 0, nullptr, body,
                               sizeof(body), 0),
              4);
}

// At a logged-in client, created peers (not server, not static) idle for
// more than 17 s are deleted in seconds divisible by 3, also those the
// script added itself.
TEST_F(PeerClass, IdleCreatedPeersAreDeletedEveryThirdSecond)
{
    Start();
    AddPeer("svr", 0x02);
    peer.SetLoginWanted(1);
    peer.SetLoggedIn(1);
    Seconds(1);
    uint32_t idle = AddPeer("idle");
    uint32_t stat = AddPeer("static", 0x04);
    const uint32_t t0 = peer.Entry(EntryOf(idle))->active;
    // First second with now - t0 > 17 and now % 3 == 0.
    uint32_t due = t0 + 18;
    while (due % 3)
        due++;
    UntilNow(due - 1);
    EXPECT_EQ(node->ObjectGetHandle("idle"), idle);
    UntilNow(due);
    EXPECT_EQ(node->ObjectGetHandle("idle"), 0u);
    EXPECT_EQ(node->ObjectGetHandle("static"), stat);
    EXPECT_NE(node->ObjectGetHandle("svr"), 0u);
}

// A digest made with (L, R) checks on the peer that holds (R, L), and only
// there.
TEST_F(PeerClass, DigestBindsBothSessionValues)
{
    Start();
    uint32_t a = EntryOf(AddPeer("a"));
    uint32_t b = EntryOf(AddPeer("b"));
    const uint32_t L = 0x01020304, R = 0xA0B0C0D0;
    peer.SetSessionValues(a, L, R);
    peer.SetSessionValues(b, R, L);
    const char data[] = "secret";
    char text[64];
    ASSERT_EQ(peer.DigestText(a, data, 6, text, sizeof(text)), 1);

    // Known vector: byte i is (L[i%4] + d[i]) mod 256 XOR R[i%4].
    const uint8_t l[4] = {1, 2, 3, 4}, r[4] = {0xA0, 0xB0, 0xC0, 0xD0};
    uint8_t mixed[6];
    for (int i = 0; i < 6; i++)
        mixed[i] =
            static_cast<uint8_t>((l[i % 4] + static_cast<uint8_t>(data[i])) & 0xFF) ^ r[i % 4];
    uint8_t sha[32];
    ASSERT_EQ(qvSHA256(mixed, 6, sha, 32), 1);
    char expected[64];
    ASSERT_EQ(qvBase64Encode32(sha, expected, sizeof(expected)), 1);
    EXPECT_STREQ(text, expected);

    EXPECT_EQ(peer.DigestCheck(b, data, 6, text), 1);
    EXPECT_EQ(peer.DigestCheck(a, data, 6, text), 0);
    EXPECT_EQ(peer.DigestCheck(b, "secreT", 6, text), 0);
    peer.SetSessionValues(b, R ^ 1, L);
    EXPECT_EQ(peer.DigestCheck(b, data, 6, text), 0);
    peer.SetSessionValues(b, R, L ^ 0x100);
    EXPECT_EQ(peer.DigestCheck(b, data, 6, text), 0);

    // The node's digest services use the same pair.
    peer.SetSessionValues(b, R, L);
    uint8_t made[32];
    uint32_t size = sizeof(made);
    ASSERT_EQ(proc()->PeerDigestMake(peer.Entry(a)->object, data, 6, made, &size), 1);
    EXPECT_EQ(proc()->PeerDigestCheck(peer.Entry(b)->object, data, 6, made, size), 1);
}

TEST_F(PeerClass, SessionValuesAreFreshAndNonZero)
{
    Start();
    uint32_t a = EntryOf(AddPeer("a"));
    uint32_t b = EntryOf(AddPeer("b"));
    EXPECT_NE(peer.Entry(a)->sessLocal, 0u);
    EXPECT_NE(peer.Entry(a)->sessLocal, peer.Entry(b)->sessLocal);
    EXPECT_EQ(peer.Entry(a)->sessRemote, 0u);
}

TEST_F(PeerClass, RestrictedPeersStartWithPeerAndGroupMasks)
{
    Start();
    uint32_t r = EntryOf(AddPeer("r", 0x10));
    uint32_t o = EntryOf(AddPeer("o"));
    EXPECT_EQ(peer.Entry(r)->sendMask, 0x3u);
    EXPECT_EQ(peer.Entry(r)->recvMask, 0x3u);
    EXPECT_EQ(peer.Entry(o)->sendMask, 0xFFFFFFFFu);
}

TEST(PeerClassNames, AddressNamePredicate)
{
    const struct {
        const char* name;
        bool expected;
    } cases[] = {
        {"_PEER_:0:0:0:a000002:7000:0", true},
        {"_PE:x", true},
        {":x", true},
        {"_PEER_:", true},
        {"PEER:x", false},
        {"abc", false},
        {"_PEER_X:1", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CQVClassPeer::PeerAddrNameCheck(c.name), c.expected) << c.name;
    QVNetAddr addr = qvTestAddr4(10, 0, 0, 2, 7000);
    char name[128];
    ASSERT_EQ(CQVClassPeer::PeerAddrNameBuild(&addr, name, sizeof(name)), 1);
    EXPECT_STREQ(name, "_PEER_:0:0:0:a000002:7000:0");
    EXPECT_EQ(CQVClassPeer::PeerAddrNameBuild(&addr, name, 127), 0);
}

} // namespace
