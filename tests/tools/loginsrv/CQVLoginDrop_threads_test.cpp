// A server node with the login service and a product client on loopback:
// the client's peer object at the server carries its address name until
// the login renames it, and the user's leaving reaches the server's page as
// event 33 "(User){alice}" exactly once, whether the client goes away
// without a word (its node released: only silence or a vanished socket) or
// logs out. A short Expire bounds the wait when the transport does not
// notice the silent client first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "CQVLoginService.h"
#include "CQVNode.h"
#include "IQVNodeProc.h"
#include "QVLoginRawClient.h"
#include "QVRecordingClass.h"
#include "QVTestWait.h"
#include "QVTimerEnv.h"

namespace {

constexpr uint32_t kWaitMs = 60000; // sanitizer builds; the expiry is 12 s
constexpr uint32_t kExpire = 1;     // sessions end after 2 * 1 + 10 s of silence
const char* const kAlicePass = "alice-Drop-4711";

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv(128));

// The login server's in-process form with a page the test can read.
struct Server {
    QVLoginConfig config;
    CQVLoginAccounts accounts;
    std::unique_ptr<CQVLoginService> service;
    QVRecordingHost page;
    CQVNode* node = nullptr;

    ~Server()
    {
        if (!node)
            return;
        node->Clean();
        static_cast<CQVClassPeer*>(node->PeerClass())->SetLoginService(nullptr);
        node->Release();
    }
    bool Start(uint16_t port)
    {
        config.name = "server";
        config.addr = "127.0.0.1:" + std::to_string(port);
        config.maxPeer = 16;
        config.expire = kExpire;
        std::string error;
        if (accounts.LoadText(CQVLoginAccounts::MakeLine("alice", 1, kAlicePass, 100000, "", false),
                              &error) != 1)
            return false;
        service = std::make_unique<CQVLoginService>(config, accounts);
        node = static_cast<CQVNode*>(qvNodeCreate());
        if (!node)
            return false;
        static_cast<CQVClassPeer*>(node->PeerClass())->SetLoginService(service.get());
        QVNodeOption option;
        snprintf(option.selfName, sizeof(option.selfName), "server");
        option.type = 1;
        option.maxPeer = 16;
        option.maxObject = 80;
        option.maxMCast = 96;
        return node->SetAddr(config.addr.c_str()) == 1 &&
            node->Initialize(nullptr, &page, &option) == 1 &&
            node->ObjectAdd("server", QV_CLASS_Peer, 0, 0x01) != 0;
    }
    // The names of the server's peer objects other than its own.
    std::vector<std::string> PeerNames()
    {
        std::vector<std::string> names;
        for (uint32_t o = node->ObjectEnum(0, QV_CLASS_Peer); o && names.size() < 64;
             o = node->ObjectEnum(o, QV_CLASS_Peer)) {
            char name[256] = {};
            if (node->ObjectGetName(o, name, sizeof(name)) == 1 && strcmp(name, "server") != 0)
                names.emplace_back(name);
        }
        return names;
    }
    bool HasPeer(const std::string& prefix)
    {
        for (const std::string& n : PeerNames())
            if (n.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    size_t UserOff()
    {
        return page.Count([](const QVRecordingHost::Item& i) {
            return !i.reply && i.code == 33 && i.text == "(User){alice}";
        });
    }
};

// A product client node logged in as alice.
struct Client {
    QVRecordingHost page;
    CQVNode* node = nullptr;
    uint32_t server = 0;

    ~Client() { Release(); }
    void Release()
    {
        if (node)
            node->Release();
        node = nullptr;
    }
    bool Start(uint16_t serverPort)
    {
        node = static_cast<CQVNode*>(qvNodeCreate());
        const std::string bind = "127.0.0.1:" + std::to_string(qvTestFreePort());
        QVNodeOption option;
        snprintf(option.selfName, sizeof(option.selfName), "alice");
        option.maxPeer = 16;
        option.maxObject = 64;
        if (!node || node->SetAddr(bind.c_str()) != 1 ||
            node->Initialize(nullptr, &page, &option) != 1)
            return false;
        server = node->ObjectAdd("server", QV_CLASS_Peer, 0, 0x02);
        const std::string addr = "(Addr){127.0.0.1:" + std::to_string(serverPort) + "}(Proxy){}";
        return server && node->ObjectRequest(server, 37, addr.c_str(), 0, 0) == 0;
    }
    bool Login()
    {
        std::string text = "(User){alice}(Pass){";
        text.append(kAlicePass).append("}(Param){}");
        QVRecordingHost::Item r;
        return node->ObjectRequest(server, 32, text.c_str(), 0, 1) == -1 &&
            qvTestWaitUntil([&] { return page.Reply(1, &r); }, kWaitMs) && r.error == 0;
    }
};

class LoginDropThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        const uint16_t port = qvTestFreePort();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(server.Start(port));
        ASSERT_TRUE(client.Start(port));
        ASSERT_TRUE(client.Login());
        ASSERT_TRUE(qvTestWaitUntil([&] { return server.HasPeer("alice"); }, kWaitMs));
        EXPECT_EQ(server.UserOff(), 0u);
    }
    // Event 33 came once, stays once past the session expiry, and the entry
    // took its address name back.
    void ExpectOneUserOff()
    {
        EXPECT_TRUE(qvTestWaitUntil([&] { return server.UserOff() >= 1; }, kWaitMs));
        EXPECT_TRUE(qvTestWaitUntil([&] { return !server.HasPeer("alice"); }, kWaitMs));
        std::this_thread::sleep_for(std::chrono::seconds(2 * kExpire + 14));
        EXPECT_EQ(server.UserOff(), 1u);
        EXPECT_FALSE(server.HasPeer("alice"));
    }
    Server server;
    Client client;
};

TEST_F(LoginDropThreads, AClientReleasedWithoutLogoutGivesEvent33Once)
{
    client.Release();
    ExpectOneUserOff();
}

TEST_F(LoginDropThreads, AClientThatLogsOutGivesEvent33Once)
{
    ASSERT_EQ(client.node->ObjectRequest(client.server, 33, "", 0, 2), 0);
    ExpectOneUserOff();
    // The entry took its address name back.
    EXPECT_TRUE(server.HasPeer("_PEER_:"));
    // The client is still there and still connected: a new login works.
    EXPECT_TRUE(client.Login());
    EXPECT_TRUE(qvTestWaitUntil([&] { return server.HasPeer("alice"); }, kWaitMs));
}

} // namespace
