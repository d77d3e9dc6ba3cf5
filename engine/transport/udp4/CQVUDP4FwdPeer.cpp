/*
 * Keeps a small set of forward nodes for a hole and picks one per packet. The asking side goes
 * from Add through SendRequest and OnReply to SendActive and SendNotify; the notify makes the
 * other side add a passive slot and send its own active. A slot is chosen for data once OnActive
 * has heard from the peer through its node. This state lives in the hole's QVUDP4HoleFwd block,
 * whose slots lie without gaps: Delete moves the later ones down, so an index does not outlive it.
 * Step resends, keeps alive and drops by age.
 */
#include "CQVUDP4FwdPeer.h"

#include <cstring>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvOsRandom.h"
#include "qvUtil.h"

// Never 0, the value in a cleared slot, and never the old value, so a late reply to an earlier
// request no longer matches.
void CQVUDP4FwdPeer::NewCookie(QVUDP4FwdSlot& s)
{
    uint16_t c = 0;
    do {
        c = static_cast<uint16_t>(qvOsRandomRange(1, 0xFFFF));
    } while (c == s.cookie);
    s.cookie = c;
}

uint32_t CQVUDP4FwdPeer::SlotOf(const QVUDP4HoleFwd& f, const QVNetAddr4& a)
{
    for (uint32_t i = 0; i < f.count; ++i) {
        if (f.slot[i].node.ip != 0 && qvAddr4Equal(f.slot[i].node, a))
            return i;
    }
    return QV_UDP4_FWD_NONE;
}

// An index at or past count appends a slot, so callers pass QV_UDP4_FWD_SLOTS for a new one; the
// result is the index really used, or QV_UDP4_FWD_NONE when all are taken.
uint32_t CQVUDP4FwdPeer::Add(const QVUDP4FwdHoleRef& h, uint32_t index, int request)
{
    if (request && h.relay.ip == 0)
        return QV_UDP4_FWD_NONE; // a request goes through the relay address
    QVUDP4HoleFwd& f = *h.pFwd;
    const uint32_t now = m_pEnv->FwdSeconds();
    if (index >= f.count) {
        if (f.count >= QV_UDP4_FWD_SLOTS)
            return QV_UDP4_FWD_NONE;
        index = f.count++;
        f.slot[index] = QVUDP4FwdSlot{};
    }
    if (f.state == QV_FWD_BLOCK_NONE) {
        f.state = request ? QV_FWD_BLOCK_REQUESTING : QV_FWD_BLOCK_PASSIVE;
        f.tick = now;
    }
    QVUDP4FwdSlot& s = f.slot[index];
    if (request) {
        // Only an empty slot gets a fresh cookie and key; asking again for a requested one repeats
        // the same request, so a reply to either copy is good.
        if (s.status == QV_FWD_SLOT_EMPTY) {
            s.status = QV_FWD_SLOT_REQUESTED;
            NewCookie(s);
            s.tick = now;
            s.sent = s.received = 0;
            // 8 random 16-bit values, each stored big-endian.
            for (uint32_t i = 0; i < QV_UDP4_FWD_KEY; i += 2)
                qvPutU16(s.key + i, qvOsRandom32() & 0xFFFF);
            f.tick = now;
        }
        if (s.status == QV_FWD_SLOT_REQUESTED)
            SendRequest(h, index);
    } else {
        // The new cookie voids a request that an existing slot may have had open; node and key are
        // for the caller to fill in.
        s.status = QV_FWD_SLOT_PASSIVE;
        NewCookie(s);
        s.tick = now;
        s.sent = s.received = 0;
    }
    qvDebugOut("SocketUDP4::HoleFwdAdd, uNodeInd=%u", index);
    qvLog(3, "SocketUDP4::HoleFwdAdd, uNodeInd=%u", index);
    return index;
}

void CQVUDP4FwdPeer::Delete(const QVUDP4FwdHoleRef& h, uint32_t index)
{
    QVUDP4HoleFwd& f = *h.pFwd;
    if (f.state == QV_FWD_BLOCK_NONE)
        return;
    qvDebugOut("SocketUDP4::HoleFwdDelete, uNodeInd=%u", index);
    qvLog(3, "SocketUDP4::HoleFwdDelete, uNodeInd=%u", index);
    if (index < f.count) {
        for (uint32_t i = index; i + 1 < f.count; ++i)
            f.slot[i] = f.slot[i + 1];
        f.slot[--f.count] = QVUDP4FwdSlot{};
        // next stays on the slot it meant: with next at 2, deleting index 0 moves that slot to 1
        // and next follows. If next falls past the end it goes back to 0.
        if (f.next > index)
            --f.next;
        if (f.next >= f.count)
            f.next = 0;
    }
    // An index of QV_UDP4_FWD_SLOTS or more clears the whole block, and so does losing the last
    // slot; with the state back at none, a later Add starts anew.
    if (index >= QV_UDP4_FWD_SLOTS || f.count == 0)
        f = QVUDP4HoleFwd{};
}

void CQVUDP4FwdPeer::SendRequest(const QVUDP4FwdHoleRef& h, uint32_t index)
{
    const QVUDP4FwdSlot& s = h.pFwd->slot[index];
    QVUDP4Fwd m{};
    m.kind = QV_UDP4_FWD_REQUEST;
    m.a4 = m_pEnv->FwdAddrPub();
    m.a12 = h.main;
    m.a20 = s.node;
    // Index in the high half, cookie in the low: index 2 with cookie 0x1234 gives 0x00021234. A
    // slot moved down by Delete sends its new index with the next request.
    m.word = index << 16 | s.cookie;
    uint8_t buf[QV_UDP4_FWD_REQ_SIZE];
    const uint32_t n = qvUDP4FwdWrite(m, buf, sizeof(buf));
    m_pEnv->FwdSend(buf, n, m_pEnv->FwdAddrMain());
}

void CQVUDP4FwdPeer::SendActive(const QVUDP4FwdHoleRef& h, uint32_t index, uint8_t flags)
{
    const QVUDP4FwdSlot& s = h.pFwd->slot[index];
    QVUDP4Fwd m{};
    m.kind = QV_UDP4_FWD_ACTIVE;
    // The flag tells the peer that this side has already heard from it, which ends the exchange in
    // OnActive.
    m.flags = flags | (s.status == QV_FWD_SLOT_ACTIVE ? QV_UDP4_FWD_FLAG_ACTIVE : 0);
    m.a4 = h.main;
    m.a12 = s.node;
    m.sent = s.sent;
    m.received = s.received;
    uint8_t buf[QV_UDP4_FWD_ACTIVE_SIZE];
    const uint32_t n = qvUDP4FwdWrite(m, buf, sizeof(buf));
    m_pEnv->FwdSend(buf, n, s.node);
    qvDebugOut("SocketUDP4::HoleFwdSendActive, uNodeInd=%u, AddrFwd=%u.%u.%u.%u:%u", index,
               QV_ADDR4_ARGS(s.node));
}

void CQVUDP4FwdPeer::SendNotify(const QVUDP4FwdHoleRef& h, uint32_t index)
{
    const QVUDP4FwdSlot& s = h.pFwd->slot[index];
    QVUDP4Fwd m{};
    m.kind = QV_UDP4_FWD_NOTIFY;
    m.a4 = m_pEnv->FwdAddrPub();
    m.a12 = h.main;
    m.a20 = s.node;
    memcpy(m.key, s.key, QV_UDP4_FWD_KEY);
    uint8_t buf[QV_UDP4_FWD_NOTIFY_SIZE];
    const uint32_t n = qvUDP4FwdWrite(m, buf, sizeof(buf));
    // By the relay, as the peer learns of the node from this message, together with the key.
    m_pEnv->FwdSend(buf, n, h.relay);
    qvDebugOut("SocketUDP4::HoleFwdSendNotify, uNodeInd=%u, AddrFwd=%u.%u.%u.%u:%u, "
               "AddrPxy=%u.%u.%u.%u:%u",
               index, QV_ADDR4_ARGS(s.node), QV_ADDR4_ARGS(h.relay));
    qvLog(3,
          "SocketUDP4::HoleFwdSendNotify, uNodeInd=%u, AddrFwd=%u.%u.%u.%u:%u, "
          "AddrPxy=%u.%u.%u.%u:%u",
          index, QV_ADDR4_ARGS(s.node), QV_ADDR4_ARGS(h.relay));
}

// received is the peer's own count of what reached it through this node, s.sent is ours. A rate
// below kRateDrop replaces the node, one below kRateAdd keeps it and asks for another.
void CQVUDP4FwdPeer::StatNode(const QVUDP4FwdHoleRef& h, uint32_t index, uint32_t received)
{
    QVUDP4FwdSlot& s = h.pFwd->slot[index];
    if (s.sent < kRateMinSent)
        return;
    const double rate = static_cast<double>(received) / s.sent;
    const QVNetAddr4 node = s.node;
    if (rate < kRateDrop) {
        qvDebugOut("SocketUDP4::HoleFwdStatNode, Drop. uNodeInd=%u, fRate=%f, "
                   "AddrFwd=%u.%u.%u.%u:%u",
                   index, rate, QV_ADDR4_ARGS(node));
        qvLog(3, "SocketUDP4::HoleFwdStatNode, Drop. uNodeInd=%u, fRate=%f, AddrFwd=%u.%u.%u.%u:%u",
              index, rate, QV_ADDR4_ARGS(node));
        // Delete may move another slot into this place, so s must not be used after it.
        Delete(h, index);
        Add(h, QV_UDP4_FWD_SLOTS, 1);
    } else if (rate < kRateAdd) {
        qvDebugOut("SocketUDP4::HoleFwdStatNode, Add. uNodeInd=%u, fRate=%f, "
                   "AddrFwd=%u.%u.%u.%u:%u",
                   index, rate, QV_ADDR4_ARGS(node));
        qvLog(3, "SocketUDP4::HoleFwdStatNode, Add. uNodeInd=%u, fRate=%f, AddrFwd=%u.%u.%u.%u:%u",
              index, rate, QV_ADDR4_ARGS(node));
        // The loss so far is forgiven once another node is asked for: 100 sent and 70 received
        // become 70 and 70, and 30 more sent with 20 received then give 90 / 100. If no slot could
        // be added, the next active tries again.
        if (Add(h, QV_UDP4_FWD_SLOTS, 1) != QV_UDP4_FWD_NONE)
            s.sent = received;
    }
}

// The node passes this on to a peer it knows, whose OnActive then deletes its slot for the node.
void CQVUDP4FwdPeer::SendFree(const QVNetAddr4& peer, const QVNetAddr4& node)
{
    QVUDP4Fwd m{};
    m.kind = QV_UDP4_FWD_ACTIVE;
    m.flags = QV_UDP4_FWD_FLAG_ACTIVE | QV_UDP4_FWD_FLAG_DROP;
    m.a4 = peer;
    m.a12 = node;
    uint8_t buf[QV_UDP4_FWD_ACTIVE_SIZE];
    const uint32_t n = qvUDP4FwdWrite(m, buf, sizeof(buf));
    m_pEnv->FwdSend(buf, n, node);
    qvDebugOut("SocketUDP4::FwdNodeSendFree, AddrFwd=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(node));
}

bool CQVUDP4FwdPeer::HasActive(const QVUDP4HoleFwd& f)
{
    for (uint32_t i = 0; i < f.count; ++i) {
        if (f.slot[i].status == QV_FWD_SLOT_ACTIVE)
            return true;
    }
    return false;
}

void CQVUDP4FwdPeer::Drive(const QVUDP4FwdHoleRef& h, uint32_t index)
{
    // Routes run once per packet: a slot is driven at most once a second,
    // so a busy path does not flood the server or the node.
    QVUDP4FwdSlot& s = h.pFwd->slot[index];
    // One is added so that the mark is not 0 when the clock is, since a fresh slot's drive holds 0
    // and would look driven already.
    const uint32_t mark = m_pEnv->FwdSeconds() + 1;
    if (s.drive == mark)
        return;
    s.drive = mark;
    switch (s.status) {
    case QV_FWD_SLOT_REQUESTED:
        SendRequest(h, index);
        break;
    case QV_FWD_SLOT_REPLIED:
        SendActive(h, index, 0);
        SendNotify(h, index);
        break;
    case QV_FWD_SLOT_PASSIVE:
        SendActive(h, index, 0);
        break;
    default:
        break;
    }
}

// True counts as one datagram sent; a caller that then sends none lowers the rate StatNode works
// out.
bool CQVUDP4FwdPeer::Choose(const QVUDP4FwdHoleRef& h, QVNetAddr4* node,
                            uint8_t key[QV_UDP4_FWD_KEY])
{
    QVUDP4HoleFwd& f = *h.pFwd;
    for (uint32_t k = 0; k < f.count; ++k) {
        const uint32_t i = (f.next + k) % f.count;
        QVUDP4FwdSlot& s = f.slot[i];
        if (s.status == QV_FWD_SLOT_ACTIVE) {
            f.next = (i + 1) % f.count;
            ++s.sent;
            *node = s.node;
            memcpy(key, s.key, QV_UDP4_FWD_KEY);
            return true;
        }
        // With three slots, next at 1 and slots 0 and 2 active, slot 1 is driven on the way, slot
        // 2 is chosen and next becomes 0.
        Drive(h, i);
    }
    return false;
}

void CQVUDP4FwdPeer::OnReply(const QVUDP4Fwd& msg)
{
    qvDebugOut("ActFwdReply");
    QVUDP4FwdHoleRef h{};
    if (!m_pEnv->FwdHole(msg.a12, &h))
        return;
    QVUDP4HoleFwd& f = *h.pFwd;
    const uint32_t index = msg.word >> 16;
    if (index >= f.count)
        return;
    QVUDP4FwdSlot& s = f.slot[index];
    // The cookie catches an index that has come to mean another slot since the request went out.
    if (s.cookie != (msg.word & 0xFFFF) || s.status != QV_FWD_SLOT_REQUESTED)
        return;
    const uint32_t now = m_pEnv->FwdSeconds();
    s.tick = now;
    if (qvAddr4Complete(msg.a20)) {
        s.status = QV_FWD_SLOT_REPLIED;
        s.node = msg.a20;
        s.node.extra = 0;
        s.sent = s.received = 0;
        SendActive(h, index, 0);
        SendNotify(h, index);
    } else {
        // Held for kFailedHold from now, since tick was just set; meanwhile neither Drive nor Step
        // asks again.
        s.status = QV_FWD_SLOT_FAILED;
    }
    qvDebugOut("SocketUDP4::ActFwdReply, AddrDst=%u.%u.%u.%u:%u, AddrFwd=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(msg.a12), QV_ADDR4_ARGS(msg.a20));
    qvLog(3, "SocketUDP4::ActFwdReply, AddrDst=%u.%u.%u.%u:%u, AddrFwd=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(msg.a12), QV_ADDR4_ARGS(msg.a20));
}

void CQVUDP4FwdPeer::OnReject(const QVUDP4Fwd& msg, const QVNetAddr4& src)
{
    qvDebugOut("ActFwdReject");
    QVUDP4FwdHoleRef h{};
    if (m_pEnv->FwdHole(msg.a4, &h)) {
        const uint32_t i = SlotOf(*h.pFwd, src);
        if (i != QV_UDP4_FWD_NONE)
            Delete(h, i);
    }
    qvDebugOut("SocketUDP4::ActFwdReject, AddrFwd=%u.%u.%u.%u:%u, AddrDst=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(src), QV_ADDR4_ARGS(msg.a4));
    qvLog(3, "SocketUDP4::ActFwdReject, AddrFwd=%u.%u.%u.%u:%u, AddrDst=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(src), QV_ADDR4_ARGS(msg.a4));
}

void CQVUDP4FwdPeer::OnNotify(const QVUDP4Fwd& msg)
{
    qvDebugOut("ActFwdNotify");
    QVUDP4FwdHoleRef h{};
    if (!qvAddr4Complete(msg.a20) || !m_pEnv->FwdHole(msg.a4, &h))
        return;
    QVUDP4HoleFwd& f = *h.pFwd;
    uint32_t i = SlotOf(f, msg.a20);
    if (i == QV_UDP4_FWD_NONE) {
        // A slot still waiting for the server is used first, as the notify has brought a node for
        // this hole; otherwise i stays at count and Add appends.
        i = f.count;
        for (uint32_t k = 0; k < f.count; ++k) {
            if (f.slot[k].status == QV_FWD_SLOT_REQUESTED) {
                i = k;
                break;
            }
        }
        i = Add(h, i, 0);
        if (i == QV_UDP4_FWD_NONE)
            return;
        // After Add, which clears an appended slot, and before SendActive, which sends to this
        // address.
        f.slot[i].node = msg.a20;
        f.slot[i].node.extra = 0;
        memcpy(f.slot[i].key, msg.key, QV_UDP4_FWD_KEY);
    }
    SendActive(h, i, 0);
    qvDebugOut("SocketUDP4::ActFwdNotify, AddrSrc=%u.%u.%u.%u:%u, AddrFwd=%u.%u.%u.%u:%u",
               QV_ADDR4_ARGS(msg.a4), QV_ADDR4_ARGS(msg.a20));
    qvLog(3, "SocketUDP4::ActFwdNotify, AddrSrc=%u.%u.%u.%u:%u, AddrFwd=%u.%u.%u.%u:%u",
          QV_ADDR4_ARGS(msg.a4), QV_ADDR4_ARGS(msg.a20));
}

int CQVUDP4FwdPeer::OnActive(const QVUDP4Fwd& msg, const QVNetAddr4& src)
{
    QVUDP4FwdHoleRef h{};
    uint32_t i = QV_UDP4_FWD_NONE;
    if (m_pEnv->FwdHole(msg.a4, &h))
        i = SlotOf(*h.pFwd, src);
    int created = 0;
    if (i == QV_UDP4_FWD_NONE) {
        // A drop is not answered with a drop, or two peers without a slot would send them back and
        // forth through the node.
        if (!(msg.flags & QV_UDP4_FWD_FLAG_DROP))
            SendFree(msg.a4, src);
    } else if (msg.flags & QV_UDP4_FWD_FLAG_DROP) {
        Delete(h, i);
    } else {
        QVUDP4HoleFwd& f = *h.pFwd;
        const uint32_t now = m_pEnv->FwdSeconds();
        // 1 only for the active that connects the block, not for later ones.
        created = f.state != QV_FWD_BLOCK_CONNECTED ? 1 : 0;
        f.state = QV_FWD_BLOCK_CONNECTED;
        f.tick = now;
        // Set before SendActive, so that the answer carries the active flag.
        f.slot[i].status = QV_FWD_SLOT_ACTIVE;
        f.slot[i].tick = now;
        // An active with no flags is answered; the answer, marked active, is not, so the exchange
        // comes to an end.
        if ((msg.flags & 0x03) != QV_UDP4_FWD_FLAG_ACTIVE)
            SendActive(h, i, 0);
        // Last, because it may delete slot i.
        StatNode(h, i, msg.received);
    }
    qvDebugOut("SocketUDP4::ActFwdActive, Dst node. uConnect=%u, Addr=%u.%u.%u.%u:%u, "
               "AddrSrc=%u.%u.%u.%u:%u",
               static_cast<unsigned>(created), QV_ADDR4_ARGS(msg.a4), QV_ADDR4_ARGS(src));
    return created;
}

uint32_t CQVUDP4FwdPeer::OnData(const uint8_t* p, uint32_t len, const QVNetAddr4& src, uint8_t* out,
                                uint32_t cap, QVNetAddr4* pFrom)
{
    if (len < QV_UDP4_FWD_DATA_HEAD)
        return 0;
    QVNetAddr4 from = qvAddr4Read(p + 4);
    from.extra = 0;
    QVUDP4FwdHoleRef h{};
    uint32_t i = QV_UDP4_FWD_NONE;
    if (m_pEnv->FwdHole(from, &h))
        i = SlotOf(*h.pFwd, src);
    if (i == QV_UDP4_FWD_NONE) {
        SendFree(from, src);
        return 0;
    }
    QVUDP4HoleFwd& f = *h.pFwd;
    QVUDP4FwdSlot& s = f.slot[i];
    const uint32_t now = m_pEnv->FwdSeconds();
    f.tick = now;
    // Counted before the payload is checked: SendActive reports it to the peer, which measures the
    // path by what arrived, not by what could be read.
    ++s.received;
    s.tick = now;
    const uint32_t n = len - QV_UDP4_FWD_DATA_HEAD;
    if (n == 0 || n > cap || !qvRC4(p + QV_UDP4_FWD_DATA_HEAD, out, n, s.key, QV_UDP4_FWD_KEY))
        return 0;
    *pFrom = from;
    return n;
}

void CQVUDP4FwdPeer::Step(const QVUDP4FwdHoleRef& h)
{
    QVUDP4HoleFwd& f = *h.pFwd;
    if (f.state == QV_FWD_BLOCK_NONE)
        return;
    const uint32_t now = m_pEnv->FwdSeconds();
    // f.tick is renewed by data, by actives and by new requests. The block is cleared without a
    // word to the nodes or the peer.
    if (now - f.tick > kBlockIdle) {
        Delete(h, QV_UDP4_FWD_SLOTS);
        return;
    }
    for (uint32_t i = 0; i < f.count; ++i) {
        const QVUDP4FwdSlot& s = f.slot[i];
        const uint32_t age = now - s.tick;
        bool drop = false;
        switch (s.status) {
        case QV_FWD_SLOT_REQUESTED:
            // Resends do not touch s.tick, so the wait counts from the first request.
            drop = age > kSlotWait;
            if (!drop)
                SendRequest(h, i);
            break;
        case QV_FWD_SLOT_REPLIED:
            drop = age > kSlotWait;
            if (!drop) {
                SendActive(h, i, 0);
                SendNotify(h, i);
            }
            break;
        case QV_FWD_SLOT_FAILED:
            drop = age > kFailedHold;
            break;
        case QV_FWD_SLOT_PASSIVE:
            drop = age > kSlotWait;
            if (!drop)
                SendActive(h, i, 0);
            break;
        case QV_FWD_SLOT_ACTIVE:
            // Past kActiveKeep a keep-alive goes out at each step; data or an active through this
            // node renews tick, else the slot goes once past kActiveDrop.
            drop = age > kActiveDrop;
            if (!drop && age > kActiveKeep)
                SendActive(h, i, QV_UDP4_FWD_FLAG_KEEP);
            break;
        default:
            break;
        }
        if (drop) {
            Delete(h, i);
            // Delete has moved the later slots down, so going on with the next i would pass one
            // over.
            return; // one drop per hole and step
        }
    }
}
