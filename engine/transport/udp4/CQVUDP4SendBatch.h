// The send batch of the UDP over IPv4 driver's main socket: while a thread
// has a batch open, the datagrams it sends on the main socket are held here
// in their order and go out with one sendmmsg per batch (or when it is
// full), so that a burst of the socket layer costs one system call. With
// segmentation offload (UDP_SEGMENT) a run of datagrams of one size to one
// destination becomes one message the kernel cuts into the same datagrams
// (the last of a run may be shorter): what leaves on the wire is
// unchanged, and the kernel handles the run as one packet until it must
// cut it (often only in the receiver's socket).
//
// Owns: the slot buffer (Alloc, Free), each held datagram's length, its
// socket address and the driver's address of its destination, and how many
// are held.
//
// Threads and lock: the thread that has the batch open (a socket layer's
// sending thread) and the manager's thread (Alloc, Free), under the
// driver's batch lock, which guards the object; which thread has the batch
// open is the driver's.
#pragma once
#include <cstdint>
#include <sys/socket.h>

#include "qvSockUDP4Msg.h"

struct mmsghdr;
struct iovec;

class CQVUDP4SendBatch {
public:
    static constexpr uint32_t kSlots = 64;      // datagrams per batch
    static constexpr uint32_t kSlotSize = 2048; // bytes per datagram at most
    // A run for segmentation offload: at most this many datagrams and bytes
    // (the kernel's limits are 64 segments and one IP packet's length).
    static constexpr uint32_t kRunSegments = 64;
    static constexpr uint32_t kRunBytes = 65000;
    // Room for a message's UDP_SEGMENT control data.
    static constexpr uint32_t kControlSize = 32;

    CQVUDP4SendBatch() = default;
    ~CQVUDP4SendBatch() { Free(); }
    CQVUDP4SendBatch(const CQVUDP4SendBatch&) = delete;
    CQVUDP4SendBatch& operator=(const CQVUDP4SendBatch&) = delete;

    // The slots: false when they cannot be allocated (there are then no
    // batches).
    bool Alloc();
    void Free();
    bool Ready() const { return m_pBuf != nullptr; }
    bool Full() const { return m_uCount == kSlots; }
    // Holds a datagram to to (dst: the same destination) in the next slot
    // (the batch is not full): false when it does not fit a slot.
    bool Hold(const uint8_t* data, uint32_t len, const sockaddr* to, socklen_t toLen,
              const QVNetAddr4& dst);
    // Fills msgs, iov and control (kSlots each) for the held datagrams in
    // their order and empties the batch: how many messages there are. With
    // gso, a run of two or more datagrams of one length to one destination
    // is one message with UDP_SEGMENT; first[m] is the index of message m's
    // first datagram (first[count] the number of datagrams). The slots stay
    // readable (Len, Dst) until the next Hold.
    uint32_t Take(mmsghdr* msgs, iovec* iov, uint8_t (*control)[kControlSize], uint32_t* first,
                  bool gso);
    uint32_t Len(uint32_t i) const { return m_len[i]; }
    const QVNetAddr4& Dst(uint32_t i) const { return m_dst[i]; }

private:
    // How many of the first count datagrams from i form one run (1 when i
    // starts none).
    uint32_t RunFrom(uint32_t i, uint32_t count) const;

    uint8_t* m_pBuf = nullptr;
    sockaddr_storage m_to[kSlots] = {};
    socklen_t m_toLen[kSlots] = {};
    uint32_t m_len[kSlots] = {};
    QVNetAddr4 m_dst[kSlots] = {};
    uint32_t m_uCount = 0;
};
