// Block buffer pool of the host-callback device side: a table of block
// descriptors, each with two lists of pooled elements, sized from a byte
// total and a block size. The host-callback side creates it at Initialize
// (unit size 32) and cleans it at Clean: a host-side user finds it between
// the two. No operation of the system object allocates from it, so its
// lists stay empty, and Clean frees whatever elements a host-side user put
// there.
//
// Threads: not thread-safe; the owning device side serialises its use.
#pragma once
#include <cstdint>

#include "CQVList.h"

// A pooled element: its link and the block it owns.
struct QVBufPoolElem {
    QVListLink link;
    uint8_t* data = nullptr;
};

class CQVBufPool {
public:
    CQVBufPool() = default;
    ~CQVBufPool() { Clean(); }
    CQVBufPool(const CQVBufPool&) = delete;
    CQVBufPool& operator=(const CQVBufPool&) = delete;

    // ceil(total / blockSize) descriptors with empty lists. 1, or 0 for a
    // zero size or when memory runs out (the pool then stays empty).
    int Initialize(uint32_t unitSize, uint32_t blockSize, uint32_t total);
    // Frees every element with its block, then the table.
    void Clean();

    uint32_t DescriptorCount() const { return m_count; }

private:
    struct Descriptor {
        CQVList lists[2];
    };

    Descriptor* m_table = nullptr;
    uint32_t m_count = 0;
    uint32_t m_unitSize = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_total = 0;
};
