#include "CQVSockBufPool.h"

#include <cstddef>
#include <new>

#include "CQVLog.h"
#include "qvDebug.h"

namespace {

QVSockBuf* FromLink(QVListLink* link)
{
    // The link is the record's first member.
    return reinterpret_cast<QVSockBuf*>(link);
}

void Destroy(QVSockBuf* buf)
{
    delete[] buf->data;
    delete buf;
}

} // namespace

static_assert(offsetof(QVSockBuf, link) == 0, "the list link comes first");

uint32_t CQVSockBufPool::CapacityFor(uint32_t len, uint32_t room)
{
    return (len + room + 96 + kClassUnit - 1) / kClassUnit * kClassUnit;
}

QVSockBuf* CQVSockBufPool::BufAlloc(uint32_t len, uint32_t room)
{
    if (len > kMaxLength || room > kMaxLength || len + room > kMaxLength) {
        qvDebugOut("CQVSockBufPool::BufAlloc, uSizeTemp too long");
        return nullptr;
    }
    const uint32_t capacity = CapacityFor(len, room);
    const uint32_t cls = capacity / kClassUnit - 1;
    QVSockBuf* buf = FromLink(qvListPopFront(&m_free[cls]));
    if (buf == nullptr) {
        buf = new (std::nothrow) QVSockBuf{};
        if (buf != nullptr) {
            buf->data = new (std::nothrow) uint8_t[capacity];
            if (buf->data == nullptr) {
                delete buf;
                buf = nullptr;
            }
        }
        if (buf == nullptr) {
            qvLog(1, "Socket::BufAlloc: no free buffer.");
            return nullptr;
        }
        buf->capacity = capacity;
    }
    buf->tag = 0;
    buf->offset = kHeadroom;
    buf->length = room + len;
    buf->spare = 0;
    qvListAppend(&m_used, &buf->link);
    ++m_uUsed;
    return buf;
}

void CQVSockBufPool::BufFree(QVSockBuf* buf)
{
    if (buf == nullptr) {
        qvDebugOut("CQVSocket::BufFree: NULL");
        return;
    }
    const uint32_t cls = buf->capacity / kClassUnit;
    if (buf->capacity % kClassUnit != 0 || cls < 1 || cls > kClasses || buf->link.list != &m_used) {
        qvDebugOut("CQVSocket::BufFree: Invalid buffer size.");
        return;
    }
    qvListRemove(&m_used, &buf->link);
    --m_uUsed;
    qvListPushFront(&m_free[cls - 1], &buf->link);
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
