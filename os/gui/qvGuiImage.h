// The layer's pictures (qvOsGuiDesktop.h) as its own code sees them, and
// their drawing over a background colour.
#pragma once
#include <cstdint>
#include <vector>

#include "qvOsGui.h"

struct QVOsImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> argb; // 0xAARRGGBB, alpha not premultiplied, rows top first
};

// Draws the picture scaled into target, mixed by its alpha over the
// background colour (0x00RRGGBB). 1, or 0 when nothing could be drawn.
int qvGuiDrawImage(QVOsDC* dc, const QVOsRect& target, const QVOsImage& image, uint32_t backRGB);
