// Client: introductions through the server between peers behind the same
// public IP (proxy messages 0x83 to 0x86), the connect request and reply
// that find the private or hairpin path between them (0x89, 0x8A), and the
// small datagrams of peers behind other public IPs: external hole request
// and reply (0x95, 0x96) and external local connect (0x97, 0x98).
//
// Everything here holds the driver's main lock; a connect reply that
// reached its hole is handed back to the driver, which tells the socket
// layer after it has released the lock.
#include "CQVLog.h"
#include "CQVUDP4HoleTable.h"
#include "qvDebug.h"

namespace {

// External hole requests sent at allocation.
constexpr uint32_t kAllocHoleRequests = 3;

// Takes its argument by value, so clearing extra for a lookup key or a datagram leaves the
// caller's address as it was.
QVNetAddr4 Plain(QVNetAddr4 a)
{
    a.extra = 0;
    return a;
}

} // namespace

// Picks the handler by the type byte at offset 1, so p must hold at least two bytes. Only a
// connect reply can give true, and *peer is written only then. The request handlers build their
// answers in p itself, so its content may have changed on return.
bool CQVUDP4HoleTable::Recv(uint8_t* p, uint32_t len, const QVNetAddr4& src, QVNetAddr4* peer)
{
    switch (p[1]) {
    case QV_UDP4_PXY_REQ_DOWN:
        ProxyRequestDown(p, len, src);
        break;
    case QV_UDP4_PXY_REPLY_DOWN:
        ProxyReplyDown(p, len, src);
        break;
    case QV_UDP4_CNNT_REQUEST:
        CnntRequest(p, len, src);
        break;
    case QV_UDP4_CNNT_REPLY:
        return CnntReply(p, len, src, peer);
    case QV_UDP4_EXT_HOLE_REQUEST:
        ExtHoleRequest(p, len, src);
        break;
    case QV_UDP4_EXT_HOLE_REPLY:
        ExtHoleReply(p, len, src);
        break;
    case QV_UDP4_EXT_LCL_CNNT_REQUEST:
        ExtLclCnntRequest(p, len, src);
        break;
    default:
        break;
    }
    return false;
}

// A hole that already exists comes back as it is and sends nothing, so repeated calls for one peer
// cost no datagrams. Null when Add gives no hole.
CQVUDP4HoleTable::Hole* CQVUDP4HoleTable::Alloc(const QVNetAddr4& main)
{
    bool created = false;
    Hole* hole = Add(main, &created);
    if (hole == nullptr || !created)
        return hole;
    // Opens this node's own NAT towards the peer; ttl 4 keeps the requests
    // from reaching a peer NAT that would answer them with a block.
    if (hole->main.ip != m_pEnv->HolePub().ip) {
        // SendExtHole also notes the address as asked, and ExtHoleReply drops answers from sources
        // that were not.
        for (uint32_t i = 0; i < kAllocHoleRequests; ++i)
            SendExtHole(hole, hole->main, 4);
    }
    return hole;
}

// ---- Proxy introductions through the server ----

void CQVUDP4HoleTable::SendProxy(Hole* hole, const QVNetAddr4& relay)
{
    qvDebugOut("SocketUDP4::HoleSendProxy, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(hole->main));
    uint8_t buf[QV_UDP4_PXY_SIZE];
    // The array order is the wire order: a four-byte header, then eight bytes an address, so a[3]
    // starts at 4 + 3 * 8 = 28. The last slot goes out empty; the destination writes its local
    // address there.
    const QVNetAddr4 a[5] = {Plain(m_pEnv->HolePub()), Plain(m_pEnv->HoleLocal()), QVNetAddr4{},
                             hole->main, QVNetAddr4{}};
    qvUDP4AddrsWrite(buf, QV_UDP4_PXY_REQ_UP, 0, a, 5);
    m_pEnv->HoleSend(buf, sizeof(buf), relay);
    IntroMark(hole);
}

// The destination's side of an introduction: tells the requester this node's local address, then
// starts its own connect requests, so both ends send towards each other.
void CQVUDP4HoleTable::ProxyRequestDown(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, len, a, 5))
        return;
    // Without the zero test, an unknown public address would match a request whose a[3] is zero as
    // well. Only the IP of a[3] is compared, not its port.
    if (m_pEnv->HolePub().ip == 0 || a[3].ip != m_pEnv->HolePub().ip || !qvAddr4Complete(a[0]))
        return;
    // Answered through the server with this node's local address.
    p[1] = QV_UDP4_PXY_REPLY_UP;
    // Offset 36 is a[4], the slot SendProxy left empty. The other addresses go back unchanged, so
    // ProxyReplyDown can find its hole by a[3].
    qvAddr4Write(p + 36, Plain(m_pEnv->HoleLocal()));
    m_pEnv->HoleSend(p, QV_UDP4_PXY_SIZE, src);
    const QVNetAddr4 requester = Plain(a[0]);
    const QVNetAddr4 priv = Plain(a[1]);
    qvDebugOut("SocketUDP4::ActProxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, "
               "AddrSrcPriv=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(requester), QV_ADDR4_ARGS(priv));
    qvLog(3, "SocketUDP4::ActProxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, AddrSrcPriv=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(requester), QV_ADDR4_ARGS(priv));
    // Comes after the answer, so the requester learns the local address even when no hole can be
    // had here.
    Hole* hole = Alloc(requester);
    if (hole == nullptr)
        return;
    // The hole now counts as introduced, so a later TakeRelay leaves it alone.
    hole->flags &= ~Hole::kDirectOnly;
    hole->priv = priv;
    IntroMark(hole);
    SendCnnt(hole, false);
}

// The requester's side. It uses Find, not Alloc: a reply about a peer without a hole is dropped
// and creates nothing.
void CQVUDP4HoleTable::ProxyReplyDown(const uint8_t* p, uint32_t len, const QVNetAddr4&)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, len, a, 5))
        return;
    const QVNetAddr4 dst = Plain(a[3]);
    const QVNetAddr4 priv = Plain(a[4]);
    qvDebugOut("SocketUDP4::ActProxyReplyDown, AddrDst=%u.%u.%u.%u:%u, AddrDstPriv=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(priv));
    qvLog(3, "SocketUDP4::ActProxyReplyDown, AddrDst=%u.%u.%u.%u:%u, AddrDstPriv=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(priv));
    Hole* hole = Find(dst);
    if (hole == nullptr)
        return;
    hole->priv = priv;
    IntroMark(hole);
    // Goes to the private address just stored, and to the hole address if one is known; false
    // leaves out the main address.
    SendCnnt(hole, false);
}

// ---- Connect request and reply (same public IP) ----

void CQVUDP4HoleTable::SendCnnt(Hole* hole, bool toMain)
{
    qvDebugOut("SocketUDP4::HoleSendCnnt, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(hole->main));
    hole->lastSend = m_pEnv->HoleSeconds();
    IntroMark(hole);
    uint8_t buf[QV_UDP4_CNNT_SIZE];
    QVNetAddr4 a[5] = {Plain(m_pEnv->HolePub()), Plain(m_pEnv->HoleLocal()), QVNetAddr4{},
                       hole->main, QVNetAddr4{}};
    // The buffer is written anew for each copy because a[2] changes in between. Noting the
    // destination as asked is what lets CnntReply accept an answer from it.
    auto sendTo = [&](const QVNetAddr4& to) {
        qvUDP4AddrsWrite(buf, QV_UDP4_CNNT_REQUEST, QV_UDP4_CNNT_HEADER_REQ, a, 5);
        m_pEnv->HoleSend(buf, sizeof(buf), to);
        AskedAdd(hole, to, 1);
    };
    // Offset 20 names the copy's own destination; the copy to the main
    // address repeats the last one.
    if (qvAddr4Complete(hole->hole)) {
        a[2] = Plain(hole->hole);
        sendTo(hole->hole);
    }
    if (qvAddr4Complete(hole->priv)) {
        a[2] = Plain(hole->priv);
        sendTo(hole->priv);
    }
    // With hole and private address both complete, three copies leave, naming hole, private and
    // private again. With neither complete, this one carries an empty a[2].
    if (toMain)
        sendTo(hole->main);
}

// Sorts the path by the source. The peer's public IP means a hairpin through the shared NAT, a
// non-public source a private path. The private path wins: once kPrivate is set, a hairpin
// datagram only adds kLocalNat and leaves the address alone. A source with another public IP
// changes nothing.
void CQVUDP4HoleTable::CnntUpdate(Hole* hole, const QVNetAddr4& src, const QVNetAddr4& seen)
{
    if (src.ip == hole->main.ip) {
        hole->flags |= Hole::kLocalNat;
        if (!(hole->flags & Hole::kPrivate)) {
            hole->hole = src;
            hole->seen = Plain(seen);
        }
    } else if (!m_pEnv->HoleIsPublic(src.ip)) {
        // One private address may belong to one hole only, or FindByHole could return the wrong
        // peer. An older hole with this address is freed, so pointers to other holes may not be
        // kept across this call.
        Hole* other = FindByHole(src);
        if (other != nullptr && other != hole)
            Free(other);
        hole->flags |= Hole::kPrivate;
        hole->hole = src;
        hole->seen = Plain(seen);
    }
}

void CQVUDP4HoleTable::CnntRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, len, a, 5))
        return;
    if (m_pEnv->HolePub().ip == 0)
        return;
    const QVNetAddr4 requester = Plain(a[0]);
    Hole* hole = Find(requester);
    // No hole is made for an unsolicited request; a reached hole keeps its
    // address unless the request comes from it.
    if (hole == nullptr)
        return;
    const bool reached = (hole->flags & Hole::kReached) != 0;
    // A reached hole listens only to its current address; one not yet reached takes a source only
    // while its introduction is open. In other cases the request is still answered, but the hole
    // stays as it was.
    if (reached ? qvAddr4Equal(src, hole->hole) : IntroOpen(*hole)) {
        hole->flags &= ~Hole::kDirectOnly;
        CnntUpdate(hole, src, a[2]);
        if (p[2] & QV_UDP4_CNNT_HEADER_REQ)
            hole->flags |= Hole::kHeader;
    }
    const uint32_t isPrivate = (hole->flags & Hole::kPrivate) ? 1 : 0;
    const uint32_t localNat = (hole->flags & Hole::kLocalNat) ? 1 : 0;
    qvDebugOut("SocketUDP4::ActCnntRequest. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, "
               "Private=%u, LocalNat=%u",
               QV_ADDR4_ARGS(requester), QV_ADDR4_ARGS(src), isPrivate, localNat);
    qvLog(3,
          "SocketUDP4::ActCnntRequest. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, Private=%u, "
          "LocalNat=%u",
          QV_ADDR4_ARGS(requester), QV_ADDR4_ARGS(src), isPrivate, localNat);
    // Answered in place.
    p[1] = QV_UDP4_CNNT_REPLY;
    // Replaces the request's flag byte, so the header bit has to be read before this.
    p[2] = QV_UDP4_CNNT_HEADER_REP;
    // Offset 20 is a[2]: the requester learns the address it was seen from, which its CnntUpdate
    // stores as seen.
    qvAddr4Write(p + 20, src);
    // Offset 28 is a[3], the key by which CnntReply finds the hole on the other side.
    qvAddr4Write(p + 28, Plain(m_pEnv->HolePub()));
    qvAddr4Write(p + 36, Plain(m_pEnv->HoleLocal()));
    m_pEnv->HoleSend(p, QV_UDP4_CNNT_SIZE, src);
}

bool CQVUDP4HoleTable::CnntReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src,
                                 QVNetAddr4* peer)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, len, a, 5))
        return false;
    const QVNetAddr4 replier = Plain(a[3]);
    Hole* hole = Find(replier);
    // Only an answer to one of our own requests counts.
    if (hole == nullptr || !AskedHas(*hole, src))
        return false;
    CnntUpdate(hole, src, a[2]);
    hole->lastRecv = m_pEnv->HoleSeconds();
    if (p[2] & QV_UDP4_CNNT_HEADER_REP)
        hole->flags |= Hole::kHeader;
    // From here on CnntRequest and ExtLclCnntRequest update this hole only for datagrams from its
    // own address.
    hole->flags |= Hole::kReached;
    m_pEnv->HoleFwdDrop(hole);
    const uint32_t isPrivate = (hole->flags & Hole::kPrivate) ? 1 : 0;
    const uint32_t localNat = (hole->flags & Hole::kLocalNat) ? 1 : 0;
    qvDebugOut("SocketUDP4::ActCnntReply. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, "
               "Private=%u, LocalNat=%u",
               QV_ADDR4_ARGS(replier), QV_ADDR4_ARGS(src), isPrivate, localNat);
    qvLog(3,
          "SocketUDP4::ActCnntReply. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, "
          "Private=%u, LocalNat=%u",
          QV_ADDR4_ARGS(replier), QV_ADDR4_ARGS(src), isPrivate, localNat);
    *peer = replier;
    return true;
}

// ---- A reached hole's new source ----

void CQVUDP4HoleTable::CheckSource(Hole* hole, const QVNetAddr4& src)
{
    // Nothing in the hole's address changes here. The new source is only asked, and a reply from
    // it is what can move the hole.
    if (!SourceCheckDue(hole))
        return;
    if (hole->main.ip == m_pEnv->HolePub().ip) {
        // A connect request of the same public IP carries the copy's
        // destination at offset 20.
        uint8_t buf[QV_UDP4_CNNT_SIZE];
        QVNetAddr4 a[5] = {m_pEnv->HolePub(), m_pEnv->HoleLocal(), src, hole->main, QVNetAddr4{}};
        for (QVNetAddr4& x : a)
            x.extra = 0;
        qvUDP4AddrsWrite(buf, QV_UDP4_CNNT_REQUEST, QV_UDP4_CNNT_HEADER_REQ, a, 5);
        m_pEnv->HoleSend(buf, sizeof(buf), src);
    } else {
        uint8_t buf[QV_UDP4_EXT_CNNT_SIZE];
        // The external layout differs: the copy's destination comes first, at offset 4, and the
        // local address last, at offset 28.
        QVNetAddr4 a[4] = {src, m_pEnv->HolePub(), hole->main, m_pEnv->HoleLocal()};
        for (QVNetAddr4& x : a)
            x.extra = 0;
        qvUDP4AddrsWrite(buf, QV_UDP4_EXT_CNNT_REQUEST, 0, a, 4);
        m_pEnv->HoleSend(buf, sizeof(buf), src);
    }
    // Needed for both forms, since a connect reply from a source not noted as asked is ignored.
    AskedAdd(hole, src, 1);
}

// ---- External hole request and reply ----

void CQVUDP4HoleTable::SendExtHole(Hole* hole, const QVNetAddr4& to, uint32_t ttl)
{
    uint8_t buf[QV_UDP4_EXT_HOLE_SIZE];
    // The peer overwrites a[0] with its own public address but returns a[1] untouched, so
    // ExtHoleReply looks the hole up by a[1].
    const QVNetAddr4 a[2] = {Plain(m_pEnv->HolePub()), hole->main};
    qvUDP4AddrsWrite(buf, QV_UDP4_EXT_HOLE_REQUEST, 0, a, 2);
    m_pEnv->HoleSendTtl(buf, sizeof(buf), to, ttl);
    AskedAdd(hole, to, 1);
}

void CQVUDP4HoleTable::ExtHoleRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    QVNetAddr4 a[2];
    if (!qvUDP4AddrsRead(p, len, a, 2))
        return;
    if (m_pEnv->HolePub().ip == 0)
        return;
    if (Hole* hole = Find(Plain(a[0]))) {
        const bool reached = (hole->flags & Hole::kReached) != 0;
        // A reached hole keeps its address. For the others kReached stays unset, so RouteOtherIp
        // does not yet send to src unless the hole is direct only.
        if (!reached && IntroOpen(*hole))
            hole->hole = src;
    }
    // Answered in place (also without a hole): this node's public address.
    p[1] = QV_UDP4_EXT_HOLE_REPLY;
    qvAddr4Write(p + 4, Plain(m_pEnv->HolePub()));
    m_pEnv->HoleSend(p, QV_UDP4_EXT_HOLE_SIZE, src);
}

void CQVUDP4HoleTable::ExtHoleReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    QVNetAddr4 a[2];
    if (!qvUDP4AddrsRead(p, len, a, 2))
        return;
    Hole* hole = Find(Plain(a[1]));
    if (hole == nullptr || !AskedHas(*hole, src))
        return;
    // Stores the address without setting kReached: an introduced hole still needs a connect
    // exchange before RouteOtherIp uses it, while a direct only hole uses it at once.
    hole->hole = src;
    hole->lastRecv = m_pEnv->HoleSeconds();
}

// ---- External local connect ----

void CQVUDP4HoleTable::SendExtLclCnnt(Hole* hole, const QVNetAddr4& local)
{
    // Returns before lastSend and the introduction mark are touched, so an incomplete address
    // leaves no trace in the hole.
    if (!qvAddr4Complete(local))
        return;
    hole->lastSend = m_pEnv->HoleSeconds();
    IntroMark(hole);
    uint8_t buf[QV_UDP4_EXT_CNNT_SIZE];
    // The first slot is empty on purpose of the layout: the receiver fills it with the source
    // address it saw when it answers.
    const QVNetAddr4 a[4] = {QVNetAddr4{}, Plain(m_pEnv->HolePub()), hole->main,
                             Plain(m_pEnv->HoleLocal())};
    qvUDP4AddrsWrite(buf, QV_UDP4_EXT_LCL_CNNT_REQUEST, 0, a, 4);
    const QVNetAddr4 to = Plain(local);
    m_pEnv->HoleSend(buf, sizeof(buf), to);
    AskedAdd(hole, to, 1);
    qvDebugOut("SocketUDP4::HoleSendExtLclCnnt, AddrDst=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(to));
    qvLog(3, "SocketUDP4::HoleSendExtLclCnnt, AddrDst=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(to));
}

void CQVUDP4HoleTable::ExtLclCnntRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    QVNetAddr4 a[4];
    if (!qvUDP4AddrsRead(p, len, a, 4))
        return;
    // The same private address can exist in many local networks, so the request must name this
    // node's public address as its destination; otherwise it reached the wrong host.
    if (m_pEnv->HolePub().ip == 0 || !qvAddr4Equal(a[2], m_pEnv->HolePub())) {
        qvDebugOut("SocketUDP4::ActExtLclCnntRequest: dst addr no match!");
        return;
    }
    Hole* hole = Find(Plain(a[1]));
    if (hole == nullptr)
        return;
    const bool reached = (hole->flags & Hole::kReached) != 0;
    // The same rule as in CnntRequest: a reached hole accepts only its own address, others only an
    // open introduction.
    if (reached ? qvAddr4Equal(src, hole->hole) : IntroOpen(*hole)) {
        hole->flags &= ~Hole::kDirectOnly;
        // SendExtLclCnnt sends a[0] empty, which differs from the nonzero public address checked
        // above, so such a request turns the 0x80 header on.
        if (!qvAddr4Equal(a[0], m_pEnv->HolePub()))
            hole->flags |= Hole::kHeader;
        hole->hole = src;
        hole->seen = Plain(a[0]);
        hole->priv = Plain(a[3]);
    }
    qvDebugOut("SocketUDP4::ActExtLclCnntRequest, AddrSrc=%u.%u.%u.%u:%u, "
               "AddrHole=%u.%u.%u.%u:%u, AddrPrivRmt=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(hole->main), QV_ADDR4_ARGS(hole->hole), QV_ADDR4_ARGS(hole->priv));
    qvLog(3,
          "SocketUDP4::ActExtLclCnntRequest, AddrSrc=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
          "AddrPrivRmt=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(hole->main), QV_ADDR4_ARGS(hole->hole), QV_ADDR4_ARGS(hole->priv));
    p[1] = QV_UDP4_EXT_LCL_CNNT_REPLY;
    // Offset 4 is a[0] and offset 28 is a[3]. The answer goes out for any known hole, even when
    // the block above did not take the source.
    qvAddr4Write(p + 4, src);
    qvAddr4Write(p + 28, Plain(m_pEnv->HoleLocal()));
    m_pEnv->HoleSend(p, QV_UDP4_EXT_CNNT_SIZE, src);
}
