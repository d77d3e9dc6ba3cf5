// Heap allocation of the engine's texts and records, with a seam that lets a
// test make allocations fail so that the "out of memory" paths can be run.
#pragma once
#include <cstddef>

// malloc with the test seam in front: null when the block cannot be had.
void* qvAlloc(size_t size);
// Frees a block from qvAlloc; null is ignored.
void qvFree(void* block);

// Test seam, per thread: the next `n` allocations of the calling thread
// succeed, then every one fails until qvAllocFailAfter(-1) switches the seam
// off again (the state at thread start).
void qvAllocFailAfter(int n);
