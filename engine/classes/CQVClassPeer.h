// The Peer class (class 0, "QV_CLASS_Peer"): one object per remote peer.
// It binds every peer object to a socket of the socket layer, keeps the
// peer's status, address, session values, attached objects and pending
// work, gates and dispatches the peer messages, and turns socket events into
// peer state. The class is a member of the node, which reaches it through
// IQVNodePeerClass; it reaches the node through IQVClassProc and
// IQVNodeDirect and the socket layer through IQVSocketLayer.
//
// Files:
//   CQVClassPeer.cpp          entries taken, evicted and freed, gate,
//                             Send/Receive, direct operations
//   CQVPeerDigest.h/.cpp      digests bound to a link's session values
//                             (a part of its own)
//   CQVPeerTable.h/.cpp       the peer table: entries, their free, used,
//                             created and pending lists, the address hash
//                             (a part of its own)
//   CQVClassPeerDispatch.cpp  OnRequest, OnReceive (message routing),
//                             OnNotify, OnDisp, OnTimer, OnMCast, OnExtReply
//   CQVPeerSocket.h/.cpp      incoming sockets, address names, LAN peers,
//                             server-node peers going offline (a part of
//                             its own, through IQVPeerSocketEnv)
//   CQVPeerSockNew.h/.cpp     the new-socket table (the socket part's)
//   CQVClassPeerSocket.cpp    socket reports: drops, lost peers, status
//                             waits, NAT64, the server's address changed
//   CQVPeerEntry.h            the peer table's record and its sync records
//   CQVClassPeerLater.cpp     what no other part claims: hands requests,
//                             messages and waiters on to the parameters
//                             and the peer requests
//   CQVPeerStatus.h/.cpp      status requests, address resolution, NAT64
//                             (with the rewrite of a login redirect),
//                             peer information (a part of its own, through
//                             IQVPeerStatusEnv, which the class implements)
//   CQVPeerResolve.h/.cpp     pending name resolutions (the status part's)
//   CQVClassPeerBacklog.cpp   which messages wait in the backlogs (BacklogCheck),
//                             messages held during a login
//   CQVPeerBacklog.h/.cpp     the receive and send backlogs (a part of its own)
//   CQVClassPeerParam.cpp     request 2's items of one peer
//   CQVPeerForms.h/.cpp       the fields of requests 2, 32, 43, 44 and 45
//                             read from their text or fixed form (a part
//                             of its own)
//   CQVPeerParam.h/.cpp       class-wide settings, their items and the
//                             parameter push (message 20; a part of its own)
//   CQVPeerReq.h/.cpp         calls and one-way messages, information,
//                             digests, checks, class masks, ping, time
//                             sync, unknown-object error (a part of its
//                             own, through IQVPeerReqEnv)
//   CQVPeerSync.h/.cpp        object sync between peers (a part of its own,
//                             through IQVPeerSyncEnv)
//   CQVClassPeerLogin.cpp     the class's side of the login: requests 32
//                             and 33 checked and read, the self peer
//   CQVPeerLogin.h/.cpp       login to the server, keep-alive, relogin
//                             (a part of its own, with the kept texts of
//                             CQVPeerLoginTexts.h/.cpp)
//   CQVPeerCodes.h            the codes the class and its parts share
//   CQVClassPeerAgent.cpp     the class's side of the agents: requests
//                             43 to 45 checked and read, message 18 sent
//   CQVPeerClassEnv.h/.cpp    the class as the login and the agents see it
//                             (CQVPeerLoginEnv, CQVPeerAgentEnv, over
//                             IQVPeerClassEnv, which the class implements)
//   CQVPeerAgent.h/.cpp       agent logins and agent messages (a part)
//   CQVPeerMemory.h/.cpp      server-directed UDP requests, messages 27
//                             and 28 (a part of its own, through
//                             IQVPeerMemoryEnv, with its CQVPeerMemoryClt)
//   CQVClassPeerStatic.cpp    static peers and the sockets of their name
//   CQVClassPeerLoginSvc.cpp  the login service of a server node (hooks)
//
// Parts: the class owns parts that keep their own state behind their own
// headers and know nothing of the class: CQVPeerTable, CQVPeerDigest,
// CQVPeerForms, CQVPeerSocket (through IQVPeerSocketEnv) with its
// CQVPeerSockNewTable,
// CQVPeerStatus (it reaches the class only through IQVPeerStatusEnv,
// which the class implements; its CQVPeerResolve hands finished records
// back to it through IQVPeerResolveSink), CQVPeerSync (through
// IQVPeerSyncEnv), CQVPeerReq (through IQVPeerReqEnv), CQVPeerBacklog,
// CQVPeerParam, CQVPeerLogin (it reaches the class only through
// IQVPeerLoginEnv, which CQVPeerLoginEnv implements over IQVPeerClassEnv)
// with its CQVPeerLoginTexts, CQVPeerAgent (through IQVPeerAgentEnv and
// CQVPeerAgentEnv) and CQVPeerMemory (through IQVPeerMemoryEnv) with its
// CQVPeerMemoryClt. The class hands a part what it needs with each call
// (an entry, its index, socket or object, the node's seconds) or gives it
// the node and the socket layer once. They run on the class's threads
// under the node lock; only CQVPeerMemoryClt has a lock of its own, taken
// after the node lock.
//
// Threads and locks: every operation runs with the node lock held: the
// IQVClass operations on the node's dispatch thread (OnAdd, OnDelete,
// OnNotify 0/1, OnRequest and OnExtReply also on a host thread inside an
// IQVNode call), the socket handlers on the socket layer's dispatch thread
// inside the node's SocketEvent. The class has no lock of its own and calls
// the socket layer with the node lock held (order node, socket).
#pragma once
#include <cstdint>

#include "CQVClassBase.h"
#include "CQVClassText.h"
#include "CQVList.h"
#include "CQVPeerAgent.h"
#include "CQVPeerBacklog.h"
#include "CQVPeerClassEnv.h"
#include "CQVPeerCodes.h"
#include "CQVPeerDigest.h"
#include "CQVPeerEntry.h"
#include "CQVPeerForms.h"
#include "CQVPeerLogin.h"
#include "CQVPeerMemory.h"
#include "CQVPeerParam.h"
#include "CQVPeerReq.h"
#include "CQVPeerSockNew.h"
#include "CQVPeerSocket.h"
#include "CQVPeerStatus.h"
#include "CQVPeerSync.h"
#include "CQVPeerTable.h"
#include "IQVLoginService.h"
#include "IQVNodePeer.h"
#include "IQVNodeSocket.h"
#include "QVNetAddr.h"
#include "QVSock.h"

class CQVClassPeer final : public CQVClassBase<IQVNodePeerClass>,
                           public IQVLoginHost,
                           private IQVPeerStatusEnv,
                           private IQVPeerSyncEnv,
                           private IQVPeerReqEnv,
                           private IQVPeerSocketEnv,
                           private IQVPeerMemoryEnv,
                           private IQVPeerClassEnv {
public:
    static constexpr uint32_t kNone = QV_PEER_NONE;         // no socket, no entry
    static constexpr uint32_t kMsgBufSize = QV_PEER_MSGBUF; // the message buffer
    static constexpr uint32_t kNameSize = QV_PEER_NAME;     // peer names, NUL included
    static constexpr const char* kAddrNamePrefix = QV_PEER_ADDR_PREFIX;

    // One peer (CQVPeerEntry.h) and its object-sync records.
    using SyncSlot = QVPeerSyncSlot;
    using SyncUpdateRec = QVPeerSyncUpdateRec;
    using PeerEntry = QVPeerEntry;

    // One incoming socket not yet bound to a peer object.
    using SockNew = QVPeerSockNew;

    CQVClassPeer();
    ~CQVClassPeer() override;
    CQVClassPeer(const CQVClassPeer&) = delete;
    CQVClassPeer& operator=(const CQVClassPeer&) = delete;

    // ---- IQVClass ----
    void Release() override { }
    // IQVClass.
    QV_DECL_IQVCLASS_ENTRY;
    QV_DECL_IQVCLASS_WORK;
    void OnTimer(uint32_t seconds) override;
    const char* GetName() override { return "QV_CLASS_Peer"; }

    // ---- IQVNodePeerClass ----
    void SetNodeServices(IQVSocketLayer* socket, IQVClassProc* proc,
                         IQVNodeDirect* direct) override;
    void SetSelfName(const char* name) override;
    int SetServer(const char* name, const QVNetAddr* addr) override;
    void SetOption(uint32_t option) override { m_uOption = option; }
    void SetAtServer(uint32_t flag) override { m_uAtServer = flag ? 1 : 0; }
    int SetHostParam(const char* text) override;
    int GetSvrName(char* buffer, uint32_t size) override;
    uint32_t EntryCount() override { return m_table.Count(); }
    int GetEntry(uint32_t entry, QVPeerEntryView* view) override
    {
        return m_table.View(entry, view);
    }
    uint32_t GetSelfPeer() override { return m_uSelfPeer; }
    int Send(uint32_t entry, QVSockMsg* msg, uint32_t flags, uint32_t unreliable,
             uint32_t key) override;
    int Receive(uint32_t entry, QVSockMsg* msg, uint32_t unreliable, uint32_t fromBacklog) override;
    int BacklogCheck(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                     uint32_t unreliable) override;
    int HoldReceive(uint32_t entry) override;
    int HoldUnconfirmed(uint32_t entry) override;
    int SendError(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                  uint32_t param) override
    {
        return m_peerReq.SendError(EntryOf(entry), prio, method, object, param);
    }
    int ObjectAdd(uint32_t entry, QVObjUnit* unit) override;
    int ObjectDelete(uint32_t entry, QVObjUnit* unit) override;
    uint32_t ObjectNext(uint32_t entry, uint32_t cursor) override;
    int SendSyncReport(uint32_t object, uint32_t peer, uint32_t action) override
    {
        return m_sync.SendSyncReport(object, peer, action);
    }
    int PeerDispatch(uint32_t entry) override;
    void PeerNotify(uint32_t entry, uint32_t object, uint32_t flag) override;
    int DigestMake(uint32_t entry, const void* data, uint32_t size, uint8_t digest[32],
                   uint32_t direction) override;
    void SyncTimeRequest(uint32_t entry) override { m_peerReq.SyncTimeRequest(EntryOf(entry)); }
    int SocketNew(uint32_t newSockId) override;
    int SocketConnect(uint32_t caller) override;
    int SocketDrop(uint32_t caller) override;
    int SocketAddrChange() override;
    int SocketNotifyPush() override;
    int SocketNat64Detected() override;
    int SocketWaitStatus(uint32_t caller) override;
    uint32_t SocketCaller(uint32_t caller, uint32_t sock) override;
    int AdoptFlags(uint32_t entry, uint32_t flag) override;

    // Base64 text of the making digest (44 characters and NUL); 1 or 0.
    int DigestText(uint32_t entry, const void* data, uint32_t size, char* text,
                   uint32_t textSize) override;
    // 1 when text is the digest the peer made of data for this link.
    int DigestCheck(uint32_t entry, const void* data, uint32_t size, const char* text) override;

    // ---- inspection (tests and the node's views) ----
    const PeerEntry* Entry(uint32_t entry) const { return m_table.At(entry); }
    uint32_t SockNewCount() const { return m_sockets.Table().Count(); }
    uint32_t SockNewUsed() const { return m_sockets.Table().UsedCount(); }
    const SockNew* SockNewAt(uint32_t index) const { return m_sockets.Table().At(index); }
    uint32_t ServerEntry() const override { return m_uPrivSvr; }
    uint32_t Now() const override { return m_uNow; }
    uint32_t AtServer() const override { return m_uAtServer; }
    // Entry index holding the address, or kNone.
    uint32_t EntryByAddr(const QVNetAddr* addr) override { return m_table.ByAddr(addr); }
    // A name with a ':' whose part before the first ':' is a prefix of
    // "_PEER_" (an empty part included).
    static bool PeerAddrNameCheck(const char* name) { return qvPeerAddrNameCheck(name); }
    // "_PEER_:" and the raw text of the address; buffer of 128 bytes or more.
    static int PeerAddrNameBuild(const QVNetAddr* addr, char* buffer, uint32_t size)
    {
        return CQVPeerSocket::PeerAddrNameBuild(addr, buffer, size);
    }
    // Tests and diagnostics: an entry's status (list membership kept) and
    // session values, and how many messages of a code passed the receiving
    // rules to their handler.
    void ForceStatus(uint32_t entry, uint32_t status) { m_table.ForceStatus(entry, status); }
    uint32_t StatusOf(uint32_t entry) { return m_table.StatusOf(entry); }
    void SetSessionValues(uint32_t entry, uint32_t local, uint32_t remote)
    {
        m_table.SetSessionValues(entry, local, remote);
    }
    void ForceFlags(uint32_t entry, uint32_t flags) { m_table.ForceFlags(entry, flags); }
    uint32_t RoutedCount(uint32_t code) const { return code < 29 ? m_uRouted[code] : 0; }
    // Settings and backlogs (parameters, tests).
    uint32_t LoginTimeout() const { return m_param.LoginTimeout(); }
    uint32_t StatusWait() const override { return m_param.StatusWait(); }
    uint32_t RequestLimit() const { return m_param.RequestLimit(); }
    uint32_t ReloginInterval() const { return m_param.ReloginInterval(); }
    uint32_t ReloginMax() const { return m_param.ReloginMax(); }
    uint32_t RecvBacklogMax() const { return m_backlog.RecvMax(); }
    uint32_t SendBacklogMax() const { return m_backlog.SendMax(); }
    uint32_t RecvBacklogCount() const { return m_backlog.RecvCount(); }
    uint32_t SendBacklogCount() const { return m_backlog.SendCount(); }
    // Login state a test may set without a login server.
    void SetLoggedIn(uint32_t loggedIn) { m_login.SetLoggedIn(loggedIn); }
    uint32_t LoggedIn() const override { return m_login.LoggedIn(); }
    uint32_t LoginWanted() const { return m_login.Wanted(); }
    void SetLoginWanted(uint32_t wanted) { m_login.SetWanted(wanted); }
    uint32_t LoginState() const { return m_login.State(); }
    uint32_t LoginCount() const { return m_login.Count(); }
    uint32_t ReloginCount() const { return m_login.ReloginCount(); }
    uint32_t Expire() const { return m_login.Expire(); }
    uint32_t LoginType() const { return m_login.Type(); }
    const CQVPeerMemoryClt& Memory() const { return m_memory.Client(); }
    uint32_t AgentEventCapacity() const { return m_agent.EventCapacity(); }

    // Fixed form of requests 32 and 43.
    using LoginFields = QVPeerLoginForm;

    // ---- login service of a server node (CQVClassPeerLoginSvc.cpp) ----
    // Attaches the service (null detaches it); under the node lock, or
    // before the node starts. The service must outlive the attachment.
    void SetLoginService(IQVLoginService* service);
    IQVLoginService* LoginService() const { return m_pLoginSvc; }
    // IQVLoginHost
    uint32_t LoginNow() override { return m_uNow; }
    int LoginPeerName(uint32_t entry, char* buffer, uint32_t size) override;
    int LoginPeerAddr(uint32_t entry, QVNetAddr* addr) override;
    int LoginPeerPrivate(uint32_t entry, QVNetAddr* addr) override;
    int LoginPeerValid(uint32_t entry, uint32_t object) override;
    uint32_t LoginPeerObject(uint32_t entry) override;
    int LoginDigestCheck(uint32_t entry, const void* secret, uint32_t size,
                         const char* text) override;
    int LoginSend(uint32_t entry, uint32_t method, uint32_t secondId, const void* data,
                  uint32_t size, uint32_t param) override;
    int LoginAuthorise(uint32_t entry, const char* user) override;
    int LoginReport(uint32_t entry) override;
    void LoginRevoke(uint32_t entry) override;
    void LoginDrop(uint32_t entry) override;
    // ---- end of login service ----

private:
    // ---- entries (the part m_table; freeing in CQVClassPeer.cpp) ----
    PeerEntry* EntryOf(uint32_t entry) override { return m_table.At(entry); }
    uint32_t IndexOf(const PeerEntry* e) const override { return m_table.IndexOf(e); }
    // Entry of a peer object (ObjGetInfo), or null.
    PeerEntry* EntryOfObject(uint32_t object) override;
    void HashAdd(PeerEntry* e) override { m_table.HashAdd(e); }
    void HashRemove(PeerEntry* e) override { m_table.HashRemove(e); }
    void SetStatus(PeerEntry* e, uint32_t status) override;
    void PendingSet(PeerEntry* e, uint16_t bits) override { m_table.PendingSet(e, bits); }
    void SockDelete(uint32_t sock, uint32_t peerObject) override;
    // A kept send of the entry went without being sent.
    void BacklogDropped(uint32_t entry, uint32_t handle);
    void PendingClear(PeerEntry* e, uint16_t bits) override { m_table.PendingClear(e, bits); }
    bool IsServerEntry(const PeerEntry* e) const override;
    // The peer object's name ("" when it has none); buffer of kNameSize.
    const char* ObjName(uint32_t object, char* buffer) override;
    int GetOld(int createdOnly) override;
    void HelperFree(PeerEntry* e);
    int CheckActive(PeerEntry* e);
    void HelperCheckActive();
    void ReportSync(PeerEntry* e) override;
    int HelperLANCheck(PeerEntry* e);
    void SendMaskInst(PeerEntry* e);
    int RequestCheck(uint32_t privIndex);
    // A single-peer message through a multicast of `owner`, freed after the
    // send: MCastSend's result (0 when it went out), or -1.
    int SendViaMCast(uint32_t owner, uint32_t peerObject, uint32_t method, uint32_t prio,
                     uint32_t secondId, const void* data, uint32_t size, uint32_t param) override;
    // A new non-zero session value from the cryptographic generator.
    static uint32_t NewSessionValue();
    // The node's services handed to the parts that use them.
    void ShareServices();
    // What the login's and the agents' adapters reach (addresses only: the
    // parts need not be made yet).
    QVPeerEnvParts EnvParts() { return {this, &m_param, &m_status, &m_memory}; }

    // ---- dispatch (CQVClassPeerDispatch.cpp) ----
    void DispatchMessage(PeerEntry* e, const QVSockMsg& msg, uint32_t unreliable);
    // Messages of features built later: one place each (CQVClassPeerLater.cpp).
    void NotifyWaiter(PeerEntry* e, uint32_t kind, uint32_t value);
    // A message of one of the entry's multicasts was dropped undelivered.
    void NotifyDropped(PeerEntry* e, uint32_t mcast);
    void NotifySelf(uint32_t type, uint32_t param, uint32_t flag);
    // A peer object's sync with peer `peer` (the link it came from) changed.
    void NotifySyncState(PeerEntry* e, uint32_t peer, uint32_t flag);
    void PeerSyncState(PeerEntry* e, uint32_t peer, uint32_t flag);
    void ConnectStep(PeerEntry* e);

    // ---- incoming sockets, LAN and server-node peers (the part
    // m_sockets): the class as it sees them (IQVPeerSocketEnv) ----
    PeerEntry* EntryBySock(uint32_t sock) override { return m_table.BySock(sock); }
    PeerEntry* SockHolder(uint32_t sock) override { return m_table.HolderOf(sock); }
    int SendStatus(PeerEntry* e) override { return m_status.SendStatus(e); }
    void PeerObjectsSync(PeerEntry* e, uint32_t action) override
    {
        m_sync.PeerObjectsSync(e, action);
    }
    const char* LoginUser() override { return m_login.User(); }
    void StaticPeerLost(PeerEntry* e);
    // Event 33 for a session the login service ended (CQVClassPeerLoginSvc.cpp).
    void LoginUserOff(PeerEntry* e);

    // ---- features built later (CQVClassPeerLater.cpp) ----
    int ReqLater(PeerEntry* e, uint32_t method, const void* data, uint32_t size, uint32_t handle);
    void RecvLater(PeerEntry* e, const QVSockMsg& msg, uint32_t unreliable);
    void WaiterLater(PeerEntry* e, uint32_t kind, uint32_t value);
    void DispLogin(PeerEntry* e);
    void DispLoginDone(PeerEntry* e);
    void SyncTimeUpdate(PeerEntry* e, uint32_t stamp, uint32_t tick) override
    {
        m_sync.SyncClockOffset(e, stamp, tick);
    }

    // ---- parameters (CQVClassPeerParam.cpp) ----
    // Request 2's item with its value text (at most 255 characters).
    int ParamSet(PeerEntry* e, uint32_t item, const char* value);
    // ---- end of parameters ----

    // ---- peer requests (the part m_peerReq): the class as it sees them
    // (IQVPeerReqEnv) ----
    uint32_t PeerInfo(PeerEntry* e, uint32_t textMode) override
    {
        return m_status.PeerInfo(e, textMode);
    }
    void ParamPush(PeerEntry* e, const QVSockMsg& msg) override;
    uint32_t Option() const override { return m_uOption; }
    // ---- end of peer requests ----

    // ---- status and resolution (the part m_status): the class as it
    // sees it (IQVPeerStatusEnv), socket reports kept by the class ----
    uint32_t SockNewByAddr(const QVNetAddr* addr) override { return m_sockets.SockNewByAddr(addr); }
    uint32_t SockNewSock(uint32_t index) override { return m_sockets.SockNewSock(index); }
    int SockNewPeerMove(uint32_t index, PeerEntry* e) override
    {
        return m_sockets.SockNewPeerMove(index, e);
    }
    void SockNewDelete(uint32_t index, uint32_t keepSock) override
    {
        m_sockets.SockNewDelete(index, keepSock);
    }
    void BacklogRecvEvent(PeerEntry* e) override;
    // Later messages of a confirmed peer wait on its socket while the
    // receive backlog keeps its messages (CQVClassPeerBacklog.cpp).
    bool HoldBehindBacklog(PeerEntry* e);
    // The entry's next message of the receive backlog (its size or -5);
    // the messages held behind go on once none of the entry's is left.
    int BacklogPop(PeerEntry* e, QVSockMsg* msg, uint32_t unreliable);
    void BehindBacklogRelease(PeerEntry* e);
    void BehindBacklogPoll();
    uint32_t TextMode() const override { return m_textMode; }
    uint8_t* MsgBuf() override { return m_pMsgBuf; }
    void PeerLost(PeerEntry* e); // self notice 258
    void DispSvrAddrChange();
    // ---- end of status and resolution ----

    // ---- login: the class's side (CQVClassPeerLogin.cpp; the login
    // itself is the part m_login, which sees the class through
    // m_loginEnv) ----
    // Requests 32/33 and 43/44 go to the server entry of a client node:
    // QV_OK, QV_ERR_STATE at a server node or without a server entry, or
    // notServer for another entry.
    int ServerRequestCheck(const PeerEntry* e, int notServer) const;
    // That check, then the fields of request 32 or 43.
    int ReadLoginForm(const PeerEntry* e, const void* data, uint32_t size, LoginFields* f);
    int ReqLogin(PeerEntry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqLogout(PeerEntry* e);
    // Pass as it travels to the server: itself, or its digest when the
    // server entry asks for it (flag 0x08). 1 or 0.
    int PassText(const char* pass, char* out, uint32_t size) override;
    int SelfPeerFor(const char* user) override;
    // Messages of confirmed peers held during the login are offered again.
    void HeldRecvOffer() override;
    const char* SelfName() const override { return m_szSelfName; }
    bool Cleaning() const override { return m_bCleaning; }
    // ---- end of login ----

    // ---- agents: the class's side (CQVClassPeerAgent.cpp; the agents
    // themselves are the part m_agent, which sees the class through
    // m_agentEnv) ----
    int ReqAgentLogin(PeerEntry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqAgentLogout(PeerEntry* e, const void* data, uint32_t size);
    int ReqAgentMessage(PeerEntry* e, const void* data, uint32_t size);
    int SendAgentMessage(uint32_t object, const void* data, uint32_t size) override;
    // ---- end of agents ----

    // ---- object sync (the part m_sync): the class as it sees it
    // (IQVPeerSyncEnv) ----
    void SessionLost() override { m_login.SessionLost(); }
    void BacklogSendPop(PeerEntry* e, uint32_t key, uint32_t dest) override;
    // ---- end of object sync ----

    // ---- node and socket layer ----
    IQVSocketLayer* m_pSocket = nullptr;
    IQVNodeDirect* m_pDirect = nullptr;

    // ---- incoming sockets and the new-socket table, their own part ----
    CQVPeerSocket m_sockets{this};

    // ---- peer table, its own part ----
    CQVPeerTable m_table;
    uint32_t m_uNow = 0;

    uint32_t m_uAtServer = 0;
    uint32_t m_uOption = 0;
    char m_szSelfName[kNameSize] = {};
    QVNetAddr m_svrAddr{};
    char m_szSvrName[kNameSize] = {};
    uint32_t m_uSelfPeer = 0;
    uint32_t m_uPrivSvr = kNone;

    // ---- login to the server, its own part (the gate and the timer read it) ----
    CQVPeerLoginEnv m_loginEnv{EnvParts()};
    CQVPeerLogin m_login{&m_loginEnv};

    // ---- agents, their own part ----
    CQVPeerAgentEnv m_agentEnv{EnvParts()};
    CQVPeerAgent m_agent{&m_agentEnv};

    // ---- buffers ----
    uint8_t* m_pMsgBuf = nullptr;
    CQVPeerDigest m_digest; // digests bound to a link, their own part
    CQVPeerForms m_forms;   // request forms and their reader, their own part
    CQVEventText m_event;

    // ---- early message backlogs (client), their own part ----
    CQVPeerBacklog m_backlog;

    // ---- status and resolution, their own part ----
    CQVPeerStatus m_status{this};
    // ---- object sync, its own part ----
    CQVPeerSync m_sync{this};
    // ---- peer requests, their own part ----
    CQVPeerReq m_peerReq{this};
    // ---- end of status and resolution ----

    // ---- settings ----
    CQVPeerParam m_param; // class-wide settings, their own part
    char* m_pHostParam = nullptr;
    CQVPeerMemory m_memory{this}; // server-directed requests, their own part
    uint32_t m_uRouted[29] = {};
    bool m_bCleaning = false;
    // The login service of a server node (CQVClassPeerLoginSvc.cpp).
    IQVLoginService* m_pLoginSvc = nullptr;
    // The service when this node is a server with one attached, else null.
    IQVLoginService* LoginSvc() const override { return m_uAtServer ? m_pLoginSvc : nullptr; }
};
