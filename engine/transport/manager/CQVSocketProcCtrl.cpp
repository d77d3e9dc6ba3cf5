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
uint32_t NextInColumn(uint32_t sel, const QVNetAddr& family, uint32_t kind, uint32_t prev)
{
    // Each row ends at 6, which means no further type. With selection 0, IPv4 and kind 0 the row
    // is 0, 1, 2, 6: prev 0 gives 1, and prev 2 gives 6.
    static const uint32_t kCols[3][3][4] = {
        // selection 0: v4, v4 with kind flag, v6
        {{0, 1, 2, 6}, {0, 2, 6, 6}, {3, 4, 5, 6}},
        // selection 1
        {{0, 6, 6, 6}, {0, 6, 6, 6}, {3, 6, 6, 6}},
        // selection 2
        {{1, 2, 6, 6}, {2, 6, 6, 6}, {4, 5, 6, 6}},
    };
    // Every family other than IPv4, an empty address included, takes the third column, and kind is
    // then ignored.
    const uint32_t uCol = qvAddrType(&family) != QV_ADDR_IPV4 ? 2 : (kind ? 1 : 0);
    const uint32_t* col = kCols[sel <= 2 ? sel : 0][uCol];
    for (uint32_t i = 0; i < 4 && col[i] != 6; ++i) {
        if (col[i] == prev)
            return i + 1 < 4 ? col[i + 1] : 6;
    }
    // Reached when prev is not in the column, which is how a walk begins: passing kNone yields the
    // first entry. A hint from outside the column also leads back to the start.
    return col[0];
}

} // namespace

// ---- helpers ----

bool CQVSocketProc::IsMainRelay(uint32_t addrType) const
{
    // True only while this type carries the main connection and that connection is TCP. The same
    // type stops counting once the main connection moves elsewhere.
    return addrType == m_main.conn.uCur && qvAddrTypeIsTcp(addrType);
}

bool CQVSocketProc::FromServer(const QVNetAddr& src) const
{
    // Until a server address is set no source matches, so replies reserved to the server are
    // dropped.
    if (AddrEmpty(m_main.server))
        return false;
    if (Eq(src, m_main.server))
        return true;
    // With uKind set, the server can show up under its NAT64 form. AddrMap rewrites its argument,
    // so it works on a copy and m_main.server stays as configured.
    QVNetAddr mapped = m_main.server;
    return m_main.uKind != 0 && m_nat64.AddrMap(&mapped) && Eq(src, mapped);
}

// Returns -1 without sending when the type has no driver, the destination is empty or the message
// does not encode to its full size. Otherwise the result is the driver's own.
int CQVSocketProc::SendCtrl(uint32_t addrType, const QVCtrlMsg& msg, const QVNetAddr& dst,
                            const QVNetAddr* tunnel, uint32_t flag)
{
    IQVSocketDriv* driv = addrType < kTypes ? m_types[addrType].pDriv : nullptr;
    if (driv == nullptr || AddrEmpty(dst))
        return -1;
    // The message is written 64 bytes into the buffer, and the view passes that offset along with
    // the length. The buffer is on the stack, so the view is only good until Send returns.
    uint8_t buf[kHeadroom + QV_CTRL_MSG_SIZE];
    if (qvCtrlMsgWrite(msg, buf + kHeadroom, QV_CTRL_MSG_SIZE) != QV_CTRL_MSG_SIZE)
        return -1;
    QVDrivBuf view{buf, kHeadroom, sizeof(buf), QV_CTRL_MSG_SIZE, 0};
    return driv->Send(&dst, &view, tunnel, flag);
}

void CQVSocketProc::NoteSent(Peer* peer, const QVNetAddr& dst)
{
    // SockConnectFast also runs for addresses without a peer record, so a null peer is normal here
    // and nothing is noted.
    if (peer == nullptr || AddrEmpty(dst))
        return;
    SentTo* slot = nullptr;
    for (SentTo& s : peer->sent) {
        // An address already noted keeps its slot and only gets a new time. Repeated requests to
        // one address thus do not push out the others.
        if (s.bUsed && Eq(s.addr, dst))
            slot = &s;
    }
    // New addresses take the slots in turn, so once the table is full the slot filled longest ago
    // is overwritten, used or not.
    if (slot == nullptr)
        slot = &peer->sent[peer->uSentNext++ % kSentSlots];
    slot->addr = dst;
    slot->uSec = Now();
    slot->bUsed = true;
}

bool CQVSocketProc::SentRecently(const Peer& peer, const QVNetAddr& src) const
{
    for (const SentTo& s : peer.sent) {
        // The window is inclusive: an answer exactly kReplyWindow seconds after the request still
        // counts.
        if (s.bUsed && Eq(s.addr, src) && Now() - s.uSec <= kReplyWindow)
            return true;
    }
    return false;
}

void CQVSocketProc::BuildRequest(QVCtrlMsg& msg, uint8_t action, uint32_t addrType,
                                 const QVNetAddr& peerMain, uint32_t hint)
{
    msg = QVCtrlMsg{};
    msg.action = action;
    msg.hint = static_cast<uint8_t>(hint);
    msg.srcMain = m_main.local;
    msg.dstMain = peerMain;
    // Off the main type, srcMain does not tell the target which local address this request uses,
    // so that address travels as srcTunnel. This flag and the relay flag below exclude each other,
    // as the relay case needs the main type.
    if (addrType != m_main.conn.uCur) {
        msg.flags |= QV_CTRL_SRC_TUNNEL;
        msg.srcTunnel = m_types[addrType].local;
    }
    if (IsMainRelay(addrType))
        msg.flags |= QV_CTRL_VIA_RELAY;
}

// Sends a Request to the answer address and, over UDP4, sometimes to the peer's main address too.
// It changes no connection state: the path is fixed only when SockCnntReply gets the answer.
void CQVSocketProc::SockConnectFast(uint32_t addrType, const QVNetAddr& peerMain,
                                    const QVNetAddr& answer, uint32_t fromRelay)
{
    qvDebugOut("CQVSocketProc::SockConnectFast: uAddrType=%u, uFromRelay=%u", addrType, fromRelay);
    // BuildRequest indexes m_types with this value, so kNone or a LAN type must stop here.
    if (addrType >= kTypes)
        return;
    Peer* p = FindPeer(peerMain);
    QVCtrlMsg msg;
    BuildRequest(msg, SOCK_ACT_CnntRequest, addrType, peerMain, p != nullptr ? p->uHint : kNone);
    const QVNetAddr* tunnel = p != nullptr && !AddrEmpty(p->second) ? &p->second : nullptr;
    // The flag is 1 when the answer address differs from the main one or a relay is involved. Over
    // UDP4 that gives two requests, main with flag 0 and answer with flag 1; if the addresses
    // match and no relay is used, one request goes out with flag 0.
    const uint32_t d = !Eq(answer, peerMain) || fromRelay ? 1 : 0;
    if (addrType == QV_ADDRTYPE_UDP4 && d) {
        SendCtrl(addrType, msg, peerMain, tunnel, 0);
        // Both destinations are noted, since SockCnntReply drops a Reply from an address that was
        // not.
        NoteSent(p, peerMain);
    }
    SendCtrl(addrType, msg, answer, tunnel, d);
    NoteSent(p, answer);
}

void CQVSocketProc::KindCheck(Peer& peer, bool relayCleared)
{
    // A LAN peer is asked about through the LAN driver. For others conn.uCur picks the driver, so
    // callers set it before calling.
    IQVSocketDriv* driv = peer.uLan != 0 ? m_pDrivers[QV_DRIV_LAN] : DriverOfType(peer.conn.uCur);
    if (driv == nullptr)
        return;
    uint32_t kind = 0;
    driv->GetPeerInfo(&peer.main, &kind, nullptr, nullptr, nullptr);
    // A path that has just stopped being relayed is announced even if the driver reports the same
    // kind as before.
    if (kind != peer.uLastKind || relayCleared) {
        PostMsg(QV_LOOP_KIND_CHANGED, peer.uSockId, 0);
        peer.uLastKind = kind;
    }
}

// ---- dispatch ----

void CQVSocketProc::CtrlProc(uint32_t addrType, const QVNetAddr& src, const uint8_t* data,
                             uint32_t len)
{
    QVCtrlMsg msg;
    if (!qvCtrlMsgRead(data, len, &msg))
        return;
    // The hook runs before the type check below, so it also sees messages that came over the LAN
    // driver and are then dropped.
    if (m_ctrlHook)
        m_ctrlHook(msg.action, addrType, src);
    // Connect steps never run over the LAN driver: its peers need none.
    if (addrType >= kTypes)
        return;
    switch (msg.action) {
    case SOCK_ACT_CnntTrying:
        SockCnntTrying(addrType, src, msg);
        break;
    case SOCK_ACT_CnntRequest:
        SockCnntRequest(addrType, src, msg);
        break;
    case SOCK_ACT_CnntReply:
        SockCnntReply(addrType, src, msg);
        break;
    case SOCK_ACT_CnntRequestUp:
        SockCnntRequestUp(addrType, src, msg);
        break;
    case SOCK_ACT_CnntRequestDown:
        SockCnntRequestDown(addrType, src, msg);
        break;
    case SOCK_ACT_CnntReplyUp:
        SockCnntReplyUp(addrType, src, msg);
        break;
    case SOCK_ACT_CnntReplyDown:
        SockCnntReplyDown(addrType, src, msg);
        break;
    case SOCK_ACT_MainRequest:
        SockMainRequest(addrType, src, msg);
        break;
    case SOCK_ACT_MainReply:
        SockMainReply(addrType, src, msg);
        break;
    default:
        break;
    }
}

// ---- server side ----

void CQVSocketProc::SockMainRequest(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    if (!m_bServer)
        return;
    // A limit of 0 means none. With m_uReqAllow at 3, the request that finds the count at 3 gets
    // no answer.
    if (m_uReqAllow != 0 && m_uReqCount >= m_uReqAllow)
        return;
    ++m_uReqCount;
    msg.action = SOCK_ACT_MainReply;
    msg.flags |= QV_CTRL_SRC_TUNNEL;
    // The source address is sent back so that the client learns how the server sees it;
    // SockMainReply stores it as the type's pub.
    msg.srcTunnel = src;
    SendCtrl(addrType, msg, src, nullptr, 0);
}

void CQVSocketProc::SockCnntRequestUp(uint32_t addrType, const QVNetAddr&, QVCtrlMsg& msg)
{
    // Only to a client this server knows: else anyone could make the
    // server send datagrams to any address.
    if (!m_bServer || FindPeer(msg.dstMain) == nullptr)
        return;
    // Only the action changes. The target needs the requester's hint, addresses and flags as they
    // were sent.
    msg.action = SOCK_ACT_CnntRequestDown;
    SendCtrl(addrType, msg, msg.dstMain, nullptr, 0);
}

void CQVSocketProc::SockCnntReplyUp(uint32_t addrType, const QVNetAddr&, QVCtrlMsg& msg)
{
    if (!m_bServer)
        return;
    msg.action = SOCK_ACT_CnntReplyDown;
    SendCtrl(addrType, msg, msg.srcMain, nullptr, 0);
}

// ---- client side: the main connection ----

void CQVSocketProc::SockMainReply(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    if (m_bServer)
        return;
    qvDebugOut("CQVSocketProc::SockMainReply: uAddrType=%u, uAction=SOCK_ACT_MainReply", addrType);
    // The reply must match the type being tried. A late reply for an earlier type is ignored, and
    // so is a duplicate, because uTrying is kNone after the first.
    if (!FromServer(src) || addrType != m_main.conn.uTrying)
        return;
    char text[64];
    qvAddrToText(&msg.srcTunnel, text, sizeof(text));
    qvDebugOut("SocketProc: SockMainReply. AddrType=%u, AddrPub=%s", addrType, text);
    // When PrefixSet returns true, this reply does not complete the connection: uTrying stays set
    // and the restart is left to the loop.
    if (addrType == QV_ADDRTYPE_UDP6 && m_nat64.PrefixSet(&m_main.server, &msg.srcTunnel)) {
        PostMsg(QV_LOOP_NAT64_RESTART, 0, 0);
        return;
    }
    m_types[addrType].pub = msg.srcTunnel;
    m_main.local = m_types[addrType].local;
    m_main.conn.uCur = m_main.conn.uTrying;
    m_main.conn.uTrying = kNone;
    // The server can also be a peer. Its record copies the path of the main connection and needs
    // no Request and Reply of its own.
    if (Peer* p = FindPeer(m_main.server)) {
        qvDebugOut("CQVSocketProc::SockMainReply: uAddrType=%u, Main peer exist!", addrType);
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
    qvDebugOut("SocketProc: SockMainReply. AddrType=%u, AddrMain=%s", addrType, text);
    qvLog(3, "SocketProc: SockMainReply. AddrType=%u, AddrMain=%s", addrType, text);
}

// ---- client side: the target of a connect ----

// From the hint on: a ready type (with its local address), a type being
// enabled, or one that can be enabled now. 6 when none.
uint32_t CQVSocketProc::UsableTypeForRequest(uint32_t hint, QVNetAddr* local)
{
    const uint32_t sel = m_main.conn.uSel;
    // A valid hint is tried first, and the column only supplies what follows. With hint 1,
    // selection 0, IPv4 and kind 0, types 1 and 2 are tried and type 0 is not.
    uint32_t t = hint < kNone ? hint : NextInColumn(sel, m_main.local, m_main.uKind, kNone);
    for (uint32_t pass = 0; t < kNone && pass < 2 * kTypes; ++pass) {
        AddrType& e = m_types[t];
        // Types whose uTrySec lies above kTryNever are passed over, even if they are ready.
        if (e.uTrySec <= kTryNever) {
            if (e.uStatus == kReady) {
                *local = e.local;
                // Only a ready type fills in local. One still being enabled is returned with local
                // untouched, and the caller then leaves the address out of its reply.
                return t;
            }
            if (e.uStatus == kEnabled || SockDriverEnable(t, 1))
                return t;
        }
        t = NextInColumn(sel, m_main.local, m_main.uKind, t);
    }
    return kNone;
}

void CQVSocketProc::SockCnntRequestDown(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    if (m_bServer || !FromServer(src) || addrType != m_main.conn.uCur)
        return;
    QVNetAddr local{};
    uint32_t d = UsableTypeForRequest(msg.hint, &local);
    // No type is usable, so the reply falls back to the main type. A peer already connected but
    // silent for longer than kReconnectIdle is reconnected as well, as its request suggests that
    // the old path is gone.
    if (d == kNone) {
        Peer* r = FindPeer(msg.srcMain);
        if (r != nullptr && r->conn.uCur != kNone && Now() - r->uLastRecv > kReconnectIdle) {
            qvDebugOut("CQVSocketProc::SockCnntRequestDown: uAddrType=%u, Reconnect peer",
                       addrType);
            // The next type is derived from conn.uCur, so this comes before PeerReset.
            const uint32_t next = NextAdjusted(r, r->conn.uCur);
            PeerReset(*r);
            PostMsg(QV_LOOP_CONNECT_PEER, r->uHandle, next);
        }
        d = m_main.conn.uCur;
    }
    // A Trying goes straight to the requester, which answers with a Request to the address it came
    // from. A type still being enabled cannot send yet, so only the reply through the server goes
    // out.
    if (m_types[d].uStatus == kReady) {
        QVCtrlMsg a{};
        a.action = SOCK_ACT_CnntTrying;
        a.flags = IsMainRelay(d) ? QV_CTRL_RELAYED : 0;
        a.hint = static_cast<uint8_t>(d);
        a.srcMain = msg.srcMain;
        a.dstMain = msg.dstMain;
        // The requester's tunnel address is used when it gave one, because its main address
        // belongs to another type in that case.
        const QVNetAddr& dst = (msg.flags & QV_CTRL_SRC_TUNNEL) ? msg.srcTunnel : msg.srcMain;
        const uint32_t flag = !Eq(dst, msg.srcMain) || (msg.flags & QV_CTRL_VIA_RELAY) ? 1 : 0;
        SendCtrl(d, a, dst, nullptr, flag);
    }
    msg.action = SOCK_ACT_CnntReplyUp;
    // The relay flag described the requester's own link. The reply instead carries
    // QV_CTRL_RELAYED, set only if this side reaches the server by relay.
    msg.flags &= static_cast<uint8_t>(~QV_CTRL_VIA_RELAY);
    msg.hint = static_cast<uint8_t>(d);
    if (IsMainRelay(addrType))
        msg.flags |= QV_CTRL_RELAYED;
    // Without this address the requester falls back to the peer's main address in
    // SockCnntReplyDown.
    if (!AddrEmpty(local)) {
        msg.flags |= QV_CTRL_DST_TUNNEL;
        msg.dstTunnel = local;
    }
    SendCtrl(addrType, msg, src, nullptr, 1);
}

void CQVSocketProc::SockCnntRequest(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    char text[64];
    qvAddrToText(&src, text, sizeof(text));
    qvDebugOut("CQVSocketProc::SockCnntRequest: uAddrType=%u, uAction=SOCK_ACT_CnntRequest, "
               "szAddr=%s",
               addrType, text);
    if (m_bServer)
        return;
    Peer* p = FindPeer(msg.srcMain);
    if (p != nullptr && !Allowed(p, addrType))
        return;
    // The message is reused for the Reply and its flags are rewritten, but the requester's relay
    // flag is still needed further down.
    const uint8_t flagsIn = msg.flags;
    const QVNetAddr srcMain = msg.srcMain;
    msg.action = SOCK_ACT_CnntReply;
    msg.flags &= static_cast<uint8_t>(~(QV_CTRL_VIA_RELAY | QV_CTRL_RELAYED));
    msg.flags |= QV_CTRL_SRC_TUNNEL | QV_CTRL_DST_TUNNEL;
    if (IsMainRelay(addrType))
        msg.flags |= QV_CTRL_RELAYED;
    // Tells the requester the address its message came from, which it keeps as seen.
    msg.srcTunnel = src;
    msg.dstTunnel = m_types[addrType].local;
    const uint32_t flag = !Eq(src, srcMain) || (flagsIn & QV_CTRL_VIA_RELAY) ? 1 : 0;
    SendCtrl(addrType, msg, src, nullptr, flag);
    // A sender without a peer record still gets its Reply. The path goes to the cache, and no
    // Request is sent back.
    if (p == nullptr) {
        CacheAdd(addrType, srcMain, src, flagsIn & QV_CTRL_VIA_RELAY);
        return;
    }
    // Ends the exchange once this path is in use. Otherwise two connected peers would answer each
    // Request with a new one and not stop.
    if (p->conn.uCur != kNone && Eq(p->tunnel, src))
        return;
    SockConnectFast(addrType, srcMain, src, flagsIn & QV_CTRL_VIA_RELAY);
}

// ---- client side: the requester of a connect ----

void CQVSocketProc::SockCnntReplyDown(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    if (m_bServer)
        return;
    qvDebugOut("CQVSocketProc::SockCnntReplyDown: uAddrType=%u, uAction=SOCK_ACT_CnntReplyDown",
               addrType);
    if (!FromServer(src) || addrType != m_main.conn.uCur)
        return;
    Peer* p = FindPeer(msg.dstMain);
    if (p == nullptr) {
        qvDebugOut("CQVSocketProc::SockCnntReplyDown: Search peer no find. DstMain.Port=%u",
                   msg.dstMain.port);
        return;
    }
    if (p->conn.uCur != kNone)
        return;
    // Stored before SockConnectFast runs, because that call puts the hint into its Request. An
    // out-of-range value becomes kNone.
    p->uHint = msg.hint < kNone ? msg.hint : kNone;
    if (addrType == QV_ADDRTYPE_TCP4_RELAY4 || addrType == QV_ADDRTYPE_TCP4_RELAY6)
        p->uFlags |= kPeerServerTcp;
    // With no attempt under way nothing is sent, but the hint stays for a later one.
    if (p->conn.uTrying == kNone)
        return;
    const QVNetAddr answer = (msg.flags & QV_CTRL_DST_TUNNEL) ? msg.dstTunnel : p->main;
    SockConnectFast(p->conn.uTrying, p->main, answer, msg.flags & QV_CTRL_RELAYED ? 1 : 0);
}

void CQVSocketProc::SockCnntTrying(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    char text[64];
    qvAddrToText(&src, text, sizeof(text));
    qvDebugOut("CQVSocketProc::SockCnntTrying: uAddrType=%u, uAction=SOCK_ACT_CnntTrying, "
               "szAddr=%s",
               addrType, text);
    if (m_bServer)
        return;
    // The target copied both main addresses from the request, so dstMain names the target's record
    // on this side.
    Peer* p = FindPeer(msg.dstMain);
    if (p == nullptr || !Allowed(p, addrType))
        return;
    if (p->conn.uCur != kNone && Eq(p->tunnel, src))
        return;
    SockConnectFast(addrType, p->main, src, msg.flags & QV_CTRL_RELAYED ? 1 : 0);
}

void CQVSocketProc::SockCnntReply(uint32_t addrType, const QVNetAddr& src, QVCtrlMsg& msg)
{
    char text[5][64];
    qvAddrToText(&src, text[0], sizeof(text[0]));
    qvDebugOut("CQVSocketProc::SockCnntReply: uAddrType=%u, uAction=SOCK_ACT_CnntReply, szAddr=%s",
               addrType, text[0]);
    qvAddrToText(&msg.srcMain, text[1], sizeof(text[1]));
    qvAddrToText(&msg.srcTunnel, text[2], sizeof(text[2]));
    qvAddrToText(&msg.dstMain, text[3], sizeof(text[3]));
    qvAddrToText(&msg.dstTunnel, text[4], sizeof(text[4]));
    qvDebugOut("CQVSocketProc: SockCnntReply. AddrType=%u, AddrSrcMain=%s, AddrSrcTunnel=%s, "
               "AddrDstMain=%s, AddrDstTunnel=%s",
               addrType, text[1], text[2], text[3], text[4]);
    qvLog(3,
          "SocketProc: SockCnntReply. AddrType=%u, AddrSrcMain=%s, AddrSrcTunnel=%s, "
          "AddrDstMain=%s, AddrDstTunnel=%s",
          addrType, text[1], text[2], text[3], text[4]);
    if (m_bServer)
        return;
    Peer* p = FindPeer(msg.dstMain);
    // Only an answer to a 'B' this side sent there lately fixes the path.
    if (p == nullptr || !Allowed(p, addrType) || !SentRecently(*p, src))
        return;
    // srcTunnel holds this side's address as the peer saw it. The comparison must precede the
    // assignment, as the notice below depends on it.
    const bool seenChanged = !Eq(p->seen, msg.srcTunnel);
    p->seen = msg.srcTunnel;
    if (!Eq(p->seen, m_main.local) && m_types[addrType].pDriv != nullptr)
        m_types[addrType].pDriv->Tunnel(&msg.dstMain, &src, &p->seen);
    const bool wasRelayed = (p->uFlags & kPeerRelayed) != 0;
    // Marks a path where only the far end uses its server link as relay. If this side's type is
    // the main relay itself, the flag is cleared.
    if (!IsMainRelay(addrType) && (msg.flags & QV_CTRL_RELAYED))
        p->uFlags |= kPeerRelayed;
    else
        p->uFlags &= ~kPeerRelayed;
    const bool relayCleared = wasRelayed && !(p->uFlags & kPeerRelayed);
    // Both old types are saved before the record is overwritten, because they may have to be
    // closed afterwards.
    const uint32_t oldCur = p->conn.uCur;
    const uint32_t oldTrying = p->conn.uTrying;
    const uint32_t now = Now();
    p->tunnel = src;
    p->conn.uCur = addrType;
    p->uLan = 0;
    p->conn.uTrying = kNone;
    p->conn.uTryStart = now;
    p->conn.uLastSend = 0;
    p->uHint = kNone;
    // Clearing the stall start and setting uLastRecv to now gives the new path a full period
    // before StallCheck can act on it.
    p->uStallStart = 0;
    p->uLastRecv = now;
    p->usTryUdpCount = 0;
    p->uTryUdpDelay = 0;
    WaitRemove(*p);
    // A relay tunnel the peer left is closed when nothing else uses it.
    if (oldCur != addrType)
        SockConnectDisable(oldCur, 0);
    if (oldTrying != addrType)
        SockConnectDisable(oldTrying, 0);
    // The value 2 says that the address seen by the peer has changed, 1 that it is the same.
    PostMsg(QV_LOOP_CONNECT_NOTICE, p->uSockId, seenChanged ? 2 : 1);
    KindCheck(*p, relayCleared);
}
