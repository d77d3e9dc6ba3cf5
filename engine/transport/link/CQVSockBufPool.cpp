/*
 * Hands out packet buffers by size class without going to the heap for each one. BufAlloc rounds a
 * request up to a class, has Grow add a slab when that class's free list is empty, and moves one
 * record to the used list; BufFree moves it back. The slabs own both records and bytes, so Clean
 * ends the life of every buffer at once, including those a caller still holds.
 */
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

} // namespace

static_assert(offsetof(QVSockBuf, link) == 0, "the list link comes first");

uint32_t CQVSockBufPool::CapacityFor(uint32_t len, uint32_t room)
{
    return (len + room + 96 + kClassUnit - 1) / kClassUnit * kClassUnit;
}

QVSockBuf* CQVSockBufPool::BufAlloc(uint32_t len, uint32_t room)
{
    // Each value is tested alone first, so that len + room cannot wrap. The limit also keeps cls
    // inside m_free: 1336 + 96 rounds up to 1536, which is index 5.
    if (len > kMaxLength || room > kMaxLength || len + room > kMaxLength) {
        qvDebugOut("CQVSockBufPool::BufAlloc, uSizeTemp too long");
        return nullptr;
    }
    const uint32_t capacity = CapacityFor(len, room);
    const uint32_t cls = capacity / kClassUnit - 1;
    if (m_free[cls].head == nullptr && !Grow(cls, capacity)) {
        qvLog(1, "Socket::BufAlloc: no free buffer.");
        return nullptr;
    }
    QVSockBuf* buf = FromLink(qvListPopFront(&m_free[cls]));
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
    // The list test refuses a buffer that is already free or came from another pool, before the
    // lists and the count change.
    if (buf->capacity % kClassUnit != 0 || cls < 1 || cls > kClasses || buf->link.list != &m_used) {
        qvDebugOut("CQVSocket::BufFree: Invalid buffer size.");
        return;
    }
    qvListRemove(&m_used, &buf->link);
    --m_uUsed;
    qvListPushFront(&m_free[cls - 1], &buf->link);
}

bool CQVSockBufPool::Grow(uint32_t cls, uint32_t capacity)
{
    auto* slab = new (std::nothrow) Slab{};
    if (slab == nullptr)
        return false;
    slab->bufs = new (std::nothrow) QVSockBuf[kSlabBuffers]{};
    slab->bytes = new (std::nothrow) uint8_t[size_t(kSlabBuffers) * capacity];
    // Either allocation may have failed; delete[] on null does nothing, so one path undoes both.
    if (slab->bufs == nullptr || slab->bytes == nullptr) {
        delete[] slab->bufs;
        delete[] slab->bytes;
        delete slab;
        return false;
    }
    for (uint32_t i = 0; i < kSlabBuffers; ++i) {
        QVSockBuf& b = slab->bufs[i];
        b.data = slab->bytes + size_t(i) * capacity;
        b.capacity = capacity;
        qvListAppend(&m_free[cls], &b.link);
    }
    slab->next = m_slabs;
    m_slabs = slab;
    ++m_uSlabs;
    return true;
}

void CQVSockBufPool::Clean()
{
    // The links lie inside the slabs' records, so the lists are emptied before the slabs are
    // deleted.
    for (CQVList& list : m_free)
        while (qvListPopFront(&list) != nullptr) { }
    while (qvListPopFront(&m_used) != nullptr) { }
    m_uUsed = 0;
    while (Slab* slab = m_slabs) {
        m_slabs = slab->next;
        delete[] slab->bufs;
        delete[] slab->bytes;
        delete slab;
    }
    m_uSlabs = 0;
}
