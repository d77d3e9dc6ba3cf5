// CQVSocket: the dispatch thread, the 10 ms timer, the records of the
// connection manager and the events handed to the node.
#include "CQVSocket.h"

#include "qvDebug.h"
#include "qvOsTime.h"
#include "qvSockPacket.h"

void CQVSocketDisp::Proc()
{
    m_pOwner->DispProc();
}

void CQVSocketDisp::WakeForStop()
{
    m_pOwner->WakeDispatch();
}

void CQVSocket::SockEventConnect(uint32_t sockID, uint32_t action)
{
    if (!m_bRunning.load())
        return;
    qvDebugOut("CQVSocket::SockEventConnect: uSockID=%u, uAction=%u", sockID, action);
    QueueRecord(1, sockID, action);
    Wake();
}

void CQVSocket::SockEventReport(uint32_t sockID, uint32_t code)
{
    if (!m_bRunning.load())
        return;
    qvDebugOut("CQVSocket::SockEventReport, uSockID=%u, uReport=%u", sockID, code);
    QueueRecord(0, sockID, code);
    Wake();
}

// A report (type 0) or connect notice (type 1) for the dispatch thread; a
// record that cannot be allocated is lost (the manager reports again).
void CQVSocket::QueueRecord(uint32_t type, uint32_t sockID, uint32_t value)
{
    CQVAutoLock rl(m_recordLock);
    if (m_records.Push({type, sockID, value}))
        m_uPending.fetch_or(QV_SOCKPEND_RECORDS);
}

void CQVSocket::OnTimer(uint32_t, uintptr_t)
{
    TimerProc();
}

void CQVSocket::TimerProc()
{
    if (!m_bRunning.load()) {
        qvDebugOut("CQVSocket::TimerProc: Disable");
        return;
    }
    // The tick's start before the tick: a send step between the two sees the
    // old tick with a new start and waits, never the new tick with the old
    // start (which would allow the whole budget at once).
    const uint32_t ms = qvOsTickMs();
    m_uLastTickMs.store(ms, std::memory_order_release);
    const uint32_t tick = m_uTick.fetch_add(1) + 1;
    if (tick % 5 == 0) {
        m_uPending.fetch_or(QV_SOCKPEND_ROUND);
        Wake();
    }
    if (m_uTickWaiting.load() != 0) {
        m_uPending.fetch_or(QV_SOCKPEND_TICK);
        Wake();
    }
    if (m_pNode != nullptr)
        m_pNode->OnTick(ms);
    if (tick % 100 == 0)
        m_uSeconds.fetch_add(1);
}

void CQVSocket::DispProc()
{
    if (m_pNode != nullptr)
        m_pNode->ThreadHook(1);
    for (;;) {
        const bool paced = m_bPaceWait.load();
        const bool woken = m_event.Wait(paced ? CQVSockLink::kPaceSliceMs : QV_OS_INFINITE);
        if (!woken && !paced) {
            qvDebugOut("CQVSocket::DispProc: m_EventDisp.Wait fail");
            break;
        }
        if (!m_bRunning.load()) {
            qvDebugOut("CQVSocket::DispProc: Disable");
            break;
        }
        // The next slice of a paced tick: also when the thread stays busy
        // and its wait never times out.
        if (paced && (!woken || qvOsTickMs() - m_uPaceVisitMs >= CQVSockLink::kPaceSliceMs))
            m_uPending.fetch_or(QV_SOCKPEND_TICK);
        DispatchOnce();
    }
    if (m_pNode != nullptr)
        m_pNode->ThreadHook(0);
}

bool CQVSocket::DispatchOnce()
{
    const uint32_t w = m_uPending.exchange(0);
    TxBatch* tx = nullptr;
    {
        SockLock lock(*this);
        tx = TxOpen(); // the pass's packets go to the manager together
        if (m_socks.Count() != 0) {
            if (w & QV_SOCKPEND_RECORDS)
                RunRecords();
            if (w & QV_SOCKWORK_ALL)
                RunSocketWork();
            if (w & QV_SOCKPEND_TICK) {
                m_bPaceWait = false; // a link still paced says so again
                m_uPaceVisitMs = qvOsTickMs();
                RunTickList();
            }
            if (w & QV_SOCKPEND_ROUND)
                RunTimerRound();
            if (w & QV_SOCKPEND_NEWSOCK)
                RunNewNotices();
            RunSocketRounds();
        }
        TxClose(tx);
        m_uTickWaiting = static_cast<uint32_t>(m_ticks.size());
    }
    TxHandOn(tx);
    DeliverEvents();
    const bool more = m_uPending.load() != 0;
    if (more)
        Wake();
    return more;
}

// Walks one socket list: each socket still in use leaves the list, runs
// stay(), and joins the list again when stay() answers true and it is still
// in use. The list's storage is swapped with m_run (both keep the capacity
// reserved at Initialize), so no pass allocates.
template <class F>
void CQVSocket::RunList(std::vector<uint32_t>& list, bool Sock::*on, F stay)
{
    m_run.clear();
    m_run.swap(list);
    for (uint32_t idx : m_run) {
        Sock* s = SockOf(idx);
        if (s == nullptr)
            continue;
        s->*on = false;
        const bool bStay = stay(*s);
        s = SockOf(idx); // gone when it was released
        if (bStay && s != nullptr && !(s->*on)) {
            s->*on = true;
            list.push_back(idx);
        }
    }
}

void CQVSocket::RunSocketWork()
{
    RunList(m_work, &Sock::onWork, [this](Sock& s) QV_REQUIRES(m_lock) {
        RunSteps(s);
        const uint32_t w = s.link.Work() & QV_SOCKWORK_ALL; // 0 once released
        m_uPending.fetch_or(w);
        return w != 0;
    });
}

// A step sends at most one block of a priority, so a pass that sent what
// its work allowed may leave more of it pending. Further rounds of socket
// work run in the same pass while only socket work is pending, each in the
// steps' order, until the held packets fill a batch: one acquisition of the
// socket lock and one hand-over to the manager then carry a batch of blocks
// instead of one. Other pending work (records, the tick list, the timer
// round, new sockets) ends the rounds and runs in the next pass.
void CQVSocket::RunSocketRounds()
{
    for (uint32_t n = 0; n < kWorkRounds && TxHeld() < kTxBatch; ++n) {
        const uint32_t w = m_uPending.load();
        if ((w & QV_SOCKWORK_ALL) == 0 || (w & ~QV_SOCKWORK_ALL) != 0)
            return;
        m_uPending.fetch_and(~QV_SOCKWORK_ALL);
        RunSocketWork();
    }
}

void CQVSocket::RunSteps(Sock& s)
{
    CQVSockLink& l = s.link;
    if (s.release) {
        SockFree(s);
        return;
    }
    const uint32_t w = l.Work();
    auto step = [&](uint32_t bit, auto&& fn) QV_REQUIRES(m_lock) {
        if ((w & bit) && fn())
            l.ClearWork(bit);
    };
    step(QV_SOCKWORK_INITREPLY, [&]() QV_REQUIRES(m_lock) { return StepInitReply(s); });
    step(QV_SOCKWORK_INITSTART, [&]() QV_REQUIRES(m_lock) { return StepInitStart(s); });
    step(QV_SOCKWORK_INITQUERY, [&]() QV_REQUIRES(m_lock) { return StepInitQuery(s); });
    step(QV_SOCKWORK_ACKED, [&]() QV_REQUIRES(m_lock) { return l.StepAcked(); });
    step(QV_SOCKWORK_UNRELRECV, [&]() QV_REQUIRES(m_lock) { return l.StepUnrelRecv(); });
    step(QV_SOCKWORK_UNRELSEND, [&]() QV_REQUIRES(m_lock) { return l.StepUnrelSend(); });
    step(QV_SOCKWORK_RECV, [&]() QV_REQUIRES(m_lock) { return l.StepRecvEvents(); });
    step(QV_SOCKWORK_LOSS, [&]() QV_REQUIRES(m_lock) { return l.StepLossRepair(); });
    if (!m_bReaderPass || (l.PrioWork(0) & QV_SOCKWORK_SEND))
        step(QV_SOCKWORK_SEND, [&]() QV_REQUIRES(m_lock) { return l.StepSendData(); });
    step(QV_SOCKWORK_KEYEXCHANGE, [&]() QV_REQUIRES(m_lock) {
        StepKeyExchange(s);
        return true;
    });
    step(QV_SOCKWORK_ENCR, [&]() QV_REQUIRES(m_lock) {
        StepEncR(s);
        return true;
    });
    step(QV_SOCKWORK_WNDUPDATE, [&]() QV_REQUIRES(m_lock) { return l.StepWindowUpdate(); });
    step(QV_SOCKWORK_TRYTIMEOUT, [&]() QV_REQUIRES(m_lock) {
        StepTryTimeout(s);
        return true;
    });
    l.ClearWork(QV_SOCKWORK_RELEASE);
}

void CQVSocket::RunRecords()
{
    for (;;) {
        Record r{};
        {
            CQVAutoLock rl(m_recordLock);
            if (!m_records.Pop(&r))
                return;
        }
        Sock* s = SockById(r.sockId);
        if (r.type == 0) {
            QueueEvent(0, 4, 0, 0, r.value, s != nullptr ? s->cmnParam : 0xFFFFFFFF, 0,
                       s != nullptr ? IndexOf(*s) : 0xFFFF);
        } else if (s != nullptr) {
            if (s->link.AnswerPending())
                RaiseWork(*s, QV_SOCKWORK_INITQUERY, 4);
            if (s->link.State() != 2)
                RestartHandshake(*s, false);
            for (uint32_t p = 0; p < 4; ++p)
                if (s->link.SendQueueCount(p) > 0)
                    RaiseWork(*s, QV_SOCKWORK_SEND, p);
        }
    }
}

void CQVSocket::RunTimerRound()
{
    RunList(m_timers, &Sock::onTimer, [this](Sock& s) QV_REQUIRES(m_lock) {
        InitResendRound(s);
        const bool timers = s.link.TimerRound();
        // A lost or early EncQ/EncR is never answered: while a block waits
        // for the key, every round retries (a slot older than its time-out
        // is closed and the next round opens a fresh one). A key that came
        // meanwhile sends the waiting blocks. A held agreement (the peer
        // restarted) starts when its rounds are over.
        if (s.keyHold != 0)
            --s.keyHold;
        const bool keyWait = s.link.State() == 2 && s.link.KeyWait();
        if (keyWait && m_crypto.IsReady(s.key))
            KeyReady(s);
        else if (keyWait && s.keyHold == 0)
            RaiseWork(s, QV_SOCKWORK_KEYEXCHANGE, 4);
        return timers || s.initQOut || keyWait || s.keyHold != 0;
    });
}

void CQVSocket::RunTickList()
{
    RunList(m_ticks, &Sock::onTick, [](Sock& s) { return s.link.TickWait(); });
}

void CQVSocket::RunNewNotices()
{
    for (uint32_t i = 0; i < m_news.Count(); ++i) {
        NewEntry* e = m_news.AtIndex(i);
        if (e != nullptr && !e->notified &&
            QueueEvent(1, 0, 0, 0, 0, m_news.HandleAt(i), 0, 0xFFFF))
            e->notified = true;
    }
}

// A received-message event stands for the message at the head of its
// queue when the event was queued. The same head can be announced twice
// before the owner reads it (a block arriving, or a window update, raises
// the received-message work again), and once the first event has been
// read, the second would hand the owner whatever came next: a reader that
// takes any object (the Peer class) would take a message meant for another
// object and lose it. An event whose message is no longer at the head is
// therefore not delivered; the read that took the message raised the event
// of the new head. A reliable event is current while the head still is a
// complete message with the event's method, object and param; an
// unreliable one (each arriving packet and each read announce the head)
// while the head of its unreliable queue has them.
bool CQVSocket::RecvEventCurrent(const QVSockEvent& e)
{
    if (e.kind != 4)
        return true;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(e.value[6]);
    return s != nullptr && HeadIs(s->link, e);
}

bool CQVSocket::HeadIs(CQVSockLink& link, const QVSockEvent& e)
{
    return e.value[5] ? link.UnrelHeadIs(e.value[0], e.value[1], e.value[2], e.value[3])
                      : link.RecvHeadIs(e.value[0], e.value[1], e.value[2], e.value[3]);
}

// Hands each queued event to the node without the socket lock; a refused
// event releases what it announced (and only that: a stale event is not
// delivered, and a refused one drops nothing once its message is gone).
// The urgent queue goes first (events of priority 0 that a node taking
// them on the reading thread has not taken yet), then the event queue.
void CQVSocket::DeliverEvents()
{
    DeliverQueue(true);
    DeliverQueue(false);
}

// Events are taken off the queue up to kEventBatch under one acquisition
// of the lock: one acquisition per event made the dispatch thread wait
// behind the other holders of the lock once per event, and the work woken
// meanwhile (an urgent message to send) waited for all of it.
//
// One deliverer of a queue at a time, so that the node sees its events in
// the order they were queued: a thread that finds another delivering
// leaves the queue's events to it (that one delivers until it is empty).
// The events of other kinds than received and delivered stay counted in
// m_uOrdered until each was handed over, so that no urgent event overtakes
// them (and, once one was, the urgent events behind it need not wait for
// the rest of its batch).
void CQVSocket::DeliverQueue(bool urgent)
{
    QVSockEvent batch[kEventBatch];
    uint32_t count = 0;
    for (;;) {
        {
            SockLock lock(*this);
            bool& busy = urgent ? m_bDeliveringUrgent : m_bDelivering;
            if (count == 0 && busy)
                return;
            busy = true;
            CQVRecordQueue<QVSockEvent>& queue = urgent ? m_urgent : m_events;
            count = 0;
            while (count < kEventBatch && queue.Pop(&batch[count]))
                ++count;
            if (count == 0) {
                busy = false;
                return;
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            DeliverEvent(batch[i]);
            if (CountsAsOrdered(batch[i].kind)) {
                SockLock lock(*this); // rare kinds: the count drops as each is handed over
                m_uOrdered -= m_uOrdered != 0 ? 1 : 0;
            }
        }
    }
}

void CQVSocket::DeliverEvent(const QVSockEvent& e)
{
    if (m_pNode == nullptr || !RecvEventCurrent(e))
        return;
    const int taken = m_pNode->SocketEvent(e.kind, e.value[0], e.value[1], e.value[2], e.value[3],
                                           e.value[4], e.value[5], e.value[6]);
    if (taken != 0)
        return;
    CQVAutoLock lock(m_lock);
    if (e.kind == 4) {
        Sock* s = SockOf(e.value[6]);
        if (s != nullptr && HeadIs(s->link, e)) {
            if (e.value[5])
                s->link.ReceiveUnrelDrop(e.value[0], e.value[1], e.value[2]);
            else
                s->link.ReceiveDrop(e.value[0], e.value[1], e.value[2], e.value[3]);
        }
    } else if (e.kind == 1) {
        NewFree(e.value[4]);
    }
}
