// Records that cross the socket layer's boundary: the message descriptor,
// the configuration the node builds, and a relay list item.
#pragma once
#include <cstdint>

// Message descriptor of Send/Receive. The caller owns it and the data.
struct QVSockMsg {
    uint32_t handle;   // send: caller's tag for the delivery event; receive: 0
    uint32_t object;   // destination object id (receive filter: 0 any)
    uint16_t method;   // method code (receive filter: 0xFFFF any)
    uint16_t secondId; // second 16-bit id (message flag of a class message)
    uint32_t prio;     // 0..3 (receive: above 3 = first priority holding one)
    uint32_t param;    // 32-bit parameter
    uint32_t size;     // send: data bytes; receive: buffer capacity
    void* data;        // bytes to send, or buffer to fill
    uint32_t count;    // written back: free send slots / blocks still readable
};

// Configuration built by the node's Initialize for the socket layer.
struct QVSockConfig {
    uint16_t sockets;      // 0 keeps the default 32
    uint16_t serverMode;   // stored as 0 or 1
    uint16_t sendSlots[4]; // per priority; 0 keeps the default 16
    uint16_t recvSlots[4]; // per priority; 0 keeps the default 16
    uint16_t wndMin[4];    // per priority; 0 keeps the defaults
    uint16_t tryTime[6];   // connect-try seconds of address types 0..5
    uint32_t option;       // option bits for the connection manager and drivers
    uint32_t connectDelay; // seconds
};

// One relay: type 0 TCP, 1 HTTP, 2 WebSocket; load; NUL-terminated address.
struct QVRelayItem {
    uint32_t type;
    uint32_t load;
    char addr[128];
};
static_assert(sizeof(QVRelayItem) == 136, "relay item: two words and a 128-byte text");
