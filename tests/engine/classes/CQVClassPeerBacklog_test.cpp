// The early message backlogs through the node on a fake socket layer:
// messages from a peer the server has not confirmed wait (up to 1024 bytes,
// 32 records, 3 s) and are handed back after the status reply, ahead of
// the peer's later messages, which wait on their socket meanwhile; messages
// for an object whose id on the peer is unknown wait (reliable priority 0
// only, no duplicates) and leave when the peer names the object, ahead of
// any sent after. Messages to the other classes wait on their socket until
// the peer is confirmed; a peer whose link came up while the server still
// said offline is asked about again, so that they do not wait for good.
#include "CQVClassData.h"
#include "QVPeerStatic.h"

namespace {

using namespace qvpeer;

class PeerBacklog : public QVPeerStaticTest {
protected:
    uint32_t bob = 0, bobEntry = 0;
    const QVNetAddr bobAt = qvTestAddr4(198, 51, 100, 70, 4000);
    CQVClassData dataCls; // the real Data class, for the case that needs it

    // Bob confirmed by the server (he has a socket), then back below
    // status 2 as a peer whose confirmation is asked again.
    void StartWithCreatedBob()
    {
        StartClient();
        bob = AddPeer("bob", 0, &bobEntry);
        FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, bobAt, ""), LastStatusParam());
        ASSERT_EQ(peer.Entry(bobEntry)->status, QV_PEER_AUTH);
        peer.ForceStatus(bobEntry, QV_PEER_CREATED);
    }
    // A Peer-class message from bob addressed to our self peer object.
    int Early(uint32_t size)
    {
        return FromPeerTo(bobEntry, self, QV_PMSG_MESSAGE, Bytes(size, 'a'));
    }
    void ConfirmBob()
    {
        ASSERT_EQ(Request(bob, QV_PREQ_STATUS, ""), QV_OK);
        FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, bobAt, ""), LastStatusParam());
        ASSERT_EQ(peer.Entry(bobEntry)->status, QV_PEER_AUTH);
    }
    // Once bob is confirmed the socket layer offers the message held on
    // his socket again: it reaches chat as "hi" from bob.
    void HeldMessageReachesChat(uint32_t chat, uint32_t sock)
    {
        ASSERT_EQ(socket.reoffers, std::vector<uint32_t>{sock});
        EXPECT_EQ(socket.Event(QV_SOCKEV_RECEIVED, 0, 0, chat, 0, bobEntry << 16), 1);
        Serve();
        auto ev = Events(chat, QV_DEV_MESSAGE);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].text, "hi");
        EXPECT_EQ(ev[0].peer, bob);
    }
    // The node hands a posted backlog event back as the socket layer does.
    void Redeliver(const QVFakeSocketLayer::Post& p)
    {
        socket.Event(QV_SOCKEV_BACKLOG, p.prio, p.method, p.object, p.param, bobEntry << 16,
                     p.unreliable);
        Serve();
    }
    // The socket layer offers bob's socket's held messages again: one event
    // for its head message after the other, as long as each is read.
    void OfferHeld()
    {
        auto& q = socket.socks[Sock(bobEntry)].recv;
        for (size_t left = q.size(); left > 0 && !q.empty(); left--) {
            const QVFakeSocketLayer::Msg head = q.front();
            socket.Event(QV_SOCKEV_RECEIVED, head.prio, head.method, head.object, head.param,
                         bobEntry << 16);
            Serve();
        }
    }
    // What bob's messages said at the pages' objects, in the order they came.
    std::vector<std::string> Heard(uint32_t code)
    {
        std::vector<std::string> out;
        for (const auto& e : host.events)
            if (e.code == code)
                out.push_back(e.text.substr(0, 2));
        return out;
    }
};

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

TEST_F(PeerBacklog, EarlyMessageIsDeliveredAfterTheStatusReply)
{
    StartWithCreatedBob();
    EXPECT_EQ(Early(1025), 1); // read and lost
    EXPECT_EQ(peer.RecvBacklogCount(), 0u);
    EXPECT_EQ(Early(1024), 1);
    EXPECT_EQ(peer.RecvBacklogCount(), 1u);
    EXPECT_TRUE(socket.socks[Sock(bobEntry)].recv.empty());
    EXPECT_TRUE(EventsOn(self, QV_PEV_MESSAGE).empty());

    ConfirmBob();
    ASSERT_EQ(socket.posts.size(), 1u);
    EXPECT_EQ(socket.posts[0].object, self);
    EXPECT_EQ(socket.posts[0].method, QV_PMSG_MESSAGE);
    Redeliver(socket.posts[0]);
    auto ev = EventsOn(self, QV_PEV_MESSAGE);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], std::string(1024, 'a'));
    EXPECT_EQ(peer.RecvBacklogCount(), 0u);
    EXPECT_EQ(socket.posts.size(), 1u);
}

TEST_F(PeerBacklog, LimitDropsTheOldestAndOldRecordsExpire)
{
    StartWithCreatedBob();
    for (uint32_t i = 0; i < 33; i++)
        Early(10 + i);
    EXPECT_EQ(peer.RecvBacklogCount(), 32u);
    // The oldest (10 bytes) went: the first one handed back has 11.
    ConfirmBob();
    ASSERT_EQ(socket.posts.size(), 1u);
    Redeliver(socket.posts[0]);
    ASSERT_EQ(EventsOn(self, QV_PEV_MESSAGE).size(), 1u);
    EXPECT_EQ(EventsOn(self, QV_PEV_MESSAGE)[0].size(), 11u);
    // Each pop offers the next one.
    EXPECT_EQ(socket.posts.size(), 2u);

    // Older than 3 s: dropped at the next walk, nothing offered.
    peer.ForceStatus(bobEntry, QV_PEER_CREATED);
    UntilNow(peer.Now() + 4);
    const size_t posted = socket.posts.size();
    ConfirmBob();
    EXPECT_EQ(socket.posts.size(), posted);
    EXPECT_EQ(peer.RecvBacklogCount(), 0u);
}

// p1 waits in the backlog for bob's confirmation, whose status reply posts
// its event; p2 and p3 come before that event is handed back. They wait on
// the socket until the backlog has handed p1 over and are read then: the
// page hears p1, p2, p3 (before, p2 and p3 came first). p2 is larger than
// the backlog keeps: waiting on the socket, it is not lost.
TEST_F(PeerBacklog, LaterMessagesWaitBehindTheBacklogOnTheirSocket)
{
    StartWithCreatedBob();
    const uint32_t sock = Sock(bobEntry);
    EXPECT_EQ(FromPeerTo(bobEntry, self, QV_PMSG_MESSAGE, Text("p1")), 1);
    ConfirmBob();
    ASSERT_EQ(socket.posts.size(), 1u);
    EXPECT_EQ(FromPeerTo(bobEntry, self, QV_PMSG_MESSAGE, Text("p2" + std::string(2000, '.'))), 1);
    EXPECT_EQ(FromPeerTo(bobEntry, self, QV_PMSG_MESSAGE, Text("p3")), 1);
    EXPECT_EQ(socket.socks[sock].recv.size(), 2u);
    EXPECT_TRUE(EventsOn(self, QV_PEV_MESSAGE).empty());
    EXPECT_TRUE(socket.reoffers.empty());

    Redeliver(socket.posts[0]);
    ASSERT_EQ(socket.reoffers, std::vector<uint32_t>{sock});
    OfferHeld();
    EXPECT_EQ(Heard(QV_PEV_MESSAGE), (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_EQ(EventsOn(self, QV_PEV_MESSAGE)[1].size(), 2002u);
    EXPECT_TRUE(socket.socks[sock].recv.empty());
    // With the backlog empty, a message is read at once.
    EXPECT_EQ(FromPeerTo(bobEntry, self, QV_PMSG_MESSAGE, Text("p4")), 1);
    EXPECT_EQ(Heard(QV_PEV_MESSAGE).back(), "p4");
    EXPECT_EQ(socket.reoffers.size(), 1u);
}

// A message for another class waits behind the backlog too; and when the
// backlog's record is never handed back (its event lost), the held messages
// are offered again once the record has run out of its 3 s.
TEST_F(PeerBacklog, HeldMessagesOfEveryClassGoOnWhenTheRecordRunsOut)
{
    dataClass = &dataCls;
    StartWithCreatedBob();
    const uint32_t chat = node->ObjectAdd("chat", QV_CLASS_Data, bob, 0);
    ASSERT_NE(chat, 0u);
    const uint32_t sock = Sock(bobEntry);
    EXPECT_EQ(FromPeerTo(bobEntry, self, QV_PMSG_MESSAGE, Text("p1")), 1);
    ConfirmBob();
    ASSERT_EQ(socket.posts.size(), 1u);
    EXPECT_EQ(FromPeerTo(bobEntry, chat, 0, Text("d1"), 0, 0), 1);
    EXPECT_EQ(socket.socks[sock].recv.size(), 1u);
    EXPECT_TRUE(socket.reoffers.empty());

    Seconds(2);
    EXPECT_TRUE(socket.reoffers.empty());
    Seconds(4);
    ASSERT_EQ(socket.reoffers, std::vector<uint32_t>{sock});
    EXPECT_EQ(peer.RecvBacklogCount(), 0u);
    OfferHeld();
    EXPECT_EQ(Heard(QV_DEV_MESSAGE), std::vector<std::string>{"d1"});
}

// A Data message that arrives before the server confirmed its sender is
// neither read nor dropped: it waits on the socket (in order with what
// follows) and is offered again once the peer is confirmed.
TEST_F(PeerBacklog, DataMessageFromAnUnconfirmedPeerWaitsOnItsSocket)
{
    dataClass = &dataCls;
    option.paramMode = 1; // text mode
    StartWithCreatedBob();
    const uint32_t chat = node->ObjectAdd("chat", QV_CLASS_Data, bob, 0);
    ASSERT_NE(chat, 0u);
    const uint32_t sock = Sock(bobEntry);
    EXPECT_EQ(FromPeerTo(bobEntry, chat, 0, Bytes{'h', 'i', 0}, 0, 2), 1);
    EXPECT_EQ(socket.socks[sock].recv.size(), 1u);
    EXPECT_TRUE(Events(chat, QV_DEV_MESSAGE).empty());
    EXPECT_TRUE(socket.reoffers.empty());
    // An unreliable one is not held (it may be lost anyway).
    socket.Inject(sock, 0, "u", 1, chat, 0, 0, 0);
    EXPECT_EQ(socket.Event(QV_SOCKEV_RECEIVED, 0, 0, chat, 0, bobEntry << 16, 1), 0);
    socket.socks[sock].recv.pop_back();

    ConfirmBob();
    ASSERT_NO_FATAL_FAILURE(HeldMessageReachesChat(chat, sock));
    EXPECT_TRUE(socket.socks[sock].recv.empty());
    // Confirmed again later: nothing was held, nothing is offered.
    peer.ForceStatus(bobEntry, QV_PEER_CREATED);
    ConfirmBob();
    EXPECT_EQ(socket.reoffers.size(), 1u);
}

// bob's engine is killed and started again at the same address: his link
// comes up under his name while the server still checks his new login, so
// the status asked for it says offline (18), after his node's sync made him
// synced. The link stays up and nothing asked again: his Data message
// waited on the socket for good. While the link that came up is alive the
// client asks again (1, 2, 4, 8 and 16 s after each offline answer), and
// once the server confirms him the message reaches its object. A link that
// gave up is not asked about again.
TEST_F(PeerBacklog, PeerWhoseLinkCameUpBeforeItsLoginIsAskedAgain)
{
    dataClass = &dataCls;
    option.paramMode = 1; // text mode
    StartClient();
    bob = AddPeer("bob", 0, &bobEntry);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, bobAt, ""), LastStatusParam());
    const uint32_t sock = Sock(bobEntry);
    socket.socks[sock].name = "bob";
    socket.socks[sock].hasName = true;
    ASSERT_EQ(Connect(bobAt), 1);
    const uint32_t chat = node->ObjectAdd("chat", QV_CLASS_Data, bob, 0);
    ASSERT_NE(chat, 0u);
    Bytes offline(4);
    PutU32(offline.data(), 18);
    auto asked = [&] { return SvrSent(QV_PMSG_STATUS).size(); };

    // Killed: the link gives up, the server no longer knows him.
    socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 1, bobEntry << 16);
    Serve();
    FromServer(QV_PMSG_STATUSREPLY, offline, LastStatusParam(), 1);
    ASSERT_EQ(peer.Entry(bobEntry)->status, QV_PEER_CREATED);
    const size_t afterDrop = asked();
    Seconds(5);
    EXPECT_EQ(asked(), afterDrop);

    // Back: the link's handshake completes before his login is done.
    ASSERT_EQ(Connect(bobAt), 1);
    ASSERT_EQ(asked(), afterDrop + 1);
    SyncObject(bobEntry, "bob", 0x7F0001);
    ASSERT_EQ(peer.Entry(bobEntry)->status, QV_PEER_SYNCED);
    FromServer(QV_PMSG_STATUSREPLY, offline, LastStatusParam(), 1);
    ASSERT_EQ(peer.Entry(bobEntry)->status, QV_PEER_CREATED);
    EXPECT_EQ(FromPeerTo(bobEntry, chat, 0, Bytes{'h', 'i', 0}, 0, 2), 1);
    EXPECT_EQ(socket.socks[sock].recv.size(), 1u);

    // Asked again after 1 s, then 2 s after the next offline answer.
    Seconds(2);
    ASSERT_EQ(asked(), afterDrop + 2);
    FromServer(QV_PMSG_STATUSREPLY, offline, LastStatusParam(), 1);
    Seconds(1);
    EXPECT_EQ(asked(), afterDrop + 2);
    Seconds(2);
    ASSERT_EQ(asked(), afterDrop + 3);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, bobAt, ""), LastStatusParam());
    ASSERT_EQ(peer.Entry(bobEntry)->status, QV_PEER_AUTH);
    ASSERT_NO_FATAL_FAILURE(HeldMessageReachesChat(chat, sock));
    EXPECT_EQ(Sock(bobEntry), sock);

    // Five asks at most for one link that came up: a server that keeps
    // saying offline is asked 1 + 5 times, then no more.
    socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 1, bobEntry << 16);
    Serve();
    FromServer(QV_PMSG_STATUSREPLY, offline, LastStatusParam(), 1);
    const size_t before = asked();
    ASSERT_EQ(Connect(bobAt), 1);
    for (int i = 0; i < 8; i++) {
        const size_t n = asked();
        FromServer(QV_PMSG_STATUSREPLY, offline, LastStatusParam(), 1);
        for (int s = 0; s < 17 && asked() == n; s++)
            Seconds(1);
    }
    EXPECT_EQ(asked(), before + 6);
}

// Three messages wait for bob's id of chat; his answer names it, and the
// page sends two more before the node serves the answer's notice. The
// waiting ones leave with the answer, so bob gets 1 to 5 in order (before,
// the notice sent them after 4 and 5).
TEST_F(PeerBacklog, WaitingMessagesLeaveBeforeThoseSentAfterTheSync)
{
    StartClient();
    bob = Static("bob", 80, &bobEntry);
    const uint32_t chat = node->ObjectAdd("chat", QV_CLASS_Data, bob, 0);
    auto send = [&](const char* text) {
        uint32_t prio = 0, count = 0;
        return proc()->PeerSend(bob, &prio, chat, 5, 0, 0, &count, text, 3, 0);
    };
    for (const char* m : {"m1", "m2", "m3"})
        EXPECT_EQ(send(m), 3);
    EXPECT_EQ(peer.SendBacklogCount(), 3u);
    const Bytes answer = SyncReport(0x440001, "chat", "", 1, 0xB0B, proc()->GetTickTime());
    socket.Inject(Sock(bobEntry), QV_PMSG_SYNCUPDATE, answer.data(),
                  static_cast<uint32_t>(answer.size()));
    socket.Event(QV_SOCKEV_RECEIVED, 0, QV_PMSG_SYNCUPDATE, 0, 0, bobEntry << 16);
    for (const char* m : {"m4", "m5"})
        EXPECT_EQ(send(m), 3);
    Serve();
    std::vector<std::string> got;
    for (const auto& m : Sent(bobEntry, 5)) {
        EXPECT_EQ(m.object, 0x440001u);
        got.emplace_back(m.data.begin(), m.data.begin() + 2);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
    EXPECT_EQ(peer.SendBacklogCount(), 0u);
}

TEST_F(PeerBacklog, SendBacklogWaitsForTheObjectId)
{
    StartClient();
    bob = Static("bob", 80, &bobEntry);
    uint32_t chat = node->ObjectAdd("chat", QV_CLASS_Data, bob, 0);
    auto send = [&](uint32_t prio, uint32_t mode, const char* text) {
        uint32_t count = 0;
        return proc()->PeerSend(bob, &prio, chat, 5, 2, 0x10, &count, text,
                                static_cast<uint32_t>(strlen(text) + 1), mode);
    };
    EXPECT_EQ(send(0, 0, "abc"), 4);
    EXPECT_EQ(send(0, 0, "abc"), -5); // the same message again
    EXPECT_EQ(send(2, 0, "abc"), -5); // not priority 0
    EXPECT_EQ(send(0, 1, "xyz"), 4);  // unreliable: "sent", not kept
    EXPECT_EQ(send(0, 0, "def"), 4);
    EXPECT_EQ(peer.SendBacklogCount(), 2u);
    EXPECT_TRUE(Sent(bobEntry, 5).empty());

    SyncObject(bobEntry, "chat", 0x440001);
    auto sent = Sent(bobEntry, 5);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].object, 0x440001u);
    EXPECT_EQ(sent[0].secondId, 2u);
    EXPECT_EQ(sent[0].param, 0x10u);
    EXPECT_EQ(sent[0].data, (Bytes{'a', 'b', 'c', 0}));
    EXPECT_EQ(sent[1].data, (Bytes{'d', 'e', 'f', 0}));
    EXPECT_EQ(peer.SendBacklogCount(), 0u);

    // Records live 29 s.
    uint32_t other = node->ObjectAdd("other", QV_CLASS_Data, bob, 0);
    uint32_t prio = 0, count = 0;
    EXPECT_EQ(proc()->PeerSend(bob, &prio, other, 5, 0, 0, &count, "o", 1, 0), 1);
    Seconds(30);
    EXPECT_EQ(send(0, 0, "later"), 6);
    EXPECT_EQ(peer.SendBacklogCount(), 1u);
}

} // namespace
