// The events an extension module raises (IQVExtProc), kept in order for a
// test to take or count; safe to call from the module's threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "IQVExtProc.h"
#include "qvOsLock.h"

class QVExtEventLog final : public IQVExtProc {
public:
    struct Event {
        uint32_t hExt, sub, type, param;
    };
    int OnExtEvent(uint32_t hExt, uint32_t sub, uint32_t type, uint32_t param) override
    {
        CQVMutexGuard guard(m_lock);
        m_events.push_back({hExt, sub, type, param});
        return 1;
    }
    // The events so far, which the log then forgets.
    std::vector<Event> Take()
    {
        CQVMutexGuard guard(m_lock);
        std::vector<Event> out;
        out.swap(m_events);
        return out;
    }
    size_t Count(uint32_t type)
    {
        CQVMutexGuard guard(m_lock);
        size_t n = 0;
        for (const Event& e : m_events)
            n += e.type == type;
        return n;
    }

private:
    CQVMutex m_lock;
    std::vector<Event> m_events QV_GUARDED_BY(m_lock);
};
