// The main socket of the UDP over IPv4 driver: one non-blocking UDP socket
// (IPv4, or IPv6 when the server is reached through NAT64) that carries
// the transport packets and the driver's control datagrams. Opening it
// (buffers, bind, the bound address), closing it, reading it one datagram
// or a batch at a time, sending plainly or with a per-datagram time to
// live, and the send batch (CQVUDP4SendBatch: the datagrams a thread sends
// while its batch is open go out with one sendmmsg, runs of one size to one
// destination with segmentation offload while the kernel has it).
//
// Owns: the descriptor and its own lock, the receive slots (kRecvBatch of
// kRecvSlot bytes), the send batch and its lock. Addresses are the
// driver's: it hands the part socket addresses ready to use and maps what
// the part reads. A datagram of a flushed batch that fails is reported to
// the driver through IQVUDP4MainSockEnv after the sockets' locks are
// released.
//
// Threads and locks (order: the batch lock, then the driver's main lock,
// then the socket's lock): Open and Close on the manager's or the socket
// layer's thread under the driver's main lock; they write the descriptor
// with the socket's lock held exclusively, so that a send batch and the
// select thread's read each hold it shared: the socket is not closed
// meanwhile, and a sendmmsg and a recvmmsg do not wait for each other.
// Send and SendTtl on the driver's threads under its main lock. Receive
// and ReceiveBatch on the select thread only (the receive slots are used
// there only). Batch: a socket layer's sending thread; Batch(1) returns
// holding the batch lock when it opened a batch and Batch(0) releases it.
// Init and Free take the batch lock (no batch is open meanwhile): the
// driver holds it (NoBatches) around its main lock while it starts and
// cleans.
#pragma once
#include <cstdint>
#include <shared_mutex>
#include <sys/socket.h>

#include "CQVUDP4SendBatch.h"
#include "qvOsLock.h"
#include "qvSockUDP4Msg.h"

// What the main socket needs of the driver.
class IQVUDP4MainSockEnv {
public:
    // A datagram of len bytes to dst held in a batch failed with errno
    // err (neither would-block nor 0); no socket lock is held.
    virtual void MainSockFailed(int err, uint32_t len, const QVNetAddr4& dst) = 0;

protected:
    ~IQVUDP4MainSockEnv() = default;
};

class CQVUDP4MainSock {
public:
    // The largest datagram taken (a longer one is dropped).
    static constexpr uint32_t kRecvSize = CQVUDP4SendBatch::kSlotSize;
    // One read of a batch: a datagram, or a run of datagrams of one size
    // from one source that the kernel handed over joined (UDP_GRO), which
    // ReceiveBatch reports with its segment size.
    static constexpr uint32_t kRecvSlot = 65536;
    static constexpr uint32_t kRecvBatch = 16;
    static constexpr uint32_t kSendBatch = CQVUDP4SendBatch::kSlots;
    // ReceiveBatch's answer when fd is not the main socket (any more).
    static constexpr uint32_t kNotOurSocket = 0xFFFFFFFF;
    // Send's answer when the socket is closed.
    static constexpr int kClosed = -1;

    explicit CQVUDP4MainSock(IQVUDP4MainSockEnv* env) : m_env(env) { }
    ~CQVUDP4MainSock();
    CQVUDP4MainSock(const CQVUDP4MainSock&) = delete;
    CQVUDP4MainSock& operator=(const CQVUDP4MainSock&) = delete;

    // The receive slots and the send batch's slots (none when they cannot
    // be had: there are then no batches). false when the receive slots
    // cannot be had.
    bool Init();
    void Free();
    bool Ready() const { return m_recv != nullptr; }
    // Slot i of the receive slots (slot 0 is where a single datagram is
    // read).
    uint8_t* RecvBuf(uint32_t i = 0) { return m_recv + static_cast<size_t>(i) * kRecvSlot; }

    // Opens the socket of the family, with buffers of bufSize bytes, bound
    // to `bind`; the address it was bound to in *bound. 1, or 0 (logged,
    // and nothing is left open). A socket already open answers 1.
    int Open(int family, uint32_t bufSize, const sockaddr* bind, socklen_t bindLen,
             sockaddr_storage* bound);
    void Close();
    // The descriptor (-1 while closed).
    int Fd();

    // One datagram of fd into slot 0: its length, 0 when there is none or
    // it did not fit (dropped), with its source in *from.
    uint32_t Receive(int fd, sockaddr_storage* from);
    // Up to kRecvBatch reads of the main socket fd into the slots: how
    // many were read, each length in len[i] (0 for a datagram that did not
    // fit, dropped), its segment size in seg[i] (a run the kernel joined:
    // datagrams of seg[i] bytes, the last one shorter; 0: one datagram)
    // and its source in from[i]; kNotOurSocket when fd is not the main
    // socket.
    uint32_t ReceiveBatch(int fd, sockaddr_storage* from, uint32_t* len, uint32_t* seg);

    // Sends a datagram to `to` (dst: the same destination in the driver's
    // terms), or holds it while this thread has a batch open: the bytes
    // sent or held, 0 with the errno in *err, or kClosed.
    int Send(const uint8_t* data, uint32_t size, const sockaddr* to, socklen_t toLen,
             const QVNetAddr4& dst, int* err);
    // Sends a datagram with a time to live of its own (the held datagrams
    // of this thread's batch go first): the bytes sent, 0 (would block),
    // or -1.
    int SendTtl(const uint8_t* data, uint32_t size, const sockaddr* to, socklen_t toLen,
                uint32_t ttl);
    // Opens (1) or closes and sends (0) this thread's batch; see above.
    void Batch(uint32_t open) QV_NO_THREAD_SAFETY_ANALYSIS;

    // Holds the batch lock for its life, so that no send batch is open
    // meanwhile (the driver's Initialize and Clean, before its main lock;
    // Init and Free may be called inside, the lock is re-entrant).
    class NoBatches {
    public:
        explicit NoBatches(CQVUDP4MainSock& sock) QV_NO_THREAD_SAFETY_ANALYSIS
            : m_lock(sock.m_txLock)
        {
            m_lock.Lock();
        }
        ~NoBatches() QV_NO_THREAD_SAFETY_ANALYSIS { m_lock.Unlock(); }
        NoBatches(const NoBatches&) = delete;
        NoBatches& operator=(const NoBatches&) = delete;

    private:
        CQVLock& m_lock;
    };

    // Further non-blocking IPv4 sockets (probe, helper and spray sockets):
    // bound to ip and the first free port from *port on (at most `tries`
    // ports, wrapping to 1024); the descriptor with *port set, or -1.
    static int OpenExtra(uint32_t ip, uint32_t tries, uint32_t* port);

private:
    // Holds a datagram while this thread has a batch open: false when none
    // is open or it does not fit (it is then sent at once). The batch lock
    // is held while this thread's batch is open, which the analysis cannot
    // see.
    bool Hold(const uint8_t* data, uint32_t size, const sockaddr* to, socklen_t toLen,
              const QVNetAddr4& dst) QV_NO_THREAD_SAFETY_ANALYSIS;
    // Sends the held datagrams in their order (this thread's batch is
    // open), runs of one size and destination with segmentation offload
    // while the kernel takes it.
    void Flush() QV_NO_THREAD_SAFETY_ANALYSIS;
    // An errno of a segmented send that says the kernel or the route
    // cannot segment (a kernel without UDP_SEGMENT, a device without
    // checksum offload).
    static bool GsoRefused(int err);
    // Sends each datagram of a run that was refused whole (m_fdLock held).
    void SendRunSingly(const msghdr& run);
    // The segment size of a joined run read with h (UDP_GRO), 0 for one
    // datagram.
    static uint32_t SegmentOf(const msghdr& h);

    IQVUDP4MainSockEnv* m_env;
    // The batch lock: held by the thread whose batch is open, from Batch(1)
    // to the end of Batch(0). It guards the batch.
    CQVLock m_txLock;
    CQVUDP4SendBatch m_tx QV_GUARDED_BY(m_txLock);
    // Runs go out with segmentation offload until the kernel refuses one.
    bool m_gso QV_GUARDED_BY(m_txLock) = true;
    // The socket's own lock (a leaf): the descriptor is written under it
    // held exclusively and read under it shared.
    std::shared_mutex m_fdLock;
    int m_fd = -1;
    uint8_t* m_recv = nullptr;
};
