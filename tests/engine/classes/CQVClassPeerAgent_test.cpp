// Agent logins and agent messages through the node on a fake socket layer:
// messages 14, 15, 16 and 18 byte for byte, the agent peer object's life,
// the login waiter, routing of agent messages to an agent or through one,
// event 45 and its growing buffer, and a forged message naming a user
// reached through another peer.
#include "QVPeerClient.h"

namespace {

using namespace qvpeer;

class PeerAgent : public QVPeerClientTest {
protected:
    // A peer whose node is at 198.51.100.n:4000, synced both ways (status
    // 3) with its self peer handle 0x00n00001; agent: reached through it.
    uint32_t SyncedPeer(const char* name, uint8_t n, uint32_t* entry)
    {
        uint32_t object = AddPeer(name, 0, entry);
        FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, qvTestAddr4(198, 51, 100, n, 4000), ""),
                   LastStatusParam());
        Bytes answer = SyncReport(RemoteSelf(n), name, "", 1, 0x77, proc()->GetTickTime());
        Deliver(*entry, QV_PMSG_SYNCUPDATE, answer.data(), static_cast<uint32_t>(answer.size()));
        EXPECT_EQ(peer.Entry(*entry)->status, QV_PEER_SYNCED);
        return object;
    }
    static uint32_t RemoteSelf(uint8_t n) { return (uint32_t(n) << 16) | 1; }
    // Logs carol in as our agent; her object.
    uint32_t AgentCarol()
    {
        EXPECT_EQ(Request(svr, QV_PREQ_AGENTLOGIN, "(User){carol}(Pass){pw}(Param){}"),
                  QV_ERR_LATER);
        auto sent = SvrSent(QV_PMSG_AGENTLOGIN);
        EXPECT_FALSE(sent.empty());
        if (sent.empty())
            return 0;
        FromServer(QV_PMSG_AGENTREPLY, AgentReply(""), sent.back().param);
        return node->ObjectGetHandle("carol");
    }
    static Bytes AgentReply(const std::string& param)
    {
        Bytes b(16, 0);
        Append(b, param);
        return b;
    }
    static Bytes AgentMessage(const std::string& name, const std::string& data)
    {
        Bytes b;
        Append(b, name);
        Append(b, data);
        return b;
    }
    std::vector<QVFakeSocketLayer::Msg> Sent(uint32_t entry, uint32_t method)
    {
        return socket.SentOf(peer.Entry(entry)->sock, method);
    }
};

TEST_F(PeerAgent, LoginMessageRepliesAndTimeOut)
{
    StartClient();
    ASSERT_EQ(Request(svr, QV_PREQ_AGENTLOGIN, "(User){carol}(Pass){pw}(Param){p1}"), QV_ERR_LATER);
    const uint32_t carolHandle = handle;
    const uint32_t carol = node->ObjectGetHandle("carol");
    ASSERT_NE(carol, 0u);
    const CQVClassPeer::PeerEntry* c = peer.Entry(EntryOf(carol));
    EXPECT_EQ(c->flags & (QV_PEERF_AGENT | QV_PEERF_BYCLASS), QV_PEERF_AGENT | QV_PEERF_BYCLASS);
    auto sent = SvrSent(QV_PMSG_AGENTLOGIN);
    ASSERT_EQ(sent.size(), 1u);
    Bytes expected(16, 0);
    Append(expected, "carol");
    Append(expected, "pw");
    Append(expected, "p1");
    EXPECT_EQ(sent[0].data, expected);
    EXPECT_EQ(sent[0].object, kSvrSelf);
    EXPECT_NE(sent[0].param, 0u);

    FromServer(QV_PMSG_AGENTREPLY, AgentReply("(z){1}"), sent[0].param);
    ASSERT_EQ(host.replies.size(), 1u);
    EXPECT_EQ(host.replies[0].object, svr);
    EXPECT_EQ(host.replies[0].code, 0u);
    EXPECT_EQ(host.replies[0].handle, carolHandle);
    EXPECT_EQ(host.replies[0].text, "(Param){" + Esc("(z){1}") + "}");
    EXPECT_EQ(c->status, QV_PEER_SYNCED);

    // The server refuses dave: his object goes, the script hears the code.
    ASSERT_EQ(Request(svr, QV_PREQ_AGENTLOGIN, "(User){dave}(Pass){}(Param){}"), QV_ERR_LATER);
    Bytes code(4);
    PutU32(code.data(), 13);
    FromServer(QV_PMSG_AGENTREPLY, code, SvrSent(QV_PMSG_AGENTLOGIN).back().param, 1);
    ASSERT_EQ(host.replies.size(), 2u);
    EXPECT_EQ(host.replies[1].code, 13u);
    EXPECT_EQ(host.replies[1].size, 0u);
    EXPECT_EQ(node->ObjectGetHandle("dave"), 0u);

    // A malformed reply answers 2; no reply within the login time-out 12,
    // and the late reply is dropped.
    ASSERT_EQ(Request(svr, QV_PREQ_AGENTLOGIN, "(User){erin}(Pass){}(Param){}"), QV_ERR_LATER);
    Bytes shortReply(20, 0);
    FromServer(QV_PMSG_AGENTREPLY, shortReply, SvrSent(QV_PMSG_AGENTLOGIN).back().param);
    ASSERT_EQ(host.replies.size(), 3u);
    EXPECT_EQ(host.replies[2].code, 2u);
    EXPECT_EQ(node->ObjectGetHandle("erin"), 0u);
    ASSERT_EQ(Request(svr, QV_PREQ_AGENTLOGIN, "(User){fay}(Pass){}(Param){}"), QV_ERR_LATER);
    const uint32_t fayWaiter = SvrSent(QV_PMSG_AGENTLOGIN).back().param;
    Seconds(16);
    ASSERT_EQ(host.replies.size(), 4u);
    EXPECT_EQ(host.replies[3].code, 12u);
    EXPECT_EQ(host.replies[3].object, svr);
    EXPECT_EQ(node->ObjectGetHandle("fay"), 0u);
    FromServer(QV_PMSG_AGENTREPLY, AgentReply(""), fayWaiter);
    EXPECT_EQ(host.replies.size(), 4u);
    EXPECT_EQ(node->ObjectGetHandle("fay"), 0u);
}

TEST_F(PeerAgent, LoginRequestChecks)
{
    StartClient();
    uint32_t bob = AddPeer("bob");
    EXPECT_EQ(Request(svr, QV_PREQ_AGENTLOGIN, "(User){bob}(Pass){}(Param){}"), QV_ERR_EXISTS);
    EXPECT_EQ(Request(bob, QV_PREQ_AGENTLOGIN, "(User){x}(Pass){}(Param){}"), QV_ERR_OBJECT);
    EXPECT_EQ(Request(svr, QV_PREQ_AGENTLOGIN, "(User){x}(Pass){}"), QV_ERR_PARAM);
    EXPECT_EQ(Request(svr, QV_PREQ_AGENTLOGIN, "(User){}(Pass){}(Param){}"), QV_ERR_PARAM);
    EXPECT_EQ(node->ObjectGetHandle("x"), 0u);
    // Not sent: the agent object goes again.
    socket.sendResult = 0;
    EXPECT_EQ(Request(svr, QV_PREQ_AGENTLOGIN, "(User){y}(Pass){}(Param){}"), QV_ERR_REFUSED);
    EXPECT_EQ(node->ObjectGetHandle("y"), 0u);
    EXPECT_TRUE(host.replies.empty());
}

// In the fixed form the reply carries the whole 256-byte Param field.
TEST_F(PeerAgent, FixedReplyCarriesTheWholeParamField)
{
    option.paramMode = 0;
    StartClient();
    CQVClassPeer::LoginFields f{};
    snprintf(f.user, sizeof(f.user), "carol");
    ASSERT_EQ(node->ObjectRequest(svr, QV_PREQ_AGENTLOGIN, &f, sizeof(f), 77), QV_ERR_LATER);
    const std::string param(200, 'q');
    FromServer(QV_PMSG_AGENTREPLY, AgentReply(param), SvrSent(QV_PMSG_AGENTLOGIN).back().param);
    ASSERT_EQ(host.replies.size(), 1u);
    ASSERT_EQ(host.replies[0].size, 256u);
    EXPECT_EQ(host.replies[0].text, param + std::string(56, '\0'));
}

TEST_F(PeerAgent, LogoutSendsSixteenAndDropsTheAgent)
{
    StartClient();
    const uint32_t carol = AgentCarol();
    ASSERT_NE(carol, 0u);
    uint32_t bob = AddPeer("bob");
    EXPECT_EQ(Request(bob, QV_PREQ_AGENTLOGOUT, "(User){carol}"), QV_ERR_PARAM);
    EXPECT_EQ(Request(svr, QV_PREQ_AGENTLOGOUT, "(Name){carol}"), QV_ERR_PARAM);
    // An ordinary peer is no agent of ours: nothing is sent or deleted.
    EXPECT_EQ(Request(svr, QV_PREQ_AGENTLOGOUT, "(User){bob}"), QV_OK);
    EXPECT_EQ(node->ObjectGetHandle("bob"), bob);
    EXPECT_TRUE(SvrSent(QV_PMSG_AGENTLOGOUT).empty());

    char fixed[256] = "carol";
    EXPECT_EQ(node->ObjectRequest(svr, QV_PREQ_AGENTLOGOUT, fixed, sizeof(fixed), ++handle), QV_OK);
    auto sent = SvrSent(QV_PMSG_AGENTLOGOUT);
    ASSERT_EQ(sent.size(), 1u);
    Bytes expected(16, 0);
    Append(expected, "carol");
    EXPECT_EQ(sent[0].data, expected);
    EXPECT_EQ(node->ObjectGetHandle("carol"), 0u);
}

// On our agent the message goes to the peer named by Peer; on a peer
// reached through an agent, to that agent; both carry the sender's name.
TEST_F(PeerAgent, MessageRouting)
{
    StartClient();
    uint32_t daveEntry = 0, ginaEntry = 0, frankEntry = 0;
    const uint32_t carol = AgentCarol();
    const uint32_t dave = SyncedPeer("dave", 31, &daveEntry);
    const uint32_t gina = SyncedPeer("gina", 32, &ginaEntry);
    const uint32_t frank = AddPeer("frank", 0, &frankEntry);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, qvTestAddr4(198, 51, 100, 32, 4000), "", "gina"),
               LastStatusParam());
    ASSERT_EQ(peer.Entry(frankEntry)->agentObject, gina);

    EXPECT_EQ(Request(dave, QV_PREQ_AGENTMESSAGE, "(Peer){carol}(Data){x}"), QV_ERR_METHOD);
    EXPECT_EQ(Request(carol, QV_PREQ_AGENTMESSAGE, "(Peer){nobody}(Data){x}"), QV_ERR_PARAM);
    EXPECT_EQ(Request(carol, QV_PREQ_AGENTMESSAGE, "(Peer){dave}"), QV_ERR_PARAM);

    ASSERT_EQ(Request(carol, QV_PREQ_AGENTMESSAGE, "(Peer){dave}(Data){hello}"), QV_OK);
    auto toDave = Sent(daveEntry, QV_PMSG_AGENTMSG);
    ASSERT_EQ(toDave.size(), 1u);
    EXPECT_EQ(toDave[0].data, AgentMessage("carol", "hello"));
    EXPECT_EQ(toDave[0].object, RemoteSelf(31));

    ASSERT_EQ(Request(frank, QV_PREQ_AGENTMESSAGE, "(Peer){}(Data){to frank}"), QV_OK);
    auto toGina = Sent(ginaEntry, QV_PMSG_AGENTMSG);
    ASSERT_EQ(toGina.size(), 1u);
    EXPECT_EQ(toGina[0].data, AgentMessage("frank", "to frank"));

    // The fixed form: the 128-byte Peer field, then Data and its NUL.
    std::string fixed(128, '\0');
    fixed.replace(0, 4, "dave");
    fixed += "raw";
    fixed.push_back('\0');
    EXPECT_EQ(node->ObjectRequest(carol, QV_PREQ_AGENTMESSAGE, fixed.data(),
                                  static_cast<uint32_t>(fixed.size()), ++handle),
              QV_OK);
    EXPECT_EQ(Sent(daveEntry, QV_PMSG_AGENTMSG).back().data, AgentMessage("carol", "raw"));
    for (uint32_t size : {128u, 131u}) {
        std::string bad = fixed.substr(0, size);
        if (size == 131)
            bad.back() = 'x'; // no NUL at the end
        EXPECT_EQ(node->ObjectRequest(carol, QV_PREQ_AGENTMESSAGE, bad.data(), size, ++handle),
                  QV_ERR_PARAM)
            << size;
    }
}

// Event 45 on the named peer with the sender as peer; a message naming a
// user reached through an agent counts only from that agent.
TEST_F(PeerAgent, ReceivedMessagesAndForgery)
{
    StartClient();
    uint32_t daveEntry = 0, ginaEntry = 0, frankEntry = 0;
    const uint32_t carol = AgentCarol();
    const uint32_t dave = SyncedPeer("dave", 31, &daveEntry);
    const uint32_t gina = SyncedPeer("gina", 32, &ginaEntry);
    const uint32_t frank = AddPeer("frank", 0, &frankEntry);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, qvTestAddr4(198, 51, 100, 32, 4000), "", "gina"),
               LastStatusParam());
    host.events.clear();

    Bytes m = AgentMessage("carol", "hi {you}");
    Deliver(daveEntry, QV_PMSG_AGENTMSG, m.data(), static_cast<uint32_t>(m.size()));
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].object, carol);
    EXPECT_EQ(host.events[0].code, QV_PEV_AGENTMSG);
    EXPECT_EQ(host.events[0].peer, dave);
    EXPECT_EQ(host.events[0].text, "(Peer){carol}(Data){" + Esc("hi {you}") + "}");
    EXPECT_EQ(peer.AgentEventCapacity(), 1024u);

    // dave cannot speak for frank, whom gina carries.
    Bytes forged = AgentMessage("frank", "it is me");
    Deliver(daveEntry, QV_PMSG_AGENTMSG, forged.data(), static_cast<uint32_t>(forged.size()));
    EXPECT_EQ(host.events.size(), 1u);
    Deliver(ginaEntry, QV_PMSG_AGENTMSG, forged.data(), static_cast<uint32_t>(forged.size()));
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[1].object, frank);
    EXPECT_EQ(host.events[1].peer, gina);

    // A larger event grows the buffer in 1024-byte steps.
    const std::string big(3000, 'b');
    Bytes large = AgentMessage("carol", big);
    Deliver(daveEntry, QV_PMSG_AGENTMSG, large.data(), static_cast<uint32_t>(large.size()));
    ASSERT_EQ(host.events.size(), 3u);
    EXPECT_EQ(host.events[2].text, "(Peer){carol}(Data){" + big + "}");
    EXPECT_EQ(peer.AgentEventCapacity(), 6144u); // above (5 + 3000) * 2 + 32

    // Unknown names and malformed messages are dropped.
    Bytes unknown = AgentMessage("nobody", "x");
    Deliver(daveEntry, QV_PMSG_AGENTMSG, unknown.data(), static_cast<uint32_t>(unknown.size()));
    Bytes half;
    Append(half, "carol");
    Deliver(daveEntry, QV_PMSG_AGENTMSG, half.data(), static_cast<uint32_t>(half.size()));
    EXPECT_EQ(host.events.size(), 3u);
}

TEST_F(PeerAgent, FixedEventForm)
{
    option.paramMode = 0;
    StartClient();
    uint32_t daveEntry = 0;
    const uint32_t carol = AgentCarol();
    SyncedPeer("dave", 31, &daveEntry);
    host.events.clear();
    Bytes m = AgentMessage("carol", "data");
    Deliver(daveEntry, QV_PMSG_AGENTMSG, m.data(), static_cast<uint32_t>(m.size()));
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].object, carol);
    std::string expected(128, '\0');
    expected.replace(0, 5, "carol");
    expected += std::string("data") + '\0';
    EXPECT_EQ(host.events[0].size, expected.size());
    EXPECT_EQ(host.events[0].text, expected);
}

} // namespace
