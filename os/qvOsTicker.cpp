/*
 * Calls a callback on a fixed time grid, either from a thread that sleeps to absolute deadlines or
 * from Advance on a hand-driven clock. Both tickers get their next due time from nextDeadline,
 * whose result does not depend on how late a tick ran.
 */
#include "qvOsTicker.h"

#include <cerrno>
#include <time.h>

namespace {

// The deadline after a tick that was due at `due` and ended at `now`: the
// next grid point, or when that has passed already, the first one after now.
uint64_t nextDeadline(uint64_t start, uint64_t period, uint64_t due, uint64_t now)
{
    uint64_t next = due + period;
    // With start 0, period 10 and due 20, a tick ending at 47 gives 47 - 7 + 10 = 50. One ending
    // exactly at 30 gives 40.
    if (next <= now)
        next = now - (now - start) % period + period;
    return next;
}

uint64_t monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void sleepUntilNs(uint64_t deadline)
{
    struct timespec ts;
    ts.tv_sec = time_t(deadline / 1000000000u);
    ts.tv_nsec = long(deadline % 1000000000u);
    // The deadline is absolute, so a sleep cut short by a signal can restart with the same value.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) { }
}

} // namespace

bool CQVOsTicker::Start(uint32_t periodMs, Callback onTick)
{
    if (periodMs == 0 || !onTick || m_thread.IsAttached())
        return false;
    m_onTick = std::move(onTick);
    // This must precede the thread's start, or a flag left by an earlier Stop would end the new
    // run at once.
    m_stop = false;
    if (!m_thread.Start([this, periodMs] { Run(periodMs); }, 0, 1)) {
        m_onTick = nullptr;
        return false;
    }
    return true;
}

void CQVOsTicker::Stop()
{
    if (!m_thread.IsAttached())
        return;
    m_stop = true;
    m_thread.Join(QV_OS_INFINITE);
    m_onTick = nullptr;
}

void CQVOsTicker::Run(uint32_t periodMs)
{
    const uint64_t period = uint64_t(periodMs) * 1000000u;
    const uint64_t start = monotonicNs();
    uint64_t due = start + period;
    for (;;) {
        sleepUntilNs(due);
        // Checked after the sleep, so a Stop made during it prevents the coming tick.
        if (m_stop)
            break;
        m_onTick();
        due = nextDeadline(start, period, due, monotonicNs());
    }
}

bool CQVOsManualTicker::Start(uint32_t periodMs, Callback onTick)
{
    if (periodMs == 0 || !onTick || m_running)
        return false;
    m_onTick = std::move(onTick);
    m_period = periodMs;
    m_start = m_now;
    m_next = m_now + periodMs;
    m_running = true;
    return true;
}

void CQVOsManualTicker::Stop()
{
    m_running = false;
    // During a tick, Advance clears the callback itself once it has returned.
    if (!m_inTick)
        m_onTick = nullptr;
}

void CQVOsManualTicker::Advance(uint32_t ms)
{
    m_now += ms;
    if (m_inTick || !m_running || m_now < m_next)
        return;
    uint64_t due = m_next;
    m_inTick = true;
    Callback onTick = m_onTick; // the callback may Stop the ticker
    onTick();
    m_inTick = false;
    if (!m_running) {
        m_onTick = nullptr;
        return;
    }
    // m_now is read after the callback, so time added by a nested Advance counts here.
    m_next = nextDeadline(m_start, m_period, due, m_now);
}
