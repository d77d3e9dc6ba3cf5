// The socket driver interface: every way of reaching a peer (UDP over IPv4,
// UDP over IPv6, TCP relay tunnels, the LAN) is a driver behind it. The
// connection manager (CQVSocketProc) owns the four drivers as members and
// never touches a network socket itself; drivers call it back through
// IQVSocketProc.
//
// Threads and locks (lock order: socket layer, connection manager, driver):
// - GetPriv: the caller's thread (the socket layer's GetDrivPriv).
// - Initialize, Clean, Enable, IsEnable, TryConnect, Tunnel, DeleteNotify,
//   SetAddrMain, SetBindAddr, SetOption, GetOption, GetPeerInfo: the
//   manager or the socket layer, usually under the manager's lock.
// - Send: the socket layer's threads under the manager's lock, so it may
//   overlap the select thread's calls on the same driver. SendBatch: the
//   same threads, 1 under the manager's lock, 0 after it is released.
// - SelectProc, MsgProc, TimerProc: the select thread only, one at a time,
//   without the manager's lock.
// A driver's own lock is taken after the manager's, never before it, and
// is never held while calling OnAddrUpdate, OnData, OnConnect, OnGetRelay
// or OnReport (OnSelectSet and OnPostMsg may be called under it).
#pragma once
#include <cstdint>

#include "QVNetAddr.h"
#include "qvSockDriv.h"

class IQVSocketProc;

// Indices of Initialize's params.
enum : uint32_t {
    QV_DRIV_PARAM_SERVER = 0,  // server-mode flag
    QV_DRIV_PARAM_SOCKETS = 1, // socket count of the socket layer
    QV_DRIV_PARAM_BUFFER = 2,  // socket-buffer hint in KiB
    QV_DRIV_PARAM_OPTION = 3,  // option bits (read by the UDP4 driver only)
    QV_DRIV_PARAM_COUNT = 4,
};

// Enable's flag.
enum : uint32_t {
    QV_DRIV_DISABLE = 0,
    QV_DRIV_ENABLE = 1,
};

class IQVSocketDriv {
public:
    // 0. The driver's private interface (IQVSocketUDP4Priv for UDP4,
    // IQVSocketLANPriv for LAN), null when it has none. The number is the
    // caller's driver number and is not read.
    virtual void* GetPriv(uint32_t driver) = 0;

    // 1. Once, by the manager's Initialize (order UDP4, UDP6, TCP, LAN); a 0
    // aborts the start. owner is the node's context value (read by UDP4
    // only); params as QV_DRIV_PARAM_*. The manager outlives the driver's use
    // of it.
    virtual int Initialize(uintptr_t owner, IQVSocketProc* proc,
                           const uint32_t params[QV_DRIV_PARAM_COUNT]) = 0;

    // 2. After every address type was disabled and the select thread stopped.
    virtual void Clean() = 0;

    // 3. Switches one of the driver's address types on (QV_DRIV_ENABLE) or
    // off. 1 done or already in that state; 0 refused (not this driver's
    // address type, wrong relay family, socket failure). An enabled driver
    // registers its sockets (OnSelectSet) and posts itself msg 0 with p1 1,
    // whose handling reports its address (OnAddrUpdate); a disable posts
    // msg 0 with p1 0, which reports the address gone when the driver is
    // still disabled by then.
    virtual int Enable(uint32_t addrType, uint32_t flag) = 0;

    // 4. Non-zero while enabled.
    virtual uint32_t IsEnable() = 0;

    // 5. Sends one datagram to dst. tunnel (the peer's second address) and
    // flag are read by UDP4 only. Bytes sent (> 0); 0 nothing sent but no
    // error (would block, tunnel not ready); -1 failure.
    virtual int Send(const QVNetAddr* dst, QVDrivBuf* buf, const QVNetAddr* tunnel,
                     uint32_t flag) = 0;

    // 6. How a peer is reached: the through code and up to three addresses
    // (any out pointer may be null). 1 while the driver is enabled, else 0.
    virtual int GetPeerInfo(const QVNetAddr* peer, uint32_t* through, QVNetAddr* addr1,
                            QVNetAddr* addr2, QVNetAddr* addr3) = 0;

    // 7. UDP4 only (others do nothing): try a path to the peer's main
    // address through the given address.
    virtual void TryConnect(const QVNetAddr* pMain, const QVNetAddr* tunnel, uint32_t param) = 0;

    // 8. UDP4 only: after a connect reply, the peer's main address, the
    // source the reply came from and the address under which the peer saw
    // this engine.
    virtual void Tunnel(const QVNetAddr* pMain, const QVNetAddr* source, const QVNetAddr* seen) = 0;

    // 9. UDP4 only: a peer record of this address goes.
    virtual void DeleteNotify(const QVNetAddr* peer) = 0;

    // 10. The server's address and its kind flag. UDP6 and TCP answer 1,
    // LAN 1 when the address is given and not empty.
    virtual int SetAddrMain(const QVNetAddr* addr, uint32_t flag) = 0;

    // 11. The node's local (bind) address; takes effect at the next open.
    virtual int SetBindAddr(const QVNetAddr* addr) = 0;

    // 12/13. Driver options; drivers without options ignore them and
    // answer 1.
    virtual int SetOption(uint32_t option, const void* value, uint32_t size) = 0;
    virtual int GetOption(uint32_t option, void* value, uint32_t size) = 0;

    // 14. A socket of this driver's select entry is ready: events bit 0
    // readable, bit 1 writable; param as registered; tick in ms.
    virtual void SelectProc(int socket, uint32_t events, uint32_t param, uint32_t tick) = 0;

    // 15. A loopback message addressed to this driver.
    virtual void MsgProc(uint32_t msg, uint32_t p1, uint32_t p2) = 0;

    // 16. About once a second (UDP4, UDP6, TCP, LAN in that order).
    virtual void TimerProc(uint32_t tick) = 0;

    // 17.
    virtual ~IQVSocketDriv() = default;

    // 18. 1 before a run of Send calls that the caller makes under the
    // manager's lock, 0 after it, when the caller has released that lock:
    // the driver may hold the run's datagrams and send them together at 0,
    // in their order. A driver that holds a lock of its own from 1 to 0
    // takes it after the manager's (try only: a batch that is busy on
    // another thread leaves this run unbatched). Default: nothing held.
    virtual void SendBatch(uint32_t open) { (void)open; }
};

// The operations every driver implements (1 to 6 and 14 to 16), declared
// at once in a driver's class body; its header says above the macro what
// each does for that driver.
#define QV_DECL_IQVSOCKETDRIV_CORE                                                                 \
    int Initialize(uintptr_t owner, IQVSocketProc* proc,                                           \
                   const uint32_t params[QV_DRIV_PARAM_COUNT]) override;                           \
    void Clean() override;                                                                         \
    int Enable(uint32_t addrType, uint32_t flag) override;                                         \
    uint32_t IsEnable() override;                                                                  \
    int Send(const QVNetAddr* dst, QVDrivBuf* buf, const QVNetAddr* tunnel, uint32_t flag)         \
        override;                                                                                  \
    int GetPeerInfo(const QVNetAddr* peer, uint32_t* through, QVNetAddr* addr1, QVNetAddr* addr2,  \
                    QVNetAddr* addr3) override;                                                    \
    void SelectProc(int fd, uint32_t events, uint32_t param, uint32_t tick) override;              \
    void MsgProc(uint32_t msg, uint32_t p1, uint32_t p2) override;                                 \
    void TimerProc(uint32_t tick) override
// The hole-punching operations 7 to 9, which only UDP4 acts on: nothing.
#define QV_DECL_IQVSOCKETDRIV_NO_HOLES                                                             \
    void TryConnect(const QVNetAddr*, const QVNetAddr*, uint32_t) override                         \
    {                                                                                              \
    }                                                                                              \
    void Tunnel(const QVNetAddr*, const QVNetAddr*, const QVNetAddr*) override                     \
    {                                                                                              \
    }                                                                                              \
    void DeleteNotify(const QVNetAddr*) override                                                   \
    {                                                                                              \
    }
