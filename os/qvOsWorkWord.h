// Pending-work word: producers on any thread set bits, the one consumer takes
// them; each set bit is seen by exactly one take. Usually paired with a
// CQVEvent: set the bits first, then signal, so the woken consumer sees them.
#pragma once
#include <atomic>
#include <cstdint>

using QVWorkWord = std::atomic<uint32_t>;

inline void qvOsWorkSet(QVWorkWord& word, uint32_t bits)
{
    word.fetch_or(bits, std::memory_order_acq_rel);
}

// Clears the bits of mask and answers those of them that were set.
inline uint32_t qvOsWorkTake(QVWorkWord& word, uint32_t mask = 0xFFFFFFFFu)
{
    return word.fetch_and(~mask, std::memory_order_acq_rel) & mask;
}
