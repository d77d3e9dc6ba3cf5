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

// Both limits are tested with >, so an entry goes at 120 seconds of silence and a client at 121.
constexpr uint32_t kCltStale = 120;     // a client entry silent longer is stale
constexpr uint32_t kEntryStale = 119;   // subnet and port entries
constexpr uint32_t kReportFresh = 3600; // a verdict report this young is passed on whole
constexpr uint32_t kExpiryPerSecond = 128;
constexpr uint32_t kFullConeTests = 3;
constexpr uint32_t kSlotNoIndex = 0xFFFFFFFF;
constexpr uint16_t kNoAnswer = 0x0001;

uint32_t Subnet(uint32_t ipNet)
{
    return ipNet & htonl(0xFFFFFF00u);
}

bool ExtPxyKind(uint32_t type)
{
    const uint32_t t = type & QV_NAT_TYPE_MASK;
    return t == QV_NAT_PUBLIC || (t == QV_NAT_CONE && (type & QV_NAT_FULL_CONE));
}

} // namespace

// ---- Tables ----

CQVUDP4ServerTable::CQVUDP4ServerTable(IQVUDP4ServerEnv* env)
    : m_pEnv(env), m_pxy([this](uint32_t ip, uint32_t slot) { ExtPxyUserGone(ip, slot); })
{
    // A cursor at the end means that the next sweep starts from the first client.
    m_cltCursor = m_clts.end();
}

int CQVUDP4ServerTable::Init(uint32_t sockets)
{
    // The proxy table gets one entry per 64 sockets, but at least 32: 1000 sockets give 32, 2048
    // also 32, and 6400 give 100.
    m_pxy.Init(sockets < 2048 ? 32 : sockets / 64);
    m_clts.clear();
    m_cltIndex.clear();
    m_cltCursor = m_clts.end();
    m_age.Clear();
    m_budget.Clear();
    m_cfg.Reset();
    m_uLoopLimit = 0;
    m_uLoopCount = 0;
    return 1;
}

void CQVUDP4ServerTable::Clean()
{
    // The clients go before the proxies, so that a call of ExtPxyUserGone while the proxy table
    // empties finds no client to change.
    m_clts.clear();
    m_cltIndex.clear();
    // Clearing the clients invalidated the old cursor.
    m_cltCursor = m_clts.end();
    m_pxy.Clear();
    m_age.Clear();
    m_budget.Clear();
    m_cfg.Clear();
}

CQVUDP4ServerTable::Clt* CQVUDP4ServerTable::CltFind(uint32_t ip)
{
    auto it = m_cltIndex.find(ip);
    return it != m_cltIndex.end() ? &*it->second : nullptr;
}

CQVUDP4ServerTable::Clt* CQVUDP4ServerTable::CltIPAdd(uint32_t ip)
{
    Clt c{};
    c.ip = ip;
    c.lastSeen = m_pEnv->ServerSeconds();
    for (CltSlot& s : c.slot)
        s = CltSlot{kSlotNone, kSlotNoIndex};
    m_clts.push_back(std::move(c));
    CltIter it = std::prev(m_clts.end());
    // The index stores the iterator itself, so m_clts must be a container where adding or erasing
    // other clients leaves it valid. The entry is indexed before helpers are chosen, because
    // ExtPxyUserGone finds clients through the index.
    m_cltIndex[ip] = it;
    qvDebugOut("SocketUDP4::CltIPAdd, IP=%u.%u.%u.%u", QV_IP4_ARGS(ip));
    qvLog(3, "SocketUDP4::CltIPAdd, IP=%u.%u.%u.%u", QV_IP4_ARGS(ip));
    CltIPSelectExtPxy(&*it);
    return &*it;
}

void CQVUDP4ServerTable::CltIPDelete(CltIter it)
{
    Clt& c = *it;
    qvDebugOut("SocketUDP4::CltIPDelete, IP=%u.%u.%u.%u", QV_IP4_ARGS(c.ip));
    qvLog(3, "SocketUDP4::CltIPDelete, IP=%u.%u.%u.%u", QV_IP4_ARGS(c.ip));
    // Moves the sweep's cursor off the entry while its successor can still be reached.
    if (m_cltCursor == it)
        ++m_cltCursor;
    // The client first gives back the proxies it uses, then the proxies at its own IP are deleted.
    // It stays in the index meanwhile, so callbacks by IP still find a whole entry.
    CltSlotsRelease(&c);
    m_pxy.DeleteIp(c.ip);
    m_pEnv->ServerClientGone(c.ip);
    // c refers into the list entry, so its IP must be used here before the entry is erased.
    m_cltIndex.erase(c.ip);
    m_clts.erase(it);
}

void CQVUDP4ServerTable::Expiry()
{
    const uint32_t now = m_pEnv->ServerSeconds();
    // The sweep resumes where the last call stopped and does not wrap within a call. With 1000
    // clients and no deletions, eight calls cover the list and the ninth starts over.
    CltIter it = m_cltCursor != m_clts.end() ? m_cltCursor : m_clts.begin();
    for (uint32_t n = 0; n < kExpiryPerSecond && it != m_clts.end(); ++n) {
        CltIter next = std::next(it);
        if (now - it->lastSeen > kCltStale) {
            // Puts the cursor on the entry about to go, so that CltIPDelete moves it on and it is
            // valid during the callbacks made there.
            m_cltCursor = it;
            CltIPDelete(it);
        }
        it = next;
    }
    m_cltCursor = it;
}

CQVUDP4ServerTable::CltSubnet* CQVUDP4ServerTable::CltNatFind(Clt* clt, uint32_t localIp)
{
    const uint32_t now = m_pEnv->ServerSeconds();
    const uint32_t subnet = Subnet(localIp);
    CltSubnet* found = nullptr;
    auto& v = clt->subnets;
    // Stale subnets are erased before the search, so the erasing cannot disturb the pointer
    // returned. A stale match is dropped as well: the caller gets null and has to add the subnet
    // anew.
    for (auto it = v.begin(); it != v.end();) {
        if (now - it->lastSeen > kEntryStale) {
            qvLog(3, "SocketUDP4::CltNatDelete, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u",
                  QV_IP4_ARGS(clt->ip), QV_IP4_ARGS(it->subnet));
            it = v.erase(it);
            continue;
        }
        ++it;
    }
    for (CltSubnet& s : v) {
        if (s.subnet == subnet)
            found = &s;
    }
    return found;
}

CQVUDP4ServerTable::CltSubnet* CQVUDP4ServerTable::CltNatAdd(Clt* clt, uint32_t localIp,
                                                             const QVUDP4Nat& nat)
{
    CltSubnet s{};
    s.subnet = Subnet(localIp);
    s.nat = nat;
    // A new entry counts as just reported, so its verdict is passed on whole for the next
    // kReportFresh seconds.
    s.lastSeen = s.lastReport = m_pEnv->ServerSeconds();
    clt->subnets.push_back(s);
    qvLog(3, "SocketUDP4::CltNatAdd, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u", QV_IP4_ARGS(clt->ip),
          QV_IP4_ARGS(s.subnet));
    // Treat the pointer as good only until the next add or erase in this client's subnets.
    return &clt->subnets.back();
}

CQVUDP4ServerTable::CltPort* CQVUDP4ServerTable::CltPortFind(Clt* clt, uint16_t port)
{
    const uint32_t now = m_pEnv->ServerSeconds();
    CltPort* found = nullptr;
    // CltPortDelete erases from clt->ports, so the stale port numbers are gathered first and
    // deleted after the loop. The lookup therefore has side effects: it can remove a proxy, notify
    // the environment and invalidate CltPort pointers held by the caller.
    std::vector<uint16_t> stale;
    for (CltPort& p : clt->ports) {
        if (now - p.lastSeen > kEntryStale)
            stale.push_back(p.port);
    }
    for (uint16_t u : stale)
        CltPortDelete(clt, u);
    for (CltPort& p : clt->ports) {
        if (p.port == port)
            found = &p;
    }
    return found;
}

// The login server's status replies carry a client's private address: the
// local address its loop requests reported from that public port.
bool CQVUDP4ServerTable::LocalAddr(const QVNetAddr4& pub, QVNetAddr4* local)
{
    Clt* clt = CltFind(pub.ip);
    CltPort* port = clt != nullptr ? CltPortFind(clt, pub.port) : nullptr;
    if (port == nullptr || !qvAddr4Complete(port->local))
        return false;
    *local = port->local;
    return true;
}

CQVUDP4ServerTable::CltPort* CQVUDP4ServerTable::CltPortAdd(Clt* clt, uint16_t uPort,
                                                            const QVNetAddr4& local)
{
    CltPort p{};
    p.port = uPort;
    p.lastSeen = m_pEnv->ServerSeconds();
    p.local = local;
    p.local.extra = 0;
    clt->ports.push_back(p);
    qvLog(3, "SocketUDP4::CltPortAdd, IP=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u",
          QV_IP4_ARGS(clt->ip), static_cast<unsigned>(uPort), QV_ADDR4_ARGS(p.local));
    return &clt->ports.back();
}

void CQVUDP4ServerTable::CltPortDelete(Clt* clt, uint16_t uPort)
{
    auto& v = clt->ports;
    auto it = std::find_if(v.begin(), v.end(), [&](const CltPort& p) { return p.port == uPort; });
    if (it == v.end())
        return;
    qvLog(3, "SocketUDP4::CltPortDelete, IP=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u",
          QV_IP4_ARGS(clt->ip), static_cast<unsigned>(uPort), QV_ADDR4_ARGS(it->local));
    // An external proxy is listed under the same public address and port, so it must go with the
    // port, or clients would still be given it as a helper.
    const int i = m_pxy.Find(QVNetAddr4{clt->ip, uPort, 0});
    if (i >= 0)
        m_pxy.Delete(i);
    m_pEnv->ServerPortGone(clt->ip, uPort); // the forward node's port may be gone
    v.erase(it);
}

bool CQVUDP4ServerTable::IsClient(const QVNetAddr4& a)
{
    Clt* clt = CltFind(a.ip);
    // The lookup drops ports silent for more than kEntryStale, so an address stops being a client
    // on time even if the sweep has not reached it.
    return clt != nullptr && CltPortFind(clt, a.port) != nullptr;
}

void CQVUDP4ServerTable::Refresh(const QVNetAddr4& src)
{
    Clt* clt = CltFind(src.ip);
    if (clt == nullptr)
        return;
    const uint32_t now = m_pEnv->ServerSeconds();
    clt->lastSeen = now;
    clt->mainPort = src.port;
    CltPort* port = CltPortFind(clt, src.port);
    // A port that has gone stale was just dropped by the lookup and is not revived here. It takes
    // a new loop request to add it again.
    if (port == nullptr)
        return;
    port->lastSeen = now;
    // src gives only the public side; the subnet is known by the private address the port
    // reported.
    CltSubnet* subnet = CltNatFind(clt, port->local.ip);
    if (subnet == nullptr)
        return;
    subnet->lastSeen = now;
    // Only an existing proxy entry is kept alive here. New ones are added by LoopRequest.
    if (ExtPxyKind(subnet->nat.type)) {
        const int i = m_pxy.Find(src);
        if (i >= 0)
            m_pxy.Update(i, m_pEnv->ServerSeconds());
    }
}

void CQVUDP4ServerTable::DeletePort(uint32_t ip, uint16_t port)
{
    if (Clt* clt = CltFind(ip))
        CltPortDelete(clt, port);
}

// ---- External proxy table ----

void CQVUDP4ServerTable::ExtPxyUserGone(uint32_t ip, uint32_t slot)
{
    // The proxy table knows its users by IP and slot number only, so the client is looked up
    // afresh and may be gone.
    if (Clt* clt = CltFind(ip))
        clt->slot[slot] = CltSlot{kSlotNone, kSlotNoIndex};
}

// ---- Helper selection ----

void CQVUDP4ServerTable::CltSlotsRelease(Clt* clt)
{
    for (uint32_t s = 0; s < QV_UDP4_HELPERS; ++s) {
        CltSlot& slot = clt->slot[s];
        // The use must be given back while slot.index still names the proxy; the next statement
        // wipes it.
        if (slot.type == kSlotExtPxy)
            m_pxy.UserDrop(slot.index, clt->ip, s);
        slot = CltSlot{kSlotNone, kSlotNoIndex};
    }
}

bool CQVUDP4ServerTable::CltHelperAddr(const CltSlot& s, QVNetAddr4* addr) const
{
    // index counts within the table named by type, so the same number means a different helper for
    // each type. A slot whose helper has no address at the moment yields false and keeps its
    // content.
    switch (s.type) {
    case kSlotExtPxy:
        return m_pxy.Addr(s.index, addr);
    case kSlotCfg:
        return m_cfg.Addr(s.index, addr);
    case kSlotOwn:
        return m_own.Addr(s.index, addr);
    default:
        return false;
    }
}

void CQVUDP4ServerTable::CltIPSelectExtPxy(Clt* clt)
{
    qvDebugOut("SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u", QV_IP4_ARGS(clt->ip));
    qvLog(3, "SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u", QV_IP4_ARGS(clt->ip));
    // The old uses are given back first, so they do not count against the proxies in the choice
    // below.
    CltSlotsRelease(clt);
    uint32_t filled = 0;
    // One array serves the three sources, indexed by slot. Each Choose starts at the first free
    // slot and returns the slot after its last: if one configured helper is found, cfgEnd is 1 and
    // proxies are sought from slot 1.
    uint32_t index[QV_UDP4_HELPERS] = {};
    // 1. Configured helpers that have not failed too often, in turn.
    const uint32_t cfgEnd = m_cfg.Choose(0, QV_UDP4_HELPERS, index);
    for (; filled < cfgEnd; ++filled)
        clt->slot[filled] = CltSlot{kSlotCfg, index[filled]};
    // 2. External proxies, spread over the IP-sorted list with a stride, so
    // that clients get different ones.
    const uint32_t pxyEnd = m_pxy.Choose(clt->ip, filled, 3, index);
    for (; filled < pxyEnd; ++filled)
        clt->slot[filled] = CltSlot{kSlotExtPxy, index[filled]};
    // 3. The server's own helper sockets, round-robin.
    const uint32_t ownEnd = m_own.Choose(filled, QV_UDP4_HELPERS, index);
    for (; filled < ownEnd; ++filled)
        clt->slot[filled] = CltSlot{kSlotOwn, index[filled]};
    for (uint32_t s = 0; s < filled; ++s) {
        QVNetAddr4 a{};
        if (!CltHelperAddr(clt->slot[s], &a))
            continue;
        qvDebugOut("SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u, Pxy%u=%u.%u.%u.%u:%u",
                   QV_IP4_ARGS(clt->ip), s, QV_ADDR4_ARGS(a));
        qvLog(3, "SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u, Pxy%u=%u.%u.%u.%u:%u",
              QV_IP4_ARGS(clt->ip), s, QV_ADDR4_ARGS(a));
    }
}

// ---- Own helper sockets ----

int CQVUDP4ServerTable::OpenHelpers(uint32_t mainPort, uint32_t bindIp, uint32_t bufSize)
{
    return m_own.Open(
        [this](uint32_t tries, uint32_t* port) { return m_pEnv->ServerOpen(tries, port); },
        mainPort, bindIp, bufSize);
}

// ---- Loop requests and replies ----

void CQVUDP4ServerTable::SendLoopReply(const QVNetAddr4& dst, Clt* clt, CltSubnet* subnet,
                                       uint8_t flags)
{
    // Performs no budget check, so callers must have had a Take succeed for this destination.
    QVUDP4Loop loop{};
    loop.kind = QV_UDP4_LOOP_REPLY;
    loop.flags = flags;
    loop.seen = dst;
    loop.seen.extra = 0;
    if (clt != nullptr) {
        uint32_t n = 0;
        // Slots without a usable address are skipped and the rest move up, so helper n of the
        // reply need not be slot n of the client.
        for (const CltSlot& s : clt->slot) {
            QVNetAddr4 a{};
            if (CltHelperAddr(s, &a)) {
                loop.helper[n] = a;
                loop.helper[n++].extra = 0;
            }
        }
        // Without a subnet from the caller, it is found through the private address stored for the
        // destination port. An unknown port leaves the reply without NAT data.
        if (subnet == nullptr) {
            if (CltPort* port = CltPortFind(clt, dst.port))
                subnet = CltNatFind(clt, port->local.ip);
        }
    }
    if (subnet != nullptr) {
        const QVUDP4Nat& n = subnet->nat;
        loop.nat.type = n.type;
        loop.nat.keep = n.keep;
        loop.nat.rute = n.rute;
        // type, keep and rute go out at any age. The details follow for rute 4 and 5, and
        // otherwise only while the report is fresh: at 3599 seconds they are sent, at 3600 not.
        if (n.rute == 5 || n.rute == 4 ||
            m_pEnv->ServerSeconds() - subnet->lastReport < kReportFresh) {
            loop.nat.sameIp = n.sameIp;
            memcpy(loop.nat.data, n.data, sizeof(n.data));
        }
    }
    uint8_t buf[QV_UDP4_LOOP_SIZE];
    qvUDP4LoopWrite(loop, buf);
    m_pEnv->ServerSend(buf, sizeof(buf), dst);
}

void CQVUDP4ServerTable::ReplyLoop(const QVNetAddr4& dst, uint8_t flags, uint32_t received)
{
    // An unknown address still gets a reply, holding just the address it was seen at.
    if (m_budget.Take(dst.ip, received, QV_UDP4_LOOP_SIZE, m_pEnv->ServerSeconds()))
        SendLoopReply(dst, CltFind(dst.ip), nullptr, flags);
}

CQVUDP4ServerTable::Clt* CQVUDP4ServerTable::LoopClient(const QVUDP4Loop& req,
                                                        const QVNetAddr4& src)
{
    const uint32_t now = m_pEnv->ServerSeconds();
    Clt* clt = CltFind(src.ip);
    // The sweep handles a limited number of clients per call, so a stale one may still be here. It
    // is emptied and reused in place, as old ports and subnets may belong to another user of that
    // IP.
    if (clt != nullptr && now - clt->lastSeen > kCltStale) {
        clt->subnets.clear();
        clt->ports.clear();
        CltIPSelectExtPxy(clt);
    } else if (clt != nullptr) {
        bool reselect = false;
        for (uint32_t i = 0; i < req.helperCount; ++i) {
            const QVNetAddr4& a = req.helper[i];
            // The client marks a helper that did not answer in the low bit of the address's extra
            // field.
            if (!(a.extra & kNoAnswer))
                continue;
            reselect = true;
            const int pxy = m_pxy.Find(a);
            if (pxy >= 0)
                m_pxy.Fail(pxy);
            // The configured list is told as well, whether or not the address was found among the
            // proxies.
            m_cfg.Fail(a);
        }
        // An empty slot asks for a new choice on every request, so a client served with too few
        // helpers picks up those that have appeared since. An index past the proxy table's size no
        // longer names an entry.
        for (const CltSlot& s : clt->slot) {
            if (s.type == kSlotNone || (s.type == kSlotExtPxy && s.index >= m_pxy.Size()))
                reselect = true;
        }
        // Runs after all failures are counted, so that the new choice takes them into account.
        if (reselect)
            CltIPSelectExtPxy(clt);
    }
    if (clt != nullptr) {
        clt->lastSeen = now;
    } else if ((clt = CltIPAdd(src.ip)) == nullptr) {
        SendLoopReply(src, nullptr, nullptr, req.flags);
        qvLog(0, "SocketUDP4::ActLoopRequest, Add client ip failed");
    }
    return clt;
}

CQVUDP4ServerTable::CltSubnet* CQVUDP4ServerTable::LoopSubnet(Clt* clt, const QVUDP4Loop& req,
                                                              const QVNetAddr4& src)
{
    const uint32_t now = m_pEnv->ServerSeconds();
    QVUDP4Nat nat{};
    bool given = false;
    if (req.flags & QV_UDP4_LOOP_REPORT) {
        nat = req.nat;
        given = true;
    }
    // The client's own address equals the one seen here, so no NAT changed it. This overrides a
    // verdict the client reported in the same request.
    if (req.local.ip == src.ip && m_pEnv->ServerIsPublic(src.ip)) {
        nat = QVUDP4Nat{};
        nat.type = QV_NAT_PUBLIC;
        given = true;
        qvLog(3, "SocketUDP4::ActLoopRequest, NatType=TypePub, Addr=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(src));
    }
    CltSubnet* subnet = CltNatFind(clt, req.local.ip);
    // A first request without a report stores an all-zero verdict, to be replaced when a report
    // arrives.
    if (subnet == nullptr)
        return CltNatAdd(clt, req.local.ip, nat);
    // A request without a verdict keeps the stored one and its report time, and only shows that
    // the subnet is alive.
    if (given) {
        subnet->nat = nat;
        subnet->lastReport = now;
    }
    subnet->lastSeen = now;
    return subnet;
}

void CQVUDP4ServerTable::LoopRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    QVUDP4Loop req{};
    if (!qvUDP4LoopRead(p, len, &req))
        return;
    // A limit of 0 means no limit. With 100, the hundredth request in a second passes and the next
    // is dropped; Second resets the count. Unreadable requests are not counted, and dropped ones
    // bank no credit in the budget.
    if (m_uLoopLimit != 0 && ++m_uLoopCount > m_uLoopLimit)
        return;
    // Its source may be forged: a request whose reply it cannot pay for is
    // dropped as one beyond the limit is.
    if (!m_budget.Take(src.ip, len, QV_UDP4_LOOP_SIZE, m_pEnv->ServerSeconds()))
        return;
    // A request too short for the NAT part is answered from what is known, but creates no client,
    // port or subnet.
    if (len < QV_UDP4_LOOP_WITH_NAT) {
        SendLoopReply(src, CltFind(src.ip), nullptr, req.flags);
        return;
    }
    Clt* clt = LoopClient(req, src);
    if (clt == nullptr)
        return;
    const uint32_t now = m_pEnv->ServerSeconds();
    CltSubnet* subnet = LoopSubnet(clt, req, src);
    if (ExtPxyKind(subnet->nat.type)) {
        // A client that strangers can reach becomes a helper for others, under the public address
        // it sends from. Each further request refreshes its entry.
        const int i = m_pxy.Find(src);
        if (i >= 0)
            m_pxy.Update(i, now);
        else
            m_pxy.Add(src, now);
    }
    // The full-cone test sends to this port, and a client whose mainPort is still 0 is not chosen
    // for it.
    clt->mainPort = src.port;
    ++clt->loops;
    // The subnet is passed along because the port of a new client is added only further down, so a
    // lookup by port would find nothing yet.
    SendLoopReply(src, clt, subnet, req.flags);
    const uint32_t type = subnet->nat.type;
    if ((type & QV_NAT_TYPE_MASK) == QV_NAT_CONE && !(type & QV_NAT_FULL_CONE) &&
        subnet->fcTests < kFullConeTests) {
        // A round counts only if at least one other client was asked, so a client that is alone
        // does not use up its three tests.
        if (SendExtFullConeForward(*clt, src) != 0)
            ++subnet->fcTests;
    }
    // A known port keeps the private address it was added with; only its time is renewed.
    if (CltPort* port = CltPortFind(clt, src.port))
        port->lastSeen = now;
    else
        CltPortAdd(clt, src.port, req.local);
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
    // Covers the part before the start, backwards. The decrement comes before the use, so the
    // start itself is not considered twice: with five clients and a start at 3 the order is 3, 4,
    // 2, 1, 0.
    for (CltIter it = start; it != m_clts.begin() && chosen.size() < 2;)
        consider(*--it);
    QVNetAddr4 tested{c.ip, src.port, 0};
    for (const Clt* o : chosen) {
        uint8_t buf[QV_UDP4_FC_SIZE];
        qvUDP4FcWrite(buf, QV_UDP4_FC_FORWARD, QVNetAddr4{}, tested);
        // The chosen client is asked at its main port, and the address to send to travels inside
        // the message.
        const QVNetAddr4 to{o->ip, o->mainPort, 0};
        m_pEnv->ServerSend(buf, sizeof(buf), to);
        qvLog(2,
              "SocketUDP4::SendExtFullConeForward, AddrPub=%u.%u.%u.%u:%u, AddrFwd=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(tested), QV_ADDR4_ARGS(to));
    }
    return static_cast<uint32_t>(chosen.size());
}

// ---- Proxy relays ----

void CQVUDP4ServerTable::ProxyUp(uint8_t* p, uint32_t len, const QVNetAddr4& src, uint8_t kind)
{
    if (len < QV_UDP4_PXY_SIZE)
        return;
    // Relayed only towards a client of this server: the destination is the
    // sender's choice, and a relay to anyone would make the server a
    // reflector.
    QVNetAddr4 dst{};
    // A request names its destination at offset 28, and the server writes the sender's public
    // address at offset 20. A reply takes its destination from offset 20, so it can find its way
    // back to the one who asked.
    if (kind == QV_UDP4_PXY_REQ_UP) {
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
    // Forwards the fixed size only, so bytes after it in the received datagram are cut off.
    m_pEnv->ServerSend(p, QV_UDP4_PXY_SIZE, dst);
}

// ---- Age probes ----

void CQVUDP4ServerTable::AgeRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    if (len < QV_UDP4_SMALL)
        return;
    // Bounded per source and in total (CQVUDP4AgeQueue): beyond, no echo
    // either.
    if (!m_age.Add(src, qvGetU32(p + 4), qvGetU32(p + 8), m_pEnv->ServerMillis()))
        return;
    // The echo is no longer than what came in, since shorter datagrams were refused above. The
    // delayed answers to the queued probe are sent from Second.
    m_pEnv->ServerSend(p, QV_UDP4_SMALL, src);
}

void CQVUDP4ServerTable::Second()
{
    // Must run once a second: the loop limit and the unpaid replies are counted between two calls,
    // and due age answers wait for the next one.
    m_cfg.Apply();
    m_uLoopCount = 0;
    m_budget.Second();
    m_age.Answer(m_pEnv->ServerMillis(),
                 [this](const uint8_t* p, uint32_t len, const QVNetAddr4& to) {
                     m_pEnv->ServerSend(p, len, to);
                 });
}

// ---- Queries ----

bool CQVUDP4ServerTable::FwdReport(const QVNetAddr4& src, bool capable)
{
    Clt* clt = CltFind(src.ip);
    CltPort* port = clt != nullptr ? CltPortFind(clt, src.port) : nullptr;
    if (port == nullptr)
        return false;
    // The mark lives in the port entry, so it is lost when the port goes stale and must be
    // reported again.
    port->fwdCapable = capable ? 1 : 0;
    return true;
}

uint16_t CQVUDP4ServerTable::FwdCapablePort(uint32_t ip, uint16_t want, uint32_t fresh)
{
    Clt* clt = CltFind(ip);
    if (clt == nullptr)
        return 0;
    const uint32_t now = m_pEnv->ServerSeconds();
    uint16_t first = 0;
    // Reads the ports directly and drops none, so fresh alone decides which are recent enough.
    // With 5000 and 6000 both capable, want 6000 returns 6000, want 7000 returns 5000, and no
    // match at all returns 0.
    for (const CltPort& port : clt->ports) {
        if (!port.fwdCapable || now - port.lastSeen > fresh)
            continue;
        if (port.port == want)
            return want;
        if (first == 0)
            first = port.port;
    }
    return first;
}

// ---- Inspection ----

uint32_t CQVUDP4ServerTable::PortCount(uint32_t ip)
{
    Clt* clt = CltFind(ip);
    if (clt == nullptr)
        return 0;
    CltPortFind(clt, 0); // drops stale entries
    return static_cast<uint32_t>(clt->ports.size());
}

uint32_t CQVUDP4ServerTable::LoopRequests(uint32_t ip)
{
    Clt* clt = CltFind(ip);
    // Counts the full loop requests since the client entry was made; the short ones answered early
    // are not included.
    return clt != nullptr ? clt->loops : 0;
}
