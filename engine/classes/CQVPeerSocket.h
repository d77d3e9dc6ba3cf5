// The Peer class's incoming sockets, LAN peers and server-node peers: the
// new-socket table holds a socket the socket layer reported until its
// handshake tells the peer's name; the name then binds it to a peer object
// (at a client by name, at a server node under the address name
// "_PEER_:..."). Also here: static peers taking an incoming socket of
// their name, LAN peers reconnecting under a new name, the LAN search
// (request 42) and announcement (request 2's LAN item), and what a server
// node does when a peer goes offline (events 33 and 44, PeerGone) or sends
// before it is authorised (message 13).
//
// Owns: the new-socket table (CQVPeerSockNewTable) and the sockets waiting
// in it, the count of connected peers of a server node, and its own request
// reader and event text. It works on the entry the Peer class hands it
// with each call and reaches the class only through IQVPeerSocketEnv (the
// peer table, the status request, object sync and the login); the node and
// the socket layer it is given once.
//
// Threads and locks: a part of the Peer class, called only by it, so on
// the node's dispatch thread (or a host thread inside an IQVNode call, or
// the socket layer's dispatch thread inside the node's SocketEvent) with
// the node lock held. No lock of its own; it calls the socket layer with
// the node lock held (order node, socket). The LAN search waits at most
// 20 x 50 ms for a named peer, as the LAN driver answers from its own
// thread.
#pragma once
#include <cstdint>

#include "CQVClassText.h"
#include "CQVPeerEntry.h"
#include "CQVPeerSockNew.h"
#include "QVNetAddr.h"

class IQVClassProc;
class IQVLoginService;
class IQVNodeDirect;
class IQVSocketLANPriv;
class IQVSocketLayer;

// What the incoming sockets need of the Peer class besides the peer table
// (IQVPeerTableEnv, CQVPeerEntry.h).
class IQVPeerSocketEnv : public IQVPeerTableEnv {
public:
    // The entry by socket (null when none), the entry on the used list
    // that holds a socket, and room made by evicting an old peer (1 when
    // one went).
    virtual QVPeerEntry* EntryBySock(uint32_t sock) = 0;
    virtual QVPeerEntry* SockHolder(uint32_t sock) = 0;
    virtual int GetOld(int createdOnly) = 0;
    // Message 7 for the entry: 1 sent or not needed, 0 to try again.
    virtual int SendStatus(QVPeerEntry* e) = 0;
    // Object sync: every object attached to the entry, and one object's
    // report (1 sent or nothing to do).
    virtual void PeerObjectsSync(QVPeerEntry* e, uint32_t action) = 0;
    virtual int SendSyncReport(uint32_t object, uint32_t peer, uint32_t action) = 0;
    // A single-peer message through a multicast of `owner`: 0 when it
    // went out.
    virtual int SendViaMCast(uint32_t owner, uint32_t peerObject, uint32_t method, uint32_t prio,
                             uint32_t secondId, const void* data, uint32_t size,
                             uint32_t param) = 0;
    // The login: logged in, its user (null when none), the login service
    // of a server node (null when none).
    virtual uint32_t LoggedIn() const = 0;
    virtual const char* LoginUser() = 0;
    virtual IQVLoginService* LoginSvc() const = 0;
    // The class's state: the node's seconds, a server node, the server
    // entry (QV_PEER_NONE), the self peer's object, the text mode.
    virtual uint32_t Now() const = 0;
    virtual uint32_t AtServer() const = 0;
    virtual uint32_t ServerEntry() const = 0;
    virtual uint32_t GetSelfPeer() = 0;
    virtual uint32_t TextMode() const = 0;
};

class CQVPeerSocket {
public:
    explicit CQVPeerSocket(IQVPeerSocketEnv* env) : m_env(env) { }
    CQVPeerSocket(const CQVPeerSocket&) = delete;
    CQVPeerSocket& operator=(const CQVPeerSocket&) = delete;

    // The node and the socket layer, given once before the node starts.
    void SetServices(IQVClassProc* proc, IQVSocketLayer* socket, IQVNodeDirect* direct);
    // The table's slots for a class of maxObjects peers (1, or 0 when
    // memory runs out), and the peer count of a server node from zero.
    int Init(uint32_t maxObjects);
    // The sockets still waiting are deleted and the slots freed.
    void Clean();
    const CQVPeerSockNewTable& Table() const { return m_sockNew; }

    // "_PEER_:" and the raw text of the address; buffer of 128 bytes or more.
    static int PeerAddrNameBuild(const QVNetAddr* addr, char* buffer, uint32_t size);

    // The socket layer's reports: a new incoming socket, a socket's
    // handshake done (caller: index << 16 of an entry, or of a slot
    // | 0xFFFF), a waiting socket dropped (1 when it was there).
    int SocketNew(uint32_t newSockId);
    int SocketConnect(uint32_t caller);
    int SockNewDrop(uint32_t index);
    // The slot of an address (QV_PEER_NONE when none) and its socket.
    uint32_t SockNewByAddr(const QVNetAddr* addr) const { return m_sockNew.ByAddr(addr); }
    uint32_t SockNewSock(uint32_t index) const { return m_sockNew.At(index)->sock; }
    // The slot's socket moved to the entry (1), or the slot freed (its
    // socket deleted unless keepSock or an entry holds it).
    int SockNewPeerMove(uint32_t index, QVPeerEntry* e);
    void SockNewDelete(uint32_t index, uint32_t keepSock);
    // The one-second timer: sockets waiting longer than 9 s are dropped.
    void SockNewDropTimeout();

    // A server node's peer went offline (events 33 and 44; PeerGone
    // follows the host's answer), the host's answer to them, the peer
    // gone, and message 13 to a peer that sent before it was authorised.
    void HelperPeerOffline(QVPeerEntry* e);
    void HelperAgentOffline(QVPeerEntry* e);
    int OfflineReply(uint32_t mcast, uint32_t method);
    void PeerGone(QVPeerEntry* e);
    void SendReplyNoAuth(QVPeerEntry* e);

    // Request 42 (LAN search), its answer when its waiter ends, and
    // request 2's LAN item (announcement).
    int ReqLanScan(QVPeerEntry* e, const void* data, uint32_t size, uint32_t handle);
    int HelperLanList(QVPeerEntry* e, uint32_t handle);
    int ParamLan(const char* value);

private:
    uint32_t SockNewAdd(uint32_t newSockId);
    uint32_t SockNewPeerCreate(uint32_t index, const char* name);
    int SocketConnectAtClient(uint32_t caller);
    int SocketConnectAtServer(uint32_t caller);
    int ClientPeerSocket(QVPeerEntry* e);
    int ClientNewSocket(uint32_t index);
    int StaticNewSocket(uint32_t index, QVPeerEntry* e);
    void HelperLANPeerReuse(QVPeerEntry* e, const char* sockName);
    int PeerAddrNameSet(QVPeerEntry* e);
    int OfflineEvent(QVPeerEntry* e, uint32_t event, uint32_t method, uint32_t nameSize,
                     uint32_t peer);
    IQVSocketLANPriv* LanDriver();

    IQVPeerSocketEnv* m_env;
    IQVClassProc* m_proc = nullptr;
    IQVSocketLayer* m_socket = nullptr;
    IQVNodeDirect* m_direct = nullptr;
    CQVPeerSockNewTable m_sockNew;
    uint32_t m_peerCount = 0; // connected peers (server node)
    CQVReqText m_req;
    CQVEventText m_event;
};
