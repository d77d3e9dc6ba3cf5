/*
 * Builds a table of block descriptors sized from a byte total and frees what is still linked in
 * it; Initialize begins with Clean, so it may be called again.
 */
#include "CQVBufPool.h"

#include <cstddef>
#include <new>

#include "qvAlloc.h"

int CQVBufPool::Initialize(uint32_t unitSize, uint32_t blockSize, uint32_t total)
{
    Clean();
    if (unitSize == 0 || blockSize == 0 || total == 0)
        return 0;
    // Rounds up without first adding to total, which could wrap: 100 bytes in blocks of 32 give 3
    // + 1 = 4 descriptors.
    uint32_t count = total / blockSize + (total % blockSize ? 1 : 0);
    void* block = qvAlloc(sizeof(Descriptor) * size_t(count));
    if (!block)
        return 0;
    m_table = static_cast<Descriptor*>(block);
    for (uint32_t i = 0; i < count; ++i)
        new (&m_table[i]) Descriptor();
    m_count = count;
    m_unitSize = unitSize;
    m_blockSize = blockSize;
    m_total = blockSize * count;
    return 1;
}

void CQVBufPool::Clean()
{
    for (uint32_t i = 0; i < m_count; ++i) {
        for (CQVList& list : m_table[i].lists) {
            while (QVListLink* link = qvListPopFront(&list)) {
                // The cast relies on link being the first member.
                QVBufPoolElem* elem = reinterpret_cast<QVBufPoolElem*>(link);
                qvFree(elem->data);
                delete elem;
            }
        }
    }
    qvFree(m_table);
    m_table = nullptr;
    m_count = 0;
    m_unitSize = 0;
    m_blockSize = 0;
    m_total = 0;
}
