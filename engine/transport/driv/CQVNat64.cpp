/*
 * Learns a NAT64 prefix from a server's IPv6 address when the node's public address is IPv4, then
 * maps addresses with it. The state goes once from kNone through kWriting to kLearned, and the
 * first prefix stays. The release store pairs with the acquire load in IsLearned, so readers that
 * see kLearned see the whole prefix.
 */
#include "CQVNat64.h"

#include <cstring>

int CQVNat64::PrefixSet(const QVNetAddr* server, const QVNetAddr* isPublic)
{
    if (server == nullptr || isPublic == nullptr)
        return 0;
    if (qvAddrType(isPublic) != QV_ADDR_IPV4 || qvAddrType(server) != QV_ADDR_IPV6)
        return 0;
    uint32_t expect = kNone;
    if (m_uState.compare_exchange_strong(expect, kWriting, std::memory_order_acquire)) {
        memcpy(m_prefix, server->ip, kPrefixSize);
        m_uState.store(kLearned, std::memory_order_release);
    }
    // Another caller writing at the same moment learns its own prefix; this
    // one counts as learnt before.
    return 1;
}

int CQVNat64::IsLearned(uint8_t* prefix) const
{
    if (m_uState.load(std::memory_order_acquire) != kLearned)
        return 0;
    if (prefix != nullptr)
        memcpy(prefix, m_prefix, kPrefixSize);
    return 1;
}

int CQVNat64::AddrMap(QVNetAddr* addr) const
{
    if (addr == nullptr || !IsLearned() || qvAddrType(addr) != QV_ADDR_IPV4)
        return 0;
    // Overwrites the leading bytes; the IPv4 address stays behind them.
    memcpy(addr->ip, m_prefix, kPrefixSize);
    return 1;
}

int CQVNat64::AddrCheck(const QVNetAddr* addr) const
{
    if (addr == nullptr || !IsLearned())
        return 0;
    return memcmp(addr->ip, m_prefix, kPrefixSize) == 0 ? 1 : 0;
}

int CQVNat64::AddrUnmap(QVNetAddr* addr) const
{
    if (!AddrCheck(addr))
        return 0;
    // Clearing 12 of the 16 bytes leaves the IPv4 part: 64:ff9b::c000:201 becomes 192.0.2.1.
    memset(addr->ip, 0, 12);
    return 1;
}
