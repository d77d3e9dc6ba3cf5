// The rules by which a client of the UDP over IPv4 driver predicts the
// public addresses its NAT will open towards a peer ("connect addresses"),
// kept apart from the driver so that they can be checked on a clock the
// test moves:
//
// - not symmetric: the public address itself;
// - symmetric, the public port follows the destination port (SymmetRute
//   3): the public port shifted by the distance between the server's port
//   and the peer's port;
// - symmetric, sequential (1) or two interleaved sequences (4): a range of
//   20 ports above the last port seen, moved up by 10 each time more than
//   2 seconds passed since the last move, so that retries sweep upwards;
// - symmetric with a periodic pattern (5): the public address (the spray
//   sockets do the rest);
// - symmetric, unknown or random (0, 2): the highest port seen with the
//   largest step as range;
// - with several public IPs (NatFlag 0x400): the other public addresses the
//   helpers saw.
//
// Pure functions: any thread.
#pragma once
#include <cstdint>

#include "qvSockUDP4Msg.h"

// Range of one predicted entry for SymmetRute 1 and 4.
constexpr uint32_t QV_UDP4_PREDICT_RANGE = 20;
// Per-hole prediction state.
struct QVUDP4HolePredict {
    uint32_t rute;       // the SymmetRute the addresses were predicted with (5: spray mode)
    uint32_t offset;     // port offset of SymmetRute 1 and 4
    uint32_t offsetTick; // seconds tick of the last change of the offset
};

struct QVUDP4PredictIn {
    QVUDP4Nat nat;           // this node's verdict
    QVNetAddr4 pub;          // AddrPub
    QVNetAddr4 server;       // AddrMain
    QVNetAddr4 peer;         // the peer's main address
    const QVNetAddr4* pSeen; // public addresses the helpers saw (may be null)
    uint32_t seenCount;
    uint32_t now; // seconds tick
};

// The public port of a NAT whose port follows the destination port:
// pubPort - (serverPort - peerPort) modulo 65536, plus 1024 below 1024.
uint16_t qvUDP4FollowPort(uint32_t pubPort, uint32_t serverPort, uint32_t peerPort);

// Fills up to max connect addresses (extra field: the port range) and
// updates the hole's prediction state. The number written.
uint32_t qvUDP4PredictCnnt(const QVUDP4PredictIn& in, QVUDP4HolePredict* pred, QVNetAddr4* out,
                           uint32_t max);
