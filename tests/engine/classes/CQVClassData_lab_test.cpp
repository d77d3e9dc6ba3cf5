// The engine's main job across the lab: the login server on the public
// segment (s1), alice on a1 behind r1 and bob on b1 behind r2, each a
// product node with the Data class that logs in. alice's peer object "bob"
// finds him through the server and syncs; same-named Data objects then
// carry messages both ways ("hi" arrives as event 32),
// a call gets the answer of bob's page, a ping its round trip, and a stream
// of a few MiB on channel 2 arrives whole.
#include "QVLoginLabClient.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CQVClassData.h"
#include "QVLoginLab.h"
#include "QVLoginLogEnv.h"
#include "QVTestWait.h"

namespace {

using loginlab::Client;
using loginlab::HostLog;

constexpr uint32_t kWaitMs = 120000; // sanitizer builds on a shared machine
constexpr uint32_t kStreamBytes = 3 * 1024 * 1024;
constexpr uint32_t kChunk = 4096;
const char* const kAlicePass = "alice-Pass-4711";
const char* const kBobPass = "bob-Pass-0815";

const loginlab::LogEnv* const kEnv = loginlab::AddLogEnv("datalablog", "datalab");

// An event of a code on an object from a peer, with its text.
bool HasEvent(Client& c, uint32_t object, uint32_t code, uint32_t peer, const std::string& text,
              HostLog::Item* out = nullptr)
{
    return c.log.Find(
        [&](const HostLog::Item& i) {
            return !i.reply && i.object == object && i.code == code && i.peer == peer &&
                i.text == text;
        },
        out);
}

// Writes the bytes on a channel in chunks while the receiver reads them.
std::vector<uint8_t> Stream(Client& from, uint32_t fromPipe, Client& to, uint32_t toPipe,
                            const std::vector<uint8_t>& bytes, uint32_t channel)
{
    std::vector<uint8_t> got;
    uint32_t written = 0;
    uint8_t buf[kChunk];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (got.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        if (written < bytes.size()) {
            QVDataBufWrite w{};
            w.data = reinterpret_cast<uintptr_t>(bytes.data() + written);
            w.size = std::min<uint32_t>(kChunk, static_cast<uint32_t>(bytes.size()) - written);
            w.channel = channel;
            const int r = from.node->ObjectRequest(fromPipe, QV_DREQ_BUFWRITE, &w, sizeof(w), 0);
            if (r == QV_OK)
                written += w.size;
            else
                EXPECT_TRUE(r == QV_ERR_QUEUE || r == QV_ERR_STATE) << r; // full, or not synced
        }
        for (int i = 0; i < 8; i++) {
            QVDataBufRead rd{};
            rd.buffer = reinterpret_cast<uintptr_t>(buf);
            rd.size = sizeof(buf);
            if (to.node->ObjectRequest(toPipe, QV_DREQ_BUFREAD, &rd, sizeof(rd), 0) != QV_OK)
                break;
            EXPECT_EQ(rd.prio, channel);
            got.insert(got.end(), buf, buf + rd.size);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

TEST(CQVClassDataLab, LoggedInEnginesBehindTwoRoutersMessageCallPingAndStream)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab(std::vector<std::string>{});
    ASSERT_TRUE(lab.IsUp());
    loginlab::Server server(lab);
    ASSERT_TRUE(server.HostOk());
    std::string error;
    ASSERT_EQ(server.Start({{"alice", kAlicePass}, {"bob", kBobPass}}, &error), 1) << error;

    CQVClassData aliceData, bobData; // outlive their nodes
    auto alice = std::make_unique<Client>(lab, "a1", &aliceData);
    auto bob = std::make_unique<Client>(lab, "b1", &bobData);
    ASSERT_TRUE(alice->host.Ok() && bob->host.Ok());
    ASSERT_TRUE(alice->Start("alice", "10.0.1.11:6001"));
    ASSERT_TRUE(bob->Start("bob", "10.0.2.11:6002"));
    HostLog::Item r;
    ASSERT_EQ(alice->Login("alice", kAlicePass, 11), QV_ERR_LATER);
    ASSERT_EQ(bob->Login("bob", kBobPass, 21), QV_ERR_LATER);
    ASSERT_TRUE(qvTestWaitUntil([&] { return alice->Reply(11, &r); }, kWaitMs));
    ASSERT_EQ(r.error, 0) << r.text;
    ASSERT_TRUE(qvTestWaitUntil([&] { return bob->Reply(21, &r); }, kWaitMs));
    ASSERT_EQ(r.error, 0) << r.text;

    // alice's peer object "bob" finds him through the server; his node
    // takes her connection as a peer object of her name. Both sync.
    uint32_t bobAtAlice = 0, entry = 0;
    alice->host.Run([&] {
        bobAtAlice = alice->node->ObjectAdd("bob", QV_CLASS_Peer, 0, 0);
        alice->node->ObjectGetPrivate(bobAtAlice, &entry);
    });
    ASSERT_NE(bobAtAlice, 0u);
    alice->watchEntry.store(entry);
    ASSERT_TRUE(qvTestWaitUntil([&] { return alice->watched.load() == QV_PEER_SYNCED; }, kWaitMs))
        << "status " << alice->watched.load();
    uint32_t aliceAtBob = 0;
    ASSERT_TRUE(qvTestWaitUntil(
        [&] { return (aliceAtBob = bob->node->ObjectGetHandle("alice")) != 0; }, kWaitMs));
    ASSERT_EQ(bob->node->ObjectGetPrivate(aliceAtBob, &entry), 1);
    bob->watchEntry.store(entry);
    ASSERT_TRUE(qvTestWaitUntil([&] { return bob->watched.load() == QV_PEER_SYNCED; }, kWaitMs))
        << "status " << bob->watched.load();

    // Messages both ways on same-named Data objects; the first ones are
    // sent at once, before the objects synced.
    const uint32_t chatA = alice->node->ObjectAdd("chat", QV_CLASS_Data, bobAtAlice, 0);
    const uint32_t chatB = bob->node->ObjectAdd("chat", QV_CLASS_Data, aliceAtBob, 0);
    ASSERT_TRUE(chatA && chatB);
    EXPECT_EQ(alice->node->ObjectRequest(chatA, QV_DREQ_MESSAGE, "hi", 0, 1), QV_OK);
    EXPECT_EQ(bob->node->ObjectRequest(chatB, QV_DREQ_MESSAGE, "hi alice", 0, 1), QV_OK);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return HasEvent(*bob, chatB, QV_DEV_MESSAGE, aliceAtBob, "hi", &r); }, kWaitMs));
    // The class hands the node four bytes ("hi", the NUL sent and the NUL
    // it adds) as text; a text-mode host gets text events with size 0.
    EXPECT_EQ(r.size, 0u);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return HasEvent(*alice, chatA, QV_DEV_MESSAGE, bobAtAlice, "hi alice"); }, kWaitMs));

    // A call: bob's page answers event 35 with "pong".
    bob->log.answerLater = true;
    ASSERT_EQ(alice->node->ObjectRequest(bobAtAlice, QV_PREQ_CALL, "ping?", 0, 31), QV_ERR_LATER);
    ASSERT_TRUE(qvTestWaitUntil(
        [&] { return HasEvent(*bob, bob->self, QV_PEV_CALL, aliceAtBob, "ping?", &r); }, kWaitMs));
    EXPECT_EQ(bob->node->ObjectExtReply(bob->self, 0, "pong", 0, r.param), QV_OK);
    ASSERT_TRUE(qvTestWaitUntil([&] { return alice->Reply(31, &r); }, kWaitMs));
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.text, "pong");

    // A ping: its round trip comes back as the reply.
    ASSERT_EQ(alice->node->ObjectRequest(bobAtAlice, QV_PREQ_PING,
                                         "(Size){100}(Prio){0}(Timeout){5000}", 0, 32),
              QV_ERR_LATER);
    ASSERT_TRUE(qvTestWaitUntil([&] { return alice->Reply(32, &r); }, kWaitMs));
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.text.rfind("(RTT){", 0), 0u) << r.text;

    // A few MiB from alice to bob on channel 2 arrive whole.
    const uint32_t pipeA =
        alice->node->ObjectAdd("pipe", QV_CLASS_Data, bobAtAlice, QV_DATAF_STREAM);
    const uint32_t pipeB = bob->node->ObjectAdd("pipe", QV_CLASS_Data, aliceAtBob, QV_DATAF_STREAM);
    ASSERT_TRUE(pipeA && pipeB);
    std::vector<uint8_t> bytes(kStreamBytes);
    for (uint32_t i = 0; i < kStreamBytes; i++)
        bytes[i] = static_cast<uint8_t>((i * 131 + i / 997) & 0xFF);
    const std::vector<uint8_t> got = Stream(*alice, pipeA, *bob, pipeB, bytes, 2);
    ASSERT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);

    alice.reset();
    bob.reset(); // the server stops last, when it leaves the scope
}

} // namespace
