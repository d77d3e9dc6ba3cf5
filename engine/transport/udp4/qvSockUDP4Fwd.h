// Forward nodes of the UDP over IPv4 driver: when two peers cannot reach
// each other directly, a third client with a public address or a full-cone
// NAT forwards their datagrams. Three roles take part:
// - the forward node (CQVUDP4FwdNode) announces itself to the server with
//   reports, takes the pair the server confirms and forwards datagrams
//   between the two within a rate limit;
// - the server (CQVUDP4FwdPool) keeps the announced nodes free or busy and
//   assigns one to a pair on request;
// - each peer (CQVUDP4FwdPeer) keeps up to 3 forward-node slots per hole
//   (QVUDP4HoleFwd), asks the server for nodes, tells the other peer which
//   node and key to use, keeps the slots alive, measures their delivery
//   rate and sends its packets RC4-encrypted with the slot's key.
//
// The slot's key reaches the other peer in a notify that the server passes
// on, so the server can read the forwarded traffic; the transport's own link
// encryption is what keeps it private. The key only stops the forward node
// itself from reading along.
//
// The three classes are plain logic over IQVUDP4FwdEnv (sending, clocks, the
// driver's addresses and settings): the driver implements it, the tests
// drive it by hand. They are called under the driver's main lock.
#pragma once
#include <atomic>
#include <cstdint>

#include "qvSockUDP4Msg.h"

constexpr uint32_t QV_UDP4_FWD_SLOTS = 3;
constexpr uint32_t QV_UDP4_FWD_NONE = 0xFFFF; // no slot

// The driver's forward-node settings (its private interface's SetParam
// types 0 to 3), read and written by any thread: the role's rate limit and
// traffic threshold (bytes/s), how long a silent hole waits before asking
// for a node (s), and whether peers use forward nodes.
struct QVUDP4FwdSettings {
    std::atomic<uint32_t> speed{0};
    std::atomic<uint32_t> gate{16384};
    std::atomic<uint32_t> wait{5};
    std::atomic<uint32_t> use{0};
};

// Slot status.
enum : uint16_t {
    QV_FWD_SLOT_EMPTY = 0,
    QV_FWD_SLOT_REQUESTED = 1,
    QV_FWD_SLOT_REPLIED = 2,
    QV_FWD_SLOT_FAILED = 3,
    QV_FWD_SLOT_PASSIVE = 4,
    QV_FWD_SLOT_ACTIVE = 5,
};
// Block state.
enum : uint32_t {
    QV_FWD_BLOCK_NONE = 0,
    QV_FWD_BLOCK_REQUESTING = 1,
    QV_FWD_BLOCK_PASSIVE = 4,
    QV_FWD_BLOCK_CONNECTED = 5,
};

struct QVUDP4FwdSlot {
    uint16_t status;
    uint16_t cookie;
    uint32_t tick;     // seconds
    uint32_t drive;    // seconds: last resend driven by a route
    uint32_t sent;     // datagrams sent through the node
    uint32_t received; // datagrams received through the node
    QVNetAddr4 node;
    uint8_t key[QV_UDP4_FWD_KEY];
};

// A hole's forward-node block; all zero while unused.
struct QVUDP4HoleFwd {
    uint32_t state;
    uint32_t tick;  // seconds of the last forward activity
    uint32_t count; // slots in use (0 to 3), packed from slot 0
    uint32_t next;  // round-robin position
    QVUDP4FwdSlot slot[QV_UDP4_FWD_SLOTS];
};

// What a peer's slot logic sees of a hole.
struct QVUDP4FwdHoleRef {
    QVUDP4HoleFwd* pFwd;
    QVNetAddr4 main;  // the peer's main address
    QVNetAddr4 relay; // where introductions go (0 when none)
};

// The driver, as the forward-node logic uses it (main lock held).
class IQVUDP4FwdEnv {
public:
    virtual ~IQVUDP4FwdEnv() = default;
    // Sends from the main socket.
    virtual void FwdSend(const uint8_t* p, uint32_t len, const QVNetAddr4& to) = 0;
    // The seconds tick and the select thread's millisecond value.
    virtual uint32_t FwdSeconds() = 0;
    virtual uint32_t FwdMillis() = 0;
    virtual QVNetAddr4 FwdAddrMain() = 0;
    virtual QVNetAddr4 FwdAddrPub() = 0;
    // NatType | NatFlag of this node.
    virtual uint32_t FwdNatType() = 0;
    // Settings: rate limit (bytes/s), traffic threshold (bytes/s).
    virtual uint32_t FwdRate() = 0;
    virtual uint32_t FwdGate() = 0;
    // The hole of a peer's main address; 0 when there is none.
    virtual int FwdHole(const QVNetAddr4& main, QVUDP4FwdHoleRef* ref) = 0;
};
