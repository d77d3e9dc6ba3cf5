/*
 * Links and unlinks elements by rewriting their neighbours' pointers, without allocating or
 * freeing anything. The element's own list pointer decides whether an operation applies, so a
 * wrong add or remove changes nothing.
 */
#include "CQVList.h"

void qvListAppend(CQVList* list, QVListLink* element)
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

void qvListPushFront(CQVList* list, QVListLink* element)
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

QVListLink* qvListRemove(CQVList* list, QVListLink* element)
{
    if (element->list != list)
        return element;
    // Without a neighbour on one side, the list's head or tail moves instead; removing the sole
    // element leaves both null.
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
    // A caller that removes while walking must read next beforehand.
    element->next = nullptr;
    element->list = nullptr;
    return element;
}

QVListLink* qvListPopFront(CQVList* list)
{
    if (!list->head)
        return nullptr;
    return qvListRemove(list, list->head);
}

unsigned qvListCount(const CQVList* list)
{
    unsigned n = 0;
    for (const QVListLink* l = list->head; l; l = l->next)
        ++n;
    return n;
}
