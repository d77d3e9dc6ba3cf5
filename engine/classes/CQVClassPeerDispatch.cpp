// The Peer class's IQVClass callbacks: requests, received peer messages
// (routed by their receiving rules), deferred work, notices, the
// one-second timer, multicast progress and the host's answers.
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvDebug.h"

namespace {

// Receiving rules of the peer messages.
enum : uint8_t {
    kIgnore = 0,       // for the login server; ignored everywhere
    kAlways = 1,       // taken from any peer
    kGate = 2,         // only when the gate passes
    kClient = 4,       // ignored at a server node
    kFromServer = 8,   // only from the entry with the server flag
    kNoAuthReply = 16, // a server node answers a gate failure with message 13
};

constexpr uint8_t kRules[29] = {
    kIgnore,                       // 0 keep-alive
    kAlways,                       // 1 SyncReport
    kAlways,                       // 2 SyncUpdate
    kIgnore,                       // 3 login
    kClient | kFromServer,         // 4 login reply
    kIgnore,                       // 5 logout
    kIgnore,                       // 6 (never sent)
    kIgnore,                       // 7 status request
    kClient | kGate | kFromServer, // 8 status reply
    kGate | kNoAuthReply,          // 9 call
    kGate,                         // 10 call reply
    kGate | kNoAuthReply,          // 11 message
    kAlways,                       // 12 error
    kClient | kFromServer,         // 13 no-auth
    kIgnore,                       // 14 agent login
    kClient | kGate | kFromServer, // 15 agent login reply
    kIgnore,                       // 16 agent logout
    kIgnore,                       // 17 (never sent)
    kGate | kNoAuthReply,          // 18 agent message
    kClient | kFromServer,         // 19 notice
    kClient | kFromServer,         // 20 parameter push
    kGate,                         // 21 time-sync request
    kGate,                         // 22 time-sync answer
    kGate,                         // 23 ping
    kGate,                         // 24 ping answer
    kClient | kFromServer,         // 25 resolve request
    kIgnore,                       // 26 address report
    kClient | kFromServer,         // 27 server-directed request
    kIgnore,                       // 28 server-directed result
};

} // namespace

// ---- requests ----

int CQVClassPeer::RequestCheck(uint32_t privIndex)
{
    if (privIndex >= m_table.Count())
        return QV_ERR_OBJECT;
    if (m_table.At(privIndex)->status == QV_PEER_FREE)
        return QV_ERR_STATE;
    return QV_OK;
}

int CQVClassPeer::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                            uint32_t handle)
{
    if (privIndex == m_table.Count() && method == QV_PREQ_LOGINCALL && LoginSvc() &&
        size == sizeof(QVLoginCall) && data &&
        static_cast<const QVLoginCall*>(data)->magic == QVLoginCall::kMagic)
        return LoginSvc()->OnCall(static_cast<QVLoginCall*>(const_cast<void*>(data)));
    int check = RequestCheck(privIndex);
    if (check != QV_OK)
        return check;
    PeerEntry* e = m_table.At(privIndex);
    switch (method) {
    case QV_PREQ_STATUS:
        return m_status.ReqStatus(e, data, size);
    case QV_PREQ_ADDR:
        return m_status.ReqAddr(e, data, size);
    case QV_PREQ_LANSCAN:
        return m_sockets.ReqLanScan(e, data, size, handle);
    case QV_PREQ_LOGIN:
        return ReqLogin(e, data, size, handle);
    case QV_PREQ_LOGOUT:
        return ReqLogout(e);
    case QV_PREQ_AGENTLOGIN:
        return ReqAgentLogin(e, data, size, handle);
    case QV_PREQ_AGENTLOGOUT:
        return ReqAgentLogout(e, data, size);
    case QV_PREQ_AGENTMESSAGE:
        return ReqAgentMessage(e, data, size);
    case QV_PREQ_PARAM:
    case QV_PREQ_CALL:
    case QV_PREQ_MESSAGE:
    case QV_PREQ_INFO:
    case QV_PREQ_DIGESTMAKE:
    case QV_PREQ_DIGESTCHECK:
    case QV_PREQ_CHECK:
    case QV_PREQ_CLASSCTRL:
    case QV_PREQ_PING:
        return ReqLater(e, method, data, size, handle);
    default:
        return QV_ERR_METHOD;
    }
}

// ---- received messages ----

int CQVClassPeer::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t method, uint32_t param,
                            uint32_t flag, uint32_t peer)
{
    (void)privIndex, (void)method, (void)param;
    if (flag & 0xFFFF)
        return 0;
    PeerEntry* e = EntryOfObject(peer);
    if (!e || !m_pMsgBuf)
        return 0;
    // Read whatever waits, then apply the message's rule: a message that is
    // refused must still leave the queue.
    QVSockMsg msg{};
    msg.object = 0;
    msg.method = 0xFFFF;
    msg.prio = prio;
    msg.size = kMsgBufSize - 1;
    msg.data = m_pMsgBuf;
    int r;
    if (flag >> 16)
        r = BacklogPop(e, &msg, 0);
    else if (e->sock != kNone)
        r = m_pSocket->Receive(e->sock, &msg);
    else
        r = -5;
    if (r <= 0)
        return 0;
    msg.size = static_cast<uint32_t>(r);
    m_pMsgBuf[msg.size] = 0;
    DispatchMessage(e, msg, 0);
    return 1;
}

void CQVClassPeer::DispatchMessage(PeerEntry* e, const QVSockMsg& msg, uint32_t unreliable)
{
    const uint32_t code = msg.method;
    // A login service takes the messages meant for a login server (and
    // sees every other one as a sign of life).
    if (IQVLoginService* svc = LoginSvc(); svc && svc->OnMessage(IndexOf(e), msg))
        return;
    if (code >= sizeof(kRules) || kRules[code] == kIgnore)
        return;
    const uint8_t rule = kRules[code];
    if ((rule & kClient) && m_uAtServer)
        return;
    // Only the login server may send these, whatever state another peer
    // claims (a guessed waiter handle must not redirect a name).
    if ((rule & kFromServer) && !(e->flags & QV_PEERF_SERVER))
        return;
    if ((rule & kGate) && !CheckActive(e)) {
        if ((rule & kNoAuthReply) && m_uAtServer)
            m_sockets.SendReplyNoAuth(e);
        return;
    }
    m_uRouted[code]++;
    switch (code) {
    case QV_PMSG_SYNCREPORT:
        m_sync.RecvSyncReport(e, msg);
        break;
    case QV_PMSG_SYNCUPDATE:
        m_sync.RecvSyncUpdate(e, msg);
        break;
    case QV_PMSG_STATUSREPLY:
        m_status.RecvStatusReply(e, msg);
        break;
    case QV_PMSG_RESOLVE:
        m_status.RecvRedirect(e, msg);
        break;
    case QV_PMSG_LOGINREPLY:
        m_login.RecvReply(e->object, msg.secondId, msg.param, msg.data, msg.size);
        break;
    case QV_PMSG_NOAUTH:
        if (IsServerEntry(e))
            m_login.RecvNoAuth(e->object, msg.size);
        break;
    case QV_PMSG_NOTICE:
        m_login.RecvNotice(e->object, msg.data, msg.size);
        break;
    case QV_PMSG_AGENTREPLY:
        m_agent.RecvLoginReply(e->object, msg.secondId, msg.param, msg.data, msg.size);
        break;
    case QV_PMSG_AGENTMSG:
        m_agent.RecvMessage(e->object, msg.data, msg.size);
        break;
    case QV_PMSG_SVRREQ:
        m_memory.OnRequest(e, msg);
        break;
    default:
        RecvLater(e, msg, unreliable);
        break;
    }
}

// ---- deferred work ----

void CQVClassPeer::ConnectStep(PeerEntry* e)
{
    const uint32_t index = IndexOf(e);
    if (e->status == QV_PEER_CREATED) {
        if (HelperLANCheck(e)) {
            ReportSync(e);
        } else if (!m_status.SendStatus(e)) {
            PendingSet(e, QV_PEERP_STATUS);
        }
    } else if (e->status == QV_PEER_AUTH) {
        if (HelperLANCheck(e) || (e->flags & QV_PEERF_STATIC)) {
            qvDebugOut("CQVClassPeer::OnDisp, uPrivID=%u, uStatus=Auth, LAN peer or static peer",
                       index);
            ReportSync(e);
        } else {
            qvDebugOut("CQVClassPeer::OnDisp, uPrivID=%u, uStatus=Auth", index);
        }
    } else {
        qvDebugOut("CQVClassPeer::OnDisp, uPrivID=%u, uStatus=%u", index, e->status);
    }
}

uint32_t CQVClassPeer::OnDisp(uint32_t privIndex, uint32_t flags)
{
    PeerEntry* e = EntryOf(privIndex);
    if (!e || e->status == QV_PEER_FREE)
        return 0;
    if (flags & QV_PDISP_CONNECT)
        ConnectStep(e);
    if ((flags & QV_PDISP_AUTH) && e->status == QV_PEER_AUTH)
        ReportSync(e);
    if (flags & QV_PDISP_LOGIN)
        DispLogin(e);
    if (flags & QV_PDISP_LOGINDONE)
        DispLoginDone(e);
    if (flags & QV_PDISP_SVRADDR)
        DispSvrAddrChange();
    return 0;
}

// ---- notices ----

void CQVClassPeer::PeerSyncState(PeerEntry* e, uint32_t peer, uint32_t flag)
{
    if (!m_uAtServer) {
        if (flag) {
            // A report needs a synced peer: objects attached before (a group
            // object added while its owner was still being reached) go now,
            // and the groups see the peer online.
            const bool rising = e->status < QV_PEER_SYNCED;
            SetStatus(e, QV_PEER_SYNCED);
            if (rising)
                m_sync.PeerSyncChange(e, 1);
            return;
        }
        m_sync.PeerSyncChange(e, 0);
        if (IsServerEntry(e) || (e->flags & (QV_PEERF_SERVER | QV_PEERF_STATIC)))
            SetStatus(e, QV_PEER_AUTH);
        else if (!(e->flags & QV_PEERF_AGENT))
            SetStatus(e, QV_PEER_CREATED);
        return;
    }
    // At a server node a peer comes and goes only by its own link (or, for
    // an agent-logged peer, its agent's): any peer may name any object in
    // a sync message, and another's report must not end a user's session.
    const bool agentLink = (e->flags & QV_PEERF_AGENTS) && e->agentObject > 1 &&
        peer == e->agentObject; // 1 marks "reported offline", not a peer
    if (peer != e->object && !agentLink) {
        qvDebugOut("CQVClassPeer::PeerSyncState, not from the peer's own link, uPeer=%u, "
                   "uFrom=%u, uFlag=%u",
                   e->object, peer, flag);
        return;
    }
    if (!flag && e->status >= QV_PEER_AUTH) {
        if ((e->flags & QV_PEERF_AGENTS))
            m_sockets.HelperAgentOffline(e);
        else
            m_sockets.HelperPeerOffline(e);
    } else if (!flag) {
        m_sync.PeerSyncChange(e, 0);
        SetStatus(e, QV_PEER_CREATED);
    } else if (e->status >= QV_PEER_AUTH) {
        m_sync.PeerSyncChange(e, 1);
    }
}

void CQVClassPeer::NotifySyncState(PeerEntry* e, uint32_t peer, uint32_t flag)
{
    if (!m_uAtServer && IsServerEntry(e) && flag)
        m_login.SvrSynced();
    PeerSyncState(e, peer, flag);
}

// A one-way message the host was told went out will never arrive: the
// host hears of it as of a failed request (event 1, error 15).
void CQVClassPeer::NotifyDropped(PeerEntry* e, uint32_t mcast)
{
    uint32_t method = 0;
    if (!m_proc->MCastInfo(mcast, nullptr, &method, nullptr, nullptr, nullptr) ||
        method != QV_PMSG_MESSAGE)
        return;
    m_status.PostEventError(e, QV_PREQ_MESSAGE, QV_ERR_SEND);
    m_proc->MCastFree(mcast);
}

void CQVClassPeer::NotifyWaiter(PeerEntry* e, uint32_t kind, uint32_t value)
{
    switch (kind) {
    case QV_PWAIT_STATUS:
        if (e->statusWaiter) {
            e->statusWaiter = 0;
            m_status.StatusWaiterExpired(e, value);
        }
        break;
    case QV_PWAIT_LANSCAN:
        m_sockets.HelperLanList(e, value);
        break;
    case QV_PWAIT_INFO:
        e->infoWaiter = 0;
        if (!m_uAtServer)
            m_status.InfoEvent(e);
        break;
    case QV_PWAIT_LOGIN:
    case QV_PWAIT_RELOGIN:
    case QV_PWAIT_RELOGINDELAY:
        if (!m_uAtServer && IsServerEntry(e))
            m_login.Waiter(kind, value);
        break;
    case QV_PWAIT_AGENTLOGIN:
        if (!m_uAtServer)
            m_agent.LoginExpired(e->object, value);
        break;
    default:
        WaiterLater(e, kind, value);
        break;
    }
}

void CQVClassPeer::NotifySelf(uint32_t type, uint32_t param, uint32_t flag)
{
    if (type == QV_NOTIFY_ADDED) {
        char name[kNameSize];
        if (m_pSocket->SetSockName(ObjName(m_uSelfPeer, name)) != 1) {
            qvLog(0, "Node: ClassPeer, Notify create, Set socket name failed!");
            return;
        }
        for (QVListLink* l = m_table.UsedHead(); l; l = l->next) {
            PeerEntry* e = CQVPeerTable::FromTable(l);
            if (e->status == QV_PEER_AUTH || e->status == QV_PEER_SYNCED)
                ReportSync(e);
        }
    } else if (type == QV_NOTIFY_DELETING) {
        m_pSocket->SetSockName("");
    } else if (type == QV_NOTIFY_SYNC && m_uPrivSvr != kNone &&
               param == m_table.At(m_uPrivSvr)->object) {
        m_login.SvrSyncChanged(flag);
    }
}

void CQVClassPeer::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    if (privIndex == m_table.Count()) {
        NotifySelf(type, param, flag);
        return;
    }
    PeerEntry* e = EntryOf(privIndex);
    if (!e || e->status == QV_PEER_FREE)
        return;
    switch (type) {
    case QV_NOTIFY_ADDED:
        if (!m_uAtServer && m_uPrivSvr != kNone && !IsServerEntry(e) &&
            !(e->flags & (QV_PEERF_AGENT | QV_PEERF_STATIC)))
            m_proc->ObjDisp(e->object, QV_PDISP_CONNECT);
        break;
    case QV_NOTIFY_DELETING:
        SendSyncReport(e->object, 0, 0);
        SetStatus(e, QV_PEER_CREATED);
        m_sync.PeerSyncChange(e, 0);
        break;
    case QV_NOTIFY_SYNC:
        NotifySyncState(e, param, flag);
        break;
    case QV_NOTIFY_WAITER:
        NotifyWaiter(e, param, flag);
        break;
    case QV_NOTIFY_DROPPED:
        NotifyDropped(e, param);
        break;
    case QV_PNOTE_SYNCCHANGED:
        m_sync.SyncChanged(e, param, flag);
        break;
    case QV_PNOTE_PEERLOST:
        PeerLost(e);
        break;
    case QV_PNOTE_SERVERLOST:
    case QV_PNOTE_ADDRCHANGE:
    case QV_PNOTE_NOAUTH:
    case QV_PNOTE_RELOGIN:
        if (!m_uAtServer && IsServerEntry(e))
            m_login.SelfNotice(type);
        break;
    default:
        break;
    }
}

// ---- timer ----

void CQVClassPeer::OnTimer(uint32_t seconds)
{
    m_uNow = seconds;
    // Entries may leave the pending list while they are served.
    QVListLink* l = m_table.PendingHead();
    while (l) {
        PeerEntry* e = CQVPeerTable::FromPending(l);
        l = l->next;
        SendMaskInst(e);
    }
    bool dropNew = m_uAtServer != 0;
    if (!m_uAtServer && m_uPrivSvr != kNone) {
        m_status.ResolvePoll();
        const uint32_t login = m_login.Timer();
        if (login != CQVPeerLogin::kTimerIdle)
            dropNew = true;
        if (login == CQVPeerLogin::kTimerLoggedIn) {
            if (m_uNow % 3 == 0)
                HelperCheckActive();
            m_memory.Poll();
        }
        BehindBacklogPoll();
    }
    if (dropNew)
        m_sockets.SockNewDropTimeout();
    if (IQVLoginService* svc = LoginSvc())
        svc->OnTimer(m_uNow);
}

// ---- multicasts and host answers ----

int CQVClassPeer::OnMCast(uint32_t privIndex, uint32_t type, const QVMCastResult* result,
                          uint32_t mcast, uint32_t peer)
{
    (void)result;
    if (peer) {
        // One destination finished: the owner's (or, for a message sent
        // outside a multicast, the peer's own) entry retries its work.
        if (type == 0)
            if (PeerEntry* e = EntryOf(privIndex); e && e->status != QV_PEER_FREE)
                SendMaskInst(e);
        return 0;
    }
    if (type == 1 && mcast) {
        uint32_t method = 0, prio = 0, owner = 0;
        if (!m_proc->MCastInfo(mcast, &owner, &method, nullptr, &prio, nullptr))
            return 1;
        // The host did not answer event 33 or 44 in time: clean up as if it had.
        if (method == QV_PMSG_USERGONE || method == QV_PMSG_AGENTGONE)
            return m_sockets.OfflineReply(mcast, method);
        // A one-way message the host was told went out waits for its
        // delivery or its drop, however late (a stopped peer).
        if (method == QV_PMSG_MESSAGE)
            return 0;
        if (method == QV_PMSG_CALL) {
            // The call message may still wait on the callee's socket.
            uint32_t peers[1];
            uint32_t count = 1;
            if (m_proc->MCastPeers(mcast, peers, &count) && count >= 1)
                if (PeerEntry* callee = EntryOfObject(peers[0]); callee && callee->sock != kNone)
                    m_pSocket->SendDropHandle(callee->sock, prio, mcast);
        }
    }
    return 1;
}

int CQVClassPeer::OnExtReply(uint32_t privIndex, int32_t error, const void* data, uint32_t size,
                             uint32_t handle)
{
    (void)privIndex;
    if (!handle)
        return 0;
    uint32_t method = 0;
    if (!m_proc->MCastInfo(handle, nullptr, &method, nullptr, nullptr, nullptr)) {
        m_proc->MCastFree(handle);
        qvLog(0, "ClassPeer::OnExtReply, MCastGetInfo failed. uHandle=%u", handle);
        return 1;
    }
    if (method == QV_PMSG_CALLREPLY)
        return m_peerReq.CallReply(handle, error, data, size);
    if (method == QV_PMSG_USERGONE || method == QV_PMSG_AGENTGONE)
        return m_sockets.OfflineReply(handle, method);
    m_proc->MCastFree(handle);
    return QV_ERR_METHOD;
}
