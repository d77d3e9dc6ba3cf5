// The link between a thread's own message loop and the window layer
// (os/gui): a window belongs to the thread that made it, and its messages
// are handed to that thread's loop.
//
// A thread with a loop of its own (an engine worker thread, the host's
// thread) sets its port when its loop starts. The window layer wakes the
// thread through the port when a message of one of its windows waits; the
// loop then calls qvOsWindowPump on its own thread, which runs the window
// procedures. The layer installs its hooks once per process; without them
// the pump does nothing, so the layers above never depend on the window
// library.
//
// Threads: qvOsMsgPortSet/Get act on the calling thread only; WakeForWindows may be
// called from any thread while the port is set.
#pragma once
#include <cstdint>

// The system-message code a port's WakeForWindows usually posts into its loop.
constexpr uint32_t QV_OS_MSG_WINDOW = 0x0481;

class IQVOsMsgPort {
public:
    // Makes the owning thread's loop call qvOsWindowPump soon. False when
    // the message could not be queued.
    virtual bool WakeForWindows() = 0;

protected:
    ~IQVOsMsgPort() = default;
};

class IQVOsWindowHooks {
public:
    // Runs the window messages waiting for the calling thread.
    virtual void Pump() = 0;
    // The calling thread's loop ends: its port must not be used any more.
    virtual void ThreadEnds() = 0;

protected:
    ~IQVOsWindowHooks() = default;
};

// Sets the calling thread's port; null when its loop ends (the window layer
// is told first, so no wake-up reaches a port that is gone).
void qvOsMsgPortSet(IQVOsMsgPort* port);
// The calling thread's port, or null.
IQVOsMsgPort* qvOsMsgPortGet();
// Installs the window layer's hooks (once per process; null removes them).
void qvOsWindowHooksSet(IQVOsWindowHooks* hooks);
// Runs the window messages waiting for the calling thread, if a window layer
// is installed.
void qvOsWindowPump();
