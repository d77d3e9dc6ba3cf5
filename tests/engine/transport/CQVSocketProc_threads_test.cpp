// The connection manager on its real threads (select thread, the socket
// layer's dispatch thread and timer) with the real UDP over IPv6 driver on
// ::1: a server-mode stack and two clients, each the product's stack. Both
// clients open their main connection, one connects to the other (through
// the server and directly at once: nothing filters here) and a bulk stream
// at priority 2 arrives whole beside numbered priority-0 messages. Also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <random>

#include "QVProcEngine.h"
#include "QVTimerEnv.h"
#include "qvOsSocket.h"
#include "qvResolve.h"

namespace {

using namespace qvproc;

constexpr size_t kBulkBytes = 512u << 10;
constexpr auto kLimit = std::chrono::seconds(120); // generous: sanitizer builds

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

bool HaveIpv6Loopback()
{
    const int fd = qvOsSocketOpen(AF_INET6, SOCK_DGRAM);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    qvOsSocketClose(fd);
    return ok;
}

TEST(CQVSocketProcThreads, ClientsConnectAndCarryABulkStreamOverIpv6Loopback)
{
    if (!HaveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    CtrlLog log;
    Reader reader;
    Engine s(""), a(""), b("");
    s.stack.Manager().SetCtrlHook(log.Hook('s'));
    a.stack.Manager().SetCtrlHook(log.Hook('a'));
    b.stack.Manager().SetCtrlHook(log.Hook('b'));
    b.reader = &reader;
    QVNetAddr loop{};
    ASSERT_EQ(qvDomainToAddr("[::1]:0", 1, &loop, nullptr, 0, 1), 1);

    int ok = 0;
    QVNetAddr server{};
    s.ns.Run([&] {
        QVSockConfig cfg{};
        cfg.serverMode = 1;
        s.stack.Socket().SetConfig(&cfg);
        s.stack.Socket().SetLocalAddr(&loop);
        ok = s.stack.Socket().Initialize(nullptr);
        s.stack.Socket().SetSockName("qv-s");
    });
    ASSERT_EQ(ok, 1);
    // The port the server's driver took.
    ASSERT_TRUE(WaitUntil([&] { return s.stack.Socket().GetSelfAddr(&server, 1) == 1; },
                          std::chrono::seconds(10)));
    ASSERT_NE(server.port, 0);
    int toServer[2] = {-1, -1};
    Engine* clients[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        Engine& c = *clients[i];
        c.ns.Run([&] {
            // A configured local address is taken as it is (only automatic
            // choices refuse loopback).
            c.stack.Socket().SetLocalAddr(&loop);
            ok = c.stack.Socket().Initialize(nullptr);
            c.stack.Socket().SetSockName(i == 0 ? "qv-a" : "qv-b");
            c.stack.Socket().SetMainAddr(&server, 0);
            QVNetAddr to = server;
            toServer[i] = c.stack.Socket().Add(&to, 0, 1, 1);
        });
        ASSERT_EQ(ok, 1);
        ASSERT_GE(toServer[i], 0);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            return a.MainType() == QV_ADDRTYPE_UDP6 && b.MainType() == QV_ADDRTYPE_UDP6 &&
                a.IsConnected(static_cast<uint32_t>(toServer[0])) &&
                b.IsConnected(static_cast<uint32_t>(toServer[1])) && s.Added() == 2;
        },
        kLimit))
        << log.Text(0);

    QVNetAddr addrB{};
    ASSERT_EQ(b.stack.Socket().GetSelfAddr(&addrB, 1), 1);
    const size_t mark = log.Size();
    int toB = -1;
    a.ns.Run([&] {
        QVNetAddr to = addrB;
        toB = a.stack.Socket().Add(&to, 0, 2, 1);
    });
    ASSERT_GE(toB, 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return a.IsConnected(static_cast<uint32_t>(toB)) && b.Added() == 1; }, kLimit))
        << log.Text(mark);
    // The request went through the server too, and the answer fixed the path.
    EXPECT_GE(log.First('s', SOCK_ACT_CnntRequestUp, mark), 0) << log.Text(mark);
    EXPECT_GE(log.First('b', SOCK_ACT_CnntRequestDown, mark), 0) << log.Text(mark);
    EXPECT_GE(log.First('a', SOCK_ACT_CnntReply, mark), 0) << log.Text(mark);

    Bytes bulk(kBulkBytes);
    std::mt19937 rng(3);
    for (uint8_t& x : bulk)
        x = static_cast<uint8_t>(rng());
    uint32_t smallSent = 0;
    EXPECT_TRUE(
        Transfer(a.stack.Socket(), static_cast<uint32_t>(toB), bulk, reader, kLimit, &smallSent))
        << "bulk stalled at " << reader.Bulk() << " bytes";
    for (Engine* en : {&a, &b, &s})
        en->ns.Run([&] { en->stack.Socket().Clean(); });
    EXPECT_EQ(reader.Finish(), Sha256(bulk));
    EXPECT_EQ(reader.Smalls(), smallSent);
    EXPECT_GT(smallSent, 0u);
    EXPECT_EQ(reader.Faults(), 0u);
}

} // namespace
