// Fixed-capacity ring queue of element pointers.
//
// The socket layer keeps every send, receive and unreliable queue of every
// socket and priority in one, and the live class keeps its frame cache in
// one. Besides Push at the back and Pop at the front it reads (Peek) and
// writes (PutAt) a slot at any distance from the front, which is how blocks
// that arrive out of order are placed.
//
// Ownership: Init allocates the pointer array and the destructor frees it;
// the elements themselves belong to the queue's owner, who frees them.
// Threads: no lock of its own; the owner's lock covers every call.
#pragma once
#include <cassert>
#include <cstdint>
#include <new>

template <class TElement>
class CQVTQue {
public:
    CQVTQue() = default;
    ~CQVTQue() { delete[] m_pQueue; }
    CQVTQue(const CQVTQue&) = delete;
    CQVTQue& operator=(const CQVTQue&) = delete;

    // Allocates room for uSize element pointers (all null) and empties the
    // queue. 0, or -1 when already initialised, uSize is 0 or allocation fails.
    int Init(uint32_t uSize)
    {
        assert(m_pQueue == 0);
        assert(uSize >= 1);
        if (m_pQueue != nullptr || uSize < 1)
            return -1;
        m_pQueue = new (std::nothrow) TElement*[uSize]();
        if (m_pQueue == nullptr)
            return -1;
        m_uSize = uSize;
        m_uRead = m_uWrite = m_uWrapped = 0;
        return 0;
    }

    // Frees the array; the queue may be initialised again. The caller has
    // taken the elements out first.
    void Release()
    {
        delete[] m_pQueue;
        m_pQueue = nullptr;
        m_uSize = m_uRead = m_uWrite = m_uWrapped = 0;
    }

    bool IsInit() const { return m_pQueue != nullptr; }

    // Appends at the back: 0 stored, 1 full.
    int Push(TElement* pElement)
    {
        assert(m_pQueue != 0);
        if (m_pQueue == nullptr || Free() == 0)
            return 1;
        m_pQueue[m_uWrite] = pElement;
        if (++m_uWrite == m_uSize) {
            m_uWrite = 0;
            m_uWrapped = 1;
        }
        return 0;
    }

    // Takes the oldest element: 0 taken, 1 empty.
    int Pop(TElement** ppElement)
    {
        assert(m_pQueue != 0);
        if (m_pQueue == nullptr || Count() == 0)
            return 1;
        *ppElement = m_pQueue[m_uRead];
        m_pQueue[m_uRead] = nullptr;
        if (++m_uRead == m_uSize) {
            m_uRead = 0;
            m_uWrapped = 0;
        }
        return 0;
    }

    // Reads the slot uPos places behind the front without removing it; the
    // slot may hold null. 0 found, 1 uPos not below Count, -1 uPos not below
    // the capacity.
    int Peek(uint32_t uPos, TElement** ppElement) const
    {
        if (uPos >= m_uSize)
            return -1;
        if (uPos >= Count())
            return 1;
        *ppElement = m_pQueue[Slot(uPos)];
        return 0;
    }

    // Stores pElement uPos places behind the front. A slot beyond the back
    // extends the queue up to it; the slots skipped on the way keep whatever
    // they held, so a caller that skips positions writes them first.
    // 0 stored, 1 the slot would overrun the front, -1 uPos not below the
    // capacity.
    int PutAt(uint32_t uPos, TElement* pElement)
    {
        if (uPos >= m_uSize)
            return -1;
        uint32_t uIndex = m_uRead + uPos;
        const bool bPastEnd = uIndex >= m_uSize;
        if (bPastEnd) {
            uIndex -= m_uSize;
            if (uIndex >= m_uRead)
                return 1;
        }
        const bool bBeyondBack = uPos >= Count();
        m_pQueue[uIndex] = pElement;
        if (bBeyondBack) {
            const uint32_t uNext = uIndex + 1;
            if (bPastEnd) {
                m_uWrite = uNext;
                m_uWrapped = 1;
            } else if (uNext == m_uSize) {
                m_uWrite = 0;
                m_uWrapped = 1;
            } else {
                m_uWrite = uNext;
            }
        }
        return 0;
    }

    uint32_t Count() const
    {
        return m_uWrapped ? m_uSize + m_uWrite - m_uRead : m_uWrite - m_uRead;
    }

    uint32_t Free() const { return m_uWrapped ? m_uRead - m_uWrite : m_uSize + m_uRead - m_uWrite; }

    uint32_t Capacity() const { return m_uSize; }

private:
    uint32_t Slot(uint32_t uPos) const
    {
        const uint32_t uIndex = m_uRead + uPos;
        return uIndex >= m_uSize ? uIndex - m_uSize : uIndex;
    }

    uint32_t m_uRead = 0;
    uint32_t m_uWrite = 0;
    uint32_t m_uSize = 0;
    uint32_t m_uWrapped = 0;
    TElement** m_pQueue = nullptr;
};
