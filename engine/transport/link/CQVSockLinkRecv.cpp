// CQVSockLink: receiving Data blocks, reading messages, received-message
// events and window updates.
#include "CQVSockLink.h"

#include <cstring>

#include "CQVSockNotes.h"
#include "qvDebug.h"
#include "qvSockBlock.h"
#include "qvSockPayload.h"

// ---- receiving Data ----

void CQVSockLink::StoreBlock(uint32_t p, uint32_t quePos, const uint8_t* packet, uint32_t len,
                             bool* fail)
{
    // The whole packet is kept, header included, because ReceiveCheck, Receive and MessageComplete
    // later read the flags, object and method back out of the stored block.
    QVSockBuf* b = m_pEnv->pool->BufAlloc(len, 0);
    if (b == nullptr) {
        QV_SOCK_NOTE(m_pEnv->notes, "CQVSocket::RecvData: 44");
        *fail = true;
        return;
    }
    memcpy(b->Packet(), packet, len);
    // The position can already hold a block, as when one lying past a gap arrives twice; the
    // earlier buffer goes back to the pool before the new one takes its place.
    QVSockBuf* old = nullptr;
    if (m_recvQ[p].Peek(quePos, &old) == 0 && old != nullptr)
        m_pEnv->pool->BufFree(old);
    if (m_recvQ[p].PutAt(quePos, b) != 0) {
        QV_SOCK_NOTE(m_pEnv->notes, "CQVSocket::RecvData: 444");
        m_pEnv->pool->BufFree(b);
        *fail = true;
    }
}

// A Data packet is for this link when its cookie is the link's own and no
// handshake answer is pending; a wrong cookie on a link that is neither
// connected nor connecting restarts it.
bool CQVSockLink::DataForUs(const QVDataHeader& h)
{
    if (h.cookie != m_uOwnCookie) {
        // Connected, a wrong cookie is a packet from before the last restart,
        // a garbled or a forged one (a peer that restarted sends an InitQ):
        // dropped without touching the link.
        if (m_usState == 2) {
            if (CookieNoteDue())
                QV_SOCK_NOTE(m_pEnv->notes,
                             "CQVSocket::RecvData: cookie not match. Sock=%u, Name=%s, "
                             "ulCookie0=%u, ulCookie1=%u",
                             m_uSock, "", m_uOwnCookie, h.cookie);
        } else if (m_usState == 1) {
            QV_SOCK_NOTE(m_pEnv->notes,
                         "CQVSocket::RecvData: cookie not match. Sock=%u, Name=%s, ulCookie0=%u, "
                         "ulCookie1=%u",
                         m_uSock, "", m_uOwnCookie, h.cookie);
        } else {
            Restart();
        }
        return false;
    }
    if (m_bAnswerPending) {
        QV_SOCK_NOTE(m_pEnv->notes, "CQVSocket::RecvData: In init querying, Sock=%u, Name=%s",
                     m_uSock, "");
        return false;
    }
    // OnData indexes the per-priority arrays with this value, so a larger number has to be refused
    // before it gets there.
    return h.prio <= 3;
}

// Decrypts and inflates a Data packet's payload into the work buffers; a
// payload that finds no key or fails to decrypt raises the key exchange.
bool CQVSockLink::OpenDataPayload(const uint8_t* packet, uint32_t len, const uint8_t** pkt,
                                  uint32_t* puPkt)
{
    // Transmit seals outgoing blocks in the same two work buffers, so the opened payload is good
    // only until their next use; StoreBlock copies it into a pool buffer.
    const int r = qvSockPayloadOpen(packet, len, m_pEnv->out->LinkCipher(this),
                                    QV_PAYLOAD_WORK_SIZE - QV_DATA_HEADER, m_pEnv->work1,
                                    m_pEnv->work2, pkt, puPkt, m_pEnv->zlib);
    if (r == QV_OPEN_DECRYPT_FAILED) {
        RaiseWork(QV_SOCKWORK_KEYEXCHANGE, kPrios);
        QV_SOCK_NOTE(m_pEnv->notes,
                     "CQVSocket::RecvData: Decrypt failed, uSock=%u, Name=%s, Key=%u", m_uSock, "",
                     0u);
        return false;
    }
    if (r == QV_OPEN_NO_KEY) {
        // The peer holds a key this side does not (it restarted its
        // handshake and closed its own): agree on a new one, as after a
        // decryption failure; else the peer's blocks would be dropped until
        // its common-try limit gave up a sound path.
        RaiseWork(QV_SOCKWORK_KEYEXCHANGE, kPrios);
        return false;
    }
    if (r != QV_OPEN_OK)
        return false;
    if (*puPkt > CQVSockBufPool::kMaxLength) {
        QV_SOCK_NOTE(m_pEnv->notes, "CQVSocket::RecvData: 5555");
        return false;
    }
    return true;
}

// Stores the next readable block and moves the readable count over the
// blocks already held behind it.
void CQVSockLink::StoreInOrder(uint32_t p, const QVDataHeader& h, const uint8_t* pkt, uint32_t uPkt,
                               Placed* out)
{
    RecvState& rs = m_recv[p];
    const uint32_t rel = h.blockNo - rs.base;
    // This has to be read before the block is stored and counted, since the loop below moves
    // readable up and the gap no longer shows.
    const bool closedGap = rs.readable < RecvTop(p);
    StoreBlock(p, rs.leftover + rel, pkt, uPkt, &out->fail);
    if (out->fail)
        return;
    out->stored = true;
    ++rs.readable;
    const uint32_t newTop = RecvTop(p);
    // With readable 2 and blocks held at 3 and 4, the top is 5: storing block 2 makes readable 3,
    // and this loop carries it on to 5. It stops at the first position still empty.
    while (rs.readable < newTop) {
        QVSockBuf* b = nullptr;
        if (m_recvQ[p].Peek(rs.leftover + rs.readable, &b) != 0 || b == nullptr)
            break;
        ++rs.readable;
    }
    // The no-ack flag wins over both other reasons. SendBlock sets it on the inner blocks of a
    // loss range, so a repair is not answered block by block; the last block of the range asks for
    // the Ack.
    out->ack = !(h.flags & QV_DATA_NOACK) && (closedGap || (h.flags & QV_DATA_ACKREQ));
}

// Stores a block beyond every block held: the skipped positions are written
// empty first, and the Ack names the gap it opened.
void CQVSockLink::StoreOpeningGap(uint32_t p, const QVDataHeader& h, const uint8_t* pkt,
                                  uint32_t uPkt, uint32_t top, Placed* out)
{
    RecvState& rs = m_recv[p];
    const uint32_t rel = h.blockNo - rs.base;
    // Each skipped position needs an explicit null, because the readers and StoreInOrder take a
    // null entry to mean that the block has not arrived.
    for (uint32_t i = top; i < rel; ++i) {
        QVSockBuf* b = nullptr;
        if (m_recvQ[p].Peek(rs.leftover + i, &b) == 0 && b != nullptr)
            m_pEnv->pool->BufFree(b);
        if (m_recvQ[p].PutAt(rs.leftover + i, nullptr) != 0) {
            QV_SOCK_NOTE(m_pEnv->notes, "CQVSocket::RecvData: 66");
            out->fail = true;
            return;
        }
    }
    StoreBlock(p, rs.leftover + rel, pkt, uPkt, &out->fail);
    if (out->fail)
        return;
    out->stored = true;
    out->opened = rel > top;
    // The offset counts from the first unread gap, not from the base. With readable 3, top 5 and
    // rel 8, positions 5 to 7 are missing, giving offset 2 and size 3. When rel equals top no new
    // gap arises and the size is 0.
    out->gapOff = static_cast<uint16_t>(top - rs.readable);
    out->gapSize = static_cast<uint16_t>(rel - top);
    out->ack = (h.flags & QV_DATA_ACKREQ) != 0;
}

// Puts a reliable block where its number says: beyond the queue (answered
// with an Ack), already read (a duplicate), next in order, inside a gap, or
// opening one.
CQVSockLink::Placed CQVSockLink::PlaceBlock(uint32_t p, const QVDataHeader& h, const uint8_t* pkt,
                                            uint32_t uPkt)
{
    RecvState& rs = m_recv[p];
    const uint32_t cap = m_recvQ[p].Capacity();
    // Block numbers may wrap, so order is judged by the signed difference. With base 0xFFFFFFFE,
    // block 1 gives rel 3 and lies ahead; block 0xFFFFFFFD gives -1 and counts as already read.
    const uint32_t rel = h.blockNo - rs.base;
    const bool belowBase = static_cast<int32_t>(h.blockNo - rs.base) < 0;
    Placed out;
    // Blocks left over from before a restart still fill the front of the queue and take room from
    // the new numbering: with capacity 64 and leftover 4, rel 60 is the first refused.
    if (!belowBase && rel >= cap - rs.leftover) {
        QV_SOCK_NOTE(
            m_pEnv->notes,
            "CQVSocket::RecvData: exceed buffer size, Sock=%u, BlockNo=%u, Ack=%u, Idle=%u",
            m_uSock, h.blockNo, rs.base + rs.readable, RecvWindow(p));
        out.ack = true;
        return out;
    }
    const uint32_t top = RecvTop(p);
    if (belowBase || rel < rs.readable) {
        QV_SOCK_NOTE(m_pEnv->notes,
                     "RecvData: 3, Sock=%u, uPrio=%u, BlockNo=%u, ulQueHead=%u, usAck=%u", m_uSock,
                     p, h.blockNo, rs.base, rs.readable);
        // A duplicate is not stored, but a requested Ack is still sent: the sender may be
        // resending because an earlier Ack was lost, and would otherwise go on doing so.
        out.ack = (h.flags & QV_DATA_ACKREQ) != 0;
    } else if (rel == rs.readable) {
        StoreInOrder(p, h, pkt, uPkt, &out);
    } else if (rel < top) {
        // An earlier block is still missing, so readable stays put; StoreInOrder counts this one
        // once the positions before it are filled.
        StoreBlock(p, rs.leftover + rel, pkt, uPkt, &out.fail);
        out.stored = !out.fail;
        out.ack = (h.flags & QV_DATA_ACKREQ) != 0;
    } else {
        StoreOpeningGap(p, h, pkt, uPkt, top, &out);
    }
    return out;
}

// Takes one Data packet through its checks, opens the payload and, for a reliable block, places it
// in the queue of its priority. What PlaceBlock reports then decides the Ack, and readable blocks
// raise the work that StepRecvEvents turns into an event.
void CQVSockLink::OnData(const uint8_t* packet, uint32_t len)
{
    QVDataHeader h{};
    if (!qvDataHeaderRead(packet, len, &h)) {
        QV_SOCK_NOTE(m_pEnv->notes, "CQVSocket::RecvData: Data size too short");
        return;
    }
    if (!DataForUs(h))
        return;
    const uint8_t* pkt = nullptr;
    uint32_t uPkt = 0;
    if (!OpenDataPayload(packet, len, &pkt, &uPkt))
        return;
    if (h.flags & QV_DATA_UNREL) {
        OnUnrelData(h.prio, pkt, uPkt);
        return;
    }
    const uint32_t p = h.prio;
    RecvState& rs = m_recv[p];
    Placed placed = PlaceBlock(p, h, pkt, uPkt);
    // Leaving before any Ack keeps a block that could not be stored unacknowledged, so the peer
    // still has reason to send it again.
    if (placed.fail)
        return;
    // The signed difference keeps the highest number right across a wrap, and a late block filling
    // a gap does not lower it.
    if (placed.stored && static_cast<int32_t>(h.blockNo - rs.highest) > 0)
        rs.highest = h.blockNo;
    const uint32_t wnd = RecvWindow(p);
    if (wnd == 0) {
        // A zero marker records that the window closed; StepWindowUpdate looks for it to announce
        // the reopening. The Ack is forced below so that the sender learns of the closure even if
        // it asked for none.
        rs.wndMarker = 0;
        QV_SOCK_NOTE(m_pEnv->notes,
                     "CQVSocket::RecvData: wnd close, Sock=%u, BlockNo=%u, Ack=%u, Idle=%u",
                     m_uSock, h.blockNo, rs.base + rs.readable, wnd);
        placed.ack = true;
    } else if (RecvTop(p) <= rs.readable) {
        // Data has come in with the window open and no gap held, so the window update timer armed
        // by StepWindowUpdate is no longer needed.
        m_uTimer[p] &= ~QV_SOCKTIMER_WNDUPDATE;
    }
    if (placed.ack)
        SendAck(p, placed.opened, placed.gapOff, placed.gapSize);
    if (rs.leftover + rs.readable > 0)
        RaiseWork(QV_SOCKWORK_RECV, p);
    // Duplicates and blocks beyond the queue reach this point too: they also show that the peer is
    // alive, so the try count starts afresh.
    m_usCommonTry = 0;
}

// ---- reading ----

uint32_t CQVSockLink::ReceiveCheck(uint32_t p)
{
    // Adds up the payload of the message at the head without consuming it. Blocks of 1000, 1000
    // and 300 bytes, the third marked last, give 2300; a stream block at the head is returned on
    // its own.
    const RecvState& r = m_recv[p];
    const uint32_t avail = r.leftover + r.readable;
    uint32_t sum = 0, object = 0, method = 0;
    for (uint32_t i = 0; i < avail; ++i) {
        QVSockBuf* b = nullptr;
        if (m_recvQ[p].Peek(i, &b) != 0 || b == nullptr) {
            qvDebugOut("Socket::ReceiveCheck, bad buffer. uSock=%u", m_uSock);
            return 0;
        }
        const QVDataHeader h = qvBlockHeader(b);
        if (i == 0) {
            object = h.object;
            method = h.method;
        }
        sum += b->Payload();
        if ((h.flags & (QV_DATA_LAST | QV_DATA_STREAM)) || h.object != object || h.method != method)
            return sum;
    }
    // The readable blocks ran out before the message ended, so it is still arriving and the caller
    // is told there is nothing to read yet.
    return 0;
}

// A priority above 3 asks for a search, which starts at 0, the most urgent, and writes the one
// found back to the caller. When nothing is complete the caller's value stays as it was.
int CQVSockLink::RecvCheck(uint32_t* prio)
{
    if (*prio <= 3)
        return static_cast<int>(ReceiveCheck(*prio));
    for (uint32_t p = 0; p < kPrios; ++p) {
        const uint32_t n = ReceiveCheck(p);
        if (n > 0) {
            *prio = p;
            return static_cast<int>(n);
        }
    }
    return 0;
}

// The range test must come first, since MessageComplete indexes the receive arrays with the
// priority.
bool CQVSockLink::RecvHeadIs(uint32_t prio, uint32_t uMethod, uint32_t uObject, uint32_t uParam)
{
    uint32_t method = 0, object = 0, param = 0;
    return prio < kPrios && MessageComplete(prio, &method, &object, &param) && method == uMethod &&
        object == uObject && param == uParam;
}

// Consumes the block at the head of a receive queue.
void CQVSockLink::DropHead(uint32_t p)
{
    RecvState& r = m_recv[p];
    QVSockBuf* b = nullptr;
    if (m_recvQ[p].Pop(&b) == 0 && b != nullptr)
        m_pEnv->pool->BufFree(b);
    // Leftover blocks lie outside the current numbering, so dropping one leaves base alone. With
    // leftover 1, base 100 and readable 3, the first drop clears leftover and the second gives
    // base 101 and readable 2. Callers must make sure a readable block exists, or readable would
    // wrap below zero.
    if (r.leftover > 0) {
        --r.leftover;
    } else {
        ++r.base;
        --r.readable;
    }
}

// Copies the message at the head into the caller's buffer and returns its byte count, or 0 when
// none is complete. Negative results are -6 for a buffer too small, -3 for another object, -2 for
// another method and -5 for a missing block. A priority above 3 takes the first one with a
// message.
int CQVSockLink::Receive(QVSockMsg* msg)
{
    uint32_t p = msg->prio;
    uint32_t size = 0;
    if (p > 3) {
        for (p = 0; p < kPrios; ++p)
            if ((size = ReceiveCheck(p)) > 0)
                break;
        if (p == kPrios)
            return 0;
    } else {
        size = ReceiveCheck(p);
    }
    if (size == 0)
        return 0;
    RecvState& r = m_recv[p];
    CQVTQue<QVSockBuf>& q = m_recvQ[p];
    QVSockBuf* first = nullptr;
    if (q.Peek(0, &first) != 0 || first == nullptr)
        return 0;
    const QVDataHeader h0 = qvBlockHeader(first);
    if (msg->size < size) {
        // Without leftovers nothing is consumed here, and the caller can try again with a larger
        // buffer.
        if (r.leftover > 0) {
            // A message kept from before a restart that does not fit is dropped.
            const bool stream = (h0.flags & QV_DATA_STREAM) != 0;
            uint32_t dropped = 0;
            while (r.leftover + r.readable > 0) {
                QVSockBuf* b = nullptr;
                if (q.Peek(0, &b) != 0 || b == nullptr)
                    break;
                // The flags are read before DropHead, which hands the buffer back to the pool. A
                // stream loses one block; a normal message is dropped up to its last block.
                const uint8_t f = qvBlockFlags(b);
                DropHead(p);
                if (++dropped && (stream || (f & QV_DATA_LAST)))
                    break;
            }
            RaiseWork(QV_SOCKWORK_WNDUPDATE, p);
        }
        return -6;
    }
    int ret = 0;
    // Object 0 and method 0xFFFF match anything. A mismatch consumes nothing, so the message stays
    // at the head for a later call.
    if (msg->object != 0 && msg->object != h0.object) {
        ret = -3;
    } else if (msg->method != 0xFFFF && msg->method != h0.method) {
        qvDebugOut("CQVSocket::Receive uMethod not match");
        ret = -2;
    } else {
        uint8_t* out = static_cast<uint8_t*>(msg->data);
        uint32_t n = 0;
        const bool stream = (h0.flags & QV_DATA_STREAM) != 0;
        for (;;) {
            QVSockBuf* b = nullptr;
            if (r.leftover + r.readable == 0)
                break;
            if (q.Peek(0, &b) != 0 || b == nullptr) {
                qvDebugOut("CQVSocket::Receive 1");
                ret = -5;
                break;
            }
            const QVDataHeader h = qvBlockHeader(b);
            // The first block is known to fit from the size check above. Later stream blocks join
            // only while they belong together and fit: with room for 2500 bytes and blocks of
            // 1000, two are copied and the third stays queued.
            if (n > 0) {
                const bool same = h.object == h0.object && h.method == h0.method;
                if (stream &&
                    (!(h.flags & QV_DATA_STREAM) || !same || n + b->Payload() > msg->size))
                    break;
            }
            // The copy must come before DropHead, which frees the block being read.
            memcpy(out + n, b->Packet() + QV_DATA_HEADER, b->Payload());
            n += b->Payload();
            DropHead(p);
            if (!stream && ((h.flags & QV_DATA_LAST) || n >= size))
                break;
        }
        if (ret == 0) {
            ret = static_cast<int>(n);
            msg->handle = 0;
            msg->object = h0.object;
            msg->method = h0.method;
            msg->secondId = h0.secondId;
            msg->param = h0.param;
            msg->prio = p;
            msg->count = r.leftover + r.readable;
        }
    }
    // Raised even when the message was refused: StepWindowUpdate reports freed room and also
    // raises the receive event again if a complete message still stands at the head.
    RaiseWork(QV_SOCKWORK_WNDUPDATE, p);
    return ret;
}

// A complete message is readable: a normal one up to its last block, any
// readable stream block, or readable blocks that fill the whole queue.
bool CQVSockLink::MessageComplete(uint32_t p, uint32_t* method, uint32_t* object, uint32_t* param)
{
    const RecvState& r = m_recv[p];
    const uint32_t avail = r.leftover + r.readable;
    for (uint32_t i = 0; i < avail; ++i) {
        QVSockBuf* b = nullptr;
        if (m_recvQ[p].Peek(i, &b) != 0 || b == nullptr) {
            qvDebugOut("Socket::DispRecvData, Null buffer.");
            return false;
        }
        const QVDataHeader h = qvBlockHeader(b);
        // The identity comes from the first block and is written even if the result turns out
        // false; with no readable block the outputs stay untouched, so callers may use them only
        // on true.
        if (i == 0) {
            *method = h.method;
            *object = h.object;
            *param = h.param;
        }
        if (h.flags & (QV_DATA_LAST | QV_DATA_STREAM))
            return true;
    }
    return avail > 0 && avail >= m_recvQ[p].Capacity();
}

// Reports at most one priority per call, lowest number first, and returns false while another
// still has receive work and readable blocks. Without an owner the work bits stay set for later.
bool CQVSockLink::StepRecvEvents()
{
    if (!m_bOwner)
        return true;
    for (uint32_t p = 0; p < kPrios; ++p) {
        if (!(m_uPrioWork[p] & QV_SOCKWORK_RECV))
            continue;
        // Cleared before the event goes out, so that work raised during LinkEvent is not wiped. If
        // the message is still incomplete, the next reliable block raises the bit again in OnData.
        m_uPrioWork[p] &= ~QV_SOCKWORK_RECV;
        uint32_t method = 0, object = 0, param = 0;
        if (MessageComplete(p, &method, &object, &param))
            m_pEnv->out->LinkEvent(this, 4, p, method, object, param, 0);
        break;
    }
    for (uint32_t p = 0; p < kPrios; ++p)
        if ((m_uPrioWork[p] & QV_SOCKWORK_RECV) && m_recv[p].leftover + m_recv[p].readable > 0)
            return false;
    return true;
}

// Announces a reopened window. StepSendData sends nothing new without credit, so no data might
// arrive to prompt an Ack, and the sender could stay stalled after the reader had made room.
bool CQVSockLink::StepWindowUpdate()
{
    for (uint32_t p = 0; p < kPrios; ++p) {
        if (!(m_uPrioWork[p] & QV_SOCKWORK_WNDUPDATE))
            continue;
        m_uPrioWork[p] &= ~QV_SOCKWORK_WNDUPDATE;
        RecvState& r = m_recv[p];
        if (r.wndMarker == 0 && m_usState == 2) {
            // A non-zero marker keeps later reads from sending another update until OnData sees
            // the window close again. If there is still no room the marker stays 0 and the next
            // read tries again.
            r.wndMarker = static_cast<uint16_t>(RecvWindow(p));
            SendAck(p, false, 0, 0);
            r.updateCnt = 0;
            ArmTimer(p, QV_SOCKTIMER_WNDUPDATE);
        }
        uint32_t method, object, param;
        // Further messages may already be queued behind the one just read, and no new block need
        // arrive to raise their event.
        if (MessageComplete(p, &method, &object, &param))
            RaiseWork(QV_SOCKWORK_RECV, p);
    }
    return true;
}
