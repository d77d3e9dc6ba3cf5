// A file whose link restarts its handshake in the middle, between product
// nodes (qvNodeCreate: own socket layer, real Peer class) in one process
// over real loopback sockets. The sender's link restarts while blocks of
// the file are sent and not yet acknowledged: their Acks come while it is
// not connected and are dropped, and the blocks may have reached the
// reader already. File data carries no offsets, so a copy sent again
// under the new numbering would be written twice. The copy must be equal
// when the transfer completes; when the transfer fails instead, a get from
// what arrived resumes it to an equal copy. It never completes different.
//
// Threads: as in the file loop test (the test thread makes object calls
// through IQVNode; host callbacks only record; the probe class runs the
// test's closures under the node lock).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "CQVSandbox.h"
#include "QVFileEngine.h"
#include "QVFileTrio.h"
#include "QVTestWait.h"
#include "QVTimerEnv.h"

namespace {

using namespace qvfile;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

// Generous: sanitizer builds on a shared machine.
const int kWaitMs = getenv("QV_WAIT") ? atoi(getenv("QV_WAIT")) : 120000;

constexpr uint32_t kFileSize = 6 * 1024 * 1024;
constexpr int kRestarts = 3;

// One product node on 127.a.b.n (a and b from the process id); its host
// answers every event later.
using Engine = QVLoopFileEngine;

class FileRestart : public QVFileTrio {
protected:
    FileRestart() : QVFileTrio("restart", 7600, kWaitMs) { }

    static uint64_t SizeOf(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
};

// alice puts a file to bob; while bob writes it, alice's link to him
// restarts its handshake a few times (InitRestart: a new cookie, so both
// ends start again). Each restart finds blocks sent and not acknowledged
// (the file streams at priority 3 beside the Acks on their way).
TEST_F(FileRestart, ARestartWithUnacknowledgedBlocksNeverCompletesADifferentCopy)
{
    // bob's object first: the report of alice's then finds it.
    const uint32_t fileB = bob.node->ObjectAdd("f", QV_CLASS_File, bobAlice, 0);
    const uint32_t fileA = fileB ? alice.node->ObjectAdd("f", QV_CLASS_File, aliceBob, 0) : 0;
    ASSERT_NE(fileA, 0u);
    const uint32_t sock = alice.SocketOf(aliceBob);
    ASSERT_NE(sock, CQVClassPeer::kNone);
    const Bytes data = Pattern(kFileSize, 9);
    WriteFile(Path("src.bin"), data);
    const std::string target = Path("got.bin");

    ASSERT_EQ(
        alice.AskUntilSent(fileA, QV_FREQ_PUT, Req(Path("src.bin"), "", 0, 0), 40, kWaitMs, 20),
        QV_ERR_LATER);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !bob.host.Events(fileB, QV_FEV_PUT).empty(); }, kWaitMs));
    ASSERT_EQ(bob.Answer(fileB, QV_FEV_PUT, 0, target), 0);
    for (int i = 1; i <= kRestarts; i++) {
        const uint64_t mark = kFileSize / 8 * static_cast<uint64_t>(i);
        if (!qvTestWaitUntil(
                [&] { return SizeOf(target) >= mark || !bob.host.FinalStatus(fileB).empty(); },
                kWaitMs))
            break;
        if (!bob.host.FinalStatus(fileB).empty())
            break;
        EXPECT_EQ(alice.node->SocketLayer()->InitRestart(sock), 0);
    }
    ASSERT_TRUE(qvTestWaitUntil([&] { return !bob.host.FinalStatus(fileB).empty(); }, kWaitMs));
    const uint32_t have = Field(bob.host.FinalStatus(fileB), "CurSize");
    if (have == kFileSize) {
        // Complete: the copy is whole once its last write landed.
        qvTestWaitUntil([&] { return SizeOf(target) >= kFileSize; }, kWaitMs);
        EXPECT_TRUE(ReadFile(target) == data) << "the transfer completed with a different copy";
        return;
    }
    // Failed: bob resumes with a get from what he has, and the copy is equal.
    ASSERT_TRUE(qvTestWaitUntil([&] { return !alice.host.FinalStatus(fileA).empty(); }, kWaitMs));
    const size_t bNow = bob.host.Events(fileB, QV_FEV_STATUS).size();
    ASSERT_EQ(bob.AskUntilSent(fileB, QV_FREQ_GET, Req(target, "src", have, 0), 41, kWaitMs, 20),
              QV_ERR_LATER);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !alice.host.Events(fileA, QV_FEV_GET).empty(); }, kWaitMs));
    ASSERT_EQ(alice.Answer(fileA, QV_FEV_GET, 0, Path("src.bin")), 0);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !bob.host.FinalStatus(fileB, bNow).empty(); }, kWaitMs));
    EXPECT_EQ(Field(bob.host.FinalStatus(fileB, bNow), "CurSize"), kFileSize - have);
    qvTestWaitUntil([&] { return SizeOf(target) >= kFileSize; }, kWaitMs);
    EXPECT_TRUE(ReadFile(target) == data) << "the resumed copy differs (resumed at " << have << ")";
}

} // namespace
