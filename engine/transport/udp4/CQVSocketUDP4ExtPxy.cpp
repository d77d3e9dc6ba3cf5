// Client: introductions through helpers between peers behind different
// public IPs (external proxy messages 0x8F to 0x92) and the external connect
// request and reply (0x93, 0x94; the local form 0x98 is answered the same
// way). The requester names its peer and its own predicted connect
// addresses; the helper forwards to the peer, which answers with its own;
// both then send connect requests at the addresses the other side's NAT is
// predicted to open. Both modes relay 0x8F and 0x91 as a helper.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"
#include "qvOsSocket.h"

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

int CQVSocketUDP4::SockSendOn(int fd, const uint8_t* p, uint32_t uLen, const QVNetAddr4& dst)
{
    if (fd < 0 || fd == m_hSocket)
        return SockSend64(p, uLen, dst);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = dst.ip;
    sa.sin_port = htons(dst.port);
    const ssize_t n =
        qvOsSocketSendTo(fd, p, uLen, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    return n > 0 ? static_cast<int>(n) : -1;
}

bool CQVSocketUDP4::IsHelperSource(const QVNetAddr4& src) const
{
    if (qvAddr4Equal(src, m_addrMain))
        return true;
    for (const Helper& h : m_helper) {
        if (h.addr.ip != 0 && qvAddr4Equal(h.addr, src))
            return true;
    }
    return false;
}

uint32_t CQVSocketUDP4::HoleCnntAddrs(Hole* pHole, QVNetAddr4* pOut, uint32_t uMax)
{
    QVNetAddr4 seen[QV_UDP4_HELPERS];
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i)
        seen[i] = m_helper[i].seen;
    QVUDP4PredictIn in{};
    in.nat = m_nat;
    in.pub = Plain(m_addrPub);
    in.server = m_addrMain;
    in.peer = pHole->main;
    in.pSeen = seen;
    in.seenCount = QV_UDP4_HELPERS;
    in.now = m_uTick.load();
    return qvUDP4PredictCnnt(in, &pHole->predict, pOut, uMax);
}

// ---- External proxy request ----

void CQVSocketUDP4::HoleSendExtPxy(Hole* pHole, const QVNetAddr4& helper, const QVNetAddr4* pDst,
                                   uint32_t uCount)
{
    if (!qvAddr4Complete(helper))
        return;
    HoleSprayReopen();
    QVUDP4ExtPxy m{};
    m.kind = QV_UDP4_EXT_PXY_REQ_UP;
    m.full = 1;
    m.pub = Plain(m_addrPub);
    m.dst = pHole->main;
    HoleCnntAddrs(pHole, m.cnnt, QV_UDP4_CNNT_ADDRS);
    if (pDst == nullptr || uCount == 0) {
        pDst = &pHole->main;
        uCount = 1;
    }
    for (uint32_t i = 0; i < uCount && i < QV_UDP4_CNNT_ADDRS; ++i)
        m.aim[i] = pDst[i];
    m.reqType = m_nat.type & 0xFFFF;
    m.reqRute = m_nat.rute;
    m.reqKeep = m_nat.keep;
    m.reqLocal = Plain(m_addrLocal);
    HoleSprayFill(pHole, &m);
    uint8_t buf[QV_UDP4_EXT_PXY_SIZE];
    const uint32_t uSize = qvUDP4ExtPxyWrite(m, buf);
    SockSend64(buf, uSize, helper);
    m_holeTab.IntroMark(pHole);
}

void CQVSocketUDP4::ActExtPxyUp(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, uint8_t ucKind)
{
    if (uLen < QV_UDP4_EXT_PXY_SHORT)
        return;
    const uint32_t uSize = uLen > QV_UDP4_EXT_PXY_SIZE ? QV_UDP4_EXT_PXY_SIZE : uLen;
    QVNetAddr4 to{};
    if (ucKind == QV_UDP4_EXT_PXY_REQ_UP) {
        to = Plain(qvAddr4Read(p + 20));
        p[1] = QV_UDP4_EXT_PXY_REQ_DOWN;
        qvAddr4Write(p + 4, Plain(src));
    } else {
        to = Plain(qvAddr4Read(p + 4));
        p[1] = QV_UDP4_EXT_PXY_REPLY_DOWN;
    }
    CQVAutoLock guard(m_lock);
    // A helper relays only to a public peer, and a server only to its own
    // clients: the destination is the sender's choice.
    if (!qvAddr4Complete(to) || !IsPublic(to.ip) || qvAddr4Equal(to, src))
        return;
    if (m_uServer && !m_server.IsClient(to))
        return;
    SockSend64(p, uSize, to);
}

// ---- External proxy request, destination side ----

void CQVSocketUDP4::ActExtPxyRequestDown(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVUDP4ExtPxy m{};
    if (!qvUDP4ExtPxyRead(p, uLen, &m))
        return;
    CQVAutoLock guard(m_lock);
    const QVNetAddr4 requester = Plain(m.pub);
    if (m_addrPub.ip == 0 || !qvAddr4Complete(requester) || !IsPublic(requester.ip) ||
        requester.ip == m_addrPub.ip)
        return;
    uint32_t uUse = CountUsable(m.cnnt, QV_UDP4_CNNT_ADDRS);
    uint8_t ucFlags = 0;
    const uint32_t uMyType = m_nat.type & QV_NAT_TYPE_MASK;
    if ((m.reqType & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC && uMyType == QV_NAT_SYMMETRIC) {
        if (m_nat.rute == 3) {
            if (m.reqRute == 3)
                uUse = 0;
        } else if (m.reqRute == 3) {
            const QVNetAddr4& aim = m.aim[0];
            const bool bMatch = aim.ip == m_nat.sameIp && aim.port >= m_nat.data[0] &&
                aim.port < m_nat.data[0] + m_nat.data[1];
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
    Hole* pHole = m_holeTab.Alloc(requester);
    if (pHole == nullptr)
        return;
    pHole->flags &= ~kHoleDirectOnly;
    pHole->natType = m.reqType;
    pHole->natKeep = m.reqKeep;
    m_holeTab.IntroMark(pHole);
    if (uUse != 0)
        HoleSendExtCnnt(pHole, m.cnnt, QV_UDP4_CNNT_ADDRS);
    QVUDP4ExtPxy reply = m;
    if (m.full) {
        m_holeTab.SendExtLclCnnt(pHole, m.reqLocal);
        HoleSprayAnswer(pHole, m, &reply);
    }
    pHole->flags |= kHoleExtDone;
    for (QVNetAddr4& a : reply.aim)
        a = QVNetAddr4{};
    HoleCnntAddrs(pHole, reply.aim, QV_UDP4_CNNT_ADDRS);
    reply.kind = QV_UDP4_EXT_PXY_REPLY_UP;
    reply.flags = static_cast<uint8_t>((reply.flags & QV_UDP4_EXTPXY_SPRAY) | ucFlags);
    reply.dstType = m_nat.type & 0xFFFF;
    reply.dstRute = m_nat.rute;
    reply.dstKeep = m_nat.keep;
    if (m.full)
        reply.dstLocal = Plain(m_addrLocal);
    uint8_t buf[QV_UDP4_EXT_PXY_SIZE];
    const uint32_t uSize = qvUDP4ExtPxyWrite(reply, buf);
    SockSend64(buf, uSize, src);
}

// ---- External proxy reply, requester side ----

void CQVSocketUDP4::ActExtPxyReplyDown(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVUDP4ExtPxy m{};
    if (!qvUDP4ExtPxyRead(p, uLen, &m))
        return;
    const QVNetAddr4 dst = Plain(m.dst);
    bool bGiveUp = false;
    {
        CQVAutoLock guard(m_lock);
        Hole* pHole = m_holeTab.Find(dst);
        // Replies come through a helper of this node, the server or the
        // helper the request went through.
        if (pHole == nullptr || (!IsHelperSource(src) && !qvAddr4Equal(src, pHole->relay)))
            return;
        uint32_t uUse = CountUsable(m.aim, QV_UDP4_CNNT_ADDRS);
        bool bAgain = false;
        const uint32_t uMyType = m_nat.type & QV_NAT_TYPE_MASK;
        if ((m.dstType & QV_NAT_TYPE_MASK) == QV_NAT_SYMMETRIC && uMyType == QV_NAT_SYMMETRIC) {
            if (m.dstRute == 3 && m_nat.rute == 3) {
                uUse = 0;
                bGiveUp = true;
            } else if (m.dstRute != 0 && m_nat.rute == 3 && (m.flags & QV_UDP4_EXTPXY_AGAIN)) {
                uUse = 0;
                bAgain = true;
            }
        }
        pHole->natType = m.dstType;
        pHole->natKeep = m.dstKeep;
        m_holeTab.IntroMark(pHole);
        if (bAgain) {
            HoleSendExtPxy(pHole, src, m.aim, QV_UDP4_CNNT_ADDRS);
        } else {
            if (uUse != 0)
                HoleSendExtCnnt(pHole, m.aim, QV_UDP4_CNNT_ADDRS);
            if (m.full) {
                m_holeTab.SendExtLclCnnt(pHole, m.dstLocal);
                HoleSprayStep(pHole, m, src);
            }
        }
        pHole->flags |= kHoleExtDone;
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
        PortTrack(Plain(m.seen));
    }
    if (bGiveUp) {
        // Both NATs move the public port with the destination: no direct
        // path can open, the connection manager tries relays.
        const QVNetAddr peer = qvAddr4ToAddr(dst);
        m_pProc->OnConnect(QV_ADDRTYPE_UDP4, &peer, 0);
    }
}

// ---- External connect ----

void CQVSocketUDP4::HoleSendExtCnnt(Hole* pHole, const QVNetAddr4* pList, uint32_t uCount)
{
    pHole->lastSend = m_uTick.load();
    m_holeTab.IntroMark(pHole);
    uint8_t buf[QV_UDP4_EXT_CNNT_SIZE];
    QVNetAddr4 a[4] = {QVNetAddr4{}, Plain(m_addrPub), pHole->main, Plain(m_addrLocal)};
    auto sendTo = [&](const QVNetAddr4& to) {
        a[0] = Plain(to);
        qvUDP4AddrsWrite(buf, QV_UDP4_EXT_CNNT_REQUEST, 0, a, 4);
        SockSend64(buf, sizeof(buf), a[0]);
    };
    if (qvAddr4Complete(pHole->hole) && !qvAddr4Equal(pHole->hole, pHole->main)) {
        sendTo(pHole->hole);
        m_holeTab.AskedAdd(pHole, pHole->hole, 1);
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
        m_holeTab.AskedAdd(pHole, pHole->main, 1);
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
        m_holeTab.AskedAdd(pHole, Plain(e), uRange);
        const char* pWhat = i == 0 ? "first" : "Extend";
        qvDebugOut("SocketUDP4::HoleSendExtCnnt, %s. AddrCnnt=%u.%u.%u.%u:%u, PortRange=%u", pWhat,
                   QV_ADDR4_ARGS(e), uRange);
        qvLog(3, "SocketUDP4::HoleSendExtCnnt, %s. AddrCnnt=%u.%u.%u.%u:%u, PortRange=%u", pWhat,
              QV_ADDR4_ARGS(e), uRange);
    }
}

void CQVSocketUDP4::HoleExtUpdate(Hole* pHole, const QVNetAddr4& src, const QVNetAddr4* pAddrs)
{
    // pAddrs: the four addresses of an external connect message.
    if (!qvAddr4Equal(pAddrs[0], m_addrPub))
        pHole->flags |= kHoleHeader;
    pHole->hole = src;
    pHole->seen = Plain(pAddrs[0]);
    pHole->priv = Plain(pAddrs[3]);
}

void CQVSocketUDP4::ActExtCnntRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, int fd)
{
    QVNetAddr4 a[4];
    if (!qvUDP4AddrsRead(p, uLen, a, 4))
        return;
    CQVAutoLock guard(m_lock);
    if (m_addrPub.ip == 0)
        return;
    Hole* pHole = m_holeTab.Find(Plain(a[1]));
    // No hole is made for an unsolicited request; a reached hole keeps its
    // address unless the request comes from it.
    if (pHole == nullptr)
        return;
    const bool bReached = (pHole->flags & kHoleReached) != 0;
    int fdReply = fd;
    if (bReached ? qvAddr4Equal(src, pHole->hole) : m_holeTab.IntroOpen(*pHole)) {
        pHole->flags &= ~kHoleDirectOnly;
        HoleExtUpdate(pHole, src, a);
        // A hole bound to a spray socket answers through that socket.
        fdReply = HoleSprayCnntRequest(pHole, src, fd);
        PortTrack(Plain(a[0]));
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
    qvAddr4Write(p + 28, Plain(m_addrLocal));
    SockSendOn(fdReply, p, QV_UDP4_EXT_CNNT_SIZE, src);
}

void CQVSocketUDP4::ActExtCnntReply(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src,
                                    uint8_t ucKind, int fd)
{
    QVNetAddr4 a[4];
    if (!qvUDP4AddrsRead(p, uLen, a, 4))
        return;
    const QVNetAddr4 dst = Plain(a[2]);
    {
        CQVAutoLock guard(m_lock);
        Hole* pHole = m_holeTab.Find(dst);
        // Only an answer to one of our own requests counts.
        const bool bLocal = ucKind == QV_UDP4_EXT_LCL_CNNT_REPLY;
        // A spray's pass steps ask hundreds of ports: HoleSprayAsked knows
        // them.
        if (pHole == nullptr ||
            (!m_holeTab.AskedHas(*pHole, src) && (bLocal || !HoleSprayAsked(*pHole, src))))
            return;
        HoleExtUpdate(pHole, src, a);
        pHole->flags |= kHoleReached;
        pHole->lastRecv = m_uTick.load();
        if (!bLocal) {
            HoleSprayPassiveEnd(pHole);
            HoleSprayCnntRequest(pHole, src, fd);
        }
        HoleFwdDrop(pHole);
        const char* pName = bLocal ? "ActExtLclCnntReply" : "ActExtCnntReply";
        qvDebugOut("SocketUDP4::%s, AddrDst=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
                   "AddrPrivRmt=%u.%u.%u.%u:%u",
                   pName, QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(pHole->hole),
                   QV_ADDR4_ARGS(pHole->priv));
        qvLog(3,
              "SocketUDP4::%s, AddrDst=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
              "AddrPrivRmt=%u.%u.%u.%u:%u",
              pName, QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(pHole->hole), QV_ADDR4_ARGS(pHole->priv));
        if (!bLocal)
            PortTrack(Plain(a[0]));
    }
    const QVNetAddr peer = qvAddr4ToAddr(dst);
    m_pProc->OnConnect(QV_ADDRTYPE_UDP4, &peer, 1);
}
