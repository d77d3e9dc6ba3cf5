// File transfers between product nodes (qvNodeCreate: own socket layer,
// real Peer class) in one process over real loopback sockets, each with the
// File class and the file extension. alice and bob are clients of a
// server-mode node (their main connection); alice dials bob, a static peer
// with his address, and bob uses the peer object his node made for her
// incoming socket. Files of a few MiB go both ways and arrive byte for
// byte; a refusal reaches the requester; a cancel half-way is seen by the
// peer, and a get from the offset of what arrived resumes the file.
//
// Threads: the test thread makes object calls through IQVNode (node lock
// taken inside); the host callbacks run on the node's threads and only
// record; the probe class runs the test's closures under the node lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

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

// One product node on 127.a.b.n (a and b from the process id); its host
// answers every event later, events 32 and 33 through Answer.
using Engine = QVLoopFileEngine;

class FileLoop : public QVFileTrio {
protected:
    FileLoop() : QVFileTrio("loop", 7500, kWaitMs) { }

    // A file object on both sides, each associated with the other peer:
    // bob's first, so that the report of alice's object finds it (bob's
    // node reports its own objects only to peers that reached status 3).
    bool Pair(const char* name, uint32_t* a, uint32_t* b, uint32_t flag = 0)
    {
        *b = bob.node->ObjectAdd(name, QV_CLASS_File, bobAlice, flag);
        *a = alice.node->ObjectAdd(name, QV_CLASS_File, aliceBob, flag);
        return *a && *b;
    }
    int Ask(Engine& n, uint32_t object, uint32_t method, const std::string& text, uint32_t handle)
    {
        return n.AskUntilSent(object, method, text, handle, kWaitMs, 20);
    }
};

TEST_F(FileLoop, FilesGoBothWaysByteForByte)
{
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(Pair("f", &a, &b));
    const Bytes one = Pattern(3 * 1024 * 1024 + 123, 1);
    const Bytes two = Pattern(2 * 1024 * 1024 + 77, 2);
    WriteFile(Path("one.bin"), one);
    WriteFile(Path("two.bin"), two);

    // alice puts one.bin to bob; bob's host takes it as got-one.bin.
    ASSERT_EQ(Ask(alice, a, QV_FREQ_PUT, Req(Path("one.bin"), "", 0, 0), 11), QV_ERR_LATER);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !bob.host.Events(b, QV_FEV_PUT).empty(); }, kWaitMs));
    EXPECT_EQ(bob.host.Events(b, QV_FEV_PUT)[0].text,
              "(PeerPath){one.bin}(Offset){0}(Size){" + std::to_string(one.size()) + "}");
    ASSERT_EQ(bob.Answer(b, QV_FEV_PUT, 0, Path("got-one.bin")), 0);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !alice.host.FinalStatus(a).empty(); }, kWaitMs));
    ASSERT_TRUE(qvTestWaitUntil([&] { return !bob.host.FinalStatus(b).empty(); }, kWaitMs));
    auto replies = alice.host.Replies(a);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error, 0);
    EXPECT_EQ(replies[0].handle, 11u);
    EXPECT_EQ(Field(alice.host.FinalStatus(a), "CurSize"), one.size());
    EXPECT_EQ(Field(bob.host.FinalStatus(b), "CurSize"), one.size());
    EXPECT_TRUE(ReadFile(Path("got-one.bin")) == one);

    // bob gets two.bin from alice: alice's host names the file.
    const size_t aBefore = alice.host.Events(a, QV_FEV_STATUS).size();
    const size_t bBefore = bob.host.Events(b, QV_FEV_STATUS).size();
    ASSERT_EQ(Ask(bob, b, QV_FREQ_GET, Req(Path("got-two.bin"), "two", 0, 0), 12), QV_ERR_LATER);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !alice.host.Events(a, QV_FEV_GET).empty(); }, kWaitMs));
    ASSERT_EQ(alice.Answer(a, QV_FEV_GET, 0, Path("two.bin")), 0);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !bob.host.FinalStatus(b, bBefore).empty(); }, kWaitMs));
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !alice.host.FinalStatus(a, aBefore).empty(); }, kWaitMs));
    EXPECT_EQ(Field(bob.host.FinalStatus(b, bBefore), "CurSize"), two.size());
    EXPECT_TRUE(ReadFile(Path("got-two.bin")) == two);
}

// Two puts from alice to bob at once share bob's send window (one pacing
// record, turns in SendRound) and both complete.
TEST_F(FileLoop, TwoTransfersToOnePeerAtOnce)
{
    uint32_t a[2] = {}, b[2] = {};
    ASSERT_TRUE(Pair("x", &a[0], &b[0]));
    ASSERT_TRUE(Pair("y", &a[1], &b[1]));
    const Bytes data[2] = {Pattern(1536 * 1024, 5), Pattern(1024 * 1024 + 99, 6)};
    const std::string names[2] = {"x", "y"};
    for (int i = 0; i < 2; i++) {
        WriteFile(Path(names[i] + ".bin"), data[i]);
        ASSERT_EQ(Ask(alice, a[i], QV_FREQ_PUT, Req(Path(names[i] + ".bin"), "", 0, 0), 30 + i),
                  QV_ERR_LATER);
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(
            qvTestWaitUntil([&] { return !bob.host.Events(b[i], QV_FEV_PUT).empty(); }, kWaitMs));
        ASSERT_EQ(bob.Answer(b[i], QV_FEV_PUT, 0, Path("got-" + names[i] + ".bin")), 0);
    }
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(qvTestWaitUntil([&] { return !bob.host.FinalStatus(b[i]).empty(); }, kWaitMs));
        ASSERT_TRUE(
            qvTestWaitUntil([&] { return !alice.host.FinalStatus(a[i]).empty(); }, kWaitMs));
        EXPECT_EQ(Field(alice.host.FinalStatus(a[i]), "CurSize"), data[i].size());
        EXPECT_TRUE(ReadFile(Path("got-" + names[i] + ".bin")) == data[i]);
    }
}

TEST_F(FileLoop, CancelHalfWayThenResumeAndARefusal)
{
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(Pair("g", &a, &b));
    const Bytes data = Pattern(4 * 1024 * 1024, 3);
    WriteFile(Path("big.bin"), data);
    // bob's host is slow: the refused session's final status (CurSize 0)
    // reaches it after alice has heard of the refusal, so it lands among
    // the next session's events, and each session's final status is taken
    // as its own (TransferEnd: the Status 3 after that session's start).
    bob.host.finalStatusDelayMs = 300;

    // A refusal with 13 is alice's reply.
    ASSERT_EQ(Ask(alice, a, QV_FREQ_PUT, Req(Path("big.bin"), "", 0, 0), 20), QV_ERR_LATER);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !bob.host.Events(b, QV_FEV_PUT).empty(); }, kWaitMs));
    ASSERT_EQ(bob.Answer(b, QV_FEV_PUT, 13, ""), 0);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !alice.host.Replies(a).empty(); }, kWaitMs));
    EXPECT_EQ(alice.host.Replies(a)[0].error, 13);

    // The put again, cancelled by alice once bob has written some of it (a
    // machine fast enough to finish first gets another try, up to three).
    const std::string target = Path("got-big.bin");
    uint32_t have = 0;
    for (uint32_t attempt = 0; attempt < 3; attempt++) {
        SCOPED_TRACE(attempt);
        unlink(target.c_str());
        const size_t asked = bob.host.Events(b, QV_FEV_PUT).size();
        const size_t cancels = bob.host.Events(b, QV_FEV_CANCEL).size();
        const size_t aBefore = alice.host.Events(a, QV_FEV_STATUS).size();
        const size_t bBefore = bob.host.Events(b, QV_FEV_STATUS).size();
        ASSERT_EQ(alice.Request(a, QV_FREQ_PUT, Req(Path("big.bin"), "", 0, 0), 21), QV_ERR_LATER);
        ASSERT_TRUE(qvTestWaitUntil(
            [&] { return bob.host.Events(b, QV_FEV_PUT).size() == asked + 1; }, kWaitMs));
        ASSERT_EQ(bob.Answer(b, QV_FEV_PUT, 0, target), 0);
        ASSERT_TRUE(qvTestWaitUntil(
            [&] {
                struct stat st;
                return stat(target.c_str(), &st) == 0 && st.st_size >= 256 * 1024;
            },
            kWaitMs));
        EXPECT_EQ(alice.Request(a, QV_FREQ_CANCEL, ""), QV_OK);
        ASSERT_TRUE(
            qvTestWaitUntil([&] { return !bob.host.TransferEnd(b, bBefore).empty(); }, kWaitMs));
        ASSERT_TRUE(
            qvTestWaitUntil([&] { return !alice.host.TransferEnd(a, aBefore).empty(); }, kWaitMs));
        have = Field(bob.host.TransferEnd(b, bBefore), "CurSize");
        if (have < data.size()) {
            // bob's host heard of the cancel; bob holds exactly what he wrote.
            ASSERT_TRUE(qvTestWaitUntil(
                [&] { return bob.host.Events(b, QV_FEV_CANCEL).size() == cancels + 1; }, kWaitMs));
            EXPECT_TRUE(ReadFile(target) == Bytes(data.begin(), data.begin() + have));
            break;
        }
    }
    ASSERT_LT(have, data.size());

    // bob resumes with a get from the offset he has.
    const size_t bNow = bob.host.Events(b, QV_FEV_STATUS).size();
    ASSERT_EQ(Ask(bob, b, QV_FREQ_GET, Req(target, "big", have, 0), 22), QV_ERR_LATER);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !alice.host.Events(a, QV_FEV_GET).empty(); }, kWaitMs));
    EXPECT_EQ(alice.host.Events(a, QV_FEV_GET)[0].text,
              "(PeerPath){big}(Offset){" + std::to_string(have) + "}(Size){0}");
    ASSERT_EQ(alice.Answer(a, QV_FEV_GET, 0, Path("big.bin")), 0);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !bob.host.TransferEnd(b, bNow).empty(); }, kWaitMs));
    EXPECT_EQ(Field(bob.host.TransferEnd(b, bNow), "CurSize"), data.size() - have);
    EXPECT_TRUE(ReadFile(target) == data);
}

} // namespace
