// A first-in first-out queue of small records whose nodes are pooled: a node
// taken off the queue goes to the queue's free list and the next Push reuses
// it. Nodes are allocated only while the free list is empty, and freed only
// by Clean (or destruction), so a queue that has reached its working size
// allocates no more. The socket layer keeps its events and the connection
// manager's report and connect records in one each.
//
// Threads: none of its own; the owner's lock covers every call.
#pragma once
#include <new>

template <class T>
class CQVRecordQueue {
public:
    CQVRecordQueue() = default;
    ~CQVRecordQueue() { Clean(); }
    CQVRecordQueue(const CQVRecordQueue&) = delete;
    CQVRecordQueue& operator=(const CQVRecordQueue&) = delete;

    // Appends a copy of the record. False when no node could be allocated
    // (nothing is queued; the producer tries again later).
    bool Push(const T& value)
    {
        Node* n = m_free;
        if (n != nullptr)
            m_free = n->next;
        else if ((n = new (std::nothrow) Node) == nullptr)
            return false;
        n->next = nullptr;
        n->value = value;
        if (m_tail != nullptr)
            m_tail->next = n;
        else
            m_head = n;
        m_tail = n;
        return true;
    }

    // Takes the oldest record. False when the queue is empty.
    bool Pop(T* out)
    {
        Node* n = m_head;
        if (n == nullptr)
            return false;
        m_head = n->next;
        if (m_head == nullptr)
            m_tail = nullptr;
        *out = n->value;
        n->next = m_free;
        m_free = n;
        return true;
    }

    bool Empty() const { return m_head == nullptr; }

    // Calls f(T&) for every queued record, oldest first; f may change it.
    template <class F>
    void ForEach(F f)
    {
        for (Node* n = m_head; n != nullptr; n = n->next)
            f(n->value);
    }

    // Frees every node, queued and free.
    void Clean()
    {
        for (Node* list : {m_head, m_free}) {
            while (list != nullptr) {
                Node* next = list->next;
                delete list;
                list = next;
            }
        }
        m_head = m_tail = m_free = nullptr;
    }

private:
    struct Node {
        Node* next;
        T value;
    };
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    Node* m_free = nullptr;
};
