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

// Copies the rectangle at (x, y) of a window's or memory image's surface
// into out (width pixels a row) under its surface lock; 0 when the
// rectangle does not lie inside the surface.
int qvGuiReadRect(QVGuiWnd& wnd, int32_t x, int32_t y, uint32_t width, uint32_t height,
                  uint32_t* out);
