// The Peer class's side of a server node's login service: attaching it and
// the operations it acts through (IQVLoginHost). The hooks that call the
// service sit where the class routes messages, runs its timer, handles
// socket drops and frees entries; each calls it only at a server node with
// a service attached, so a plain server node behaves as before.
#include <cstdio>
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "IQVSocketUDP4Priv.h"
#include "qvDebug.h"

void CQVClassPeer::SetLoginService(IQVLoginService* service)
{
    if (m_pLoginSvc)
        m_pLoginSvc->OnAttach(nullptr);
    m_pLoginSvc = service;
    if (service)
        service->OnAttach(this);
}

int CQVClassPeer::LoginPeerName(uint32_t entry, char* buffer, uint32_t size)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE || !buffer || !size)
        return 0;
    return m_proc->ObjGetName(e->object, buffer, size) ? 1 : 0;
}

int CQVClassPeer::LoginPeerAddr(uint32_t entry, QVNetAddr* addr)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE || !addr || qvAddrType(&e->addr) == QV_ADDR_NONE)
        return 0;
    *addr = e->addr;
    return 1;
}

int CQVClassPeer::LoginPeerPrivate(uint32_t entry, QVNetAddr* addr)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE || !addr || !m_pSocket)
        return 0;
    auto* udp4 = qvUDP4PrivOf(m_pSocket);
    return udp4 && udp4->ClientLocalAddr(&e->addr, addr) == 1 ? 1 : 0;
}

int CQVClassPeer::LoginPeerValid(uint32_t entry, uint32_t object)
{
    PeerEntry* e = EntryOf(entry);
    return e && e->status != QV_PEER_FREE && object && e->object == object ? 1 : 0;
}

uint32_t CQVClassPeer::LoginPeerObject(uint32_t entry)
{
    PeerEntry* e = EntryOf(entry);
    return e && e->status != QV_PEER_FREE ? e->object : 0;
}

int CQVClassPeer::LoginDigestCheck(uint32_t entry, const void* secret, uint32_t size,
                                   const char* text)
{
    return DigestCheck(entry, secret, size, text);
}

int CQVClassPeer::LoginSend(uint32_t entry, uint32_t method, uint32_t secondId, const void* data,
                            uint32_t size, uint32_t param)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE || !m_uSelfPeer)
        return 0;
    return SendViaMCast(m_uSelfPeer, e->object, method, 0, secondId, data, size, param) == 0 ? 1
                                                                                             : 0;
}

int CQVClassPeer::LoginAuthorise(uint32_t entry, const char* user)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE || !user || !*user)
        return 0;
    char name[kNameSize];
    if (strcmp(ObjName(e->object, name), user) != 0 &&
        m_pDirect->ObjectSetName(e->object, user) != 1)
        return 0;
    if (e->status < QV_PEER_AUTH)
        SetStatus(e, QV_PEER_AUTH);
    e->active = m_uNow;
    return 1;
}

int CQVClassPeer::LoginReport(uint32_t entry)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE)
        return 0;
    ReportSync(e);
    return 1;
}

void CQVClassPeer::LoginRevoke(uint32_t entry)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE)
        return;
    qvDebugOut("CQVClassPeer::LoginRevoke, uPrivID=%u", entry);
    LoginUserOff(e);
    m_sockets.PeerGone(e);
}

void CQVClassPeer::LoginDrop(uint32_t entry)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE || !e->object)
        return;
    qvDebugOut("CQVClassPeer::LoginDrop, uPrivID=%u", entry);
    LoginUserOff(e);
    m_proc->ObjDelete(e->object);
}

// The service ended a user's session (logout, kick, expiry): the page hears
// of it with event 33, as when the peer's socket or sync goes. The service
// has already cleaned up, so the event carries no answer handle: an answer
// arriving later must not clean up a new session on the same entry.
void CQVClassPeer::LoginUserOff(PeerEntry* e)
{
    if (!m_uSelfPeer || e->status < QV_PEER_AUTH || (e->flags & QV_PEERF_AGENTS))
        return;
    char name[kNameSize];
    ObjName(e->object, name);
    if (!name[0] || PeerAddrNameCheck(name))
        return;
    int posted = 0;
    if (m_textMode) {
        m_event.Clear();
        posted = m_event.Add("User", name) &&
            m_proc->ObjExtRequest(m_uSelfPeer, QV_PEV_USEROFF, m_event.Str(), 0, 0, e->object, 1);
    } else {
        char fixed[128] = {};
        snprintf(fixed, sizeof(fixed), "%s", name);
        posted = m_proc->ObjExtRequest(m_uSelfPeer, QV_PEV_USEROFF, fixed, sizeof(fixed), 0,
                                       e->object, 0);
    }
    if (!posted)
        qvLog(1, "ClassPeer::LoginUserOff, event not posted, User=%s", name);
}
