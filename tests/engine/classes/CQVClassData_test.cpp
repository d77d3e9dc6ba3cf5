// The Data class through the node with the real Peer class on a fake
// socket layer: ordinary messages on the wire and as event 32, the size
// limit, the kept copy of a partly failed send and its resend on the class
// timer, stream mode's channels, records, result mapping and events, and
// event 33 for every message told sent that is dropped before delivery.
#include "CQVClassData.h"

#include "QVPeerStatic.h"

namespace {

using namespace qvpeer;

class DataTest : public QVPeerStaticTest {
protected:
    CQVClassData dataCls;

    void StartData(uint32_t textMode = 1)
    {
        dataClass = &dataCls;
        option.paramMode = textMode;
        StartClient();
    }
};

TEST_F(DataTest, TextMessageGoesOutWithItsTerminatorAndArrivesAsEvent32)
{
    StartData();
    uint32_t bobEntry = 0;
    uint32_t bob = Static("bob", 10, &bobEntry);
    uint32_t chat = node->ObjectAdd("chat", QV_CLASS_Data, bob, 0);
    ASSERT_NE(chat, 0u);
    SyncObject(bobEntry, "chat", 0x440001);

    EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, "hi", 0), QV_OK);
    auto sent = Sent(bobEntry, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].object, 0x440001u);
    EXPECT_EQ(sent[0].secondId, 2u);
    EXPECT_EQ(sent[0].prio, 0u);
    EXPECT_EQ(sent[0].data, (Bytes{'h', 'i', 0}));

    // Received: a text-mode host gets the text; a method-1 message in
    // ordinary mode is read and dropped.
    FromPeerTo(bobEntry, chat, 0, Bytes{'h', 'i', 0}, 0, 2);
    auto ev = Events(chat, QV_DEV_MESSAGE);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "hi");
    EXPECT_EQ(ev[0].peer, bob);
    EXPECT_EQ(FromPeerTo(bobEntry, chat, 1, Bytes{'x'}), 1);
    EXPECT_EQ(Events(chat, QV_DEV_MESSAGE).size(), 1u);
    EXPECT_TRUE(socket.socks[Sock(bobEntry)].recv.empty());
}

TEST_F(DataTest, BinaryHostGetsTheBytesAsSentAndOversizeMessagesAreRefused)
{
    StartData(0);
    uint32_t bobEntry = 0;
    uint32_t bob = Static("bob", 11, &bobEntry);
    uint32_t chat = node->ObjectAdd("chat", QV_CLASS_Data, bob, 0);
    SyncObject(bobEntry, "chat", 0x440001);
    FromPeerTo(bobEntry, chat, 0, Bytes{'h', 'i', 0}, 0, 2);
    auto ev = Events(chat, QV_DEV_MESSAGE);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].size, 3u);

    // 16,383 bytes on the wire is the largest message a peer can read.
    std::vector<uint8_t> big(CQVClassData::kMsgMax + 1, 'a');
    EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, big.data(), CQVClassData::kMsgMax + 1), QV_ERR_PARAM);
    EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, big.data(), CQVClassData::kMsgMax), QV_OK);
    big.back() = 0; // a text of 16,383 characters needs 16,384 bytes
    EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, big.data(), 0), QV_ERR_PARAM);
    EXPECT_EQ(Req(chat, 99, "x", 1), QV_ERR_METHOD);
    EXPECT_EQ(Sent(bobEntry, 0).size(), 1u);
}

// Two peers in the object's group, one with a full send queue.
class DataKeep : public DataTest {
protected:
    uint32_t bob = 0, carol = 0, bobEntry = 0, carolEntry = 0, room = 0;

    uint32_t StartKeep(uint32_t flag)
    {
        StartData();
        bob = Static("bob", 20, &bobEntry);
        carol = Static("carol", 21, &carolEntry);
        room = node->ObjectAdd("room", QV_CLASS_Group, 0, 0);
        group.members[EntryOf(room)] = {bob, carol};
        uint32_t chat = node->ObjectAdd("chat", QV_CLASS_Data, room, flag);
        SyncObject(bobEntry, "chat", 0x440001);
        SyncObject(carolEntry, "chat", 0x450001);
        socket.sockSendResult[Sock(carolEntry)] = 0; // queue full
        return chat;
    }
};

TEST_F(DataKeep, PartlyFailedSendIsResentToTheFailedPeerAloneAfterThreePeriods)
{
    uint32_t chat = StartKeep(QV_DATAF_KEEP);
    EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, "hello", 0), QV_OK);
    EXPECT_EQ(SentTo(bobEntry, 0, 0x440001).size(), 1u);
    EXPECT_EQ(dataCls.ResendCount(), 1u);
    // One message is kept at a time: the next one reached bob, but not
    // carol, and is not kept.
    EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, "again", 0), QV_ERR_REFUSED);
    EXPECT_EQ(SentTo(bobEntry, 0, 0x440001).size(), 2u);

    socket.sockSendResult.clear();
    Seconds(5); // at most two class timer periods
    EXPECT_TRUE(Sent(carolEntry, 0).empty());
    Seconds(5);
    auto resent = Sent(carolEntry, 0);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].secondId, 0u);
    EXPECT_EQ(resent[0].object, 0x450001u);
    EXPECT_EQ(resent[0].data, (Bytes{'h', 'e', 'l', 'l', 'o', 0}));
    EXPECT_EQ(SentTo(bobEntry, 0, 0x440001).size(), 2u);
    EXPECT_EQ(dataCls.ResendCount(), 0u);
    // The kept state is free again.
    EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, "next", 0), QV_OK);
}

TEST_F(DataKeep, ResendThatFailsAgainIsReported)
{
    uint32_t chat = StartKeep(QV_DATAF_KEEP);
    EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, "hello", 0), QV_OK);
    Seconds(10); // carol's queue is still full at the resend
    EXPECT_TRUE(Sent(carolEntry, 0).empty());
    auto lost = Events(chat, QV_DEV_UNDELIVERED);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].peer, carol);
    EXPECT_EQ(lost[0].text, "hello");
}

TEST_F(DataKeep, WithoutTheKeepFlagAPartlyFailedSendIsRefused)
{
    uint32_t chat = StartKeep(0);
    EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, "hello", 0), QV_ERR_REFUSED);
    EXPECT_EQ(dataCls.ResendCount(), 0u);
    socket.sockSendResult.clear();
    Seconds(10);
    EXPECT_TRUE(Sent(carolEntry, 0).empty());
}

// Messages told sent (answer 0) and then dropped before delivery come back
// as event 33, one per message and peer; delivered ones never do.
class DataDrops : public DataTest {
protected:
    uint32_t bob = 0, carol = 0, bobEntry = 0, carolEntry = 0, chat = 0;

    void StartRoom()
    {
        StartData();
        bob = Static("bob", 50, &bobEntry);
        carol = Static("carol", 51, &carolEntry);
        uint32_t room = node->ObjectAdd("room", QV_CLASS_Group, 0, 0);
        group.members[EntryOf(room)] = {bob, carol};
        chat = node->ObjectAdd("chat", QV_CLASS_Data, room, 0);
        SyncObject(bobEntry, "chat", 0x440001);
        SyncObject(carolEntry, "chat", 0x450001);
    }
    // Sends a text; its multicast handle.
    uint32_t Send(const char* text, uint32_t entry)
    {
        EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, text, 0), QV_OK);
        auto sent = Sent(entry, 0);
        return sent.empty() ? 0 : sent.back().handle;
    }
    // The transport reports the message of `mcast` delivered at the peer.
    void Delivered(uint32_t entry, uint32_t mcast)
    {
        socket.settled.insert({Sock(entry), mcast});
        socket.Event(QV_SOCKEV_DELIVERED, 0, 0, 3, mcast, entry << 16);
        Serve();
    }
    // Event 33 texts, per peer.
    std::vector<std::string> Undelivered(uint32_t peerObject)
    {
        std::vector<std::string> out;
        for (const auto& e : Events(chat, QV_DEV_UNDELIVERED))
            if (e.peer == peerObject)
                out.push_back(e.text);
        return out;
    }
    using Texts = std::vector<std::string>;
};

TEST_F(DataDrops, SocketDeletedWithMessagesQueuedReportsEachUndeliveredOne)
{
    StartRoom();
    uint32_t m1 = Send("m1", bobEntry);
    Delivered(bobEntry, m1);
    uint32_t m2 = Send("m2", bobEntry);
    Send("m3", bobEntry);
    // Past the multicast's own time-out: a delivery that comes late is
    // still matched (a stopped peer acknowledges after it continues).
    Seconds(12);
    Delivered(bobEntry, m2);
    EXPECT_TRUE(Events(chat, QV_DEV_UNDELIVERED).empty());

    // carol goes with all three waiting on her socket.
    node->ObjectDelete(carol);
    Serve();
    EXPECT_EQ(Undelivered(carol), (Texts{"m1", "m2", "m3"}));

    // bob's socket is replaced for a new address: m3 alone was not
    // delivered there.
    ASSERT_EQ(Request(bob, QV_PREQ_ADDR, "(Addr){198.51.100.99:5000}(Proxy){}"), QV_OK);
    Serve();
    EXPECT_EQ(Undelivered(bob), (Texts{"m3"}));
    EXPECT_EQ(Events(chat, QV_DEV_UNDELIVERED).size(), 4u);
    // Every message is settled: nothing is followed any more.
    EXPECT_EQ(dataCls.FollowedCount(), 0u);
}

TEST_F(DataDrops, DeliveredMessagesAreNeverReported)
{
    StartRoom();
    uint32_t m = Send("m", bobEntry);
    EXPECT_EQ(dataCls.FollowedCount(), 1u);
    Delivered(bobEntry, m);
    EXPECT_EQ(dataCls.FollowedCount(), 1u); // carol still waits
    Delivered(carolEntry, m);
    EXPECT_EQ(dataCls.FollowedCount(), 0u);
    node->ObjectDelete(bob);
    node->ObjectDelete(carol);
    Serve();
    EXPECT_TRUE(Events(chat, QV_DEV_UNDELIVERED).empty());
}

// The send backlog keeps messages for a peer whose object id is not known
// yet; the records it lets go are reported, those it sends are followed.
TEST_F(DataDrops, BacklogRecordsLetGoAreReported)
{
    StartData();
    bob = Static("bob", 52, &bobEntry);
    chat = node->ObjectAdd("chat", QV_CLASS_Data, bob, 0);
    ASSERT_EQ(Request(bob, QV_PREQ_PARAM, "(Item){6}(Value){2}"), QV_OK);
    for (const char* m : {"m1", "m2", "m3"})
        EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, m, 0), QV_OK);
    Serve();
    EXPECT_EQ(Undelivered(bob), (Texts{"m1"})); // the full list let the oldest go

    // 30 s on (the class's own clock): the next push lets both go.
    ASSERT_EQ(peer.Now(), 0u);
    UntilNow(30);
    EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, "m4", 0), QV_OK);
    EXPECT_EQ(peer.SendBacklogCount(), 1u);
    Serve();
    EXPECT_EQ(Undelivered(bob), (Texts{"m1", "m2", "m3"}));

    // m4 leaves when bob reports the object, with its handle: its delivery
    // ends the following and nothing more is reported.
    SyncObject(bobEntry, "chat", 0x440001);
    auto sent = SentTo(bobEntry, 0, 0x440001);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, (Bytes{'m', '4', 0}));
    Delivered(bobEntry, sent[0].handle);
    EXPECT_EQ(dataCls.FollowedCount(), 0u);

    // A record dropped with its peer is reported too.
    EXPECT_EQ(Req(chat, QV_DREQ_MESSAGE, "m5", 0), QV_OK); // object id known: sent
    uint32_t other = node->ObjectAdd("other", QV_CLASS_Data, bob, 0);
    EXPECT_EQ(Req(other, QV_DREQ_MESSAGE, "o1", 0), QV_OK); // kept in the backlog
    node->ObjectDelete(bob);
    Serve();
    EXPECT_EQ(Undelivered(bob), (Texts{"m1", "m2", "m3", "m5"}));
    auto lost = Events(other, QV_DEV_UNDELIVERED);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].text, "o1");
    EXPECT_EQ(dataCls.FollowedCount(), 0u);
}

TEST_F(DataTest, StreamChannelsRecordsAndEvents)
{
    StartData(0);
    uint32_t bobEntry = 0;
    uint32_t bob = Static("bob", 30, &bobEntry);
    uint32_t pipe = node->ObjectAdd("pipe", QV_CLASS_Data, bob, QV_DATAF_STREAM);
    SyncObject(bobEntry, "pipe", 0x460001);

    const char bytes[] = "stream bytes";
    QVDataBufWrite w{};
    w.data = reinterpret_cast<uintptr_t>(bytes);
    w.size = sizeof(bytes);
    w.channel = 4;
    EXPECT_EQ(Req(pipe, QV_DREQ_BUFWRITE, &w, sizeof(w)), QV_ERR_PARAM);
    w.channel = 2;
    EXPECT_EQ(Req(pipe, QV_DREQ_BUFWRITE, &w, 15), QV_ERR_PARAM);
    EXPECT_EQ(Req(pipe, QV_DREQ_BUFWRITE, &w, sizeof(w)), QV_OK);
    EXPECT_EQ(w.count, 8u); // the fake's queue count
    auto sent = SentTo(bobEntry, 1, 0x460001);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].prio, 2u);
    EXPECT_EQ(sent[0].object, 0x460001u);
    EXPECT_EQ(sent[0].data.size(), sizeof(bytes));

    // The peer acknowledges it: event 40 with the channel.
    socket.Event(QV_SOCKEV_DELIVERED, 2, 1, sizeof(bytes), sent[0].handle, bobEntry << 16);
    Serve();
    auto acked = Events(pipe, QV_DEV_ACKED);
    ASSERT_EQ(acked.size(), 1u);
    EXPECT_EQ(acked[0].text, std::string("\0\0\0\0\2\0\0\0", 8));
    EXPECT_EQ(acked[0].peer, bob);

    // Send results as request results.
    const struct {
        int send, result;
    } cases[] = {{0, QV_ERR_QUEUE},  {-1, QV_ERR_SYSTEM}, {-2, QV_ERR_REFUSED},
                 {-4, QV_ERR_PARAM}, {-5, QV_ERR_STATE},  {-9, QV_ERR_REFUSED}};
    for (const auto& c : cases) {
        socket.sockSendResult[Sock(bobEntry)] = c.send;
        w.size = sizeof(bytes);
        w.count = 77;
        EXPECT_EQ(Req(pipe, QV_DREQ_BUFWRITE, &w, sizeof(w)), c.result) << c.send;
        EXPECT_EQ(w.size, 0u);
        EXPECT_EQ(w.count, 0u);
    }
    socket.sockSendResult.clear();

    // Data at priority 2: event 41, and the bytes wait for ReqBufRead.
    const Bytes in{'a', 'b', 'c', 'd'};
    EXPECT_EQ(FromPeerTo(bobEntry, pipe, 1, in, 2), 1);
    auto waiting = Events(pipe, QV_DEV_WAITING);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].text, std::string("\0\0\0\0\2\0\0\0", 8));
    char buf[16] = {};
    QVDataBufRead r{};
    r.buffer = reinterpret_cast<uintptr_t>(buf);
    r.size = 3;
    EXPECT_EQ(Req(pipe, QV_DREQ_BUFREAD, &r, sizeof(r)), QV_ERR_QUEUE); // too small, stays
    r.size = sizeof(buf);
    EXPECT_EQ(Req(pipe, QV_DREQ_BUFREAD, &r, sizeof(r)), QV_OK);
    EXPECT_EQ(r.size, 4u);
    EXPECT_EQ(r.prio, 2u);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    r.size = sizeof(buf);
    EXPECT_EQ(Req(pipe, QV_DREQ_BUFREAD, &r, sizeof(r)), QV_ERR_NODATA);
    EXPECT_EQ(Req(pipe, QV_DREQ_BUFREAD, &r, 16), QV_ERR_PARAM);

    // Free send slots of the peer's socket (the fake: 100 + sock * 10 + prio).
    QVDataBufRemain rm{1, 3, 0};
    EXPECT_EQ(Req(pipe, QV_DREQ_BUFREMAIN, &rm, sizeof(rm)), QV_OK);
    EXPECT_EQ(rm.result, 100 + Sock(bobEntry) * 10 + 3);
    EXPECT_EQ(Req(pipe, QV_DREQ_BUFREMAIN, &rm, 8), QV_ERR_PARAM);

    // Reads from a peer that does not pass the gate: -5, as 6.
    FromPeerTo(bobEntry, pipe, 1, in, 1);
    peer.ForceStatus(bobEntry, QV_PEER_CREATED);
    r.size = sizeof(buf);
    EXPECT_EQ(Req(pipe, QV_DREQ_BUFREAD, &r, sizeof(r)), QV_ERR_STATE);
}

TEST_F(DataTest, StreamPeerIsTheFirstOtherGroupMember)
{
    StartData(0);
    uint32_t bobEntry = 0;
    uint32_t bob = Static("bob", 40, &bobEntry);
    uint32_t alone = node->ObjectAdd("alone", QV_CLASS_Group, 0, 0);
    group.members[EntryOf(alone)] = {self};
    uint32_t pipe = node->ObjectAdd("pipe", QV_CLASS_Data, alone, QV_DATAF_STREAM);
    const char bytes[] = "x";
    QVDataBufWrite w{reinterpret_cast<uintptr_t>(bytes), 1, 0, 0, 0};
    EXPECT_EQ(Req(pipe, QV_DREQ_BUFWRITE, &w, sizeof(w)), QV_ERR_STATE);

    uint32_t room = node->ObjectAdd("room", QV_CLASS_Group, 0, 0);
    group.members[EntryOf(room)] = {self, bob};
    uint32_t pipe2 = node->ObjectAdd("pipe2", QV_CLASS_Data, room, QV_DATAF_STREAM);
    SyncObject(bobEntry, "pipe2", 0x470001);
    EXPECT_EQ(Req(pipe2, QV_DREQ_BUFWRITE, &w, sizeof(w)), QV_OK);
    EXPECT_EQ(SentTo(bobEntry, 1, 0x470001).size(), 1u);
    EXPECT_EQ(dataCls.EntryAt(EntryOf(pipe2))->streamPeer, bob);
}

} // namespace
