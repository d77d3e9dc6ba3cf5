// The connection manager: decides, for the main (server) connection and for
// every peer, over which address type packets travel, and keeps trying other
// address types until the peer answers.
//
// It serves the socket layer (IQVSockManager: peer records, sends, the
// server's address, relay list, local address) and the socket drivers
// (IQVSocketProc: their datagrams, addresses, connection changes, reports,
// loopback messages and select registrations). It parses every received
// datagram far enough to route it: transport packets go to the socket layer,
// relay prefixes are taken off, and the connection control messages 'A' to
// 'I' are handled here. In server mode it starts no connection; it answers
// main requests and forwards connect requests between its clients.
//
// What it holds: the table of the six address types (driver, try seconds,
// share, status, local address), the main connection, one peer record per
// socket of the socket layer (unit pool, hash of 256 buckets on the main
// address, connect-wait list), the relay list, a short-lived cache of
// unknown senders, and the select thread (CQVSocketProcThread) with its
// loopback message socket. The drivers are borrowed: the owner builds them
// before the manager and deletes them after it; a null driver leaves its
// address types unusable.
//
// Files: CQVSocketProc.cpp (life cycle, socket-layer operations, loopback
// messages and the once-a-second work), CQVSocketProcConnect.cpp
// (preference table, connect steps and timers, driver enable, disable and
// drop, local address selection), CQVSocketProcCtrl.cpp (control messages,
// fast connect, request building), CQVSocketProcRecv.cpp (OnData routing,
// allowed arrivals, send path, recent-sender cache, promotion of relayed
// peers), CQVSocketProcDriv.cpp (driver callbacks, relay list, stall check,
// UDP probes, kind-change notices).
//
// Threads and locks (order: socket layer, connection manager, driver):
// - the socket layer calls IQVSockManager with its socket lock held; every
//   operation takes m_lock;
// - drivers call OnAddrUpdate, OnData, OnGetRelay, OnConnect and OnReport
//   without a lock of their own; each takes m_lock inside. OnSelectSet and
//   OnPostMsg take no lock of the manager (only the select thread's leaf
//   locks) and may be called under a driver's lock;
// - the select thread runs MessageProc and SecondProc; they take m_lock
//   for the connect steps and timers and release it before calling the
//   socket layer (SockEventData, SockEventConnect, SockEventReport are never
//   called with m_lock held);
// - driver calls made under m_lock: Enable, IsEnable, Send, GetPeerInfo,
//   TryConnect, Tunnel, DeleteNotify, SetAddrMain, SetBindAddr, SetOption.
//
// Test seam: with SetManualDrive(1) before Initialize no message socket and
// no thread are made; loopback messages wait in a queue until RunMessages,
// and RunSecond runs one second of work (the drivers' TimerProc and the
// manager's own). SetSelectAddr replaces the local-address lookup towards
// the server, and SetCtrlHook sees every control message that arrives.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "CQVNat64.h"
#include "CQVSocketProcThread.h"
#include "CQVStrHash.h"
#include "CQVUnitPool.h"
#include "IQVNodeSocket.h"
#include "IQVSockManager.h"
#include "IQVSocketDriv.h"
#include "IQVSocketLANPriv.h"
#include "IQVSocketProc.h"
#include "QVSockAddrType.h"
#include "qvOsLock.h"
#include "qvSockCtrl.h"

// A peer record as tests and diagnosis see it.
struct QVSockProcPeerView {
    uint32_t cur;     // address type in use, 6 none
    uint32_t trying;  // address type being tried, 6 none
    uint32_t hint;    // address type the other side is asked to use
    uint32_t flags;   // 1 answered through the server over TCP, 2 relayed
    uint32_t lan;     // reached through the LAN driver
    uint32_t sel;     // driver selection
    uint32_t sockId;  // the socket layer's socket id
    uint32_t waiting; // on the connect-wait list
    uint32_t stallStart, lastRecv, tryStart, lastSend;
    uint32_t tryUdpCount, tryUdpDelay, tryUdpBase;
    QVNetAddr main, seen, tunnel, second;
};

// The main connection as tests and diagnosis see it.
struct QVSockProcMainView {
    uint32_t cur, trying, tryStart, lastSend, sel, kind;
    QVNetAddr server, local;
};

class CQVSocketProc final : public IQVSockManager, public IQVSocketProc, private IQVSocketProcLoop {
public:
    // Try seconds above this mean the address type is never tried.
    static constexpr uint32_t kTryNever = 3600;
    // Recent-sender records live this many seconds.
    static constexpr uint32_t kCacheSeconds = 3;
    // At most this many recent-sender records; a flood reuses the oldest.
    static constexpr uint32_t kCacheMax = 4096;
    // A 'C' is taken only from an address a 'B' went to this recently.
    static constexpr uint32_t kReplyWindow = 10;
    // Seconds of silence after which a peer's path is tried afresh, and
    // after which an unused relay (TCP) type that still delivered packets
    // is closed: the other side may send to us through our own tunnel
    // while we send through its, so a tunnel that carries arrivals is in
    // use although none of our peers runs on it.
    static constexpr uint32_t kReconnectIdle = 29;

    using SelectAddrFn = int (*)(QVNetAddr* local, const QVNetAddr* remote, int log);
    // Sees every control message that arrives (action, address type, the
    // effective source), before it is checked. Called under m_lock: it must
    // not call the manager.
    using CtrlHook = std::function<void(uint8_t action, uint32_t addrType, const QVNetAddr& src)>;

    // drivers by driver number (QV_DRIV_UDP4, _UDP6, _TCP, _LAN); null
    // entries are allowed. The drivers must outlive the manager.
    explicit CQVSocketProc(IQVSocketDriv* const drivers[QV_DRIV_COUNT]);
    ~CQVSocketProc() override;
    CQVSocketProc(const CQVSocketProc&) = delete;
    CQVSocketProc& operator=(const CQVSocketProc&) = delete;

    // ---- IQVSockManager (the socket layer, socket lock held) ----
    int Initialize(const QVSockManagerInit* init, IQVSockManagerSink* sink) override;
    void Clean() override;
    uint32_t PeerFind(const QVNetAddr* addr) override;
    // PeerAdd: finds or makes the record of the address and starts its
    // connect (a connect step, or a fast connect from the recent-sender
    // cache).
    uint32_t PeerAlloc(const QVNetAddr* addr, uint32_t sockId) override;
    uint32_t PeerParam(uint32_t peer) override;
    void PeerSetParam(uint32_t peer, uint32_t sockId) override;
    // PeerDelete: the driver is told, the record freed.
    void PeerFree(uint32_t peer) override;
    // 1 when the driver took the packet; 0 when not (no address type yet:
    // a connect is started and the socket layer sends again later).
    int PeerSend(uint32_t peer, const uint8_t* data, uint32_t len) override;
    // One lock for the batch; the drivers may send its datagrams together.
    void PeerSendBatch(const QVSockTxItem* items, uint32_t count) override;
    int SendDirect(const QVNetAddr* addr, uint32_t lan, const uint8_t* data, uint32_t len) override;
    void PeerStall(uint32_t peer, uint32_t flag) override;
    void PeerFailed(uint32_t peer) override;
    void PeerAddrText(uint32_t peer, char* buf, uint32_t size) override;
    void SetRecvEnable(uint32_t enable) override;
    int SetMainAddr(const QVNetAddr* addr, uint32_t kind) override;
    int PeerSetAddr(uint32_t peer, const QVNetAddr* addr) override;
    int PeerMove(uint32_t peer, const QVNetAddr* addr) override;
    int PeerSetSockSel(uint32_t peer, uint32_t sel) override;
    int PeerAddrInfo(uint32_t peer, QVPeerAddrInfo* pInfo) override;
    int SetRelayList(const QVRelayItem* list, uint32_t count, uint32_t fromServer) override;
    void SetLocalAddr(const QVNetAddr* addr) override;
    int GetSelfAddr(QVNetAddr* addr, uint32_t kind) override;
    void* GetDrivPriv(uint32_t driver) override;

    // Server mode: main requests answered per second (0 no limit); the
    // limit is the socket layer's request limit.
    void SetRequestAllowance(uint32_t allowance, uint32_t limit) override;
    // The node whose thread hook hears the select thread start and end
    // (set before Initialize; may stay null).
    void SetNodeHook(IQVSocketNode* node) { m_pNodeHook = node; }

    // ---- IQVSocketProc (the drivers) ----
    void OnAddrUpdate(uint32_t addrType, const QVNetAddr* addr) override;
    int OnSelectSet(uint32_t target, int socket, uint32_t events, uint32_t param) override;
    int OnData(uint32_t addrType, const QVNetAddr* src, QVDrivBuf* buf, uint32_t interval) override;
    int OnDataOrder(const uint8_t* data, uint32_t len) override;
    uint32_t OnGetRelay(uint32_t uFamily, uint32_t start, uint32_t relayType,
                        QVNetAddr* addr) override;
    int OnPostMsg(uint32_t target, uint32_t msg, uint32_t p1, uint32_t p2) override;
    void OnConnect(uint32_t addrType, const QVNetAddr* addr, uint32_t action) override;
    void OnReport(uint32_t addrType, uint32_t report) override;

    // ---- test seams ----
    void SetManualDrive(int manual) { m_bManual = manual != 0; }
    // Handles the queued loopback messages (manual drive), also those they
    // post. The number handled.
    uint32_t RunMessages();
    // One second: the drivers' TimerProc, then the manager's work.
    void RunSecond();
    void SetSelectAddr(SelectAddrFn fn) { m_fnSelectAddr = fn != nullptr ? fn : DefaultSelect; }
    void SetCtrlHook(CtrlHook hook);

    // ---- inspection ----
    bool IsRunning() const { return m_bRunning.load(); }
    uint32_t Seconds() const { return m_uSeconds.load(); }
    uint32_t TrySeconds(uint32_t addrType);
    uint32_t TypeStatus(uint32_t addrType);
    int PeerView(uint32_t peer, QVSockProcPeerView* view);
    void MainView(QVSockProcMainView* view);
    uint32_t CacheCount();
    const CQVNat64& Nat64() const { return m_nat64; }

private:
    static constexpr uint32_t kTypes = QV_ADDRTYPE_COUNT;
    static constexpr uint32_t kNone = QV_ADDRTYPE_NONE;
    static constexpr uint32_t kPeerBuckets = 256;
    static constexpr uint32_t kSentSlots = 4;

    // Status of an address type.
    enum : uint32_t {
        kOff = 0,
        kEnabled = 1, // waiting for its address
        kReady = 2,   // local address known
    };
    // Peer flags.
    enum : uint32_t {
        kPeerServerTcp = 0x01, // answered through the server over a TCP type
        kPeerRelayed = 0x02,   // its connect reply said it is relayed
    };

    struct AddrType {
        IQVSocketDriv* pDriv = nullptr;
        uint32_t uTrySec = 0;
        uint32_t uShare = kNone;
        uint32_t uStatus = kOff;
        bool bRestricted = false; // a UDP type configured with 1 or 2 s
        bool bNever = false;      // configured above kTryNever
        QVNetAddr local{};
        QVNetAddr pub{};        // the public address the server reported over it
        uint32_t uLastRecv = 0; // second of the last arrival over it (0: none)
    };

    // What a connect step works on: the main connection or a peer.
    struct Conn {
        uint32_t uCur = kNone;
        uint32_t uTrying = kNone;
        uint32_t uTryStart = 0;
        uint32_t uLastSend = 0;
        uint32_t uSel = QV_SOCKSEL_ANY;
    };

    struct MainConn {
        Conn conn;
        uint32_t uKind = 0;
        QVNetAddr server{};
        QVNetAddr local{};
    };

    // An address a 'B' went to, and when.
    struct SentTo {
        QVNetAddr addr{};
        uint32_t uSec = 0;
        bool bUsed = false;
    };

    struct Peer {
        QVListLink hashLink;
        QVListLink waitLink;
        uint32_t uHandle = 0;
        uint32_t uHash = 0;
        Conn conn;
        uint16_t usTryUdpCount = 0;
        uint32_t uTryUdpDelay = 0;
        uint32_t uTryUdpBase = 0;
        uint32_t uSockId = 0;
        uint32_t uFlags = 0;
        uint32_t uStallStart = 0;
        uint32_t uLastRecv = 0;
        uint32_t uLastGate = 0;
        uint32_t uHint = kNone;
        uint32_t uLastKind = 0;
        uint32_t uLan = 0;
        uint32_t uCnntFlags = 0;
        QVNetAddr main{};
        QVNetAddr seen{};
        QVNetAddr tunnel{};
        QVNetAddr second{};
        SentTo sent[kSentSlots];
        uint32_t uSentNext = 0;
        bool bFastSent = false; // a promotion's fast connect went in uLastFast
        uint32_t uLastFast = 0;
        uint32_t uMoved = 0; // second of the last PeerMove + 1, 0 never
    };

    struct Sender {
        uint32_t uSec;
        uint32_t uType;
        uint32_t uFlags;
        QVNetAddr main;
        QVNetAddr from;
    };

    struct Relay {
        uint32_t uType;
        uint32_t uLoad;
        char addr[128];
        QVNetAddr resolved;
    };

    struct LoopMsg {
        uint32_t target, msg, p1, p2;
    };

    // ---- IQVSocketProcLoop (the select thread, no lock held) ----
    int MessageProc(uint32_t msg, uint32_t p1, uint32_t p2) override;
    void SecondProc(uint32_t tick) override;
    void ThreadHook(uint32_t started) override;
    void ReadBatch(uint32_t open) override;

    // ---- received datagrams held for the socket layer (CQVSocketProcRecv.cpp,
    // select thread only, no lock held) ----
    // While a driver's SelectProc runs (ReadBatch), the transport packets it
    // hands over are copied here and go to the socket layer in one call
    // (one socket lock) when it returns, before a control packet, or when
    // the batch is full. Held only on the select thread: a datagram handed
    // over on any other thread goes on at once. It holds what one
    // SelectProc of the UDP4 driver reads (16 reads of up to 64 datagrams
    // joined), so that an urgent block goes first among all of them.
    static constexpr uint32_t kRxBatch = 1024;
    static constexpr uint32_t kRxSlot = 2048;
    // false when the datagram was not taken (the caller hands it on alone).
    bool RxAdd(const QVNetAddr& src, const uint8_t* data, uint32_t len, uint32_t sockId,
               uint32_t lan);
    void RxFlush() QV_EXCLUDES(m_lock);

    static int DefaultSelect(QVNetAddr* local, const QVNetAddr* remote, int log);

    // ---- CQVSocketProc.cpp ----
    int PostMsg(uint32_t msg, uint32_t p1, uint32_t p2);
    void DispatchLoopMsg(const LoopMsg& m);
    int StartDrivers() QV_REQUIRES(m_lock);
    void CleanLocked() QV_REQUIRES(m_lock);
    IQVSocketDriv* Driver(uint32_t driver) const { return m_pDrivers[driver]; }
    IQVSocketDriv* DriverOfType(uint32_t addrType) const;
    uint32_t Now() const { return m_uSeconds.load(); }

    // ---- CQVSocketProcConnect.cpp (m_lock held) ----
    uint32_t TargetFamily(const Peer* peer) const QV_REQUIRES(m_lock);
    uint32_t AdjustForMain(uint32_t type) const QV_REQUIRES(m_lock);
    // The next address type after prev by the preference table (6 none).
    uint32_t NextType(const Peer* peer, uint32_t sel, uint32_t prev) const QV_REQUIRES(m_lock);
    uint32_t NextAdjusted(Peer* peer, uint32_t prev) const QV_REQUIRES(m_lock);
    uint32_t FirstType(Peer* peer, uint32_t suggest, bool requestRule, bool adjust)
        QV_REQUIRES(m_lock);
    // A connect step: true when done (nothing to try), false when waiting.
    bool SockConnectTry(Peer* peer, uint32_t suggest) QV_REQUIRES(m_lock);
    bool SockConnectTimer(Peer* peer) QV_REQUIRES(m_lock);
    int SockDriverEnable(uint32_t addrType, uint32_t flag) QV_REQUIRES(m_lock);
    void SockConnectDisable(uint32_t addrType, uint32_t force) QV_REQUIRES(m_lock);
    void SockConnectDrop(uint32_t addrType, uint32_t dropDriver) QV_REQUIRES(m_lock);
    int HelperSetLocalAddr(uint32_t addrType) QV_REQUIRES(m_lock);
    void PeerReset(Peer& peer) QV_REQUIRES(m_lock);
    void MainReset() QV_REQUIRES(m_lock);
    void ResetAll() QV_REQUIRES(m_lock);
    void RetryWaiting() QV_REQUIRES(m_lock);
    void SendConnectRequest(Peer* peer, uint32_t addrType) QV_REQUIRES(m_lock);
    bool TypeInUse(uint32_t addrType) QV_REQUIRES(m_lock);
    void ConnectStart(Peer& peer) QV_REQUIRES(m_lock);
    void WaitAdd(Peer& peer) QV_REQUIRES(m_lock);
    void WaitRemove(Peer& peer) QV_REQUIRES(m_lock);
    std::vector<uint32_t> WaitSnapshot() const QV_REQUIRES(m_lock);
    void RecomputeTcpTry() QV_REQUIRES(m_lock);

    // ---- CQVSocketProcCtrl.cpp (m_lock held) ----
    void CtrlProc(uint32_t addrType, const QVNetAddr& src, const uint8_t* data, uint32_t len)
        QV_REQUIRES(m_lock);
    void SockMainRequest(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
        QV_REQUIRES(m_lock);
    void SockMainReply(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg) QV_REQUIRES(m_lock);
    void SockCnntRequestUp(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
        QV_REQUIRES(m_lock);
    void SockCnntRequestDown(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
        QV_REQUIRES(m_lock);
    void SockCnntReplyUp(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
        QV_REQUIRES(m_lock);
    void SockCnntReplyDown(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
        QV_REQUIRES(m_lock);
    void SockCnntTrying(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
        QV_REQUIRES(m_lock);
    void SockCnntRequest(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
        QV_REQUIRES(m_lock);
    void SockCnntReply(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg) QV_REQUIRES(m_lock);
    uint32_t UsableTypeForRequest(uint32_t hint, QVNetAddr* local) QV_REQUIRES(m_lock);
    void SockConnectFast(uint32_t addrType, const QVNetAddr& peerMain, const QVNetAddr& answer,
                         uint32_t fromRelay) QV_REQUIRES(m_lock);
    // A 'B' or 'D' as the connect steps and fast connects build it.
    void BuildRequest(QVCtrlMsg& msg, uint8_t action, uint32_t addrType, const QVNetAddr& peerMain,
                      uint32_t hint) QV_REQUIRES(m_lock);
    int SendCtrl(uint32_t addrType, const QVCtrlMsg& msg, const QVNetAddr& dst,
                 const QVNetAddr* tunnel, uint32_t flag) QV_REQUIRES(m_lock);
    void NoteSent(Peer* peer, const QVNetAddr& dst) QV_REQUIRES(m_lock);
    bool SentRecently(const Peer& peer, const QVNetAddr& src) const QV_REQUIRES(m_lock);
    bool IsMainRelay(uint32_t addrType) const QV_REQUIRES(m_lock);
    bool FromServer(const QVNetAddr& src) const QV_REQUIRES(m_lock);
    void KindCheck(Peer& peer, bool relayCleared) QV_REQUIRES(m_lock);

    // ---- CQVSocketProcRecv.cpp ----
    bool Allowed(const Peer* peer, uint32_t addrType) const QV_REQUIRES(m_lock);
    int SendAtRelay(Peer& peer, const uint8_t* data, uint32_t len) QV_REQUIRES(m_lock);
    uint32_t ServerTypeFor(const QVNetAddr& addr) const QV_REQUIRES(m_lock);
    void CacheWalk() QV_REQUIRES(m_lock);
    void CacheAdd(uint32_t addrType, const QVNetAddr& main, const QVNetAddr& from, uint32_t flags)
        QV_REQUIRES(m_lock);
    const Sender* CacheFind(const QVNetAddr& main) QV_REQUIRES(m_lock);
    void Promote(Peer& peer, uint32_t addrType, const QVNetAddr& src) QV_REQUIRES(m_lock);

    // ---- CQVSocketProcDriv.cpp (m_lock held) ----
    void ResolveRelays() QV_REQUIRES(m_lock);
    void StallCheck(Peer& peer, uint32_t flag) QV_REQUIRES(m_lock);
    bool BoundAddrOf(uint32_t addrType, QVNetAddr* addr) QV_REQUIRES(m_lock);
    bool TunnelHeardLately(uint32_t addrType) QV_REQUIRES(m_lock);
    void TunnelIdleCheck() QV_REQUIRES(m_lock);
    void NoteArrival(uint32_t addrType) QV_REQUIRES(m_lock)
    {
        if (addrType < kTypes && m_types[addrType].uStatus != kOff)
            m_types[addrType].uLastRecv = Now() != 0 ? Now() : 1;
    }
    void TimerProcTryUDP() QV_REQUIRES(m_lock);
    bool TunnelIsIpv4Relay(const Peer& peer) const QV_REQUIRES(m_lock);
    void ReportChange() QV_REQUIRES(m_lock);

    // ---- peers (CQVSocketProc.cpp, m_lock held) ----
    Peer* PeerOf(uint32_t peer) QV_REQUIRES(m_lock) { return m_peers.Find(peer); }
    Peer* FindPeer(const QVNetAddr& addr) QV_REQUIRES(m_lock);
    void PeerUnhash(Peer& peer) QV_REQUIRES(m_lock);
    static uint32_t AddrHash(const QVNetAddr& addr);

    IQVSocketDriv* m_pDrivers[QV_DRIV_COUNT] = {};
    IQVSockManagerSink* m_pSink = nullptr;
    IQVSocketNode* m_pNodeHook = nullptr;
    CQVSocketProcThread m_thread;
    uint8_t* m_pRxBytes = nullptr; // kRxBatch x kRxSlot, the select thread's
    QVSockDatagram m_rx[kRxBatch] = {};
    uint32_t m_uRx = 0;
    bool m_bManual = false;
    SelectAddrFn m_fnSelectAddr = DefaultSelect;

    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bRecv{true};
    std::atomic<uint32_t> m_uSeconds{0};
    bool m_bServer = false;
    uint32_t m_uOption = 0;
    uint32_t m_uConnectDelay = 0;
    uint32_t m_uDelayMask = 1;
    uint32_t m_uDrivInited = 0; // drivers initialised so far, in driver order

    CQVLock m_lock; // guards everything below
    AddrType m_types[kTypes] QV_GUARDED_BY(m_lock);
    MainConn m_main QV_GUARDED_BY(m_lock);
    QVNetAddr m_cfgLocal QV_GUARDED_BY(m_lock){};
    CQVUnitPool<Peer> m_peers QV_GUARDED_BY(m_lock);
    CQVStrHash m_hash QV_GUARDED_BY(m_lock);
    CQVList m_wait QV_GUARDED_BY(m_lock);
    std::deque<Sender> m_cache QV_GUARDED_BY(m_lock);
    std::vector<QVRelayItem> m_relayCfg QV_GUARDED_BY(m_lock);
    std::vector<QVRelayItem> m_relaySrv QV_GUARDED_BY(m_lock);
    std::vector<Relay> m_relays QV_GUARDED_BY(m_lock);
    uint32_t m_uUnresolved QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_uReqAllow QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_uReqCount QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_uReqLimit QV_GUARDED_BY(m_lock) = 0;
    CQVNat64 m_nat64 QV_GUARDED_BY(m_lock);
    CtrlHook m_ctrlHook QV_GUARDED_BY(m_lock);

    CQVLock m_msgLock; // guards m_msgs (manual drive); a leaf
    std::deque<LoopMsg> m_msgs QV_GUARDED_BY(m_msgLock);
};
