/*
 * Guards one flag with a mutex and a condition variable: Set raises it and wakes one waiter, and
 * the Wait that sees it raised lowers it before releasing the lock.
 */
#include "qvOsEvent.h"

#include <chrono>

void CQVEvent::Set()
{
    {
        CQVMutexGuard guard(m_mutex);
        m_set = true;
    }
    m_signal.notify_one();
}

void CQVEvent::Reset()
{
    CQVMutexGuard guard(m_mutex);
    m_set = false;
}

bool CQVEvent::Wait(uint32_t timeoutMs)
{
    CQVMutexGuard guard(m_mutex);
    auto set = [this]() QV_REQUIRES(m_mutex) { return m_set; };
    if (timeoutMs == QV_OS_INFINITE) {
        guard.Wait(m_signal, set);
    } else {
        // A fixed deadline keeps spurious wake-ups from extending the time-out.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!guard.WaitUntil(m_signal, deadline, set))
            return false;
    }
    m_set = false;
    return true;
}
