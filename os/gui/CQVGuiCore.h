// The window layer's core: the window table, one message queue per owning
// thread, sent messages, paint and timer messages, the event thread, and the
// backing surfaces. The functions of qvOsGui.h are thin calls into the one
// core of the process (qvGuiCore).
//
// Locks, in the order they may nest: a window's surface lock, then the
// backend's own lock. The core lock (table and timers) and a thread
// record's lock are never held together, nor while a procedure, a port or
// the backend runs, except that a port's Wake runs under its thread's lock
// (so the port cannot go away meanwhile; a Wake never calls back).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "IQVGuiBackend.h"
#include "qvOsLock.h"
#include "qvOsMsgPort.h"
#include "qvOsThread.h"

struct QVGuiSendWait {
    CQVMutex lock;
    std::condition_variable done;
    bool finished QV_GUARDED_BY(lock) = false;
    intptr_t result QV_GUARDED_BY(lock) = 0;
};

// The queue of one thread that owns windows. The records are owned by the
// windows and timers of the thread and by a process-wide table (not by a
// thread_local with a destructor, which would keep a library that carries
// the layer loaded for as long as a thread that used it lives); a thread's
// record leaves the table when its loop ends.
struct QVGuiThread : std::enable_shared_from_this<QVGuiThread> {
    struct Entry {
        QVOsMsg msg;
        std::shared_ptr<QVGuiSendWait> send; // set for a sent message
    };
    struct Paint {
        QVOsWnd wnd;
        QVOsRect rect;
    };
    uint32_t threadId = 0;
    CQVMutex lock;
    std::condition_variable posted;
    std::deque<Entry> queue QV_GUARDED_BY(lock);
    std::vector<Paint> paint QV_GUARDED_BY(lock); // windows to paint, in the order invalidated
    IQVOsMsgPort* port QV_GUARDED_BY(lock) = nullptr;
    bool ended QV_GUARDED_BY(lock) = false;
    bool wakePending QV_GUARDED_BY(lock) = false;
    // Picture conversions of this thread (touched by this thread only).
    std::vector<uint8_t> scratch;
};

struct QVGuiWnd {
    QVOsWnd id = 0;
    QVOsWnd parent = 0;
    uint32_t style = 0;
    bool foreignParent = false;
    std::shared_ptr<QVGuiThread> owner;
    std::atomic<QVOsWndProc> proc{nullptr};
    std::atomic<uintptr_t> userData{0};
    std::atomic<bool> destroyed{false};
    // Under the core lock (CQVGuiCore::m_lock, which the record cannot name
    // for the analysis).
    int32_t x = 0, y = 0, width = 0, height = 0;
    // The region handed out by the last WM_PAINT.
    QVOsRect painted QV_GUARDED_BY(owner->lock){0, 0, 0, 0};
    // The backing surface.
    CQVMutex surfaceLock;
    QVGuiSurface surface QV_GUARDED_BY(surfaceLock);
};

class CQVGuiCore final : private IQVGuiSink {
public:
    explicit CQVGuiCore(std::unique_ptr<IQVGuiBackend> backend);
    ~CQVGuiCore();
    bool Start();
    IQVGuiBackend& Backend() { return *m_backend; }

    QVOsWnd Create(const QVOsWndCreate& create);
    int Destroy(QVOsWnd wnd);
    std::shared_ptr<QVGuiWnd> Find(QVOsWnd wnd);
    int Move(QVOsWnd wnd, int32_t x, int32_t y, int32_t width, int32_t height);
    int ClientSize(QVOsWnd wnd, int32_t* width, int32_t* height);
    int Position(QVOsWnd wnd, int32_t* x, int32_t* y);

    int Post(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    intptr_t Send(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    int Peek(QVOsMsg* msg, QVOsWnd wnd, bool remove);
    intptr_t Dispatch(const QVOsMsg& msg);
    int PumpCurrent();
    // Waits for a message of the calling thread (of one window when filter
    // is set).
    int Wait(uint32_t timeoutMs, QVOsWnd filter = 0);
    int Invalidate(QVOsWnd wnd, const QVOsRect* rect);
    int TakeInvalid(QVOsWnd wnd, QVOsRect* rect);
    int SetTimer(QVOsWnd wnd, uintptr_t id, uint32_t periodMs);
    // The calling thread's scratch buffer of at least bytes (kept with its
    // record, reused); null when memory runs out.
    uint8_t* Scratch(size_t bytes);
    int KillTimer(QVOsWnd wnd, uintptr_t id);
    // The calling thread's loop ends: its queue is dropped and takes no more
    // messages (senders get 0). Touches no core, so a thread may end while
    // the layer stops.
    static void EndCurrentThread();

private:
    struct Timer {
        QVOsWnd wnd;
        uintptr_t id;
        uint32_t periodMs;
        uint64_t dueMs;
        bool fired; // the owner was woken and has not run it yet
        std::shared_ptr<QVGuiThread> owner;
    };

    // IQVGuiSink (event thread).
    void OnExpose(QVOsWnd wnd, const QVOsRect& rect) override;
    void OnConfigure(QVOsWnd wnd, int32_t width, int32_t height) override;
    void OnForeignSize(QVOsWnd wnd, int32_t width, int32_t height) override;
    void OnInput(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    void OnClose(QVOsWnd wnd) override;

    std::shared_ptr<QVGuiThread> CurrentThread();
    static void Wake(QVGuiThread& thread) QV_REQUIRES(thread.lock);
    bool Enqueue(QVGuiWnd& w, const QVOsMsg& msg, std::shared_ptr<QVGuiSendWait> send);
    bool TakeNext(QVGuiThread& thread, QVOsWnd filter, bool remove, bool sentOnly, QVOsMsg* msg,
                  std::shared_ptr<QVGuiSendWait>* send);
    bool TakeTimer(QVGuiThread& thread, QVOsWnd filter, bool remove, QVOsMsg* msg);
    void Resize(const std::shared_ptr<QVGuiWnd>& w, int32_t width, int32_t height);
    void DropWindow(const std::shared_ptr<QVGuiWnd>& w);
    void EventLoop();
    int NextTimerWaitMs();

    std::unique_ptr<IQVGuiBackend> m_backend;
    CQVMutex m_lock;
    std::unordered_map<QVOsWnd, std::shared_ptr<QVGuiWnd>> m_windows QV_GUARDED_BY(m_lock);
    std::vector<Timer> m_timers QV_GUARDED_BY(m_lock);
    CQVOsThread m_eventThread;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
};

// The process's core, null before qvOsGuiInit.
CQVGuiCore* qvGuiCore();
// Forgets which window shows which cursor and which holds the pointer: the
// layer ends with its windows (a later layer may reuse their handles).
void qvGuiCursorsForget();
// One debug line (printf format) through the OS layer's debug sink.
void qvGuiDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Milliseconds of the layer's monotonic clock.
uint64_t qvGuiNowMs();
