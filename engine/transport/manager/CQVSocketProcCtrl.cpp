// The connection control messages 'A' to 'I' on each side, fast connects
// and the building of requests. Everything here runs with m_lock held.
//
// Senders are checked: the replies only the server sends ('I', 'E', 'G')
// are taken only from the server's address, a 'C' only from an address a
// 'B' went to within the last kReplyWindow seconds, and a server forwards a
// 'D' only to one of its own clients.
#include "CQVSocketProc.h"

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvResolve.h"

namespace {

constexpr uint32_t kHeadroom = 64;

bool AddrEmpty(const QVNetAddr& a)
{
    return qvAddrType(&a) == QV_ADDR_NONE;
}

bool Eq(const QVNetAddr& a, const QVNetAddr& b)
{
    return qvAddrEqual(&a, &b);
}

// The preference column's next type for the family of an address (the
// 'E' handler walks it for the main connection's own local address).
uint32_t NextInColumn(uint32_t uSel, const QVNetAddr& family, uint32_t uKind, uint32_t uPrev)
{
    static const uint32_t kCols[3][3][4] = {
        // selection 0: v4, v4 with kind flag, v6
        {{0, 1, 2, 6}, {0, 2, 6, 6}, {3, 4, 5, 6}},
        // selection 1
        {{0, 6, 6, 6}, {0, 6, 6, 6}, {3, 6, 6, 6}},
        // selection 2
        {{1, 2, 6, 6}, {2, 6, 6, 6}, {4, 5, 6, 6}},
    };
    const uint32_t uCol = qvAddrType(&family) != QV_ADDR_IPV4 ? 2 : (uKind ? 1 : 0);
    const uint32_t* col = kCols[uSel <= 2 ? uSel : 0][uCol];
    for (uint32_t i = 0; i < 4 && col[i] != 6; ++i) {
        if (col[i] == uPrev)
            return i + 1 < 4 ? col[i + 1] : 6;
    }
    return col[0];
}

} // namespace

// ---- helpers ----

bool CQVSocketProc::IsMainRelay(uint32_t uAddrType) const
{
    return uAddrType == m_main.conn.uCur && qvAddrTypeIsTcp(uAddrType);
}

bool CQVSocketProc::FromServer(const QVNetAddr& src) const
{
    if (AddrEmpty(m_main.server))
        return false;
    if (Eq(src, m_main.server))
        return true;
    QVNetAddr mapped = m_main.server;
    return m_main.uKind != 0 && m_nat64.AddrMap(&mapped) && Eq(src, mapped);
}

int CQVSocketProc::SendCtrl(uint32_t uAddrType, const QVCtrlMsg& msg, const QVNetAddr& dst,
                            const QVNetAddr* pTunnel, uint32_t uFlag)
{
    IQVSocketDriv* pDriv = uAddrType < kTypes ? m_types[uAddrType].pDriv : nullptr;
    if (pDriv == nullptr || AddrEmpty(dst))
        return -1;
    uint8_t buf[kHeadroom + QV_CTRL_MSG_SIZE];
    if (qvCtrlMsgWrite(msg, buf + kHeadroom, QV_CTRL_MSG_SIZE) != QV_CTRL_MSG_SIZE)
        return -1;
    QVDrivBuf view{buf, kHeadroom, sizeof(buf), QV_CTRL_MSG_SIZE, 0};
    return pDriv->Send(&dst, &view, pTunnel, uFlag);
}

void CQVSocketProc::NoteSent(Peer* pPeer, const QVNetAddr& dst)
{
    if (pPeer == nullptr || AddrEmpty(dst))
        return;
    SentTo* pSlot = nullptr;
    for (SentTo& s : pPeer->sent) {
        if (s.bUsed && Eq(s.addr, dst))
            pSlot = &s;
    }
    if (pSlot == nullptr)
        pSlot = &pPeer->sent[pPeer->uSentNext++ % kSentSlots];
    pSlot->addr = dst;
    pSlot->uSec = Now();
    pSlot->bUsed = true;
}

bool CQVSocketProc::SentRecently(const Peer& peer, const QVNetAddr& src) const
{
    for (const SentTo& s : peer.sent) {
        if (s.bUsed && Eq(s.addr, src) && Now() - s.uSec <= kReplyWindow)
            return true;
    }
    return false;
}

void CQVSocketProc::BuildRequest(QVCtrlMsg& msg, uint8_t ucAction, uint32_t uAddrType,
                                 const QVNetAddr& peerMain, uint32_t uHint)
{
    msg = QVCtrlMsg{};
    msg.action = ucAction;
    msg.hint = static_cast<uint8_t>(uHint);
    msg.srcMain = m_main.local;
    msg.dstMain = peerMain;
    if (uAddrType != m_main.conn.uCur) {
        msg.flags |= QV_CTRL_SRC_TUNNEL;
        msg.srcTunnel = m_types[uAddrType].local;
    }
    if (IsMainRelay(uAddrType))
        msg.flags |= QV_CTRL_VIA_RELAY;
}

void CQVSocketProc::SockConnectFast(uint32_t uAddrType, const QVNetAddr& peerMain,
                                    const QVNetAddr& answer, uint32_t uFromRelay)
{
    qvDebugOut("CQVSocketProc::SockConnectFast: uAddrType=%u, uFromRelay=%u", uAddrType,
               uFromRelay);
    if (uAddrType >= kTypes)
        return;
    Peer* p = FindPeer(peerMain);
    QVCtrlMsg msg;
    BuildRequest(msg, SOCK_ACT_CnntRequest, uAddrType, peerMain, p != nullptr ? p->uHint : kNone);
    const QVNetAddr* pTunnel = p != nullptr && !AddrEmpty(p->second) ? &p->second : nullptr;
    const uint32_t d = !Eq(answer, peerMain) || uFromRelay ? 1 : 0;
    if (uAddrType == QV_ADDRTYPE_UDP4 && d) {
        SendCtrl(uAddrType, msg, peerMain, pTunnel, 0);
        NoteSent(p, peerMain);
    }
    SendCtrl(uAddrType, msg, answer, pTunnel, d);
    NoteSent(p, answer);
}

void CQVSocketProc::KindCheck(Peer& peer, bool bRelayCleared)
{
    IQVSocketDriv* pDriv = peer.uLan != 0 ? m_pDrivers[QV_DRIV_LAN] : DriverOfType(peer.conn.uCur);
    if (pDriv == nullptr)
        return;
    uint32_t uKind = 0;
    pDriv->GetPeerInfo(&peer.main, &uKind, nullptr, nullptr, nullptr);
    if (uKind != peer.uLastKind || bRelayCleared) {
        PostMsg(QV_LOOP_KIND_CHANGED, peer.uSockId, 0);
        peer.uLastKind = uKind;
    }
}

// ---- dispatch ----

void CQVSocketProc::CtrlProc(uint32_t uAddrType, const QVNetAddr& src, const uint8_t* pData,
                             uint32_t uLen)
{
    QVCtrlMsg msg;
    if (!qvCtrlMsgRead(pData, uLen, &msg))
        return;
    if (m_ctrlHook)
        m_ctrlHook(msg.action, uAddrType, src);
    // Connect steps never run over the LAN driver: its peers need none.
    if (uAddrType >= kTypes)
        return;
    switch (msg.action) {
    case SOCK_ACT_CnntTrying:
        SockCnntTrying(uAddrType, src, msg);
        break;
    case SOCK_ACT_CnntRequest:
        SockCnntRequest(uAddrType, src, msg);
        break;
    case SOCK_ACT_CnntReply:
        SockCnntReply(uAddrType, src, msg);
        break;
    case SOCK_ACT_CnntRequestUp:
        SockCnntRequestUp(uAddrType, src, msg);
        break;
    case SOCK_ACT_CnntRequestDown:
        SockCnntRequestDown(uAddrType, src, msg);
        break;
    case SOCK_ACT_CnntReplyUp:
        SockCnntReplyUp(uAddrType, src, msg);
        break;
    case SOCK_ACT_CnntReplyDown:
        SockCnntReplyDown(uAddrType, src, msg);
        break;
    case SOCK_ACT_MainRequest:
        SockMainRequest(uAddrType, src, msg);
        break;
    case SOCK_ACT_MainReply:
        SockMainReply(uAddrType, src, msg);
        break;
    default:
        break;
    }
}

// ---- server side ----

void CQVSocketProc::SockMainRequest(uint32_t uAddrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    if (!m_bServer)
        return;
    if (m_uReqAllow != 0 && m_uReqCount >= m_uReqAllow)
        return;
    ++m_uReqCount;
    msg.action = SOCK_ACT_MainReply;
    msg.flags |= QV_CTRL_SRC_TUNNEL;
    msg.srcTunnel = src;
    SendCtrl(uAddrType, msg, src, nullptr, 0);
}

void CQVSocketProc::SockCnntRequestUp(uint32_t uAddrType, const QVNetAddr&, QVCtrlMsg& msg)
{
    // Only to a client this server knows: else anyone could make the
    // server send datagrams to any address.
    if (!m_bServer || FindPeer(msg.dstMain) == nullptr)
        return;
    msg.action = SOCK_ACT_CnntRequestDown;
    SendCtrl(uAddrType, msg, msg.dstMain, nullptr, 0);
}

void CQVSocketProc::SockCnntReplyUp(uint32_t uAddrType, const QVNetAddr&, QVCtrlMsg& msg)
{
    if (!m_bServer)
        return;
    msg.action = SOCK_ACT_CnntReplyDown;
    SendCtrl(uAddrType, msg, msg.srcMain, nullptr, 0);
}

// ---- client side: the main connection ----

void CQVSocketProc::SockMainReply(uint32_t uAddrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    if (m_bServer)
        return;
    qvDebugOut("CQVSocketProc::SockMainReply: uAddrType=%u, uAction=SOCK_ACT_MainReply", uAddrType);
    if (!FromServer(src) || uAddrType != m_main.conn.uTrying)
        return;
    char text[64];
    qvAddrToText(&msg.srcTunnel, text, sizeof(text));
    qvDebugOut("SocketProc: SockMainReply. AddrType=%u, AddrPub=%s", uAddrType, text);
    if (uAddrType == QV_ADDRTYPE_UDP6 && m_nat64.PrefixSet(&m_main.server, &msg.srcTunnel)) {
        PostMsg(QV_LOOP_NAT64_RESTART, 0, 0);
        return;
    }
    m_types[uAddrType].pub = msg.srcTunnel;
    m_main.local = m_types[uAddrType].local;
    m_main.conn.uCur = m_main.conn.uTrying;
    m_main.conn.uTrying = kNone;
    if (Peer* p = FindPeer(m_main.server)) {
        qvDebugOut("CQVSocketProc::SockMainReply: uAddrType=%u, Main peer exist!", uAddrType);
        p->conn.uCur = m_main.conn.uCur;
        p->conn.uTrying = kNone;
        p->uLan = 0;
        p->second = m_main.server;
        p->seen = m_main.local;
        WaitRemove(*p);
        PostMsg(QV_LOOP_CONNECT_NOTICE_MAIN, p->uSockId, 1);
        KindCheck(*p, false);
    }
    RetryWaiting();
    qvAddrToText(&m_main.local, text, sizeof(text));
    qvDebugOut("SocketProc: SockMainReply. AddrType=%u, AddrMain=%s", uAddrType, text);
    qvLog(3, "SocketProc: SockMainReply. AddrType=%u, AddrMain=%s", uAddrType, text);
}

// ---- client side: the target of a connect ----

// From the hint on: a ready type (with its local address), a type being
// enabled, or one that can be enabled now. 6 when none.
uint32_t CQVSocketProc::UsableTypeForRequest(uint32_t uHint, QVNetAddr* pLocal)
{
    const uint32_t uSel = m_main.conn.uSel;
    uint32_t t = uHint < kNone ? uHint : NextInColumn(uSel, m_main.local, m_main.uKind, kNone);
    for (uint32_t uPass = 0; t < kNone && uPass < 2 * kTypes; ++uPass) {
        AddrType& e = m_types[t];
        if (e.uTrySec <= kTryNever) {
            if (e.uStatus == kReady) {
                *pLocal = e.local;
                return t;
            }
            if (e.uStatus == kEnabled || SockDriverEnable(t, 1))
                return t;
        }
        t = NextInColumn(uSel, m_main.local, m_main.uKind, t);
    }
    return kNone;
}

void CQVSocketProc::SockCnntRequestDown(uint32_t uAddrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    if (m_bServer || !FromServer(src) || uAddrType != m_main.conn.uCur)
        return;
    QVNetAddr local{};
    uint32_t d = UsableTypeForRequest(msg.hint, &local);
    if (d == kNone) {
        Peer* r = FindPeer(msg.srcMain);
        if (r != nullptr && r->conn.uCur != kNone && Now() - r->uLastRecv > kReconnectIdle) {
            qvDebugOut("CQVSocketProc::SockCnntRequestDown: uAddrType=%u, Reconnect peer",
                       uAddrType);
            const uint32_t uNext = NextAdjusted(r, r->conn.uCur);
            PeerReset(*r);
            PostMsg(QV_LOOP_CONNECT_PEER, r->uHandle, uNext);
        }
        d = m_main.conn.uCur;
    }
    if (m_types[d].uStatus == kReady) {
        QVCtrlMsg a{};
        a.action = SOCK_ACT_CnntTrying;
        a.flags = IsMainRelay(d) ? QV_CTRL_RELAYED : 0;
        a.hint = static_cast<uint8_t>(d);
        a.srcMain = msg.srcMain;
        a.dstMain = msg.dstMain;
        const QVNetAddr& dst = (msg.flags & QV_CTRL_SRC_TUNNEL) ? msg.srcTunnel : msg.srcMain;
        const uint32_t uFlag = !Eq(dst, msg.srcMain) || (msg.flags & QV_CTRL_VIA_RELAY) ? 1 : 0;
        SendCtrl(d, a, dst, nullptr, uFlag);
    }
    msg.action = SOCK_ACT_CnntReplyUp;
    msg.flags &= static_cast<uint8_t>(~QV_CTRL_VIA_RELAY);
    msg.hint = static_cast<uint8_t>(d);
    if (IsMainRelay(uAddrType))
        msg.flags |= QV_CTRL_RELAYED;
    if (!AddrEmpty(local)) {
        msg.flags |= QV_CTRL_DST_TUNNEL;
        msg.dstTunnel = local;
    }
    SendCtrl(uAddrType, msg, src, nullptr, 1);
}

void CQVSocketProc::SockCnntRequest(uint32_t uAddrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    char text[64];
    qvAddrToText(&src, text, sizeof(text));
    qvDebugOut("CQVSocketProc::SockCnntRequest: uAddrType=%u, uAction=SOCK_ACT_CnntRequest, "
               "szAddr=%s",
               uAddrType, text);
    if (m_bServer)
        return;
    Peer* p = FindPeer(msg.srcMain);
    if (p != nullptr && !Allowed(p, uAddrType))
        return;
    const uint8_t ucFlagsIn = msg.flags;
    const QVNetAddr srcMain = msg.srcMain;
    msg.action = SOCK_ACT_CnntReply;
    msg.flags &= static_cast<uint8_t>(~(QV_CTRL_VIA_RELAY | QV_CTRL_RELAYED));
    msg.flags |= QV_CTRL_SRC_TUNNEL | QV_CTRL_DST_TUNNEL;
    if (IsMainRelay(uAddrType))
        msg.flags |= QV_CTRL_RELAYED;
    msg.srcTunnel = src;
    msg.dstTunnel = m_types[uAddrType].local;
    const uint32_t uFlag = !Eq(src, srcMain) || (ucFlagsIn & QV_CTRL_VIA_RELAY) ? 1 : 0;
    SendCtrl(uAddrType, msg, src, nullptr, uFlag);
    if (p == nullptr) {
        CacheAdd(uAddrType, srcMain, src, ucFlagsIn & QV_CTRL_VIA_RELAY);
        return;
    }
    if (p->conn.uCur != kNone && Eq(p->tunnel, src))
        return;
    SockConnectFast(uAddrType, srcMain, src, ucFlagsIn & QV_CTRL_VIA_RELAY);
}

// ---- client side: the requester of a connect ----

void CQVSocketProc::SockCnntReplyDown(uint32_t uAddrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    if (m_bServer)
        return;
    qvDebugOut("CQVSocketProc::SockCnntReplyDown: uAddrType=%u, uAction=SOCK_ACT_CnntReplyDown",
               uAddrType);
    if (!FromServer(src) || uAddrType != m_main.conn.uCur)
        return;
    Peer* p = FindPeer(msg.dstMain);
    if (p == nullptr) {
        qvDebugOut("CQVSocketProc::SockCnntReplyDown: Search peer no find. DstMain.Port=%u",
                   msg.dstMain.port);
        return;
    }
    if (p->conn.uCur != kNone)
        return;
    p->uHint = msg.hint < kNone ? msg.hint : kNone;
    if (uAddrType == QV_ADDRTYPE_TCP4_RELAY4 || uAddrType == QV_ADDRTYPE_TCP4_RELAY6)
        p->uFlags |= kPeerServerTcp;
    if (p->conn.uTrying == kNone)
        return;
    const QVNetAddr answer = (msg.flags & QV_CTRL_DST_TUNNEL) ? msg.dstTunnel : p->main;
    SockConnectFast(p->conn.uTrying, p->main, answer, msg.flags & QV_CTRL_RELAYED ? 1 : 0);
}

void CQVSocketProc::SockCnntTrying(uint32_t uAddrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    char text[64];
    qvAddrToText(&src, text, sizeof(text));
    qvDebugOut("CQVSocketProc::SockCnntTrying: uAddrType=%u, uAction=SOCK_ACT_CnntTrying, "
               "szAddr=%s",
               uAddrType, text);
    if (m_bServer)
        return;
    Peer* p = FindPeer(msg.dstMain);
    if (p == nullptr || !Allowed(p, uAddrType))
        return;
    if (p->conn.uCur != kNone && Eq(p->tunnel, src))
        return;
    SockConnectFast(uAddrType, p->main, src, msg.flags & QV_CTRL_RELAYED ? 1 : 0);
}

void CQVSocketProc::SockCnntReply(uint32_t uAddrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    char text[5][64];
    qvAddrToText(&src, text[0], sizeof(text[0]));
    qvDebugOut("CQVSocketProc::SockCnntReply: uAddrType=%u, uAction=SOCK_ACT_CnntReply, szAddr=%s",
               uAddrType, text[0]);
    qvAddrToText(&msg.srcMain, text[1], sizeof(text[1]));
    qvAddrToText(&msg.srcTunnel, text[2], sizeof(text[2]));
    qvAddrToText(&msg.dstMain, text[3], sizeof(text[3]));
    qvAddrToText(&msg.dstTunnel, text[4], sizeof(text[4]));
    qvDebugOut("CQVSocketProc: SockCnntReply. AddrType=%u, AddrSrcMain=%s, AddrSrcTunnel=%s, "
               "AddrDstMain=%s, AddrDstTunnel=%s",
               uAddrType, text[1], text[2], text[3], text[4]);
    qvLog(3,
          "SocketProc: SockCnntReply. AddrType=%u, AddrSrcMain=%s, AddrSrcTunnel=%s, "
          "AddrDstMain=%s, AddrDstTunnel=%s",
          uAddrType, text[1], text[2], text[3], text[4]);
    if (m_bServer)
        return;
    Peer* p = FindPeer(msg.dstMain);
    // Only an answer to a 'B' this side sent there lately fixes the path.
    if (p == nullptr || !Allowed(p, uAddrType) || !SentRecently(*p, src))
        return;
    const bool bSeenChanged = !Eq(p->seen, msg.srcTunnel);
    p->seen = msg.srcTunnel;
    if (!Eq(p->seen, m_main.local) && m_types[uAddrType].pDriv != nullptr)
        m_types[uAddrType].pDriv->Tunnel(&msg.dstMain, &src, &p->seen);
    const bool bWasRelayed = (p->uFlags & kPeerRelayed) != 0;
    if (!IsMainRelay(uAddrType) && (msg.flags & QV_CTRL_RELAYED))
        p->uFlags |= kPeerRelayed;
    else
        p->uFlags &= ~kPeerRelayed;
    const bool bRelayCleared = bWasRelayed && !(p->uFlags & kPeerRelayed);
    const uint32_t uOldCur = p->conn.uCur;
    const uint32_t uOldTrying = p->conn.uTrying;
    const uint32_t uNow = Now();
    p->tunnel = src;
    p->conn.uCur = uAddrType;
    p->uLan = 0;
    p->conn.uTrying = kNone;
    p->conn.uTryStart = uNow;
    p->conn.uLastSend = 0;
    p->uHint = kNone;
    p->uStallStart = 0;
    p->uLastRecv = uNow;
    p->usTryUdpCount = 0;
    p->uTryUdpDelay = 0;
    WaitRemove(*p);
    // A relay tunnel the peer left is closed when nothing else uses it.
    if (uOldCur != uAddrType)
        SockConnectDisable(uOldCur, 0);
    if (uOldTrying != uAddrType)
        SockConnectDisable(uOldTrying, 0);
    PostMsg(QV_LOOP_CONNECT_NOTICE, p->uSockId, bSeenChanged ? 2 : 1);
    KindCheck(*p, bRelayCleared);
}
