// The Peer class as its login and its agents see it: each operation of
// IQVPeerLoginEnv and IQVPeerAgentEnv answered from the class
// (IQVPeerClassEnv), the node's object services, the socket layer or the
// class's settings, status and server-directed request parts.
#include "CQVPeerClassEnv.h"

#include "CQVPeerCodes.h"
#include "CQVPeerMemory.h"
#include "CQVPeerParam.h"
#include "CQVPeerStatus.h"
#include "IQVClassProc.h"
#include "IQVNodeSocket.h"

// ---- the class as the login sees it ----

uint32_t CQVPeerLoginEnv::SvrEntry()
{
    // May be QV_PEER_NONE, so callers need to check it before using it as an index.
    return m_parts.peer->ServerEntry();
}

uint32_t CQVPeerLoginEnv::SvrObject()
{
    const QVPeerEntry* svr = Svr();
    // A free table slot can still be found by its index, so its object id is not handed out; 0
    // stands for no server object.
    return svr && svr->status != QV_PEER_FREE ? svr->object : 0;
}

uint32_t CQVPeerLoginEnv::SvrSession()
{
    const QVPeerEntry* svr = Svr();
    // Looks only at whether an entry exists, not at its status as SvrObject does.
    return svr ? svr->sessLocal : 0;
}

void CQVPeerLoginEnv::SvrRestart()
{
    const QVPeerEntry* svr = Svr();
    // Without a socket there is nothing to restart, so the call does nothing.
    if (svr && svr->sock != QV_PEER_NONE)
        m_socket->InitRestart(svr->sock);
}

void CQVPeerLoginEnv::SvrReport()
{
    if (QVPeerEntry* svr = Svr())
        m_parts.peer->ReportSync(svr);
}

void CQVPeerLoginEnv::SvrReportAgain()
{
    // Sends the report for the server's object directly, with peer 0 and action 1, where SvrReport
    // leaves the entry to the class's ReportSync.
    if (const QVPeerEntry* svr = Svr())
        m_parts.peer->SendSyncReport(svr->object, 0, 1);
}

int CQVPeerLoginEnv::SvrEventError(uint32_t code)
{
    QVPeerEntry* svr = Svr();
    // Returns 0 without posting while there is no server entry. The error is posted under the
    // login request code.
    return svr ? m_parts.status->PostEventError(svr, QV_PREQ_LOGIN, code) : 0;
}

void CQVPeerLoginEnv::SvrAddrRefresh()
{
    m_parts.status->ServerAddrRefresh();
}

int CQVPeerLoginEnv::PassText(const char* pass, char* out, uint32_t size)
{
    return m_parts.peer->PassText(pass, out, size);
}

int CQVPeerLoginEnv::SendTo(uint32_t object, uint32_t method, const void* data, uint32_t size,
                            uint32_t param)
{
    // The object is passed twice: it owns the multicast and is also the peer the message is
    // addressed to. Priority and second id are fixed at 0, and the result is 0 when the message
    // went out, not a byte count.
    return m_parts.peer->SendViaMCast(object, object, method, 0, 0, data, size, param);
}

int CQVPeerLoginEnv::SelfPeerFor(const char* user)
{
    return m_parts.peer->SelfPeerFor(user);
}

uint32_t CQVPeerLoginEnv::SelfPeer()
{
    return m_parts.peer->GetSelfPeer();
}

const char* CQVPeerLoginEnv::SelfName()
{
    return m_parts.peer->SelfName();
}

int CQVPeerLoginEnv::SelfAddr(QVNetAddr* addr)
{
    return m_socket->GetSelfAddr(addr, 2);
}

uint32_t CQVPeerLoginEnv::Now()
{
    return m_parts.peer->Now();
}

uint32_t CQVPeerLoginEnv::Option()
{
    return m_parts.peer->Option();
}

uint32_t CQVPeerLoginEnv::TextMode()
{
    return m_parts.peer->TextMode();
}

bool CQVPeerLoginEnv::Cleaning()
{
    return m_parts.peer->Cleaning();
}

uint32_t CQVPeerLoginEnv::LoginTimeout()
{
    return m_parts.param->LoginTimeout();
}

uint32_t CQVPeerLoginEnv::ReloginInterval()
{
    return m_parts.param->ReloginInterval();
}

uint32_t CQVPeerLoginEnv::ReloginMax()
{
    return m_parts.param->ReloginMax();
}

void CQVPeerLoginEnv::LoggedInAs(const char* user)
{
    // The logged-in user's name becomes the tenant of the memory part, so it has to be passed on
    // at each login that changes the user.
    m_parts.memory->SetTenant(user);
}

void CQVPeerLoginEnv::Redirect(char* param, uint32_t size)
{
    // The text is rewritten in the caller's own buffer, and only under NAT64; otherwise it stays
    // as it came.
    if (m_parts.status->Nat64())
        m_parts.status->RedirectRewrite(param, size);
}

void CQVPeerLoginEnv::HeldOffer()
{
    // Has the class offer again the messages of confirmed peers that it held back during the
    // login.
    m_parts.peer->HeldRecvOffer();
}

uint32_t CQVPeerLoginEnv::WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t kind,
                                      uint32_t handle)
{
    // The kind and handle passed here have matching output parameters in WaiterTake.
    return m_proc->WaiterAlloc(object, seconds, kind, handle);
}

uint32_t CQVPeerLoginEnv::WaiterTake(uint32_t waiter, uint32_t* kind, uint32_t* handle)
{
    return m_proc->WaiterTake(waiter, kind, handle);
}

void CQVPeerLoginEnv::Reply(uint32_t object, int32_t error, const void* data, uint32_t size,
                            uint32_t handle, uint32_t text)
{
    m_proc->ObjReply(object, error, data, size, handle, text);
}

void CQVPeerLoginEnv::Disp(uint32_t object, uint32_t flags)
{
    m_proc->ObjDisp(object, flags);
}

void CQVPeerLoginEnv::Notify(uint32_t object, uint32_t type)
{
    m_proc->ObjNotify(object, type, 0, 0);
}

int CQVPeerLoginEnv::PostEvent(uint32_t object, uint32_t event, const void* data, uint32_t size,
                               uint32_t sender, uint32_t text)
{
    // The result goes back to the login, whereas AgentEvent makes the same call and discards it.
    return m_proc->ObjExtRequest(object, event, data, size, 0, sender, text);
}

// ---- the class as the agents see it ----

int CQVPeerAgentEnv::AgentPeer(uint32_t object, QVPeerAgentPeer* out)
{
    // Finds the entry by its peer object rather than by table index. When there is none the result
    // is 0 and *out is not written.
    const QVPeerEntry* e = m_parts.peer->EntryOfObject(object);
    if (!e)
        return 0;
    *out = QVPeerAgentPeer{e->flags, e->agentObject, e->status};
    // *out is a copy taken now; later changes to the entry's flags, agent object or status do not
    // show in it.
    return 1;
}

void CQVPeerAgentEnv::AgentConfirmed(uint32_t object)
{
    if (QVPeerEntry* e = m_parts.peer->EntryOfObject(object)) {
        // Goes through SetStatus rather than writing e->status, because the class also keeps the
        // entry's list membership in line with its status.
        m_parts.peer->SetStatus(e, QV_PEER_SYNCED);
        // Stamped with the node's seconds, so that a newly confirmed peer starts with fresh
        // activity.
        e->active = m_parts.peer->Now();
    }
}

void CQVPeerAgentEnv::AgentTouch(uint32_t object)
{
    // An object without an entry is ignored, so an agent may call this after its peer has gone.
    if (QVPeerEntry* e = m_parts.peer->EntryOfObject(object))
        e->active = m_parts.peer->Now();
}

uint32_t CQVPeerAgentEnv::AgentSvrObject()
{
    const QVPeerEntry* svr = m_parts.peer->EntryOf(m_parts.peer->ServerEntry());
    // Same rule as the login's SvrObject: a missing entry or a free slot both give 0.
    return svr && svr->status != QV_PEER_FREE ? svr->object : 0;
}

int CQVPeerAgentEnv::AgentPassText(const char* pass, char* out, uint32_t size)
{
    return m_parts.peer->PassText(pass, out, size);
}

int CQVPeerAgentEnv::AgentSendTo(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                 uint32_t param)
{
    // As in the login's SendTo, the object is both the multicast's owner and its destination, and
    // 0 means success.
    return m_parts.peer->SendViaMCast(object, object, method, 0, 0, data, size, param);
}

int CQVPeerAgentEnv::AgentSendMessage(uint32_t object, const void* data, uint32_t size)
{
    // 0 means it went out; kAgentNoMCast tells the agent that no multicast was free, which it can
    // treat apart from other failures.
    return m_parts.peer->SendAgentMessage(object, data, size);
}

uint8_t* CQVPeerAgentEnv::AgentMsgBuf()
{
    // This is the class's one message buffer, which the receive backlog also reads into, so its
    // content must be used or copied before other class code runs.
    return m_parts.peer->MsgBuf();
}

void CQVPeerAgentEnv::AgentSyncReport(uint32_t object, uint32_t peer)
{
    uint32_t synced = 0;
    // Reports only when the query succeeds and says not synced. A failed query sends nothing, and
    // neither does one that succeeds with synced = 1; success with synced = 0 sends the report
    // with action 1.
    if (m_proc->ObjIsSynced(object, peer, &synced) && !synced)
        m_parts.peer->SendSyncReport(object, peer, 1);
}

const char* CQVPeerAgentEnv::AgentName(uint32_t object, char* buffer)
{
    // The buffer must hold QV_PEER_NAME bytes and should outlive the use of the returned pointer,
    // which may point into it. An object without a name gives an empty string.
    return m_parts.peer->ObjName(object, buffer);
}

uint32_t CQVPeerAgentEnv::AgentHandle(const char* name)
{
    return m_proc->ObjGetHandle(name);
}

uint32_t CQVPeerAgentEnv::AgentAdd(const char* user)
{
    // Both flags are set as the object is created, so it carries them from the start and needs no
    // later change.
    return m_proc->ObjAdd(user, QV_CLASS_Peer, 0, QV_PEERF_AGENT | QV_PEERF_BYCLASS, nullptr);
}

void CQVPeerAgentEnv::AgentDelete(uint32_t object)
{
    m_proc->ObjDelete(object);
}

int CQVPeerAgentEnv::AgentSyncReset(uint32_t object)
{
    return m_proc->ObjSyncReset(object);
}

uint32_t CQVPeerAgentEnv::AgentLoginTimeout()
{
    // Agents and the login read the same setting, so changing it affects both.
    return m_parts.param->LoginTimeout();
}

uint32_t CQVPeerAgentEnv::AgentTextMode()
{
    return m_parts.peer->TextMode();
}

uint32_t CQVPeerAgentEnv::AgentWaiterAlloc(uint32_t object, uint32_t seconds, uint32_t kind,
                                           uint32_t handle)
{
    return m_proc->WaiterAlloc(object, seconds, kind, handle);
}

uint32_t CQVPeerAgentEnv::AgentWaiterTake(uint32_t waiter, uint32_t* kind, uint32_t* handle)
{
    return m_proc->WaiterTake(waiter, kind, handle);
}

void CQVPeerAgentEnv::AgentReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                                 uint32_t handle, uint32_t text)
{
    m_proc->ObjReply(object, error, data, size, handle, text);
}

void CQVPeerAgentEnv::AgentEvent(uint32_t object, uint32_t event, const void* data, uint32_t size,
                                 uint32_t sender, uint32_t text)
{
    // The result of the request is dropped: an agent does not learn from this call whether its
    // event was accepted.
    m_proc->ObjExtRequest(object, event, data, size, 0, sender, text);
}
