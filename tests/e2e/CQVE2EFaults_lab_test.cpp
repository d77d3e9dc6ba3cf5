// Faults while real engines work: alice on a1 and bob on b1 (qvhost),
// logged into the login server on s1, alice sending bob a file slowed down
// by a rate limit on her link, so that the fault strikes mid-transfer.
// - The login server is killed and started again: the transfer completes
//   and both engines log in again by themselves.
// - Every NAT mapping of both (cone) routers is flushed: the file completes
//   and the engines talk on. The same behind a symmetric router (new ports
//   for everything), idle and mid-transfer: the copy is intact.
// - bob's engine is killed: alice sees him go offline; started again he
//   logs in, alice sees him back, and a get from what he holds completes
//   the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QVE2EPair.h"

namespace {

using namespace e2e;

constexpr uint32_t kFileSize = 4 * 1024 * 1024;

// The CurSize of a page's last status event of "box" since line from, 0
// when none.
uint32_t LastCurSize(Page& page, size_t from = 0)
{
    uint32_t size = 0;
    const std::regex re("^OnExtRequest object=box method=34 data=.*\\(CurSize\\)\\{([0-9]+)\\}");
    const std::vector<Line> lines = page.Lines();
    for (size_t i = from; i < lines.size(); i++) {
        std::smatch m;
        if (std::regex_search(lines[i].text, m, re))
            size = static_cast<uint32_t>(std::stoul(m[1].str()));
    }
    return size;
}

// Waits until the receiver holds at least `part` bytes of the transfer.
bool AwaitProgress(Page& page, uint32_t part, uint32_t ms, size_t from)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (LastCurSize(page, from) >= part)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Waits until page's peer information of other says offline (the server
// reported it so).
bool AwaitOffline(Page& page, const std::string& other, uint32_t ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (PathTo(page, other) == 0xFFFF)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

// Starts alice's put of `name` to bob and answers bob's page; the put runs.
::testing::AssertionResult StartPut(Page& alice, Page& bob, const std::string& name,
                                    size_t* bobFrom)
{
    const std::string src = alice.Sandbox() + "/" + name;
    if (!WritePattern(src, kFileSize, 77))
        return ::testing::AssertionFailure() << "cannot write " << src;
    *bobFrom = bob.Count();
    bob.SendNow("Answer none");
    if (!Request(alice,
                 "ObjectRequest box 32 put (Path){" + src + "}(PeerPath){" + name +
                     "}(TimerVal){1}(Offset){0}(Size){0}",
                 kFileMs))
        return ::testing::AssertionFailure() << "put refused\n" << alice.Tail();
    Line ask;
    if (!bob.Await(
            std::regex("^OnExtRequest object=box method=32 data=.* handle=[0-9]+ peer=alice "),
            kFileMs, &ask, *bobFrom))
        return ::testing::AssertionFailure() << "bob was not asked\n" << alice.Tail() << bob.Tail();
    std::smatch m;
    std::regex_search(ask.text, m, std::regex(" handle=([0-9]+) "));
    bob.Send("ObjectExtReply box 0 " + m[1].str() + " (Path){" + bob.Sandbox() + "/" + name +
             "}(TimerVal){1}");
    bob.Send("Answer 0");
    return ::testing::AssertionSuccess();
}

class E2EFaults : public ServedLab {
protected:
    void Up(const std::vector<std::string>& labOptions)
    {
        if (!StartLab(labOptions))
            return;
        typeA = labOptions[1];
        typeB = labOptions[3];
        alice = std::make_unique<Page>(*lab, "a1", "alice");
        bob = std::make_unique<Page>(*lab, "b1", "bob");
        ASSERT_TRUE(alice->Start(HostIp("a1", typeA) + ":6001", kClasses));
        ASSERT_TRUE(StartBob());
        ASSERT_TRUE(LogIn(*alice, passA));
        ASSERT_TRUE(LogIn(*bob, passB));
        Befriend(*alice, *bob);
        ASSERT_TRUE(Message(*alice, *bob, "hello-bob"));
        ASSERT_TRUE(Message(*bob, *alice, "hello-alice"));
        // About 8 s for the file: the faults strike while it runs.
        ASSERT_EQ(lab->Command("rate", {"a1", "rate=4mbit", "burst=32kb"}), 0);
    }
    bool StartBob() { return bob->Start(HostIp("b1", typeB) + ":6002", kClasses); }
    void TearDown() override
    {
        if (!alice)
            return;
        EXPECT_TRUE(Finish(*alice));
        if (bob->Running()) {
            EXPECT_TRUE(Finish(*bob));
        }
        StopServers();
    }
    // bob's final status for the session whose lines start at from; the
    // copy equals the original.
    ::testing::AssertionResult Completes(const std::string& name, size_t bobFrom)
    {
        if (!bob->Await(std::regex("^OnExtRequest object=box method=34 data=.*\\(Status\\)\\{3\\}"),
                        kFileMs, nullptr, bobFrom))
            return ::testing::AssertionFailure() << "the transfer did not end\n"
                                                 << alice->Tail() << bob->Tail();
        const std::string src = alice->Sandbox() + "/" + name, dst = bob->Sandbox() + "/" + name;
        const std::string a = FileSha256(src), b = FileSha256(dst);
        if (a.empty() || a != b) {
            const std::string first = FileDiff(src, dst);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            return ::testing::AssertionFailure()
                << "the copy differs: " << first << "; 3 s later: " << FileDiff(src, dst) << "\n"
                << alice->Tail() << bob->Tail();
        }
        return ::testing::AssertionSuccess();
    }
    // alice puts a file to bob; once he holds an eighth of it the mappings
    // of the routers are flushed, and the file completes intact. The report
    // line names what was flushed (`what`) and how long after it the copy
    // was whole.
    void FlushMidTransfer(const std::vector<std::string>& routers, const std::string& what)
    {
        size_t bobFrom = 0;
        ASSERT_TRUE(StartPut(*alice, *bob, "flush.bin", &bobFrom));
        ASSERT_TRUE(AwaitProgress(*bob, kFileSize / 8, kFileMs, bobFrom)) << bob->Tail();
        const auto flushed = Clock::now();
        for (const std::string& router : routers)
            ASSERT_EQ(lab->Command("flush", {router}), 0) << router;
        EXPECT_TRUE(Completes("flush.bin", bobFrom));
        char line[160];
        snprintf(line, sizeof(line),
                 "fault: %s mappings flushed mid-transfer: 4 MiB file intact %.1f s later",
                 what.c_str(), Seconds(flushed, Clock::now()));
        Report(line);
    }

    std::string typeA, typeB;
    std::unique_ptr<Page> alice, bob;
};

TEST_F(E2EFaults, LoginServerKilledAndRestartedDuringATransfer)
{
    Up({"--nat1", "portrestricted", "--nat2", "restricted"});
    if (IsSkipped() || HasFatalFailure())
        return;
    size_t bobFrom = 0;
    ASSERT_TRUE(StartPut(*alice, *bob, "srv.bin", &bobFrom));
    ASSERT_TRUE(AwaitProgress(*bob, kFileSize / 8, kFileMs, bobFrom)) << bob->Tail();
    const size_t aliceFrom = alice->Count(), bobNow = bob->Count();
    const auto killed = Clock::now();
    server->Stop(SIGKILL);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(server->Start()) << server->Tail();
    EXPECT_TRUE(Completes("srv.bin", bobFrom));
    // Both log in again by themselves (event 46 with ErrCode 0).
    const std::regex relogin("^OnExtRequest object=server method=46 data=\\(ErrCode\\)\\{0\\}");
    EXPECT_TRUE(alice->Await(relogin, kLoginMs, nullptr, aliceFrom)) << alice->Tail();
    EXPECT_TRUE(bob->Await(relogin, kLoginMs, nullptr, bobNow)) << bob->Tail();
    EXPECT_TRUE(Message(*alice, *bob, "after-the-restart"));
    char line[160];
    snprintf(line, sizeof(line),
             "fault: login server killed mid-transfer, back and logged in again after %.1f s",
             Seconds(killed, Clock::now()));
    Report(line);
}

// Every mapping of both routers (cone routers: the next packets get their
// old public ports again, new conntrack entries) is flushed in the middle of
// a transfer: the file completes intact and the engines talk on.
TEST_F(E2EFaults, RouterMappingsFlushedMidTransfer)
{
    Up({"--nat1", "portrestricted", "--nat2", "fullcone"});
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(FlushMidTransfer({"r1", "r2"}, "both cone routers'"));
    EXPECT_TRUE(Message(*bob, *alice, "after-the-flush"));
    EXPECT_TRUE(Message(*alice, *bob, "after-the-flush-too"));
}

// alice behind a symmetric router whose mappings are flushed while the
// engines are idle, so that her next packets to bob and to the server leave
// from new ports (her public address changes): bob's link to her follows her
// to the new address, and messages flow both ways afterwards.
TEST_F(E2EFaults, SymmetricRouterFlushedWhileIdle)
{
    Up({"--nat1", "symmetric", "--nat2", "fullcone"});
    if (IsSkipped() || HasFatalFailure())
        return;
    const auto flushed = Clock::now();
    ASSERT_EQ(lab->Command("flush", {"r1"}), 0);
    ASSERT_TRUE(Message(*alice, *bob, "after-the-flush"));
    ASSERT_TRUE(Message(*bob, *alice, "after-the-flush-too"));
    char line[160];
    snprintf(line, sizeof(line),
             "fault: symmetric router's mappings flushed while idle: messages both ways %.1f s "
             "later",
             Seconds(flushed, Clock::now()));
    Report(line);
}

// The same flush in the middle of a transfer to bob: his link follows alice
// to her new address and keeps its numbering, so the blocks he had taken but
// whose acknowledgements were lost are dropped as duplicates when she sends
// them again (a new socket with a new handshake had written them a second
// time); the copy is intact and his messages reach her.
TEST_F(E2EFaults, SymmetricRouterFlushedMidTransfer)
{
    Up({"--nat1", "symmetric", "--nat2", "fullcone"});
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(FlushMidTransfer({"r1"}, "symmetric router's"));
    EXPECT_TRUE(Message(*bob, *alice, "after-the-flush"));
}

// bob's engine is killed mid-transfer. alice's link to him gives up at its
// common-try limit, also when his last acks had closed his window (the
// closed window is probed), and she asks the server again at each of them
// until it reports him offline; her peer object of bob then stays, offline
// (Through 0xFFFF), for the idle time of a created peer.
TEST_F(E2EFaults, EngineKilledAndStartedAgainResumesTheFile)
{
    Up({"--nat1", "fullcone", "--nat2", "portrestricted"});
    if (IsSkipped() || HasFatalFailure())
        return;
    size_t bobFrom = 0;
    ASSERT_TRUE(StartPut(*alice, *bob, "resume.bin", &bobFrom));
    ASSERT_TRUE(AwaitProgress(*bob, kFileSize / 4, kFileMs, bobFrom)) << bob->Tail();
    bob->Kill();
    const auto killed = Clock::now();
    // What bob held for sure: the last processed size his page was told.
    struct stat st { };
    const std::string dst = bob->Sandbox() + "/resume.bin";
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    const uint32_t have = std::min<uint32_t>(LastCurSize(*bob, bobFrom), uint32_t(st.st_size));
    ASSERT_GT(have, 0u);
    ASSERT_TRUE(AwaitOffline(*alice, "bob", kLoginMs)) << alice->Tail();
    const double offlineAfter = Seconds(killed, Clock::now());
    // alice's session ends (cancelled) so that the object takes a new one.
    alice->Send("ObjectRequest box 35 cancel -");

    ASSERT_TRUE(StartBob());
    ASSERT_TRUE(LogIn(*bob, passB));
    bob->Send("ObjectAdd alice QV_CLASS_Peer");
    bob->Send("ObjectAdd chat QV_CLASS_Data alice");
    bob->Send("ObjectAdd box QV_CLASS_File alice");
    // Back: his message reaches her.
    ASSERT_TRUE(Message(*bob, *alice, "bob-is-back"));
    const double backAfter = Seconds(killed, Clock::now());

    const size_t aliceFrom = alice->Count(), bobNow = bob->Count();
    alice->SendNow("Answer none");
    ASSERT_TRUE(Request(*bob,
                        "ObjectRequest box 33 get (Path){" + dst +
                            "}(PeerPath){resume.bin}(TimerVal){1}(Offset){" + std::to_string(have) +
                            "}(Size){0}",
                        kFileMs))
        << bob->Tail();
    Line ask;
    ASSERT_TRUE(alice->Await(std::regex("^OnExtRequest object=box method=33 "
                                        "data=\\(PeerPath\\)\\{resume.bin\\}\\(Offset\\)\\{" +
                                        std::to_string(have) + "\\}.* handle=[0-9]+ peer=bob "),
                             kFileMs, &ask, aliceFrom))
        << alice->Tail();
    std::smatch m;
    std::regex_search(ask.text, m, std::regex(" handle=([0-9]+) "));
    alice->Send("ObjectExtReply box 0 " + m[1].str() + " (Path){" + alice->Sandbox() +
                "/resume.bin}(TimerVal){1}");
    alice->Send("Answer 0");
    EXPECT_TRUE(Completes("resume.bin", bobNow));
    char line[200];
    snprintf(line, sizeof(line),
             "fault: bob killed at %u of %u bytes: offline for alice after %.1f s, back after %.1f "
             "s, file resumed",
             have, kFileSize, offlineAfter, backAfter);
    Report(line);
}

} // namespace
