// The engine's generic lock: re-entrant, because engine code may take a lock
// it already holds on the same thread (a class calling back into the node
// under the node lock, for example). Order between engine locks: node, then
// socket, then connection manager, then a driver; never the reverse.
#pragma once
#include <mutex>

class CQVLock {
public:
    CQVLock() = default;
    CQVLock(const CQVLock&) = delete;
    CQVLock& operator=(const CQVLock&) = delete;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    // True when the lock is now held by this thread (also when it already was).
    bool TryLock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

// Holds a CQVLock for the lifetime of the guard. The lock must outlive it.
class CQVAutoLock {
public:
    explicit CQVAutoLock(CQVLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CQVAutoLock() { m_lock.Unlock(); }
    CQVAutoLock(const CQVAutoLock&) = delete;
    CQVAutoLock& operator=(const CQVAutoLock&) = delete;

private:
    CQVLock& m_lock;
};
