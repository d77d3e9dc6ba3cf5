// Hole punching between two engines' socket stacks in a network lab: a
// server-mode engine on the public segment, engine A behind router r1 and
// engine B behind router r2, for every ordered pair of router behaviours.
// A opens a socket to B's public address with the server as relay address;
// the UDP over IPv4 drivers introduce the two through the server and punch
// a path; then 1 MiB at priority 2 crosses and arrives with the same
// SHA-256. Pairs that cannot punch (a symmetric side against a port filter
// or another symmetric side) meet through a forwarding engine on s2 instead
// (path 24). The test prints the path code each side sees and the connect
// time. Further cases: two hosts behind one router take the private path
// (12), forged connect requests from a third host leave a reached hole
// alone, full-cone pairs move 2 MiB with 2% loss, and the first datagrams
// to an unknown peer arrive with the time to live they left with (4) minus
// the two routers.
#include "QVStackLabKit.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "QVTimerEnv.h"
#include "qvResolve.h"

namespace {

using namespace stacklab;

constexpr auto kConnectLimit = std::chrono::seconds(60);
constexpr auto kTransferLimit = std::chrono::seconds(180); // generous: sanitizer builds
constexpr const char* kHoleServer = "203.0.113.10:5000";

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

QVNetAddr Addr(const char* text)
{
    QVNetAddr a{};
    EXPECT_EQ(1, qvDomainToAddr(text, 0, &a, nullptr, 0, 1));
    return a;
}

// The server engine and the clients of one lab, each with its main
// connection to the server up.
struct Lab {
    QVLab lab;
    Engine s;
    std::vector<std::unique_ptr<Engine>> clients;

    Lab(const std::vector<std::string>& options, const std::vector<std::string>& hosts)
        : lab(options), s(lab, "s1")
    {
        for (const std::string& h : hosts)
            clients.push_back(std::make_unique<Engine>(lab, h));
    }
    ~Lab()
    {
        for (auto& c : clients)
            c->host.Run([&] { c->stack.Socket().Clean(); });
        s.host.Run([&] { s.stack.Socket().Clean(); });
    }
    Engine& C(size_t i) { return *clients[i]; }

    // Starts every engine; false when one did not reach the server. With
    // iFwdNode >= 0 the server offers the forward-node service, that client
    // forwards (a rate set) and the others use forward nodes.
    bool Start(int iFwdNode = -1)
    {
        const QVNetAddr server = Addr(kHoleServer);
        int ok = 0;
        s.host.Run([&] {
            QVSockConfig cfg{};
            cfg.serverMode = 1;
            if (iFwdNode >= 0)
                cfg.option = 0x08; // the forward-node service
            s.stack.Socket().SetConfig(&cfg);
            s.stack.Socket().SetLocalAddr(&server);
            ok = s.stack.Socket().Initialize(nullptr);
            s.stack.Socket().SetSockName("qv-s");
        });
        if (ok != 1)
            return false;
        std::vector<int> toServer(clients.size(), -1);
        for (size_t i = 0; i < clients.size(); ++i) {
            Engine& c = C(i);
            c.host.Run([&] {
                if (iFwdNode >= 0) {
                    const bool bNode = static_cast<int>(i) == iFwdNode;
                    const uint32_t uRate = bNode ? 50u << 20 : 0;
                    const uint32_t uUse = bNode ? 0 : 1;
                    c.stack.Udp4().SetParam(0, &uRate);
                    c.stack.Udp4().SetParam(3, &uUse);
                }
                ok = c.stack.Socket().Initialize(nullptr);
                c.stack.Socket().SetSockName("qv-c");
                c.stack.Socket().SetMainAddr(&server, 0);
                QVNetAddr to = server;
                toServer[i] = c.stack.Socket().Add(&to, 0, 1, 1);
            });
            if (ok != 1 || toServer[i] < 0)
                return false;
        }
        return WaitUntil(
            [&] {
                for (size_t i = 0; i < clients.size(); ++i) {
                    if (C(i).MainType() != QV_ADDRTYPE_UDP4 ||
                        !C(i).IsConnected(static_cast<uint32_t>(toServer[i])))
                        return false;
                }
                return true;
            },
            kConnectLimit);
    }
};

QVNetAddr4 PubOf(Engine& e)
{
    QVNetAddr a{};
    e.stack.Udp4().GetPubAddr(&a);
    return qvAddr4FromAddr(&a);
}

uint32_t NatTypeOf(Engine& e)
{
    CQVSocketUDP4::NatView v{};
    e.stack.Udp4().GetNatView(&v);
    return v.nat.type;
}

// The manager's route to the peer is direct (not through the server's
// relay prefix) over address type 0, and the driver's hole is reached (or
// direct-only: made before the relay address was known, it sends straight
// to the address the peer's datagrams come from).
bool DirectTo(Engine& e, const QVNetAddr4& peer)
{
    QVNetAddr p = qvAddr4ToAddr(peer);
    QVSockProcPeerView v{};
    if (e.stack.Manager().PeerView(e.stack.Manager().PeerFind(&p), &v) != 1)
        return false;
    uint32_t uFlags = 0;
    if (e.stack.Udp4().HoleView(peer, &uFlags, nullptr) != 1)
        return false;
    return v.cur == QV_ADDRTYPE_UDP4 && qvAddrEqual(&v.tunnel, &v.main) && (uFlags & 0x30) != 0;
}

uint32_t PathCode(Engine& e, const QVNetAddr4& peer)
{
    uint32_t uCode = 0;
    QVNetAddr p = qvAddr4ToAddr(peer);
    e.stack.Udp4().GetPeerInfo(&p, &uCode, nullptr, nullptr, nullptr);
    return uCode;
}

// A opens a socket to B's public address with the server as relay address
// and waits until both sides hold a connected socket. The socket, or -1.
int Connect(Engine& a, Engine& b, std::chrono::milliseconds* pTook)
{
    const QVNetAddr server = Addr(kHoleServer);
    QVNetAddr peer = qvAddr4ToAddr(PubOf(b));
    const size_t before = b.Added();
    int sock = -1;
    const auto t0 = Clock::now();
    a.host.Run([&] {
        sock = a.stack.Socket().Add(&peer, 0, 1, 1);
        if (sock >= 0)
            a.stack.Socket().SetPeerAddr(static_cast<uint32_t>(sock), &server);
    });
    if (sock < 0)
        return -1;
    if (!WaitUntil([&] { return a.IsConnected(static_cast<uint32_t>(sock)) && b.Added() > before; },
                   kConnectLimit))
        return -1;
    *pTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    return sock;
}

// ---- The matrix ----

struct Behaviour {
    const char* name;
    std::vector<std::string> nat; // 'qvlab.sh nat' arguments after the router
    bool symmetric;               // any symmetric mapping
    bool periodic;                // a port pattern that spray punching uses
    bool portFilter;              // filters by address and port
};

const Behaviour kBehaviours[] = {
    {"public", {"public"}, false, false, false},
    {"fullcone", {"fullcone"}, false, false, false},
    {"restricted", {"restricted"}, false, false, false},
    {"portrestricted", {"portrestricted"}, false, false, true},
    {"symmetric", {"symmetric"}, true, false, true},
    {"periodic31", {"periodic", "period=31", "count=3", "count2=5"}, true, true, true},
};

// Whether a pair cannot punch with plain holes: a symmetric side against a
// port filter or another symmetric side. The periodic NAT hands out its
// ports in order within a period, so the sequential prediction finds them
// and it punches a port filter like a cone NAT (spray punching is its other
// way); the other pairs meet through a forward node.
bool NeedsForwardNode(const Behaviour& x, const Behaviour& y)
{
    auto blocked = [](const Behaviour& sym, const Behaviour& other) {
        if (!sym.symmetric || !other.portFilter)
            return false;
        return !(sym.periodic && !other.symmetric);
    };
    return blocked(x, y) || blocked(y, x);
}

struct PairCase {
    size_t a, b;
};

std::string PairName(const PairCase& p)
{
    return std::string(kBehaviours[p.a].name) + "_to_" + kBehaviours[p.b].name;
}

void PrintTo(const PairCase& p, std::ostream* os)
{
    *os << PairName(p);
}

class CQVSocketUDP4Hole : public testing::TestWithParam<PairCase> { };

TEST_P(CQVSocketUDP4Hole, PairConnectsAndCarriesAMiB)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    const Behaviour& x = kBehaviours[GetParam().a];
    const Behaviour& y = kBehaviours[GetParam().b];
    // Those pairs get a forwarding engine on s2, the public segment.
    const bool bFwd = NeedsForwardNode(x, y);
    Reader reader; // outlives the engines that feed it
    Lab l(bFwd ? std::vector<std::string>{"--servers", "2"} : std::vector<std::string>{},
          bFwd ? std::vector<std::string>{"a1", "b1", "s2"} : std::vector<std::string>{"a1", "b1"});
    ASSERT_TRUE(l.lab.IsUp());
    for (const auto& [router, b] : {std::pair{"r1", &x}, std::pair{"r2", &y}}) {
        std::vector<std::string> args = {router};
        args.insert(args.end(), b->nat.begin(), b->nat.end());
        ASSERT_EQ(0, l.lab.Command("nat", args));
    }
    ASSERT_TRUE(l.s.host.Ok() && l.C(0).host.Ok() && l.C(1).host.Ok());
    l.C(1).reader = &reader;
    ASSERT_TRUE(l.Start(bFwd ? 2 : -1));
    Engine& a = l.C(0);
    Engine& b = l.C(1);
    // The verdicts settle within a few loop replies.
    WaitUntil([&] { return NatTypeOf(a) != 0 && NatTypeOf(b) != 0; }, std::chrono::seconds(20));
    if (bFwd) {
        ASSERT_TRUE(
            WaitUntil([&] { return l.C(2).stack.Udp4().FwdNodeStatus() == 1; }, kConnectLimit))
            << "s2 never offered itself as a forward node";
    }
    std::chrono::milliseconds took{};
    const int sock = Connect(a, b, &took);
    ASSERT_GE(sock, 0) << x.name << " -> " << y.name << " did not connect";
    const uint32_t codeAB = PathCode(a, PubOf(b));
    const uint32_t codeBA = PathCode(b, PubOf(a));
    const Bytes bulk = MakeBulk(1u << 20, 7);
    ASSERT_NO_FATAL_FAILURE(
        SendBulk(a.stack.Socket(), static_cast<uint32_t>(sock), bulk, reader, kTransferLimit));
    printf("[ MATRIX   ] %-14s -> %-14s path A->B %2u, B->A %2u, NAT %#x/%#x, connect %lld ms, "
           "direct %d/%d\n",
           x.name, y.name, codeAB, codeBA, NatTypeOf(a), NatTypeOf(b),
           static_cast<long long>(took.count()), DirectTo(a, PubOf(b)), DirectTo(b, PubOf(a)));
    EXPECT_EQ(bulk.size(), reader.Bulk());
    EXPECT_EQ(Sha256(bulk), reader.Finish());
    EXPECT_EQ(0u, reader.Faults());
    if (bFwd) {
        // Through the node (24) both ways, and the bulk went through it.
        EXPECT_EQ(24u, codeAB);
        EXPECT_EQ(24u, codeBA);
        Engine& n = l.C(2);
        EXPECT_GE(n.stack.Udp4().FwdNodeForwarded(0) + n.stack.Udp4().FwdNodeForwarded(1),
                  (1u << 20) / 1500);
        return;
    }
    EXPECT_TRUE(DirectTo(a, PubOf(b)) || DirectTo(b, PubOf(a))) << "not a punched path";
    // A direct path, named by the peer's NAT type once a helper exchange
    // told it (public 4, full cone 5, cone 7, symmetric 8); a hole that
    // never got a relay address stays direct-only and learns no type (0).
    // Never the same-NAT codes nor a forward node.
    for (uint32_t c : {codeAB, codeBA})
        EXPECT_TRUE(c == 0 || c == 4 || c == 5 || c == 7 || c == 8) << c;
}

std::vector<PairCase> AllPairs()
{
    std::vector<PairCase> v;
    const size_t n = sizeof(kBehaviours) / sizeof(kBehaviours[0]);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            v.push_back(PairCase{i, j});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Routers, CQVSocketUDP4Hole, testing::ValuesIn(AllPairs()),
                         [](const testing::TestParamInfo<PairCase>& info) {
                             return PairName(info.param);
                         });

// ---- Further cases ----

TEST(CQVSocketUDP4HoleLab, SameNatPairTakesThePrivatePath)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    Reader reader;
    Lab l({"--hosts", "2", "--nat1", "portrestricted"}, {"a1", "a2"});
    ASSERT_TRUE(l.lab.IsUp());
    l.C(1).reader = &reader;
    ASSERT_TRUE(l.Start());
    std::chrono::milliseconds took{};
    const int sock = Connect(l.C(0), l.C(1), &took);
    ASSERT_GE(sock, 0);
    // Both show the same public IP; each reaches the other at 10.0.1.x.
    EXPECT_EQ(PubOf(l.C(0)).ip, PubOf(l.C(1)).ip);
    EXPECT_EQ(12u, PathCode(l.C(0), PubOf(l.C(1))));
    EXPECT_EQ(12u, PathCode(l.C(1), PubOf(l.C(0))));
    const Bytes bulk = MakeBulk(256u << 10, 9);
    ASSERT_NO_FATAL_FAILURE(
        SendBulk(l.C(0).stack.Socket(), static_cast<uint32_t>(sock), bulk, reader, kTransferLimit));
    EXPECT_EQ(Sha256(bulk), reader.Finish());
    printf("[ MATRIX   ] same NAT (portrestricted) path 12, connect %lld ms\n",
           static_cast<long long>(took.count()));
}

TEST(CQVSocketUDP4HoleLab, ForgedConnectRequestsLeaveAReachedHole)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    Reader reader;
    Lab l({"--servers", "2", "--nat1", "fullcone", "--nat2", "fullcone"}, {"a1", "b1"});
    ASSERT_TRUE(l.lab.IsUp());
    l.C(1).reader = &reader;
    ASSERT_TRUE(l.Start());
    std::chrono::milliseconds took{};
    const int sock = Connect(l.C(0), l.C(1), &took);
    ASSERT_GE(sock, 0);
    Engine& b = l.C(1);
    const QVNetAddr4 aPub = PubOf(l.C(0));
    const QVNetAddr4 bPub = PubOf(b);
    QVNetAddr4 before{};
    uint32_t uFlags = 0;
    // B takes the socket from A's first request, which may have come through
    // the server's tunnel before any of A's packets came through the hole.
    // (A wait on the hole, bounded for a loaded machine: 15 s ran out once
    // on two cores beside a full test run.)
    ASSERT_TRUE(WaitUntil(
        [&] { return b.stack.Udp4().HoleView(aPub, &uFlags, &before) == 1 && (uFlags & 0x20); },
        std::chrono::seconds(60)))
        << "B's hole for A is not reached (flags " << uFlags << ")";

    // s2, a third host on the public segment, claims to be A.
    const int fd = l.lab.Socket("s2", AF_INET, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = bPub.ip;
    to.sin_port = htons(bPub.port);
    uint8_t c93[QV_UDP4_EXT_CNNT_SIZE];
    const QVNetAddr4 a93[4] = {bPub, aPub, bPub, QVNetAddr4{}};
    qvUDP4AddrsWrite(c93, QV_UDP4_EXT_CNNT_REQUEST, 0, a93, 4);
    uint8_t c89[QV_UDP4_CNNT_SIZE];
    const QVNetAddr4 a89[5] = {aPub, QVNetAddr4{}, bPub, bPub, QVNetAddr4{}};
    qvUDP4AddrsWrite(c89, QV_UDP4_CNNT_REQUEST, QV_UDP4_CNNT_HEADER_REQ, a89, 5);
    uint8_t c95[QV_UDP4_EXT_HOLE_SIZE];
    const QVNetAddr4 a95[2] = {aPub, bPub};
    qvUDP4AddrsWrite(c95, QV_UDP4_EXT_HOLE_REQUEST, 0, a95, 2);
    for (int i = 0; i < 3; ++i) {
        for (const auto& [p, n] : {std::pair<const uint8_t*, size_t>{c93, sizeof(c93)},
                                   {c89, sizeof(c89)},
                                   {c95, sizeof(c95)}})
            sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(fd);
    QVNetAddr4 after{};
    ASSERT_EQ(1, b.stack.Udp4().HoleView(aPub, nullptr, &after));
    EXPECT_TRUE(qvAddr4Equal(before, after));
    // And the path still carries data.
    const Bytes bulk = MakeBulk(256u << 10, 11);
    ASSERT_NO_FATAL_FAILURE(
        SendBulk(l.C(0).stack.Socket(), static_cast<uint32_t>(sock), bulk, reader, kTransferLimit));
    EXPECT_EQ(Sha256(bulk), reader.Finish());
}

class CQVSocketUDP4HoleLoss : public testing::TestWithParam<const char*> { };

TEST_P(CQVSocketUDP4HoleLoss, FullConePeerCarriesTwoMiBWithLoss)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    Reader reader;
    Lab l({"--nat1", GetParam(), "--nat2", "fullcone"}, {"a1", "b1"});
    ASSERT_TRUE(l.lab.IsUp());
    l.C(1).reader = &reader;
    ASSERT_TRUE(l.Start());
    std::chrono::milliseconds took{};
    const int sock = Connect(l.C(0), l.C(1), &took);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(0, l.lab.Command("impair", {"a1", "loss=2"}));
    const Bytes bulk = MakeBulk(2u << 20, 5);
    ASSERT_NO_FATAL_FAILURE(
        SendBulk(l.C(0).stack.Socket(), static_cast<uint32_t>(sock), bulk, reader, kTransferLimit));
    l.lab.Command("impair", {"a1", "clear"});
    EXPECT_EQ(bulk.size(), reader.Bulk());
    EXPECT_EQ(Sha256(bulk), reader.Finish());
    EXPECT_EQ(0u, reader.Faults());
}

INSTANTIATE_TEST_SUITE_P(Routers, CQVSocketUDP4HoleLoss, testing::Values("fullcone", "public"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST(CQVSocketUDP4HoleLab, FirstDatagramsToAnUnknownPeerLeaveWithTtl4)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    Lab l({"--nat1", "portrestricted", "--nat2", "public"}, {"a1"});
    ASSERT_TRUE(l.lab.IsUp());
    // b1 (public, 192.0.2.11) only captures: a raw socket sees every UDP
    // datagram to it with its IP header.
    const int raw = l.lab.Socket("b1", AF_INET, SOCK_RAW, IPPROTO_UDP);
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(l.Start());
    const QVNetAddr server = Addr(kHoleServer);
    QVNetAddr peer = Addr("192.0.2.11:7000");
    Engine& a = l.C(0);
    a.host.Run([&] {
        const int sock = a.stack.Socket().Add(&peer, 0, 1, 1);
        if (sock >= 0)
            a.stack.Socket().SetPeerAddr(static_cast<uint32_t>(sock), &server);
    });
    size_t holes = 0, packets = 0, others = 0;
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end && holes + packets < 4) {
        pollfd p{raw, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        uint8_t buf[2048];
        const ssize_t n = recv(raw, buf, sizeof(buf), 0);
        if (n < 20 + 8 + 2)
            continue;
        const size_t ihl = (buf[0] & 0x0F) * 4u;
        const uint16_t dport = static_cast<uint16_t>(buf[ihl + 2] << 8 | buf[ihl + 3]);
        if (dport != 7000 || static_cast<size_t>(n) < ihl + 8 + 2)
            continue;
        const uint8_t ttl = buf[8];
        const uint8_t kind = buf[ihl + 8 + 1];
        // Sent with 4, less one hop for each router.
        if (kind == QV_UDP4_EXT_HOLE_REQUEST && ttl == 2)
            ++holes;
        else if (kind < QV_UDP4_DATA && ttl == 2)
            ++packets;
        else
            ++others;
    }
    close(raw);
    EXPECT_EQ(3u, holes);
    EXPECT_GE(packets, 1u);
    EXPECT_EQ(0u, others);
}

} // namespace
