// The Peer class's login to the server (CQVPeerLogin.h).
//
// The password travels inside the link's encryption, in clear unless the
// server entry asks for its digest (flag 0x08); it is never logged. The
// log lines keep the class's name: they read as the Peer class's own.
#include "CQVPeerLogin.h"

#include <cstdio>
#include <cstring>

#include "CQVLog.h"
#include "CQVPeerCodes.h"
#include "IQVClass.h"
#include "qvBigEndian.h"
#include "qvDebug.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kLoginMsgMax = 640;    // message 3
constexpr uint32_t kLoginHeader = 32;     // fixed part of message 3
constexpr uint32_t kReplyMin = 21;        // normal form of message 4
constexpr uint32_t kReplyStrings = 16;    // offset of Sess in message 4
constexpr uint32_t kSessMax = 127;        // characters
constexpr uint32_t kParamMax = 255;       // characters
constexpr uint32_t kExtraMax = 1279;      // the string the client does not use
constexpr uint32_t kVersionMax = 1279;    // characters kept of Version
constexpr uint32_t kVersionFixed = 32;    // Version field of the fixed result
constexpr uint32_t kKeepAliveSize = 16;   // message 0
constexpr uint32_t kLogoutSize = 4;       // message 5
constexpr uint32_t kNoAuthSize = 4;       // message 13
constexpr uint32_t kRenewAge = 7;         // seconds before a stale path is restarted
constexpr uint32_t kDefaultDelay = 2;     // a relogin delay of 0
constexpr uint32_t kOptionRelogin = 0x01; // node option: automatic relogin
constexpr uint32_t kOptionNoCalls = 0x80; // node option: calls refused
constexpr uint32_t kPassMax = 128;        // the password as it travels, NUL included

// Fixed form of the reply to request 32.
struct QVLoginResult {
    uint32_t expire;
    uint32_t type;
    uint32_t zero;
    char sess[128];
    char param[256];
    char version[kVersionFixed];
};
static_assert(sizeof(QVLoginResult) == 428, "login result: 428 bytes");

// Fixed form of event 46.
struct QVLoginEvent {
    uint32_t code;
    uint32_t expire;
    uint32_t type;
    char sess[128];
    char param[256];
};
static_assert(sizeof(QVLoginEvent) == 396, "login event: 396 bytes");

// Message 4 in its normal form, its strings copied out of the message
// buffer (which the reply is built in).
struct LoginReply {
    uint32_t expire = 0;
    uint32_t type = 0;
    char sess[kSessMax + 1] = {};
    char param[kParamMax + 1] = {};
    char version[kVersionMax + 1] = {};
};

using qvbe::GetU16;
using qvbe::GetU32;
using qvbe::PutU16;
using qvbe::PutU32;

// One string of the reply at *offset, at most `max` characters, copied into
// out (max + 1 bytes). False when it is missing, malformed or too long.
bool ReadString(const uint8_t* p, uint32_t size, uint32_t* offset, uint32_t max, char* out)
{
    if (*offset >= size)
        return false;
    uint32_t used = 0, len = 0;
    const char* text = qvStrUnpack(p + *offset, size - *offset, &used, &len);
    if (!text || strlen(text) > max)
        return false;
    if (out)
        memcpy(out, text, strlen(text) + 1);
    *offset += used;
    return true;
}

// Message 4's normal form: Expire, Type, Sess, Param, the string the client
// does not use, and Version (the last two may be missing).
bool ParseLoginReply(const uint8_t* p, uint32_t size, LoginReply* r)
{
    if (size < kReplyMin || !p)
        return false;
    r->expire = GetU16(p);
    r->type = GetU32(p + 4);
    uint32_t offset = kReplyStrings;
    if (!ReadString(p, size, &offset, kSessMax, r->sess) ||
        !ReadString(p, size, &offset, kParamMax, r->param))
        return false;
    if (offset < size && !ReadString(p, size, &offset, kExtraMax, nullptr))
        return false;
    return offset >= size || ReadString(p, size, &offset, kVersionMax, r->version);
}

} // namespace

uint32_t CQVPeerLogin::PackStrings(uint8_t* buf, uint32_t offset, uint32_t capacity,
                                   const char* const* texts, uint32_t count)
{
    // A string that no longer fits is left out, and so is every one after
    // it (the receiver reads them in order).
    for (uint32_t i = 0; i < count; i++) {
        uint32_t n = qvStrPack(buf + offset, capacity - offset, texts[i]);
        if (!n)
            break;
        offset += n;
    }
    return offset;
}

void CQVPeerLogin::Reset()
{
    m_uLoginWanted = m_uLoggedIn = m_uLoginState = m_uLoginWaiter = m_uLoginCount = 0;
    m_uReloginWaiter = m_uReloginCount = m_uRenew = m_uType = 0;
    m_uExpire = 30;
    m_texts.Clear();
    m_uActiveAge = 0;
}

void CQVPeerLogin::Start()
{
    m_uLoginWanted = 0;
    m_uLoginCount = 0;
    m_uActiveAge = 0;
}

// ---- requests 32 and 33 ----

int CQVPeerLogin::Login(const char* user, const char* pass, const char* param, uint32_t handle)
{
    if (m_uLoginState == 1 || m_uLoginState == 2)
        return QV_ERR_REFUSED;
    if (m_uLoginState == 3)
        Clear();
    if (!m_texts.Set(user, pass, param))
        return QV_ERR_SYSTEM;
    m_uLoginCount = 0;
    m_uLoggedIn = 0;
    m_uReloginCount = 0;
    int r = Begin(handle, 0);
    if (r > 0)
        return r;
    m_uLoginWanted = 1;
    return QV_ERR_LATER;
}

void CQVPeerLogin::Logout()
{
    Clear();
    if (m_uLoginWanted)
        SendLogout(m_env->SvrObject());
    m_uLoginWanted = 0;
    m_uLoginCount = 0;
    m_uType = 0;
}

// ---- the login itself ----

int CQVPeerLogin::Begin(uint32_t handle, uint32_t relogin)
{
    if (!m_texts.User() || !m_texts.User()[0])
        return QV_ERR_PARAM;
    if (m_uLoginWaiter) {
        m_env->WaiterTake(m_uLoginWaiter, nullptr, nullptr);
        m_uLoginWaiter = 0;
    }
    const uint32_t kind = relogin ? QV_PWAIT_RELOGIN : QV_PWAIT_LOGIN;
    const uint32_t svrObject = m_env->SvrObject();
    uint32_t waiter = m_env->WaiterAlloc(svrObject, m_env->LoginTimeout(), kind, handle);
    if (!waiter)
        return QV_ERR_SYSTEM;
    // Making the self peer may delete objects: the server's among them.
    if (!m_env->SelfPeerFor(m_texts.User()) || m_env->SvrObject() != svrObject) {
        m_env->WaiterTake(waiter, nullptr, nullptr);
        return QV_ERR_SYSTEM;
    }
    m_uLoginState = 1;
    m_uLoginWaiter = waiter;
    // A path found stale earlier starts its handshake afresh.
    if (m_uRenew && m_env->Now() - m_uRenew > kRenewAge) {
        m_env->SvrRestart();
        m_uRenew = 0;
    }
    // The login goes out once the server has answered this report.
    m_env->SvrReport();
    qvLog(3, "CQVClassPeer::HelperLogin, User=%s", m_texts.User());
    return QV_ERR_LATER;
}

void CQVPeerLogin::Disp()
{
    if (m_uLoginState != 1)
        return;
    const uint32_t svrObject = m_env->SvrObject();
    if (Send(svrObject)) {
        m_uLoginState = 2;
        return;
    }
    // Not sent: the script's login fails with 11; a relogin waits for the
    // next relogin round.
    uint32_t kind = 0, handle = 0;
    const uint32_t waiter = m_uLoginWaiter;
    m_uLoginWaiter = 0;
    m_uLoginState = 0;
    if (waiter && m_env->WaiterTake(waiter, &kind, &handle) && kind == QV_PWAIT_LOGIN) {
        m_env->Reply(svrObject, 11, nullptr, 0, handle, 0);
        m_uLoginCount = 0;
        m_uLoginWanted = 0;
        m_uType = 0;
    }
}

uint32_t CQVPeerLogin::Build(uint32_t svrObject, uint8_t* buf)
{
    char pass[kPassMax];
    if (!m_env->PassText(m_texts.Pass() ? m_texts.Pass() : "", pass, sizeof(pass)))
        return 0;
    memset(buf, 0, kLoginHeader);
    PutU32(buf, m_env->SelfPeer());
    PutU32(buf + 4, svrObject);
    PutU16(buf + 8, m_uLoginCount);
    PutU16(buf + 10, (m_env->Option() & kOptionNoCalls) ? 6 : 4);
    PutU32(buf + 12, m_env->SvrSession());
    const char* texts[4] = {m_texts.User(), pass, m_texts.Param() ? m_texts.Param() : "",
                            m_env->SelfName()};
    uint32_t size = PackStrings(buf, kLoginHeader, kLoginMsgMax, texts, 4);
    memset(pass, 0, sizeof(pass));
    return size;
}

int CQVPeerLogin::Send(uint32_t svrObject)
{
    qvDebugOut("CQVClassPeer::SendLogin, uPrivID=%u, User=%s", m_env->SvrEntry(), m_texts.User());
    uint8_t buf[kLoginMsgMax];
    uint32_t size = Build(svrObject, buf);
    int r = size > kLoginHeader ? m_env->SendTo(svrObject, QV_PMSG_LOGIN, buf, size, m_uLoginWaiter)
                                : -1;
    memset(buf, 0, sizeof(buf));
    return r == 0 ? 1 : 0;
}

void CQVPeerLogin::SendLogout(uint32_t svrObject)
{
    const uint8_t zero[kLogoutSize] = {};
    m_env->SendTo(svrObject, QV_PMSG_LOGOUT, zero, sizeof(zero), 0);
}

void CQVPeerLogin::SendKeepAlive()
{
    const uint32_t svrObject = m_env->SvrObject();
    if (!svrObject)
        return;
    const uint8_t zero[kKeepAliveSize] = {};
    if (m_env->SendTo(svrObject, QV_PMSG_KEEPALIVE, zero, sizeof(zero), 0) != 0)
        qvLog(3, "CQVClassPeer::OnTimer, Send active failed");
}

// ---- message 4 ----

void CQVPeerLogin::RecvReply(uint32_t object, uint32_t secondId, uint32_t param, const void* data,
                             uint32_t size)
{
    // Only the reply to the login in flight counts; a late one finds its
    // waiter gone.
    if (!m_uLoginWaiter || param != m_uLoginWaiter) {
        qvDebugOut("CQVClassPeer::RecvLoginReply, no login waits. uParam=%u", param);
        return;
    }
    uint32_t kind = 0, handle = 0;
    const uint32_t waited = m_env->WaiterTake(m_uLoginWaiter, &kind, &handle);
    m_uLoginWaiter = 0;
    if (!waited)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    LoginReply reply;
    uint32_t result;
    if (secondId & 1) {
        // Error form; an error code of 0 (or none) is no success.
        result = size >= 4 ? GetU32(p) : uint32_t(QV_ERR_PARAM);
        if (!result)
            result = QV_ERR_PARAM;
    } else {
        // A malformed reply fails the login with 2, so that the request
        // still gets its answer.
        result = ParseLoginReply(p, size, &reply) ? QV_OK : QV_ERR_PARAM;
    }
    m_uLoginState = 0;
    if (result) {
        // A busy server answered through a path that works: the next login
        // asks again on it rather than adding a handshake to its load.
        if (result != QV_ERR_TRYLATER)
            m_uRenew = m_env->Now() ? m_env->Now() : 1;
        m_uLoginCount = 0;
    } else {
        Apply(object, reply.expire, reply.type, reply.param, sizeof(reply.param));
    }
    if (kind == QV_PWAIT_RELOGIN) {
        if (result)
            Event(result, 0, 0, "", "");
        else
            Event(0, m_uExpire, m_uType, reply.sess, reply.param);
    } else {
        if (result)
            m_uLoginWanted = 0;
        ReplyToScript(object, result, handle, reply.sess, reply.param, reply.version);
    }
    qvDebugOut("CQVClassPeer::RecvLoginReply end");
    qvLog(2, "ClassPeer: RecvLoginReply, Login reply. uErr=%d", static_cast<int>(result));
}

// A successful reply: the session's Expire and Type, the node's own
// address as the server sees it, the tenant of server-directed requests,
// and the peers that waited for the login get their connect step.
void CQVPeerLogin::Apply(uint32_t object, uint32_t expire, uint32_t type, char* param,
                         uint32_t paramSize)
{
    m_uReloginCount = 0;
    m_uRenew = 0;
    m_uExpire = expire ? expire : 1;
    QVNetAddr self{};
    if (m_env->SelfAddr(&self) == 1 && qvAddrType(&self) != QV_ADDR_NONE &&
        !qvAddrEqual(&self, &m_loginAddr)) {
        m_env->Disp(object, QV_PDISP_SVRADDR);
        m_loginAddr = self;
    }
    m_uLoginCount++;
    m_uLoggedIn = 1;
    if (m_uHeldRecv) {
        m_uHeldRecv = 0;
        m_env->HeldOffer();
    }
    m_uActiveAge = 0;
    m_uType = type;
    m_env->LoggedInAs(m_texts.User() ? m_texts.User() : "");
    m_env->Redirect(param, paramSize);
    m_env->Disp(object, QV_PDISP_LOGINDONE);
}

void CQVPeerLogin::ReplyToScript(uint32_t object, uint32_t result, uint32_t handle,
                                 const char* sess, const char* param, const char* version)
{
    if (result) {
        m_env->Reply(object, static_cast<int32_t>(result), nullptr, 0, handle, 0);
        return;
    }
    if (m_env->TextMode()) {
        m_event.Clear();
        // Version is escaped like the others: a brace in it must not break
        // the reply text.
        if (!m_event.AddUInt("Expire", m_uExpire) || !m_event.AddUInt("Type", m_uType) ||
            !m_event.Add("Sess", sess) || !m_event.Add("Param", param) ||
            !m_event.Add("Version", version)) {
            m_env->Reply(object, QV_ERR_SYSTEM, nullptr, 0, handle, 0);
            return;
        }
        m_env->Reply(object, 0, m_event.Str(), 0, handle, 1);
        return;
    }
    QVLoginResult out{};
    out.expire = m_uExpire;
    out.type = m_uType;
    snprintf(out.sess, sizeof(out.sess), "%s", sess);
    snprintf(out.param, sizeof(out.param), "%s", param);
    snprintf(out.version, sizeof(out.version), "%s", version);
    m_env->Reply(object, 0, &out, sizeof(out), handle, 0);
}

// ---- events ----

void CQVPeerLogin::Event(uint32_t code, uint32_t expire, uint32_t type, const char* sess,
                         const char* param)
{
    const uint32_t svrObject = m_env->SvrObject();
    if (!svrObject)
        return;
    int posted;
    if (m_env->TextMode()) {
        m_event.Clear();
        if (!m_event.AddUInt("ErrCode", code) || !m_event.AddUInt("Expire", expire) ||
            !m_event.AddUInt("Type", type) || !m_event.Add("Sess", sess) ||
            !m_event.Add("Param", param))
            return;
        posted = m_env->PostEvent(svrObject, QV_PEV_LOGIN, m_event.Str(), 0, svrObject, 1);
    } else {
        QVLoginEvent ev{};
        ev.code = code;
        ev.expire = expire;
        ev.type = type;
        snprintf(ev.sess, sizeof(ev.sess), "%s", sess);
        snprintf(ev.param, sizeof(ev.param), "%s", param);
        posted = m_env->PostEvent(svrObject, QV_PEV_LOGIN, &ev, sizeof(ev), svrObject, 0);
    }
    if (posted)
        m_env->SvrEventError(code);
}

// ---- relogin ----

void CQVPeerLogin::ReloginDelay()
{
    const uint32_t svrObject = m_env->SvrObject();
    if (!m_uLoginWanted || !(m_env->Option() & kOptionRelogin) || !svrObject)
        return;
    uint32_t delay = m_uReloginCount * m_env->ReloginInterval();
    if (delay < m_env->ReloginMax()) {
        m_uReloginCount++;
        if (!delay)
            delay = kDefaultDelay;
    } else {
        delay = m_env->ReloginMax();
    }
    if (m_uReloginWaiter)
        m_env->WaiterTake(m_uReloginWaiter, nullptr, nullptr);
    m_uReloginWaiter = m_env->WaiterAlloc(svrObject, delay, QV_PWAIT_RELOGINDELAY, 0);
    qvDebugOut("CQVClassPeer::HelperReloginDelay, uReloginDelay=%u", delay);
    if (m_uReloginWaiter)
        m_uLoginState = 3;
    else
        Relogin();
}

void CQVPeerLogin::Relogin()
{
    if (m_uLoginState != 0 || !m_env->SvrObject())
        return;
    if (!m_texts.User() || !m_texts.User()[0]) {
        m_uLoginWanted = 0; // nothing left to log in with
        return;
    }
    m_uLoggedIn = 0;
    int r = Begin(0, 1);
    if (r > 0)
        Event(static_cast<uint32_t>(r), 0, 0, "", "");
    qvLog(1, "CQVClassPeer, ReLogin request. User=%s, iErr=%d",
          m_texts.User() ? m_texts.User() : "", r);
}

void CQVPeerLogin::LogoutAfterNoAuth()
{
    if (!m_uLoggedIn)
        return;
    if (!m_env->SvrEventError(10))
        return;
    Clear();
    m_uLoginCount = 0;
    m_uLoginWanted = 0;
    m_uType = 0;
}

void CQVPeerLogin::Clear()
{
    m_uLoginState = 0;
    m_uLoggedIn = 0;
    m_uReloginCount = 0;
    m_uActiveAge = 0;
    if (m_uLoginWaiter) {
        // A script login still waiting is answered, so that its request
        // does not stay open.
        uint32_t kind = 0, handle = 0;
        uint32_t object = m_env->WaiterTake(m_uLoginWaiter, &kind, &handle);
        if (object && kind == QV_PWAIT_LOGIN && handle && !m_env->Cleaning())
            m_env->Reply(object, QV_ERR_STATE, nullptr, 0, handle, 0);
        m_uLoginWaiter = 0;
    }
    if (m_uReloginWaiter) {
        m_env->WaiterTake(m_uReloginWaiter, nullptr, nullptr);
        m_uReloginWaiter = 0;
    }
    m_texts.Clear();
}

// ---- waiters, self notices, the server's sync and the timer ----

void CQVPeerLogin::Waiter(uint32_t kind, uint32_t value)
{
    switch (kind) {
    case QV_PWAIT_LOGIN:
        m_uLoginWaiter = 0;
        m_uLoginState = 0;
        m_uRenew = 1;
        if (m_uLoginWanted) {
            m_env->Reply(m_env->SvrObject(), QV_ERR_TIMEOUT, nullptr, 0, value, 0);
            m_uLoginCount = 0;
            m_uLoginWanted = 0;
            m_uType = 0;
        }
        m_env->SvrAddrRefresh();
        break;
    case QV_PWAIT_RELOGIN:
        m_uLoginWaiter = 0;
        m_uLoginState = 0;
        m_uRenew = 1;
        Event(QV_ERR_TIMEOUT, 0, 0, "", "");
        ReloginDelay();
        m_env->SvrAddrRefresh();
        break;
    case QV_PWAIT_RELOGINDELAY:
        m_uReloginWaiter = 0;
        m_uLoginState = 0;
        if (m_uLoginWanted && (m_env->Option() & kOptionRelogin))
            Relogin();
        break;
    default:
        break;
    }
}

void CQVPeerLogin::SelfNotice(uint32_t type)
{
    switch (type) {
    case QV_PNOTE_SERVERLOST:
    case QV_PNOTE_ADDRCHANGE:
        if (!m_uLoginWanted)
            return;
        m_uRenew = 1;
        if (m_env->Option() & kOptionRelogin)
            Relogin();
        else
            Event(11, 0, 0, "", "");
        break;
    case QV_PNOTE_NOAUTH:
        if (!m_uLoginWanted)
            return;
        if (m_env->Option() & kOptionRelogin)
            Relogin();
        else
            LogoutAfterNoAuth();
        break;
    case QV_PNOTE_RELOGIN:
        // Posted by every send while not logged in: only the first of a
        // burst finds the login idle.
        if (!m_uLoggedIn && m_uLoginState == 0)
            ReloginDelay();
        break;
    default:
        break;
    }
}

void CQVPeerLogin::SvrSynced()
{
    if (m_uLoginState != 0)
        m_env->Disp(m_env->SvrObject(), QV_PDISP_LOGIN);
    else if (m_uLoggedIn)
        SendKeepAlive();
}

void CQVPeerLogin::SvrSyncChanged(uint32_t flag)
{
    if (!flag)
        m_uRenew = 1;
    else if (m_uLoginWanted && m_uLoginState == 2)
        m_uLoginState = 1;
}

void CQVPeerLogin::SendWithoutLogin()
{
    if (m_uLoginState == 0)
        m_env->Notify(m_env->SvrObject(), QV_PNOTE_RELOGIN);
}

uint32_t CQVPeerLogin::Timer()
{
    if (!m_uLoginWanted)
        return kTimerIdle;
    if (m_uLoggedIn) {
        if (++m_uActiveAge >= m_uExpire) {
            qvDebugOut("ClassPeer::OnTimer, HelperCheckActive, m_uActiveAge=%u", m_uActiveAge);
            SendKeepAlive();
            m_uActiveAge = 0;
        }
        return kTimerLoggedIn;
    }
    // A login in progress repeats the server object's report until the
    // server answers it (then the login goes out).
    const uint32_t svrObject = m_env->SvrObject();
    if (!svrObject)
        return kTimerLoggingIn;
    if (m_uLoginState == 0)
        m_env->Notify(svrObject, QV_PNOTE_RELOGIN);
    else if (m_uLoginState == 1 || m_uLoginState == 2)
        m_env->SvrReportAgain();
    return kTimerLoggingIn;
}

// ---- messages 13 and 19 ----

void CQVPeerLogin::RecvNoAuth(uint32_t object, uint32_t size)
{
    if (size != kNoAuthSize)
        return;
    qvDebugOut("CQVClassPeer::RecvNoAuth");
    m_env->Notify(object, QV_PNOTE_NOAUTH);
}

void CQVPeerLogin::RecvNotice(uint32_t sender, const void* data, uint32_t size)
{
    const uint32_t self = m_env->SelfPeer();
    if (size < 4 || !self)
        return;
    const uint32_t value = GetU32(static_cast<const uint8_t*>(data));
    if (m_env->TextMode()) {
        m_event.Clear();
        if (!m_event.AddUInt("Param", value))
            return;
        m_env->PostEvent(self, QV_PEV_PARAM, m_event.Str(), 0, sender, 1);
        return;
    }
    m_env->PostEvent(self, QV_PEV_PARAM, &value, sizeof(value), sender, 0);
}
