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

// The part has its own size constant because it does not know the class; changing only one of the
// two stops the build here.
static_assert(CQVPeerAgent::kAgentMsgBufSize == CQVClassPeer::kMsgBufSize,
              "the agents build message 18 in the class's message buffer");

} // namespace

// ---- requests 43 and 44 ----

int CQVClassPeer::ReqAgentLogin(PeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    LoginFields f{};
    int r = ReadLoginForm(e, data, size, &f);
    if (r == QV_OK)
        r = m_agent.Login(f.user, f.pass, f.param, handle);
    // The form holds the password, so the result waits in r and every path, a failed read
    // included, passes this wipe.
    CQVPeerForms::Wipe(&f, sizeof(f));
    return r;
}

int CQVClassPeer::ReqAgentLogout(PeerEntry* e, const void* data, uint32_t size)
{
    // Agent logout is addressed to the server entry; naming another entry gives QV_ERR_PARAM.
    if (const int r = ServerRequestCheck(e, QV_ERR_PARAM); r != QV_OK)
        return r;
    char user[kNameSize] = {};
    if (int r = m_forms.AgentLogout(data, size, user); r != QV_OK)
        return r;
    // A form can be read successfully and still carry an empty user name, which is refused before
    // the agents see it.
    if (!user[0])
        return QV_ERR_PARAM;
    qvDebugOut("CQVClassPeer::ReqAgentLogout, uPrivID=%u", IndexOf(e));
    return m_agent.Logout(e->object, user);
}

// ---- request 45 ----

int CQVClassPeer::ReqAgentMessage(PeerEntry* e, const void* data, uint32_t size)
{
    // No server check here: the entry's own flag decides, before the data is read.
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

// ---- message 18 for the agents ----

int CQVClassPeer::SendAgentMessage(uint32_t object, const void* data, uint32_t size)
{
    const int sent = SendOnePeer(object, QV_PMSG_AGENTMSG, 0, object, 0, data, size, 3, 0);
    // The class's no-multicast code becomes the agents' own; other results pass unchanged.
    return sent == kNoMCast ? CQVPeerAgent::kAgentNoMCast : sent;
}
