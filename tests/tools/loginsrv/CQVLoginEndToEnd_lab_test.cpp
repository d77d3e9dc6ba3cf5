// Engines log into the login server across the lab: the server on the
// public segment (s1), product nodes behind two different NAT routers
// (alice on a1 behind r1, bob on b1 behind r2), each with the server's peer
// object addressed by request 37 and automatic relogin on. alice logs in;
// bob's wrong password gets 13 with no data, his right one logs him in;
// alice's peer object "bob" reaches status 2 through the server's status
// reply. A server-directed UDP request reaches a small echo on s1 with
// alice's tenant id and its answer comes back to the server. Stopping the
// server gives alice event 46 with ErrCode 12 and event 1 (32, 12); a new
// server logs her in again (event 46 with ErrCode 0). No password reaches
// the log.
#include "QVLoginLabClient.h"

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "QVLoginLab.h"
#include "QVLoginLogEnv.h"
#include "QVTestWait.h"

namespace {

using loginlab::Client;
using loginlab::HostLog;

constexpr uint32_t kWaitMs = 120000; // sanitizer builds, relogin delays
const char* const kAlicePass = "alice-Pass-4711";
const char* const kBobPass = "bob-Pass-0815";

loginlab::LogEnv* const kLog = loginlab::AddLogEnv("e2elog", "e2e");

// A UDP service on s1 that answers each request datagram with status 0,
// result code 7, the request's id, value = the tenant id, and the payload.
struct Echo {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> tenant{0};
    ~Echo()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
    }
    bool Start(const QVLab& lab)
    {
        fd = lab.Socket("s1", AF_INET, SOCK_DGRAM);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7000);
        inet_pton(AF_INET, "203.0.113.11", &a.sin_addr);
        timeval tv{0, 200000};
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
            return false;
        thread = std::thread([this] {
            uint8_t buf[2100];
            while (!stop) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n =
                    recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 16)
                    continue;
                uint8_t out[2100] = {};
                out[0] = 0;
                out[1] = 7;
                memcpy(out + 8, buf + 8, 4);  // id
                memcpy(out + 12, buf + 4, 4); // value: the tenant id seen
                memcpy(out + 16, buf + 16, static_cast<size_t>(n - 16));
                tenant = ntohl(*reinterpret_cast<uint32_t*>(buf + 4));
                sendto(fd, out, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
        return true;
    }
};

TEST(CQVLoginEndToEndLab, EnginesLogInFindEachOtherAndLogInAgainAfterARestart)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab(std::vector<std::string>{});
    ASSERT_TRUE(lab.IsUp());
    loginlab::Server server(lab);
    ASSERT_TRUE(server.HostOk());
    const std::vector<std::pair<std::string, std::string>> users = {{"alice", kAlicePass},
                                                                    {"bob", kBobPass}};
    std::string error;
    ASSERT_EQ(server.Start(users, &error), 1) << error;
    Echo echo;
    ASSERT_TRUE(echo.Start(lab));

    auto alice = std::make_unique<Client>(lab, "a1");
    auto bob = std::make_unique<Client>(lab, "b1");
    ASSERT_TRUE(alice->host.Ok() && bob->host.Ok());
    ASSERT_TRUE(alice->Start("alice", "10.0.1.11:6001"));
    ASSERT_TRUE(bob->Start("bob", "10.0.2.11:6002"));

    HostLog::Item r;
    ASSERT_EQ(alice->Login("alice", kAlicePass, 11), -1);
    ASSERT_TRUE(qvTestWaitUntil([&] { return alice->Reply(11, &r); }, kWaitMs));
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.text.rfind("(Expire){30}(Type){1}(Sess){", 0), 0u) << r.text;
    EXPECT_NE(r.text.find("}(Param){}(Version){lab-1}"), std::string::npos) << r.text;
    // Sess is 32 hex characters.
    const std::string head = "(Expire){30}(Type){1}(Sess){";
    ASSERT_GE(r.text.size(), head.size() + 34) << r.text;
    const std::string sess = r.text.substr(head.size(), 32);
    EXPECT_EQ(sess.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.compare(head.size(), 34, sess + "}("), 0) << r.text;
    ASSERT_EQ(bob->Login("bob", "not-the-pass", 21), -1);
    ASSERT_TRUE(qvTestWaitUntil([&] { return bob->Reply(21, &r); }, kWaitMs));
    EXPECT_EQ(r.error, 13);
    EXPECT_EQ(r.text, "");
    ASSERT_EQ(bob->Login("bob", kBobPass, 22), -1);
    ASSERT_TRUE(qvTestWaitUntil([&] { return bob->Reply(22, &r); }, kWaitMs));
    EXPECT_EQ(r.error, 0) << r.text;

    // alice's peer object "bob" asks the server and reaches status 2 or 3.
    uint32_t bobObject = 0, entry = 0;
    alice->host.Run([&] {
        bobObject = alice->node->ObjectAdd("bob", QV_CLASS_Peer, 0, 0);
        alice->node->ObjectGetPrivate(bobObject, &entry);
    });
    ASSERT_NE(bobObject, 0u);
    alice->watchEntry.store(entry);
    EXPECT_TRUE(qvTestWaitUntil([&] { return alice->watched.load() >= 2; }, kWaitMs))
        << "status " << alice->watched.load();

    // A server-directed request to the echo comes back with alice's tenant.
    EXPECT_EQ(server.Get().Call("udpreq alice 203.0.113.11:7000 66 5 c0ffee"), "ok id=1");
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return server.Get().Call("results").find("udpreq answer, User=alice, Id=1") == 0; },
        kWaitMs))
        << server.Get().Call("results");
    EXPECT_EQ(echo.tenant.load(), qvTenantOf("alice"));
    EXPECT_NE(server.Get().Call("results").find("Status=0, Code=7, Data=c0ffee"), std::string::npos)
        << server.Get().Call("results");

    // The server goes: alice's relogin times out (46, ErrCode 12; 1, 32/12).
    server.Stop();
    EXPECT_TRUE(qvTestWaitUntil([&] { return alice->Event(46, "(ErrCode){12}"); }, kWaitMs));
    EXPECT_TRUE(qvTestWaitUntil([&] { return alice->Event(1, "(Meth){32}(Error){12}"); }, kWaitMs));
    // A new server: the next relogin succeeds.
    ASSERT_EQ(server.Start(users, &error), 1) << error;
    EXPECT_TRUE(
        qvTestWaitUntil([&] { return alice->Event(46, "(ErrCode){0}(Expire){30}"); }, kWaitMs));
    EXPECT_NE(server.Get().Call("list").find("alice 203.0.113.101:"), std::string::npos)
        << server.Get().Call("list");

    alice.reset();
    bob.reset();
    server.Stop();
    const std::string log = kLog->Text();
    EXPECT_NE(log.find("LoginService: login, User=alice"), std::string::npos);
    for (const char* secret : {kAlicePass, kBobPass, "not-the-pass"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

} // namespace
