// Private interface of the LAN discovery driver, reached with qvLANPrivOf
// (the node's GetDrivPriv(3)): the Peer class switches LAN discovery on, starts scans and
// reads their results; the connection manager asks whether an address
// belongs to a LAN peer.
//
// Threads: the node's dispatch thread (Peer class requests) and the
// connection manager; the driver guards its peer table with its own lock
// and never holds it while calling the manager. In server mode every
// operation answers 0; IsAddrLan, ScanStart, ScanGet and ScanHasResult also
// answer 0 while the driver is disabled.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"
#include "QVSockAddrType.h"

// One scan result: a LAN peer's address and its NUL-terminated name.
struct QVLanScanItem {
    QVNetAddr addr;
    char name[128];
};
static_assert(sizeof(QVLanScanItem) == 148, "scan result: address and 128-byte name");

class IQVSocketLANPriv {
public:
    // 0. Switches discovery on (flag 1) with a socket of the family (0 IPv4,
    // 1 IPv6), the own peer name and the label that scans must match; or
    // off (flag 0). A second enable changes nothing. 1 or 0.
    virtual int Enable(uint32_t uFlag, uint32_t uFamily, const char* pPeerName,
                       const char* pLabel) = 0;
    // 1. Closes and reopens the socket with the same family; 1 at once while
    // disabled. 1 or 0.
    virtual int ReEnable() = 0;
    // 2. 1 when the address (IP and port) is in the LAN peer table.
    virtual int IsAddrLan(const QVNetAddr* pAddr) = 0;
    // 3. Queues a scan; a non-zero age limit (seconds) first drops peers
    // neither heard from nor sent to for longer. 1 when queued.
    virtual int ScanStart(uint32_t uAgeLimit) = 0;
    // 4. Copies up to uCount entries in table order and answers their
    // number; with a null array answers the number of entries.
    virtual uint32_t ScanGet(QVLanScanItem* pItems, uint32_t uCount) = 0;
    // 5. 1 when a peer of this name answered within the last 175 seconds.
    virtual int ScanHasResult(const char* pPeerName) = 0;

protected:
    ~IQVSocketLANPriv() = default;
};

// The driver's private interface from anything that hands out the drivers'
// private interfaces by number (the node, the socket layer); null when the
// owner is null or runs no such driver.
template <class Owner>
IQVSocketLANPriv* qvLANPrivOf(Owner* owner)
{
    return owner ? static_cast<IQVSocketLANPriv*>(owner->GetDrivPriv(QV_DRIV_LAN)) : nullptr;
}
