// The Peer class of a server node on the real socket layer: a client's
// socket layer (joined to the server's by the in-memory stand-in network)
// dials in announcing its name, and the server node takes the connection
// as a peer object named after the client's address, on the socket
// layer's and the node's own threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CQVClassPeer.h"
#include "CQVNode.h"
#include "CQVSocket.h"
#include "QVFakePeerClass.h"
#include "QVFakeSocketLayer.h"
#include "QVSockStandIn.h"
#include "QVTestWait.h"
#include "QVTimerEnv.h"

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

constexpr int kWaitMs = 20000;

// The names of the peer objects of a node (under its lock, call by call).
std::vector<std::string> PeerNames(CQVNode* node)
{
    std::vector<std::string> names;
    for (uint32_t o = node->ObjectEnum(0, QV_CLASS_Peer); o;
         o = node->ObjectEnum(o, QV_CLASS_Peer)) {
        char name[128] = {};
        if (node->ObjectGetName(o, name, sizeof(name)))
            names.emplace_back(name);
    }
    return names;
}

TEST(CQVClassPeerOnSocket, ServerNodeNamesADialingClientByItsAddress)
{
    CQVStandInNet net(3, 0.02, 0.01, 0.01);
    const QVNetAddr serverAddr = qvTestAddr(1, 1);
    const QVNetAddr clientAddr = qvTestAddr(2, 1);

    // The server: a node with the real Peer class in server mode.
    CQVStandInProc serverProc(&net, serverAddr);
    CQVSocket serverSock(&serverProc);
    CQVClassPeer peer;
    QVCallLog serverCalls;
    QVFakeGroupClass serverGroup(&serverCalls);
    QVFakeCollect serverCollect;
    QVNodeParts parts;
    parts.socket = &serverSock;
    parts.peer = &peer;
    parts.group = &serverGroup;
    parts.collect = &serverCollect;
    CQVNode* server = qvNodeCreateWith(parts);
    ASSERT_NE(server, nullptr);
    QVNodeOption option;
    option.maxPeer = 8;
    option.type = 1;
    snprintf(option.selfName, sizeof(option.selfName), "%s", "server");
    ASSERT_EQ(server->Initialize(nullptr, nullptr, &option), 1);
    ASSERT_NE(server->ObjectAdd("server", QV_CLASS_Peer, 0, 0x01), 0u);

    // The client: a socket layer under a node with the stand-in classes.
    CQVStandInProc clientProc(&net, clientAddr);
    CQVSocket clientSock(&clientProc);
    QVCallLog clientCalls;
    QVFakePeerClass clientPeer(&clientCalls);
    QVFakeGroupClass clientGroup(&clientCalls);
    QVFakeCollect clientCollect;
    QVNodeParts cparts;
    cparts.socket = &clientSock;
    cparts.peer = &clientPeer;
    cparts.group = &clientGroup;
    cparts.collect = &clientCollect;
    CQVNode* client = qvNodeCreateWith(cparts);
    ASSERT_NE(client, nullptr);
    QVNodeOption coption;
    coption.maxPeer = 8;
    ASSERT_EQ(client->Initialize(nullptr, nullptr, &coption), 1);
    clientSock.SetSockName("alice");

    CQVStandInPump pump(&net);
    QVNetAddr to = serverAddr;
    const int sock = clientSock.Add(&to, 0, 0, 1);
    ASSERT_GE(sock, 0);
    const char hello[] = "hi";
    QVSockMsg m{};
    m.prio = 0;
    m.object = 1;
    m.method = 40;
    m.data = const_cast<char*>(hello);
    m.size = sizeof(hello);
    ASSERT_GT(clientSock.Send(static_cast<uint32_t>(sock), &m, 0), 0);

    char expected[128];
    ASSERT_EQ(CQVClassPeer::PeerAddrNameBuild(&clientAddr, expected, sizeof(expected)), 1);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] {
            for (const std::string& n : PeerNames(server))
                if (n == expected)
                    return true;
            return false;
        },
        kWaitMs))
        << "no peer object " << expected;
    // The user's name is not taken on the client's word.
    EXPECT_EQ(server->ObjectGetHandle("alice"), 0u);

    client->Release();
    server->Release();
}

} // namespace
