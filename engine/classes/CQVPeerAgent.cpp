// The Peer class's agents (CQVPeerAgent.h). The log lines keep the class's
// name: they read as the Peer class's own.
#include "CQVPeerAgent.h"

#include <cstdlib>
#include <cstring>

#include "CQVLog.h"
#include "CQVPeerCodes.h"
#include "CQVPeerLogin.h"
#include "IQVClass.h"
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
constexpr uint32_t kNameSize = 128;       // peer names, NUL included

using qvbe::GetU32;

// The volatile pointer keeps these writes from being optimised away, although the buffers are not
// read again afterwards.
void Wipe(void* data, size_t size)
{
    volatile char* p = static_cast<volatile char*>(data);
    for (size_t i = 0; i < size; i++)
        p[i] = 0;
}

} // namespace

// Pointer and capacity are reset together, so a repeated call does nothing and BufferFit can
// allocate again later.
void CQVPeerAgent::Free()
{
    free(m_pAgentBuf);
    m_pAgentBuf = nullptr;
    m_uAgentCap = 0;
}

// ---- request 43 and message 15 ----

int CQVPeerAgent::Login(const char* user, const char* pass, const char* param, uint32_t handle)
{
    uint32_t object = m_env->AgentHandle(user);
    if (!object)
        object = m_env->AgentAdd(user);
    QVPeerAgentPeer agent{};
    const int found = m_env->AgentPeer(object, &agent);
    const uint32_t svrObject = m_env->AgentSvrObject();
    if (!found || !svrObject)
        return 19;
    // The name may already belong to an ordinary peer, which must not be turned into an agent or
    // deleted by the error paths below.
    if (!(agent.flags & QV_PEERF_AGENT))
        return QV_ERR_EXISTS;
    if (!m_env->AgentSyncReset(object)) {
        m_env->AgentDelete(object);
        return QV_ERR_SYSTEM;
    }
    // The waiter has to exist before the send, because its number travels with message 14 and
    // leads RecvLoginReply back to this agent and handle.
    uint32_t waiter =
        m_env->AgentWaiterAlloc(object, m_env->AgentLoginTimeout(), QV_PWAIT_AGENTLOGIN, handle);
    if (!waiter) {
        m_env->AgentDelete(object);
        return QV_ERR_SYSTEM;
    }
    uint8_t buf[kAgentLoginMax] = {};
    char passText[kNameSize];
    // Starts as failed, so a password that could not be prepared takes the same path as a failed
    // send.
    int sent = -1;
    if (m_env->AgentPassText(pass, passText, sizeof(passText))) {
        const char* texts[3] = {user, passText, param};
        uint32_t n = CQVPeerLogin::PackStrings(buf, kAgentHeader, sizeof(buf), texts, 3);
        sent = m_env->AgentSendTo(svrObject, QV_PMSG_AGENTLOGIN, buf, n, waiter);
    }
    // Both buffers hold the password text, so they are cleared before the result is looked at, on
    // success and failure alike.
    Wipe(passText, sizeof(passText));
    Wipe(buf, sizeof(buf));
    if (sent != 0) {
        // With no message under way no answer will come, so the waiter is taken back before its
        // object is deleted.
        m_env->AgentWaiterTake(waiter, nullptr, nullptr);
        m_env->AgentDelete(object);
        return QV_ERR_REFUSED;
    }
    qvDebugOut("CQVClassPeer::ReqAgentLogin, User=%s", user);
    qvLog(3, "CQVClassPeer::ReqAgentLogin, User=%s", user);
    // The request stays open; RecvLoginReply or LoginExpired answers it later through handle.
    return QV_ERR_LATER;
}

void CQVPeerAgent::RecvLoginReply(uint32_t from, uint32_t secondId, uint32_t waiter,
                                  const void* data, uint32_t size)
{
    qvDebugOut("CQVClassPeer::RecvAgentLoginReply begin");
    uint32_t kind = 0, handle = 0;
    // The agent is identified by the waiter, not by anything in the message's data.
    const uint32_t object = m_env->AgentWaiterTake(waiter, &kind, &handle);
    QVPeerAgentPeer agent{};
    // A reply whose waiter leads to no peer or is of another kind is dropped without an answer.
    if (!m_env->AgentPeer(object, &agent) || kind != QV_PWAIT_AGENTLOGIN)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t result = QV_OK;
    char param[kParamMax + 1] = {};
    // An odd secondId marks the error form, whose first 4 bytes are a big-endian code. A code of
    // 0, or data too short for one, becomes QV_ERR_PARAM, so this form cannot pass for a success.
    if (secondId & 1) {
        result = size >= 4 ? GetU32(p) : uint32_t(QV_ERR_PARAM);
        if (!result)
            result = QV_ERR_PARAM;
    } else {
        uint32_t used = 0, len = 0;
        // The minimum of 21 bytes also keeps size - kAgentHeader from wrapping below zero.
        const char* text = size >= kAgentReplyMin
            ? qvStrUnpack(p + kAgentHeader, size - kAgentHeader, &used, &len)
            : nullptr;
        // A malformed reply fails the agent login with 2 (the request
        // still gets its answer).
        if (!text || strlen(text) > kParamMax)
            result = QV_ERR_PARAM;
        else
            memcpy(param, text, strlen(text) + 1);
    }
    if (result) {
        m_env->AgentDelete(object);
        m_env->AgentReply(from, static_cast<int32_t>(result), nullptr, 0, handle, 0);
    } else {
        // The agent becomes active before the reply goes out, so the script that receives it finds
        // the agent ready.
        m_env->AgentConfirmed(object);
        if (m_env->AgentTextMode()) {
            m_event.Clear();
            if (m_event.Add("Param", param))
                m_env->AgentReply(from, 0, m_event.Str(), 0, handle, 1);
            else
                m_env->AgentReply(from, QV_ERR_SYSTEM, nullptr, 0, handle, 0);
        } else {
            // The whole 256-byte field, zero-filled after the text.
            char field[256] = {};
            // param holds at most 255 characters, so the text and its NUL fit the field.
            memcpy(field, param, strlen(param) + 1);
            m_env->AgentReply(from, 0, field, sizeof(field), handle, 0);
        }
    }
    qvDebugOut("CQVClassPeer::RecvAgentLoginReply end");
    qvLog(3, "Node: ClassPeer, Agent login reply. uErr=%d", static_cast<int>(result));
}

void CQVPeerAgent::LoginExpired(uint32_t object, uint32_t handle)
{
    // The agent is removed even when the server entry is gone; only the reply needs that entry, as
    // it is addressed to the server object.
    m_env->AgentDelete(object);
    if (const uint32_t svrObject = m_env->AgentSvrObject())
        m_env->AgentReply(svrObject, QV_ERR_TIMEOUT, nullptr, 0, handle, 0);
}

// ---- request 44 ----

int CQVPeerAgent::Logout(uint32_t svrObject, const char* user)
{
    // Only our own agents: an ordinary peer of that name is not logged out
    // (nor its object deleted) through this request.
    const uint32_t object = m_env->AgentHandle(user);
    QVPeerAgentPeer agent{};
    // Logging out a user who is not an agent here counts as success, so repeating the request does
    // no harm.
    if (!m_env->AgentPeer(object, &agent) || !(agent.flags & QV_PEERF_AGENT))
        return QV_OK;
    uint8_t buf[kAgentLogoutMax] = {};
    const char* texts[1] = {user};
    uint32_t n = CQVPeerLogin::PackStrings(buf, kAgentHeader, sizeof(buf), texts, 1);
    // A length no greater than the header means that the name was not packed, and then nothing is
    // sent.
    int sent =
        n > kAgentHeader ? m_env->AgentSendTo(svrObject, QV_PMSG_AGENTLOGOUT, buf, n, 0) : -1;
    // The local agent goes whether or not the message went out; QV_ERR_REFUSED only says that
    // sending it failed.
    m_env->AgentDelete(object);
    return sent == 0 ? QV_OK : QV_ERR_REFUSED;
}

// ---- request 45 and message 18 ----

int CQVPeerAgent::Message(uint32_t object, const QVPeerAgentPeer& from, const char* peerName,
                          const char* text)
{
    // An agent sends straight to the named peer. For any other peer object the message goes to the
    // peer it is reached through, and peerName is not used.
    const uint32_t destObject =
        (from.flags & QV_PEERF_AGENT) ? m_env->AgentHandle(peerName) : from.agentObject;
    QVPeerAgentPeer dest{};
    if (!m_env->AgentPeer(destObject, &dest) || destObject == object)
        return QV_ERR_PARAM;
    if (dest.status == QV_PEER_SYNCED)
        m_env->AgentSyncReport(object, destObject);
    uint8_t* buf = m_env->AgentMsgBuf();
    char own[kNameSize];
    const char* texts[2] = {m_env->AgentName(object, own), text};
    uint32_t n = CQVPeerLogin::PackStrings(buf, 0, kAgentMsgBufSize, texts, 2);
    uint32_t used = 0, len = 0;
    // Both strings must fit the message buffer.
    if (!qvStrUnpack(buf, n, &used, &len) || used >= n)
        return QV_ERR_PARAM;
    const int sent = m_env->AgentSendMessage(destObject, buf, n);
    if (sent == kAgentNoMCast) {
        qvLog(2, "ClassPeer::ReqAgentMessage, MCast alloc failed");
        return QV_ERR_REFUSED;
    }
    if (sent != 0) {
        char name[kNameSize];
        qvLog(2, "ClassPeer::ReqAgentMessage, Send failed. Peer=%s, SocketErr=%d",
              m_env->AgentName(destObject, name), sent);
        return QV_ERR_REFUSED;
    }
    return QV_OK;
}

int CQVPeerAgent::BufferFit(uint32_t need)
{
    // The pointer is tested as well, so a need of 0 still yields a buffer the first time.
    if (need <= m_uAgentCap && m_pAgentBuf)
        return 1;
    // Rounds up to a step above need: 1000 gives 1024, while 1024 gives 2048.
    const uint32_t cap = (need / kEventStep + 1) * kEventStep;
    uint8_t* grown = static_cast<uint8_t*>(realloc(m_pAgentBuf, cap));
    // A failed realloc leaves the old block valid, so the members are not touched.
    if (!grown)
        return 0;
    m_pAgentBuf = grown;
    m_uAgentCap = cap;
    return 1;
}

void CQVPeerAgent::RecvMessage(uint32_t object, const void* data, uint32_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t used = 0, used2 = 0, len = 0;
    const char* name = qvStrUnpack(p, size, &used, &len);
    // The name and its NUL must fit the 128-byte Peer field, into which it is copied below without
    // a further check.
    if (!name || strlen(name) >= kNameSize)
        return;
    const char* text = qvStrUnpack(p + used, size - used, &used2, &len);
    if (!text)
        return;
    const uint32_t namedObject = m_env->AgentHandle(name);
    QVPeerAgentPeer named{};
    if (!m_env->AgentPeer(namedObject, &named))
        return;
    // A user reached through an agent speaks only through that agent.
    if ((named.flags & QV_PEERF_THROUGH) && named.agentObject != object)
        return;
    const uint32_t textMode = m_env->AgentTextMode();
    const uint32_t nameLen = static_cast<uint32_t>(strlen(name));
    const uint32_t textLen = static_cast<uint32_t>(strlen(text));
    // In text mode this is an estimate, with double length for escapes and 32 bytes for the
    // markup; the fixed form is exact. A 5-character name with a 10-character text asks for 62 or
    // 139 bytes.
    const uint32_t need = textMode ? (nameLen + textLen) * 2 + 32 : textLen + kPeerField + 1;
    if (!BufferFit(need))
        return;
    uint32_t eventSize;
    if (textMode) {
        m_event.Clear();
        // Escaping can make the event longer than the estimate, so its real length is compared
        // with the buffer, and an event that does not fit is dropped.
        if (!m_event.Add("Peer", name) || !m_event.Add("Data", text) ||
            m_event.Length() + 1 > m_uAgentCap)
            return;
        memcpy(m_pAgentBuf, m_event.Str(), m_event.Length() + 1);
        eventSize = 0;
    } else {
        // The field is cleared first because the buffer is reused, and the rest of an earlier,
        // longer name would otherwise follow this one.
        memset(m_pAgentBuf, 0, kPeerField);
        memcpy(m_pAgentBuf, name, nameLen + 1);
        memcpy(m_pAgentBuf + kPeerField, text, textLen + 1);
        eventSize = kPeerField + textLen + 1;
    }
    // Reached only once the message is accepted and its event built, so a dropped message does not
    // count as a sign of life.
    m_env->AgentTouch(namedObject);
    if (named.flags & QV_PEERF_AGENT)
        m_env->AgentSyncReport(namedObject, object);
    m_env->AgentEvent(namedObject, QV_PEV_AGENTMSG, m_pAgentBuf, eventSize, object,
                      textMode ? 1 : 0);
}
