// A condition that can recur thousands of times a second (out of
// descriptors, connections over a limit) logged at most once per interval:
// the first occurrence at once, the ones in between counted and told with
// the next line, so that an attacker cannot flood the log.
//
// Threads: the owner's thread only.
#pragma once
#include <cstdint>

class CQVLogGate {
public:
    explicit CQVLogGate(uint32_t intervalMs) : m_uIntervalMs(intervalMs) { }

    // Counts one occurrence at nowMs (a millisecond tick). True when a
    // line is due; then *skipped is the number of occurrences since the
    // last line that were not logged.
    bool Due(uint32_t nowMs, uint32_t* skipped)
    {
        if (m_bLogged && nowMs - m_uLastMs < m_uIntervalMs) {
            ++m_uSkipped;
            return false;
        }
        *skipped = m_uSkipped;
        m_uSkipped = 0;
        m_uLastMs = nowMs;
        m_bLogged = true;
        return true;
    }

private:
    uint32_t m_uIntervalMs;
    uint32_t m_uLastMs = 0;
    uint32_t m_uSkipped = 0;
    bool m_bLogged = false;
};
