// Object sync between peers through the node on a fake socket layer:
// messages 1 and 2 byte for byte, which local objects sync, malformed and
// address-named reports, duplicate suppression while a report still waits
// in the send queue, the server's session value, and retries each second.
#include "QVPeerClient.h"

namespace {

using namespace qvpeer;

class PeerSync : public QVPeerClientTest {
protected:
    static constexpr uint32_t kBobSession = 0xB0B;

    // A static peer at 198.51.100.n:5000 (status 2 at once).
    uint32_t Static(const char* name, uint8_t n, uint32_t* entry)
    {
        uint32_t object = AddPeer(name, QV_PEERF_STATIC, entry);
        std::string text = "(Addr){198.51.100." + std::to_string(n) + ":5000}(Proxy){}";
        EXPECT_EQ(Request(object, QV_PREQ_ADDR, text.c_str()), QV_OK);
        Serve();
        return object;
    }
    int FromPeer(uint32_t entry, uint32_t method, const Bytes& bytes)
    {
        return Deliver(entry, method, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // The peer's node answers our report of its peer object: synced.
    void SyncPeer(uint32_t entry, const char* name, uint32_t remoteSelf)
    {
        FromPeer(entry, QV_PMSG_SYNCUPDATE,
                 SyncReport(remoteSelf, name, "", 1, kBobSession, proc()->GetTickTime()));
        EXPECT_EQ(peer.Entry(entry)->status, QV_PEER_SYNCED);
    }
    std::vector<QVFakeSocketLayer::Msg> Sent(uint32_t entry, uint32_t method)
    {
        return socket.SentOf(peer.Entry(entry)->sock, method);
    }
};

TEST_F(PeerSync, ReportAndAnswerLayouts)
{
    StartClient();
    const uint32_t tick = proc()->GetTickTime();
    uint32_t bobEntry = 0;
    uint32_t bob = Static("bob", 70, &bobEntry);
    const uint32_t local = peer.Entry(bobEntry)->sessLocal;
    EXPECT_NE(local, 0u);
    auto reports = Sent(bobEntry, QV_PMSG_SYNCREPORT);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].data, SyncReport(bob, "bob", "", tick, local, 0));
    EXPECT_EQ(reports[0].object, 0u);
    EXPECT_EQ(reports[0].prio, 0u);
    EXPECT_EQ(reports[0].flags, 0u);
    EXPECT_EQ(reports[0].param, 0u);

    // Bob's node answers with its self peer's handle, then reports its
    // peer object for us; our answer names our self peer.
    FromPeer(bobEntry, QV_PMSG_SYNCUPDATE, SyncReport(0x70001, "bob", "", tick, kBobSession, 5000));
    EXPECT_EQ(proc()->ObjSyncValue(bob, bob), 0x70001u);
    EXPECT_EQ(peer.Entry(bobEntry)->status, QV_PEER_SYNCED);
    EXPECT_EQ(peer.Entry(bobEntry)->sessRemote, kBobSession);
    Seconds(1);
    const uint32_t tick2 = proc()->GetTickTime();
    FromPeer(bobEntry, QV_PMSG_SYNCREPORT, SyncReport(0x70002, "me", "", 777, kBobSession));
    EXPECT_EQ(proc()->ObjSyncValue(self, bob), 0x70002u);
    auto answers = Sent(bobEntry, QV_PMSG_SYNCUPDATE);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].data, SyncReport(self, "me", "", 777, local, tick2));
    EXPECT_EQ(answers[0].object, 0u);
}

// Which local object takes a report: by the group the report names, and
// for a report without a group (the object belongs to a peer there) the
// object that belongs to the sender's peer object or to nothing.
TEST_F(PeerSync, LocalObjectSyncsOnlyInTheSameGroup)
{
    StartClient();
    uint32_t bobEntry = 0, carolEntry = 0;
    uint32_t bob = Static("bob", 71, &bobEntry);
    SyncPeer(bobEntry, "bob", 0x70001);
    uint32_t carol = Static("carol", 72, &carolEntry);
    uint32_t g1 = node->ObjectAdd("g1", QV_CLASS_Group, 0, 0);
    uint32_t g2 = node->ObjectAdd("g2", QV_CLASS_Group, 0, 0);
    ASSERT_TRUE(g1 && g2);
    const struct {
        const char* name;
        uint32_t assoc;
        const char* group; // in the report
        bool syncs;
    } cases[] = {
        {"chat", g2, "g1", false},   {"chat2", g2, "g2", true}, {"talk", bob, "", true},
        {"other", carol, "", false}, {"free", 0, "", true},     {"loose", 0, "g1", false},
    };
    uint32_t remote = 0x70100;
    for (const auto& c : cases) {
        uint32_t object = node->ObjectAdd(c.name, QV_CLASS_Data, c.assoc, 0);
        ASSERT_NE(object, 0u) << c.name;
        Serve();
        FromPeer(bobEntry, QV_PMSG_SYNCREPORT, SyncReport(++remote, c.name, c.group));
        auto answers = Sent(bobEntry, QV_PMSG_SYNCUPDATE);
        ASSERT_FALSE(answers.empty()) << c.name;
        EXPECT_EQ(GetU32(answers.back().data.data()), c.syncs ? object : 0u) << c.name;
        EXPECT_EQ(proc()->ObjSyncValue(object, bob), c.syncs ? remote : 0u) << c.name;
    }
}

TEST_F(PeerSync, MalformedAndAddressNamedReportsAreDropped)
{
    StartClient();
    uint32_t bobEntry = 0;
    Static("bob", 73, &bobEntry);
    auto answered = [&] { return Sent(bobEntry, QV_PMSG_SYNCUPDATE).size(); };
    const std::string n128(128, 'n'), n129(129, 'n');

    FromPeer(bobEntry, QV_PMSG_SYNCREPORT, SyncReport(0x70001, "_PEER_:0:0:0:c6336449:5000:0"));
    EXPECT_EQ(answered(), 0u);
    FromPeer(bobEntry, QV_PMSG_SYNCREPORT, SyncReport(0x70001, n129));
    EXPECT_EQ(answered(), 0u);
    Bytes cut = SyncReport(0x70001, "x");
    cut.resize(36);
    FromPeer(bobEntry, QV_PMSG_SYNCREPORT, cut);
    EXPECT_EQ(answered(), 0u);
    // 128 characters are taken in a report (nothing here has that name).
    FromPeer(bobEntry, QV_PMSG_SYNCREPORT, SyncReport(0x70001, n128));
    auto answers = Sent(bobEntry, QV_PMSG_SYNCUPDATE);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(GetU32(answers[0].data.data()), 0u);
    EXPECT_EQ(answers[0].data.size(), 32u + 4 + 132 + 8);
}

// A sync message from the server with a new session value means the server
// restarted: logged in is cleared. An answer with a 128-character name is
// dropped before that.
TEST_F(PeerSync, ServerSessionChangeClearsTheLogin)
{
    StartClient();
    const std::string n127(127, 'n'), n128(128, 'n');
    auto update = [&](const std::string& name, uint32_t session) {
        Deliver(svrEntry, QV_PMSG_SYNCUPDATE, SyncReport(0, name, "", 1, session, 1).data(),
                static_cast<uint32_t>(SyncReport(0, name, "", 1, session, 1).size()));
    };
    update(n128, 0x1111);
    EXPECT_EQ(peer.LoggedIn(), 1u);
    update(n127, 0x5E55); // the same session
    EXPECT_EQ(peer.LoggedIn(), 1u);
    update(n127, 0x1111);
    EXPECT_EQ(peer.LoggedIn(), 0u);
    peer.SetLoggedIn(1);
    Bytes report = SyncReport(0, "nothing", "", 1, 0x2222);
    Deliver(svrEntry, QV_PMSG_SYNCREPORT, report.data(), static_cast<uint32_t>(report.size()));
    EXPECT_EQ(peer.LoggedIn(), 0u);
}

// While a report still waits in the socket's send queue, the same report
// is not queued again and the waiting one keeps its older stamp.
TEST_F(PeerSync, ReportWaitingInTheQueueIsNotQueuedAgain)
{
    StartClient();
    socket.sentWaits = true;
    uint32_t bobEntry = 0;
    Static("bob", 74, &bobEntry);
    auto reports = Sent(bobEntry, QV_PMSG_SYNCREPORT);
    ASSERT_EQ(reports.size(), 1u);
    const uint32_t stamp = GetU32(reports[0].data.data() + 4);
    Seconds(1);
    peer.PeerDispatch(bobEntry);
    reports = Sent(bobEntry, QV_PMSG_SYNCREPORT);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(GetU32(reports[0].data.data() + 4), stamp);
    // Sent and gone: the next report goes out with a new stamp.
    socket.socks[peer.Entry(bobEntry)->sock].sent.clear();
    peer.PeerDispatch(bobEntry);
    reports = Sent(bobEntry, QV_PMSG_SYNCREPORT);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(GetU32(reports[0].data.data() + 4), stamp);
}

// A report that cannot be sent is marked and retried each second; when the
// path comes back the object syncs and, with flag 0x10000, the host hears
// event 0.
TEST_F(PeerSync, FailedReportIsRetriedAndSyncsWhenThePathReturns)
{
    StartClient();
    uint32_t bobEntry = 0;
    uint32_t bob = Static("bob", 75, &bobEntry);
    SyncPeer(bobEntry, "bob", 0x70001);
    socket.sendResult = 0; // the send queue takes nothing
    uint32_t chat = node->ObjectAdd("chat", QV_CLASS_Data, bob, 0x10000);
    ASSERT_NE(chat, 0u);
    Serve();
    const CQVClassPeer::PeerEntry* e = peer.Entry(bobEntry);
    EXPECT_EQ(e->pending & QV_PEERP_ADD, QV_PEERP_ADD);
    EXPECT_EQ(e->syncAdd, 1u);
    Seconds(1);
    EXPECT_EQ(e->syncAdd, 1u);
    EXPECT_TRUE(Sent(bobEntry, QV_PMSG_SYNCREPORT).size() == 1u); // only bob's own

    socket.sendResult = -1;
    Seconds(1);
    auto reports = Sent(bobEntry, QV_PMSG_SYNCREPORT);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(GetU32(reports[1].data.data()), chat);
    EXPECT_EQ(e->pending & QV_PEERP_ADD, 0u);
    EXPECT_EQ(e->syncAdd, 0u);
    EXPECT_EQ(e->syncTable, nullptr);

    FromPeer(bobEntry, QV_PMSG_SYNCUPDATE,
             SyncReport(0x70020, "chat", "", 1, kBobSession, proc()->GetTickTime()));
    EXPECT_EQ(proc()->ObjSyncValue(chat, bob), 0x70020u);
    std::vector<std::string> events;
    for (const auto& ev : host.events)
        if (ev.object == chat && ev.code == QV_PEV_SYNC && ev.peer == bob)
            events.push_back(ev.text);
    EXPECT_EQ(events, std::vector<std::string>{"(Action){1}"});
}

// An answer that cannot be sent waits in the update queue (one per name)
// and goes out the next second.
TEST_F(PeerSync, UnsentAnswerWaitsInTheUpdateQueue)
{
    StartClient();
    uint32_t bobEntry = 0;
    Static("bob", 76, &bobEntry);
    socket.sendResult = 0;
    FromPeer(bobEntry, QV_PMSG_SYNCREPORT, SyncReport(0x70002, "me", "", 5, kBobSession));
    FromPeer(bobEntry, QV_PMSG_SYNCREPORT, SyncReport(0x70002, "me", "", 6, kBobSession));
    const CQVClassPeer::PeerEntry* e = peer.Entry(bobEntry);
    EXPECT_EQ(e->pending & QV_PEERP_UPDATE, QV_PEERP_UPDATE);
    EXPECT_EQ(qvListCount(&e->syncQueue), 1u);
    socket.sendResult = -1;
    Seconds(1);
    auto answers = Sent(bobEntry, QV_PMSG_SYNCUPDATE);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(GetU32(answers[0].data.data()), self);
    EXPECT_EQ(GetU32(answers[0].data.data() + 4), 5u);
    EXPECT_EQ(e->pending & QV_PEERP_UPDATE, 0u);
    EXPECT_EQ(qvListCount(&e->syncQueue), 0u);
}

} // namespace

namespace {

using namespace qvpeer;
using PeerSyncClock = QVPeerClientTest;

// The answer to a report carries the peer's tick: half the round trip
// later than our echoed stamp, the peer's clock read tp.
TEST_F(PeerSyncClock, AnswerSetsTheClockOffset)
{
    StartClient();
    uint32_t bobEntry = 0;
    AddPeer("bob", QV_PEERF_STATIC, &bobEntry);
    ASSERT_EQ(node->ObjectRequest(node->ObjectGetHandle("bob"), QV_PREQ_ADDR,
                                  "(Addr){198.51.100.77:5000}(Proxy){}", 0, 1),
              QV_OK);
    Seconds(1); // the clock runs
    const uint32_t t0 = proc()->GetTickTime();
    socket.Tick(10); // 100 ms round trip
    auto answer = [&](uint32_t stamp, uint32_t tp) {
        Bytes b = SyncReport(0, "bob", "", stamp, 0xB0B, tp);
        Deliver(bobEntry, QV_PMSG_SYNCUPDATE, b.data(), static_cast<uint32_t>(b.size()));
    };
    answer(t0, 1000);
    EXPECT_EQ(peer.Entry(bobEntry)->timeOffset, t0 + 50 - 1000);
    answer(t0, 1000 - 100); // 100 ms off: halfway
    EXPECT_EQ(peer.Entry(bobEntry)->timeOffset, t0 + 50 - 1000 + 50);
    socket.Tick(50); // 600 ms round trip: ignored
    answer(t0, 0);
    EXPECT_EQ(peer.Entry(bobEntry)->timeOffset, t0 + 50 - 1000 + 50);
}

} // namespace

namespace {

// An object attached to a peer before the peer is synced cannot be
// reported yet (a report needs a synced peer); it is reported once the
// peer's own object syncs, and only then.
TEST_F(PeerSync, ObjectAttachedBeforeThePeerSyncsIsReportedWhenItDoes)
{
    StartClient();
    uint32_t bobEntry = 0;
    const uint32_t bob = Static("bob", 73, &bobEntry);
    const uint32_t room = node->ObjectAdd("room", QV_CLASS_Group, bob, 0);
    ASSERT_NE(room, 0u);
    Serve();
    auto reportsOf = [&](const char* name) {
        size_t n = 0;
        for (const auto& m : Sent(bobEntry, QV_PMSG_SYNCREPORT))
            n +=
                m.data.size() > 36 && strcmp(reinterpret_cast<const char*>(&m.data[36]), name) == 0;
        return n;
    };
    EXPECT_EQ(reportsOf("room"), 0u);
    SyncPeer(bobEntry, "bob", 0x70001);
    EXPECT_EQ(reportsOf("room"), 1u);
    // A second answer for the synced peer reports nothing again.
    SyncPeer(bobEntry, "bob", 0x70001);
    EXPECT_EQ(reportsOf("room"), 1u);
}

} // namespace
