// The lookup cache under concurrent callers, and a cache destroyed while
// its lookups still run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CQVAsyncDomain.h"
#include "QVFakeResolver.h"
#include "qvOsDebug.h"
#include "qvOsTime.h"

namespace {

class AsyncDomainThreadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // glibc sets up its time zone on the first local time under a lock
        // that ThreadSanitizer cannot see; do it once before any thread.
        QVOsLocalTime now;
        qvOsLocalTimeNow(now);
        fake.Install();
    }
    void TearDown() override { fake.Uninstall(); }

    QVFakeResolver& fake = QVFakeResolver::Get();
};

TEST_F(AsyncDomainThreadsTest, ConcurrentCallersShareOneLookupPerName)
{
    constexpr int kNames = 4;
    constexpr int kCallers = 8;
    for (int n = 0; n < kNames; ++n)
        fake.SetAnswer("host" + std::to_string(n) + ".test", {"10.0.0." + std::to_string(n + 1)});
    fake.Hold();
    CQVAsyncDomain domain;
    std::atomic<int> answered{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            while (!go.load())
                std::this_thread::yield();
            // Each caller polls every name until all are answered (bounded).
            for (int round = 0; round < 20000 && answered.load() < kNames * kCallers; ++round) {
                for (int n = 0; n < kNames; ++n) {
                    std::string name = "host" + std::to_string((n + c) % kNames) + ".test";
                    uint32_t kind;
                    QVNetAddr addr;
                    if (domain.Resolute(name.c_str(), QV_DNS_BOTH, &kind, &addr, 0, 0) == 1) {
                        EXPECT_EQ(kind, uint32_t(QV_ADDR_IPV4));
                        EXPECT_EQ(addr.ip[15], uint8_t((n + c) % kNames + 1));
                        answered.fetch_add(1);
                        return;
                    }
                }
                if (round == 50)
                    fake.Release(); // let the lookups finish while callers poll
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    go.store(true);
    for (auto& t : callers)
        t.join();
    fake.Release();
    EXPECT_EQ(answered.load(), kCallers);
    for (int n = 0; n < kNames; ++n)
        EXPECT_EQ(fake.Calls("host" + std::to_string(n) + ".test"), 1) << n;
    EXPECT_TRUE(qvTestWaitUntil([&] { return domain.RunningCount() == 0; }));
}

TEST_F(AsyncDomainThreadsTest, LookupOutlivingTheCacheFinishesHarmlessly)
{
    std::atomic<int> freedOnOwnThread{0};
    QVOsDebugSink previous = qvOsDebugSetSink([&](const char* line) {
        if (strstr(line, "CQVOsThread: destroyed while running"))
            freedOnOwnThread.fetch_add(1);
    });
    fake.SetAnswer("late.test", {"10.0.0.7"});
    fake.SetAnswer("done.test", {"10.0.0.8"});
    auto domain = std::make_unique<CQVAsyncDomain>();
    uint32_t kind;
    QVNetAddr addr;
    // One finished lookup (joined by the destructor) and one still running.
    EXPECT_EQ(domain->Resolute("done.test", QV_DNS_BOTH, &kind, &addr, 0, 1), 0);
    ASSERT_TRUE(qvTestWaitUntil([&] { return domain->RunningCount() == 0; }));
    fake.Hold();
    EXPECT_EQ(domain->Resolute("late.test", QV_DNS_BOTH, &kind, &addr, 0, 1), 0);
    ASSERT_TRUE(fake.WaitInside(1));
    domain.reset(); // must not wait for or kill the running lookup
    fake.Release();
    // The late lookup lands its answer in the orphaned store and frees its
    // own record on its own thread.
    EXPECT_TRUE(qvTestWaitUntil([&] { return freedOnOwnThread.load() == 1; }));
    qvOsDebugSetSink(previous);
    EXPECT_EQ(fake.Calls("late.test"), 1);
}

TEST_F(AsyncDomainThreadsTest, FlushAndSweepRaceWithRunningLookups)
{
    CQVAsyncDomain domain;
    fake.SetAnswer("r.test", {"10.0.0.9"});
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            domain.Flush("r.test", QV_DNS_BOTH);
            fake.tick.fetch_add(1000); // ages entries so sweeps drop them too
            std::this_thread::yield();
        }
    });
    int answers = 0;
    for (int i = 0; i < 2000; ++i) {
        uint32_t kind;
        QVNetAddr addr;
        answers += domain.Resolute("r.test", QV_DNS_BOTH, &kind, &addr, 0, 0);
    }
    stop.store(true);
    flusher.join();
    EXPECT_TRUE(qvTestWaitUntil([&] { return domain.RunningCount() == 0; }));
    EXPECT_LE(domain.ThreadCount(), 1u);
    EXPECT_GE(fake.Calls("r.test"), 1);
    (void)answers;
}

} // namespace
