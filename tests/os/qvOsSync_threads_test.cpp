// Locks, the auto-reset event and the pending-work word, across real threads.
#include "qvOsEvent.h"
#include "qvOsLock.h"
#include "qvOsWorkWord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace {

// Takes the lock again on the thread that holds it, which the lock analysis
// (qvOsThreadSafety.h) refuses, as it does not know the lock is re-entrant:
// the re-entry itself is what this test checks.
void ReenterAndExclude() QV_NO_THREAD_SAFETY_ANALYSIS
{
    CQVLock lock;
    lock.Lock();
    {
        CQVAutoLock again(lock); // re-entry on the same thread must not block
        bool other = true;
        std::thread t([&] { other = lock.TryLock(); });
        t.join();
        EXPECT_FALSE(other);
    }
    bool stillHeld = true;
    std::thread t1([&] { stillHeld = !lock.TryLock(); });
    t1.join();
    EXPECT_TRUE(stillHeld) << "one Unlock of two Locks released the lock";
    lock.Unlock();
    bool taken = false;
    std::thread t2([&] {
        if (lock.TryLock()) {
            taken = true;
            lock.Unlock();
        }
    });
    t2.join();
    EXPECT_TRUE(taken);
}

TEST(OsLock, ReentersOnItsThreadAndExcludesOthers)
{
    ReenterAndExclude();
}

// The plain lock: a guard's Unlock lets another thread in and Lock takes
// the lock again; a wait lets it go while it sleeps and returns holding it.
struct Shared {
    CQVMutex mutex;
    std::condition_variable changed;
    int value QV_GUARDED_BY(mutex) = 0;
};

TEST(OsMutex, GuardLetsGoAndTakesAgain)
{
    Shared s;
    CQVMutexGuard guard(s.mutex);
    std::thread other([&] {
        CQVMutexGuard inner(s.mutex);
        s.value = 1;
        s.changed.notify_all();
    });
    guard.Unlock();
    guard.Lock();
    const auto deadline = CQVMutexGuard::Clock::now() + std::chrono::seconds(10);
    EXPECT_TRUE(
        guard.WaitUntil(s.changed, deadline, [&]() QV_REQUIRES(s.mutex) { return s.value == 1; }));
    const auto two = [&]() QV_REQUIRES(s.mutex) { return s.value == 2; };
    EXPECT_FALSE(guard.WaitFor(s.changed, std::chrono::milliseconds(1), two)) << "nobody sets 2";
    guard.Unlock();
    other.join();
}

TEST(OsEvent, ResetsItselfAfterOneWait)
{
    CQVEvent event;
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    event.Set(); // setting twice still lets only one wait through
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    event.Reset();
    EXPECT_FALSE(event.Wait(20));
}

TEST(OsEvent, SetWakesAWaiterOnAnotherThread)
{
    CQVEvent event;
    std::atomic<bool> woke{false};
    // Bounded, so that a lost wake-up fails the test instead of hanging it.
    std::thread waiter([&] { woke = event.Wait(10000); });
    // Gives the waiter time to block; a Set before its Wait passes it too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.Set();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(event.Wait(0));
}

TEST(OsEvent, TimedWaitEndsWithoutSignal)
{
    CQVEvent event;
    uint32_t start = qvOsTickMs();
    EXPECT_FALSE(event.Wait(30));
    EXPECT_GE(uint32_t(qvOsTickMs() - start), 29u);
}

TEST(OsWorkWord, EveryBitSetIsTakenExactlyOnce)
{
    // Producers mark work and signal; the consumer must never lose a bit
    // that was set after its last take.
    QVWorkWord word{0};
    CQVEvent event;
    constexpr int kProducers = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    std::atomic<uint32_t> setCount[kProducers] = {};
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kRounds; ++i) {
                qvOsWorkSet(word, 1u << p);
                setCount[p]++;
                event.Set();
            }
            done++;
        });
    }
    uint32_t seen = 0;
    for (;;) {
        bool finished = done == kProducers;
        event.Wait(10);
        uint32_t bits = qvOsWorkTake(word);
        EXPECT_EQ(bits & ~0xFu, 0u);
        seen |= bits;
        if (finished && qvOsWorkTake(word) == 0)
            break;
    }
    for (std::thread& t : producers)
        t.join();
    EXPECT_EQ(seen, 0xFu);
    EXPECT_EQ(word.load(), 0u);
}

TEST(OsWorkWord, TakeClearsOnlyTheMask)
{
    QVWorkWord word{0};
    qvOsWorkSet(word, 0x5);
    EXPECT_EQ(qvOsWorkTake(word, 0x6), 0x4u);
    EXPECT_EQ(word.load(), 0x1u);
    EXPECT_EQ(qvOsWorkTake(word), 0x1u);
    EXPECT_EQ(qvOsWorkTake(word), 0u);
}

} // namespace
