// The UDP over IPv4 socket driver (address type 0): one UDP socket that
// carries the transport packets of the socket layer and the driver's own
// control datagrams (qvSockUDP4Msg.h). It runs in one of two modes, fixed at
// Initialize:
//
// - client mode (every ordinary node) learns its public address (AddrPub),
//   its NAT verdict (NatType, NatFlag, NatKeep, SymmetRute) and, for a
//   symmetric NAT, its port pattern from the server and the helpers the
//   server hands out; it drops peer traffic until the server's loop reply has
//   told it its public address;
// - server mode answers the clients' loop requests with their public
//   address, seven helper addresses and the NAT verdict kept for their
//   subnet, keeps per-client tables, relays proxy introductions between its
//   clients only, answers age probes after the asked delay and runs the
//   full-cone test.
//
// Files: CQVSocketUDP4.cpp (life cycle, driver operations, messages and the
// once-a-second work), CQVSocketUDP4Data.cpp (the main socket's bind
// address and sources, receive and send paths, dispatch of control
// datagrams; the socket itself, its reads, sends and send batch are
// CQVUDP4MainSock's), CQVSocketUDP4Nat.cpp (client:
// what a loop reply does to the address, holes, probe and spray; when loop
// requests and the NAT age measurement run; the full-cone datagrams; the
// detection's environment), CQVSocketUDP4Probe.cpp (client: when the port-pattern probe
// of CQVUDP4Probe starts and what its finding does),
// CQVSocketUDP4Spray.cpp (client: the spray sockets' operations, the lock
// around the spray work of CQVUDP4Spray and reading the spray sockets),
// CQVSocketUDP4Server.cpp (the server tables' environment; the tables and
// their handlers are CQVUDP4ServerTable's), CQVSocketUDP4Hole.cpp
// (client: hole maintenance, the environment of the hole table and the
// routes; the holes and the introductions through the server, connect,
// hole and local connect datagrams are CQVUDP4HoleTable's, the routes and
// the introductions through helpers CQVUDP4HoleRoute's),
// CQVSocketUDP4ExtPxy.cpp (the helper's relay of introductions, the
// lock and socket-layer reports of a client's external proxy and connect
// datagrams), CQVSocketUDP4Fwd.cpp
// (forward nodes: the lock around CQVUDP4FwdService, which holds the node
// role in CQVUDP4FwdNode, the server's pool in CQVUDP4FwdPool and a peer's
// slots in CQVUDP4FwdPeer). The rules
// that turn observations into a verdict are pure functions in
// qvSockUDP4Nat.h, the connect-address prediction in qvSockUDP4Hole.h.
//
// The main socket is a part of its own with its own locks (CQVUDP4MainSock:
// the descriptor, the receive slots and the send batch). Parts that own
// their state behind their own headers (each under m_lock):
// the NAT detection (CQVUDP4NatDetect: verdict, helpers, loop requests,
// the NAT age measurement), the port-pattern probe (CQVUDP4Probe) and the
// hole table with its punching datagrams (CQVUDP4HoleTable) and the routes
// with the introductions through helpers (CQVUDP4HoleRoute) of a client; the server tables
// (CQVUDP4ServerTable, with the external proxy table, the configured helpers, the own helper
// sockets and the age probe queue); the spray punching against symmetric
// NATs with a port pattern (CQVUDP4Spray, with the spray socket table); the
// forward-node service (CQVUDP4FwdService, below).
//
// Hole punching trusts a datagram's claimed peer only so far: a reached
// hole takes a new hole address only from an answer to one of its own
// requests; an unsolicited connect or hole request moves an unreached hole
// only while an introduction for that peer runs (10 s), and allocates none;
// introductions through the server are taken only from the server, replies
// through helpers only from a helper, the server or the hole's relay.
//
// The spray hooks of the holes and routes (the HoleSpray* functions) hand
// over to CQVUDP4Spray.
//
// Forward nodes (the service CQVUDP4FwdService over the logic of
// CQVUDP4FwdNode, CQVUDP4FwdPool and CQVUDP4FwdPeer, see qvSockUDP4Fwd.h;
// the lock around it in CQVSocketUDP4Fwd.cpp): the kinds 0xA0 to 0xA7, the
// forward-node role of a client, the server's pool (only with bit 3 of the
// flag word), each hole's forward-node slots and route 8 of Send (the
// HoleFwd* functions). The driver is the service's IQVUDP4FwdServiceEnv.
//
// Threads and locks (order: connection manager, then the main socket's
// batch lock, then m_lock, then the main socket's own lock):
// - SelectProc, MsgProc, TimerProc: the select thread. The receive buffer,
//   the detect socket and the probe sockets are used there only.
// - Send: the socket layer's threads under the manager's lock. SendBatch:
//   the same threads; 1 (under the manager's lock) takes the batch lock
//   when it is free, and 0 (the manager's lock released) sends the held
//   datagrams with sendmmsg holding only the batch lock and the socket's
//   own lock (shared), then releases both; the select thread's recvmmsg
//   holds the socket's lock shared too (CQVUDP4MainSock).
// - Initialize, Clean, Enable, SetAddrMain, SetBindAddr, SetOption,
//   GetOption, GetPeerInfo, the private settings, GetAddrLocal, GetPubAddr:
//   the manager's or the socket layer's thread.
// m_lock (the main lock) guards every table and the sockets: a socket is
// never used while another thread closes it. OnSelectSet and OnPostMsg are
// called under it; OnAddrUpdate, OnData, OnConnect and OnReport never are.
// The timer object's callback runs on the timer thread and only posts
// message 4.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

#include "CQVNat64.h"
#include "CQVUDP4FwdService.h"
#include "CQVUDP4HoleRoute.h"
#include "CQVUDP4HoleTable.h"
#include "CQVUDP4MainSock.h"
#include "CQVUDP4NatDetect.h"
#include "CQVUDP4Probe.h"
#include "CQVUDP4SendBatch.h"
#include "CQVUDP4ServerTable.h"
#include "CQVUDP4Spray.h"
#include "IQVSocketDriv.h"
#include "IQVSocketProc.h"
#include "IQVSocketUDP4Priv.h"
#include "qvOsLock.h"
#include "qvSockUDP4Fwd.h"
#include "qvSockUDP4Hole.h"
#include "qvSockUDP4Msg.h"
#include "qvSockUDP4Spray.h"
#include "qvTimer.h"

class CQVSocketUDP4;

// Posts driver message 4 (the probe step) every period while enabled.
class CQVSocketUDP4Timer final : public IQVTimerProc {
public:
    explicit CQVSocketUDP4Timer(CQVSocketUDP4* driv) : m_pDriv(driv) { }
    ~CQVSocketUDP4Timer() { Enable(0, 0); }
    // flag 1 starts a timer of the period (when none runs), 0 deletes it.
    // 1 while a timer runs.
    int Enable(uint32_t flag, uint32_t periodMs);
    // Stops a running timer and starts one of the new period.
    int Restart(uint32_t periodMs);
    void OnTimer(uint32_t handle, uintptr_t param) override;

private:
    CQVSocketUDP4* m_pDriv;
    std::atomic<uint32_t> m_hTimer{0};
};

class CQVSocketUDP4 final : public IQVSocketDriv,
                            public IQVSocketUDP4Priv,
                            private IQVUDP4SprayEnv,
                            private IQVUDP4ProbeEnv,
                            private IQVUDP4FwdServiceEnv,
                            private IQVUDP4RouteEnv,
                            private IQVUDP4NatEnv,
                            private IQVUDP4ServerEnv,
                            private IQVUDP4MainSockEnv {
public:
    static constexpr uint32_t kRecvSize = CQVUDP4MainSock::kRecvSize;
    // The main socket is read this many times in one system call (each a
    // datagram, or a run of them the kernel joined); its part holds as
    // many slots.
    static constexpr uint32_t kRecvBatch = CQVUDP4MainSock::kRecvBatch;
    // A send batch (SendBatch) holds at most this many datagrams of the
    // main socket, sent with one system call.
    static constexpr uint32_t kSendBatch = CQVUDP4MainSock::kSendBatch;
    static constexpr uint32_t kMinDatagram = 4; // this many bytes or fewer are ignored
    static constexpr uint32_t kHelperSockets = CQVUDP4ServerTable::kHelperSockets;
    static constexpr uint32_t kCfgHelpers = CQVUDP4ServerTable::kCfgHelpers;
    // Server: age probes wait at most this long, and the queue is bounded.
    static constexpr uint32_t kAgeDelayMax = CQVUDP4AgeQueue::kDelayMax;
    static constexpr uint32_t kAgeQueueMax = CQVUDP4AgeQueue::kQueueMax;
    static constexpr uint32_t kAgePerSource = CQVUDP4AgeQueue::kPerSource;

    CQVSocketUDP4();
    ~CQVSocketUDP4() override;
    CQVSocketUDP4(const CQVSocketUDP4&) = delete;
    CQVSocketUDP4& operator=(const CQVSocketUDP4&) = delete;

    // ---- IQVSocketDriv ----
    // GetPriv: the IQVSocketUDP4Priv sub-object. Initialize: owner is the
    // context under which qvDataCollectPut finds the node's data-collect
    // client; params: server flag, socket count, buffer hint, flag word
    // (bit 3: the forward-node service); 1 or 0. Send: bytes sent, 0
    // (would block or nothing to do), -1; the tunnel address is the relay.
    // GetPeerInfo: a client's path code 4, 5, 7, 8, 12, 13 (24 with
    // forward nodes) and the address the peer saw, the hole address, the
    // peer's private address. SelectProc's param: 0 main socket, 1 a
    // server helper socket, 2 a spray socket. MsgProc: 0 announce or
    // withdraw the address, 1 drop a client port entry, 2 the server
    // cannot be reached, 3 the bind address changed, 4 probe and spray
    // step.
    void* GetPriv(uint32_t driver) override;
    QV_DECL_IQVSOCKETDRIV_CORE;
    // Hole punching's (nothing yet).
    void TryConnect(const QVNetAddr* pMain, const QVNetAddr* pHelper, uint32_t param) override;
    // Feeds the address under which a peer saw this node to the port
    // tracking of a symmetric NAT.
    void Tunnel(const QVNetAddr* pMain, const QVNetAddr* source, const QVNetAddr* pSeen) override;
    // Server: posts message 1 (drop the client port entry of the address).
    void DeleteNotify(const QVNetAddr* peer) override;
    // The server's address; flag non-zero: reached through NAT64 (the main
    // socket is then IPv6). 1 when an address was given.
    int SetAddrMain(const QVNetAddr* addr, uint32_t flag) override;
    // The bind address (an IPv6 one is kept for NAT64 mode). 1 when given.
    int SetBindAddr(const QVNetAddr* addr) override;
    // Type 3 (server): u32 count (at most 8) and 8 QVNetAddr, the configured
    // helpers, applied on the next second. 1 taken, else 0.
    int SetOption(uint32_t option, const void* value, uint32_t size) override;
    // Type 2: the external loop requests answered since the last call (u32),
    // then 0 again. 1, else 0.
    int GetOption(uint32_t option, void* value, uint32_t size) override;
    // Holds the main socket's datagrams sent by this thread until 0 (one
    // sendmmsg per kSendBatch; the batch is the main socket part's).
    void SendBatch(uint32_t open) override { m_sock.Batch(open); }

    // ---- IQVSocketUDP4Priv ----
    uint32_t SetParam(uint32_t type, const uint32_t* value) override;
    int ClientLocalAddr(const QVNetAddr* pub, QVNetAddr* pLocal) override;
    int BoundAddr(QVNetAddr* addr) override;

    // ---- Socket layer ----
    int GetAddrLocal(QVNetAddr* addr);
    int GetPubAddr(QVNetAddr* addr);
    // Server: loop requests answered per second (0 no limit). 1.
    int SetRequestLimit(uint32_t count);
    // The manager's NAT64 prefix (read only, may be null).
    void SetNat64(const CQVNat64* nat64) { m_pNat64 = nat64; }

    // ---- Inspection and test seams ----
    struct NatView {
        QVUDP4Nat nat;
        uint32_t reportPending, probing;
        QVNetAddr4 pub, local, main;
        uint32_t tryCount, lastSend;
        uint32_t probeState;
        uint32_t detectCandidate; // 0 while no age measurement runs
    };
    void GetNatView(NatView* view);
    struct SprayView {
        uint32_t active, count, budget;
        uint32_t used; // spray sockets some hole is bound to
    };
    void GetSprayView(SprayView* view);
    // The spray block, flags and prediction mark (5: spray mode) of the hole
    // of a main address; false when there is none.
    bool GetHoleSpray(const QVNetAddr4& main, QVUDP4HoleSpray* spray, uint32_t* flags,
                      uint32_t* mark);
    // Helper table entry i: address and the public address it saw.
    int GetHelper(uint32_t i, QVNetAddr4* addr, QVNetAddr4* seen, uint32_t* requests);
    uint32_t Seconds() const { return m_uTick.load(); }
    uint32_t ServerClientCount();
    uint32_t ServerPortCount(uint32_t ip);
    uint32_t ServerExtPxyCount();
    uint32_t ServerAgeQueued();
    // Server: loop requests from a public IP answered so far.
    uint32_t ServerLoopRequests(uint32_t ip);
    // Replaces the test for a public IPv4 address (null: qvIsPublicAddr), so
    // that loopback addresses can stand for public ones in tests.
    void SetPublicTest(int (*fn)(uint32_t ipNet)) { m_fnPublic = fn; }
    // Sees every statistics record instead of the data-collect client.
    using StatHook = std::function<void(uint32_t action, const uint8_t* data, uint32_t size)>;
    void SetStatHook(StatHook hook);
    // Client: the hole of a peer main address: 1 with its flags and hole
    // address, 0 when there is none.
    int HoleView(const QVNetAddr4& main, uint32_t* flags, QVNetAddr4* hole);
    // Server: own helper socket i's port (0 when closed).
    uint16_t HelperSocketPort(uint32_t i);

    // Forward nodes: the role's status and pair side i; a hole's block (0
    // when there is no hole); the server pool's status of a client IP.
    uint32_t FwdNodeStatus();
    QVNetAddr4 FwdNodeSide(int i);
    // Datagrams forwarded (or dropped by the rate limit) towards side i.
    uint32_t FwdNodeForwarded(int i);
    int FwdHoleView(const QVNetAddr4& main, QVUDP4HoleFwd* out);
    uint32_t FwdPoolStatus(uint32_t ip);

    // ---- Rules shared with the tests ----
    // The stride of the external proxy walk for n used entries.
    static uint32_t ExtPxyStride(uint32_t n) { return CQVUDP4ExtPxyTable::Stride(n); }

private:
    friend class CQVSocketUDP4Timer;

    // ---- Client: helper table, holes ----
    using Helper = CQVUDP4NatDetect::Helper;
    // The hole record and its flags (CQVUDP4HoleTable.h).
    using Hole = QVUDP4Hole;
    static constexpr uint32_t kHolePrivate = Hole::kPrivate;
    static constexpr uint32_t kHoleLocalNat = Hole::kLocalNat;
    static constexpr uint32_t kHoleHeader = Hole::kHeader;
    static constexpr uint32_t kHoleExtDone = Hole::kExtDone;
    static constexpr uint32_t kHoleDirectOnly = Hole::kDirectOnly;
    static constexpr uint32_t kHoleReached = Hole::kReached;

    // ---- Core (CQVSocketUDP4.cpp, CQVSocketUDP4Data.cpp) ----
    bool IsPublic(uint32_t ipNet) const;
    int SockOpen();
    void SockClose();
    int SockOpen4(int any, uint32_t tries, uint32_t* port) QV_REQUIRES(m_lock);
    // Reads one datagram of fd into the main socket's slot 0: its length
    // (0 none or dropped).
    uint32_t SockReceive(int fd, QVNetAddr4* src) QV_REQUIRES(m_lock);
    // Reads up to kRecvBatch times the main socket fd into the main
    // socket's slots: how many reads; len[i] is 0 for a datagram dropped
    // as SockReceive drops it, seg[i] the segment size of a joined run (0:
    // one datagram). kNotOurSocket when fd is not the main socket (any
    // more). Takes m_lock after the system call.
    static constexpr uint32_t kNotOurSocket = CQVUDP4MainSock::kNotOurSocket;
    uint32_t SockReceiveBatch(int fd, QVNetAddr4* src, uint32_t* len, uint32_t* seg);
    // The source of a datagram read: false (drop it) for a source outside
    // the NAT64 prefix, of another family, or the driver's own address.
    bool SourceOf(const sockaddr_storage& from, QVNetAddr4* src) QV_REQUIRES(m_lock);
    int SockSend64(const uint8_t* data, uint32_t len, const QVNetAddr4& dst);
    // A failed send of len bytes to dst: 0 for would-block or no error
    // code, else -errno (a failure towards the server is reported).
    int SendFailed(int err, uint32_t len, const QVNetAddr4& dst) QV_REQUIRES(m_lock);
    // IQVUDP4MainSockEnv: a batched datagram's failure (takes m_lock).
    void MainSockFailed(int err, uint32_t len, const QVNetAddr4& dst) override;
    int SockSendTtl(const uint8_t* data, uint32_t len, const QVNetAddr4& dst, uint32_t ttl);
    int SendWithHeader(QVDrivBuf* buf, const QVNetAddr4& dst);
    void EstablishPub();
    // Hands over a read's urgent transport blocks ahead of the rest (see the
    // source); the slots it handed over, one bit each.
    uint32_t DeliverUrgentFirst(const QVNetAddr4* src, const uint32_t* len, const uint32_t* seg,
                                uint32_t count);
    void Dispatch(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd);
    bool DispatchShared(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd, bool fromServer);
    void DispatchServer(uint8_t* p, uint32_t len, const QVNetAddr4& src);
    void DispatchClient(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd, bool fromServer);
    void DeliverTransport(uint8_t* p, uint32_t len, const QVNetAddr4& reported,
                          const QVNetAddr4* actual);
    void ActDataTunnel(uint8_t* p, uint32_t len, const QVNetAddr4& src);
    void ActExtLoopRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd);
    void StatPut(uint32_t action, const uint8_t* data, uint32_t size) QV_REQUIRES(m_lock);
    static uint32_t LocalKind(uint32_t ip, const CQVSocketUDP4* self);

    // ---- Client NAT detection (CQVSocketUDP4Nat.cpp; the detection is
    // CQVUDP4NatDetect) ----
    void LoopRequestStep();
    void ActLoopReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src);
    // The loop reply brought another public address than the one known.
    void PubChanged(const QVNetAddr4& pub) QV_REQUIRES(m_lock);
    void ActExtLoopReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src);
    // The NAT age measurement: when it starts, its step.
    void DetectStart() QV_REQUIRES(m_lock);
    void DetectTimerProc();
    void ActExtFullConeForward(const uint8_t* p, uint32_t len, const QVNetAddr4& src);
    void ActExtFullConeNotify(const uint8_t* p, uint32_t len, const QVNetAddr4& src);
    // IQVUDP4NatEnv (main lock held).
    uint32_t NatSeconds() override { return m_uTick.load(); }
    uint32_t NatMillis() override { return m_uNowMs.load(); }
    int NatSend(const uint8_t* p, uint32_t len, const QVNetAddr4& to) override
    {
        return SockSend64(p, len, to);
    }
    QVNetAddr4 NatPub() QV_REQUIRES(m_lock) override { return m_addrPub; }
    QVNetAddr4 NatLocal() QV_REQUIRES(m_lock) override { return m_addrLocal; }
    QVNetAddr4 NatMain() QV_REQUIRES(m_lock) override { return m_addrMain; }
    void NatStat(uint32_t action, const uint8_t* rec, uint32_t size) QV_REQUIRES(m_lock) override
    {
        StatPut(action, rec, size);
    }
    bool NatProbeFound() QV_REQUIRES(m_lock) override;
    void NatProbeStop() QV_REQUIRES(m_lock) override;
    void NatProbeStart() QV_REQUIRES(m_lock) override { ProbeStartMaybe(); }
    void NatSprayClose() override { SprayCloseAll(); }
    void NatSprayOpen() override { SprayOpenMaybe(); }
    void NatHolesRenew() QV_REQUIRES(m_lock) override { m_route.NatChanged(); }

    // ---- Port-pattern probe (CQVSocketUDP4Probe.cpp; the probe is
    // CQVUDP4Probe) ----
    void ProbeStartMaybe() QV_REQUIRES(m_lock);
    void ProbeStep();
    // IQVUDP4ProbeEnv (main lock held).
    uint32_t ProbeSeconds() override;
    int ProbeOpen(uint32_t tries, uint32_t* port) QV_REQUIRES(m_lock) override;
    void ProbeTimer(uint32_t flag, uint32_t periodMs) override;
    void ProbeFound(uint32_t period, uint32_t count, uint32_t mult) QV_REQUIRES(m_lock) override;
    void ProbeStat(const uint8_t* rec, uint32_t size) QV_REQUIRES(m_lock) override;

    // ---- Holes (CQVSocketUDP4Hole.cpp: routes, maintenance; the table is
    // CQVUDP4HoleTable) ----
    // All under m_lock.
    // IQVUDP4HoleEnv (main lock held; HoleFwdDrop is with the forward-node
    // hooks below).
    uint32_t HoleSeconds() override { return m_uTick.load(); }
    void HoleRelease(Hole* hole) QV_REQUIRES(m_lock) override;
    int HoleSend(const uint8_t* p, uint32_t len, const QVNetAddr4& to) override
    {
        return SockSend64(p, len, to);
    }
    int HoleSendTtl(const uint8_t* p, uint32_t len, const QVNetAddr4& to, uint32_t ttl) override
    {
        return SockSendTtl(p, len, to, ttl);
    }
    QVNetAddr4 HolePub() QV_REQUIRES(m_lock) override { return m_addrPub; }
    QVNetAddr4 HoleLocal() QV_REQUIRES(m_lock) override { return m_addrLocal; }
    bool HoleIsPublic(uint32_t ipNet) override { return IsPublic(ipNet); }
    // The punching datagrams of the hole table (kinds 0x85, 0x86 from the
    // server, 0x89, 0x8A, 0x95 to 0x97): takes the main lock, and tells the
    // socket layer of a connect reply that reached its hole after it.
    void ActHole(uint8_t* p, uint32_t len, const QVNetAddr4& src);
    void HoleMaintenance();
    // IQVUDP4RouteEnv (main lock held; the forward-node and spray hooks
    // below).
    QVNetAddr4 HoleMain() QV_REQUIRES(m_lock) override { return m_addrMain; }
    QVUDP4Nat HoleNat() QV_REQUIRES(m_lock) override { return m_natDet.Nat(); }
    QVNetAddr4 HoleHelperSeen(uint32_t i) QV_REQUIRES(m_lock) override
    {
        return m_natDet.HelperAt(i).seen;
    }
    // The server or one of the helpers.
    bool HoleIsHelper(const QVNetAddr4& src) QV_REQUIRES(m_lock) override;
    void HolePortTrack(const QVNetAddr4& seen) QV_REQUIRES(m_lock) override
    {
        m_natDet.PortTrack(seen);
    }
    int HoleSendOn(int fd, const uint8_t* p, uint32_t len, const QVNetAddr4& to) override;
    bool HoleFwdUse() override { return m_fwdSet.use.load() != 0; }
    uint32_t HoleFwdWait() override { return m_fwdSet.wait.load(); }

    // ---- Introductions through helpers (CQVSocketUDP4ExtPxy.cpp: the
    // relay of a helper, the datagrams' lock; the introductions are
    // CQVUDP4HoleRoute's) ----
    void ActExtPxyUp(uint8_t* p, uint32_t len, const QVNetAddr4& src, uint8_t kind);
    void ActExtPxyRequestDown(const uint8_t* p, uint32_t len, const QVNetAddr4& src);
    void ActExtPxyReplyDown(const uint8_t* p, uint32_t len, const QVNetAddr4& src);
    void ActExtCnntRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd);
    void ActExtCnntReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src, uint8_t kind,
                         int fd);

    // ---- Hooks of the forward-node and spray work (forward nodes in
    // CQVSocketUDP4Fwd.cpp and CQVUDP4FwdService, spray in
    // CQVSocketUDP4Spray.cpp and CQVUDP4Spray; all under m_lock) ----
    // The hole has an active forward node (route 8).
    bool HoleFwdActive(Hole* hole) QV_REQUIRES(m_lock) override { return m_fwd.HoleActive(hole); }
    // Ask the server for a forward node for the hole.
    void HoleFwdAsk(Hole* hole) QV_REQUIRES(m_lock) override { m_fwd.HoleAdd(hole, 0, 1); }
    // A direct path opened: the forward-node block is dropped.
    void HoleFwdDrop(Hole* hole) QV_REQUIRES(m_lock) override
    {
        m_fwd.HoleDelete(hole, QV_UDP4_FWD_SLOTS);
    }
    // The hole is freed: release its forward-node block.
    void HoleFwdFree(Hole* hole) QV_REQUIRES(m_lock) { m_fwd.HoleDelete(hole, QV_UDP4_FWD_SLOTS); }
    // Sends a transport packet to dst through the hole's forward node.
    int HoleFwdSend(const QVNetAddr4& dst, QVDrivBuf* buf);
    // The hole sprays through a spray socket: 1 with its reference.
    bool HoleSprayRoute(Hole* hole, uint32_t* ref) QV_REQUIRES(m_lock) override
    {
        return m_spray.Route(hole, ref);
    }
    // Sends a transport packet with the 0x80 header through a spray socket
    // (index and cookie in ref); -1 when the reference is stale.
    int HoleSpraySend(uint32_t ref, QVDrivBuf* buf, const QVNetAddr4& dst) QV_REQUIRES(m_lock)
    {
        return m_spray.Send(ref, buf, dst);
    }
    void HoleSprayReopen() QV_REQUIRES(m_lock) override { m_spray.Reopen(); }
    void HoleSprayFill(Hole* hole, QVUDP4ExtPxy* msg) QV_REQUIRES(m_lock) override
    {
        m_spray.Fill(hole, msg);
    }
    void HoleSprayAnswer(Hole* hole, const QVUDP4ExtPxy& in, QVUDP4ExtPxy* reply)
        QV_REQUIRES(m_lock) override
    {
        m_spray.Answer(hole, in, reply);
    }
    // 0x92 (long form): the spray step; may send a new request.
    void HoleSprayStep(Hole* hole, const QVUDP4ExtPxy& in, const QVNetAddr4& helper)
        QV_REQUIRES(m_lock) override;
    int HoleSprayCnntRequest(Hole* hole, const QVNetAddr4&, int fd) QV_REQUIRES(m_lock) override
    {
        return m_spray.CnntRequest(hole, fd);
    }
    void HoleSprayPassiveEnd(Hole* hole) QV_REQUIRES(m_lock) override { m_spray.PassiveEnd(hole); }
    void HoleSprayFree(Hole* hole) QV_REQUIRES(m_lock) { m_spray.Free(hole); }
    // Hole maintenance of a symmetric node: compact spray sockets.
    void HoleSprayMaintenance() QV_REQUIRES(m_lock);
    bool HoleSprayAsked(const Hole& hole, const QVNetAddr4& src) const QV_REQUIRES(m_lock) override
    {
        return m_spray.Asked(hole, src);
    }

    // ---- Spray punching (CQVSocketUDP4Spray.cpp; the work is
    // CQVUDP4Spray's) ----
    // IQVUDP4SprayEnv (main lock held).
    int SprayOpen(uint32_t* port) QV_REQUIRES(m_lock) override;
    void SprayClose(int fd) override;
    void SpraySelect(int fd, uint32_t add) QV_REQUIRES(m_lock) override;
    uint32_t SprayMillis() override { return m_uNowMs.load(); }
    QVUDP4Nat SprayNat() QV_REQUIRES(m_lock) override { return m_natDet.Nat(); }
    QVNetAddr4 SprayPub() QV_REQUIRES(m_lock) override { return m_addrPub; }
    QVNetAddr4 SprayLocal() QV_REQUIRES(m_lock) override { return m_addrLocal; }
    int SpraySend(const uint8_t* p, uint32_t len, const QVNetAddr4& to) override
    {
        return SockSend64(p, len, to);
    }
    void SprayTimer(uint32_t flag, uint32_t periodMs) override;
    void SprayTimerRestart(uint32_t periodMs) override;
    bool SprayProbeRunning() QV_REQUIRES(m_lock) override;
    // Take the main lock: opens the spray sockets when the verdict is
    // symmetric with pattern 5; closes them (AddrPub's IP changed, another
    // verdict, disabled) and clears every hole's reference.
    void SprayOpenMaybe();
    void SprayCloseAll();
    // Without the main lock: reads ready spray sockets and handles what
    // they bring.
    void SprayRead(int fd, uint32_t max);
    void SprayPoll();
    // Without the main lock: the per-second work after the hole
    // maintenance, and the step of driver message 4.
    void SprayMaintenance();
    void SprayStep();
    // ---- Forward nodes (CQVSocketUDP4Fwd.cpp; the service is
    // CQVUDP4FwdService) ----
    // IQVUDP4FwdServiceEnv (main lock held).
    void FwdSend(const uint8_t* p, uint32_t len, const QVNetAddr4& to) QV_REQUIRES(m_lock) override;
    uint32_t FwdSeconds() override { return m_uTick.load(); }
    uint32_t FwdMillis() override { return m_uNowMs.load(); }
    QVNetAddr4 FwdAddrMain() QV_REQUIRES(m_lock) override { return m_addrMain; }
    QVNetAddr4 FwdAddrPub() QV_REQUIRES(m_lock) override { return m_addrPub; }
    uint32_t FwdNatType() QV_REQUIRES(m_lock) override { return m_natDet.Nat().type; }
    uint32_t FwdRate() override { return m_fwdSet.speed.load(); }
    uint32_t FwdGate() override { return m_fwdSet.gate.load(); }
    int FwdHole(const QVNetAddr4& main, QVUDP4FwdHoleRef* ref) QV_REQUIRES(m_lock) override;
    int FwdSendNow(const uint8_t* p, uint32_t len, const QVNetAddr4& to) override
    {
        return SockSend64(p, len, to);
    }
    bool FwdIsServer() override { return m_uServer != 0; }
    bool FwdServiceOn() override;
    bool FwdUse() override { return m_fwdSet.use.load() != 0; }
    // Kinds 0xA0 to 0xA7 from the dispatcher.
    void ActFwd(uint8_t* p, uint32_t len, const QVNetAddr4& src, bool fromServer);
    void ActFwdPeerData(uint8_t* p, uint32_t len, const QVNetAddr4& src);
    // Own traffic of the forward-node role (Send).
    void FwdTraffic(int sent);
    // Client: the role is offered after the first loop reply (or any reply
    // that brought the public address) and after an acknowledged NAT report.
    void FwdNodeOffer(bool now);
    void FwdClientStep();

    // ---- Server (CQVSocketUDP4Server.cpp; the tables are
    // CQVUDP4ServerTable) ----
    // IQVUDP4ServerEnv (main lock held).
    uint32_t ServerSeconds() override { return m_uTick.load(); }
    uint32_t ServerMillis() override { return m_uNowMs.load(); }
    int ServerSend(const uint8_t* p, uint32_t len, const QVNetAddr4& to) override;
    bool ServerIsPublic(uint32_t ipNet) override { return IsPublic(ipNet); }
    int ServerOpen(uint32_t tries, uint32_t* port) QV_REQUIRES(m_lock) override;
    void ServerClientGone(uint32_t ip) QV_REQUIRES(m_lock) override;
    void ServerPortGone(uint32_t ip, uint16_t port) QV_REQUIRES(m_lock) override;
    int NatHelperInit() QV_REQUIRES(m_lock);
    void HelperSockProc(int fd);
    void MsgDeleteNotify(uint32_t ip, uint32_t port);

    // ---- State shared by both modes ----
    uintptr_t m_uOwner = 0;
    IQVSocketProc* m_pProc = nullptr;
    const CQVNat64* m_pNat64 = nullptr;
    int (*m_fnPublic)(uint32_t) = nullptr;
    uint32_t m_uServer = 0;
    uint32_t m_uSockets = 0;
    uint32_t m_uBufferHint = 0;
    uint32_t m_uFlagWord = 0;
    std::atomic<uint32_t> m_uEnabled{0};
    std::atomic<uint32_t> m_uTick{0};    // seconds, one per TimerProc
    std::atomic<uint32_t> m_uNowMs{0};   // the select thread's last millisecond value
    std::atomic<uint32_t> m_uExtLoop{0}; // external loop requests answered
    QVUDP4FwdSettings m_fwdSet;
    CQVSocketUDP4Timer m_timer;

    // The main socket, its receive slots and its send batch, with their
    // own locks (CQVUDP4MainSock.h); opened and closed under m_lock.
    CQVUDP4MainSock m_sock{this};
    CQVLock m_lock; // the main lock: everything below
    QVNetAddr4 m_addrLocal QV_GUARDED_BY(m_lock){};
    uint32_t m_uPortFixed QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_uLocalKind QV_GUARDED_BY(m_lock) = 2; // 1 public, 2 private
    uint32_t m_uBindIp QV_GUARDED_BY(m_lock) = 0; // the requested bind IP (server helper sockets)
    QVNetAddr4 m_addrMain QV_GUARDED_BY(m_lock){};
    uint32_t m_uMainKind QV_GUARDED_BY(m_lock) = 0; // 0 none, 1 public or NAT64, 2 private
    uint32_t m_uNat64 QV_GUARDED_BY(m_lock) = 0;
    QVNetAddr m_bind6 QV_GUARDED_BY(m_lock){};
    uint32_t m_uPortFixed6 QV_GUARDED_BY(m_lock) = 0;
    QVNetAddr4 m_addrPub QV_GUARDED_BY(m_lock){};
    uint32_t m_uSendErrTick QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_bSendErr QV_GUARDED_BY(m_lock) = 0;
    StatHook m_statHook QV_GUARDED_BY(m_lock);

    // Client: NAT detection, probe, holes, spray sockets.
    CQVUDP4NatDetect m_natDet QV_GUARDED_BY(m_lock){this};
    CQVUDP4Probe m_probe QV_GUARDED_BY(m_lock){this};
    CQVUDP4HoleTable m_holeTab QV_GUARDED_BY(m_lock){this};
    CQVUDP4HoleRoute m_route QV_GUARDED_BY(m_lock){this, &m_holeTab};
    CQVUDP4Spray m_spray QV_GUARDED_BY(m_lock){this, &m_holeTab};
    bool m_bCleaning QV_GUARDED_BY(m_lock) = false; // Clean: the select loop is not told

    // Server.
    CQVUDP4ServerTable m_server QV_GUARDED_BY(m_lock){this};

    // Forward nodes.
    CQVUDP4FwdService m_fwd QV_GUARDED_BY(m_lock){this, &m_holeTab, &m_server};
};
