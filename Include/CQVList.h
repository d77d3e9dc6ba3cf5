// Intrusive doubly linked list. Every listed element holds a QVListLink (as
// its first fields, by convention); an element that must be on two lists at
// once (a pool's free/used list and a name bucket) holds two links.
//
// Invariant: a link is on a list exactly when its `list` points to that
// list; the head's `prev` and the tail's `next` are null.
// Threads: none of the operations locks; the owner of the list holds its lock.
// The operations are inline: the shared interfaces (IQVSys, QVObjUnit) hold
// lists, and Include/ stands on no library.
#pragma once

struct CQVList;

struct QVListLink {
    QVListLink* prev = nullptr;
    QVListLink* next = nullptr;
    CQVList* list = nullptr; // the list the link is on; null when on none
};

struct CQVList {
    QVListLink* head = nullptr;
    QVListLink* tail = nullptr;
};

// Links the element after the tail. An element already on a list (any list)
// is left where it is.
inline void qvListAppend(CQVList* list, QVListLink* element)
{
    if (element->list)
        return;
    element->prev = list->tail;
    element->next = nullptr;
    if (list->tail) {
        list->tail->next = element;
    } else {
        list->head = element;
    }
    list->tail = element;
    element->list = list;
}

// Links the element before the head, with the same rule. Pools return freed
// units this way, so the most recently freed unit is handed out first.
inline void qvListPushFront(CQVList* list, QVListLink* element)
{
    if (element->list)
        return;
    element->prev = nullptr;
    element->next = list->head;
    if (list->head) {
        list->head->prev = element;
    } else {
        list->tail = element;
    }
    list->head = element;
    element->list = list;
}

// Unlinks the element and clears its link fields; nothing changes when it is
// not on this list. Returns the element.
inline QVListLink* qvListRemove(CQVList* list, QVListLink* element)
{
    if (element->list != list)
        return element;
    if (element->prev) {
        element->prev->next = element->next;
    } else {
        list->head = element->next;
    }
    if (element->next) {
        element->next->prev = element->prev;
    } else {
        list->tail = element->prev;
    }
    element->prev = nullptr;
    element->next = nullptr;
    element->list = nullptr;
    return element;
}

// Unlinks and returns the head; null for an empty list.
inline QVListLink* qvListPopFront(CQVList* list)
{
    if (!list->head)
        return nullptr;
    return qvListRemove(list, list->head);
}

// The number of elements on the list (walks it).
inline unsigned qvListCount(const CQVList* list)
{
    unsigned n = 0;
    for (const QVListLink* l = list->head; l; l = l->next)
        ++n;
    return n;
}
