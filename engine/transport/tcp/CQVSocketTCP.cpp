#include "CQVSocketTCP.h"

#include <cstring>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvResolve.h"

CQVSocketTCP::CQVSocketTCP()
{
    m_entry[QV_RELAY_TYPE_TCP] = Entry{&m_tunnelTcp, 0};
    m_entry[QV_RELAY_TYPE_HTTP] = Entry{&m_tunnelHttp, 0};
    m_entry[QV_RELAY_TYPE_WEBSOCK] = Entry{&m_tunnelWebSock, 0};
    for (uint32_t i = 0; i < kMaxSockets; ++i) {
        m_hSel[i] = -1;
        m_uSelEvents[i] = 0;
    }
}

CQVSocketTCP::~CQVSocketTCP()
{
    Clean();
}

int CQVSocketTCP::Initialize(uintptr_t, IQVSocketProc* pProc,
                             const uint32_t params[QV_DRIV_PARAM_COUNT])
{
    if (pProc == nullptr || params == nullptr)
        return 0;
    Clean();
    CQVAutoLock guard(m_lock);
    m_pProc = pProc;
    m_uServerMode = params[QV_DRIV_PARAM_SERVER];
    m_uBufferHint = params[QV_DRIV_PARAM_BUFFER];
    m_uSeconds = 0;
    return 1;
}

void CQVSocketTCP::Clean()
{
    CQVAutoLock guard(m_lock);
    for (uint32_t uType = 0; uType < QV_RELAY_TYPE_NONE; ++uType)
        TunnelClean(uType);
    m_tunnelTcp.Release();
    m_tunnelHttp.Release();
    m_uFamily = QV_RELAY_FAMILY_NONE;
    m_uEnabled[0] = m_uEnabled[1] = 0;
    m_uSeconds = 0;
    m_uRelayIndex = 0;
    m_uConnected = m_uTrying = QV_RELAY_TYPE_NONE;
}

uint32_t CQVSocketTCP::IsEnable()
{
    CQVAutoLock guard(m_lock);
    return m_uEnabled[0] || m_uEnabled[1] ? 1 : 0;
}

void CQVSocketTCP::SetBufferHintOverride(int iKiB)
{
    CQVAutoLock guard(m_lock);
    m_iHintOverride = iKiB;
}

uint32_t CQVSocketTCP::Seconds()
{
    CQVAutoLock guard(m_lock);
    return m_uSeconds;
}

uint32_t CQVSocketTCP::ConnectedType()
{
    CQVAutoLock guard(m_lock);
    return m_uConnected;
}

uint32_t CQVSocketTCP::TryingType()
{
    CQVAutoLock guard(m_lock);
    return m_uTrying;
}

uint32_t CQVSocketTCP::RelayFamily()
{
    CQVAutoLock guard(m_lock);
    return m_uFamily;
}

uint32_t CQVSocketTCP::CurrentType() const
{
    return m_uConnected != QV_RELAY_TYPE_NONE ? m_uConnected : m_uTrying;
}

uint32_t CQVSocketTCP::AddrTypeOfKind(uint32_t uKind) const
{
    return qvTcpAddrType(m_uFamily, uKind);
}

void CQVSocketTCP::Run(const Call& call)
{
    if (m_pProc == nullptr || call.addrType == QV_ADDRTYPE_NONE)
        return;
    switch (call.what) {
    case Call::kAddr:
        m_pProc->OnAddrUpdate(call.addrType, &call.addr);
        break;
    case Call::kDrop:
        m_pProc->OnAddrUpdate(call.addrType, nullptr);
        break;
    case Call::kReport:
        m_pProc->OnReport(call.addrType, call.report);
        break;
    case Call::kData: {
        QVDrivBuf buf = call.buf;
        m_pProc->OnData(call.addrType, &call.addr, &buf, 0);
        break;
    }
    default:
        break;
    }
}

// ---- Enable ----

int CQVSocketTCP::Enable(uint32_t uAddrType, uint32_t uFlag)
{
    qvDebugOut("CQVSocketTCP::Enable, uAddrType=%u, uFlag=%u", uAddrType, uFlag);
    uint32_t uFamily = 0;
    uint32_t uKind = 0;
    if (!qvTcpAddrTypeSplit(uAddrType, &uFamily, &uKind) || m_pProc == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    // One relay connection serves one family at a time.
    if (m_uFamily != QV_RELAY_FAMILY_NONE && m_uFamily != uFamily)
        return 0;
    if (uFlag) {
        if (m_uEnabled[uKind])
            return 1;
        m_uFamily = uFamily;
        if (!m_pProc->OnPostMsg(uAddrType, 1, 0, 0)) {
            if (!m_uEnabled[1 - uKind]) {
                TunnelClose(0);
                m_uFamily = QV_RELAY_FAMILY_NONE;
            }
            return 0;
        }
        m_uEnabled[uKind] = 1;
        m_pProc->OnPostMsg(uAddrType, 0, 1, uAddrType);
        return 1;
    }
    if (!m_uEnabled[uKind])
        return 1;
    m_uEnabled[uKind] = 0;
    m_pProc->OnPostMsg(uAddrType, 0, 0, uAddrType);
    if (!m_uEnabled[0] && !m_uEnabled[1]) {
        TunnelClose(0);
        m_uFamily = QV_RELAY_FAMILY_NONE;
    }
    return 1;
}

int CQVSocketTCP::SetOption(uint32_t uOption, const void* pValue, uint32_t uSize)
{
    if (uOption != 1 || pValue == nullptr || uSize < sizeof(uint32_t))
        return 1;
    uint32_t uFlag = 0;
    memcpy(&uFlag, pValue, sizeof(uFlag));
    CQVAutoLock guard(m_lock);
    for (Entry& e : m_entry)
        e.tunnel->NotifyPushSet(uFlag);
    return 1;
}

// ---- Tunnel walk ----

void CQVSocketTCP::ReportFailure()
{
    for (uint32_t uKind = 0; uKind < 2; ++uKind) {
        if (!m_uEnabled[uKind])
            continue;
        const uint32_t uType = AddrTypeOfKind(uKind);
        m_pProc->OnPostMsg(uType, 2, uType, 0);
    }
}

void CQVSocketTCP::TunnelClean(uint32_t uRelayType)
{
    qvDebugOut("CQVSocketTCP::TunnelClean, uRelayType=%u", uRelayType);
    if (uRelayType >= QV_RELAY_TYPE_NONE)
        return;
    // Out of the select set before the sockets close: a reused descriptor
    // must not lose its new registration.
    if (m_uSelType == uRelayType) {
        for (uint32_t i = 0; i < m_uSelCount; ++i) {
            if (m_pProc != nullptr && m_hSel[i] >= 0)
                m_pProc->OnSelectSet(m_uSelTarget, m_hSel[i], 0, i);
            m_hSel[i] = -1;
            m_uSelEvents[i] = 0;
        }
        m_uSelCount = 0;
        m_uSelType = QV_RELAY_TYPE_NONE;
    }
    m_entry[uRelayType].tunnel->Close();
    m_entry[uRelayType].state = 0;
    memset(m_addrKnown, 0, sizeof(m_addrKnown));
    ++m_uGen;
}

void CQVSocketTCP::TunnelClose(uint32_t uError)
{
    qvDebugOut("CQVSocketTCP::TunnelClose, uIsError=%u", uError);
    if (uError)
        ReportFailure();
    const uint32_t uType = m_uTrying != QV_RELAY_TYPE_NONE ? m_uTrying : m_uConnected;
    m_uTrying = m_uConnected = QV_RELAY_TYPE_NONE;
    TunnelClean(uType);
    m_uRelayIndex = 0;
}

int CQVSocketTCP::TunnelTrying()
{
    // Bounded: every round moves to another relay or relay type, or starts
    // over after a change made by another thread meanwhile.
    for (uint32_t uRound = 0; uRound < 256; ++uRound) {
        uint32_t uFamily;
        uint32_t uType;
        uint32_t uStart;
        uint32_t uGen;
        {
            CQVAutoLock guard(m_lock);
            if (m_uConnected != QV_RELAY_TYPE_NONE)
                return 1;
            if (uRound == 0) {
                qvDebugOut("CQVSocketTCP::TunnelTrying, uRelayTrying=%u", m_uTrying);
                if (m_uTrying == QV_RELAY_TYPE_NONE) {
                    m_uTrying = QV_RELAY_TYPE_TCP;
                    m_uRelayIndex = 0;
                }
            }
            if (m_uTrying >= QV_RELAY_TYPE_NONE || m_uFamily == QV_RELAY_FAMILY_NONE)
                return 0;
            if (m_entry[m_uTrying].state & kStateOpen)
                return 1;
            uFamily = m_uFamily;
            uType = m_uTrying;
            uStart = m_uRelayIndex;
            uGen = m_uGen;
        }
        // The relay list belongs to the manager: asked without our lock.
        QVNetAddr relay{};
        const uint32_t uNext = m_pProc->OnGetRelay(uFamily, uStart, uType, &relay);
        CQVAutoLock guard(m_lock);
        if (uGen != m_uGen || m_uTrying != uType || m_uFamily != uFamily ||
            m_uConnected != QV_RELAY_TYPE_NONE || m_uRelayIndex != uStart)
            continue;
        m_uRelayIndex = uNext;
        if (uNext == 0) {
            // No further relay of this type and family: the next type.
            TunnelClean(uType);
            m_uTrying = uType + 1;
            continue;
        }
        if (OpenTunnel(uType, &relay, uStart))
            return 1;
    }
    return 1;
}

bool CQVSocketTCP::OpenTunnel(uint32_t uType, const QVNetAddr* pRelay, uint32_t uStart)
{
    Entry& e = m_entry[uType];
    const uint32_t uHint =
        m_iHintOverride >= 0 ? static_cast<uint32_t>(m_iHintOverride) : m_uBufferHint;
    const int r = e.tunnel->Open(pRelay, uHint);
    if (r == QV_TUNNEL_OPEN_WAIT) {
        // The proxy's name is being looked up: the same relay next second.
        m_uRelayIndex = uStart;
        return true;
    }
    int sockets[kMaxSockets];
    uint32_t uCount = kMaxSockets;
    if (r != 1 || !e.tunnel->GetSocket(sockets, &uCount) || uCount == 0) {
        e.tunnel->Close();
        return false;
    }
    char szRelay[64];
    qvAddrToText(pRelay, szRelay, sizeof(szRelay));
    qvLog(2, "SocketTCP::TunnelTrying, uRelayType=%u, Relay=%s", uType, szRelay);
    m_uSelTarget = qvTcpSelectTarget(m_uFamily);
    m_uSelType = uType;
    m_uSelCount = uCount;
    for (uint32_t i = 0; i < uCount; ++i) {
        m_hSel[i] = sockets[i];
        m_uSelEvents[i] = QV_SELECT_READ | QV_SELECT_WRITE;
        if (!m_pProc->OnSelectSet(m_uSelTarget, sockets[i], m_uSelEvents[i], i)) {
            // A socket nobody watches would never connect.
            TunnelClean(uType);
            return false;
        }
    }
    e.state |= kStateOpen;
    m_uTryingSince = m_uSeconds;
    return true;
}

void CQVSocketTCP::TunnelConnect(uint32_t uRelayType, Call calls[2])
{
    qvDebugOut("CQVSocketTCP::TunnelConnect, uRelayType=%u", uRelayType);
    if (uRelayType != m_uTrying)
        return;
    m_uConnected = uRelayType;
    Entry& e = m_entry[uRelayType];
    for (uint32_t uKind = 0; uKind < 2; ++uKind) {
        QVNetAddr addr{};
        if (!m_uEnabled[uKind] || !e.tunnel->GetAddrRelay(uKind, &addr))
            continue;
        e.state |= uKind == 0 ? kStateReported0 : kStateReported1;
        m_addrKnown[uKind] = addr;
        calls[uKind].what = Call::kAddr;
        calls[uKind].addrType = AddrTypeOfKind(uKind);
        calls[uKind].addr = addr;
    }
    m_uTrying = QV_RELAY_TYPE_NONE;
}

void CQVSocketTCP::SyncEvents(uint32_t uRelayType)
{
    if (uRelayType != m_uSelType || uRelayType >= QV_RELAY_TYPE_NONE)
        return;
    IQVSocketTunnel* pTunnel = m_entry[uRelayType].tunnel;
    for (uint32_t i = 0; i < m_uSelCount; ++i) {
        const uint32_t uEvents = pTunnel->SocketEvents(i);
        if (uEvents == 0 || uEvents == m_uSelEvents[i])
            continue;
        m_pProc->OnSelectSet(m_uSelTarget, m_hSel[i], uEvents, i);
        m_uSelEvents[i] = uEvents;
    }
}

// ---- Select thread ----

void CQVSocketTCP::MsgProc(uint32_t uMsg, uint32_t uP1, uint32_t uP2)
{
    if (m_pProc == nullptr)
        return;
    Call call;
    if (uMsg == 0) {
        uint32_t uFamily = 0;
        uint32_t uKind = 0;
        if (!qvTcpAddrTypeSplit(uP2, &uFamily, &uKind))
            return;
        {
            CQVAutoLock guard(m_lock);
            if (uP1 == 0) {
                if (!m_uEnabled[uKind] || m_uFamily != uFamily) {
                    call.what = Call::kDrop;
                    call.addrType = uP2;
                }
            } else {
                const uint32_t uType = CurrentType();
                if (uType >= QV_RELAY_TYPE_NONE || !(m_entry[uType].state & kStateConnected))
                    return;
                QVNetAddr addr{};
                Entry& e = m_entry[uType];
                if (e.tunnel->GetAddrRelay(uKind, &addr)) {
                    e.state |= uKind == 0 ? kStateReported0 : kStateReported1;
                    m_addrKnown[uKind] = addr;
                    if (m_uEnabled[uKind] && m_uFamily == uFamily) {
                        call.what = Call::kAddr;
                        call.addrType = uP2;
                        call.addr = addr;
                    }
                }
                // Without the address the tunnel asked the relay; the answer
                // comes through Receive.
                SyncEvents(uType);
            }
        }
        Run(call);
    } else if (uMsg == 1) {
        if (!TunnelTrying()) {
            CQVAutoLock guard(m_lock);
            ReportFailure();
        }
    } else if (uMsg == 2) {
        m_pProc->OnReport(uP1, QV_DRIV_REPORT_LOST);
    }
}

void CQVSocketTCP::TimerProc(uint32_t)
{
    if (m_pProc == nullptr)
        return;
    bool bTry = false;
    {
        CQVAutoLock guard(m_lock);
        ++m_uSeconds;
        if (!m_uEnabled[0] && !m_uEnabled[1])
            return;
        if (m_uConnected != QV_RELAY_TYPE_NONE) {
            m_entry[m_uConnected].tunnel->TimerProc(m_uSeconds);
            SyncEvents(m_uConnected);
            return;
        }
        qvDebugOut("CQVSocketTCP::TunnelTimerProc, uRelayTrying=%u", m_uTrying);
        bool bExpired = false;
        if (m_uTrying < QV_RELAY_TYPE_NONE && (m_entry[m_uTrying].state & kStateOpen) &&
            m_uSeconds - m_uTryingSince > kTimeout[m_uTrying]) {
            // Given up; the walk goes on with the next relay of the type.
            TunnelClean(m_uTrying);
            bExpired = true;
        }
        bTry =
            bExpired || m_uTrying >= QV_RELAY_TYPE_NONE || !(m_entry[m_uTrying].state & kStateOpen);
    }
    if (bTry) {
        const int r = TunnelTrying();
        CQVAutoLock guard(m_lock);
        if (!r) {
            ReportFailure();
            return;
        }
        m_uTryingSince = m_uSeconds;
    }
    CQVAutoLock guard(m_lock);
    if (m_uTrying < QV_RELAY_TYPE_NONE && (m_entry[m_uTrying].state & kStateOpen) &&
        !(m_entry[m_uTrying].state & kStateConnected)) {
        m_entry[m_uTrying].tunnel->TimerProc(m_uSeconds);
        SyncEvents(m_uTrying);
    }
}

void CQVSocketTCP::SelectProc(int hSocket, uint32_t uEvents, uint32_t uParam, uint32_t)
{
    if (m_pProc == nullptr)
        return;
    Call calls[2];
    bool bReceive = false;
    {
        CQVAutoLock guard(m_lock);
        const uint32_t uType = CurrentType();
        if (uType >= QV_RELAY_TYPE_NONE || uParam >= m_uSelCount || m_hSel[uParam] != hSocket)
            return;
        Entry& e = m_entry[uType];
        if (uEvents & QV_SELECT_WRITE) {
            if (!(e.state & kStateConnected)) {
                const int r = e.tunnel->Connected(hSocket, uParam, 0);
                if (r < 0) {
                    TunnelClose(1);
                    return;
                }
                if (r > 0) {
                    e.state |= kStateConnected;
                    TunnelConnect(uType, calls);
                }
            }
            if (e.tunnel->Flush(uParam) < 0) {
                TunnelClose(1);
                return;
            }
        }
        if (uEvents & QV_SELECT_READ) {
            if (!(e.state & kStateConnected)) {
                const int r = e.tunnel->Connected(hSocket, uParam, 1);
                if (r < 0) {
                    TunnelClose(1);
                    return;
                }
                if (r > 0) {
                    e.state |= kStateConnected;
                    TunnelConnect(uType, calls);
                }
                qvDebugOut("CQVSocketTCP::SelectProc: Connect in read fdset, uRelayType=%u", uType);
            }
            bReceive = true;
        }
        SyncEvents(uType);
    }
    Run(calls[0]);
    Run(calls[1]);
    if (bReceive)
        ReceiveLoop(hSocket, uParam);
}

void CQVSocketTCP::ReceiveLoop(int hSocket, uint32_t uParam)
{
    for (uint32_t i = 0; i < kMaxFrames; ++i) {
        Call call;
        uint32_t uMore = 0;
        {
            CQVAutoLock guard(m_lock);
            const uint32_t uType = CurrentType();
            if (uType >= QV_RELAY_TYPE_NONE || uParam >= m_uSelCount || m_hSel[uParam] != hSocket)
                return;
            Entry& e = m_entry[uType];
            QVDrivBuf buf{};
            QVNetAddr addr{};
            const uint32_t r = e.tunnel->Receive(&buf, &addr, hSocket, uParam);
            uMore = r & QV_TUNNEL_MORE;
            switch (r & 0xFFFF) {
            case QV_TUNNEL_FAIL:
                TunnelClose(1);
                return;
            case QV_TUNNEL_DATA4:
            case QV_TUNNEL_DATA6:
                call.what = Call::kData;
                call.addrType = AddrTypeOfKind((r & 0xFFFF) == QV_TUNNEL_DATA4 ? 0 : 1);
                call.addr = addr;
                call.buf = buf;
                break;
            case QV_TUNNEL_ADDR4:
            case QV_TUNNEL_ADDR6: {
                const uint32_t uKind = (r & 0xFFFF) == QV_TUNNEL_ADDR4 ? 0 : 1;
                m_addrKnown[uKind] = addr;
                if (m_uEnabled[uKind]) {
                    e.state |= uKind == 0 ? kStateReported0 : kStateReported1;
                    call.what = Call::kAddr;
                    call.addrType = AddrTypeOfKind(uKind);
                    call.addr = addr;
                }
                break;
            }
            case QV_TUNNEL_PUSH:
                call.what = Call::kReport;
                call.addrType = m_uEnabled[0] ? AddrTypeOfKind(0)
                    : m_uEnabled[1]           ? AddrTypeOfKind(1)
                                              : QV_ADDRTYPE_NONE;
                call.report = QV_DRIV_REPORT_PUSH;
                break;
            default:
                break;
            }
            SyncEvents(uType);
        }
        Run(call);
        if (!uMore)
            return;
    }
}

// ---- Data ----

int CQVSocketTCP::Send(const QVNetAddr* pDst, QVDrivBuf* pBuf, const QVNetAddr*, uint32_t)
{
    if (pDst == nullptr || !qvDrivBufValid(pBuf))
        return -1;
    CQVAutoLock guard(m_lock);
    if (m_uConnected >= QV_RELAY_TYPE_NONE || !(m_entry[m_uConnected].state & kStateConnected))
        return -1;
    const int r = m_entry[m_uConnected].tunnel->Send(pBuf, pDst);
    SyncEvents(m_uConnected);
    return r;
}

int CQVSocketTCP::GetPeerInfo(const QVNetAddr*, uint32_t* pThrough, QVNetAddr* pAddr1,
                              QVNetAddr* pAddr2, QVNetAddr* pAddr3)
{
    CQVAutoLock guard(m_lock);
    if (!m_uEnabled[0] && !m_uEnabled[1])
        return 0;
    const uint32_t uType = CurrentType();
    const uint32_t uKind = m_uEnabled[0] ? 0 : 1;
    if (pThrough != nullptr)
        *pThrough = qvTcpThroughCode(uType, uKind);
    if (pAddr1 != nullptr) {
        if (uType < QV_RELAY_TYPE_NONE)
            *pAddr1 = m_addrKnown[uKind];
        else
            memset(pAddr1, 0, sizeof(*pAddr1));
    }
    for (QVNetAddr* p : {pAddr2, pAddr3}) {
        if (p != nullptr) {
            memset(p->ip, 0, sizeof(p->ip));
            p->port = 0;
        }
    }
    return 1;
}
