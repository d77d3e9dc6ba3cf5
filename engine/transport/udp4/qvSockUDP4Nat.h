// The rules by which a client of the UDP over IPv4 driver judges its NAT
// from what observers saw, kept apart from the driver so that they can be
// checked case by case:
//
// - qvUDP4NatVerdict: the public addresses the server and up to seven
//   helpers saw give NatType, NatFlag 0x400 and, for a symmetric NAT, the
//   port allocation pattern (SymmetRute 1 sequential, 2 random, 3 port
//   follows the destination port, 4 two interleaved sequences);
// - qvUDP4PortPattern and qvUDP4PortSequential: the public ports that up to
//   128 probe sockets got, sorted, give a periodic pattern (runs of 31 or
//   62 ports with a fixed stride) or a long sequential run.
//
// Pure functions: any thread.
#pragma once
#include <cstdint>

#include "qvSockUDP4Msg.h"

// ---- Verdict from observations ----
struct QVUDP4Verdict {
    uint32_t type;    // NatType | NatFlag (0: fewer than two sightings of one IP)
    uint32_t rute;    // SymmetRute for NatType 3, else 0
    uint32_t mainIp;  // the IP most observers saw (network order)
    uint32_t data[3]; // rute 1, 2, 3: highest port, step; rute 4: the two sequence ends
};

// obs[0] is the public address the server saw, obs[1..n-1] the public
// addresses the helpers saw (entries with a known IP, in table order).
// serverPort is the server's port; helper0Port and helper0Seen the first
// helper entry's own port and the port it saw (0 when it saw none). 1 with
// the verdict, 0 when n < 2.
int qvUDP4NatVerdict(const QVNetAddr4* obs, uint32_t n, uint32_t serverPort, uint32_t helper0Port,
                     uint32_t helper0Seen, QVUDP4Verdict* out);

// ---- Port-pattern probe ----
enum : uint32_t {
    QV_PORTPAT_COLLECT = 0,    // not enough yet: collect another batch
    QV_PORTPAT_FOUND = 1,      // period, count and multiplier found
    QV_PORTPAT_RETRY = 2,      // the ports make no sense: start again (or fail)
    QV_PORTPAT_SEQUENTIAL = 3, // run the sequential test
};

struct QVUDP4PortPattern {
    uint32_t period; // 31, 62, or 1 for a sequential NAT
    uint32_t count;
    uint32_t mult; // 1 or 2
};

// ports ascending, n of them; full when the probe holds all 128. The
// gaps of more than 29 between neighbours decide (see the .cpp).
uint32_t qvUDP4PortPattern(const uint16_t* ports, uint32_t n, int full, QVUDP4PortPattern* out);
// Runs of consecutive ports: 1 with (1, 16, 1) when their lengths add up
// to 96 or more and the longest is 32 or more, else 0.
int qvUDP4PortSequential(const uint16_t* ports, uint32_t n, QVUDP4PortPattern* out);
