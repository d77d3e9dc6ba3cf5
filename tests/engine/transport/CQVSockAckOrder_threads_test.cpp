// The order of a link's packets over the product's stack (socket layer,
// connection manager, UDP over IPv4 driver) on 127.0.0.1: a receiver
// builds Acks on two threads (the select thread acknowledges arriving
// Data, the dispatch thread sends the window updates after the owner's
// reads), and each must reach the wire in the order it was built. An Ack
// that overtakes a later one reaches the sender as stale (below what it
// already had acknowledged); the eighth in a row restarts the handshake,
// which sends the unacknowledged blocks again. Loopback keeps the order of
// one socket's datagrams, so a healthy link shows no stale Ack at all.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "QVProcEngine.h"
#include "QVTestPorts.h"
#include "QVTimerEnv.h"
#include "qvResolve.h"

namespace {

using namespace qvproc;

constexpr size_t kBulkBytes = 3u << 20;
// The receiver's queue of priority 2, below the sender's smallest window
// there (5): its window closes and opens again all the time, so the
// dispatch thread's window updates interleave with the select thread's
// Acks of arriving Data.
constexpr uint16_t kSmallQueue = 5;
constexpr auto kLimit = std::chrono::seconds(120); // generous: sanitizer builds

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

// A server-mode engine bound to 127.0.0.1:port (server mode sends to a
// peer over the UDP driver of its family without any connect step), with
// uRecvSlots receive slots at priority 2 (0: the default).
bool StartServer(Engine& e, uint16_t port, const char* name, QVNetAddr* pAddr,
                 uint16_t uRecvSlots = 0, uint16_t uSendSlots = 0)
{
    const std::string text = "127.0.0.1:" + std::to_string(port);
    if (qvDomainToAddr(text.c_str(), 0, pAddr, nullptr, 0, 1) != 1)
        return false;
    int ok = 0;
    e.ns.Run([&] {
        QVSockConfig cfg{};
        cfg.serverMode = 1;
        cfg.recvSlots[2] = uRecvSlots;
        cfg.sendSlots[2] = uSendSlots;
        e.stack.Socket().SetConfig(&cfg);
        e.stack.Socket().SetLocalAddr(pAddr);
        ok = e.stack.Socket().Initialize(nullptr);
        e.stack.Socket().SetSockName(name);
    });
    return ok == 1;
}

// Starts a and b (a with aRecvSlots receive slots and b with bSendSlots
// send slots at priority 2, 0: the defaults) and connects b to a: b's
// socket, or -1 when that failed.
int Connect(Engine& a, Engine& b, uint16_t aRecvSlots, uint16_t bSendSlots)
{
    QVNetAddr addrA{}, addrB{};
    if (!StartServer(a, qvTestFreePort(), "qv-a", &addrA, aRecvSlots) ||
        !StartServer(b, qvTestFreePort(), "qv-b", &addrB, 0, bSendSlots))
        return -1;
    int toA = -1;
    b.ns.Run([&] {
        QVNetAddr to = addrA;
        toA = b.stack.Socket().Add(&to, 0, 1, 1);
    });
    if (toA < 0)
        return -1;
    const uint32_t sock = static_cast<uint32_t>(toA);
    return WaitUntil([&] { return b.IsConnected(sock) && a.Added() == 1; }, kLimit) ? toA : -1;
}

Bytes RandomBulk(size_t size, uint32_t seed)
{
    Bytes bulk(size);
    std::mt19937 rng(seed);
    for (uint8_t& x : bulk)
        x = static_cast<uint8_t>(rng());
    return bulk;
}

TEST(CQVSockAckOrderThreads, AReceiversAcksReachTheSenderInTheOrderTheyWereBuilt)
{
    Reader reader;
    Engine a(""), b("");
    a.reader = &reader;
    const int toA = Connect(a, b, kSmallQueue, 0);
    ASSERT_GE(toA, 0);
    const uint32_t sock = static_cast<uint32_t>(toA);
    const Bytes bulk = RandomBulk(kBulkBytes, 37);
    uint32_t smallSent = 0;
    EXPECT_TRUE(Transfer(b.stack.Socket(), sock, bulk, reader, kLimit, &smallSent, QV_SEND_ENCRYPT))
        << "bulk stalled at " << reader.Bulk() << " bytes";
    uint32_t stale = 0, runMax = 0;
    EXPECT_EQ(b.stack.Socket().GetStaleAcks(sock, &stale, &runMax), 1);
    for (Engine* en : {&a, &b})
        en->ns.Run([&] { en->stack.Socket().Clean(); });
    EXPECT_EQ(stale, 0u) << "longest run of stale Acks " << runMax;
    EXPECT_EQ(reader.Finish(), Sha256(bulk));
    EXPECT_EQ(reader.Smalls(), smallSent);
    EXPECT_EQ(reader.Faults(), 0u);
}

// Urgent messages sent behind a queue of bulk overtake it: a MiB of bulk
// is queued at priority 2 first, then twelve numbered priority-0 messages.
// They arrive each once and in order, all of them while most of the bulk
// is still on its way (the window lets it out a few blocks a tick at the
// start), and the bulk arrives whole. The urgent ones leave from the
// sending thread and are handled ahead of the bulk the receiver reads
// with them.
TEST(CQVSockAckOrderThreads, UrgentMessagesOvertakeTheQueuedBulkInOrder)
{
    constexpr size_t kQueued = 1u << 20;
    constexpr uint32_t kUrgent = 12;  // within the 16 send slots of priority 0
    constexpr uint16_t kSlots = 2048; // the whole bulk fits the send queue
    Reader reader;
    Engine a(""), b("");
    std::mutex lock;
    size_t bulkAtLastUrgent = kQueued;
    a.node.m_hook = [&](const CQVFakeSockNode::Ev& e) {
        const int taken = a.OnEvent(e);
        if (e.kind == QV_SOCKEV_RECEIVED && reader.Smalls() == kUrgent) {
            std::lock_guard<std::mutex> g(lock);
            bulkAtLastUrgent = std::min(bulkAtLastUrgent, reader.Bulk());
        }
        return taken;
    };
    a.reader = &reader;
    const int toA = Connect(a, b, kSlots, kSlots);
    ASSERT_GE(toA, 0);
    const uint32_t sock = static_cast<uint32_t>(toA);
    const Bytes bulk = RandomBulk(kQueued, 41);
    CQVSocket& s = b.stack.Socket();
    size_t queued = 0;
    while (queued < bulk.size())
        ASSERT_GT(SendBulkPiece(s, sock, bulk, &queued), 0);
    for (uint32_t i = 0; i < kUrgent; ++i)
        ASSERT_EQ(SendSmall(s, sock, i), static_cast<int>(kSmallBytes));
    EXPECT_TRUE(WaitUntil([&] { return reader.Bulk() == bulk.size(); }, kLimit))
        << "bulk stalled at " << reader.Bulk() << " bytes";
    for (Engine* en : {&a, &b})
        en->ns.Run([&] { en->stack.Socket().Clean(); });
    EXPECT_EQ(reader.Smalls(), kUrgent);
    EXPECT_EQ(reader.Faults(), 0u) << "an urgent message out of order or twice";
    EXPECT_EQ(reader.Finish(), Sha256(bulk));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_LT(bulkAtLastUrgent, bulk.size() / 2)
        << "the urgent messages came after most of the bulk queued before them";
}

} // namespace
