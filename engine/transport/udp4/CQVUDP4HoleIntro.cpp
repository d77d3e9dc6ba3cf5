// Introductions through helpers between peers behind different public IPs
// and the external connect datagrams (see CQVUDP4HoleRoute.h). Everything
// holds the driver's main lock.
#include "CQVLog.h"
#include "CQVUDP4HoleRoute.h"
#include "qvDebug.h"

namespace {

// Connect requests sent to one predicted entry at most: a peer's ranges
// come from outside, and a large one would make this node a flood source.
constexpr uint32_t kRangeMax = 32;

// In predicted address lists extra carries a port range. It is cleared where an address stands for
// a single endpoint, as for lookups and send targets.
QVNetAddr4 Plain(QVNetAddr4 a)
{
    a.extra = 0;
    return a;
}

// The count serves as a zero test and for the log. It is not a length to loop over, as empty
// entries may lie between used ones.
uint32_t CountUsable(const QVNetAddr4* list, uint32_t n)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i)
        count += list[i].ip != 0 ? 1 : 0;
    return count;
}

} // namespace

// Both sides use this: the requester fills cnnt of its request, the destination fills aim of its
// reply. The hole's predict state is handed in by pointer, so it lives with the hole from one call
// to the next.
uint32_t CQVUDP4HoleRoute::CnntAddrs(Hole* hole, QVNetAddr4* out, uint32_t max)
{
    QVNetAddr4 seen[QV_UDP4_HELPERS];
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i)
        seen[i] = m_pEnv->HoleHelperSeen(i);
    QVUDP4PredictIn in{};
    in.nat = m_pEnv->HoleNat();
    in.pub = Plain(m_pEnv->HolePub());
    in.server = m_pEnv->HoleMain();
    in.peer = hole->main;
    in.pSeen = seen;
    in.seenCount = QV_UDP4_HELPERS;
    in.now = m_pEnv->HoleSeconds();
    return qvUDP4PredictCnnt(in, &hole->predict, out, max);
}

// ---- External proxy request ----

void CQVUDP4HoleRoute::SendExtPxy(Hole* hole, const QVNetAddr4& helper, const QVNetAddr4* dst,
                                  uint32_t count)
{
    if (!qvAddr4Complete(helper))
        return;
    m_pEnv->HoleSprayReopen();
    const QVUDP4Nat nat = m_pEnv->HoleNat();
    QVUDP4ExtPxy m{};
    m.kind = QV_UDP4_EXT_PXY_REQ_UP;
    m.full = 1;
    m.pub = Plain(m_pEnv->HolePub());
    m.dst = hole->main;
    CnntAddrs(hole, m.cnnt, QV_UDP4_CNNT_ADDRS);
    // Without a list the request aims at the peer's main address. A list is given when the
    // destination asked for a new request; its own predicted addresses then go back to it as aim.
    if (dst == nullptr || count == 0) {
        dst = &hole->main;
        count = 1;
    }
    for (uint32_t i = 0; i < count && i < QV_UDP4_CNNT_ADDRS; ++i)
        m.aim[i] = dst[i];
    m.reqType = nat.type & 0xFFFF;
    m.reqRute = nat.rute;
    m.reqKeep = nat.keep;
    m.reqLocal = Plain(m_pEnv->HoleLocal());
    // Comes after the plain fields are set, as it works on the message itself, and before the
    // message is written to the buffer.
    m_pEnv->HoleSprayFill(hole, &m);
    uint8_t buf[QV_UDP4_EXT_PXY_SIZE];
    const uint32_t size = qvUDP4ExtPxyWrite(m, buf);
    m_pEnv->HoleSend(buf, size, helper);
    m_pTab->IntroMark(hole);
}

// ---- External proxy request, destination side ----

void CQVUDP4HoleRoute::ExtPxyRequestDown(const uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    QVUDP4ExtPxy m{};
    if (!qvUDP4ExtPxyRead(p, len, &m))
        return;
    const QVNetAddr4 pub = m_pEnv->HolePub();
    const QVUDP4Nat nat = m_pEnv->HoleNat();
    const QVNetAddr4 requester = Plain(m.pub);
    // Checked before a hole is allocated or a datagram sent: our public address must be known, and
    // the requester must be a complete public address behind another IP than ours.
    if (pub.ip == 0 || !qvAddr4Complete(requester) || !m_pEnv->HoleIsPublic(requester.ip) ||
        requester.ip == pub.ip)
        return;
    // use starts as the number of given addresses and is set to 0 below when connects would be
    // pointless. The hole is still made and the reply still sent in that case.
    uint32_t use = CountUsable(m.cnnt, QV_UDP4_CNNT_ADDRS);
    uint8_t flags = 0;
    const uint32_t myType = nat.type & QV_NAT_TYPE_MASK;
    if ((m.reqType & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC && myType == QV_NAT_SYMMETRIC) {
        // With both NATs symmetric, two routes of 3 leave no port to aim at, so no connects go
        // out. If only ours is 3, the requester's predicted addresses are still worth trying.
        if (nat.rute == 3) {
            if (m.reqRute == 3)
                use = 0;
        } else if (m.reqRute == 3) {
            const QVNetAddr4& aim = m.aim[0];
            // The requester must have aimed into our own predicted range, whose end is exclusive:
            // with data[0] 40000 and data[1] 10, ports 40000 to 40009 match and 40010 does not. A
            // miss sets the AGAIN flag, and the reply then carries fresh addresses to aim at.
            const bool match = aim.ip == nat.sameIp && aim.port >= nat.data[0] &&
                aim.port < nat.data[0] + nat.data[1];
            if (!match) {
                qvDebugOut("SocketUDP4::ActExtPxyRequestDown, Dest connect port not match, need "
                           "to resend proxy request.");
                qvLog(3,
                      "SocketUDP4::ActExtPxyRequestDown, Dest connect port not match, need to "
                      "resend proxy request.");
                flags |= QV_UDP4_EXTPXY_AGAIN;
                use = 0;
            }
        }
    }
    const uint32_t type = m.reqType & QV_NAT_TYPE_MASK;
    const uint32_t flag = m.reqType & ~QV_NAT_TYPE_MASK;
    qvDebugOut("SocketUDP4::ActExtPxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, NatType=%u, NatFlag=%u, "
               "uSymmetRuteSrc=%u, AddrCnnt0=%u.%u.%u.%u:%u, AddrCnnt1=%u.%u.%u.%u:%u, "
               "AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u",
               QV_ADDR4_ARGS(requester), type, flag, m.reqRute, QV_ADDR4_ARGS(m.cnnt[0]),
               QV_ADDR4_ARGS(m.cnnt[1]), QV_ADDR4_ARGS(m.cnnt[2]), use);
    qvLog(3,
          "SocketUDP4::ActExtPxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, NatType=%u, NatFlag=%u, "
          "uSymmetRuteSrc=%u, AddrCnnt0=%u.%u.%u.%u:%u, AddrCnnt1=%u.%u.%u.%u:%u, "
          "AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u",
          QV_ADDR4_ARGS(requester), type, flag, m.reqRute, QV_ADDR4_ARGS(m.cnnt[0]),
          QV_ADDR4_ARGS(m.cnnt[1]), QV_ADDR4_ARGS(m.cnnt[2]), use);
    Hole* hole = m_pTab->Alloc(requester);
    if (hole == nullptr)
        return;
    hole->flags &= ~Hole::kDirectOnly;
    hole->natType = m.reqType;
    hole->natKeep = m.reqKeep;
    m_pTab->IntroMark(hole);
    // Connects leave before the reply does, so our NAT already has outgoing traffic towards the
    // requester when it learns our addresses and starts sending.
    if (use != 0)
        SendExtCnnt(hole, m.cnnt, QV_UDP4_CNNT_ADDRS);
    // The reply starts as a copy of the request, which returns the requester's own fields to it.
    // What belongs to this side is overwritten below.
    QVUDP4ExtPxy reply = m;
    if (m.full) {
        m_pTab->SendExtLclCnnt(hole, m.reqLocal);
        m_pEnv->HoleSprayAnswer(hole, m, &reply);
    }
    hole->flags |= Hole::kExtDone;
    // The copied aims are the requester's guesses. They are cleared first so that none survives in
    // an entry the prediction leaves unfilled.
    for (QVNetAddr4& a : reply.aim)
        a = QVNetAddr4{};
    CnntAddrs(hole, reply.aim, QV_UDP4_CNNT_ADDRS);
    reply.kind = QV_UDP4_EXT_PXY_REPLY_UP;
    // Of the copied flags only the spray bit is kept, so an AGAIN bit that came with the request
    // is not echoed; ours is added when the aim missed.
    reply.flags = static_cast<uint8_t>((reply.flags & QV_UDP4_EXTPXY_SPRAY) | flags);
    reply.dstType = nat.type & 0xFFFF;
    reply.dstRute = nat.rute;
    reply.dstKeep = nat.keep;
    if (m.full)
        reply.dstLocal = Plain(m_pEnv->HoleLocal());
    uint8_t buf[QV_UDP4_EXT_PXY_SIZE];
    const uint32_t size = qvUDP4ExtPxyWrite(reply, buf);
    // Goes back to the helper that delivered the request, not to the requester, since a direct
    // path is not open yet.
    m_pEnv->HoleSend(buf, size, src);
}

// ---- External proxy reply, requester side ----

bool CQVUDP4HoleRoute::ExtPxyReplyDown(const uint8_t* p, uint32_t len, const QVNetAddr4& src,
                                       QVNetAddr4* peer)
{
    // True means that direct attempts should be given up. False covers both a reply that was
    // dropped and one that was handled; *peer is written only for the latter, so the caller should
    // clear it beforehand.
    QVUDP4ExtPxy m{};
    if (!qvUDP4ExtPxyRead(p, len, &m))
        return false;
    const QVNetAddr4 dst = Plain(m.dst);
    const QVUDP4Nat nat = m_pEnv->HoleNat();
    bool giveUp = false;
    Hole* hole = m_pTab->Find(dst);
    // Replies come through a helper of this node, the server or the
    // helper the request went through.
    if (hole == nullptr || (!m_pEnv->HoleIsHelper(src) && !qvAddr4Equal(src, hole->relay)))
        return false;
    uint32_t use = CountUsable(m.aim, QV_UDP4_CNNT_ADDRS);
    bool again = false;
    const uint32_t myType = nat.type & QV_NAT_TYPE_MASK;
    if ((m.dstType & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC && myType == QV_NAT_SYMMETRIC) {
        // The order matters: two routes of 3 end in giving up, even if AGAIN is set. Otherwise,
        // when our route is 3 and the other side's is neither 0 nor 3, AGAIN leads to a new
        // request.
        if (m.dstRute == 3 && nat.rute == 3) {
            use = 0;
            giveUp = true;
        } else if (m.dstRute != 0 && nat.rute == 3 && (m.flags & QV_UDP4_EXTPXY_AGAIN)) {
            use = 0;
            again = true;
        }
    }
    hole->natType = m.dstType;
    hole->natKeep = m.dstKeep;
    m_pTab->IntroMark(hole);
    if (again) {
        // The destination's predicted addresses become the aim of the new request, sent through
        // the same helper, so that its range check can match. No connects go out in this round;
        // they wait for the next reply.
        SendExtPxy(hole, src, m.aim, QV_UDP4_CNNT_ADDRS);
    } else {
        if (use != 0)
            SendExtCnnt(hole, m.aim, QV_UDP4_CNNT_ADDRS);
        // Also runs when giving up: the local address and the spray are separate attempts that do
        // not rely on the predicted ports.
        if (m.full) {
            m_pTab->SendExtLclCnnt(hole, m.dstLocal);
            m_pEnv->HoleSprayStep(hole, m, src);
        }
    }
    hole->flags |= Hole::kExtDone;
    const uint32_t type = m.dstType & QV_NAT_TYPE_MASK;
    const uint32_t flag = m.dstType & ~QV_NAT_TYPE_MASK;
    qvDebugOut("SocketUDP4::ActExtPxyReplyDown, AddrDst=%u.%u.%u.%u:%u, NatType=%u, "
               "NatFlag=%u, uSymmetRuteDst=%u, AddrCnnt0=%u.%u.%u.%u:%u, "
               "AddrCnnt1=%u.%u.%u.%u:%u, AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u",
               QV_ADDR4_ARGS(dst), type, flag, m.dstRute, QV_ADDR4_ARGS(m.aim[0]),
               QV_ADDR4_ARGS(m.aim[1]), QV_ADDR4_ARGS(m.aim[2]), use);
    qvLog(3,
          "SocketUDP4::ActExtPxyReplyDown, AddrDst=%u.%u.%u.%u:%u, NatType=%u, NatFlag=%u, "
          "uSymmetRuteDst=%u, AddrCnnt0=%u.%u.%u.%u:%u, AddrCnnt1=%u.%u.%u.%u:%u, "
          "AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u",
          QV_ADDR4_ARGS(dst), type, flag, m.dstRute, QV_ADDR4_ARGS(m.aim[0]),
          QV_ADDR4_ARGS(m.aim[1]), QV_ADDR4_ARGS(m.aim[2]), use);
    m_pEnv->HolePortTrack(Plain(m.seen));
    // Both NATs move the public port with the destination: no direct path
    // can open, the connection manager tries relays.
    *peer = dst;
    return giveUp;
}

// ---- External connect ----

void CQVUDP4HoleRoute::SendExtCnnt(Hole* hole, const QVNetAddr4* list, uint32_t count)
{
    // Sends connect requests to the one known hole address, or else to the main address and the
    // predicted list. Targets are recorded with AskedAdd, because ExtCnntReply drops an answer
    // from an address that was not asked.
    hole->lastSend = m_pEnv->HoleSeconds();
    m_pTab->IntroMark(hole);
    uint8_t buf[QV_UDP4_EXT_CNNT_SIZE];
    // Order on the wire: target, our public address, the peer's main address, our local address.
    // The receiver finds its hole by the second, and we find ours by the third when the answer
    // returns.
    QVNetAddr4 a[4] = {QVNetAddr4{}, Plain(m_pEnv->HolePub()), hole->main,
                       Plain(m_pEnv->HoleLocal())};
    auto sendTo = [&](const QVNetAddr4& to) {
        // The target is written into each datagram, which tells the receiver at which of its
        // addresses it was reached.
        a[0] = Plain(to);
        qvUDP4AddrsWrite(buf, QV_UDP4_EXT_CNNT_REQUEST, 0, a, 4);
        m_pEnv->HoleSend(buf, sizeof(buf), a[0]);
    };
    // An address learned from earlier traffic that differs from the main one is tried alone; the
    // list is not used then.
    if (qvAddr4Complete(hole->hole) && !qvAddr4Equal(hole->hole, hole->main)) {
        sendTo(hole->hole);
        m_pTab->AskedAdd(hole, hole->hole, 1);
        qvDebugOut("SocketUDP4::HoleSendExtCnnt, hole addr. AddrHole=%u.%u.%u.%u:%u",
                   QV_ADDR4_ARGS(hole->hole));
        qvLog(3, "SocketUDP4::HoleSendExtCnnt, hole addr. AddrHole=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(hole->hole));
        return;
    }
    // A list whose first entry is empty is replaced as a whole, even if later entries are filled.
    if (list == nullptr || count == 0 || list[0].ip == 0) {
        list = &hole->main;
        count = 1;
    }
    // The main address is tried in addition to the predictions, unless it leads the list and the
    // loop below reaches it anyway.
    if (!qvAddr4Equal(list[0], hole->main)) {
        sendTo(hole->main);
        m_pTab->AskedAdd(hole, hole->main, 1);
        qvDebugOut("SocketUDP4::HoleSendExtCnnt, main addr. AddrPub=%u.%u.%u.%u:%u",
                   QV_ADDR4_ARGS(hole->main));
        qvLog(3, "SocketUDP4::HoleSendExtCnnt, main addr. AddrPub=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(hole->main));
    }
    for (uint32_t i = 0; i < count; ++i) {
        const QVNetAddr4& e = list[i];
        if (e.ip == 0 || e.port == 0)
            continue;
        // extra is the number of ports from e.port on, with 0 meaning just that one. A range of
        // 100 at port 40000 is cut to 32, so 40000 to 40031 are asked.
        uint32_t range = e.extra == 0 ? 1 : e.extra;
        if (range > kRangeMax)
            range = kRangeMax;
        // The second condition stops at the last valid port: from 65530 with a range of 10, six
        // requests go out, and the cast below cannot wrap to port 0.
        for (uint32_t k = 0; k < range && e.port + k <= 0xFFFF; ++k) {
            QVNetAddr4 to = Plain(e);
            to.port = static_cast<uint16_t>(e.port + k);
            sendTo(to);
        }
        // Recorded after the cut, so ports beyond the limit do not count as asked.
        m_pTab->AskedAdd(hole, Plain(e), range);
        const char* what = i == 0 ? "first" : "Extend";
        qvDebugOut("SocketUDP4::HoleSendExtCnnt, %s. AddrCnnt=%u.%u.%u.%u:%u, PortRange=%u", what,
                   QV_ADDR4_ARGS(e), range);
        qvLog(3, "SocketUDP4::HoleSendExtCnnt, %s. AddrCnnt=%u.%u.%u.%u:%u, PortRange=%u", what,
              QV_ADDR4_ARGS(e), range);
    }
}

// Shared by requests and replies, since the first address is ours as the other side knows it in
// both: the target it aimed at, or the source it saw. The flag is set when that differs from our
// public address, and it is not cleared here.
void CQVUDP4HoleRoute::ExtUpdate(Hole* hole, const QVNetAddr4& src, const QVNetAddr4* pAddrs)
{
    // pAddrs: the four addresses of an external connect message.
    if (!qvAddr4Equal(pAddrs[0], m_pEnv->HolePub()))
        hole->flags |= Hole::kHeader;
    hole->hole = src;
    hole->seen = Plain(pAddrs[0]);
    hole->priv = Plain(pAddrs[3]);
}

void CQVUDP4HoleRoute::ExtCnntRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd)
{
    QVNetAddr4 a[4];
    if (!qvUDP4AddrsRead(p, len, a, 4))
        return;
    if (m_pEnv->HolePub().ip == 0)
        return;
    // a[1] is the sender's own public address, which is the main address our hole is kept under.
    // src may differ from it when the sender's NAT uses another port for us.
    Hole* hole = m_pTab->Find(Plain(a[1]));
    // No hole is made for an unsolicited request; a reached hole keeps its
    // address unless the request comes from it.
    if (hole == nullptr)
        return;
    const bool reached = (hole->flags & Hole::kReached) != 0;
    int fdReply = fd;
    // This guards the hole's state only. The answer below is sent either way, through the socket
    // the request arrived on if the state was left alone. kReached is not set here, as a request
    // proves just one direction.
    if (reached ? qvAddr4Equal(src, hole->hole) : m_pTab->IntroOpen(*hole)) {
        hole->flags &= ~Hole::kDirectOnly;
        ExtUpdate(hole, src, a);
        // A hole bound to a spray socket answers through that socket.
        fdReply = m_pEnv->HoleSprayCnntRequest(hole, src, fd);
        m_pEnv->HolePortTrack(Plain(a[0]));
    }
    qvDebugOut("SocketUDP4::ActExtCnntRequest, AddrSrc=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
               "AddrPrivRmt=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(hole->main), QV_ADDR4_ARGS(hole->hole), QV_ADDR4_ARGS(hole->priv));
    qvLog(3,
          "SocketUDP4::ActExtCnntRequest, AddrSrc=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
          "AddrPrivRmt=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(hole->main), QV_ADDR4_ARGS(hole->hole), QV_ADDR4_ARGS(hole->priv));
    // The request is turned into the reply in place. Addresses start at byte 4 and take 8 bytes
    // each, so 4 is the first and 28 the fourth. The two between stay, and the asking side finds
    // its hole by the third, at byte 20.
    p[1] = QV_UDP4_EXT_CNNT_REPLY;
    qvAddr4Write(p + 4, Plain(src));
    qvAddr4Write(p + 28, Plain(m_pEnv->HoleLocal()));
    m_pEnv->HoleSendOn(fdReply, p, QV_UDP4_EXT_CNNT_SIZE, src);
}

bool CQVUDP4HoleRoute::ExtCnntReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src,
                                    uint8_t kind, int fd, QVNetAddr4* peer)
{
    QVNetAddr4 a[4];
    if (!qvUDP4AddrsRead(p, len, a, 4))
        return false;
    // The third address is the one we wrote as hole->main when asking. It finds the hole even if
    // the answer comes from a different port.
    const QVNetAddr4 dst = Plain(a[2]);
    Hole* hole = m_pTab->Find(dst);
    // Only an answer to one of our own requests counts.
    const bool local = kind == QV_UDP4_EXT_LCL_CNNT_REPLY;
    // A spray's pass steps ask hundreds of ports: HoleSprayAsked knows
    // them.
    if (hole == nullptr ||
        (!m_pTab->AskedHas(*hole, src) && (local || !m_pEnv->HoleSprayAsked(*hole, src))))
        return false;
    // An asked address has answered, so the path works both ways. Its source becomes the hole
    // address, and from now on ExtCnntRequest changes this hole only for requests from that
    // address.
    ExtUpdate(hole, src, a);
    hole->flags |= Hole::kReached;
    hole->lastRecv = m_pEnv->HoleSeconds();
    // Spray state belongs to external connects; an answer over the local network leaves it alone.
    if (!local) {
        m_pEnv->HoleSprayPassiveEnd(hole);
        m_pEnv->HoleSprayCnntRequest(hole, src, fd);
    }
    // With a direct path open, by local or external address, the hole no longer needs its forward
    // nodes.
    m_pEnv->HoleFwdDrop(hole);
    const char* name = local ? "ActExtLclCnntReply" : "ActExtCnntReply";
    qvDebugOut("SocketUDP4::%s, AddrDst=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
               "AddrPrivRmt=%u.%u.%u.%u:%u",
               name, QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(hole->hole), QV_ADDR4_ARGS(hole->priv));
    qvLog(3,
          "SocketUDP4::%s, AddrDst=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
          "AddrPrivRmt=%u.%u.%u.%u:%u",
          name, QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(hole->hole), QV_ADDR4_ARGS(hole->priv));
    // Only an external answer shows our port as seen from outside; over the local path the address
    // seen says nothing about the NAT.
    if (!local)
        m_pEnv->HolePortTrack(Plain(a[0]));
    *peer = dst;
    return true;
}
