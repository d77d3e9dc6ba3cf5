// Handles and the per-thread random generator behind their cookies.
//
// A handle is a 32-bit value: the unit's index in its table in bits 31..16,
// the unit's current cookie (1..32767) in bits 15..0. A unit draws a new
// cookie, different from its previous one, each time it is handed out, so a
// handle kept after its unit was released is refused. 0 is never a handle:
// it is the universal "no handle" and the failure result of allocations.
#pragma once
#include <cstdint>

inline uint32_t qvHandleMake(uint32_t index, uint16_t cookie)
{
    return (index << 16) | cookie;
}
inline uint32_t qvHandleIndex(uint32_t handle)
{
    return handle >> 16;
}
inline uint16_t qvHandleCookie(uint32_t handle)
{
    return static_cast<uint16_t>(handle & 0xFFFF);
}

// The generator is a linear congruential one with values 0..32767, kept per
// thread, so threads never share or lock its state. A thread that never
// seeds it is seeded from the time on its first draw. The values are
// predictable: good for in-process cookies, never for anything that crosses
// the network (that uses the OS layer's cryptographic source).

// Seeds the calling thread's generator; engine threads call it as they start.
void qvRandSeed(uint32_t seed);
// Next raw value of the calling thread's generator, 0..32767.
uint32_t qvRandValue();
// A new cookie: 1..32767, never equal to `previous`.
uint16_t qvRand16(uint16_t previous);
// A non-zero 32-bit id: a generator value ORed with the monotonic
// millisecond count shifted left by 16.
uint32_t qvRand32();
