// Wire formats of the UDP over IPv4 driver (CQVSocketUDP4), declared once.
//
// Every datagram on the driver's sockets starts with a 4-byte header:
//   0 byte 0 | 1 kind | 2 flags of the kind | 3 byte 0
// Kinds below 0x80 are transport packets (0x40 the relay prefix) that the
// driver hands on unread; 0x80 to 0xA7 are the driver's control datagrams.
// All multi-byte integers on the wire are big-endian. An address on the wire
// is a QVNetAddr4 of 8 bytes: u32 IPv4 address, u16 port, u16 extra.
//
//   0x80 data tunnel header (12 bytes, then a whole transport packet):
//        4 the sender's public address as it knows it
//   0x81 loop request / 0x82 loop reply (136 bytes, 44 at least):
//        4 the client's address as the server saw it (reply; 0 in a request)
//        12 the client's local address (request; 0 in a reply)
//        20 helpers 0..2 | 44 NAT verdict (12 bytes) | 56 helpers 3..6
//        88 48 bytes 0
//   0x87 age probe request / 0x88 answer (12): 4 u32 probe id, 8 u32 delay s
//   0x8B full-cone forward / 0x8C notice (20): 4 sender's public address,
//        12 the tested client's public address
//   0x8D external loop request / 0x8E reply (12): 4 an address (the
//        requester's public address in a request, as the helper saw it in
//        a reply)
//   0x83..0x86 proxy messages (44): 4 requester's public address, 12 its
//        local address, 20 its address as the server saw it, 28 the
//        destination's main address, 36 the destination's local address
//   0x89 connect request / 0x8A reply (44; flags 0x01 / 0x02: use the 0x80
//        header): 4 requester's public address, 12 its local address,
//        20 request: the address this copy went to, reply: the requester as
//        seen, 28 request: the destination's main address, reply: the
//        replier's public address, 36 reply: the replier's local address
//   0x8F..0x92 external proxy messages (180, or a short form of 84):
//        see QVUDP4ExtPxy
//   0x93 external connect request / 0x94 reply, 0x97 / 0x98 the same to a
//        local address (36): 4 request: the address this copy went to (0 in
//        0x97), reply: the requester as seen, 12 requester's public
//        address, 20 the destination's main address, 28 the sender's local
//        address
//   0x95 external hole request / 0x96 reply (20): 4 the sender's public
//        address, 12 the destination's main address
//   0xA0 forward request / 0xA1 reply (32): 4 requester's public address,
//        12 destination's main address, 20 forward node (0 for a new slot;
//        in a reply the node assigned, 0 for none), 28 u32 slot index << 16
//        | slot cookie (echoed)
//   0xA2 forward notify (44): 4 requester's public address, 12 the
//        destination's main address, 20 forward node, 28 16-byte key
//   0xA3 forward report (8): 4 u32 the node's status
//   0xA4 forward confirm (24): 4 pair side 0, 12 pair side 1, 20 u32 result
//   0xA5 forward active (28), flags 0x01 active, 0x02 keep-alive, 0x04
//        drop: 4 a peer's main address (towards the node: the other peer;
//        from the node: the sender), 12 forward node, 20 u32 datagrams sent
//        through the node, 24 u32 datagrams received through it
//   0xA6 forwarded data (20 + payload): 4 and 12 as in 0xA5, 20 the
//        transport packet, RC4-encrypted with the slot's key
//   0xA7 forward reject (20): 4 the destination asked for, 12 the node's
//        public address
//
// The NAT verdict (offset 44 of a loop message): u16 NatType | NatFlag,
// byte NatKeep, byte SymmetRute, u32 SameIP, u32 port data: for SymmetRute 5
// the three values as bytes (third << 16 | second << 8 | first), else
// second << 16 | low 16 bits of the first.
//
// Writers fill a caller's buffer; readers take the received bytes with their
// length and check it before reading. Pure functions: any thread.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"
#include "qvBigEndian.h"

// ---- QVNetAddr4 ----
// In memory: ip in network order, port and extra in host order.
struct QVNetAddr4 {
    uint32_t ip;
    uint16_t port;
    uint16_t extra;
};
static_assert(sizeof(QVNetAddr4) == 8, "QVNetAddr4 is 8 bytes");

constexpr uint32_t QV_ADDR4_SIZE = 8;

// IP and port equal (extra ignored).
inline bool qvAddr4Equal(const QVNetAddr4& a, const QVNetAddr4& b)
{
    return a.ip == b.ip && a.port == b.port;
}
// IP and port both set.
inline bool qvAddr4Complete(const QVNetAddr4& a)
{
    return a.ip != 0 && a.port != 0;
}
// A key for hash maps: IP and port.
inline uint64_t qvAddr4Key(const QVNetAddr4& a)
{
    return static_cast<uint64_t>(a.ip) << 16 | a.port;
}
// The last 4 IP bytes, the port and the extra field of a QVNetAddr.
QVNetAddr4 qvAddr4FromAddr(const QVNetAddr* addr);
// The plain IPv4 form (first 12 bytes zero).
QVNetAddr qvAddr4ToAddr(const QVNetAddr4& a);
// The 4 address bytes of a network-order IP, for "%u.%u.%u.%u" texts.
inline uint32_t qvIp4Byte(uint32_t ipNet, int i)
{
    return reinterpret_cast<const uint8_t*>(&ipNet)[i];
}
// Arguments for "%u.%u.%u.%u:%u" (and "%u.%u.%u.%u" with QV_IP4_ARGS).
#define QV_IP4_ARGS(ipNet)                                                                         \
    qvIp4Byte((ipNet), 0), qvIp4Byte((ipNet), 1), qvIp4Byte((ipNet), 2), qvIp4Byte((ipNet), 3)
#define QV_ADDR4_ARGS(a) QV_IP4_ARGS((a).ip), static_cast<unsigned>((a).port)

// ---- Big-endian fields (the shared helpers, under the driver's names) ----
inline void qvPutU16(uint8_t* p, uint32_t v)
{
    qvbe::PutU16(p, v);
}
inline void qvPutU32(uint8_t* p, uint32_t v)
{
    qvbe::PutU32(p, v);
}
inline uint16_t qvGetU16(const uint8_t* p)
{
    return qvbe::GetU16(p);
}
inline uint32_t qvGetU32(const uint8_t* p)
{
    return qvbe::GetU32(p);
}
// An address field: the IP bytes as they are, port and extra big-endian.
void qvAddr4Write(uint8_t* p, const QVNetAddr4& a);
QVNetAddr4 qvAddr4Read(const uint8_t* p);

// ---- Datagram kinds ----
enum : uint8_t {
    QV_UDP4_DATA = 0x80,               // data tunnel header
    QV_UDP4_LOOP_REQUEST = 0x81,       // client -> server
    QV_UDP4_LOOP_REPLY = 0x82,         // server -> client
    QV_UDP4_PXY_REQ_UP = 0x83,         // client -> server
    QV_UDP4_PXY_REQ_DOWN = 0x84,       // server -> peer
    QV_UDP4_PXY_REPLY_UP = 0x85,       // peer -> server
    QV_UDP4_PXY_REPLY_DOWN = 0x86,     // server -> requester
    QV_UDP4_AGE_REQUEST = 0x87,        // client's detect socket -> server
    QV_UDP4_AGE_ANSWER = 0x88,         // server -> detect socket
    QV_UDP4_CNNT_REQUEST = 0x89,       // peer -> peer (same public IP)
    QV_UDP4_CNNT_REPLY = 0x8A,         //
    QV_UDP4_FC_FORWARD = 0x8B,         // server -> third client
    QV_UDP4_FC_NOTICE = 0x8C,          // third client -> tested client
    QV_UDP4_EXT_LOOP_REQUEST = 0x8D,   // client -> helper
    QV_UDP4_EXT_LOOP_REPLY = 0x8E,     // helper -> client
    QV_UDP4_EXT_PXY_REQ_UP = 0x8F,     // client -> helper
    QV_UDP4_EXT_PXY_REQ_DOWN = 0x90,   // helper -> peer
    QV_UDP4_EXT_PXY_REPLY_UP = 0x91,   // peer -> helper
    QV_UDP4_EXT_PXY_REPLY_DOWN = 0x92, // helper -> requester
    QV_UDP4_EXT_CNNT_REQUEST = 0x93,   // peer -> peer (another public IP)
    QV_UDP4_EXT_CNNT_REPLY = 0x94,
    QV_UDP4_EXT_HOLE_REQUEST = 0x95,
    QV_UDP4_EXT_HOLE_REPLY = 0x96,
    QV_UDP4_EXT_LCL_CNNT_REQUEST = 0x97, // peer -> peer's local address
    QV_UDP4_EXT_LCL_CNNT_REPLY = 0x98,
    QV_UDP4_FWD_REQUEST = 0xA0, // peer -> server
    QV_UDP4_FWD_REPLY = 0xA1,   // server -> peer
    QV_UDP4_FWD_NOTIFY = 0xA2,  // peer -> server -> other peer
    QV_UDP4_FWD_REPORT = 0xA3,  // forward node -> server
    QV_UDP4_FWD_CONFIRM = 0xA4, // server -> forward node
    QV_UDP4_FWD_ACTIVE = 0xA5,  // peer -> forward node -> peer
    QV_UDP4_FWD_DATA = 0xA6,    // peer -> forward node -> peer
    QV_UDP4_FWD_REJECT = 0xA7,  // forward node -> peer
};

// Minimum size of a control datagram of this kind as read on the main
// socket; 0 for the kinds the main socket ignores (0x88, 0x99 to 0x9F,
// 0xA8 and above) and for transport kinds.
uint32_t qvUDP4MinSize(uint8_t kind);

// Writes the 4-byte header.
void qvUDP4Head(uint8_t* p, uint8_t kind, uint8_t flags);

// ---- Sizes ----
constexpr uint32_t QV_UDP4_HEAD = 4;
constexpr uint32_t QV_UDP4_DATA_HEAD = 12;
constexpr uint32_t QV_UDP4_LOOP_SIZE = 136;
constexpr uint32_t QV_UDP4_LOOP_MIN = 44;
constexpr uint32_t QV_UDP4_LOOP_WITH_NAT = 56; // a loop message carries the verdict
constexpr uint32_t QV_UDP4_SMALL = 12;         // 0x87, 0x88, 0x8D, 0x8E
constexpr uint32_t QV_UDP4_FC_SIZE = 20;       // 0x8B, 0x8C
constexpr uint32_t QV_UDP4_PXY_SIZE = 44;      // 0x83 to 0x86
constexpr uint32_t QV_UDP4_HELPERS = 7;

// Flag bit 0 of a loop message: the verdict at offset 44 is the client's
// report.
constexpr uint8_t QV_UDP4_LOOP_REPORT = 0x01;

// ---- NAT verdict ----
// NatType values (low byte) and NatFlag bits.
enum : uint32_t {
    QV_NAT_UNKNOWN = 0,
    QV_NAT_PUBLIC = 1,
    QV_NAT_CONE = 2,
    QV_NAT_SYMMETRIC = 3,
    QV_NAT_TYPE_MASK = 0xFF,
    QV_NAT_FULL_CONE = 0x100,
    QV_NAT_MULTI_IP = 0x400,
};

struct QVUDP4Nat {
    uint32_t type;    // NatType | NatFlag (16 bits on the wire)
    uint32_t keep;    // NatKeep seconds (one byte on the wire)
    uint32_t rute;    // SymmetRute (one byte)
    uint32_t sameIp;  // network order
    uint32_t data[3]; // port data
};
void qvUDP4NatWrite(const QVUDP4Nat& nat, uint8_t p[12]);
void qvUDP4NatRead(const uint8_t p[12], QVUDP4Nat* nat);

// ---- Loop request and reply ----
struct QVUDP4Loop {
    uint8_t kind;     // 0x81 or 0x82
    uint8_t flags;    // QV_UDP4_LOOP_REPORT
    QVNetAddr4 seen;  // offset 4
    QVNetAddr4 local; // offset 12
    QVNetAddr4 helper[QV_UDP4_HELPERS];
    uint32_t helperCount; // read: 3, or 7 when the datagram is 136 bytes or more
    uint32_t hasNat;      // read: 1 when the datagram reaches past offset 55
    QVUDP4Nat nat;
};
// The 136-byte form. Answers QV_UDP4_LOOP_SIZE.
uint32_t qvUDP4LoopWrite(const QVUDP4Loop& loop, uint8_t out[QV_UDP4_LOOP_SIZE]);
// 1 when the datagram holds at least 44 bytes; helpers 3 to 6 and the
// verdict are read only when present (else zero).
int qvUDP4LoopRead(const uint8_t* p, uint32_t len, QVUDP4Loop* loop);

// ---- Small datagrams ----
// 0x80 header, 0x8D, 0x8E: header and one address at offset 4 (12 bytes).
void qvUDP4AddrMsgWrite(uint8_t* p, uint8_t kind, uint8_t flags, const QVNetAddr4& a);
// 0x87, 0x88: probe id and delay (12 bytes).
void qvUDP4AgeWrite(uint8_t* p, uint8_t kind, uint32_t id, uint32_t delay);
// 0x8B, 0x8C: two addresses (20 bytes).
void qvUDP4FcWrite(uint8_t* p, uint8_t kind, const QVNetAddr4& a4, const QVNetAddr4& a12);

// ---- Statistics records for the data-collect client ----
// Action 4, NAT observation: u16 0, u16 n + 1, local, server, public
// address, then n pairs (helper address, public address that helper saw).
// 28 + 16 n bytes; 0 when the buffer is too small.
uint32_t qvUDP4StatNatWrite(const QVNetAddr4& local, const QVNetAddr4& server,
                            const QVNetAddr4& pub, const QVNetAddr4 (*pairs)[2], uint32_t n,
                            uint8_t* out, uint32_t cap);
// Action 5, port pattern: u16 0, u16 n, the probed helper, the public
// address it saw, n ports ascending. 20 + 2 n bytes; 0 when it does not fit.
uint32_t qvUDP4StatPortWrite(const QVNetAddr4& helper, const QVNetAddr4& seen,
                             const uint16_t* ports, uint32_t n, uint8_t* out, uint32_t cap);

// ---- Hole punching ----
constexpr uint32_t QV_UDP4_CNNT_SIZE = 44;        // 0x89, 0x8A
constexpr uint32_t QV_UDP4_EXT_CNNT_SIZE = 36;    // 0x93, 0x94, 0x97, 0x98
constexpr uint32_t QV_UDP4_EXT_HOLE_SIZE = 20;    // 0x95, 0x96
constexpr uint32_t QV_UDP4_EXT_PXY_SHORT = 84;    // 0x8F to 0x92, short form
constexpr uint32_t QV_UDP4_EXT_PXY_SIZE = 180;    // 0x8F to 0x92
constexpr uint32_t QV_UDP4_CNNT_ADDRS = 3;        // connect addresses on the wire
constexpr uint8_t QV_UDP4_CNNT_HEADER_REQ = 0x01; // 0x89: answer with the 0x80 header
constexpr uint8_t QV_UDP4_CNNT_HEADER_REP = 0x02; // 0x8A: the same
constexpr uint8_t QV_UDP4_EXTPXY_AGAIN = 0x01;    // 0x91/0x92: ask again
constexpr uint8_t QV_UDP4_EXTPXY_SPRAY = 0x02;    // spray fields present

// Messages made of the 4-byte header and n addresses from offset 4 (proxy,
// connect, external connect, hole and local connect messages).
// Writes 4 + 8 n bytes and answers that size.
uint32_t qvUDP4AddrsWrite(uint8_t* p, uint8_t kind, uint8_t flags, const QVNetAddr4* addrs,
                          uint32_t n);
// 1 when the datagram holds 4 + 8 n bytes; the addresses as on the wire
// (extra fields kept).
int qvUDP4AddrsRead(const uint8_t* p, uint32_t len, QVNetAddr4* addrs, uint32_t n);

// External proxy message 0x8F to 0x92.
//   4 the requester as the helper saw it, 12 requester's public address,
//   20 destination's main address, 28 3 requester's connect addresses,
//   52 3 addresses: in 0x8F/0x90 the destination addresses aimed at, in
//   0x91/0x92 the destination's connect addresses, 76 u16 requester
//   NatType|NatFlag, 78 its SymmetRute, 79 its NatKeep, 80 u16 destination
//   NatType|NatFlag, 82 its SymmetRute, 83 its NatKeep; the long form adds
//   84 the requester's local address, 100 the destination's local address,
//   116 4 spray bytes (state, period, count, budget), zeros elsewhere.
// A connect address's extra field is its port range (0 counts as 1).
struct QVUDP4ExtPxy {
    uint8_t kind;
    uint8_t flags;
    QVNetAddr4 seen, pub, dst;
    QVNetAddr4 cnnt[QV_UDP4_CNNT_ADDRS];
    QVNetAddr4 aim[QV_UDP4_CNNT_ADDRS];
    uint32_t reqType, reqRute, reqKeep;
    uint32_t dstType, dstRute, dstKeep;
    QVNetAddr4 reqLocal, dstLocal; // long form only
    uint8_t spray[4];              // long form only
    uint32_t full;                 // 1: the 180-byte form
};
// Writes 180 or 84 bytes (by full) and answers that size.
uint32_t qvUDP4ExtPxyWrite(const QVUDP4ExtPxy& m, uint8_t out[QV_UDP4_EXT_PXY_SIZE]);
// 1 when the datagram holds at least 84 bytes; the long fields are read
// (full 1) only when it holds 180.
int qvUDP4ExtPxyRead(const uint8_t* p, uint32_t len, QVUDP4ExtPxy* msg);

// ---- Forward nodes (0xA0 to 0xA7) ----
constexpr uint32_t QV_UDP4_FWD_KEY = 16;
constexpr uint32_t QV_UDP4_FWD_REQ_SIZE = 32;     // 0xA0, 0xA1
constexpr uint32_t QV_UDP4_FWD_NOTIFY_SIZE = 44;  // 0xA2
constexpr uint32_t QV_UDP4_FWD_REPORT_SIZE = 8;   // 0xA3
constexpr uint32_t QV_UDP4_FWD_CONFIRM_SIZE = 24; // 0xA4
constexpr uint32_t QV_UDP4_FWD_ACTIVE_SIZE = 28;  // 0xA5
constexpr uint32_t QV_UDP4_FWD_DATA_HEAD = 20;    // 0xA6 before its payload
constexpr uint32_t QV_UDP4_FWD_REJECT_SIZE = 20;  // 0xA7
// Flags of 0xA5.
enum : uint8_t {
    QV_UDP4_FWD_FLAG_ACTIVE = 0x01,
    QV_UDP4_FWD_FLAG_KEEP = 0x02,
    QV_UDP4_FWD_FLAG_DROP = 0x04,
};

// Every field of the forward-node datagrams; each kind uses some of them.
struct QVUDP4Fwd {
    uint8_t kind;
    uint8_t flags;                // 0xA5
    QVNetAddr4 a4;                // offset 4 (0xA3: unused)
    QVNetAddr4 a12;               // offset 12
    QVNetAddr4 a20;               // offset 20 (0xA0 to 0xA2)
    uint32_t word;                // 0xA0/0xA1 offset 28; 0xA3 offset 4; 0xA4 offset 20
    uint32_t sent;                // 0xA5 offset 20
    uint32_t received;            // 0xA5 offset 24
    uint8_t key[QV_UDP4_FWD_KEY]; // 0xA2 offset 28
};
// The fixed size of a forward-node kind (for 0xA6 the header before the
// payload); 0 for other kinds.
uint32_t qvUDP4FwdSize(uint8_t kind);
// Writes the datagram of m.kind; its size, 0 for another kind or when it does
// not fit cap. 0xA6 writes the 20-byte header only.
uint32_t qvUDP4FwdWrite(const QVUDP4Fwd& m, uint8_t* p, uint32_t cap);
// Reads a forward-node datagram; 1 when the kind is one of 0xA0 to 0xA7 and
// the datagram holds at least its size.
int qvUDP4FwdRead(const uint8_t* p, uint32_t len, QVUDP4Fwd* msg);
