// What the window tests read and do on the screen: a pixel of a window's
// surface, colours compared with room for scaling (a scaled picture may
// differ by a few steps of a channel), a click through the window layer's
// input, and xdotool on the test's own display (DISPLAY, set by QVXvfb).
// The test links the window layer.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qvOsGui.h"

// The pixel (0x00RRGGBB) at a client point of the window's surface;
// 0xFFFFFFFF when it cannot be read.
inline uint32_t qvTestSurfacePixel(QVOsWnd wnd, int32_t x, int32_t y)
{
    uint32_t p = 0;
    return qvOsGuiReadSurface(wnd, x, y, 1, 1, &p) ? p & 0xFFFFFF : 0xFFFFFFFF;
}

// Every channel within `steps` of the wanted colour's.
inline bool qvTestNear(uint32_t rgb, uint32_t want, int steps = 6)
{
    if (rgb > 0xFFFFFF)
        return false;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int a = int((rgb >> shift) & 0xFF), b = int((want >> shift) & 0xFF);
        if (a - b > steps || b - a > steps)
            return false;
    }
    return true;
}

// Moves the pointer to a screen point and clicks a button there.
inline void qvTestClick(int32_t x, int32_t y, uint32_t button = 1)
{
    qvOsGuiInputMove(x, y);
    qvOsGuiInputButton(button, 1);
    qvOsGuiInputButton(button, 0);
}

// Runs xdotool with the arguments (bounded by 20 s); true when it ended
// with status 0.
inline bool qvTestXDoTool(const std::string& args)
{
    const std::string command = "timeout 20 xdotool " + args + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}
