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

QVNetAddr4 Plain(QVNetAddr4 a)
{
    a.extra = 0;
    return a;
}

uint32_t CountUsable(const QVNetAddr4* pList, uint32_t n)
{
    uint32_t uCount = 0;
    for (uint32_t i = 0; i < n; ++i)
        uCount += pList[i].ip != 0 ? 1 : 0;
    return uCount;
}

} // namespace

uint32_t CQVUDP4HoleRoute::CnntAddrs(Hole* pHole, QVNetAddr4* pOut, uint32_t uMax)
{
    QVNetAddr4 seen[QV_UDP4_HELPERS];
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i)
        seen[i] = m_pEnv->HoleHelperSeen(i);
    QVUDP4PredictIn in{};
    in.nat = m_pEnv->HoleNat();
    in.pub = Plain(m_pEnv->HolePub());
    in.server = m_pEnv->HoleMain();
    in.peer = pHole->main;
    in.pSeen = seen;
    in.seenCount = QV_UDP4_HELPERS;
    in.now = m_pEnv->HoleSeconds();
    return qvUDP4PredictCnnt(in, &pHole->predict, pOut, uMax);
}

// ---- External proxy request ----

void CQVUDP4HoleRoute::SendExtPxy(Hole* pHole, const QVNetAddr4& helper, const QVNetAddr4* pDst,
                                  uint32_t uCount)
{
    if (!qvAddr4Complete(helper))
        return;
    m_pEnv->HoleSprayReopen();
    const QVUDP4Nat nat = m_pEnv->HoleNat();
    QVUDP4ExtPxy m{};
    m.kind = QV_UDP4_EXT_PXY_REQ_UP;
    m.full = 1;
    m.pub = Plain(m_pEnv->HolePub());
    m.dst = pHole->main;
    CnntAddrs(pHole, m.cnnt, QV_UDP4_CNNT_ADDRS);
    if (pDst == nullptr || uCount == 0) {
        pDst = &pHole->main;
        uCount = 1;
    }
    for (uint32_t i = 0; i < uCount && i < QV_UDP4_CNNT_ADDRS; ++i)
        m.aim[i] = pDst[i];
    m.reqType = nat.type & 0xFFFF;
    m.reqRute = nat.rute;
    m.reqKeep = nat.keep;
    m.reqLocal = Plain(m_pEnv->HoleLocal());
    m_pEnv->HoleSprayFill(pHole, &m);
    uint8_t buf[QV_UDP4_EXT_PXY_SIZE];
    const uint32_t uSize = qvUDP4ExtPxyWrite(m, buf);
    m_pEnv->HoleSend(buf, uSize, helper);
    m_pTab->IntroMark(pHole);
}

// ---- External proxy request, destination side ----

void CQVUDP4HoleRoute::ExtPxyRequestDown(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVUDP4ExtPxy m{};
    if (!qvUDP4ExtPxyRead(p, uLen, &m))
        return;
    const QVNetAddr4 pub = m_pEnv->HolePub();
    const QVUDP4Nat nat = m_pEnv->HoleNat();
    const QVNetAddr4 requester = Plain(m.pub);
    if (pub.ip == 0 || !qvAddr4Complete(requester) || !m_pEnv->HoleIsPublic(requester.ip) ||
        requester.ip == pub.ip)
        return;
    uint32_t uUse = CountUsable(m.cnnt, QV_UDP4_CNNT_ADDRS);
    uint8_t ucFlags = 0;
    const uint32_t uMyType = nat.type & QV_NAT_TYPE_MASK;
    if ((m.reqType & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC && uMyType == QV_NAT_SYMMETRIC) {
        if (nat.rute == 3) {
            if (m.reqRute == 3)
                uUse = 0;
        } else if (m.reqRute == 3) {
            const QVNetAddr4& aim = m.aim[0];
            const bool bMatch = aim.ip == nat.sameIp && aim.port >= nat.data[0] &&
                aim.port < nat.data[0] + nat.data[1];
            if (!bMatch) {
                qvDebugOut("SocketUDP4::ActExtPxyRequestDown, Dest connect port not match, need "
                           "to resend proxy request.");
                qvLog(3,
                      "SocketUDP4::ActExtPxyRequestDown, Dest connect port not match, need to "
                      "resend proxy request.");
                ucFlags |= QV_UDP4_EXTPXY_AGAIN;
                uUse = 0;
            }
        }
    }
    const uint32_t uType = m.reqType & QV_NAT_TYPE_MASK;
    const uint32_t uFlag = m.reqType & ~QV_NAT_TYPE_MASK;
    qvDebugOut("SocketUDP4::ActExtPxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, NatType=%u, NatFlag=%u, "
               "uSymmetRuteSrc=%u, AddrCnnt0=%u.%u.%u.%u:%u, AddrCnnt1=%u.%u.%u.%u:%u, "
               "AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u",
               QV_ADDR4_ARGS(requester), uType, uFlag, m.reqRute, QV_ADDR4_ARGS(m.cnnt[0]),
               QV_ADDR4_ARGS(m.cnnt[1]), QV_ADDR4_ARGS(m.cnnt[2]), uUse);
    qvLog(3,
          "SocketUDP4::ActExtPxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, NatType=%u, NatFlag=%u, "
          "uSymmetRuteSrc=%u, AddrCnnt0=%u.%u.%u.%u:%u, AddrCnnt1=%u.%u.%u.%u:%u, "
          "AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u",
          QV_ADDR4_ARGS(requester), uType, uFlag, m.reqRute, QV_ADDR4_ARGS(m.cnnt[0]),
          QV_ADDR4_ARGS(m.cnnt[1]), QV_ADDR4_ARGS(m.cnnt[2]), uUse);
    Hole* pHole = m_pTab->Alloc(requester);
    if (pHole == nullptr)
        return;
    pHole->flags &= ~Hole::kDirectOnly;
    pHole->natType = m.reqType;
    pHole->natKeep = m.reqKeep;
    m_pTab->IntroMark(pHole);
    if (uUse != 0)
        SendExtCnnt(pHole, m.cnnt, QV_UDP4_CNNT_ADDRS);
    QVUDP4ExtPxy reply = m;
    if (m.full) {
        m_pTab->SendExtLclCnnt(pHole, m.reqLocal);
        m_pEnv->HoleSprayAnswer(pHole, m, &reply);
    }
    pHole->flags |= Hole::kExtDone;
    for (QVNetAddr4& a : reply.aim)
        a = QVNetAddr4{};
    CnntAddrs(pHole, reply.aim, QV_UDP4_CNNT_ADDRS);
    reply.kind = QV_UDP4_EXT_PXY_REPLY_UP;
    reply.flags = static_cast<uint8_t>((reply.flags & QV_UDP4_EXTPXY_SPRAY) | ucFlags);
    reply.dstType = nat.type & 0xFFFF;
    reply.dstRute = nat.rute;
    reply.dstKeep = nat.keep;
    if (m.full)
        reply.dstLocal = Plain(m_pEnv->HoleLocal());
    uint8_t buf[QV_UDP4_EXT_PXY_SIZE];
    const uint32_t uSize = qvUDP4ExtPxyWrite(reply, buf);
    m_pEnv->HoleSend(buf, uSize, src);
}

// ---- External proxy reply, requester side ----

bool CQVUDP4HoleRoute::ExtPxyReplyDown(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src,
                                       QVNetAddr4* pPeer)
{
    QVUDP4ExtPxy m{};
    if (!qvUDP4ExtPxyRead(p, uLen, &m))
        return false;
    const QVNetAddr4 dst = Plain(m.dst);
    const QVUDP4Nat nat = m_pEnv->HoleNat();
    bool bGiveUp = false;
    Hole* pHole = m_pTab->Find(dst);
    // Replies come through a helper of this node, the server or the
    // helper the request went through.
    if (pHole == nullptr || (!m_pEnv->HoleIsHelper(src) && !qvAddr4Equal(src, pHole->relay)))
        return false;
    uint32_t uUse = CountUsable(m.aim, QV_UDP4_CNNT_ADDRS);
    bool bAgain = false;
    const uint32_t uMyType = nat.type & QV_NAT_TYPE_MASK;
    if ((m.dstType & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC && uMyType == QV_NAT_SYMMETRIC) {
        if (m.dstRute == 3 && nat.rute == 3) {
            uUse = 0;
            bGiveUp = true;
        } else if (m.dstRute != 0 && nat.rute == 3 && (m.flags & QV_UDP4_EXTPXY_AGAIN)) {
            uUse = 0;
            bAgain = true;
        }
    }
    pHole->natType = m.dstType;
    pHole->natKeep = m.dstKeep;
    m_pTab->IntroMark(pHole);
    if (bAgain) {
        SendExtPxy(pHole, src, m.aim, QV_UDP4_CNNT_ADDRS);
    } else {
        if (uUse != 0)
            SendExtCnnt(pHole, m.aim, QV_UDP4_CNNT_ADDRS);
        if (m.full) {
            m_pTab->SendExtLclCnnt(pHole, m.dstLocal);
            m_pEnv->HoleSprayStep(pHole, m, src);
        }
    }
    pHole->flags |= Hole::kExtDone;
    const uint32_t uType = m.dstType & QV_NAT_TYPE_MASK;
    const uint32_t uFlag = m.dstType & ~QV_NAT_TYPE_MASK;
    qvDebugOut("SocketUDP4::ActExtPxyReplyDown, AddrDst=%u.%u.%u.%u:%u, NatType=%u, "
               "NatFlag=%u, uSymmetRuteDst=%u, AddrCnnt0=%u.%u.%u.%u:%u, "
               "AddrCnnt1=%u.%u.%u.%u:%u, AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u",
               QV_ADDR4_ARGS(dst), uType, uFlag, m.dstRute, QV_ADDR4_ARGS(m.aim[0]),
               QV_ADDR4_ARGS(m.aim[1]), QV_ADDR4_ARGS(m.aim[2]), uUse);
    qvLog(3,
          "SocketUDP4::ActExtPxyReplyDown, AddrDst=%u.%u.%u.%u:%u, NatType=%u, NatFlag=%u, "
          "uSymmetRuteDst=%u, AddrCnnt0=%u.%u.%u.%u:%u, AddrCnnt1=%u.%u.%u.%u:%u, "
          "AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u",
          QV_ADDR4_ARGS(dst), uType, uFlag, m.dstRute, QV_ADDR4_ARGS(m.aim[0]),
          QV_ADDR4_ARGS(m.aim[1]), QV_ADDR4_ARGS(m.aim[2]), uUse);
    m_pEnv->HolePortTrack(Plain(m.seen));
    // Both NATs move the public port with the destination: no direct path
    // can open, the connection manager tries relays.
    *pPeer = dst;
    return bGiveUp;
}

// ---- External connect ----

void CQVUDP4HoleRoute::SendExtCnnt(Hole* pHole, const QVNetAddr4* pList, uint32_t uCount)
{
    pHole->lastSend = m_pEnv->HoleSeconds();
    m_pTab->IntroMark(pHole);
    uint8_t buf[QV_UDP4_EXT_CNNT_SIZE];
    QVNetAddr4 a[4] = {QVNetAddr4{}, Plain(m_pEnv->HolePub()), pHole->main,
                       Plain(m_pEnv->HoleLocal())};
    auto sendTo = [&](const QVNetAddr4& to) {
        a[0] = Plain(to);
        qvUDP4AddrsWrite(buf, QV_UDP4_EXT_CNNT_REQUEST, 0, a, 4);
        m_pEnv->HoleSend(buf, sizeof(buf), a[0]);
    };
    if (qvAddr4Complete(pHole->hole) && !qvAddr4Equal(pHole->hole, pHole->main)) {
        sendTo(pHole->hole);
        m_pTab->AskedAdd(pHole, pHole->hole, 1);
        qvDebugOut("SocketUDP4::HoleSendExtCnnt, hole addr. AddrHole=%u.%u.%u.%u:%u",
                   QV_ADDR4_ARGS(pHole->hole));
        qvLog(3, "SocketUDP4::HoleSendExtCnnt, hole addr. AddrHole=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(pHole->hole));
        return;
    }
    if (pList == nullptr || uCount == 0 || pList[0].ip == 0) {
        pList = &pHole->main;
        uCount = 1;
    }
    if (!qvAddr4Equal(pList[0], pHole->main)) {
        sendTo(pHole->main);
        m_pTab->AskedAdd(pHole, pHole->main, 1);
        qvDebugOut("SocketUDP4::HoleSendExtCnnt, main addr. AddrPub=%u.%u.%u.%u:%u",
                   QV_ADDR4_ARGS(pHole->main));
        qvLog(3, "SocketUDP4::HoleSendExtCnnt, main addr. AddrPub=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(pHole->main));
    }
    for (uint32_t i = 0; i < uCount; ++i) {
        const QVNetAddr4& e = pList[i];
        if (e.ip == 0 || e.port == 0)
            continue;
        uint32_t uRange = e.extra == 0 ? 1 : e.extra;
        if (uRange > kRangeMax)
            uRange = kRangeMax;
        for (uint32_t k = 0; k < uRange && e.port + k <= 0xFFFF; ++k) {
            QVNetAddr4 to = Plain(e);
            to.port = static_cast<uint16_t>(e.port + k);
            sendTo(to);
        }
        m_pTab->AskedAdd(pHole, Plain(e), uRange);
        const char* pWhat = i == 0 ? "first" : "Extend";
        qvDebugOut("SocketUDP4::HoleSendExtCnnt, %s. AddrCnnt=%u.%u.%u.%u:%u, PortRange=%u", pWhat,
                   QV_ADDR4_ARGS(e), uRange);
        qvLog(3, "SocketUDP4::HoleSendExtCnnt, %s. AddrCnnt=%u.%u.%u.%u:%u, PortRange=%u", pWhat,
              QV_ADDR4_ARGS(e), uRange);
    }
}

void CQVUDP4HoleRoute::ExtUpdate(Hole* pHole, const QVNetAddr4& src, const QVNetAddr4* pAddrs)
{
    // pAddrs: the four addresses of an external connect message.
    if (!qvAddr4Equal(pAddrs[0], m_pEnv->HolePub()))
        pHole->flags |= Hole::kHeader;
    pHole->hole = src;
    pHole->seen = Plain(pAddrs[0]);
    pHole->priv = Plain(pAddrs[3]);
}

void CQVUDP4HoleRoute::ExtCnntRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, int fd)
{
    QVNetAddr4 a[4];
    if (!qvUDP4AddrsRead(p, uLen, a, 4))
        return;
    if (m_pEnv->HolePub().ip == 0)
        return;
    Hole* pHole = m_pTab->Find(Plain(a[1]));
    // No hole is made for an unsolicited request; a reached hole keeps its
    // address unless the request comes from it.
    if (pHole == nullptr)
        return;
    const bool bReached = (pHole->flags & Hole::kReached) != 0;
    int fdReply = fd;
    if (bReached ? qvAddr4Equal(src, pHole->hole) : m_pTab->IntroOpen(*pHole)) {
        pHole->flags &= ~Hole::kDirectOnly;
        ExtUpdate(pHole, src, a);
        // A hole bound to a spray socket answers through that socket.
        fdReply = m_pEnv->HoleSprayCnntRequest(pHole, src, fd);
        m_pEnv->HolePortTrack(Plain(a[0]));
    }
    qvDebugOut("SocketUDP4::ActExtCnntRequest, AddrSrc=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
               "AddrPrivRmt=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(pHole->main), QV_ADDR4_ARGS(pHole->hole), QV_ADDR4_ARGS(pHole->priv));
    qvLog(3,
          "SocketUDP4::ActExtCnntRequest, AddrSrc=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
          "AddrPrivRmt=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(pHole->main), QV_ADDR4_ARGS(pHole->hole), QV_ADDR4_ARGS(pHole->priv));
    p[1] = QV_UDP4_EXT_CNNT_REPLY;
    qvAddr4Write(p + 4, Plain(src));
    qvAddr4Write(p + 28, Plain(m_pEnv->HoleLocal()));
    m_pEnv->HoleSendOn(fdReply, p, QV_UDP4_EXT_CNNT_SIZE, src);
}

bool CQVUDP4HoleRoute::ExtCnntReply(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src,
                                    uint8_t ucKind, int fd, QVNetAddr4* pPeer)
{
    QVNetAddr4 a[4];
    if (!qvUDP4AddrsRead(p, uLen, a, 4))
        return false;
    const QVNetAddr4 dst = Plain(a[2]);
    Hole* pHole = m_pTab->Find(dst);
    // Only an answer to one of our own requests counts.
    const bool bLocal = ucKind == QV_UDP4_EXT_LCL_CNNT_REPLY;
    // A spray's pass steps ask hundreds of ports: HoleSprayAsked knows
    // them.
    if (pHole == nullptr ||
        (!m_pTab->AskedHas(*pHole, src) && (bLocal || !m_pEnv->HoleSprayAsked(*pHole, src))))
        return false;
    ExtUpdate(pHole, src, a);
    pHole->flags |= Hole::kReached;
    pHole->lastRecv = m_pEnv->HoleSeconds();
    if (!bLocal) {
        m_pEnv->HoleSprayPassiveEnd(pHole);
        m_pEnv->HoleSprayCnntRequest(pHole, src, fd);
    }
    m_pEnv->HoleFwdDrop(pHole);
    const char* pName = bLocal ? "ActExtLclCnntReply" : "ActExtCnntReply";
    qvDebugOut("SocketUDP4::%s, AddrDst=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
               "AddrPrivRmt=%u.%u.%u.%u:%u",
               pName, QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(pHole->hole), QV_ADDR4_ARGS(pHole->priv));
    qvLog(3,
          "SocketUDP4::%s, AddrDst=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
          "AddrPrivRmt=%u.%u.%u.%u:%u",
          pName, QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(pHole->hole), QV_ADDR4_ARGS(pHole->priv));
    if (!bLocal)
        m_pEnv->HolePortTrack(Plain(a[0]));
    *pPeer = dst;
    return true;
}
