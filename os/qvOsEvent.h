// Auto-reset event: Set lets exactly one Wait through (the one waiting now,
// or the next one to come) and the event resets itself as that Wait returns.
// Setting an event that is already set changes nothing. Any thread may call
// every operation.
#pragma once
#include <condition_variable>
#include <cstdint>

#include "qvOsLock.h"
#include "qvOsTime.h"

class CQVEvent {
public:
    CQVEvent() = default;
    CQVEvent(const CQVEvent&) = delete;
    CQVEvent& operator=(const CQVEvent&) = delete;

    void Set();
    void Reset();
    // Waits up to timeoutMs (QV_OS_INFINITE: no limit). True when the event
    // was signalled (and is now reset), false on time-out.
    bool Wait(uint32_t timeoutMs);

private:
    CQVMutex m_mutex;
    std::condition_variable m_signal;
    bool m_set QV_GUARDED_BY(m_mutex) = false;
};
