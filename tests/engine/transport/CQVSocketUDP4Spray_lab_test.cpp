// Spray punching between real engines in the network lab: client A behind a
// symmetric NAT whose ports run in blocks of 31 (router r1, the lab's
// periodic NAT), client B behind a port-restricted cone (router r2), and a
// server-mode engine on the public segment that introduces them. A learns
// its port pattern, opens its spray sockets and connects to B directly: the
// hole ends up bound to one of A's spray sockets, and 1 MiB at priority 2
// crosses with the same SHA-256.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CQVSocketStack.h"
#include "QVLab.h"
#include "QVSockStandIn.h"
#include "QVStackLabKit.h"
#include "QVTimerEnv.h"
#include "qvResolve.h"

namespace {

using namespace stacklab;

constexpr size_t kBulkBytes = 1u << 20;
constexpr auto kPatternLimit = std::chrono::seconds(90);
constexpr auto kConnectLimit = std::chrono::seconds(120);
constexpr auto kTransferLimit = std::chrono::seconds(180); // generous: sanitizer builds

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

// Starts e as a client of the server: the main connection goes over UDP4.
bool StartClient(Engine& e, const QVNetAddr& server)
{
    int ok = 0;
    e.host.Run([&] {
        QVSockConfig cfg{};
        cfg.tryTime[QV_ADDRTYPE_UDP4] = 150; // the spray needs its time
        e.stack.Socket().SetConfig(&cfg);
        ok = e.stack.Socket().Initialize(nullptr);
        e.stack.Socket().SetSockName("qv-c"); // the link set-up names both ends
        e.stack.Socket().SetMainAddr(&server, 0);
        QVNetAddr to = server;
        ok = ok == 1 && e.stack.Socket().Add(&to, 0, 1, 1) >= 0 ? 1 : 0;
    });
    return ok == 1;
}

QVNetAddr4 Pub(Engine& e)
{
    QVNetAddr a{};
    e.stack.Udp4().GetPubAddr(&a);
    return qvAddr4FromAddr(&a);
}

// Uses up n mappings of router r1 from a throwaway socket on a1.
void UseMappings(const QVLab& lab, int n)
{
    const int fd = lab.Socket("a1", AF_INET, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < n; ++i) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "203.0.113.10", &sa.sin_addr);
        sa.sin_port = htons(static_cast<uint16_t>(9000 + i));
        sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(fd);
}

TEST(UDP4SprayLab, PeriodicSymmetricReachesPortRestrictedConeThroughASpraySocket)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab;
    ASSERT_TRUE(lab.IsUp());
    ASSERT_EQ(0, lab.Command("nat", {"r1", "periodic", "period=31", "count=3", "count2=5"}));
    Engine s(lab, "s1"), a(lab, "a1"), b(lab, "b1");
    ASSERT_TRUE(s.host.Ok() && a.host.Ok() && b.host.Ok());
    Reader reader;
    b.reader = &reader;

    QVNetAddr server{};
    ASSERT_EQ(1, qvDomainToAddr("203.0.113.10:5000", 0, &server, nullptr, 0, 1));
    int ok = 0;
    s.host.Run([&] {
        QVSockConfig cfg{};
        cfg.serverMode = 1;
        s.stack.Socket().SetConfig(&cfg);
        s.stack.Socket().SetLocalAddr(&server);
        ok = s.stack.Socket().Initialize(nullptr);
        s.stack.Socket().SetSockName("qv-s");
    });
    ASSERT_EQ(1, ok);
    ASSERT_TRUE(StartClient(b, server));
    // The NAT's first ports run in sequence: used up so that the helpers see
    // A's ports on both sides of a block boundary, which looks random and
    // starts the port-pattern probe.
    UseMappings(lab, 27);
    ASSERT_TRUE(StartClient(a, server));

    // A finds the pattern (31, 8, 2) and opens 288 spray sockets, budget 4.
    ASSERT_TRUE(WaitUntil(
        [&] {
            CQVSocketUDP4::SprayView v{};
            a.stack.Udp4().GetSprayView(&v);
            return v.active == 1;
        },
        kPatternLimit))
        << "no spray sockets on the periodic side";
    CQVSocketUDP4::NatView av{};
    a.stack.Udp4().GetNatView(&av);
    EXPECT_EQ(5u, av.nat.rute);
    EXPECT_EQ(31u, av.nat.data[0]);
    CQVSocketUDP4::SprayView sv{};
    a.stack.Udp4().GetSprayView(&sv);
    EXPECT_EQ(288u, sv.count);
    EXPECT_EQ(4u, sv.budget);
    ASSERT_TRUE(WaitUntil(
        [&] {
            CQVSocketUDP4::NatView v{};
            b.stack.Udp4().GetNatView(&v);
            return (v.nat.type & QV_NAT_TYPE_MASK) == QV_NAT_CONE && Pub(b).ip != 0;
        },
        kPatternLimit));

    const QVNetAddr4 bPub = Pub(b);
    int toB = -1;
    a.host.Run([&] {
        QVNetAddr to = qvAddr4ToAddr(bPub);
        toB = a.stack.Socket().Add(&to, 0, 1, 1);
        // The server introduces the two (it is also their helper).
        if (toB >= 0)
            a.stack.Socket().SetPeerAddr(static_cast<uint32_t>(toB), &server);
    });
    ASSERT_GE(toB, 0);
    const uint32_t sock = static_cast<uint32_t>(toB);
    // B takes A at least once; on a loaded machine A's handshake can come
    // again (a resend that crossed B's answer) and be taken once more. The
    // path and the bytes below are what must hold.
    ASSERT_TRUE(WaitUntil([&] { return a.IsConnected(sock) && b.Added() >= 1; }, kConnectLimit))
        << "A did not reach B: connected " << a.IsConnected(sock) << ", added " << b.Added();

    // The path is direct through one of A's spray sockets.
    QVUDP4HoleSpray hs{};
    uint32_t uFlags = 0, uMark = 0;
    ASSERT_TRUE(a.stack.Udp4().GetHoleSpray(bPub, &hs, &uFlags, &uMark));
    EXPECT_TRUE(qvUDP4SprayOn(uMark));
    EXPECT_NE(0u, hs.ref);
    a.stack.Udp4().GetSprayView(&sv);
    EXPECT_GE(sv.used, 1u);

    const Bytes bulk = MakeBulk(kBulkBytes, 31);
    ASSERT_NO_FATAL_FAILURE(SendBulk(a.stack.Socket(), sock, bulk, reader, kTransferLimit));
    // Still on the spray socket: the traffic never fell back to another path.
    ASSERT_TRUE(a.stack.Udp4().GetHoleSpray(bPub, &hs, &uFlags, &uMark));
    EXPECT_NE(0u, hs.ref);
    for (Engine* en : {&a, &b, &s})
        en->host.Run([&] { en->stack.Socket().Clean(); });
    EXPECT_EQ(bulk.size(), reader.Bulk());
    Digest want{};
    ASSERT_EQ(0, mbedtls_sha256_ret(bulk.data(), bulk.size(), want.data(), 0));
    EXPECT_EQ(want, reader.Finish());
}

} // namespace
