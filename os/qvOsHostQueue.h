// Message queue into a host's own thread, standing in for posting window
// messages to the host's window: engine threads Post, the host's thread
// polls Fd() (readable while messages wait) and takes them with Get.
// The messages the engine posts:
//   0x0C00  an engine event is ready: wParam = handle unit index, lParam 0
//   0x0C01  update checker notice: wParam = step, lParam = flag
//   0x0C02  a mouse message for the host: wParam = the message, lParam its
//           parameter
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

#include "qvOsLock.h"

constexpr uint32_t QV_OS_HOST_MSG_EVENT = 0x0C00;
constexpr uint32_t QV_OS_HOST_MSG_UPDATE = 0x0C01;
constexpr uint32_t QV_OS_HOST_MSG_MOUSE = 0x0C02;

struct QVOsHostMsg {
    uint32_t uMessage;
    uintptr_t wParam;
    uintptr_t lParam;
};

// Post from any thread; Get from the host's thread. The eventfd is readable
// exactly while the queue holds messages, so a level-triggered poll on it
// never misses one and never spins.
class CQVOsHostQueue {
public:
    CQVOsHostQueue() = default;
    ~CQVOsHostQueue();
    CQVOsHostQueue(const CQVOsHostQueue&) = delete;
    CQVOsHostQueue& operator=(const CQVOsHostQueue&) = delete;

    // Makes the eventfd. False when the system refuses it.
    bool Open();
    // Closes the eventfd and drops waiting messages.
    void Close();
    // The descriptor the host polls for POLLIN; -1 when not open.
    int Fd() const;

    // Queues a message and makes Fd readable. False when not open or out of
    // memory; nothing is queued then.
    bool Post(uint32_t message, uintptr_t wParam, uintptr_t lParam);
    // Takes the oldest message; false when none waits.
    bool Get(QVOsHostMsg& msg);

private:
    mutable CQVMutex m_mutex;
    std::deque<QVOsHostMsg> m_queue QV_GUARDED_BY(m_mutex);
    int m_fd QV_GUARDED_BY(m_mutex) = -1;
};
