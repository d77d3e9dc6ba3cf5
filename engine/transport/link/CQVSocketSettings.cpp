// CQVSocket: node-wide settings and the operations that go on to the
// connection manager.
#include "CQVSocket.h"

#include <cstring>

#include "qvDebug.h"
#include "qvSockConfig.h"

// The name must leave room for its terminating zero. strnlen stops at kNameMax, so a longer or
// unterminated name is refused without being read past that bound. Setting the current name again
// returns 1 and disturbs no link; a changed one restarts the handshake of each socket that is not
// being released.
int CQVSocket::SetSockName(const char* name)
{
    if (!m_bRunning.load() || name == nullptr || strnlen(name, kNameMax) >= kNameMax)
        return 0;
    CQVAutoLock lock(m_lock);
    if (strcmp(name, m_szName) == 0)
        return 1;
    // Clearing the whole array first supplies the terminator that memcpy leaves out, and keeps the
    // tail of a longer old name from staying behind a shorter new one.
    memset(m_szName, 0, sizeof(m_szName));
    memcpy(m_szName, name, strlen(name));
    for (uint32_t i = 0; i < m_socks.Count(); ++i)
        if (Sock* s = m_socks.AtIndex(i); s != nullptr && !s->release)
            RestartHandshake(*s, true);
    return 1;
}

int CQVSocket::SetRecvEnable(uint32_t enable)
{
    CQVAutoLock lock(m_lock);
    if (m_pProc != nullptr)
        m_pProc->SetRecvEnable(enable);
    return 1;
}

int CQVSocket::SetWndMin(uint32_t value)
{
    CQVAutoLock lock(m_lock);
    qvSockConfigSetWndMin(&m_cfg, value);
    // m_env holds its own copy of the window minimums, so it has to be refreshed under the same
    // lock whenever m_cfg changes. A value of 0 changes nothing and still answers 1.
    memcpy(m_env.wndMin, m_cfg.wndMin, sizeof(m_env.wndMin));
    return 1;
}

int CQVSocket::SetPeerMDU(uint32_t sock, uint32_t mdu)
{
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    if (s == nullptr || !qvSockMDUValid(mdu)) {
        qvDebugOut("CQVSocket::SetPeerMDU, uSock=%u, uMDU=%u", sock, mdu);
        return 0;
    }
    // Only this link's MDU changes: QueueSize goes on converting slots to bytes with
    // m_uDefaultMDU.
    s->link.SetMDU(mdu);
    return 1;
}

int CQVSocket::SetPeerAddr(uint32_t sock, const QVNetAddr* addr)
{
    if (addr == nullptr || !m_bRunning.load())
        return 0;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    // Peer 0 means the socket has no peer record whose address the manager could change.
    if (s == nullptr || s->peer == 0)
        return 0;
    return m_pProc->PeerSetAddr(s->peer, addr) ? 1 : 0;
}

int CQVSocket::SetPeerSockSel(uint32_t sock, uint32_t sel)
{
    if (sel > QV_SOCKSEL_TCP || !m_bRunning.load())
        return 0;
    CQVAutoLock lock(m_lock);
    Sock* s = SockOf(sock);
    if (s == nullptr || s->peer == 0)
        return 0;
    return m_pProc->PeerSetSockSel(s->peer, sel) ? 1 : 0;
}

int CQVSocket::GetPeerAddrInfo(uint32_t sock, uint32_t* kind, QVNetAddr* pMain, QVNetAddr* addr1,
                               QVNetAddr* addr2, QVNetAddr* second, QVNetAddr* addr3)
{
    if (!m_bRunning.load())
        return 0;
    // The addresses are gathered here under the lock and handed out after its release. On failure
    // the caller's variables stay untouched, and a null pointer skips that one result.
    QVPeerAddrInfo info{};
    {
        CQVAutoLock lock(m_lock);
        Sock* s = SockOf(sock);
        if (s == nullptr || s->peer == 0 || !m_pProc->PeerAddrInfo(s->peer, &info)) {
            qvDebugOut("CQVSocket::GetPeerAddrInfo, uSock=%u", sock);
            return 0;
        }
    }
    if (kind != nullptr)
        *kind = info.kind;
    if (pMain != nullptr)
        *pMain = info.main;
    if (addr1 != nullptr)
        *addr1 = info.addr1;
    if (addr2 != nullptr)
        *addr2 = info.addr2;
    if (second != nullptr)
        *second = info.second;
    if (addr3 != nullptr)
        *addr3 = info.addr3;
    return 1;
}

int CQVSocket::SetRelayList(const QVRelayItem* list, uint32_t count, uint32_t fromServer)
{
    // A null list is accepted only with count 0, which passes on an empty list.
    if ((list == nullptr && count != 0) || fromServer > 1 || m_pProc == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    return m_pProc->SetRelayList(list, count, fromServer) ? 1 : 0;
}

int CQVSocket::SetLocalAddr(const QVNetAddr* addr)
{
    // A null address reaches the manager as an all-zero one.
    const QVNetAddr none{};
    CQVAutoLock lock(m_lock);
    if (m_pProc != nullptr)
        m_pProc->SetLocalAddr(addr != nullptr ? addr : &none);
    return 1;
}

int CQVSocket::GetSelfAddr(QVNetAddr* addr, uint32_t kind)
{
    if (addr == nullptr || m_pProc == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    return m_pProc->GetSelfAddr(addr, kind) ? 1 : 0;
}

void* CQVSocket::GetDrivPriv(uint32_t driver)
{
    // Only the UDP4 (0) and LAN (3) drivers have a private interface.
    if ((driver != 0 && driver != 3) || m_pProc == nullptr)
        return nullptr;
    CQVAutoLock lock(m_lock);
    return m_pProc->GetDrivPriv(driver);
}

int CQVSocket::SetMainAddr(const QVNetAddr* addr, uint32_t kind)
{
    if (addr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    if (m_pProc == nullptr || !m_pProc->SetMainAddr(addr, kind))
        return 0;
    // Reached only once the manager has taken the address, so a refused one leaves the limit
    // alone. The old limit goes in as the floor: a later main address can raise it but not lower
    // it.
    if (!m_cfg.serverMode)
        m_env.tryLimit =
            qvSockTryLimitForMain(m_env.tryLimit, m_cfg.tryTime, qvAddrType(addr) == QV_ADDR_IPV6);
    return 1;
}

int CQVSocket::SetRequestLimit(uint32_t limit)
{
    CQVAutoLock lock(m_lock);
    // Stored before the running check, so a limit set while the node is stopped is kept. While it
    // is non-zero, RecvPacket drops packets without a socket unless they are InitQ.
    m_uRequestLimit = limit;
    if (!m_bRunning.load())
        return 1;
    if (limit == 0)
        m_pProc->SetRequestAllowance(0, 0); // no limit any more
    else
        RecountRequests();
    return 1;
}
