#include "qvOsEvent.h"

#include <chrono>

void CQVEvent::Set()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_set = true;
    }
    m_signal.notify_one();
}

void CQVEvent::Reset()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_set = false;
}

bool CQVEvent::Wait(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    if (timeoutMs == QV_OS_INFINITE) {
        m_signal.wait(guard, [this] { return m_set; });
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!m_signal.wait_until(guard, deadline, [this] { return m_set; }))
            return false;
    }
    m_set = false;
    return true;
}
