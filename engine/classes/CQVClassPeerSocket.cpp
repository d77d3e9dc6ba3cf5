// The socket layer's reports the Peer class answers itself: a socket
// dropped or lost (self notice 258), a wait for the peer's status, the
// NAT64 switch, the server's address changed. Incoming sockets and what
// they become are the part CQVPeerSocket's.
#include "CQVClassPeer.h"
#include "IQVClassProc.h"
#include "IQVLoginService.h"
#include "qvDebug.h"

void CQVClassPeer::DispSvrAddrChange()
{
    for (QVListLink* l = m_table.UsedHead(); l; l = l->next) {
        PeerEntry* e = CQVPeerTable::FromTable(l);
        if (!IsServerEntry(e) && !(e->flags & QV_PEERF_STATIC) && e->sock != kNone)
            m_pSocket->AddrRenew(e->sock);
    }
}

int CQVClassPeer::SocketDrop(uint32_t caller)
{
    const uint32_t index = caller >> 16;
    if ((caller & 0xFFFF) == 0xFFFF)
        return m_sockets.SockNewDrop(index);
    PeerEntry* e = EntryOf(index);
    if (!e || e->status == QV_PEER_FREE || !e->object)
        return 0;
    if (!IsServerEntry(e) && !(e->flags & QV_PEERF_SERVER)) {
        char name[kNameSize];
        qvDebugOut("CQVClassPeer:SocketDrop, uPrivID=%u, uObject=%u, szPeer=%s", index, e->object,
                   ObjName(e->object, name));
        if (IQVLoginService* svc = LoginSvc())
            svc->OnPeerGone(index);
        m_proc->ObjNotify(e->object, QV_PNOTE_PEERLOST, 0, 0);
    } else {
        m_proc->ObjNotify(e->object, QV_PNOTE_SERVERLOST, 0, 0);
    }
    return 1;
}

void CQVClassPeer::PeerLost(PeerEntry* e)
{
    if (m_uAtServer) {
        if (e->status < QV_PEER_AUTH)
            m_proc->ObjDelete(e->object);
        else if (e->flags & QV_PEERF_AGENTS)
            m_sockets.HelperAgentOffline(e);
        else
            m_sockets.HelperPeerOffline(e);
        return;
    }
    if (e->flags & QV_PEERF_STATIC)
        StaticPeerLost(e);
    else if (e->flags & QV_PEERF_LAN)
        SetStatus(e, QV_PEER_CREATED);
    else {
        e->offlineAsks = 0; // its link gave up: an offline answer is believed
        if (!m_status.SendStatus(e))
            PendingSet(e, QV_PEERP_STATUS);
    }
}

int CQVClassPeer::SocketWaitStatus(uint32_t caller)
{
    if (caller & 0xFFFF)
        return 0;
    PeerEntry* e = EntryOf(caller >> 16);
    if (!e || e->status == QV_PEER_FREE || !e->object)
        return 0;
    if (!e->infoWaiter)
        e->infoWaiter = m_proc->WaiterAlloc(e->object, m_param.StatusWait(), QV_PWAIT_INFO, 0);
    return e->infoWaiter ? 1 : 0;
}

int CQVClassPeer::SocketNew(uint32_t newSockId)
{
    return m_sockets.SocketNew(newSockId);
}

int CQVClassPeer::SocketConnect(uint32_t caller)
{
    return m_sockets.SocketConnect(caller);
}

int CQVClassPeer::SocketNat64Detected()
{
    return m_status.Nat64Detected();
}
