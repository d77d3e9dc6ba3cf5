// CQVSocket: the message and queue operations of the socket's owner; each
// checks its arguments and the socket and hands the work to the socket's link.
#include "CQVSocket.h"

int CQVSocket::Send(uint32_t sock, QVSockMsg* msg, uint32_t flags)
{
    if (msg == nullptr || msg->prio != 0 || m_bManual)
        return WithSock(sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
            return msg ? s.link.Send(msg, flags) : -4;
        });
    // An urgent message leaves from the caller's thread: the send step
    // runs here (priority 0 goes first by the step's own rules), its
    // packets in a batch of this thread handed on as soon as the lock is
    // released. Only work left over wakes the dispatch thread.
    TxBatch* tx = nullptr;
    bool wake = false;
    int ret = 0;
    {
        OwnWork own(*this);
        ret = WithSock(sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
            const int n = s.link.Send(msg, flags);
            if (n > 0 && s.link.State() == 2) {
                tx = TxOpen();
                SendUrgentNow(s);
                TxClose(tx);
            }
            wake = (s.link.Work() & QV_SOCKWORK_ALL) != 0;
            return n;
        });
    }
    TxHandOn(tx);
    if (wake)
        Wake();
    return ret;
}

// The send step for priority 0 (it serves the most urgent priority with
// work, waits behind loss repair and unreliable messages, and keeps to the
// window and the tick budget); it stops when priority 0 has nothing more to
// send now. What the step leaves to a less urgent priority stays for the
// dispatch thread.
void CQVSocket::SendUrgentNow(Sock& s)
{
    CQVSockLink& l = s.link;
    for (uint32_t n = 0; n < kUrgentSteps && (l.PrioWork(0) & QV_SOCKWORK_SEND); ++n) {
        if (l.FirstPrioWith(QV_SOCKWORK_LOSS) != CQVSockLink::kPrios)
            return;
        if (l.StepSendData()) {
            l.ClearWork(QV_SOCKWORK_SEND);
            return;
        }
    }
}

int CQVSocket::SendUnrel(uint32_t sock, QVSockMsg* msg, uint32_t flags)
{
    return WithSock(sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        return msg ? s.link.SendUnrel(msg, flags) : -4;
    });
}

int CQVSocket::Receive(uint32_t sock, QVSockMsg* msg)
{
    return WithSock(sock, -5,
                    [&](Sock& s) QV_REQUIRES(m_lock) { return msg ? s.link.Receive(msg) : -5; });
}

int CQVSocket::ReceiveUnrel(uint32_t sock, QVSockMsg* msg)
{
    return WithSock(
        sock, -5, [&](Sock& s) QV_REQUIRES(m_lock) { return msg ? s.link.ReceiveUnrel(msg) : -5; });
}

int CQVSocket::RecvCheck(uint32_t sock, uint32_t* prio)
{
    return WithSock(
        sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) { return prio ? s.link.RecvCheck(prio) : -4; });
}

// Free and queued slots of a priority's queue, in bytes of the default MDU.
int CQVSocket::QueueSize(uint32_t sock, uint32_t prio, bool send, uint32_t* free, uint32_t* queued)
{
    return WithSock(sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        if (prio > 3)
            return -4;
        const CQVSockLink& l = s.link;
        if (free != nullptr)
            *free = (send ? l.SendQueueFree(prio) : l.RecvQueueFree(prio)) * m_uDefaultMDU;
        if (queued != nullptr)
            *queued = (send ? l.SendQueueCount(prio) : l.RecvQueueCount(prio)) * m_uDefaultMDU;
        return 0;
    });
}

int CQVSocket::RecvQueueSize(uint32_t sock, uint32_t prio, uint32_t* free, uint32_t* queued)
{
    return QueueSize(sock, prio, false, free, queued);
}

int CQVSocket::SendQueueSize(uint32_t sock, uint32_t prio, uint32_t* free, uint32_t* queued)
{
    return QueueSize(sock, prio, true, free, queued);
}

int CQVSocket::SendQueueFree(uint32_t sock, uint32_t prio)
{
    return WithSock(sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        return prio > 3 ? -4 : static_cast<int>(s.link.SendQueueFree(prio));
    });
}

// Frees the queued, never sent messages of a handle or an object.
int CQVSocket::SendDrop(uint32_t sock, uint32_t prio, uint32_t value, bool bByObject)
{
    return WithSock(sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        if (prio > 3 || value == 0)
            return -4;
        s.link.SendDrop(prio, value, bByObject);
        return 0;
    });
}

int CQVSocket::SendDropHandle(uint32_t sock, uint32_t prio, uint32_t handle)
{
    return SendDrop(sock, prio, handle, false);
}

int CQVSocket::SendDropObject(uint32_t sock, uint32_t prio, uint32_t object)
{
    return SendDrop(sock, prio, object, true);
}

int CQVSocket::SendUpdatePending(uint32_t sock, QVSockMsg* msg, uint32_t flags, uint32_t first,
                                 uint32_t end)
{
    return WithSock(sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        if (msg == nullptr || (flags & QV_SEND_STREAM) || msg->prio > 3 || end < first)
            return -4;
        return s.link.SendUpdatePending(msg, first, end);
    });
}

uint32_t CQVSocket::SendHandles(uint32_t sock, uint32_t* handles, uint32_t max)
{
    if (handles == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    return s == nullptr || s->release ? 0 : s->link.SendHandles(handles, max);
}

int CQVSocket::SendMove(uint32_t src, uint32_t dst)
{
    return WithSock(src, -4, [&](Sock& a) QV_REQUIRES(m_lock) {
        Sock* b = SockOf(dst);
        if (b == nullptr || b == &a)
            return -4;
        a.link.SendMoveTo(&b->link);
        return 0;
    });
}
