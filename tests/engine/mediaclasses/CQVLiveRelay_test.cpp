// The relay rules of the Live class (CQVLiveRelay) on the media class bench,
// on its hand-driven clock: the grant decision with displacement, the
// choice of part sources, preferred relay entries, joining and the cookie
// rules, the time-outs and retries; then a tree of many nodes, each with a
// real Live class, exchanging commands and frames through the bench's
// router. The media instances are not built yet: viewers open through the
// class's stand-in, which makes the frame multicasts and the frame cache as
// the media open will, and the source's frames come from a recording
// module standing in for its capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CQVClassLive.h"
#include "CQVLiveRelay.h"
#include "QVMediaBench.h"

namespace {

using Live = CQVClassLive;
const std::vector<uint8_t> kNone(8, 255);

std::vector<uint8_t> Cmd(uint32_t cmd, uint32_t loadFree, uint32_t cookie,
                         const std::vector<uint8_t>& depth, uint32_t mask,
                         const std::vector<uint8_t>& payload = {})
{
    std::vector<uint8_t> m(24);
    m[0] = uint8_t(cmd >> 8);
    m[1] = uint8_t(cmd);
    m[2] = uint8_t(loadFree >> 8);
    m[3] = uint8_t(loadFree);
    for (int i = 0; i < 4; i++) {
        m[4 + i] = uint8_t(cookie >> (24 - 8 * i));
        m[16 + i] = uint8_t(mask >> (24 - 8 * i));
        m[20 + i] = uint8_t(payload.size() >> (24 - 8 * i));
    }
    for (size_t i = 0; i < 8 && i < depth.size(); i++)
        m[8 + i] = depth[i];
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// The init payload of command 1 for audio (Media 0) or video (Media 1).
std::vector<uint8_t> InitSet(uint32_t media, uint32_t rate)
{
    return {0,
            uint8_t(media),
            0,
            50,
            0,
            0,
            0x03,
            0xE8,
            0,
            0,
            0,
            0,
            1,
            0,
            uint8_t(rate >> 8),
            uint8_t(rate)};
}

// A command as the bench carried it.
struct Sent {
    std::string from, to;
    uint32_t cmd, loadFree, cookie, mask;
};

uint32_t U32(const std::vector<uint8_t>& d, size_t at)
{
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

std::vector<Sent> Commands(const std::vector<QVBenchMsg>& sent, size_t from = 0)
{
    std::vector<Sent> out;
    for (size_t i = from; i < sent.size(); i++) {
        const QVBenchMsg& m = sent[i];
        if (m.method != 0 || m.data.size() < 24)
            continue;
        out.push_back({m.from, m.to, uint32_t(m.data[0]) << 8 | m.data[1],
                       uint32_t(m.data[2]) << 8 | m.data[3], U32(m.data, 4), U32(m.data, 16)});
    }
    return out;
}

std::vector<Sent> Only(const std::vector<Sent>& all, uint32_t cmd)
{
    std::vector<Sent> out;
    for (const Sent& s : all)
        if (s.cmd == cmd)
            out.push_back(s);
    return out;
}

// The media open of a viewer as the media part will do it: running.
int OpenStandIn(void* context, uint32_t index)
{
    auto* live = static_cast<CQVClassLive*>(context);
    live->ForceRunning(index, 0, 0);
    return 1;
}

int CountingOpen(void* context, uint32_t index);

// One node "me" with a Live object "show" in the room, whose near window is
// the given peers in order.
struct Node {
    explicit Node(std::vector<std::string> peers, uint32_t flag = QV_LIVEF_NOPLAY)
        : me(bench.Add("me")), live(new CQVClassLive)
    {
        me.AddClass(QV_CLASS_Live, live);
        std::vector<std::string> members = peers;
        members.push_back("me");
        room = me.Group("room", members);
        me.Near(room, peers);
        priv = me.Priv(me.AddObject("show", QV_CLASS_Live, room, flag));
        live->SetOpenStandIn(CountingOpen, this);
    }
    Live::Entry& E() { return *live->EntryAt(priv); }
    Live::PeerCtl* R(const std::string& n) { return live->PeerRecord(priv, me.Peer(n)); }
    CQVLiveRelay& Relay() { return live->RelayPart(); }
    void Recv(const std::string& from, const std::vector<uint8_t>& data, uint32_t secondId = 1)
    {
        QVBenchMsg msg;
        msg.from = from;
        msg.to = "me";
        msg.object = "show";
        msg.cls = QV_CLASS_Live;
        msg.method = 0;
        msg.secondId = secondId;
        msg.flags = 4;
        msg.data = data;
        me.Receive(msg);
    }
    void Disp()
    {
        for (int round = 0; round < 8 && me.Serve(); round++) { }
    }
    // A viewer opened, its records made, then running with an init set
    // (cookie 77) and every part held at depth 1 unless told otherwise.
    void Running(bool hold = true)
    {
        EXPECT_EQ(me.Request(me.Handle("show"), QV_LREQ_OPEN,
                             "(Source){0}(Media){0}(Delay){0}(CacheSize){0}(MaxPart){8}"
                             "(TimerVal){0}(Param){}"),
                  0);
        Disp();
        live->ForceRunning(priv, 0, 0);
        E().initValid = 1;
        E().cookie = 77;
        E().media = 0;
        E().cacheSize = 50;
        for (uint32_t& s : E().partState)
            s = hold ? 1 : 255;
        bench.sent.clear();
    }
    std::vector<Sent> Cmds() { return Commands(bench.sent); }
    void Timer(uint32_t s) { live->OnTimer(s); }

    QVMediaBench bench;
    QVMediaNode& me;
    CQVClassLive* live; // owned by the node
    uint32_t room = 0, priv = 0;
    int opens = 0;
};

int CountingOpen(void* context, uint32_t index)
{
    Node* n = static_cast<Node*>(context);
    n->opens++;
    return OpenStandIn(n->live, index);
}

uint32_t Bits(uint32_t m)
{
    return uint32_t(__builtin_popcount(m & 0xFF));
}

// ---- grants ----

TEST(CQVLiveRelay, GrantDecisionRefusesOverlapsAndDisplacesTheWeaker)
{
    Node n({"bob", "carol", "dave", "erin"});
    n.Running();
    n.E().relayBits = 8; // one stream
    // Each peer's LoadFree is known from an earlier command.
    const std::map<std::string, uint32_t> loadFree = {
        {"bob", 16}, {"carol", 2}, {"dave", 1}, {"erin", 5}};
    for (const auto& [who, lf] : loadFree)
        n.Recv(who, Cmd(6, lf, 77, kNone, 0));
    n.Disp();
    // bob sends us 0x0F: its request for those bits is refused.
    n.R("bob")->relation = Live::kRelRecv;
    n.R("bob")->recvMask = 0x0F;
    n.bench.sent.clear();
    struct Step {
        const char* who;
        uint32_t ask, reply;
        const char* holder; // who holds the grant of 0xFF afterwards
    } steps[] = {
        {"bob", 0x0F, 0, ""},           // overlaps what bob sends us
        {"bob", 0x1F, 0, ""},           // so does any mask with one such bit
        {"carol", 0xFF, 0xFF, "carol"}, // granted: LoadFree 8 -> 0
        {"dave", 0xFF, 0, "carol"},     // no LoadFree, carol reports more than dave
        {"erin", 0x100, 0, "carol"},    // no part bits at all
        {"erin", 0, 0, "carol"},
        {"erin", 0xFF, 0xFF, "erin"}, // carol (2) reports less than erin (5): displaced
    };
    for (const Step& s : steps) {
        const size_t before = n.bench.sent.size();
        n.Recv(s.who, Cmd(2, loadFree.at(s.who), 77, kNone, s.ask));
        const std::vector<Sent> out = Commands(n.bench.sent, before);
        std::vector<Sent> replies, others;
        for (const Sent& r : Only(out, Live::kCmdPartReply))
            (r.to == s.who ? replies : others).push_back(r);
        ASSERT_EQ(replies.size(), 1u) << s.who << " " << s.ask;
        EXPECT_EQ(replies[0].mask, s.reply) << s.who << " " << s.ask;
        // The displaced peer is refused what it held, so it asks elsewhere.
        const bool displaced = std::string(s.who) == "erin" && s.reply;
        ASSERT_EQ(others.size(), displaced ? 1u : 0u) << s.who;
        if (displaced) {
            EXPECT_EQ(others[0].to, "carol");
            EXPECT_EQ(others[0].mask, 0u);
        }
        for (const char* who : {"carol", "erin"})
            EXPECT_EQ(n.R(who)->sendMask, std::string(who) == s.holder ? 0xFFu : 0u)
                << s.who << " " << s.ask << " " << who;
        n.Disp();
    }
    // The displaced grant is announced to every peer; the new neighbour
    // waits for a key frame.
    Live::PeerCtl* erin = n.R("erin");
    EXPECT_EQ(erin->relation & Live::kRelSend, Live::kRelSend);
    EXPECT_EQ(erin->sendState & 4, 4u);
    EXPECT_EQ(n.R("carol")->relation & Live::kRelSend, 0u);
    EXPECT_EQ(n.E().partState[0], 1u);
    EXPECT_EQ(n.E().partNum, 1u);
    const std::vector<Sent> all = n.Cmds();
    std::set<std::string> told;
    for (const Sent& s : Only(all, Live::kCmdStatus))
        told.insert(s.to);
    EXPECT_EQ(told, (std::set<std::string>{"bob", "carol", "dave", "erin"}));

    // A part not held is not granted.
    n.E().relayBits = 32;
    n.E().partState[3] = 255;
    const size_t before = n.bench.sent.size();
    n.Recv("dave", Cmd(2, 1, 77, kNone, 0x0F));
    EXPECT_EQ(Only(Commands(n.bench.sent, before), Live::kCmdPartReply)[0].mask, 0u);
    EXPECT_EQ(n.R("dave")->sendMask, 0u);
}

TEST(CQVLiveRelay, AFailedGrantIsRetriedAsARefusal)
{
    Node n({"bob"});
    n.Running();
    n.me.sendFail = 1;
    n.Recv("bob", Cmd(2, 16, 77, kNone, 0xFF));
    EXPECT_EQ(n.R("bob")->wait, Live::kWaitCmd3);
    EXPECT_EQ(n.R("bob")->sendMask, 0u); // not recorded
    EXPECT_EQ(n.R("bob")->relation, 0u);
    n.Disp();
    n.bench.sent.clear();
    n.Timer(1);
    const std::vector<Sent> replies = Only(n.Cmds(), Live::kCmdPartReply);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].mask, 0u);
    EXPECT_EQ(n.R("bob")->wait, 0u);
    EXPECT_EQ(n.E().wait.head, nullptr);
}

TEST(CQVLiveRelay, AReleaseBeforeARequestDoesNotEndTheNewGrant)
{
    Node n({"bob"});
    n.Running();
    n.Recv("bob", Cmd(2, 16, 77, kNone, 0x0F));
    n.Disp();
    ASSERT_EQ(n.R("bob")->sendMask, 0x0Fu);
    // Release and a new request arrive before the work step runs.
    n.Recv("bob", Cmd(4, 16, 77, kNone, 0));
    n.Recv("bob", Cmd(2, 16, 77, kNone, 0xF0));
    n.Disp();
    EXPECT_EQ(n.R("bob")->sendMask, 0xF0u);
    EXPECT_EQ(n.R("bob")->relation & Live::kRelSend, Live::kRelSend);
}

TEST(CQVLiveRelay, AGrantEndsWhenThePeerDropsItNotOnAnOlderStatus)
{
    Node n({"bob", "carol"});
    n.Running();
    n.Timer(10);
    n.Recv("bob", Cmd(2, 16, 77, kNone, 0xF0));
    n.Disp();
    Live::PeerCtl* bob = n.R("bob");
    ASSERT_EQ(bob->sendMask, 0xF0u);
    // A status bob sent before our grant reached it: the grant stays.
    n.Recv("bob", Cmd(6, 16, 77, kNone, 0));
    n.Disp();
    EXPECT_EQ(bob->sendMask, 0xF0u);
    // bob took the parts, then dropped them: the grant ends.
    const std::vector<uint8_t> held = {255, 255, 255, 255, 2, 2, 2, 2};
    n.Recv("bob", Cmd(6, 8, 77, held, 0));
    n.Disp();
    EXPECT_EQ(bob->sendMask, 0xF0u);
    EXPECT_EQ(bob->grantSeen, 1u);
    n.Recv("bob", Cmd(6, 16, 77, kNone, 0));
    n.Disp();
    EXPECT_EQ(bob->sendMask, 0u);
    EXPECT_EQ(bob->relation & Live::kRelSend, 0u);

    // A grant never taken ends on the first status after ReqTimeout.
    n.Recv("carol", Cmd(2, 16, 77, kNone, 0x0F));
    n.Disp();
    ASSERT_EQ(n.R("carol")->sendMask, 0x0Fu);
    for (uint32_t s = 11; s <= 15; s++)
        n.Timer(s);
    n.Recv("carol", Cmd(6, 16, 77, kNone, 0));
    n.Disp();
    EXPECT_EQ(n.R("carol")->sendMask, 0x0Fu);
    n.Timer(16);
    n.Recv("carol", Cmd(6, 16, 77, kNone, 0));
    n.Disp();
    EXPECT_EQ(n.R("carol")->sendMask, 0u);
}

// ---- part requests ----

struct Peer {
    const char* name;
    uint32_t loadFree;
    uint32_t held;  // part bits held
    uint32_t depth; // their depth (as stored: the peer's plus 1)
    uint32_t relation = 0;
    uint32_t recvMask = 0;
    uint32_t depthLow = 0; // a different depth for bits 0-3 when non-zero
};

TEST(CQVLiveRelay, CandidateChoice)
{
    struct Case {
        const char* what;
        uint32_t flag, partNum;
        std::vector<Peer> peers;
        std::map<std::string, uint32_t> asked; // peer -> mask
    } cases[] = {
        {"smallest depth, first of equals",
         0,
         1,
         {{"bob", 9, 0xFF, 3}, {"carol", 1, 0xFF, 2}, {"dave", 9, 0xFF, 2}},
         {{"carol", 0xFF}}},
        {"largest LoadFree, first of equals",
         QV_LIVEF_BYLOAD,
         1,
         {{"bob", 5, 0xFF, 1}, {"carol", 9, 0xFF, 4}, {"dave", 9, 0xFF, 2}},
         {{"carol", 0xFF}}},
        {"no LoadFree, released or a source already: not candidates",
         0,
         1,
         {{"bob", 0, 0xFF, 1},
          {"carol", 9, 0xFF, 1, Live::kRelReleased},
          {"dave", 9, 0xFF, 3},
          {"erin", 9, 0xFF, 1, Live::kRelRecv, 0}},
         {{"dave", 0xFF}}},
        {"a part missing from every candidate: nothing asked", 0, 1, {{"bob", 9, 0x7F, 1}}, {}},
        {"EmptyMask 0x0F, PartNum 2, only a 0xF0 candidate: nothing asked",
         0,
         2,
         {{"bob", 9, 0xF0, 1, Live::kRelRecv, 0xF0}, {"carol", 9, 0xF0, 1}},
         {}},
        {"PartNum 2: each part from its best source",
         0,
         2,
         {{"bob", 9, 0xFF, 3}, {"carol", 9, 0x0F, 1}},
         {{"carol", 0x0F}, {"bob", 0xF0}}},
        {"PartNum 2: the second part from another neighbour than the first",
         0,
         2,
         {{"bob", 9, 0xFF, 1}, {"carol", 9, 0xFF, 3}, {"dave", 9, 0xFF, 4}},
         {{"bob", 0x0F}, {"carol", 0xF0}}},
        {"PartNum 2: one request for both parts of the only source",
         0,
         2,
         {{"bob", 9, 0xFF, 1}, {"carol", 0, 0xFF, 1}},
         {{"bob", 0xFF}}},
        {"bits a source sends are not asked again",
         0,
         1,
         {{"bob", 9, 0xFF, 1, Live::kRelRecv, 0x0F}, {"carol", 9, 0xFF, 2}},
         {{"carol", 0xF0}}},
        {"PartNum 2: only the part with empty bits",
         0,
         2,
         {{"bob", 9, 0xFF, 1, Live::kRelRecv, 0xF0}, {"carol", 9, 0xFF, 2}, {"dave", 9, 0xFF, 3}},
         {{"carol", 0x0F}}},
        {"average depth over the part (integer division)",
         0,
         2,
         {{"bob", 9, 0xFF, 2, 0, 0, 3}, {"carol", 9, 0xFF, 3, 0, 0, 2}},
         {{"carol", 0x0F}, {"bob", 0xF0}}},
        {"PartNum 4: parts 0x03, 0x0C, 0x30, 0xC0",
         0,
         4,
         {{"bob", 9, 0xFF, 3}, {"carol", 9, 0x30, 1}},
         {{"bob", 0xCF}, {"carol", 0x30}}},
        {"PartNum 6 tiles as 4",
         0,
         6,
         {{"bob", 9, 0xFF, 3}, {"carol", 9, 0xC0, 1}},
         {{"bob", 0x3F}, {"carol", 0xC0}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (const Peer& p : c.peers)
            names.push_back(p.name);
        Node n(names, c.flag);
        n.Running(false);
        n.E().partNum = c.partNum;
        for (const Peer& p : c.peers) {
            Live::PeerCtl* rec = n.R(p.name);
            ASSERT_NE(rec, nullptr);
            rec->loadFree = p.loadFree;
            for (uint32_t i = 0; i < 8; i++)
                rec->partState[i] =
                    (p.held >> i) & 1 ? (i < 4 && p.depthLow ? p.depthLow : p.depth) : 255;
            rec->relation = p.relation;
            rec->recvMask = p.recvMask;
        }
        n.Relay().HelperRequest(&n.E(), 0);
        std::map<std::string, uint32_t> asked;
        for (const Sent& s : Only(n.Cmds(), Live::kCmdPartReq))
            asked[s.to] |= s.mask;
        EXPECT_EQ(asked, c.asked) << c.what;
        for (const auto& [who, mask] : c.asked) {
            EXPECT_EQ(n.R(who)->recvMask, mask) << c.what;
            EXPECT_EQ(n.R(who)->wait, Live::kWaitRecv) << c.what;
            EXPECT_NE(n.R(who)->relation & Live::kRelRecv, 0u) << c.what;
        }
    }
}

TEST(CQVLiveRelay, PreferredRelayEntriesAskOnlyThemInTurn)
{
    Node n({"bob", "carol", "dave"});
    n.Running(false);
    n.E().partNum = 2;
    for (const char* who : {"bob", "carol", "dave"}) {
        n.R(who)->loadFree = 9;
        for (uint32_t& s : n.R(who)->partState)
            s = 1;
    }
    const uint32_t show = n.me.Handle("show");
    for (const char* entry : {"(Flag){0}(Action){1}(Direction){1}(Peer){bob}",
                              "(Flag){0}(Action){1}(Direction){0}(Peer){carol}",
                              "(Flag){0}(Action){1}(Direction){0}(Peer){nobody}",
                              "(Flag){0}(Action){1}(Direction){0}(Peer){dave}"})
        ASSERT_EQ(n.me.Request(show, QV_LREQ_RELAY, entry), 0) << entry;
    // Least used first; an entry whose peer has no record asks no one.
    const char* order[] = {"carol", "", "dave", "carol", "", "dave"};
    for (const char* who : order) {
        n.bench.sent.clear();
        n.Relay().HelperRequest(&n.E(), 0);
        const std::vector<Sent> asked = Only(n.Cmds(), Live::kCmdPartReq);
        if (!*who) {
            EXPECT_TRUE(asked.empty());
            continue;
        }
        ASSERT_EQ(asked.size(), 1u) << who;
        EXPECT_EQ(asked[0].to, who);
        EXPECT_EQ(asked[0].mask, 0x0Fu); // the first part only
        // Withdrawn again, so that the bits stay empty.
        n.R(who)->relation = 0;
        n.R(who)->recvMask = 0;
    }
}

// ---- joining and cookies ----

TEST(CQVLiveRelay, JoiningAsksOnePeerEveryFiveSecondsRoundTheList)
{
    Node n({"bob", "carol", "dave"});
    n.Timer(100);
    ASSERT_EQ(n.me.Request(n.me.Handle("show"), QV_LREQ_OPEN,
                           "(Source){0}(Media){0}(Delay){0}(CacheSize){0}(MaxPart){8}"
                           "(TimerVal){0}(Param){}"),
              0);
    n.Disp();
    std::vector<std::pair<uint32_t, std::string>> asked;
    auto take = [&](uint32_t s) {
        for (const Sent& q : Only(n.Cmds(), Live::kCmdInitQuery))
            asked.push_back({s, q.to});
        n.bench.sent.clear();
    };
    take(100);
    for (uint32_t s = 101; s <= 117; s++) {
        n.Timer(s);
        take(s);
    }
    // The open asks each new record, then the first again; then one peer
    // every 5 s, and the first a second after the last.
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {100, "bob"},   {100, "carol"}, {100, "dave"}, {100, "bob"},
        {105, "carol"}, {110, "dave"},  {116, "bob"}};
    EXPECT_EQ(asked, expected);

    // A peer without an init set: the next one is asked at once.
    n.Recv("bob", Cmd(1, 16, 0, kNone, 0, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    n.Disp();
    const std::vector<Sent> next = Only(n.Cmds(), Live::kCmdInitQuery);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].to, "carol");
    EXPECT_EQ(n.E().initPeer, n.me.Peer("carol"));
    EXPECT_EQ(n.opens, 0);
}

TEST(CQVLiveRelay, InitSetsAcceptedSwitchedAndChanged)
{
    const std::vector<uint8_t> source(8, 0);
    Node n({"bob", "carol"});
    ASSERT_EQ(n.me.Request(n.me.Handle("show"), QV_LREQ_OPEN,
                           "(Source){0}(Media){1}(Delay){0}(CacheSize){0}(MaxPart){8}"
                           "(TimerVal){0}(Param){(Wnd){(Handle){3}}}"),
              0);
    n.Disp();
    // bob's set: opened, taken, parts asked of bob at once.
    n.Recv("bob", Cmd(1, 8, 77, source, 0, InitSet(1, 3000)));
    n.bench.sent.clear();
    n.Disp();
    Live::Entry& e = n.E();
    EXPECT_EQ(n.opens, 1);
    EXPECT_EQ(e.state, 3u);
    EXPECT_EQ(e.initValid, 1u);
    EXPECT_EQ(e.cache.SlotOf(77), 0);
    EXPECT_EQ(e.reqTimeout, 6u);
    std::vector<Sent> out = n.Cmds();
    ASSERT_EQ(Only(out, Live::kCmdPartReq).size(), 1u);
    EXPECT_EQ(Only(out, Live::kCmdPartReq)[0].to, "bob");
    EXPECT_EQ(Only(out, Live::kCmdStatus).size(), 2u);
    ASSERT_EQ(n.me.EventsOf(QV_LEV_STATUS).size(), 1u);
    n.Recv("bob", Cmd(3, 0, 77, source, 0xFF));
    n.Disp();
    EXPECT_EQ(e.partState[5], 1u);
    EXPECT_EQ(e.relation.head, &n.R("bob")->linkRelation);

    // carol announces cookie 88: every relation ends, carol is asked.
    n.bench.sent.clear();
    n.Recv("carol", Cmd(6, 16, 88, kNone, 0));
    EXPECT_EQ(e.initValid, 0u);
    EXPECT_EQ(e.relation.head, nullptr);
    EXPECT_EQ(n.R("bob")->relation, 0u);
    EXPECT_EQ(n.R("bob")->recvMask, 0u);
    EXPECT_EQ(n.R("bob")->wait, 0u);
    EXPECT_EQ(e.partState[5], 255u);
    EXPECT_EQ(e.cookie, 77u); // kept until a set is taken
    out = n.Cmds();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].cmd, Live::kCmdInitQuery);
    EXPECT_EQ(out[0].to, "carol");
    // A cookie in a slot, or the current one, is no change.
    n.E().initValid = 1;
    for (uint32_t cookie : {77u, 0u}) {
        n.Recv("carol", Cmd(6, 16, cookie, kNone, 0));
        EXPECT_EQ(n.E().initValid, 1u) << cookie;
    }
    n.E().initValid = 0;
    n.Disp();

    // carol answers with the stored cookie and parameters: a switch.
    n.Recv("carol", Cmd(1, 8, 77, source, 0, InitSet(1, 3000)));
    n.Disp();
    EXPECT_EQ(n.opens, 1);
    EXPECT_EQ(e.initValid, 1u);
    // The same parameters under a new cookie reopen the media.
    n.Recv("bob", Cmd(6, 16, 88, kNone, 0));
    n.Recv("bob", Cmd(1, 8, 88, source, 0, InitSet(1, 3000)));
    n.Disp();
    EXPECT_EQ(n.opens, 2);
    EXPECT_EQ(e.cookie, 88u);
    EXPECT_EQ(e.initValid, 1u);
}

TEST(CQVLiveRelay, AnAnswerWithoutASetLeavesTheSetBeingTaken)
{
    // Several peers were asked at the open; one has the set, the next
    // answer has none, and both arrive before the work step.
    Node n({"bob", "carol"});
    ASSERT_EQ(n.me.Request(n.me.Handle("show"), QV_LREQ_OPEN,
                           "(Source){0}(Media){0}(Delay){0}(CacheSize){0}(MaxPart){8}"
                           "(TimerVal){0}(Param){}"),
              0);
    n.Disp();
    n.Recv("bob", Cmd(1, 8, 77, std::vector<uint8_t>(8, 0), 0, InitSet(0, 0)));
    n.Recv("carol", Cmd(1, 16, 0, kNone, 0, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(n.E().cookie, 77u);
    EXPECT_EQ(n.R("carol")->work, 0u);
    n.Disp();
    EXPECT_EQ(n.E().initValid, 1u);
    EXPECT_EQ(n.E().cache.SlotOf(77), 0);
}

TEST(CQVLiveRelay, ReqTimeoutFollowsTheFrameInterval)
{
    struct Case {
        uint32_t media, rate, timeout;
    } cases[] = {{1, 3000, 6}, {1, 2000, 5}, {1, 2500, 5}, {1, 5000, 10},
                 {0, 3000, 5}, {2, 4000, 8}, {2, 1000, 5}};
    for (const Case& c : cases) {
        Live::Entry e;
        e.media = c.media;
        e.mediaParam[c.media == 2 ? 6 : 2] = c.rate;
        e.reqTimeout = 99;
        EXPECT_EQ(CQVLiveRelay::ReqTimeoutOf(&e), c.timeout) << c.media << " " << c.rate;
    }
}

// ---- time-outs and retries ----

TEST(CQVLiveRelay, SilentSourcesAreReleasedAndUnconfirmedGrantsEnd)
{
    for (uint32_t timeout : {5u, 6u}) {
        Node n({"bob", "carol"});
        n.Running(false);
        n.E().reqTimeout = timeout;
        n.Timer(10);
        n.R("bob")->loadFree = 9;
        for (uint32_t& s : n.R("bob")->partState)
            s = 1;
        n.Relay().HelperRequest(&n.E(), 0);
        n.Recv("bob", Cmd(3, 1, 77, std::vector<uint8_t>(8, 0), 0xFF));
        n.Disp();
        ASSERT_EQ(n.E().partState[0], 1u);
        n.bench.sent.clear();
        for (uint32_t s = 11; s <= 10 + timeout; s++)
            n.Timer(s);
        EXPECT_TRUE(Only(n.Cmds(), Live::kCmdRelease).empty()) << timeout;
        n.Timer(11 + timeout);
        const std::vector<Sent> released = Only(n.Cmds(), Live::kCmdRelease);
        ASSERT_EQ(released.size(), 1u) << timeout;
        EXPECT_EQ(released[0].to, "bob");
        Live::PeerCtl* bob = n.R("bob");
        EXPECT_EQ(bob->relation, Live::kRelReleased);
        EXPECT_EQ(bob->recvMask, 0u);
        EXPECT_EQ(bob->wait, 0u);
        EXPECT_EQ(n.E().partState[0], 255u);
        // A released peer is no candidate until it reports LoadFree again.
        n.bench.sent.clear();
        n.Relay().HelperRequest(&n.E(), 0);
        EXPECT_TRUE(Only(n.Cmds(), Live::kCmdPartReq).empty());
        n.Recv("bob", Cmd(6, 3, 77, std::vector<uint8_t>(8, 0), 0));
        EXPECT_EQ(bob->relation, 0u);
    }

    // A frame unconfirmed for more than 5 s ends the grant.
    Node n({"bob", "carol"});
    n.Running();
    n.Recv("carol", Cmd(2, 16, 77, kNone, 0xFF));
    n.Disp();
    Live::PeerCtl* carol = n.R("carol");
    ASSERT_EQ(carol->sendMask, 0xFFu);
    carol->sendTime = 20;
    carol->wait |= Live::kWaitFrame;
    qvListAppend(&n.E().wait, &carol->linkWait);
    n.bench.sent.clear();
    for (uint32_t s = 21; s <= 25; s++)
        n.Timer(s);
    EXPECT_EQ(carol->sendMask, 0xFFu);
    n.Timer(26);
    EXPECT_EQ(carol->sendMask, 0u);
    EXPECT_EQ(carol->relation, 0u);
    EXPECT_EQ(carol->wait, 0u);
    EXPECT_EQ(Only(n.Cmds(), Live::kCmdStatus).size(), 2u);
}

TEST(CQVLiveRelay, UnsentCommandsAreRetriedInTheirOrder)
{
    Node n({"bob", "carol"});
    n.Running();
    // carol sends every part: no status queries each second.
    n.R("carol")->relation = Live::kRelRecv;
    n.R("carol")->recvMask = 0xFF;
    Live::PeerCtl* bob = n.R("bob");
    const uint32_t all =
        Live::kWaitCmd5 | Live::kWaitCmd6 | Live::kWaitCmd1 | Live::kWaitCmd3 | Live::kWaitCmd8;
    bob->wait = all;
    qvListAppend(&n.E().wait, &bob->linkWait);
    n.Timer(1); // TickCount 1: no periodic status
    std::vector<uint32_t> order;
    for (const Sent& s : n.Cmds())
        if (s.to == "bob")
            order.push_back(s.cmd);
    EXPECT_EQ(order, (std::vector<uint32_t>{6, 5, 1, 3, 8}));
    EXPECT_EQ(bob->wait, 0u);
    EXPECT_EQ(n.E().wait.head, nullptr);

    // A failed retry keeps its flag; a command delivered to the peer
    // retries at once.
    bob->wait = Live::kWaitCmd6 | Live::kWaitCmd8;
    qvListAppend(&n.E().wait, &bob->linkWait);
    n.me.sendFail = 1;
    n.bench.sent.clear();
    n.Timer(2);
    EXPECT_EQ(bob->wait, Live::kWaitCmd6);
    n.bench.sent.clear();
    EXPECT_EQ(n.live->OnMCast(n.priv, 0, nullptr, 12345, n.me.Peer("bob")), 0);
    ASSERT_EQ(n.Cmds().size(), 1u);
    EXPECT_EQ(n.Cmds()[0].cmd, Live::kCmdStatus);
    EXPECT_EQ(bob->wait, 0u);
}

TEST(CQVLiveRelay, TheMaintenanceAsksForStatusWhileBitsAreEmpty)
{
    Node n({"bob", "carol"});
    n.Running(false);
    for (uint32_t s = 1; s <= 10; s++)
        n.Timer(s);
    const std::vector<Sent> out = n.Cmds();
    EXPECT_EQ(Only(out, Live::kCmdStatusQuery).size(), 20u); // each second, each peer
    EXPECT_EQ(Only(out, Live::kCmdStatus).size(), 2u);       // at the tenth tick
    EXPECT_EQ(n.me.PendingDisp()[n.me.Handle("show")] & Live::kDispLoss, Live::kDispLoss);
}

TEST(CQVLiveRelay, PeerListIsSortedByLoadFree)
{
    Node n({"bob", "carol", "dave", "erin"});
    n.Running();
    const std::pair<const char*, uint32_t> reports[] = {
        {"bob", 9}, {"carol", 3}, {"dave", 12}, {"erin", 3}, {"dave", 1}};
    for (const auto& [who, lf] : reports) {
        n.Recv(who, Cmd(6, lf, 77, kNone, 0));
        n.Disp();
    }
    std::vector<std::string> order;
    for (QVListLink* l = n.E().peers.head; l; l = l->next) {
        char name[128] = {};
        for (const char* who : {"bob", "carol", "dave", "erin"})
            if (n.R(who) && &n.R(who)->linkPeer == l)
                snprintf(name, sizeof(name), "%s", who);
        order.push_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"dave", "carol", "erin", "bob"}));
}

TEST(CQVLiveRelay, AGonePeersPartsEndEvenWhenTheReleaseFails)
{
    Node n({"bob", "carol"});
    n.Running(false);
    for (const char* who : {"bob", "carol"}) {
        n.R(who)->loadFree = 9;
        for (uint32_t& s : n.R(who)->partState)
            s = std::string(who) == "bob" ? 1 : 2;
    }
    n.Relay().HelperRequest(&n.E(), 0);
    n.Recv("bob", Cmd(3, 1, 77, std::vector<uint8_t>(8, 0), 0xFF));
    n.Disp();
    ASSERT_EQ(n.E().partState[0], 1u);
    n.bench.sent.clear();
    n.me.sendFail = 1; // the release to bob cannot go
    n.live->OnNotify(n.priv, 2, n.me.Peer("bob"), 0);
    EXPECT_EQ(n.R("bob")->relation & Live::kRelRecv, 0u);
    const std::vector<Sent> asked = Only(n.Cmds(), Live::kCmdPartReq);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].to, "carol");
}

TEST(CQVLiveRelay, PeerListFollowsTheNearWindow)
{
    std::vector<std::string> peers;
    for (int i = 0; i < 20; i++)
        peers.push_back("p" + std::to_string(i));
    Node n(peers);
    n.Running(false);
    // The near-peer count bounds the records: 16 of 20.
    EXPECT_EQ(qvListCount(&n.E().peers), 16u);
    EXPECT_EQ(n.R("p16"), nullptr);

    // p0 sends us everything and we send it all to p1; p2 is the next best.
    n.R("p0")->loadFree = 9;
    n.R("p2")->loadFree = 9;
    for (uint32_t i = 0; i < 8; i++) {
        n.R("p0")->partState[i] = 1;
        n.R("p2")->partState[i] = 3;
    }
    n.Relay().HelperRequest(&n.E(), 0);
    n.Recv("p0", Cmd(3, 9, 77, std::vector<uint8_t>(8, 0), 0xFF));
    n.Disp();
    n.Recv("p1", Cmd(2, 16, 77, kNone, 0xFF));
    n.Disp();
    ASSERT_EQ(n.R("p1")->sendMask, 0xFFu);
    // p0 leaves the window: told of the release, its parts and the grant
    // built on them end, and p2 is asked.
    std::vector<std::string>& near = n.me.objs[n.room].near;
    near.erase(near.begin());
    n.bench.sent.clear();
    n.live->OnNotify(n.priv, 2, n.me.Peer("p16"), 1);
    EXPECT_EQ(n.R("p0"), nullptr);
    EXPECT_NE(n.R("p16"), nullptr);
    const std::vector<Sent> out = n.Cmds();
    ASSERT_FALSE(Only(out, Live::kCmdRelease).empty());
    EXPECT_EQ(Only(out, Live::kCmdRelease)[0].to, "p0");
    EXPECT_EQ(n.R("p1")->sendMask, 0u);
    EXPECT_EQ(n.E().partState[0], 255u);
    ASSERT_EQ(Only(out, Live::kCmdPartReq).size(), 1u);
    EXPECT_EQ(Only(out, Live::kCmdPartReq)[0].to, "p2");

    // PartNum is capped by the peers served that report LoadFree, to a
    // power of two: six such peers leave 4 parts, not 6.
    n.E().partNum = 8;
    for (uint32_t& d : n.E().partState)
        d = 3; // held through p2
    for (int i = 3; i < 9; i++) {
        Live::PeerCtl* rec = n.R(peers[i]);
        rec->relation = Live::kRelSend;
        rec->sendMask = 0x01;
        rec->loadFree = 1;
        qvListAppend(&n.E().relation, &rec->linkRelation);
    }
    n.live->OnNotify(n.priv, 2, n.me.Peer("p3"), 1);
    EXPECT_EQ(n.E().partNum, 4u);
}

// ---- a tree of nodes ----

struct TreeNode {
    QVMediaNode* node;
    CQVClassLive* live;
    uint32_t priv, handle;
    Live::Entry& E() { return *live->EntryAt(priv); }
    // Frames played and passed at their turn when last counted.
    uint32_t played = 0, skipped = 0;
};

// The media open of a viewer in the tree: running with its frame
// multicasts and its frame cache (for the init set taken), playing audio
// through ext 1 (the viewers do not play locally, so nothing is written).
int MediaStandIn(void* context, uint32_t index)
{
    TreeNode* n = static_cast<TreeNode*>(context);
    n->live->ForceRunning(index, n->node->MCastAlloc(n->handle, 1, 1, nullptr, 0, 0, 0, 0),
                          n->node->MCastAlloc(n->handle, 1, 2, nullptr, 0, 0, 0, 0));
    n->E().extNo = 1;
    return n->live->CacheOpen(index);
}

// A source and viewers, each node with its own Live class, every node in
// every other's near window. The source (RelayBits for one stream) keeps
// its frames and captures audio at 25 frames a second; Delay 3000. The
// clock moves by seconds, or by frames while the broadcast runs; a frame
// message on any link is lost with the probability `loss`; the links of a
// node that went are dead.
struct Tree {
    explicit Tree(uint32_t viewers)
    {
        std::vector<std::string> names = {"src"};
        for (uint32_t i = 1; i <= viewers; i++)
            names.push_back("v" + std::to_string(i));
        for (const std::string& name : names) {
            QVMediaNode& node = bench.Add(name);
            auto* live = new CQVClassLive;
            node.AddClass(QV_CLASS_Live, live);
            if (name == "src")
                node.AttachExt(1, &capture);
            const uint32_t room = node.Group("room", names);
            // The near window: the others nearest on a ring, up to 8 on
            // each side, so that windows are mutual.
            const int n = int(names.size()), at = int(&name - names.data());
            std::vector<std::string> near;
            for (int d = 1; d <= 8 && 2 * d < n; d++) {
                near.push_back(names[(at + d) % n]);
                near.push_back(names[(at - d + n) % n]);
            }
            node.Near(room, near);
            const uint32_t flag =
                QV_LIVEF_NOPLAY | (name == "src" ? uint32_t(QV_LIVEF_SRCCACHE) : 0u);
            const uint32_t h = node.AddObject("show", QV_CLASS_Live, room, flag);
            nodes[name] = {&node, live, node.Priv(h), h};
            live->SetOpenStandIn(MediaStandIn, &nodes[name]);
        }
    }
    using One = TreeNode;
    void Start(const std::vector<std::string>& viewers)
    {
        One& s = nodes["src"];
        if (s.E().state == 1) {
            EXPECT_EQ(s.node->Request(s.handle, QV_LREQ_PARAM, "(Item){0}(Value){1}"), 0);
            EXPECT_EQ(s.node->Request(s.handle, QV_LREQ_OPEN,
                                      "(Source){1}(Media){0}(Delay){3000}(CacheSize){101}"
                                      "(MaxPart){8}(TimerVal){0}(Param){(Code){0}(Mode){0}}"),
                      0);
            Pump();
            s.live->ForceRunning(s.priv, s.node->MCastAlloc(s.handle, 1, 1, nullptr, 0, 0, 0, 0),
                                 s.node->MCastAlloc(s.handle, 1, 2, nullptr, 0, 0, 0, 0));
            s.E().cookie = 0xC0FFEE;
            s.E().extNo = 1;
            s.E().extHandle = s.node->ExtOpen(1, "", "", 0, s.priv, QV_CLASS_Live);
            EXPECT_EQ(s.live->CacheOpen(s.priv), 1);
            EXPECT_EQ(s.node->Request(s.handle, QV_LREQ_CTRL, "(Action){1}(Param){0}"), 0);
        }
        for (const std::string& v : viewers)
            EXPECT_EQ(nodes[v].node->Request(nodes[v].handle, QV_LREQ_OPEN,
                                             "(Source){0}(Media){0}(Delay){0}(CacheSize){0}"
                                             "(MaxPart){8}(TimerVal){0}(Param){}"),
                      0);
        Pump();
        Check();
    }
    // Carries the queued messages (losing frames at the rate `loss`, and
    // everything from or to a node that went) and runs the local work.
    void Pump()
    {
        for (int round = 0; round < kRounds; round++) {
            bool any = false;
            for (auto& n : bench.nodes)
                any = n->Serve() || any;
            if (bench.queue.empty()) {
                if (!any)
                    return;
                continue;
            }
            QVBenchMsg msg = bench.queue.front();
            bench.queue.pop_front();
            if (gone.count(msg.from) || gone.count(msg.to))
                continue;
            if (msg.method == 1 && loss > 0 && chance(rng) < loss) {
                lost++;
                continue;
            }
            QVMediaNode* to = bench.Node(msg.to);
            if (!to)
                continue;
            to->Receive(msg);
            if (!(msg.flags & 4))
                if (QVMediaNode* from = bench.Node(msg.from))
                    from->Delivered(msg.mcast, msg.to);
        }
        ADD_FAILURE() << "the bench did not settle";
    }
    // The class timers of every node still there.
    void Timers()
    {
        bench.seconds++;
        for (auto& [name, one] : nodes)
            if (!gone.count(name))
                one.node->Timer(bench.seconds);
        Pump();
        Check();
    }
    void Second()
    {
        bench.nowMs += 1000;
        Timers();
    }
    // One frame period: the source captures an audio frame, which goes
    // down the tree; every viewer plays what is due; each 25th frame ends
    // a second.
    void Frame()
    {
        One& s = nodes["src"];
        QVExtAudioFrame f{};
        f.flag = 1;
        f.codec = 1;
        f.time = bench.nowMs;
        capture.frames[s.E().extHandle].push_back({f, std::vector<uint8_t>(40, 0x33)});
        s.live->OnExtend(s.E().extHandle, 0, 2, 0, s.priv);
        Pump();
        for (auto& [name, one] : nodes)
            if (name != "src" && !gone.count(name))
                one.live->OnExtend(0, 0, 1, 0, one.priv);
        bench.nowMs += 40;
        if (++frames % 25 == 0) {
            Timers();
            bench.sent.clear(); // the records of sends grow with the frames
        }
    }
    void Frames(int n)
    {
        for (int i = 0; i < n; i++)
            Frame();
    }
    // Frames played and skipped by a viewer since it was last counted.
    std::pair<uint32_t, uint32_t> Played(const std::string& name)
    {
        One& one = nodes[name];
        const CQVLiveCache::Stats& st = one.E().cache.Stat();
        const std::pair<uint32_t, uint32_t> out{st.played - one.played, st.skipped - one.skipped};
        one.played = st.played;
        one.skipped = st.skipped;
        return out;
    }
    std::vector<std::string> Viewers()
    {
        std::vector<std::string> out;
        for (auto& [name, one] : nodes)
            if (name != "src" && !gone.count(name) && one.E().state != 1)
                out.push_back(name);
        return out;
    }
    // The peers a viewer sends parts to.
    std::vector<std::string> Served(const std::string& name)
    {
        std::vector<std::string> out;
        for (auto& [other, o] : nodes) {
            const Live::PeerCtl* rec = o.live->PeerRecord(o.priv, o.node->Peer(name));
            if (other != name && !gone.count(other) && rec && rec->recvMask &&
                (rec->relation & Live::kRelRecv))
                out.push_back(other);
        }
        return out;
    }
    // No node grants more part bits than it may relay: LoadFree never
    // goes below 0.
    void Check()
    {
        for (auto& [name, one] : nodes) {
            if (gone.count(name))
                continue;
            uint32_t granted = 0;
            for (QVListLink* l = one.E().peers.head; l; l = l->next) {
                const Live::PeerCtl* rec = reinterpret_cast<const Live::PeerCtl*>(
                    reinterpret_cast<const char*>(l) - offsetof(Live::PeerCtl, linkPeer));
                if (rec->relation & Live::kRelSend)
                    granted += Bits(rec->sendMask);
            }
            EXPECT_LE(granted, one.E().relayBits) << name;
        }
    }
    // Every viewer holds all eight bits from the sources that granted them.
    bool AllHeld(std::map<uint32_t, uint32_t>* depths = nullptr)
    {
        bool all = true;
        for (auto& [name, one] : nodes) {
            if (name == "src" || gone.count(name) || one.E().state == 1)
                continue;
            const Live::Entry& e = one.E();
            all = all && e.initValid && CQVLiveRelay::EmptyMask(&e) == 0;
            // Each source holds the grant at its end too.
            for (auto& [other, o] : nodes) {
                const Live::PeerCtl* rec = one.live->PeerRecord(one.priv, one.node->Peer(other));
                if (!rec || !(rec->relation & Live::kRelRecv) || gone.count(other))
                    continue;
                const Live::PeerCtl* back = o.live->PeerRecord(o.priv, o.node->Peer(name));
                const bool granted = back && (back->sendMask & rec->recvMask) == rec->recvMask;
                EXPECT_TRUE(granted) << other << " -> " << name;
                all = all && granted;
            }
            for (uint32_t s : e.partState) {
                all = all && s != 255;
                if (depths)
                    (*depths)[s]++;
            }
        }
        return all;
    }
    // The node goes: its object is deleted and its links are dead at once;
    // its neighbours see its sync go off now (peerGone) or later.
    void Remove(const std::string& name, bool peerGone = true)
    {
        One& r = nodes[name];
        r.node->DeleteObject(r.handle);
        gone.insert(name);
        if (peerGone)
            PeerGone(name);
    }
    void PeerGone(const std::string& name)
    {
        for (auto& [other, one] : nodes) {
            if (gone.count(other))
                continue;
            const uint32_t room = one.node->Handle("room");
            auto& near = one.node->objs[room].near;
            near.erase(std::remove(near.begin(), near.end(), name), near.end());
            one.live->OnNotify(one.priv, 2, one.node->Peer(name), 0);
        }
    }

    static constexpr int kRounds = 200000;
    QVRecordingExt capture; // the source's module, outlives the nodes
    QVMediaBench bench;
    std::map<std::string, One> nodes;
    std::set<std::string> gone;
    double loss = 0;
    uint32_t lost = 0, frames = 0;
    std::mt19937 rng{52};
    std::uniform_real_distribution<double> chance{0.0, 1.0};
};

TEST(CQVLiveRelay, TreeOfFiveThenTwentyViewers)
{
    Tree t(20);
    std::vector<std::string> first = {"v1", "v2", "v3", "v4", "v5"};
    t.Start(first);
    for (int s = 0; s < 2; s++)
        t.Second();
    // Depths 0, 1 and 2 and beyond: the source relays one stream, to one
    // viewer, which relays two.
    std::map<uint32_t, uint32_t> depths;
    EXPECT_TRUE(t.AllHeld(&depths));
    EXPECT_EQ(depths[1], 8u);
    EXPECT_EQ(depths[2], 16u);
    EXPECT_EQ(depths[255], 0u);

    std::vector<std::string> more;
    for (int i = 6; i <= 20; i++)
        more.push_back("v" + std::to_string(i));
    t.Start(more);
    for (int s = 0; s < 2; s++)
        t.Second();
    depths.clear();
    EXPECT_TRUE(t.AllHeld(&depths));
    EXPECT_EQ(depths[1], 8u);
    std::string spread;
    for (const auto& [d, count] : depths)
        spread += std::to_string(d) + ":" + std::to_string(count / 8) + " ";
    printf("viewers per depth: %s\n", spread.c_str());

    // A relay serving others goes: its children ask elsewhere at once.
    std::string relay;
    std::vector<std::string> children;
    for (auto& [name, one] : t.nodes) {
        if (name == "src")
            continue;
        std::vector<std::string> served;
        for (auto& [other, o] : t.nodes) {
            const Live::PeerCtl* rec = o.live->PeerRecord(o.priv, o.node->Peer(name));
            if (other != name && rec && rec->recvMask && (rec->relation & Live::kRelRecv))
                served.push_back(other);
        }
        if (served.size() > children.size()) {
            relay = name;
            children = served;
        }
    }
    ASSERT_FALSE(children.empty());
    const size_t before = t.bench.sent.size();
    t.Remove(relay);
    t.Pump();
    std::set<std::string> asked;
    for (const Sent& s : Only(Commands(t.bench.sent, before), Live::kCmdPartReq))
        asked.insert(s.from);
    for (const std::string& c : children)
        EXPECT_TRUE(asked.count(c)) << relay << " served " << c;
    t.Second();
    EXPECT_TRUE(t.AllHeld());
}

// The tree carries the broadcast: the viewers' own requests and grants
// form it while frames flow, and every viewer plays every part.
TEST(CQVLiveRelay, TreeCarriesFramesToFiveThenTwentyViewers)
{
    Tree t(20);
    t.Start({"v1", "v2", "v3", "v4", "v5"});
    t.Frames(50);
    std::map<uint32_t, uint32_t> depths;
    EXPECT_TRUE(t.AllHeld(&depths));
    EXPECT_EQ(depths[1], 8u);
    EXPECT_EQ(depths[2], 16u);
    std::vector<std::string> more;
    for (int i = 6; i <= 20; i++)
        more.push_back("v" + std::to_string(i));
    t.Start(more);
    t.Frames(200); // 8 s: the newest viewers play for 5 s
    depths.clear();
    EXPECT_TRUE(t.AllHeld(&depths));
    EXPECT_EQ(depths[1], 8u);
    EXPECT_EQ(depths[255], 0u);
    for (const std::string& v : t.Viewers()) {
        const auto [played, skipped] = t.Played(v);
        // Frames of every part bit played, none passed at its turn.
        EXPECT_GE(played, 120u) << v;
        EXPECT_EQ(skipped, 0u) << v;
    }
}

// 5 % of the frames lost on every link: the loss reports and resends
// repair them before their turn. Then the relay serving most viewers goes
// mid-broadcast: its links die, and 0.4 s later its neighbours see its
// sync go off; its children ask elsewhere at once and pass less than a
// second of frames.
TEST(CQVLiveRelay, TreeOverLossyLinksAndARelayGoing)
{
    Tree t(20);
    std::vector<std::string> all;
    for (int i = 1; i <= 20; i++)
        all.push_back("v" + std::to_string(i));
    t.Start(all);
    t.Frames(50);
    EXPECT_TRUE(t.AllHeld());
    for (const std::string& v : t.Viewers())
        t.Played(v);
    t.loss = 0.05;
    t.Frames(750); // 30 s
    EXPECT_GT(t.lost, 500u);
    // Repaired before play-out: every viewer, however deep, passes fewer
    // than 0.5 % of its frames at their turn (figures in the README).
    uint32_t turns = 0, skips = 0;
    for (const std::string& v : t.Viewers()) {
        const auto [played, skipped] = t.Played(v);
        EXPECT_GE(played + skipped, 720u) << v;
        EXPECT_LT(skipped * 1000, (played + skipped) * 5) << v << ": " << skipped << " skipped";
        turns += played + skipped;
        skips += skipped;
        printf("%s: depth %u, %u played, %u skipped, PartNum %u\n", v.c_str(),
               t.nodes[v].E().partState[0], played, skipped, t.nodes[v].E().partNum);
    }
    EXPECT_LT(skips * 1000, turns * 3) << skips << " skipped of " << turns;
    // Under sustained loss a relay serving two or more peers, which cannot
    // release its lossy source, asks for the stream in more parts, and
    // takes them from different neighbours.
    uint32_t doubled = 0, split = 0;
    for (const std::string& v : t.Viewers()) {
        if (t.Served(v).size() < 2 || t.nodes[v].E().partNum < 2)
            continue;
        doubled++;
        std::set<uint32_t> from;
        for (auto& [other, o] : t.nodes) {
            const Live::PeerCtl* rec =
                t.nodes[v].live->PeerRecord(t.nodes[v].priv, t.nodes[v].node->Peer(other));
            if (rec && rec->recvMask && (rec->relation & Live::kRelRecv))
                from.insert(rec->peer);
        }
        split += from.size() >= 2 ? 1 : 0;
    }
    EXPECT_GE(doubled, 1u);
    EXPECT_GE(split, 1u);
    printf("relays serving 2+ with PartNum 2+: %u, with parts from 2+ neighbours: %u\n", doubled,
           split);

    std::string relay;
    std::vector<std::string> children;
    for (const std::string& v : t.Viewers())
        if (t.Served(v).size() > children.size()) {
            relay = v;
            children = t.Served(v);
        }
    ASSERT_GE(children.size(), 2u);
    t.Remove(relay, false);
    t.Frames(10);
    const size_t before = t.bench.sent.size();
    t.PeerGone(relay);
    t.Pump();
    std::set<std::string> asked;
    for (const Sent& s : Only(Commands(t.bench.sent, before), Live::kCmdPartReq))
        asked.insert(s.from);
    for (const std::string& c : children)
        EXPECT_TRUE(asked.count(c)) << relay << " served " << c;
    t.Frames(25);
    for (const std::string& c : children)
        EXPECT_EQ(CQVLiveRelay::EmptyMask(&t.nodes[c].E()), 0u) << c;
    t.Frames(125);
    for (const std::string& c : children) {
        const auto [played, skipped] = t.Played(c);
        EXPECT_LT(skipped, 25u) << c;
        printf("%s (under %s): %u played, %u skipped\n", c.c_str(), relay.c_str(), played, skipped);
    }
}
} // namespace
