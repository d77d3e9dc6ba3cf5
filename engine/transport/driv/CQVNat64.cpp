#include "CQVNat64.h"

#include <cstring>

int CQVNat64::PrefixSet(const QVNetAddr* pServer, const QVNetAddr* pPublic)
{
    if (pServer == nullptr || pPublic == nullptr)
        return 0;
    if (qvAddrType(pPublic) != QV_ADDR_IPV4 || qvAddrType(pServer) != QV_ADDR_IPV6)
        return 0;
    uint32_t uExpect = kNone;
    if (m_uState.compare_exchange_strong(uExpect, kWriting, std::memory_order_acquire)) {
        memcpy(m_prefix, pServer->ip, kPrefixSize);
        m_uState.store(kLearned, std::memory_order_release);
    }
    // Another caller writing at the same moment learns its own prefix; this
    // one counts as learnt before.
    return 1;
}

int CQVNat64::IsLearned(uint8_t* pPrefix) const
{
    if (m_uState.load(std::memory_order_acquire) != kLearned)
        return 0;
    if (pPrefix != nullptr)
        memcpy(pPrefix, m_prefix, kPrefixSize);
    return 1;
}

int CQVNat64::AddrMap(QVNetAddr* pAddr) const
{
    if (pAddr == nullptr || !IsLearned() || qvAddrType(pAddr) != QV_ADDR_IPV4)
        return 0;
    memcpy(pAddr->ip, m_prefix, kPrefixSize);
    return 1;
}

int CQVNat64::AddrCheck(const QVNetAddr* pAddr) const
{
    if (pAddr == nullptr || !IsLearned())
        return 0;
    return memcmp(pAddr->ip, m_prefix, kPrefixSize) == 0 ? 1 : 0;
}

int CQVNat64::AddrUnmap(QVNetAddr* pAddr) const
{
    if (!AddrCheck(pAddr))
        return 0;
    memset(pAddr->ip, 0, 12);
    return 1;
}
