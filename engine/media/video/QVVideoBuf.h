// The video module's byte blocks, coded-frame nodes and request words: a growing buffer
// (capacities go up in 1024-byte steps) and a doubly linked list of frame
// nodes, oldest first. Used by the coded streams' caches and by the
// receiving instances' pending and spare frames.
//
// Threads and locks: no lock of their own; each list and buffer belongs to
// the stream or instance that holds it, under that owner's lock.
#pragma once
#include <cstdint>
#include <cstring>

// A growing byte block.
struct QVVideoBuf {
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t size = 0;
};
// Makes room for `need` bytes keeping the content; false without memory
// (the block stays as it was).
bool qvVideoBufGrow(QVVideoBuf& buf, uint32_t need);
void qvVideoBufFree(QVVideoBuf& buf);

// One coded frame: a cache node of a coded stream or a pending received
// frame.
struct QVVideoNode {
    QVVideoNode* prev = nullptr;
    QVVideoNode* next = nullptr;
    uint32_t seq = 0;
    uint32_t key = 0;
    uint32_t rotation = 0; // quarter turns
    uint32_t stamp = 0;
    QVVideoBuf bytes;
};

// Nodes oldest first.
struct QVVideoNodeList {
    QVVideoNode* head = nullptr;
    QVVideoNode* tail = nullptr;
    uint32_t count = 0;
    void PushBack(QVVideoNode* n);
    void Remove(QVVideoNode* n);
    QVVideoNode* PopFront();
    // Frees every node and its bytes.
    void FreeAll();
};

// A 32-bit word of a control request (unaligned).
inline uint32_t qvVideoWord(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
