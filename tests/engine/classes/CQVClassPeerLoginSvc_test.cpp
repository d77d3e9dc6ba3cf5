// The Peer class's side of a login service: the hooks reach an attached
// service only at a server node, and the operations it acts through rename,
// authorise, revoke and message a peer.
#include <algorithm>
#include <string>
#include <vector>

#include "IQVLoginService.h"
#include "QVPeerFixture.h"

namespace {

// Keeps a record of each hook call, so that a test can compare the vectors and counters before and
// after a step. OnAttach keeps the host pointer, through which the test then acts on the peer;
// detaching sets it back to null.
struct RecService final : IQVLoginService {
    IQVLoginHost* host = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> messages; // entry, method
    std::vector<uint32_t> gone, freed;
    uint32_t timers = 0, calls = 0;
    // What OnMessage returns: with 1 the service has taken the message and the class does not
    // route it, with 0 routing goes on.
    int take = 1;

    void OnAttach(IQVLoginHost* h) override { host = h; }
    int OnMessage(uint32_t entry, const QVSockMsg& msg) override
    {
        messages.emplace_back(entry, msg.method);
        return take;
    }
    void OnPeerGone(uint32_t entry) override { gone.push_back(entry); }
    void OnEntryFree(uint32_t entry) override { freed.push_back(entry); }
    void OnTimer(uint32_t) override { timers++; }
    int OnCall(QVLoginCall* call) override
    {
        calls++;
        // The answer goes into the caller's buffer; snprintf cuts a long line at answerSize.
        snprintf(call->answer, call->answerSize, "seen %s", call->line);
        return 0;
    }
};

class PeerLoginSvc : public QVPeerTest {
protected:
    const QVNetAddr addrA = qvTestAddr4(10, 0, 0, 2, 7000);
    RecService svc;

    void TearDown() override
    {
        // The base teardown runs while svc is still attached and alive. Detaching afterwards
        // matters because svc, a member of this derived fixture, is destroyed before the base's
        // members.
        QVPeerTest::TearDown();
        peer.SetLoginService(nullptr);
    }
    // A connected client at a server node: its entry.
    uint32_t Client(uint32_t* object)
    {
        Incoming(addrA, "alice");
        EXPECT_EQ(Connect(addrA), 1);
        *object = node->ObjectGetHandle("_PEER_:0:0:0:a000002:7000:0");
        return EntryOf(*object);
    }
    int Call(uint32_t self, const char* line, std::string* answer)
    {
        char buf[64] = "";
        // The service writes into buf during the request, so buf is copied out only afterwards. It
        // starts empty: a refused call leaves an empty answer.
        QVLoginCall call{QVLoginCall::kMagic, line, buf, sizeof(buf)};
        const int r = node->ObjectRequest(self, QV_PREQ_LOGINCALL, &call, sizeof(call), 0);
        *answer = buf;
        return r;
    }
};

TEST_F(PeerLoginSvc, AServerNodeHandsItsServiceMessagesTimerDropsAndCalls)
{
    Start(true);
    const uint32_t self = AddPeer("server", 0x01);
    peer.SetLoginService(&svc);
    ASSERT_EQ(svc.host, static_cast<IQVLoginHost*>(&peer));
    uint32_t object = 0;
    const uint32_t entry = Client(&object);
    ASSERT_NE(object, 0u);

    const uint8_t login[40] = {};
    Deliver(entry, QV_PMSG_LOGIN, login, sizeof(login), 7);
    ASSERT_EQ(svc.messages.size(), 1u);
    EXPECT_EQ(svc.messages[0], std::make_pair(entry, uint32_t{QV_PMSG_LOGIN}));
    // A message the service leaves goes on to the class's own routing.
    svc.take = 0;
    const uint8_t error[4] = {0, 0, 0, 2};
    Deliver(entry, QV_PMSG_ERROR, error, sizeof(error));
    // The service was offered this message too, hence two records; only its 0 let the routed count
    // rise.
    EXPECT_EQ(svc.messages.size(), 2u);
    EXPECT_EQ(peer.RoutedCount(QV_PMSG_ERROR), 1u);

    Seconds(2);
    EXPECT_GE(svc.timers, 2u);
    std::string answer;
    EXPECT_EQ(Call(self, "list", &answer), 0);
    EXPECT_EQ(answer, "seen list");
    EXPECT_EQ(svc.calls, 1u);
    EXPECT_EQ(Call(object, "list", &answer), QV_ERR_METHOD) << "only on the self peer object";

    // Authorise renames and sets status 2; revoke takes both back.
    ASSERT_EQ(svc.host->LoginAuthorise(entry, "alice"), 1);
    EXPECT_EQ(NameOf(object), "alice");
    EXPECT_EQ(peer.Entry(entry)->status, QV_PEER_AUTH);
    const uint32_t other = AddPeer("bob");
    EXPECT_EQ(svc.host->LoginAuthorise(entry, "bob"), 0) << "name held by another object";
    EXPECT_EQ(NameOf(other), "bob");
    QVNetAddr seen{};
    ASSERT_EQ(svc.host->LoginPeerAddr(entry, &seen), 1);
    EXPECT_TRUE(qvAddrEqual(&seen, &addrA));
    // Entry and object must belong together: alice's entry with bob's object is refused.
    EXPECT_EQ(svc.host->LoginPeerValid(entry, object), 1);
    EXPECT_EQ(svc.host->LoginPeerValid(entry, other), 0);

    // Messages go through the self peer object once it syncs with the peer.
    const uint8_t zero[4] = {};
    // Returns 0 while the peer's id for our self object is unknown. The next line sets that id by
    // hand, and the message sent then carries it as its target object.
    EXPECT_EQ(svc.host->LoginSend(entry, QV_PMSG_NOAUTH, 0, zero, 4, 0), 0);
    node->Direct()->ObjectSyncSet(self, 0x00090001, object);
    EXPECT_EQ(svc.host->LoginSend(entry, QV_PMSG_NOAUTH, 0, zero, 4, 0), 1);
    const auto sent = socket.SentOf(peer.Entry(entry)->sock, QV_PMSG_NOAUTH);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].object, 0x00090001u);

    svc.host->LoginRevoke(entry);
    EXPECT_EQ(NameOf(object), "_PEER_:0:0:0:a000002:7000:0");
    EXPECT_EQ(peer.Entry(entry)->status, QV_PEER_CREATED);
    EXPECT_EQ(svc.gone, std::vector<uint32_t>{entry});

    // A socket drop and the entry's end reach the service.
    EXPECT_EQ(socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 1, entry << 16), 1);
    Serve();
    // One call came from the revoke and one from the drop, so a service can hear OnPeerGone twice
    // for the same entry.
    EXPECT_EQ(svc.gone.size(), 2u);
    EXPECT_NE(std::find(svc.freed.begin(), svc.freed.end(), entry), svc.freed.end())
        << "a peer below status 2 is deleted when its socket drops";

    // Detached, the node ignores logins again.
    peer.SetLoginService(nullptr);
    EXPECT_EQ(svc.host, nullptr);
    const size_t seenCount = svc.messages.size();
    const uint32_t timers = svc.timers;
    uint32_t object2 = 0;
    // The same address can be used again because the first object was deleted with its socket.
    const uint32_t entry2 = Client(&object2);
    Deliver(entry2, QV_PMSG_LOGIN, login, sizeof(login));
    Seconds(1);
    EXPECT_EQ(svc.messages.size(), seenCount);
    EXPECT_EQ(svc.timers, timers);
    // Still 0 for the whole test: the service took the first login, and this one is dropped
    // without being routed.
    EXPECT_EQ(peer.RoutedCount(QV_PMSG_LOGIN), 0u);
    EXPECT_EQ(Call(self, "list", &answer), QV_ERR_OBJECT);
}

TEST_F(PeerLoginSvc, AClientNodeNeverCallsAnAttachedService)
{
    Start(false);
    const uint32_t self = AddPeer("me", 0x01);
    peer.SetLoginService(&svc);
    // The server test expects at least two timer calls in the same two seconds, so a count of 0
    // here shows that the node's role holds them back.
    Seconds(2);
    std::string answer;
    EXPECT_EQ(Call(self, "list", &answer), QV_ERR_OBJECT);
    EXPECT_EQ(svc.timers, 0u);
    EXPECT_EQ(svc.calls, 0u);
}

} // namespace
