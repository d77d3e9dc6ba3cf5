// CQVSocket: life cycle, the socket table and what the links ask of it.
#include "CQVSocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvHashInt.h"
#include "qvOsRandom.h"
#include "qvOsTime.h"
#include "qvSockConfig.h"
#include "qvSockPayload.h"

namespace {

constexpr uint32_t kNewHashBuckets = 8;

// The socket layer for which this thread hands a batch on at its turn: a
// call back into it from there must not wait for that same turn.
thread_local const void* t_pTxTurn = nullptr;

// The socket layer whose raised work this thread runs itself (RunOwnWork,
// an urgent Send): its wake-ups of the dispatch thread are left out, the
// work bits stay pending for this thread.
thread_local const void* t_pOwnWork = nullptr;

// Both the IP and the port must be zero; an address with only one of them set does not count as
// empty.
bool AddrEmpty(const QVNetAddr* a)
{
    static const uint8_t zero[16] = {};
    return memcmp(a->ip, zero, 16) == 0 && a->port == 0;
}

} // namespace

// ---- life cycle ----

CQVSocket::CQVSocket(IQVSockManager* proc) : m_pProc(proc), m_disp(this)
{
    m_cfg = qvSockConfigDefault();
    m_uDefaultMDU = QV_SOCK_DEFAULT_MDU;
    m_env.tryLimit = QV_SOCK_TRY_LIMIT_CLIENT;
}

CQVSocket::~CQVSocket()
{
    Clean();
}

void CQVSocket::SetConfig(const QVSockConfig* config)
{
    if (config == nullptr)
        return;
    // Most settings are read by Initialize, so they must be set before it. The try limit is
    // different: the links read it through m_env, so it changes at once.
    qvSockConfigApply(&m_cfg, *config);
    m_env.tryLimit = m_cfg.serverMode ? QV_SOCK_TRY_LIMIT_SERVER : QV_SOCK_TRY_LIMIT_CLIENT;
}

int CQVSocket::SetMDU(uint32_t mdu)
{
    if (!qvSockMDUValid(mdu)) {
        qvLog(0, "CQVSocket::SetMDU, uMDU=%u", mdu);
        return 0;
    }
    // Initialize copies this into m_env, so a change made while running does not reach m_env
    // before the next Initialize.
    m_uDefaultMDU = mdu;
    return 1;
}

int CQVSocket::Initialize(IQVSys*)
{
    // A second call on a running socket layer answers 0, like a failure, but leaves everything as
    // it is.
    if (m_bRunning.load())
        return 0;
    const char* fail = nullptr;
    {
        CQVAutoLock lock(m_lock);
        m_pWork1 = new (std::nothrow) uint8_t[QV_PAYLOAD_WORK_SIZE];
        m_pWork2 = new (std::nothrow) uint8_t[QV_PAYLOAD_WORK_SIZE];
        // A failed allocation here is not an error: TxOpen skips a batch without bytes, and with
        // no open batch LinkSend sends each packet directly.
        for (TxBatch& b : m_txb) {
            CQVAutoLock bl(b.lock);
            b.pBytes = new (std::nothrow) uint8_t[kTxBatch * kTxSlot];
        }
        QVSockManagerInit init{};
        memcpy(init.tryTime, m_cfg.tryTime, sizeof(init.tryTime));
        init.serverMode = m_cfg.serverMode;
        init.sockets = m_cfg.sockets;
        uint32_t hint = 0;
        for (uint32_t p = 0; p < 4; ++p)
            hint += m_cfg.sendSlots[p];
        hint += m_cfg.recvSlots[0] + m_cfg.recvSlots[1];
        // The factor is a whole-number division: 3000 sockets double the hint, while 1025 leave it
        // unchanged.
        if (m_cfg.sockets > 1024)
            hint *= m_cfg.sockets / 1024;
        init.bufferHint = hint;
        init.option = m_cfg.option;
        init.connectDelay = m_cfg.connectDelay;
        // Both branches meet at the border: 255 sockets get 8 entries, 256 get 256 / 32 = 8, and
        // 1024 get 32.
        const uint32_t newCount = m_cfg.sockets < 256 ? 8 : m_cfg.sockets / 32u;
        if (m_pWork1 == nullptr)
            fail = "CQVSocket::Initialize, Alloc encrypt buffer failed";
        else if (m_pWork2 == nullptr)
            fail = "CQVSocket::Initialize, Alloc compress buffer failed";
        else if (!m_zlib.Init())
            fail = "CQVSocket::Initialize, Init compress streams failed";
        else if (m_pProc == nullptr || !m_pProc->Initialize(&init, this))
            fail = "CQVSocket::Initialize, Init SocketProc failed";
        // Both tables renew an entry's cookie when it is freed, so that a
        // stale id is refused at once.
        else if (!m_socks.Init(
                     m_cfg.sockets,
                     QVUnitPoolOptions{.renewAtRelease = true, .reuse = QVUnitReuse::LowestIndex}))
            fail = "CQVSocket::Initialize, Alloc socket list failed";
        else if (!m_crypto.Initialize(m_socks.Count()))
            fail = "CQVSocket::Initialize, Initialize crypto failed";
        else if (!qvHashInit(&m_newHash, kNewHashBuckets))
            fail = "CQVSocket::Initialize, Init new hash failed";
        else if (!m_news.Init(
                     newCount,
                     QVUnitPoolOptions{.renewAtRelease = true, .reuse = QVUnitReuse::LowestIndex}))
            fail = "CQVSocket::Initialize, Alloc new list failed";
        if (fail == nullptr) {
            m_pool.Clean();
            m_env.pool = &m_pool;
            m_env.notes = &m_notes;
            m_env.out = this;
            m_env.tick = &m_uTick;
            // A test that drives the socket by hand steps whole ticks.
            m_env.nowMs = m_bManual ? nullptr : qvOsTickMs;
            m_env.tickStartMs = m_bManual ? nullptr : &m_uLastTickMs;
            m_env.work1 = m_pWork1;
            m_env.work2 = m_pWork2;
            m_env.zlib = &m_zlib;
            m_env.defaultMDU = m_uDefaultMDU;
            memcpy(m_env.wndMin, m_cfg.wndMin, sizeof(m_env.wndMin));
            m_bUrgentOnReader = m_pNode != nullptr && m_pNode->UrgentOnReader();
            // The onWork, onTimer and onTick flags keep an index from being listed twice, so one
            // place per socket is enough for those lists.
            m_work.reserve(m_socks.Count());
            m_timers.reserve(m_socks.Count());
            m_ticks.reserve(m_socks.Count());
            m_run.reserve(m_socks.Count());
            if (!m_bManual && (m_uTimer = qvTimerAdd(10, this, 0)) == 0)
                fail = "CQVSocket::Initialize, Add Timer failed";
        }
        if (fail == nullptr) {
            // Set before the thread starts, so that the thread does not find the layer stopped;
            // taken back if the start fails.
            m_bRunning = true;
            if (!m_bManual && !m_disp.Start(0, 0)) {
                m_bRunning = false;
                fail = "CQVSocket::Initialize, Start dispatch thread failed";
            }
        }
    }
    // Cleaning happens after the lock scope has ended, because Clean waits for the dispatch
    // thread, which may need m_lock to finish. Clean copes with a half-built state, so each
    // failure above can lead here.
    if (fail != nullptr) {
        qvLog(0, "%s", fail);
        Clean();
        return 0;
    }
    qvLog(1, "Socket::Initialize, success");
    return 1;
}

// The order matters: clear the running flag, wake the dispatch thread so that it sees this, wait
// for it, then stop the timer and the manager. Only after that are the tables they use taken apart
// under the lock.
void CQVSocket::Clean()
{
    qvLog(1, "Socket: clean, begin");
    m_bRunning = false;
    m_event.Set();
    if (m_disp.IsRunning())
        m_disp.Wait();
    if (m_uTimer != 0) {
        qvTimerDelete(m_uTimer);
        m_uTimer = 0;
    }
    if (m_pProc != nullptr)
        m_pProc->Clean();
    {
        CQVAutoLock lock(m_lock);
        m_crypto.Clean();
        m_events.Clean();
        m_urgent.Clean();
        m_uOrdered = 0;
        {
            CQVAutoLock rl(m_recordLock);
            m_records.Clean();
        }
        m_socks.Clean(); // the links return their buffers to the pool
        m_work.clear();
        m_timers.clear();
        m_ticks.clear();
        m_run.clear();
        m_pool.Clean();
        m_news.Clean();
        qvHashClean(&m_newHash);
        delete[] m_pWork1;
        delete[] m_pWork2;
        m_pWork1 = m_pWork2 = nullptr;
        m_env.zlib = nullptr;
        m_zlib.Clean();
        for (TxBatch& b : m_txb) {
            CQVAutoLock bl(b.lock); // no hand-over is in progress
            delete[] b.pBytes;
            b.pBytes = nullptr;
            b.Emptied();
        }
        m_pTxOpen = nullptr;
        m_uPending = 0;
    }
    qvLog(1, "Socket: clean, finish");
}

// ---- helpers ----

uint32_t CQVSocket::Random32()
{
    uint32_t v;
    // Zero is drawn again, so callers get a value that is never 0.
    do {
        v = qvOsRandom32();
    } while (v == 0);
    return v;
}

void CQVSocket::Wake()
{
    // Leaving out the wake-up loses no work: LinkWork has already put the bits into m_uPending.
    if (!m_bManual && t_pOwnWork != this)
        m_event.Set();
}

// The previous value is restored by the destructor, so nested scopes work, also across two socket
// layers on one thread.
CQVSocket::OwnWork::OwnWork(CQVSocket& sock) : m_prev(t_pOwnWork)
{
    t_pOwnWork = &sock;
}

CQVSocket::OwnWork::~OwnWork()
{
    t_pOwnWork = m_prev;
}

uintptr_t CQVSocket::ThreadTag()
{
    // The address of a thread_local differs between threads that are alive at the same time, which
    // makes it a cheap thread identity.
    thread_local const char tag = 0;
    return reinterpret_cast<uintptr_t>(&tag);
}

// Waits until another thread has taken the lock since this thread's last
// owner call, while one waits for it.
void CQVSocket::YieldToWaiters()
{
    // Nothing to yield when nobody waits, when another thread was the last owner, or when the
    // generation has moved on, which means someone else has had the lock since.
    if (m_uLockWaiters.load() == 0 || m_uLastOwner.load() != ThreadTag())
        return;
    const uint32_t gen = m_uLastOwnerGen.load();
    if (m_uLockGen.load() != gen)
        return;
    // The wait is bounded by kYieldMs, so a waiter that is not scheduled in time cannot hold this
    // thread up. The caller must not hold the lock, or no waiter could take it and the full time
    // would pass.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kYieldMs);
    while (m_uLockWaiters.load() != 0 && m_uLockGen.load() == gen &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
}

// Looks up by index alone and also answers entries marked for release; callers that must not touch
// those test s->release themselves.
CQVSocket::Sock* CQVSocket::SockOf(uint32_t sock)
{
    return m_socks.AtIndex(sock);
}

// Looks up by full id, so a stale id whose cookie was renewed finds nothing, and an entry awaiting
// release is hidden.
CQVSocket::Sock* CQVSocket::SockById(uint32_t sockID)
{
    Sock* s = m_socks.Find(sockID);
    return s != nullptr && !s->release ? s : nullptr;
}

int CQVSocket::State(uint32_t sock)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    return s != nullptr ? s->link.State() : -1;
}

int CQVSocket::GetSendWindow(uint32_t sock, uint32_t prio, uint32_t* wnd, uint32_t* rtt)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    if (s == nullptr || prio >= QV_SOCK_PRIOS || wnd == nullptr || rtt == nullptr)
        return 0;
    *wnd = s->link.Send(prio).wnd;
    *rtt = s->link.Send(prio).rtt;
    return 1;
}

int CQVSocket::GetStaleAcks(uint32_t sock, uint32_t* count, uint32_t* runMax)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    if (s == nullptr || count == nullptr || runMax == nullptr)
        return 0;
    *count = s->link.StaleAcks();
    *runMax = s->link.StaleAckRunMax();
    return 1;
}

void CQVSocket::RaiseWork(Sock& s, uint32_t bits, uint32_t prio)
{
    s.link.RaiseWork(bits, prio);
}

bool CQVSocket::QueueEvent(uint32_t kind, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                           uint32_t v5, uint32_t v6, uint32_t v7)
{
    const QVSockEvent e{kind, {v1, v2, v3, v4, v5, v6, v7}};
    // A priority 0 arrival takes the urgent queue only while no ordered event waits in m_events;
    // otherwise it would overtake that event, so it lines up behind it.
    if (kind == QV_SOCKEV_RECEIVED && v1 == 0 && m_bUrgentOnReader && m_uOrdered == 0)
        return m_urgent.Push(e);
    if (!m_events.Push(e))
        return false;
    // Counted only after a successful Push, so the counter matches what is really queued.
    if (CountsAsOrdered(kind))
        ++m_uOrdered;
    return true;
}

// ---- IQVSockLinkOut ----

void CQVSocket::LinkSend(CQVSockLink* link, const uint8_t* packet, uint32_t len)
{
    Sock& s = SockOfLink(link);
    // Delete sets peer to 0 before the entry is freed; whatever the link still sends in between is
    // dropped here.
    if (s.peer == 0)
        return;
    TxBatch* b = m_pTxOpen;
    // TxSendNow flushes the open batch first, so a packet too large for a slot does not overtake
    // the packets collected before it.
    if (b == nullptr || len > kTxSlot) {
        TxSendNow(s.peer, packet, len);
        return;
    }
    if (b->count == kTxBatch)
        TxFlush();
    // The packet is copied because the send happens later, when the caller's buffer may be gone.
    // With count 3 the copy starts at byte 3 * kTxSlot.
    uint8_t* p = b->pBytes + static_cast<size_t>(b->count) * kTxSlot;
    memcpy(p, packet, len);
    b->items[b->count++] = QVSockTxItem{s.peer, p, len};
    const int order = qvPacketOrder(packet, len);
    // One packet that is not urgent ends bUrgentOnly, and one that is not passable sets bBars. An
    // urgent block followed by a passable one therefore gives a batch that cannot jump but does
    // bar others.
    b->bUrgentOnly = b->bUrgentOnly && order == QV_DGRAM_URGENT;
    b->bBars = b->bBars || order != QV_DGRAM_PASSABLE;
}

CQVSocket::TxBatch* CQVSocket::TxOpen()
{
    if (m_pTxOpen != nullptr)
        return nullptr; // an outer frame of this thread holds it and closes it
    for (TxBatch& b : m_txb) {
        // TryLock, not a wait: the thread must not block here on another thread's slow hand-over.
        // With every batch busy the answer is null and LinkSend goes without one.
        if (!b.lock.TryLock())
            continue;
        // Taken again by the thread that is handing it on (a re-entry
        // through the manager), or not allocated: not usable.
        if (b.pBytes == nullptr || b.bSending) {
            b.lock.Unlock();
            continue;
        }
        m_pTxOpen = &b;
        return &b;
    }
    return nullptr;
}

// A batch closed with packets takes the next send turn (socket lock held,
// so turns follow the order in which the batches were filled).
void CQVSocket::TxClose(TxBatch* batch)
{
    // Null comes from a TxOpen inside an outer frame, so only the frame that opened the batch
    // closes it.
    if (batch == nullptr || m_pTxOpen != batch)
        return;
    m_pTxOpen = nullptr;
    // An empty batch takes no turn; TxHandOn then only unlocks it.
    if (batch->count == 0)
        return;
    CQVMutexGuard turn(m_txTurnLock);
    // Urgent blocks alone leave at once, ahead of the bulk and acks of the
    // batches closed before (another thread may be sending a whole batch
    // of bulk to a device whose sends run the receiver's stack): the
    // receiver takes blocks of every priority in any order, and each
    // priority keeps its own as long as nothing barring them waits.
    if (batch->bUrgentOnly && TxJumpBegin()) {
        batch->bJump = true;
        return;
    }
    batch->turn = m_uTxTurnNext++;
    batch->bTurn = true;
    // Counted from here until TxTurnDone, so that no urgent block jumps ahead while a batch that
    // bars it is waiting or being sent.
    if (batch->bBars)
        ++m_uTxBars;
}

// Second half of TxClose, and needed for each batch TxOpen answered, since the batch lock is held
// from there until the end of this method. A jumping batch goes without waiting; one with a turn
// waits for the turns before it.
void CQVSocket::TxHandOn(TxBatch* batch)
{
    if (batch == nullptr)
        return;
    if (batch->bJump) {
        batch->bJump = false;
        const void* prev = TxJumpEnter();
        TxSendBatch(batch);
        TxJumpLeave(prev);
    } else if (batch->bTurn) {
        // Read before sending, because TxSendBatch empties the batch, and TxTurnDone must give
        // back exactly what TxClose counted.
        const bool bars = batch->bBars;
        TxAwaitTurn(batch->turn, bars);
        TxSendBatch(batch);
        batch->bTurn = false;
        TxTurnDone(bars);
    }
    batch->lock.Unlock();
}

void CQVSocket::TxSendBatch(TxBatch* batch)
{
    // Lets TxOpen pass over this batch if the manager calls back on this thread while the items
    // are still in use.
    batch->bSending = true;
    m_pProc->PeerSendBatch(batch->items, batch->count);
    batch->Emptied();
    batch->bSending = false;
}

void CQVSocket::TxFlush()
{
    TxBatch* b = m_pTxOpen;
    if (b == nullptr || b->count == 0)
        return;
    // The flushed packets take no turn of their own, so they wait until all turns given out
    // earlier are done. The batch stays open and is filled again from its first slot.
    TxAwaitAll();
    TxSendBatch(b);
}

int CQVSocket::TxSendNow(uint32_t peer, const uint8_t* data, uint32_t len)
{
    TxFlush();
    // An urgent block without a batch leaves ahead of the turns as a
    // closed batch of urgent blocks would (TxClose).
    if (m_pTxOpen == nullptr && qvPacketOrder(data, len) == QV_DGRAM_URGENT) {
        bool jump = false;
        {
            // The lock covers only the decision to jump; the send itself runs outside it, so other
            // threads can close batches meanwhile.
            CQVMutexGuard turn(m_txTurnLock);
            jump = TxJumpBegin();
        }
        if (jump) {
            const void* prev = TxJumpEnter();
            const int sent = m_pProc->PeerSend(peer, data, len);
            TxJumpLeave(prev);
            return sent;
        }
    }
    TxAwaitAll();
    return m_pProc->PeerSend(peer, data, len);
}

void CQVSocket::TxAwaitAll()
{
    // A thread inside its own turn or jump would wait for itself to finish, so it passes straight
    // through.
    if (t_pTxTurn == this)
        return;
    CQVMutexGuard turn(m_txTurnLock);
    turn.Wait(m_txTurnCv, [this]() QV_REQUIRES(m_txTurnLock) {
        return m_uTxTurnDone == m_uTxTurnNext && m_uTxJumping == 0;
    });
}

void CQVSocket::TxAwaitTurn(uint64_t uTurn, bool bars)
{
    CQVMutexGuard turn(m_txTurnLock);
    turn.Wait(m_txTurnCv, [this, uTurn, bars]() QV_REQUIRES(m_txTurnLock) {
        // Turn 7 starts once m_uTxTurnDone reaches 7. A barring batch also waits for jumps in
        // progress, while a passable one may run beside them.
        return m_uTxTurnDone == uTurn && (!bars || m_uTxJumping == 0);
    });
    t_pTxTurn = this;
}

// Needs m_txTurnLock. A jump counts itself as barring, so a second urgent send cannot jump while
// the first is under way and takes the ordinary path, which keeps urgent blocks in order.
bool CQVSocket::TxJumpBegin()
{
    if (m_uTxBars != 0)
        return false;
    ++m_uTxBars;
    ++m_uTxJumping;
    return true;
}

const void* CQVSocket::TxJumpEnter()
{
    const void* prev = t_pTxTurn;
    t_pTxTurn = this; // a re-entry from the manager waits for nobody
    return prev;
}

void CQVSocket::TxJumpLeave(const void* prev)
{
    // The previous marker comes back instead of null, because a jump can happen inside a turn that
    // this thread is still serving.
    t_pTxTurn = prev;
    {
        CQVMutexGuard turn(m_txTurnLock);
        --m_uTxBars;
        --m_uTxJumping;
    }
    m_txTurnCv.notify_all();
}

void CQVSocket::TxTurnDone(bool bars)
{
    {
        CQVMutexGuard turn(m_txTurnLock);
        ++m_uTxTurnDone;
        if (bars)
            --m_uTxBars;
        t_pTxTurn = nullptr;
    }
    // All waiters are woken because each waits for a different turn number, or for all turns to be
    // done; waking just one could pick a thread that cannot go on.
    m_txTurnCv.notify_all();
}

void CQVSocket::LinkWork(CQVSockLink* link)
{
    Sock& s = SockOfLink(link);
    if (!s.onWork) {
        s.onWork = true;
        m_work.push_back(IndexOf(s));
    }
    // The bits are published before the wake-up, so the woken thread finds them.
    m_uPending.fetch_or(link->Work() & QV_SOCKWORK_ALL);
    Wake();
}

void CQVSocket::LinkTimer(CQVSockLink* link)
{
    Sock& s = SockOfLink(link);
    if (!s.onTimer) {
        s.onTimer = true;
        m_timers.push_back(IndexOf(s));
    }
}

void CQVSocket::LinkTickWait(CQVSockLink* link)
{
    Sock& s = SockOfLink(link);
    if (!s.onTick) {
        s.onTick = true;
        m_ticks.push_back(IndexOf(s));
    }
    // Told to the timer at once: a socket put on the list by a thread that
    // runs its own work (RunOwnWork) waited for the next dispatch pass,
    // up to a 50 ms round, before its ticks were served.
    m_uTickWaiting = static_cast<uint32_t>(m_ticks.size());
}

void CQVSocket::LinkPaceWait(CQVSockLink* link)
{
    // The signal below does not go through Wake, so it also reaches the dispatch thread when this
    // thread runs its own work. The exchange lets only the first request signal until the flag is
    // cleared.
    LinkTickWait(link);
    // The dispatch thread may sleep until the next event: it must start
    // its timed wait now.
    if (!m_bPaceWait.exchange(true) && !m_bManual)
        m_event.Set();
}

void CQVSocket::LinkEvent(CQVSockLink* link, uint32_t kind, uint32_t v1, uint32_t v2, uint32_t v3,
                          uint32_t v4, uint32_t unrel)
{
    Sock& s = SockOfLink(link);
    // The link's values are completed with the owner's parameter as value[4] and the socket index
    // as value[6]; SetCmnParam relies on these positions.
    QueueEvent(kind, v1, v2, v3, v4, s.cmnParam, unrel, IndexOf(s));
}

CQVAesCbc* CQVSocket::LinkCipher(CQVSockLink* link)
{
    Sock& s = SockOfLink(link);
    return s.key != 0 ? m_crypto.Cipher(s.key) : nullptr;
}

void CQVSocket::LinkStall(CQVSockLink* link, uint32_t flag)
{
    Sock& s = SockOfLink(link);
    // The packets collected so far leave before the manager hears of the stall, so its view of the
    // peer and the send order agree.
    TxFlush();
    if (s.peer != 0)
        m_pProc->PeerStall(s.peer, flag);
}

void CQVSocket::LinkPathFailed(CQVSockLink* link)
{
    Sock& s = SockOfLink(link);
    TxFlush();
    if (s.peer != 0)
        m_pProc->PeerFailed(s.peer);
}

// ---- sockets ----

int CQVSocket::Add(QVNetAddr* pAddr, uint32_t newID, uint32_t cmnParam, uint32_t flag)
{
    if (!m_bRunning.load())
        return -1;
    CQVAutoLock lock(m_lock);
    NewEntry* ne = nullptr;
    QVNetAddr addr{};
    // With newID the address comes from the waiting entry and is handed back through pAddr if
    // given; otherwise pAddr must name a peer.
    if (newID != 0) {
        ne = NewById(newID);
        if (ne == nullptr)
            return -1;
        addr = ne->addr;
        if (pAddr != nullptr)
            *pAddr = addr;
    } else {
        if (pAddr == nullptr || AddrEmpty(pAddr))
            return -1;
        addr = *pAddr;
    }
    Sock* s = nullptr;
    // An address that already has a live socket gets that socket again instead of a second one. If
    // the peer record points to a stale or released id, SockAlloc reuses the record for a new
    // socket.
    uint32_t peer = m_pProc->PeerFind(&addr);
    if (peer != 0)
        s = SockById(m_pProc->PeerParam(peer));
    if (s == nullptr) {
        s = SockAlloc(&addr, peer);
        if (s == nullptr)
            return -1;
    }
    const uint32_t sock = IndexOf(*s);
    s->cmnParam = cmnParam;
    // A flag of 0 does not detach an owner that a reused socket already has.
    if (flag != 0)
        s->link.SetOwnerAttached(true);
    if (ne != nullptr) {
        // The peer has already introduced itself, so its name, cookie and capabilities move to the
        // socket and an answer is marked as due.
        if (ne->hasName) {
            s->flags |= ne->lan ? 1 : 0;
            memcpy(s->peerName, ne->name, kNameMax);
            s->link.SetPeerCookie(ne->peerCookie);
            s->link.SetPeerCaps(ne->peerCaps);
            s->link.SetAnswerPending(true);
            s->answerRenews = false;
            RaiseWork(*s, QV_SOCKWORK_INITQUERY, 4);
        }
        // Freed only now, after the last read of its fields.
        NewFree(newID);
    }
    RestartHandshake(*s, false);
    qvDebugOut("CQVSocket::Add, iRet=%d", static_cast<int>(sock));
    return static_cast<int>(sock);
}

// Takes the free entry with the lowest index and sets it up: queues, peer
// record (the one found for the address, else a new one), own cookie.
CQVSocket::Sock* CQVSocket::SockAlloc(const QVNetAddr* addr, uint32_t peer)
{
    Sock* s = nullptr;
    const uint32_t sockID = m_socks.Alloc(&s);
    if (sockID == 0)
        return nullptr;
    const uint32_t sock = qvHandleIndex(sockID);
    const uint16_t sendSlots[4] = {m_cfg.sendSlots[0], m_cfg.sendSlots[1], m_cfg.sendSlots[2],
                                   m_cfg.sendSlots[3]};
    const uint16_t recvSlots[4] = {m_cfg.recvSlots[0], m_cfg.recvSlots[1], m_cfg.recvSlots[2],
                                   m_cfg.recvSlots[3]};
    // From here on each failure must release the entry, or its index would stay taken.
    if (!s->link.Init(&m_env, sendSlots, recvSlots, sock)) {
        m_socks.ReleaseIndex(sock);
        return nullptr;
    }
    TxFlush();
    // The record's parameter is the full socket id; Add finds the socket by address through it.
    if (peer != 0)
        m_pProc->PeerSetParam(peer, sockID);
    else
        peer = m_pProc->PeerAlloc(addr, sockID);
    if (peer == 0) {
        m_socks.ReleaseIndex(sock);
        return nullptr;
    }
    s->peer = peer;
    s->link.SetOwnCookie(Random32());
    qvDebugOut("CQVSocket::Add, New alloc, Sock=%u", sock);
    return s;
}

// Deletes in two steps: the peer record goes now, and the entry stays marked until the raised
// release work is served. Unknown and already marked sockets are ignored, and the answer is 0 in
// each case.
int CQVSocket::Delete(uint32_t sock)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    if (s == nullptr || s->release)
        return 0;
    if (s->peer != 0) {
        TxFlush();
        m_pProc->PeerFree(s->peer);
        // Cleared so that SockFree does not free the record a second time.
        s->peer = 0;
    }
    s->cmnParam = 0xFFFFFFFF;
    s->release = true;
    RaiseWork(*s, QV_SOCKWORK_RELEASE, 4);
    return 0;
}

// Releases an entry: off the lists, peer record and key closed; the pool
// clears the entry (its link frees every queued buffer) and renews its cookie.
void CQVSocket::SockFree(Sock& s)
{
    // The index must leave every list before ReleaseIndex: the pool hands out the lowest free
    // index first, so a leftover entry would soon point to a different socket.
    const uint32_t sock = IndexOf(s);
    auto drop = [&](std::vector<uint32_t>& v, bool flag) {
        if (flag)
            v.erase(std::remove(v.begin(), v.end(), sock), v.end());
    };
    drop(m_work, s.onWork);
    drop(m_timers, s.onTimer);
    drop(m_ticks, s.onTick);
    TxFlush();
    if (s.peer != 0)
        m_pProc->PeerFree(s.peer);
    CloseKey(s);
    m_socks.ReleaseIndex(sock);
    RecountRequests();
}

int CQVSocket::InitRestart(uint32_t sock)
{
    return WithSock(sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        RestartHandshake(s, true);
        return 0;
    });
}

// After the own address changed: see IQVSocketLayer::AddrRenew.
int CQVSocket::AddrRenew(uint32_t sock)
{
    return WithSock(sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        // In state 2 the session is kept and only the acks are announced again; in any other state
        // the handshake starts over.
        if (s.link.State() == 2) {
            TxFlush();
            s.link.AnnounceAcks();
        } else {
            RestartHandshake(s, true);
        }
        return 0;
    });
}

int CQVSocket::RecvReoffer(uint32_t sock)
{
    return WithSock(sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        s.link.ReofferReceived();
        return 0;
    });
}

int CQVSocket::SockMoveTo(uint32_t sock, const QVNetAddr* addr)
{
    if (!m_bRunning.load() || addr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    if (s == nullptr || s->release || s->peer == 0 || s->link.State() != 2)
        return 0;
    // Packets already collected leave for the old address before the move.
    TxFlush();
    return m_pProc->PeerMove(s->peer, addr) == 1 ? 1 : 0;
}

int CQVSocket::SockAddrIs(uint32_t sock, const QVNetAddr* addr)
{
    if (!m_bRunning.load() || addr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    // Compares peer records rather than addresses. The test for peer 0 is needed because PeerFind
    // answers 0 for an unknown address, which would otherwise match a socket without a peer.
    return s != nullptr && s->peer != 0 && m_pProc->PeerFind(addr) == s->peer ? 1 : 0;
}

int CQVSocket::SetCmnParam(uint32_t sock, uint32_t value)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    if (s == nullptr)
        return 0;
    // Rewrites events still queued for this socket, so that the new owner gets them under its own
    // parameter. It compares with the old s->cmnParam, so both queues are walked before that field
    // changes. Kinds 0 and 1 keep their value.
    auto retag = [&](QVSockEvent& e) {
        if (e.value[6] == sock && e.value[4] == s->cmnParam && e.kind != 1 && e.kind != 0) {
            qvDebugOut("CQVSocket::EventModifyParam: uSock=%u, uCmnParamOld=%u, uCmnParamNew=%u",
                       sock, s->cmnParam, value);
            e.value[4] = value;
        }
    };
    m_events.ForEach(retag);
    m_urgent.ForEach(retag);
    s->cmnParam = value;
    s->link.SetOwnerAttached(true);
    // Data that arrived before the owner was set is raised again for each priority that holds
    // some.
    for (uint32_t p = 0; p < 4; ++p)
        if (s->link.Recv(p).leftover + s->link.Recv(p).readable > 0)
            RaiseWork(*s, QV_SOCKWORK_RECV, p);
    return 1;
}

// Bit 0 is set by Add for a peer whose entry was marked lan; bit 1 tells that an owner is
// attached.
int CQVSocket::GetSockFlag(uint32_t sock, uint32_t* flag)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    if (s == nullptr || flag == nullptr)
        return 0;
    *flag = s->flags | (s->link.OwnerAttached() ? 2u : 0u);
    return 1;
}

int CQVSocket::GetPeerSockName(uint32_t sock, char* buf, uint32_t size)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    if (s == nullptr || buf == nullptr || size == 0 || s->link.State() != 2)
        return 0;
    // The name is cut to leave room for the terminator: with size 4, "alpha" becomes "alp".
    const size_t n = std::min<size_t>(strnlen(s->peerName, kNameMax), size - 1);
    memcpy(buf, s->peerName, n);
    buf[n] = 0;
    return 1;
}

int CQVSocket::RecvEventPost(uint32_t sock, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                             uint32_t v6)
{
    return WithSock(sock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        // A full queue answers -1 without waking anyone. On success the pending bit is set before
        // the wake-up, for the same reason as in LinkWork.
        if (!QueueEvent(6, v1, v2, v3, v4, s.cmnParam, v6, sock))
            return -1;
        m_uPending.fetch_or(QV_SOCKPEND_RECORDS);
        Wake();
        return 0;
    });
}

void CQVSocket::DumpState(uint32_t sock)
{
    // Held for the whole dump, so that the lines show one consistent state of the link.
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    if (s == nullptr)
        return;
    const CQVSockLink& l = s->link;
    qvDebugOut("Socket state: Sock=%u, State=%u, Work=0x%x, CommonTry=%u, OnWork=%d, OnTimer=%d, "
               "OnTick=%d",
               sock, l.State(), l.Work(), l.CommonTry(), s->onWork, s->onTimer, s->onTick);
    for (uint32_t p = 0; p < 4; ++p) {
        const CQVSockLink::SendState& ss = l.Send(p);
        const CQVSockLink::RecvState& rs = l.Recv(p);
        qvDebugOut("  Prio=%u, PrioWork=0x%x, Timer=0x%x, Queued=%u, Head=%u, Top=%u, Acked=%u, "
                   "Wnd=%u, Budget=%u, "
                   "Rtt=%u, Closed=%u, Resend=%u, PeerWnd=%u | RecvQueued=%u, Base=%u, "
                   "Readable=%u, Marker=%u",
                   p, l.PrioWork(p), l.TimerBits(p), l.SendQueueCount(p), ss.head, ss.top, ss.acked,
                   ss.wnd, ss.tickBudget, ss.rtt, ss.closedCnt, ss.resendReq, ss.peerWnd,
                   l.RecvQueueCount(p), rs.base, rs.readable, rs.wndMarker);
    }
}
