// The pure rules of spray punching: sizes, budgets, burst positions, pacing
// and the ports of a pass step.
#include "qvSockUDP4Spray.h"

#include <algorithm>
#include <cstring>

void qvUDP4SprayEnter(uint32_t* pMark, QVUDP4HoleSpray* pSpray, uint32_t uRole)
{
    if (qvUDP4SprayOn(*pMark) && pSpray->role == uRole)
        return;
    memset(pSpray, 0, sizeof(*pSpray));
    pSpray->role = uRole;
    *pMark = QV_SPRAY_MARK;
}

bool qvUDP4SprayOnGrid(const QVUDP4HoleSpray& s, uint32_t uPort)
{
    const uint32_t uSlots = qvUDP4SpraySlots(s.count);
    const uint64_t uStep = static_cast<uint64_t>(s.period) * s.budget * uSlots;
    const uint32_t uFirst = QV_SPRAY_FIRST_PORT + s.period / 2;
    if (uStep == 0 || uPort < uFirst)
        return false;
    const uint64_t uIn = (uPort - uFirst) % uStep;
    return uIn % s.period == 0 && uIn / s.period < uSlots;
}

uint32_t qvUDP4SprayCount(uint32_t uPeriod, uint32_t uBase)
{
    return std::max(uPeriod, QV_SPRAY_MIN_PERIOD) + uBase;
}

uint32_t qvUDP4SprayBudget(uint32_t uPeriod, uint32_t uMult, uint32_t uBase)
{
    if (uPeriod <= 1)
        return uBase == QV_SPRAY_EXTRA_BASE ? 252 : uBase;
    uint32_t uBudget = uBase / uPeriod;
    if (uMult > 1)
        uBudget /= uMult;
    return std::max(uBudget, 1u);
}

uint32_t qvUDP4SprayBurst(uint32_t* pNext, uint32_t uCount, uint32_t uReverse,
                          uint32_t pIndex[QV_SPRAY_BURST])
{
    uint32_t n = 0;
    uint32_t uPos = *pNext;
    for (; uPos < uCount && n < QV_SPRAY_BURST; ++uPos)
        pIndex[n++] = uReverse ? uCount - 1 - uPos : uPos;
    *pNext = uPos;
    return n;
}

uint32_t qvUDP4SprayPaceMs(uint32_t uPeriod, uint32_t uCount, uint32_t uBudget)
{
    const uint64_t uProduct = static_cast<uint64_t>(uPeriod) * uCount * uBudget;
    if (uProduct == 0)
        return QV_SPRAY_TICK_MS;
    const uint64_t uMs = QV_SPRAY_PORT_SPACE / uProduct * 5;
    return uMs < QV_SPRAY_TICK_MS ? QV_SPRAY_TICK_MS : static_cast<uint32_t>(uMs);
}

std::vector<uint16_t> qvUDP4SprayPassPorts(uint32_t uPeriod, uint32_t uBudget, uint32_t uCount,
                                           uint32_t uSlot, uint32_t uPass)
{
    std::vector<uint16_t> ports;
    const uint64_t uSlots = qvUDP4SpraySlots(uCount);
    const uint64_t uStep = static_cast<uint64_t>(uPeriod) * uBudget * uSlots;
    if (uStep == 0)
        return ports;
    const uint64_t uHalf = uPeriod / 2;
    for (uint64_t p = QV_SPRAY_FIRST_PORT + static_cast<uint64_t>(uPeriod) * uSlot; p < 65536;
         p += uStep) {
        if (p + uHalf <= 65535)
            ports.push_back(static_cast<uint16_t>(p + uHalf));
    }
    if (uPass & 1)
        std::reverse(ports.begin(), ports.end());
    return ports;
}

int qvUDP4SprayPickSlot(const uint8_t* pMarks, uint32_t uSlots, uint32_t uStart)
{
    if (uSlots == 0)
        return -1;
    for (uint32_t i = 0; i < uSlots; ++i) {
        const uint32_t s = (uStart + i) % uSlots;
        if (!pMarks[s])
            return static_cast<int>(s);
    }
    return -1;
}
