// The Linux host end to end: option texts, Initialize, object calls, the
// node's replies and requests arriving on the host's own thread through
// message 0x0C00, answers in both ways, Clean. The host runs on a thread of
// its own; the test thread plays the node's dispatch thread (on the node
// stand-in) or the real node runs its own dispatch thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQVHostModule.h"
#include "CQVNode.h"
#include "CQVSandbox.h"
#include "QVFakeNode.h"
#include "QVFakePeerClass.h"
#include "QVFakeSocketLayer.h"
#include "QVTestWait.h"
#include "media/QVTestFFmpeg.h"

namespace {

// The audio module (Audio class) binds FFmpeg at every start.

class QVTestHost : public CQVHostModule {
public:
    std::function<IQVNode*()> makeNode;
    ~QVTestHost() override { Close(); }

protected:
    IQVNode* NewNode() override { return makeNode ? makeNode() : nullptr; }
};

// What the host's callbacks saw, with the thread they ran on.
struct Seen {
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;

    void Add(std::string e)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(std::move(e));
        threads.push_back(std::this_thread::get_id());
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }
};

// Records the host's callbacks into seen, opens the host's queue and gives
// it the local address and the server, as every host here starts. 1 when
// the queue opened.
int Prepare(QVTestHost& host, Seen& seen, std::atomic<int>& answerMode)
{
    host.callbacks.onReply = [&](const char* o, int32_t e, const char* d, const char* p) {
        seen.Add(std::string("OnReply ") + o + " " + std::to_string(e) + " " + d + " " + p);
    };
    host.callbacks.onExtRequest = [&](const char* o, uint32_t m, const char* d, uint32_t h,
                                      const char* peer) -> std::optional<int32_t> {
        seen.Add(std::string("OnExtRequest ") + o + " " + std::to_string(m) + " " + d + " " +
                 std::to_string(h) + " " + peer);
        if (answerMode.load() < 0)
            return std::nullopt; // the page gives no number
        return answerMode.load();
    };
    if (host.Open() != 1)
        return 0;
    host.SetLocal("Addr=127.0.0.1:7000");
    host.SetServer("Name=server;Addr=10.0.0.1:8000");
    return 1;
}

TEST(QVHostModule, EndToEndOnTheNodeStandIn)
{
    QVCallLog calls;
    QVFakeNode node(&calls);
    Seen seen;
    std::atomic<int> answerMode{0};
    std::atomic<uint32_t> param{0};
    node.onRequest = [&](uint32_t, uint32_t method, const char*, uint32_t p) {
        if (method == 40)
            param = p;
        return method == 40 ? -1 : 0;
    };
    std::atomic<bool> laterAnswered{false};
    std::thread::id hostId;
    std::promise<void> started;

    std::atomic<bool> ready{false};
    std::thread host([&] {
        hostId = std::this_thread::get_id();
        // A failed assertion leaves the lambda early; the test thread must
        // not wait for ever then.
        struct Release {
            std::promise<void>& p;
            std::atomic<bool>& ready;
            ~Release()
            {
                if (!ready.exchange(true))
                    p.set_value();
            }
        } release{started, ready};
        QVTestHost h;
        h.makeNode = [&] { return &node; };
        ASSERT_EQ(Prepare(h, seen, answerMode), 1);
        h.SetNode("MaxHandle=16");
        h.SetClass("QV_CLASS_Audio:4");
        ASSERT_EQ(h.Initialize(0, "me"), 1);
        EXPECT_EQ(h.ObjectAdd("obj", "QV_CLASS_Audio", "", 0), 1);
        EXPECT_EQ(h.ObjectRequest("obj", 40, "(Q){1}", "(P){a}"), -1);
        if (!ready.exchange(true))
            started.set_value();
        // Reply, an answered request and an unanswered one.
        EXPECT_TRUE(h.PumpUntil([&] { return seen.Count() >= 3; }, 10000));
        // The unanswered request gets its answer from a later script call.
        EXPECT_EQ(h.ObjectExtReply("obj", 5, "(L){}", 22), 0);
        laterAnswered = true;
        h.Close();
        EXPECT_EQ(h.Post(0, 0), 0); // the host loop is closed
    });

    started.get_future().wait();
    IQVNodeProc* proc = node.proc();
    if (!proc) {
        host.join();
        FAIL() << "the host did not start";
    }
    const uint32_t obj = node.HandleOfName("obj");
    // The node's dispatch thread hands over a reply and two requests.
    EXPECT_EQ(proc->OnReply(obj, 0, "(R){ok}", 0, param.load()), 0);
    EXPECT_EQ(proc->OnExtRequest(obj, 41, "(E){1}", 0, 21, 0), -1);
    // The host shows a request before it reads the answer mode: wait for
    // its answer to this one before the mode changes.
    EXPECT_TRUE(qvTestWaitUntil(
        [&] { return calls.Count("Node.ObjectExtReply(0x20001,0,null,21)") >= 1; }));
    answerMode = -1;
    EXPECT_EQ(proc->OnExtRequest(obj, 42, "(E){2}", 0, 22, 0), -1);
    host.join();

    std::vector<std::string> expected = {
        "OnReply obj 0 (R){ok} (P){a}",
        "OnExtRequest obj 41 (E){1} 21 ",
        "OnExtRequest obj 42 (E){2} 22 ",
    };
    EXPECT_EQ(seen.events, expected);
    for (auto id : seen.threads)
        EXPECT_EQ(id, hostId);
    // Answer 0 went straight back; "no number" (-1) waited for the script.
    EXPECT_EQ(calls.Count("Node.ObjectExtReply(0x20001,0,null,21)"), 1u);
    EXPECT_EQ(calls.Count("Node.ObjectExtReply(0x20001,5,(L){},22)"), 1u);
    EXPECT_EQ(calls.Count("Node.ObjectExtReply"), 2u);
    EXPECT_TRUE(node.released());
}

// Many engine threads report at once while the host serves; every report is
// shown once, on the host's thread, and every unit comes back.
TEST(QVHostModule, ConcurrentReportsAllArriveOnTheHostThread)
{
    QVCallLog calls;
    QVFakeNode node(&calls);
    Seen seen;
    std::atomic<int> answerMode{0};
    QVTestHost h;
    h.makeNode = [&] { return &node; };
    ASSERT_EQ(Prepare(h, seen, answerMode), 1);
    ASSERT_EQ(h.Initialize(0, ""), 1);
    const uint32_t server = node.HandleOfName("server");
    IQVNodeProc* proc = node.proc();

    constexpr int kThreads = 4, kEach = 200;
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                const uint32_t handle = uint32_t(t * kEach + i + 1);
                while (proc->OnExtRequest(server, 40, "(E){}", 0, handle, 0) != -1) {
                    refused++; // all units busy: the host catches up
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
    }
    std::thread::id self = std::this_thread::get_id();
    EXPECT_TRUE(h.PumpUntil([&] { return seen.Count() >= size_t(kThreads * kEach); }, 60000));
    for (auto& p : producers)
        p.join();
    h.Pump(0);
    EXPECT_EQ(seen.Count(), size_t(kThreads * kEach));
    for (auto id : seen.threads)
        EXPECT_EQ(id, self);
    EXPECT_EQ(calls.Count("Node.ObjectExtReply"), size_t(kThreads * kEach));
    EXPECT_EQ(h.FreeUnits(), h.UnitCount());
    h.Close();
}

// The same road through the real node on stand-in transport and Peer and
// Group classes.
class QVHostRealNode : public ::testing::Test {
protected:
    QVCallLog calls;
    QVFakeSocketLayer socket{&calls};
    QVFakePeerClass peer{&calls};
    QVFakeGroupClass group{&calls};
    QVFakeCollect collect;
    // Declared after the parts: the host releases its node first.
    QVTestHost h;
    Seen seen;
    std::atomic<int> answerMode{0};

    void SetUp() override
    {
        h.makeNode = [this] {
            QVNodeParts parts;
            parts.socket = &socket;
            parts.peer = &peer;
            parts.group = &group;
            parts.collect = &collect;
            return qvNodeCreateWith(parts);
        };
        ASSERT_EQ(Prepare(h, seen, answerMode), 1);
    }
};

TEST_F(QVHostRealNode, StartCallsAndClean)
{
    h.SetNode("MaxObject=64");
    h.SetClass("QV_CLASS_Audio:4;QV_CLASS_Screen:2");
    ASSERT_EQ(h.Initialize(0, "me"), 1);
    // The login request went to the server's peer object.
    EXPECT_EQ(calls.Count("Peer.OnRequest("), 1u);
    EXPECT_EQ(h.ObjectAdd("a1", "QV_CLASS_Audio", "", 0), 1);
    EXPECT_EQ(h.ObjectAdd("a1", "QV_CLASS_Screen", "", 0), 0); // name held by another class
    EXPECT_STREQ(h.ObjectGetClass("a1").Str(), "QV_CLASS_Audio");
    EXPECT_STREQ(h.ObjectEnum("", "QV_CLASS_Audio").Str(), "a1");
    // The stand-in media class refuses what it cannot do; the parameter
    // goes at once.
    EXPECT_EQ(h.ObjectRequest("a1", 40, "(X){1}", "p"), QV_ERR_METHOD);
    EXPECT_EQ(h.ParamUsed(), 0u);
    EXPECT_EQ(h.ObjectRequest("nobody", 40, "", "p"), QV_ERR_OBJECT);
    EXPECT_EQ(h.ObjectDelete("a1"), 1);
    h.Close();
    EXPECT_EQ(h.Node(), nullptr);
}

TEST_F(QVHostRealNode, RepliesAndRequestsThroughTheNode)
{
    ASSERT_EQ(h.Initialize(0, ""), 1);
    // The server's peer object answers a script request later with a reply
    // and raises an event to the page.
    int queued = -1;
    peer.rec.onRequest = [&](uint32_t priv, uint32_t method) {
        if (method == 52) {
            peer.rec.proc()->ObjExtRequest(peer.rec.objectOf(priv), 53, "(E){2}", 0, 10, 0, 1);
            return 0;
        }
        if (method != 50)
            return 0;
        IQVClassProc* proc = peer.rec.proc();
        const uint32_t object = peer.rec.objectOf(priv);
        // The request's handle (the module's parameter handle) is the last
        // field of the call just recorded.
        const std::string line = calls.Matching("Peer.OnRequest(").back();
        const uint32_t param = uint32_t(std::stoul(line.substr(line.rfind(',') + 1)));
        queued = proc->ObjReply(object, 0, "(R){1}", 0, param, 1);
        proc->ObjExtRequest(object, 51, "(E){1}", 0, 9, 0, 1);
        return -1;
    };
    EXPECT_EQ(h.ObjectRequest("server", 50, "", "(P){x}"), -1);
    EXPECT_EQ(queued, 1) << "the node did not take the class's reply for the host";
    EXPECT_TRUE(h.PumpUntil([&] { return seen.Count() >= 2; }, 10000));
    std::vector<std::string> expected = {
        "OnReply server 0 (R){1} (P){x}",
        "OnExtRequest server 51 (E){1} 9 ",
    };
    EXPECT_EQ(seen.events, expected);
    // The immediate answer reaches the class on the node's next wake-up.
    EXPECT_TRUE(calls.WaitFor("Peer.OnExtReply(", 1, 10000));
    EXPECT_EQ(calls.Count("Peer.OnExtReply(0,0,0,9)"), 1u);

    // A page that gives no number leaves the answer to a later call.
    answerMode = -1;
    EXPECT_EQ(h.ObjectRequest("server", 52, "", "(P){y}"), 0);
    EXPECT_TRUE(h.PumpUntil([&] { return seen.Count() >= 3; }, 10000));
    EXPECT_EQ(calls.Count("Peer.OnExtReply(0,3,0,10)"), 0u);
    EXPECT_EQ(h.ObjectExtReply("server", 3, "(L){}", 10), 0);
    EXPECT_EQ(calls.Count("Peer.OnExtReply(0,3,0,10)"), 1u);
    h.Close();
}

// A page's engine shares with nothing but its Class text: the module makes
// the Share class from it and attaches the Http extension, so a seed opened
// with an HTTP URL gets its digest (the digest thread's event through the
// node) and its info event reaches the page.
TEST_F(QVHostRealNode, ShareClassFromTheClassTextOpensWithAnHttpUrl)
{
    char root[1024];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    const std::string path = std::string(root) + "/hostshare.bin";
    std::ofstream(path, std::ios::binary) << std::string(100000, 's');
    h.SetClass("QV_CLASS_Share:4");
    ASSERT_EQ(h.Initialize(0, "me"), 1);
    ASSERT_EQ(h.ObjectAdd("film", "QV_CLASS_Share", "", 0), 1);
    const std::string open = "(Path){" + path +
        "}(HttpURL){s/hostshare.bin}(Hash){}(FileSize){0}(BlockSize){0}(TimerVal){0}";
    EXPECT_EQ(h.ObjectRequest("film", 32, open.c_str(), ""), 0);
    const std::string info = "OnExtRequest film 34 (Name){hostshare.bin}";
    auto infoSeen = [&] {
        std::lock_guard<std::mutex> guard(seen.lock);
        for (const std::string& e : seen.events)
            if (e.rfind(info, 0) == 0 &&
                e.find("(CurSize){100000}(IsSeed){1}") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(h.PumpUntil(infoSeen, 20000));
    h.Close();
    unlink(path.c_str());
}

} // namespace
