#include "CQVSockBufPool.h"

#include <cstddef>
#include <new>

#include "CQVLog.h"
#include "qvDebug.h"

namespace {

QVSockBuf* FromLink(QVListLink* pLink)
{
    // The link is the record's first member.
    return reinterpret_cast<QVSockBuf*>(pLink);
}

void Destroy(QVSockBuf* pBuf)
{
    delete[] pBuf->data;
    delete pBuf;
}

} // namespace

static_assert(offsetof(QVSockBuf, link) == 0, "the list link comes first");

uint32_t CQVSockBufPool::CapacityFor(uint32_t uLen, uint32_t uRoom)
{
    return (uLen + uRoom + 96 + kClassUnit - 1) / kClassUnit * kClassUnit;
}

QVSockBuf* CQVSockBufPool::BufAlloc(uint32_t uLen, uint32_t uRoom)
{
    if (uLen > kMaxLength || uRoom > kMaxLength || uLen + uRoom > kMaxLength) {
        qvDebugOut("CQVSockBufPool::BufAlloc, uSizeTemp too long");
        return nullptr;
    }
    const uint32_t uCapacity = CapacityFor(uLen, uRoom);
    const uint32_t uClass = uCapacity / kClassUnit - 1;
    QVSockBuf* pBuf = FromLink(qvListPopFront(&m_free[uClass]));
    if (pBuf == nullptr) {
        pBuf = new (std::nothrow) QVSockBuf{};
        if (pBuf != nullptr) {
            pBuf->data = new (std::nothrow) uint8_t[uCapacity];
            if (pBuf->data == nullptr) {
                delete pBuf;
                pBuf = nullptr;
            }
        }
        if (pBuf == nullptr) {
            qvLog(1, "Socket::BufAlloc: no free buffer.");
            return nullptr;
        }
        pBuf->capacity = uCapacity;
    }
    pBuf->tag = 0;
    pBuf->offset = kHeadroom;
    pBuf->length = uRoom + uLen;
    pBuf->spare = 0;
    qvListAppend(&m_used, &pBuf->link);
    ++m_uUsed;
    return pBuf;
}

void CQVSockBufPool::BufFree(QVSockBuf* pBuf)
{
    if (pBuf == nullptr) {
        qvDebugOut("CQVSocket::BufFree: NULL");
        return;
    }
    const uint32_t uClass = pBuf->capacity / kClassUnit;
    if (pBuf->capacity % kClassUnit != 0 || uClass < 1 || uClass > kClasses ||
        pBuf->link.list != &m_used) {
        qvDebugOut("CQVSocket::BufFree: Invalid buffer size.");
        return;
    }
    qvListRemove(&m_used, &pBuf->link);
    --m_uUsed;
    qvListPushFront(&m_free[uClass - 1], &pBuf->link);
}

void CQVSockBufPool::Clean()
{
    for (CQVList& list : m_free)
        while (QVListLink* p = qvListPopFront(&list))
            Destroy(FromLink(p));
    while (QVListLink* p = qvListPopFront(&m_used))
        Destroy(FromLink(p));
    m_uUsed = 0;
}
