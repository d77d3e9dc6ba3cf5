// Server side of the UDP over IPv4 driver: client address entries (per
// public IP) with their subnet and port entries, loop requests and replies,
// helper selection over the configured helpers (CQVUDP4CfgHelpers), the
// external proxy table (CQVUDP4ExtPxyTable) and the own helper sockets
// (CQVUDP4OwnHelpers), proxy relays between clients, age probes (queued in
// CQVUDP4AgeQueue) and the full-cone test. Everything runs on the select
// thread under the main lock.
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"

namespace {

constexpr uint32_t kCltStale = 120;     // a client entry silent longer is stale
constexpr uint32_t kEntryStale = 119;   // subnet and port entries
constexpr uint32_t kReportFresh = 3600; // a verdict report this young is passed on whole
constexpr uint32_t kExpiryPerSecond = 128;
constexpr uint32_t kFullConeTests = 3;
constexpr uint32_t kSlotNoIndex = 0xFFFFFFFF;
constexpr uint16_t kNoAnswer = 0x0001;

uint32_t Subnet(uint32_t uIpNet)
{
    return uIpNet & htonl(0xFFFFFF00u);
}

bool ExtPxyKind(uint32_t uType)
{
    const uint32_t t = uType & QV_NAT_TYPE_MASK;
    return t == QV_NAT_PUBLIC || (t == QV_NAT_CONE && (uType & QV_NAT_FULL_CONE));
}

} // namespace

// ---- Tables ----

int CQVSocketUDP4::ServerInit()
{
    m_pxy.Init(m_uSockets < 2048 ? 32 : m_uSockets / 64);
    m_clts.clear();
    m_cltIndex.clear();
    m_cltCursor = m_clts.end();
    m_age.Clear();
    m_cfg.Reset();
    m_uLoopLimit = 0;
    m_uLoopCount = 0;
    return 1;
}

void CQVSocketUDP4::ServerClean()
{
    m_clts.clear();
    m_cltIndex.clear();
    m_cltCursor = m_clts.end();
    m_pxy.Clear();
    m_age.Clear();
    m_cfg.Clear();
}

CQVSocketUDP4::Clt* CQVSocketUDP4::CltFind(uint32_t uIp)
{
    auto it = m_cltIndex.find(uIp);
    return it != m_cltIndex.end() ? &*it->second : nullptr;
}

CQVSocketUDP4::Clt* CQVSocketUDP4::CltIPAdd(uint32_t uIp)
{
    Clt c{};
    c.ip = uIp;
    c.lastSeen = m_uTick.load();
    for (CltSlot& s : c.slot)
        s = CltSlot{kSlotNone, kSlotNoIndex};
    m_clts.push_back(std::move(c));
    CltIter it = std::prev(m_clts.end());
    m_cltIndex[uIp] = it;
    qvDebugOut("SocketUDP4::CltIPAdd, IP=%u.%u.%u.%u", QV_IP4_ARGS(uIp));
    qvLog(3, "SocketUDP4::CltIPAdd, IP=%u.%u.%u.%u", QV_IP4_ARGS(uIp));
    CltIPSelectExtPxy(&*it);
    return &*it;
}

void CQVSocketUDP4::CltIPDelete(CltIter it)
{
    Clt& c = *it;
    qvDebugOut("SocketUDP4::CltIPDelete, IP=%u.%u.%u.%u", QV_IP4_ARGS(c.ip));
    qvLog(3, "SocketUDP4::CltIPDelete, IP=%u.%u.%u.%u", QV_IP4_ARGS(c.ip));
    if (m_cltCursor == it)
        ++m_cltCursor;
    CltSlotsRelease(&c);
    m_pxy.DeleteIp(c.ip);
    m_fwdPool.Remove(c.ip);
    m_cltIndex.erase(c.ip);
    m_clts.erase(it);
}

void CQVSocketUDP4::CltExpiry()
{
    const uint32_t uNow = m_uTick.load();
    CltIter it = m_cltCursor != m_clts.end() ? m_cltCursor : m_clts.begin();
    for (uint32_t n = 0; n < kExpiryPerSecond && it != m_clts.end(); ++n) {
        CltIter next = std::next(it);
        if (uNow - it->lastSeen > kCltStale) {
            m_cltCursor = it;
            CltIPDelete(it);
        }
        it = next;
    }
    m_cltCursor = it;
}

CQVSocketUDP4::CltSubnet* CQVSocketUDP4::CltNatFind(Clt* pClt, uint32_t uLocalIp)
{
    const uint32_t uNow = m_uTick.load();
    const uint32_t uSubnet = Subnet(uLocalIp);
    CltSubnet* pFound = nullptr;
    auto& v = pClt->subnets;
    for (auto it = v.begin(); it != v.end();) {
        if (uNow - it->lastSeen > kEntryStale) {
            qvLog(3, "SocketUDP4::CltNatDelete, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u",
                  QV_IP4_ARGS(pClt->ip), QV_IP4_ARGS(it->subnet));
            it = v.erase(it);
            continue;
        }
        ++it;
    }
    for (CltSubnet& s : v) {
        if (s.subnet == uSubnet)
            pFound = &s;
    }
    return pFound;
}

CQVSocketUDP4::CltSubnet* CQVSocketUDP4::CltNatAdd(Clt* pClt, uint32_t uLocalIp,
                                                   const QVUDP4Nat& nat)
{
    CltSubnet s{};
    s.subnet = Subnet(uLocalIp);
    s.nat = nat;
    s.lastSeen = s.lastReport = m_uTick.load();
    pClt->subnets.push_back(s);
    qvLog(3, "SocketUDP4::CltNatAdd, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u", QV_IP4_ARGS(pClt->ip),
          QV_IP4_ARGS(s.subnet));
    return &pClt->subnets.back();
}

CQVSocketUDP4::CltPort* CQVSocketUDP4::CltPortFind(Clt* pClt, uint16_t uPort)
{
    const uint32_t uNow = m_uTick.load();
    CltPort* pFound = nullptr;
    std::vector<uint16_t> stale;
    for (CltPort& p : pClt->ports) {
        if (uNow - p.lastSeen > kEntryStale)
            stale.push_back(p.port);
    }
    for (uint16_t u : stale)
        CltPortDelete(pClt, u);
    for (CltPort& p : pClt->ports) {
        if (p.port == uPort)
            pFound = &p;
    }
    return pFound;
}

// The login server's status replies carry a client's private address: the
// local address its loop requests reported from that public port.
int CQVSocketUDP4::ClientLocalAddr(const QVNetAddr* pPub, QVNetAddr* pLocal)
{
    if (!m_uServer || pPub == nullptr || pLocal == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    const QVNetAddr4 pub = qvAddr4FromAddr(pPub);
    Clt* pClt = CltFind(pub.ip);
    CltPort* pPort = pClt != nullptr ? CltPortFind(pClt, pub.port) : nullptr;
    if (pPort == nullptr || !qvAddr4Complete(pPort->local))
        return 0;
    *pLocal = qvAddr4ToAddr(pPort->local);
    return 1;
}

CQVSocketUDP4::CltPort* CQVSocketUDP4::CltPortAdd(Clt* pClt, uint16_t uPort,
                                                  const QVNetAddr4& local)
{
    CltPort p{};
    p.port = uPort;
    p.lastSeen = m_uTick.load();
    p.local = local;
    p.local.extra = 0;
    pClt->ports.push_back(p);
    qvLog(3, "SocketUDP4::CltPortAdd, IP=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u",
          QV_IP4_ARGS(pClt->ip), static_cast<unsigned>(uPort), QV_ADDR4_ARGS(p.local));
    return &pClt->ports.back();
}

void CQVSocketUDP4::CltPortDelete(Clt* pClt, uint16_t uPort)
{
    auto& v = pClt->ports;
    auto it = std::find_if(v.begin(), v.end(), [&](const CltPort& p) { return p.port == uPort; });
    if (it == v.end())
        return;
    qvLog(3, "SocketUDP4::CltPortDelete, IP=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u",
          QV_IP4_ARGS(pClt->ip), static_cast<unsigned>(uPort), QV_ADDR4_ARGS(it->local));
    const int i = m_pxy.Find(QVNetAddr4{pClt->ip, uPort, 0});
    if (i >= 0)
        m_pxy.Delete(i);
    if (m_fwdPool.Port(pClt->ip) == uPort)
        m_fwdPool.Remove(pClt->ip); // the forward node's port is gone
    v.erase(it);
}

bool CQVSocketUDP4::IsClient(const QVNetAddr4& a)
{
    Clt* pClt = CltFind(a.ip);
    return pClt != nullptr && CltPortFind(pClt, a.port) != nullptr;
}

void CQVSocketUDP4::CltRefresh(const QVNetAddr4& src)
{
    CQVAutoLock guard(m_lock);
    Clt* pClt = CltFind(src.ip);
    if (pClt == nullptr)
        return;
    const uint32_t uNow = m_uTick.load();
    pClt->lastSeen = uNow;
    pClt->mainPort = src.port;
    CltPort* pPort = CltPortFind(pClt, src.port);
    if (pPort == nullptr)
        return;
    pPort->lastSeen = uNow;
    CltSubnet* pSubnet = CltNatFind(pClt, pPort->local.ip);
    if (pSubnet == nullptr)
        return;
    pSubnet->lastSeen = uNow;
    if (ExtPxyKind(pSubnet->nat.type)) {
        const int i = m_pxy.Find(src);
        if (i >= 0)
            m_pxy.Update(i, m_uTick.load());
    }
}

void CQVSocketUDP4::MsgDeleteNotify(uint32_t uIp, uint32_t uPort)
{
    CQVAutoLock guard(m_lock);
    // Relay address entries are never made (see ActDataTunnel), so only the
    // client port entry goes.
    if (Clt* pClt = CltFind(uIp))
        CltPortDelete(pClt, static_cast<uint16_t>(uPort));
}

// ---- External proxy table ----

void CQVSocketUDP4::ExtPxyUserGone(uint32_t uIp, uint32_t uSlot)
{
    if (Clt* pClt = CltFind(uIp))
        pClt->slot[uSlot] = CltSlot{kSlotNone, kSlotNoIndex};
}

// ---- Helper selection ----

void CQVSocketUDP4::CltSlotsRelease(Clt* pClt)
{
    for (uint32_t s = 0; s < QV_UDP4_HELPERS; ++s) {
        CltSlot& slot = pClt->slot[s];
        if (slot.type == kSlotExtPxy)
            m_pxy.UserDrop(slot.index, pClt->ip, s);
        slot = CltSlot{kSlotNone, kSlotNoIndex};
    }
}

bool CQVSocketUDP4::CltHelperAddr(const CltSlot& s, QVNetAddr4* pAddr) const
{
    switch (s.type) {
    case kSlotExtPxy:
        return m_pxy.Addr(s.index, pAddr);
    case kSlotCfg:
        return m_cfg.Addr(s.index, pAddr);
    case kSlotOwn:
        return m_own.Addr(s.index, pAddr);
    default:
        return false;
    }
}

void CQVSocketUDP4::CltIPSelectExtPxy(Clt* pClt)
{
    qvDebugOut("SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u", QV_IP4_ARGS(pClt->ip));
    qvLog(3, "SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u", QV_IP4_ARGS(pClt->ip));
    CltSlotsRelease(pClt);
    uint32_t uFilled = 0;
    uint32_t index[QV_UDP4_HELPERS] = {};
    // 1. Configured helpers that have not failed too often, in turn.
    const uint32_t uCfgEnd = m_cfg.Choose(0, QV_UDP4_HELPERS, index);
    for (; uFilled < uCfgEnd; ++uFilled)
        pClt->slot[uFilled] = CltSlot{kSlotCfg, index[uFilled]};
    // 2. External proxies, spread over the IP-sorted list with a stride, so
    // that clients get different ones.
    const uint32_t uPxyEnd = m_pxy.Choose(pClt->ip, uFilled, 3, index);
    for (; uFilled < uPxyEnd; ++uFilled)
        pClt->slot[uFilled] = CltSlot{kSlotExtPxy, index[uFilled]};
    // 3. The server's own helper sockets, round-robin.
    const uint32_t uOwnEnd = m_own.Choose(uFilled, QV_UDP4_HELPERS, index);
    for (; uFilled < uOwnEnd; ++uFilled)
        pClt->slot[uFilled] = CltSlot{kSlotOwn, index[uFilled]};
    for (uint32_t s = 0; s < uFilled; ++s) {
        QVNetAddr4 a{};
        if (!CltHelperAddr(pClt->slot[s], &a))
            continue;
        qvDebugOut("SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u, Pxy%u=%u.%u.%u.%u:%u",
                   QV_IP4_ARGS(pClt->ip), s, QV_ADDR4_ARGS(a));
        qvLog(3, "SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u, Pxy%u=%u.%u.%u.%u:%u",
              QV_IP4_ARGS(pClt->ip), s, QV_ADDR4_ARGS(a));
    }
}

// ---- Own helper sockets ----

int CQVSocketUDP4::NatHelperInit()
{
    const uint32_t uSize = qvSockDrivBufferSize(m_uBufferHint, m_uSockets, 1);
    return m_own.Open([this](uint32_t uTries, uint32_t* pPort)
                          QV_NO_THREAD_SAFETY_ANALYSIS { return SockOpen4(0, uTries, pPort); },
                      m_addrLocal.port, m_uBindIp, uSize);
}

uint16_t CQVSocketUDP4::HelperSocketPort(uint32_t i)
{
    CQVAutoLock guard(m_lock);
    return m_own.Port(i);
}

void CQVSocketUDP4::HelperSockProc(int fd)
{
    QVNetAddr4 src{};
    uint32_t uLen = 0;
    {
        CQVAutoLock guard(m_lock);
        if (!m_own.Has(fd))
            return;
        uLen = SockReceive(fd, &src);
    }
    if (uLen >= QV_UDP4_SMALL && m_pRecv[1] == QV_UDP4_EXT_LOOP_REQUEST) {
        CQVAutoLock guard(m_lock);
        ActExtLoopRequest(m_pRecv, uLen, src, fd);
    }
}

// ---- Loop requests and replies ----

void CQVSocketUDP4::SendLoopReply(const QVNetAddr4& dst, Clt* pClt, CltSubnet* pSubnet,
                                  uint8_t ucFlags)
{
    QVUDP4Loop loop{};
    loop.kind = QV_UDP4_LOOP_REPLY;
    loop.flags = ucFlags;
    loop.seen = dst;
    loop.seen.extra = 0;
    if (pClt != nullptr) {
        uint32_t n = 0;
        for (const CltSlot& s : pClt->slot) {
            QVNetAddr4 a{};
            if (CltHelperAddr(s, &a)) {
                loop.helper[n] = a;
                loop.helper[n++].extra = 0;
            }
        }
        if (pSubnet == nullptr) {
            if (CltPort* pPort = CltPortFind(pClt, dst.port))
                pSubnet = CltNatFind(pClt, pPort->local.ip);
        }
    }
    if (pSubnet != nullptr) {
        const QVUDP4Nat& n = pSubnet->nat;
        loop.nat.type = n.type;
        loop.nat.keep = n.keep;
        loop.nat.rute = n.rute;
        if (n.rute == 5 || n.rute == 4 || m_uTick.load() - pSubnet->lastReport < kReportFresh) {
            loop.nat.sameIp = n.sameIp;
            memcpy(loop.nat.data, n.data, sizeof(n.data));
        }
    }
    uint8_t buf[QV_UDP4_LOOP_SIZE];
    qvUDP4LoopWrite(loop, buf);
    SockSend64(buf, sizeof(buf), dst);
}

void CQVSocketUDP4::ActLoopRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVUDP4Loop req{};
    if (!qvUDP4LoopRead(p, uLen, &req))
        return;
    CQVAutoLock guard(m_lock);
    if (m_uLoopLimit != 0 && ++m_uLoopCount > m_uLoopLimit)
        return;
    if (uLen < QV_UDP4_LOOP_WITH_NAT) {
        SendLoopReply(src, CltFind(src.ip), nullptr, req.flags);
        return;
    }
    const uint32_t uNow = m_uTick.load();
    Clt* pClt = CltFind(src.ip);
    if (pClt != nullptr && uNow - pClt->lastSeen > kCltStale) {
        pClt->subnets.clear();
        pClt->ports.clear();
        CltIPSelectExtPxy(pClt);
    } else if (pClt != nullptr) {
        bool bReselect = false;
        for (uint32_t i = 0; i < req.helperCount; ++i) {
            const QVNetAddr4& a = req.helper[i];
            if (!(a.extra & kNoAnswer))
                continue;
            bReselect = true;
            const int iPxy = m_pxy.Find(a);
            if (iPxy >= 0)
                m_pxy.Fail(iPxy);
            m_cfg.Fail(a);
        }
        for (const CltSlot& s : pClt->slot) {
            if (s.type == kSlotNone || (s.type == kSlotExtPxy && s.index >= m_pxy.Size()))
                bReselect = true;
        }
        if (bReselect)
            CltIPSelectExtPxy(pClt);
    }
    if (pClt != nullptr) {
        pClt->lastSeen = uNow;
    } else if ((pClt = CltIPAdd(src.ip)) == nullptr) {
        SendLoopReply(src, nullptr, nullptr, req.flags);
        qvLog(0, "SocketUDP4::ActLoopRequest, Add client ip failed");
        return;
    }

    QVUDP4Nat nat{};
    bool bGiven = false;
    if (req.flags & QV_UDP4_LOOP_REPORT) {
        nat = req.nat;
        bGiven = true;
    }
    if (req.local.ip == src.ip && IsPublic(src.ip)) {
        nat = QVUDP4Nat{};
        nat.type = QV_NAT_PUBLIC;
        bGiven = true;
        qvLog(3, "SocketUDP4::ActLoopRequest, NatType=TypePub, Addr=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(src));
    }
    CltSubnet* pSubnet = CltNatFind(pClt, req.local.ip);
    if (pSubnet != nullptr) {
        if (bGiven) {
            pSubnet->nat = nat;
            pSubnet->lastReport = uNow;
        }
        pSubnet->lastSeen = uNow;
    } else {
        pSubnet = CltNatAdd(pClt, req.local.ip, nat);
    }
    if (ExtPxyKind(pSubnet->nat.type)) {
        const int i = m_pxy.Find(src);
        if (i >= 0)
            m_pxy.Update(i, uNow);
        else
            m_pxy.Add(src, uNow);
    }
    pClt->mainPort = src.port;
    ++pClt->loops;
    SendLoopReply(src, pClt, pSubnet, req.flags);
    const uint32_t uType = pSubnet->nat.type;
    if ((uType & QV_NAT_TYPE_MASK) == QV_NAT_CONE && !(uType & QV_NAT_FULL_CONE) &&
        pSubnet->fcTests < kFullConeTests) {
        if (SendExtFullConeForward(*pClt, src) != 0)
            ++pSubnet->fcTests;
    }
    if (CltPort* pPort = CltPortFind(pClt, src.port))
        pPort->lastSeen = uNow;
    else
        CltPortAdd(pClt, src.port, req.local);
}

// ---- Full-cone test ----

uint32_t CQVSocketUDP4::SendExtFullConeForward(const Clt& c, const QVNetAddr4& src)
{
    // Two other clients (another IP, not an external proxy) are asked to send
    // to the client: a datagram from a stranger only passes a full cone.
    const CltIter start = m_cltCursor != m_clts.end() ? m_cltCursor : m_clts.begin();
    std::vector<const Clt*> chosen;
    auto consider = [&](const Clt& o) QV_REQUIRES(m_lock) {
        if (chosen.size() < 2 && o.ip != c.ip && o.mainPort != 0 &&
            m_pxy.Find(QVNetAddr4{o.ip, o.mainPort, 0}) < 0)
            chosen.push_back(&o);
    };
    for (CltIter it = start; it != m_clts.end() && chosen.size() < 2; ++it)
        consider(*it);
    for (CltIter it = start; it != m_clts.begin() && chosen.size() < 2;)
        consider(*--it);
    QVNetAddr4 tested{c.ip, src.port, 0};
    for (const Clt* o : chosen) {
        uint8_t buf[QV_UDP4_FC_SIZE];
        qvUDP4FcWrite(buf, QV_UDP4_FC_FORWARD, QVNetAddr4{}, tested);
        const QVNetAddr4 to{o->ip, o->mainPort, 0};
        SockSend64(buf, sizeof(buf), to);
        qvLog(2,
              "SocketUDP4::SendExtFullConeForward, AddrPub=%u.%u.%u.%u:%u, AddrFwd=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(tested), QV_ADDR4_ARGS(to));
    }
    return static_cast<uint32_t>(chosen.size());
}

// ---- Proxy relays ----

void CQVSocketUDP4::ActProxyUp(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, uint8_t ucKind)
{
    if (uLen < QV_UDP4_PXY_SIZE)
        return;
    CQVAutoLock guard(m_lock);
    // Relayed only towards a client of this server: the destination is the
    // sender's choice, and a relay to anyone would make the server a
    // reflector.
    QVNetAddr4 dst{};
    if (ucKind == QV_UDP4_PXY_REQ_UP) {
        dst = qvAddr4Read(p + 28);
        QVNetAddr4 seen = src;
        qvAddr4Write(p + 20, seen);
        p[1] = QV_UDP4_PXY_REQ_DOWN;
    } else {
        dst = qvAddr4Read(p + 20);
        p[1] = QV_UDP4_PXY_REPLY_DOWN;
    }
    dst.extra = 0;
    if (!IsClient(dst)) {
        qvDebugOut("SocketUDP4::ActProxyUp, not a client, dropped. Addr=%u.%u.%u.%u:%u",
                   QV_ADDR4_ARGS(dst));
        return;
    }
    SockSend64(p, QV_UDP4_PXY_SIZE, dst);
}

// ---- Age probes ----

void CQVSocketUDP4::ActDetectRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    if (uLen < QV_UDP4_SMALL)
        return;
    CQVAutoLock guard(m_lock);
    // Bounded per source and in total (CQVUDP4AgeQueue): beyond, no echo
    // either.
    if (!m_age.Add(src, qvGetU32(p + 4), qvGetU32(p + 8), m_uNowMs.load()))
        return;
    SockSend64(p, QV_UDP4_SMALL, src);
}

void CQVSocketUDP4::AgeProbeAnswers()
{
    m_age.Answer(m_uNowMs.load(), [this](const uint8_t* p, uint32_t uLen, const QVNetAddr4& to) {
        SockSend64(p, uLen, to);
    });
}

// ---- Inspection ----

uint32_t CQVSocketUDP4::ServerClientCount()
{
    CQVAutoLock guard(m_lock);
    return static_cast<uint32_t>(m_clts.size());
}

uint32_t CQVSocketUDP4::ServerPortCount(uint32_t uIp)
{
    CQVAutoLock guard(m_lock);
    Clt* pClt = CltFind(uIp);
    if (pClt == nullptr)
        return 0;
    CltPortFind(pClt, 0); // drops stale entries
    return static_cast<uint32_t>(pClt->ports.size());
}

uint32_t CQVSocketUDP4::ServerExtPxyCount()
{
    CQVAutoLock guard(m_lock);
    return m_pxy.Count();
}

uint32_t CQVSocketUDP4::ServerAgeQueued()
{
    CQVAutoLock guard(m_lock);
    return m_age.Queued();
}

uint32_t CQVSocketUDP4::ServerLoopRequests(uint32_t uIp)
{
    CQVAutoLock guard(m_lock);
    Clt* pClt = CltFind(uIp);
    return pClt != nullptr ? pClt->loops : 0;
}
