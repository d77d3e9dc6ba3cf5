/*
 * Keeps the latest press of up to 256 top-level windows, and reports its serial and age on
 * request.
 */
#include "CQVGuiPresses.h"

#include <algorithm>

void CQVGuiPresses::Note(QVOsWnd topLevel, uint64_t nowMs, uint32_t ageMs)
{
    if (!topLevel)
        return;
    CQVMutexGuard guard(m_lock);
    // Only a window not yet listed can evict; the entry with the lowest serial goes.
    if (m_last.size() >= kMaxWindows && !m_last.count(topLevel)) {
        auto oldest = std::min_element(m_last.begin(), m_last.end(), [](auto& a, auto& b) {
            return a.second.serial < b.second.serial;
        });
        m_last.erase(oldest);
    }
    // Unsigned, so nowMs 50 less ageMs 80 is held at 0 instead of wrapping.
    m_last[topLevel] = Press{++m_serial, nowMs > ageMs ? nowMs - ageMs : 0};
}

bool CQVGuiPresses::Last(QVOsWnd topLevel, uint64_t nowMs, QVOsPress* press)
{
    CQVMutexGuard guard(m_lock);
    const auto it = m_last.find(topLevel);
    if (it == m_last.end())
        return false;
    press->serial = it->second.serial;
    const uint64_t age = nowMs > it->second.atMs ? nowMs - it->second.atMs : 0;
    press->ageMs = uint32_t(std::min<uint64_t>(age, UINT32_MAX));
    return true;
}

uint64_t CQVGuiPresses::Serial()
{
    CQVMutexGuard guard(m_lock);
    return m_serial;
}
