// The product's node: qvNodeCreate gives a node with its own socket layer,
// the real Peer and Group classes and the data-collect client, which
// initialises, holds group objects on the real Group class and cleans up.
#include <gtest/gtest.h>

#include <cstring>

#include "CQVNode.h"
#include "IQVNode.h"
#include "QVTimerEnv.h"

namespace {

// The timer service is a process singleton the socket layer needs.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

} // namespace

TEST(qvNodeCreate, ProductNodeRunsWithItsRealClasses)
{
    IQVNode* node = qvNodeCreate();
    ASSERT_NE(node, nullptr);
    struct Release {
        IQVNode* node;
        ~Release() { node->Release(); }
    } release{node};
    QVNodeOption option;
    strcpy(option.selfName, "me");
    option.maxPeer = 8;
    option.maxObject = 32;
    ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
    const uint32_t self = node->ObjectAdd("me", QV_CLASS_Peer, 0, 1);
    ASSERT_NE(self, 0u);
    const uint32_t owner = node->ObjectAdd("own", QV_CLASS_Peer, 0, 4);
    ASSERT_NE(owner, 0u);
    const uint32_t room = node->ObjectAdd("room", QV_CLASS_Group, owner, 0x01);
    ASSERT_NE(room, 0u);
    // The Group class answers its own requests: 34 without option 0x02 is
    // not permitted, 32 with a bad size is a bad parameter.
    EXPECT_EQ(node->ObjectRequest(room, 34, "(Peer){alice}", 0, 0), 13);
    EXPECT_EQ(node->ObjectRequest(room, 32, "xx", 2, 0), 2);
    EXPECT_EQ(node->ObjectRequest(room, 32, "(Action){1}(PeerList){(bob){0}}", 0, 0), 0);
    uint32_t cls = 0xFFFF;
    ASSERT_EQ(node->ObjectGetClass(room, &cls), 1);
    EXPECT_EQ(cls, QV_CLASS_Group);
    EXPECT_EQ(node->ObjectDelete(room), 1);
    node->Clean();
    node->Clean();
}
