#include "qvHandle.h"

#include <chrono>

#include "qvOsTime.h"

namespace {

struct RandState {
    bool seeded = false;
    uint32_t value = 0;
};

thread_local RandState t_rand;

// A thread that draws without seeding gets the wall clock mixed with the
// address of its own state, so threads started in the same instant differ.
void SeedFromTime()
{
    auto now = std::chrono::system_clock::now().time_since_epoch();
    uint64_t nanos =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    uint64_t mixed = nanos ^ (reinterpret_cast<uintptr_t>(&t_rand) * 0x9E3779B97F4A7C15ull);
    qvRandSeed(static_cast<uint32_t>(mixed ^ (mixed >> 32)));
}

} // namespace

void qvRandSeed(uint32_t seed)
{
    t_rand.value = seed;
    t_rand.seeded = true;
}

uint32_t qvRandValue()
{
    if (!t_rand.seeded)
        SeedFromTime();
    t_rand.value = t_rand.value * 214013u + 2531011u;
    return (t_rand.value >> 16) & 0x7FFF;
}

uint16_t qvRand16(uint16_t previous)
{
    uint32_t value;
    do {
        value = qvRandValue();
    } while (value == 0 || value == previous);
    return static_cast<uint16_t>(value);
}

uint32_t qvRand32()
{
    uint32_t value;
    do {
        value = qvRandValue() | (qvOsTickMs() << 16);
    } while (value == 0);
    return value;
}
