// Bounded waits for tests on real threads: a test polls for the event it
// expects, so a lost event fails the test in time instead of hanging it, and
// a quick one does not wait a fixed sleep.
#pragma once
#include <chrono>
#include <thread>

// True as soon as cond() holds; false when it still does not after
// timeoutMs milliseconds. cond is polled every pollMs milliseconds (one by
// default; more where cond is dear or drives the test's traffic) on the
// calling thread.
template <class Cond>
bool qvTestWaitUntil(Cond cond, int timeoutMs = 10000, int pollMs = 1)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

// The same with the time-out as a duration.
template <class Cond, class Rep, class Period>
bool qvTestWaitFor(Cond cond, std::chrono::duration<Rep, Period> limit, int pollMs = 1)
{
    return qvTestWaitUntil(
        cond,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()),
        pollMs);
}
