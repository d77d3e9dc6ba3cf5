// The outgoing byte queue of one stream connection (a relay tunnel's TCP
// connection, a proxy connection, the relay server's connections).
//
// A stream must never lose the tail of a record: a send that the socket
// takes only in part leaves the rest here, and the rest goes out before
// anything written later. Records (a frame, an HTTP head) are taken whole
// or refused whole, so a refused record leaves the stream intact.
//
// The queue holds at most its limit in bytes; Write refuses a record whose
// unsent part would not fit. A holder that has bytes queued waits for the
// socket to become writable and calls Flush.
//
// Threads: not thread-safe; the holder's lock covers it.
#pragma once
#include <cstdint>
#include <vector>

class CQVSockOutQueue {
public:
    // Results of Write and Flush.
    enum : int {
        kError = -1,  // the socket failed (not a would-block)
        kRefused = 0, // Write: not enough room; nothing of the record was sent
        kDone = 1,    // Write: taken whole; Flush: nothing left queued
        kPending = 2, // Flush: bytes remain queued (the socket would block)
    };

    explicit CQVSockOutQueue(uint32_t limit) : m_uLimit(limit) { }
    CQVSockOutQueue(const CQVSockOutQueue&) = delete;
    CQVSockOutQueue& operator=(const CQVSockOutQueue&) = delete;

    uint32_t Size() const { return static_cast<uint32_t>(m_bytes.size() - m_uHead); }
    bool Empty() const { return Size() == 0; }
    uint32_t Limit() const { return m_uLimit; }

    // Writes one record of up to two pieces (a frame head and its payload)
    // behind what is queued: sends what the socket takes at once and keeps
    // the rest. One send call when nothing is queued. kDone, kRefused or
    // kError.
    int Write(int socket, const void* data1, uint32_t len1, const void* data2 = nullptr,
              uint32_t len2 = 0);
    // Sends what is queued. kDone, kPending or kError.
    int Flush(int socket);
    // Forgets everything queued (the connection is closed).
    void Clear();

private:
    void Append(const uint8_t* p, uint32_t n);

    uint32_t m_uLimit;
    std::vector<uint8_t> m_bytes;
    uint32_t m_uHead = 0; // bytes of m_bytes already sent
};
