// Thinning of camera frames to a wanted interval: each offered frame is
// dropped or passed from the average gap between the frames offered so far.
// All arithmetic is unsigned 32-bit on the millisecond tick.
#pragma once
#include <cstdint>

struct QVFrameRateGate {
    uint32_t interval = 0; // wanted milliseconds between frames (0: all pass)
    uint32_t count = 0;    // frames offered since start
    uint32_t start = 0;    // tick of the first offered frame
};

// 1 when the frame offered at `now` must be dropped, 0 when it passes.
int qvFrameRateGate(QVFrameRateGate* gate, uint32_t now);
