// The record backlog of a media class.
#include "CQVRecBacklog.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "qvMediaClassUtil.h"

namespace {
// Steps back from the embedded link to its record by the offset of `link`, so the result is only
// valid for links that sit in a QVRecWait.
QVRecWait* WaitOf(QVListLink* l)
{
    return qvmc::Outer<QVRecWait>(l, offsetof(QVRecWait, link));
}
} // namespace

CQVRecBacklog::~CQVRecBacklog()
{
    Clear();
}

QVRecWait* CQVRecBacklog::Find(uint32_t object, const char* peer)
{
    for (QVListLink* l = m_list.head; l; l = l->next) {
        QVRecWait* w = WaitOf(l);
        if (w->object == object && strcmp(w->peer, peer) == 0)
            return w;
    }
    return nullptr;
}

// Searches from the head, where the oldest entry stands because Add appends.
QVRecWait* CQVRecBacklog::FindObject(uint32_t object)
{
    for (QVListLink* l = m_list.head; l; l = l->next)
        if (WaitOf(l)->object == object)
            return WaitOf(l);
    return nullptr;
}

// Does not look for an equal request; of two with the same object and peer, Find returns the
// earlier.
QVRecWait* CQVRecBacklog::Add(uint32_t object, uint32_t handle, uint32_t hasOther, const char* peer,
                              const char* path)
{
    auto* w = new (std::nothrow) QVRecWait();
    if (!w)
        return nullptr;
    w->object = object;
    w->handle = handle;
    w->hasOther = hasOther;
    // Copies at most 127 bytes; the record starts zeroed, so the last byte stays NUL.
    memcpy(w->peer, peer, strnlen(peer, sizeof(w->peer) - 1));
    memcpy(w->path, path, strnlen(path, sizeof(w->path) - 1));
    qvListAppend(&m_list, &w->link);
    return w;
}

void CQVRecBacklog::Free(QVRecWait* w)
{
    // Unlink first, since the link lies inside the record being deleted.
    qvListRemove(&m_list, &w->link);
    delete w;
}

void CQVRecBacklog::Clear()
{
    while (QVListLink* l = qvListPopFront(&m_list))
        delete WaitOf(l);
}
