// The product's wiring: a node made without a socket layer makes its own,
// CQVSocket over the real connection manager and its drivers, starts it at
// its Initialize (the manager's select thread with it) and stops it at its
// Clean; releasing the node deletes it. The socket layer itself starts
// again after a Clean.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CQVNode.h"
#include "CQVSocketStack.h"
#include "QVFakePeerClass.h"
#include "QVFakeSocketLayer.h"
#include "QVTestWait.h"
#include "QVTimerEnv.h"

namespace {

constexpr int kWaitMs = 20000;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

TEST(CQVNodeOwnSocket, NodeWithoutASocketPartRunsTheProductsSocketLayer)
{
    QVCallLog calls;
    QVFakePeerClass peer{&calls};
    QVFakeGroupClass group{&calls};
    QVFakeCollect collect;
    QVNodeParts parts;
    parts.peer = &peer;
    parts.group = &group;
    parts.collect = &collect;
    CQVNode* node = qvNodeCreateWith(parts);
    ASSERT_NE(node, nullptr);
    CQVSocketStack* stack = node->OwnSocket();
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(node->SocketLayer(), &stack->Socket());
    QVNodeOption option;
    option.maxPeer = 8;
    option.maxObject = 32;
    ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
    EXPECT_TRUE(stack->Manager().IsRunning());
    // The manager's select thread counts seconds; the socket layer's clock
    // drives the node.
    EXPECT_TRUE(qvTestWaitUntil([&] { return stack->Manager().Seconds() >= 1; }, kWaitMs));
    EXPECT_TRUE(qvTestWaitUntil([&] { return node->TickPasses() > 0; }, kWaitMs));
    // A socket gets a peer record from the real manager.
    QVNetAddr to{};
    to.ip[12] = 127;
    to.ip[15] = 1;
    to.port = 9;
    EXPECT_GE(stack->Socket().Add(&to, 0, 0, 1), 0);
    node->Clean();
    EXPECT_FALSE(stack->Manager().IsRunning());
    EXPECT_EQ(stack->Socket().Add(&to, 0, 0, 1), -1);
    node->Release();

    // Given a socket layer, the node makes none.
    QVFakeSocketLayer fake;
    parts.socket = &fake;
    node = qvNodeCreateWith(parts);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->OwnSocket(), nullptr);
    EXPECT_EQ(node->SocketLayer(), &fake);
    node->Release();
}

TEST(CQVNodeOwnSocket, TheSocketLayerStartsAgainAfterClean)
{
    CQVSocketStack stack;
    QVSockConfig config{};
    stack.Socket().SetConfig(&config);
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(stack.Socket().Initialize(nullptr), 1);
        EXPECT_TRUE(stack.Manager().IsRunning());
        EXPECT_TRUE(qvTestWaitUntil([&] { return stack.Manager().Seconds() >= 1; }, kWaitMs));
        stack.Socket().Clean();
        EXPECT_FALSE(stack.Manager().IsRunning());
        EXPECT_EQ(stack.Manager().Seconds(), 0u);
    }
}

} // namespace
