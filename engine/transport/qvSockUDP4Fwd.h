// Forward nodes of the UDP over IPv4 driver: the per-hole forward-node
// slots a client keeps for a peer it cannot reach directly.
//
// Plain data: the driver's main lock guards it.
#pragma once
#include <cstdint>

// A hole's forward-node block (filled by the forward-node work).
struct QVUDP4HoleFwd {
    uint32_t reserved;
};
