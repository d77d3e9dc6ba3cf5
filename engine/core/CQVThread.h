// Base class of every long-lived worker thread of the engine (timer service,
// node dispatch, socket threads, lookups, the update checker, module
// threads). It runs the subclass's body Proc on one thread and gives that
// thread a private queue of four-word messages that any thread may post to.
//
// Ownership and threads:
// - Start, Wait, Terminate and the destructor are called by the owner, never
//   by the body itself (a body that deletes its own object calls
//   EnableDestroy(1) first; see below).
// - PostMessage may be called from any thread, also before Start.
// - GetMessage, EnableDestroy and IsStopRequested are for the body.
// - m_queueLock guards both message lists and both counts; it is never held
//   while waiting or while a system message is dispatched.
//
// Besides the engine's own queue every thread has a system queue
// (CQVOsMsgQueue). It carries the wake-up message 0x0480 after every post,
// and any other system message a subclass posts with PostSystemMessage (a
// thread that owns windows routes their messages this way); GetMessage
// hands those to DispatchSystemMessage while it waits.
//
// While the body runs, the thread is the message port of the windows it
// creates (qvOsMsgPort.h): the window layer wakes it with system message
// QV_OS_MSG_WINDOW and GetMessage runs the window procedures on this thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "CQVList.h"
#include "qvOsLock.h"
#include "qvOsMsgPort.h"
#include "qvOsThread.h"

class CQVThread : private IQVOsMsgPort {
public:
    // Codes at or above this end the body's GetMessage loop.
    static constexpr uint32_t kEndCode = 0xFFFF;
    // Code of the wake-up system message that follows every post.
    static constexpr uint32_t kWakeCode = 0x0480;
    // Consumed message units kept for reuse.
    static constexpr uint32_t kSpareUnits = 64;
    // Smallest stack a thread gets when a stack size is asked for.
    static constexpr uint32_t kMinStack = 0x100000;
    // How long Terminate waits for a cooperative end.
    static constexpr uint32_t kTerminateWaitMs = 5000;

    CQVThread() = default;
    // Frees the queued messages; neither waits for nor stops the thread
    // (owners call Wait or Terminate first).
    virtual ~CQVThread();
    CQVThread(const CQVThread&) = delete;
    CQVThread& operator=(const CQVThread&) = delete;

    // Starts the thread. priority is a Windows-style value (1 above normal,
    // -1 below) taken as a best-effort hint. A stack size from 1 to
    // 1048575 is raised to 1 MiB; 0 keeps the system default. 1 or 0.
    int Start(int priority, uint32_t stackSize);

    // Queues a message (any thread). 0 only when memory runs out. A body
    // that deletes its own object must get no posts once it may delete.
    int PostMessage(uint32_t code, uintptr_t value1, uintptr_t value2, uintptr_t value3);

    // Body only: takes the oldest message, waiting for one. 1 for a code
    // below kEndCode, 0 for kEndCode or above (leave the loop). Out
    // pointers may be null.
    int GetMessage(uint32_t* code, uintptr_t* value1, uintptr_t* value2, uintptr_t* value3);

    // Waits without a time limit for the body to return, then frees every
    // message and resets the object so that Start may run again.
    void Wait();

    // Cooperative stop: sets the stop request, posts kEndCode, wakes the
    // body (WakeForStop) and joins for up to timeoutMs. A thread that does
    // not end in time is detached with a log line and its messages are
    // kept (it may still read them). 1 when the thread ended, else 0.
    int Terminate(uint32_t exitCode, uint32_t timeoutMs = kTerminateWaitMs);

    // Frees every queued and spare unit and zeroes both counts.
    void Clean();

    // Body only: a non-zero value tells ThreadProc not to touch the object
    // after Proc returns (the body deleted its own object).
    void EnableDestroy(int value);

    // Posts a system message (any code except kWakeCode and the window
    // layer's QV_OS_MSG_WINDOW) to the thread; the
    // body's GetMessage dispatches it while it waits.
    int PostSystemMessage(const QVOsThreadMsg& msg);

    bool IsStopRequested() const { return m_stopRequested.load(); }
    bool IsRunning() const { return m_thread.IsAttached(); }
    uint32_t ThreadId() const { return m_threadId.load(); }
    bool IsCurrentThread() const;
    // Message units that exist (queued or spare) and queued messages.
    uint32_t UnitCount();
    uint32_t QueuedCount();

protected:
    // The thread body.
    virtual void Proc() = 0;
    // A system message other than the wake-up, on the body's thread.
    virtual void DispatchSystemMessage(const QVOsThreadMsg&) { }
    // Called by Terminate after the stop request is set, for bodies that
    // wait on something other than GetMessage.
    virtual void WakeForStop() { }

private:
    struct MsgUnit {
        QVListLink link;
        uint32_t code = 0;
        uintptr_t value1 = 0;
        uintptr_t value2 = 0;
        uintptr_t value3 = 0;
    };

    void ThreadProc();
    // The window layer's wake-up (any thread).
    bool WakeForWindows() override;
    bool TakeMessage(MsgUnit& out);
    void FreeList(CQVList& list);

    CQVOsThread m_thread;
    CQVOsMsgQueue m_systemQueue;
    CQVLock m_queueLock;
    CQVList m_queue QV_GUARDED_BY(m_queueLock);
    CQVList m_spare QV_GUARDED_BY(m_queueLock);
    uint32_t m_unitCount QV_GUARDED_BY(m_queueLock) = 0;
    uint32_t m_queuedCount QV_GUARDED_BY(m_queueLock) = 0;
    std::atomic<uint32_t> m_threadId{0};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<int*> m_destroyFlag{nullptr};
};
