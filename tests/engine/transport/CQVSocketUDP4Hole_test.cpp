// Hole punching of the UDP over IPv4 driver over loopback sockets, on a
// clock the test moves: the routes to unknown peers, introductions through
// a real server-mode driver between two client drivers, the checks that
// keep forged datagrams from moving a hole, hole expiry and the give-up
// between two destination-following symmetric NATs. Clients bind "public"
// loopback addresses (127.0.1.x), so their public address is their own.
#include "UDP4TestKit.h"

#include <gtest/gtest.h>

#include <netinet/ip.h>

#include "QVDebugCapture.h"

namespace {

using namespace udp4kit;

QVUDP4Nat Nat(uint32_t uType, uint32_t uRute = 0)
{
    QVUDP4Nat n{};
    n.type = uType;
    n.keep = 20;
    n.rute = uRute;
    return n;
}

// A datagram with the time to live it arrived with.
struct TtlDatagram {
    std::vector<uint8_t> bytes;
    int ttl;
};

// Every datagram waiting on a socket that has IP_RECVTTL set.
std::vector<TtlDatagram> DrainTtl(int fd)
{
    std::vector<TtlDatagram> out;
    for (int i = 0; i < 1000; ++i) {
        uint8_t buf[2048];
        alignas(cmsghdr) uint8_t control[256];
        iovec iov{buf, sizeof(buf)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0)
            break;
        TtlDatagram d{std::vector<uint8_t>(buf, buf + n), -1};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&d.ttl, CMSG_DATA(c), sizeof(int));
        }
        out.push_back(std::move(d));
    }
    return out;
}

// A transport packet of kind 0x05 with 64 bytes of headroom.
struct Packet {
    std::vector<uint8_t> buf = std::vector<uint8_t>(64 + 16, 0);
    QVDrivBuf view{buf.data(), 64, static_cast<uint32_t>(buf.size()), 16, 0};
    Packet() { buf[65] = 0x05; }
};

int SendPacket(Node& n, const QVNetAddr4& dst, const QVNetAddr4* pRelay, uint32_t uFlag = 0)
{
    Packet p;
    const QVNetAddr to = qvAddr4ToAddr(dst);
    QVNetAddr relay{};
    if (pRelay != nullptr)
        relay = qvAddr4ToAddr(*pRelay);
    return n.driv.Send(&to, &p.view, pRelay != nullptr ? &relay : nullptr, uFlag);
}

struct PeerInfo {
    uint32_t code = 0;
    QVNetAddr4 seen{}, hole{}, priv{};
};

PeerInfo Info(Node& n, const QVNetAddr4& peer)
{
    PeerInfo r;
    QVNetAddr p = qvAddr4ToAddr(peer), a1{}, a2{}, a3{};
    n.driv.GetPeerInfo(&p, &r.code, &a1, &a2, &a3);
    r.seen = qvAddr4FromAddr(&a1);
    r.hole = qvAddr4FromAddr(&a2);
    r.priv = qvAddr4FromAddr(&a3);
    return r;
}

bool HasHole(Node& n, const QVNetAddr4& peer)
{
    return n.driv.HoleView(peer, nullptr, nullptr) == 1;
}

bool Connected(const Node& n, const QVNetAddr4& peer, uint32_t uAction)
{
    for (const auto& [a, act] : n.proc.connects) {
        if (qvAddr4Equal(a, peer) && act == uAction)
            return true;
    }
    return false;
}

// The server, played by a raw socket: answers loop requests with the given
// verdict and keeps everything else.
struct RawServer {
    RawSock sock{"127.0.1.1"};
    std::vector<Datagram> got;
    QVNetAddr4 Addr() const { return sock.Addr(); }
    void Answer(const QVUDP4Nat& nat)
    {
        for (Datagram& d : sock.Drain()) {
            if (d.bytes.size() > 1 && d.bytes[1] == QV_UDP4_LOOP_REQUEST) {
                QVUDP4Loop r{};
                r.kind = QV_UDP4_LOOP_REPLY;
                r.seen = d.from;
                r.nat = nat;
                sock.SendTo(d.from, LoopBytes(r));
            } else {
                got.push_back(std::move(d));
            }
        }
    }
    std::vector<Datagram> Take(uint8_t ucKind)
    {
        for (Datagram& d : sock.Drain())
            got.push_back(std::move(d));
        std::vector<Datagram> out, rest;
        for (Datagram& d : got)
            (d.bytes.size() > 1 && d.bytes[1] == ucKind ? out : rest).push_back(std::move(d));
        got = std::move(rest);
        return out;
    }
};

// One client driver on a public loopback address with a raw server.
struct HoleClientFixture : testing::Test {
    Node c;
    RawServer s;
    void StartClient(const QVUDP4Nat& nat, const char* ip = "127.0.1.21")
    {
        ASSERT_TRUE(s.sock.Ok());
        const QVNetAddr4 main = s.Addr();
        ASSERT_TRUE(c.Start(0, ip, 0, &main));
        c.Pump();
        s.Answer(nat);
        c.Pump();
        ASSERT_EQ(c.Local().ip, c.View().pub.ip);
    }
};

TEST_F(HoleClientFixture, FirstSendToAnotherIpIntroducesAndOpensWithTtl4)
{
    StartClient(Nat(QV_NAT_CONE | QV_NAT_FULL_CONE));
    RawSock peer("127.0.1.31");
    const int on = 1;
    ASSERT_EQ(0, setsockopt(peer.Fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)));
    const QVNetAddr4 relay = s.Addr();
    EXPECT_EQ(16, SendPacket(c, peer.Addr(), &relay));

    const std::vector<Datagram> pxy = s.Take(QV_UDP4_EXT_PXY_REQ_UP);
    ASSERT_EQ(1u, pxy.size());
    QVUDP4ExtPxy m{};
    ASSERT_EQ(1, qvUDP4ExtPxyRead(pxy[0].bytes.data(), pxy[0].bytes.size(), &m));
    EXPECT_EQ(1u, m.full);
    EXPECT_TRUE(qvAddr4Equal(m.pub, c.Local()));
    EXPECT_TRUE(qvAddr4Equal(m.dst, peer.Addr()));
    EXPECT_TRUE(qvAddr4Equal(m.cnnt[0], c.Local())); // a cone NAT: its public address
    EXPECT_TRUE(qvAddr4Equal(m.aim[0], peer.Addr()));
    EXPECT_EQ(QV_NAT_CONE | QV_NAT_FULL_CONE, m.reqType);
    EXPECT_TRUE(qvAddr4Equal(m.reqLocal, c.Local()));

    size_t holes = 0, packets = 0;
    for (const TtlDatagram& d : DrainTtl(peer.Fd())) {
        EXPECT_EQ(4, d.ttl);
        holes += d.bytes[1] == QV_UDP4_EXT_HOLE_REQUEST ? 1 : 0;
        packets += d.bytes[1] == 0x05 ? 1 : 0;
    }
    EXPECT_EQ(3u, holes);
    EXPECT_EQ(1u, packets);
    // The proxy request went with the default time to live.
    EXPECT_TRUE(s.Take(QV_UDP4_EXT_HOLE_REQUEST).empty());
}

// The socket layer may send before it is told the relay address: the hole
// it makes is direct only, and takes the relay address the next send gives
// (an introduction through the server follows), for a peer behind another
// IP and for one behind the same one.
TEST_F(HoleClientFixture, DirectOnlyHoleTakesTheRelayAddressWhenItComes)
{
    StartClient(Nat(QV_NAT_CONE));
    const QVNetAddr4 relay = s.Addr();
    RawSock other("127.0.1.32");
    QVNetAddr4 samePub = c.Local();
    samePub.port = static_cast<uint16_t>(samePub.port + 1);
    const struct {
        QVNetAddr4 peer;
        uint8_t ucUp;
    } kCases[] = {{other.Addr(), QV_UDP4_EXT_PXY_REQ_UP}, {samePub, QV_UDP4_PXY_REQ_UP}};
    for (const auto& k : kCases) {
        SendPacket(c, k.peer, nullptr);
        uint32_t uFlags = 0;
        ASSERT_EQ(1, c.driv.HoleView(k.peer, &uFlags, nullptr));
        EXPECT_NE(0u, uFlags & 0x10);
        EXPECT_TRUE(s.Take(k.ucUp).empty());
        SendPacket(c, k.peer, &relay);
        ASSERT_EQ(1, c.driv.HoleView(k.peer, &uFlags, nullptr));
        EXPECT_EQ(0u, uFlags & 0x10);
        EXPECT_EQ(1u, s.Take(k.ucUp).size());
    }
}

TEST_F(HoleClientFixture, SamePublicIpPeerIsIntroducedThroughTheServer)
{
    StartClient(Nat(QV_NAT_CONE));
    const QVNetAddr4 relay = s.Addr();
    QVNetAddr4 peerMain = c.Local();
    peerMain.port = static_cast<uint16_t>(peerMain.port + 1);
    // Nothing to send yet: the proxy request goes to the server.
    EXPECT_EQ(0, SendPacket(c, peerMain, &relay));
    const std::vector<Datagram> up = s.Take(QV_UDP4_PXY_REQ_UP);
    ASSERT_EQ(1u, up.size());
    ASSERT_EQ(QV_UDP4_PXY_SIZE, up[0].bytes.size());
    QVNetAddr4 a[5];
    ASSERT_EQ(1, qvUDP4AddrsRead(up[0].bytes.data(), QV_UDP4_PXY_SIZE, a, 5));
    EXPECT_TRUE(qvAddr4Equal(a[0], c.Local()));
    EXPECT_TRUE(qvAddr4Equal(a[3], peerMain));

    // The server's 0x86 gives the peer's private address; connect requests
    // go there, and the answer from there makes it the private path.
    RawSock priv("127.0.0.41");
    const QVNetAddr4 down[5] = {c.Local(), c.Local(), c.Local(), peerMain, priv.Addr()};
    std::vector<uint8_t> d(QV_UDP4_PXY_SIZE);
    qvUDP4AddrsWrite(d.data(), QV_UDP4_PXY_REPLY_DOWN, 0, down, 5);
    RawSock stranger("127.0.1.99");
    stranger.SendTo(c.Local(), d); // only the server may introduce
    c.Pump();
    EXPECT_TRUE(priv.Drain().empty());
    s.sock.SendTo(c.Local(), d);
    c.Pump();
    const std::vector<Datagram> req = priv.Drain(100);
    ASSERT_EQ(1u, CountKind(req, QV_UDP4_CNNT_REQUEST));
    QVNetAddr4 r[5];
    ASSERT_EQ(1, qvUDP4AddrsRead(req[0].bytes.data(), req[0].bytes.size(), r, 5));
    EXPECT_TRUE(qvAddr4Equal(r[2], priv.Addr()));
    EXPECT_TRUE(qvAddr4Equal(r[3], peerMain));

    std::vector<uint8_t> reply = req[0].bytes;
    reply[1] = QV_UDP4_CNNT_REPLY;
    reply[2] = QV_UDP4_CNNT_HEADER_REP;
    qvAddr4Write(reply.data() + 28, peerMain);
    // A reply from an address no request went to is not taken.
    stranger.SendTo(c.Local(), reply);
    c.Pump();
    EXPECT_FALSE(Connected(c, peerMain, 1));
    priv.SendTo(c.Local(), reply);
    c.Pump();
    EXPECT_TRUE(Connected(c, peerMain, 1));
    const PeerInfo info = Info(c, peerMain);
    EXPECT_EQ(12u, info.code);
    EXPECT_TRUE(qvAddr4Equal(info.hole, priv.Addr()));
    // Packets now go to the private address, behind the data header.
    EXPECT_GT(SendPacket(c, peerMain, &relay), 0);
    const std::vector<Datagram> got = priv.Drain(100);
    ASSERT_EQ(1u, CountKind(got, QV_UDP4_DATA));
}

// The Peer class gives the peer's private address as the second address:
// for a peer behind the same public IP it is where connect requests go,
// and the introduction still goes through the server.
TEST_F(HoleClientFixture, SamePublicIpPeerGivenItsPrivateAddressIsReachedThere)
{
    StartClient(Nat(QV_NAT_CONE));
    QVNetAddr4 peerMain = c.Local();
    peerMain.port = static_cast<uint16_t>(peerMain.port + 1);
    RawSock priv("127.0.0.42");
    const QVNetAddr4 second = priv.Addr();
    EXPECT_EQ(0, SendPacket(c, peerMain, &second));
    const std::vector<Datagram> up = s.Take(QV_UDP4_PXY_REQ_UP);
    ASSERT_EQ(1u, up.size());
    QVNetAddr4 a[5];
    ASSERT_EQ(1, qvUDP4AddrsRead(up[0].bytes.data(), QV_UDP4_PXY_SIZE, a, 5));
    EXPECT_TRUE(qvAddr4Equal(a[3], peerMain));
    const std::vector<Datagram> req = priv.Drain(100);
    EXPECT_EQ(0u, CountKind(req, QV_UDP4_PXY_REQ_UP));
    ASSERT_EQ(1u, CountKind(req, QV_UDP4_CNNT_REQUEST));
    const Datagram& cnnt = req[0].bytes[1] == QV_UDP4_CNNT_REQUEST ? req[0] : req.back();

    // The peer answers from its private address: the private path.
    std::vector<uint8_t> reply = cnnt.bytes;
    reply[1] = QV_UDP4_CNNT_REPLY;
    reply[2] = QV_UDP4_CNNT_HEADER_REP;
    qvAddr4Write(reply.data() + 28, peerMain);
    priv.SendTo(c.Local(), reply);
    c.Pump();
    EXPECT_TRUE(Connected(c, peerMain, 1));
    EXPECT_EQ(12u, Info(c, peerMain).code);
    EXPECT_GT(SendPacket(c, peerMain, &second), 0);
    EXPECT_EQ(1u, CountKind(priv.Drain(100), QV_UDP4_DATA));
}

TEST_F(HoleClientFixture, PrivateSourceOwnedByAnotherHoleFreesIt)
{
    StartClient(Nat(QV_NAT_CONE));
    const QVNetAddr4 relay = s.Addr();
    QVNetAddr4 x = c.Local(), y = c.Local();
    x.port = static_cast<uint16_t>(x.port + 1);
    y.port = static_cast<uint16_t>(x.port + 2);
    RawSock lan("127.0.0.42");
    auto connectFrom = [&](const QVNetAddr4& main) {
        std::vector<uint8_t> d(QV_UDP4_CNNT_SIZE);
        const QVNetAddr4 a[5] = {main, lan.Addr(), c.Local(), c.Local(), QVNetAddr4{}};
        qvUDP4AddrsWrite(d.data(), QV_UDP4_CNNT_REQUEST, QV_UDP4_CNNT_HEADER_REQ, a, 5);
        lan.SendTo(c.Local(), d);
        c.Pump();
    };
    // Without an introduction no hole is made, and none is answered.
    connectFrom(y);
    EXPECT_FALSE(HasHole(c, y));
    EXPECT_TRUE(lan.Drain().empty());

    // An introduction counts for 10 s.
    SendPacket(c, y, &relay); // introduces y
    for (int i = 0; i < 11; ++i)
        c.Second();
    connectFrom(y);
    EXPECT_EQ(0u, Info(c, y).hole.ip);
    lan.Drain(50);
    SendPacket(c, y, &relay); // introduces y again
    connectFrom(y);
    EXPECT_EQ(1u, CountKind(lan.Drain(100), QV_UDP4_CNNT_REPLY));
    EXPECT_TRUE(qvAddr4Equal(Info(c, y).hole, lan.Addr()));

    SendPacket(c, x, &relay); // introduces x; the same private source
    connectFrom(x);
    EXPECT_TRUE(qvAddr4Equal(Info(c, x).hole, lan.Addr()));
    EXPECT_EQ(12u, Info(c, x).code);
    EXPECT_FALSE(HasHole(c, y)); // y's hole is gone
}

TEST_F(HoleClientFixture, SilentHoleIsFreedAfterSixtySeconds)
{
    StartClient(Nat(QV_NAT_CONE));
    RawSock peer("127.0.1.32");
    SendPacket(c, peer.Addr(), nullptr);
    for (int i = 0; i < 59; ++i)
        c.Second();
    EXPECT_TRUE(HasHole(c, peer.Addr()));
    c.Second();
    EXPECT_FALSE(HasHole(c, peer.Addr()));
}

TEST_F(HoleClientFixture, LocalConnectToAnotherPublicAddressIsIgnored)
{
    StartClient(Nat(QV_NAT_CONE));
    RawSock peer("127.0.1.33");
    SendPacket(c, peer.Addr(), nullptr); // the hole exists
    peer.Drain();
    auto localConnect = [&](const QVNetAddr4& dst) {
        std::vector<uint8_t> d(QV_UDP4_EXT_CNNT_SIZE);
        const QVNetAddr4 a[4] = {QVNetAddr4{}, peer.Addr(), dst, peer.Addr()};
        qvUDP4AddrsWrite(d.data(), QV_UDP4_EXT_LCL_CNNT_REQUEST, 0, a, 4);
        peer.SendTo(c.Local(), d);
        c.Pump();
        return peer.Drain(50);
    };
    QVNetAddr4 other = c.Local();
    other.port = static_cast<uint16_t>(other.port + 7);
    QVDebugCapture cap;
    EXPECT_TRUE(localConnect(other).empty());
    EXPECT_NE(std::string::npos,
              cap.Text().find("SocketUDP4::ActExtLclCnntRequest: dst addr no match!"));
    EXPECT_EQ(1u, CountKind(localConnect(c.Local()), QV_UDP4_EXT_LCL_CNNT_REPLY));
}

TEST_F(HoleClientFixture, BothDestinationFollowingNatsGiveUpTheDirectPath)
{
    QVUDP4Nat nat = Nat(QV_NAT_SYMMETRIC, 3);
    nat.sameIp = A4("127.0.1.21", 0).ip;
    StartClient(nat);
    RawSock peer("127.0.1.34");
    const QVNetAddr4 relay = s.Addr();
    SendPacket(c, peer.Addr(), &relay);
    const std::vector<Datagram> pxy = s.Take(QV_UDP4_EXT_PXY_REQ_UP);
    ASSERT_EQ(1u, pxy.size());
    QVUDP4ExtPxy m{};
    ASSERT_EQ(1, qvUDP4ExtPxyRead(pxy[0].bytes.data(), pxy[0].bytes.size(), &m));
    // The predicted port follows the peer's port relative to the server's.
    EXPECT_EQ(qvUDP4FollowPort(c.Local().port, s.Addr().port, peer.Addr().port), m.cnnt[0].port);
    EXPECT_EQ(1u, m.cnnt[0].extra);

    m.kind = QV_UDP4_EXT_PXY_REPLY_DOWN;
    m.dstType = QV_NAT_SYMMETRIC;
    m.dstRute = 3;
    m.aim[0] = peer.Addr();
    uint8_t buf[QV_UDP4_EXT_PXY_SIZE];
    const uint32_t n = qvUDP4ExtPxyWrite(m, buf);
    RawSock stranger("127.0.1.98");
    stranger.SendTo(c.Local(), buf, n); // not a helper: ignored
    c.Pump();
    EXPECT_TRUE(c.proc.connects.empty());
    s.sock.SendTo(c.Local(), buf, n);
    c.Pump();
    EXPECT_TRUE(Connected(c, peer.Addr(), 0));
    EXPECT_EQ(0u, CountKind(peer.Drain(50), QV_UDP4_EXT_CNNT_REQUEST));
}

TEST_F(HoleClientFixture, ConnectBurstsOfAnUnreachedPeerComeOnceASecond)
{
    StartClient(Nat(QV_NAT_CONE));
    RawSock peer("127.0.1.35");
    const QVNetAddr4 relay = s.Addr();
    SendPacket(c, peer.Addr(), &relay);
    // The helper's reply (played by the server) ends the exchange.
    QVUDP4ExtPxy m{};
    const std::vector<Datagram> pxy = s.Take(QV_UDP4_EXT_PXY_REQ_UP);
    ASSERT_EQ(1u, pxy.size());
    ASSERT_EQ(1, qvUDP4ExtPxyRead(pxy[0].bytes.data(), pxy[0].bytes.size(), &m));
    m.kind = QV_UDP4_EXT_PXY_REPLY_DOWN;
    m.dstType = QV_NAT_CONE;
    m.aim[0] = peer.Addr();
    uint8_t buf[QV_UDP4_EXT_PXY_SIZE];
    s.sock.SendTo(c.Local(), buf, qvUDP4ExtPxyWrite(m, buf));
    c.Pump();
    EXPECT_EQ(1u, CountKind(peer.Drain(50), QV_UDP4_EXT_CNNT_REQUEST));
    // Ten packets in the next second draw one more burst, not ten.
    c.Second();
    for (int i = 0; i < 10; ++i)
        SendPacket(c, peer.Addr(), &relay);
    const std::vector<Datagram> got = peer.Drain(50);
    EXPECT_EQ(1u, CountKind(got, QV_UDP4_EXT_CNNT_REQUEST));
    EXPECT_EQ(10u, CountKind(got, 0x05));
    EXPECT_EQ(1u, s.Take(QV_UDP4_EXT_PXY_REQ_UP).size());
}

TEST_F(HoleClientFixture, SymmetricNodeRefreshesASilentHoleAfterNatKeep)
{
    QVUDP4Nat nat = Nat(QV_NAT_SYMMETRIC, 2);
    nat.sameIp = A4("127.0.1.21", 0).ip;
    StartClient(nat); // NatKeep 20
    RawSock peer("127.0.1.36");
    SendPacket(c, peer.Addr(), nullptr);
    // The peer answers one external hole request: its hole address.
    std::vector<Datagram> got = peer.Drain(50);
    ASSERT_EQ(3u, CountKind(got, QV_UDP4_EXT_HOLE_REQUEST));
    std::vector<uint8_t> reply = got[0].bytes;
    reply[1] = QV_UDP4_EXT_HOLE_REPLY;
    qvAddr4Write(reply.data() + 4, peer.Addr());
    peer.SendTo(c.Local(), reply);
    c.Pump();
    c.Second();
    SendPacket(c, peer.Addr(), nullptr); // sent after the last receive
    peer.Drain(50);
    for (int i = 0; i < 19; ++i)
        c.Second();
    EXPECT_EQ(0u, CountKind(peer.Drain(), QV_UDP4_EXT_HOLE_REQUEST));
    c.Second(); // 21 s after the last receive
    EXPECT_EQ(1u, CountKind(peer.Drain(50), QV_UDP4_EXT_HOLE_REQUEST));
}

// Two clients and a real server-mode driver on public loopback addresses.
struct PairFixture : testing::Test {
    Node sv, a, b;
    void SetUp() override
    {
        ASSERT_TRUE(sv.Start(1, "127.0.1.1", 0, nullptr));
        const QVNetAddr4 main = sv.Local();
        ASSERT_TRUE(a.Start(0, "127.0.1.21", 0, &main));
        ASSERT_TRUE(b.Start(0, "127.0.1.22", 0, &main));
        PumpAll({&sv, &a, &b});
        ASSERT_NE(0u, a.View().pub.ip);
        ASSERT_NE(0u, b.View().pub.ip);
    }
};

TEST_F(PairFixture, IntroductionThroughTheServerConnectsBothSides)
{
    const QVNetAddr4 relay = sv.Local();
    EXPECT_GT(SendPacket(a, b.Local(), &relay), 0);
    PumpAll({&sv, &a, &b});
    EXPECT_TRUE(Connected(a, b.Local(), 1));
    EXPECT_TRUE(Connected(b, a.Local(), 1));
    EXPECT_TRUE(qvAddr4Equal(Info(a, b.Local()).hole, b.Local()));
    EXPECT_TRUE(qvAddr4Equal(Info(b, a.Local()).hole, a.Local()));

    // A third host's forged connect requests answer nothing that moves the
    // reached holes, and its forged data header neither.
    RawSock forger("127.0.1.66");
    std::vector<uint8_t> d(QV_UDP4_EXT_CNNT_SIZE);
    const QVNetAddr4 f[4] = {a.Local(), b.Local(), a.Local(), forger.Addr()};
    qvUDP4AddrsWrite(d.data(), QV_UDP4_EXT_CNNT_REQUEST, 0, f, 4);
    forger.SendTo(a.Local(), d);
    std::vector<uint8_t> c89(QV_UDP4_CNNT_SIZE);
    const QVNetAddr4 g[5] = {b.Local(), forger.Addr(), a.Local(), a.Local(), QVNetAddr4{}};
    qvUDP4AddrsWrite(c89.data(), QV_UDP4_CNNT_REQUEST, QV_UDP4_CNNT_HEADER_REQ, g, 5);
    forger.SendTo(a.Local(), c89);
    std::vector<uint8_t> hdr(QV_UDP4_DATA_HEAD + 8, 0);
    qvUDP4AddrMsgWrite(hdr.data(), QV_UDP4_DATA, 0, b.Local());
    hdr[QV_UDP4_DATA_HEAD + 1] = 0x05;
    forger.SendTo(a.Local(), hdr);
    a.Pump();
    EXPECT_TRUE(qvAddr4Equal(Info(a, b.Local()).hole, b.Local()));
    // The header's new source was asked; its silence leaves the hole.
    const std::vector<Datagram> asked = forger.Drain(50);
    EXPECT_EQ(1u, CountKind(asked, QV_UDP4_EXT_CNNT_REQUEST));
    a.Pump();
    EXPECT_TRUE(qvAddr4Equal(Info(a, b.Local()).hole, b.Local()));
    EXPECT_EQ(4u, Info(a, b.Local()).code); // the peer reported itself public
}

TEST_F(PairFixture, TryConnectSendsAnIntroductionThroughTheGivenHelper)
{
    SendPacket(a, b.Local(), nullptr); // a direct-only hole
    PumpAll({&sv, &a, &b});
    EXPECT_TRUE(a.proc.connects.empty());
    const QVNetAddr peer = qvAddr4ToAddr(b.Local());
    const QVNetAddr helper = qvAddr4ToAddr(sv.Local());
    a.driv.TryConnect(&peer, &helper, 0);
    PumpAll({&sv, &a, &b});
    EXPECT_TRUE(Connected(a, b.Local(), 1));
    EXPECT_TRUE(Connected(b, a.Local(), 1));
}

} // namespace
