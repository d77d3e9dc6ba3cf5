// CQVSocket: received packets: the request-limit gate, the dispatch by type
// and the name query.
#include "CQVSocket.h"

#include "CQVSockNotes.h"
#include "qvDebug.h"
#include "qvSockPacket.h"

// The packet is handled under the socket lock; the packets it causes leave
// after the lock is released, in their turn, and its lines are written then.
void CQVSocket::SockEventData(const QVNetAddr* pSrc, const uint8_t* pData, uint32_t uLen,
                              uint32_t uSockID, uint32_t uLan)
{
    if (!m_bRunning.load() || pData == nullptr)
        return;
    QVSockNote notes[CQVSockNotes::kMax];
    uint32_t uNotes = 0;
    TxBatch* pTx = nullptr;
    {
        SockLock lock(*this);
        pTx = TxOpen();
        m_notes.Begin();
        RecvLocked(pSrc, pData, uLen, uSockID, uLan);
        uNotes = m_notes.End(notes);
        TxClose(pTx);
    }
    TxHandOn(pTx);
    CQVSockNotes::Write(notes, uNotes);
}

// The packets are handled in order under one acquisition of the lock; a
// packet that causes lines has them written (lock released) before the
// next one is handled, as if each had come alone.
void CQVSocket::SockEventDataBatch(const QVSockDatagram* pItems, uint32_t uCount)
{
    if (!m_bRunning.load() || pItems == nullptr)
        return;
    QVSockNote notes[CQVSockNotes::kMax];
    uint32_t i = 0;
    while (i < uCount) {
        uint32_t uNotes = 0;
        bool bWake = false;
        TxBatch* pTx = nullptr;
        {
            SockLock lock(*this);
            m_bHoldWake = true;
            pTx = TxOpen(); // the acks of the batch go out together
            for (; i < uCount && uNotes == 0; ++i) {
                const QVSockDatagram& d = pItems[i];
                if (d.data == nullptr)
                    continue;
                m_notes.Begin();
                RecvLocked(&d.src, d.data, d.len, d.sockId, d.lan);
                uNotes = m_notes.End(notes);
            }
            TxClose(pTx);
            m_bHoldWake = false;
            bWake = m_bWakeHeld;
            m_bWakeHeld = false;
        }
        if (bWake && !m_bManual)
            m_event.Set();
        TxHandOn(pTx);
        CQVSockNotes::Write(notes, uNotes);
    }
}

void CQVSocket::RecvLocked(const QVNetAddr* pSrc, const uint8_t* pData, uint32_t uLen,
                           uint32_t uSockID, uint32_t uLan)
{
    // A socket being released (marked by Delete, not yet freed) takes
    // nothing, and its peer makes no new-socket entry: only a packet
    // without a socket id, or with a stale one, does.
    const Sock* pReleasing = m_socks.Find(uSockID);
    if (m_socks.Count() != 0 && (pReleasing == nullptr || !pReleasing->release))
        RecvPacket(pSrc, pData, uLen, SockById(uSockID), uLan);
}

// The request-limit gate, then the handler of the packet's type.
void CQVSocket::RecvPacket(const QVNetAddr* pSrc, const uint8_t* pData, uint32_t uLen, Sock* s,
                           uint32_t uLan)
{
    const int type = qvPacketType(pData, uLen);
    if (m_uRequestLimit != 0 && s == nullptr) {
        if (type != QV_PKT_INITQ)
            return;
        QVInitPacket q{};
        if (HandshakeCount() >= m_uRequestLimit && m_cfg.serverMode &&
            qvInitRead(pData, uLen, &q) && pSrc != nullptr) {
            uint8_t pkt[QV_INIT_SIZE];
            qvInitWrite(QV_PKT_INITR, 0, q.sndCookie, 0, m_szName, pkt);
            TxFlush();
            m_pProc->SendDirect(pSrc, uLan, pkt, sizeof(pkt));
            return;
        }
    }
    if (s == nullptr && (type == QV_PKT_DATA || type == QV_PKT_ACK))
        s = MovedPeer(pSrc, pData, uLen, uLan);
    switch (type) {
    case QV_PKT_INITQ:
        RecvInitQ(pSrc, pData, uLen, s, uLan);
        break;
    case QV_PKT_INITR:
        RecvInitR(pData, uLen, s, uLan);
        break;
    case QV_PKT_ENCQ:
        RecvEncQ(pSrc, pData, uLen, s, uLan);
        break;
    case QV_PKT_ENCR:
        RecvEncR(pData, uLen, s);
        break;
    case QV_PKT_DATA:
        if (s != nullptr)
            s->link.OnData(pData, uLen);
        else if (!m_cfg.serverMode && pSrc != nullptr && uLen >= QV_DATA_HEADER)
            NewAlloc(pSrc, nullptr, uLan);
        break;
    case QV_PKT_ACK:
        if (s != nullptr)
            s->link.OnAck(pData, uLen);
        else
            QV_SOCK_NOTE(&m_notes, "CQVSocket::RecvAck: Socket not exist");
        break;
    case QV_PKT_NAMEQ:
        RecvNameQuery(pSrc, uLan, s);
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
CQVSocket::Sock* CQVSocket::MovedPeer(const QVNetAddr* pSrc, const uint8_t* pData, uint32_t uLen,
                                      uint32_t uLan)
{
    if (m_cfg.serverMode || uLan != 0 || pSrc == nullptr || uLen < QV_ACK_SHORT)
        return nullptr;
    const uint32_t uCookie = (uint32_t(pData[4]) << 24) | (uint32_t(pData[5]) << 16) |
        (uint32_t(pData[6]) << 8) | uint32_t(pData[7]);
    if (uCookie == 0)
        return nullptr;
    for (uint32_t i = 0; i < m_socks.Count(); ++i) {
        Sock* s = m_socks.AtIndex(i);
        if (s == nullptr || s->release || s->peer == 0 || s->link.State() != 2 ||
            s->link.OwnCookie() != uCookie)
            continue;
        TxFlush();
        if (m_pProc->PeerMove(s->peer, pSrc) != 1)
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
void CQVSocket::RecvNameQuery(const QVNetAddr* pSrc, uint32_t uLan, Sock* s)
{
    uint8_t pkt[QV_NAME_ANSWER_SIZE];
    qvNameAnswerWrite(m_szName, pkt);
    if (s != nullptr && s->peer != 0)
        TxSendNow(s->peer, pkt, sizeof(pkt));
    else if (pSrc != nullptr && NewFind(pSrc) != nullptr)
        m_pProc->SendDirect(pSrc, uLan, pkt, sizeof(pkt));
}
