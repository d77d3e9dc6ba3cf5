// The server's configured helpers (see CQVUDP4CfgHelpers.h).
#include "CQVUDP4CfgHelpers.h"

void CQVUDP4CfgHelpers::Set(const QVNetAddr4* list, uint32_t count)
{
    // All kCount slots are read whatever count says, so list must be that long. Nothing takes
    // effect before Apply.
    for (uint32_t i = 0; i < kCount; ++i)
        m_new[i] = list[i];
    m_uNewCount = count;
    m_bChanged = 1;
}

void CQVUDP4CfgHelpers::Apply()
{
    if (!m_bChanged)
        return;
    m_bChanged = 0;
    for (uint32_t i = 0; i < kCount; ++i) {
        // An unchanged address keeps its failure count; a new one in the slot starts at zero.
        if (!qvAddr4Equal(m_cfg[i].addr, m_new[i])) {
            m_cfg[i].addr = m_new[i];
            m_cfg[i].failures = 0;
        }
    }
    m_uCount = m_uNewCount;
}

void CQVUDP4CfgHelpers::Reset()
{
    // Addresses and failure counts stay in m_cfg, so setting the same list again does not forgive
    // failed helpers.
    m_uCount = 0;
    m_uNewCount = 0;
    m_bChanged = 0;
}

void CQVUDP4CfgHelpers::Clear()
{
    for (Entry& e : m_cfg)
        e = Entry{};
    m_uCount = 0;
}

void CQVUDP4CfgHelpers::Fail(const QVNetAddr4& a)
{
    for (uint32_t i = 0; i < m_uCount; ++i) {
        if (qvAddr4Equal(m_cfg[i].addr, a))
            ++m_cfg[i].failures;
    }
}

bool CQVUDP4CfgHelpers::Addr(uint32_t i, QVNetAddr4* addr) const
{
    if (i >= m_uCount)
        return false;
    *addr = m_cfg[i].addr;
    return true;
}

uint32_t CQVUDP4CfgHelpers::Choose(uint32_t first, uint32_t end, uint32_t* index)
{
    uint32_t filled = first;
    for (uint32_t t = 0; t < m_uCount && filled < end; ++t) {
        // The rotation carries over between calls, skipped helpers included: with 3 helpers and
        // m_uRotate at 4, the scan begins at index 1 and visits each once at most.
        const uint32_t i = m_uRotate++ % m_uCount;
        if (m_cfg[i].failures < kFailMax)
            index[filled++] = i;
    }
    return filled;
}
