// Time sources of the engine.
#pragma once
#include <cstdint>

// A time-out that never ends.
constexpr uint32_t QV_OS_INFINITE = 0xFFFFFFFFu;

// Milliseconds of the monotonic clock as a wrapping 32-bit count: compare
// two ticks only through their difference (uint32_t)(later - earlier).
uint32_t qvOsTickMs();
