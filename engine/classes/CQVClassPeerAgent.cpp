// Agent logins and agent messages at a client node: a logged-in client
// logs further users into the server through its own connection (request
// 43, messages 14 and 15; request 44, message 16). Each such user is an
// agent peer object (flag 0x10000000) named after the user. Peers that
// reach a user through another peer (flag 0x20000000) send that user's
// messages to the other peer (request 45, message 18, event 45).
//
// Message 18 carries the name of the peer it concerns and the data. A
// message naming a peer that this node reaches through an agent is taken
// only from that agent, so no other peer can speak for that user.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvBigEndian.h"
#include "qvDebug.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kAgentLoginMax = 640;  // message 14
constexpr uint32_t kAgentLogoutMax = 512; // message 16
constexpr uint32_t kAgentHeader = 16;     // zero bytes before the strings of 14 and 16
constexpr uint32_t kAgentReplyMin = 21;   // normal form of message 15
constexpr uint32_t kParamMax = 255;       // characters of the reply's Param
constexpr uint32_t kEventStep = 1024;     // the event buffer grows in these steps
constexpr uint32_t kPeerField = 128;      // Peer field of the fixed forms

// Fixed form of request 44.
struct QVAgentLogoutReq {
    char user[128];
    char unused[128];
};
static_assert(sizeof(QVAgentLogoutReq) == 256, "agent logout: 256 bytes");

using qvbe::GetU32;

void Wipe(void* data, size_t size)
{
    volatile char* p = static_cast<volatile char*>(data);
    for (size_t i = 0; i < size; i++)
        p[i] = 0;
}

} // namespace

// ---- request 43 and message 15 ----

int CQVClassPeer::ReqAgentLogin(PeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (m_uAtServer || m_uPrivSvr == kNone)
        return QV_ERR_STATE;
    if (!IsServerEntry(e))
        return QV_ERR_OBJECT;
    LoginFields f;
    int r = ReadLoginFields(data, size, &f);
    if (r == QV_OK)
        r = AgentLogin(e, f, handle);
    Wipe(&f, sizeof(f));
    return r;
}

int CQVClassPeer::AgentLogin(PeerEntry* svr, const LoginFields& f, uint32_t handle)
{
    uint32_t object = m_proc->ObjGetHandle(f.user);
    if (!object)
        object =
            m_proc->ObjAdd(f.user, QV_CLASS_Peer, 0, QV_PEERF_AGENT | QV_PEERF_BYCLASS, nullptr);
    PeerEntry* agent = EntryOfObject(object);
    if (!agent || svr->status == QV_PEER_FREE)
        return 19;
    if (!(agent->flags & QV_PEERF_AGENT))
        return QV_ERR_EXISTS;
    if (!m_proc->ObjSyncReset(object)) {
        m_proc->ObjDelete(object);
        return QV_ERR_SYSTEM;
    }
    uint32_t waiter =
        m_proc->WaiterAlloc(object, m_param.LoginTimeout(), QV_PWAIT_AGENTLOGIN, handle);
    if (!waiter) {
        m_proc->ObjDelete(object);
        return QV_ERR_SYSTEM;
    }
    uint8_t buf[kAgentLoginMax] = {};
    char pass[kNameSize];
    int sent = -1;
    if (PassText(f.pass, pass, sizeof(pass))) {
        const char* texts[3] = {f.user, pass, f.param};
        uint32_t n = CQVPeerLogin::PackStrings(buf, kAgentHeader, sizeof(buf), texts, 3);
        sent = SendViaMCast(svr->object, svr->object, QV_PMSG_AGENTLOGIN, 0, 0, buf, n, waiter);
    }
    Wipe(pass, sizeof(pass));
    Wipe(buf, sizeof(buf));
    if (sent != 0) {
        m_proc->WaiterTake(waiter, nullptr, nullptr);
        m_proc->ObjDelete(object);
        return QV_ERR_REFUSED;
    }
    qvDebugOut("CQVClassPeer::ReqAgentLogin, User=%s", f.user);
    qvLog(3, "CQVClassPeer::ReqAgentLogin, User=%s", f.user);
    return QV_ERR_LATER;
}

void CQVClassPeer::RecvAgentLoginReply(PeerEntry* e, const QVSockMsg& msg)
{
    qvDebugOut("CQVClassPeer::RecvAgentLoginReply begin");
    uint32_t kind = 0, handle = 0;
    const uint32_t object = m_proc->WaiterTake(msg.param, &kind, &handle);
    PeerEntry* agent = EntryOfObject(object);
    if (!agent || kind != QV_PWAIT_AGENTLOGIN)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(msg.data);
    uint32_t result = QV_OK;
    char param[kParamMax + 1] = {};
    if (msg.secondId & 1) {
        result = msg.size >= 4 ? GetU32(p) : uint32_t(QV_ERR_PARAM);
        if (!result)
            result = QV_ERR_PARAM;
    } else {
        uint32_t used = 0, len = 0;
        const char* text = msg.size >= kAgentReplyMin
            ? qvStrUnpack(p + kAgentHeader, msg.size - kAgentHeader, &used, &len)
            : nullptr;
        // A malformed reply fails the agent login with 2 (the request
        // still gets its answer).
        if (!text || strlen(text) > kParamMax)
            result = QV_ERR_PARAM;
        else
            memcpy(param, text, strlen(text) + 1);
    }
    if (result) {
        m_proc->ObjDelete(object);
        m_proc->ObjReply(e->object, static_cast<int32_t>(result), nullptr, 0, handle, 0);
    } else {
        SetStatus(agent, QV_PEER_SYNCED);
        agent->active = m_uNow;
        if (m_textMode) {
            m_event.Clear();
            if (m_event.Add("Param", param))
                m_proc->ObjReply(e->object, 0, m_event.Str(), 0, handle, 1);
            else
                m_proc->ObjReply(e->object, QV_ERR_SYSTEM, nullptr, 0, handle, 0);
        } else {
            // The whole 256-byte field, zero-filled after the text.
            char field[256] = {};
            memcpy(field, param, strlen(param) + 1);
            m_proc->ObjReply(e->object, 0, field, sizeof(field), handle, 0);
        }
    }
    qvDebugOut("CQVClassPeer::RecvAgentLoginReply end");
    qvLog(3, "Node: ClassPeer, Agent login reply. uErr=%d", static_cast<int>(result));
}

// Waiter kind 8: the server did not answer the agent login in time.
void CQVClassPeer::AgentWaiterExpired(PeerEntry* e, uint32_t handle)
{
    if (m_uAtServer)
        return;
    m_proc->ObjDelete(e->object);
    if (PeerEntry* svr = EntryOf(m_uPrivSvr); svr && svr->status != QV_PEER_FREE)
        m_proc->ObjReply(svr->object, QV_ERR_TIMEOUT, nullptr, 0, handle, 0);
}

// ---- request 44 ----

int CQVClassPeer::ReqAgentLogout(PeerEntry* e, const void* data, uint32_t size)
{
    if (m_uAtServer || m_uPrivSvr == kNone)
        return QV_ERR_STATE;
    if (!IsServerEntry(e))
        return QV_ERR_PARAM;
    char user[kNameSize] = {};
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        const char* v = m_req.Get("User");
        if (!v || strlen(v) >= sizeof(user))
            return QV_ERR_PARAM;
        memcpy(user, v, strlen(v) + 1);
    } else {
        QVAgentLogoutReq req;
        if (qvReqCheckFixed(data, size, sizeof(req)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&req, data, sizeof(req));
        if (!memchr(req.user, 0, sizeof(req.user)))
            return QV_ERR_PARAM;
        memcpy(user, req.user, sizeof(user));
    }
    if (!user[0])
        return QV_ERR_PARAM;
    qvDebugOut("CQVClassPeer::ReqAgentLogout, uPrivID=%u", IndexOf(e));
    // Only our own agents: an ordinary peer of that name is not logged out
    // (nor its object deleted) through this request.
    const uint32_t object = m_proc->ObjGetHandle(user);
    PeerEntry* agent = EntryOfObject(object);
    if (!agent || !(agent->flags & QV_PEERF_AGENT))
        return QV_OK;
    uint8_t buf[kAgentLogoutMax] = {};
    const char* texts[1] = {user};
    uint32_t n = CQVPeerLogin::PackStrings(buf, kAgentHeader, sizeof(buf), texts, 1);
    int sent = n > kAgentHeader
        ? SendViaMCast(e->object, e->object, QV_PMSG_AGENTLOGOUT, 0, 0, buf, n, 0)
        : -1;
    m_proc->ObjDelete(object);
    return sent == 0 ? QV_OK : QV_ERR_REFUSED;
}

// ---- request 45 and message 18 ----

// The request's Peer and Data. Fixed form: the 128-byte Peer field, then
// the Data text and its NUL (at least 129 bytes, the last one NUL).
int CQVClassPeer::ReadAgentMessage(const void* data, uint32_t size, char* peerName,
                                   const char** text)
{
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        const char* v = m_req.Get("Peer");
        if (!v || strlen(v) >= kNameSize)
            return QV_ERR_PARAM;
        memcpy(peerName, v, strlen(v) + 1);
        *text = m_req.Get("Data");
        return *text ? QV_OK : QV_ERR_PARAM;
    }
    const char* bytes = static_cast<const char*>(data);
    if (!bytes || size <= kPeerField || bytes[size - 1] != 0 || !memchr(bytes, 0, kPeerField))
        return QV_ERR_PARAM;
    memcpy(peerName, bytes, kPeerField);
    *text = bytes + kPeerField;
    return QV_OK;
}

int CQVClassPeer::ReqAgentMessage(PeerEntry* e, const void* data, uint32_t size)
{
    if (!(e->flags & QV_PEERF_AGENTS))
        return QV_ERR_METHOD;
    char peerName[kNameSize] = {};
    const char* text = nullptr;
    int r = ReadAgentMessage(data, size, peerName, &text);
    if (r != QV_OK)
        return r;
    const uint32_t destObject =
        (e->flags & QV_PEERF_AGENT) ? m_proc->ObjGetHandle(peerName) : e->agentObject;
    PeerEntry* dest = EntryOfObject(destObject);
    if (!dest || dest == e)
        return QV_ERR_PARAM;
    uint32_t synced = 0;
    if (m_proc->ObjIsSynced(e->object, dest->object, &synced) && !synced &&
        dest->status == QV_PEER_SYNCED)
        SendSyncReport(e->object, dest->object, 1);
    char own[kNameSize];
    const char* texts[2] = {ObjName(e->object, own), text};
    uint32_t n = CQVPeerLogin::PackStrings(m_pMsgBuf, 0, kMsgBufSize, texts, 2);
    uint32_t used = 0, len = 0;
    // Both strings must fit the message buffer.
    if (!qvStrUnpack(m_pMsgBuf, n, &used, &len) || used >= n)
        return QV_ERR_PARAM;
    const int sent =
        SendOnePeer(dest->object, QV_PMSG_AGENTMSG, 0, dest->object, 0, m_pMsgBuf, n, 3, 0);
    if (sent == kNoMCast) {
        qvLog(2, "ClassPeer::ReqAgentMessage, MCast alloc failed");
        return QV_ERR_REFUSED;
    }
    if (sent != 0) {
        char name[kNameSize];
        qvLog(2, "ClassPeer::ReqAgentMessage, Send failed. Peer=%s, SocketErr=%d",
              ObjName(dest->object, name), sent);
        return QV_ERR_REFUSED;
    }
    return QV_OK;
}

int CQVClassPeer::AgentBufferFit(uint32_t need)
{
    if (need <= m_uAgentCap && m_pAgentBuf)
        return 1;
    const uint32_t cap = (need / kEventStep + 1) * kEventStep;
    uint8_t* grown = static_cast<uint8_t*>(realloc(m_pAgentBuf, cap));
    if (!grown)
        return 0;
    m_pAgentBuf = grown;
    m_uAgentCap = cap;
    return 1;
}

void CQVClassPeer::RecvAgentMessage(PeerEntry* e, const QVSockMsg& msg)
{
    const uint8_t* p = static_cast<const uint8_t*>(msg.data);
    uint32_t used = 0, used2 = 0, len = 0;
    const char* name = qvStrUnpack(p, msg.size, &used, &len);
    if (!name || strlen(name) >= kNameSize)
        return;
    const char* text = qvStrUnpack(p + used, msg.size - used, &used2, &len);
    if (!text)
        return;
    PeerEntry* named = EntryOfObject(m_proc->ObjGetHandle(name));
    if (!named)
        return;
    // A user reached through an agent speaks only through that agent.
    if ((named->flags & QV_PEERF_THROUGH) && named->agentObject != e->object)
        return;
    const uint32_t nameLen = static_cast<uint32_t>(strlen(name));
    const uint32_t textLen = static_cast<uint32_t>(strlen(text));
    const uint32_t need = m_textMode ? (nameLen + textLen) * 2 + 32 : textLen + kPeerField + 1;
    if (!AgentBufferFit(need))
        return;
    uint32_t size;
    if (m_textMode) {
        m_event.Clear();
        if (!m_event.Add("Peer", name) || !m_event.Add("Data", text) ||
            m_event.Length() + 1 > m_uAgentCap)
            return;
        memcpy(m_pAgentBuf, m_event.Str(), m_event.Length() + 1);
        size = 0;
    } else {
        memset(m_pAgentBuf, 0, kPeerField);
        memcpy(m_pAgentBuf, name, nameLen + 1);
        memcpy(m_pAgentBuf + kPeerField, text, textLen + 1);
        size = kPeerField + textLen + 1;
    }
    named->active = m_uNow;
    uint32_t synced = 0;
    if ((named->flags & QV_PEERF_AGENT) && m_proc->ObjIsSynced(named->object, e->object, &synced) &&
        !synced)
        SendSyncReport(named->object, e->object, 1);
    m_proc->ObjExtRequest(named->object, QV_PEV_AGENTMSG, m_pAgentBuf, size, 0, e->object,
                          m_textMode ? 1 : 0);
}
