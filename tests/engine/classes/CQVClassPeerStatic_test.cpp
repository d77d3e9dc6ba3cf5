// Static peers and incoming sockets of their name at a client, through the
// node on the fake socket layer: whichever socket comes first binds, and no
// message is lost on the way.
#include "QVPeerFixture.h"

namespace {

class PeerStatic : public QVPeerTest {
protected:
    const QVNetAddr addrA = qvTestAddr4(10, 0, 0, 2, 7000);
    const QVNetAddr addrB = qvTestAddr4(10, 0, 0, 3, 7001);

    void SetUp() override
    {
        Start();
        ASSERT_NE(AddPeer("me", 0x01), 0u);
    }
    int Addr(uint32_t object, const char* addr)
    {
        const std::string req = std::string("(Addr){") + addr + "}(Proxy){}";
        return node->ObjectRequest(object, QV_PREQ_ADDR, req.c_str(), 0, 0);
    }
    size_t Reports(uint32_t sock) { return socket.SentOf(sock, QV_PMSG_SYNCREPORT).size(); }
};

// Without an address, the static peer takes the incoming socket of its name
// and is reached (status 2, its peer object reported).
TEST_F(PeerStatic, AddresslessStaticPeerTakesTheIncomingSocketOfItsName)
{
    uint32_t entry = 0;
    const uint32_t bob = AddPeer("bob", 0x04, &entry);
    ASSERT_NE(bob, 0u);
    Incoming(addrA, "bob");
    ASSERT_EQ(Connect(addrA), 1);
    const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
    const int sock = socket.SockAt(addrA);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(e->sock, static_cast<uint32_t>(sock));
    EXPECT_EQ(socket.socks[sock].cmnParam, entry << 16);
    EXPECT_EQ(e->status, QV_PEER_AUTH);
    EXPECT_TRUE(qvAddrEqual(&e->addr, &addrA));
    EXPECT_EQ(peer.SockNewUsed(), 0u);
    EXPECT_EQ(Reports(static_cast<uint32_t>(sock)), 1u);
}

// Its own dial has not connected: the incoming socket from another address
// comes first and takes over, with the messages queued on the own socket.
TEST_F(PeerStatic, IncomingSocketBeforeOwnDialTakesOverWithTheQueue)
{
    uint32_t entry = 0;
    const uint32_t bob = AddPeer("bob", 0x04, &entry);
    ASSERT_EQ(Addr(bob, "10.0.0.3:7001"), 0);
    const uint32_t own = peer.Entry(entry)->sock;
    ASSERT_EQ(own, static_cast<uint32_t>(socket.SockAt(addrB)));
    ASSERT_EQ(Reports(own), 1u);
    Incoming(addrA, "bob");
    ASSERT_EQ(Connect(addrA), 1);
    const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
    const uint32_t now = static_cast<uint32_t>(socket.SockAt(addrA));
    EXPECT_EQ(e->sock, now);
    EXPECT_EQ(socket.SockAt(addrB), -1);
    ASSERT_EQ(socket.moves.size(), 1u);
    EXPECT_EQ(socket.moves[0], std::make_pair(own, now));
    EXPECT_TRUE(qvAddrEqual(&e->addr, &addrA));
    EXPECT_EQ(peer.EntryByAddr(&addrA), entry);
    EXPECT_EQ(e->status, QV_PEER_AUTH);

    // Connected on its own socket first: an incoming socket from elsewhere
    // leaves it in place.
    Incoming(addrB, "bob");
    EXPECT_EQ(Connect(addrB), 1);
    EXPECT_EQ(e->sock, now);
    EXPECT_EQ(peer.SockNewUsed(), 1u);
}

// The other side dialled first: the class made "bob" for its socket; the
// script's static add takes that object over, and request 37 with the
// same address answers 0 (it used to answer 13: not a static peer).
TEST_F(PeerStatic, ScriptAddOfAPeerMadeForAnIncomingSocketMakesItStatic)
{
    Incoming(addrA, "bob");
    ASSERT_EQ(Connect(addrA), 1);
    const uint32_t made = node->ObjectGetHandle("bob");
    ASSERT_NE(made, 0u);
    const uint32_t entry = EntryOf(made);
    EXPECT_EQ(peer.Entry(entry)->flags, QV_PEERF_BYCLASS);
    EXPECT_EQ(peer.Entry(entry)->status, QV_PEER_CREATED);

    EXPECT_EQ(AddPeer("bob", 0x04), made);
    const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
    EXPECT_EQ(e->flags, QV_PEERF_STATIC);
    EXPECT_EQ(e->status, QV_PEER_AUTH);
    EXPECT_EQ(Addr(made, "10.0.0.2:7000"), 0);
    EXPECT_EQ(e->sock, static_cast<uint32_t>(socket.SockAt(addrA)));
    EXPECT_EQ(Reports(e->sock), 1u);
    // Only the class's own mark is taken over: a second add changes nothing.
    EXPECT_EQ(AddPeer("bob", 0x10), made);
    EXPECT_EQ(e->flags, QV_PEERF_STATIC);
}

// The incoming handshake was reported while the static peer dialled the
// same address: the socket layer hands the peer's own socket to the table.
// It stays with the peer, and a message queued for it under the table's
// owner value reaches the peer.
TEST_F(PeerStatic, IncomingHandshakeOnTheOwnSocketStaysWithThePeer)
{
    uint32_t entry = 0;
    const uint32_t bob = AddPeer("bob", 0x04, &entry);
    ASSERT_EQ(Addr(bob, "10.0.0.2:7000"), 0);
    const uint32_t own = peer.Entry(entry)->sock;
    const uint32_t id = socket.NewId(addrA, "bob", 0);
    ASSERT_EQ(socket.Event(QV_SOCKEV_NEW, 0, 0, 0, 0, id), 1);
    EXPECT_EQ(peer.Entry(entry)->sock, own);
    EXPECT_EQ(socket.socks[own].cmnParam, entry << 16);
    EXPECT_EQ(peer.SockNewUsed(), 0u);

    // A message event queued under a table owner value before the bind.
    const uint8_t report[40] = {};
    socket.Inject(own, QV_PMSG_SYNCREPORT, report, sizeof(report), 0, 0, 0);
    const uint32_t before = peer.RoutedCount(QV_PMSG_SYNCREPORT);
    EXPECT_EQ(
        socket.Event(QV_SOCKEV_RECEIVED, 0, QV_PMSG_SYNCREPORT, 0, 0, 3u << 16 | 0xFFFF, 0, own),
        1);
    EXPECT_EQ(peer.RoutedCount(QV_PMSG_SYNCREPORT), before + 1);
}

// The socket of a static peer gave up (common-try limit: its round of
// handshakes went unanswered, e.g. lost or crossed with the peer's own
// dial): the script hears of it and the socket dials again, each time it
// gives up, instead of waiting idle for something new to send.
TEST_F(PeerStatic, StaticPeerWhoseSocketGaveUpDialsAgain)
{
    uint32_t entry = 0;
    const uint32_t bob = AddPeer("bob", 0x04, &entry);
    ASSERT_EQ(Addr(bob, "10.0.0.3:7001"), 0);
    const uint32_t sock = peer.Entry(entry)->sock;
    ASSERT_LT(sock, socket.socks.size());
    const uint32_t before = socket.socks[sock].restarts;
    for (uint32_t round = 1; round <= 2; round++) {
        EXPECT_EQ(socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 1, entry << 16), 1);
        Serve();
        EXPECT_EQ(socket.socks[sock].restarts, before + round);
        EXPECT_EQ(peer.Entry(entry)->sock, sock);
        EXPECT_EQ(peer.Entry(entry)->status, QV_PEER_AUTH);
    }
    size_t errors = 0;
    for (const auto& ev : host.events)
        errors += ev.object == bob && ev.code == 1 && ev.text == "(Meth){34}(Error){11}";
    EXPECT_EQ(errors, 2u);

    // Without an address there is no socket to dial: only the event.
    uint32_t lone = 0;
    const uint32_t carol = AddPeer("carol", 0x04, &lone);
    ASSERT_NE(carol, 0u);
    EXPECT_EQ(socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 1, lone << 16), 1);
    Serve();
    EXPECT_EQ(peer.Entry(lone)->sock, 0xFFFFu);
}

} // namespace
