// The connection manager's life cycle, the socket layer's operations on
// peer records and settings, loopback messages and the once-a-second work.
#include "CQVSocketProc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvHandle.h"
#include "qvHashInt.h"
#include "qvOsTime.h"
#include "qvResolve.h"

namespace {

// Seconds per address type, used where the configuration gives 0. The index is the address type,
// so the order must match the QV_ADDRTYPE numbering.
constexpr uint32_t kTryDefault[QV_ADDRTYPE_COUNT] = {6, 12, 12, 6, 12, 12};
// Replaces a configured 1 or 2 on the two UDP types; the entry is also marked bRestricted.
constexpr uint32_t kTryRestricted = 3;

bool AddrEmpty(const QVNetAddr& a)
{
    return qvAddrType(&a) == QV_ADDR_NONE;
}

} // namespace

// The array is copied but the drivers stay borrowed. m_pDrivers must be filled first, because the
// thread and DriverOfType both read it below. A null array leaves every slot null.
CQVSocketProc::CQVSocketProc(IQVSocketDriv* const drivers[QV_DRIV_COUNT])
{
    for (uint32_t i = 0; i < QV_DRIV_COUNT; ++i)
        m_pDrivers[i] = drivers != nullptr ? drivers[i] : nullptr;
    m_thread.SetDrivers(m_pDrivers);
    m_thread.SetLoop(this);
    for (uint32_t t = 0; t < kTypes; ++t) {
        AddrType& e = m_types[t];
        e.pDriv = DriverOfType(t);
        e.uTrySec = kTryDefault[t];
    }
    // The link goes one way: these two types name a partner, while the partner entries keep uShare
    // at kNone.
    m_types[QV_ADDRTYPE_TCP4_RELAY4].uShare = QV_ADDRTYPE_TCP6_RELAY4;
    m_types[QV_ADDRTYPE_TCP6_RELAY6].uShare = QV_ADDRTYPE_TCP4_RELAY6;
}

CQVSocketProc::~CQVSocketProc()
{
    // Clean stops the select thread before the buffer is freed. If that thread ran, ThreadHook has
    // already set the pointer to null and the delete does nothing.
    Clean();
    delete[] m_pRxBytes; // the select thread frees it when it ends; not started: here
}

int CQVSocketProc::DefaultSelect(QVNetAddr* local, const QVNetAddr* remote, int log)
{
    return qvSelectAddr(local, remote, log);
}

// Null means either that the type has no driver number or that its slot was left empty, so callers
// must test the result.
IQVSocketDriv* CQVSocketProc::DriverOfType(uint32_t addrType) const
{
    const int driver = qvAddrTypeDriver(addrType);
    return driver < 0 ? nullptr : m_pDrivers[driver];
}

// ---- life cycle ----

int CQVSocketProc::Initialize(const QVSockManagerInit* init, IQVSockManagerSink* sink)
{
    // A second call while running changes nothing and reports failure; Clean must come first.
    if (m_bRunning.load() || init == nullptr)
        return 0;
    static const char* const kDrivFail[QV_DRIV_COUNT] = {
        "CQVSocketProc::Initialize, Initialize UDP4 Socket failed",
        "CQVSocketProc::Initialize, Initialize UDP6 Socket failed",
        "CQVSocketProc::Initialize, Initialize TCP Socket failed",
        "CQVSocketProc::Initialize, Initialize LAN Socket failed",
    };
    // The first failure is kept here and every later stage is skipped. Cleaning up waits until the
    // block below has released m_lock, because Clean stops the select thread before it takes that
    // lock.
    const char* fail = nullptr;
    {
        CQVAutoLock lock(m_lock);
        m_pSink = sink;
        m_bServer = init->serverMode != 0;
        m_uOption = init->option;
        // Option bit 0x10 starts the manager with receiving off; SetRecvEnable can change it
        // later.
        m_bRecv = (m_uOption & 0x10) == 0;
        m_uConnectDelay = init->connectDelay;
        // The mask is the largest power of two not above the delay, minus 1, and SecondProc probes
        // when (second & mask) is 0. A delay of 5 takes pow through 1, 2, 4 and gives mask 3, so
        // every fourth second. Delays 0 and 1 keep mask 1, every other second. Comparing with half
        // the delay keeps pow from overflowing.
        m_uDelayMask = 1;
        if (m_uConnectDelay >= 2) {
            uint32_t pow = 1;
            while (pow <= m_uConnectDelay / 2)
                pow <<= 1;
            m_uDelayMask = pow - 1;
        }
        for (uint32_t t = 0; t < kTypes; ++t) {
            AddrType& e = m_types[t];
            // 0 selects the default. 3600 is still tried and 3601 sets bNever. On a UDP type 1 or
            // 2 becomes 3 with bRestricted, while a TCP type keeps a configured 1 as it is.
            const uint32_t v = init->tryTime[t];
            e.uTrySec = v != 0 ? v : kTryDefault[t];
            e.bNever = e.uTrySec > kTryNever;
            e.bRestricted = false;
            if ((t == QV_ADDRTYPE_UDP4 || t == QV_ADDRTYPE_UDP6) && (v == 1 || v == 2)) {
                e.uTrySec = kTryRestricted;
                e.bRestricted = true;
            }
        }
        const uint32_t params[QV_DRIV_PARAM_COUNT] = {m_bServer ? 1u : 0u, init->sockets,
                                                      init->bufferHint, init->option};
        // Counts the drivers that CleanLocked has to undo. If driver 2 fails, the count stays 2
        // and only drivers 0 and 1 are cleaned. A null slot counts as initialised, so users of the
        // count still test the pointer.
        m_uDrivInited = 0;
        for (uint32_t d = 0; d < QV_DRIV_COUNT && fail == nullptr; ++d) {
            if (m_pDrivers[d] != nullptr && !m_pDrivers[d]->Initialize(0, this, params))
                fail = kDrivFail[d];
            else
                m_uDrivInited = d + 1;
        }
        // At least one unit even for a configuration of 0 sockets, and no more than the pool can
        // hold.
        const uint32_t peers = std::max<uint32_t>(1, init->sockets);
        if (fail == nullptr &&
            (!m_peers.Init(std::min(peers, CQVUnitPool<Peer>::kMaxUnits), false, true) ||
             !qvHashInit(&m_hash, kPeerBuckets)))
            fail = "CQVSocketProc::Initialize, Initialize Socket peer list failed";
        if (fail == nullptr && !m_bManual && !m_thread.OpenMsgSocket(m_bServer ? 1 : 0))
            fail = "CQVSocketProc::Initialize, Initialize msg socket failed";
        if (fail == nullptr) {
            m_uSeconds = 0;
            // Set before the drivers are enabled, because OnPostMsg refuses messages while this is
            // false and one posted during the enabling would be lost.
            m_bRunning = true;
            if (!StartDrivers())
                fail = "CQVSocketProc::Initialize, Enable socket drivers failed";
        }
        // Last, so that the thread finds the drivers, the peer pool and the hash ready when it
        // begins to call back.
        if (fail == nullptr && !m_bManual && !m_thread.StartLoop())
            fail = "CQVSocketProc::Initialize, Start dispatch thread failed";
    }
    if (fail != nullptr) {
        qvLog(0, "%s", fail);
        Clean();
        return 0;
    }
    qvLog(1, "SocketProc::Initialize, success");
    return 1;
}

// Client mode: only the LAN driver; the others are enabled by connect
// steps. Server mode: the types of the configured local address's family.
int CQVSocketProc::StartDrivers()
{
    // Also forgets the server address and the selection of an earlier run.
    m_main = MainConn{};
    if (!m_bServer) {
        if (IQVSocketDriv* lan = m_pDrivers[QV_DRIV_LAN])
            lan->Enable(QV_ADDRTYPE_LAN, QV_DRIV_ENABLE);
        return 1;
    }
    m_main.local = m_cfgLocal;
    const int family = qvAddrType(&m_cfgLocal);
    // With a configured family only that UDP type will do; if it cannot be enabled, Initialize
    // fails.
    if (family == QV_ADDR_IPV4 || family == QV_ADDR_IPV6) {
        const uint32_t t = family == QV_ADDR_IPV4 ? QV_ADDRTYPE_UDP4 : QV_ADDRTYPE_UDP6;
        if (!SockDriverEnable(t, 1))
            return 0;
        m_main.conn.uCur = t;
        return 1;
    }
    // With no family configured both are tried, whatever the first result, and one is enough. The
    // main connection takes IPv4 when both work.
    const int b6 = SockDriverEnable(QV_ADDRTYPE_UDP6, 1);
    const int b4 = SockDriverEnable(QV_ADDRTYPE_UDP4, 1);
    if (!b4 && !b6)
        return 0;
    m_main.conn.uCur = b4 ? QV_ADDRTYPE_UDP4 : QV_ADDRTYPE_UDP6;
    return 1;
}

// May be called again or after a failed Initialize: the driver count is then 0 or covers just the
// drivers that came up.
void CQVSocketProc::Clean()
{
    qvLog(1, "SocketProc::Clean, Begin");
    // Cleared first, so that new messages are refused and connect steps and the second's work stop
    // while the thread winds down.
    m_bRunning = false;
    // Must come before m_lock is taken: the select thread takes that lock in MessageProc and
    // SecondProc, and waiting for it with the lock held could block both.
    m_thread.StopLoop();
    qvLog(1, "CQVSocketProc::Clean, Dispatch thread stoped");
    CQVAutoLock lock(m_lock);
    qvLog(1, "CQVSocketProc::Clean, In section");
    m_thread.CloseMsgSocket();
    CleanLocked();
    qvLog(1, "SocketProc::Clean, finish");
}

void CQVSocketProc::CleanLocked()
{
    // Only drivers that were initialised are called.
    for (uint32_t t = 0; t < kTypes; ++t) {
        // A type without a driver gives a negative number, which the cast turns into a huge one,
        // so it fails the test as well.
        if (static_cast<uint32_t>(qvAddrTypeDriver(t)) < m_uDrivInited)
            SockDriverEnable(t, 0);
        m_types[t].uStatus = kOff;
        m_types[t].local = m_types[t].pub = QVNetAddr{};
    }
    // The LAN driver is switched on by its own call in StartDrivers and has no entry in the table
    // of types, so the loop above does not reach it.
    if (m_uDrivInited > QV_DRIV_LAN && m_pDrivers[QV_DRIV_LAN] != nullptr)
        m_pDrivers[QV_DRIV_LAN]->Enable(QV_ADDRTYPE_LAN, QV_DRIV_DISABLE);
    if (m_uDrivInited > 0)
        qvLog(1, "CQVSocketProc::Clean, Disable all the socket driver");
    static const char* const kDrivClean[QV_DRIV_COUNT] = {
        "CQVSocketProc::Clean, Socket driver UDP4 clean",
        "CQVSocketProc::Clean, Socket driver UDP6 clean",
        "CQVSocketProc::Clean, Socket driver TCP clean",
        nullptr,
    };
    // Runs only after every type is disabled, since one driver can serve several types.
    for (uint32_t d = 0; d < m_uDrivInited; ++d) {
        if (m_pDrivers[d] == nullptr)
            continue;
        m_pDrivers[d]->Clean();
        if (kDrivClean[d] != nullptr)
            qvLog(1, "%s", kDrivClean[d]);
    }
    m_uDrivInited = 0;
    m_peers.Clean();
    qvHashClean(&m_hash);
    // The links of this list lie inside the peer records just released, so the list is replaced
    // and not walked.
    m_wait = CQVList();
    m_cache.clear();
    m_relays.clear();
    m_relayCfg.clear();
    m_relaySrv.clear();
    m_uUnresolved = 0;
    m_main = MainConn{};
    m_thread.SelectRemoveAll();
    m_uSeconds = 0;
    m_uReqCount = 0;
    {
        // m_msgLock may be taken inside m_lock but not the other way round; RunMessages therefore
        // releases it before it dispatches.
        CQVAutoLock guard(m_msgLock);
        m_msgs.clear();
    }
}

// ---- loopback messages ----

int CQVSocketProc::OnPostMsg(uint32_t target, uint32_t msg, uint32_t p1, uint32_t p2)
{
    // A message posted before Initialize or after Clean is dropped, and the caller learns it from
    // the 0.
    if (!m_bRunning.load())
        return 0;
    if (m_bManual) {
        CQVAutoLock guard(m_msgLock);
        m_msgs.push_back(LoopMsg{target, msg, p1, p2});
        return 1;
    }
    return m_thread.PostMsg(target, msg, p1, p2);
}

// Can be called with m_lock held, as PeerSetAddr does, because posting needs only leaf locks.
int CQVSocketProc::PostMsg(uint32_t msg, uint32_t p1, uint32_t p2)
{
    return OnPostMsg(QV_LOOP_TARGET_MANAGER, msg, p1, p2);
}

int CQVSocketProc::OnSelectSet(uint32_t target, int socket, uint32_t events, uint32_t param)
{
    return m_thread.SelectSet(target, socket, events, param);
}

uint32_t CQVSocketProc::RunMessages()
{
    uint32_t count = 0;
    // Bounded: a message that keeps posting itself cannot hold the test.
    for (uint32_t i = 0; i < 10000; ++i) {
        LoopMsg m{};
        {
            // Held just for taking one message off: the handler may post again, which needs the
            // same lock.
            CQVAutoLock guard(m_msgLock);
            if (m_msgs.empty())
                break;
            m = m_msgs.front();
            m_msgs.pop_front();
        }
        // If the manager was stopped meanwhile, the message taken off is discarded and not
        // counted.
        if (!m_bRunning.load())
            break;
        DispatchLoopMsg(m);
        ++count;
    }
    return count;
}

void CQVSocketProc::DispatchLoopMsg(const LoopMsg& m)
{
    // A target that is an address type goes to that type's driver, and is dropped if the driver is
    // null. Other targets are the manager's own.
    if (qvAddrTypeDriver(m.target) >= 0) {
        if (IQVSocketDriv* driv = DriverOfType(m.target))
            driv->MsgProc(m.msg, m.p1, m.p2);
        return;
    }
    // Quit has no meaning here, as manual drive has no thread to end.
    if (m.msg != QV_LOOP_MSG_QUIT)
        MessageProc(m.msg, m.p1, m.p2);
}

void CQVSocketProc::RunSecond()
{
    // Read before SecondProc advances the clock: the first call passes 0 and the second 1000.
    const uint32_t tick = m_uSeconds.load() * 1000;
    for (IQVSocketDriv* driv : m_pDrivers) {
        if (driv != nullptr)
            driv->TimerProc(tick);
    }
    SecondProc(tick);
}

// Returns 1 for a known message even if there was nothing to do, and 0 for an unknown one. Sink
// calls are made without m_lock: the socket layer calls in with its own lock held, so calling it
// under m_lock would reverse the lock order.
int CQVSocketProc::MessageProc(uint32_t msg, uint32_t p1, uint32_t p2)
{
    IQVSockManagerSink* sink = m_pSink;
    switch (msg) {
    case QV_LOOP_CONNECT_PEER: {
        CQVAutoLock lock(m_lock);
        // The message carries a handle and not a pointer, because the peer may have been freed
        // since it was posted. A step that is still waiting puts the peer on the wait list, where
        // SecondProc goes on with it.
        Peer* p = PeerOf(p1);
        if (p != nullptr && m_bRunning.load() && !SockConnectTry(p, p2))
            WaitAdd(*p);
        return 1;
    }
    case QV_LOOP_MAIN_CONNECT: {
        qvDebugOut("CQVSocketProc::MessageProc: MSG_MainConnect");
        CQVAutoLock lock(m_lock);
        if (m_bRunning.load())
            SockConnectTry(nullptr, kNone);
        return 1;
    }
    case QV_LOOP_CONNECT_NOTICE:
    case QV_LOOP_CONNECT_NOTICE_MAIN:
        if (sink != nullptr)
            sink->SockEventConnect(p1, p2);
        return 1;
    case QV_LOOP_TYPE_LOST:
        OnReport(p1, QV_DRIV_REPORT_CHANGED);
        return 1;
    case QV_LOOP_MAIN_CHANGED:
        if (sink != nullptr)
            sink->SockEventReport(0, 2);
        return 1;
    case QV_LOOP_NAT64_RESTART:
        // Called before the block below because OnAddrUpdate takes m_lock itself.
        OnAddrUpdate(QV_ADDRTYPE_UDP6, nullptr);
        {
            CQVAutoLock lock(m_lock);
            // Sets the main connection back to no type, with its try clock starting now, before
            // the socket layer is told.
            m_main.conn.uCur = kNone;
            m_main.conn.uTrying = kNone;
            m_main.conn.uTryStart = Now();
            m_main.conn.uLastSend = 0;
        }
        if (sink != nullptr)
            sink->SockEventReport(0, 7);
        return 1;
    case QV_LOOP_KIND_CHANGED:
        if (sink != nullptr)
            sink->SockEventReport(p1, 8);
        return 1;
    case QV_LOOP_LAN_RESCAN: {
        IQVSocketDriv* lan = m_pDrivers[QV_DRIV_LAN];
        auto* priv =
            lan != nullptr ? static_cast<IQVSocketLANPriv*>(lan->GetPriv(QV_DRIV_LAN)) : nullptr;
        // The scan starts only if the LAN driver could be enabled again.
        if (priv != nullptr && priv->ReEnable())
            priv->ScanStart(p1);
        return 1;
    }
    default:
        return 0;
    }
}

void CQVSocketProc::SecondProc(uint32_t)
{
    if (!m_bRunning.load())
        return;
    CQVAutoLock lock(m_lock);
    // Advanced before the timers, so that all the work below sees the new second.
    m_uSeconds.fetch_add(1);
    if (m_uUnresolved > 0)
        ResolveRelays();
    // While this gives false for the main connection, the waiting peers and the UDP probes are
    // passed over for this second.
    if (SockConnectTimer(nullptr)) {
        // Works on a copy of the handles, since entries leave m_wait during the walk. Each is
        // looked up again and skipped if it is gone or no longer on the list.
        for (uint32_t h : WaitSnapshot()) {
            Peer* p = PeerOf(h);
            if (p != nullptr && p->waitLink.list == &m_wait && SockConnectTimer(p))
                WaitRemove(*p);
        }
        if (!m_bServer && (Now() & m_uDelayMask) == 0)
            TimerProcTryUDP();
    }
    TunnelIdleCheck();
    CacheWalk();
    // The request allowance counts per second, so the count starts again here.
    m_uReqCount = 0;
}

void CQVSocketProc::ThreadHook(uint32_t started)
{
    if (started == 0) {
        // Datagrams still held must be handed over before their bytes are freed. The null pointer
        // then keeps the destructor from freeing them twice.
        RxFlush();
        delete[] m_pRxBytes;
        m_pRxBytes = nullptr;
    }
    qvRandSeed(qvOsTickMs());
    if (m_pNodeHook != nullptr)
        m_pNodeHook->ThreadHook(started);
}

void CQVSocketProc::SetCtrlHook(CtrlHook hook)
{
    // The hook is called under m_lock, so it must not be replaced while a control message is being
    // handled.
    CQVAutoLock lock(m_lock);
    m_ctrlHook = std::move(hook);
}

// ---- peer records ----

uint32_t CQVSocketProc::AddrHash(const QVNetAddr& addr)
{
    // Adds the four address words and the port, wrapping on overflow. The same words in another
    // order give the same sum, so FindPeer must compare whole addresses.
    uint32_t w[4];
    memcpy(w, addr.ip, sizeof(w));
    return w[0] + w[1] + w[2] + w[3] + addr.port;
}

CQVSocketProc::Peer* CQVSocketProc::FindPeer(const QVNetAddr& addr)
{
    CQVList* bucket = qvHashIntBucket(&m_hash, AddrHash(addr));
    if (bucket == nullptr)
        return nullptr;
    for (QVListLink* l = bucket->head; l != nullptr; l = l->next) {
        // The link is embedded in the record, so stepping back by its offset gives the Peer.
        Peer* p = reinterpret_cast<Peer*>(reinterpret_cast<char*>(l) - offsetof(Peer, hashLink));
        if (qvAddrEqual(&p->main, &addr))
            return p;
    }
    return nullptr;
}

// Uses the hash stored in the record, so it must run before uHash or the address is changed and
// before the record is released.
void CQVSocketProc::PeerUnhash(Peer& peer)
{
    qvHashUnlink(&m_hash, &peer.hashLink, peer.uHash);
    WaitRemove(peer);
}

uint32_t CQVSocketProc::PeerFind(const QVNetAddr* addr)
{
    if (addr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    Peer* p = FindPeer(*addr);
    return p != nullptr ? p->uHandle : 0;
}

// Returns the peer's handle, or 0 for an empty address, a stopped manager or a full pool. An
// address already known keeps its record and path; only the socket id and the try clock are
// renewed.
uint32_t CQVSocketProc::PeerAlloc(const QVNetAddr* addr, uint32_t sockId)
{
    if (addr == nullptr || AddrEmpty(*addr))
        return 0;
    CQVAutoLock lock(m_lock);
    if (!m_bRunning.load())
        return 0;
    Peer* p = FindPeer(*addr);
    if (p == nullptr) {
        const uint32_t h = m_peers.Alloc(&p);
        if (h == 0)
            return 0;
        p->uHandle = h;
        p->main = *addr;
        p->seen = m_main.local;
        p->tunnel = *addr;
        // Silence is measured from now; left at 0, a new peer would look as if it had been quiet
        // since the start.
        p->uLastRecv = p->uLastGate = p->uTryUdpBase = Now();
        p->uHash = AddrHash(*addr);
        qvHashIntAdd(&m_hash, &p->hashLink, p->uHash);
        // A server starts no connect steps, so the type is set at once from the address.
        if (m_bServer)
            p->conn.uCur = ServerTypeFor(*addr);
    }
    p->uSockId = sockId;
    p->conn.uLastSend = 0;
    p->conn.uTryStart = Now();
    // No connect is needed in server mode, for a LAN peer or when a type is already in use.
    if (m_bServer || p->uLan != 0 || p->conn.uCur != kNone)
        return p->uHandle;
    p->uCnntFlags |= 1;
    ConnectStart(*p);
    return p->uHandle;
}

uint32_t CQVSocketProc::PeerParam(uint32_t peer)
{
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(peer);
    return p != nullptr ? p->uSockId : 0;
}

void CQVSocketProc::PeerSetParam(uint32_t peer, uint32_t sockId)
{
    CQVAutoLock lock(m_lock);
    if (Peer* p = PeerOf(peer))
        p->uSockId = sockId;
}

void CQVSocketProc::PeerFree(uint32_t peer)
{
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(peer);
    if (p == nullptr)
        return;
    // Copied out because the record is gone after Release, while both types are still needed
    // below.
    const uint32_t cur = p->conn.uCur;
    const uint32_t trying = p->conn.uTrying;
    const uint32_t type = cur != kNone ? cur : trying;
    if (IQVSocketDriv* driv = type != kNone ? DriverOfType(type) : nullptr)
        driv->DeleteNotify(&p->main);
    PeerUnhash(*p);
    m_peers.Release(peer);
    // Done after the release, so that this peer is no longer among the records when it is decided
    // whether its types can be closed.
    if (!m_bServer) {
        SockConnectDisable(cur, 0);
        SockConnectDisable(trying, 0);
    }
}

void CQVSocketProc::PeerAddrText(uint32_t peer, char* buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return;
    // Emptied first, so that an unknown peer gives an empty string and not old bytes.
    buf[0] = 0;
    CQVAutoLock lock(m_lock);
    if (Peer* p = PeerOf(peer))
        qvAddrToText(&p->main, buf, size);
}

void CQVSocketProc::PeerStall(uint32_t peer, uint32_t flag)
{
    CQVAutoLock lock(m_lock);
    if (Peer* p = PeerOf(peer); p != nullptr && m_bRunning.load())
        StallCheck(*p, flag);
}

void CQVSocketProc::PeerFailed(uint32_t peer)
{
    PeerStall(peer, 1);
}

int CQVSocketProc::PeerSetAddr(uint32_t peer, const QVNetAddr* addr)
{
    if (addr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(peer);
    if (p == nullptr)
        return 0;
    const bool changed = !qvAddrEqual(&p->second, addr);
    p->second = *addr;
    // The same address with a working path needs nothing, and the 0 says that no connect was
    // started.
    if (!changed && p->conn.uCur != kNone)
        return 0;
    p->uCnntFlags |= 1;
    p->conn.uTryStart = Now();
    p->conn.uLastSend = 0;
    // A new address starts the search from the beginning; an unchanged one suggests the type being
    // tried. The step is posted and not run here, and the result is 0 if the manager is stopped.
    return PostMsg(QV_LOOP_CONNECT_PEER, p->uHandle, changed ? kNone : p->conn.uTrying);
}

// Client mode only: a server's records follow the logins.
namespace {
constexpr uint32_t kMoveGap = 5; // seconds
} // namespace

int CQVSocketProc::PeerMove(uint32_t peer, const QVNetAddr* addr)
{
    if (addr == nullptr || AddrEmpty(*addr) || m_bServer)
        return 0;
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(peer);
    // Refused if another record already holds the new address, as two records on one address would
    // make lookups ambiguous, and also for the server's own record.
    if (p == nullptr || !m_bRunning.load() || FindPeer(*addr) != nullptr ||
        qvAddrEqual(&p->main, &m_main.server))
        return 0;
    // One move in kMoveGap seconds: packets of one link arriving from two
    // addresses in turn must not reset its path back and forth.
    const uint32_t now = Now();
    // uMoved holds the second plus 1, so that 0 can mean no move yet. A move at second 10 stores
    // 11; at 14 the difference is 4 and the move is refused, at 15 it is 5 and allowed.
    if (p->uMoved != 0 && now + 1 - p->uMoved < kMoveGap)
        return 0;
    p->uMoved = now + 1;
    char from[64], to[64];
    qvAddrToText(&p->main, from, sizeof(from));
    qvAddrToText(addr, to, sizeof(to));
    qvDebugOut("CQVSocketProc::PeerMove, AddrOld=%s, AddrNew=%s", from, to);
    qvLog(3, "CQVSocketProc::PeerMove, AddrOld=%s, AddrNew=%s", from, to);
    const uint32_t type = p->conn.uCur != kNone ? p->conn.uCur : p->conn.uTrying;
    // The driver must hear of the old address before it is overwritten below.
    if (IQVSocketDriv* driv = type != kNone ? DriverOfType(type) : nullptr)
        driv->DeleteNotify(&p->main);
    PeerUnhash(*p);
    p->main = *addr;
    p->uHash = AddrHash(*addr);
    qvHashIntAdd(&m_hash, &p->hashLink, p->uHash);
    // The old path leads to the old address: a new one is looked for, as
    // for a peer just added (a connect request the peer sent from there
    // is answered at once).
    PeerReset(*p);
    p->uCnntFlags |= 1;
    p->conn.uTryStart = now;
    ConnectStart(*p);
    return 1;
}

int CQVSocketProc::PeerSetSockSel(uint32_t peer, uint32_t sel)
{
    if (sel > QV_SOCKSEL_TCP)
        return 0;
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(peer);
    if (p == nullptr)
        return 0;
    // Accepted without effect, as a server makes no choice of type.
    if (m_bServer)
        return 1;
    char text[64];
    qvAddrToText(&p->main, text, sizeof(text));
    qvDebugOut("CQVSocketProc: SetPeerSockSel. AddrMain=%s, AddrType=%u, DrivSel=%u", text,
               p->conn.uCur, sel);
    qvLog(3, "CQVSocketProc: SetPeerSockSel. AddrMain=%s, AddrType=%u, DrivSel=%u", text,
          p->conn.uCur, sel);
    if (p->conn.uSel == sel)
        return 1;
    p->conn.uSel = sel;
    // The server's own peer record shares its path with the main connection, so the selection is
    // applied there too.
    if (qvAddrEqual(&p->main, &m_main.server)) {
        m_main.conn.uSel = sel;
        // The type in use is offered as the suggestion. If another one comes back, the new
        // selection does not keep it, so the path is dropped and the socket layer is told by a
        // posted message.
        if (FirstType(nullptr, m_main.conn.uCur, false, false) != m_main.conn.uCur) {
            SockConnectDrop(kNone, 0);
            PostMsg(QV_LOOP_MAIN_CHANGED, 0, 0);
        }
        if (sel == QV_SOCKSEL_TCP) {
            if (IQVSocketDriv* tcp = m_pDrivers[QV_DRIV_TCP]) {
                const uint32_t on = 1;
                tcp->SetOption(1, &on, sizeof(on));
            }
        }
        return 1;
    }
    // The same test for an ordinary peer, but only this peer's path is reset and searched for
    // again.
    if (FirstType(p, p->conn.uCur, false, false) != p->conn.uCur) {
        PeerReset(*p);
        PostMsg(QV_LOOP_CONNECT_PEER, p->uHandle, kNone);
    }
    return 1;
}

int CQVSocketProc::PeerAddrInfo(uint32_t peer, QVPeerAddrInfo* pInfo)
{
    if (pInfo == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(peer);
    if (p == nullptr)
        return 0;
    // The driver is picked in the order type in use, type being tried, LAN. A peer with none of
    // these has nothing to report.
    IQVSocketDriv* driv = nullptr;
    if (p->conn.uCur != kNone)
        driv = DriverOfType(p->conn.uCur);
    else if (p->conn.uTrying != kNone)
        driv = DriverOfType(p->conn.uTrying);
    else if (p->uLan != 0)
        driv = m_pDrivers[QV_DRIV_LAN];
    if (driv == nullptr)
        return 0;
    QVPeerAddrInfo info{};
    uint32_t kind = 0;
    const int ret = driv->GetPeerInfo(&p->main, &kind, &info.addr1, &info.addr2, &info.addr3);
    const bool typed = p->conn.uCur != kNone;
    // Kind 8 stands in when the driver reports 0 but the connect reply said the peer is relayed.
    info.kind = kind == 0 && (p->uFlags & kPeerRelayed) ? 8 : kind;
    info.main = p->main;
    info.second = p->second;
    // The manager's own addresses fill gaps only once a type is in use; before that they are just
    // the starting values from PeerAlloc.
    if (AddrEmpty(info.addr1) && typed)
        info.addr1 = p->seen;
    if (AddrEmpty(info.addr2) && typed)
        info.addr2 = p->tunnel;
    *pInfo = info;
    // The structure is filled even when the driver returns 0; only the return value shows it.
    return ret ? 1 : 0;
}

// ---- settings ----

void CQVSocketProc::SetRecvEnable(uint32_t enable)
{
    m_bRecv = enable != 0;
}

void CQVSocketProc::SetRequestAllowance(uint32_t allowance, uint32_t limit)
{
    CQVAutoLock lock(m_lock);
    // Ignored on a client, which answers no main requests.
    if (m_bServer) {
        m_uReqLimit = limit;
        m_uReqAllow = allowance;
    }
}

int CQVSocketProc::SetMainAddr(const QVNetAddr* addr, uint32_t kind)
{
    if (addr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    if (m_bServer)
        return 1;
    // Compared before the old address is overwritten. The drivers are told in either case, since
    // the kind may differ.
    const bool changed = !qvAddrEqual(&m_main.server, addr);
    m_main.uKind = kind;
    m_main.server = *addr;
    for (IQVSocketDriv* driv : m_pDrivers) {
        if (driv != nullptr)
            driv->SetAddrMain(addr, kind);
    }
    // A new server address makes the present path useless: both UDP types are closed and the main
    // connection starts over. An empty address leaves the state as it is.
    if (changed && !AddrEmpty(*addr)) {
        SockDriverEnable(QV_ADDRTYPE_UDP4, 0);
        SockDriverEnable(QV_ADDRTYPE_UDP6, 0);
        HelperSetLocalAddr(kNone);
        m_main.conn.uCur = kNone;
        m_main.conn.uTrying = kNone;
        m_main.conn.uTryStart = Now();
        m_main.conn.uLastSend = 0;
    }
    if (m_bRunning.load() && (m_main.conn.uCur == kNone || changed))
        PostMsg(QV_LOOP_MAIN_CONNECT, 0, 0);
    return 1;
}

void CQVSocketProc::SetLocalAddr(const QVNetAddr* addr)
{
    const QVNetAddr none{};
    // Null counts as an empty address. It has no family, so both UDP drivers receive it and any
    // earlier binding is replaced; an address with a family goes to its own driver only.
    const QVNetAddr& a = addr != nullptr ? *addr : none;
    CQVAutoLock lock(m_lock);
    // Kept because StartDrivers reads it in server mode, so it should be set before Initialize.
    m_cfgLocal = a;
    const int family = qvAddrType(&a);
    IQVSocketDriv* p4 = m_pDrivers[QV_DRIV_UDP4];
    IQVSocketDriv* p6 = m_pDrivers[QV_DRIV_UDP6];
    if (p4 != nullptr && family != QV_ADDR_IPV6)
        p4->SetBindAddr(&a);
    if (p6 != nullptr && family != QV_ADDR_IPV4)
        p6->SetBindAddr(&a);
}

int CQVSocketProc::GetSelfAddr(QVNetAddr* addr, uint32_t kind)
{
    if (addr == nullptr)
        return 0;
    CQVAutoLock lock(m_lock);
    // 0 gives the public IPv4 address the server reported, 1 the local IPv6 address, and any other
    // value the main connection's local address. The output is written even when the result is 0.
    if (kind == 0)
        *addr = m_types[QV_ADDRTYPE_UDP4].pub;
    else if (kind == 1)
        *addr = m_types[QV_ADDRTYPE_UDP6].local;
    else
        *addr = m_main.local;
    return AddrEmpty(*addr) ? 0 : 1;
}

void* CQVSocketProc::GetDrivPriv(uint32_t driver)
{
    if (driver >= QV_DRIV_COUNT || m_pDrivers[driver] == nullptr)
        return nullptr;
    return m_pDrivers[driver]->GetPriv(driver);
}

// ---- inspection ----

uint32_t CQVSocketProc::TrySeconds(uint32_t addrType)
{
    CQVAutoLock lock(m_lock);
    return addrType < kTypes ? m_types[addrType].uTrySec : 0;
}

uint32_t CQVSocketProc::TypeStatus(uint32_t addrType)
{
    CQVAutoLock lock(m_lock);
    return addrType < kTypes ? m_types[addrType].uStatus : kOff;
}

int CQVSocketProc::PeerView(uint32_t peer, QVSockProcPeerView* view)
{
    CQVAutoLock lock(m_lock);
    Peer* p = PeerOf(peer);
    if (p == nullptr || view == nullptr)
        return 0;
    // Filled under one hold of the lock, so the values belong to the same moment.
    QVSockProcPeerView& v = *view;
    v.cur = p->conn.uCur;
    v.trying = p->conn.uTrying;
    v.hint = p->uHint;
    v.flags = p->uFlags;
    v.lan = p->uLan;
    v.sel = p->conn.uSel;
    v.sockId = p->uSockId;
    // The link knows which list it is on, so no separate flag has to be kept in step.
    v.waiting = p->waitLink.list == &m_wait ? 1 : 0;
    v.stallStart = p->uStallStart;
    v.lastRecv = p->uLastRecv;
    v.tryStart = p->conn.uTryStart;
    v.lastSend = p->conn.uLastSend;
    v.tryUdpCount = p->usTryUdpCount;
    v.tryUdpDelay = p->uTryUdpDelay;
    v.tryUdpBase = p->uTryUdpBase;
    v.main = p->main;
    v.seen = p->seen;
    v.tunnel = p->tunnel;
    v.second = p->second;
    return 1;
}

void CQVSocketProc::MainView(QVSockProcMainView* view)
{
    if (view == nullptr)
        return;
    CQVAutoLock lock(m_lock);
    view->cur = m_main.conn.uCur;
    view->trying = m_main.conn.uTrying;
    view->tryStart = m_main.conn.uTryStart;
    view->lastSend = m_main.conn.uLastSend;
    view->sel = m_main.conn.uSel;
    view->kind = m_main.uKind;
    view->server = m_main.server;
    view->local = m_main.local;
}

uint32_t CQVSocketProc::CacheCount()
{
    CQVAutoLock lock(m_lock);
    return static_cast<uint32_t>(m_cache.size());
}
