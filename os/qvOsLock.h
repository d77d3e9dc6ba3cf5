// The engine's generic lock: re-entrant, because engine code may take a lock
// it already holds on the same thread (a class calling back into the node
// under the node lock, for example). Order between engine locks: node, then
// socket, then connection manager, then a driver; never the reverse.
// Beside it a plain lock, CQVMutex, for short critical sections that call
// nothing that could take it again, and for waits on a condition variable.
// Under clang the lock is a capability (qvOsThreadSafety.h): what a header
// says a lock guards, and which functions run with it held, is checked.
// The analysis does not know the lock is re-entrant: a function that
// requires it must not take it again, so a function called both with and
// without the lock takes it itself and carries no annotation.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qvOsThreadSafety.h"

class QV_CAPABILITY("mutex") CQVLock {
public:
    CQVLock() = default;
    CQVLock(const CQVLock&) = delete;
    CQVLock& operator=(const CQVLock&) = delete;

    void Lock() QV_ACQUIRE() { m_mutex.lock(); }
    void Unlock() QV_RELEASE() { m_mutex.unlock(); }
    // True when the lock is now held by this thread (also when it already was).
    bool TryLock() QV_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

// Holds a CQVLock for the lifetime of the guard. The lock must outlive it.
class QV_SCOPED_CAPABILITY CQVAutoLock {
public:
    explicit CQVAutoLock(CQVLock& lock) QV_ACQUIRE(lock) : m_lock(lock) { m_lock.Lock(); }
    ~CQVAutoLock() QV_RELEASE() { m_lock.Unlock(); }
    CQVAutoLock(const CQVAutoLock&) = delete;
    CQVAutoLock& operator=(const CQVAutoLock&) = delete;

private:
    CQVLock& m_lock;
};

// A plain lock, not re-entrant: taking it again on the same thread is a
// deadlock. Held through CQVMutexGuard, which can also wait on a condition
// variable with it. A capability like CQVLock.
class QV_CAPABILITY("mutex") CQVMutex {
public:
    // Constant-initialised, so a lock at namespace scope is ready before any
    // constructor of another unit runs.
    constexpr CQVMutex() = default;
    CQVMutex(const CQVMutex&) = delete;
    CQVMutex& operator=(const CQVMutex&) = delete;

    void Lock() QV_ACQUIRE() { m_mutex.lock(); }
    void Unlock() QV_RELEASE() { m_mutex.unlock(); }

private:
    friend class CQVMutexGuard;
    std::mutex m_mutex;
};

// Holds a CQVMutex for the lifetime of the guard; Unlock and Lock let it go
// and take it again in between. A wait on a condition variable lets the lock
// go while it sleeps and holds it again when it returns, so to the analysis
// the lock is held across the wait. A wait's predicate runs with the lock
// held: give the lambda QV_REQUIRES(<the lock>) so its reads are checked.
class QV_SCOPED_CAPABILITY CQVMutexGuard {
public:
    using Clock = std::chrono::steady_clock;

    explicit CQVMutexGuard(CQVMutex& mutex) QV_ACQUIRE(mutex) : m_lock(mutex.m_mutex) { }
    ~CQVMutexGuard() QV_RELEASE() { }
    CQVMutexGuard(const CQVMutexGuard&) = delete;
    CQVMutexGuard& operator=(const CQVMutexGuard&) = delete;

    void Unlock() QV_RELEASE() { m_lock.unlock(); }
    void Lock() QV_ACQUIRE() { m_lock.lock(); }

    // Sleeps until notified (or woken spuriously).
    void Wait(std::condition_variable& cv) { cv.wait(m_lock); }
    // Sleeps until ready() is true.
    template <class Ready>
    void Wait(std::condition_variable& cv, Ready ready)
    {
        cv.wait(m_lock, ready);
    }
    // Sleeps until notified or the timeout; false when the timeout passed.
    bool WaitFor(std::condition_variable& cv, std::chrono::milliseconds timeout)
    {
        return cv.wait_for(m_lock, timeout) == std::cv_status::no_timeout;
    }
    // Sleeps until notified or the deadline; false when the deadline passed.
    bool WaitUntil(std::condition_variable& cv, Clock::time_point deadline)
    {
        return cv.wait_until(m_lock, deadline) == std::cv_status::no_timeout;
    }
    // Sleeps until ready() is true or the deadline; the last ready().
    template <class Ready>
    bool WaitUntil(std::condition_variable& cv, Clock::time_point deadline, Ready ready)
    {
        return cv.wait_until(m_lock, deadline, ready);
    }
    template <class Ready>
    bool WaitFor(std::condition_variable& cv, std::chrono::milliseconds timeout, Ready ready)
    {
        return cv.wait_for(m_lock, timeout, ready);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};
