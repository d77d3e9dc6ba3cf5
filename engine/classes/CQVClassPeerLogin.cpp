// The Peer class's side of the login to the server at a client node
// (CQVPeerLogin): requests 32 and 33 checked (their fields read by
// CQVPeerForms), the password as it travels, the self peer made for the
// user, the connect step of the peers that waited for the login, and the
// class as the login sees it (IQVPeerLoginEnv).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvDebug.h"
#include "qvUtil.h"

// ---- request texts ----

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
    int r = m_forms.Login(data, size, &f);
    // The self peer object takes the user's name, and an object of that
    // name is deleted first: never the server's own.
    char svrName[kNameSize];
    if (r == QV_OK && strcmp(f.user, ObjName(e->object, svrName)) == 0)
        r = QV_ERR_PARAM;
    if (r == QV_OK)
        r = m_login.Login(f.user, f.pass, f.param, handle);
    CQVPeerForms::Wipe(&f, sizeof(f));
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

void CQVClassPeer::DispLoginDone(PeerEntry* e)
{
    for (QVListLink* l = m_table.UsedHead(); l; l = l->next) {
        PeerEntry* other = CQVPeerTable::FromTable(l);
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
        m_peer.m_status.RedirectRewrite(param, size);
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
