// The server tables of the UDP over IPv4 driver: client address entries
// (per public IP) with their subnet and port entries, loop requests and
// replies, helper selection, proxy relays between clients, age probes and
// the full-cone test. Everything runs under the driver's main lock.
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include "CQVLog.h"
#include "CQVUDP4ServerTable.h"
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

CQVUDP4ServerTable::CQVUDP4ServerTable(IQVUDP4ServerEnv* pEnv)
    : m_pEnv(pEnv), m_pxy([this](uint32_t uIp, uint32_t uSlot) { ExtPxyUserGone(uIp, uSlot); })
{
    m_cltCursor = m_clts.end();
}

int CQVUDP4ServerTable::Init(uint32_t uSockets)
{
    m_pxy.Init(uSockets < 2048 ? 32 : uSockets / 64);
    m_clts.clear();
    m_cltIndex.clear();
    m_cltCursor = m_clts.end();
    m_age.Clear();
    m_cfg.Reset();
    m_uLoopLimit = 0;
    m_uLoopCount = 0;
    return 1;
}

void CQVUDP4ServerTable::Clean()
{
    m_clts.clear();
    m_cltIndex.clear();
    m_cltCursor = m_clts.end();
    m_pxy.Clear();
    m_age.Clear();
    m_cfg.Clear();
}

CQVUDP4ServerTable::Clt* CQVUDP4ServerTable::CltFind(uint32_t uIp)
{
    auto it = m_cltIndex.find(uIp);
    return it != m_cltIndex.end() ? &*it->second : nullptr;
}

CQVUDP4ServerTable::Clt* CQVUDP4ServerTable::CltIPAdd(uint32_t uIp)
{
    Clt c{};
    c.ip = uIp;
    c.lastSeen = m_pEnv->ServerSeconds();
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

void CQVUDP4ServerTable::CltIPDelete(CltIter it)
{
    Clt& c = *it;
    qvDebugOut("SocketUDP4::CltIPDelete, IP=%u.%u.%u.%u", QV_IP4_ARGS(c.ip));
    qvLog(3, "SocketUDP4::CltIPDelete, IP=%u.%u.%u.%u", QV_IP4_ARGS(c.ip));
    if (m_cltCursor == it)
        ++m_cltCursor;
    CltSlotsRelease(&c);
    m_pxy.DeleteIp(c.ip);
    m_pEnv->ServerClientGone(c.ip);
    m_cltIndex.erase(c.ip);
    m_clts.erase(it);
}

void CQVUDP4ServerTable::Expiry()
{
    const uint32_t uNow = m_pEnv->ServerSeconds();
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

CQVUDP4ServerTable::CltSubnet* CQVUDP4ServerTable::CltNatFind(Clt* pClt, uint32_t uLocalIp)
{
    const uint32_t uNow = m_pEnv->ServerSeconds();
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

CQVUDP4ServerTable::CltSubnet* CQVUDP4ServerTable::CltNatAdd(Clt* pClt, uint32_t uLocalIp,
                                                             const QVUDP4Nat& nat)
{
    CltSubnet s{};
    s.subnet = Subnet(uLocalIp);
    s.nat = nat;
    s.lastSeen = s.lastReport = m_pEnv->ServerSeconds();
    pClt->subnets.push_back(s);
    qvLog(3, "SocketUDP4::CltNatAdd, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u", QV_IP4_ARGS(pClt->ip),
          QV_IP4_ARGS(s.subnet));
    return &pClt->subnets.back();
}

CQVUDP4ServerTable::CltPort* CQVUDP4ServerTable::CltPortFind(Clt* pClt, uint16_t uPort)
{
    const uint32_t uNow = m_pEnv->ServerSeconds();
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
bool CQVUDP4ServerTable::LocalAddr(const QVNetAddr4& pub, QVNetAddr4* pLocal)
{
    Clt* pClt = CltFind(pub.ip);
    CltPort* pPort = pClt != nullptr ? CltPortFind(pClt, pub.port) : nullptr;
    if (pPort == nullptr || !qvAddr4Complete(pPort->local))
        return false;
    *pLocal = pPort->local;
    return true;
}

CQVUDP4ServerTable::CltPort* CQVUDP4ServerTable::CltPortAdd(Clt* pClt, uint16_t uPort,
                                                            const QVNetAddr4& local)
{
    CltPort p{};
    p.port = uPort;
    p.lastSeen = m_pEnv->ServerSeconds();
    p.local = local;
    p.local.extra = 0;
    pClt->ports.push_back(p);
    qvLog(3, "SocketUDP4::CltPortAdd, IP=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u",
          QV_IP4_ARGS(pClt->ip), static_cast<unsigned>(uPort), QV_ADDR4_ARGS(p.local));
    return &pClt->ports.back();
}

void CQVUDP4ServerTable::CltPortDelete(Clt* pClt, uint16_t uPort)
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
    m_pEnv->ServerPortGone(pClt->ip, uPort); // the forward node's port may be gone
    v.erase(it);
}

bool CQVUDP4ServerTable::IsClient(const QVNetAddr4& a)
{
    Clt* pClt = CltFind(a.ip);
    return pClt != nullptr && CltPortFind(pClt, a.port) != nullptr;
}

void CQVUDP4ServerTable::Refresh(const QVNetAddr4& src)
{
    Clt* pClt = CltFind(src.ip);
    if (pClt == nullptr)
        return;
    const uint32_t uNow = m_pEnv->ServerSeconds();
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
            m_pxy.Update(i, m_pEnv->ServerSeconds());
    }
}

void CQVUDP4ServerTable::DeletePort(uint32_t uIp, uint16_t uPort)
{
    if (Clt* pClt = CltFind(uIp))
        CltPortDelete(pClt, uPort);
}

// ---- External proxy table ----

void CQVUDP4ServerTable::ExtPxyUserGone(uint32_t uIp, uint32_t uSlot)
{
    if (Clt* pClt = CltFind(uIp))
        pClt->slot[uSlot] = CltSlot{kSlotNone, kSlotNoIndex};
}

// ---- Helper selection ----

void CQVUDP4ServerTable::CltSlotsRelease(Clt* pClt)
{
    for (uint32_t s = 0; s < QV_UDP4_HELPERS; ++s) {
        CltSlot& slot = pClt->slot[s];
        if (slot.type == kSlotExtPxy)
            m_pxy.UserDrop(slot.index, pClt->ip, s);
        slot = CltSlot{kSlotNone, kSlotNoIndex};
    }
}

bool CQVUDP4ServerTable::CltHelperAddr(const CltSlot& s, QVNetAddr4* pAddr) const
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

void CQVUDP4ServerTable::CltIPSelectExtPxy(Clt* pClt)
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

int CQVUDP4ServerTable::OpenHelpers(uint32_t uMainPort, uint32_t uBindIp, uint32_t uBufSize)
{
    return m_own.Open(
        [this](uint32_t uTries, uint32_t* pPort) { return m_pEnv->ServerOpen(uTries, pPort); },
        uMainPort, uBindIp, uBufSize);
}

// ---- Loop requests and replies ----

void CQVUDP4ServerTable::SendLoopReply(const QVNetAddr4& dst, Clt* pClt, CltSubnet* pSubnet,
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
        if (n.rute == 5 || n.rute == 4 ||
            m_pEnv->ServerSeconds() - pSubnet->lastReport < kReportFresh) {
            loop.nat.sameIp = n.sameIp;
            memcpy(loop.nat.data, n.data, sizeof(n.data));
        }
    }
    uint8_t buf[QV_UDP4_LOOP_SIZE];
    qvUDP4LoopWrite(loop, buf);
    m_pEnv->ServerSend(buf, sizeof(buf), dst);
}

void CQVUDP4ServerTable::ReplyLoop(const QVNetAddr4& dst, uint8_t ucFlags)
{
    SendLoopReply(dst, CltFind(dst.ip), nullptr, ucFlags);
}

CQVUDP4ServerTable::Clt* CQVUDP4ServerTable::LoopClient(const QVUDP4Loop& req,
                                                        const QVNetAddr4& src)
{
    const uint32_t uNow = m_pEnv->ServerSeconds();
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
    }
    return pClt;
}

CQVUDP4ServerTable::CltSubnet* CQVUDP4ServerTable::LoopSubnet(Clt* pClt, const QVUDP4Loop& req,
                                                              const QVNetAddr4& src)
{
    const uint32_t uNow = m_pEnv->ServerSeconds();
    QVUDP4Nat nat{};
    bool bGiven = false;
    if (req.flags & QV_UDP4_LOOP_REPORT) {
        nat = req.nat;
        bGiven = true;
    }
    if (req.local.ip == src.ip && m_pEnv->ServerIsPublic(src.ip)) {
        nat = QVUDP4Nat{};
        nat.type = QV_NAT_PUBLIC;
        bGiven = true;
        qvLog(3, "SocketUDP4::ActLoopRequest, NatType=TypePub, Addr=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(src));
    }
    CltSubnet* pSubnet = CltNatFind(pClt, req.local.ip);
    if (pSubnet == nullptr)
        return CltNatAdd(pClt, req.local.ip, nat);
    if (bGiven) {
        pSubnet->nat = nat;
        pSubnet->lastReport = uNow;
    }
    pSubnet->lastSeen = uNow;
    return pSubnet;
}

void CQVUDP4ServerTable::LoopRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVUDP4Loop req{};
    if (!qvUDP4LoopRead(p, uLen, &req))
        return;
    if (m_uLoopLimit != 0 && ++m_uLoopCount > m_uLoopLimit)
        return;
    if (uLen < QV_UDP4_LOOP_WITH_NAT) {
        SendLoopReply(src, CltFind(src.ip), nullptr, req.flags);
        return;
    }
    Clt* pClt = LoopClient(req, src);
    if (pClt == nullptr)
        return;
    const uint32_t uNow = m_pEnv->ServerSeconds();
    CltSubnet* pSubnet = LoopSubnet(pClt, req, src);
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

uint32_t CQVUDP4ServerTable::SendExtFullConeForward(const Clt& c, const QVNetAddr4& src)
{
    // Two other clients (another IP, not an external proxy) are asked to send
    // to the client: a datagram from a stranger only passes a full cone.
    const CltIter start = m_cltCursor != m_clts.end() ? m_cltCursor : m_clts.begin();
    std::vector<const Clt*> chosen;
    auto consider = [&](const Clt& o) {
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
        m_pEnv->ServerSend(buf, sizeof(buf), to);
        qvLog(2,
              "SocketUDP4::SendExtFullConeForward, AddrPub=%u.%u.%u.%u:%u, AddrFwd=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(tested), QV_ADDR4_ARGS(to));
    }
    return static_cast<uint32_t>(chosen.size());
}

// ---- Proxy relays ----

void CQVUDP4ServerTable::ProxyUp(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, uint8_t ucKind)
{
    if (uLen < QV_UDP4_PXY_SIZE)
        return;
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
    m_pEnv->ServerSend(p, QV_UDP4_PXY_SIZE, dst);
}

// ---- Age probes ----

void CQVUDP4ServerTable::AgeRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    if (uLen < QV_UDP4_SMALL)
        return;
    // Bounded per source and in total (CQVUDP4AgeQueue): beyond, no echo
    // either.
    if (!m_age.Add(src, qvGetU32(p + 4), qvGetU32(p + 8), m_pEnv->ServerMillis()))
        return;
    m_pEnv->ServerSend(p, QV_UDP4_SMALL, src);
}

void CQVUDP4ServerTable::Second()
{
    m_cfg.Apply();
    m_uLoopCount = 0;
    m_age.Answer(m_pEnv->ServerMillis(),
                 [this](const uint8_t* p, uint32_t uLen, const QVNetAddr4& to) {
                     m_pEnv->ServerSend(p, uLen, to);
                 });
}

// ---- Queries ----

bool CQVUDP4ServerTable::FwdReport(const QVNetAddr4& src, bool bCapable)
{
    Clt* pClt = CltFind(src.ip);
    CltPort* pPort = pClt != nullptr ? CltPortFind(pClt, src.port) : nullptr;
    if (pPort == nullptr)
        return false;
    pPort->fwdCapable = bCapable ? 1 : 0;
    return true;
}

uint16_t CQVUDP4ServerTable::FwdCapablePort(uint32_t uIp, uint16_t uWant, uint32_t uFresh)
{
    Clt* pClt = CltFind(uIp);
    if (pClt == nullptr)
        return 0;
    const uint32_t uNow = m_pEnv->ServerSeconds();
    uint16_t uFirst = 0;
    for (const CltPort& port : pClt->ports) {
        if (!port.fwdCapable || uNow - port.lastSeen > uFresh)
            continue;
        if (port.port == uWant)
            return uWant;
        if (uFirst == 0)
            uFirst = port.port;
    }
    return uFirst;
}

// ---- Inspection ----

uint32_t CQVUDP4ServerTable::PortCount(uint32_t uIp)
{
    Clt* pClt = CltFind(uIp);
    if (pClt == nullptr)
        return 0;
    CltPortFind(pClt, 0); // drops stale entries
    return static_cast<uint32_t>(pClt->ports.size());
}

uint32_t CQVUDP4ServerTable::LoopRequests(uint32_t uIp)
{
    Clt* pClt = CltFind(uIp);
    return pClt != nullptr ? pClt->loops : 0;
}
