// Event sink of extension instances: modules report what happens to an
// instance through it, from any of their threads. The node's implementation
// queues the event for the owner class (OnExtend on the dispatch thread);
// the engine module has its own for the instances it opens itself.
// OnExtEvent only queues, so a module may call it from any thread, also
// while holding its own lock.
#pragma once
#include <cstdint>

class IQVExtProc {
public:
    // 0: one event of the instance named by instHandle. 1 queued, 0 refused
    // (node not running, out of memory).
    virtual int OnExtEvent(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param) = 0;

protected:
    ~IQVExtProc() = default;
};
