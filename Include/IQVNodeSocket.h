// The seam between the node and its socket layer. The node holds its socket
// layer through IQVSocketLayer (the real CQVSocket implements it; tests use
// a fake), and the socket layer reports to the node through IQVSocketNode.
//
// Threads and locks: the node calls IQVSocketLayer with or without its node
// lock held (lock order node, then socket). The socket layer calls
// IQVSocketNode never while holding its own socket lock: ThreadHook on its
// starting and ending threads, OnTick on its 10 ms timer thread (touching
// only atomics and tick counters), SocketEvent on its dispatch thread or on
// the thread that handed it received packets (the connection manager's
// select thread, which runs the work they raise), one call at a time and in
// the order the events were made (the node takes its node lock inside).
// A node that answers UrgentOnReader true takes the received-message events
// of priority 0 on the thread that read their message, ahead of the other
// events queued before them and possibly while another thread hands it
// those (see UrgentOnReader).
#pragma once
#include <cstdint>

#include "QVNetAddr.h"
#include "QVSock.h"

class IQVSys;
class IQVSocketNode;

class IQVSocketLayer {
public:
    // Life cycle: SetNode, SetConfig and SetMDU before Initialize; Clean
    // stops the socket threads and the timer and may run more than once.
    virtual void SetNode(IQVSocketNode* node) = 0;
    virtual void SetConfig(const QVSockConfig* config) = 0;
    virtual int SetMDU(uint32_t mdu) = 0;
    virtual int Initialize(IQVSys* sys) = 0;
    virtual void Clean() = 0;
    // Node-wide settings.
    virtual int SetRelayList(const QVRelayItem* list, uint32_t count, uint32_t fromServer) = 0;
    virtual int SetLocalAddr(const QVNetAddr* addr) = 0;
    virtual int GetSelfAddr(QVNetAddr* addr, uint32_t kind) = 0;
    virtual void* GetDrivPriv(uint32_t driver) = 0;
    // Per-socket queue views the class services forward.
    virtual int SendQueueFree(uint32_t sock, uint32_t prio) = 0;
    virtual int RecvCheck(uint32_t sock, uint32_t* prio) = 0;
    virtual int SendQueueSize(uint32_t sock, uint32_t prio, uint32_t* freeBytes,
                              uint32_t* queuedBytes) = 0;
    virtual int RecvQueueSize(uint32_t sock, uint32_t prio, uint32_t* freeBytes,
                              uint32_t* queuedBytes) = 0;
    virtual int SendDropHandle(uint32_t sock, uint32_t prio, uint32_t msgHandle) = 0;

    // ---- what the Peer class asks of the socket layer ----
    // Sockets: Add answers the socket index or -1 (addr in: the address;
    // with a new-socket id, out: the peer's address). The others answer as
    // CQVSocket documents them (1 done, 0 or a negative socket result not).
    virtual int Add(QVNetAddr* addr, uint32_t newId, uint32_t cmnParam, uint32_t flag) = 0;
    virtual int Delete(uint32_t sock) = 0;
    virtual int InitRestart(uint32_t sock) = 0;
    // The own public address changed. A connected link keeps its state
    // and shows its peer the new address (an acknowledgement of each
    // priority goes out from there), so nothing it delivered is sent again
    // under a new numbering; any other link restarts its handshake.
    // 0, -4 no such socket, -5 not running.
    virtual int AddrRenew(uint32_t sock) { return InitRestart(sock); }
    // Posts the received-message events of the socket's complete head
    // messages again (those the node held). 0, -4, -5.
    virtual int RecvReoffer(uint32_t sock)
    {
        (void)sock;
        return 0;
    }
    // A connected link's peer is now at addr (the server says so): the link
    // keeps its state and its path is looked for there. 1 moved, else 0.
    virtual int SockMoveTo(uint32_t sock, const QVNetAddr* addr)
    {
        (void)sock;
        (void)addr;
        return 0;
    }
    // 1 when the socket's peer is known at addr (a link that followed its
    // peer to a new address is), else 0.
    virtual int SockAddrIs(uint32_t sock, const QVNetAddr* addr)
    {
        (void)sock;
        (void)addr;
        return 0;
    }
    virtual int SetCmnParam(uint32_t sock, uint32_t value) = 0;
    // Flag word of a socket: bit 0 reached over the LAN.
    virtual int GetSockFlag(uint32_t sock, uint32_t* flag) = 0;
    // The name the peer announced in its handshake; 0 while none.
    virtual int GetPeerSockName(uint32_t sock, char* buffer, uint32_t size) = 0;
    virtual int SetPeerAddr(uint32_t sock, const QVNetAddr* addr) = 0;
    virtual int GetPeerAddrInfo(uint32_t sock, uint32_t* kind, QVNetAddr* main, QVNetAddr* addr1,
                                QVNetAddr* addr2, QVNetAddr* second, QVNetAddr* addr3) = 0;
    virtual int RecvEventPost(uint32_t sock, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                              uint32_t v6) = 0;
    // Messages: byte counts or the socket layer's results (-5 .. 0).
    virtual int Send(uint32_t sock, QVSockMsg* msg, uint32_t flags) = 0;
    virtual int SendUnrel(uint32_t sock, QVSockMsg* msg, uint32_t flags) = 0;
    virtual int Receive(uint32_t sock, QVSockMsg* msg) = 0;
    virtual int ReceiveUnrel(uint32_t sock, QVSockMsg* msg) = 0;
    virtual int SendDropObject(uint32_t sock, uint32_t prio, uint32_t object) = 0;
    // 0 when the same message (bytes [first, end) excepted) still waits in
    // the send queue (left as it is), else -4.
    virtual int SendUpdatePending(uint32_t sock, QVSockMsg* msg, uint32_t flags, uint32_t first,
                                  uint32_t end) = 0;
    // Moves the queued messages of one socket to another.
    virtual int SendMove(uint32_t src, uint32_t dst) = 0;
    // The distinct non-zero handles of the messages still waiting in the
    // socket's send queues (not yet acknowledged), at most max of them into
    // handles: their count. Asked before a socket is deleted, so that the
    // owners of what it drops hear of it. A layer without it answers 0.
    virtual uint32_t SendHandles(uint32_t sock, uint32_t* handles, uint32_t max)
    {
        return (void)sock, (void)handles, (void)max, 0;
    }
    // Node-wide: the own name sent in handshakes, the server's address.
    virtual int SetSockName(const char* name) = 0;
    virtual int SetMainAddr(const QVNetAddr* addr, uint32_t kind) = 0;
    virtual int SetRequestLimit(uint32_t limit) = 0;
    // Settings of the Peer class's request 2 (CQVSocket documents them): a
    // socket's segment size and drivers, the minimum window of priorities
    // 2 and 3, handling of received packets. A layer without them refuses.
    virtual int SetPeerMDU(uint32_t sock, uint32_t mdu) { return (void)sock, (void)mdu, 0; }
    virtual int SetPeerSockSel(uint32_t sock, uint32_t sel) { return (void)sock, (void)sel, 0; }
    virtual int SetWndMin(uint32_t value) { return (void)value, 0; }
    virtual int SetRecvEnable(uint32_t enable) { return (void)enable, 0; }

    virtual ~IQVSocketLayer() = default;
};

// Socket event kinds handed to IQVSocketNode::SocketEvent.
enum : uint32_t {
    QV_SOCKEV_REPORT = 0, // param = report code
    QV_SOCKEV_NEW = 1,    // caller = new-socket id
    QV_SOCKEV_CONNECT = 2,
    QV_SOCKEV_DELIVERED = 3, // method = sub-type, object = bytes, param = msg handle
    QV_SOCKEV_RECEIVED = 4,  // flag 1 = unreliable
    QV_SOCKEV_DROPPED = 5,   // param = msg handle
    QV_SOCKEV_BACKLOG = 6,   // a message handed back from the Peer backlog
};

class IQVSocketNode {
public:
    // A socket-layer thread starts (non-zero) or stops (0).
    virtual void ThreadHook(uint32_t start) = 0;
    // The 10 ms clock with the millisecond tick count of this tick.
    virtual void OnTick(uint32_t timeMs) = 0;
    // One socket event: 1 taken, 0 refused (node not running, class refused).
    // caller is the socket's owner value (CmnParam).
    virtual int SocketEvent(uint32_t kind, uint32_t prio, uint32_t method, uint32_t object,
                            uint32_t param, uint32_t caller, uint32_t flag, uint32_t sock) = 0;
    // True when the node takes the received-message events of priority 0
    // cheaply (it reads the message and at most sends a short answer or
    // queues its own work; it never waits for a lock held while it works):
    // the socket layer then hands them over on the thread that read the
    // message, without waking its dispatch thread, ahead of the received
    // and delivered events of other priorities queued before them (never
    // ahead of other kinds of event), and possibly while its dispatch
    // thread hands this node other events. Events of priority 0 keep their
    // order among themselves. Asked once, at the socket layer's Initialize.
    // The default false keeps every event on the dispatch thread, one call
    // at a time: an owner's heavy work inside an event (a class reading,
    // writing and hashing a file block) would hold up the reading.
    virtual bool UrgentOnReader() { return false; }

protected:
    ~IQVSocketNode() = default;
};
