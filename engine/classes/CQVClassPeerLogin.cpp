// The login to the server at a client node: the script's login and logout
// (requests 32 and 33), the login message (3) and its reply (4), the
// keep-alive (0) and logout (5) messages, automatic relogin with a growing
// delay, the server's no-auth (13) and notice (19) messages, and events 46,
// 1 and 47 that tell the script about relogins and notices.
//
// States: 0 idle, 1 pending (the login waits until the server's peer
// object is synced: the report of that object is repeated every second
// and each answer dispatches the login again), 2 sent, 3 waiting for the
// relogin delay. The script's login and each relogin hold a waiter of the
// login time-out on the server object; the reply names it in its param.
//
// The password travels inside the link's encryption, in clear unless the
// server entry asks for its digest (flag 0x08); it is never logged.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "IQVOMLParser.h"
#include "IQVString.h"
#include "qvBigEndian.h"
#include "qvDebug.h"
#include "qvResolve.h"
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
static_assert(sizeof(CQVClassPeer::LoginFields) == 512, "login request: 512 bytes");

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

void WipeFields(CQVClassPeer::LoginFields* f)
{
    volatile char* p = reinterpret_cast<volatile char*>(f);
    for (size_t i = 0; i < sizeof(*f); i++)
        p[i] = 0;
}

} // namespace

// ---- request texts ----

int CQVClassPeer::ReadLoginFields(const void* data, uint32_t size, LoginFields* out)
{
    memset(out, 0, sizeof(*out));
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        const char* keys[3] = {"User", "Pass", "Param"};
        char* fields[3] = {out->user, out->pass, out->param};
        const size_t caps[3] = {sizeof(out->user), sizeof(out->pass), sizeof(out->param)};
        for (int i = 0; i < 3; i++) {
            const char* v = m_req.Get(keys[i]);
            // Param may be an OML text of its own (elements kept as written).
            if (i == 2 && v && !*v)
                v = m_req.GetRaw(keys[i]);
            if (!v || strlen(v) >= caps[i])
                return QV_ERR_PARAM;
            memcpy(fields[i], v, strlen(v) + 1);
        }
        m_req.Set(""); // the password does not stay in the parser's text
    } else {
        if (qvReqCheckFixed(data, size, sizeof(*out)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(out, data, sizeof(*out));
        if (!memchr(out->user, 0, sizeof(out->user)) || !memchr(out->pass, 0, sizeof(out->pass)) ||
            !memchr(out->param, 0, sizeof(out->param)))
            return QV_ERR_PARAM;
    }
    return out->user[0] ? QV_OK : QV_ERR_PARAM;
}

int CQVClassPeer::PassText(const char* pass, char* out, uint32_t size)
{
    const PeerEntry* svr = EntryOf(m_uPrivSvr);
    if (svr && (svr->flags & QV_PEERF_DIGEST))
        return DigestText(m_uPrivSvr, pass, static_cast<uint32_t>(strlen(pass)), out, size);
    if (strlen(pass) >= size)
        return 0;
    memcpy(out, pass, strlen(pass) + 1);
    return 1;
}

uint32_t CQVClassPeer::PackStrings(uint8_t* buf, uint32_t offset, uint32_t capacity,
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

// ---- requests 32 and 33 ----

int CQVClassPeer::ReqLogin(PeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (m_uAtServer || m_uPrivSvr == kNone)
        return QV_ERR_STATE;
    if (!IsServerEntry(e))
        return QV_ERR_OBJECT;
    LoginFields f;
    int r = ReadLoginFields(data, size, &f);
    // The self peer object takes the user's name, and an object of that
    // name is deleted first: never the server's own.
    char svrName[kNameSize];
    if (r == QV_OK && strcmp(f.user, ObjName(e->object, svrName)) == 0)
        r = QV_ERR_PARAM;
    if (r == QV_OK && (m_uLoginState == 1 || m_uLoginState == 2))
        r = QV_ERR_REFUSED;
    if (r == QV_OK && m_uLoginState == 3)
        HelperLoginClear();
    if (r == QV_OK && !m_loginTexts.Set(f.user, f.pass, f.param))
        r = QV_ERR_SYSTEM;
    WipeFields(&f);
    if (r != QV_OK)
        return r;
    m_uLoginCount = 0;
    m_uLoggedIn = 0;
    m_uReloginCount = 0;
    r = HelperLogin(e, handle, 0);
    if (r > 0)
        return r;
    m_uLoginWanted = 1;
    return QV_ERR_LATER;
}

int CQVClassPeer::ReqLogout(PeerEntry* e)
{
    if (m_uAtServer || m_uPrivSvr == kNone)
        return QV_ERR_STATE;
    if (!IsServerEntry(e))
        return QV_ERR_PARAM;
    qvDebugOut("CQVClassPeer::ReqLogout, uPrivID=%u", IndexOf(e));
    HelperLoginClear();
    if (m_uLoginWanted)
        SendLogout(e);
    m_uLoginWanted = 0;
    m_uLoginCount = 0;
    m_uType = 0;
    return QV_OK;
}

// ---- the login itself ----

// The self peer object named after the user: one of another name goes, and
// so does any other object of the user's name. 1, or 0 when it cannot be
// made.
int CQVClassPeer::SelfPeerFor(const char* user)
{
    char name[kNameSize];
    if (m_uSelfPeer && strcmp(ObjName(m_uSelfPeer, name), user) != 0)
        m_proc->ObjDelete(m_uSelfPeer);
    if (m_uSelfPeer)
        return 1;
    if (uint32_t other = m_proc->ObjGetHandle(user))
        m_proc->ObjDelete(other);
    return m_proc->ObjAdd(user, QV_CLASS_Peer, 0, QV_PEERF_SELF | QV_PEERF_BYCLASS, nullptr) &&
            m_uSelfPeer
        ? 1
        : 0;
}

int CQVClassPeer::HelperLogin(PeerEntry* e, uint32_t handle, uint32_t relogin)
{
    if (!m_loginTexts.User() || !m_loginTexts.User()[0])
        return QV_ERR_PARAM;
    if (m_uLoginWaiter) {
        m_proc->WaiterTake(m_uLoginWaiter, nullptr, nullptr);
        m_uLoginWaiter = 0;
    }
    const uint32_t kind = relogin ? QV_PWAIT_RELOGIN : QV_PWAIT_LOGIN;
    uint32_t waiter = m_proc->WaiterAlloc(e->object, m_param.LoginTimeout(), kind, handle);
    if (!waiter)
        return QV_ERR_SYSTEM;
    const uint32_t svrObject = e->object;
    if (!SelfPeerFor(m_loginTexts.User()) || e->status == QV_PEER_FREE || e->object != svrObject) {
        m_proc->WaiterTake(waiter, nullptr, nullptr);
        return QV_ERR_SYSTEM;
    }
    m_uLoginState = 1;
    m_uLoginWaiter = waiter;
    // A path found stale earlier starts its handshake afresh.
    if (m_uRenew && m_uNow - m_uRenew > kRenewAge) {
        if (e->sock != kNone)
            m_pSocket->InitRestart(e->sock);
        m_uRenew = 0;
    }
    // The login goes out once the server has answered this report.
    ReportSync(e);
    qvLog(3, "CQVClassPeer::HelperLogin, User=%s", m_loginTexts.User());
    return QV_ERR_LATER;
}

void CQVClassPeer::DispLogin(PeerEntry* e)
{
    qvDebugOut("CQVClassPeer::DispLogin, uPrivID=%u, uStatus=%u", IndexOf(e), e->status);
    if (m_uAtServer || !IsServerEntry(e) || m_uLoginState != 1)
        return;
    if (SendLogin(e)) {
        m_uLoginState = 2;
        return;
    }
    // Not sent: the script's login fails with 11; a relogin waits for the
    // next relogin round.
    uint32_t kind = 0, handle = 0;
    const uint32_t waiter = m_uLoginWaiter;
    m_uLoginWaiter = 0;
    m_uLoginState = 0;
    if (waiter && m_proc->WaiterTake(waiter, &kind, &handle) && kind == QV_PWAIT_LOGIN) {
        m_proc->ObjReply(e->object, 11, nullptr, 0, handle, 0);
        m_uLoginCount = 0;
        m_uLoginWanted = 0;
        m_uType = 0;
    }
}

uint32_t CQVClassPeer::BuildLogin(PeerEntry* svr, uint8_t* buf)
{
    char pass[kNameSize];
    if (!PassText(m_loginTexts.Pass() ? m_loginTexts.Pass() : "", pass, sizeof(pass)))
        return 0;
    memset(buf, 0, kLoginHeader);
    PutU32(buf, m_uSelfPeer);
    PutU32(buf + 4, svr->object);
    PutU16(buf + 8, m_uLoginCount);
    PutU16(buf + 10, (m_uOption & kOptionNoCalls) ? 6 : 4);
    PutU32(buf + 12, svr->sessLocal);
    const char* texts[4] = {m_loginTexts.User(), pass,
                            m_loginTexts.Param() ? m_loginTexts.Param() : "", m_szSelfName};
    uint32_t size = PackStrings(buf, kLoginHeader, kLoginMsgMax, texts, 4);
    memset(pass, 0, sizeof(pass));
    return size;
}

int CQVClassPeer::SendLogin(PeerEntry* e)
{
    qvDebugOut("CQVClassPeer::SendLogin, uPrivID=%u, User=%s", IndexOf(e), m_loginTexts.User());
    uint8_t buf[kLoginMsgMax];
    uint32_t size = BuildLogin(e, buf);
    int r = size > kLoginHeader
        ? SendViaMCast(e->object, e->object, QV_PMSG_LOGIN, 0, 0, buf, size, m_uLoginWaiter)
        : -1;
    memset(buf, 0, sizeof(buf));
    return r == 0 ? 1 : 0;
}

void CQVClassPeer::SendLogout(PeerEntry* e)
{
    const uint8_t zero[kLogoutSize] = {};
    SendViaMCast(e->object, e->object, QV_PMSG_LOGOUT, 0, 0, zero, sizeof(zero), 0);
}

void CQVClassPeer::SendKeepAlive()
{
    PeerEntry* svr = EntryOf(m_uPrivSvr);
    if (!svr || svr->status == QV_PEER_FREE)
        return;
    const uint8_t zero[kKeepAliveSize] = {};
    if (SendViaMCast(svr->object, svr->object, QV_PMSG_KEEPALIVE, 0, 0, zero, sizeof(zero), 0) != 0)
        qvLog(3, "CQVClassPeer::OnTimer, Send active failed");
}

// ---- message 4 ----

void CQVClassPeer::RecvLoginReply(PeerEntry* e, const QVSockMsg& msg)
{
    // Only the reply to the login in flight counts; a late one finds its
    // waiter gone.
    if (!m_uLoginWaiter || msg.param != m_uLoginWaiter) {
        qvDebugOut("CQVClassPeer::RecvLoginReply, no login waits. uParam=%u", msg.param);
        return;
    }
    uint32_t kind = 0, handle = 0;
    const uint32_t object = m_proc->WaiterTake(m_uLoginWaiter, &kind, &handle);
    m_uLoginWaiter = 0;
    if (!object)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(msg.data);
    LoginReply reply;
    uint32_t result;
    if (msg.secondId & 1) {
        // Error form; an error code of 0 (or none) is no success.
        result = msg.size >= 4 ? GetU32(p) : uint32_t(QV_ERR_PARAM);
        if (!result)
            result = QV_ERR_PARAM;
    } else {
        // A malformed reply fails the login with 2, so that the request
        // still gets its answer.
        result = ParseLoginReply(p, msg.size, &reply) ? QV_OK : QV_ERR_PARAM;
    }
    m_uLoginState = 0;
    if (result) {
        m_uRenew = m_uNow ? m_uNow : 1;
        m_uLoginCount = 0;
    } else {
        LoginApply(e, reply.expire, reply.type, reply.param, sizeof(reply.param));
    }
    if (kind == QV_PWAIT_RELOGIN) {
        if (result)
            HelperLoginEvent(result, 0, 0, "", "");
        else
            HelperLoginEvent(0, m_uExpire, m_uType, reply.sess, reply.param);
    } else {
        if (result)
            m_uLoginWanted = 0;
        LoginReplyToScript(e, result, handle, reply.sess, reply.param, reply.version);
    }
    qvDebugOut("CQVClassPeer::RecvLoginReply end");
    qvLog(2, "ClassPeer: RecvLoginReply, Login reply. uErr=%d", static_cast<int>(result));
}

// A successful reply: the session's Expire and Type, the node's own
// address as the server sees it, the tenant of server-directed requests,
// and the peers that waited for the login get their connect step.
void CQVClassPeer::LoginApply(PeerEntry* e, uint32_t expire, uint32_t type, char* param,
                              uint32_t paramSize)
{
    m_uReloginCount = 0;
    m_uRenew = 0;
    m_uExpire = expire ? expire : 1;
    QVNetAddr self{};
    if (m_pSocket->GetSelfAddr(&self, 2) == 1 && qvAddrType(&self) != QV_ADDR_NONE &&
        !qvAddrEqual(&self, &m_loginAddr)) {
        m_proc->ObjDisp(e->object, QV_PDISP_SVRADDR);
        m_loginAddr = self;
    }
    m_uLoginCount++;
    m_uLoggedIn = 1;
    HeldRecvOffer();
    m_uActiveAge = 0;
    m_uType = type;
    m_memory.SetTenant(m_loginTexts.User() ? m_loginTexts.User() : "");
    if (m_uNat64)
        HelperRedirect(param, paramSize);
    m_proc->ObjDisp(e->object, QV_PDISP_LOGINDONE);
}

void CQVClassPeer::LoginReplyToScript(PeerEntry* e, uint32_t result, uint32_t handle,
                                      const char* sess, const char* param, const char* version)
{
    if (result) {
        m_proc->ObjReply(e->object, static_cast<int32_t>(result), nullptr, 0, handle, 0);
        return;
    }
    if (m_textMode) {
        m_event.Clear();
        // Version is escaped like the others: a brace in it must not break
        // the reply text.
        if (!m_event.AddUInt("Expire", m_uExpire) || !m_event.AddUInt("Type", m_uType) ||
            !m_event.Add("Sess", sess) || !m_event.Add("Param", param) ||
            !m_event.Add("Version", version)) {
            m_proc->ObjReply(e->object, QV_ERR_SYSTEM, nullptr, 0, handle, 0);
            return;
        }
        m_proc->ObjReply(e->object, 0, m_event.Str(), 0, handle, 1);
        return;
    }
    QVLoginResult out{};
    out.expire = m_uExpire;
    out.type = m_uType;
    snprintf(out.sess, sizeof(out.sess), "%s", sess);
    snprintf(out.param, sizeof(out.param), "%s", param);
    snprintf(out.version, sizeof(out.version), "%s", version);
    m_proc->ObjReply(e->object, 0, &out, sizeof(out), handle, 0);
}

// In NAT64 mode the server's Param may name another server by an IPv4
// literal ("Redirect.SvrAddr"), which this node reaches only through the
// NAT64 prefix: the literal is rewritten to the mapped address. Host names
// are left as they are (their lookup gives a reachable address), so only
// literals are converted, without waiting for a lookup.
int CQVClassPeer::HelperRedirect(char* param, uint32_t size)
{
    if (!m_uNat64 || !m_uNat64Learned || !param[0])
        return 0;
    IQVOMLParser* parser = qvOMLNew();
    IQVString* text = qvStringNew(param);
    int changed = 0;
    const char* addrText = parser && text ? parser->GetContent(text, "Redirect.SvrAddr") : nullptr;
    char copy[kNameSize];
    QVNetAddr addr{};
    int lookedUp = 0;
    if (addrText && addrText[0] && strlen(addrText) < sizeof(copy)) {
        memcpy(copy, addrText, strlen(addrText) + 1);
        if (qvDomainToAddr(copy, QV_DNS_BOTH, &addr, &lookedUp, 0, 1) && !lookedUp) {
            Nat64Unmap(&addr);
            char raw[kNameSize];
            if (qvAddrType(&addr) == QV_ADDR_IPV4) {
                memcpy(addr.ip, m_nat64Prefix, sizeof(m_nat64Prefix));
                memset(addr.ip + 8, 0, 4);
                if (qvAddrToTextRaw(&addr, raw, sizeof(raw)) &&
                    parser->SetConntent(text, "Redirect.SvrAddr", raw) && text->Length() < size) {
                    memcpy(param, text->Str(), text->Length() + 1);
                    changed = 1;
                }
            }
        }
    }
    if (text)
        text->Delete();
    if (parser)
        parser->Delete();
    return changed;
}

void CQVClassPeer::DispLoginDone(PeerEntry* e)
{
    for (QVListLink* l = m_used.head; l; l = l->next) {
        PeerEntry* other = FromTable(l);
        if (other != e && !IsServerEntry(other) && !(other->flags & QV_PEERF_STATIC) &&
            other->status == QV_PEER_CREATED)
            m_proc->ObjDisp(other->object, QV_PDISP_CONNECT);
    }
}

// ---- events ----

void CQVClassPeer::HelperLoginEvent(uint32_t code, uint32_t expire, uint32_t type, const char* sess,
                                    const char* param)
{
    PeerEntry* svr = EntryOf(m_uPrivSvr);
    if (!svr || svr->status == QV_PEER_FREE)
        return;
    int posted;
    if (m_textMode) {
        m_event.Clear();
        if (!m_event.AddUInt("ErrCode", code) || !m_event.AddUInt("Expire", expire) ||
            !m_event.AddUInt("Type", type) || !m_event.Add("Sess", sess) ||
            !m_event.Add("Param", param))
            return;
        posted =
            m_proc->ObjExtRequest(svr->object, QV_PEV_LOGIN, m_event.Str(), 0, 0, svr->object, 1);
    } else {
        QVLoginEvent ev{};
        ev.code = code;
        ev.expire = expire;
        ev.type = type;
        snprintf(ev.sess, sizeof(ev.sess), "%s", sess);
        snprintf(ev.param, sizeof(ev.param), "%s", param);
        posted =
            m_proc->ObjExtRequest(svr->object, QV_PEV_LOGIN, &ev, sizeof(ev), 0, svr->object, 0);
    }
    if (posted)
        PostEventError(svr, QV_PREQ_LOGIN, code);
}

// ---- relogin ----

void CQVClassPeer::HelperReloginDelay()
{
    PeerEntry* svr = EntryOf(m_uPrivSvr);
    if (!m_uLoginWanted || !(m_uOption & kOptionRelogin) || !svr || svr->status == QV_PEER_FREE)
        return;
    uint32_t delay = m_uReloginCount * m_param.ReloginInterval();
    if (delay < m_param.ReloginMax()) {
        m_uReloginCount++;
        if (!delay)
            delay = kDefaultDelay;
    } else {
        delay = m_param.ReloginMax();
    }
    if (m_uReloginWaiter)
        m_proc->WaiterTake(m_uReloginWaiter, nullptr, nullptr);
    m_uReloginWaiter = m_proc->WaiterAlloc(svr->object, delay, QV_PWAIT_RELOGINDELAY, 0);
    qvDebugOut("CQVClassPeer::HelperReloginDelay, uReloginDelay=%u", delay);
    if (m_uReloginWaiter)
        m_uLoginState = 3;
    else
        HelperRelogin();
}

void CQVClassPeer::HelperRelogin()
{
    PeerEntry* svr = EntryOf(m_uPrivSvr);
    if (m_uLoginState != 0 || !svr || svr->status == QV_PEER_FREE)
        return;
    if (!m_loginTexts.User() || !m_loginTexts.User()[0]) {
        m_uLoginWanted = 0; // nothing left to log in with
        return;
    }
    m_uLoggedIn = 0;
    int r = HelperLogin(svr, 0, 1);
    if (r > 0)
        HelperLoginEvent(static_cast<uint32_t>(r), 0, 0, "", "");
    qvLog(1, "CQVClassPeer, ReLogin request. User=%s, iErr=%d",
          m_loginTexts.User() ? m_loginTexts.User() : "", r);
}

void CQVClassPeer::HelperLogout(PeerEntry* e, uint32_t send)
{
    if (!m_uLoggedIn)
        return;
    if (!PostEventError(e, QV_PREQ_LOGIN, 10))
        return;
    HelperLoginClear();
    if (send)
        SendLogout(e);
    m_uLoginCount = 0;
    m_uLoginWanted = 0;
    m_uType = 0;
}

void CQVClassPeer::HelperLoginClear()
{
    m_uLoginState = 0;
    m_uLoggedIn = 0;
    m_uReloginCount = 0;
    m_uActiveAge = 0;
    if (m_uLoginWaiter) {
        // A script login still waiting is answered, so that its request
        // does not stay open.
        uint32_t kind = 0, handle = 0;
        uint32_t object = m_proc->WaiterTake(m_uLoginWaiter, &kind, &handle);
        if (object && kind == QV_PWAIT_LOGIN && handle && !m_bCleaning)
            m_proc->ObjReply(object, QV_ERR_STATE, nullptr, 0, handle, 0);
        m_uLoginWaiter = 0;
    }
    if (m_uReloginWaiter) {
        m_proc->WaiterTake(m_uReloginWaiter, nullptr, nullptr);
        m_uReloginWaiter = 0;
    }
    m_loginTexts.Clear();
}

// ---- waiters and self notices ----

void CQVClassPeer::WaiterLogin(PeerEntry* e, uint32_t kind, uint32_t value)
{
    if (m_uAtServer || !IsServerEntry(e))
        return;
    switch (kind) {
    case QV_PWAIT_LOGIN:
        m_uLoginWaiter = 0;
        m_uLoginState = 0;
        m_uRenew = 1;
        if (m_uLoginWanted) {
            m_proc->ObjReply(e->object, QV_ERR_TIMEOUT, nullptr, 0, value, 0);
            m_uLoginCount = 0;
            m_uLoginWanted = 0;
            m_uType = 0;
        }
        ServerAddrRefresh();
        break;
    case QV_PWAIT_RELOGIN:
        m_uLoginWaiter = 0;
        m_uLoginState = 0;
        m_uRenew = 1;
        HelperLoginEvent(QV_ERR_TIMEOUT, 0, 0, "", "");
        HelperReloginDelay();
        ServerAddrRefresh();
        break;
    case QV_PWAIT_RELOGINDELAY:
        m_uReloginWaiter = 0;
        m_uLoginState = 0;
        if (m_uLoginWanted && (m_uOption & kOptionRelogin))
            HelperRelogin();
        break;
    default:
        break;
    }
}

void CQVClassPeer::SelfNoticeLogin(PeerEntry* e, uint32_t type)
{
    if (m_uAtServer || !IsServerEntry(e))
        return;
    switch (type) {
    case QV_PNOTE_SERVERLOST:
    case QV_PNOTE_ADDRCHANGE:
        if (!m_uLoginWanted)
            return;
        m_uRenew = 1;
        if (m_uOption & kOptionRelogin)
            HelperRelogin();
        else
            HelperLoginEvent(11, 0, 0, "", "");
        break;
    case QV_PNOTE_NOAUTH:
        if (!m_uLoginWanted)
            return;
        if (m_uOption & kOptionRelogin)
            HelperRelogin();
        else
            HelperLogout(e, 0);
        break;
    case QV_PNOTE_RELOGIN:
        // Posted by every send while not logged in: only the first of a
        // burst finds the login idle.
        if (!m_uLoggedIn && m_uLoginState == 0)
            HelperReloginDelay();
        break;
    default:
        break;
    }
}

// ---- messages 13 and 19 ----

void CQVClassPeer::RecvNoAuth(PeerEntry* e, const QVSockMsg& msg)
{
    if (msg.size != kNoAuthSize || !IsServerEntry(e))
        return;
    qvDebugOut("CQVClassPeer::RecvNoAuth");
    m_proc->ObjNotify(e->object, QV_PNOTE_NOAUTH, 0, 0);
}

void CQVClassPeer::RecvNotice(PeerEntry* e, const QVSockMsg& msg)
{
    if (msg.size < 4 || !m_uSelfPeer)
        return;
    const uint32_t value = GetU32(static_cast<const uint8_t*>(msg.data));
    if (m_textMode) {
        m_event.Clear();
        if (!m_event.AddUInt("Param", value))
            return;
        m_proc->ObjExtRequest(m_uSelfPeer, QV_PEV_PARAM, m_event.Str(), 0, 0, e->object, 1);
        return;
    }
    m_proc->ObjExtRequest(m_uSelfPeer, QV_PEV_PARAM, &value, sizeof(value), 0, e->object, 0);
}
