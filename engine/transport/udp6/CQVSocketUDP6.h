// The UDP over IPv6 socket driver (address type 3): one non-blocking IPv6
// UDP socket (IPv6 only), bound to the node's IPv6 local address when one
// was given, with no NAT traversal of its own. Every received datagram goes
// to the connection manager; the manager's packets go out as they are.
//
// A member of the connection manager. Port: a bind address with a port
// keeps that port across disable and enable; without one, every open takes
// a port of the system's choice and the address type's address changes.
//
// Threads and locks (order: connection manager, then m_lock):
// - Initialize, Clean, Enable, SetBindAddr, GetAddrLocal, GetPeerInfo: the
//   manager's (or socket layer's) thread, usually under the manager's lock.
// - Send: the socket layer's threads under the manager's lock.
// - SelectProc, MsgProc, TimerProc: the select thread, without the
//   manager's lock.
// m_lock guards the socket and the local address: opening, closing, and
// each single receive and send, so a socket is never used while another
// thread closes it. It is never held while calling OnAddrUpdate, OnData or
// OnReport (OnSelectSet and OnPostMsg are called under it, which the
// manager allows).
#pragma once
#include <atomic>
#include <cstdint>

#include "IQVSocketDriv.h"
#include "IQVSocketProc.h"
#include "qvOsLock.h"

class CQVSocketUDP6 final : public IQVSocketDriv {
public:
    static constexpr uint32_t kRecvSize = 2048;
    // Datagrams of this many bytes or fewer are dropped.
    static constexpr uint32_t kMinDatagram = 4;

    CQVSocketUDP6() = default;
    // Closes the socket and frees the receive buffer.
    ~CQVSocketUDP6() override;
    CQVSocketUDP6(const CQVSocketUDP6&) = delete;
    CQVSocketUDP6& operator=(const CQVSocketUDP6&) = delete;

    // ---- IQVSocketDriv ----
    // GetPriv: null, the driver has no private interface. Initialize keeps
    // the manager and params 0 to 2 and allocates the receive buffer.
    // Enable: address type 3 only; enabling opens the socket, registers it
    // for reading and posts msg 0 (p1 1) to report the address; disabling
    // unregisters, posts msg 0 (p1 0) and closes. Send: to the
    // destination's 16-byte IP and port; bytes sent, 0 would block, -1 no
    // socket, bad arguments or a send error. GetPeerInfo: enabled, through
    // code 32, the addresses zero, 1; else 0. SelectProc reads one datagram
    // of the driver's own socket and hands it on. MsgProc: msg 0 report the
    // address (p1 1, while enabled) or its loss (p1 0, while disabled),
    // msg 1 report the connection lost.
    void* GetPriv(uint32_t driver) override;
    QV_DECL_IQVSOCKETDRIV_CORE;
    QV_DECL_IQVSOCKETDRIV_NO_HOLES
    int SetAddrMain(const QVNetAddr*, uint32_t) override { return 1; }
    // Stores the bind address for the next open; a non-zero port is kept
    // fixed. 0 for null.
    int SetBindAddr(const QVNetAddr* addr) override;
    int SetOption(uint32_t, const void*, uint32_t) override { return 1; }
    int GetOption(uint32_t, void*, uint32_t) override { return 1; }

    // The local address (IP and port; after an open the bound ones). 1, or
    // 0 for null.
    int GetAddrLocal(QVNetAddr* addr);
    // TimerProc calls so far.
    uint32_t Seconds() const { return m_uSeconds.load(); }

private:
    int SockOpen();
    void SockClose();

    IQVSocketProc* m_pProc = nullptr;
    uint32_t m_uServerMode = 0;
    uint32_t m_uSockets = 0;
    uint32_t m_uBufferHint = 0;
    std::atomic<uint32_t> m_uSeconds{0};
    std::atomic<uint32_t> m_uEnabled{0};

    CQVLock m_lock; // guards everything below
    int m_hSocket QV_GUARDED_BY(m_lock) = -1;
    uint32_t m_uPortFixed QV_GUARDED_BY(m_lock) = 0;
    QVNetAddr m_addrLocal QV_GUARDED_BY(m_lock){};
    uint8_t* m_pRecv = nullptr; // read on the select thread only
};
