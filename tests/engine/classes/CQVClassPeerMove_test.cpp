// The server names a new address for a peer whose link is connected (its
// NAT forgot its mappings): the link follows the peer and keeps its state;
// only a link that cannot follow is replaced by a new socket, with the
// queued messages moved to it.
#include "QVPeerStatic.h"

namespace {

using namespace qvpeer;

class PeerMove : public QVPeerStaticTest {
protected:
    uint32_t bob = 0, bobEntry = 0;
    const QVNetAddr bobAt = qvTestAddr4(198, 51, 100, 70, 4000);
    const QVNetAddr bobNow = qvTestAddr4(198, 51, 100, 70, 4711);

    // bob confirmed at bobAt, then the server names bobNow; the socket
    // layer answers `follows` when asked to move the link. bob's first
    // socket.
    uint32_t Run(int follows)
    {
        StartClient();
        bob = AddPeer("bob", 0, &bobEntry);
        FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, bobAt, ""), LastStatusParam());
        EXPECT_EQ(peer.Entry(bobEntry)->status, QV_PEER_AUTH);
        const uint32_t sock = peer.Entry(bobEntry)->sock;
        socket.moveResult = follows;
        socket.deleted.clear();
        socket.moves.clear();
        EXPECT_EQ(Request(bob, QV_PREQ_STATUS, ""), QV_OK);
        FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, bobNow, ""), LastStatusParam());
        const CQVClassPeer::PeerEntry* e = peer.Entry(bobEntry);
        EXPECT_TRUE(qvAddrEqual(&e->addr, &bobNow));
        EXPECT_EQ(peer.EntryByAddr(&bobNow), bobEntry);
        EXPECT_EQ(peer.EntryByAddr(&bobAt), CQVClassPeer::kNone);
        EXPECT_EQ(socket.movedSocks, std::vector<uint32_t>{sock});
        return sock;
    }
};

TEST_F(PeerMove, ConnectedLinkFollowsTheNewAddress)
{
    const uint32_t sock = Run(1);
    const CQVClassPeer::PeerEntry* e = peer.Entry(bobEntry);
    EXPECT_EQ(e->sock, sock);
    EXPECT_TRUE(socket.deleted.empty());
    EXPECT_TRUE(socket.moves.empty());
}

TEST_F(PeerMove, LinkThatCannotFollowIsReplacedWithItsQueue)
{
    const uint32_t sock = Run(0);
    const CQVClassPeer::PeerEntry* e = peer.Entry(bobEntry);
    EXPECT_NE(e->sock, sock);
    EXPECT_EQ(socket.deleted, std::vector<uint32_t>{sock});
    ASSERT_EQ(socket.moves.size(), 1u);
    EXPECT_EQ(socket.moves[0], std::make_pair(sock, e->sock));
}

} // namespace
