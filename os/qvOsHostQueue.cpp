/*
 * Passes messages between threads through a deque and an eventfd that change under one mutex. The
 * descriptor is touched only when the deque turns from empty to non-empty or back, not for each
 * message. Post fails until Open has succeeded, and again after Close.
 */
#include "qvOsHostQueue.h"

#include <cerrno>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

CQVOsHostQueue::~CQVOsHostQueue()
{
    Close();
}

bool CQVOsHostQueue::Open()
{
    CQVMutexGuard guard(m_mutex);
    if (m_fd >= 0)
        return true;
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return m_fd >= 0;
}

void CQVOsHostQueue::Close()
{
    CQVMutexGuard guard(m_mutex);
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_queue.clear();
}

int CQVOsHostQueue::Fd() const
{
    CQVMutexGuard guard(m_mutex);
    return m_fd;
}

bool CQVOsHostQueue::Post(uint32_t message, uintptr_t wParam, uintptr_t lParam)
{
    CQVMutexGuard guard(m_mutex);
    if (m_fd < 0)
        return false;
    try {
        m_queue.push_back({message, wParam, lParam});
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (m_queue.size() == 1) {
        // Became non-empty: make the descriptor readable. The counter
        // cannot overflow, it is only ever 0 or 1.
        uint64_t one = 1;
        while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) { }
    }
    return true;
}

bool CQVOsHostQueue::Get(QVOsHostMsg& msg)
{
    CQVMutexGuard guard(m_mutex);
    if (m_queue.empty())
        return false;
    msg = m_queue.front();
    m_queue.pop_front();
    // Reading sets the counter back to 0, so it waits for the last message: with two queued, the
    // first Get leaves the descriptor readable.
    if (m_queue.empty()) {
        uint64_t count;
        while (read(m_fd, &count, sizeof count) < 0 && errno == EINTR) { }
    }
    return true;
}
