// The Peer class's status and address resolution: the script's address
// of the server and of static peers (request 37), status requests to the
// server (request 34, messages 7 and 8), what a finished name resolution
// does, the server's resolve requests (messages 25 and 26), peers going
// offline, the NAT64 switch (with the rewrite of a login redirect to
// another server) and the peer-information record (event 38).
//
// Owns: the pending name resolutions (CQVPeerResolve, whose finished
// records come back to this part), the NAT64 state (whether the server is
// reached through NAT64 and the prefix learned from its address), the
// server's address text (looked up again after a login time-out) and its
// own request reader and event text. It works on the entry the Peer class
// hands it with each call and reaches the class only through
// IQVPeerStatusEnv (the peer table, the new-socket table, the backlog and
// the class's settings); the node and the socket layer it is given once.
//
// Host names never block the node for long: a name that does not resolve
// within the first 1.5 s wait becomes a resolution record that the
// one-second timer polls without waiting until it resolves or its
// countdown runs out.
//
// Threads and locks: a part of the Peer class, called only by it, so on
// the node's dispatch thread (or a host thread inside an IQVNode call, or
// the socket layer's dispatch thread inside the node's SocketEvent) with
// the node lock held. No lock of its own; it calls the socket layer with
// the node lock held (order node, socket).
#pragma once
#include <cstdint>

#include "CQVClassText.h"
#include "CQVPeerEntry.h"
#include "CQVPeerResolve.h"
#include "QVNetAddr.h"
#include "QVSock.h"

class IQVClassProc;
class IQVNodeDirect;
class IQVSocketLayer;

// What status and resolution need of the Peer class besides the peer
// table (IQVPeerTableEnv, CQVPeerEntry.h).
class IQVPeerStatusEnv : public IQVPeerTableEnv {
public:
    // The new-socket table: the slot of an address (QV_PEER_NONE when
    // none), its socket, its socket moved to an entry, the slot freed.
    virtual uint32_t SockNewByAddr(const QVNetAddr* addr) = 0;
    virtual uint32_t SockNewSock(uint32_t index) = 0;
    virtual int SockNewPeerMove(uint32_t index, QVPeerEntry* e) = 0;
    virtual void SockNewDelete(uint32_t index, uint32_t keepSock) = 0;
    // The entry's socket may deliver what waits in the receive backlog.
    virtual void BacklogRecvEvent(QVPeerEntry* e) = 0;
    // A single-peer message through a multicast of `owner`: 0 when it
    // went out.
    virtual int SendViaMCast(uint32_t owner, uint32_t peerObject, uint32_t method, uint32_t prio,
                             uint32_t secondId, const void* data, uint32_t size,
                             uint32_t param) = 0;
    // The class's state and settings: the node's seconds, a server node,
    // the server entry (QV_PEER_NONE), logged in, the status wait
    // (seconds), the text mode and the message buffer (QV_PEER_MSGBUF).
    virtual uint32_t Now() const = 0;
    virtual uint32_t AtServer() const = 0;
    virtual uint32_t ServerEntry() const = 0;
    virtual uint32_t LoggedIn() const = 0;
    virtual uint32_t StatusWait() const = 0;
    virtual uint32_t TextMode() const = 0;
    virtual uint8_t* MsgBuf() = 0;
};

class CQVPeerStatus final : private IQVPeerResolveSink {
public:
    explicit CQVPeerStatus(IQVPeerStatusEnv* env) : m_env(env) { }
    CQVPeerStatus(const CQVPeerStatus&) = delete;
    CQVPeerStatus& operator=(const CQVPeerStatus&) = delete;

    // The node and the socket layer, given once before the node starts.
    void SetServices(IQVClassProc* proc, IQVSocketLayer* socket, IQVNodeDirect* direct);
    // Frees the pending resolutions (the class's OnClean).
    void Clean() { m_resolve.FreeAll(); }
    // One timer pass over the pending resolutions.
    void ResolvePoll() { m_resolve.Poll(this); }

    // Requests 37 and 34 of a peer object: QV_OK or the request's error.
    int ReqAddr(QVPeerEntry* e, const void* data, uint32_t size);
    int ReqStatus(QVPeerEntry* e, const void* data, uint32_t size);
    // Message 7 to the server for the entry: 1 sent or not needed, 0 when
    // it must be tried again (pending QV_PEERP_STATUS).
    int SendStatus(QVPeerEntry* e);
    // The status waiter expired (value: the waiter's second value): the
    // status is asked again, an ask after an offline answer only while the
    // peer is still below status 2.
    void StatusWaiterExpired(QVPeerEntry* e, uint32_t value);
    // Messages 8 and 25 from the server.
    void RecvStatusReply(QVPeerEntry* e, const QVSockMsg& msg);
    void RecvRedirect(QVPeerEntry* e, const QVSockMsg& msg);
    // The server's address looked up again (a login time-out or an
    // address change).
    void ServerAddrRefresh();
    // The connection manager switched to NAT64 (SocketNat64Detected): 1 or 0.
    int Nat64Detected();
    // Event 38 when the entry asked for it.
    void InfoEvent(QVPeerEntry* e);
    // The 128-byte record or its text into the message buffer; its size.
    uint32_t PeerInfo(QVPeerEntry* e, uint32_t textMode);
    // Event 1 "(Meth){%u}(Error){%u}" on the peer object.
    int PostEventError(QVPeerEntry* e, uint32_t method, uint32_t error);

    // NAT64: whether the server is reached through it, whether a prefix
    // was learned, the prefix (8 bytes), and an address with the prefix
    // cleared (1 when it carried it).
    uint32_t Nat64() const { return m_nat64; }
    uint32_t Nat64Learned() const { return m_nat64Learned; }
    const uint8_t* Nat64Prefix() const { return m_nat64Prefix; }
    int Nat64Unmap(QVNetAddr* addr) const;
    // A login Param naming another server by an IPv4 literal
    // ("Redirect.SvrAddr") with the literal rewritten to the address
    // mapped through the learned prefix (param holds size bytes): 1 when
    // rewritten.
    int RedirectRewrite(char* param, uint32_t size) const;

private:
    int AddrApply(QVPeerEntry* e, const char* addrText, const char* proxyText);
    int ResoluteSetAddr(QVPeerEntry* e, const QVNetAddr* addr, const QVNetAddr* proxy,
                        uint32_t success);
    int ResoluteRecvStatusReply(QVPeerEntry* e, const QVNetAddr* addr, const QVNetAddr* proxy,
                                uint32_t type, uint32_t success);
    // A new socket to the address for the entry (or the waiting incoming
    // socket from there), status 2, and the peer object reported.
    int HelperSockAdd(QVPeerEntry* e, const QVNetAddr* addr, const QVNetAddr* proxy);
    void PeerOffLine(QVPeerEntry* e, uint32_t error);
    // After an offline answer for a peer whose link came up: the status
    // asked again a little later (the peer may still be logging in).
    void OfflineRecheck(QVPeerEntry* e);
    void AgentLink(QVPeerEntry* target, QVPeerEntry* agent);
    QVPeerEntry* StatusReplyAgent(QVPeerEntry* target, const char* agentName, uint32_t* error);
    void StatusReplyApply(QVPeerEntry* target, const QVNetAddr* addr, const char* proxyText,
                          uint32_t type);
    // IQVPeerResolveSink: a resolution record finished.
    void ResolveDone(const QVPeerResolveRec& rec) override;
    // Message 26 to the server; addr null: the lookup failed (zero address).
    int SendAddrReport(QVPeerEntry* svr, const char* domain, const QVNetAddr* addr);

    IQVPeerStatusEnv* m_env;
    IQVClassProc* m_proc = nullptr;
    IQVSocketLayer* m_socket = nullptr;
    IQVNodeDirect* m_direct = nullptr;
    CQVPeerResolve m_resolve; // pending name resolutions
    // The connection manager's NAT64 prefix, taken from the server's
    // address when the manager reports the switch.
    uint8_t m_nat64Prefix[8] = {};
    uint32_t m_nat64Learned = 0;
    uint32_t m_nat64 = 0; // the server is reached through NAT64
    char m_svrAddrText[QV_PEER_NAME] = {};
    CQVReqText m_req;
    CQVEventText m_event;
};
