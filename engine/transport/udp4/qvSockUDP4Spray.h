// Spray punching of the UDP over IPv4 driver against symmetric NATs with a
// port pattern (SymmetRute 5: period, count, multiplier).
//
// The symmetric side opens a few hundred extra sockets (spray sockets,
// CQVSocketUDP4SprayTable) and sends external connect requests from them in
// bursts; each new socket takes the NAT's next public port. The cone side
// sends external connect requests to the ports the pattern predicts, one
// slot of the period per pass step, paced so a round covers the port space
// evenly. The two sides agree through four bytes of the external proxy
// messages (offset 116: state, period, count, budget).
//
// This header holds the per-hole prediction and spray block and the pure
// rules (sizes, budgets, pacing, the ports of a pass step, the positions of
// a burst), which the tests drive on a hand-moved clock.
//
// Plain data and pure functions: the driver's main lock guards a hole's
// block; the functions may run on any thread.
#pragma once
#include <cstdint>
#include <vector>

#include "qvSockUDP4Msg.h"

// ---- Sizes ----
constexpr uint32_t QV_SPRAY_MAX_SOCKETS = 384;   // the table's capacity
constexpr uint32_t QV_SPRAY_EXTRA_BASE = 256;    // sockets beyond max(period, 32)
constexpr uint32_t QV_SPRAY_FALLBACK_BASE = 128; // the second attempt's
constexpr uint32_t QV_SPRAY_MIN_PERIOD = 32;
constexpr uint32_t QV_SPRAY_SLOTS = 64;         // cone side: at most this many slots
constexpr uint32_t QV_SPRAY_BURST = 16;         // symmetric side: datagrams per tick
constexpr uint32_t QV_SPRAY_EXTRA = 2;          // extra peer addresses kept
constexpr uint32_t QV_SPRAY_FIRST_PORT = 2048;  // predicted ports start here
constexpr uint32_t QV_SPRAY_TICK_MS = 100;      // symmetric side's timer period
constexpr uint32_t QV_SPRAY_PORT_SPACE = 63488; // 65536 - 2048
constexpr uint32_t QV_SPRAY_OPEN_TRIES = 64;

// Offsets of the spray fields in an external proxy message (0x8F to 0x92,
// 180-byte form); flag 0x02 of byte 2 says they are present.
constexpr uint32_t QV_SPRAY_OFF_STATE = 116;
constexpr uint32_t QV_SPRAY_OFF_PERIOD = 117;
constexpr uint32_t QV_SPRAY_OFF_COUNT = 118;
constexpr uint32_t QV_SPRAY_OFF_BUDGET = 119;
constexpr uint8_t QV_SPRAY_FLAG = 0x02;

// The prediction mark that puts a hole in spray mode.
constexpr uint32_t QV_SPRAY_MARK = 5;

enum : uint32_t {
    QV_SPRAY_PASSIVE = 0, // sprays to predicted ports (cone side)
    QV_SPRAY_ACTIVE = 1,  // sprays from its spray sockets (symmetric side)
};
enum : uint32_t {
    QV_SPRAY_IDLE = 0,
    QV_SPRAY_SPRAYING = 1,
    QV_SPRAY_DONE = 2,
};

// A hole's spray block, valid while the hole is in spray mode: its
// prediction mark (the SymmetRute its connect addresses were predicted
// with, kept by hole punching) is 5. Entering spray mode clears the block.
struct QVUDP4HoleSpray {
    uint32_t role;      // QV_SPRAY_ACTIVE or QV_SPRAY_PASSIVE
    uint32_t state;     // QV_SPRAY_IDLE, _SPRAYING, _DONE
    uint32_t roundTick; // milliseconds of the last round start
    uint32_t lastSend;  // milliseconds of the last burst or pass step
    // Active role.
    uint32_t peerState; // the peer's state as last reported
    uint32_t next;      // the next spray socket position
    uint32_t reverse;   // positions count down from the last socket
    uint32_t ref;       // spray socket reference (index << 16 | cookie), 0 none
    uint32_t extraCount;
    QVNetAddr4 extra[QV_SPRAY_EXTRA]; // further public addresses of the peer
    // Passive role.
    uint32_t period, count, budget; // the peer's values
    uint32_t passes;
    uint8_t marks[QV_SPRAY_SLOTS]; // slots sprayed in this pass
    uint32_t extraIpCount;
    uint32_t extraIp[QV_SPRAY_EXTRA]; // further public IPs of the peer (network order)
};

inline bool qvUDP4SprayOn(uint32_t mark)
{
    return mark == QV_SPRAY_MARK;
}
// Puts a hole into spray mode in a role (unless it is there in that role
// already): the block is cleared and the prediction mark becomes 5.
void qvUDP4SprayEnter(uint32_t* mark, QVUDP4HoleSpray* spray, uint32_t role);
// A passive spray sent to this port of one of the peer's IPs: a port of
// the grid 2048 + period x slot + k x step + period / 2.
bool qvUDP4SprayOnGrid(const QVUDP4HoleSpray& s, uint32_t port);

// ---- Symmetric side: sizes ----
// Spray sockets for period p on top of `base` (256 first, 128 on the
// second attempt): max(p, 32) + base.
uint32_t qvUDP4SprayCount(uint32_t period, uint32_t base);
// Per-hole budget: for p of 1 or less 252 (base 256) or 128 (base 128);
// else base / p, divided by the multiplier when that is above 1; at least 1.
uint32_t qvUDP4SprayBudget(uint32_t period, uint32_t mult, uint32_t base);

// Positions of one burst: from `next` up to 16 further, below `count`;
// the socket index of a position is the position, or count - 1 - position
// with the reverse flag. Fills index (room for QV_SPRAY_BURST) and answers
// how many; *next becomes the end of the positions.
uint32_t qvUDP4SprayBurst(uint32_t* next, uint32_t count, uint32_t reverse,
                          uint32_t index[QV_SPRAY_BURST]);

// ---- Cone side ----
// Timer period of the pass steps: 63488 / (period x count x budget) x 5 ms,
// in that integer order; never below the symmetric side's 100 ms tick (a
// product above the port space would otherwise give 0).
uint32_t qvUDP4SprayPaceMs(uint32_t period, uint32_t count, uint32_t budget);
// Slots of a pass: min(count, 64).
inline uint32_t qvUDP4SpraySlots(uint32_t count)
{
    return count < QV_SPRAY_SLOTS ? count : QV_SPRAY_SLOTS;
}
// The ports one pass step of slot s sprays to: P + period / 2 for P =
// 2048 + period x s + k x (period x budget x slots), ascending on an even
// pass and descending on an odd one; ports above 65535 are left out.
std::vector<uint16_t> qvUDP4SprayPassPorts(uint32_t period, uint32_t budget, uint32_t count,
                                           uint32_t slot, uint32_t pass);
// The slot of the next pass step: from start (modulo the slots) forward,
// wrapping, to the first unmarked one. -1 when every slot is marked.
int qvUDP4SprayPickSlot(const uint8_t* marks, uint32_t slots, uint32_t start);
