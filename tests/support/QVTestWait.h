// Bounded waits for tests on real threads: a test polls for the event it
// expects, so a lost event fails the test in time instead of hanging it, and
// a quick one does not wait a fixed sleep.
#pragma once
#include <chrono>
#include <thread>

// True as soon as cond() holds; false when it still does not after
// timeoutMs milliseconds. cond is polled every millisecond on the calling
// thread.
template <class Cond>
bool qvTestWaitUntil(Cond cond, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
