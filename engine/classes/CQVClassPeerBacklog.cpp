// Which messages of the Peer class wait in the early message backlogs
// (CQVPeerBacklog), and messages held on their sockets while a client logs
// in again, until the server confirms their sender, or behind the sender's
// messages in the receive backlog.
#include "CQVClassPeer.h"
#include "IQVClassProc.h"
#include "qvDebug.h"

// ---- which messages wait in the receive backlog ----

int CQVClassPeer::BacklogCheck(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                               uint32_t unreliable)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE)
        return 0;
    if (m_uAtServer) {
        if (e->status >= QV_PEER_AUTH)
            e->active = m_uNow;
        return 0;
    }
    if (IsServerEntry(e) || (e->flags & QV_PEERF_SERVER)) {
        e->active = m_uNow;
        return 0;
    }
    if (!m_login.LoggedIn())
        return 0;
    if (e->status >= QV_PEER_AUTH) {
        e->active = m_uNow;
        return !unreliable && HoldBehindBacklog(e) ? 1 : 0;
    }
    m_backlog.RecvPush(IndexOf(e), e->sock, m_uNow, m_pMsgBuf, kMsgBufSize, prio, method, object,
                       unreliable);
    return 1;
}

// ---- messages held while a login is in progress ----

// A client logging in again (its address changed, or the server was lost)
// refuses its peers' messages until the login is done (CheckActive), and a
// refused message is dropped although its sender's link acknowledged it:
// it was lost. A peer the server had confirmed keeps its links meanwhile,
// so its messages stay queued on its socket and are offered again when the
// login is done.
int CQVClassPeer::HoldReceive(uint32_t entry)
{
    PeerEntry* e = EntryOf(entry);
    if (m_uAtServer || !m_login.Wanted() || m_login.LoggedIn() || !e || e->status < QV_PEER_AUTH ||
        e->sock == kNone || IsServerEntry(e) ||
        (e->flags & (QV_PEERF_SERVER | QV_PEERF_STATIC | QV_PEERF_LAN)))
        return 0;
    m_login.HoldRecv();
    return 1;
}

// A message from a peer below status 2 to an object of another class than
// Peer and Group: those classes read it through Receive, whose gate refuses
// the peer until the server confirms it, and a refused message is dropped
// although its sender's link acknowledged it (the page sends at once after
// adding the peer, its status reply may come a moment later). It stays
// queued on the socket instead, in order, and is offered again when the
// entry reaches status 2 (SetStatus). The conditions are those under which
// BacklogCheck keeps a Peer or Group message. From a confirmed peer, such a
// message waits behind the peer's messages still in the receive backlog.
int CQVClassPeer::HoldUnconfirmed(uint32_t entry)
{
    PeerEntry* e = EntryOf(entry);
    if (m_uAtServer || !e || e->status == QV_PEER_FREE || e->sock == kNone || IsServerEntry(e) ||
        (e->flags & QV_PEERF_SERVER))
        return 0;
    if (e->status >= QV_PEER_AUTH)
        return HoldBehindBacklog(e) ? 1 : 0;
    if (!m_login.LoggedIn())
        return 0;
    qvDebugOut("CQVClassPeer::HoldUnconfirmed, uPrivID=%u, uSock=%u", entry, e->sock);
    e->recvHeld = 1;
    return 1;
}

// The receive backlog hands its messages back through events posted on the
// peer's socket, one after the other, and a message that arrives meanwhile
// would be delivered first: while the backlog keeps messages of the peer, a
// later reliable one stays queued on its socket (not read, in order with
// those behind it) and is offered again once the backlog holds none of the
// peer's (BehindBacklogRelease). It waits on the socket rather than in the
// backlog, so neither the backlog's size limit, its record limit nor its
// 3-s life can lose it; it waits at most as long as the backlog keeps the
// peer's records (3 s).
bool CQVClassPeer::HoldBehindBacklog(PeerEntry* e)
{
    if (e->sock == kNone || !m_backlog.RecvHas(IndexOf(e), m_uNow))
        return false;
    qvDebugOut("CQVClassPeer::HoldBehindBacklog, uPrivID=%u, uSock=%u", IndexOf(e), e->sock);
    e->recvBehind = 1;
    return true;
}

void CQVClassPeer::BehindBacklogRelease(PeerEntry* e)
{
    if (!e->recvBehind || m_backlog.RecvHas(IndexOf(e), m_uNow))
        return;
    e->recvBehind = 0;
    if (e->sock != kNone)
        m_pSocket->RecvReoffer(e->sock);
}

// Each second: held messages whose backlog records have run out of life
// (or went with the record limit) without being popped.
void CQVClassPeer::BehindBacklogPoll()
{
    for (QVListLink* l = m_table.UsedHead(); l; l = l->next)
        BehindBacklogRelease(CQVPeerTable::FromTable(l));
}

void CQVClassPeer::SetStatus(PeerEntry* e, uint32_t status)
{
    m_table.SetStatus(e, status);
    if (status == QV_PEER_FREE) {
        e->recvHeld = 0;
        e->recvBehind = 0;
    } else if (status >= QV_PEER_AUTH && e->recvHeld) {
        e->recvHeld = 0;
        if (e->sock != kNone)
            m_pSocket->RecvReoffer(e->sock);
    }
}

void CQVClassPeer::HeldRecvOffer()
{
    for (QVListLink* l = m_table.UsedHead(); l; l = l->next) {
        PeerEntry* e = CQVPeerTable::FromTable(l);
        if (e->sock != kNone && !IsServerEntry(e))
            m_pSocket->RecvReoffer(e->sock);
    }
}

int CQVClassPeer::BacklogPop(PeerEntry* e, QVSockMsg* msg, uint32_t unreliable)
{
    const int r = m_backlog.RecvPop(IndexOf(e), e->sock, m_uNow, msg, unreliable);
    BehindBacklogRelease(e);
    return r;
}

void CQVClassPeer::BacklogRecvEvent(PeerEntry* e)
{
    m_backlog.RecvEvent(IndexOf(e), e->sock, m_uNow);
    BehindBacklogRelease(e);
}

void CQVClassPeer::BacklogSendPop(PeerEntry* e, uint32_t key, uint32_t dest)
{
    m_backlog.SendPop(IndexOf(e), e->sock, m_uNow, key, dest);
}
