// Three product nodes (qvNodeCreate) in a network lab, each on a thread that
// entered its host's namespace so the node's own threads and sockets live
// there: a server-mode node on s1, client "alice" on a1 behind router r1
// and client "bob" on s2 on the public segment. Each client opens its main
// connection to the server and holds a static peer object of the other,
// addressed with request 37 at the address it is reachable at in the lab
// (alice through her router's public address). Each peer reaches status 2
// and then 3 once its peer object synced; an object of a recording class
// with flag 0x10000, associated with that peer, is then reported synced to the host as event 0
// "(Action){1}" on both sides. The server names every connecting client "_PEER_:<address>".
#include "QVStackLabKit.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CQVClassPeer.h"
#include "CQVNode.h"
#include "IQVNodeProc.h"
#include "QVRecordingClass.h"
#include "QVTestWait.h"
#include "QVTimerEnv.h"

namespace {

using stacklab::HostThread;

constexpr uint32_t kPeerWaitMs = 90000; // generous: sanitizer builds, connect retries
constexpr uint32_t kTestClass = QV_CLASS_Data;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

// The host side of a node: records the class events it is handed.
class EventLog : public IQVNodeProc {
public:
    struct Event {
        uint32_t object, method, peer;
        std::string text;
    };
    int OnReply(uint32_t, int32_t, const void*, uint32_t, uint32_t) override { return 0; }
    int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t,
                     uint32_t peer) override
    {
        std::string text;
        if (data && size == 0)
            text = static_cast<const char*>(data);
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back({object, method, peer, text});
        return 0;
    }
    size_t Count(uint32_t object, uint32_t method, uint32_t peer, const std::string& text)
    {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (const Event& e : m_events)
            n += e.object == object && e.method == method && e.peer == peer && e.text == text;
        return n;
    }

private:
    std::mutex m_lock;
    std::vector<Event> m_events;
};

// One product node on a lab host, with the recording class attached.
struct LabNode {
    HostThread host;
    EventLog events;
    QVCallLog calls;
    QVRecordingClass testClass{"Test", "t", &calls};
    CQVNode* node = nullptr;
    uint32_t self = 0;

    LabNode(const QVLab& lab, const std::string& hostName) : host(lab, hostName) { }
    ~LabNode()
    {
        if (node)
            host.Run([this] { node->Release(); });
    }
    // Initialises the node on its host (its threads start there), bound to
    // bindAddr, with its self peer object.
    bool Start(const char* selfName, const char* bindAddr, uint32_t type)
    {
        bool ok = false;
        host.Run([&] {
            node = static_cast<CQVNode*>(qvNodeCreate());
            if (!node)
                return;
            auto* peerClass = static_cast<CQVClassPeer*>(node->PeerClass());
            testClass.onTimer = [this, peerClass](uint32_t) {
                const uint32_t entry = watchEntry.load();
                if (entry != UINT32_MAX)
                    watched.store(peerClass->StatusOf(entry));
            };
            if (node->ClassAttach(&testClass, kTestClass, 16) != 1 || node->SetAddr(bindAddr) != 1)
                return;
            QVNodeOption option;
            snprintf(option.selfName, sizeof(option.selfName), "%s", selfName);
            option.maxPeer = 16;
            option.maxObject = 64;
            option.type = type;
            // Set before the dispatch thread runs: the test class's timer.
            if (node->ClassProc()->SetTimer(kTestClass, 1) != 1 ||
                node->Initialize(nullptr, &events, &option) != 1)
                return;
            self = node->ObjectAdd(selfName, QV_CLASS_Peer, 0, 0x01);
            ok = self != 0;
        });
        return ok;
    }
    // A peer object with the given flag, addressed with request 37.
    uint32_t AddPeer(const char* name, uint32_t flag, const char* addr)
    {
        const uint32_t object = node->ObjectAdd(name, QV_CLASS_Peer, 0, flag);
        if (!object)
            return 0;
        const std::string req = std::string("(Addr){") + addr + "}(Proxy){}";
        return node->ObjectRequest(object, 37, req.c_str(), 0, 0) == 0 ? object : 0;
    }
    // The status of one peer object's entry, read once a second by the test
    // class's timer on the dispatch thread (node lock held).
    bool WatchStatus(uint32_t object)
    {
        uint32_t entry = 0;
        if (node->ObjectGetPrivate(object, &entry) != 1)
            return false;
        watchEntry.store(entry);
        return true;
    }
    std::atomic<uint32_t> watchEntry{UINT32_MAX};
    std::atomic<uint32_t> watched{0};
    std::vector<std::string> PeerNames()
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
    size_t AddrPeers()
    {
        size_t n = 0;
        for (const std::string& name : PeerNames())
            n += name.rfind("_PEER_:", 0) == 0;
        return n;
    }
};

TEST(CQVClassPeerLab, StaticPeersAcrossANatSyncAndTheServerSeesEveryClient)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab({"--servers", "2"});
    ASSERT_TRUE(lab.IsUp());
    auto server = std::make_unique<LabNode>(lab, "s1");
    auto alice = std::make_unique<LabNode>(lab, "a1");
    auto bob = std::make_unique<LabNode>(lab, "s2");
    ASSERT_TRUE(server->host.Ok() && alice->host.Ok() && bob->host.Ok());
    ASSERT_TRUE(server->Start("server", "203.0.113.10:5000", 1));
    ASSERT_TRUE(alice->Start("alice", "10.0.1.11:6001", 0));
    ASSERT_TRUE(bob->Start("bob", "203.0.113.20:6002", 0));

    // Each client: the server, and the other client as a static peer.
    struct Side {
        LabNode* n;
        const char* other;
        const char* otherAddr;
        uint32_t peer = 0, chat = 0;
    };
    Side sides[] = {{alice.get(), "bob", "203.0.113.20:6002"},
                    {bob.get(), "alice", "203.0.113.101:6001"}};
    for (Side& s : sides) {
        SCOPED_TRACE(s.other);
        ASSERT_NE(s.n->AddPeer("server", 0x02, "203.0.113.10:5000"), 0u);
        s.peer = s.n->AddPeer(s.other, 0x04, s.otherAddr);
        ASSERT_NE(s.peer, 0u);
        ASSERT_TRUE(s.n->WatchStatus(s.peer));
    }
    // The server names both clients by their address.
    EXPECT_TRUE(qvTestWaitUntil([&] { return server->AddrPeers() == 2; }, kPeerWaitMs));

    // Each static peer is reached (status 2) and synced (3); a test object
    // associated with it then is reported synced on both sides.
    for (Side& s : sides) {
        SCOPED_TRACE(s.other);
        ASSERT_TRUE(qvTestWaitUntil([&] { return s.n->watched.load() == 3; }, kPeerWaitMs))
            << "status " << s.n->watched.load();
        s.chat = s.n->node->ObjectAdd("chat", kTestClass, s.peer, 0x10000);
        ASSERT_NE(s.chat, 0u);
    }
    for (Side& s : sides) {
        SCOPED_TRACE(s.other);
        EXPECT_TRUE(qvTestWaitUntil(
            [&] { return s.n->events.Count(s.chat, 0, s.peer, "(Action){1}") > 0; }, kPeerWaitMs))
            << "no sync event for the object associated with " << s.other;
    }

    // Each object was reported synced once.
    for (Side& s : sides)
        EXPECT_EQ(s.n->events.Count(s.chat, 0, s.peer, "(Action){1}"), 1u) << s.other;
}

} // namespace
