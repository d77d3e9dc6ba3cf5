// The Peer class's side of the agents (CQVPeerAgent): requests 43, 44 and
// 45 checked (their fields read by CQVPeerForms), and the class as the
// agents see it (IQVPeerAgentEnv).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvDebug.h"
#include "qvUtil.h"

namespace {

static_assert(CQVPeerAgent::kAgentMsgBufSize == CQVClassPeer::kMsgBufSize,
              "the agents build message 18 in the class's message buffer");

} // namespace

// ---- requests 43 and 44 ----

int CQVClassPeer::ReqAgentLogin(PeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (m_uAtServer || m_uPrivSvr == kNone)
        return QV_ERR_STATE;
    if (!IsServerEntry(e))
        return QV_ERR_OBJECT;
    LoginFields f;
    int r = m_forms.Login(data, size, &f);
    if (r == QV_OK)
        r = m_agent.Login(f.user, f.pass, f.param, handle);
    CQVPeerForms::Wipe(&f, sizeof(f));
    return r;
}

int CQVClassPeer::ReqAgentLogout(PeerEntry* e, const void* data, uint32_t size)
{
    if (m_uAtServer || m_uPrivSvr == kNone)
        return QV_ERR_STATE;
    if (!IsServerEntry(e))
        return QV_ERR_PARAM;
    char user[kNameSize] = {};
    if (int r = m_forms.AgentLogout(data, size, user); r != QV_OK)
        return r;
    if (!user[0])
        return QV_ERR_PARAM;
    qvDebugOut("CQVClassPeer::ReqAgentLogout, uPrivID=%u", IndexOf(e));
    return m_agent.Logout(e->object, user);
}

// ---- request 45 ----

int CQVClassPeer::ReqAgentMessage(PeerEntry* e, const void* data, uint32_t size)
{
    if (!(e->flags & QV_PEERF_AGENTS))
        return QV_ERR_METHOD;
    char peerName[kNameSize] = {};
    const char* text = nullptr;
    int r = m_forms.AgentMessage(data, size, peerName, &text);
    if (r != QV_OK)
        return r;
    const QVPeerAgentPeer from{e->flags, e->agentObject, e->status};
    return m_agent.Message(e->object, from, peerName, text);
}

// ---- the class as the agents see it ----

int CQVClassPeer::AgentEnv::AgentPeer(uint32_t object, QVPeerAgentPeer* out)
{
    const PeerEntry* e = m_peer.EntryOfObject(object);
    if (!e)
        return 0;
    *out = QVPeerAgentPeer{e->flags, e->agentObject, e->status};
    return 1;
}

void CQVClassPeer::AgentEnv::AgentConfirmed(uint32_t object)
{
    if (PeerEntry* e = m_peer.EntryOfObject(object)) {
        m_peer.SetStatus(e, QV_PEER_SYNCED);
        e->active = m_peer.m_uNow;
    }
}

void CQVClassPeer::AgentEnv::AgentTouch(uint32_t object)
{
    if (PeerEntry* e = m_peer.EntryOfObject(object))
        e->active = m_peer.m_uNow;
}

uint32_t CQVClassPeer::AgentEnv::AgentSvrObject()
{
    const PeerEntry* svr = m_peer.EntryOf(m_peer.m_uPrivSvr);
    return svr && svr->status != QV_PEER_FREE ? svr->object : 0;
}

int CQVClassPeer::AgentEnv::AgentPassText(const char* pass, char* out, uint32_t size)
{
    return m_peer.PassText(pass, out, size);
}

int CQVClassPeer::AgentEnv::AgentSendTo(uint32_t object, uint32_t method, const void* data,
                                        uint32_t size, uint32_t param)
{
    return m_peer.SendViaMCast(object, object, method, 0, 0, data, size, param);
}

int CQVClassPeer::AgentEnv::AgentSendMessage(uint32_t object, const void* data, uint32_t size)
{
    const int sent = m_peer.SendOnePeer(object, QV_PMSG_AGENTMSG, 0, object, 0, data, size, 3, 0);
    return sent == kNoMCast ? CQVPeerAgent::kAgentNoMCast : sent;
}

uint8_t* CQVClassPeer::AgentEnv::AgentMsgBuf()
{
    return m_peer.m_pMsgBuf;
}

void CQVClassPeer::AgentEnv::AgentSyncReport(uint32_t object, uint32_t peer)
{
    uint32_t synced = 0;
    if (m_peer.m_proc->ObjIsSynced(object, peer, &synced) && !synced)
        m_peer.SendSyncReport(object, peer, 1);
}

const char* CQVClassPeer::AgentEnv::AgentName(uint32_t object, char* buffer)
{
    return m_peer.ObjName(object, buffer);
}

uint32_t CQVClassPeer::AgentEnv::AgentHandle(const char* name)
{
    return m_peer.m_proc->ObjGetHandle(name);
}

uint32_t CQVClassPeer::AgentEnv::AgentAdd(const char* user)
{
    return m_peer.m_proc->ObjAdd(user, QV_CLASS_Peer, 0, QV_PEERF_AGENT | QV_PEERF_BYCLASS,
                                 nullptr);
}

void CQVClassPeer::AgentEnv::AgentDelete(uint32_t object)
{
    m_peer.m_proc->ObjDelete(object);
}

int CQVClassPeer::AgentEnv::AgentSyncReset(uint32_t object)
{
    return m_peer.m_proc->ObjSyncReset(object);
}

uint32_t CQVClassPeer::AgentEnv::AgentLoginTimeout()
{
    return m_peer.m_param.LoginTimeout();
}

uint32_t CQVClassPeer::AgentEnv::AgentTextMode()
{
    return m_peer.m_textMode;
}

uint32_t CQVClassPeer::AgentEnv::AgentWaiterAlloc(uint32_t object, uint32_t seconds, uint32_t kind,
                                                  uint32_t handle)
{
    return m_peer.m_proc->WaiterAlloc(object, seconds, kind, handle);
}

uint32_t CQVClassPeer::AgentEnv::AgentWaiterTake(uint32_t waiter, uint32_t* kind, uint32_t* handle)
{
    return m_peer.m_proc->WaiterTake(waiter, kind, handle);
}

void CQVClassPeer::AgentEnv::AgentReply(uint32_t object, int32_t error, const void* data,
                                        uint32_t size, uint32_t handle, uint32_t text)
{
    m_peer.m_proc->ObjReply(object, error, data, size, handle, text);
}

void CQVClassPeer::AgentEnv::AgentEvent(uint32_t object, uint32_t event, const void* data,
                                        uint32_t size, uint32_t sender, uint32_t text)
{
    m_peer.m_proc->ObjExtRequest(object, event, data, size, 0, sender, text);
}
