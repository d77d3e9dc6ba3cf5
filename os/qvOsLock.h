// The engine's generic lock: re-entrant, because engine code may take a lock
// it already holds on the same thread (a class calling back into the node
// under the node lock, for example). Order between engine locks: node, then
// socket, then connection manager, then a driver; never the reverse.
// Under clang the lock is a capability (qvOsThreadSafety.h): what a header
// says a lock guards, and which functions run with it held, is checked.
// The analysis does not know the lock is re-entrant: a function that
// requires it must not take it again, so a function called both with and
// without the lock takes it itself and carries no annotation.
#pragma once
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
