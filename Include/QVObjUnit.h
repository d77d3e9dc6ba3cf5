// One unit of the node's object table. The node owns every unit; the Peer
// and Group classes link live units into their own per-peer and per-group
// object lists through `linkAssoc` (and only that link), and hand units back
// to the node's direct services (IQVNodeDirect). Everything else in a unit
// is the node's, read and written under the node lock only. The node keeps
// its units in a unit pool, which holds each unit's cookie, name and place
// on the free or used list; a unit's fields below start as a free unit's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "CQVList.h"

class IQVNodeProc;

// Sync list modes.
enum : uint16_t {
    QV_SYNC_SINGLE = 0, // one value, valid only for the object itself
    QV_SYNC_PAIRS = 1,  // up to 32 {peer handle, value} pairs
    QV_SYNC_ARRAY = 2,  // one value per Peer class entry
    QV_SYNC_NONE = 3,   // free unit
};

struct QVObjUnit {
    QVListLink linkAssoc;            // object list of the associated peer or group
    QVListLink linkDisp;             // the node's deferred-dispatch list
    CQVList mcasts;                  // the object's multicasts
    IQVNodeProc* override = nullptr; // receives the object's host events when set
    uint16_t classIndex = 0xFFFF;    // 0xFFFF while free or being added
    uint32_t assoc = 0;              // associated peer or group object, 0 = none
    uint16_t syncMode = QV_SYNC_NONE;
    uint16_t syncCap = 0;     // pairs or array entries
    uint32_t* sync = nullptr; // mode 0: 1 value; mode 1: 2 * cap; mode 2: cap
    uint32_t pending = 0;     // deferred dispatch flags
    uint32_t flag0 = 0;       // the flag given at add
    uint32_t flag1 = 0;       // 0 at add
    uint32_t privIndex = ~0u; // the class's index; 0xFFFFFFFF when free
};

// The unit whose linkAssoc is `link` (for the lists the classes keep).
inline QVObjUnit* qvObjUnitFromAssoc(QVListLink* link)
{
    return link ? reinterpret_cast<QVObjUnit*>(reinterpret_cast<char*>(link) -
                                               offsetof(QVObjUnit, linkAssoc))
                : nullptr;
}
