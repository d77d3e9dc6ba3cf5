// CQVSocket: node-wide settings and the operations that go on to the
// connection manager.
#include "CQVSocket.h"

#include <cstring>

#include "qvDebug.h"
#include "qvSockConfig.h"

int CQVSocket::SetSockName(const char* pName)
{
    if (!m_bRunning.load() || pName == nullptr || strnlen(pName, kNameMax) >= kNameMax)
        return 0;
    CQVAutoLock lock(m_lock);
    if (strcmp(pName, m_szName) == 0)
        return 1;
    memset(m_szName, 0, sizeof(m_szName));
    memcpy(m_szName, pName, strlen(pName));
    for (uint32_t i = 0; i < m_socks.Count(); ++i)
        if (Sock* s = m_socks.AtIndex(i); s != nullptr && !s->release)
            RestartHandshake(*s, true);
    return 1;
}

int CQVSocket::SetRecvEnable(uint32_t uEnable)
{
    CQVAutoLock lock(m_lock);
    if (m_pProc != nullptr)
        m_pProc->SetRecvEnable(uEnable);
    return 1;
}

int CQVSocket::SetWndMin(uint32_t uValue)
{
    CQVAutoLock lock(m_lock);
    qvSockConfigSetWndMin(&m_cfg, uValue);
    memcpy(m_env.wndMin, m_cfg.wndMin, sizeof(m_env.wndMin));
    return 1;
}

int CQVSocket::SetPeerMDU(uint32_t uSock, uint32_t uMDU)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || !qvSockMDUValid(uMDU)) {
        qvDebugOut("CQVSocket::SetPeerMDU, uSock=%u, uMDU=%u", uSock, uMDU);
        return 0;
    }
    s->link.SetMDU(uMDU);
    return 1;
}

int CQVSocket::SetPeerAddr(uint32_t uSock, const QVNetAddr* pAddr)
{
    if (pAddr == nullptr || !m_bRunning.load())
        return 0;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || s->peer == 0)
        return 0;
    return m_pProc->PeerSetAddr(s->peer, pAddr) ? 1 : 0;
}

int CQVSocket::SetPeerSockSel(uint32_t uSock, uint32_t uSel)
{
    if (uSel > QV_SOCKSEL_TCP || !m_bRunning.load())
        return 0;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(uSock);
    if (s == nullptr || s->peer == 0)
        return 0;
    return m_pProc->PeerSetSockSel(s->peer, uSel) ? 1 : 0;
}

int CQVSocket::GetPeerAddrInfo(uint32_t uSock, uint32_t* puKind, QVNetAddr* pMain,
                               QVNetAddr* pAddr1, QVNetAddr* pAddr2, QVNetAddr* pSecond,
                               QVNetAddr* pAddr3)
{
    if (!m_bRunning.load())
        return 0;
    QVPeerAddrInfo info{};
    {
        CQVAutoLock lock(m_lock);
        Sock* s = SockOf(uSock);
        if (s == nullptr || s->peer == 0 || !m_pProc->PeerAddrInfo(s->peer, &info)) {
            qvDebugOut("CQVSocket::GetPeerAddrInfo, uSock=%u", uSock);
            return 0;
        }
    }
    if (puKind != nullptr)
        *puKind = info.kind;
    if (pMain != nullptr)
        *pMain = info.main;
    if (pAddr1 != nullptr)
        *pAddr1 = info.addr1;
    if (pAddr2 != nullptr)
        *pAddr2 = info.addr2;
    if (pSecond != nullptr)
        *pSecond = info.second;
    if (pAddr3 != nullptr)
        *pAddr3 = info.addr3;
    return 1;
}

int CQVSocket::SetRelayList(const QVRelayItem* pList, uint32_t uCount, uint32_t uFromServer)
{
    if ((pList == nullptr && uCount != 0) || uFromServer > 1 || m_pProc == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    return m_pProc->SetRelayList(pList, uCount, uFromServer) ? 1 : 0;
}

int CQVSocket::SetLocalAddr(const QVNetAddr* pAddr)
{
    const QVNetAddr none{};
    CQVAutoLock lock(m_lock);
    if (m_pProc != nullptr)
        m_pProc->SetLocalAddr(pAddr != nullptr ? pAddr : &none);
    return 1;
}

int CQVSocket::GetSelfAddr(QVNetAddr* pAddr, uint32_t uKind)
{
    if (pAddr == nullptr || m_pProc == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    return m_pProc->GetSelfAddr(pAddr, uKind) ? 1 : 0;
}

void* CQVSocket::GetDrivPriv(uint32_t uDriver)
{
    // Only the UDP4 (0) and LAN (3) drivers have a private interface.
    if ((uDriver != 0 && uDriver != 3) || m_pProc == nullptr)
        return nullptr;
    CQVAutoLock lock(m_lock);
    return m_pProc->GetDrivPriv(uDriver);
}

int CQVSocket::SetMainAddr(const QVNetAddr* pAddr, uint32_t uKind)
{
    if (pAddr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    if (m_pProc == nullptr || !m_pProc->SetMainAddr(pAddr, uKind))
        return 0;
    if (!m_cfg.serverMode)
        m_env.tryLimit =
            qvSockTryLimitForMain(m_env.tryLimit, m_cfg.tryTime, qvAddrType(pAddr) == QV_ADDR_IPV6);
    return 1;
}

int CQVSocket::SetRequestLimit(uint32_t uLimit)
{
    CQVAutoLock lock(m_lock);
    m_uRequestLimit = uLimit;
    if (!m_bRunning.load())
        return 1;
    if (uLimit == 0)
        m_pProc->SetRequestAllowance(0, 0); // no limit any more
    else
        RecountRequests();
    return 1;
}
