// Incoming sockets: the new-socket table holds a socket the socket layer
// reported until its handshake tells the peer's name; the name then binds
// it to a peer object (at a client by name, at a server node under the
// address name "_PEER_:..."). Also here: LAN peers reconnecting under a new
// name, the LAN search (request 42) and announcement, and what a server node
// does when a peer goes offline (events 33 and 44, PeerGone) or sends
// before it is authorised (message 13), and the socket layer's reports of
// dropped and lost sockets.
#include <cstdio>
#include <cstring>
#include <new>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "IQVSocketLANPriv.h"
#include "qvDebug.h"
#include "qvOML.h"
#include "qvResolve.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kSockNewMaxAge = 9;   // seconds an unbound socket may wait
constexpr uint32_t kOfflineTimeout = 60; // seconds the host has to answer 33/44
constexpr uint32_t kLanScanTries = 20;
constexpr uint32_t kLanScanPauseMs = 50;

// Fixed form of request 42.
struct QVLanScanReq {
    char peer[128];
    uint32_t timeout;
    uint32_t keepFresh;
};
static_assert(sizeof(QVLanScanReq) == 136, "LAN scan request: name and two words");

bool AddrIsEmpty(const QVNetAddr* addr)
{
    static const QVNetAddr zero{};
    return memcmp(addr->ip, zero.ip, sizeof(zero.ip)) == 0 && addr->port == 0;
}

} // namespace

// ---- address names ----

int CQVClassPeer::PeerAddrNameBuild(const QVNetAddr* addr, char* buffer, uint32_t size)
{
    if (!addr || !buffer || size < kNameSize)
        return 0;
    const size_t prefix = strlen(kAddrNamePrefix);
    memcpy(buffer, kAddrNamePrefix, prefix);
    return qvAddrToTextRaw(addr, buffer + prefix, size - static_cast<uint32_t>(prefix));
}

int CQVClassPeer::PeerAddrNameSet(PeerEntry* e)
{
    char name[kNameSize];
    if (!e->object || !PeerAddrNameBuild(&e->addr, name, sizeof(name)))
        return 0;
    return m_pDirect->ObjectSetName(e->object, name);
}

// ---- the new-socket table ----

int CQVClassPeer::SocketNew(uint32_t newSockId)
{
    const uint32_t index = SockNewAdd(newSockId);
    if (index == kNone)
        return 0;
    // The socket layer keeps one socket per address: when a static peer (or
    // the server) dialled that address at a client while this handshake was
    // on its way, the socket is that peer's and stays with it (its events go
    // to the peer, not to the table).
    PeerEntry* holder = m_uAtServer ? nullptr : EntryBySock(m_sockNew.At(index)->sock);
    if (holder && (holder->flags & (QV_PEERF_SERVER | QV_PEERF_STATIC))) {
        qvDebugOut("CQVClassPeer::SocketNew, socket held by peer, uPrivID=%u", IndexOf(holder));
        m_pSocket->SetCmnParam(holder->sock, IndexOf(holder) << 16);
        SockNewDelete(index, 1);
    }
    return 1;
}

uint32_t CQVClassPeer::SockNewAdd(uint32_t newSockId)
{
    SockNew* sn = m_sockNew.Take();
    if (!sn)
        return kNone;
    const uint32_t index = m_sockNew.IndexOf(sn);
    const uint32_t cmn = index << 16 | 0xFFFF;
    QVNetAddr addr{};
    int sock = m_pSocket->Add(&addr, newSockId, cmn, 0);
    if (sock < 0) {
        // At a client only a created peer may make room: an incoming
        // socket never evicts an established one.
        if (!GetOld(m_uAtServer ? 0 : 1)) {
            qvDebugOut("CQVClassPeer::SockNewAdd, Release old peer failed");
            qvLog(0, "ClassPeer::SockNewAdd, Release old peer failed");
        } else {
            sock = m_pSocket->Add(&addr, newSockId, cmn, 0);
            if (sock < 0) {
                qvDebugOut("CQVClassPeer::SockNewAdd, Add socket failed");
                qvLog(0, "ClassPeer::SockNewAdd, Add socket failed");
            }
        }
        if (sock < 0) {
            m_sockNew.Untake(sn);
            qvDebugOut("CQVClassPeer::SockNewAdd, Add socket failed. uInd=%u", index);
            return kNone;
        }
    }
    SockNew* next = m_sockNew.FirstUsed();
    while (next) {
        SockNew* other = next;
        next = m_sockNew.NextOf(other);
        const uint32_t otherIndex = m_sockNew.IndexOf(other);
        if (other->sock == static_cast<uint32_t>(sock)) {
            qvDebugOut("CQVClassPeer::SockNewAdd, Delete SockNew by same sock id, iSock=%d", sock);
            SockNewDelete(otherIndex, 1);
        } else if (qvAddrEqual(&other->addr, &addr)) {
            qvDebugOut("CQVClassPeer::SockNewAdd, Delete SockNew by same sock address, iSock=%d",
                       sock);
            SockNewDelete(otherIndex, 1);
        }
    }
    sn->sock = static_cast<uint32_t>(sock);
    sn->taken = m_uNow;
    sn->addr = addr;
    m_sockNew.Use(sn);
    qvDebugOut("CQVClassPeer::SockNewAdd, success. uInd=%u", index);
    return index;
}

void CQVClassPeer::SockNewDelete(uint32_t index, uint32_t keepSock)
{
    SockNew* sn = m_sockNew.At(index);
    if (!sn)
        return;
    qvDebugOut("CQVClassPeer::SockNewDelete, uInd=%u, iSock=%d, uKeepSock=%u", index,
               static_cast<int>(sn->sock == kNone ? -1 : static_cast<int>(sn->sock)), keepSock);
    if (!keepSock && sn->sock != kNone) {
        // The socket layer hands out one socket per address: a peer entry
        // that still holds this socket keeps it.
        PeerEntry* holder = nullptr;
        for (QVListLink* l = m_used.head; l && !holder; l = l->next)
            if (FromTable(l)->sock == sn->sock)
                holder = FromTable(l);
        if (holder)
            m_pSocket->SetCmnParam(sn->sock, IndexOf(holder) << 16);
        else
            m_pSocket->Delete(sn->sock);
    }
    m_sockNew.Free(sn);
}

void CQVClassPeer::SockNewDropTimeout()
{
    SockNew* next = m_sockNew.FirstUsed();
    while (next) {
        SockNew* sn = next;
        next = m_sockNew.NextOf(sn);
        if (m_uNow - sn->taken <= kSockNewMaxAge)
            continue;
        qvLog(2, "ClassPeer::SockNewDropTimeout: Drop. uSock=%u", sn->sock);
        SockNewDelete(m_sockNew.IndexOf(sn), 0);
    }
}

uint32_t CQVClassPeer::SockNewPeerCreate(uint32_t index, const char* name)
{
    SockNew* sn = m_sockNew.At(index);
    uint32_t object = m_proc->ObjAdd(name, QV_CLASS_Peer, 0, QV_PEERF_BYCLASS, nullptr);
    PeerEntry* e = EntryOfObject(object);
    if (!e) {
        qvDebugOut("CQVClassPeer::SockNewPeerCreate, Add peer object failed, Name=%s", name);
        qvLog(0, "ClassPeer:SockNewPeerCreate, Add peer object failed, Name=%s", name);
        SockNewDelete(index, 0);
        return kNone;
    }
    qvDebugOut("CQVClassPeer::SockNewPeerCreate, Add peer object success, Name=%s", name);
    qvLog(3, "ClassPeer:SockNewPeerCreate, Add peer object success, Name=%s", name);
    const uint32_t entry = IndexOf(e);
    e->sock = sn->sock;
    e->addr = sn->addr;
    HashAdd(e);
    m_pSocket->SetCmnParam(e->sock, entry << 16);
    e->connected = 1;
    SetStatus(e, QV_PEER_CREATED);
    e->active = m_uNow;
    SockNewDelete(index, 1);
    return entry;
}

int CQVClassPeer::SockNewPeerMove(uint32_t index, PeerEntry* e)
{
    SockNew* sn = m_sockNew.At(index);
    qvDebugOut("CQVClassPeer::SockNewPeerMove, uInd=%u", index);
    if (e->sock != sn->sock) {
        if (e->sock != kNone) {
            m_pSocket->SendMove(e->sock, sn->sock);
            m_pSocket->Delete(e->sock);
        }
        e->sock = sn->sock;
    }
    HashRemove(e);
    e->addr = sn->addr;
    // An address names one peer: another entry still hashed under it lets go.
    uint32_t other = EntryByAddr(&e->addr);
    if (other != kNone && other != IndexOf(e)) {
        HashRemove(&m_pEntries[other]);
        m_pEntries[other].addr = QVNetAddr{};
        if (m_pEntries[other].sock == e->sock)
            m_pEntries[other].sock = kNone;
    }
    HashAdd(e);
    m_pSocket->SetCmnParam(e->sock, IndexOf(e) << 16);
    e->connected = 1;
    e->active = m_uNow;
    SockNewDelete(index, 1);
    return 1;
}

// ---- connected sockets ----

int CQVClassPeer::SocketConnect(uint32_t caller)
{
    qvDebugOut("CQVClassPeer::SocketConnect, uSockParam=%u", caller);
    return m_uAtServer ? SocketConnectAtServer(caller) : SocketConnectAtClient(caller);
}

int CQVClassPeer::SocketConnectAtClient(uint32_t caller)
{
    if ((caller & 0xFFFF) == 0) {
        PeerEntry* e = EntryOf(caller >> 16);
        return e && e->status != QV_PEER_FREE ? ClientPeerSocket(e) : 0;
    }
    if ((caller & 0xFFFF) != 0xFFFF || (caller >> 16) >= m_sockNew.Count())
        return 0;
    return ClientNewSocket(caller >> 16);
}

int CQVClassPeer::ClientPeerSocket(PeerEntry* e)
{
    char sockName[kNameSize], objName[kNameSize];
    if (e->sock == kNone || m_pSocket->GetPeerSockName(e->sock, sockName, sizeof(sockName)) != 1)
        return 0;
    sockName[kNameSize - 1] = 0;
    qvDebugOut("CQVClassPeer::SocketConnectAtClient, Peer, szSockName=%s", sockName);
    e->connected = 1;
    e->active = m_uNow;
    if (!IsServerEntry(e) && !(e->flags & QV_PEERF_SERVER)) {
        uint32_t flag = 0;
        if (m_pSocket->GetSockFlag(e->sock, &flag) == 1 && (flag & 1)) {
            HelperLANPeerReuse(e, sockName);
            return 1;
        }
        const bool same = strcmp(sockName, ObjName(e->object, objName)) == 0;
        if (!(e->flags & QV_PEERF_STATIC) && !same) {
            if (!m_status.SendStatus(e))
                PendingSet(e, QV_PEERP_STATUS);
            return 1;
        }
        if (same && e->status == QV_PEER_CREATED) {
            m_proc->ObjDisp(e->object, QV_PDISP_CONNECT);
            return 1;
        }
    }
    ReportSync(e);
    return 1;
}

int CQVClassPeer::ClientNewSocket(uint32_t index)
{
    SockNew* sn = m_sockNew.At(index);
    char sockName[kNameSize];
    if (!sn || !m_sockNew.IsUsed(sn) || sn->sock == kNone ||
        m_pSocket->GetPeerSockName(sn->sock, sockName, sizeof(sockName)) != 1)
        return 0;
    sockName[kNameSize - 1] = 0;
    qvDebugOut("CQVClassPeer::SocketConnectAtClient, SockNew, szSockName=%s", sockName);
    uint32_t object = m_proc->ObjGetHandle(sockName);
    if (object) {
        PeerEntry* e = EntryOfObject(object);
        if (!e) {
            SockNewDelete(index, 0);
            return 0;
        }
        qvDebugOut("CQVClassPeer::SocketConnectAtClient, SockNew, Same name, szSockName=%s",
                   sockName);
        uint32_t flag = 0;
        const bool lan = m_pSocket->GetSockFlag(sn->sock, &flag) == 1 && (flag & 1);
        if (lan) {
            const bool confirming = m_login.LoggedIn() && m_uPrivSvr != kNone;
            // Anyone on the LAN can announce any name: while logged in, a
            // peer the server has confirmed keeps its path, and the LAN
            // socket waits in the table (dropped after 9 s) instead of
            // taking the peer's messages over.
            if (confirming && e->status >= QV_PEER_AUTH) {
                qvDebugOut("CQVClassPeer::SocketConnectAtClient, SockNew, LAN name of a "
                           "confirmed peer left waiting, szSockName=%s",
                           sockName);
                return 1;
            }
            e->flags |= QV_PEERF_LAN;
            SockNewPeerMove(index, e);
            // While logged in the server confirms the announced name first.
            if (confirming && e->status < QV_PEER_AUTH) {
                if (!m_status.SendStatus(e))
                    PendingSet(e, QV_PEERP_STATUS);
                return 1;
            }
            if (e->status < QV_PEER_AUTH)
                SetStatus(e, QV_PEER_AUTH);
            ReportSync(e);
            return 1;
        }
        e->flags &= ~QV_PEERF_LAN;
        if (e->flags & QV_PEERF_STATIC)
            return StaticNewSocket(index, e);
        const bool moved = !AddrIsEmpty(&e->addr) && !qvAddrEqual(&e->addr, &sn->addr);
        if (!moved) {
            e->connected = 1;
            e->active = m_uNow;
        }
        if (moved || e->status < QV_PEER_AUTH) {
            if (!m_status.SendStatus(e))
                PendingSet(e, QV_PEERP_STATUS);
            return 1;
        }
        SockNewPeerMove(index, e);
        ReportSync(e);
        return 1;
    }
    uint32_t holder = EntryByAddr(&sn->addr);
    if (holder != kNone) {
        qvDebugOut("CQVClassPeer::SocketConnectAtClient, SockNew, Same address, szSockName=%s",
                   sockName);
        PeerEntry* old = &m_pEntries[holder];
        if (old->sock == sn->sock)
            old->sock = kNone; // the socket now waits here; the old peer must not delete it
        m_proc->ObjDelete(old->object);
    }
    uint32_t entry = SockNewPeerCreate(index, sockName);
    if (entry == kNone)
        return 0;
    m_proc->ObjDisp(m_pEntries[entry].object, QV_PDISP_CONNECT);
    return 1;
}

void CQVClassPeer::HelperLANPeerReuse(PeerEntry* e, const char* sockName)
{
    char objName[kNameSize];
    if (strcmp(ObjName(e->object, objName), sockName) == 0) {
        m_proc->ObjDisp(e->object, QV_PDISP_CONNECT);
        return;
    }
    qvDebugOut("CQVClassPeer::HelperLANPeerReuse, Peer=%s, szSockName=%s", objName, sockName);
    const uint32_t sock = e->sock;
    const QVNetAddr addr = e->addr;
    e->sock = kNone;
    HashRemove(e);
    e->addr = QVNetAddr{};
    m_proc->ObjDelete(e->object);
    uint32_t object = m_proc->ObjGetHandle(sockName);
    if (!object)
        object = m_proc->ObjAdd(sockName, QV_CLASS_Peer, 0, QV_PEERF_BYCLASS, nullptr);
    PeerEntry* ne = EntryOfObject(object);
    if (!ne) {
        m_pSocket->Delete(sock);
        return;
    }
    if (ne->sock != kNone && ne->sock != sock) {
        m_pSocket->SendMove(ne->sock, sock);
        m_pSocket->Delete(ne->sock);
    }
    HashRemove(ne);
    ne->sock = sock;
    ne->addr = addr;
    HashAdd(ne);
    m_pSocket->SetCmnParam(sock, IndexOf(ne) << 16);
    ne->connected = 1;
    ne->active = m_uNow;
    m_proc->ObjDisp(ne->object, QV_PDISP_CONNECT);
}

int CQVClassPeer::SocketConnectAtServer(uint32_t caller)
{
    char sockName[kNameSize], objName[kNameSize];
    if ((caller & 0xFFFF) == 0xFFFF) {
        const uint32_t index = caller >> 16;
        SockNew* sn = m_sockNew.At(index);
        if (!sn || !m_sockNew.IsUsed(sn) || sn->sock == kNone ||
            m_pSocket->GetPeerSockName(sn->sock, sockName, sizeof(sockName)) != 1)
            return 0;
        sockName[kNameSize - 1] = 0;
        qvDebugOut("CQVClassPeer::SocketConnectAtServer, SockNew, szSockName=%s", sockName);
        uint32_t named = m_proc->ObjGetHandle(sockName);
        if (named && !EntryOfObject(named)) {
            SockNewDelete(index, 0);
            return 0;
        }
        uint32_t holder = EntryByAddr(&sn->addr);
        if (holder != kNone) {
            PeerEntry* old = &m_pEntries[holder];
            ObjName(old->object, objName);
            if (strcmp(objName, sockName) != 0 && !PeerAddrNameCheck(objName)) {
                if (old->sock == sn->sock)
                    old->sock = kNone;
                m_proc->ObjDelete(old->object);
            } else {
                // The same peer reconnecting: it takes the new socket at
                // once instead of waiting for the old one to time out.
                SockNewPeerMove(index, old);
                SetStatus(old, QV_PEER_CREATED);
                return 1;
            }
        }
        char addrName[kNameSize];
        if (!PeerAddrNameBuild(&sn->addr, addrName, sizeof(addrName))) {
            SockNewDelete(index, 0);
            return 0;
        }
        uint32_t entry = SockNewPeerCreate(index, addrName);
        qvDebugOut("CQVClassPeer::SocketConnectAtServer, SockNew, create, szAddrName=%s", addrName);
        return entry != kNone ? 1 : 0;
    }
    PeerEntry* e = (caller & 0xFFFF) == 0 ? EntryOf(caller >> 16) : nullptr;
    if (!e || e->status == QV_PEER_FREE || e->sock == kNone ||
        m_pSocket->GetPeerSockName(e->sock, sockName, sizeof(sockName)) != 1 ||
        !m_proc->ObjGetName(e->object, objName, sizeof(objName)))
        return 0;
    sockName[kNameSize - 1] = 0;
    objName[kNameSize - 1] = 0;
    qvDebugOut("CQVClassPeer::SocketConnectAtServer, Peer, szSockName=%s", sockName);
    e->connected = 1;
    e->active = m_uNow;
    if (strcmp(sockName, objName) != 0 && !PeerAddrNameCheck(objName))
        SetStatus(e, QV_PEER_CREATED);
    return 1;
}

// ---- server node: peers going offline ----

// Event 33 or 44 on the self peer object with the peer's name; its handle
// is a multicast of the self peer (method 6 or 17, the peer as destination)
// that carries the host's answer back. 1 when the host has it.
int CQVClassPeer::OfflineEvent(PeerEntry* e, uint32_t event, uint32_t method, uint32_t nameSize,
                               uint32_t peer)
{
    if (!m_uSelfPeer)
        return 0;
    char name[kNameSize];
    ObjName(e->object, name);
    uint32_t dest = e->object;
    uint32_t mcast = m_proc->MCastAlloc(m_uSelfPeer, method, 0, &dest, 1, 0, kOfflineTimeout, 0);
    if (!mcast)
        return 0;
    int posted;
    if (m_textMode) {
        m_event.Clear();
        if (!m_event.Add("User", name)) {
            m_proc->MCastFree(mcast);
            return 0;
        }
        posted = m_proc->ObjExtRequest(m_uSelfPeer, event, m_event.Str(), 0, mcast, peer, 1);
    } else {
        char fixed[256] = {};
        snprintf(fixed, nameSize, "%s", name);
        posted = m_proc->ObjExtRequest(m_uSelfPeer, event, fixed, nameSize, mcast, peer, 0);
    }
    if (!posted) {
        m_proc->MCastFree(mcast);
        return 0;
    }
    return 1;
}

void CQVClassPeer::HelperPeerOffline(PeerEntry* e)
{
    if (OfflineEvent(e, QV_PEV_USEROFF, QV_PMSG_USERGONE, 128, e->object))
        return; // PeerGone follows the host's answer
    if (m_uPeerCount)
        m_uPeerCount--;
    PeerGone(e);
}

void CQVClassPeer::HelperAgentOffline(PeerEntry* e)
{
    if (OfflineEvent(e, QV_PEV_AGENTOFF, QV_PMSG_AGENTGONE, 256, e->agentObject))
        return;
    if (m_uPeerCount)
        m_uPeerCount--;
    m_proc->ObjDelete(e->object);
}

// The host answered event 33 or 44, or did not answer in time: the peer is
// cleaned up now, so that its user name does not stay on a dead entry.
int CQVClassPeer::OfflineReply(uint32_t mcast, uint32_t method)
{
    uint32_t peers[1] = {0};
    uint32_t count = 1;
    if (!m_proc->MCastPeers(mcast, peers, &count))
        count = 0;
    m_proc->MCastFree(mcast);
    PeerEntry* e = count ? EntryOfObject(peers[0]) : nullptr;
    if (!e || !m_uAtServer)
        return 0;
    if (m_uPeerCount)
        m_uPeerCount--;
    if (method == QV_PMSG_AGENTGONE)
        m_proc->ObjDelete(e->object);
    else if (e->status >= QV_PEER_AUTH)
        PeerGone(e);
    return 0;
}

void CQVClassPeer::PeerGone(PeerEntry* e)
{
    if (IQVLoginService* svc = LoginSvc())
        svc->OnPeerGone(IndexOf(e));
    char name[kNameSize];
    ObjName(e->object, name);
    if (name[0] && !PeerAddrNameCheck(name)) {
        m_pDirect->GroupPeerRefresh(e->object);
        m_sync.PeerObjectsSync(e, 0);
        SendSyncReport(e->object, 0, 0);
        PeerAddrNameSet(e);
    }
    // Answers still expected from the peer will not come.
    uint32_t first = 0;
    if (m_proc->ObjGetInfo(e->object, nullptr, nullptr, nullptr, &first)) {
        for (uint32_t m = first; m;) {
            uint32_t next = m_proc->MCastNext(m, 0);
            uint32_t method = 0;
            if (m_proc->MCastInfo(m, nullptr, &method, nullptr, nullptr, nullptr) &&
                (method == QV_PMSG_LOGINREPLY || method == QV_PMSG_STATUSREPLY ||
                 method == QV_PMSG_CALLREPLY || method == QV_PMSG_AGENTREPLY))
                m_proc->MCastFree(m);
            m = next;
        }
    }
    e->type = 0;
    // With a login service the connection keeps the client's handle of its
    // server object: a request that still comes on it without a session is
    // answered with message 13 (which needs that handle), and a client with
    // automatic relogin then logs in again.
    if (m_uSelfPeer && !LoginSvc())
        m_pDirect->ObjectSyncSet(m_uSelfPeer, 0, e->object);
    SetStatus(e, QV_PEER_CREATED);
}

void CQVClassPeer::SendReplyNoAuth(PeerEntry* e)
{
    qvDebugOut("CQVClassPeer::SendReplyNoAuth, uPeer=%u", e->object);
    const uint8_t zero[4] = {0, 0, 0, 0};
    if (m_uSelfPeer)
        SendViaMCast(m_uSelfPeer, e->object, QV_PMSG_NOAUTH, 0, 0, zero, sizeof(zero), 0);
}

// ---- LAN search and announcement ----

IQVSocketLANPriv* CQVClassPeer::LanDriver()
{
    return qvLANPrivOf(m_pSocket);
}

int CQVClassPeer::ReqLanScan(PeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    QVLanScanReq req{};
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        const char* peer = m_req.Get("Peer");
        if (peer && strlen(peer) >= sizeof(req.peer))
            return QV_ERR_PARAM;
        if (peer)
            snprintf(req.peer, sizeof(req.peer), "%s", peer);
        if (!m_req.GetUInt("Timeout", &req.timeout))
            return QV_ERR_PARAM;
        if (m_req.Get("KeepFresh") && !m_req.GetUInt("KeepFresh", &req.keepFresh))
            return QV_ERR_PARAM;
    } else {
        if (qvReqCheckFixed(data, size, sizeof(req)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&req, data, sizeof(req));
        if (!memchr(req.peer, 0, sizeof(req.peer)))
            return QV_ERR_PARAM;
    }
    if (req.timeout == 0)
        return QV_ERR_PARAM;
    if (m_uAtServer)
        return QV_ERR_STATE;
    if (e->flags & QV_PEERF_AGENTS)
        return QV_ERR_METHOD;
    IQVSocketLANPriv* lan = LanDriver();
    if (!lan)
        return QV_ERR_SYSTEM;
    uint32_t waiter = m_proc->WaiterAlloc(e->object, req.timeout, QV_PWAIT_LANSCAN, handle);
    if (!waiter)
        return QV_ERR_SYSTEM;
    if (!lan->ScanStart(req.keepFresh)) {
        m_proc->WaiterTake(waiter, nullptr, nullptr);
        return QV_ERR_SYSTEM;
    }
    if (!req.peer[0])
        return QV_ERR_LATER;
    // A peer that answers at once is replied to at once; the wait is short
    // and bounded (20 x 50 ms), as the driver answers from its own thread.
    for (uint32_t i = 0; i < kLanScanTries; i++) {
        if (lan->ScanHasResult(req.peer)) {
            m_proc->WaiterTake(waiter, nullptr, nullptr);
            HelperLanList(e, handle);
            return QV_OK;
        }
        if (i + 1 < kLanScanTries)
            qvSleep(kLanScanPauseMs);
    }
    return QV_ERR_LATER;
}

int CQVClassPeer::HelperLanList(PeerEntry* e, uint32_t handle)
{
    IQVSocketLANPriv* lan = LanDriver();
    uint32_t count = lan ? lan->ScanGet(nullptr, 0) : 0;
    QVLanScanItem* items = count ? new (std::nothrow) QVLanScanItem[count] : nullptr;
    if (!lan || (count && !items)) {
        m_proc->ObjReply(e->object, 1, nullptr, 0, handle, 0);
        return 0;
    }
    count = count ? lan->ScanGet(items, count) : 0;
    int r;
    if (m_textMode) {
        CQVEventText list;
        bool ok = true;
        for (uint32_t i = 0; i < count && ok; i++) {
            char addr[64];
            CQVEventText one;
            items[i].name[sizeof(items[i].name) - 1] = 0;
            // The name is the element's key: escaped like any value, so that
            // a LAN host cannot add elements of its own.
            CQVStrBuf key(items[i].name);
            ok = (!items[i].name[0] || !key.Empty()) && qvOMLEncode(key) &&
                qvAddrToText(&items[i].addr, addr, sizeof(addr)) && one.Add("Addr", addr) &&
                list.AddRaw(key.Str(), one.Str());
        }
        m_event.Clear();
        ok = ok && m_event.AddUInt("Size", count) && m_event.AddRaw("PeerList", list.Str());
        r = ok ? m_proc->ObjReply(e->object, 0, m_event.Str(), 0, handle, 1)
               : m_proc->ObjReply(e->object, 1, nullptr, 0, handle, 0);
    } else {
        const uint32_t bytes = 4 + count * static_cast<uint32_t>(sizeof(QVLanScanItem));
        uint8_t* out = new (std::nothrow) uint8_t[bytes];
        if (!out) {
            r = m_proc->ObjReply(e->object, 1, nullptr, 0, handle, 0);
        } else {
            memcpy(out, &count, 4);
            if (count)
                memcpy(out + 4, items, count * sizeof(QVLanScanItem));
            r = m_proc->ObjReply(e->object, 0, out, bytes, handle, 0);
            delete[] out;
        }
    }
    delete[] items;
    return r;
}

int CQVClassPeer::ParamLan(const char* value)
{
    CQVReqText text;
    if (!text.Set(value))
        return QV_ERR_SYSTEM;
    uint32_t enable = 0;
    if (text.Get("Enable") && !text.GetUInt("Enable", &enable))
        return QV_ERR_PARAM;
    const char* peer = text.Get("Peer");
    char peerName[kNameSize] = {};
    if (peer && strlen(peer) >= kNameSize)
        return QV_ERR_PARAM;
    if (peer)
        snprintf(peerName, sizeof(peerName), "%s", peer);
    const char* label = text.Get("Label");
    char labelText[kNameSize] = {};
    if (label && strlen(label) >= kNameSize)
        return QV_ERR_PARAM;
    if (label)
        snprintf(labelText, sizeof(labelText), "%s", label);
    char name[kNameSize] = {};
    if (m_uSelfPeer)
        ObjName(m_uSelfPeer, name);
    if (!name[0] && m_login.User())
        snprintf(name, sizeof(name), "%s", m_login.User());
    if (!name[0])
        snprintf(name, sizeof(name), "%s", peerName);
    if (enable && !name[0])
        return QV_ERR_PARAM;
    IQVSocketLANPriv* lan = LanDriver();
    if (!lan)
        return QV_ERR_SYSTEM;
    return lan->Enable(enable ? 1 : 0, 0, name, labelText) ? QV_OK : QV_ERR_SYSTEM;
}

// ---- socket reports: drops, lost peers, waits for a status, NAT64, the
// server's address changed ----

void CQVClassPeer::DispSvrAddrChange()
{
    for (QVListLink* l = m_used.head; l; l = l->next) {
        PeerEntry* e = FromTable(l);
        if (!IsServerEntry(e) && !(e->flags & QV_PEERF_STATIC) && e->sock != kNone)
            m_pSocket->AddrRenew(e->sock);
    }
}

int CQVClassPeer::SocketDrop(uint32_t caller)
{
    const uint32_t index = caller >> 16;
    if ((caller & 0xFFFF) == 0xFFFF) {
        if (index >= m_sockNew.Count() || m_sockNew.At(index)->sock == kNone)
            return 0;
        SockNewDelete(index, 0);
        return 1;
    }
    PeerEntry* e = EntryOf(index);
    if (!e || e->status == QV_PEER_FREE || !e->object)
        return 0;
    if (!IsServerEntry(e) && !(e->flags & QV_PEERF_SERVER)) {
        char name[kNameSize];
        qvDebugOut("CQVClassPeer:SocketDrop, uPrivID=%u, uObject=%u, szPeer=%s", index, e->object,
                   ObjName(e->object, name));
        if (IQVLoginService* svc = LoginSvc())
            svc->OnPeerGone(index);
        m_proc->ObjNotify(e->object, QV_PNOTE_PEERLOST, 0, 0);
    } else {
        m_proc->ObjNotify(e->object, QV_PNOTE_SERVERLOST, 0, 0);
    }
    return 1;
}

void CQVClassPeer::PeerLost(PeerEntry* e)
{
    if (m_uAtServer) {
        if (e->status < QV_PEER_AUTH)
            m_proc->ObjDelete(e->object);
        else if (e->flags & QV_PEERF_AGENTS)
            HelperAgentOffline(e);
        else
            HelperPeerOffline(e);
        return;
    }
    if (e->flags & QV_PEERF_STATIC)
        StaticPeerLost(e);
    else if (e->flags & QV_PEERF_LAN)
        SetStatus(e, QV_PEER_CREATED);
    else if (!m_status.SendStatus(e))
        PendingSet(e, QV_PEERP_STATUS);
}

int CQVClassPeer::SocketWaitStatus(uint32_t caller)
{
    if (caller & 0xFFFF)
        return 0;
    PeerEntry* e = EntryOf(caller >> 16);
    if (!e || e->status == QV_PEER_FREE || !e->object)
        return 0;
    if (!e->infoWaiter)
        e->infoWaiter = m_proc->WaiterAlloc(e->object, m_param.StatusWait(), QV_PWAIT_INFO, 0);
    return e->infoWaiter ? 1 : 0;
}

int CQVClassPeer::SocketNat64Detected()
{
    return m_status.Nat64Detected();
}
