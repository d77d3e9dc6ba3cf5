// Two product nodes (qvNodeCreate) in this process over real UDP sockets on
// loopback, each with the Data class, and a server-mode node as their main
// connection: alice holds bob as a static peer and dials him; bob takes her
// incoming connection. Their Data objects of the same name then exchange
// messages both ways (the first ones sent right after the objects were
// made, before they synced) and a stream of bytes in each direction,
// compared whole; a call gets the answer of the callee's page and a ping
// its round trip. Messages alice sends after bob's engine went come back
// to her page as undelivered when she deletes him.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQVClassData.h"
#include "CQVClassPeer.h"
#include "CQVNode.h"
#include "IQVNodeProc.h"
#include "QVRecordingClass.h"
#include "QVTestPorts.h"
#include "QVTestWait.h"
#include "QVTimerEnv.h"

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

constexpr int kWaitMs = 60000;                     // generous: sanitizer builds on a shared machine
constexpr uint32_t kStreamBytes = 2 * 1024 * 1024; // alice to bob; bob sends an eighth
constexpr uint32_t kChunk = 4096;

// The host side of a node: the events and replies it is handed.
class Host final : public IQVNodeProc {
public:
    struct Item {
        uint32_t object, code, peer, handle;
        std::string text;
    };
    int OnReply(uint32_t object, int32_t error, const void* data, uint32_t size, uint32_t) override
    {
        Add(&m_replies, object, static_cast<uint32_t>(error), 0, 0, data, size);
        return 0;
    }
    int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                     uint32_t handle, uint32_t peer) override
    {
        Add(&m_events, object, method, peer, handle, data, size);
        return -1; // answered later (ObjectExtReply), if at all
    }
    // The handle of the first event of a code on an object, or 0.
    uint32_t EventHandle(uint32_t object, uint32_t code)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const Item& i : m_events)
            if (i.object == object && i.code == code)
                return i.handle;
        return 0;
    }
    bool HasEvent(uint32_t object, uint32_t code, uint32_t peer, const std::string& text)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const Item& i : m_events)
            if (i.object == object && i.code == code && i.peer == peer && i.text == text)
                return true;
        return false;
    }
    std::vector<Item> Replies(uint32_t object)
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<Item> out;
        for (const Item& i : m_replies)
            if (i.object == object)
                out.push_back(i);
        return out;
    }

private:
    void Add(std::vector<Item>* to, uint32_t object, uint32_t code, uint32_t peer, uint32_t handle,
             const void* data, uint32_t size)
    {
        std::string text;
        if (data)
            text = size ? std::string(static_cast<const char*>(data), size)
                        : std::string(static_cast<const char*>(data));
        std::lock_guard<std::mutex> g(m_lock);
        to->push_back({object, code, peer, handle, text});
    }
    std::mutex m_lock;
    std::vector<Item> m_events, m_replies;
};

// One product node with the Data class on a loopback port, and a recording
// class whose requests run test code under the node lock.
struct Engine {
    Host host;
    CQVClassData data;
    QVCallLog calls;
    QVRecordingClass locked{"QV_CLASS_2", "L", &calls};
    std::function<void()> underLock;
    CQVNode* node = nullptr;
    uint32_t self = 0, lockObject = 0;

    ~Engine()
    {
        if (node)
            node->Release();
    }
    bool Start(const char* name, uint16_t port, uint32_t type = 0)
    {
        node = static_cast<CQVNode*>(qvNodeCreate());
        if (!node)
            return false;
        locked.onRequest = [this](uint32_t, uint32_t) {
            underLock();
            return 0;
        };
        const std::string addr = "127.0.0.1:" + std::to_string(port);
        QVNodeOption option;
        snprintf(option.selfName, sizeof(option.selfName), "%s", name);
        option.maxPeer = 8;
        option.maxObject = 64;
        option.type = type;
        if (node->ClassAttach(&data, QV_CLASS_Data, 16) != 1 ||
            node->ClassAttach(&locked, QV_CLASS_2, 2) != 1 || node->SetAddr(addr.c_str()) != 1 ||
            node->Initialize(nullptr, &host, &option) != 1)
            return false;
        self = node->ObjectAdd(name, QV_CLASS_Peer, 0, QV_PEERF_SELF);
        lockObject = node->ObjectAdd("lock", QV_CLASS_2, 0, 0);
        return self && lockObject;
    }
    CQVClassPeer* Peer() { return static_cast<CQVClassPeer*>(node->PeerClass()); }
    void Locked(std::function<void()> fn)
    {
        underLock = std::move(fn);
        node->ObjectRequest(lockObject, 99, "", 0, 0);
        underLock = nullptr;
    }
    uint32_t StatusOf(uint32_t object)
    {
        uint32_t entry = 0, status = 0;
        if (node->ObjectGetPrivate(object, &entry) != 1)
            return 0;
        Locked([&] { status = Peer()->StatusOf(entry); });
        return status;
    }
    int Message(uint32_t object, const char* text)
    {
        return node->ObjectRequest(object, QV_DREQ_MESSAGE, text, 0, 1);
    }
};

// One direction of a stream: the writer's next offset, what the reader got.
struct Flow {
    Engine* from;
    Engine* to;
    uint32_t fromPipe, toPipe, channel;
    std::vector<uint8_t> bytes;
    uint32_t written = 0;
    std::vector<uint8_t> got;

    void Step()
    {
        if (written < bytes.size()) {
            QVDataBufWrite w{};
            w.data = reinterpret_cast<uintptr_t>(bytes.data() + written);
            w.size = std::min<uint32_t>(kChunk, static_cast<uint32_t>(bytes.size()) - written);
            w.channel = channel;
            const int r = from->node->ObjectRequest(fromPipe, QV_DREQ_BUFWRITE, &w, sizeof(w), 0);
            if (r == QV_OK)
                written += w.size;
            else
                EXPECT_TRUE(r == QV_ERR_QUEUE || r == QV_ERR_STATE) << r; // full, or not synced yet
        }
        uint8_t buf[kChunk];
        for (int i = 0; i < 8; i++) {
            QVDataBufRead rd{};
            rd.buffer = reinterpret_cast<uintptr_t>(buf);
            rd.size = sizeof(buf);
            if (to->node->ObjectRequest(toPipe, QV_DREQ_BUFREAD, &rd, sizeof(rd), 0) != QV_OK)
                break;
            EXPECT_EQ(rd.prio, channel);
            got.insert(got.end(), buf, buf + rd.size);
        }
    }
    bool Done() const { return got.size() >= bytes.size(); }
};

TEST(CQVClassDataOnLoopback, MessagesAndStreamsBothWays)
{
    const uint16_t portA = qvTestFreePort(), portB = qvTestFreePort(), portS = qvTestFreePort();
    ASSERT_TRUE(portA && portB && portS && portA != portB && portS != portA && portS != portB);
    Engine server, alice, bob;
    ASSERT_TRUE(server.Start("server", portS, 1));
    ASSERT_TRUE(alice.Start("alice", portA));
    ASSERT_TRUE(bob.Start("bob", portB));

    // A client's drivers start with its main connection: both know a
    // server-mode node as their server (no login is needed for static
    // peers).
    for (Engine* e : {&alice, &bob}) {
        const uint32_t svr = e->node->ObjectAdd("server", QV_CLASS_Peer, 0, QV_PEERF_SERVER);
        const std::string at = "(Addr){127.0.0.1:" + std::to_string(portS) + "}(Proxy){}";
        ASSERT_EQ(e->node->ObjectRequest(svr, QV_PREQ_ADDR, at.c_str(), 0, 0), QV_OK);
    }

    // Alice dials bob as her static peer.
    const uint32_t bobAtAlice = alice.node->ObjectAdd("bob", QV_CLASS_Peer, 0, QV_PEERF_STATIC);
    ASSERT_NE(bobAtAlice, 0u);
    const std::string addr = "(Addr){127.0.0.1:" + std::to_string(portB) + "}(Proxy){}";
    ASSERT_EQ(alice.node->ObjectRequest(bobAtAlice, QV_PREQ_ADDR, addr.c_str(), 0, 0), QV_OK);

    // Bob's node takes the connection as a peer object named by her
    // handshake. Bob has no login server to confirm her, so the test makes
    // her his static peer, as if he had configured her.
    uint32_t aliceAtBob = 0;
    ASSERT_TRUE(qvTestWaitUntil(
        [&] { return (aliceAtBob = bob.node->ObjectGetHandle("alice")) != 0; }, kWaitMs));
    uint32_t entry = 0;
    ASSERT_EQ(bob.node->ObjectGetPrivate(aliceAtBob, &entry), 1);
    bob.Locked([&] {
        CQVClassPeer* p = bob.Peer();
        p->ForceFlags(entry, p->Entry(entry)->flags | QV_PEERF_STATIC);
        p->ForceStatus(entry, QV_PEER_AUTH);
        bob.node->ClassProc()->ObjDisp(aliceAtBob, QV_PDISP_AUTH);
    });
    EXPECT_TRUE(qvTestWaitUntil(
        [&] {
            return alice.StatusOf(bobAtAlice) == QV_PEER_SYNCED &&
                bob.StatusOf(aliceAtBob) == QV_PEER_SYNCED;
        },
        kWaitMs))
        << alice.StatusOf(bobAtAlice) << " " << bob.StatusOf(aliceAtBob);

    // Same-named Data objects, and a message on each at once: the other
    // side's object id is normally not known yet, so it waits in the send
    // backlog until the objects sync.
    const uint32_t chatA = alice.node->ObjectAdd("chat", QV_CLASS_Data, bobAtAlice, 0);
    const uint32_t chatB = bob.node->ObjectAdd("chat", QV_CLASS_Data, aliceAtBob, 0);
    ASSERT_TRUE(chatA && chatB);
    EXPECT_EQ(alice.Message(chatA, "hi bob"), QV_OK);
    EXPECT_EQ(bob.Message(chatB, "hi alice"), QV_OK);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return bob.host.HasEvent(chatB, QV_DEV_MESSAGE, aliceAtBob, "hi bob"); }, kWaitMs));
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return alice.host.HasEvent(chatA, QV_DEV_MESSAGE, bobAtAlice, "hi alice"); },
        kWaitMs));
    EXPECT_EQ(alice.Message(chatA, "second"), QV_OK);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return bob.host.HasEvent(chatB, QV_DEV_MESSAGE, aliceAtBob, "second"); }, kWaitMs));

    // A stream each way, on different channels.
    const uint32_t pipeA =
        alice.node->ObjectAdd("pipe", QV_CLASS_Data, bobAtAlice, QV_DATAF_STREAM);
    const uint32_t pipeB = bob.node->ObjectAdd("pipe", QV_CLASS_Data, aliceAtBob, QV_DATAF_STREAM);
    ASSERT_TRUE(pipeA && pipeB);
    Flow flows[2] = {{&alice, &bob, pipeA, pipeB, 2, {}, 0, {}},
                     {&bob, &alice, pipeB, pipeA, 1, {}, 0, {}}};
    for (uint32_t f = 0; f < 2; f++) {
        const uint32_t n = f == 0 ? kStreamBytes : kStreamBytes / 8;
        flows[f].bytes.resize(n);
        for (uint32_t i = 0; i < n; i++)
            flows[f].bytes[i] = static_cast<uint8_t>((i * 131 + f * 7 + i / 997) & 0xFF);
    }
    qvTestWaitUntil(
        [&] {
            if (flows[0].Done() && flows[1].Done())
                return true;
            flows[0].Step();
            flows[1].Step();
            return false;
        },
        kWaitMs);
    for (const Flow& f : flows) {
        ASSERT_EQ(f.got.size(), f.bytes.size()) << "channel " << f.channel;
        EXPECT_TRUE(f.got == f.bytes) << "channel " << f.channel;
    }

    // A call: bob's page answers event 35, alice gets the answer.
    ASSERT_EQ(alice.node->ObjectRequest(bobAtAlice, QV_PREQ_CALL, "ping?", 0, 8), QV_ERR_LATER);
    uint32_t call = 0;
    ASSERT_TRUE(qvTestWaitUntil(
        [&] { return (call = bob.host.EventHandle(bob.self, QV_PEV_CALL)) != 0; }, kWaitMs));
    EXPECT_TRUE(bob.host.HasEvent(bob.self, QV_PEV_CALL, aliceAtBob, "ping?"));
    EXPECT_EQ(bob.node->ObjectExtReply(bob.self, 0, "pong", 0, call), QV_OK);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !alice.host.Replies(bobAtAlice).empty(); }, kWaitMs));
    EXPECT_EQ(alice.host.Replies(bobAtAlice)[0].code, 0u);
    EXPECT_EQ(alice.host.Replies(bobAtAlice)[0].text, "pong");

    // A ping: its round trip comes back as the reply.
    ASSERT_EQ(alice.node->ObjectRequest(bobAtAlice, QV_PREQ_PING,
                                        "(Size){100}(Prio){0}(Timeout){5000}", 0, 7),
              QV_ERR_LATER);
    EXPECT_TRUE(
        qvTestWaitUntil([&] { return alice.host.Replies(bobAtAlice).size() > 1; }, kWaitMs));
    auto replies = alice.host.Replies(bobAtAlice);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].code, 0u);
    EXPECT_EQ(replies[1].text.rfind("(RTT){", 0), 0u) << replies[1].text;

    // Bob's engine goes: what alice sends him now waits unacknowledged on
    // her socket, and when she deletes him each message she was told went
    // comes back to her page as undelivered; none that he had does.
    bob.node->Release();
    bob.node = nullptr;
    EXPECT_EQ(alice.Message(chatA, "lost one"), QV_OK);
    EXPECT_EQ(alice.Message(chatA, "lost two"), QV_OK);
    ASSERT_EQ(alice.node->ObjectDelete(bobAtAlice), 1);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] {
            return alice.host.HasEvent(chatA, QV_DEV_UNDELIVERED, bobAtAlice, "lost one") &&
                alice.host.HasEvent(chatA, QV_DEV_UNDELIVERED, bobAtAlice, "lost two");
        },
        kWaitMs));
    for (const char* had : {"hi bob", "second"})
        EXPECT_FALSE(alice.host.HasEvent(chatA, QV_DEV_UNDELIVERED, bobAtAlice, had)) << had;
}

} // namespace
