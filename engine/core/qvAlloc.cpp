#include "qvAlloc.h"

#include <cstdlib>

namespace {
// Allocations left before the seam makes them fail; -1 when off.
thread_local int t_allocsLeft = -1;
} // namespace

void* qvAlloc(size_t size)
{
    if (t_allocsLeft == 0)
        return nullptr;
    if (t_allocsLeft > 0)
        --t_allocsLeft;
    return std::malloc(size ? size : 1);
}

void qvFree(void* block)
{
    std::free(block);
}

void qvAllocFailAfter(int n)
{
    t_allocsLeft = n < 0 ? -1 : n;
}
