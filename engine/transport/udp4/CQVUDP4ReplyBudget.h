// What the server sends back to an address that has shown no more than
// that it can send: loop replies (136 bytes) go to the source of a loop
// request or of a data tunnel header, without a handshake, and the source
// address of a datagram can be forged. So the replies to one IPv4 address
// are paid from the bytes that came from it: a full loop request (136
// bytes, as every client of this driver sends) pays its own reply, a short
// one or a small tunnel header only a part. Beyond what an address paid it
// gets one reply every kAllowanceSeconds, and all addresses together
// kAllowancePerSecond such replies a second. A flood under a forged source
// thereby draws no more bytes to its victim than it sent (plus one reply
// now and then), and other addresses keep their own budgets.
//
// Owns: a fixed table of kSlots addresses (made at the first reply),
// placed by a keyed hash of the address (an address that lands on a taken
// slot starts afresh there: what it costs is the credit the other address
// had banked).
//
// Threads and lock: the select thread, under the driver's main lock.
#pragma once
#include <cstdint>
#include <vector>

class CQVUDP4ReplyBudget {
public:
    static constexpr uint32_t kSlots = 4096;
    static constexpr uint32_t kCreditMax = 4096;        // bytes one address banks
    static constexpr uint32_t kAllowanceSeconds = 10;   // one unpaid reply per address this often
    static constexpr uint32_t kAllowancePerSecond = 64; // unpaid replies a second, all addresses

    CQVUDP4ReplyBudget();

    // A datagram of `received` bytes came from ip (network order) at
    // second `now`; true when a reply of `reply` bytes may go back to it
    // (and it is counted).
    bool Take(uint32_t ip, uint32_t received, uint32_t reply, uint32_t now);
    // Once a second: the unpaid replies of the next second start at 0.
    void Second() { m_uUnpaid = 0; }
    void Clear();

private:
    struct Slot {
        uint32_t ip = 0;
        uint32_t credit = 0;
        uint32_t unpaidAt = 0; // second of the last unpaid reply
        bool used = false;
        bool unpaid = false; // an unpaid reply went
    };
    Slot& SlotOf(uint32_t ip);

    std::vector<Slot> m_slots;
    uint32_t m_uKey; // keys the hash, so no one can aim at another's slot
    uint32_t m_uUnpaid = 0;
};
