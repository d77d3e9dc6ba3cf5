// Three product nodes on loopback for the File class's loopback tests: a
// server node both clients log their main connection to, alice dialing bob
// as a static peer with his address, and bob using the peer object his node
// made for alice's incoming socket, marked static and reached through the
// Peer class's test seams (so that he may use it without a login, as a
// static peer of that name will once incoming sockets bind to one).
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "CQVSandbox.h"
#include "QVFileEngine.h"
#include "QVTestWait.h"

namespace qvfile {

// A node on an address of its own, 127.<pid>.<number>:<port>, with its self
// Peer object.
struct QVLoopFileEngine : QVFileEngine {
    char ip[32] = {};
    uint16_t port;

    QVLoopFileEngine(std::string selfName, uint32_t number, uint16_t nodePort)
        : QVFileEngine(std::move(selfName)), port(nodePort)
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
    // A peer object with a flag, addressed with request 37.
    uint32_t AddPeer(const QVLoopFileEngine& other, const char* peerName, uint32_t flag)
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

class QVFileTrio : public ::testing::Test {
protected:
    // dirName: the folder of the test's files under the sandbox root;
    // port: the nodes' port; waitMs: the bound of the set-up's wait.
    QVFileTrio(const char* dirName, uint16_t port, int waitMs)
        : server{"server", 1, port},
          alice{"alice", 2, port},
          bob{"bob", 3, port},
          m_dirName(dirName),
          m_waitMs(waitMs)
    {
    }

    QVLoopFileEngine server, alice, bob;
    uint32_t aliceBob = 0, bobAlice = 0; // each one's peer object of the other
    std::string dir;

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
            [&] { return (bobAlice = bob.node->ObjectGetHandle("alice")) != 0; }, m_waitMs));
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
        dir = std::string(root) + "/" + m_dirName;
        mkdir(dir.c_str(), 0700);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

private:
    std::string m_dirName;
    int m_waitMs;
};

} // namespace qvfile
