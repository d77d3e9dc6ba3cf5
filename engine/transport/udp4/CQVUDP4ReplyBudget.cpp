/*
 * Decides whether a reply may go back to an address: bytes received from it are banked as credit
 * and pay for replies, and a rationed unpaid reply covers a shortfall. Take works on the one slot
 * the address hashes to. Second has to run every second, or the shared ration stays used up.
 */
#include "CQVUDP4ReplyBudget.h"

#include <algorithm>

#include "qvOsRandom.h"

// The low bit keeps the key odd, so it is never 0 and multiplying by it loses no bits of the hash.
CQVUDP4ReplyBudget::CQVUDP4ReplyBudget() : m_uKey(qvOsRandom32() | 1)
{
}

CQVUDP4ReplyBudget::Slot& CQVUDP4ReplyBudget::SlotOf(uint32_t ip)
{
    if (m_slots.empty())
        m_slots.assign(kSlots, Slot{}); // made on the first reply: servers only
    uint32_t h = (ip ^ m_uKey) * 0x9E3779B1u;
    h ^= h >> 16;
    h *= m_uKey;
    Slot& s = m_slots[(h >> 16) % kSlots];
    if (!s.used || s.ip != ip) {
        s = Slot{};
        s.ip = ip;
        s.used = true;
    }
    return s;
}

bool CQVUDP4ReplyBudget::Take(uint32_t ip, uint32_t received, uint32_t reply, uint32_t now)
{
    Slot& s = SlotOf(ip);
    // Refused requests still bank their bytes. After an unpaid reply, 40-byte requests for a
    // 136-byte reply reach 40, 80 and 120, and the fourth pays at 160, leaving 24.
    s.credit = std::min(kCreditMax, s.credit + received);
    if (s.credit >= reply) {
        s.credit -= reply;
        return true;
    }
    if ((s.unpaid && now - s.unpaidAt < kAllowanceSeconds) || m_uUnpaid >= kAllowancePerSecond)
        return false;
    s.unpaid = true;
    s.unpaidAt = now;
    s.credit = 0;
    ++m_uUnpaid;
    return true;
}

void CQVUDP4ReplyBudget::Clear()
{
    m_slots.clear();
    m_uUnpaid = 0;
}
