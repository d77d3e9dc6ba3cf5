// The user's presses by top-level window: a button (1 to 3) or a key
// pressed while the window was under the pointer (buttons) or held the
// focus (keys). A backend notes them as it sees them; each press takes the
// next serial, so "after" is exact whatever the clocks say.
//
// Threads: any; one lock guards the table.
#pragma once
#include <cstdint>
#include <unordered_map>

#include "qvOsGui.h"
#include "qvOsGuiDesktop.h"
#include "qvOsLock.h"

class CQVGuiPresses {
public:
    // A press in topLevel at nowMs - ageMs (the layer's clock).
    void Note(QVOsWnd topLevel, uint64_t nowMs, uint32_t ageMs = 0);
    // The last press in topLevel, its age at nowMs. False when none.
    bool Last(QVOsWnd topLevel, uint64_t nowMs, QVOsPress* press);
    uint64_t Serial();

private:
    // Windows come and go: the table keeps the most recent ones.
    static constexpr size_t kMaxWindows = 256;
    struct Press {
        uint64_t serial;
        uint64_t atMs;
    };
    CQVMutex m_lock;
    std::unordered_map<QVOsWnd, Press> m_last QV_GUARDED_BY(m_lock);
    uint64_t m_serial QV_GUARDED_BY(m_lock) = 0;
};
