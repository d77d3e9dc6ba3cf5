// A device context of the canvas: a window's record (its surface and the
// surface lock), or for a memory image a record of its own that no table
// knows, plus the rectangle changed through it.
#pragma once
#include <memory>

#include "CQVGuiCore.h"

struct QVOsDC {
    std::shared_ptr<QVGuiWnd> wnd;
    QVOsRect dirty{0, 0, 0, 0};
    bool memory = false; // the surface's pixels belong to this context
};
