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
#include "qvSockConfig.h"
#include "qvSockPayload.h"

namespace {

constexpr uint32_t kNewHashBuckets = 8;

// The socket layer for which this thread hands a batch on at its turn: a
// call back into it from there must not wait for that same turn.
thread_local const void* t_pTxTurn = nullptr;

bool AddrEmpty(const QVNetAddr* a)
{
    static const uint8_t zero[16] = {};
    return memcmp(a->ip, zero, 16) == 0 && a->port == 0;
}

} // namespace

// ---- life cycle ----

CQVSocket::CQVSocket(IQVSockManager* pProc) : m_pProc(pProc), m_disp(this)
{
    m_cfg = qvSockConfigDefault();
    m_uDefaultMDU = QV_SOCK_DEFAULT_MDU;
    m_env.tryLimit = QV_SOCK_TRY_LIMIT_CLIENT;
}

CQVSocket::~CQVSocket()
{
    Clean();
}

void CQVSocket::SetConfig(const QVSockConfig* pConfig)
{
    if (pConfig == nullptr)
        return;
    qvSockConfigApply(&m_cfg, *pConfig);
    m_env.tryLimit = m_cfg.serverMode ? QV_SOCK_TRY_LIMIT_SERVER : QV_SOCK_TRY_LIMIT_CLIENT;
}

int CQVSocket::SetMDU(uint32_t uMDU)
{
    if (!qvSockMDUValid(uMDU)) {
        qvLog(0, "CQVSocket::SetMDU, uMDU=%u", uMDU);
        return 0;
    }
    m_uDefaultMDU = uMDU;
    return 1;
}

int CQVSocket::Initialize(IQVSys*)
{
    if (m_bRunning.load())
        return 0;
    const char* pFail = nullptr;
    {
        CQVAutoLock lock(m_lock);
        m_pWork1 = new (std::nothrow) uint8_t[QV_PAYLOAD_WORK_SIZE];
        m_pWork2 = new (std::nothrow) uint8_t[QV_PAYLOAD_WORK_SIZE];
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
        if (m_cfg.sockets > 1024)
            hint *= m_cfg.sockets / 1024;
        init.bufferHint = hint;
        init.option = m_cfg.option;
        init.connectDelay = m_cfg.connectDelay;
        const uint32_t uNewCount = m_cfg.sockets < 256 ? 8 : m_cfg.sockets / 32u;
        if (m_pWork1 == nullptr)
            pFail = "CQVSocket::Initialize, Alloc encrypt buffer failed";
        else if (m_pWork2 == nullptr)
            pFail = "CQVSocket::Initialize, Alloc compress buffer failed";
        else if (!m_zlib.Init())
            pFail = "CQVSocket::Initialize, Init compress streams failed";
        else if (m_pProc == nullptr || !m_pProc->Initialize(&init, this))
            pFail = "CQVSocket::Initialize, Init SocketProc failed";
        // Both tables renew an entry's cookie when it is freed, so that a
        // stale id is refused at once.
        else if (!m_socks.Init(
                     m_cfg.sockets,
                     QVUnitPoolOptions{.renewAtRelease = true, .reuse = QVUnitReuse::LowestIndex}))
            pFail = "CQVSocket::Initialize, Alloc socket list failed";
        else if (!m_crypto.Initialize(m_socks.Count()))
            pFail = "CQVSocket::Initialize, Initialize crypto failed";
        else if (!qvHashInit(&m_newHash, kNewHashBuckets))
            pFail = "CQVSocket::Initialize, Init new hash failed";
        else if (!m_news.Init(
                     uNewCount,
                     QVUnitPoolOptions{.renewAtRelease = true, .reuse = QVUnitReuse::LowestIndex}))
            pFail = "CQVSocket::Initialize, Alloc new list failed";
        if (pFail == nullptr) {
            m_pool.Clean();
            m_env.pool = &m_pool;
            m_env.notes = &m_notes;
            m_env.out = this;
            m_env.tick = &m_uTick;
            m_env.work1 = m_pWork1;
            m_env.work2 = m_pWork2;
            m_env.zlib = &m_zlib;
            m_env.defaultMDU = m_uDefaultMDU;
            memcpy(m_env.wndMin, m_cfg.wndMin, sizeof(m_env.wndMin));
            m_work.reserve(m_socks.Count());
            m_timers.reserve(m_socks.Count());
            m_ticks.reserve(m_socks.Count());
            m_run.reserve(m_socks.Count());
            if (!m_bManual && (m_uTimer = qvTimerAdd(10, this, 0)) == 0)
                pFail = "CQVSocket::Initialize, Add Timer failed";
        }
        if (pFail == nullptr) {
            m_bRunning = true;
            if (!m_bManual && !m_disp.Start(0, 0)) {
                m_bRunning = false;
                pFail = "CQVSocket::Initialize, Start dispatch thread failed";
            }
        }
    }
    if (pFail != nullptr) {
        qvLog(0, "%s", pFail);
        Clean();
        return 0;
    }
    qvLog(1, "Socket::Initialize, success");
    return 1;
}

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
            b.count = 0;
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
    do {
        v = qvOsRandom32();
    } while (v == 0);
    return v;
}

void CQVSocket::Wake()
{
    if (!m_bManual)
        m_event.Set();
}

uintptr_t CQVSocket::ThreadTag()
{
    thread_local const char tag = 0;
    return reinterpret_cast<uintptr_t>(&tag);
}

// Waits until another thread has taken the lock since this thread's last
// owner call, while one waits for it.
void CQVSocket::YieldToWaiters()
{
    if (m_uLockWaiters.load() == 0 || m_uLastOwner.load() != ThreadTag())
        return;
    const uint32_t uGen = m_uLastOwnerGen.load();
    if (m_uLockGen.load() != uGen)
        return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kYieldMs);
    while (m_uLockWaiters.load() != 0 && m_uLockGen.load() == uGen &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
}

void CQVSocket::WakeLocked()
{
    if (m_bHoldWake)
        m_bWakeHeld = true;
    else
        Wake();
}

CQVSocket::Sock* CQVSocket::SockOf(uint32_t uSock)
{
    return m_socks.AtIndex(uSock);
}

CQVSocket::Sock* CQVSocket::SockById(uint32_t uSockID)
{
    Sock* s = m_socks.Find(uSockID);
    return s != nullptr && !s->release ? s : nullptr;
}

int CQVSocket::State(uint32_t uSock)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    return s != nullptr ? s->link.State() : -1;
}

int CQVSocket::GetSendWindow(uint32_t uSock, uint32_t uPrio, uint32_t* puWnd, uint32_t* puRtt)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || uPrio >= QV_SOCK_PRIOS || puWnd == nullptr || puRtt == nullptr)
        return 0;
    *puWnd = s->link.Send(uPrio).wnd;
    *puRtt = s->link.Send(uPrio).rtt;
    return 1;
}

int CQVSocket::GetStaleAcks(uint32_t uSock, uint32_t* puCount, uint32_t* puRunMax)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || puCount == nullptr || puRunMax == nullptr)
        return 0;
    *puCount = s->link.StaleAcks();
    *puRunMax = s->link.StaleAckRunMax();
    return 1;
}

void CQVSocket::RaiseWork(Sock& s, uint32_t uBits, uint32_t uPrio)
{
    s.link.RaiseWork(uBits, uPrio);
}

bool CQVSocket::QueueEvent(uint32_t uKind, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                           uint32_t v5, uint32_t v6, uint32_t v7)
{
    return m_events.Push(QVSockEvent{uKind, {v1, v2, v3, v4, v5, v6, v7}});
}

// ---- IQVSockLinkOut ----

void CQVSocket::LinkSend(CQVSockLink* pLink, const uint8_t* pPacket, uint32_t uLen)
{
    Sock& s = SockOfLink(pLink);
    if (s.peer == 0)
        return;
    TxBatch* b = m_pTxOpen;
    if (b == nullptr || uLen > kTxSlot) {
        TxSendNow(s.peer, pPacket, uLen);
        return;
    }
    if (b->count == kTxBatch)
        TxFlush();
    uint8_t* p = b->pBytes + static_cast<size_t>(b->count) * kTxSlot;
    memcpy(p, pPacket, uLen);
    b->items[b->count++] = QVSockTxItem{s.peer, p, uLen};
}

CQVSocket::TxBatch* CQVSocket::TxOpen()
{
    if (m_pTxOpen != nullptr)
        return nullptr; // an outer frame of this thread holds it and closes it
    for (TxBatch& b : m_txb) {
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
void CQVSocket::TxClose(TxBatch* pBatch)
{
    if (pBatch == nullptr || m_pTxOpen != pBatch)
        return;
    m_pTxOpen = nullptr;
    if (pBatch->count == 0)
        return;
    std::lock_guard<std::mutex> turn(m_txTurnLock);
    pBatch->turn = m_uTxTurnNext++;
    pBatch->bTurn = true;
}

void CQVSocket::TxHandOn(TxBatch* pBatch)
{
    if (pBatch == nullptr)
        return;
    if (pBatch->bTurn) {
        TxAwaitTurn(pBatch->turn);
        pBatch->bSending = true;
        m_pProc->PeerSendBatch(pBatch->items, pBatch->count);
        pBatch->count = 0;
        pBatch->bSending = false;
        pBatch->bTurn = false;
        TxTurnDone();
    }
    pBatch->lock.Unlock();
}

void CQVSocket::TxFlush()
{
    TxBatch* b = m_pTxOpen;
    if (b == nullptr || b->count == 0)
        return;
    TxAwaitAll();
    b->bSending = true;
    m_pProc->PeerSendBatch(b->items, b->count);
    b->count = 0;
    b->bSending = false;
}

int CQVSocket::TxSendNow(uint32_t uPeer, const uint8_t* pData, uint32_t uLen)
{
    TxFlush();
    TxAwaitAll();
    return m_pProc->PeerSend(uPeer, pData, uLen);
}

void CQVSocket::TxAwaitAll()
{
    if (t_pTxTurn == this)
        return;
    std::unique_lock<std::mutex> turn(m_txTurnLock);
    m_txTurnCv.wait(turn, [this] { return m_uTxTurnDone == m_uTxTurnNext; });
}

void CQVSocket::TxAwaitTurn(uint64_t uTurn)
{
    std::unique_lock<std::mutex> turn(m_txTurnLock);
    m_txTurnCv.wait(turn, [this, uTurn] { return m_uTxTurnDone == uTurn; });
    t_pTxTurn = this;
}

void CQVSocket::TxTurnDone()
{
    {
        std::lock_guard<std::mutex> turn(m_txTurnLock);
        ++m_uTxTurnDone;
        t_pTxTurn = nullptr;
    }
    m_txTurnCv.notify_all();
}

void CQVSocket::LinkWork(CQVSockLink* pLink)
{
    Sock& s = SockOfLink(pLink);
    if (!s.onWork) {
        s.onWork = true;
        m_work.push_back(IndexOf(s));
    }
    m_uPending.fetch_or(pLink->Work() & QV_SOCKWORK_ALL);
    WakeLocked();
}

void CQVSocket::LinkTimer(CQVSockLink* pLink)
{
    Sock& s = SockOfLink(pLink);
    if (!s.onTimer) {
        s.onTimer = true;
        m_timers.push_back(IndexOf(s));
    }
}

void CQVSocket::LinkTickWait(CQVSockLink* pLink)
{
    Sock& s = SockOfLink(pLink);
    if (!s.onTick) {
        s.onTick = true;
        m_ticks.push_back(IndexOf(s));
    }
}

void CQVSocket::LinkEvent(CQVSockLink* pLink, uint32_t uKind, uint32_t v1, uint32_t v2, uint32_t v3,
                          uint32_t v4, uint32_t uUnrel)
{
    Sock& s = SockOfLink(pLink);
    QueueEvent(uKind, v1, v2, v3, v4, s.cmnParam, uUnrel, IndexOf(s));
}

CQVAesCbc* CQVSocket::LinkCipher(CQVSockLink* pLink)
{
    Sock& s = SockOfLink(pLink);
    return s.key != 0 ? m_crypto.Cipher(s.key) : nullptr;
}

void CQVSocket::LinkStall(CQVSockLink* pLink, uint32_t uFlag)
{
    Sock& s = SockOfLink(pLink);
    TxFlush();
    if (s.peer != 0)
        m_pProc->PeerStall(s.peer, uFlag);
}

void CQVSocket::LinkPathFailed(CQVSockLink* pLink)
{
    Sock& s = SockOfLink(pLink);
    TxFlush();
    if (s.peer != 0)
        m_pProc->PeerFailed(s.peer);
}

// ---- sockets ----

int CQVSocket::Add(QVNetAddr* pAddr, uint32_t uNewID, uint32_t uCmnParam, uint32_t uFlag)
{
    if (!m_bRunning.load())
        return -1;
    CQVAutoLock lock(m_lock);
    NewEntry* ne = nullptr;
    QVNetAddr addr{};
    if (uNewID != 0) {
        ne = NewById(uNewID);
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
    uint32_t peer = m_pProc->PeerFind(&addr);
    if (peer != 0)
        s = SockById(m_pProc->PeerParam(peer));
    if (s == nullptr) {
        s = SockAlloc(&addr, peer);
        if (s == nullptr)
            return -1;
    }
    const uint32_t uSock = IndexOf(*s);
    s->cmnParam = uCmnParam;
    if (uFlag != 0)
        s->link.SetOwnerAttached(true);
    if (ne != nullptr) {
        if (ne->hasName) {
            s->flags |= ne->lan ? 1 : 0;
            memcpy(s->peerName, ne->name, kNameMax);
            s->link.SetPeerCookie(ne->peerCookie);
            s->link.SetPeerCaps(ne->peerCaps);
            s->link.SetAnswerPending(true);
            RaiseWork(*s, QV_SOCKWORK_INITQUERY, 4);
        }
        NewFree(uNewID);
    }
    RestartHandshake(*s, false);
    qvDebugOut("CQVSocket::Add, iRet=%d", static_cast<int>(uSock));
    return static_cast<int>(uSock);
}

// Takes the free entry with the lowest index and sets it up: queues, peer
// record (the one found for the address, else a new one), own cookie.
CQVSocket::Sock* CQVSocket::SockAlloc(const QVNetAddr* pAddr, uint32_t uPeer)
{
    Sock* s = nullptr;
    const uint32_t uSockID = m_socks.Alloc(&s);
    if (uSockID == 0)
        return nullptr;
    const uint32_t uSock = qvHandleIndex(uSockID);
    const uint16_t sendSlots[4] = {m_cfg.sendSlots[0], m_cfg.sendSlots[1], m_cfg.sendSlots[2],
                                   m_cfg.sendSlots[3]};
    const uint16_t recvSlots[4] = {m_cfg.recvSlots[0], m_cfg.recvSlots[1], m_cfg.recvSlots[2],
                                   m_cfg.recvSlots[3]};
    if (!s->link.Init(&m_env, sendSlots, recvSlots, uSock)) {
        m_socks.ReleaseIndex(uSock);
        return nullptr;
    }
    TxFlush();
    if (uPeer != 0)
        m_pProc->PeerSetParam(uPeer, uSockID);
    else
        uPeer = m_pProc->PeerAlloc(pAddr, uSockID);
    if (uPeer == 0) {
        m_socks.ReleaseIndex(uSock);
        return nullptr;
    }
    s->peer = uPeer;
    s->link.SetOwnCookie(Random32());
    qvDebugOut("CQVSocket::Add, New alloc, Sock=%u", uSock);
    return s;
}

int CQVSocket::Delete(uint32_t uSock)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || s->release)
        return 0;
    if (s->peer != 0) {
        TxFlush();
        m_pProc->PeerFree(s->peer);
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
    const uint32_t uSock = IndexOf(s);
    auto drop = [&](std::vector<uint32_t>& v, bool flag) {
        if (flag)
            v.erase(std::remove(v.begin(), v.end(), uSock), v.end());
    };
    drop(m_work, s.onWork);
    drop(m_timers, s.onTimer);
    drop(m_ticks, s.onTick);
    TxFlush();
    if (s.peer != 0)
        m_pProc->PeerFree(s.peer);
    CloseKey(s);
    m_socks.ReleaseIndex(uSock);
    RecountRequests();
}

int CQVSocket::InitRestart(uint32_t uSock)
{
    return WithSock(uSock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        RestartHandshake(s, true);
        return 0;
    });
}

// After the own address changed: see IQVSocketLayer::AddrRenew.
int CQVSocket::AddrRenew(uint32_t uSock)
{
    return WithSock(uSock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        if (s.link.State() == 2) {
            TxFlush();
            s.link.AnnounceAcks();
        } else {
            RestartHandshake(s, true);
        }
        return 0;
    });
}

int CQVSocket::RecvReoffer(uint32_t uSock)
{
    return WithSock(uSock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        s.link.ReofferReceived();
        return 0;
    });
}

int CQVSocket::SockMoveTo(uint32_t uSock, const QVNetAddr* pAddr)
{
    if (!m_bRunning.load() || pAddr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || s->release || s->peer == 0 || s->link.State() != 2)
        return 0;
    TxFlush();
    return m_pProc->PeerMove(s->peer, pAddr) == 1 ? 1 : 0;
}

int CQVSocket::SockAddrIs(uint32_t uSock, const QVNetAddr* pAddr)
{
    if (!m_bRunning.load() || pAddr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    return s != nullptr && s->peer != 0 && m_pProc->PeerFind(pAddr) == s->peer ? 1 : 0;
}

int CQVSocket::SetCmnParam(uint32_t uSock, uint32_t uValue)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return 0;
    m_events.ForEach([&](QVSockEvent& e) {
        if (e.value[6] == uSock && e.value[4] == s->cmnParam && e.kind != 1 && e.kind != 0) {
            qvDebugOut("CQVSocket::EventModifyParam: uSock=%u, uCmnParamOld=%u, uCmnParamNew=%u",
                       uSock, s->cmnParam, uValue);
            e.value[4] = uValue;
        }
    });
    s->cmnParam = uValue;
    s->link.SetOwnerAttached(true);
    for (uint32_t p = 0; p < 4; ++p)
        if (s->link.Recv(p).leftover + s->link.Recv(p).readable > 0)
            RaiseWork(*s, QV_SOCKWORK_RECV, p);
    return 1;
}

int CQVSocket::GetSockFlag(uint32_t uSock, uint32_t* puFlag)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || puFlag == nullptr)
        return 0;
    *puFlag = s->flags | (s->link.OwnerAttached() ? 2u : 0u);
    return 1;
}

int CQVSocket::GetPeerSockName(uint32_t uSock, char* pBuf, uint32_t uSize)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || pBuf == nullptr || uSize == 0 || s->link.State() != 2)
        return 0;
    const size_t n = std::min<size_t>(strnlen(s->peerName, kNameMax), uSize - 1);
    memcpy(pBuf, s->peerName, n);
    pBuf[n] = 0;
    return 1;
}

int CQVSocket::RecvEventPost(uint32_t uSock, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                             uint32_t v6)
{
    return WithSock(uSock, -4, [&](Sock& s) QV_REQUIRES(m_lock) {
        if (!QueueEvent(6, v1, v2, v3, v4, s.cmnParam, v6, uSock))
            return -1;
        m_uPending.fetch_or(QV_SOCKPEND_RECORDS);
        Wake();
        return 0;
    });
}

void CQVSocket::DumpState(uint32_t uSock)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr)
        return;
    const CQVSockLink& l = s->link;
    qvDebugOut("Socket state: Sock=%u, State=%u, Work=0x%x, CommonTry=%u, OnWork=%d, OnTimer=%d, "
               "OnTick=%d",
               uSock, l.State(), l.Work(), l.CommonTry(), s->onWork, s->onTimer, s->onTick);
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
