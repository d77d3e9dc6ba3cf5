// The Peer class's incoming sockets, LAN peers and server-node peers
// (CQVPeerSocket.h): the new-socket table and what a socket's handshake
// binds it to, address names, LAN peers, the LAN search and announcement,
// and a server node's peers going offline.
#include "CQVPeerSocket.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "IQVClassProc.h"
#include "IQVLoginService.h"
#include "IQVNodePeer.h"
#include "IQVNodeSocket.h"
#include "IQVSocketLANPriv.h"
#include "qvDebug.h"
#include "qvOML.h"
#include "qvResolve.h"
#include "qvUtil.h"

namespace {

// Decides what an incoming or dialled socket becomes once its handshake has given a name. A new
// socket waits in a table slot until SocketConnect gives it to an existing peer, makes a peer for
// it, drops it or leaves it waiting. The socket's caller value says who gets its events, so each
// handover from slot to peer must also call SetCmnParam. On a server node the code also asks the
// host about departing peers and cleans up after the answer. The LAN search and announcement go
// through the LAN driver.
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
// ReqLanScan copies a caller's raw bytes straight into this struct, so its layout is part of the
// request: 128 + 4 + 4 = 136, without padding.
static_assert(sizeof(QVLanScanReq) == 136, "LAN scan request: name and two words");

bool AddrIsEmpty(const QVNetAddr* addr)
{
    // Both parts must be zero: an address with a port but no ip, or the reverse, does not count as
    // empty.
    static const QVNetAddr zero{};
    return memcmp(addr->ip, zero.ip, sizeof(zero.ip)) == 0 && addr->port == 0;
}

} // namespace

void CQVPeerSocket::SetServices(IQVClassProc* proc, IQVSocketLayer* socket, IQVNodeDirect* direct)
{
    m_proc = proc;
    m_socket = socket;
    m_direct = direct;
}

int CQVPeerSocket::Init(uint32_t maxObjects)
{
    m_peerCount = 0;
    // The two sizes meet at 512 objects, where 512 / 16 is also 32; 4096 objects give 256 slots.
    return m_sockNew.Init(maxObjects < 512 ? 32 : maxObjects / 16);
}

void CQVPeerSocket::Clean()
{
    // Passing the socket layer makes the table delete the sockets that still wait in it, which its
    // destructor would not do.
    m_sockNew.Clean(m_socket);
}

// ---- address names ----

int CQVPeerSocket::PeerAddrNameBuild(const QVNetAddr* addr, char* buffer, uint32_t size)
{
    // Asking for a full QV_PEER_NAME buffer up front leaves room for the prefix, so the
    // subtraction below cannot wrap.
    if (!addr || !buffer || size < QV_PEER_NAME)
        return 0;
    const size_t prefix = strlen(QV_PEER_ADDR_PREFIX);
    memcpy(buffer, QV_PEER_ADDR_PREFIX, prefix);
    return qvAddrToTextRaw(addr, buffer + prefix, size - static_cast<uint32_t>(prefix));
}

int CQVPeerSocket::PeerAddrNameSet(QVPeerEntry* e)
{
    char name[QV_PEER_NAME];
    // Needs the entry's object and its current address; PeerGone uses this to replace a user name
    // with the address name.
    if (!e->object || !PeerAddrNameBuild(&e->addr, name, sizeof(name)))
        return 0;
    return m_direct->ObjectSetName(e->object, name);
}

// ---- the new-socket table ----

int CQVPeerSocket::SocketNew(uint32_t newSockId)
{
    const uint32_t index = SockNewAdd(newSockId);
    if (index == QV_PEER_NONE)
        return 0;
    // The socket layer keeps one socket per address: when a static peer (or
    // the server) dialled that address at a client while this handshake was
    // on its way, the socket is that peer's and stays with it (its events go
    // to the peer, not to the table).
    QVPeerEntry* holder =
        m_env->AtServer() ? nullptr : m_env->EntryBySock(m_sockNew.At(index)->sock);
    if (holder && (holder->flags & (QV_PEERF_SERVER | QV_PEERF_STATIC))) {
        qvDebugOut("CQVClassPeer::SocketNew, socket held by peer, uPrivID=%u",
                   m_env->IndexOf(holder));
        // SockNewAdd registered the socket under the table slot, so its events are pointed back to
        // the holder before the slot is given up. The 1 keeps the socket open, as the holder uses
        // it.
        m_socket->SetCmnParam(holder->sock, m_env->IndexOf(holder) << 16);
        SockNewDelete(index, 1);
    }
    return 1;
}

uint32_t CQVPeerSocket::SockNewAdd(uint32_t newSockId)
{
    // The slot is taken before the socket is added because its index goes into the socket's
    // parameter. Until Use it is in no list, so the duplicate scan below cannot meet it.
    QVPeerSockNew* sn = m_sockNew.Take();
    if (!sn)
        return QV_PEER_NONE;
    const uint32_t index = m_sockNew.IndexOf(sn);
    // Slot 5 gives 0x0005FFFF; the low half 0xFFFF tells SocketConnect that the high half is a
    // slot and not a peer entry.
    const uint32_t cmn = index << 16 | 0xFFFF;
    QVNetAddr addr{};
    int sock = m_socket->Add(&addr, newSockId, cmn, 0);
    if (sock < 0) {
        // At a client only a created peer may make room: an incoming
        // socket never evicts an established one.
        if (!m_env->GetOld(m_env->AtServer() ? 0 : 1)) {
            qvDebugOut("CQVClassPeer::SockNewAdd, Release old peer failed");
            qvLog(0, "ClassPeer::SockNewAdd, Release old peer failed");
        } else {
            // One more try, now that GetOld has released a peer; a second failure gives up.
            sock = m_socket->Add(&addr, newSockId, cmn, 0);
            if (sock < 0) {
                qvDebugOut("CQVClassPeer::SockNewAdd, Add socket failed");
                qvLog(0, "ClassPeer::SockNewAdd, Add socket failed");
            }
        }
        if (sock < 0) {
            // Nothing has been written to the slot yet, so it can go back to the free list as it
            // is.
            m_sockNew.Untake(sn);
            qvDebugOut("CQVClassPeer::SockNewAdd, Add socket failed. uInd=%u", index);
            return QV_PEER_NONE;
        }
    }
    // A socket id or address may wait in one slot only, so older slots with the same one give way.
    // The next slot is fetched first because SockNewDelete moves the current one to the free list.
    QVPeerSockNew* next = m_sockNew.FirstUsed();
    while (next) {
        QVPeerSockNew* other = next;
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
    sn->taken = m_env->Now();
    sn->addr = addr;
    // Joining the used list at its end, after the scan, keeps that list oldest first.
    m_sockNew.Use(sn);
    qvDebugOut("CQVClassPeer::SockNewAdd, success. uInd=%u", index);
    return index;
}

void CQVPeerSocket::SockNewDelete(uint32_t index, uint32_t keepSock)
{
    // With keepSock set the socket has another owner and only the slot is freed. Otherwise the
    // socket is deleted too, unless a peer entry still holds it; that entry then gets its events.
    // An index out of range does nothing.
    QVPeerSockNew* sn = m_sockNew.At(index);
    if (!sn)
        return;
    qvDebugOut("CQVClassPeer::SockNewDelete, uInd=%u, iSock=%d, uKeepSock=%u", index,
               static_cast<int>(sn->sock == QV_PEER_NONE ? -1 : static_cast<int>(sn->sock)),
               keepSock);
    if (!keepSock && sn->sock != QV_PEER_NONE) {
        // The socket layer hands out one socket per address: a peer entry
        // that still holds this socket keeps it.
        QVPeerEntry* holder = m_env->SockHolder(sn->sock);
        if (holder)
            m_socket->SetCmnParam(sn->sock, m_env->IndexOf(holder) << 16);
        else
            m_socket->Delete(sn->sock);
    }
    m_sockNew.Free(sn);
}

void CQVPeerSocket::SockNewDropTimeout()
{
    QVPeerSockNew* next = m_sockNew.FirstUsed();
    while (next) {
        QVPeerSockNew* sn = next;
        next = m_sockNew.NextOf(sn);
        // A socket taken at second 100 is still kept at 109 (9 <= 9) and dropped at 110.
        if (m_env->Now() - sn->taken <= kSockNewMaxAge)
            continue;
        qvLog(2, "ClassPeer::SockNewDropTimeout: Drop. uSock=%u", sn->sock);
        SockNewDelete(m_sockNew.IndexOf(sn), 0);
    }
}

uint32_t CQVPeerSocket::SockNewPeerCreate(uint32_t index, const char* name)
{
    QVPeerSockNew* sn = m_sockNew.At(index);
    uint32_t object = m_proc->ObjAdd(name, QV_CLASS_Peer, 0, QV_PEERF_BYCLASS, nullptr);
    QVPeerEntry* e = m_env->EntryOfObject(object);
    if (!e) {
        qvDebugOut("CQVClassPeer::SockNewPeerCreate, Add peer object failed, Name=%s", name);
        qvLog(0, "ClassPeer:SockNewPeerCreate, Add peer object failed, Name=%s", name);
        // No peer took the socket over, so it goes together with its slot.
        SockNewDelete(index, 0);
        return QV_PEER_NONE;
    }
    qvDebugOut("CQVClassPeer::SockNewPeerCreate, Add peer object success, Name=%s", name);
    qvLog(3, "ClassPeer:SockNewPeerCreate, Add peer object success, Name=%s", name);
    const uint32_t entry = m_env->IndexOf(e);
    e->sock = sn->sock;
    e->addr = sn->addr;
    // The hash finds entries by address, so the address has to be set before the entry is added.
    m_env->HashAdd(e);
    m_socket->SetCmnParam(e->sock, entry << 16);
    e->connected = 1;
    m_env->SetStatus(e, QV_PEER_CREATED);
    e->active = m_env->Now();
    // The entry owns the socket from here on, so only the slot is freed.
    SockNewDelete(index, 1);
    return entry;
}

int CQVPeerSocket::SockNewPeerMove(uint32_t index, QVPeerEntry* e)
{
    // Gives a waiting socket to a peer that already exists. The peer's status is left alone;
    // callers raise or reset it themselves.
    QVPeerSockNew* sn = m_sockNew.At(index);
    qvDebugOut("CQVClassPeer::SockNewPeerMove, uInd=%u", index);
    if (e->sock != sn->sock) {
        if (e->sock != QV_PEER_NONE) {
            // Messages queued on the old socket move to the new one before the old one is deleted,
            // or they would go with it.
            m_socket->SendMove(e->sock, sn->sock);
            m_env->SockDelete(e->sock, e->object);
        }
        e->sock = sn->sock;
    }
    // The entry must leave the hash while it still has its old address, and is added again once
    // the new one is set.
    m_env->HashRemove(e);
    e->addr = sn->addr;
    // An address names one peer: another entry still hashed under it lets go.
    uint32_t other = m_env->EntryByAddr(&e->addr);
    if (other != QV_PEER_NONE && other != m_env->IndexOf(e)) {
        QVPeerEntry* o = m_env->EntryOf(other);
        m_env->HashRemove(o);
        o->addr = QVNetAddr{};
        // Two entries must not hold one socket, so the other entry only forgets it; deleting it
        // would cut off the peer that just received it.
        if (o->sock == e->sock)
            o->sock = QV_PEER_NONE;
    }
    m_env->HashAdd(e);
    m_socket->SetCmnParam(e->sock, m_env->IndexOf(e) << 16);
    e->connected = 1;
    e->active = m_env->Now();
    SockNewDelete(index, 1);
    return 1;
}

// The socket layer dropped a socket still waiting in the table.
int CQVPeerSocket::SockNewDrop(uint32_t index)
{
    // A slot without a socket gives 0, so a late event for a slot already freed changes nothing.
    if (index >= m_sockNew.Count() || m_sockNew.At(index)->sock == QV_PEER_NONE)
        return 0;
    SockNewDelete(index, 0);
    return 1;
}

// ---- connected sockets ----

int CQVPeerSocket::SocketConnect(uint32_t caller)
{
    qvDebugOut("CQVClassPeer::SocketConnect, uSockParam=%u", caller);
    // Both sides read caller in the same way. A client names a new peer as the socket announced
    // it, while a server names it after its address.
    return m_env->AtServer() ? SocketConnectAtServer(caller) : SocketConnectAtClient(caller);
}

int CQVPeerSocket::SocketConnectAtClient(uint32_t caller)
{
    // A low half of 0 means a peer entry and 0xFFFF a table slot: 0x00030000 is entry 3 and
    // 0x0003FFFF is slot 3. Other values are refused.
    if ((caller & 0xFFFF) == 0) {
        QVPeerEntry* e = m_env->EntryOf(caller >> 16);
        return e && e->status != QV_PEER_FREE ? ClientPeerSocket(e) : 0;
    }
    if ((caller & 0xFFFF) != 0xFFFF || (caller >> 16) >= m_sockNew.Count())
        return 0;
    return ClientNewSocket(caller >> 16);
}

int CQVPeerSocket::ClientPeerSocket(QVPeerEntry* e)
{
    char sockName[QV_PEER_NAME], objName[QV_PEER_NAME];
    // Finishes the handshake on a socket the peer already holds. What follows depends on whether
    // the announced name is the peer's own name and whether the socket came over the LAN.
    if (e->sock == QV_PEER_NONE ||
        m_socket->GetPeerSockName(e->sock, sockName, sizeof(sockName)) != 1)
        return 0;
    sockName[QV_PEER_NAME - 1] = 0;
    qvDebugOut("CQVClassPeer::SocketConnectAtClient, Peer, szSockName=%s", sockName);
    e->connected = 1;
    e->active = m_env->Now();
    if (!m_env->IsServerEntry(e) && !(e->flags & QV_PEERF_SERVER)) {
        uint32_t flag = 0;
        // Bit 0 of the flag marks a LAN socket, where the address may now belong to a peer of
        // another name; HelperLANPeerReuse sorts that out.
        if (m_socket->GetSockFlag(e->sock, &flag) == 1 && (flag & 1)) {
            HelperLANPeerReuse(e, sockName);
            return 1;
        }
        const bool same = strcmp(sockName, m_env->ObjName(e->object, objName)) == 0;
        // A peer that is not static and answers under another name is not reported as connected. A
        // status request goes out instead, and is marked pending when it cannot be sent.
        if (!(e->flags & QV_PEERF_STATIC) && !same) {
            if (!m_env->SendStatus(e))
                m_env->PendingSet(e, QV_PEERP_STATUS);
            return 1;
        }
        // The expected name answered and the peer is still at its first status, so the connect
        // step runs, with the count of offline asks set afresh.
        if (same && e->status == QV_PEER_CREATED) {
            e->offlineAsks = QV_PEER_OFFLINE_ASKS;
            m_proc->ObjDisp(e->object, QV_PDISP_CONNECT);
            return 1;
        }
    }
    // Reached by server entries, by static peers that announced another name, and by peers with
    // the right name that are past QV_PEER_CREATED.
    m_env->ReportSync(e);
    return 1;
}

int CQVPeerSocket::ClientNewSocket(uint32_t index)
{
    QVPeerSockNew* sn = m_sockNew.At(index);
    char sockName[QV_PEER_NAME];
    // The IsUsed test turns away events for a slot that has gone back to the free list.
    if (!sn || !m_sockNew.IsUsed(sn) || sn->sock == QV_PEER_NONE ||
        m_socket->GetPeerSockName(sn->sock, sockName, sizeof(sockName)) != 1)
        return 0;
    sockName[QV_PEER_NAME - 1] = 0;
    qvDebugOut("CQVClassPeer::SocketConnectAtClient, SockNew, szSockName=%s", sockName);
    uint32_t object = m_proc->ObjGetHandle(sockName);
    if (object) {
        QVPeerEntry* e = m_env->EntryOfObject(object);
        // The name belongs to an object that is not a peer, so the socket cannot be bound to it
        // and is dropped.
        if (!e) {
            SockNewDelete(index, 0);
            return 0;
        }
        qvDebugOut("CQVClassPeer::SocketConnectAtClient, SockNew, Same name, szSockName=%s",
                   sockName);
        uint32_t flag = 0;
        const bool lan = m_socket->GetSockFlag(sn->sock, &flag) == 1 && (flag & 1);
        if (lan) {
            const bool confirming = m_env->LoggedIn() && m_env->ServerEntry() != QV_PEER_NONE;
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
                if (!m_env->SendStatus(e))
                    m_env->PendingSet(e, QV_PEERP_STATUS);
                return 1;
            }
            // Reached only when no server can confirm the name: the LAN name is then accepted as
            // announced and the peer rises to QV_PEER_AUTH.
            if (e->status < QV_PEER_AUTH)
                m_env->SetStatus(e, QV_PEER_AUTH);
            m_env->ReportSync(e);
            return 1;
        }
        e->flags &= ~QV_PEERF_LAN;
        if (e->flags & QV_PEERF_STATIC)
            return StaticNewSocket(index, e);
        // A peer without a known address has not moved; only a known address that differs from the
        // socket's counts.
        const bool moved = !AddrIsEmpty(&e->addr) && !qvAddrEqual(&e->addr, &sn->addr);
        if (!moved) {
            e->connected = 1;
            e->active = m_env->Now();
        }
        // The socket is not bound yet: it stays in its slot while the status request is out, and
        // the age limit drops it if nothing claims it.
        if (moved || e->status < QV_PEER_AUTH) {
            e->offlineAsks = QV_PEER_OFFLINE_ASKS;
            if (!m_env->SendStatus(e))
                m_env->PendingSet(e, QV_PEERP_STATUS);
            return 1;
        }
        // Here the peer is at least at QV_PEER_AUTH and its address is either the same or was
        // empty, so it takes the socket at once.
        SockNewPeerMove(index, e);
        m_env->ReportSync(e);
        return 1;
    }
    // The name is new, but another peer may still sit at this address. That peer is deleted first,
    // as an address names one peer.
    uint32_t holder = m_env->EntryByAddr(&sn->addr);
    if (holder != QV_PEER_NONE) {
        qvDebugOut("CQVClassPeer::SocketConnectAtClient, SockNew, Same address, szSockName=%s",
                   sockName);
        QVPeerEntry* old = m_env->EntryOf(holder);
        if (old->sock == sn->sock)
            old->sock = QV_PEER_NONE; // the socket now waits here; the old peer must not delete it
        m_proc->ObjDelete(old->object);
    }
    uint32_t entry = SockNewPeerCreate(index, sockName);
    if (entry == QV_PEER_NONE)
        return 0;
    QVPeerEntry* created = m_env->EntryOf(entry);
    created->offlineAsks = QV_PEER_OFFLINE_ASKS;
    m_proc->ObjDisp(created->object, QV_PDISP_CONNECT);
    return 1;
}

// An incoming socket announcing the name of a static peer (not over the
// LAN). It takes the socket unless its own socket to another address has
// already connected; messages queued on its own socket move along.
int CQVPeerSocket::StaticNewSocket(uint32_t index, QVPeerEntry* e)
{
    QVPeerSockNew* sn = m_sockNew.At(index);
    // An empty address counts as the same, so a static peer whose address is not known yet accepts
    // the socket.
    const bool sameAddr = AddrIsEmpty(&e->addr) || qvAddrEqual(&e->addr, &sn->addr);
    if (!sameAddr && e->sock != QV_PEER_NONE && e->sock != sn->sock && e->connected) {
        qvDebugOut("CQVClassPeer::StaticNewSocket, own socket connected first, uPrivID=%u",
                   m_env->IndexOf(e));
        // The new socket is left in its slot, where the age limit drops it later.
        return 1;
    }
    qvDebugOut("CQVClassPeer::StaticNewSocket, uPrivID=%u, uInd=%u", m_env->IndexOf(e), index);
    SockNewPeerMove(index, e);
    // The status is only raised here: a static peer already above QV_PEER_AUTH keeps what it has.
    if (e->status < QV_PEER_AUTH)
        m_env->SetStatus(e, QV_PEER_AUTH);
    m_env->ReportSync(e);
    return 1;
}

void CQVPeerSocket::HelperLANPeerReuse(QVPeerEntry* e, const char* sockName)
{
    char objName[QV_PEER_NAME];
    // The name matches, so the peer keeps its object and only the connect step runs.
    if (strcmp(m_env->ObjName(e->object, objName), sockName) == 0) {
        m_proc->ObjDisp(e->object, QV_PDISP_CONNECT);
        return;
    }
    qvDebugOut("CQVClassPeer::HelperLANPeerReuse, Peer=%s, szSockName=%s", objName, sockName);
    // Socket, object and address are saved and the entry is emptied before ObjDelete, so that
    // deleting the old object does not take the socket along.
    const uint32_t sock = e->sock;
    const uint32_t oldObject = e->object;
    const QVNetAddr addr = e->addr;
    e->sock = QV_PEER_NONE;
    m_env->HashRemove(e);
    e->addr = QVNetAddr{};
    m_proc->ObjDelete(e->object);
    // The announced name may already belong to a peer, which is then reused; otherwise a new
    // object is made.
    uint32_t object = m_proc->ObjGetHandle(sockName);
    if (!object)
        object = m_proc->ObjAdd(sockName, QV_CLASS_Peer, 0, QV_PEERF_BYCLASS, nullptr);
    QVPeerEntry* ne = m_env->EntryOfObject(object);
    if (!ne) {
        // The socket was detached from its old entry and found no new one, so it has to be deleted
        // here.
        m_env->SockDelete(sock, oldObject);
        return;
    }
    // If the named peer had a socket of its own, its queued messages move to the LAN socket before
    // the old one goes.
    if (ne->sock != QV_PEER_NONE && ne->sock != sock) {
        m_socket->SendMove(ne->sock, sock);
        m_env->SockDelete(ne->sock, ne->object);
    }
    m_env->HashRemove(ne);
    ne->sock = sock;
    ne->addr = addr;
    m_env->HashAdd(ne);
    m_socket->SetCmnParam(sock, m_env->IndexOf(ne) << 16);
    ne->connected = 1;
    ne->active = m_env->Now();
    m_proc->ObjDisp(ne->object, QV_PDISP_CONNECT);
}

int CQVPeerSocket::SocketConnectAtServer(uint32_t caller)
{
    char sockName[QV_PEER_NAME], objName[QV_PEER_NAME];
    if ((caller & 0xFFFF) == 0xFFFF) {
        const uint32_t index = caller >> 16;
        QVPeerSockNew* sn = m_sockNew.At(index);
        if (!sn || !m_sockNew.IsUsed(sn) || sn->sock == QV_PEER_NONE ||
            m_socket->GetPeerSockName(sn->sock, sockName, sizeof(sockName)) != 1)
            return 0;
        sockName[QV_PEER_NAME - 1] = 0;
        qvDebugOut("CQVClassPeer::SocketConnectAtServer, SockNew, szSockName=%s", sockName);
        // A name held by an object that is not a peer is refused before the address is looked at.
        uint32_t named = m_proc->ObjGetHandle(sockName);
        if (named && !m_env->EntryOfObject(named)) {
            SockNewDelete(index, 0);
            return 0;
        }
        uint32_t holder = m_env->EntryByAddr(&sn->addr);
        if (holder != QV_PEER_NONE) {
            QVPeerEntry* old = m_env->EntryOf(holder);
            m_env->ObjName(old->object, objName);
            // A different name on an entry that has a real name means another user now has this
            // address, so the old object goes. An entry still under its address name, or with the
            // same name, is taken as the same peer.
            if (strcmp(objName, sockName) != 0 && !qvPeerAddrNameCheck(objName)) {
                // The old entry forgets the shared socket first, so that its deletion leaves the
                // socket to the waiting slot.
                if (old->sock == sn->sock)
                    old->sock = QV_PEER_NONE;
                m_proc->ObjDelete(old->object);
            } else {
                // The same peer reconnecting: it takes the new socket at
                // once instead of waiting for the old one to time out.
                SockNewPeerMove(index, old);
                // A status of QV_PEER_AUTH or above does not carry over to the new socket; the
                // peer starts again at QV_PEER_CREATED.
                m_env->SetStatus(old, QV_PEER_CREATED);
                return 1;
            }
        }
        char addrName[QV_PEER_NAME];
        // At a server the announced name is not taken for the object: the new peer is named after
        // its address.
        if (!PeerAddrNameBuild(&sn->addr, addrName, sizeof(addrName))) {
            SockNewDelete(index, 0);
            return 0;
        }
        uint32_t entry = SockNewPeerCreate(index, addrName);
        qvDebugOut("CQVClassPeer::SocketConnectAtServer, SockNew, create, szAddrName=%s", addrName);
        return entry != QV_PEER_NONE ? 1 : 0;
    }
    QVPeerEntry* e = (caller & 0xFFFF) == 0 ? m_env->EntryOf(caller >> 16) : nullptr;
    if (!e || e->status == QV_PEER_FREE || e->sock == QV_PEER_NONE ||
        m_socket->GetPeerSockName(e->sock, sockName, sizeof(sockName)) != 1 ||
        !m_proc->ObjGetName(e->object, objName, sizeof(objName)))
        return 0;
    sockName[QV_PEER_NAME - 1] = 0;
    objName[QV_PEER_NAME - 1] = 0;
    qvDebugOut("CQVClassPeer::SocketConnectAtServer, Peer, szSockName=%s", sockName);
    e->connected = 1;
    e->active = m_env->Now();
    // The peer has a real name but its socket announced another, so it falls back to
    // QV_PEER_CREATED. A peer still under its address name keeps its status.
    if (strcmp(sockName, objName) != 0 && !qvPeerAddrNameCheck(objName))
        m_env->SetStatus(e, QV_PEER_CREATED);
    return 1;
}

// ---- server node: peers going offline ----

// Event 33 or 44 on the self peer object with the peer's name; its handle
// is a multicast of the self peer (method 6 or 17, the peer as destination)
// that carries the host's answer back. 1 when the host has it.
int CQVPeerSocket::OfflineEvent(QVPeerEntry* e, uint32_t event, uint32_t method, uint32_t nameSize,
                                uint32_t peer)
{
    if (!m_env->GetSelfPeer())
        return 0;
    char name[QV_PEER_NAME];
    m_env->ObjName(e->object, name);
    // The departing peer is the multicast's destination, which is how OfflineReply finds it again.
    uint32_t dest = e->object;
    uint32_t mcast =
        m_proc->MCastAlloc(m_env->GetSelfPeer(), method, 0, &dest, 1, 0, kOfflineTimeout, 0);
    if (!mcast)
        return 0;
    int posted;
    if (m_env->TextMode()) {
        m_event.Clear();
        if (!m_event.Add("User", name)) {
            m_proc->MCastFree(mcast);
            return 0;
        }
        posted =
            m_proc->ObjExtRequest(m_env->GetSelfPeer(), event, m_event.Str(), 0, mcast, peer, 1);
    } else {
        char fixed[256] = {};
        // Callers pass 128 or 256, both within the buffer; a longer name is cut to nameSize - 1
        // characters.
        snprintf(fixed, nameSize, "%s", name);
        posted =
            m_proc->ObjExtRequest(m_env->GetSelfPeer(), event, fixed, nameSize, mcast, peer, 0);
    }
    // The host did not get the event, so no answer will free the multicast. The 0 tells the caller
    // to clean up itself.
    if (!posted) {
        m_proc->MCastFree(mcast);
        return 0;
    }
    return 1;
}

void CQVPeerSocket::HelperPeerOffline(QVPeerEntry* e)
{
    // The cleanup runs on one of two paths: in OfflineReply once the host has the event, or right
    // here when it could not be posted. Each path lowers the peer count once.
    if (OfflineEvent(e, QV_PEV_USEROFF, QV_PMSG_USERGONE, 128, e->object))
        return; // PeerGone follows the host's answer
    // The test keeps the unsigned count from wrapping below zero.
    if (m_peerCount)
        m_peerCount--;
    PeerGone(e);
}

void CQVPeerSocket::HelperAgentOffline(QVPeerEntry* e)
{
    // Works like HelperPeerOffline, except that the peer's object is deleted in the end instead of
    // going back to its address name.
    if (OfflineEvent(e, QV_PEV_AGENTOFF, QV_PMSG_AGENTGONE, 256, e->agentObject))
        return;
    if (m_peerCount)
        m_peerCount--;
    m_proc->ObjDelete(e->object);
}

// The host answered event 33 or 44, or did not answer in time: the peer is
// cleaned up now, so that its user name does not stay on a dead entry.
int CQVPeerSocket::OfflineReply(uint32_t mcast, uint32_t method)
{
    uint32_t peers[1] = {0};
    uint32_t count = 1;
    // The destination is read before the multicast is freed. The peer is looked up by object,
    // since it may have gone while the host was deciding, and then nothing is left to do.
    if (!m_proc->MCastPeers(mcast, peers, &count))
        count = 0;
    m_proc->MCastFree(mcast);
    QVPeerEntry* e = count ? m_env->EntryOfObject(peers[0]) : nullptr;
    if (!e || !m_env->AtServer())
        return 0;
    if (m_peerCount)
        m_peerCount--;
    // A user peer that reconnected in the meantime is back at QV_PEER_CREATED, so the cleanup is
    // skipped and only the count drops.
    if (method == QV_PMSG_AGENTGONE)
        m_proc->ObjDelete(e->object);
    else if (e->status >= QV_PEER_AUTH)
        PeerGone(e);
    return 0;
}

void CQVPeerSocket::PeerGone(QVPeerEntry* e)
{
    // The login service is told first, while the entry still has its user name.
    if (IQVLoginService* svc = m_env->LoginSvc())
        svc->OnPeerGone(m_env->IndexOf(e));
    char name[QV_PEER_NAME];
    m_env->ObjName(e->object, name);
    // An entry already under its address name has no user to sign off. For the others the rename
    // comes last, so the group refresh, object sync and report still run under the user name.
    if (name[0] && !qvPeerAddrNameCheck(name)) {
        m_direct->GroupPeerRefresh(e->object);
        m_env->PeerObjectsSync(e, 0);
        m_env->SendSyncReport(e->object, 0, 0);
        PeerAddrNameSet(e);
    }
    // Answers still expected from the peer will not come.
    uint32_t first = 0;
    if (m_proc->ObjGetInfo(e->object, nullptr, nullptr, nullptr, &first)) {
        for (uint32_t m = first; m;) {
            // The next multicast is fetched before this one may be freed. Only the four reply
            // methods tested below are freed; other multicasts of the peer stay.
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
    if (m_env->GetSelfPeer() && !m_env->LoginSvc())
        m_direct->ObjectSyncSet(m_env->GetSelfPeer(), 0, e->object);
    m_env->SetStatus(e, QV_PEER_CREATED);
}

void CQVPeerSocket::SendReplyNoAuth(QVPeerEntry* e)
{
    qvDebugOut("CQVClassPeer::SendReplyNoAuth, uPeer=%u", e->object);
    const uint8_t zero[4] = {0, 0, 0, 0};
    // The message needs the self peer as owner of its multicast; without one nothing is sent.
    if (m_env->GetSelfPeer())
        m_env->SendViaMCast(m_env->GetSelfPeer(), e->object, QV_PMSG_NOAUTH, 0, 0, zero,
                            sizeof(zero), 0);
}

// ---- LAN search and announcement ----

IQVSocketLANPriv* CQVPeerSocket::LanDriver()
{
    // The result can be null, and each of the three callers tests for that before using it.
    return qvLANPrivOf(m_socket);
}

int CQVPeerSocket::ReqLanScan(QVPeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    QVLanScanReq req{};
    // Both request forms fill the same struct, so the checks after this block apply to either. In
    // text form Peer and KeepFresh may be missing, but Timeout must be there.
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
        // A missing KeepFresh stays 0, while one that is present but not a number is an error.
        if (m_req.Get("KeepFresh") && !m_req.GetUInt("KeepFresh", &req.keepFresh))
            return QV_ERR_PARAM;
    } else {
        if (qvReqCheckFixed(data, size, sizeof(req)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&req, data, sizeof(req));
        // The name is used as a C string later, so a fixed request needs a terminator within its
        // 128 bytes.
        if (!memchr(req.peer, 0, sizeof(req.peer)))
            return QV_ERR_PARAM;
    }
    if (req.timeout == 0)
        return QV_ERR_PARAM;
    if (m_env->AtServer())
        return QV_ERR_STATE;
    if (e->flags & QV_PEERF_AGENTS)
        return QV_ERR_METHOD;
    IQVSocketLANPriv* lan = LanDriver();
    if (!lan)
        return QV_ERR_SYSTEM;
    // The waiter exists before the scan starts, so a scan never runs without something to answer
    // the handle. If the scan cannot start, the waiter is taken back and the error code is the
    // only answer.
    uint32_t waiter = m_proc->WaiterAlloc(e->object, req.timeout, QV_PWAIT_LANSCAN, handle);
    if (!waiter)
        return QV_ERR_SYSTEM;
    if (!lan->ScanStart(req.keepFresh)) {
        m_proc->WaiterTake(waiter, nullptr, nullptr);
        return QV_ERR_SYSTEM;
    }
    // Without a peer name there is no early match to look for, so the waiter is left in place to
    // answer later.
    if (!req.peer[0])
        return QV_ERR_LATER;
    // A peer that answers at once is replied to at once; the wait is short
    // and bounded (20 x 50 ms), as the driver answers from its own thread.
    for (uint32_t i = 0; i < kLanScanTries; i++) {
        if (lan->ScanHasResult(req.peer)) {
            // The waiter is removed before the list is sent, so the handle is answered once and
            // not again at the timeout.
            m_proc->WaiterTake(waiter, nullptr, nullptr);
            HelperLanList(e, handle);
            return QV_OK;
        }
        // No pause follows the last try, so the pauses add up to 19 x 50 = 950 ms at most.
        if (i + 1 < kLanScanTries)
            qvSleep(kLanScanPauseMs);
    }
    return QV_ERR_LATER;
}

int CQVPeerSocket::HelperLanList(QVPeerEntry* e, uint32_t handle)
{
    IQVSocketLANPriv* lan = LanDriver();
    // The first call only asks for the count, to size the array. The second fills it, and its
    // return value is the count used from then on.
    uint32_t count = lan ? lan->ScanGet(nullptr, 0) : 0;
    QVLanScanItem* items = count ? new (std::nothrow) QVLanScanItem[count] : nullptr;
    if (!lan || (count && !items)) {
        m_proc->ObjReply(e->object, 1, nullptr, 0, handle, 0);
        return 0;
    }
    count = count ? lan->ScanGet(items, count) : 0;
    int r;
    if (m_env->TextMode()) {
        CQVEventText list;
        bool ok = true;
        for (uint32_t i = 0; i < count && ok; i++) {
            char addr[64];
            CQVEventText one;
            // The name is closed by force at its last byte, since it is read as a C string below.
            items[i].name[sizeof(items[i].name) - 1] = 0;
            // The name is the element's key: escaped like any value, so that
            // a LAN host cannot add elements of its own.
            CQVStrBuf key(items[i].name);
            // An empty key for a name that is not empty means the copy failed. One failed item
            // ends the loop, and the request is answered with error 1 instead of a partial list.
            ok = (!items[i].name[0] || !key.Empty()) && qvOMLEncode(key) &&
                qvAddrToText(&items[i].addr, addr, sizeof(addr)) && one.Add("Addr", addr) &&
                list.AddRaw(key.Str(), one.Str());
        }
        m_event.Clear();
        ok = ok && m_event.AddUInt("Size", count) && m_event.AddRaw("PeerList", list.Str());
        r = ok ? m_proc->ObjReply(e->object, 0, m_event.Str(), 0, handle, 1)
               : m_proc->ObjReply(e->object, 1, nullptr, 0, handle, 0);
    } else {
        // The fixed reply is a count word followed by the items, so an empty list is a reply of 4
        // zero bytes.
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

int CQVPeerSocket::ParamLan(const char* value)
{
    CQVReqText text;
    if (!text.Set(value))
        return QV_ERR_SYSTEM;
    // A text without Enable leaves this at 0 and so switches the announcement off.
    uint32_t enable = 0;
    if (text.Get("Enable") && !text.GetUInt("Enable", &enable))
        return QV_ERR_PARAM;
    const char* peer = text.Get("Peer");
    char peerName[QV_PEER_NAME] = {};
    if (peer && strlen(peer) >= QV_PEER_NAME)
        return QV_ERR_PARAM;
    if (peer)
        snprintf(peerName, sizeof(peerName), "%s", peer);
    const char* label = text.Get("Label");
    char labelText[QV_PEER_NAME] = {};
    if (label && strlen(label) >= QV_PEER_NAME)
        return QV_ERR_PARAM;
    if (label)
        snprintf(labelText, sizeof(labelText), "%s", label);
    // The announced name is the first one found: the self peer's name, then the login user, then
    // the Peer value of this setting.
    char name[QV_PEER_NAME] = {};
    if (m_env->GetSelfPeer())
        m_env->ObjName(m_env->GetSelfPeer(), name);
    if (!name[0] && m_env->LoginUser())
        snprintf(name, sizeof(name), "%s", m_env->LoginUser());
    if (!name[0])
        snprintf(name, sizeof(name), "%s", peerName);
    // Only enabling needs a name; switching off works without one.
    if (enable && !name[0])
        return QV_ERR_PARAM;
    IQVSocketLANPriv* lan = LanDriver();
    if (!lan)
        return QV_ERR_SYSTEM;
    return lan->Enable(enable ? 1 : 0, 0, name, labelText) ? QV_OK : QV_ERR_SYSTEM;
}
