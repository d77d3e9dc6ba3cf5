// The server's queue of age probes (see CQVUDP4AgeQueue.h).
#include "CQVUDP4AgeQueue.h"

#include <algorithm>

bool CQVUDP4AgeQueue::Add(const QVNetAddr4& src, uint32_t id, uint32_t delay, uint32_t nowMs)
{
    uint32_t& perIp = m_perIp[src.ip];
    if (perIp >= kPerSource || m_age.size() >= kQueueMax) {
        // The lookup above creates a zero count for a new source; when the full queue refuses it,
        // that count is removed again.
        if (perIp == 0)
            m_perIp.erase(src.ip);
        return false;
    }
    ++perIp;
    m_age.push_back(Probe{src, id, std::min(delay, kDelayMax) * 1000, nowMs});
    return true;
}

void CQVUDP4AgeQueue::Answer(uint32_t nowMs, const SendFn& fnSend)
{
    for (auto it = m_age.begin(); it != m_age.end();) {
        // Unsigned subtraction stays right when the millisecond clock wraps. A 5-second probe
        // arriving at 10000 is answered from 15000 on. Delays differ, so the scan passes over
        // waiting probes instead of stopping at the first.
        if (nowMs - it->arriveMs < it->delayMs) {
            ++it;
            continue;
        }
        uint8_t buf[QV_UDP4_SMALL];
        qvUDP4AgeWrite(buf, QV_UDP4_AGE_ANSWER, it->id, 0);
        fnSend(buf, sizeof(buf), it->src);
        auto per = m_perIp.find(it->src.ip);
        if (per != m_perIp.end() && --per->second == 0)
            m_perIp.erase(per);
        it = m_age.erase(it);
    }
}

void CQVUDP4AgeQueue::Clear()
{
    m_age.clear();
    m_perIp.clear();
}
