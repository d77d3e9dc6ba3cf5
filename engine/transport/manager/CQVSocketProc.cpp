// The connection manager's life cycle, the socket layer's operations on
// peer records and settings, loopback messages and the once-a-second work.
#include "CQVSocketProc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvHandle.h"
#include "qvHashInt.h"
#include "qvOsTime.h"
#include "qvResolve.h"

namespace {

constexpr uint32_t kTryDefault[QV_ADDRTYPE_COUNT] = {6, 12, 12, 6, 12, 12};
constexpr uint32_t kTryRestricted = 3;

bool AddrEmpty(const QVNetAddr& a)
{
    return qvAddrType(&a) == QV_ADDR_NONE;
}

} // namespace

CQVSocketProc::CQVSocketProc(IQVSocketDriv* const pDrivers[QV_DRIV_COUNT])
{
    for (uint32_t i = 0; i < QV_DRIV_COUNT; ++i)
        m_pDrivers[i] = pDrivers != nullptr ? pDrivers[i] : nullptr;
    m_thread.SetDrivers(m_pDrivers);
    m_thread.SetLoop(this);
    for (uint32_t t = 0; t < kTypes; ++t) {
        AddrType& e = m_types[t];
        e.pDriv = DriverOfType(t);
        e.uTrySec = kTryDefault[t];
    }
    m_types[QV_ADDRTYPE_TCP4_RELAY4].uShare = QV_ADDRTYPE_TCP6_RELAY4;
    m_types[QV_ADDRTYPE_TCP6_RELAY6].uShare = QV_ADDRTYPE_TCP4_RELAY6;
}

CQVSocketProc::~CQVSocketProc()
{
    Clean();
    delete[] m_pRxBytes; // the select thread frees it when it ends; not started: here
}

int CQVSocketProc::DefaultSelect(QVNetAddr* pLocal, const QVNetAddr* pRemote, int iLog)
{
    return qvSelectAddr(pLocal, pRemote, iLog);
}

IQVSocketDriv* CQVSocketProc::DriverOfType(uint32_t uAddrType) const
{
    const int iDriver = qvAddrTypeDriver(uAddrType);
    return iDriver < 0 ? nullptr : m_pDrivers[iDriver];
}

// ---- life cycle ----

int CQVSocketProc::Initialize(const QVSockManagerInit* pInit, IQVSockManagerSink* pSink)
{
    if (m_bRunning.load() || pInit == nullptr)
        return 0;
    static const char* const kDrivFail[QV_DRIV_COUNT] = {
        "CQVSocketProc::Initialize, Initialize UDP4 Socket failed",
        "CQVSocketProc::Initialize, Initialize UDP6 Socket failed",
        "CQVSocketProc::Initialize, Initialize TCP Socket failed",
        "CQVSocketProc::Initialize, Initialize LAN Socket failed",
    };
    const char* pFail = nullptr;
    {
        CQVAutoLock lock(m_lock);
        m_pSink = pSink;
        m_bServer = pInit->serverMode != 0;
        m_uOption = pInit->option;
        m_bRecv = (m_uOption & 0x10) == 0;
        m_uConnectDelay = pInit->connectDelay;
        m_uDelayMask = 1;
        if (m_uConnectDelay >= 2) {
            uint32_t uPow = 1;
            while (uPow <= m_uConnectDelay / 2)
                uPow <<= 1;
            m_uDelayMask = uPow - 1;
        }
        for (uint32_t t = 0; t < kTypes; ++t) {
            AddrType& e = m_types[t];
            const uint32_t v = pInit->tryTime[t];
            e.uTrySec = v != 0 ? v : kTryDefault[t];
            e.bNever = e.uTrySec > kTryNever;
            e.bRestricted = false;
            if ((t == QV_ADDRTYPE_UDP4 || t == QV_ADDRTYPE_UDP6) && (v == 1 || v == 2)) {
                e.uTrySec = kTryRestricted;
                e.bRestricted = true;
            }
        }
        const uint32_t params[QV_DRIV_PARAM_COUNT] = {m_bServer ? 1u : 0u, pInit->sockets,
                                                      pInit->bufferHint, pInit->option};
        m_uDrivInited = 0;
        for (uint32_t d = 0; d < QV_DRIV_COUNT && pFail == nullptr; ++d) {
            if (m_pDrivers[d] != nullptr && !m_pDrivers[d]->Initialize(0, this, params))
                pFail = kDrivFail[d];
            else
                m_uDrivInited = d + 1;
        }
        const uint32_t uPeers = std::max<uint32_t>(1, pInit->sockets);
        if (pFail == nullptr &&
            (!m_peers.Init(std::min(uPeers, CQVUnitPool<Peer>::kMaxUnits), false, true) ||
             !qvHashInit(&m_hash, kPeerBuckets)))
            pFail = "CQVSocketProc::Initialize, Initialize Socket peer list failed";
        if (pFail == nullptr && !m_bManual && !m_thread.OpenMsgSocket(m_bServer ? 1 : 0))
            pFail = "CQVSocketProc::Initialize, Initialize msg socket failed";
        if (pFail == nullptr) {
            m_uSeconds = 0;
            m_bRunning = true;
            if (!StartDrivers())
                pFail = "CQVSocketProc::Initialize, Enable socket drivers failed";
        }
        if (pFail == nullptr && !m_bManual && !m_thread.StartLoop())
            pFail = "CQVSocketProc::Initialize, Start dispatch thread failed";
    }
    if (pFail != nullptr) {
        qvLog(0, "%s", pFail);
        Clean();
        return 0;
    }
    qvLog(1, "SocketProc::Initialize, success");
    return 1;
}

// Client mode: only the LAN driver; the others are enabled by connect
// steps. Server mode: the types of the configured local address's family.
int CQVSocketProc::StartDrivers()
{
    m_main = MainConn{};
    if (!m_bServer) {
        if (IQVSocketDriv* pLan = m_pDrivers[QV_DRIV_LAN])
            pLan->Enable(QV_ADDRTYPE_LAN, QV_DRIV_ENABLE);
        return 1;
    }
    m_main.local = m_cfgLocal;
    const int iFamily = qvAddrType(&m_cfgLocal);
    if (iFamily == QV_ADDR_IPV4 || iFamily == QV_ADDR_IPV6) {
        const uint32_t t = iFamily == QV_ADDR_IPV4 ? QV_ADDRTYPE_UDP4 : QV_ADDRTYPE_UDP6;
        if (!SockDriverEnable(t, 1))
            return 0;
        m_main.conn.uCur = t;
        return 1;
    }
    const int b6 = SockDriverEnable(QV_ADDRTYPE_UDP6, 1);
    const int b4 = SockDriverEnable(QV_ADDRTYPE_UDP4, 1);
    if (!b4 && !b6)
        return 0;
    m_main.conn.uCur = b4 ? QV_ADDRTYPE_UDP4 : QV_ADDRTYPE_UDP6;
    return 1;
}

void CQVSocketProc::Clean()
{
    qvLog(1, "SocketProc::Clean, Begin");
    m_bRunning = false;
    m_thread.StopLoop();
    qvLog(1, "CQVSocketProc::Clean, Dispatch thread stoped");
    CQVAutoLock lock(m_lock);
    qvLog(1, "CQVSocketProc::Clean, In section");
    m_thread.CloseMsgSocket();
    CleanLocked();
    qvLog(1, "SocketProc::Clean, finish");
}

void CQVSocketProc::CleanLocked()
{
    // Only drivers that were initialised are called.
    for (uint32_t t = 0; t < kTypes; ++t) {
        if (static_cast<uint32_t>(qvAddrTypeDriver(t)) < m_uDrivInited)
            SockDriverEnable(t, 0);
        m_types[t].uStatus = kOff;
        m_types[t].local = m_types[t].pub = QVNetAddr{};
    }
    if (m_uDrivInited > QV_DRIV_LAN && m_pDrivers[QV_DRIV_LAN] != nullptr)
        m_pDrivers[QV_DRIV_LAN]->Enable(QV_ADDRTYPE_LAN, QV_DRIV_DISABLE);
    if (m_uDrivInited > 0)
        qvLog(1, "CQVSocketProc::Clean, Disable all the socket driver");
    static const char* const kDrivClean[QV_DRIV_COUNT] = {
        "CQVSocketProc::Clean, Socket driver UDP4 clean",
        "CQVSocketProc::Clean, Socket driver UDP6 clean",
        "CQVSocketProc::Clean, Socket driver TCP clean",
        nullptr,
    };
    for (uint32_t d = 0; d < m_uDrivInited; ++d) {
        if (m_pDrivers[d] == nullptr)
            continue;
        m_pDrivers[d]->Clean();
        if (kDrivClean[d] != nullptr)
            qvLog(1, "%s", kDrivClean[d]);
    }
    m_uDrivInited = 0;
    m_peers.Clean();
    qvHashClean(&m_hash);
    m_wait = CQVList();
    m_cache.clear();
    m_relays.clear();
    m_relayCfg.clear();
    m_relaySrv.clear();
    m_uUnresolved = 0;
    m_main = MainConn{};
    m_thread.SelectRemoveAll();
    m_uSeconds = 0;
    m_uReqCount = 0;
    {
        CQVAutoLock guard(m_msgLock);
        m_msgs.clear();
    }
}

// ---- loopback messages ----

int CQVSocketProc::OnPostMsg(uint32_t uTarget, uint32_t uMsg, uint32_t uP1, uint32_t uP2)
{
    if (!m_bRunning.load())
        return 0;
    if (m_bManual) {
        CQVAutoLock guard(m_msgLock);
        m_msgs.push_back(LoopMsg{uTarget, uMsg, uP1, uP2});
        return 1;
    }
    return m_thread.PostMsg(uTarget, uMsg, uP1, uP2);
}

int CQVSocketProc::PostMsg(uint32_t uMsg, uint32_t uP1, uint32_t uP2)
{
    return OnPostMsg(QV_LOOP_TARGET_MANAGER, uMsg, uP1, uP2);
}

int CQVSocketProc::OnSelectSet(uint32_t uTarget, int hSocket, uint32_t uEvents, uint32_t uParam)
{
    return m_thread.SelectSet(uTarget, hSocket, uEvents, uParam);
}

uint32_t CQVSocketProc::RunMessages()
{
    uint32_t uCount = 0;
    // Bounded: a message that keeps posting itself cannot hold the test.
    for (uint32_t i = 0; i < 10000; ++i) {
        LoopMsg m{};
        {
            CQVAutoLock guard(m_msgLock);
            if (m_msgs.empty())
                break;
            m = m_msgs.front();
            m_msgs.pop_front();
        }
        if (!m_bRunning.load())
            break;
        DispatchLoopMsg(m);
        ++uCount;
    }
    return uCount;
}

void CQVSocketProc::DispatchLoopMsg(const LoopMsg& m)
{
    if (qvAddrTypeDriver(m.target) >= 0) {
        if (IQVSocketDriv* pDriv = DriverOfType(m.target))
            pDriv->MsgProc(m.msg, m.p1, m.p2);
        return;
    }
    if (m.msg != QV_LOOP_MSG_QUIT)
        MessageProc(m.msg, m.p1, m.p2);
}

void CQVSocketProc::RunSecond()
{
    const uint32_t uTick = m_uSeconds.load() * 1000;
    for (IQVSocketDriv* pDriv : m_pDrivers) {
        if (pDriv != nullptr)
            pDriv->TimerProc(uTick);
    }
    SecondProc(uTick);
}

int CQVSocketProc::MessageProc(uint32_t uMsg, uint32_t uP1, uint32_t uP2)
{
    IQVSockManagerSink* pSink = m_pSink;
    switch (uMsg) {
    case QV_LOOP_CONNECT_PEER: {
        CQVAutoLock lock(m_lock);
        Peer* p = PeerOf(uP1);
        if (p != nullptr && m_bRunning.load() && !SockConnectTry(p, uP2))
            WaitAdd(*p);
        return 1;
    }
    case QV_LOOP_MAIN_CONNECT: {
        qvDebugOut("CQVSocketProc::MessageProc: MSG_MainConnect");
        CQVAutoLock lock(m_lock);
        if (m_bRunning.load())
            SockConnectTry(nullptr, kNone);
        return 1;
    }
    case QV_LOOP_CONNECT_NOTICE:
    case QV_LOOP_CONNECT_NOTICE_MAIN:
        if (pSink != nullptr)
            pSink->SockEventConnect(uP1, uP2);
        return 1;
    case QV_LOOP_TYPE_LOST:
        OnReport(uP1, QV_DRIV_REPORT_CHANGED);
        return 1;
    case QV_LOOP_MAIN_CHANGED:
        if (pSink != nullptr)
            pSink->SockEventReport(0, 2);
        return 1;
    case QV_LOOP_NAT64_RESTART:
        OnAddrUpdate(QV_ADDRTYPE_UDP6, nullptr);
        {
            CQVAutoLock lock(m_lock);
            m_main.conn.uCur = kNone;
            m_main.conn.uTrying = kNone;
            m_main.conn.uTryStart = Now();
            m_main.conn.uLastSend = 0;
        }
        if (pSink != nullptr)
            pSink->SockEventReport(0, 7);
        return 1;
    case QV_LOOP_KIND_CHANGED:
        if (pSink != nullptr)
            pSink->SockEventReport(uP1, 8);
        return 1;
    case QV_LOOP_LAN_RESCAN: {
        IQVSocketDriv* pLan = m_pDrivers[QV_DRIV_LAN];
        auto* pPriv =
            pLan != nullptr ? static_cast<IQVSocketLANPriv*>(pLan->GetPriv(QV_DRIV_LAN)) : nullptr;
        if (pPriv != nullptr && pPriv->ReEnable())
            pPriv->ScanStart(uP1);
        return 1;
    }
    default:
        return 0;
    }
}

void CQVSocketProc::SecondProc(uint32_t)
{
    if (!m_bRunning.load())
        return;
    CQVAutoLock lock(m_lock);
    m_uSeconds.fetch_add(1);
    if (m_uUnresolved > 0)
        ResolveRelays();
    if (SockConnectTimer(nullptr)) {
        for (uint32_t h : WaitSnapshot()) {
            Peer* p = PeerOf(h);
            if (p != nullptr && p->waitLink.list == &m_wait && SockConnectTimer(p))
                WaitRemove(*p);
        }
        if (!m_bServer && (Now() & m_uDelayMask) == 0)
            TimerProcTryUDP();
    }
    TunnelIdleCheck();
    CacheWalk();
    m_uReqCount = 0;
}

void CQVSocketProc::ThreadHook(uint32_t uStarted)
{
    if (uStarted == 0) {
        RxFlush();
        delete[] m_pRxBytes;
        m_pRxBytes = nullptr;
    }
    qvRandSeed(qvOsTickMs());
    if (m_pNodeHook != nullptr)
        m_pNodeHook->ThreadHook(uStarted);
}

void CQVSocketProc::SetCtrlHook(CtrlHook hook)
{
    CQVAutoLock lock(m_lock);
    m_ctrlHook = std::move(hook);
}

// ---- peer records ----

uint32_t CQVSocketProc::AddrHash(const QVNetAddr& addr)
{
    uint32_t w[4];
    memcpy(w, addr.ip, sizeof(w));
    return w[0] + w[1] + w[2] + w[3] + addr.port;
}

CQVSocketProc::Peer* CQVSocketProc::FindPeer(const QVNetAddr& addr)
{
    CQVList* pBucket = qvHashIntBucket(&m_hash, AddrHash(addr));
    if (pBucket == nullptr)
        return nullptr;
    for (QVListLink* l = pBucket->head; l != nullptr; l = l->next) {
        Peer* p = reinterpret_cast<Peer*>(reinterpret_cast<char*>(l) - offsetof(Peer, hashLink));
        if (qvAddrEqual(&p->main, &addr))
            return p;
    }
    return nullptr;
}

void CQVSocketProc::PeerUnhash(Peer& peer)
{
    qvHashUnlink(&m_hash, &peer.hashLink, peer.uHash);
    WaitRemove(peer);
}

uint32_t CQVSocketProc::PeerFind(const QVNetAddr* pAddr)
{
    if (pAddr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    Peer* p = FindPeer(*pAddr);
    return p != nullptr ? p->uHandle : 0;
}

uint32_t CQVSocketProc::PeerAlloc(const QVNetAddr* pAddr, uint32_t uSockId)
{
    if (pAddr == nullptr || AddrEmpty(*pAddr))
        return 0;
    CQVAutoLock lock(m_lock);
    if (!m_bRunning.load())
        return 0;
    Peer* p = FindPeer(*pAddr);
    if (p == nullptr) {
        const uint32_t h = m_peers.Alloc(&p);
        if (h == 0)
            return 0;
        p->uHandle = h;
        p->main = *pAddr;
        p->seen = m_main.local;
        p->tunnel = *pAddr;
        p->uLastRecv = p->uLastGate = p->uTryUdpBase = Now();
        p->uHash = AddrHash(*pAddr);
        qvHashIntAdd(&m_hash, &p->hashLink, p->uHash);
        if (m_bServer)
            p->conn.uCur = ServerTypeFor(*pAddr);
    }
    p->uSockId = uSockId;
    p->conn.uLastSend = 0;
    p->conn.uTryStart = Now();
    if (m_bServer || p->uLan != 0 || p->conn.uCur != kNone)
        return p->uHandle;
    p->uCnntFlags |= 1;
    ConnectStart(*p);
    return p->uHandle;
}

uint32_t CQVSocketProc::PeerParam(uint32_t uPeer)
{
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(uPeer);
    return p != nullptr ? p->uSockId : 0;
}

void CQVSocketProc::PeerSetParam(uint32_t uPeer, uint32_t uSockId)
{
    CQVAutoLock lock(m_lock);
    if (Peer* p = PeerOf(uPeer))
        p->uSockId = uSockId;
}

void CQVSocketProc::PeerFree(uint32_t uPeer)
{
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(uPeer);
    if (p == nullptr)
        return;
    const uint32_t uCur = p->conn.uCur;
    const uint32_t uTrying = p->conn.uTrying;
    const uint32_t uType = uCur != kNone ? uCur : uTrying;
    if (IQVSocketDriv* pDriv = uType != kNone ? DriverOfType(uType) : nullptr)
        pDriv->DeleteNotify(&p->main);
    PeerUnhash(*p);
    m_peers.Release(uPeer);
    if (!m_bServer) {
        SockConnectDisable(uCur, 0);
        SockConnectDisable(uTrying, 0);
    }
}

void CQVSocketProc::PeerAddrText(uint32_t uPeer, char* pBuf, uint32_t uSize)
{
    if (pBuf == nullptr || uSize == 0)
        return;
    pBuf[0] = 0;
    CQVAutoLock lock(m_lock);
    if (Peer* p = PeerOf(uPeer))
        qvAddrToText(&p->main, pBuf, uSize);
}

void CQVSocketProc::PeerStall(uint32_t uPeer, uint32_t uFlag)
{
    CQVAutoLock lock(m_lock);
    if (Peer* p = PeerOf(uPeer); p != nullptr && m_bRunning.load())
        StallCheck(*p, uFlag);
}

void CQVSocketProc::PeerFailed(uint32_t uPeer)
{
    PeerStall(uPeer, 1);
}

int CQVSocketProc::PeerSetAddr(uint32_t uPeer, const QVNetAddr* pAddr)
{
    if (pAddr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(uPeer);
    if (p == nullptr)
        return 0;
    const bool bChanged = !qvAddrEqual(&p->second, pAddr);
    p->second = *pAddr;
    if (!bChanged && p->conn.uCur != kNone)
        return 0;
    p->uCnntFlags |= 1;
    p->conn.uTryStart = Now();
    p->conn.uLastSend = 0;
    return PostMsg(QV_LOOP_CONNECT_PEER, p->uHandle, bChanged ? kNone : p->conn.uTrying);
}

// Client mode only: a server's records follow the logins.
namespace {
constexpr uint32_t kMoveGap = 5; // seconds
} // namespace

int CQVSocketProc::PeerMove(uint32_t uPeer, const QVNetAddr* pAddr)
{
    if (pAddr == nullptr || AddrEmpty(*pAddr) || m_bServer)
        return 0;
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(uPeer);
    if (p == nullptr || !m_bRunning.load() || FindPeer(*pAddr) != nullptr ||
        qvAddrEqual(&p->main, &m_main.server))
        return 0;
    // One move in kMoveGap seconds: packets of one link arriving from two
    // addresses in turn must not reset its path back and forth.
    const uint32_t uNow = Now();
    if (p->uMoved != 0 && uNow + 1 - p->uMoved < kMoveGap)
        return 0;
    p->uMoved = uNow + 1;
    char from[64], to[64];
    qvAddrToText(&p->main, from, sizeof(from));
    qvAddrToText(pAddr, to, sizeof(to));
    qvDebugOut("CQVSocketProc::PeerMove, AddrOld=%s, AddrNew=%s", from, to);
    qvLog(3, "CQVSocketProc::PeerMove, AddrOld=%s, AddrNew=%s", from, to);
    const uint32_t uType = p->conn.uCur != kNone ? p->conn.uCur : p->conn.uTrying;
    if (IQVSocketDriv* pDriv = uType != kNone ? DriverOfType(uType) : nullptr)
        pDriv->DeleteNotify(&p->main);
    PeerUnhash(*p);
    p->main = *pAddr;
    p->uHash = AddrHash(*pAddr);
    qvHashIntAdd(&m_hash, &p->hashLink, p->uHash);
    // The old path leads to the old address: a new one is looked for, as
    // for a peer just added (a connect request the peer sent from there
    // is answered at once).
    PeerReset(*p);
    p->uCnntFlags |= 1;
    p->conn.uTryStart = uNow;
    ConnectStart(*p);
    return 1;
}

int CQVSocketProc::PeerSetSockSel(uint32_t uPeer, uint32_t uSel)
{
    if (uSel > QV_SOCKSEL_TCP)
        return 0;
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(uPeer);
    if (p == nullptr)
        return 0;
    if (m_bServer)
        return 1;
    char text[64];
    qvAddrToText(&p->main, text, sizeof(text));
    qvDebugOut("CQVSocketProc: SetPeerSockSel. AddrMain=%s, AddrType=%u, DrivSel=%u", text,
               p->conn.uCur, uSel);
    qvLog(3, "CQVSocketProc: SetPeerSockSel. AddrMain=%s, AddrType=%u, DrivSel=%u", text,
          p->conn.uCur, uSel);
    if (p->conn.uSel == uSel)
        return 1;
    p->conn.uSel = uSel;
    if (qvAddrEqual(&p->main, &m_main.server)) {
        m_main.conn.uSel = uSel;
        if (FirstType(nullptr, m_main.conn.uCur, false, false) != m_main.conn.uCur) {
            SockConnectDrop(kNone, 0);
            PostMsg(QV_LOOP_MAIN_CHANGED, 0, 0);
        }
        if (uSel == QV_SOCKSEL_TCP) {
            if (IQVSocketDriv* pTcp = m_pDrivers[QV_DRIV_TCP]) {
                const uint32_t uOn = 1;
                pTcp->SetOption(1, &uOn, sizeof(uOn));
            }
        }
        return 1;
    }
    if (FirstType(p, p->conn.uCur, false, false) != p->conn.uCur) {
        PeerReset(*p);
        PostMsg(QV_LOOP_CONNECT_PEER, p->uHandle, kNone);
    }
    return 1;
}

int CQVSocketProc::PeerAddrInfo(uint32_t uPeer, QVPeerAddrInfo* pInfo)
{
    if (pInfo == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(uPeer);
    if (p == nullptr)
        return 0;
    IQVSocketDriv* pDriv = nullptr;
    if (p->conn.uCur != kNone)
        pDriv = DriverOfType(p->conn.uCur);
    else if (p->conn.uTrying != kNone)
        pDriv = DriverOfType(p->conn.uTrying);
    else if (p->uLan != 0)
        pDriv = m_pDrivers[QV_DRIV_LAN];
    if (pDriv == nullptr)
        return 0;
    QVPeerAddrInfo info{};
    uint32_t uKind = 0;
    const int iRet = pDriv->GetPeerInfo(&p->main, &uKind, &info.addr1, &info.addr2, &info.addr3);
    const bool bTyped = p->conn.uCur != kNone;
    info.kind = uKind == 0 && (p->uFlags & kPeerRelayed) ? 8 : uKind;
    info.main = p->main;
    info.second = p->second;
    if (AddrEmpty(info.addr1) && bTyped)
        info.addr1 = p->seen;
    if (AddrEmpty(info.addr2) && bTyped)
        info.addr2 = p->tunnel;
    *pInfo = info;
    return iRet ? 1 : 0;
}

// ---- settings ----

void CQVSocketProc::SetRecvEnable(uint32_t uEnable)
{
    m_bRecv = uEnable != 0;
}

void CQVSocketProc::SetRequestAllowance(uint32_t uAllowance, uint32_t uLimit)
{
    CQVAutoLock lock(m_lock);
    if (m_bServer) {
        m_uReqLimit = uLimit;
        m_uReqAllow = uAllowance;
    }
}

int CQVSocketProc::SetMainAddr(const QVNetAddr* pAddr, uint32_t uKind)
{
    if (pAddr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    if (m_bServer)
        return 1;
    const bool bChanged = !qvAddrEqual(&m_main.server, pAddr);
    m_main.uKind = uKind;
    m_main.server = *pAddr;
    for (IQVSocketDriv* pDriv : m_pDrivers) {
        if (pDriv != nullptr)
            pDriv->SetAddrMain(pAddr, uKind);
    }
    if (bChanged && !AddrEmpty(*pAddr)) {
        SockDriverEnable(QV_ADDRTYPE_UDP4, 0);
        SockDriverEnable(QV_ADDRTYPE_UDP6, 0);
        HelperSetLocalAddr(kNone);
        m_main.conn.uCur = kNone;
        m_main.conn.uTrying = kNone;
        m_main.conn.uTryStart = Now();
        m_main.conn.uLastSend = 0;
    }
    if (m_bRunning.load() && (m_main.conn.uCur == kNone || bChanged))
        PostMsg(QV_LOOP_MAIN_CONNECT, 0, 0);
    return 1;
}

void CQVSocketProc::SetLocalAddr(const QVNetAddr* pAddr)
{
    const QVNetAddr none{};
    const QVNetAddr& a = pAddr != nullptr ? *pAddr : none;
    CQVAutoLock lock(m_lock);
    m_cfgLocal = a;
    const int iFamily = qvAddrType(&a);
    IQVSocketDriv* p4 = m_pDrivers[QV_DRIV_UDP4];
    IQVSocketDriv* p6 = m_pDrivers[QV_DRIV_UDP6];
    if (p4 != nullptr && iFamily != QV_ADDR_IPV6)
        p4->SetBindAddr(&a);
    if (p6 != nullptr && iFamily != QV_ADDR_IPV4)
        p6->SetBindAddr(&a);
}

int CQVSocketProc::GetSelfAddr(QVNetAddr* pAddr, uint32_t uKind)
{
    if (pAddr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    if (uKind == 0)
        *pAddr = m_types[QV_ADDRTYPE_UDP4].pub;
    else if (uKind == 1)
        *pAddr = m_types[QV_ADDRTYPE_UDP6].local;
    else
        *pAddr = m_main.local;
    return AddrEmpty(*pAddr) ? 0 : 1;
}

void* CQVSocketProc::GetDrivPriv(uint32_t uDriver)
{
    if (uDriver >= QV_DRIV_COUNT || m_pDrivers[uDriver] == nullptr)
        return nullptr;
    return m_pDrivers[uDriver]->GetPriv(uDriver);
}

// ---- inspection ----

uint32_t CQVSocketProc::TrySeconds(uint32_t uAddrType)
{
    CQVAutoLock lock(m_lock);
    return uAddrType < kTypes ? m_types[uAddrType].uTrySec : 0;
}

uint32_t CQVSocketProc::TypeStatus(uint32_t uAddrType)
{
    CQVAutoLock lock(m_lock);
    return uAddrType < kTypes ? m_types[uAddrType].uStatus : kOff;
}

int CQVSocketProc::PeerView(uint32_t uPeer, QVSockProcPeerView* pView)
{
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(uPeer);
    if (p == nullptr || pView == nullptr)
        return 0;
    QVSockProcPeerView& v = *pView;
    v.cur = p->conn.uCur;
    v.trying = p->conn.uTrying;
    v.hint = p->uHint;
    v.flags = p->uFlags;
    v.lan = p->uLan;
    v.sel = p->conn.uSel;
    v.sockId = p->uSockId;
    v.waiting = p->waitLink.list == &m_wait ? 1 : 0;
    v.stallStart = p->uStallStart;
    v.lastRecv = p->uLastRecv;
    v.tryStart = p->conn.uTryStart;
    v.lastSend = p->conn.uLastSend;
    v.tryUdpCount = p->usTryUdpCount;
    v.tryUdpDelay = p->uTryUdpDelay;
    v.tryUdpBase = p->uTryUdpBase;
    v.main = p->main;
    v.seen = p->seen;
    v.tunnel = p->tunnel;
    v.second = p->second;
    return 1;
}

void CQVSocketProc::MainView(QVSockProcMainView* pView)
{
    if (pView == nullptr)
        return;
    CQVAutoLock lock(m_lock);
    pView->cur = m_main.conn.uCur;
    pView->trying = m_main.conn.uTrying;
    pView->tryStart = m_main.conn.uTryStart;
    pView->lastSend = m_main.conn.uLastSend;
    pView->sel = m_main.conn.uSel;
    pView->kind = m_main.uKind;
    pView->server = m_main.server;
    pView->local = m_main.local;
}

uint32_t CQVSocketProc::CacheCount()
{
    CQVAutoLock lock(m_lock);
    return static_cast<uint32_t>(m_cache.size());
}
