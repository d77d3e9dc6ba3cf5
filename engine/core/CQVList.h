// Intrusive doubly linked list. Every listed element holds a QVListLink (as
// its first fields, by convention); an element that must be on two lists at
// once (a pool's free/used list and a name bucket) holds two links.
//
// Invariant: a link is on a list exactly when its `list` points to that
// list; the head's `prev` and the tail's `next` are null.
// Threads: none of the operations locks; the owner of the list holds its lock.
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
void qvListAppend(CQVList* list, QVListLink* element);
// Links the element before the head, with the same rule. Pools return freed
// units this way, so the most recently freed unit is handed out first.
void qvListPushFront(CQVList* list, QVListLink* element);
// Unlinks the element and clears its link fields; nothing changes when it is
// not on this list. Returns the element.
QVListLink* qvListRemove(CQVList* list, QVListLink* element);
// Unlinks and returns the head; null for an empty list.
QVListLink* qvListPopFront(CQVList* list);
// The number of elements on the list (walks it).
unsigned qvListCount(const CQVList* list);
