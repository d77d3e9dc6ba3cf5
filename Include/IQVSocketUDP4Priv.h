// Private interface of the UDP over IPv4 socket driver, reached with
// qvUDP4PrivOf (the node's GetDrivPriv(0)): forward-node settings set by the
// engine module from its Local option text and by the Peer class from the
// server's parameters.
// Threads: any thread; the driver takes its own lock.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"
#include "QVSockAddrType.h"

class IQVSocketUDP4Priv {
public:
    // Sets one forward-node setting and answers the value now in force:
    // type 0 forwarding rate limit (bytes per second, always taken), 1 the
    // forward-node traffic threshold (taken above 1024), 2 seconds without a
    // datagram before a forward node is requested (taken when non-zero),
    // 3 use forward nodes (0 or 1, always taken).
    virtual uint32_t SetParam(uint32_t type, const uint32_t* value) = 0;
    // Server side: the private (local) address that the client at the public
    // address `pub` reported in its loop requests; 1, or 0 when none is
    // known (or the driver is not in server mode).
    virtual int ClientLocalAddr(const QVNetAddr* pub, QVNetAddr* local)
    {
        (void)pub, (void)local;
        return 0;
    }

    // The address the main socket is bound to (the IPv6 one in NAT64 mode),
    // not the public address the driver reports to the socket layer; 1, or
    // 0 when no socket is bound.
    virtual int BoundAddr(QVNetAddr* addr)
    {
        (void)addr;
        return 0;
    }

protected:
    ~IQVSocketUDP4Priv() = default;
};

// The driver's private interface from anything that hands out the drivers'
// private interfaces by number (the node, the socket layer); null when the
// owner is null or runs no such driver.
template <class Owner>
IQVSocketUDP4Priv* qvUDP4PrivOf(Owner* owner)
{
    return owner ? static_cast<IQVSocketUDP4Priv*>(owner->GetDrivPriv(QV_DRIV_UDP4)) : nullptr;
}
