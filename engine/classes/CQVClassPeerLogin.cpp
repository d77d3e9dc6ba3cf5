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

int CQVClassPeer::ServerRequestCheck(const PeerEntry* e, int notServer) const
{
    if (m_uAtServer || m_uPrivSvr == kNone)
        return QV_ERR_STATE;
    return IsServerEntry(e) ? QV_OK : notServer;
}

int CQVClassPeer::ReadLoginForm(const PeerEntry* e, const void* data, uint32_t size, LoginFields* f)
{
    const int r = ServerRequestCheck(e, QV_ERR_OBJECT);
    return r == QV_OK ? m_forms.Login(data, size, f) : r;
}

int CQVClassPeer::ReqLogin(PeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    LoginFields f{};
    int r = ReadLoginForm(e, data, size, &f);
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
    if (const int r = ServerRequestCheck(e, QV_ERR_PARAM); r != QV_OK)
        return r;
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
