// The Peer class's requests between pages through the node on a fake
// socket layer: calls both ways with their replies and time-outs, one-way
// messages, pings, the clock-offset filter, checks, class masks, digests,
// peer information and the unknown-object error.
#include "QVPeerStatic.h"

namespace {

using namespace qvpeer;

class PeerReq : public QVPeerStaticTest {
protected:
    uint32_t bob = 0, bobEntry = 0;

    void StartWithBob()
    {
        StartClient();
        bob = Synced("bob", 50, &bobEntry);
    }
    // A Peer-class message from bob (object id 0).
    void FromBob(uint32_t method, const Bytes& b, uint32_t param = 0, uint32_t secondId = 0,
                 uint32_t prio = 0)
    {
        socket.Inject(Sock(bobEntry), method, b.data(), static_cast<uint32_t>(b.size()), 0, prio,
                      param, secondId);
        socket.Event(QV_SOCKEV_RECEIVED, prio, method, 0, param, bobEntry << 16);
        Serve();
    }
    std::vector<QVPeerHost::Item> RepliesTo(uint32_t object)
    {
        std::vector<QVPeerHost::Item> out;
        for (const auto& r : host.replies)
            if (r.object == object)
                out.push_back(r);
        return out;
    }
    static Bytes Text(const std::string& s)
    {
        Bytes b(s.begin(), s.end());
        b.push_back(0);
        return b;
    }
    static Bytes Code(uint32_t code)
    {
        Bytes b(4);
        PutU32(b.data(), code);
        return b;
    }
};

TEST_F(PeerReq, CallGetsTheCalleesAnswerItsErrorOrATimeOut)
{
    StartWithBob();
    EXPECT_EQ(Request(bob, QV_PREQ_CALL, "ping?"), QV_ERR_LATER);
    const uint32_t first = handle;
    auto calls = Sent(bobEntry, QV_PMSG_CALL);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].secondId, 2u);
    EXPECT_EQ(calls[0].data, Text("ping?"));
    FromBob(QV_PMSG_CALLREPLY, Text("pong"), calls[0].param, 2);
    auto replies = RepliesTo(bob);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, 0u);
    EXPECT_EQ(replies[0].text, "pong");
    EXPECT_EQ(replies[0].handle, first);
    // A late second answer finds no waiter.
    FromBob(QV_PMSG_CALLREPLY, Text("again"), calls[0].param, 2);
    EXPECT_EQ(RepliesTo(bob).size(), 1u);

    // The callee's error code.
    EXPECT_EQ(Request(bob, QV_PREQ_CALL, "x"), QV_ERR_LATER);
    FromBob(QV_PMSG_CALLREPLY, Code(13), Sent(bobEntry, QV_PMSG_CALL).back().param, 1);
    ASSERT_EQ(RepliesTo(bob).size(), 2u);
    EXPECT_EQ(RepliesTo(bob)[1].code, 13u);

    // No answer: 12 at the call time-out (10 s), and the call message that
    // still waits on the socket is dropped when its multicast times out.
    EXPECT_EQ(Request(bob, QV_PREQ_CALL, "anyone?"), QV_ERR_LATER);
    const uint32_t last = handle;
    const uint32_t mcast = Sent(bobEntry, QV_PMSG_CALL).back().handle;
    Seconds(9);
    EXPECT_EQ(RepliesTo(bob).size(), 2u);
    Seconds(2);
    ASSERT_EQ(RepliesTo(bob).size(), 3u);
    EXPECT_EQ(RepliesTo(bob)[2].code, static_cast<uint32_t>(QV_ERR_TIMEOUT));
    EXPECT_EQ(RepliesTo(bob)[2].handle, last);
    bool dropped = false;
    for (const auto& d : socket.dropHandles)
        dropped |= d.first == Sock(bobEntry) && d.second == mcast;
    EXPECT_TRUE(dropped);
}

TEST_F(PeerReq, CalleeHostAnswersThroughMessage10)
{
    StartWithBob();
    FromBob(QV_PMSG_CALL, Text("hi"), 0x1234, 2);
    auto ev = EventsOn(self, QV_PEV_CALL);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], "hi");
    const uint32_t h = host.events.back().handle;
    EXPECT_EQ(host.events.back().peer, bob);
    EXPECT_EQ(node->ObjectExtReply(self, 0, "pong", 0, h), QV_OK);
    auto sent = Sent(bobEntry, QV_PMSG_CALLREPLY);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param, 0x1234u);
    EXPECT_EQ(sent[0].secondId, 2u);
    EXPECT_EQ(sent[0].data, Text("pong"));

    // Error 0 without data reaches the caller as 2; an error as itself.
    const struct {
        int32_t error;
        const char* data;
        uint32_t code;
    } cases[] = {{0, nullptr, 2}, {0, "", 2}, {21, nullptr, 21}, {12, "late", 12}};
    for (const auto& c : cases) {
        FromBob(QV_PMSG_CALL, Text("q"), 0x99, 2);
        EXPECT_EQ(node->ObjectExtReply(self, c.error, c.data, 0, host.events.back().handle), QV_OK);
        sent = Sent(bobEntry, QV_PMSG_CALLREPLY);
        EXPECT_EQ(sent.back().secondId, 1u);
        EXPECT_EQ(sent.back().data, Code(c.code)) << c.error;
    }

    // Option 0x80: busy (13) at once, the host hears nothing.
    peer.SetOption(0x80);
    const size_t events = host.events.size();
    FromBob(QV_PMSG_CALL, Text("q"), 0x77, 2);
    EXPECT_EQ(host.events.size(), events);
    EXPECT_EQ(Sent(bobEntry, QV_PMSG_CALLREPLY).back().data, Code(13));
    EXPECT_EQ(Sent(bobEntry, QV_PMSG_CALLREPLY).back().param, 0x77u);
}

TEST_F(PeerReq, MessagesBothWays)
{
    StartWithBob();
    EXPECT_EQ(Request(bob, QV_PREQ_MESSAGE, "note"), QV_OK);
    auto sent = Sent(bobEntry, QV_PMSG_MESSAGE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, Text("note"));
    EXPECT_EQ(sent[0].param, handle);
    FromBob(QV_PMSG_MESSAGE, Text("hello"), 0, 2);
    EXPECT_EQ(EventsOn(self, QV_PEV_MESSAGE), std::vector<std::string>{"hello"});
    // Larger than a peer can read: refused.
    std::string big(CQVClassPeer::kMsgBufSize, 'a');
    EXPECT_EQ(Request(bob, QV_PREQ_MESSAGE, big.c_str()), QV_ERR_PARAM);
    socket.sockSendResult[Sock(bobEntry)] = 0;
    EXPECT_EQ(Request(bob, QV_PREQ_MESSAGE, "full"), QV_ERR_REFUSED);
}

// A one-way message answered 0 is delivered, however late, or reported
// failed (event 1, error 15) when it is dropped with its socket.
TEST_F(PeerReq, MessageDroppedWithItsSocketIsReported)
{
    StartWithBob();
    EXPECT_EQ(Request(bob, QV_PREQ_MESSAGE, "early"), QV_OK);
    EXPECT_EQ(Request(bob, QV_PREQ_MESSAGE, "late"), QV_OK);
    auto sent = Sent(bobEntry, QV_PMSG_MESSAGE);
    ASSERT_EQ(sent.size(), 2u);
    Seconds(10); // past the multicasts' own time-out
    socket.settled.insert({Sock(bobEntry), sent[0].handle});
    socket.Event(QV_SOCKEV_DELIVERED, 0, 0, 6, sent[0].handle, bobEntry << 16);
    Serve();
    EXPECT_TRUE(EventsOn(bob, QV_PEV_ERROR).empty());
    // bob's socket is replaced for a new address with "late" still queued.
    ASSERT_EQ(Request(bob, QV_PREQ_ADDR, "(Addr){198.51.100.77:5000}(Proxy){}"), QV_OK);
    Serve();
    EXPECT_EQ(EventsOn(bob, QV_PEV_ERROR), std::vector<std::string>{"(Meth){36}(Error){15}"});
}

TEST_F(PeerReq, PingSizesFillerAndRoundTrip)
{
    StartWithBob();
    // An earlier message leaves bytes in the class's message buffer.
    FromBob(QV_PMSG_MESSAGE, Bytes(300, 0x5A), 0, 0);
    const struct {
        uint32_t size;
        size_t wire;
    } sizes[] = {{0, 52}, {100, 120}, {4096, 4116}, {5000, 4116}};
    for (const auto& c : sizes) {
        std::string req = "(Size){" + std::to_string(c.size) + "}(Prio){1}(Timeout){2500}";
        EXPECT_EQ(Request(bob, QV_PREQ_PING, req.c_str()), QV_ERR_LATER);
        auto ping = Sent(bobEntry, QV_PMSG_PING).back();
        EXPECT_EQ(ping.data.size(), c.wire);
        EXPECT_EQ(ping.prio, 1u);
        EXPECT_EQ(Bytes(ping.data.begin() + 4, ping.data.end()), Bytes(c.wire - 4, 0));
    }
    EXPECT_EQ(Request(bob, QV_PREQ_PING, "(Size){0}(Prio){4}(Timeout){1000}"), QV_ERR_PARAM);
    EXPECT_EQ(Request(bob, QV_PREQ_PING, "(Size){0}(Prio){0}"), QV_ERR_PARAM);

    // The echo answers the last ping with its round trip.
    auto ping = Sent(bobEntry, QV_PMSG_PING).back();
    const uint32_t answered = handle - 2;
    const uint32_t sentAt = GetU32(ping.data.data());
    Seconds(1);
    const uint32_t rtt = proc()->GetTickTime() - sentAt;
    EXPECT_GE(rtt, 1000u);
    FromBob(QV_PMSG_PINGANS, ping.data, ping.param, 0, 1);
    auto replies = RepliesTo(bob);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, 0u);
    EXPECT_EQ(replies[0].handle, answered);
    EXPECT_EQ(replies[0].text, "(RTT){" + std::to_string(rtt) + "}");
    // The other three time out after 3 s (Timeout 2500 ms), not before 2 s.
    EXPECT_EQ(RepliesTo(bob).size(), 1u);
    Seconds(2);
    EXPECT_EQ(RepliesTo(bob).size(), 4u);
    EXPECT_EQ(RepliesTo(bob)[1].code, static_cast<uint32_t>(QV_ERR_TIMEOUT));
    EXPECT_EQ(RepliesTo(bob)[1].text, "(RTT){0}");

    // Bob pings us: the same bytes go back at the same priority and param.
    Bytes probe(24, 7);
    FromBob(QV_PMSG_PING, probe, 0xABC, 0, 3);
    auto echo = Sent(bobEntry, QV_PMSG_PINGANS);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].data, probe);
    EXPECT_EQ(echo[0].prio, 3u);
    EXPECT_EQ(echo[0].param, 0xABCu);
}

// A peer cannot answer another peer's call or ping: the waiter it names
// ends as if expired, so the request it belongs to still gets 12.
TEST_F(PeerReq, AnswersNamingAnotherPeersWaiterEndIt)
{
    StartWithBob();
    uint32_t carolEntry = 0;
    uint32_t carol = Synced("carol", 51, &carolEntry);
    EXPECT_EQ(Request(bob, QV_PREQ_PING, "(Size){0}(Prio){0}(Timeout){9000}"), QV_ERR_LATER);
    const uint32_t pingHandle = handle;
    auto ping = Sent(bobEntry, QV_PMSG_PING).back();
    EXPECT_EQ(Request(bob, QV_PREQ_CALL, "q"), QV_ERR_LATER);
    const uint32_t callHandle = handle;
    auto call = Sent(bobEntry, QV_PMSG_CALL).back();

    auto fromCarol = [&](uint32_t method, const Bytes& b, uint32_t param, uint32_t secondId) {
        socket.Inject(Sock(carolEntry), method, b.data(), static_cast<uint32_t>(b.size()), 0, 0,
                      param, secondId);
        socket.Event(QV_SOCKEV_RECEIVED, 0, method, 0, param, carolEntry << 16);
        Serve();
    };
    fromCarol(QV_PMSG_PINGANS, ping.data, ping.param, 0);
    fromCarol(QV_PMSG_CALLREPLY, Text("forged"), call.param, 2);
    Serve();
    auto replies = RepliesTo(bob);
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& r : replies) {
        EXPECT_EQ(r.code, static_cast<uint32_t>(QV_ERR_TIMEOUT));
        EXPECT_TRUE(r.handle == pingHandle || r.handle == callHandle);
    }
    EXPECT_TRUE(RepliesTo(carol).empty());
}

TEST_F(PeerReq, TimeSyncRequestAnswerAndOffsetFilter)
{
    StartWithBob();
    UntilNow(2); // the class clock has left its first second
    proc()->PeerSyncTime(bob);
    auto req = Sent(bobEntry, QV_PMSG_TIMEREQ);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].data.size(), 16u);
    EXPECT_EQ(GetU32(req[0].data.data()), proc()->GetTickTime());
    proc()->PeerSyncTime(bob); // within 10 s: nothing
    EXPECT_EQ(Sent(bobEntry, QV_PMSG_TIMEREQ).size(), 1u);

    // Bob asks: the stamp comes back with our tick.
    Bytes ask(16, 0);
    PutU32(ask.data(), 0xCAFE);
    FromBob(QV_PMSG_TIMEREQ, ask);
    auto ans = Sent(bobEntry, QV_PMSG_TIMEANS);
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(GetU32(ans[0].data.data()), 0xCAFEu);
    EXPECT_EQ(GetU32(ans[0].data.data() + 4), proc()->GetTickTime());

    // Answers to our stamp t0 with bob's tick: the estimate is t0 + rtt/2 - tp.
    auto answer = [&](uint32_t rtt, uint32_t estimate) {
        const uint32_t now = proc()->GetTickTime();
        const uint32_t t0 = now - rtt;
        Bytes b(16, 0);
        PutU32(b.data(), t0);
        PutU32(b.data() + 4, t0 + rtt / 2 - estimate);
        FromBob(QV_PMSG_TIMEANS, b);
        return peer.Entry(bobEntry)->timeOffset;
    };
    EXPECT_EQ(answer(0, 1000), 1000u);   // 200 ms or more away: replaces
    EXPECT_EQ(answer(0, 1100), 1050u);   // 100 ms away: moves halfway
    EXPECT_EQ(answer(501, 5000), 1050u); // round trip above 500 ms: ignored
    EXPECT_EQ(answer(400, 1250), 1250u);
}

TEST_F(PeerReq, ChecksOfThePeersState)
{
    StartWithBob();
    Seconds(3);
    const struct {
        const char* req;
        int result;
    } cases[] = {
        {"(Check){0}(Value){5}(Option){(Mask){0}(Opera){4}}", QV_ERR_CHECK}, // 5 <= 0
        {"(Check){0}(Value){5}(Option){(Mask){0}(Opera){5}}", QV_OK},        // 5 >= 0
        {"(Check){0}(Value){4}(Option){(Mask){3}}", QV_OK},                  // 4 & 3 == 0
        {"(Check){0}(Value){1}(Option){(Opera){9}}", QV_ERR_PARAM},
        {"(Check){1}(Value){3}(Option){}", QV_OK},
        {"(Check){1}(Value){2}(Option){}", QV_ERR_STATE},
        {"(Check){1}(Value){4}(Option){}", QV_ERR_PARAM},
        {"(Check){2}(Value){1}(Option){}", QV_ERR_CHECK},
        {"(Check){2}(Value){100}(Option){}", QV_OK},
        {"(Check){3}(Value){4}(Option){}", QV_OK},
        {"(Check){3}(Value){12}(Option){}", QV_ERR_CHECK},
        {"(Check){7}(Value){1}(Option){}", QV_ERR_PARAM},
        {"(Check){1}(Value){2}", QV_ERR_PARAM},
        {"(Check){1}(Value){x}(Option){}", QV_ERR_PARAM},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Request(bob, QV_PREQ_CHECK, c.req), c.result) << c.req;
}

TEST_F(PeerReq, ClassControlSetsTheMasksTheNodeApplies)
{
    StartWithBob();
    uint32_t chat = node->ObjectAdd("chat", QV_CLASS_Data, bob, 0);
    SyncObject(bobEntry, "chat", 0x440001);
    EXPECT_EQ(Request(bob, QV_PREQ_CLASSCTRL, "(Class){QV_CLASS_Data}(Ctrl){1}"), QV_OK);
    const auto* e = peer.Entry(bobEntry);
    EXPECT_TRUE(e->sendMask & (1u << QV_CLASS_Data));
    EXPECT_FALSE(e->recvMask & (1u << QV_CLASS_Data));
    // A Data message from bob is not delivered.
    EXPECT_EQ(FromPeerTo(bobEntry, chat, 0, Bytes{'x'}), 0);
    EXPECT_EQ(Request(bob, QV_PREQ_CLASSCTRL, "(Class){QV_CLASS_Data}(Ctrl){2}"), QV_OK);
    EXPECT_FALSE(e->sendMask & (1u << QV_CLASS_Data));
    EXPECT_TRUE(e->recvMask & (1u << QV_CLASS_Data));
    EXPECT_EQ(Request(bob, QV_PREQ_CLASSCTRL, "(Class){QV_CLASS_Peer}(Ctrl){0}"), QV_OK);
    EXPECT_TRUE(e->recvMask & 1u);
    EXPECT_EQ(Request(bob, QV_PREQ_CLASSCTRL, "(Class){Nope}(Ctrl){0}"), QV_ERR_PARAM);
    EXPECT_EQ(Request(bob, QV_PREQ_CLASSCTRL, "(Class){QV_CLASS_Data}"), QV_ERR_PARAM);
}

TEST_F(PeerReq, DigestsAreBoundToTheLinksSessionValues)
{
    StartWithBob();
    peer.SetSessionValues(bobEntry, 0x11111111, 0x22222222);
    EXPECT_EQ(Request(bob, QV_PREQ_DIGESTMAKE, "(Data){secret}(Value){x}"), QV_ERR_LATER);
    Serve();
    ASSERT_EQ(RepliesTo(bob).size(), 1u);
    const std::string reply = RepliesTo(bob)[0].text;
    ASSERT_EQ(reply.rfind("(Data){}(Value){", 0), 0u) << reply;
    const std::string digest = reply.substr(16, reply.size() - 17);
    EXPECT_EQ(digest.size(), 44u);
    // Bob's side of the same link checks it.
    peer.SetSessionValues(bobEntry, 0x22222222, 0x11111111);
    std::string check = "(Data){secret}(Value){" + digest + "}";
    EXPECT_EQ(Request(bob, QV_PREQ_DIGESTCHECK, check.c_str()), QV_OK);
    check = "(Data){secret!}(Value){" + digest + "}";
    EXPECT_EQ(Request(bob, QV_PREQ_DIGESTCHECK, check.c_str()), QV_ERR_BUSY);
    EXPECT_EQ(Request(bob, QV_PREQ_DIGESTCHECK, "(Data){secret}(Value){}"), QV_ERR_PARAM);
    EXPECT_EQ(Request(bob, QV_PREQ_DIGESTMAKE, "(Data){secret}"), QV_ERR_PARAM);
    EXPECT_EQ(Request(bob, QV_PREQ_INFO, ""), QV_ERR_LATER);
    Serve();
    EXPECT_EQ(RepliesTo(bob).back().text.rfind("(Type){0}(Through){", 0), 0u);
}

TEST_F(PeerReq, UnknownObjectErrorBothWays)
{
    StartWithBob();
    // Bob sends to an object id we do not have: message 12 tells him.
    socket.Inject(Sock(bobEntry), 7, "x", 1, 0x7770001, 2, 0x55);
    socket.Event(QV_SOCKEV_RECEIVED, 2, 7, 0x7770001, 0x55, bobEntry << 16);
    Serve();
    auto err = Sent(bobEntry, QV_PMSG_ERROR);
    ASSERT_EQ(err.size(), 1u);
    Bytes expected(16, 0);
    PutU32(&expected[4], 0x7770001);
    expected[8] = 1;
    expected[9] = 2;
    expected[11] = 7;
    EXPECT_EQ(err[0].data, expected);
    EXPECT_EQ(err[0].param, 0x55u);
    EXPECT_EQ(err[0].object, 0u);

    // Bob tells us: what waits for that object at that priority is dropped.
    Bytes in(16, 0);
    PutU32(&in[4], 0x4440001);
    in[8] = 1;
    in[9] = 3;
    FromBob(QV_PMSG_ERROR, in);
    ASSERT_EQ(socket.dropObjects.size(), 1u);
    EXPECT_EQ(socket.dropObjects[0], std::make_pair(Sock(bobEntry), 0x4440001u));
}

} // namespace
