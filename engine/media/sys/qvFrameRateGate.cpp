#include "qvFrameRateGate.h"

int qvFrameRateGate(QVFrameRateGate* gate, uint32_t now)
{
    if (gate->count == 0 || now < gate->start) {
        // First frame, or the tick wrapped: start counting again.
        gate->count = 1;
        gate->start = now;
        return 0;
    }
    uint32_t avg = (now - gate->start) / gate->count;
    if (avg == 0 || avg >= gate->interval) {
        ++gate->count;
        return 0;
    }
    uint32_t d = gate->interval - avg;
    int drop;
    if (d > avg) {
        // Frames come more than twice as fast as wanted: keep one in k.
        uint32_t k = d / avg + 1;
        drop = gate->count % k != 0;
    } else {
        // Drop one in k.
        uint32_t k = avg / d + 1;
        drop = gate->count % k == 0;
    }
    ++gate->count;
    return drop;
}
