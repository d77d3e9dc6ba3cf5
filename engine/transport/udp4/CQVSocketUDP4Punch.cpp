// Client: introductions through the server between peers behind the same
// public IP (proxy messages 0x83 to 0x86), the connect request and reply
// that find the private or hairpin path between them (0x89, 0x8A), and the
// small datagrams of peers behind other public IPs: external hole request
// and reply (0x95, 0x96) and external local connect (0x97, 0x98).
//
// A handler reads the datagram, then takes the main lock for the hole; a
// connect reply calls OnConnect after the lock is released.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"
#include "qvOsSocket.h"

namespace {

// Clears the extra field on a copy, so the caller's value stays as it was. Addresses are passed
// through this before they go into a datagram or serve as a lookup key for a hole, which keeps a
// leftover extra value out of both.
QVNetAddr4 Plain(QVNetAddr4 a)
{
    a.extra = 0;
    return a;
}

} // namespace

// Sends on a particular descriptor. A negative fd or the main socket goes through SockSend64;
// another descriptor gets a plain IPv4 send. Returns the byte count, or -1 when the send fails or
// reports zero bytes.
int CQVSocketUDP4::SockSendOn(int fd, const uint8_t* p, uint32_t uLen, const QVNetAddr4& dst)
{
    if (fd < 0 || fd == m_hSocket)
        return SockSend64(p, uLen, dst);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The IP is copied unchanged because it is already held in network order, while the port is
    // held in host order and needs htons.
    sa.sin_addr.s_addr = dst.ip;
    sa.sin_port = htons(dst.port);
    const ssize_t n =
        qvOsSocketSendTo(fd, p, uLen, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    return n > 0 ? static_cast<int>(n) : -1;
}

// ---- Proxy introductions through the server ----

void CQVSocketUDP4::HoleSendProxy(Hole* pHole, const QVNetAddr4& relay)
{
    qvDebugOut("SocketUDP4::HoleSendProxy, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(pHole->main));
    uint8_t buf[QV_UDP4_PXY_SIZE];
    // Address slot i of these datagrams lies at offset 4 + 8 * i, so slot 3 is at 28 and slot 4 at
    // 36. Slot 3 names the wanted peer; slot 4 stays empty here and is filled by that peer with
    // its local address.
    const QVNetAddr4 a[5] = {Plain(m_addrPub), Plain(m_addrLocal), QVNetAddr4{}, pHole->main,
                             QVNetAddr4{}};
    qvUDP4AddrsWrite(buf, QV_UDP4_PXY_REQ_UP, 0, a, 5);
    SockSend64(buf, sizeof(buf), relay);
    HoleIntroMark(pHole);
}

// The side that is being asked for. It replies through the sender of the datagram, then makes or
// reuses a hole for the requester and starts its own connect requests, so both peers send towards
// each other at about the same time.
void CQVSocketUDP4::ActProxyRequestDown(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, uLen, a, 5))
        return;
    CQVAutoLock guard(m_lock);
    // Only the IP of slot 3 is compared, not the port: the introduction is meant for peers behind
    // one public IP. Slot 0 must be complete because it becomes the key of the hole.
    if (m_addrPub.ip == 0 || a[3].ip != m_addrPub.ip || !qvAddr4Complete(a[0]))
        return;
    // Answered through the server with this node's local address.
    p[1] = QV_UDP4_PXY_REPLY_UP;
    // Offset 36 is slot 4 (4 + 8 * 4), which ActProxyReplyDown reads as the peer's private
    // address. The other slots go back as received, so slot 3 still tells the requester which hole
    // the reply belongs to.
    qvAddr4Write(p + 36, Plain(m_addrLocal));
    // Sent before the hole is allocated, so the requester gets its answer even if HoleAlloc
    // returns null. The addresses used below were copied into a[] earlier, so rewriting the buffer
    // does not affect them.
    SockSend64(p, QV_UDP4_PXY_SIZE, src);
    const QVNetAddr4 requester = Plain(a[0]);
    const QVNetAddr4 priv = Plain(a[1]);
    qvDebugOut("SocketUDP4::ActProxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, "
               "AddrSrcPriv=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(requester), QV_ADDR4_ARGS(priv));
    qvLog(3, "SocketUDP4::ActProxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, AddrSrcPriv=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(requester), QV_ADDR4_ARGS(priv));
    Hole* pHole = HoleAlloc(requester);
    if (pHole == nullptr)
        return;
    pHole->flags &= ~kHoleDirectOnly;
    pHole->priv = priv;
    HoleIntroMark(pHole);
    HoleSendCnnt(pHole, false);
}

// The requester's side: slot 3 finds the hole and slot 4 supplies the private address that
// HoleSendCnnt can then try. A reply that matches no existing hole is dropped; none is created
// here.
void CQVSocketUDP4::ActProxyReplyDown(const uint8_t* p, uint32_t uLen, const QVNetAddr4&)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, uLen, a, 5))
        return;
    CQVAutoLock guard(m_lock);
    const QVNetAddr4 dst = Plain(a[3]);
    const QVNetAddr4 priv = Plain(a[4]);
    qvDebugOut("SocketUDP4::ActProxyReplyDown, AddrDst=%u.%u.%u.%u:%u, AddrDstPriv=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(priv));
    qvLog(3, "SocketUDP4::ActProxyReplyDown, AddrDst=%u.%u.%u.%u:%u, AddrDstPriv=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(priv));
    Hole* pHole = HoleFind(dst);
    if (pHole == nullptr)
        return;
    pHole->priv = priv;
    HoleIntroMark(pHole);
    HoleSendCnnt(pHole, false);
}

// ---- Connect request and reply (same public IP) ----

void CQVSocketUDP4::HoleSendCnnt(Hole* pHole, bool bToMain)
{
    qvDebugOut("SocketUDP4::HoleSendCnnt, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(pHole->main));
    pHole->lastSend = m_uTick.load();
    HoleIntroMark(pHole);
    uint8_t buf[QV_UDP4_CNNT_SIZE];
    QVNetAddr4 a[5] = {Plain(m_addrPub), Plain(m_addrLocal), QVNetAddr4{}, pHole->main,
                       QVNetAddr4{}};
    // The datagram is written again for each copy because slot 2 changes between sends. Recording
    // the destination with HoleAskedAdd is essential: ActCnntReply ignores a reply whose source
    // was not asked.
    auto sendTo = [&](const QVNetAddr4& to) QV_REQUIRES(m_lock) {
        qvUDP4AddrsWrite(buf, QV_UDP4_CNNT_REQUEST, QV_UDP4_CNNT_HEADER_REQ, a, 5);
        SockSend64(buf, sizeof(buf), to);
        HoleAskedAdd(pHole, to, 1);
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

// Chooses the path from the source address. A source with the peer's own public IP came by
// hairpin; a non-public source is the direct private path, which wins. If the hairpin datagram
// arrives first, a later private one replaces it; if the private one came first, hairpin only adds
// its flag. Another public source changes nothing. The caller holds the main lock.
void CQVSocketUDP4::HoleCnntUpdate(Hole* pHole, const QVNetAddr4& src, const QVNetAddr4& seen)
{
    if (src.ip == pHole->main.ip) {
        pHole->flags |= kHoleLocalNat;
        if (!(pHole->flags & kHolePrivate)) {
            pHole->hole = src;
            pHole->seen = Plain(seen);
        }
    } else if (!IsPublic(src.ip)) {
        // One private address may belong to one hole only, so another hole that still claims it is
        // freed before this one takes it. The test against pHole keeps the hole being updated from
        // freeing itself.
        Hole* pOther = HoleFindByHole(src);
        if (pOther != nullptr && pOther != pHole)
            HoleFree(pOther);
        pHole->flags |= kHolePrivate;
        pHole->hole = src;
        pHole->seen = Plain(seen);
    }
}

// Answers a peer's connect request and may adopt its source as the path. The reply goes out for a
// known hole even when the source was not adopted, but the hole becomes reached only in
// ActCnntReply, once our own request is answered.
void CQVSocketUDP4::ActCnntRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, uLen, a, 5))
        return;
    CQVAutoLock guard(m_lock);
    if (m_addrPub.ip == 0)
        return;
    const QVNetAddr4 requester = Plain(a[0]);
    Hole* pHole = HoleFind(requester);
    // No hole is made for an unsolicited request; a reached hole keeps its
    // address unless the request comes from it.
    if (pHole == nullptr)
        return;
    const bool bReached = (pHole->flags & kHoleReached) != 0;
    // A reached hole accepts updates only from its current address. One not yet reached accepts a
    // new source only while its introduction is open, which is why the send and proxy paths call
    // HoleIntroMark.
    if (bReached ? qvAddr4Equal(src, pHole->hole) : HoleIntroOpen(*pHole)) {
        pHole->flags &= ~kHoleDirectOnly;
        HoleCnntUpdate(pHole, src, a[2]);
        if (p[2] & QV_UDP4_CNNT_HEADER_REQ)
            pHole->flags |= kHoleHeader;
    }
    const uint32_t bPrivate = (pHole->flags & kHolePrivate) ? 1 : 0;
    const uint32_t bLocalNat = (pHole->flags & kHoleLocalNat) ? 1 : 0;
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
    // Slot 2 returns the address the request was seen from, which the requester stores as seen.
    // Slot 3 is then overwritten with this node's public address, the key by which ActCnntReply
    // finds the hole.
    qvAddr4Write(p + 20, src);
    qvAddr4Write(p + 28, Plain(m_addrPub));
    qvAddr4Write(p + 36, Plain(m_addrLocal));
    SockSend64(p, QV_UDP4_CNNT_SIZE, src);
}

// Completes the connect exchange: the hole takes the answering path, is stamped as heard from and
// marked reached, and the socket layer is told of the peer.
void CQVSocketUDP4::ActCnntReply(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 a[5];
    if (!qvUDP4AddrsRead(p, uLen, a, 5))
        return;
    const QVNetAddr4 replier = Plain(a[3]);
    {
        CQVAutoLock guard(m_lock);
        Hole* pHole = HoleFind(replier);
        // Only an answer to one of our own requests counts.
        if (pHole == nullptr || !HoleAskedHas(*pHole, src))
            return;
        HoleCnntUpdate(pHole, src, a[2]);
        pHole->lastRecv = m_uTick.load();
        if (p[2] & QV_UDP4_CNNT_HEADER_REP)
            pHole->flags |= kHoleHeader;
        // From here on ActCnntRequest and the external request handlers no longer move this hole
        // to a different source address.
        pHole->flags |= kHoleReached;
        HoleFwdDrop(pHole);
        const uint32_t bPrivate = (pHole->flags & kHolePrivate) ? 1 : 0;
        const uint32_t bLocalNat = (pHole->flags & kHoleLocalNat) ? 1 : 0;
        qvDebugOut("SocketUDP4::ActCnntReply. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, "
                   "Private=%u, LocalNat=%u",
                   QV_ADDR4_ARGS(replier), QV_ADDR4_ARGS(src), bPrivate, bLocalNat);
        qvLog(3,
              "SocketUDP4::ActCnntReply. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, "
              "Private=%u, LocalNat=%u",
              QV_ADDR4_ARGS(replier), QV_ADDR4_ARGS(src), bPrivate, bLocalNat);
    }
    // Built from the local copy of the replier's address, since the hole may be freed by another
    // thread once the lock is released.
    const QVNetAddr peer = qvAddr4ToAddr(replier);
    m_pProc->OnConnect(QV_ADDRTYPE_UDP4, &peer, 1);
}

// ---- External hole request and reply ----

void CQVSocketUDP4::HoleSendExtHole(Hole* pHole, const QVNetAddr4& to, uint32_t uTtl)
{
    uint8_t buf[QV_UDP4_EXT_HOLE_SIZE];
    const QVNetAddr4 a[2] = {Plain(m_addrPub), pHole->main};
    qvUDP4AddrsWrite(buf, QV_UDP4_EXT_HOLE_REQUEST, 0, a, 2);
    SockSendTtl(buf, sizeof(buf), to, uTtl);
    HoleAskedAdd(pHole, to, 1);
}

// Lets an introduced but unreached hole take the source address, then replies. Only slot 0 is
// rewritten; slot 1 still holds this node's address as the requester knows it, and ActExtHoleReply
// uses it as the key.
void CQVSocketUDP4::ActExtHoleRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 a[2];
    if (!qvUDP4AddrsRead(p, uLen, a, 2))
        return;
    CQVAutoLock guard(m_lock);
    if (m_addrPub.ip == 0)
        return;
    if (Hole* pHole = HoleFind(Plain(a[0]))) {
        const bool bReached = (pHole->flags & kHoleReached) != 0;
        if (!bReached && HoleIntroOpen(*pHole))
            pHole->hole = src;
    }
    // Answered in place (also without a hole): this node's public address.
    p[1] = QV_UDP4_EXT_HOLE_REPLY;
    qvAddr4Write(p + 4, Plain(m_addrPub));
    SockSend64(p, QV_UDP4_EXT_HOLE_SIZE, src);
}

// Accepts a reply only from an address that HoleSendExtHole or another request recorded as asked.
// It refreshes the hole's address and receive time, but neither marks the hole reached nor calls
// OnConnect.
void CQVSocketUDP4::ActExtHoleReply(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 a[2];
    if (!qvUDP4AddrsRead(p, uLen, a, 2))
        return;
    CQVAutoLock guard(m_lock);
    Hole* pHole = HoleFind(Plain(a[1]));
    if (pHole == nullptr || !HoleAskedHas(*pHole, src))
        return;
    pHole->hole = src;
    pHole->lastRecv = m_uTick.load();
}

// ---- External local connect ----

void CQVSocketUDP4::HoleSendExtLclCnnt(Hole* pHole, const QVNetAddr4& local)
{
    if (!qvAddr4Complete(local))
        return;
    pHole->lastSend = m_uTick.load();
    HoleIntroMark(pHole);
    uint8_t buf[QV_UDP4_EXT_CNNT_SIZE];
    // Slot 0 leaves empty; the receiver writes the address it saw there, at offset 4, in its
    // reply. Slot 2 names the intended peer so that a different host can recognise a misdirected
    // request.
    const QVNetAddr4 a[4] = {QVNetAddr4{}, Plain(m_addrPub), pHole->main, Plain(m_addrLocal)};
    qvUDP4AddrsWrite(buf, QV_UDP4_EXT_LCL_CNNT_REQUEST, 0, a, 4);
    const QVNetAddr4 to = Plain(local);
    SockSend64(buf, sizeof(buf), to);
    HoleAskedAdd(pHole, to, 1);
    qvDebugOut("SocketUDP4::HoleSendExtLclCnnt, AddrDst=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(to));
    qvLog(3, "SocketUDP4::HoleSendExtLclCnnt, AddrDst=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(to));
}

void CQVSocketUDP4::ActExtLclCnntRequest(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 a[4];
    if (!qvUDP4AddrsRead(p, uLen, a, 4))
        return;
    CQVAutoLock guard(m_lock);
    // Private addresses repeat between networks, so a request sent to one can land on an unrelated
    // node. Slot 2 must therefore match this node's public address, or the request gets no reply.
    if (m_addrPub.ip == 0 || !qvAddr4Equal(a[2], m_addrPub)) {
        qvDebugOut("SocketUDP4::ActExtLclCnntRequest: dst addr no match!");
        return;
    }
    Hole* pHole = HoleFind(Plain(a[1]));
    if (pHole == nullptr)
        return;
    const bool bReached = (pHole->flags & kHoleReached) != 0;
    // Same rule as in ActCnntRequest: a reached hole listens only to its current address, an
    // unreached one needs an open introduction. The reply below is sent either way.
    if (bReached ? qvAddr4Equal(src, pHole->hole) : HoleIntroOpen(*pHole)) {
        pHole->flags &= ~kHoleDirectOnly;
        if (!qvAddr4Equal(a[0], m_addrPub))
            pHole->flags |= kHoleHeader;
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
    // Reuses the request buffer: slot 0 reports the source as seen here and slot 3, at offset 28,
    // this node's local address. Slots 1 and 2 keep the requester's and this node's public
    // addresses.
    p[1] = QV_UDP4_EXT_LCL_CNNT_REPLY;
    qvAddr4Write(p + 4, src);
    qvAddr4Write(p + 28, Plain(m_addrLocal));
    SockSend64(p, QV_UDP4_EXT_CNNT_SIZE, src);
}
