// The connection manager's side that the socket drivers call
// (implemented by CQVSocketProc).
//
// Threads and locks (lock order: socket layer, connection manager, driver):
// - OnAddrUpdate, OnData, OnGetRelay, OnConnect and OnReport take the
//   manager's lock inside: a driver calls them without holding a lock of
//   its own.
// - OnSelectSet and OnPostMsg take no lock of the manager (only the select
//   thread's own leaf lock) and may be called under a driver's lock, from
//   any thread.
// - Every operation returns at once when the manager is not running.
#pragma once
#include <cstdint>

#include "IQVSockManager.h"
#include "QVNetAddr.h"
#include "qvSockDriv.h"

// OnReport codes.
enum : uint32_t {
    QV_DRIV_REPORT_LOST = 0,    // the address type lost its connection
    QV_DRIV_REPORT_CHANGED = 1, // the same, after the bind address changed
    QV_DRIV_REPORT_PUSH = 2,    // the relay pushed a notice
};

class IQVSocketProc {
public:
    // 0. The driver's own address for this address type exists or changed
    // (the UDP6 local address, a relay's tunnel address); null: the address
    // type has no address any more.
    virtual void OnAddrUpdate(uint32_t addrType, const QVNetAddr* addr) = 0;

    // 1. Adds the socket to the select set, changes its events, or removes
    // it (events 0; a socket without an entry is then left alone). target
    // is the address type (or 16) whose driver gets SelectProc; param comes
    // back there. 1 done, 0 not taken (out of memory, logged).
    virtual int OnSelectSet(uint32_t target, int socket, uint32_t events, uint32_t param) = 0;

    // 2. A datagram arrived over this address type (or 16 for the LAN) from
    // src. The manager parses it at once: the view is valid only during the
    // call. interval (seconds) is UDP4's gate; the others pass 0. 1 when the
    // interval gate opened, else 0.
    virtual int OnData(uint32_t addrType, const QVNetAddr* src, QVDrivBuf* buf,
                       uint32_t interval) = 0;
    // How a transport datagram read stands to urgent ones read after it
    // (QVDatagramOrder). The default keeps every place.
    virtual int OnDataOrder(const uint8_t* data, uint32_t len)
    {
        (void)data;
        (void)len;
        return QV_DGRAM_KEEP;
    }

    // 3. The next relay server of the relay list of this relay type whose
    // address has this family (0 IPv4, 1 IPv6), searched from start. The
    // found entry's index + 1 (the next start), 0 when none.
    virtual uint32_t OnGetRelay(uint32_t family, uint32_t start, uint32_t relayType,
                                QVNetAddr* addr) = 0;

    // 4. Queues a loopback message; the target's MsgProc runs later on the
    // select thread. 1 sent, 0 not (manager not running, send failed).
    virtual int OnPostMsg(uint32_t target, uint32_t msg, uint32_t p1, uint32_t p2) = 0;

    // 5. A driver connection to a peer address opened (action non-zero) or
    // could not open (0). Used by UDP4.
    virtual void OnConnect(uint32_t addrType, const QVNetAddr* addr, uint32_t action) = 0;

    // 6. QV_DRIV_REPORT_*: 0 and 1 the address type lost its connection
    // (the manager drops the connections over it); 2 the relay pushed a
    // notice.
    virtual void OnReport(uint32_t addrType, uint32_t report) = 0;

    // 7.
    virtual ~IQVSocketProc() = default;
};
