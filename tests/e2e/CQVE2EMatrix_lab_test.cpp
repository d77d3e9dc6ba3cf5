// Every ordered pair of the lab's router behaviours: alice on a1 behind r1,
// bob on b1 behind r2, both real engines (qvhost) logged into the real login
// server (qvloginsrv on s1) with the relay server (qvrelay on s1) in their
// relay lists. They find each other through the server, exchange Data
// messages both ways and alice sends bob a 1 MiB file; the report line
// gives the path each chose, the time from login to the first message and
// the file's transfer time. Each pair is its own case with its own lab, so
// ctest runs them in parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "QVE2EPair.h"

namespace {

using namespace e2e;

const std::vector<std::string> kTypes = {"public",    "fullcone", "restricted", "portrestricted",
                                         "symmetric", "periodic", "udpblock",   "tcp80"};

// One pair: find each other, talk both ways, send a file.
class E2EMatrix : public ServedLab {
public:
    E2EMatrix(std::string a, std::string b) : typeA(std::move(a)), typeB(std::move(b)) { }
    void TestBody() override;

private:
    const std::string typeA, typeB;
};

void E2EMatrix::TestBody()
{
    if (!StartLab({"--nat1", typeA, "--nat2", typeB}))
        return;

    Page alice(*lab, "a1", "alice"), bob(*lab, "b1", "bob");
    ASSERT_TRUE(alice.Start(HostIp("a1", typeA) + ":6001", kClasses));
    ASSERT_TRUE(bob.Start(HostIp("b1", typeB) + ":6002", kClasses));
    Clock::time_point loginA, loginB, firstA, firstB;
    ASSERT_TRUE(LogIn(alice, passA, &loginA));
    ASSERT_TRUE(LogIn(bob, passB, &loginB));
    Befriend(alice, bob);
    // Sent right after the objects were added: it must arrive as it is.
    ASSERT_TRUE(Message(alice, bob, "hello-bob-from-alice", kMessageMs, &firstB));
    ASSERT_TRUE(Message(bob, alice, "hello-alice-from-bob", kMessageMs, &firstA));
    ASSERT_TRUE(Message(alice, bob, "second-from-alice"));
    const int pathAB = PathTo(alice, "bob"), pathBA = PathTo(bob, "alice");
    EXPECT_GE(pathAB, 0) << alice.Tail();
    EXPECT_GE(pathBA, 0) << bob.Tail();
    double fileSeconds = 0;
    ASSERT_TRUE(SendFile(alice, bob, 1024 * 1024, "matrix.bin", &fileSeconds));

    // The path again after the transfer: an engine may move off a relay.
    const int laterAB = PathTo(alice, "bob"), laterBA = PathTo(bob, "alice");
    std::string path = PairPath(pathAB, pathBA);
    if (PairPath(laterAB, laterBA) != path)
        path += ", then " + PairPath(laterAB, laterBA);
    char line[300];
    // From both logged in to the first message, and to the answer.
    const Clock::time_point loggedIn = std::max(loginA, loginB);
    snprintf(line, sizeof(line), "| %s | %s | %s | %d / %d | %.1f s / %.1f s | %.1f s |",
             typeA.c_str(), typeB.c_str(), path.c_str(), pathAB, pathBA, Seconds(loggedIn, firstB),
             Seconds(loggedIn, firstA), fileSeconds);
    Report(line);
    EXPECT_TRUE(Finish(alice));
    EXPECT_TRUE(Finish(bob));
    StopServers();
}

// Every ordered pair is a case of its own, named E2EMatrix.<r1>_<r2> (plain
// names, one ctest case each).
const bool kRegistered = [] {
    for (const std::string& a : kTypes)
        for (const std::string& b : kTypes)
            ::testing::RegisterTest("E2EMatrix", (a + "_" + b).c_str(), nullptr, nullptr, __FILE__,
                                    __LINE__,
                                    [=]() -> ::testing::Test* { return new E2EMatrix(a, b); });
    return true;
}();

} // namespace
