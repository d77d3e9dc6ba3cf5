/*
 * Builds and adjusts a socket node's settings: queue slots and window minimums for each priority,
 * and the try times. It keeps no state and works on the caller's structure, so locking is left to
 * the caller. The window minimum is capped by the send queues as they stand at the call, so queue
 * sizes have to be set before it.
 */
#include "qvSockConfig.h"

#include <algorithm>

QVSockConfig qvSockConfigDefault()
{
    QVSockConfig cfg{};
    cfg.sockets = QV_SOCK_DEFAULT_COUNT;
    for (uint32_t p = 0; p < QV_SOCK_PRIOS; ++p) {
        cfg.sendSlots[p] = QV_SOCK_DEFAULT_SLOTS;
        cfg.recvSlots[p] = QV_SOCK_DEFAULT_SLOTS;
        cfg.wndMin[p] = QV_SOCK_DEFAULT_WNDMIN[p];
    }
    return cfg;
}

// Zero keeps the current socket count, slots or window minimum, while the mode, try times, option
// and connect delay are overwritten even by zero.
void qvSockConfigApply(QVSockConfig* cur, const QVSockConfig& given)
{
    if (given.sockets != 0)
        cur->sockets = given.sockets;
    cur->serverMode = given.serverMode ? 1 : 0;
    for (uint32_t p = 0; p < QV_SOCK_PRIOS; ++p) {
        if (given.sendSlots[p] != 0)
            cur->sendSlots[p] = given.sendSlots[p];
        if (given.recvSlots[p] != 0)
            cur->recvSlots[p] = given.recvSlots[p];
        if (given.wndMin[p] != 0)
            cur->wndMin[p] = given.wndMin[p];
    }
    for (uint32_t t = 0; t < 6; ++t)
        cur->tryTime[t] = given.tryTime[t];
    cur->option = given.option;
    cur->connectDelay = given.connectDelay;
}

void qvSockConfigSetQueue(QVSockConfig* cfg, uint32_t prio, uint16_t size)
{
    if (prio >= QV_SOCK_PRIOS)
        return;
    cfg->sendSlots[prio] = size;
    // The receive queue gets a quarter more: 100 gives 125, while 60000 would give 75000 and is
    // capped at 65535.
    const uint32_t recv = size + size / 4u;
    cfg->recvSlots[prio] = static_cast<uint16_t>(std::min<uint32_t>(recv, 0xFFFF));
}

void qvSockConfigSetWndMin(QVSockConfig* cfg, uint32_t value)
{
    if (value == 0)
        return;
    uint32_t smallest = cfg->sendSlots[0];
    for (uint32_t p = 1; p < QV_SOCK_PRIOS; ++p)
        smallest = std::min<uint32_t>(smallest, cfg->sendSlots[p]);
    // At most half the smallest send queue: with a smallest queue of 64, a value of 100 becomes
    // 32.
    const uint16_t w = static_cast<uint16_t>(std::min<uint32_t>(value, smallest / 2));
    cfg->wndMin[2] = w;
    cfg->wndMin[3] = w;
}

int qvSockMDUValid(uint32_t mdu)
{
    return mdu >= 1 && mdu <= QV_SOCK_MAX_MDU ? 1 : 0;
}

uint32_t qvSockTryLimitForMain(uint32_t current, const uint16_t tryTime[6], bool ipv6)
{
    auto seconds = [&](int type) -> uint32_t {
        return tryTime[type] != 0 ? tryTime[type] : QV_SOCK_DEFAULT_TRY[type];
    };
    uint32_t sum;
    if (ipv6)
        sum = seconds(3) + seconds(4);
    else if (seconds(0) > 3600)
        sum = seconds(1);
    else
        sum = seconds(0) + seconds(1);
    // Try times of 10 and 8 seconds give 200 + 20 * 18 = 560, used only if it exceeds the current
    // limit.
    return std::max(current, 200 + 20 * sum);
}
