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

QVNetAddr4 Plain(QVNetAddr4 a)
{
    a.extra = 0;
    return a;
}

} // namespace

bool CQVUDP4HoleTable::Recv(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, QVNetAddr4* pPeer)
{
    switch (p[1]) {
    case QV_UDP4_PXY_REQ_DOWN:
        ProxyRequestDown(p, uLen, src);
        break;
    case QV_UDP4_PXY_REPLY_DOWN:
        ProxyReplyDown(p, uLen, src);
        break;
    case QV_UDP4_CNNT_REQUEST:
        CnntRequest(p, uLen, src);
        break;
    case QV_UDP4_CNNT_REPLY:
        return CnntReply(p, uLen, src, pPeer);
    case QV_UDP4_EXT_HOLE_REQUEST:
        ExtHoleRequest(p, uLen, src);
        break;
    case QV_UDP4_EXT_HOLE_REPLY:
        ExtHoleReply(p, uLen, src);
        break;
    case QV_UDP4_EXT_LCL_CNNT_REQUEST:
        ExtLclCnntRequest(p, uLen, src);
        break;
    default:
        break;
    }
    return false;
}

CQVUDP4HoleTable::Hole* CQVUDP4HoleTable::Alloc(const QVNetAddr4& main)
{
    bool bNew = false;
    Hole* pHole = Add(main, &bNew);
    if (pHole == nullptr || !bNew)
        return pHole;
    // Opens this node's own NAT towards the peer; ttl 4 keeps the requests
    // from reaching a peer NAT that would answer them with a block.
    if (pHole->main.ip != m_pEnv->HolePub().ip) {
        for (uint32_t i = 0; i < kAllocHoleRequests; ++i)
            SendExtHole(pHole, pHole->main, 4);
    }
    return pHole;
}

// ---- Proxy introductions through the server ----

void CQVUDP4HoleTable::SendProxy(Hole* pHole, const QVNetAddr4& relay)
{
    qvDebugOut("SocketUDP4::HoleSendProxy, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(pHole->main));
    uint8_t buf[QV_UDP4_PXY_SIZE];
    const QVNetAddr4 a[5] = {Plain(m_pEnv->HolePub()), Plain(m_pEnv->HoleLocal()), QVNetAddr4{},
                             pHole->main, QVNetAddr4{}};
    qvUDP4AddrsWrite(buf, QV_UDP4_PXY_REQ_UP, 0, a, 5);
    m_pEnv->HoleSend(buf, sizeof(buf), relay);
    IntroMark(pHole);
}

void CQVUDP4HoleTable::ProxyRequestDown(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, uLen, a, 5))
        return;
    if (m_pEnv->HolePub().ip == 0 || a[3].ip != m_pEnv->HolePub().ip || !qvAddr4Complete(a[0]))
        return;
    // Answered through the server with this node's local address.
    p[1] = QV_UDP4_PXY_REPLY_UP;
    qvAddr4Write(p + 36, Plain(m_pEnv->HoleLocal()));
    m_pEnv->HoleSend(p, QV_UDP4_PXY_SIZE, src);
    const QVNetAddr4 requester = Plain(a[0]);
    const QVNetAddr4 priv = Plain(a[1]);
    qvDebugOut("SocketUDP4::ActProxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, "
               "AddrSrcPriv=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(requester), QV_ADDR4_ARGS(priv));
    qvLog(3, "SocketUDP4::ActProxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, AddrSrcPriv=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(requester), QV_ADDR4_ARGS(priv));
    Hole* pHole = Alloc(requester);
    if (pHole == nullptr)
        return;
    pHole->flags &= ~Hole::kDirectOnly;
    pHole->priv = priv;
    IntroMark(pHole);
    SendCnnt(pHole, false);
}

void CQVUDP4HoleTable::ProxyReplyDown(const uint8_t* p, uint32_t uLen, const QVNetAddr4&)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, uLen, a, 5))
        return;
    const QVNetAddr4 dst = Plain(a[3]);
    const QVNetAddr4 priv = Plain(a[4]);
    qvDebugOut("SocketUDP4::ActProxyReplyDown, AddrDst=%u.%u.%u.%u:%u, AddrDstPriv=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(priv));
    qvLog(3, "SocketUDP4::ActProxyReplyDown, AddrDst=%u.%u.%u.%u:%u, AddrDstPriv=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(priv));
    Hole* pHole = Find(dst);
    if (pHole == nullptr)
        return;
    pHole->priv = priv;
    IntroMark(pHole);
    SendCnnt(pHole, false);
}

// ---- Connect request and reply (same public IP) ----

void CQVUDP4HoleTable::SendCnnt(Hole* pHole, bool bToMain)
{
    qvDebugOut("SocketUDP4::HoleSendCnnt, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(pHole->main));
    pHole->lastSend = m_pEnv->HoleSeconds();
    IntroMark(pHole);
    uint8_t buf[QV_UDP4_CNNT_SIZE];
    QVNetAddr4 a[5] = {Plain(m_pEnv->HolePub()), Plain(m_pEnv->HoleLocal()), QVNetAddr4{},
                       pHole->main, QVNetAddr4{}};
    auto sendTo = [&](const QVNetAddr4& to) {
        qvUDP4AddrsWrite(buf, QV_UDP4_CNNT_REQUEST, QV_UDP4_CNNT_HEADER_REQ, a, 5);
        m_pEnv->HoleSend(buf, sizeof(buf), to);
        AskedAdd(pHole, to, 1);
    };
    // Offset 20 names the copy's own destination; the copy to the main
    // address repeats the last one.
    if (qvAddr4Complete(pHole->hole)) {
        a[2] = Plain(pHole->hole);
        sendTo(pHole->hole);
    }
    if (qvAddr4Complete(pHole->priv)) {
        a[2] = Plain(pHole->priv);
        sendTo(pHole->priv);
    }
    if (bToMain)
        sendTo(pHole->main);
}

void CQVUDP4HoleTable::CnntUpdate(Hole* pHole, const QVNetAddr4& src, const QVNetAddr4& seen)
{
    if (src.ip == pHole->main.ip) {
        pHole->flags |= Hole::kLocalNat;
        if (!(pHole->flags & Hole::kPrivate)) {
            pHole->hole = src;
            pHole->seen = Plain(seen);
        }
    } else if (!m_pEnv->HoleIsPublic(src.ip)) {
        Hole* pOther = FindByHole(src);
        if (pOther != nullptr && pOther != pHole)
            Free(pOther);
        pHole->flags |= Hole::kPrivate;
        pHole->hole = src;
        pHole->seen = Plain(seen);
    }
}

void CQVUDP4HoleTable::CnntRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, uLen, a, 5))
        return;
    if (m_pEnv->HolePub().ip == 0)
        return;
    const QVNetAddr4 requester = Plain(a[0]);
    Hole* pHole = Find(requester);
    // No hole is made for an unsolicited request; a reached hole keeps its
    // address unless the request comes from it.
    if (pHole == nullptr)
        return;
    const bool bReached = (pHole->flags & Hole::kReached) != 0;
    if (bReached ? qvAddr4Equal(src, pHole->hole) : IntroOpen(*pHole)) {
        pHole->flags &= ~Hole::kDirectOnly;
        CnntUpdate(pHole, src, a[2]);
        if (p[2] & QV_UDP4_CNNT_HEADER_REQ)
            pHole->flags |= Hole::kHeader;
    }
    const uint32_t bPrivate = (pHole->flags & Hole::kPrivate) ? 1 : 0;
    const uint32_t bLocalNat = (pHole->flags & Hole::kLocalNat) ? 1 : 0;
    qvDebugOut("SocketUDP4::ActCnntRequest. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, "
               "Private=%u, LocalNat=%u",
               QV_ADDR4_ARGS(requester), QV_ADDR4_ARGS(src), bPrivate, bLocalNat);
    qvLog(3,
          "SocketUDP4::ActCnntRequest. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, Private=%u, "
          "LocalNat=%u",
          QV_ADDR4_ARGS(requester), QV_ADDR4_ARGS(src), bPrivate, bLocalNat);
    // Answered in place.
    p[1] = QV_UDP4_CNNT_REPLY;
    p[2] = QV_UDP4_CNNT_HEADER_REP;
    qvAddr4Write(p + 20, src);
    qvAddr4Write(p + 28, Plain(m_pEnv->HolePub()));
    qvAddr4Write(p + 36, Plain(m_pEnv->HoleLocal()));
    m_pEnv->HoleSend(p, QV_UDP4_CNNT_SIZE, src);
}

bool CQVUDP4HoleTable::CnntReply(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src,
                                 QVNetAddr4* pPeer)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, uLen, a, 5))
        return false;
    const QVNetAddr4 replier = Plain(a[3]);
    Hole* pHole = Find(replier);
    // Only an answer to one of our own requests counts.
    if (pHole == nullptr || !AskedHas(*pHole, src))
        return false;
    CnntUpdate(pHole, src, a[2]);
    pHole->lastRecv = m_pEnv->HoleSeconds();
    if (p[2] & QV_UDP4_CNNT_HEADER_REP)
        pHole->flags |= Hole::kHeader;
    pHole->flags |= Hole::kReached;
    m_pEnv->HoleFwdDrop(pHole);
    const uint32_t bPrivate = (pHole->flags & Hole::kPrivate) ? 1 : 0;
    const uint32_t bLocalNat = (pHole->flags & Hole::kLocalNat) ? 1 : 0;
    qvDebugOut("SocketUDP4::ActCnntReply. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, "
               "Private=%u, LocalNat=%u",
               QV_ADDR4_ARGS(replier), QV_ADDR4_ARGS(src), bPrivate, bLocalNat);
    qvLog(3,
          "SocketUDP4::ActCnntReply. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, "
          "Private=%u, LocalNat=%u",
          QV_ADDR4_ARGS(replier), QV_ADDR4_ARGS(src), bPrivate, bLocalNat);
    *pPeer = replier;
    return true;
}

// ---- A reached hole's new source ----

void CQVUDP4HoleTable::CheckSource(Hole* pHole, const QVNetAddr4& src)
{
    if (!SourceCheckDue(pHole))
        return;
    if (pHole->main.ip == m_pEnv->HolePub().ip) {
        // A connect request of the same public IP carries the copy's
        // destination at offset 20.
        uint8_t buf[QV_UDP4_CNNT_SIZE];
        QVNetAddr4 a[5] = {m_pEnv->HolePub(), m_pEnv->HoleLocal(), src, pHole->main, QVNetAddr4{}};
        for (QVNetAddr4& x : a)
            x.extra = 0;
        qvUDP4AddrsWrite(buf, QV_UDP4_CNNT_REQUEST, QV_UDP4_CNNT_HEADER_REQ, a, 5);
        m_pEnv->HoleSend(buf, sizeof(buf), src);
    } else {
        uint8_t buf[QV_UDP4_EXT_CNNT_SIZE];
        QVNetAddr4 a[4] = {src, m_pEnv->HolePub(), pHole->main, m_pEnv->HoleLocal()};
        for (QVNetAddr4& x : a)
            x.extra = 0;
        qvUDP4AddrsWrite(buf, QV_UDP4_EXT_CNNT_REQUEST, 0, a, 4);
        m_pEnv->HoleSend(buf, sizeof(buf), src);
    }
    AskedAdd(pHole, src, 1);
}

// ---- External hole request and reply ----

void CQVUDP4HoleTable::SendExtHole(Hole* pHole, const QVNetAddr4& to, uint32_t uTtl)
{
    uint8_t buf[QV_UDP4_EXT_HOLE_SIZE];
    const QVNetAddr4 a[2] = {Plain(m_pEnv->HolePub()), pHole->main};
    qvUDP4AddrsWrite(buf, QV_UDP4_EXT_HOLE_REQUEST, 0, a, 2);
    m_pEnv->HoleSendTtl(buf, sizeof(buf), to, uTtl);
    AskedAdd(pHole, to, 1);
}

void CQVUDP4HoleTable::ExtHoleRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 a[2];
    if (!qvUDP4AddrsRead(p, uLen, a, 2))
        return;
    if (m_pEnv->HolePub().ip == 0)
        return;
    if (Hole* pHole = Find(Plain(a[0]))) {
        const bool bReached = (pHole->flags & Hole::kReached) != 0;
        if (!bReached && IntroOpen(*pHole))
            pHole->hole = src;
    }
    // Answered in place (also without a hole): this node's public address.
    p[1] = QV_UDP4_EXT_HOLE_REPLY;
    qvAddr4Write(p + 4, Plain(m_pEnv->HolePub()));
    m_pEnv->HoleSend(p, QV_UDP4_EXT_HOLE_SIZE, src);
}

void CQVUDP4HoleTable::ExtHoleReply(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 a[2];
    if (!qvUDP4AddrsRead(p, uLen, a, 2))
        return;
    Hole* pHole = Find(Plain(a[1]));
    if (pHole == nullptr || !AskedHas(*pHole, src))
        return;
    pHole->hole = src;
    pHole->lastRecv = m_pEnv->HoleSeconds();
}

// ---- External local connect ----

void CQVUDP4HoleTable::SendExtLclCnnt(Hole* pHole, const QVNetAddr4& local)
{
    if (!qvAddr4Complete(local))
        return;
    pHole->lastSend = m_pEnv->HoleSeconds();
    IntroMark(pHole);
    uint8_t buf[QV_UDP4_EXT_CNNT_SIZE];
    const QVNetAddr4 a[4] = {QVNetAddr4{}, Plain(m_pEnv->HolePub()), pHole->main,
                             Plain(m_pEnv->HoleLocal())};
    qvUDP4AddrsWrite(buf, QV_UDP4_EXT_LCL_CNNT_REQUEST, 0, a, 4);
    const QVNetAddr4 to = Plain(local);
    m_pEnv->HoleSend(buf, sizeof(buf), to);
    AskedAdd(pHole, to, 1);
    qvDebugOut("SocketUDP4::HoleSendExtLclCnnt, AddrDst=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(to));
    qvLog(3, "SocketUDP4::HoleSendExtLclCnnt, AddrDst=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(to));
}

void CQVUDP4HoleTable::ExtLclCnntRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 a[4];
    if (!qvUDP4AddrsRead(p, uLen, a, 4))
        return;
    if (m_pEnv->HolePub().ip == 0 || !qvAddr4Equal(a[2], m_pEnv->HolePub())) {
        qvDebugOut("SocketUDP4::ActExtLclCnntRequest: dst addr no match!");
        return;
    }
    Hole* pHole = Find(Plain(a[1]));
    if (pHole == nullptr)
        return;
    const bool bReached = (pHole->flags & Hole::kReached) != 0;
    if (bReached ? qvAddr4Equal(src, pHole->hole) : IntroOpen(*pHole)) {
        pHole->flags &= ~Hole::kDirectOnly;
        if (!qvAddr4Equal(a[0], m_pEnv->HolePub()))
            pHole->flags |= Hole::kHeader;
        pHole->hole = src;
        pHole->seen = Plain(a[0]);
        pHole->priv = Plain(a[3]);
    }
    qvDebugOut("SocketUDP4::ActExtLclCnntRequest, AddrSrc=%u.%u.%u.%u:%u, "
               "AddrHole=%u.%u.%u.%u:%u, AddrPrivRmt=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(pHole->main), QV_ADDR4_ARGS(pHole->hole), QV_ADDR4_ARGS(pHole->priv));
    qvLog(3,
          "SocketUDP4::ActExtLclCnntRequest, AddrSrc=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
          "AddrPrivRmt=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(pHole->main), QV_ADDR4_ARGS(pHole->hole), QV_ADDR4_ARGS(pHole->priv));
    p[1] = QV_UDP4_EXT_LCL_CNNT_REPLY;
    qvAddr4Write(p + 4, src);
    qvAddr4Write(p + 28, Plain(m_pEnv->HoleLocal()));
    m_pEnv->HoleSend(p, QV_UDP4_EXT_CNNT_SIZE, src);
}
