// Spray punching of the UDP over IPv4 driver against symmetric NATs with a
// port pattern: the per-hole prediction and spray block.
//
// Plain data: the driver's main lock guards it.
#pragma once
#include <cstdint>

// A hole's prediction and spray block (filled by the spray work).
struct QVUDP4HoleSpray {
    uint32_t reserved;
};
