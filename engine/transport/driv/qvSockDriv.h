// Records and small rules shared by the connection manager, its select
// thread and the socket drivers: the datagram view QVDrivBuf, the loopback
// message, the select entry, the TCP driver's address-type table, the
// socket-buffer rule of the UDP drivers and the test for a local address
// that may be chosen automatically.
//
// Plain records and pure functions: usable on any thread without a lock.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"
#include "QVSockAddrType.h"

// ---- QVDrivBuf ----
// One datagram as it crosses the manager/driver boundary: the datagram is
// the length bytes that start offset bytes after data; the bytes before it
// are free headroom (a driver that needs a header in front writes it there
// when the headroom is large enough, else copies). capacity is the size of
// the whole buffer. A view a driver builds has spare 0. The view is valid
// only during the call it is passed to.
struct QVDrivBuf {
    uint8_t* data;
    uint32_t offset;
    uint32_t capacity;
    uint32_t length;
    uint32_t spare;
};

// 1 when the view is usable: data set and offset + length within capacity.
int qvDrivBufValid(const QVDrivBuf* buf);
// Start of the datagram (no check).
inline uint8_t* qvDrivBufBytes(const QVDrivBuf* buf)
{
    return buf->data + buf->offset;
}

// ---- Loopback message ----
// Sent to the manager's own message socket on 127.0.0.1 and read back on
// the select thread; four u32 values in the machine's byte order (they never
// leave the host).
struct QVSockLoopMsg {
    uint32_t target; // 0..5 the driver of that address type, 16 LAN, else the manager
    uint32_t msg;
    uint32_t p1;
    uint32_t p2;
};
static_assert(sizeof(QVSockLoopMsg) == 16, "loopback message is 16 bytes");

// The manager's own target, and the message that ends the select loop.
constexpr uint32_t QV_LOOP_TARGET_MANAGER = QV_ADDRTYPE_NONE;
constexpr uint32_t QV_LOOP_MSG_QUIT = 0xFFFF;

// Messages of the manager's own target (target 6).
enum : uint32_t {
    QV_LOOP_CONNECT_PEER = 0,        // p1 peer handle, p2 address type or 6 to choose
    QV_LOOP_MAIN_CONNECT = 1,        // MSG_MainConnect: connect step of the main connection
    QV_LOOP_CONNECT_NOTICE = 2,      // p1 socket id, p2 value: connect notice
    QV_LOOP_CONNECT_NOTICE_MAIN = 3, // the same, from a main reply
    QV_LOOP_TYPE_LOST = 4,           // p1 address type: it lost its connection
    QV_LOOP_MAIN_CHANGED = 5,        // socket report 2 for socket id 0
    QV_LOOP_NAT64_RESTART = 6,       // UDP6 path dropped, main connection restarted
    QV_LOOP_KIND_CHANGED = 7,        // p1 socket id: socket report 8
    QV_LOOP_LAN_RESCAN = 128,        // p1 age limit: LAN ReEnable, then ScanStart
};

// ---- Select entry ----
// One socket the select thread waits on for a driver.
enum : uint32_t {
    QV_SELECT_READ = 0x01,
    QV_SELECT_WRITE = 0x02,
};

struct QVSockSelEntry {
    uint32_t target; // address type (0..5) or 16: whose SelectProc is called
    int socket;
    uint32_t events; // QV_SELECT_READ | QV_SELECT_WRITE
    uint32_t param;  // comes back in SelectProc
};

// ---- TCP driver: address type <-> (relay family, tunnel address kind) ----
// Relay family: how the relay server is reached. Tunnel kind: the form of
// the tunnel address the relay gives (0 IPv4 form, 1 IPv6 form).
enum : uint32_t {
    QV_RELAY_FAMILY_IPV4 = 0,
    QV_RELAY_FAMILY_IPV6 = 1,
    QV_RELAY_FAMILY_NONE = 2,
};

// Relay types of the relay list and the TCP driver's tunnels.
enum : uint32_t {
    QV_RELAY_TYPE_TCP = 0,
    QV_RELAY_TYPE_HTTP = 1,
    QV_RELAY_TYPE_WEBSOCK = 2,
    QV_RELAY_TYPE_NONE = 3,
};

//               kind 0   kind 1
//   family 0      1        5
//   family 1      2        4
// 6 for relay family 2 (none) or any number out of range.
uint32_t qvTcpAddrType(uint32_t relayFamily, uint32_t kind);
// The reverse: 1 with the pair for address types 1, 2, 4, 5; else 0.
int qvTcpAddrTypeSplit(uint32_t addrType, uint32_t* relayFamily, uint32_t* kind);
// Select target of the TCP driver's sockets: 1 for relay family 0, 4 for
// relay family 1 (both lead to the TCP driver); 6 for none.
uint32_t qvTcpSelectTarget(uint32_t relayFamily);
// Through code of a tunnel: relay type 0, 1, 2 with tunnel kind 0 give
// 16, 17, 18, with kind 1 40, 41, 42; no relay type (3 or more) gives 0.
uint32_t qvTcpThroughCode(uint32_t relayType, uint32_t kind);

// ---- Socket buffers of the UDP drivers ----
// Send and receive buffer size in bytes: the hint (KiB) raised to the next
// multiple of 256; in server mode times max(1, sockets / 1024), at most
// 32768 KiB; otherwise times max(1, sockets / 128), at most 16384 KiB.
uint32_t qvSockDrivBufferSize(uint32_t hintKiB, uint32_t sockets, uint32_t serverMode);

// ---- Automatic local address ----
// 1 when an address picked automatically may serve as a local address: not
// empty, not an IPv4 loopback address (127.0.0.0/8) and not an IPv6 address
// whose first 12 bytes are zero (::1 and the like). Port and extra are not
// looked at.
int qvSockLocalAddrUsable(const QVNetAddr* addr);

// ---- Peer information of a direct path ----
// GetPeerInfo of a driver that reaches every peer directly (LAN, UDP over
// IPv6): 0 while disabled; else 1 with *pThrough = through and the three
// addresses zeroed (each pointer may be null).
int qvDrivPeerInfoDirect(bool enabled, uint32_t through, uint32_t* pThrough, QVNetAddr* addr1,
                         QVNetAddr* addr2, QVNetAddr* addr3);
