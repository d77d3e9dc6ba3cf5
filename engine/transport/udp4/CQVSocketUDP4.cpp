#include "CQVSocketUDP4.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>

#include "CQVDataCollectClt.h"
#include "CQVLog.h"
#include "qvDebug.h"
#include "qvOsSocket.h"
#include "qvResolve.h"

// ---- Timer ----

int CQVSocketUDP4Timer::Enable(uint32_t uFlag, uint32_t uPeriodMs)
{
    if (uFlag) {
        if (m_hTimer.load() == 0) {
            const uint32_t h = qvTimerAdd(uPeriodMs, this, 0);
            m_hTimer.store(h);
            qvDebugOut("CQVSocketUDP4Timer::Enable, status=1, uTimeout=%u", uPeriodMs);
        }
        return m_hTimer.load() != 0 ? 1 : 0;
    }
    const uint32_t h = m_hTimer.exchange(0);
    if (h != 0) {
        qvTimerDelete(h);
        qvDebugOut("CQVSocketUDP4Timer::Enable, status=0");
    }
    return 0;
}

int CQVSocketUDP4Timer::Restart(uint32_t uPeriodMs)
{
    Enable(0, 0);
    return Enable(1, uPeriodMs);
}

void CQVSocketUDP4Timer::OnTimer(uint32_t, uintptr_t)
{
    if (m_pDriv->m_pProc != nullptr)
        m_pDriv->m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 4, 0, 0);
}

// ---- Life cycle ----

CQVSocketUDP4::CQVSocketUDP4() : m_timer(this)
{
}

CQVSocketUDP4::~CQVSocketUDP4()
{
    Clean();
}

void* CQVSocketUDP4::GetPriv(uint32_t)
{
    return static_cast<IQVSocketUDP4Priv*>(this);
}

bool CQVSocketUDP4::IsPublic(uint32_t uIpNet) const
{
    return (m_fnPublic != nullptr ? m_fnPublic(uIpNet) : qvIsPublicAddr(uIpNet)) != 0;
}

uint32_t CQVSocketUDP4::LocalKind(uint32_t uIp, const CQVSocketUDP4* pSelf)
{
    return uIp != 0 && pSelf->IsPublic(uIp) ? 1 : 2;
}

int CQVSocketUDP4::Initialize(uintptr_t uOwner, IQVSocketProc* pProc,
                              const uint32_t params[QV_DRIV_PARAM_COUNT])
{
    if (pProc == nullptr || params == nullptr)
        return 0;
    Clean();
    CQVUDP4MainSock::NoBatches tx(m_sock);
    CQVAutoLock guard(m_lock);
    m_uOwner = uOwner;
    m_pProc = pProc;
    m_uServer = params[QV_DRIV_PARAM_SERVER] != 0 ? 1 : 0;
    m_uSockets = params[QV_DRIV_PARAM_SOCKETS];
    m_uBufferHint = params[QV_DRIV_PARAM_BUFFER];
    m_uFlagWord = params[QV_DRIV_PARAM_OPTION];
    if (!m_sock.Init() || (m_uServer && !m_server.Init(m_uSockets)) || !m_fwd.Init()) {
        Clean();
        return 0;
    }
    m_uTick.store(0);
    m_uSendErrTick = 0;
    m_bSendErr = 0;
    m_natDet.StatRestart();
    return 1;
}

void CQVSocketUDP4::Clean()
{
    m_uEnabled.store(0);
    m_timer.Enable(0, 0);
    CQVUDP4MainSock::NoBatches tx(m_sock);
    CQVAutoLock guard(m_lock);
    if (m_uServer) {
        m_server.CloseHelpers();
        m_server.Clean();
    } else {
        m_probe.Reset();
        m_bCleaning = true;
        m_holeTab.FreeAll();
        SprayCloseAll();
        m_bCleaning = false;
    }
    m_fwd.Clean();
    SockClose();
    m_addrMain = QVNetAddr4{};
    m_uMainKind = 0;
    m_addrPub = QVNetAddr4{};
    m_natDet.Clear();
    m_sock.Free();
}

uint32_t CQVSocketUDP4::IsEnable()
{
    return m_uEnabled.load();
}

// ---- Enable, addresses, options ----

int CQVSocketUDP4::Enable(uint32_t uAddrType, uint32_t uFlag)
{
    qvDebugOut("CQVSocketUDP4::Enable, uAddrType=%u, uFlag=%u", uAddrType, uFlag);
    if (uAddrType != QV_ADDRTYPE_UDP4 || m_pProc == nullptr || !m_sock.Ready())
        return 0;
    CQVAutoLock guard(m_lock);
    if (uFlag) {
        if (m_uEnabled.load())
            return 1;
        if (!SockOpen())
            return 0;
        if (m_uServer && !NatHelperInit()) {
            SockClose();
            return 0;
        }
        m_uLocalKind = m_uNat64 ? 2 : LocalKind(m_addrLocal.ip, this);
        if (!m_pProc->OnSelectSet(QV_ADDRTYPE_UDP4, m_sock.Fd(), QV_SELECT_READ, 0)) {
            // A socket nobody reads would swallow every datagram.
            m_server.CloseHelpers();
            SockClose();
            return 0;
        }
        for (uint32_t i = 0; i < kHelperSockets; ++i) {
            if (m_uServer && m_server.HelperFd(i) >= 0)
                m_pProc->OnSelectSet(QV_ADDRTYPE_UDP4, m_server.HelperFd(i), QV_SELECT_READ, 1);
        }
        m_uEnabled.store(1);
        EstablishPub();
        if (!m_uServer) {
            m_natDet.ResetTries();
            LoopRequestStep();
        }
        return 1;
    }
    if (!m_uEnabled.load())
        return 1;
    m_uEnabled.store(0);
    m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 0, 0, 0);
    m_pProc->OnSelectSet(QV_ADDRTYPE_UDP4, m_sock.Fd(), 0, 0);
    m_addrPub = QVNetAddr4{};
    m_natDet.Restart();
    if (m_uServer) {
        for (uint32_t i = 0; i < kHelperSockets; ++i) {
            if (m_server.HelperFd(i) >= 0)
                m_pProc->OnSelectSet(QV_ADDRTYPE_UDP4, m_server.HelperFd(i), 0, 0);
        }
        m_server.CloseHelpers();
    } else {
        m_holeTab.FreeAll();
        m_probe.Stop();
        SprayCloseAll();
    }
    SockClose();
    return 1;
}

void CQVSocketUDP4::EstablishPub()
{
    CQVAutoLock guard(m_lock);
    if (!m_uEnabled.load() || m_uServer || m_addrPub.ip != 0 || m_uMainKind == 0)
        return;
    if (m_uMainKind == 2 || m_uLocalKind == 1) {
        m_addrPub = m_addrLocal;
        m_addrPub.extra = 0;
        m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 0, 1, 0);
    }
    if (m_uMainKind == 1)
        m_natDet.SendLoopRequest();
}

int CQVSocketUDP4::SetAddrMain(const QVNetAddr* pAddr, uint32_t uFlag)
{
    if (pAddr == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    m_addrMain = qvAddr4FromAddr(pAddr);
    m_addrMain.extra = 0;
    m_uNat64 = uFlag != 0 ? 1 : 0;
    if (m_addrMain.ip == 0)
        m_uMainKind = 0;
    else
        m_uMainKind = (m_uNat64 || IsPublic(m_addrMain.ip)) ? 1 : 2;
    m_natDet.RecentAdd(m_addrMain);
    return 1;
}

int CQVSocketUDP4::SetBindAddr(const QVNetAddr* pAddr)
{
    if (pAddr == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    const bool bEnabled = m_uEnabled.load() != 0;
    if (qvAddrType(pAddr) == QV_ADDR_IPV6) {
        const bool bChanged =
            memcmp(m_bind6.ip, pAddr->ip, 16) != 0 || (pAddr->port && pAddr->port != m_bind6.port);
        m_bind6 = *pAddr;
        m_uPortFixed6 = pAddr->port != 0 ? 1 : 0;
        if (bChanged && bEnabled)
            m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 3, 0, 0);
        m_uLocalKind = 2;
        m_natDet.MeasureAgain();
    } else {
        QVNetAddr4 a = qvAddr4FromAddr(pAddr);
        const uint32_t uIp = pAddr->extra != 0 ? 0 : a.ip;
        m_uPortFixed = a.port != 0 ? 1 : 0;
        if ((a.port != 0 && a.port != m_addrLocal.port) || uIp != m_addrLocal.ip) {
            if (bEnabled)
                m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 3, 0, 0);
            m_addrLocal.ip = uIp;
            m_addrLocal.port = a.port;
        }
        m_uLocalKind = LocalKind(m_addrLocal.ip, this);
        if (m_uLocalKind == 2)
            m_natDet.MeasureAgain();
        m_uBindIp = uIp;
    }
    m_addrPub = QVNetAddr4{};
    m_natDet.Restart();
    return 1;
}

int CQVSocketUDP4::GetAddrLocal(QVNetAddr* pAddr)
{
    if (pAddr == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    *pAddr = qvAddr4ToAddr(m_addrLocal);
    return 1;
}

int CQVSocketUDP4::BoundAddr(QVNetAddr* pAddr)
{
    if (pAddr == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    if (m_sock.Fd() < 0)
        return 0;
    *pAddr = m_uNat64 ? m_bind6 : qvAddr4ToAddr(m_addrLocal);
    return 1;
}

int CQVSocketUDP4::GetPubAddr(QVNetAddr* pAddr)
{
    if (pAddr == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    *pAddr = qvAddr4ToAddr(m_addrPub);
    return 1;
}

int CQVSocketUDP4::SetOption(uint32_t uOption, const void* pValue, uint32_t uSize)
{
    constexpr uint32_t kSize = 4 + kCfgHelpers * sizeof(QVNetAddr);
    if (uOption != 3 || pValue == nullptr || uSize < kSize)
        return 0;
    uint32_t uCount = 0;
    memcpy(&uCount, pValue, 4);
    if (uCount > kCfgHelpers)
        uCount = kCfgHelpers;
    QVNetAddr4 list[kCfgHelpers] = {};
    for (uint32_t i = 0; i < kCfgHelpers; ++i) {
        QVNetAddr a{};
        memcpy(&a, static_cast<const uint8_t*>(pValue) + 4 + i * sizeof(QVNetAddr), sizeof(a));
        list[i] = i < uCount ? qvAddr4FromAddr(&a) : QVNetAddr4{};
        list[i].extra = 0;
    }
    CQVAutoLock guard(m_lock);
    m_server.SetCfg(list, uCount);
    return 1;
}

int CQVSocketUDP4::GetOption(uint32_t uOption, void* pValue, uint32_t uSize)
{
    if (uOption != 2 || pValue == nullptr || uSize < 4)
        return 0;
    const uint32_t uCount = m_uExtLoop.exchange(0);
    memcpy(pValue, &uCount, 4);
    return 1;
}

uint32_t CQVSocketUDP4::SetParam(uint32_t uType, const uint32_t* pValue)
{
    const uint32_t v = pValue != nullptr ? *pValue : 0;
    switch (uType) {
    case 0:
        if (pValue != nullptr)
            m_fwdSet.speed.store(v);
        return m_fwdSet.speed.load();
    case 1:
        if (v > 1024)
            m_fwdSet.gate.store(v);
        return m_fwdSet.gate.load();
    case 2:
        if (v != 0)
            m_fwdSet.wait.store(v);
        return m_fwdSet.wait.load();
    case 3:
        if (pValue != nullptr)
            m_fwdSet.use.store(v != 0 ? 1 : 0);
        return m_fwdSet.use.load();
    default:
        return 0;
    }
}

void CQVSocketUDP4::DeleteNotify(const QVNetAddr* pPeer)
{
    if (pPeer == nullptr || !m_uServer || m_pProc == nullptr)
        return;
    const QVNetAddr4 a = qvAddr4FromAddr(pPeer);
    m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 1, a.ip, a.port);
}

void CQVSocketUDP4::Tunnel(const QVNetAddr* pMain, const QVNetAddr*, const QVNetAddr* pSeen)
{
    if (pMain == nullptr || pSeen == nullptr || m_uServer)
        return;
    CQVAutoLock guard(m_lock);
    const QVNetAddr4 main = qvAddr4FromAddr(pMain);
    const QVNetAddr4 seen = qvAddr4FromAddr(pSeen);
    if (main.ip == m_addrPub.ip || seen.ip != m_addrPub.ip)
        return;
    qvDebugOut("SocketUDP4::Tunnel, AddrMain=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(main), QV_ADDR4_ARGS(seen));
    qvLog(3, "SocketUDP4::Tunnel, stAddrMain=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(main), QV_ADDR4_ARGS(seen));
    m_natDet.PortTrack(seen);
}

// ---- Peer information ----

int CQVSocketUDP4::GetPeerInfo(const QVNetAddr* pPeer, uint32_t* pThrough, QVNetAddr* pAddr1,
                               QVNetAddr* pAddr2, QVNetAddr* pAddr3)
{
    if (!m_uEnabled.load())
        return 0;
    if (m_uServer || pPeer == nullptr)
        return 1;
    CQVAutoLock guard(m_lock);
    auto codeOf = [](uint32_t uType) -> uint32_t {
        switch (uType & QV_NAT_TYPE_MASK) {
        case QV_NAT_PUBLIC:
            return 4;
        case QV_NAT_CONE:
            return (uType & QV_NAT_FULL_CONE) ? 5 : 7;
        case QV_NAT_SYMMETRIC:
            return 8;
        default:
            return 0;
        }
    };
    const QVNetAddr4 peer = qvAddr4FromAddr(pPeer);
    QVNetAddr4 a[3] = {};
    uint32_t uCode = 0;
    if (Hole* pHole = m_holeTab.Find(peer)) {
        if (peer.ip == m_addrPub.ip)
            uCode = (pHole->flags & kHoleLocalNat) ? 13 : 12;
        else
            uCode = codeOf(pHole->natType);
        a[0] = pHole->seen;
        a[1] = pHole->hole;
        a[2] = pHole->priv;
        // A forward node carrying the path: code 24 and the node's address.
        const QVUDP4HoleFwd& f = pHole->fwd;
        for (uint32_t i = 0; i < f.count && f.state == QV_FWD_BLOCK_CONNECTED; ++i) {
            if (f.slot[i].status == QV_FWD_SLOT_ACTIVE) {
                uCode = 24;
                a[0] = a[1] = f.slot[i].node;
                break;
            }
        }
    } else if (qvAddr4Equal(peer, m_addrMain)) {
        uCode = m_uMainKind == 2 ? 12 : codeOf(m_natDet.Nat().type);
        a[0] = m_addrLocal;
        a[1] = m_addrMain;
    }
    if (pThrough != nullptr)
        *pThrough = uCode;
    QVNetAddr* pOut[3] = {pAddr1, pAddr2, pAddr3};
    for (int i = 0; i < 3; ++i) {
        if (pOut[i] != nullptr)
            *pOut[i] = qvAddr4ToAddr(a[i]);
    }
    return 1;
}

// ---- Select-thread work ----

void CQVSocketUDP4::MsgProc(uint32_t uMsg, uint32_t uP1, uint32_t uP2)
{
    if (m_pProc == nullptr)
        return;
    switch (uMsg) {
    case 0:
        if (uP1 != 0 && m_uEnabled.load()) {
            QVNetAddr pub{};
            GetPubAddr(&pub);
            m_pProc->OnAddrUpdate(QV_ADDRTYPE_UDP4, &pub);
        } else if (uP1 == 0 && !m_uEnabled.load()) {
            m_pProc->OnAddrUpdate(QV_ADDRTYPE_UDP4, nullptr);
        }
        break;
    case 1:
        if (m_uServer)
            MsgDeleteNotify(uP1, uP2);
        break;
    case 2:
        m_pProc->OnReport(QV_ADDRTYPE_UDP4, QV_DRIV_REPORT_LOST);
        break;
    case 3:
        m_pProc->OnReport(QV_ADDRTYPE_UDP4, QV_DRIV_REPORT_CHANGED);
        break;
    case 4:
        if (!m_uServer)
            SprayStep();
        break;
    default:
        break;
    }
}

void CQVSocketUDP4::TimerProc(uint32_t uTick)
{
    m_uNowMs.store(uTick);
    m_uTick.fetch_add(1);
    if (!m_uEnabled.load())
        return;
    if (m_uServer) {
        CQVAutoLock guard(m_lock);
        m_server.Expiry();
        m_fwd.PoolExpiry(m_uTick.load());
        m_server.Second();
        return;
    }
    LoopRequestStep();
    HoleMaintenance();
    SprayMaintenance();
    FwdClientStep();
    DetectTimerProc();
}

// ---- Statistics ----

void CQVSocketUDP4::SetStatHook(StatHook hook)
{
    CQVAutoLock guard(m_lock);
    m_statHook = std::move(hook);
}

void CQVSocketUDP4::StatPut(uint32_t uAction, const uint8_t* pData, uint32_t uSize)
{
    if (m_statHook) {
        m_statHook(uAction, pData, uSize);
        return;
    }
    qvDataCollectPut(reinterpret_cast<const void*>(m_uOwner), uAction, 1, 0, 20, pData, uSize);
}

// ---- Inspection ----

void CQVSocketUDP4::GetNatView(NatView* pView)
{
    if (pView == nullptr)
        return;
    CQVAutoLock guard(m_lock);
    pView->nat = m_natDet.Nat();
    pView->reportPending = m_natDet.ReportPending() ? 1 : 0;
    pView->probing = m_natDet.Probing();
    pView->pub = m_addrPub;
    pView->local = m_addrLocal;
    pView->main = m_addrMain;
    pView->tryCount = m_natDet.TryCount();
    pView->lastSend = m_natDet.LastSend();
    pView->probeState = m_probe.State();
    pView->detectCandidate = m_natDet.AgeCandidate();
}

void CQVSocketUDP4::GetSprayView(SprayView* pView)
{
    if (pView == nullptr)
        return;
    CQVAutoLock guard(m_lock);
    m_spray.View(&pView->active, &pView->count, &pView->budget, &pView->used);
}

bool CQVSocketUDP4::GetHoleSpray(const QVNetAddr4& main, QVUDP4HoleSpray* pSpray, uint32_t* pFlags,
                                 uint32_t* pMark)
{
    CQVAutoLock guard(m_lock);
    Hole* pHole = m_holeTab.Find(main);
    if (pHole == nullptr)
        return false;
    if (pSpray != nullptr)
        *pSpray = pHole->spray;
    if (pFlags != nullptr)
        *pFlags = pHole->flags;
    if (pMark != nullptr)
        *pMark = pHole->predict.rute;
    return true;
}

int CQVSocketUDP4::GetHelper(uint32_t i, QVNetAddr4* pAddr, QVNetAddr4* pSeen, uint32_t* pRequests)
{
    if (i >= QV_UDP4_HELPERS)
        return 0;
    CQVAutoLock guard(m_lock);
    if (pAddr != nullptr)
        *pAddr = m_natDet.HelperAt(i).addr;
    if (pSeen != nullptr)
        *pSeen = m_natDet.HelperAt(i).seen;
    if (pRequests != nullptr)
        *pRequests = m_natDet.HelperAt(i).requests;
    return 1;
}
