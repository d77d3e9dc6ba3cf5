// The pure rules of spray punching: sizes, budgets, burst positions, pacing
// and the ports of a pass step.
#include "qvSockUDP4Spray.h"

#include <algorithm>
#include <cstring>

void qvUDP4SprayEnter(uint32_t* mark, QVUDP4HoleSpray* spray, uint32_t role)
{
    // Re-entering in the same role keeps the block, so next, marks and passes carry on; a change
    // of role wipes them.
    if (qvUDP4SprayOn(*mark) && spray->role == role)
        return;
    memset(spray, 0, sizeof(*spray));
    spray->role = role;
    *mark = QV_SPRAY_MARK;
}

bool qvUDP4SprayOnGrid(const QVUDP4HoleSpray& s, uint32_t port)
{
    const uint32_t slots = qvUDP4SpraySlots(s.count);
    const uint64_t step = static_cast<uint64_t>(s.period) * s.budget * slots;
    const uint32_t first = QV_SPRAY_FIRST_PORT + s.period / 2;
    // A zero period, budget or count makes step 0, which must not reach the modulo; a port below
    // first would wrap the subtraction.
    if (step == 0 || port < first)
        return false;
    const uint64_t in = (port - first) % step;
    // With period 31, budget 8 and count 10, step is 2480 and first 2063: port 2094 is slot 1, but
    // 2373 gives 10 and fails.
    return in % s.period == 0 && in / s.period < slots;
}

uint32_t qvUDP4SprayCount(uint32_t period, uint32_t base)
{
    return std::max(period, QV_SPRAY_MIN_PERIOD) + base;
}

uint32_t qvUDP4SprayBudget(uint32_t period, uint32_t mult, uint32_t base)
{
    if (period <= 1)
        return base == QV_SPRAY_EXTRA_BASE ? 252 : base;
    uint32_t budget = base / period;
    if (mult > 1)
        budget /= mult;
    // A period above base divides to 0, which would make the step of a pass 0.
    return std::max(budget, 1u);
}

uint32_t qvUDP4SprayBurst(uint32_t* next, uint32_t count, uint32_t reverse,
                          uint32_t index[QV_SPRAY_BURST])
{
    uint32_t n = 0;
    uint32_t pos = *next;
    // With next 16 and count 20 this yields four positions, reversed 3 down to 0; the following
    // call yields none.
    for (; pos < count && n < QV_SPRAY_BURST; ++pos)
        index[n++] = reverse ? count - 1 - pos : pos;
    *next = pos;
    return n;
}

uint32_t qvUDP4SprayPaceMs(uint32_t period, uint32_t count, uint32_t budget)
{
    const uint64_t product = static_cast<uint64_t>(period) * count * budget;
    if (product == 0)
        return QV_SPRAY_TICK_MS;
    // The division truncates first: product 2480 gives 25, hence 125 ms.
    const uint64_t ms = QV_SPRAY_PORT_SPACE / product * 5;
    return ms < QV_SPRAY_TICK_MS ? QV_SPRAY_TICK_MS : static_cast<uint32_t>(ms);
}

std::vector<uint16_t> qvUDP4SprayPassPorts(uint32_t period, uint32_t budget, uint32_t count,
                                           uint32_t slot, uint32_t pass)
{
    std::vector<uint16_t> ports;
    const uint64_t slots = qvUDP4SpraySlots(count);
    const uint64_t step = static_cast<uint64_t>(period) * budget * slots;
    // A zero step would never advance the loop.
    if (step == 0)
        return ports;
    const uint64_t half = period / 2;
    for (uint64_t p = QV_SPRAY_FIRST_PORT + static_cast<uint64_t>(period) * slot; p < 65536;
         p += step) {
        // Near the top p still fits 16 bits while p + half may not, and the cast would wrap.
        if (p + half <= 65535)
            ports.push_back(static_cast<uint16_t>(p + half));
    }
    if (pass & 1)
        std::reverse(ports.begin(), ports.end());
    return ports;
}

int qvUDP4SprayPickSlot(const uint8_t* marks, uint32_t slots, uint32_t start)
{
    if (slots == 0)
        return -1;
    for (uint32_t i = 0; i < slots; ++i) {
        const uint32_t s = (start + i) % slots;
        // The slot is only read here, so the caller must mark it or get it again.
        if (!marks[s])
            return static_cast<int>(s);
    }
    return -1;
}
