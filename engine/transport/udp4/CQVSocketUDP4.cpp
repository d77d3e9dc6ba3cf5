/*
 * Runs the driver's life: Initialize sets it up, SetAddrMain names its server, Enable switches it
 * on and off, and Clean tears it down. Clean forgets the server address and Initialize starts with
 * Clean, so SetAddrMain has to follow Initialize. Reports to the socket layer are posted through
 * OnPostMsg and carried out later in MsgProc, outside the main lock. TimerProc advances the clocks
 * that the tables read and then runs the periodic steps of the server or the client. Several
 * functions take m_lock while their caller holds it already, so the lock has to stay re-entrant.
 */
#include "CQVSocketUDP4.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>

#include "CQVDataCollectClt.h"
#include "CQVLog.h"
#include "qvDebug.h"
#include "qvOsSocket.h"
#include "qvResolve.h"

// ---- Timer ----

int CQVSocketUDP4Timer::Enable(uint32_t flag, uint32_t periodMs)
{
    if (flag) {
        // A period passed while a timer runs has no effect; Restart deletes the old timer first
        // for that reason. Handle 0 stands for no timer.
        if (m_hTimer.load() == 0) {
            const uint32_t h = qvTimerAdd(periodMs, this, 0);
            m_hTimer.store(h);
            qvDebugOut("CQVSocketUDP4Timer::Enable, status=1, uTimeout=%u", periodMs);
        }
        return m_hTimer.load() != 0 ? 1 : 0;
    }
    // The exchange hands the handle to one caller only, so two threads that stop the timer
    // together do not delete it twice.
    const uint32_t h = m_hTimer.exchange(0);
    if (h != 0) {
        qvTimerDelete(h);
        qvDebugOut("CQVSocketUDP4Timer::Enable, status=0");
    }
    return 0;
}

int CQVSocketUDP4Timer::Restart(uint32_t periodMs)
{
    Enable(0, 0);
    return Enable(1, periodMs);
}

void CQVSocketUDP4Timer::OnTimer(uint32_t, uintptr_t)
{
    if (m_pDriv->m_pProc != nullptr)
        m_pDriv->m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 4, 0, 0);
}

// ---- Life cycle ----

CQVSocketUDP4::CQVSocketUDP4() : m_timer(this)
{
}

CQVSocketUDP4::~CQVSocketUDP4()
{
    Clean();
}

void* CQVSocketUDP4::GetPriv(uint32_t)
{
    return static_cast<IQVSocketUDP4Priv*>(this);
}

bool CQVSocketUDP4::IsPublic(uint32_t ipNet) const
{
    return (m_fnPublic != nullptr ? m_fnPublic(ipNet) : qvIsPublicAddr(ipNet)) != 0;
}

// An address of 0, bound to no particular interface, counts as private (2), so EstablishPub does
// not publish it on the strength of the local address alone.
uint32_t CQVSocketUDP4::LocalKind(uint32_t ip, const CQVSocketUDP4* self)
{
    return ip != 0 && self->IsPublic(ip) ? 1 : 2;
}

int CQVSocketUDP4::Initialize(uintptr_t owner, IQVSocketProc* proc,
                              const uint32_t params[QV_DRIV_PARAM_COUNT])
{
    if (proc == nullptr || params == nullptr)
        return 0;
    // Has to run before m_uServer is overwritten below: Clean chooses what to free by the mode of
    // the previous Initialize.
    Clean();
    // Taken before m_lock, as in Clean, to keep the lock order; the reverse order could deadlock
    // with a thread that sends a batch.
    CQVUDP4MainSock::NoBatches tx(m_sock);
    CQVAutoLock guard(m_lock);
    m_uOwner = owner;
    m_pProc = proc;
    m_uServer = params[QV_DRIV_PARAM_SERVER] != 0 ? 1 : 0;
    m_uSockets = params[QV_DRIV_PARAM_SOCKETS];
    m_uBufferHint = params[QV_DRIV_PARAM_BUFFER];
    m_uFlagWord = params[QV_DRIV_PARAM_OPTION];
    // The server tables are set up in server mode only. When one part fails, Clean releases those
    // already set up; it takes both locks a second time here.
    if (!m_sock.Init() || (m_uServer && !m_server.Init(m_uSockets)) || !m_fwd.Init()) {
        Clean();
        return 0;
    }
    m_uTick.store(0);
    m_uSendErrTick = 0;
    m_bSendErr = 0;
    m_natDet.StatRestart();
    return 1;
}

void CQVSocketUDP4::Clean()
{
    // Cleared before the locks are waited for, so a TimerProc that starts meanwhile only counts
    // its tick and returns.
    m_uEnabled.store(0);
    m_timer.Enable(0, 0);
    CQVUDP4MainSock::NoBatches tx(m_sock);
    CQVAutoLock guard(m_lock);
    // On an object that was never initialized m_uServer is 0, so the client branch runs on empty
    // tables.
    if (m_uServer) {
        m_server.CloseHelpers();
        m_server.Clean();
    } else {
        m_probe.Reset();
        m_bCleaning = true;
        m_holeTab.FreeAll();
        SprayCloseAll();
        m_bCleaning = false;
    }
    m_fwd.Clean();
    SockClose();
    m_addrMain = QVNetAddr4{};
    m_uMainKind = 0;
    m_addrPub = QVNetAddr4{};
    m_natDet.Clear();
    m_sock.Free();
}

uint32_t CQVSocketUDP4::IsEnable()
{
    return m_uEnabled.load();
}

// ---- Enable, addresses, options ----

int CQVSocketUDP4::Enable(uint32_t addrType, uint32_t flag)
{
    // Answers 1 when the driver is already in the wanted state, without opening or closing
    // anything. Switching on goes in steps, and a step that fails closes what the earlier ones
    // opened, so the driver is either fully on or has no socket.
    qvDebugOut("CQVSocketUDP4::Enable, uAddrType=%u, uFlag=%u", addrType, flag);
    if (addrType != QV_ADDRTYPE_UDP4 || m_pProc == nullptr || !m_sock.Ready())
        return 0;
    CQVAutoLock guard(m_lock);
    if (flag) {
        if (m_uEnabled.load())
            return 1;
        if (!SockOpen())
            return 0;
        if (m_uServer && !NatHelperInit()) {
            SockClose();
            return 0;
        }
        // Under NAT64 the main socket is IPv6, so the IPv4 local address says nothing about being
        // public and the kind is fixed at 2.
        m_uLocalKind = m_uNat64 ? 2 : LocalKind(m_addrLocal.ip, this);
        if (!m_pProc->OnSelectSet(QV_ADDRTYPE_UDP4, m_sock.Fd(), QV_SELECT_READ, 0)) {
            // A socket nobody reads would swallow every datagram.
            m_server.CloseHelpers();
            SockClose();
            return 0;
        }
        for (uint32_t i = 0; i < kHelperSockets; ++i) {
            if (m_uServer && m_server.HelperFd(i) >= 0)
                m_pProc->OnSelectSet(QV_ADDRTYPE_UDP4, m_server.HelperFd(i), QV_SELECT_READ, 1);
        }
        // Set before EstablishPub, which returns at once while the driver is not enabled.
        m_uEnabled.store(1);
        EstablishPub();
        if (!m_uServer) {
            m_natDet.ResetTries();
            LoopRequestStep();
        }
        return 1;
    }
    if (!m_uEnabled.load())
        return 1;
    // Cleared before message 0 is posted, because MsgProc passes the withdrawal on only while the
    // driver is off.
    m_uEnabled.store(0);
    m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 0, 0, 0);
    // The select loop lets go of the descriptor before SockClose; the system may give a closed
    // number to an unrelated socket.
    m_pProc->OnSelectSet(QV_ADDRTYPE_UDP4, m_sock.Fd(), 0, 0);
    m_addrPub = QVNetAddr4{};
    m_natDet.Restart();
    if (m_uServer) {
        for (uint32_t i = 0; i < kHelperSockets; ++i) {
            if (m_server.HelperFd(i) >= 0)
                m_pProc->OnSelectSet(QV_ADDRTYPE_UDP4, m_server.HelperFd(i), 0, 0);
        }
        m_server.CloseHelpers();
    } else {
        m_holeTab.FreeAll();
        m_probe.Stop();
        SprayCloseAll();
    }
    SockClose();
    return 1;
}

void CQVSocketUDP4::EstablishPub()
{
    CQVAutoLock guard(m_lock);
    // A server needs no public address of its own, and a known one is not replaced here.
    // SetBindAddr and Enable zero m_addrPub so that this test passes again.
    if (!m_uEnabled.load() || m_uServer || m_addrPub.ip != 0 || m_uMainKind == 0)
        return;
    // With a private server or a public local address no translation is expected on the way, so
    // the local address serves as the public one at once. With a public server the loop request
    // below is sent as well, so both can happen in one call.
    if (m_uMainKind == 2 || m_uLocalKind == 1) {
        m_addrPub = m_addrLocal;
        m_addrPub.extra = 0;
        m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 0, 1, 0);
    }
    if (m_uMainKind == 1)
        m_natDet.SendLoopRequest();
}

int CQVSocketUDP4::SetAddrMain(const QVNetAddr* addr, uint32_t flag)
{
    if (addr == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    m_addrMain = qvAddr4FromAddr(addr);
    m_addrMain.extra = 0;
    m_uNat64 = flag != 0 ? 1 : 0;
    // A server reached through NAT64 counts as public whatever its IPv4 form looks like, so the
    // client asks it for the public address instead of taking its own local one.
    if (m_addrMain.ip == 0)
        m_uMainKind = 0;
    else
        m_uMainKind = (m_uNat64 || IsPublic(m_addrMain.ip)) ? 1 : 2;
    m_natDet.RecentAdd(m_addrMain);
    return 1;
}

int CQVSocketUDP4::SetBindAddr(const QVNetAddr* addr)
{
    if (addr == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    const bool enabled = m_uEnabled.load() != 0;
    if (qvAddrType(addr) == QV_ADDR_IPV6) {
        // Port 0 means any port and is no change by itself: the same IP with port 0 posts no
        // message, although the port no longer counts as fixed.
        const bool changed =
            memcmp(m_bind6.ip, addr->ip, 16) != 0 || (addr->port && addr->port != m_bind6.port);
        m_bind6 = *addr;
        m_uPortFixed6 = addr->port != 0 ? 1 : 0;
        if (changed && enabled)
            m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 3, 0, 0);
        m_uLocalKind = 2;
        m_natDet.MeasureAgain();
    } else {
        QVNetAddr4 a = qvAddr4FromAddr(addr);
        // An address with a non-zero extra field is taken as no particular interface, and only its
        // port is used.
        const uint32_t ip = addr->extra != 0 ? 0 : a.ip;
        m_uPortFixed = a.port != 0 ? 1 : 0;
        if ((a.port != 0 && a.port != m_addrLocal.port) || ip != m_addrLocal.ip) {
            if (enabled)
                m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 3, 0, 0);
            m_addrLocal.ip = ip;
            m_addrLocal.port = a.port;
        }
        m_uLocalKind = LocalKind(m_addrLocal.ip, this);
        if (m_uLocalKind == 2)
            m_natDet.MeasureAgain();
        m_uBindIp = ip;
    }
    // The public address was learned for the old binding, so it is dropped and has to be
    // established again.
    m_addrPub = QVNetAddr4{};
    m_natDet.Restart();
    return 1;
}

int CQVSocketUDP4::GetAddrLocal(QVNetAddr* addr)
{
    if (addr == nullptr)
        return 0;
    // Answers also while the socket is closed, unlike BoundAddr, which needs an open one and gives
    // the IPv6 address under NAT64.
    CQVAutoLock guard(m_lock);
    *addr = qvAddr4ToAddr(m_addrLocal);
    return 1;
}

int CQVSocketUDP4::BoundAddr(QVNetAddr* addr)
{
    if (addr == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    if (m_sock.Fd() < 0)
        return 0;
    *addr = m_uNat64 ? m_bind6 : qvAddr4ToAddr(m_addrLocal);
    return 1;
}

int CQVSocketUDP4::GetPubAddr(QVNetAddr* addr)
{
    if (addr == nullptr)
        return 0;
    // The answer is 1 even while the public address is unknown; the address is then zero, which
    // the caller has to test.
    CQVAutoLock guard(m_lock);
    *addr = qvAddr4ToAddr(m_addrPub);
    return 1;
}

int CQVSocketUDP4::SetOption(uint32_t option, const void* value, uint32_t size)
{
    constexpr uint32_t kSize = 4 + kCfgHelpers * sizeof(QVNetAddr);
    // The full block of eight entries is required even when count is smaller. A count of 12 is cut
    // to 8, and entries from count on are stored as zero.
    if (option != 3 || value == nullptr || size < kSize)
        return 0;
    uint32_t count = 0;
    memcpy(&count, value, 4);
    if (count > kCfgHelpers)
        count = kCfgHelpers;
    QVNetAddr4 list[kCfgHelpers] = {};
    for (uint32_t i = 0; i < kCfgHelpers; ++i) {
        QVNetAddr a{};
        // Copied rather than read through a cast pointer, because an entry 4 bytes into the
        // caller's block may not be aligned for QVNetAddr.
        memcpy(&a, static_cast<const uint8_t*>(value) + 4 + i * sizeof(QVNetAddr), sizeof(a));
        list[i] = i < count ? qvAddr4FromAddr(&a) : QVNetAddr4{};
        list[i].extra = 0;
    }
    CQVAutoLock guard(m_lock);
    m_server.SetCfg(list, count);
    return 1;
}

int CQVSocketUDP4::GetOption(uint32_t option, void* value, uint32_t size)
{
    if (option != 2 || value == nullptr || size < 4)
        return 0;
    // Reading and zeroing are one step, so a request counted by another thread at the same moment
    // goes into this answer or the next and is not lost.
    const uint32_t count = m_uExtLoop.exchange(0);
    memcpy(value, &count, 4);
    return 1;
}

uint32_t CQVSocketUDP4::SetParam(uint32_t type, const uint32_t* value)
{
    // Each setting is answered with its value after the call, and a null value only reads it.
    // Values out of range are ignored without an error: 1024 leaves the gate as it was, 1025 is
    // stored, and a wait of 0 is not taken.
    const uint32_t v = value != nullptr ? *value : 0;
    switch (type) {
    case 0:
        if (value != nullptr)
            m_fwdSet.speed.store(v);
        return m_fwdSet.speed.load();
    case 1:
        if (v > 1024)
            m_fwdSet.gate.store(v);
        return m_fwdSet.gate.load();
    case 2:
        if (v != 0)
            m_fwdSet.wait.store(v);
        return m_fwdSet.wait.load();
    case 3:
        if (value != nullptr)
            m_fwdSet.use.store(v != 0 ? 1 : 0);
        return m_fwdSet.use.load();
    default:
        return 0;
    }
}

void CQVSocketUDP4::DeleteNotify(const QVNetAddr* peer)
{
    if (peer == nullptr || !m_uServer || m_pProc == nullptr)
        return;
    const QVNetAddr4 a = qvAddr4FromAddr(peer);
    // Only posts the address, split into IP and port, because the tables are changed later in
    // MsgProc on the select thread.
    m_pProc->OnPostMsg(QV_ADDRTYPE_UDP4, 1, a.ip, a.port);
}

void CQVSocketUDP4::Tunnel(const QVNetAddr* pMain, const QVNetAddr*, const QVNetAddr* pSeen)
{
    if (pMain == nullptr || pSeen == nullptr || m_uServer)
        return;
    CQVAutoLock guard(m_lock);
    const QVNetAddr4 main = qvAddr4FromAddr(pMain);
    const QVNetAddr4 seen = qvAddr4FromAddr(pSeen);
    // A peer behind our own public IP may have seen us without the translation in between, and a
    // seen IP other than ours belongs to another mapping. Neither says anything about our port
    // pattern.
    if (main.ip == m_addrPub.ip || seen.ip != m_addrPub.ip)
        return;
    qvDebugOut("SocketUDP4::Tunnel, AddrMain=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(main), QV_ADDR4_ARGS(seen));
    qvLog(3, "SocketUDP4::Tunnel, stAddrMain=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(main), QV_ADDR4_ARGS(seen));
    m_natDet.PortTrack(seen);
}

// ---- Peer information ----

int CQVSocketUDP4::GetPeerInfo(const QVNetAddr* pPeer, uint32_t* through, QVNetAddr* addr1,
                               QVNetAddr* addr2, QVNetAddr* addr3)
{
    if (!m_uEnabled.load())
        return 0;
    // A server, or a call without a peer, answers 1 and leaves the outputs as they were.
    if (m_uServer || pPeer == nullptr)
        return 1;
    CQVAutoLock guard(m_lock);
    auto codeOf = [](uint32_t type) -> uint32_t {
        switch (type & QV_NAT_TYPE_MASK) {
        case QV_NAT_PUBLIC:
            return 4;
        case QV_NAT_CONE:
            return (type & QV_NAT_FULL_CONE) ? 5 : 7;
        case QV_NAT_SYMMETRIC:
            return 8;
        default:
            return 0;
        }
    };
    const QVNetAddr4 peer = qvAddr4FromAddr(pPeer);
    QVNetAddr4 a[3] = {};
    uint32_t code = 0;
    // A hole for the peer goes before the server's entry. A peer with our own public IP sits
    // behind the same NAT and gets 12 or 13; for others the code follows the NAT type of the peer.
    if (Hole* hole = m_holeTab.Find(peer)) {
        if (peer.ip == m_addrPub.ip)
            code = (hole->flags & kHoleLocalNat) ? 13 : 12;
        else
            code = codeOf(hole->natType);
        a[0] = hole->seen;
        a[1] = hole->hole;
        a[2] = hole->priv;
        // A forward node carrying the path: code 24 and the node's address.
        const QVUDP4HoleFwd& f = hole->fwd;
        // The state test in the loop condition skips the slots altogether unless the block is
        // connected; the first active node then replaces both the seen and the hole address.
        for (uint32_t i = 0; i < f.count && f.state == QV_FWD_BLOCK_CONNECTED; ++i) {
            if (f.slot[i].status == QV_FWD_SLOT_ACTIVE) {
                code = 24;
                a[0] = a[1] = f.slot[i].node;
                break;
            }
        }
    } else if (qvAddr4Equal(peer, m_addrMain)) {
        code = m_uMainKind == 2 ? 12 : codeOf(m_natDet.Nat().type);
        a[0] = m_addrLocal;
        a[1] = m_addrMain;
    }
    if (through != nullptr)
        *through = code;
    QVNetAddr* out[3] = {addr1, addr2, addr3};
    for (int i = 0; i < 3; ++i) {
        if (out[i] != nullptr)
            *out[i] = qvAddr4ToAddr(a[i]);
    }
    return 1;
}

// ---- Select-thread work ----

void CQVSocketUDP4::MsgProc(uint32_t msg, uint32_t p1, uint32_t p2)
{
    if (m_pProc == nullptr)
        return;
    switch (msg) {
    case 0:
        // The state is compared again because it may have changed since the message was posted: an
        // announcement handled after a disable is dropped, and so is a withdrawal handled after a
        // new enable.
        if (p1 != 0 && m_uEnabled.load()) {
            QVNetAddr pub{};
            // Copies the address under the lock and releases it before OnAddrUpdate, which may
            // call back into the driver.
            GetPubAddr(&pub);
            m_pProc->OnAddrUpdate(QV_ADDRTYPE_UDP4, &pub);
        } else if (p1 == 0 && !m_uEnabled.load()) {
            m_pProc->OnAddrUpdate(QV_ADDRTYPE_UDP4, nullptr);
        }
        break;
    case 1:
        if (m_uServer)
            MsgDeleteNotify(p1, p2);
        break;
    case 2:
        m_pProc->OnReport(QV_ADDRTYPE_UDP4, QV_DRIV_REPORT_LOST);
        break;
    case 3:
        m_pProc->OnReport(QV_ADDRTYPE_UDP4, QV_DRIV_REPORT_CHANGED);
        break;
    case 4:
        if (!m_uServer)
            SprayStep();
        break;
    default:
        break;
    }
}

void CQVSocketUDP4::TimerProc(uint32_t tick)
{
    // Both clocks move on even while the driver is off, and before the steps below, which measure
    // their delays with them.
    m_uNowMs.store(tick);
    m_uTick.fetch_add(1);
    if (!m_uEnabled.load())
        return;
    if (m_uServer) {
        // The server's steps run under one lock, while the client's steps below are called without
        // it.
        CQVAutoLock guard(m_lock);
        m_server.Expiry();
        m_fwd.PoolExpiry(m_uTick.load());
        m_server.Second();
        return;
    }
    LoopRequestStep();
    HoleMaintenance();
    SprayMaintenance();
    FwdClientStep();
    DetectTimerProc();
}

// ---- Statistics ----

void CQVSocketUDP4::SetStatHook(StatHook hook)
{
    CQVAutoLock guard(m_lock);
    m_statHook = std::move(hook);
}

void CQVSocketUDP4::StatPut(uint32_t action, const uint8_t* data, uint32_t size)
{
    // The hook runs with the main lock held. An empty hook brings the records back to the
    // data-collect client.
    if (m_statHook) {
        m_statHook(action, data, size);
        return;
    }
    qvDataCollectPut(reinterpret_cast<const void*>(m_uOwner), action, 1, 0, 20, data, size);
}

// ---- Inspection ----

void CQVSocketUDP4::GetNatView(NatView* view)
{
    if (view == nullptr)
        return;
    // One lock around all the copies makes the fields belong to the same moment.
    CQVAutoLock guard(m_lock);
    view->nat = m_natDet.Nat();
    view->reportPending = m_natDet.ReportPending() ? 1 : 0;
    view->probing = m_natDet.Probing();
    view->pub = m_addrPub;
    view->local = m_addrLocal;
    view->main = m_addrMain;
    view->tryCount = m_natDet.TryCount();
    view->lastSend = m_natDet.LastSend();
    view->probeState = m_probe.State();
    view->detectCandidate = m_natDet.AgeCandidate();
}

void CQVSocketUDP4::GetSprayView(SprayView* view)
{
    if (view == nullptr)
        return;
    CQVAutoLock guard(m_lock);
    m_spray.View(&view->active, &view->count, &view->budget, &view->used);
}

bool CQVSocketUDP4::GetHoleSpray(const QVNetAddr4& main, QVUDP4HoleSpray* spray, uint32_t* flags,
                                 uint32_t* mark)
{
    CQVAutoLock guard(m_lock);
    // When no hole is found, none of the outputs is written.
    Hole* hole = m_holeTab.Find(main);
    if (hole == nullptr)
        return false;
    if (spray != nullptr)
        *spray = hole->spray;
    if (flags != nullptr)
        *flags = hole->flags;
    if (mark != nullptr)
        *mark = hole->predict.rute;
    return true;
}

int CQVSocketUDP4::GetHelper(uint32_t i, QVNetAddr4* addr, QVNetAddr4* seen, uint32_t* requests)
{
    // The index is checked first because HelperAt is called with it directly; entries of the table
    // that are not in use also answer 1.
    if (i >= QV_UDP4_HELPERS)
        return 0;
    CQVAutoLock guard(m_lock);
    if (addr != nullptr)
        *addr = m_natDet.HelperAt(i).addr;
    if (seen != nullptr)
        *seen = m_natDet.HelperAt(i).seen;
    if (requests != nullptr)
        *requests = m_natDet.HelperAt(i).requests;
    return 1;
}
