// The login server on real loopback sockets: its node in server mode with
// the service attached, raw clients that log in byte by byte, and a plain
// server node without a service that keeps ignoring logins.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "CQVLoginServer.h"
#include "CQVNode.h"
#include "IQVNode.h"
#include "QVLoginLogEnv.h"
#include "QVLoginRawClient.h"
#include "QVRecordingClass.h"
#include "QVTestWait.h"

namespace {

using namespace qvlogin;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kAlicePass = "Corr3ct-Horse-alice";
const std::string kBobPass = "Corr3ct-Horse-bob";

loginlab::LogEnv* const kLog = loginlab::AddLogEnv("log", "loginsrv");

class LoginServerThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        const uint16_t port = qvTestFreePort();
        ASSERT_NE(port, 0);
        config.name = "server";
        config.addr = "127.0.0.1:" + std::to_string(port);
        config.maxPeer = 16;
        config.version = "7.1";
        config.admin = loginlab::TempDir() + "/admin.sock";
        std::string text, error;
        text += CQVLoginAccounts::MakeLine("alice", 1, kAlicePass, 100000, "", false) + "\n";
        text += CQVLoginAccounts::MakeLine("bob", 2, kBobPass, 100000, "", false) + "\n";
        ASSERT_EQ(accounts.LoadText(text, &error), 1) << error;
        ASSERT_EQ(qvDomainToAddr(config.addr.c_str(), 0, &serverAddr, nullptr, 0, 1), 1);
    }

    QVLoginConfig config;
    CQVLoginAccounts accounts;
    QVNetAddr serverAddr{};
};

TEST_F(LoginServerThreads, ClientsLogInAskForEachOtherAndTheLogKeepsNoPassword)
{
    CQVLoginServer server;
    std::string error;
    ASSERT_EQ(server.StartWith(config, accounts, &error), 1) << error;

    RawClient alice, bob;
    ASSERT_TRUE(alice.Start("alice-host", serverAddr));
    ASSERT_TRUE(bob.Start("bob-host", serverAddr));
    const uint32_t svrA = alice.SyncServer("server", seconds(30));
    const uint32_t svrB = bob.SyncServer("server", seconds(30));
    ASSERT_NE(svrA, 0u);
    ASSERT_NE(svrB, 0u);

    // A wrong password: 13 with no data.
    RawClient::Msg m;
    ASSERT_TRUE(bob.Send(3, svrB, RawClient::LoginBytes("bob", "not-it"), 0x51));
    ASSERT_TRUE(bob.Wait(4, milliseconds(20000), &m));
    EXPECT_EQ(m.secondId, 1u);
    EXPECT_EQ(m.data, (QVBytes{0, 0, 0, 13}));
    EXPECT_EQ(m.param, 0x51u);

    // alice: the normal form, addressed to her peer object for the server.
    ASSERT_TRUE(alice.Send(3, svrA, RawClient::LoginBytes("alice", kAlicePass), 0x52));
    ASSERT_TRUE(alice.Wait(4, milliseconds(20000), &m));
    EXPECT_EQ(m.secondId, 0u);
    EXPECT_EQ(m.param, 0x52u);
    EXPECT_EQ(m.object, RawClient::kSvrObject);
    ASSERT_GE(m.data.size(), 21u);
    EXPECT_EQ(m.data[1], 30);
    EXPECT_EQ(Get32(m.data, 4), 1u);
    const auto strings = Strings(m.data, 16);
    ASSERT_EQ(strings.size(), 4u);
    EXPECT_EQ(strings[0].size(), 32u);
    EXPECT_EQ(strings[3], "7.1");
    // Then the server reports her renamed peer object.
    bool reported = false;
    for (int i = 0; i < 10 && !reported; i++)
        reported = alice.Wait(1, milliseconds(2000), &m) && Strings(m.data, 32).size() >= 1 &&
            Strings(m.data, 32)[0] == "alice";
    EXPECT_TRUE(reported);

    ASSERT_TRUE(bob.Send(3, svrB, RawClient::LoginBytes("bob", kBobPass), 0x53));
    ASSERT_TRUE(bob.Wait(4, milliseconds(20000), &m));
    EXPECT_EQ(m.secondId, 0u);

    // alice asks for bob: his Type and the address the server sees.
    QVBytes ask(16, 0);
    Str(ask, "bob");
    ASSERT_TRUE(alice.Send(7, svrA, ask, 0x99));
    ASSERT_TRUE(alice.Wait(8, milliseconds(10000), &m));
    EXPECT_EQ(m.param, 0x99u);
    ASSERT_GE(m.data.size(), 37u);
    EXPECT_EQ(Get32(m.data, 4), 2u);
    EXPECT_EQ(m.data[28], 127);
    EXPECT_EQ(m.data[31], 1);
    EXPECT_NE(m.data[32] << 8 | m.data[33], 0);

    const std::string list = server.Call("list");
    EXPECT_NE(list.find("alice 127.0.0.1:"), std::string::npos) << list;
    EXPECT_NE(list.find("ok 2 sessions"), std::string::npos) << list;
    EXPECT_EQ(server.Call("notice alice 7"), "ok");
    ASSERT_TRUE(alice.Wait(19, milliseconds(10000), &m));
    EXPECT_EQ(m.data, (QVBytes{0, 0, 0, 7}));

    // The admin socket: private, one command a line.
    struct stat st { };
    ASSERT_EQ(stat(config.admin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", config.admin.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    const std::string cmd = "kick bob\n";
    ASSERT_EQ(send(fd, cmd.data(), cmd.size(), 0), static_cast<ssize_t>(cmd.size()));
    std::string answer;
    char buf[256];
    while (answer.find("\n.\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(answer, "ok\n.\n");
    ASSERT_TRUE(bob.Wait(13, milliseconds(10000), &m));
    EXPECT_EQ(m.data, QVBytes(4, 0));

    // Logout ends alice's session: her status requests get 13.
    ASSERT_TRUE(alice.Send(5, svrA, QVBytes(4, 0)));
    EXPECT_TRUE(
        qvTestWaitUntil([&] { return server.Call("list").find("ok 0 sessions") == 0; }, 20000));
    server.Stop();

    const std::string log = kLog->Text();
    EXPECT_NE(log.find("LoginService: login, User=bob"), std::string::npos);
    EXPECT_NE(log.find("Code=13"), std::string::npos);
    EXPECT_EQ(log.find(kAlicePass), std::string::npos);
    EXPECT_EQ(log.find(kBobPass), std::string::npos);
    EXPECT_EQ(log.find("not-it"), std::string::npos);
}

// A client that never logged in sends a user name with a carriage return,
// a line feed and the text of a successful login: the log keeps it on the
// failed login's own line, escaped, and no line starts with the forgery.
TEST_F(LoginServerThreads, AUserNameCannotForgeALogLine)
{
    CQVLoginServer server;
    std::string error;
    ASSERT_EQ(server.StartWith(config, accounts, &error), 1) << error;
    RawClient mallory;
    ASSERT_TRUE(mallory.Start("mallory-host", serverAddr));
    const uint32_t svr = mallory.SyncServer("server", seconds(30));
    ASSERT_NE(svr, 0u);
    const std::string forged = "2031-01-01,00:00:00: LoginService: login, User=alice, "
                               "Addr=127.0.0.1:1, Code=0, Type=1, Tenant=00000000";
    const std::string user = "mallory\r\n" + forged + "\x1b[2J";
    ASSERT_TRUE(mallory.Send(3, svr, RawClient::LoginBytes(user, "guess"), 0x61));
    RawClient::Msg m;
    ASSERT_TRUE(mallory.Wait(4, milliseconds(20000), &m));
    EXPECT_EQ(m.data, (QVBytes{0, 0, 0, 13}));
    server.Stop();

    const std::string log = kLog->Text();
    EXPECT_NE(log.find("User=mallory\\x0D\\x0A2031-01-01"), std::string::npos) << log;
    EXPECT_NE(log.find("\\x1B[2J"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    size_t at = 0;
    while ((at = log.find("\r\n", at)) != std::string::npos) {
        at += 2;
        EXPECT_NE(log.compare(at, 11, "2031-01-01,"), 0) << "a forged line at " << at;
    }
}

// Message 1 as a client's node sends it, naming an object by its name.
QVBytes Report(const std::string& name, uint32_t handle)
{
    QVBytes b(32, 0);
    Put32(b, 0, handle);
    Put32(b, 4, 4321);
    Put32(b, 12, 0x5E55);
    Str(b, name);
    Str(b, "");
    return b;
}

// Logs a raw client in as user; the server's self peer handle, or 0.
uint32_t LogIn(RawClient& client, const std::string& user, const std::string& pass)
{
    const uint32_t svr = client.SyncServer("server", seconds(30));
    RawClient::Msg m;
    if (!svr || !client.Send(3, svr, RawClient::LoginBytes(user, pass), 0x70) ||
        !client.Wait(4, milliseconds(20000), &m) || m.secondId != 0)
        return 0;
    return svr;
}

// A connection that never logged in reports the logged-in alice's peer
// object as there and then as gone (messages 1 and 2 with handle 0): that
// is not alice's own link, so her session stays and she is still served.
TEST_F(LoginServerThreads, AnotherConnectionCannotEndAUsersSession)
{
    CQVLoginServer server;
    std::string error;
    ASSERT_EQ(server.StartWith(config, accounts, &error), 1) << error;
    RawClient alice, mallory;
    ASSERT_TRUE(alice.Start("alice-host", serverAddr));
    ASSERT_TRUE(mallory.Start("mallory-host", serverAddr));
    const uint32_t svrA = LogIn(alice, "alice", kAlicePass);
    ASSERT_NE(svrA, 0u);
    const uint32_t svrM = mallory.SyncServer("server", seconds(30));
    ASSERT_NE(svrM, 0u);
    ASSERT_TRUE(mallory.Send(1, 0, Report("alice", 0x00090001)));
    ASSERT_TRUE(mallory.Send(1, 0, Report("alice", 0)));
    ASSERT_TRUE(mallory.Send(2, 0, Report("alice", 0)));
    // Answered in order on mallory's link: the forged reports were handled
    // (an offline taken from them would end the session at once).
    ASSERT_NE(mallory.SyncServer("server", seconds(30)), 0u);
    EXPECT_FALSE(qvTestWaitUntil(
        [&] { return server.Call("list").find("ok 1 sessions") == std::string::npos; }, 2000))
        << server.Call("list");
    QVBytes ask(16, 0);
    Str(ask, "alice");
    ASSERT_TRUE(alice.Send(7, svrA, ask, 0x71));
    RawClient::Msg m;
    ASSERT_TRUE(alice.Wait(8, milliseconds(10000), &m));
    EXPECT_EQ(m.secondId, 0u) << "alice is still served";
    EXPECT_EQ(alice.CountOf(13), 0u);
}

// After the server ended a session (logout, kick), the connection's
// keep-alives and status requests are still answered with message 13.
TEST_F(LoginServerThreads, AConnectionWithoutASessionKeepsGettingNoAuth)
{
    CQVLoginServer server;
    std::string error;
    ASSERT_EQ(server.StartWith(config, accounts, &error), 1) << error;
    RawClient alice;
    ASSERT_TRUE(alice.Start("alice-host", serverAddr));
    uint32_t svr = LogIn(alice, "alice", kAlicePass);
    ASSERT_NE(svr, 0u);
    ASSERT_TRUE(alice.Send(5, svr, QVBytes(4, 0)));
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return server.Call("list").find("ok 0 sessions") == 0; }, 20000));
    RawClient::Msg m;
    ASSERT_TRUE(alice.Send(0, svr, QVBytes(16, 0)));
    ASSERT_TRUE(alice.Wait(13, milliseconds(10000), &m)) << "after logout";
    EXPECT_EQ(m.data, QVBytes(4, 0));

    svr = LogIn(alice, "alice", kAlicePass);
    ASSERT_NE(svr, 0u);
    EXPECT_EQ(server.Call("kick alice"), "ok");
    ASSERT_TRUE(alice.Wait(13, milliseconds(10000), &m)) << "the kick itself";
    QVBytes ask(16, 0);
    Str(ask, "bob");
    ASSERT_TRUE(alice.Send(7, svr, ask, 0x72));
    ASSERT_TRUE(alice.Wait(13, milliseconds(10000), &m)) << "a status request after the kick";
    EXPECT_EQ(alice.CountOf(8), 0u);
}

// Sixteen addresses each send five wrong logins at once (distinct user names,
// so only each address's own throttle counts them), while bob logs in from
// a fresh address and the logged-in alice asks for his status: her answer
// comes within a second and bob is in well within the engine's 15 s login
// time-out (the guesses' password checks never hold up the node's thread,
// and a blameless address's check goes before the guessers'). Every guess
// is answered, wrong or busy.
TEST_F(LoginServerThreads, GuessesFromManyAddressesLeaveLoginsAndStatusServed)
{
    constexpr int kGuessers = 16;
    constexpr int kGuesses = 5;
    config.maxPeer = 64;
    CQVLoginServer server;
    std::string error;
    ASSERT_EQ(server.StartWith(config, accounts, &error), 1) << error;
    RawClient alice, bob;
    ASSERT_TRUE(alice.Start("alice-host", serverAddr, "127.0.0.1:0"));
    ASSERT_TRUE(bob.Start("bob-host", serverAddr, "127.0.0.2:0"));
    const auto aliceFrom = Clock::now();
    const uint32_t svrA = LogIn(alice, "alice", kAlicePass);
    ASSERT_NE(svrA, 0u);
    // One login's time on this machine as loaded as it is: bob may wait for
    // the guess being checked and his own check, with room for load, never
    // for the dozens of guesses queued before the mend.
    const auto oneLogin = Clock::now() - aliceFrom;
    const auto bobBound = std::max<Clock::duration>(seconds(5), 8 * oneLogin + seconds(2));
    const uint32_t svrB = bob.SyncServer("server", seconds(30));
    ASSERT_NE(svrB, 0u);
    std::vector<std::unique_ptr<RawClient>> guessers;
    std::vector<uint32_t> svrG;
    for (int i = 0; i < kGuessers; ++i) {
        guessers.push_back(std::make_unique<RawClient>());
        const std::string local = "127.0.0." + std::to_string(20 + i) + ":0";
        ASSERT_TRUE(
            guessers.back()->Start("guesser-" + std::to_string(i), serverAddr, local.c_str()));
        svrG.push_back(guessers.back()->SyncServer("server", seconds(30)));
        ASSERT_NE(svrG.back(), 0u);
    }

    for (int k = 0; k < kGuesses; ++k)
        for (int i = 0; i < kGuessers; ++i)
            ASSERT_TRUE(guessers[i]->Send(
                3, svrG[i],
                RawClient::LoginBytes("nobody-" + std::to_string(i) + "-" + std::to_string(k),
                                      "guess"),
                0x100 + k));
    RawClient::Msg m;
    QVBytes ask(16, 0);
    Str(ask, "alice");
    const auto asked = Clock::now();
    ASSERT_TRUE(alice.Send(7, svrA, ask, 0x73));
    ASSERT_TRUE(alice.Wait(8, milliseconds(30000), &m));
    EXPECT_EQ(m.secondId, 0u);
    EXPECT_LT(Clock::now() - asked, seconds(1)) << "the status waited behind the guesses";
    const auto loggingIn = Clock::now();
    ASSERT_TRUE(bob.Send(3, svrB, RawClient::LoginBytes("bob", kBobPass), 0x74));
    ASSERT_TRUE(bob.Wait(4, milliseconds(30000), &m));
    EXPECT_EQ(m.secondId, 0u) << "bob's login";
    const auto bobTook = Clock::now() - loggingIn;
    std::printf("one login %lld ms; bob's login among the guesses %lld ms\n",
                (long long)std::chrono::duration_cast<milliseconds>(oneLogin).count(),
                (long long)std::chrono::duration_cast<milliseconds>(bobTook).count());
    EXPECT_LT(bobTook, bobBound) << "bob waited behind the guesses";

    for (int i = 0; i < kGuessers; ++i)
        for (int k = 0; k < kGuesses; ++k) {
            ASSERT_TRUE(guessers[i]->Wait(4, milliseconds(30000), &m)) << i << " " << k;
            EXPECT_TRUE(m.data == (QVBytes{0, 0, 0, 13}) || m.data == (QVBytes{0, 0, 0, 25}))
                << "wrong or busy";
        }
}

// A product engine with automatic relogin, logged in as alice: a forged
// offline from another connection leaves its session alone; when the
// server ends the session (kick), the engine logs in again by itself.
TEST_F(LoginServerThreads, AnEngineLogsInAgainAfterTheServerEndedItsSession)
{
    CQVLoginServer server;
    std::string error;
    ASSERT_EQ(server.StartWith(config, accounts, &error), 1) << error;

    QVRecordingHost log;
    auto* node = static_cast<CQVNode*>(qvNodeCreate());
    ASSERT_NE(node, nullptr);
    const uint16_t port = qvTestFreePort();
    ASSERT_EQ(node->SetAddr(("127.0.0.1:" + std::to_string(port)).c_str()), 1);
    QVNodeOption option;
    snprintf(option.selfName, sizeof(option.selfName), "%s", "alice-pc");
    option.maxPeer = 16;
    option.maxObject = 64;
    option.option = 0x01; // automatic relogin
    ASSERT_EQ(node->Initialize(nullptr, &log, &option), 1);
    const uint32_t svr = node->ObjectAdd("server", QV_CLASS_Peer, 0, 0x02);
    ASSERT_NE(svr, 0u);
    const std::string addr = "(Addr){" + config.addr + "}(Proxy){}";
    ASSERT_EQ(node->ObjectRequest(svr, 37, addr.c_str(), 0, 0), 0);
    const std::string login = "(User){alice}(Pass){" + kAlicePass + "}(Param){}";
    ASSERT_EQ(node->ObjectRequest(svr, 32, login.c_str(), 0, 0x5001), -1);
    QVRecordingHost::Item reply;
    ASSERT_TRUE(qvTestWaitUntil([&] { return log.Reply(0x5001, &reply); }, 30000));
    ASSERT_EQ(reply.error, 0) << reply.text;

    RawClient mallory;
    ASSERT_TRUE(mallory.Start("mallory-host", serverAddr));
    ASSERT_NE(mallory.SyncServer("server", seconds(30)), 0u);
    ASSERT_TRUE(mallory.Send(1, 0, Report("alice", 0x00090001)));
    ASSERT_TRUE(mallory.Send(1, 0, Report("alice", 0)));
    ASSERT_NE(mallory.SyncServer("server", seconds(30)), 0u);
    EXPECT_FALSE(qvTestWaitUntil(
        [&] { return server.Call("list").find("alice 127.0.0.1:") == std::string::npos; }, 2000))
        << "the forged offline ended alice's session";

    // Event 46 is the engine's report of a relogin.
    auto relogins = [&] {
        return log.Count([&](const QVRecordingHost::Item& i) {
            return !i.reply && i.object == svr && i.code == 46 &&
                i.text.rfind("(ErrCode){0}", 0) == 0;
        });
    };
    const size_t before = relogins();
    EXPECT_EQ(server.Call("kick alice"), "ok");
    EXPECT_TRUE(qvTestWaitUntil([&] { return relogins() > before; }, 40000))
        << "the engine did not log in again";
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return server.Call("list").find("alice 127.0.0.1:") != std::string::npos; }, 10000));
    node->Release();
}

// A server node without a login service answers object sync but ignores
// logins, status requests and keep-alives.
TEST_F(LoginServerThreads, APlainServerNodeIgnoresLoginsStatusAndKeepAlives)
{
    auto* node = static_cast<CQVNode*>(qvNodeCreate());
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->SetAddr(config.addr.c_str()), 1);
    QVNodeOption option;
    snprintf(option.selfName, sizeof(option.selfName), "%s", "server");
    option.type = 1;
    option.maxPeer = 16;
    ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
    const uint32_t self = node->ObjectAdd("server", QV_CLASS_Peer, 0, 0x01);
    ASSERT_NE(self, 0u);
    std::string answer;
    EXPECT_EQ(qvLoginCall(node, self, "list", &answer), 0) << "no service to call";

    RawClient alice;
    ASSERT_TRUE(alice.Start("alice-host", serverAddr));
    const uint32_t svr = alice.SyncServer("server", seconds(30));
    ASSERT_NE(svr, 0u) << "object sync is answered";
    QVBytes ask(16, 0);
    Str(ask, "bob");
    ASSERT_TRUE(alice.Send(3, svr, RawClient::LoginBytes("alice", kAlicePass), 1));
    ASSERT_TRUE(alice.Send(7, svr, ask, 2));
    ASSERT_TRUE(alice.Send(0, svr, QVBytes(16, 0)));
    // The sync answer after them shows they were all delivered.
    ASSERT_NE(alice.SyncServer("server", seconds(30)), 0u);
    RawClient::Msg m;
    EXPECT_FALSE(alice.Wait(4, milliseconds(1500), &m));
    EXPECT_EQ(alice.CountOf(8) + alice.CountOf(13), 0u);
    node->Release();
}

} // namespace
