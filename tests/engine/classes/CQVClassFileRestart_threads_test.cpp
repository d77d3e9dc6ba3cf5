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
struct Engine : QVFileEngine {
    char ip[32] = {};
    uint16_t port = 7600;

    Engine(std::string selfName, uint32_t number) : QVFileEngine(std::move(selfName))
    {
        const unsigned pid = static_cast<unsigned>(getpid());
        snprintf(ip, sizeof(ip), "127.%u.%u.%u", (pid >> 8) & 0xFF, pid & 0xFF, number);
        host.holdAll = true;
    }
    std::string Addr() const { return std::string(ip) + ":" + std::to_string(port); }
    bool Start(uint32_t type)
    {
        if (!MakeNode(Addr()))
            return false;
        QVNodeOption option;
        option.maxPeer = 8;
        option.maxObject = 64;
        option.type = type;
        return Initialize(option) && node->ObjectAdd(name.c_str(), QV_CLASS_Peer, 0, 0x01) != 0;
    }
    uint32_t AddPeer(const Engine& other, const char* peerName, uint32_t flag)
    {
        const uint32_t object = node->ObjectAdd(peerName, QV_CLASS_Peer, 0, flag);
        const std::string req = "(Addr){" + other.Addr() + "}(Proxy){}";
        return object && node->ObjectRequest(object, 37, req.c_str(), 0, 0) == 0 ? object : 0;
    }
    // The socket of a peer object (under the node lock), kNone when none.
    uint32_t SocketOf(uint32_t peerObject)
    {
        uint32_t sock = CQVClassPeer::kNone;
        Locked([&] {
            auto* peer = static_cast<CQVClassPeer*>(node->PeerClass());
            uint32_t entry = 0;
            if (node->ObjectGetPrivate(peerObject, &entry) == 1 && peer->Entry(entry))
                sock = peer->Entry(entry)->sock;
        });
        return sock;
    }
};

class FileRestart : public ::testing::Test {
protected:
    Engine server{"server", 1}, alice{"alice", 2}, bob{"bob", 3};
    uint32_t aliceBob = 0, bobAlice = 0;
    std::string dir;

    // As in the file loop test: both log their main connection to the
    // server node, alice dials bob, and bob uses the peer object his node
    // made for her incoming socket (static and reached through the Peer
    // class's test seams).
    void SetUp() override
    {
        ASSERT_TRUE(server.Start(1));
        ASSERT_TRUE(alice.Start(0));
        ASSERT_TRUE(bob.Start(0));
        ASSERT_NE(alice.AddPeer(server, "server", 0x02), 0u);
        ASSERT_NE(bob.AddPeer(server, "server", 0x02), 0u);
        aliceBob = alice.AddPeer(bob, "bob", 0x04);
        ASSERT_NE(aliceBob, 0u);
        ASSERT_TRUE(qvTestWaitUntil(
            [&] { return (bobAlice = bob.node->ObjectGetHandle("alice")) != 0; }, kWaitMs));
        ASSERT_TRUE(bob.Locked([&] {
            auto* peer = static_cast<CQVClassPeer*>(bob.node->PeerClass());
            uint32_t entry = 0;
            if (bob.node->ObjectGetPrivate(bobAlice, &entry) != 1 || !peer->Entry(entry))
                return;
            peer->ForceFlags(entry, peer->Entry(entry)->flags | QV_PEERF_STATIC);
            if (peer->StatusOf(entry) < QV_PEER_AUTH)
                peer->ForceStatus(entry, QV_PEER_AUTH);
        }));
        char root[512];
        ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
        dir = std::string(root) + "/restart";
        mkdir(dir.c_str(), 0700);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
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
