// The product's socket stack over UDP on IPv4 in a network lab: a
// server-mode engine on the public segment and a client behind router r1 of
// each behaviour (or on a public LAN). The client opens its main connection
// to the server over address type 0 (the UDP over IPv4 driver learns its
// public address first; the main connection needs no hole), then 2 MiB at
// priority 2 cross with 2% loss at the client and arrive with the same
// SHA-256.
//
// Each engine runs on a thread that entered its host's network namespace;
// the threads it starts inherit the namespace, so its sockets live there.
#include "QVStackLabKit.h"

#include <random>

#include "QVTimerEnv.h"
#include "qvResolve.h"

namespace {

using namespace stacklab;

constexpr size_t kBulkBytes = 2u << 20;
constexpr auto kConnectLimit = std::chrono::seconds(60);
constexpr auto kTransferLimit = std::chrono::seconds(180); // generous: sanitizer builds

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

struct RouterCase {
    std::string name;
    std::vector<std::string> nat; // r1 type and options
};

void PrintTo(const RouterCase& k, std::ostream* os)
{
    *os << k.name;
}

class CQVSocketUDP4Stack : public testing::TestWithParam<RouterCase> { };

TEST_P(CQVSocketUDP4Stack, ClientCarriesBulkToTheServerOverUdp4)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    const RouterCase& k = GetParam();
    QVLab lab;
    ASSERT_TRUE(lab.IsUp());
    std::vector<std::string> args = {"r1"};
    args.insert(args.end(), k.nat.begin(), k.nat.end());
    ASSERT_EQ(0, lab.Command("nat", args));
    // Open before the engines so that their first lines are in it.
    EngineLog log;
    Reader reader;
    Engine s(lab, "s1"), a(lab, "a1");
    ASSERT_TRUE(s.host.Ok() && a.host.Ok());
    s.reader = &reader;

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
    ASSERT_EQ(QV_ADDRTYPE_UDP4, s.MainType());
    int toServer = -1;
    a.host.Run([&] {
        ok = a.stack.Socket().Initialize(nullptr);
        a.stack.Socket().SetSockName("qv-a");
        a.stack.Socket().SetMainAddr(&server, 0);
        QVNetAddr to = server;
        toServer = a.stack.Socket().Add(&to, 0, 1, 1);
    });
    ASSERT_EQ(1, ok);
    ASSERT_GE(toServer, 0);
    const uint32_t sock = static_cast<uint32_t>(toServer);
    const bool connected = WaitUntil(
        [&] { return a.MainType() == QV_ADDRTYPE_UDP4 && a.IsConnected(sock) && s.Added() == 1; },
        kConnectLimit);
    log.End();
    ASSERT_TRUE(connected) << "client's main type " << a.MainType() << " (UDP4 is "
                           << QV_ADDRTYPE_UDP4 << "), client connected " << a.IsConnected(sock)
                           << ", server took " << s.Added() << " socket(s)\n"
                           << log.Text();
    // The driver learnt the public address the server sees.
    QVNetAddr pub{};
    a.stack.Udp4().GetPubAddr(&pub);
    EXPECT_EQ(QV_ADDR_IPV4, qvAddrType(&pub));
    EXPECT_EQ(k.name == "public" ? 198 : 203, pub.ip[12]);

    ASSERT_EQ(0, lab.Command("impair", {"a1", "loss=2"}));
    const Bytes bulk = MakeBulk(kBulkBytes, 13);
    ASSERT_NO_FATAL_FAILURE(SendBulk(a.stack.Socket(), sock, bulk, reader, kTransferLimit));
    lab.Command("impair", {"a1", "clear"});
    for (Engine* en : {&a, &s})
        en->host.Run([&] { en->stack.Socket().Clean(); });
    EXPECT_EQ(bulk.size(), reader.Bulk());
    EXPECT_EQ(Sha256(bulk), reader.Finish());
    EXPECT_EQ(0u, reader.Faults());
}

INSTANTIATE_TEST_SUITE_P(
    Routers, CQVSocketUDP4Stack,
    testing::Values(
        RouterCase{"public", {"public"}}, RouterCase{"fullcone", {"fullcone"}},
        RouterCase{"restricted", {"restricted"}}, RouterCase{"portrestricted", {"portrestricted"}},
        RouterCase{"symmetric", {"symmetric"}}, RouterCase{"pool", {"pool"}},
        RouterCase{"random", {"random", "seed=1"}}, RouterCase{"sequential", {"sequential"}},
        RouterCase{"destination", {"destination"}}, RouterCase{"interleaved", {"interleaved"}},
        RouterCase{"periodic", {"periodic", "period=31", "count=3", "count2=5"}}),
    [](const testing::TestParamInfo<RouterCase>& info) { return info.param.name; });

} // namespace
