// Requests and replies to the host under the real dispatch thread: classes
// raise them from the host's thread and the socket thread while the clock
// runs, the host answers some at once and the others later from its own
// thread; every request gets exactly one answer and every reply arrives.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "IQVNodeProc.h"
#include "QVNodeFixture.h"
#include "QVTestWait.h"

namespace {

// Answers even request handles at once and leaves odd ones to the host
// thread, which answers them with ObjectExtReply.
class QVLaterHost final : public IQVNodeProc {
public:
    int OnReply(uint32_t, int32_t, const void* data, uint32_t, uint32_t) override
    {
        if (data)
            replies++;
        return 0;
    }
    int OnExtRequest(uint32_t object, uint32_t, const void*, uint32_t, uint32_t handle,
                     uint32_t) override
    {
        requests++;
        if (handle % 2 == 0)
            return 0;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_later.emplace_back(object, handle);
        m_wake.notify_one();
        return -1;
    }
    // The later answers, from the caller's thread, until stop is set and
    // nothing waits any more.
    void AnswerLater(CQVNode* node, const std::atomic<bool>& stop)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!(stop && m_later.empty())) {
            if (m_later.empty()) {
                m_wake.wait_for(lock, std::chrono::milliseconds(5));
                continue;
            }
            auto [object, handle] = m_later.front();
            m_later.pop_front();
            lock.unlock();
            node->ObjectExtReply(object, 0, "", 0, handle);
            lock.lock();
        }
    }

    std::atomic<uint32_t> requests{0};
    std::atomic<uint32_t> replies{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<uint32_t, uint32_t>> m_later;
};

// A Data class that counts the answers it gets.
class QVAnswerCounter final : public QVRecordingClass {
public:
    QVAnswerCounter() : QVRecordingClass("QV_CLASS_Data", "Data", nullptr) { }
    int OnExtReply(uint32_t, int32_t error, const void*, uint32_t, uint32_t) override
    {
        (error == QV_ERR_TIMEOUT ? timedOut : answered)++;
        return 0;
    }
    std::atomic<uint32_t> answered{0};
    std::atomic<uint32_t> timedOut{0};
};

class NodeHostThreads : public QVNodeTest { };

constexpr int kHostWaitMs = 30000;

TEST_F(NodeHostThreads, EveryRequestIsAnsweredOnceAndEveryReplyArrives)
{
    constexpr uint32_t kPerThread = 2000;
    QVLaterHost host;
    QVAnswerCounter quiet;
    std::atomic<uint32_t>& answered = quiet.answered;
    std::atomic<uint32_t>& timedOut = quiet.timedOut;
    option.extReqTimeout = 60;
    option.maxHandle = 64; // small, so units run out and are reused under load
    Make(false);
    ASSERT_EQ(node->ClassAttach(&quiet, QV_CLASS_Data, 8), 1);
    ASSERT_EQ(node->Initialize(nullptr, &host, &option), 1);
    uint32_t pe = 0;
    AddPeer("P", 0, &pe);
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    ASSERT_NE(d, 0u);
    IQVClassProc* proc = quiet.proc();

    // Class side: each host request and each received message raises one
    // request to the host (handles counted from 1) and one reply.
    std::atomic<uint32_t> nextHandle{1};
    std::atomic<uint32_t> raised{0};
    std::atomic<uint32_t> replied{0};
    auto raise = [&] {
        uint32_t handle = nextHandle++;
        if (proc->ObjExtRequest(d, 40, "(E){1}", 0, handle, 0, 1))
            raised++;
        if (proc->ObjReply(d, 0, "(R){1}", 0, handle, 1))
            replied++;
    };
    quiet.onRequest = [&](uint32_t, uint32_t) {
        raise();
        return 0;
    };
    quiet.onReceive = [&](uint32_t, uint32_t, uint32_t) {
        raise();
        return 1;
    };

    std::atomic<bool> stop{false};
    std::thread later([&] { host.AnswerLater(node, stop); });
    auto hostCalls = [&] {
        for (uint32_t i = 0; i < kPerThread; i++) {
            node->ObjectRequest(d, 40, "", 0, 0);
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    };
    auto sockets = [&] {
        for (uint32_t i = 0; i < kPerThread; i++)
            socket.Event(QV_SOCKEV_RECEIVED, 1, 40, d, i, pe << 16);
    };
    auto clock = [&] { socket.Tick(3000); }; // 30 node seconds: no time-out yet
    std::thread t1(hostCalls), t2(sockets), t3(clock);
    t1.join();
    t2.join();
    t3.join();

    EXPECT_GT(raised.load(), 0u);
    EXPECT_TRUE(qvTestWaitUntil([&] { return answered.load() == raised.load(); }, kHostWaitMs))
        << answered.load() << " of " << raised.load();
    EXPECT_TRUE(qvTestWaitUntil([&] { return host.replies.load() == replied.load(); }, kHostWaitMs))
        << host.replies.load() << " of " << replied.load();
    stop = true;
    later.join();
    EXPECT_EQ(host.requests.load(), raised.load());
    EXPECT_EQ(timedOut.load(), 0u);
    EXPECT_TRUE(qvTestWaitUntil([&] { return node->ReqTimeoutsPending() == 0; }, kHostWaitMs));
    EXPECT_EQ(answered.load(), raised.load()) << "no answer twice";
    EXPECT_LE(node->HandleUnitsMade(), 64u);
    node->Release();
    node = nullptr;
}

} // namespace
