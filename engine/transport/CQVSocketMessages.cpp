// CQVSocket: the message and queue operations of the socket's owner; each
// checks its arguments and the socket and hands the work to the socket's link.
#include "CQVSocket.h"

// Returns -5 when the socket layer is not running and -4 for a null message or an unknown socket;
// otherwise the link's own result is passed through. The cheap checks come before the lock, which
// is then held until the link returns because s points into the socket table.
int CQVSocket::Send(uint32_t uSock, QVSockMsg* pMsg, uint32_t uFlags)
{
    if (!m_bRunning.load())
        return -5;
    if (pMsg == nullptr)
        return -4;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return -4;
    return s->link.Send(pMsg, uFlags);
}

int CQVSocket::SendUnrel(uint32_t uSock, QVSockMsg* pMsg, uint32_t uFlags)
{
    if (!m_bRunning.load())
        return -5;
    if (pMsg == nullptr)
        return -4;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return -4;
    return s->link.SendUnrel(pMsg, uFlags);
}

// Unlike Send, a null message or an unknown socket gives -5 here, the same code as a stopped
// socket layer, so a caller cannot tell these cases apart.
int CQVSocket::Receive(uint32_t uSock, QVSockMsg* pMsg)
{
    if (!m_bRunning.load() || pMsg == nullptr)
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return -5;
    return s->link.Receive(pMsg);
}

int CQVSocket::ReceiveUnrel(uint32_t uSock, QVSockMsg* pMsg)
{
    if (!m_bRunning.load() || pMsg == nullptr)
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return -5;
    return s->link.ReceiveUnrel(pMsg);
}

int CQVSocket::RecvCheck(uint32_t uSock, uint32_t* puPrio)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || puPrio == nullptr)
        return -4;
    return s->link.RecvCheck(puPrio);
}

// The link counts queue units; multiplying by m_uDefaultMDU turns them into a size that assumes
// full units, so the result is a capacity figure and not the exact bytes held. Either output may
// be null and is then skipped. Priorities run from 0 to 3.
int CQVSocket::RecvQueueSize(uint32_t uSock, uint32_t uPrio, uint32_t* puFree, uint32_t* puQueued)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || uPrio > 3)
        return -4;
    if (puFree != nullptr)
        *puFree = s->link.RecvQueueFree(uPrio) * m_uDefaultMDU;
    if (puQueued != nullptr)
        *puQueued = s->link.RecvQueueCount(uPrio) * m_uDefaultMDU;
    return 0;
}

int CQVSocket::SendQueueSize(uint32_t uSock, uint32_t uPrio, uint32_t* puFree, uint32_t* puQueued)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || uPrio > 3)
        return -4;
    if (puFree != nullptr)
        *puFree = s->link.SendQueueFree(uPrio) * m_uDefaultMDU;
    if (puQueued != nullptr)
        *puQueued = s->link.SendQueueCount(uPrio) * m_uDefaultMDU;
    return 0;
}

// Gives the link's raw count, without the m_uDefaultMDU factor that SendQueueSize applies. Errors
// share the return value as negative numbers, so test the sign before using it as a count.
int CQVSocket::SendQueueFree(uint32_t uSock, uint32_t uPrio)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || uPrio > 3)
        return -4;
    return static_cast<int>(s->link.SendQueueFree(uPrio));
}

// The false passed to SendDrop makes uHandle a handle; SendDropObject passes true for an object
// id. Zero is refused in both. A return of 0 means that the request reached the link, not that a
// message was found and dropped.
int CQVSocket::SendDropHandle(uint32_t uSock, uint32_t uPrio, uint32_t uHandle)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || uPrio > 3 || uHandle == 0)
        return -4;
    s->link.SendDrop(uPrio, uHandle, false);
    return 0;
}

int CQVSocket::SendDropObject(uint32_t uSock, uint32_t uPrio, uint32_t uObject)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || uPrio > 3 || uObject == 0)
        return -4;
    s->link.SendDrop(uPrio, uObject, true);
    return 0;
}

int CQVSocket::SendUpdatePending(uint32_t uSock, QVSockMsg* pMsg, uint32_t uFlags, uint32_t uFirst,
                                 uint32_t uEnd)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    // The null test must stay ahead of the prio read. An empty range, with uEnd equal to uFirst,
    // passes. uFlags serves just this check and is not handed to the link.
    if (s == nullptr || pMsg == nullptr || (uFlags & QV_SEND_STREAM) || pMsg->prio > 3 ||
        uEnd < uFirst)
        return -4;
    return s->link.SendUpdatePending(pMsg, uFirst, uEnd);
}

int CQVSocket::SendMove(uint32_t uSrc, uint32_t uDst)
{
    if (!m_bRunning.load())
        return -5;
    CQVAutoLock lock(m_lock);
    Sock* a = SockOf(uSrc);
    Sock* b = SockOf(uDst);
    // Comparing the pointers refuses a move of a socket onto itself. Both lookups and the move
    // share one hold of the lock, so neither socket can be changed by another holder in between.
    if (a == nullptr || b == nullptr || a == b)
        return -4;
    a->link.SendMoveTo(&b->link);
    return 0;
}
