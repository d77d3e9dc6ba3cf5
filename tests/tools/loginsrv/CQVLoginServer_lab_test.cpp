// The login server in the network lab: the server on the public segment
// (s1), raw clients behind two different NAT routers (alice on a1 behind
// r1, bob on b1 behind r2). Both log in; alice's status request for bob
// answers with bob's router-mapped address and, as his private address,
// the local address his UDP over IPv4 driver reported to the server; a
// wrong password gets 13 with no data.
#include "QVStackLabKit.h"

#include <memory>
#include <string>

#include "CQVLoginServer.h"
#include "QVLoginRawClient.h"
#include "QVTestWait.h"
#include "QVTimerEnv.h"

namespace {

using namespace qvlogin;
using stacklab::HostThread;
using std::chrono::milliseconds;
using std::chrono::seconds;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

TEST(CQVLoginServerLab, ClientsBehindTwoRoutersLogInAndFindEachOther)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab(std::vector<std::string>{});
    ASSERT_TRUE(lab.IsUp());
    HostThread s1(lab, "s1"), a1(lab, "a1"), b1(lab, "b1");
    ASSERT_TRUE(s1.Ok() && a1.Ok() && b1.Ok());

    QVLoginConfig config;
    config.name = "server";
    config.addr = "203.0.113.10:5000";
    config.maxPeer = 16;
    CQVLoginAccounts accounts;
    std::string text = CQVLoginAccounts::MakeLine("alice", 1, "alice-pass-1", 100000, "", false) +
        "\n" + CQVLoginAccounts::MakeLine("bob", 2, "bob-pass-2", 100000, "", false);
    std::string error;
    ASSERT_EQ(accounts.LoadText(text, &error), 1) << error;
    CQVLoginServer server;
    int started = 0;
    s1.Run([&] { started = server.StartWith(config, accounts, &error); });
    ASSERT_EQ(started, 1) << error;

    QVNetAddr serverAddr{};
    ASSERT_EQ(qvDomainToAddr(config.addr.c_str(), 0, &serverAddr, nullptr, 0, 1), 1);
    auto alice = std::make_unique<RawClient>();
    auto bob = std::make_unique<RawClient>();
    bool ok = false;
    a1.Run([&] { ok = alice->Start("alice-host", serverAddr, "10.0.1.11:6001"); });
    ASSERT_TRUE(ok);
    b1.Run([&] { ok = bob->Start("bob-host", serverAddr, "10.0.2.11:6002"); });
    ASSERT_TRUE(ok);
    const uint32_t svrA = alice->SyncServer("server", seconds(60));
    const uint32_t svrB = bob->SyncServer("server", seconds(60));
    ASSERT_NE(svrA, 0u);
    ASSERT_NE(svrB, 0u);

    RawClient::Msg m;
    ASSERT_TRUE(bob->Send(3, svrB, RawClient::LoginBytes("bob", "wrong"), 1));
    ASSERT_TRUE(bob->Wait(4, milliseconds(30000), &m));
    EXPECT_EQ(m.secondId, 1u);
    EXPECT_EQ(m.data, (QVBytes{0, 0, 0, 13}));
    ASSERT_TRUE(bob->Send(3, svrB, RawClient::LoginBytes("bob", "bob-pass-2"), 2));
    ASSERT_TRUE(bob->Wait(4, milliseconds(30000), &m));
    EXPECT_EQ(m.secondId, 0u);
    ASSERT_TRUE(alice->Send(3, svrA, RawClient::LoginBytes("alice", "alice-pass-1"), 3));
    ASSERT_TRUE(alice->Wait(4, milliseconds(30000), &m));
    EXPECT_EQ(m.secondId, 0u);

    // bob through r2: the router's public address; his private address once
    // his driver's loop requests told the server (asked again until then).
    QVBytes ask(16, 0);
    Str(ask, "bob");
    std::string proxy;
    const auto end = Clock::now() + seconds(60);
    while (Clock::now() < end) {
        ASSERT_TRUE(alice->Send(7, svrA, ask, 9));
        ASSERT_TRUE(alice->Wait(8, milliseconds(10000), &m));
        ASSERT_EQ(m.secondId, 0u);
        ASSERT_GE(m.data.size(), 37u);
        EXPECT_EQ(Get32(m.data, 4), 2u);
        EXPECT_EQ(m.data[28], 203);
        EXPECT_EQ(m.data[31], 102) << "r2's public address";
        const auto strings = Strings(m.data, 36);
        proxy = strings.empty() ? "" : strings[0];
        if (!proxy.empty())
            break;
        std::this_thread::sleep_for(milliseconds(500));
    }
    EXPECT_EQ(proxy, "10.0.2.11:6002");
    const std::string list = server.Call("list");
    EXPECT_NE(list.find("alice 203.0.113.101:"), std::string::npos) << list;
    EXPECT_NE(list.find("bob 203.0.113.102:"), std::string::npos) << list;

    a1.Run([&] { alice.reset(); });
    b1.Run([&] { bob.reset(); });
    s1.Run([&] { server.Stop(); });
}

} // namespace
