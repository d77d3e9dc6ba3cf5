// The client of server-directed UDP requests: the login server may ask a
// logged-in client to send one small UDP datagram to an address it names
// and to hand back what comes back (messages 27 and 28 of the Peer class).
// Up to eight requests wait in slots; each poll sends at most one datagram
// and reads at most one reply. The IPv4 and IPv6 sockets open on the first
// request of their family and close after 60 s without used slots.
//
// Request datagram (client to target): u8 command, 3 zero bytes, u32 tenant
// id, u32 request id, u32 parameter, payload. Reply datagram (target to
// client, at least 16 bytes): u8 status, u8 result code, 6 bytes not read,
// u32 request id, u32 value, data. All integers big-endian.
//
// Threads and locks: every call comes from the node's dispatch thread with
// the node lock held (the Peer class's handlers and its one-second timer).
// The client has its own lock besides, taken by RequestAdd, the send and
// receive steps of OnTimer, ResultGet, SetTenant and the socket close; it
// is taken after the node lock and no other lock is taken under it.
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "QVNetAddr.h"
#include "qvOsLock.h"

class CQVPeerMemoryClt {
public:
    static constexpr uint32_t kSlots = 8;
    static constexpr uint32_t kBufSize = 2048;    // payload, reply and work buffers
    static constexpr uint32_t kHeader = 16;       // request and reply datagram headers
    static constexpr uint32_t kPayloadMax = 2032; // kBufSize - kHeader
    static constexpr uint32_t kCloseAfter = 60;   // seconds without used slots

    // Slot states.
    enum : uint32_t {
        kFree = 0,
        kToSend = 1,
        kSent = 2,
        kResult = 3,
    };
    // State flags answered by OnTimer.
    enum : uint32_t {
        kWaiting = 0x1, // requests are in the slots
        kReady = 0x2,   // a result is ready for ResultGet
    };
    // Socket flags.
    enum : uint32_t {
        kSock4Open = 0x1,
        kSock4Failed = 0x2,
        kSock6Open = 0x4,
        kSock6Failed = 0x8,
    };
    // Result code of a request whose reply did not come in time.
    static constexpr uint32_t kCodeTimeout = 2;

    CQVPeerMemoryClt() = default;
    virtual ~CQVPeerMemoryClt();
    CQVPeerMemoryClt(const CQVPeerMemoryClt&) = delete;
    CQVPeerMemoryClt& operator=(const CQVPeerMemoryClt&) = delete;

    // Allocates the buffers, every slot free. 1, also when already
    // initialised; 0 when memory runs out (nothing kept).
    int Init();
    // Closes the sockets, frees the buffers; not initialised afterwards.
    void Clean();
    // The tenant id sent in every request: h = h * 31 + c over the bytes of
    // the text taken as signed values (32-bit wrap), starting at 0.
    void SetTenant(const char* text);
    static uint32_t TenantOf(const char* text);
    // Queues a request (payload at most kPayloadMax bytes, time-out in
    // seconds). 1, or 0 when no slot is free, the payload is too long or
    // the client is not initialised.
    int RequestAdd(uint32_t id, const QVNetAddr* target, uint32_t command, uint32_t param,
                   const void* payload, uint32_t size, uint32_t timeout);
    // One poll at node second `now`: time-outs, one datagram sent, one
    // reply read, idle sockets closed. The state flags; 0 when not
    // initialised.
    uint32_t OnTimer(uint32_t now);
    // Takes the first ready result. 1 with the outputs filled when its data
    // fits `capacity`; 0 when none is ready or it does not fit (the slot is
    // freed in either case).
    int ResultGet(uint32_t* id, uint32_t* code, uint32_t* status, uint32_t* value, void* data,
                  uint32_t capacity, uint32_t* size);

    // ---- inspection ----
    uint32_t Tenant() const
    {
        CQVAutoLock guard(m_lock);
        return m_uTenant;
    }
    uint32_t SockFlags() const
    {
        CQVAutoLock guard(m_lock);
        return m_uSockFlags;
    }
    uint32_t UsedSlots() const
    {
        CQVAutoLock guard(m_lock);
        return qvListCount(&m_used);
    }
    bool Initialized() const { return m_uInit != 0; }

private:
    struct Slot {
        QVListLink link;
        QVNetAddr target{};
        uint32_t state = kFree;
        uint32_t id = 0;
        uint32_t queued = 0; // node seconds; reset when the datagram went out
        uint32_t command = 0;
        uint32_t status = 0;
        uint32_t value = 0;
        uint32_t param = 0;
        uint32_t timeout = 0;
        uint32_t code = 0;
        uint8_t* payload = nullptr;
        uint32_t payloadSize = 0;
        uint8_t* reply = nullptr;
        uint32_t replySize = 0;
    };

    static Slot* FromLink(QVListLink* link);
    void SlotFree(Slot* s) QV_REQUIRES(m_lock);
    void RequestSend();
    void RecvReply();
    // The socket for the family (AF_INET or AF_INET6), opened on first use;
    // -1 when it cannot be had.
    int SockOpen(int family) QV_REQUIRES(m_lock);
    int SockSend(const uint8_t* data, uint32_t size, const QVNetAddr* to) QV_REQUIRES(m_lock);
    // One datagram of at least kHeader bytes into the work buffer: its
    // length, or 0 when nothing (usable) was waiting.
    uint32_t SockRecv(QVNetAddr* from) QV_REQUIRES(m_lock);
    void SockClose() QV_REQUIRES(m_lock);

    // The slots, their lists, the sockets, the work buffer and the tenant.
    mutable CQVLock m_lock;
    // The dispatch thread's, under the node lock (OnTimer reads them
    // without the client's lock).
    uint32_t m_uInit = 0;
    uint32_t m_uNow = 0;
    uint32_t m_uLastUse = 0; // node seconds the last slot became free; 0 none
    uint32_t m_uState = 0;
    uint32_t m_uTenant QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_uSockFlags QV_GUARDED_BY(m_lock) = 0;
    int m_iSock4 QV_GUARDED_BY(m_lock) = -1;
    int m_iSock6 QV_GUARDED_BY(m_lock) = -1;
    uint8_t* m_pWork QV_GUARDED_BY(m_lock) = nullptr;
    uint32_t m_uWorkSize QV_GUARDED_BY(m_lock) = 0;
    Slot m_slots[kSlots] QV_GUARDED_BY(m_lock);
    CQVList m_used QV_GUARDED_BY(m_lock);
    CQVList m_free QV_GUARDED_BY(m_lock);
};
