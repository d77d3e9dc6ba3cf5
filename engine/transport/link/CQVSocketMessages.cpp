// CQVSocket: the message and queue operations of the socket's owner; each
// checks its arguments and the socket and hands the work to the socket's link.
#include "CQVSocket.h"

int CQVSocket::Send(uint32_t uSock, QVSockMsg* pMsg, uint32_t uFlags)
{
    return WithSock(uSock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        return pMsg ? s.link.Send(pMsg, uFlags) : -4;
    });
}

int CQVSocket::SendUnrel(uint32_t uSock, QVSockMsg* pMsg, uint32_t uFlags)
{
    return WithSock(uSock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        return pMsg ? s.link.SendUnrel(pMsg, uFlags) : -4;
    });
}

int CQVSocket::Receive(uint32_t uSock, QVSockMsg* pMsg)
{
    return WithSock(uSock, -5,
                    [&](Sock& s) QV_REQUIRES(m_lock) { return pMsg ? s.link.Receive(pMsg) : -5; });
}

int CQVSocket::ReceiveUnrel(uint32_t uSock, QVSockMsg* pMsg)
{
    return WithSock(uSock, -5, [&](Sock& s) QV_REQUIRES(m_lock) {
        return pMsg ? s.link.ReceiveUnrel(pMsg) : -5;
    });
}

int CQVSocket::RecvCheck(uint32_t uSock, uint32_t* puPrio)
{
    return WithSock(uSock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        return puPrio ? s.link.RecvCheck(puPrio) : -4;
    });
}

// Free and queued slots of a priority's queue, in bytes of the default MDU.
int CQVSocket::QueueSize(uint32_t uSock, uint32_t uPrio, bool bSend, uint32_t* puFree,
                         uint32_t* puQueued)
{
    return WithSock(uSock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        if (uPrio > 3)
            return -4;
        const CQVSockLink& l = s.link;
        if (puFree != nullptr)
            *puFree = (bSend ? l.SendQueueFree(uPrio) : l.RecvQueueFree(uPrio)) * m_uDefaultMDU;
        if (puQueued != nullptr)
            *puQueued = (bSend ? l.SendQueueCount(uPrio) : l.RecvQueueCount(uPrio)) * m_uDefaultMDU;
        return 0;
    });
}

int CQVSocket::RecvQueueSize(uint32_t uSock, uint32_t uPrio, uint32_t* puFree, uint32_t* puQueued)
{
    return QueueSize(uSock, uPrio, false, puFree, puQueued);
}

int CQVSocket::SendQueueSize(uint32_t uSock, uint32_t uPrio, uint32_t* puFree, uint32_t* puQueued)
{
    return QueueSize(uSock, uPrio, true, puFree, puQueued);
}

int CQVSocket::SendQueueFree(uint32_t uSock, uint32_t uPrio)
{
    return WithSock(uSock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        return uPrio > 3 ? -4 : static_cast<int>(s.link.SendQueueFree(uPrio));
    });
}

// Frees the queued, never sent messages of a handle or an object.
int CQVSocket::SendDrop(uint32_t uSock, uint32_t uPrio, uint32_t uValue, bool bByObject)
{
    return WithSock(uSock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        if (uPrio > 3 || uValue == 0)
            return -4;
        s.link.SendDrop(uPrio, uValue, bByObject);
        return 0;
    });
}

int CQVSocket::SendDropHandle(uint32_t uSock, uint32_t uPrio, uint32_t uHandle)
{
    return SendDrop(uSock, uPrio, uHandle, false);
}

int CQVSocket::SendDropObject(uint32_t uSock, uint32_t uPrio, uint32_t uObject)
{
    return SendDrop(uSock, uPrio, uObject, true);
}

int CQVSocket::SendUpdatePending(uint32_t uSock, QVSockMsg* pMsg, uint32_t uFlags, uint32_t uFirst,
                                 uint32_t uEnd)
{
    return WithSock(uSock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        if (pMsg == nullptr || (uFlags & QV_SEND_STREAM) || pMsg->prio > 3 || uEnd < uFirst)
            return -4;
        return s.link.SendUpdatePending(pMsg, uFirst, uEnd);
    });
}

int CQVSocket::SendMove(uint32_t uSrc, uint32_t uDst)
{
    return WithSock(uSrc, -4, [&](Sock& a) QV_REQUIRES(m_lock) {
        Sock* b = SockOf(uDst);
        if (b == nullptr || b == &a)
            return -4;
        a.link.SendMoveTo(&b->link);
        return 0;
    });
}
