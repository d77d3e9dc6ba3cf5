// Threads and per-thread message queues: the ground the engine's worker
// thread class stands on.
//
// CQVOsThread runs one body on one pthread with an explicit stack size. There
// is no forced termination: the owner asks the body to stop (a message, a
// flag) and joins with a time-out; a thread that does not end in time is
// detached and logged, and keeps running on its own.
//
// CQVOsMsgQueue is a thread's private queue of four-word messages. It stands
// in for the thread message 0x0480: Post appends a message from any thread
// and wakes the consumer; the consumer's Get/Peek wait on a condition
// variable. Messages posted before the consumer runs stay queued.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <pthread.h>
#include <vector>

#include "qvOsLock.h"
#include "qvOsTime.h"

// Kernel id of the calling thread (for log lines).
uint32_t qvOsThreadId();
// Names the calling thread (its first 15 bytes; seen in /proc and by
// debuggers), so that a device's thread can be told apart when its cost is
// measured.
void qvOsThreadSetName(const char* name);

// Owned by one controlling thread: Start and Join are called from that
// thread only (never from the body itself). The destructor runs on that
// thread too, or on the body's own thread when the body deletes its owner:
// the body starts only after Start has returned its last write to this
// object, and a body that ends that way detaches its own thread.
class CQVOsThread {
public:
    CQVOsThread() = default;
    // A thread still attached is detached and logged, never waited for.
    ~CQVOsThread();
    CQVOsThread(const CQVOsThread&) = delete;
    CQVOsThread& operator=(const CQVOsThread&) = delete;

    // Runs body on a new thread. stackSize 0 takes the system default;
    // any other size is raised to the system minimum and rounded up to whole
    // pages. priority is a hint from -2 (lowest) to 2 (highest), 0 normal;
    // it is applied as the thread's nice value when the system allows and
    // never makes the start fail. False when a thread is still attached or
    // the system refuses the thread (errno value in *error when given).
    bool Start(std::function<void()> body, size_t stackSize, int priority, int* error = nullptr);

    // Waits up to timeoutMs (QV_OS_INFINITE: no limit) for the body to
    // return and joins the thread: true. On time-out the thread is detached,
    // a debug line says so, and the answer is false; everything the body
    // uses must then stay alive until it really ends. True when no thread
    // is attached.
    bool Join(uint32_t timeoutMs);

    // A started thread that was neither joined nor detached.
    bool IsAttached() const { return m_attached; }
    // The body of the attached thread has returned.
    bool IsFinished() const;

private:
    struct State;
    static void* Entry(void* arg);
    void Detach(const char* why);

    std::shared_ptr<State> m_state;
    pthread_t m_thread{};
    bool m_attached = false;
};

struct QVOsThreadMsg {
    uint32_t uCode;
    uintptr_t uValue1;
    uintptr_t uValue2;
    uintptr_t uValue3;
};

// Any thread may Post; Get and Peek are meant for the owning thread (one
// consumer). The queue's storage grows as needed and is reused, so a steady
// message flow allocates nothing; after a burst it shrinks back once empty.
class CQVOsMsgQueue {
public:
    CQVOsMsgQueue() = default;
    CQVOsMsgQueue(const CQVOsMsgQueue&) = delete;
    CQVOsMsgQueue& operator=(const CQVOsMsgQueue&) = delete;

    // Appends a message and wakes the consumer. False only when memory runs
    // out; nothing is queued then.
    bool Post(const QVOsThreadMsg& msg);
    // Removes the oldest message into msg, waiting up to timeoutMs
    // (QV_OS_INFINITE: no limit) for one to come. False on time-out.
    bool Get(QVOsThreadMsg& msg, uint32_t timeoutMs = QV_OS_INFINITE);
    // Copies the oldest message without removing it, waiting likewise.
    bool Peek(QVOsThreadMsg& msg, uint32_t timeoutMs = 0);
    size_t Count() const;
    // Drops every queued message and frees the storage.
    void Clear();

private:
    bool WaitForMessage(CQVMutexGuard& guard, uint32_t timeoutMs) QV_REQUIRES(m_mutex);
    bool Grow() QV_REQUIRES(m_mutex);

    mutable CQVMutex m_mutex;
    std::condition_variable m_posted;
    std::vector<QVOsThreadMsg> m_ring QV_GUARDED_BY(m_mutex); // capacity = m_ring.size()
    size_t m_head QV_GUARDED_BY(m_mutex) = 0;
    size_t m_count QV_GUARDED_BY(m_mutex) = 0;
};
