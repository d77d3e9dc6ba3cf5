// The node on the real socket layer (CQVSocket through IQVSocketLayer), with
// fake Peer and Group classes: the node's Initialize starts the socket
// layer, whose 10 ms clock drives the node's seconds and 100 ms work, and
// the node's Clean stops it. Two nodes whose socket layers are joined by the
// in-memory stand-in carry a message to the receiving node's class, which
// reads its bytes from the socket layer inside its receive entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "CQVNode.h"
#include "CQVSocket.h"
#include "QVFakePeerClass.h"
#include "QVFakeSocketLayer.h"
#include "QVRecordingClass.h"
#include "QVSockStandIn.h"
#include "QVTestWait.h"
#include "QVTimerEnv.h"

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

constexpr int kWaitMs = 20000;

// One node on a real socket layer over the stand-in network.
struct NodeOnSocket {
    QVCallLog calls;
    CQVStandInProc proc;
    CQVSocket sock{&proc};
    QVFakePeerClass peer{&calls};
    QVFakeGroupClass group{&calls};
    QVFakeCollect collect;
    QVRecordingClass data{"QV_CLASS_Data", "Data", &calls};
    CQVNode* node = nullptr;
    QVNodeOption option;

    NodeOnSocket(CQVStandInNet* net, const QVNetAddr& addr) : proc(net, addr)
    {
        Make();
        option.maxPeer = 8;
        option.maxObject = 32;
    }
    ~NodeOnSocket()
    {
        if (node != nullptr)
            node->Release();
    }
    // A fresh node on the same socket layer (a node is started once).
    void Make()
    {
        if (node != nullptr)
            node->Release();
        QVNodeParts parts;
        parts.socket = &sock;
        parts.peer = &peer;
        parts.group = &group;
        parts.collect = &collect;
        node = qvNodeCreateWith(parts);
    }
    bool Start()
    {
        return node != nullptr && node->ClassAttach(&data, QV_CLASS_Data, 8) == 1 &&
            node->Initialize(nullptr, nullptr, &option) == 1;
    }
};

TEST(CQVNodeOnSocket, InitializeClockAndCleanThroughTheSocketLayer)
{
    CQVStandInNet net;
    NodeOnSocket n(&net, qvTestAddr(1, 1));
    // Segment sizes reach the socket layer and its checks.
    ASSERT_NE(n.node, nullptr);
    EXPECT_EQ(n.node->SetOption(0, "0"), 0);
    EXPECT_EQ(n.node->SetOption(0, "1281"), 0);
    EXPECT_EQ(n.node->SetOption(0, "1280"), 1);
    // Two nodes in turn on one socket layer: the second starts it again.
    for (int cycle = 0; cycle < 2; ++cycle) {
        if (cycle > 0)
            n.Make();
        ASSERT_TRUE(n.Start()) << cycle;
        // The node's configuration: one socket per peer entry.
        QVNetAddr to = qvTestAddr(9, 9);
        EXPECT_GE(n.sock.Add(&to, 0, 0, 1), 0);
        // The socket layer's 10 ms clock runs the node's 100 ms work and
        // counts its seconds.
        EXPECT_TRUE(qvTestWaitUntil([&] { return n.node->TickPasses() > 0; }, kWaitMs)) << cycle;
        EXPECT_TRUE(qvTestWaitUntil([&] { return n.node->Seconds() >= 1; }, kWaitMs)) << cycle;
        EXPECT_GT(n.sock.TickCount(), 0u);
        n.node->Clean();
        // Clean stopped the socket layer: no more sockets, no more ticks.
        EXPECT_EQ(n.sock.Add(&to, 0, 0, 1), -1);
        const uint32_t ticks = n.sock.TickCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(n.sock.TickCount(), ticks);
        EXPECT_FALSE(n.node->IsRunning());
    }
}

TEST(CQVNodeOnSocket, MessageReachesTheReceivingClass)
{
    CQVStandInNet net(5, 0.02, 0.01, 0.01);
    NodeOnSocket na(&net, qvTestAddr(1, 1)), nb(&net, qvTestAddr(2, 1));
    ASSERT_TRUE(na.Start());
    ASSERT_TRUE(nb.Start());
    na.sock.SetSockName("node-a");
    nb.sock.SetSockName("node-b");

    // On B: a Data object and a Peer object standing for A; B's socket to A
    // carries the Peer entry as its owner value (entry << 16).
    const uint32_t target = nb.node->ObjectAdd("target", QV_CLASS_Data, 0, 0);
    const uint32_t peerA = nb.node->ObjectAdd("peer-a", QV_CLASS_Peer, 0, 0);
    ASSERT_NE(target, 0u);
    ASSERT_NE(peerA, 0u);
    uint32_t entry = 0xFFFFFFFF;
    ASSERT_EQ(nb.node->ObjectGetPrivate(peerA, &entry), 1);

    QVNetAddr to = qvTestAddr(2, 1);
    const int sa = na.sock.Add(&to, 0, 0, 1);
    to = qvTestAddr(1, 1);
    const int sb = nb.sock.Add(&to, 0, entry << 16, 1);
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb, 0);

    // The class reads the message inside its receive entry (node lock held,
    // then the socket lock: the documented order).
    std::mutex gotLock;
    std::vector<uint8_t> got;
    std::atomic<bool> read{false};
    nb.data.onReceive = [&](uint32_t, uint32_t method, uint32_t param) {
        uint8_t buf[256];
        QVSockMsg r{};
        r.prio = 1;
        r.object = target;
        r.method = static_cast<uint16_t>(method);
        r.data = buf;
        r.size = sizeof(buf);
        const int n = nb.sock.Receive(static_cast<uint32_t>(sb), &r);
        if (n > 0 && param == 99) {
            std::lock_guard<std::mutex> g(gotLock);
            got.assign(buf, buf + n);
        }
        read = true;
        return 1;
    };

    CQVStandInPump pump(&net);
    const char text[] = "hello from node a";
    QVSockMsg m{};
    m.prio = 1;
    m.object = target;
    m.method = 7;
    m.param = 99;
    m.data = const_cast<char*>(text);
    m.size = sizeof(text);
    // Sent at once, encrypted: the key agreement may start before B's
    // handshake is done, so B drops the first EncQ and A must retry.
    ASSERT_EQ(na.sock.Send(static_cast<uint32_t>(sa), &m, QV_SEND_ENCRYPT),
              static_cast<int>(sizeof(text)));
    ASSERT_TRUE(qvTestWaitUntil([&] { return read.load(); }, kWaitMs))
        << "the message did not reach the class";
    EXPECT_EQ(nb.calls.Count("Data.OnReceive("), 1u);
    {
        std::lock_guard<std::mutex> g(gotLock);
        ASSERT_EQ(got.size(), sizeof(text));
        EXPECT_EQ(memcmp(got.data(), text, sizeof(text)), 0);
    }
    // The receiving node's Peer class heard of the connection.
    EXPECT_TRUE(
        qvTestWaitUntil([&] { return nb.calls.Count("Peer.SocketConnect(") > 0; }, kWaitMs));
    na.node->Clean();
    nb.node->Clean();
}

} // namespace
