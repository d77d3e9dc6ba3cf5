// Faults while real engines work: alice on a1 and bob on b1 (qvhost),
// logged into the login server on s1, alice sending bob a file slowed down
// by a rate limit on her link, so that the fault strikes mid-transfer.
// - The login server is killed and started again: the transfer completes
//   and both engines log in again by themselves.
// - Every NAT mapping of both (cone) routers is flushed: the file completes
//   and the engines talk on. The same behind a symmetric router (new ports
//   for everything), idle and mid-transfer: the copy is intact. A link that
//   restarts its handshake with blocks of the file unacknowledged fails the
//   put instead (those blocks are lost); alice then puts again from what bob
//   holds, and the copy is intact. It is never reported complete while
//   different.
// - bob's engine is killed: alice sees him go offline; started again he
//   logs in, alice sees him back, and a get from what he holds completes
//   the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "QVE2EPair.h"
#include "QVTestWait.h"

namespace {

using namespace e2e;

constexpr uint32_t kFileSize = 4 * 1024 * 1024;
// A killed engine is reported offline once the server has ended its silent
// session and the other side's link has given up and asked again: 85 to 90
// s on an idle machine, up to 112 s measured on two loaded cores. The fault
// this separates is a peer never reported offline.
constexpr uint32_t kOfflineMs = 180000;

// The number a status text gives for key ("(CurSize){123}"), 0 when none.
uint32_t StatusField(const std::string& text, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\\(" + key + "\\)\\{([0-9]+)\\}")))
        return 0;
    return static_cast<uint32_t>(std::stoul(m[1].str()));
}

// Whether the first n bytes of two files are equal (both at least n long).
bool SamePrefix(const std::string& a, const std::string& b, uint32_t n)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::string p(n, '\0'), q(n, '\0');
    x.read(p.data(), n);
    y.read(q.data(), n);
    return x.gcount() == n && y.gcount() == n && p == q;
}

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
    return qvTestWaitUntil([&] { return LastCurSize(page, from) >= part; }, static_cast<int>(ms),
                           100);
}

// Waits until page's peer information of other says offline (the server
// reported it so).
bool AwaitOffline(Page& page, const std::string& other, uint32_t ms)
{
    return qvTestWaitUntil([&] { return PathTo(page, other) == 0xFFFF; }, static_cast<int>(ms),
                           500);
}

// alice puts `name` to bob from offset (the rest of the file) and bob's
// page accepts it; the put runs. *bobFrom and *aliceFrom: where the pages'
// lines of this session start.
::testing::AssertionResult PutFrom(Page& alice, Page& bob, const std::string& name, uint32_t offset,
                                   size_t* bobFrom, size_t* aliceFrom = nullptr)
{
    const std::string src = alice.Sandbox() + "/" + name;
    *bobFrom = bob.Count();
    if (aliceFrom)
        *aliceFrom = alice.Count();
    bob.SendNow("Answer none");
    if (!Request(alice,
                 "ObjectRequest box 32 put (Path){" + src + "}(PeerPath){" + name +
                     "}(TimerVal){1}(Offset){" + std::to_string(offset) + "}(Size){0}",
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

// Starts alice's put of a new file `name` to bob and answers bob's page.
::testing::AssertionResult StartPut(Page& alice, Page& bob, const std::string& name,
                                    size_t* bobFrom, size_t* aliceFrom = nullptr)
{
    const std::string src = alice.Sandbox() + "/" + name;
    if (!WritePattern(src, kFileSize, 77))
        return ::testing::AssertionFailure() << "cannot write " << src;
    return PutFrom(alice, bob, name, 0, bobFrom, aliceFrom);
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
    // As Completes, where a put may fail on the way: alice's link lost
    // blocks of the file at a restart of its handshake (they were sent and
    // not acknowledged) and her session failed. Then bob's final status
    // says what he holds (Offset + CurSize, a prefix of the original: his
    // session wrote nothing past a gap), alice's final status reports the
    // failure (never complete), and alice puts the rest again from what bob
    // holds, as a page does with a failed put; at most kResumes times. Not
    // from her own CurSize: that is what the link acknowledged, and bob's
    // session, aborted by her Stop, drops what it had received and not yet
    // written (the put would leave a gap). A
    // session that completes must leave an equal copy. *resumedAt: the
    // offsets the put was resumed from.
    ::testing::AssertionResult CompletesOrResumes(const std::string& name, size_t bobFrom,
                                                  size_t aliceFrom,
                                                  std::vector<uint32_t>* resumedAt)
    {
        constexpr size_t kResumes = 3;
        const std::regex end("^OnExtRequest object=box method=34 data=.*\\(Status\\)\\{3\\}");
        const std::string src = alice->Sandbox() + "/" + name, dst = bob->Sandbox() + "/" + name;
        for (size_t resumes = 0;; resumes++) {
            Line bobEnd, aliceEnd;
            if (!bob->Await(end, kFileMs, &bobEnd, bobFrom))
                return ::testing::AssertionFailure() << "the transfer did not end\n"
                                                     << alice->Tail() << bob->Tail();
            const uint32_t req = StatusField(bobEnd.text, "ReqSize");
            const uint32_t cur = StatusField(bobEnd.text, "CurSize");
            if (req > 0 && cur >= req)
                return Completes(name, bobFrom);
            const uint32_t held = StatusField(bobEnd.text, "Offset") + cur;
            if (!SamePrefix(src, dst, held))
                return ::testing::AssertionFailure()
                    << "bob's copy of a failed transfer is not the " << held
                    << " bytes he reports: " << FileDiff(src, dst) << "\n"
                    << alice->Tail() << bob->Tail();
            if (!alice->Await(end, kFileMs, &aliceEnd, aliceFrom))
                return ::testing::AssertionFailure() << "alice's put did not end\n"
                                                     << alice->Tail() << bob->Tail();
            if (StatusField(aliceEnd.text, "CurSize") >= StatusField(aliceEnd.text, "ReqSize"))
                return ::testing::AssertionFailure()
                    << "alice's put reported complete, bob holds " << held << " bytes\n"
                    << alice->Tail() << bob->Tail();
            if (resumes == kResumes)
                return ::testing::AssertionFailure()
                    << "the put still failed after " << kResumes << " resumes\n"
                    << alice->Tail() << bob->Tail();
            resumedAt->push_back(held);
            if (auto put = PutFrom(*alice, *bob, name, held, &bobFrom, &aliceFrom); !put)
                return put;
        }
    }
    // alice puts a file to bob; once he holds an eighth of it the mappings
    // of the routers are flushed, and the file completes intact, or fails
    // and is resumed to an intact copy. The report line names what was
    // flushed (`what`), how long after it the copy was whole and where the
    // put was resumed.
    void FlushMidTransfer(const std::vector<std::string>& routers, const std::string& what)
    {
        size_t bobFrom = 0, aliceFrom = 0;
        ASSERT_TRUE(StartPut(*alice, *bob, "flush.bin", &bobFrom, &aliceFrom));
        ASSERT_TRUE(AwaitProgress(*bob, kFileSize / 8, kFileMs, bobFrom)) << bob->Tail();
        const auto flushed = Clock::now();
        for (const std::string& router : routers)
            ASSERT_EQ(lab->Command("flush", {router}), 0) << router;
        std::vector<uint32_t> resumedAt;
        EXPECT_TRUE(CompletesOrResumes("flush.bin", bobFrom, aliceFrom, &resumedAt));
        std::string resumed;
        for (uint32_t at : resumedAt)
            resumed +=
                (resumed.empty() ? ", put failed and resumed at " : ", at ") + std::to_string(at);
        char line[240];
        snprintf(line, sizeof(line),
                 "fault: %s mappings flushed mid-transfer: 4 MiB file intact %.1f s later%s",
                 what.c_str(), Seconds(flushed, Clock::now()), resumed.c_str());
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
// time). When alice's link restarts its handshake instead (no answer for
// the common-try time), the blocks it had sent and not seen acknowledged
// are lost and her put fails; she puts the rest again from what bob holds.
// The copy is intact and his messages reach her.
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
    ASSERT_TRUE(AwaitOffline(*alice, "bob", kOfflineMs)) << alice->Tail();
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
