// Product engines logged into a login server across the lab, for the paths
// that need the server: its node names every connecting engine by address
// and reports a user that went away once; an agent login is found through
// the server and carries agent messages both ways, while another peer
// cannot speak for the agent's user; eight server-directed requests in
// flight make a ninth come back at once with status 1; after a relogin
// times out the next attempt starts 2 s later (not 10); a Data message a
// peer sends before the receiver knows it arrives through the backlogs, and
// a class mask stops Data from that peer.
//
// Threads: nodes are made and peer objects added on threads inside the lab
// hosts (sockets keep their namespace); the test thread makes the other
// requests through IQVNode (node lock taken inside); host callbacks only
// record.
#include "QVLoginLabClient.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQVClassData.h"
#include "CQVLoginService.h"
#include "QVLoginLab.h"
#include "QVLoginLogEnv.h"
#include "QVTestWait.h"
#include "qvNodeLog.h"

namespace {

using loginlab::Client;
using loginlab::HostLog;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kEnginesWaitMs = 120000; // sanitizer builds on a shared machine
const char* const kEnginesAlicePass = "alice-Pass-4711";
const char* const kEnginesBobPass = "bob-Pass-0815";
const char* const kCarolPass = "carol-Pass-1234";
const char* const kDavePass = "dave-Pass-5678";

loginlab::LogEnv* const kLog = loginlab::AddLogEnv("enginelog", "engines");

// The login server's node with a page that keeps the events the node posts
// (the program's own page answers them and keeps nothing), on s1.
class PagedServer : public IQVNodeProc {
public:
    explicit PagedServer(const QVLab& lab) : m_host(lab, "s1") { }
    ~PagedServer() { Stop(); }
    bool HostOk() const { return m_host.Ok(); }
    bool Start(uint32_t expire)
    {
        bool ok = false;
        m_host.Run([&] {
            m_config.name = "server";
            m_config.addr = loginlab::kServerAddr;
            m_config.maxPeer = 16;
            m_config.expire = expire;
            std::string error;
            const std::string text =
                CQVLoginAccounts::MakeLine("alice", 1, kEnginesAlicePass, 100000, "", false) +
                "\n" + CQVLoginAccounts::MakeLine("bob", 2, kEnginesBobPass, 100000, "", false);
            if (m_accounts.LoadText(text, &error) != 1)
                return;
            m_service = std::make_unique<CQVLoginService>(m_config, m_accounts);
            m_node = static_cast<CQVNode*>(qvNodeCreate());
            if (!m_node)
                return;
            static_cast<CQVClassPeer*>(m_node->PeerClass())->SetLoginService(m_service.get());
            QVNodeOption option;
            snprintf(option.selfName, sizeof(option.selfName), "server");
            option.type = 1;
            option.maxPeer = 16;
            option.maxObject = 80;
            option.maxMCast = 96;
            ok = m_node->SetAddr(m_config.addr.c_str()) == 1 &&
                m_node->Initialize(nullptr, this, &option) == 1 &&
                m_node->ObjectAdd("server", QV_CLASS_Peer, 0, 0x01) != 0;
        });
        return ok;
    }
    void Stop()
    {
        m_host.Run([this] {
            if (!m_node)
                return;
            m_node->Clean();
            static_cast<CQVClassPeer*>(m_node->PeerClass())->SetLoginService(nullptr);
            m_node->Release();
            m_node = nullptr;
        });
    }
    // The names of the server's peer objects other than its own.
    std::vector<std::string> PeerNames()
    {
        std::vector<std::string> names;
        for (uint32_t o = m_node->ObjectEnum(0, QV_CLASS_Peer); o && names.size() < 64;
             o = m_node->ObjectEnum(o, QV_CLASS_Peer)) {
            char name[256] = {};
            if (m_node->ObjectGetName(o, name, sizeof(name)) == 1 && strcmp(name, "server") != 0)
                names.emplace_back(name);
        }
        return names;
    }
    size_t CountNames(const std::string& prefix)
    {
        size_t n = 0;
        for (const std::string& name : PeerNames())
            n += name.rfind(prefix, 0) == 0;
        return n;
    }
    size_t Events(uint32_t code, const std::string& text)
    {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (const auto& [c, t] : m_events)
            n += c == code && t == text;
        return n;
    }

    // ---- IQVNodeProc (the node's dispatch thread): answered at once ----
    int OnReply(uint32_t, int32_t, const void*, uint32_t, uint32_t) override { return 0; }
    int OnExtRequest(uint32_t, uint32_t method, const void* data, uint32_t size, uint32_t,
                     uint32_t) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.emplace_back(method, data && size == 0 ? static_cast<const char*>(data) : "");
        return 0;
    }

private:
    stacklab::HostThread m_host;
    QVLoginConfig m_config;
    CQVLoginAccounts m_accounts;
    std::unique_ptr<CQVLoginService> m_service;
    CQVNode* m_node = nullptr;
    std::mutex m_lock;
    std::vector<std::pair<uint32_t, std::string>> m_events;
};

// Logs a client in and waits for the reply; its error code.
int32_t LogIn(Client& c, const std::string& user, const char* pass, uint32_t handle)
{
    if (c.Login(user, pass, handle) != QV_ERR_LATER)
        return -1000;
    HostLog::Item r;
    if (!qvTestWaitUntil([&] { return c.Reply(handle, &r); }, kEnginesWaitMs))
        return -1001;
    return r.error;
}

// A peer object added on the client's lab host; its status watched.
uint32_t AddWatchedPeer(Client& c, const char* name, uint32_t flag)
{
    uint32_t object = 0, entry = 0;
    c.host.Run([&] {
        object = c.node->ObjectAdd(name, QV_CLASS_Peer, 0, flag);
        if (object)
            c.node->ObjectGetPrivate(object, &entry);
    });
    if (object)
        c.watchEntry.store(entry);
    return object;
}

bool HasEvent(Client& c, uint32_t object, uint32_t code, uint32_t peer, const std::string& text)
{
    return c.log.Has([&](const HostLog::Item& i) {
        return !i.reply && i.object == object && i.code == code && i.peer == peer && i.text == text;
    });
}

// Events of any object and code whose text is exactly this.
size_t CountText(Client& c, const std::string& text)
{
    size_t n = 0;
    for (const HostLog::Item& i : c.log.Items())
        n += !i.reply && i.text == text;
    return n;
}

// Every event and reply an engine's page got, one line each, for a
// failure's message.
std::string ItemLines(Client& c)
{
    std::string lines;
    for (const HostLog::Item& i : c.log.Items())
        lines += std::to_string(i.object) + "/" + std::to_string(i.code) + "/" +
            std::to_string(i.peer) + (i.reply ? " reply: " : ": ") + i.text.substr(0, 60) + "\n";
    return lines;
}

// Asks a request again while the peer path is not ready (refused or not in
// a state to send), until it is taken; its last result.
int Ask(Client& c, uint32_t object, uint32_t method, const std::string& text)
{
    int r = QV_ERR_REFUSED;
    qvTestWaitUntil(
        [&] {
            r = c.node->ObjectRequest(object, method, text.c_str(), 0, 0);
            if (r != QV_ERR_REFUSED && r != QV_ERR_STATE)
                return true;
            usleep(100000);
            return false;
        },
        kEnginesWaitMs);
    return r;
}

class LoginEngines : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!QVLab::Possible(&why))
            GTEST_SKIP() << why;
        lab = std::make_unique<QVLab>(std::vector<std::string>{"--servers", "2"});
        ASSERT_TRUE(lab->IsUp());
    }
    std::unique_ptr<QVLab> lab;
};

// The server names alice (behind r1) and bob (public) by address until
// they log in; alice's node going away without a word gives event 33 with
// her name once, also past the session's expiry, and bob none.
TEST_F(LoginEngines, ServerNamesEachEngineByAddressAndReportsADroppedUserOnce)
{
    constexpr uint32_t kExpire = 1; // a silent session ends after 2 x 1 + 10 s
    PagedServer server(*lab);
    ASSERT_TRUE(server.HostOk());
    ASSERT_TRUE(server.Start(kExpire));
    CQVClassData aliceData, bobData; // outlive their nodes
    auto alice = std::make_unique<Client>(*lab, "a1", &aliceData);
    auto bob = std::make_unique<Client>(*lab, "s2", &bobData);
    ASSERT_TRUE(alice->host.Ok() && bob->host.Ok());
    ASSERT_TRUE(alice->Start("alice", "10.0.1.11:6001"));
    ASSERT_TRUE(bob->Start("bob", "203.0.113.20:6002"));
    EXPECT_TRUE(qvTestWaitUntil([&] { return server.CountNames("_PEER_:") == 2; }, kEnginesWaitMs));

    ASSERT_EQ(LogIn(*alice, "alice", kEnginesAlicePass, 11), 0);
    ASSERT_EQ(LogIn(*bob, "bob", kEnginesBobPass, 21), 0);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return server.CountNames("alice") == 1 && server.CountNames("bob") == 1; },
        kEnginesWaitMs));
    EXPECT_EQ(server.Events(33, "(User){alice}"), 0u);

    alice.reset();
    EXPECT_TRUE(
        qvTestWaitUntil([&] { return server.Events(33, "(User){alice}") >= 1; }, kEnginesWaitMs));
    EXPECT_TRUE(qvTestWaitUntil([&] { return server.CountNames("alice") == 0; }, kEnginesWaitMs));
    std::this_thread::sleep_for(std::chrono::seconds(2 * kExpire + 14));
    EXPECT_EQ(server.Events(33, "(User){alice}"), 1u);
    EXPECT_EQ(server.Events(33, "(User){bob}"), 0u);
    EXPECT_EQ(server.CountNames("bob"), 1u);

    bob.reset();
    server.Stop();
}

// After the server went, a relogin times out (event 46 with ErrCode 12)
// and the next one starts 2 s later: the second time-out follows the first
// after 2 + 15 s, not after the later schedule's 10 + 15.
TEST_F(LoginEngines, FirstReloginRetryFollowsTheTimeOutAfterTwoSeconds)
{
    loginlab::Server server(*lab);
    ASSERT_TRUE(server.HostOk());
    std::string error;
    ASSERT_EQ(server.Start({{"alice", kEnginesAlicePass}}, &error), 1) << error;
    CQVClassData aliceData;
    auto alice = std::make_unique<Client>(*lab, "a1", &aliceData);
    ASSERT_TRUE(alice->host.Ok());
    ASSERT_TRUE(alice->Start("alice", "10.0.1.11:6001"));
    ASSERT_EQ(LogIn(*alice, "alice", kEnginesAlicePass, 11), 0);

    server.Stop();
    const std::string timedOut = "(ErrCode){12}";
    auto timeOuts = [&] {
        size_t n = 0;
        for (const HostLog::Item& i : alice->log.Items())
            n += !i.reply && i.object == alice->server && i.code == QV_PEV_LOGIN &&
                i.text.rfind(timedOut, 0) == 0;
        return n;
    };
    auto loginEvents = [&] {
        size_t n = 0;
        for (const HostLog::Item& i : alice->log.Items())
            n += !i.reply && i.object == alice->server && i.code == QV_PEV_LOGIN;
        return n;
    };
    ASSERT_TRUE(qvTestWaitUntil([&] { return timeOuts() >= 1; }, kEnginesWaitMs));
    const auto first = Clock::now();
    const size_t before = loginEvents();
    EXPECT_TRUE(qvTestWaitUntil([&] { return alice->Event(QV_PEV_ERROR, "(Meth){32}(Error){12}"); },
                                10000));
    ASSERT_TRUE(qvTestWaitUntil([&] { return timeOuts() >= 2; }, 60000));
    const double apart = std::chrono::duration<double>(Clock::now() - first).count();
    // 2 s delay + 15 s login time-out, on one-second ticks; the next
    // schedule step (10 s) would give 24 s or more.
    EXPECT_GE(apart, 14.0);
    EXPECT_LE(apart, 21.0);
    // No other login event came between (the attempt ran to its time-out).
    EXPECT_EQ(loginEvents(), before + 1);
    alice.reset();
}

// alice logs carol in as her agent. dave's peer object "carol" is found
// through the server as reached through alice (his node makes the agent's
// peer object "alice"); his agent message reaches alice's page as event 45
// on carol and her answer comes back the same way. bob, who marks a peer
// object "carol" of his own as his agent, cannot make dave's node take a
// message for carol. Eight server-directed requests to a silent port fill
// alice's slots: the ninth is answered at once with status 1.
TEST_F(LoginEngines, AgentPathMessagesAndTheNinthServerRequest)
{
    loginlab::Server server(*lab);
    ASSERT_TRUE(server.HostOk());
    std::string error;
    ASSERT_EQ(server.Start({{"alice", kEnginesAlicePass},
                            {"bob", kEnginesBobPass},
                            {"carol", kCarolPass},
                            {"dave", kDavePass}},
                           &error),
              1)
        << error;
    CQVClassData aliceData, bobData, daveData; // outlive their nodes
    auto alice = std::make_unique<Client>(*lab, "a1", &aliceData);
    auto dave = std::make_unique<Client>(*lab, "b1", &daveData);
    auto bob = std::make_unique<Client>(*lab, "s2", &bobData);
    ASSERT_TRUE(alice->host.Ok() && dave->host.Ok() && bob->host.Ok());
    ASSERT_TRUE(alice->Start("alice", "10.0.1.11:6001"));
    ASSERT_TRUE(dave->Start("dave", "10.0.2.11:6002"));
    ASSERT_TRUE(bob->Start("bob", "203.0.113.20:6003"));
    ASSERT_EQ(LogIn(*alice, "alice", kEnginesAlicePass, 11), 0);
    ASSERT_EQ(LogIn(*dave, "dave", kDavePass, 21), 0);
    ASSERT_EQ(LogIn(*bob, "bob", kEnginesBobPass, 31), 0);

    const std::string agentLogin = std::string("(User){carol}(Pass){") + kCarolPass + "}(Param){}";
    ASSERT_EQ(
        alice->node->ObjectRequest(alice->server, QV_PREQ_AGENTLOGIN, agentLogin.c_str(), 0, 12),
        QV_ERR_LATER);
    HostLog::Item r;
    ASSERT_TRUE(qvTestWaitUntil([&] { return alice->Reply(12, &r); }, kEnginesWaitMs));
    ASSERT_EQ(r.error, 0) << r.text;
    const uint32_t carolAtAlice = alice->node->ObjectGetHandle("carol");
    ASSERT_NE(carolAtAlice, 0u);

    // dave asks about carol: the server's answer names alice as her agent.
    const uint32_t carolAtDave = AddWatchedPeer(*dave, "carol", 0);
    ASSERT_NE(carolAtDave, 0u);
    // Adding her already asked the server: once its answer has named her
    // agent, her entry takes no status request of its own (4).
    const int status = dave->node->ObjectRequest(carolAtDave, QV_PREQ_STATUS, "", 0, 0);
    EXPECT_TRUE(status == QV_OK || status == QV_ERR_METHOD) << status;
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return dave->watched.load() >= QV_PEER_AUTH; }, kEnginesWaitMs));
    uint32_t aliceAtDave = 0;
    ASSERT_TRUE(qvTestWaitUntil(
        [&] { return (aliceAtDave = dave->node->ObjectGetHandle("alice")) != 0; }, kEnginesWaitMs));

    // dave's message for carol travels to alice, and her answer back.
    EXPECT_EQ(Ask(*dave, carolAtDave, QV_PREQ_AGENTMESSAGE, "(Peer){}(Data){hello carol}"), QV_OK);
    uint32_t daveAtAlice = 0;
    ASSERT_TRUE(qvTestWaitUntil(
        [&] { return (daveAtAlice = alice->node->ObjectGetHandle("dave")) != 0; }, kEnginesWaitMs));
    EXPECT_TRUE(qvTestWaitUntil(
        [&] {
            return HasEvent(*alice, carolAtAlice, QV_PEV_AGENTMSG, daveAtAlice,
                            "(Peer){carol}(Data){hello carol}");
        },
        kEnginesWaitMs));
    EXPECT_EQ(Ask(*alice, carolAtAlice, QV_PREQ_AGENTMESSAGE, "(Peer){dave}(Data){hi dave}"),
              QV_OK);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] {
            return HasEvent(*dave, carolAtDave, QV_PEV_AGENTMSG, aliceAtDave,
                            "(Peer){carol}(Data){hi dave}");
        },
        kEnginesWaitMs));

    // bob speaks for carol: dave's node drops it. A one-way message bob
    // sends after it on the same queue arrives, so the forged one did too.
    const uint32_t daveAtBob = AddWatchedPeer(*bob, "dave", 0);
    uint32_t bobsCarol = 0;
    bob->host.Run([&] { bobsCarol = bob->node->ObjectAdd("carol", QV_CLASS_Peer, 0, 0x10000000); });
    ASSERT_TRUE(daveAtBob && bobsCarol);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return bob->watched.load() == QV_PEER_SYNCED; }, kEnginesWaitMs));
    EXPECT_EQ(Ask(*bob, bobsCarol, QV_PREQ_AGENTMESSAGE, "(Peer){dave}(Data){forged}"), QV_OK);
    EXPECT_EQ(Ask(*bob, daveAtBob, QV_PREQ_MESSAGE, "after the forged one"), QV_OK);
    const uint32_t bobAtDave = dave->node->ObjectGetHandle("bob");
    EXPECT_TRUE(qvTestWaitUntil(
        [&] {
            return HasEvent(*dave, dave->self, QV_PEV_MESSAGE, bobAtDave, "after the forged one");
        },
        kEnginesWaitMs));
    EXPECT_EQ(CountText(*dave, "(Peer){carol}(Data){forged}"), 0u);

    // Eight requests in flight to a port that never answers; the ninth is
    // answered at once with status 1 and its command as result code.
    const int silent = lab->Socket("s1", AF_INET, SOCK_DGRAM);
    ASSERT_GE(silent, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(7001);
    inet_pton(AF_INET, "203.0.113.11", &at.sin_addr);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    for (int i = 1; i <= 8; i++)
        EXPECT_EQ(server.Get().Call("udpreq alice 203.0.113.11:7001 5 60 0" + std::to_string(i)),
                  "ok id=" + std::to_string(i));
    // Give the eight time to reach alice first (one queue, in order).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(server.Get().Call("udpreq alice 203.0.113.11:7001 9 60 09"), "ok id=9");
    const auto asked = Clock::now();
    auto ninth = [&] {
        const std::string all = server.Get().Call("results");
        const size_t at = all.find("udpreq answer, User=alice, Id=9,");
        return at == std::string::npos ? std::string() : all.substr(at, all.find('\n', at) - at);
    };
    EXPECT_TRUE(qvTestWaitUntil([&] { return !ninth().empty(); }, 30000))
        << server.Get().Call("results");
    EXPECT_NE(ninth().find(", Status=1, Code=9,"), std::string::npos) << ninth();
    // Long before the others' 60 s; they are still out.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - asked).count(), 30.0);
    EXPECT_EQ(server.Get().Call("results").find("Id=1,"), std::string::npos)
        << server.Get().Call("results");
    close(silent);

    bob.reset();
    dave.reset();
    alice.reset();
}

// The engines' log lines about the early message backlogs, for a failure's
// message.
std::string BacklogLines(const std::string& log)
{
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.find("Backlog") != std::string::npos ||
            line.find("SyncReport") != std::string::npos)
            out += line + "\n";
        at = end + 1;
    }
    return out;
}

// bob's Data message to the "chat" of alice, sent before alice's node knows
// him at all, arrives (the send backlog holds it until alice's object
// answers, the receive backlog until the server confirms bob). With the
// Data class masked for bob, his messages stop while hers still reach him.
// A call bob's page leaves unanswered ends with 12 at the call time-out.
TEST_F(LoginEngines, EarlyDataArrivesAClassMaskStopsItAndAnUnansweredCallTimesOut)
{
    // The nodes' lines about messages they drop on arrival, for a failure's
    // message (both engines run in this process).
    std::mutex dropLock;
    std::string drops;
    qvNodeLogSetCapture([&](uint32_t, const char* text) {
        if (strstr(text, "SockReceive") == nullptr)
            return;
        std::lock_guard<std::mutex> guard(dropLock);
        if (drops.size() < 8192)
            drops += std::string(text) + "\n";
    });
    struct CaptureOff {
        ~CaptureOff() { qvNodeLogSetCapture(nullptr); }
    } captureOff;
    loginlab::Server server(*lab);
    ASSERT_TRUE(server.HostOk());
    std::string error;
    ASSERT_EQ(server.Start({{"alice", kEnginesAlicePass}, {"bob", kEnginesBobPass}}, &error), 1)
        << error;
    CQVClassData aliceData, bobData; // outlive their nodes
    auto alice = std::make_unique<Client>(*lab, "a1", &aliceData);
    auto bob = std::make_unique<Client>(*lab, "b1", &bobData);
    ASSERT_TRUE(alice->host.Ok() && bob->host.Ok());
    ASSERT_TRUE(alice->Start("alice", "10.0.1.11:6001"));
    ASSERT_TRUE(bob->Start("bob", "10.0.2.11:6002"));
    ASSERT_EQ(LogIn(*alice, "alice", kEnginesAlicePass, 11), 0);
    ASSERT_EQ(LogIn(*bob, "bob", kEnginesBobPass, 21), 0);

    // alice's chat belongs to no peer: it syncs with whoever reports it.
    const uint32_t chatA = alice->node->ObjectAdd("chat", QV_CLASS_Data, 0, 0);
    ASSERT_NE(chatA, 0u);
    // bob adds alice, his chat and sends at once, in one go on his host:
    // his node has not even asked the server where alice is, so alice's
    // node cannot know him yet.
    EXPECT_EQ(alice->node->ObjectGetHandle("bob"), 0u);
    uint32_t aliceAtBob = 0, chatB = 0, bobEntry = 0;
    int sent = -1;
    const auto sentAt = Clock::now();
    bob->host.Run([&] {
        aliceAtBob = bob->node->ObjectAdd("alice", QV_CLASS_Peer, 0, 0);
        chatB = aliceAtBob ? bob->node->ObjectAdd("chat", QV_CLASS_Data, aliceAtBob, 0) : 0;
        if (chatB)
            sent = bob->node->ObjectRequest(chatB, QV_DREQ_MESSAGE, "early", 0, 1);
        bob->node->ObjectGetPrivate(aliceAtBob, &bobEntry);
    });
    ASSERT_TRUE(aliceAtBob && chatB);
    bob->watchEntry.store(bobEntry);
    EXPECT_EQ(sent, QV_OK);
    uint32_t bobAtAlice = 0;
    ASSERT_TRUE(qvTestWaitUntil(
        [&] { return (bobAtAlice = alice->node->ObjectGetHandle("bob")) != 0; }, kEnginesWaitMs));
    // How long from bob's send until the server confirmed bob at alice:
    // alice keeps an early message of an unconfirmed peer for 3 s only
    // (counted in whole seconds from its arrival, which comes after the
    // send), so on a machine slow enough for the confirmation to come
    // later the message is dropped by design.
    uint32_t aliceEntry = 0;
    alice->host.Run([&] { alice->node->ObjectGetPrivate(bobAtAlice, &aliceEntry); });
    alice->watchEntry.store(aliceEntry);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return alice->watched.load() >= QV_PEER_AUTH; }, kEnginesWaitMs));
    const double confirmed = std::chrono::duration<double>(Clock::now() - sentAt).count();
    const bool arrived = qvTestWaitUntil(
        [&] { return HasEvent(*alice, chatA, QV_DEV_MESSAGE, bobAtAlice, "early"); },
        kEnginesWaitMs);
    if (!arrived && confirmed > 2.0)
        printf("the early message was dropped: the server confirmed bob after %.1f s\n", confirmed);
    else
        EXPECT_TRUE(arrived) << "the early message did not arrive; bob confirmed after "
                             << confirmed << " s; chat " << chatA << ", bob " << bobAtAlice
                             << "; alice's page got:\n"
                             << ItemLines(*alice) << "the backlogs' lines:\n"
                             << BacklogLines(kLog->Text()) << "messages dropped on arrival:\n"
                             << [&] {
                                    std::lock_guard<std::mutex> guard(dropLock);
                                    return drops;
                                }();
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return bob->watched.load() == QV_PEER_SYNCED; }, kEnginesWaitMs));

    // Data objects "talk" of both, each belonging to the other's peer
    // object. Data from bob masked at alice (Ctrl 1: send only): hers
    // still reach him, his are dropped; with both ways again (Ctrl 3) the
    // next one arrives and the masked one never.
    const uint32_t talkB = bob->node->ObjectAdd("talk", QV_CLASS_Data, aliceAtBob, 0);
    const uint32_t talkA = alice->node->ObjectAdd("talk", QV_CLASS_Data, bobAtAlice, 0);
    ASSERT_TRUE(talkA && talkB);
    ASSERT_EQ(alice->node->ObjectRequest(bobAtAlice, QV_PREQ_CLASSCTRL,
                                         "(Class){QV_CLASS_Data}(Ctrl){1}", 0, 0),
              QV_OK);
    EXPECT_EQ(alice->node->ObjectRequest(talkA, QV_DREQ_MESSAGE, "from alice", 0, 2), QV_OK);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return HasEvent(*bob, talkB, QV_DEV_MESSAGE, aliceAtBob, "from alice"); },
        kEnginesWaitMs));
    EXPECT_EQ(bob->node->ObjectRequest(talkB, QV_DREQ_MESSAGE, "masked", 0, 3), QV_OK);
    // bob's one-way peer message after it arrives: the masked one did too.
    EXPECT_EQ(bob->node->ObjectRequest(aliceAtBob, QV_PREQ_MESSAGE, "after the masked one", 0, 4),
              QV_OK);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] {
            return HasEvent(*alice, alice->self, QV_PEV_MESSAGE, bobAtAlice,
                            "after the masked one");
        },
        kEnginesWaitMs));
    ASSERT_EQ(alice->node->ObjectRequest(bobAtAlice, QV_PREQ_CLASSCTRL,
                                         "(Class){QV_CLASS_Data}(Ctrl){3}", 0, 0),
              QV_OK);
    EXPECT_EQ(bob->node->ObjectRequest(talkB, QV_DREQ_MESSAGE, "unmasked", 0, 5), QV_OK);
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return HasEvent(*alice, talkA, QV_DEV_MESSAGE, bobAtAlice, "unmasked"); },
        kEnginesWaitMs));
    EXPECT_EQ(CountText(*alice, "masked"), 0u);

    // A call bob's page never answers: 12 after alice's call time-out for
    // bob, set to 3 s by request 2's item 3 with Value 0 (default 10 s).
    ASSERT_EQ(alice->node->ObjectRequest(bobAtAlice, QV_PREQ_PARAM, "(Item){3}(Value){0}", 0, 0),
              QV_OK);
    bob->log.answerLater = true;
    const auto called = Clock::now();
    ASSERT_EQ(alice->node->ObjectRequest(bobAtAlice, QV_PREQ_CALL, "anyone?", 0, 6), QV_ERR_LATER);
    HostLog::Item r;
    ASSERT_TRUE(qvTestWaitUntil([&] { return alice->Reply(6, &r); }, 60000));
    const double waited = std::chrono::duration<double>(Clock::now() - called).count();
    EXPECT_EQ(r.error, QV_ERR_TIMEOUT);
    EXPECT_TRUE(HasEvent(*bob, bob->self, QV_PEV_CALL, aliceAtBob, "anyone?")) << ItemLines(*bob);
    EXPECT_GE(waited, 2.0);
    EXPECT_LT(waited, 9.5);

    bob.reset();
    alice.reset();
}

} // namespace
