// The engine's transport object: a table of sockets, one per remote peer
// address, carrying messages in four priorities reliably or unreliably after
// a two-way handshake, optionally compressed and encrypted.
//
// Parts and who owns what:
// - each socket entry holds a CQVSockLink (queues, windows, acks, reads) and
//   the handshake state around it (cookies, names, InitQ resends, the
//   session key handle in m_crypto);
// - the connection manager is held through IQVSockManager (not owned) and
//   reports received datagrams, connect notices and reports through
//   IQVSockManagerSink;
// - the node is reached through IQVSocketNode, never with the socket lock
//   held: events are queued under the lock and handed over after it is
//   released by the dispatch thread.
//
// Threads and locks:
// - callers (node dispatch thread, host thread) call the public operations;
//   each takes m_lock (the socket lock, re-entrant);
// - the manager's threads call SockEventData/Connect/Report, which take
//   m_lock (Connect/Report only the record lock m_recordLock);
// - the dispatch thread (CQVSocketDisp) runs every step of pending work
//   under m_lock and delivers events without it; the manager's thread
//   that handed over received packets runs the socket work they raised in
//   the same way (RunOwnWork), the dispatch thread delivering the events,
//   and an owner's urgent (priority 0) Send sends its blocks
//   itself (SendUrgentNow);
// - the 10 ms timer callback (OnTimer, timer service thread) touches only
//   the atomic pending-work word and the tick counters.
// - a send batch (TxBatch) is filled under the socket lock and handed to
//   the manager after it is released, by the thread that filled it, in the
//   order the batches were closed (TxTurn): a link's packets reach the
//   manager, and the drivers, in the order they were built.
// Lock order: node lock, socket lock, record lock or send batch lock,
// send turn lock, manager lock, driver lock.
//
// Test seam: with SetManualDrive(1) before Initialize no thread and no timer
// are started; the test calls TimerProc and DispatchOnce itself.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "CQVCrypto.h"
#include "CQVRecordQueue.h"
#include "CQVSockBufPool.h"
#include "CQVSockLink.h"
#include "CQVSockNotes.h"
#include "CQVStrHash.h"
#include "CQVThread.h"
#include "CQVUnitPool.h"
#include "IQVNodeSocket.h"
#include "IQVSockManager.h"
#include "QVSock.h"
#include "qvOsEvent.h"
#include "qvOsLock.h"
#include "qvSockPacket.h"
#include "qvSockPayload.h"
#include "qvTimer.h"

// Bits of the pending-work word besides the socket work bits (0x3FFF).
enum : uint32_t {
    QV_SOCKPEND_NEWSOCK = 0x10000,
    QV_SOCKPEND_ROUND = 0x20000,
    QV_SOCKPEND_RECORDS = 0x40000,
    QV_SOCKPEND_TICK = 0x80000,
};

// A queued event: the kind and its seven values (see QV_SOCKEV_*).
struct QVSockEvent {
    uint32_t kind;
    uint32_t value[7];
};

class CQVSocket;

// The dispatch thread: runs CQVSocket::DispProc.
class CQVSocketDisp final : public CQVThread {
public:
    explicit CQVSocketDisp(CQVSocket* owner) : m_pOwner(owner) { }

protected:
    void Proc() override;
    void WakeForStop() override;

private:
    CQVSocket* m_pOwner;
};

class CQVSocket final : public IQVSocketLayer,
                        public IQVSockManagerSink,
                        private IQVSockLinkOut,
                        private IQVTimerProc {
public:
    static constexpr uint32_t kNameMax = 128; // NUL included

    explicit CQVSocket(IQVSockManager* proc);
    ~CQVSocket() override;
    CQVSocket(const CQVSocket&) = delete;
    CQVSocket& operator=(const CQVSocket&) = delete;

    // ---- life cycle (IQVSocketLayer) ----
    void SetNode(IQVSocketNode* node) override { m_pNode = node; }
    void SetConfig(const QVSockConfig* config) override;
    int SetMDU(uint32_t mdu) override;
    int Initialize(IQVSys* sys) override;
    void Clean() override;
    void SetManualDrive(int manual) { m_bManual = manual != 0; }

    // ---- sockets ----
    // Socket index, or -1 (not running, stale new-socket id, no address, no
    // free entry, no peer record or queue).
    int Add(QVNetAddr* pAddr, uint32_t newID, uint32_t cmnParam, uint32_t flag) override;
    int Delete(uint32_t sock) override;
    int InitRestart(uint32_t sock) override;
    int AddrRenew(uint32_t sock) override;
    int RecvReoffer(uint32_t sock) override;
    int SockAddrIs(uint32_t sock, const QVNetAddr* addr) override;
    int SockMoveTo(uint32_t sock, const QVNetAddr* addr) override;
    int SetCmnParam(uint32_t sock, uint32_t value) override;
    int GetSockFlag(uint32_t sock, uint32_t* flag) override;
    int GetPeerSockName(uint32_t sock, char* buf, uint32_t size) override;
    // Per-socket segment size, 1 to 1280 (0 for a bad socket or size).
    int SetPeerMDU(uint32_t sock, uint32_t mdu) override;
    // The peer's second address; 1 when the manager posted a connect step.
    int SetPeerAddr(uint32_t sock, const QVNetAddr* addr) override;
    // Drivers the peer may use: QV_SOCKSEL_ANY, _UDP or _TCP. 1 or 0.
    int SetPeerSockSel(uint32_t sock, uint32_t sel) override;
    // The peer's connection kind and addresses (any out may be null). 1 or 0.
    int GetPeerAddrInfo(uint32_t sock, uint32_t* kind, QVNetAddr* pMain, QVNetAddr* addr1,
                        QVNetAddr* addr2, QVNetAddr* second, QVNetAddr* addr3) override;
    int RecvEventPost(uint32_t sock, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                      uint32_t v6) override;

    // ---- messages ----
    // A non-stream message needs as many free slots as it has blocks:
    // one larger than the send slots times the MDU can never be queued (0
    // every time), and one larger than the receiver's queue can never be
    // read. Send such data as a stream (flag 2).
    int Send(uint32_t sock, QVSockMsg* msg, uint32_t flags) override;
    int SendUnrel(uint32_t sock, QVSockMsg* msg, uint32_t flags) override;
    int Receive(uint32_t sock, QVSockMsg* msg) override;
    int ReceiveUnrel(uint32_t sock, QVSockMsg* msg) override;
    int RecvCheck(uint32_t sock, uint32_t* prio) override;
    int RecvQueueSize(uint32_t sock, uint32_t prio, uint32_t* free, uint32_t* queued) override;
    int SendQueueSize(uint32_t sock, uint32_t prio, uint32_t* free, uint32_t* queued) override;
    int SendQueueFree(uint32_t sock, uint32_t prio) override;
    int SendDropHandle(uint32_t sock, uint32_t prio, uint32_t handle) override;
    int SendDropObject(uint32_t sock, uint32_t prio, uint32_t object) override;
    int SendUpdatePending(uint32_t sock, QVSockMsg* msg, uint32_t flags, uint32_t first,
                          uint32_t end) override;
    int SendMove(uint32_t src, uint32_t dst) override;
    uint32_t SendHandles(uint32_t sock, uint32_t* handles, uint32_t max) override;

    // ---- node-wide settings ----
    int SetSockName(const char* name) override;
    int SetRecvEnable(uint32_t enable) override;
    int SetWndMin(uint32_t value) override;
    int SetRequestLimit(uint32_t limit) override;
    // The server's address to the connection manager; once accepted, the
    // client-mode common-try limit is raised so that a socket outlasts the
    // manager's tries of the server's first two address types.
    int SetMainAddr(const QVNetAddr* addr, uint32_t kind) override;
    // These go to the connection manager (with the socket lock held).
    int SetRelayList(const QVRelayItem* list, uint32_t count, uint32_t fromServer) override;
    int SetLocalAddr(const QVNetAddr* addr) override;
    int GetSelfAddr(QVNetAddr* addr, uint32_t kind) override;
    void* GetDrivPriv(uint32_t driver) override;

    // ---- from the connection manager (IQVSockManagerSink) ----
    void SockEventData(const QVNetAddr* src, const uint8_t* data, uint32_t len, uint32_t sockID,
                       uint32_t lan) override;
    // One socket lock acquisition for the batch; the dispatch thread is
    // woken once, after the last datagram.
    void SockEventDataBatch(const QVSockDatagram* items, uint32_t count) override;
    int DatagramOrder(const uint8_t* data, uint32_t len) override;
    void SockEventConnect(uint32_t sockID, uint32_t action) override;
    void SockEventReport(uint32_t sockID, uint32_t code) override;

    // ---- driving ----
    // The 10 ms timer callback's work (timer thread, or a test).
    void TimerProc();
    // One pass of the dispatch thread: every pending step under the lock,
    // then the events without it. True when work is still pending.
    bool DispatchOnce();
    void DispProc();
    void WakeDispatch() { m_event.Set(); }

    // ---- inspection ----
    // The table's size is fixed from Initialize to Clean: read without the lock.
    uint32_t SocketCount() const QV_NO_THREAD_SAFETY_ANALYSIS { return m_socks.Count(); }
    int State(uint32_t sock);
    // A priority's congestion window (blocks) and smoothed round trip (10 ms
    // ticks, 0 unmeasured), for diagnosis and benchmarks. 1, or 0 for a bad
    // socket or priority.
    int GetSendWindow(uint32_t sock, uint32_t prio, uint32_t* wnd, uint32_t* rtt);
    // Acks of a socket whose block number fell outside the sent and not yet
    // acknowledged blocks, and the longest run of them in a row (the eighth
    // in a row restarts the handshake). 1, or 0 for a bad socket.
    int GetStaleAcks(uint32_t sock, uint32_t* count, uint32_t* runMax);
    uint32_t TickCount() const { return m_uTick.load(); }
    uint32_t Seconds() const { return m_uSeconds.load(); }
    uint32_t Pending() const { return m_uPending.load(); }
    uint32_t TryLimit() const { return m_env.tryLimit; }
    // Writes one socket's transport state to the debug output (diagnosis).
    void DumpState(uint32_t sock);

private:
    // One socket: a unit of m_socks (its handle is the socket id, index <<
    // 16 | cookie; released units are cleared). The handshake state, the
    // cookies, the peer's capabilities, the answer-pending flag and the
    // owner-attached flag (flag bit 1) are the link's; the index too
    // (link.Sock()).
    struct Sock {
        CQVSockLink link;
        bool release = false; // marked by Delete; the dispatch thread frees it
        uint32_t peer = 0;    // the manager's peer record
        uint32_t flags = 0;   // bit 0: reached over the LAN
        uint32_t cmnParam = 0xFFFFFFFF;
        char peerName[kNameMax] = {};
        uint32_t key = 0; // CQVCrypto handle
        // 50 ms rounds this end waits before it starts a key agreement
        // after its peer restarted (RekeyForPeer).
        uint8_t keyHold = 0;
        bool initQOut = false;
        uint16_t initQCnt = 0;
        // The pending InitQ restarts a connected session: its answer
        // carries a new own cookie (StepInitQuery).
        bool answerRenews = false;
        bool onWork = false, onTimer = false, onTick = false;
    };

    // A peer that sent from an address without a socket: a unit of m_news
    // (its handle is the new-socket id).
    struct NewEntry {
        QVListLink hashLink;
        bool notified = false;
        QVNetAddr addr{};
        char name[kNameMax] = {};
        uint32_t peerCookie = 0;
        uint8_t peerCaps = 0;
        bool hasName = false;
        uint32_t lan = 0;
    };

    // Packets the links send during a pass of the dispatch thread or a
    // batch of received packets are held in a send batch and handed to the
    // manager together (PeerSendBatch): at the end of the pass, after the
    // socket lock is released, so that the system calls behind it never
    // hold the socket lock. A full batch, and any other call that sends or
    // changes a peer record, hands the held packets on at once (socket lock
    // held), so that their order stays. Without a batch (none free, or not
    // allocated) packets are sent one by one.
    //
    // Order: the select thread's and the dispatch thread's batches are
    // handed on by their threads after the socket lock is released, so a
    // batch closed later could reach the manager first (an Ack built later
    // left before an earlier one; the peer took the earlier one as stale,
    // and eight in a row restart its handshake). A batch closed with
    // packets takes the next send turn under the socket lock and is handed
    // on once every earlier turn was; a packet sent under the socket lock
    // (a full batch, a handshake or key packet, a packet without a batch)
    // first waits until every turn given was handed on. Only one hand-over
    // of a turn runs at a time. The exception: urgent blocks alone (a batch
    // of them, or one without a batch) go ahead of the turns while nothing
    // they must not pass waits (TxJumpBegin); beside another hand-over they
    // leave unbatched at the driver, whose own batches are per thread.
    static constexpr uint32_t kTxBatch = 64;
    static constexpr uint32_t kTxSlot = 2048;
    // Rounds of socket work a dispatch pass runs at most.
    static constexpr uint32_t kWorkRounds = kTxBatch;
    // A send batch. Its lock is taken under the socket lock by the thread
    // that fills it (TxOpen) and held until that thread has handed the
    // packets on after releasing the socket lock (TxHandOn): order socket
    // lock, send batch lock, manager lock.
    struct TxBatch {
        CQVLock lock;
        uint8_t* pBytes = nullptr; // kTxBatch slots of kTxSlot
        QVSockTxItem items[kTxBatch] = {};
        uint32_t count = 0;
        bool bSending = false; // being handed on (a same-thread re-entry must not fill it)
        bool bTurn = false;    // closed with packets: handed on at its turn
        uint64_t turn = 0;
        // What it holds (QVDatagramOrder of each packet): only urgent blocks,
        // or a packet that an urgent block must not pass (an urgent block,
        // a handshake or key packet).
        bool bUrgentOnly = true;
        bool bBars = false;
        bool bJump = false; // handed on at once, ahead of the turns (TxClose)
        void Emptied()
        {
            count = 0;
            bUrgentOnly = true;
            bBars = false;
        }
    };

    struct Record {
        uint32_t type; // 0 report, 1 connect notice
        uint32_t sockId;
        uint32_t value;
    };

    // IQVSockLinkOut
    void LinkSend(CQVSockLink* link, const uint8_t* packet, uint32_t len)
        QV_REQUIRES(m_lock) override;
    void LinkWork(CQVSockLink* link) QV_REQUIRES(m_lock) override;
    void LinkTimer(CQVSockLink* link) QV_REQUIRES(m_lock) override;
    void LinkTickWait(CQVSockLink* link) QV_REQUIRES(m_lock) override;
    void LinkPaceWait(CQVSockLink* link) QV_REQUIRES(m_lock) override;
    void LinkEvent(CQVSockLink* link, uint32_t kind, uint32_t v1, uint32_t v2, uint32_t v3,
                   uint32_t v4, uint32_t unrel) QV_REQUIRES(m_lock) override;
    CQVAesCbc* LinkCipher(CQVSockLink* link) QV_REQUIRES(m_lock) override;
    void LinkStall(CQVSockLink* link, uint32_t flag) QV_REQUIRES(m_lock) override;
    void LinkPathFailed(CQVSockLink* link) QV_REQUIRES(m_lock) override;
    // IQVTimerProc
    void OnTimer(uint32_t handle, uintptr_t param) override;

    // Runs op(Sock&) under the socket lock on the socket in use at sock and
    // answers its result: -5 while not running, noSock without that socket.
    // op is declared QV_REQUIRES(m_lock).
    template <class F>
    int WithSock(uint32_t sock, int noSock, F op)
    {
        if (!m_bRunning.load())
            return -5;
        YieldToWaiters();
        SockLock lock(*this);
        Sock* s = SockOf(sock);
        const int ret = s != nullptr ? op(*s) : noSock;
        m_uLastOwner = ThreadTag();
        m_uLastOwnerGen = m_uLockGen.load();
        return ret;
    }
    // Holds the socket lock; while another thread holds it, the caller
    // counts as waiting (m_uLockWaiters). Each acquisition advances
    // m_uLockGen.
    class QV_SCOPED_CAPABILITY SockLock {
    public:
        explicit SockLock(CQVSocket& sock) QV_ACQUIRE(sock.m_lock) : m_sock(sock)
        {
            if (!m_sock.m_lock.TryLock()) {
                m_sock.m_uLockWaiters.fetch_add(1);
                m_sock.m_lock.Lock();
                m_sock.m_uLockWaiters.fetch_sub(1);
            }
            m_sock.m_uLockGen.fetch_add(1);
        }
        ~SockLock() QV_RELEASE() { m_sock.m_lock.Unlock(); }
        SockLock(const SockLock&) = delete;
        SockLock& operator=(const SockLock&) = delete;

    private:
        CQVSocket& m_sock;
    };
    // An owner's call made by the thread whose owner call held the socket
    // lock last, while threads wait for it, lets one of them take it first
    // (for at most kYieldMs): a plain mutex goes back to the thread that
    // just released it, so an owner that sends in a tight loop kept it from
    // the dispatch and select threads and from another owner's urgent
    // message for as long as its loop ran. Any other caller (another
    // owner's urgent message) goes straight to the lock: it waits there,
    // and the looping owner lets it in.
    void YieldToWaiters();
    // A value that names the calling thread while it lives.
    static uintptr_t ThreadTag();
    int QueueSize(uint32_t sock, uint32_t prio, bool send, uint32_t* free, uint32_t* queued);
    int SendDrop(uint32_t sock, uint32_t prio, uint32_t value, bool bByObject);
    // The socket in use at an index, or null.
    Sock* SockOf(uint32_t sock) QV_REQUIRES(m_lock);
    // The socket a socket id names, null when stale or marked for release.
    Sock* SockById(uint32_t sockID) QV_REQUIRES(m_lock);
    // The socket whose peer record has this address (the manager's own
    // lookup), null when none or marked for release.
    Sock* SockOfAddr(const QVNetAddr* addr) QV_REQUIRES(m_lock);
    // The socket of a link (links call out only while their socket is in use).
    Sock& SockOfLink(CQVSockLink* link) QV_REQUIRES(m_lock)
    {
        return *m_socks.AtIndex(link->Sock());
    }
    static uint32_t IndexOf(const Sock& s) { return s.link.Sock(); }
    uint32_t SockId(const Sock& s) const QV_REQUIRES(m_lock)
    {
        return m_socks.HandleAt(IndexOf(s));
    }
    Sock* SockAlloc(const QVNetAddr* addr, uint32_t peer) QV_REQUIRES(m_lock);
    uint32_t Random32();
    void Wake();
    // Marks the calling thread, for its life, as the one that runs the
    // work it raises on this socket layer (its wake-ups of the dispatch
    // thread are left out; see RunOwnWork). Nests.
    class OwnWork {
    public:
        explicit OwnWork(CQVSocket& sock);
        ~OwnWork();
        OwnWork(const OwnWork&) = delete;
        OwnWork& operator=(const OwnWork&) = delete;

    private:
        const void* m_prev;
    };
    // Runs the pending socket work on the calling thread (no lock held; the
    // caller holds an OwnWork); wakes the dispatch thread for what is left
    // and for the events. See the source.
    void RunOwnWork() QV_EXCLUDES(m_lock);
    static constexpr uint32_t kOwnPasses = 4;
    // Received batches: the urgent data packets among the first
    // kUrgentScan that may go first (see SockEventDataBatch), and handling
    // a part of a batch.
    static constexpr uint32_t kUrgentScan = 1024;
    static bool MarkUrgent(const QVSockDatagram* items, uint32_t count, uint64_t* mask);
    void RecvBatchPart(const QVSockDatagram* items, uint32_t count, const uint64_t* mask,
                       bool marked) QV_EXCLUDES(m_lock);
    // Sends an urgent (priority 0) message's blocks now, on the owner's
    // thread, as the send step would (see Send).
    void SendUrgentNow(Sock& s) QV_REQUIRES(m_lock);
    static constexpr uint32_t kUrgentSteps = 64;
    // Opens a free send batch for the caller (socket lock held): null when
    // one is already open on this thread or none is free. Returns holding
    // the batch's lock, which TxHandOn releases: not followed by the analysis.
    TxBatch* TxOpen() QV_NO_THREAD_SAFETY_ANALYSIS;
    // Stops filling the caller's batch (socket lock held; null: nothing).
    void TxClose(TxBatch* batch) QV_REQUIRES(m_lock);
    // Hands the caller's closed batch to the manager and frees it (socket
    // lock released; null: nothing). Releases the lock TxOpen took: not
    // followed by the analysis.
    void TxHandOn(TxBatch* batch) QV_NO_THREAD_SAFETY_ANALYSIS;
    // Hands the open batch's packets to the manager now (socket lock).
    void TxFlush() QV_REQUIRES(m_lock);
    // Sends one packet to a peer record now, after the packets built before
    // it (socket lock): 1 sent, 0 not.
    int TxSendNow(uint32_t peer, const uint8_t* data, uint32_t len) QV_REQUIRES(m_lock);
    // Waits until every batch closed so far was handed on (socket lock held,
    // so no turn is given meanwhile).
    void TxAwaitAll() QV_REQUIRES(m_lock);
    // Waits for a closed batch's turn (and, for one that bars urgent
    // blocks, for the urgent packets handed on ahead), and ends it (no
    // socket lock).
    void TxAwaitTurn(uint64_t uTurn, bool bars);
    void TxTurnDone(bool bars);
    // Urgent packets may leave ahead of the turns while none of the packets
    // waiting for their turn, or leaving ahead, is one they must not pass:
    // true when they may, counted as leaving.
    bool TxJumpBegin() QV_REQUIRES(m_txTurnLock);
    // Around sending such packets (no lock held): a re-entry from the
    // manager meanwhile waits for no turn; the leave ends their count.
    const void* TxJumpEnter();
    void TxJumpLeave(const void* prev);
    // Hands a batch's packets to the manager and empties it.
    void TxSendBatch(TxBatch* batch);
    // Packets held in the open batch (socket lock).
    uint32_t TxHeld() const QV_REQUIRES(m_lock)
    {
        return m_pTxOpen != nullptr ? m_pTxOpen->count : 0;
    }
    // One received packet under the socket lock (its lines collected).
    void RecvLocked(const QVNetAddr* src, const uint8_t* data, uint32_t len, uint32_t sockID,
                    uint32_t lan) QV_REQUIRES(m_lock);
    void RaiseWork(Sock& s, uint32_t bits, uint32_t prio) QV_REQUIRES(m_lock);
    // False when no event record could be allocated (nothing queued).
    bool QueueEvent(uint32_t kind, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5,
                    uint32_t v6, uint32_t v7) QV_REQUIRES(m_lock);
    void QueueRecord(uint32_t type, uint32_t sockID, uint32_t value);
    void SockFree(Sock& s) QV_REQUIRES(m_lock);
    void RestartHandshake(Sock& s, bool newCookie) QV_REQUIRES(m_lock);
    void SendInit(Sock& s, uint8_t type) QV_REQUIRES(m_lock);

    // Packet handlers (socket lock held).
    void RecvPacket(const QVNetAddr* src, const uint8_t* data, uint32_t len, Sock* sock,
                    uint32_t lan) QV_REQUIRES(m_lock);
    // The connected link that a Data or Ack packet from an unknown address
    // belongs to (its cookie is the link's own), moved to that address.
    Sock* MovedPeer(const QVNetAddr* src, const uint8_t* data, uint32_t len, uint32_t lan)
        QV_REQUIRES(m_lock);
    void RecvInitQ(const QVNetAddr* src, const uint8_t* data, uint32_t len, Sock* sock,
                   uint32_t lan) QV_REQUIRES(m_lock);
    void RecvInitR(const uint8_t* data, uint32_t len, Sock* sock, uint32_t lan) QV_REQUIRES(m_lock);
    void RecvEncQ(const QVNetAddr* src, const uint8_t* data, uint32_t len, Sock* sock, uint32_t lan)
        QV_REQUIRES(m_lock);
    void RecvEncR(const uint8_t* data, uint32_t len, Sock* sock) QV_REQUIRES(m_lock);
    void RecvNameQuery(const QVNetAddr* src, uint32_t lan, Sock* sock) QV_REQUIRES(m_lock);

    // Dispatch steps (socket lock held).
    template <class F>
    void RunList(std::vector<uint32_t>& list, bool Sock::*on, F stay) QV_REQUIRES(m_lock);
    void RunSocketWork() QV_REQUIRES(m_lock);
    // Further rounds of socket work in the same pass (see the source).
    void RunSocketRounds() QV_REQUIRES(m_lock);
    void RunSteps(Sock& s) QV_REQUIRES(m_lock);
    bool StepInitReply(Sock& s) QV_REQUIRES(m_lock);
    bool StepInitStart(Sock& s) QV_REQUIRES(m_lock);
    bool StepInitQuery(Sock& s) QV_REQUIRES(m_lock);
    void StepKeyExchange(Sock& s) QV_REQUIRES(m_lock);
    // The peer restarted its handshake while this end stayed connected.
    void RekeyForPeer(Sock& s) QV_REQUIRES(m_lock);
    static constexpr uint8_t kKeyHoldRounds = 2;
    void StepEncR(Sock& s) QV_REQUIRES(m_lock);
    int SendKeyPacket(Sock& s, uint8_t type, uint32_t maxBody, int query) QV_REQUIRES(m_lock);
    void KeyReady(Sock& s) QV_REQUIRES(m_lock);
    void CloseKey(Sock& s) QV_REQUIRES(m_lock);
    bool KeyPacketRead(const uint8_t* data, uint32_t len, bool query, QVEncPacket* enc);
    bool KeyPacketTaken(Sock& s, const QVEncPacket& e, bool query) QV_REQUIRES(m_lock);
    bool KeyImported(Sock& s, int import, bool query) QV_REQUIRES(m_lock);
    void StepTryTimeout(Sock& s) QV_REQUIRES(m_lock);
    void InitResendRound(Sock& s) QV_REQUIRES(m_lock);
    uint32_t HandshakeCount() QV_REQUIRES(m_lock);
    void RecountRequests() QV_REQUIRES(m_lock);
    void RunRecords() QV_REQUIRES(m_lock);
    void RunTimerRound() QV_REQUIRES(m_lock);
    void RunTickList() QV_REQUIRES(m_lock);
    void RunNewNotices() QV_REQUIRES(m_lock);
    void DeliverEvents() QV_EXCLUDES(m_lock);
    // Hands the urgent queue (urgent true) or the event queue to the node,
    // one deliverer of each at a time, until it is empty.
    void DeliverQueue(bool urgent) QV_EXCLUDES(m_lock);
    // Whether an event of this kind is counted in m_uOrdered: one of the
    // other kinds than received and delivered, and only for a node that
    // takes urgent events on the reading thread (no one else reads it).
    bool CountsAsOrdered(uint32_t kind) const
    {
        return m_bUrgentOnReader.load() && kind != QV_SOCKEV_RECEIVED &&
            kind != QV_SOCKEV_DELIVERED;
    }
    bool RecvEventCurrent(const QVSockEvent& e);
    // Whether the event's message is still at the head of its queue (the
    // socket lock held).
    static bool HeadIs(CQVSockLink& link, const QVSockEvent& e);
    // One event to the node (no socket lock held); a refused one releases
    // what it announced.
    void DeliverEvent(const QVSockEvent& e) QV_EXCLUDES(m_lock);
    // Events taken off the queue under one acquisition of the lock.
    static constexpr uint32_t kEventBatch = 16;

    // New-socket table.
    // init: the InitQ that came (its name, cookie and capabilities), or
    // null for a Data or EncQ packet.
    uint32_t NewAlloc(const QVNetAddr* addr, const QVInitPacket* init, uint32_t lan)
        QV_REQUIRES(m_lock);
    NewEntry* NewFind(const QVNetAddr* addr) QV_REQUIRES(m_lock);
    NewEntry* NewById(uint32_t newID) QV_REQUIRES(m_lock);
    void NewFree(uint32_t newID) QV_REQUIRES(m_lock);
    static uint32_t AddrHash(const QVNetAddr* addr);

    IQVSockManager* m_pProc;
    IQVSocketNode* m_pNode = nullptr;
    QVSockConfig m_cfg;
    bool m_bManual = false;
    // A thread is handing events to the node (DeliverEvents).
    bool m_bDelivering QV_GUARDED_BY(m_lock) = false;
    // The node takes urgent received-message events on the reading thread
    // (IQVSocketNode::UrgentOnReader, asked at Initialize): they go to
    // m_urgent, which the thread that made them empties, while no event of
    // another kind than received or delivered is queued or being handed
    // over (m_uOrdered counts those), so that they overtake only data
    // events of the other priorities.
    std::atomic<bool> m_bUrgentOnReader{false};
    bool m_bDeliveringUrgent QV_GUARDED_BY(m_lock) = false;
    // The reading thread runs a pass of socket work for such a node: new
    // blocks of priorities 1 to 3 are left to the dispatch thread (RunSteps),
    // so that the reading thread is back at the socket for the next urgent
    // message instead of sending bulk.
    bool m_bReaderPass QV_GUARDED_BY(m_lock) = false;
    uint32_t m_uOrdered QV_GUARDED_BY(m_lock) = 0;
    // The send batches: one for the dispatch thread and one for the select
    // thread's batches, taken by whoever finds one free.
    static constexpr uint32_t kTxBatches = 2;
    TxBatch m_txb[kTxBatches];
    TxBatch* m_pTxOpen QV_GUARDED_BY(m_lock) = nullptr; // the batch being filled (socket lock)
    // Send turns: given under the socket lock (m_uTxTurnNext), ended in
    // order (m_uTxTurnDone); both under m_txTurnLock, a leaf.
    CQVMutex m_txTurnLock;
    std::condition_variable m_txTurnCv;
    uint64_t m_uTxTurnNext QV_GUARDED_BY(m_txTurnLock) = 0;
    uint64_t m_uTxTurnDone QV_GUARDED_BY(m_txTurnLock) = 0;
    // Closed batches not yet handed on that hold a packet an urgent block
    // must not pass, and urgent packets being handed on ahead of the turns.
    // An urgent block waits behind a batch of bulk for its turn only while
    // one of these is there.
    uint32_t m_uTxBars QV_GUARDED_BY(m_txTurnLock) = 0;
    uint32_t m_uTxJumping QV_GUARDED_BY(m_txTurnLock) = 0;
    std::atomic<bool> m_bRunning{false};
    CQVLock m_lock;
    // Threads waiting in SockLock for m_lock.
    std::atomic<uint32_t> m_uLockWaiters{0};
    // Acquisitions of m_lock through SockLock, and the thread of the last
    // owner call with the acquisition it held (written under m_lock, read
    // without it by YieldToWaiters).
    std::atomic<uint32_t> m_uLockGen{0};
    std::atomic<uintptr_t> m_uLastOwner{0};
    std::atomic<uint32_t> m_uLastOwnerGen{0};
    static constexpr uint32_t kYieldMs = 2;
    CQVLock m_recordLock;
    CQVEvent m_event;
    CQVSocketDisp m_disp;
    uint32_t m_uTimer = 0;
    std::atomic<uint32_t> m_uPending{0};
    std::atomic<uint32_t> m_uTick{0};
    std::atomic<uint32_t> m_uSeconds{0};
    std::atomic<uint32_t> m_uLastTickMs{0};
    std::atomic<uint32_t> m_uTickWaiting{0}; // sockets on the tick list
    // A link waits for the next slice of a tick: the dispatch thread visits
    // the tick list again after kPaceSliceMs, not at the next tick.
    std::atomic<bool> m_bPaceWait{false};
    std::atomic<uint32_t> m_uPaceVisitMs{0}; // the tick list's last visit
    char m_szName[kNameMax] = {};
    uint32_t m_uDefaultMDU;
    uint32_t m_uRequestLimit = 0;

    CQVSockBufPool m_pool;
    CQVCrypto m_crypto;
    QVSockLinkEnv m_env{};
    uint8_t* m_pWork1 QV_PT_GUARDED_BY(m_lock) = nullptr;
    uint8_t* m_pWork2 QV_PT_GUARDED_BY(m_lock) = nullptr;
    CQVPayloadZlib m_zlib QV_GUARDED_BY(m_lock); // beside the work buffers, under the socket lock
    CQVUnitPool<Sock> m_socks QV_GUARDED_BY(m_lock);
    // Socket lists (indexes), each socket at most once; m_run is the list a
    // pass walks.
    std::vector<uint32_t> m_work QV_GUARDED_BY(m_lock), m_timers QV_GUARDED_BY(m_lock),
        m_ticks QV_GUARDED_BY(m_lock), m_run QV_GUARDED_BY(m_lock);
    CQVRecordQueue<QVSockEvent> m_events QV_GUARDED_BY(m_lock);   // socket lock
    CQVRecordQueue<QVSockEvent> m_urgent QV_GUARDED_BY(m_lock);   // socket lock
    CQVRecordQueue<Record> m_records QV_GUARDED_BY(m_recordLock); // record lock
    CQVSockNotes m_notes QV_GUARDED_BY(m_lock); // the packet path's lines (socket lock)
    CQVUnitPool<NewEntry> m_news QV_GUARDED_BY(m_lock);
    CQVStrHash m_newHash;
};
