// The connection manager end to end, over IPv6 in a network lab: a
// server-mode socket layer on s1 and two clients, a1 behind router r1 and b1
// behind router r2, each the product's stack (CQVSocket over CQVSocketProc
// and the real UDP over IPv6 driver). The routers' IPv6 firewalls let in
// only flows started inside, so a1's first direct request to b1 is dropped
// and the path must be opened through the server.
//
// Each client opens its main connection ('H'/'I'); a1 then connects to b1:
// 'D' to the server, 'E' to b1, b1's 'A' to a1 and 'F' to the server, 'G' to
// a1, a1's 'B' now passing b1's firewall and b1's 'C' fixing the path, seen
// in that order by the managers' control-message hooks. Then 2 MiB at
// priority 2 with 2% loss at a1 arrive with the same SHA-256 while numbered
// priority-0 messages flow beside them.
//
// Every engine runs on a thread that entered its host's network namespace:
// the threads it starts (select thread, dispatch thread) inherit it, so its
// sockets live there.
#include <gtest/gtest.h>

#include <random>

#include "QVLab.h"
#include "QVProcEngine.h"
#include "QVStackLabKit.h"
#include "QVTimerEnv.h"
#include "qvDebug.h"
#include "qvResolve.h"
#include "qvTimer.h"

namespace {

using namespace qvproc;
using stacklab::HostNs;

constexpr size_t kBulkBytes = 2u << 20;
constexpr auto kConnectLimit = std::chrono::seconds(60);
constexpr auto kTransferLimit = std::chrono::seconds(180); // generous: sanitizer builds

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv(128, "QV_LAB_DEBUG"));

QVNetAddr V6(const char* text)
{
    QVNetAddr a{};
    EXPECT_EQ(qvDomainToAddr(text, 1, &a, nullptr, 0, 1), 1) << text;
    return a;
}

Bytes MakeBulk()
{
    Bytes bulk(kBulkBytes);
    std::mt19937 rng(11);
    for (uint8_t& b : bulk)
        b = static_cast<uint8_t>(rng());
    return bulk;
}

TEST(CQVSocketProcLab, ClientsConnectThroughTheServerAndCarryBulkOverIpv6)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab;
    ASSERT_TRUE(lab.IsUp());
    // Declared before the engines: their threads may call them until the
    // engines are gone.
    CtrlLog log;
    Reader reader;
    Engine s(HostNs(lab, "s1")), a(HostNs(lab, "a1")), b(HostNs(lab, "b1"));
    ASSERT_TRUE(s.ns.Ok() && a.ns.Ok() && b.ns.Ok());
    s.stack.Manager().SetCtrlHook(log.Hook('s'));
    a.stack.Manager().SetCtrlHook(log.Hook('a'));
    b.stack.Manager().SetCtrlHook(log.Hook('b'));
    b.reader = &reader;

    const QVNetAddr server = V6("[2001:db8:ff::10]:5000");
    int ok = 0;
    s.ns.Run([&] {
        QVSockConfig cfg{};
        cfg.serverMode = 1;
        s.stack.Socket().SetConfig(&cfg);
        s.stack.Socket().SetLocalAddr(&server);
        ok = s.stack.Socket().Initialize(nullptr);
        s.stack.Socket().SetSockName("qv-s");
    });
    ASSERT_EQ(ok, 1);
    ASSERT_EQ(s.MainType(), QV_ADDRTYPE_UDP6);
    int toServer[2] = {-1, -1};
    Engine* clients[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        Engine& c = *clients[i];
        c.ns.Run([&] {
            ok = c.stack.Socket().Initialize(nullptr);
            c.stack.Socket().SetSockName(i == 0 ? "qv-a" : "qv-b");
            c.stack.Socket().SetMainAddr(&server, 0);
            QVNetAddr to = server;
            toServer[i] = c.stack.Socket().Add(&to, 0, 1, 1);
        });
        ASSERT_EQ(ok, 1);
        ASSERT_GE(toServer[i], 0);
    }
    // Main connections up, both clients logged in at the server.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return a.MainType() == QV_ADDRTYPE_UDP6 && b.MainType() == QV_ADDRTYPE_UDP6 &&
                a.IsConnected(static_cast<uint32_t>(toServer[0])) &&
                b.IsConnected(static_cast<uint32_t>(toServer[1])) && s.Added() == 2;
        },
        kConnectLimit))
        << log.Text(0);
    EXPECT_GE(log.First('s', SOCK_ACT_MainRequest), 0);
    EXPECT_GE(log.First('a', SOCK_ACT_MainReply), 0);
    EXPECT_GE(log.First('b', SOCK_ACT_MainReply), 0);

    // a1 connects to b1 at the address the server knows it by.
    QVNetAddr addrB{}, addrA{};
    ASSERT_EQ(b.stack.Socket().GetSelfAddr(&addrB, 1), 1);
    ASSERT_EQ(a.stack.Socket().GetSelfAddr(&addrA, 1), 1);
    const size_t mark = log.Size();
    int toB = -1;
    a.ns.Run([&] {
        QVNetAddr to = addrB;
        toB = a.stack.Socket().Add(&to, 0, 2, 1);
    });
    ASSERT_GE(toB, 0);
    // The reply through the server and the direct connection race: the
    // direct one may be up before the server's reply reaches a1.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return a.IsConnected(static_cast<uint32_t>(toB)) && b.Added() == 1 &&
                log.First('a', SOCK_ACT_CnntReplyDown, mark) >= 0;
        },
        kConnectLimit))
        << log.Text(mark);
    const long d = log.First('s', SOCK_ACT_CnntRequestUp, mark);
    const long e = log.First('b', SOCK_ACT_CnntRequestDown, mark);
    const long f = log.First('s', SOCK_ACT_CnntReplyUp, mark);
    const long g = log.First('a', SOCK_ACT_CnntReplyDown, mark);
    const long at = log.First('a', SOCK_ACT_CnntTrying, mark);
    const long bb = log.First('b', SOCK_ACT_CnntRequest, mark);
    const long c = log.First('a', SOCK_ACT_CnntReply, mark);
    SCOPED_TRACE(log.Text(mark));
    EXPECT_GE(d, 0);
    EXPECT_GT(e, d);
    EXPECT_GT(f, e);
    EXPECT_GT(g, f);
    EXPECT_GT(at, e);
    EXPECT_GT(bb, e); // a direct request passes only once b1 has sent to a1
    EXPECT_GT(c, bb);
    QVSockProcPeerView view{};
    const uint32_t peerB = a.stack.Manager().PeerFind(&addrB);
    ASSERT_EQ(a.stack.Manager().PeerView(peerB, &view), 1);
    EXPECT_EQ(view.cur, QV_ADDRTYPE_UDP6);
    EXPECT_TRUE(qvAddrEqual(&view.tunnel, &addrB));
    {
        std::lock_guard<std::mutex> lg(b.lock);
        ASSERT_EQ(b.added.size(), 1u);
        EXPECT_TRUE(qvAddrEqual(&b.added[0], &addrA));
    }

    // 2% loss at a1 both ways while the bulk and the small messages flow.
    ASSERT_EQ(lab.Command("impair", {"a1", "loss=2"}), 0);
    const Bytes bulk = MakeBulk();
    uint32_t smallSent = 0;
    EXPECT_TRUE(Transfer(a.stack.Socket(), static_cast<uint32_t>(toB), bulk, reader, kTransferLimit,
                         &smallSent))
        << "bulk stalled at " << reader.Bulk() << " bytes";
    lab.Command("impair", {"a1", "clear"});
    for (Engine* en : {&a, &b, &s})
        en->ns.Run([&] { en->stack.Socket().Clean(); });

    EXPECT_EQ(reader.Bulk(), bulk.size());
    EXPECT_EQ(reader.Finish(), Sha256(bulk));
    EXPECT_GT(smallSent, 10u);
    EXPECT_EQ(reader.Smalls(), smallSent);
    EXPECT_EQ(reader.Faults(), 0u);
}

} // namespace
