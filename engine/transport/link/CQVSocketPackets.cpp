// CQVSocket: received packets: the request-limit gate, the dispatch by type
// and the name query.
#include "CQVSocket.h"

#include "CQVSockNotes.h"
#include "qvDebug.h"
#include "qvSockPacket.h"

// The packet is handled under the socket lock; the packets it causes leave
// after the lock is released, in their turn, and its lines are written then.
// The work it raised runs on this thread (RunOwnWork).
void CQVSocket::SockEventData(const QVNetAddr* src, const uint8_t* data, uint32_t len,
                              uint32_t sockID, uint32_t lan)
{
    if (!m_bRunning.load() || data == nullptr)
        return;
    OwnWork own(*this);
    QVSockNote notes[CQVSockNotes::kMax];
    uint32_t uNotes = 0;
    TxBatch* tx = nullptr;
    {
        SockLock lock(*this);
        tx = TxOpen();
        m_notes.Begin();
        RecvLocked(src, data, len, sockID, lan);
        uNotes = m_notes.End(notes);
        TxClose(tx);
    }
    TxHandOn(tx);
    CQVSockNotes::Write(notes, uNotes);
    RunOwnWork();
}

// The packets are handled in order under one acquisition of the lock; a
// packet that causes lines has them written (lock released) before the
// next one is handled, as if each had come alone. Urgent data goes first:
// the priority-0 Data packets that only Data and Ack packets precede are
// handled ahead of the batch, and the work they raised (their message's
// event) runs before the rest is handled, so an urgent message waits for
// none of the bulk that was read with it. Each priority keeps its order;
// the priorities are independent of each other, and no packet is moved
// past a handshake or key packet. The work the rest of the batch raised
// runs on this thread afterwards (RunOwnWork).
void CQVSocket::SockEventDataBatch(const QVSockDatagram* items, uint32_t count)
{
    if (!m_bRunning.load() || items == nullptr)
        return;
    OwnWork own(*this);
    uint64_t urgent[kUrgentScan / 64] = {};
    if (MarkUrgent(items, count, urgent)) {
        RecvBatchPart(items, count, urgent, true);
        RunOwnWork();
        RecvBatchPart(items, count, urgent, false);
    } else {
        RecvBatchPart(items, count, nullptr, false);
    }
    RunOwnWork();
}

int CQVSocket::DatagramOrder(const uint8_t* data, uint32_t len)
{
    return qvPacketOrder(data, len);
}

bool CQVSocket::MarkUrgent(const QVSockDatagram* items, uint32_t count, uint64_t* mask)
{
    bool any = false;
    for (uint32_t i = 0; i < count && i < kUrgentScan; ++i) {
        const QVSockDatagram& d = items[i];
        if (d.data == nullptr)
            continue;
        const int order = qvPacketOrder(d.data, d.len);
        if (order == QV_DGRAM_KEEP)
            break;
        if (order == QV_DGRAM_URGENT) {
            mask[i / 64] |= uint64_t(1) << (i % 64);
            any = true;
        }
    }
    return any;
}

// Handles the items whose urgent mark is `marked` (every item without a
// mask), in their order.
void CQVSocket::RecvBatchPart(const QVSockDatagram* items, uint32_t count, const uint64_t* mask,
                              bool marked)
{
    auto wanted = [&](uint32_t i) {
        if (mask == nullptr)
            return true;
        const bool m = i < kUrgentScan && (mask[i / 64] >> (i % 64) & 1) != 0;
        return m == marked;
    };
    QVSockNote notes[CQVSockNotes::kMax];
    uint32_t i = 0;
    while (i < count) {
        uint32_t uNotes = 0;
        TxBatch* tx = nullptr;
        {
            SockLock lock(*this);
            tx = TxOpen(); // the acks of the batch go out together
            for (; i < count && uNotes == 0; ++i) {
                const QVSockDatagram& d = items[i];
                if (d.data == nullptr || !wanted(i))
                    continue;
                m_notes.Begin();
                RecvLocked(&d.src, d.data, d.len, d.sockId, d.lan);
                uNotes = m_notes.End(notes);
            }
            TxClose(tx);
        }
        TxHandOn(tx);
        CQVSockNotes::Write(notes, uNotes);
    }
}

// The socket work that received packets raise (acknowledged blocks freed
// and more sent, received messages announced, window updates) runs here,
// on the thread that read them: handed to the dispatch thread, every batch
// of packets cost a wake-up and a wait for a processor on each side of a
// round trip (an urgent message crossed five threads), and twice the
// context switches of the data itself. The events it queues are left to
// the dispatch thread: an owner's work inside an event (a block read from
// or written to a file and hashed, more sent) held up the reading, and the
// acknowledgements, of everything behind it (a swarm of file shares moved
// 16 MiB in 110 to 250 s where it takes 7 s so). Only a node that takes
// urgent events cheaply (IQVSocketNode::UrgentOnReader) gets its received
// messages of priority 0 here, after the pass that announced them (not
// behind the bulk the later passes send): the message reaches it without
// waiting for the dispatch thread to get a processor. Passes run
// while socket work stays pending, at most kOwnPasses; whatever is left
// (also what the node's calls from those events raised), any other pending
// work and the events queued wake the dispatch thread. The caller holds an
// OwnWork.
void CQVSocket::RunOwnWork()
{
    if (m_bManual)
        return; // the test drives every pass (DispatchOnce)
    bool events = false;
    const bool urgentHere = m_bUrgentOnReader.load();
    for (uint32_t pass = 0; pass < kOwnPasses && m_bRunning.load(); ++pass) {
        if ((m_uPending.load() & QV_SOCKWORK_ALL) == 0)
            break;
        TxBatch* tx = nullptr;
        bool urgent = false;
        {
            SockLock lock(*this);
            tx = TxOpen();
            m_uPending.fetch_and(~QV_SOCKWORK_ALL);
            if (m_socks.Count() != 0 && urgentHere) {
                m_bReaderPass = true;
                RunSocketWork();
                m_bReaderPass = false;
            } else if (m_socks.Count() != 0) {
                RunSocketWork();
                RunSocketRounds();
            }
            TxClose(tx);
            events = !m_events.Empty();
            urgent = urgentHere && !m_urgent.Empty();
        }
        TxHandOn(tx);
        if (urgent)
            DeliverQueue(true);
        if (urgentHere)
            break; // one pass: what is left is the dispatch thread's
    }
    if (urgentHere && m_bRunning.load()) {
        DeliverQueue(true);
        SockLock lock(*this);
        events = !m_events.Empty();
    }
    if (m_uPending.load() != 0 || events)
        m_event.Set();
}

void CQVSocket::RecvLocked(const QVNetAddr* src, const uint8_t* data, uint32_t len, uint32_t sockID,
                           uint32_t lan)
{
    // A socket being released (marked by Delete, not yet freed) takes
    // nothing, and its peer makes no new-socket entry: only a packet
    // without a socket id, or with a stale one, does.
    const Sock* releasing = m_socks.Find(sockID);
    if (m_socks.Count() == 0 || (releasing != nullptr && releasing->release))
        return;
    Sock* s = SockById(sockID);
    // The manager named the socket when it read the packet, before this
    // lock was taken: an Add in between (a peer's second InitQ came right
    // behind the one that announced it) gave the sender a socket the id
    // does not name. Taken as a new peer, it was announced a second time
    // and its handshake started again.
    if (s == nullptr && src != nullptr)
        s = SockOfAddr(src);
    RecvPacket(src, data, len, s, lan);
}

CQVSocket::Sock* CQVSocket::SockOfAddr(const QVNetAddr* addr)
{
    const uint32_t peer = m_pProc->PeerFind(addr);
    Sock* s = peer != 0 ? SockById(m_pProc->PeerParam(peer)) : nullptr;
    return s != nullptr && s->peer == peer ? s : nullptr;
}

// The request-limit gate, then the handler of the packet's type.
void CQVSocket::RecvPacket(const QVNetAddr* src, const uint8_t* data, uint32_t len, Sock* s,
                           uint32_t lan)
{
    const int type = qvPacketType(data, len);
    if (m_uRequestLimit != 0 && s == nullptr) {
        if (type != QV_PKT_INITQ)
            return;
        QVInitPacket q{};
        if (HandshakeCount() >= m_uRequestLimit && m_cfg.serverMode && qvInitRead(data, len, &q) &&
            src != nullptr) {
            uint8_t pkt[QV_INIT_SIZE];
            qvInitWrite(QV_PKT_INITR, 0, q.sndCookie, 0, m_szName, pkt);
            TxFlush();
            m_pProc->SendDirect(src, lan, pkt, sizeof(pkt));
            return;
        }
    }
    if (s == nullptr && (type == QV_PKT_DATA || type == QV_PKT_ACK))
        s = MovedPeer(src, data, len, lan);
    switch (type) {
    case QV_PKT_INITQ:
        RecvInitQ(src, data, len, s, lan);
        break;
    case QV_PKT_INITR:
        RecvInitR(data, len, s, lan);
        break;
    case QV_PKT_ENCQ:
        RecvEncQ(src, data, len, s, lan);
        break;
    case QV_PKT_ENCR:
        RecvEncR(data, len, s);
        break;
    case QV_PKT_DATA:
        if (s != nullptr)
            s->link.OnData(data, len);
        else if (!m_cfg.serverMode && src != nullptr && len >= QV_DATA_HEADER)
            NewAlloc(src, nullptr, lan);
        break;
    case QV_PKT_ACK:
        if (s != nullptr)
            s->link.OnAck(data, len);
        else
            QV_SOCK_NOTE(&m_notes, "CQVSocket::RecvAck: Socket not exist");
        break;
    case QV_PKT_NAMEQ:
        RecvNameQuery(src, lan, s);
        break;
    case QV_PKT_NAMER:
        break;
    default:
        QV_SOCK_NOTE(&m_notes, "CQVSocket::SockEventData, Invalid action: 0x%x",
                     static_cast<unsigned>(type));
        break;
    }
}

// A peer whose public address changed (its NAT forgot the mapping, or it
// moved) sends the packets of its connected link from a new address. The
// receiver cookie shows which link they belong to: that link keeps its
// state and its peer record takes the new address, so the blocks the peer
// sends again (their acknowledgements went to the old address) are dropped
// as duplicates. A new socket with a new handshake in its place would
// deliver them a second time: a restarted handshake numbers the unacknowledged
// blocks anew. The cookie tags every packet of the link, as it does for the
// packets from the old address.
CQVSocket::Sock* CQVSocket::MovedPeer(const QVNetAddr* src, const uint8_t* data, uint32_t len,
                                      uint32_t lan)
{
    if (m_cfg.serverMode || lan != 0 || src == nullptr || len < QV_ACK_SHORT)
        return nullptr;
    const uint32_t cookie = (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) |
        (uint32_t(data[6]) << 8) | uint32_t(data[7]);
    if (cookie == 0)
        return nullptr;
    for (uint32_t i = 0; i < m_socks.Count(); ++i) {
        Sock* s = m_socks.AtIndex(i);
        if (s == nullptr || s->release || s->peer == 0 || s->link.State() != 2 ||
            s->link.OwnCookie() != cookie)
            continue;
        TxFlush();
        if (m_pProc->PeerMove(s->peer, src) != 1)
            return nullptr;
        QV_SOCK_NOTE(&m_notes, "CQVSocket::RecvPacket: peer moved, Sock=%u, Name=%s", IndexOf(*s),
                     s->peerName);
        return s;
    }
    return nullptr;
}

// Answered only to the peer of a socket or to an address with a new-socket
// entry: a 2-byte query answered with 164 bytes to any source would make
// this an amplifier towards forged sources.
void CQVSocket::RecvNameQuery(const QVNetAddr* src, uint32_t lan, Sock* s)
{
    uint8_t pkt[QV_NAME_ANSWER_SIZE];
    qvNameAnswerWrite(m_szName, pkt);
    if (s != nullptr && s->peer != 0)
        TxSendNow(s->peer, pkt, sizeof(pkt));
    else if (src != nullptr && NewFind(src) != nullptr)
        m_pProc->SendDirect(src, lan, pkt, sizeof(pkt));
}
