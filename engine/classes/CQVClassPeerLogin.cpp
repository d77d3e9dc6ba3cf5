// The Peer class's side of the login to the server at a client node
// (CQVPeerLogin): requests 32 and 33 checked and read, the self peer made
// for the user, the NAT64 rewrite of a redirect, the connect step of the
// peers that waited for the login, and the class as the login sees it
// (IQVPeerLoginEnv).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "IQVOMLParser.h"
#include "IQVString.h"
#include "qvDebug.h"
#include "qvResolve.h"
#include "qvUtil.h"

namespace {

static_assert(sizeof(CQVClassPeer::LoginFields) == 512, "login request: 512 bytes");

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
    if (r == QV_OK)
        r = m_login.Login(f.user, f.pass, f.param, handle);
    WipeFields(&f);
    return r;
}

int CQVClassPeer::ReqLogout(PeerEntry* e)
{
    if (m_uAtServer || m_uPrivSvr == kNone)
        return QV_ERR_STATE;
    if (!IsServerEntry(e))
        return QV_ERR_PARAM;
    qvDebugOut("CQVClassPeer::ReqLogout, uPrivID=%u", IndexOf(e));
    m_login.Logout();
    return QV_OK;
}

// ---- the login's steps on the class ----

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

void CQVClassPeer::DispLogin(PeerEntry* e)
{
    qvDebugOut("CQVClassPeer::DispLogin, uPrivID=%u, uStatus=%u", IndexOf(e), e->status);
    if (m_uAtServer || !IsServerEntry(e))
        return;
    m_login.Disp();
}

// In NAT64 mode the server's Param may name another server by an IPv4
// literal ("Redirect.SvrAddr"), which this node reaches only through the
// NAT64 prefix: the literal is rewritten to the mapped address. Host names
// are left as they are (their lookup gives a reachable address), so only
// literals are converted, without waiting for a lookup.
int CQVClassPeer::HelperRedirect(char* param, uint32_t size)
{
    if (!m_status.Nat64() || !m_status.Nat64Learned() || !param[0])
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
            m_status.Nat64Unmap(&addr);
            char raw[kNameSize];
            if (qvAddrType(&addr) == QV_ADDR_IPV4) {
                memcpy(addr.ip, m_status.Nat64Prefix(), 8);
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

// ---- the class as the login sees it ----

uint32_t CQVClassPeer::LoginEnv::SvrEntry()
{
    return m_peer.m_uPrivSvr;
}

uint32_t CQVClassPeer::LoginEnv::SvrObject()
{
    const PeerEntry* svr = m_peer.EntryOf(m_peer.m_uPrivSvr);
    return svr && svr->status != QV_PEER_FREE ? svr->object : 0;
}

uint32_t CQVClassPeer::LoginEnv::SvrSession()
{
    const PeerEntry* svr = m_peer.EntryOf(m_peer.m_uPrivSvr);
    return svr ? svr->sessLocal : 0;
}

void CQVClassPeer::LoginEnv::SvrRestart()
{
    const PeerEntry* svr = m_peer.EntryOf(m_peer.m_uPrivSvr);
    if (svr && svr->sock != kNone)
        m_peer.m_pSocket->InitRestart(svr->sock);
}

void CQVClassPeer::LoginEnv::SvrReport()
{
    if (PeerEntry* svr = m_peer.EntryOf(m_peer.m_uPrivSvr))
        m_peer.ReportSync(svr);
}

void CQVClassPeer::LoginEnv::SvrReportAgain()
{
    if (const PeerEntry* svr = m_peer.EntryOf(m_peer.m_uPrivSvr))
        m_peer.SendSyncReport(svr->object, 0, 1);
}

int CQVClassPeer::LoginEnv::SvrEventError(uint32_t code)
{
    PeerEntry* svr = m_peer.EntryOf(m_peer.m_uPrivSvr);
    return svr ? m_peer.m_status.PostEventError(svr, QV_PREQ_LOGIN, code) : 0;
}

void CQVClassPeer::LoginEnv::SvrAddrRefresh()
{
    m_peer.m_status.ServerAddrRefresh();
}

int CQVClassPeer::LoginEnv::PassText(const char* pass, char* out, uint32_t size)
{
    return m_peer.PassText(pass, out, size);
}

int CQVClassPeer::LoginEnv::SendTo(uint32_t object, uint32_t method, const void* data,
                                   uint32_t size, uint32_t param)
{
    return m_peer.SendViaMCast(object, object, method, 0, 0, data, size, param);
}

int CQVClassPeer::LoginEnv::SelfPeerFor(const char* user)
{
    return m_peer.SelfPeerFor(user);
}

uint32_t CQVClassPeer::LoginEnv::SelfPeer()
{
    return m_peer.m_uSelfPeer;
}

const char* CQVClassPeer::LoginEnv::SelfName()
{
    return m_peer.m_szSelfName;
}

int CQVClassPeer::LoginEnv::SelfAddr(QVNetAddr* addr)
{
    return m_peer.m_pSocket->GetSelfAddr(addr, 2);
}

uint32_t CQVClassPeer::LoginEnv::Now()
{
    return m_peer.m_uNow;
}

uint32_t CQVClassPeer::LoginEnv::Option()
{
    return m_peer.m_uOption;
}

uint32_t CQVClassPeer::LoginEnv::TextMode()
{
    return m_peer.m_textMode;
}

bool CQVClassPeer::LoginEnv::Cleaning()
{
    return m_peer.m_bCleaning;
}

uint32_t CQVClassPeer::LoginEnv::LoginTimeout()
{
    return m_peer.m_param.LoginTimeout();
}

uint32_t CQVClassPeer::LoginEnv::ReloginInterval()
{
    return m_peer.m_param.ReloginInterval();
}

uint32_t CQVClassPeer::LoginEnv::ReloginMax()
{
    return m_peer.m_param.ReloginMax();
}

void CQVClassPeer::LoginEnv::LoggedInAs(const char* user)
{
    m_peer.m_memory.SetTenant(user);
}

void CQVClassPeer::LoginEnv::Redirect(char* param, uint32_t size)
{
    if (m_peer.m_status.Nat64())
        m_peer.HelperRedirect(param, size);
}

void CQVClassPeer::LoginEnv::HeldOffer()
{
    m_peer.HeldRecvOffer();
}

uint32_t CQVClassPeer::LoginEnv::WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t kind,
                                             uint32_t handle)
{
    return m_peer.m_proc->WaiterAlloc(object, seconds, kind, handle);
}

uint32_t CQVClassPeer::LoginEnv::WaiterTake(uint32_t waiter, uint32_t* kind, uint32_t* handle)
{
    return m_peer.m_proc->WaiterTake(waiter, kind, handle);
}

void CQVClassPeer::LoginEnv::Reply(uint32_t object, int32_t error, const void* data, uint32_t size,
                                   uint32_t handle, uint32_t text)
{
    m_peer.m_proc->ObjReply(object, error, data, size, handle, text);
}

void CQVClassPeer::LoginEnv::Disp(uint32_t object, uint32_t flags)
{
    m_peer.m_proc->ObjDisp(object, flags);
}

void CQVClassPeer::LoginEnv::Notify(uint32_t object, uint32_t type)
{
    m_peer.m_proc->ObjNotify(object, type, 0, 0);
}

int CQVClassPeer::LoginEnv::PostEvent(uint32_t object, uint32_t event, const void* data,
                                      uint32_t size, uint32_t sender, uint32_t text)
{
    return m_peer.m_proc->ObjExtRequest(object, event, data, size, 0, sender, text);
}
