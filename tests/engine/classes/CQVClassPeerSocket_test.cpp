// Incoming sockets, address names, LAN peers and server-node peers of the
// Peer class, driven through the node on a fake socket layer and a fake LAN
// driver with a hand-driven clock.
#include "QVPeerFixture.h"

namespace {

class PeerSocket : public QVPeerTest {
protected:
    const QVNetAddr addrA = qvTestAddr4(10, 0, 0, 2, 7000);
    const QVNetAddr addrB = qvTestAddr4(10, 0, 0, 3, 7001);

    uint32_t EntryAt(const QVNetAddr& addr)
    {
        int sock = socket.SockAt(addr);
        return sock >= 0 ? socket.socks[sock].cmnParam >> 16 : 0xFFFF;
    }
};

TEST_F(PeerSocket, UnboundSocketIsDroppedAfterNineSeconds)
{
    Start(true);
    uint32_t index = Incoming(addrA, nullptr);
    ASSERT_LT(index, peer.SockNewCount());
    EXPECT_EQ(peer.SockNewUsed(), 1u);
    EXPECT_EQ(socket.socks[socket.SockAt(addrA)].cmnParam, index << 16 | 0xFFFF);
    const uint32_t taken = peer.SockNewAt(index)->taken;
    UntilNow(taken + 9);
    EXPECT_EQ(peer.SockNewUsed(), 1u);
    UntilNow(taken + 10);
    EXPECT_EQ(peer.SockNewUsed(), 0u);
    EXPECT_EQ(socket.SockAt(addrA), -1);
}

TEST_F(PeerSocket, ClientDropsUnboundSocketsOnlyWhileLoginIsWanted)
{
    Start();
    AddPeer("svr", 0x02);
    Incoming(addrA, nullptr);
    Seconds(12);
    EXPECT_EQ(peer.SockNewUsed(), 1u);
    peer.SetLoginWanted(1);
    Seconds(1);
    EXPECT_EQ(peer.SockNewUsed(), 0u);
}

// At a server node every connecting peer becomes an address-named peer
// object holding the socket; the same peer reconnecting from that address
// keeps its entry.
TEST_F(PeerSocket, ServerNamesConnectingPeersByAddress)
{
    Start(true);
    Incoming(addrA, "alice");
    ASSERT_EQ(Connect(addrA), 1);
    uint32_t object = node->ObjectGetHandle("_PEER_:0:0:0:a000002:7000:0");
    ASSERT_NE(object, 0u);
    uint32_t entry = EntryOf(object);
    const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
    EXPECT_EQ(e->status, QV_PEER_CREATED);
    EXPECT_EQ(e->connected, 1u);
    EXPECT_EQ(e->flags, 0x10000u);
    EXPECT_EQ(socket.socks[e->sock].cmnParam, entry << 16);
    EXPECT_EQ(peer.EntryByAddr(&addrA), entry);
    EXPECT_EQ(peer.SockNewUsed(), 0u);

    // The login service gives it the user's name; a reconnect from the same
    // address is moved onto it at once.
    ASSERT_EQ(node->Direct()->ObjectSetName(object, "alice"), 1);
    peer.ForceStatus(entry, QV_PEER_AUTH);
    Incoming(addrA, "alice");
    ASSERT_EQ(Connect(addrA), 1);
    EXPECT_EQ(peer.SockNewUsed(), 0u);
    EXPECT_EQ(NameOf(object), "alice");
    EXPECT_EQ(socket.socks[peer.Entry(entry)->sock].cmnParam, entry << 16);
    EXPECT_EQ(peer.Entry(entry)->status, QV_PEER_CREATED);
}

// At a server node a peer whose handshake announces another name than the
// one it logged in with loses its authorisation; under its address name
// nothing changes.
TEST_F(PeerSocket, ServerPeerAnnouncingAnotherNameDropsToCreated)
{
    Start(true);
    Incoming(addrA, "alice");
    ASSERT_EQ(Connect(addrA), 1);
    uint32_t object = node->ObjectGetHandle("_PEER_:0:0:0:a000002:7000:0");
    uint32_t entry = EntryOf(object);
    peer.ForceStatus(entry, QV_PEER_AUTH);
    const int sock = socket.SockAt(addrA);
    socket.socks[sock].name = "mallory";
    ASSERT_EQ(Connect(addrA), 1);
    EXPECT_EQ(peer.Entry(entry)->status, QV_PEER_AUTH); // address name: kept
    ASSERT_EQ(node->Direct()->ObjectSetName(object, "alice"), 1);
    ASSERT_EQ(Connect(addrA), 1);
    EXPECT_EQ(peer.Entry(entry)->status, QV_PEER_CREATED);
}

// The announced name of a new socket that belongs to an object other than a
// peer (a group) drops the socket, at both kinds of node.
TEST_F(PeerSocket, NameOfAGroupObjectDropsTheSocket)
{
    for (bool server : {false, true}) {
        Restart(server);
        ASSERT_NE(node->ObjectAdd("g1", QV_CLASS_Group, 0, 0), 0u);
        Incoming(addrA, "g1");
        EXPECT_EQ(Connect(addrA), 0);
        EXPECT_EQ(socket.SockAt(addrA), -1) << server;
        EXPECT_EQ(peer.SockNewUsed(), 0u);
    }
}

// A client takes an unknown announced name as a new peer object (after
// deleting a peer that held the address), and asks about it.
TEST_F(PeerSocket, ClientTakesUnknownNameAsNewPeer)
{
    Start();
    Incoming(addrA, "bob");
    ASSERT_EQ(Connect(addrA), 1);
    uint32_t bob = node->ObjectGetHandle("bob");
    ASSERT_NE(bob, 0u);
    const CQVClassPeer::PeerEntry* e = peer.Entry(EntryOf(bob));
    EXPECT_EQ(e->flags, 0x10000u);
    EXPECT_EQ(e->connected, 1u);
    EXPECT_EQ(e->status, QV_PEER_CREATED);
    EXPECT_TRUE(qvAddrEqual(&e->addr, &addrA));

    // Another name from the same address: bob goes, carol takes the socket.
    const int sock = socket.SockAt(addrA);
    socket.socks[sock].name = "carol";
    uint32_t index = Incoming(addrA, "carol");
    ASSERT_LT(index, peer.SockNewCount());
    ASSERT_EQ(Connect(addrA), 1);
    EXPECT_EQ(node->ObjectGetHandle("bob"), 0u);
    uint32_t carol = node->ObjectGetHandle("carol");
    ASSERT_NE(carol, 0u);
    EXPECT_EQ(peer.Entry(EntryOf(carol))->sock, static_cast<uint32_t>(sock));
    EXPECT_EQ(socket.SockAt(addrA), sock); // the socket survived bob

    // Deleting the peer frees its socket and its address.
    node->ObjectDelete(carol);
    Serve();
    EXPECT_EQ(socket.SockAt(addrA), -1);
    EXPECT_EQ(peer.EntryByAddr(&addrA), CQVClassPeer::kNone);
}

// A LAN socket announcing a known name replaces the peer's old socket; the
// messages queued there move with it.
TEST_F(PeerSocket, SameNameLanSocketReplacesOldSocketAndMovesQueue)
{
    Start();
    Incoming(addrA, "bob");
    ASSERT_EQ(Connect(addrA), 1);
    uint32_t bob = node->ObjectGetHandle("bob");
    uint32_t entry = EntryOf(bob);
    const uint32_t oldSock = peer.Entry(entry)->sock;
    QVSockMsg msg{};
    uint8_t body[3] = {7, 8, 9};
    msg.object = 0x00030001;
    msg.method = 40;
    msg.data = body;
    msg.size = sizeof(body);
    ASSERT_EQ(socket.Send(oldSock, &msg, 0), 3);

    Incoming(addrB, "bob", 1);
    ASSERT_EQ(Connect(addrB), 1);
    const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
    const uint32_t newSock = static_cast<uint32_t>(socket.SockAt(addrB));
    EXPECT_EQ(e->sock, newSock);
    EXPECT_TRUE(qvAddrEqual(&e->addr, &addrB));
    EXPECT_EQ(e->status, QV_PEER_AUTH);
    EXPECT_TRUE(e->flags & QV_PEERF_LAN);
    ASSERT_EQ(socket.moves.size(), 1u);
    EXPECT_EQ(socket.moves[0], std::make_pair(oldSock, newSock));
    EXPECT_EQ(socket.SockAt(addrA), -1);
    ASSERT_EQ(socket.SentOf(newSock, 40).size(), 1u);
    EXPECT_EQ(socket.SentOf(newSock, 40)[0].data, std::vector<uint8_t>({7, 8, 9}));
    EXPECT_EQ(peer.EntryByAddr(&addrB), entry);
    EXPECT_EQ(peer.EntryByAddr(&addrA), CQVClassPeer::kNone);
    EXPECT_EQ(peer.SockNewUsed(), 0u);
}

// While logged in, a LAN peer's announced name is not taken on its word:
// it keeps its LAN socket but stays below status 2 until the server answers.
TEST_F(PeerSocket, LoggedInLanPeerWaitsForTheServer)
{
    Start();
    AddPeer("svr", 0x02);
    peer.SetLoggedIn(1);
    uint32_t bob = AddPeer("bob");
    Incoming(addrB, "bob", 1);
    ASSERT_EQ(Connect(addrB), 1);
    const CQVClassPeer::PeerEntry* e = peer.Entry(EntryOf(bob));
    EXPECT_EQ(e->sock, static_cast<uint32_t>(socket.SockAt(addrB)));
    EXPECT_TRUE(e->flags & QV_PEERF_LAN);
    EXPECT_EQ(e->status, QV_PEER_CREATED);
    // And the connect step does not raise it either.
    proc()->ObjDisp(bob, QV_PDISP_CONNECT);
    Serve();
    EXPECT_EQ(e->status, QV_PEER_CREATED);
}

// While logged in, a LAN socket announcing the name of a peer the server
// has confirmed does not take that peer over: the peer keeps its socket and
// the LAN socket waits unbound until it is dropped.
TEST_F(PeerSocket, LoggedInConfirmedPeerKeepsItsSocketAgainstALanName)
{
    Start();
    AddPeer("svr", 0x02);
    Incoming(addrA, "bob");
    ASSERT_EQ(Connect(addrA), 1);
    const uint32_t bob = node->ObjectGetHandle("bob");
    const uint32_t entry = EntryOf(bob);
    peer.ForceStatus(entry, QV_PEER_AUTH);
    peer.SetLoggedIn(1);
    const uint32_t sock = peer.Entry(entry)->sock;

    Incoming(addrB, "bob", 1);
    ASSERT_EQ(Connect(addrB), 1);
    const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
    EXPECT_EQ(e->sock, sock);
    EXPECT_TRUE(qvAddrEqual(&e->addr, &addrA));
    EXPECT_FALSE(e->flags & QV_PEERF_LAN);
    EXPECT_EQ(e->status, QV_PEER_AUTH);
    EXPECT_TRUE(socket.moves.empty());
    EXPECT_EQ(peer.SockNewUsed(), 1u);
    // Unbound sockets are dropped while the login is wanted.
    peer.SetLoginWanted(1);
    Seconds(12);
    EXPECT_EQ(socket.SockAt(addrB), -1);
    EXPECT_EQ(peer.Entry(entry)->sock, sock);
}

// A LAN peer that reconnects under a new name keeps its socket under a new
// peer object of that name.
TEST_F(PeerSocket, LanPeerReconnectingUnderNewNameKeepsSocket)
{
    Start();
    Incoming(addrB, "bob", 1);
    ASSERT_EQ(Connect(addrB), 1);
    uint32_t bob = node->ObjectGetHandle("bob");
    ASSERT_NE(bob, 0u);
    const int sock = socket.SockAt(addrB);
    // The handshake restarts and announces another name on the same socket.
    socket.socks[sock].name = "robert";
    ASSERT_EQ(Connect(addrB), 1);
    EXPECT_EQ(node->ObjectGetHandle("bob"), 0u);
    uint32_t robert = node->ObjectGetHandle("robert");
    ASSERT_NE(robert, 0u);
    uint32_t entry = EntryOf(robert);
    EXPECT_EQ(peer.Entry(entry)->sock, static_cast<uint32_t>(sock));
    EXPECT_EQ(socket.socks[sock].cmnParam, entry << 16);
    EXPECT_EQ(socket.SockAt(addrB), sock);
    EXPECT_EQ(peer.EntryByAddr(&addrB), entry);
}

// At a client, incoming sockets that find the socket table full evict only
// a created peer; established peers stay and the socket is refused.
TEST_F(PeerSocket, IncomingSocketNeverEvictsEstablishedPeerAtClient)
{
    Start(false, 3);
    AddPeer("svr", 0x02);
    uint32_t est = AddPeer("est");
    peer.ForceStatus(EntryOf(est), QV_PEER_AUTH);
    uint32_t fresh = AddPeer("fresh");
    socket.addFailures = 1;
    uint32_t id = socket.NewId(addrA, "x");
    EXPECT_EQ(socket.Event(QV_SOCKEV_NEW, 0, 0, 0, 0, id), 1);
    EXPECT_EQ(node->ObjectGetHandle("fresh"), 0u);
    EXPECT_EQ(node->ObjectGetHandle("est"), est);
    (void)fresh;

    socket.addFailures = 1;
    id = socket.NewId(addrB, "y");
    EXPECT_EQ(socket.Event(QV_SOCKEV_NEW, 0, 0, 0, 0, id), 0);
    EXPECT_EQ(node->ObjectGetHandle("est"), est);
    EXPECT_NE(node->ObjectGetHandle("svr"), 0u);
}

// A peer that loses its sync at a server node posts event 33 once with its
// user name; after the host's answer it is back under its address name.
TEST_F(PeerSocket, OfflinePeerAtServerPostsEventThenTakesAddressName)
{
    Start(true);
    uint32_t self = AddPeer("server", 0x01);
    host.answer = 0;
    Incoming(addrA, "alice");
    ASSERT_EQ(Connect(addrA), 1);
    uint32_t object = node->ObjectGetHandle("_PEER_:0:0:0:a000002:7000:0");
    uint32_t entry = EntryOf(object);
    ASSERT_EQ(node->Direct()->ObjectSetName(object, "alice"), 1);
    peer.ForceStatus(entry, QV_PEER_AUTH);
    node->Direct()->ObjectSyncSet(object, 0x00090001, object);
    Serve();
    EXPECT_EQ(peer.Entry(entry)->status, QV_PEER_AUTH);
    host.events.clear();

    node->Direct()->ObjectSyncSet(object, 0, object);
    Serve();
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].object, self);
    EXPECT_EQ(host.events[0].code, QV_PEV_USEROFF);
    EXPECT_EQ(host.events[0].text, "(User){alice}");
    EXPECT_EQ(host.events[0].peer, object);
    EXPECT_EQ(NameOf(object), "_PEER_:0:0:0:a000002:7000:0");
    EXPECT_EQ(peer.Entry(entry)->status, QV_PEER_CREATED);
    EXPECT_EQ(node->ObjectGetHandle("alice"), 0u);

    // Nothing further when the sync is lost again.
    node->Direct()->ObjectSyncSet(object, 0x00090001, object);
    node->Direct()->ObjectSyncSet(object, 0, object);
    Serve();
    EXPECT_EQ(host.events.size(), 1u);
}

// When the host cannot take event 33, the peer is cleaned up at once.
TEST_F(PeerSocket, OfflineEventRefusedCleansUpAtOnce)
{
    Start(true);
    AddPeer("server", 0x01);
    Incoming(addrA, "alice");
    ASSERT_EQ(Connect(addrA), 1);
    uint32_t object = node->ObjectGetHandle("_PEER_:0:0:0:a000002:7000:0");
    ASSERT_EQ(node->Direct()->ObjectSetName(object, "alice"), 1);
    peer.ForceStatus(EntryOf(object), QV_PEER_AUTH);
    host.answer = -1;
    // No self peer object: the event cannot be posted.
    node->ObjectDelete(peer.GetSelfPeer());
    Serve();
    node->Direct()->ObjectSyncSet(object, 0, object);
    Serve();
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(NameOf(object), "_PEER_:0:0:0:a000002:7000:0");
    EXPECT_EQ(peer.Entry(EntryOf(object))->status, QV_PEER_CREATED);
}

TEST_F(PeerSocket, LanScanWithPeerAnswersAtOnce)
{
    Start();
    uint32_t self = AddPeer("me", 0x01);
    (void)self;
    uint32_t svr = AddPeer("svr", 0x02);
    lan.AddPeer("bob", qvTestAddr4(192, 168, 1, 5, 7654));
    EXPECT_EQ(
        node->ObjectRequest(svr, QV_PREQ_LANSCAN, "(Peer){bob}(Timeout){5}(KeepFresh){30}", 0, 77),
        QV_OK);
    Serve();
    EXPECT_EQ(lan.scans, 1u);
    EXPECT_EQ(lan.lastAge, 30u);
    ASSERT_EQ(host.replies.size(), 1u);
    EXPECT_EQ(host.replies[0].code, 0u);
    EXPECT_EQ(host.replies[0].handle, 77u);
    EXPECT_EQ(host.replies[0].text, "(Size){1}(PeerList){(bob){(Addr){192.168.1.5:7654}}}");
}

TEST_F(PeerSocket, LanScanWithoutPeerAnswersAtTimeout)
{
    Start();
    uint32_t svr = AddPeer("svr", 0x02);
    EXPECT_EQ(node->ObjectRequest(svr, QV_PREQ_LANSCAN, "(Timeout){5}", 0, 9), QV_ERR_LATER);
    lan.AddPeer("bob", qvTestAddr4(192, 168, 1, 5, 7654));
    lan.AddPeer("carol", qvTestAddr4(192, 168, 1, 6, 7654));
    Seconds(4);
    EXPECT_TRUE(host.replies.empty());
    Seconds(2);
    ASSERT_EQ(host.replies.size(), 1u);
    EXPECT_EQ(host.replies[0].handle, 9u);
    EXPECT_EQ(host.replies[0].text,
              "(Size){2}(PeerList){(bob){(Addr){192.168.1.5:7654}}"
              "(carol){(Addr){192.168.1.6:7654}}}");
}

TEST_F(PeerSocket, LanScanResults)
{
    Start();
    uint32_t svr = AddPeer("svr", 0x02);
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"(Peer){bob}", QV_ERR_PARAM},  // Timeout required
        {"(Timeout){0}", QV_ERR_PARAM}, // and not zero
        {"(Timeout){x}", QV_ERR_PARAM},
        {"(Timeout){1}(KeepFresh){-}", QV_ERR_PARAM},
    };
    for (const auto& c : cases)
        EXPECT_EQ(node->ObjectRequest(svr, QV_PREQ_LANSCAN, c.text, 0, 1), c.expected) << c.text;
    uint8_t fixed[135] = {};
    EXPECT_EQ(node->ObjectRequest(svr, QV_PREQ_LANSCAN, fixed, sizeof(fixed), 1), QV_ERR_PARAM);
    lan.scanResult = 0;
    EXPECT_EQ(node->ObjectRequest(svr, QV_PREQ_LANSCAN, "(Timeout){1}", 0, 1), QV_ERR_SYSTEM);
    socket.lanPriv = nullptr;
    EXPECT_EQ(node->ObjectRequest(svr, QV_PREQ_LANSCAN, "(Timeout){1}", 0, 1), QV_ERR_SYSTEM);
    Restart(true);
    uint32_t other = AddPeer("other");
    EXPECT_EQ(node->ObjectRequest(other, QV_PREQ_LANSCAN, "(Timeout){1}", 0, 1), QV_ERR_STATE);
}

TEST_F(PeerSocket, LanAnnouncementTakesTheSelfName)
{
    Start();
    uint32_t svr = AddPeer("svr", 0x02);
    EXPECT_EQ(node->ObjectRequest(svr, QV_PREQ_PARAM,
                                  "(Item){1}(Value){(Enable){1}(Peer){p}(Label){lab}}", 0, 1),
              QV_OK);
    EXPECT_EQ(lan.enabled, 1u);
    EXPECT_EQ(lan.name, "p");
    EXPECT_EQ(lan.label, "lab");
    AddPeer("me", 0x01);
    EXPECT_EQ(node->ObjectRequest(svr, QV_PREQ_PARAM, "(Item){1}(Value){(Enable){1}}", 0, 1),
              QV_OK);
    EXPECT_EQ(lan.name, "me");
    EXPECT_EQ(lan.family, 0u);
}

} // namespace
