// Packet buffers of the socket layer, pooled by size class.
//
// A buffer holds one packet behind 64 bytes of headroom (room for the relay
// prefix and tunnel framing the drivers put in front). A block to be sent is
// allocated with 24 bytes of header room: its payload goes to offset 88 and
// its Data header in front of it, so the packet starts at offset 64. A
// received packet is copied whole to offset 64.
// Capacity = ceil((length + header room + 96) / 256) * 256, in 8 classes of
// 256 to 2048 bytes; length + header room above 1336 is refused.
// Freed buffers go back to their class's free list and are reused; memory
// returns to the heap only at Clean (or destruction). A class's free list
// grows a slab of kSlabBuffers buffers at a time (two allocations for all
// of them), so the first fill of a large queue does not allocate per block.
//
// Threads: no lock of its own; the socket lock covers every call.
#pragma once
#include <cstdint>

#include "CQVList.h"

struct QVSockBuf {
    QVListLink link; // on its class's free list, or on the used list
    uint32_t tag;    // message handle of a block to be sent
    uint8_t* data;   // the whole allocation
    uint32_t offset; // where the packet starts (64)
    uint32_t capacity;
    uint32_t length; // packet length (header and payload)
    uint32_t spare;

    uint8_t* Packet() { return data + offset; }
    const uint8_t* Packet() const { return data + offset; }
    uint32_t Payload() const { return length >= 24 ? length - 24 : 0; }
};

class CQVSockBufPool {
public:
    static constexpr uint32_t kHeadroom = 64;
    static constexpr uint32_t kClassUnit = 256;
    static constexpr uint32_t kClasses = 8;
    static constexpr uint32_t kMaxLength = 1336; // length + header room
    static constexpr uint32_t kSlabBuffers = 32;

    CQVSockBufPool() = default;
    ~CQVSockBufPool() { Clean(); }
    CQVSockBufPool(const CQVSockBufPool&) = delete;
    CQVSockBufPool& operator=(const CQVSockBufPool&) = delete;

    // A buffer for len packet bytes with room bytes of header room in
    // front of them (24 for a block to be sent, 0 for a received packet).
    // offset is 64; length is set to room + len (the caller fills it).
    // Null when too long or out of memory (logged).
    QVSockBuf* BufAlloc(uint32_t len, uint32_t room);
    // Back to its class's free list. Null and foreign buffers are logged.
    void BufFree(QVSockBuf* buf);
    // Frees every buffer of every class (used ones too).
    void Clean();

    static uint32_t CapacityFor(uint32_t len, uint32_t room);
    uint32_t UsedCount() const { return m_uUsed; }

    // Slabs allocated so far (each kSlabBuffers buffers).
    uint32_t SlabCount() const { return m_uSlabs; }

private:
    // kSlabBuffers buffer records and their bytes, made together.
    struct Slab {
        Slab* next;
        QVSockBuf* bufs;
        uint8_t* bytes;
    };
    // Puts a new slab's buffers of class cls (capacity bytes each) on its
    // free list; false when out of memory.
    bool Grow(uint32_t cls, uint32_t capacity);

    CQVList m_free[kClasses];
    CQVList m_used;
    uint32_t m_uUsed = 0;
    Slab* m_slabs = nullptr;
    uint32_t m_uSlabs = 0;
};
