// The units of the node's multicast, waiter and extension instance tables.
// Each table is a CQVUnitPool of these; the pool keeps each unit's cookie
// and its place on the free or used list. Everything here is read and
// written under the node lock.
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "IQVClass.h"

struct QVNodeMCastUnit {
    static constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

    QVListLink ownerLink;             // the owner object's multicast list
    QVListLink timeLink;              // the node's time-out list
    QVMCastResult* results = nullptr; // one entry per destination slot
    uint16_t capacity = 0;            // destination slots, a multiple of 16
    uint16_t count = 0;               // destinations
    uint32_t* dests = nullptr;        // peer object handles
    uint32_t owner = 0;
    uint16_t finished = 0; // failed or answered since the last send
    uint16_t method = 0;
    uint8_t prio = 0;
    uint8_t kind = 0;
    uint32_t timeout = kNoTimeout; // in 100 ms ticks
    uint32_t counter = 0;
    uint32_t param = 0;
};

struct QVNodeWaiterUnit {
    uint32_t object = 0;
    uint32_t timeout = 0; // in 100 ms ticks
    uint32_t counter = 0;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
};

struct QVNodeExtInst {
    static constexpr uint16_t kNoExt = 0xFFFF;

    void* instance = nullptr; // the module's instance; null for an event-only one
    uint16_t extIndex = kNoExt;
    uint32_t ownerPriv = 0;
    uint32_t ownerClass = kNoExt;
};
