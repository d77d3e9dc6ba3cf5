// Growing buffers and frame node lists of the video module.
#include "QVVideoBuf.h"

#include <cstdlib>
#include <cstring>

bool qvVideoBufGrow(QVVideoBuf& buf, uint32_t need)
{
    if (buf.capacity >= need && buf.data)
        return true;
    // Rounded up to a multiple of 1024, so 1500 becomes 2048. The sum is made in 64 bits so that a
    // `need` near the 32-bit limit does not wrap.
    const uint64_t cap = (uint64_t(need) + 1023) / 1024 * 1024;
    // 0xFFFFFC00 is the largest multiple of 1024 that fits the 32-bit capacity.
    if (cap > 0xFFFFFC00u)
        return false;
    // A need of 0 still gets a block of 1024 bytes.
    uint8_t* data = static_cast<uint8_t*>(std::malloc(cap ? cap : 1024));
    if (!data)
        return false;
    if (buf.data && buf.size)
        std::memcpy(data, buf.data, buf.size < cap ? buf.size : cap);
    std::free(buf.data);
    buf.data = data;
    buf.capacity = uint32_t(cap ? cap : 1024);
    return true;
}

void qvVideoBufFree(QVVideoBuf& buf)
{
    std::free(buf.data);
    // The reset leaves an empty buffer that can be grown or freed again.
    buf = QVVideoBuf{};
}

void QVVideoNodeList::PushBack(QVVideoNode* n)
{
    n->next = nullptr;
    n->prev = tail;
    if (tail)
        tail->next = n;
    else
        head = n;
    tail = n;
    ++count;
}

void QVVideoNodeList::Remove(QVVideoNode* n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        tail = n->prev;
    // Cleared links let CachePush tell a detached node from a linked one.
    n->prev = n->next = nullptr;
    --count;
}

QVVideoNode* QVVideoNodeList::PopFront()
{
    QVVideoNode* n = head;
    if (n)
        Remove(n);
    return n;
}

void QVVideoNodeList::FreeAll()
{
    while (QVVideoNode* n = PopFront()) {
        qvVideoBufFree(n->bytes);
        delete n;
    }
}
