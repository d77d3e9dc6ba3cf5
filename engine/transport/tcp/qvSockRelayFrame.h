// The relay tunnel frame: every datagram between an engine and its relay
// server travels in one, over a plain TCP stream or inside the bodies of an
// HTTP GET/POST pair. Declared once here and read by one reader that checks
// every length; the engine's tunnels and the relay server both use it.
//
// Wire layout (integers big-endian):
//   0  u16       payload length, at most 2048
//   2  u8        frame type (QV_RELAY_FRAME_*)
//   3  u8        0, or the push flag of a push control frame
//   4  16 bytes  IP address (an IPv4 address in the last 4 bytes)
//   20 u16       port
//   22 u16       the address's extra field
//   24 ...       payload
//
// Also here: the relay address text of the HTTP heads and of the proxy
// CONNECT request.
//
// Plain functions on caller buffers: usable on any thread without a lock.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"

constexpr uint32_t QV_RELAY_HEAD_SIZE = 24;
constexpr uint32_t QV_RELAY_PAYLOAD_MAX = 2048;
constexpr uint32_t QV_RELAY_FRAME_MAX = QV_RELAY_HEAD_SIZE + QV_RELAY_PAYLOAD_MAX;

// Frame types. Even types go to the relay, odd ones come from it.
enum : uint8_t {
    QV_RELAY_FRAME_SEND4 = 0,  // to relay: datagram for an IPv4 destination
    QV_RELAY_FRAME_DATA4 = 1,  // from relay: datagram for tunnel kind 0, source address
    QV_RELAY_FRAME_SEND6 = 2,  // to relay: datagram for an IPv6 destination
    QV_RELAY_FRAME_DATA6 = 3,  // from relay: datagram for tunnel kind 1, source address
    QV_RELAY_FRAME_ASK4 = 4,   // to relay: my kind-0 tunnel address, please
    QV_RELAY_FRAME_ADDR4 = 5,  // from relay: the kind-0 tunnel address
    QV_RELAY_FRAME_ASK6 = 6,   // to relay: my kind-1 tunnel address, please
    QV_RELAY_FRAME_ADDR6 = 7,  // from relay: the kind-1 tunnel address
    QV_RELAY_FRAME_PUSH = 8,   // to relay: push control, flag 1 wanted, 0 not
    QV_RELAY_FRAME_NOTICE = 9, // from relay: push notice
};

// The fixed part of a frame.
struct QVRelayHead {
    uint16_t length; // payload bytes following the head
    uint8_t type;
    uint8_t flag;
    QVNetAddr addr;
};

// Writes the 24-byte head (no check: the caller gives a length within the
// limit). Null addr writes a zero address.
void qvRelayHeadWrite(uint8_t* out, uint8_t type, uint8_t flag, const QVNetAddr* addr,
                      uint16_t length);

// Results of qvRelayFrameRead.
enum : int {
    QV_RELAY_READ_BAD = -1,  // the length field exceeds 2048: the stream is unusable
    QV_RELAY_READ_MORE = 0,  // the head or the payload is not complete yet
    QV_RELAY_READ_FRAME = 1, // one whole frame: *head filled, its payload follows the head
};

// Reads the frame that starts at data, of which avail bytes are present.
// *head is filled as soon as the head is complete (also with
// QV_RELAY_READ_MORE when only the payload is missing, and with
// QV_RELAY_READ_BAD); its payload starts at data + 24.
int qvRelayFrameRead(const uint8_t* data, uint32_t avail, QVRelayHead* head);

// Composes a whole frame into out (capacity bytes). The frame size, or 0
// when the payload exceeds 2048 bytes or the frame does not fit.
uint32_t qvRelayFrameCompose(uint8_t* out, uint32_t capacity, uint8_t type, uint8_t flag,
                             const QVNetAddr* addr, const void* payload, uint32_t length);

// The address text of the relay's HTTP heads and the proxy CONNECT request:
// "%u.%u.%u.%u:%u" for an IPv4 address, "[%X:%X:%X:%X:%X:%X:%X:%X]:%u"
// (eight upper-case hex groups) for any other. 1 when it fitted.
int qvRelayHostText(const QVNetAddr* addr, char* out, uint32_t size);
