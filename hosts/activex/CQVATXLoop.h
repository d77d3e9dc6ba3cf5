// How the control's windows get their messages on the container's thread.
// The module carries its own window layer, whose messages for a thread are
// served when that thread's loop pumps them. The control makes the
// container's thread a message port of its layer: a wake-up of the layer
// becomes a readable descriptor (the OS layer's host queue), which the
// container's loop watches (IQVHostLoop, asked of the client site) and
// answers by calling OnReady on its thread, where the layer's messages are
// pumped.
//
// One object per thread, shared by the controls of that thread (counted);
// when the program that loaded the module already made the thread a port
// of this layer (the module linked into the program itself), that port
// serves the windows and Join gives null.
//
// Threads: Join, Leave and OnReady on the container's thread;
// WakeForWindows on any thread.
#pragma once
#include <cstdint>

#include "qvComOle.h"
#include "qvOsHostQueue.h"
#include "qvOsMsgPort.h"

class CQVATXLoop final : public IQVOsMsgPort, public IQVHostLoopSink {
public:
    // The calling thread's loop object, made and set as the thread's port
    // when the thread has none; null when another port serves the thread
    // or the queue cannot be made.
    static CQVATXLoop* Join();
    // Drops one use; the last ends the thread's port (the layer then drops
    // what is still queued for it) and frees the object.
    void Leave();

    int Fd() const { return m_queue.Fd(); }
    bool WakeForWindows() override;
    void OnReady(int fd) override;

private:
    CQVATXLoop() = default;
    ~CQVATXLoop() = default;

    CQVOsHostQueue m_queue;
    uint32_t m_uses = 0;
};
