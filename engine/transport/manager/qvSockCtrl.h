// Wire formats of the connection manager: the relay prefix and the
// connection control messages, declared once.
//
// Both start like a transport packet (byte 0 zero, byte 1 its type) and
// flow over every driver. All integers are big-endian. A wire address is
// 20 bytes: the 16 IP bytes of QVNetAddr, u16 port, u16 extra.
//
//   relay prefix, 24 bytes, in front of a transport packet or a control
//   message that reaches a peer through a relay:
//     0 byte 0 | 1 byte 0x40 | 2 u16 0 | 4 wire address of the sender's main
//     local address (the address under which the server knows it)
//
//   control message, 84 bytes:
//     0 byte 0 | 1 action 'A'..'I' | 2 flags | 3 address type hint |
//     4 SrcMain | 24 SrcTunnel | 44 DstMain | 64 DstTunnel (wire addresses)
//
// Writers fill a caller's buffer; readers take the received bytes with
// their length and check it before reading anything. Pure functions: any
// thread.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"
#include "qvSockDriv.h"

constexpr uint32_t QV_WIRE_ADDR_SIZE = 20;
constexpr uint32_t QV_RELAY_PREFIX_SIZE = 24;
constexpr uint32_t QV_CTRL_MSG_SIZE = 84;

// Type byte (offset 1) of the relay prefix; types from here up to 0x7F are
// the manager's, 0x80 and above belong to the drivers and are refused.
constexpr uint8_t QV_PKT_RELAY = 0x40;
constexpr uint8_t QV_PKT_DRIVER = 0x80;

// Actions of a control message (its type byte).
enum : uint8_t {
    SOCK_ACT_CnntTrying = 'A',      // target -> requester, directly, on 'E'
    SOCK_ACT_CnntRequest = 'B',     // requester -> target, directly
    SOCK_ACT_CnntReply = 'C',       // target -> requester, directly, on 'B'
    SOCK_ACT_CnntRequestUp = 'D',   // requester -> server
    SOCK_ACT_CnntRequestDown = 'E', // server -> target, on 'D'
    SOCK_ACT_CnntReplyUp = 'F',     // target -> server, on 'E'
    SOCK_ACT_CnntReplyDown = 'G',   // server -> requester, on 'F'
    SOCK_ACT_MainRequest = 'H',     // client -> server
    SOCK_ACT_MainReply = 'I',       // server -> client, on 'H'
};

// Flags (byte 2) of a control message.
enum : uint8_t {
    QV_CTRL_VIA_RELAY = 0x01,  // the sender sends over its main connection's relay type
    QV_CTRL_SRC_TUNNEL = 0x02, // SrcTunnel is filled
    QV_CTRL_RELAYED = 0x04,    // the answering side runs its main connection over this relay type
    QV_CTRL_DST_TUNNEL = 0x08, // DstTunnel is filled
};

struct QVCtrlMsg {
    uint8_t action; // SOCK_ACT_*
    uint8_t flags;  // QV_CTRL_*
    uint8_t hint;   // address type hint
    QVNetAddr srcMain;
    QVNetAddr srcTunnel;
    QVNetAddr dstMain;
    QVNetAddr dstTunnel;
};

// ---- Wire address ----
void qvWireAddrWrite(const QVNetAddr* addr, uint8_t out[QV_WIRE_ADDR_SIZE]);
void qvWireAddrRead(const uint8_t in[QV_WIRE_ADDR_SIZE], QVNetAddr* addr);

// ---- Relay prefix ----
// Writes the 24 bytes. QV_RELAY_PREFIX_SIZE, or 0 when cap is smaller.
uint32_t qvRelayPrefixWrite(const QVNetAddr* sender, uint8_t* out, uint32_t cap);
// 1 with the sender's address when the bytes start with a relay prefix
// (at least 24 bytes, type 0x40); the inner datagram is the rest. 0 else.
int qvRelayPrefixRead(const uint8_t* data, uint32_t len, QVNetAddr* sender);
// Puts the prefix in front of the datagram in its headroom (offset and
// length move by 24). 1, or 0 when the view is invalid or has less than
// 24 bytes of headroom (then nothing changes).
int qvRelayPrefixPush(QVDrivBuf* buf, const QVNetAddr* sender);
// Takes a relay prefix off the front of the datagram: 1 with the sender's
// address and the view moved past the prefix, 0 when there is none (then
// nothing changes).
int qvRelayPrefixPop(QVDrivBuf* buf, QVNetAddr* sender);

// ---- Control message ----
// 1 for the type bytes 'A' to 'I'.
int qvCtrlIsAction(uint8_t type);
// Writes the 84 bytes. QV_CTRL_MSG_SIZE, or 0 when cap is smaller or the
// action is not 'A' to 'I'.
uint32_t qvCtrlMsgWrite(const QVCtrlMsg& msg, uint8_t* out, uint32_t cap);
// 1 for at least 84 bytes with an action 'A' to 'I' (bytes past 84 are
// ignored); 0 else, with *msg untouched.
int qvCtrlMsgRead(const uint8_t* data, uint32_t len, QVCtrlMsg* msg);
