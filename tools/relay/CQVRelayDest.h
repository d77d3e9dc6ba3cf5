// Which destinations the relay server sends its clients' datagrams to.
//
// The relay serves anyone who connects, so it must not become a way into
// the networks behind it: it refuses loopback, unspecified ("this
// network", 0.0.0.0/8 and ::), link-local, multicast and broadcast
// destinations always, and private ones (10/8, 100.64/10, 172.16/12,
// 192.168/16, fc00::/7) unless a configured range allows them. An
// IPv4-mapped IPv6 address is judged as its IPv4 address. Broadcast covers
// 255.255.255.255 and the broadcast addresses of this host's cards. Every
// address of this host's cards, and the public addresses the relay reports
// for itself, are refused too, also inside an allowed range: the UDP
// services of the relay's own host would otherwise be reachable from
// anyone, with the host's own address as the source. Only the services
// configured by address and port (a login server beside the relay) are
// served there. The cards are read at every Reload: at start, whenever the
// host's addresses change (a routing socket tells, WatchFd), and every
// minute in case a change notice was lost.
//
// The relay's own tunnel addresses are not judged here: the server lets
// them through before asking (an engine behind the relay reaches another
// one there, also when the relay reports a loopback or private address).
//
// Threads: the relay server's thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "QVNetAddr.h"

// An address range: family 0 IPv4 (the address in the last 4 bytes of ip),
// 1 IPv6; bits is the prefix length within that family.
struct QVRelayRange {
    uint8_t ip[16];
    uint32_t family;
    uint32_t bits;
};

class CQVRelayDest {
public:
    CQVRelayDest() = default;
    ~CQVRelayDest();
    CQVRelayDest(const CQVRelayDest&) = delete;
    CQVRelayDest& operator=(const CQVRelayDest&) = delete;

    // "10.1.0.0/16", "fd00::/8", or a single address. false for anything else.
    static bool ParseRange(const char* pText, QVRelayRange* out);

    // The ranges of private addresses that are served.
    void SetAllowed(const std::vector<QVRelayRange>& allowed) { m_allowed = allowed; }
    // UDP services of this host that are served (address and port).
    void SetOwnServices(const std::vector<QVNetAddr>& services) { m_services = services; }
    // Addresses of this host beside its cards': the IPv4 and IPv6 public
    // addresses it reports (zero: none).
    void SetOwn(const QVNetAddr& v4, const QVNetAddr& v6)
    {
        m_ownExtra[0] = v4;
        m_ownExtra[1] = v6;
    }
    // Reads the addresses of this host's cards and their broadcast
    // addresses.
    void Reload();
    // Watches the host's addresses: opens a socket that turns readable when
    // an address is added or removed. false when it could not be made (then
    // only the periodic Reload sees changes).
    bool WatchOpen();
    void WatchClose();
    // The watch socket, -1 when none.
    int WatchFd() const { return m_watch; }
    // The watch socket is readable: takes its notices and reloads.
    void WatchReadable();

    // Null when a datagram may go to addr (kind 0: a destination of an
    // IPv4 frame, 1: of an IPv6 frame), else the refused kind: "loopback",
    // "unspecified", "link-local", "multicast", "broadcast", "private" or
    // "own address".
    const char* Refusal(const QVNetAddr& addr, uint32_t kind) const;

private:
    const char* RefusalV4(uint32_t ip) const;
    const char* RefusalV6(const uint8_t* ip) const;
    bool Allowed(uint32_t family, const uint8_t* ip) const;
    // addr (an IPv4 address in the last 4 bytes when family is 0) is an
    // address of this host and not a service configured there.
    bool Own(uint32_t family, const QVNetAddr& addr) const;

    std::vector<QVRelayRange> m_allowed;
    std::vector<uint32_t> m_broadcasts; // host order
    std::vector<QVRelayRange> m_own;    // cards' and reported addresses, whole
    QVNetAddr m_ownExtra[2]{};
    std::vector<QVNetAddr> m_services;
    int m_watch = -1;
};
