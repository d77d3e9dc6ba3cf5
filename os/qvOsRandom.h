// Cryptographic random values from the kernel (getrandom). Used for every
// value that an outsider must not guess: cookies and ids that cross the
// network, session keys, key-agreement secrets. Safe on any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Fills size bytes; false only when the kernel source fails (then the
// buffer content is unspecified and must not be used).
bool qvOsRandomBytes(void* buffer, size_t size);

// A uniformly random 32-bit value. The process cannot go on without its
// random source: if the kernel refuses, this logs and aborts.
uint32_t qvOsRandom32();

// A uniformly random value in low..high, both included (no modulo bias).
// low > high is treated as the swapped range.
uint32_t qvOsRandomRange(uint32_t low, uint32_t high);
