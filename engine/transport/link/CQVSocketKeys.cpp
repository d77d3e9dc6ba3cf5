// CQVSocket: key agreement over EncQ and EncR packets (the slots and the
// arithmetic are CQVCrypto's).
#include "CQVSocket.h"

#include "CQVSockNotes.h"
#include "qvDebug.h"
#include "qvSockPacket.h"

void CQVSocket::StepKeyExchange(Sock& s)
{
    if (s.link.State() != 2 || s.keyHold != 0)
        return; // a held exchange is raised again by the rounds
    if (s.key == 0 && (s.key = m_crypto.Open(1)) == 0)
        return;
    SendKeyPacket(s, QV_PKT_ENCQ, CQVCrypto::kExportMax, 1);
}

void CQVSocket::StepEncR(Sock& s)
{
    if (s.link.State() != 2 || s.key == 0)
        return;
    if (SendKeyPacket(s, QV_PKT_ENCR, CQVCrypto::kPrimeBytes, 0) == 0)
        KeyReady(s); // the responder's key is derived as it answers
}

// An InitQ on a connected link, answered with this end's cookie: the peer
// restarted its handshake and keeps its cookie (its owner's Add, say). It
// closes its key when the answer completes its handshake and, following
// the link set-up rules, drops what arrives encrypted while it holds none
// and starts no agreement for it; this end, still connected, went on
// encrypting with the old key until its common-try limit gave up the
// path (18 s, reported as a path failure). This end closes its key too,
// so its next encrypted block agrees on a new one; it starts the agreement
// only after a whole 50 ms round, since an EncQ that reaches the peer
// before its handshake completed is dropped there (state 1) and the slot
// would wait 1500 ms for the answer. An InitQ that was only late costs a
// new key.
void CQVSocket::RekeyForPeer(Sock& s)
{
    CloseKey(s);
    s.keyHold = kKeyHoldRounds;
    LinkTimer(&s.link);
}

// The key is ready: the blocks that waited for it go out, from the
// acknowledged position (loss repair, which then restarts sending).
void CQVSocket::KeyReady(Sock& s)
{
    for (uint32_t p = 0; p < 4; ++p)
        if (s.link.SendQueueCount(p) > 0)
            RaiseWork(s, QV_SOCKWORK_LOSS, p);
}

// Exports the key slot's query (EncQ) or answer (EncR) and sends it; a slot
// that failed or timed out is closed so the next round opens a fresh one.
// Answers the export's result (0 done).
int CQVSocket::SendKeyPacket(Sock& s, uint8_t type, uint32_t maxBody, int query)
{
    uint8_t pkt[QV_ENC_HEADER + CQVCrypto::kExportMax];
    uint32_t len = maxBody;
    uint16_t qid = 0;
    const int r = m_crypto.Export(s.key, pkt + QV_ENC_HEADER, &len, &qid, query);
    if (r == 0) {
        const uint32_t n = qvEncWrite(type, s.link.PeerCookie(), qid, pkt + QV_ENC_HEADER,
                                      static_cast<uint16_t>(len), pkt, QV_ENC_HEADER + maxBody);
        if (n != 0)
            TxSendNow(s.peer, pkt, n);
    } else if (r < 0 || m_crypto.CheckTimeout(s.key) != 0) {
        CloseKey(s);
    }
    return r;
}

void CQVSocket::CloseKey(Sock& s)
{
    if (s.key != 0)
        m_crypto.Close(s.key);
    s.key = 0;
}

// The length checks of an EncQ (query) or an EncR. False: dropped.
bool CQVSocket::KeyPacketRead(const uint8_t* data, uint32_t len, bool query, QVEncPacket* enc)
{
    const int r = qvEncRead(data, len, enc);
    if (r == 0)
        QV_SOCK_NOTE(&m_notes,
                     query ? "CQVSocket::RecvEncQ: Data size too short"
                           : "CQVSocket::RecvEncR: Data size too short");
    else if (r < 0)
        QV_SOCK_NOTE(&m_notes,
                     query ? "CQVSocket::RecvEncQ: Data size invalid"
                           : "CQVSocket::RecvEncR: Data size invalid");
    return r > 0;
}

// The state and cookie rules of a key packet for a socket: taken only in
// state 2 with the own cookie; state 0 (or another) starts the handshake; a
// wrong cookie is dropped. False: not taken.
bool CQVSocket::KeyPacketTaken(Sock& s, const QVEncPacket& e, bool query)
{
    QV_SOCK_NOTE(&m_notes,
                 query ? "CQVSocket::RecvEncQ, uSock=%u, Name=%s"
                       : "CQVSocket::RecvEncR, uSock=%u, Name=%s",
                 IndexOf(s), s.peerName);
    const uint16_t state = s.link.State();
    if (state == 1) {
        if (query)
            QV_SOCK_NOTE(&m_notes, "CQVSocket::RecvEncQ: Not in sec status");
        return false;
    }
    if (state != 2) {
        RaiseWork(s, QV_SOCKWORK_INITSTART, 4);
        return false;
    }
    if (e.rcvCookie != s.link.OwnCookie()) {
        // Late, garbled or forged: dropped, the link stays up.
        if (s.link.CookieNoteDue())
            QV_SOCK_NOTE(&m_notes,
                         query
                             ? "CQVSocket::RecvEncQ: cookie not match, ulCookie0=%u, ulCookie1=%u"
                             : "CQVSocket::RecvEncR: cookie not match, ulCookie0=%u, ulCookie1=%u",
                         s.link.OwnCookie(), e.rcvCookie);
        return false;
    }
    return true;
}

// A failed import closes the slot; one in the wrong state is kept while it
// is younger than its time-out. True when the import was done.
bool CQVSocket::KeyImported(Sock& s, int import, bool query)
{
    if (import < 0) {
        QV_SOCK_NOTE(&m_notes,
                     query ? "CQVSocket::RecvEncQ: Import failed."
                           : "CQVSocket::RecvEncR: Import failed.");
        CloseKey(s);
    } else if (import > 0) {
        QV_SOCK_NOTE(&m_notes,
                     query ? "CQVSocket::RecvEncQ: Import status error."
                           : "CQVSocket::RecvEncR: Import status error.");
        if (m_crypto.CheckTimeout(s.key) != 0)
            CloseKey(s);
    }
    return import == 0;
}

void CQVSocket::RecvEncQ(const QVNetAddr* src, const uint8_t* data, uint32_t len, Sock* s,
                         uint32_t lan)
{
    QVEncPacket e{};
    if (!KeyPacketRead(data, len, true, &e))
        return;
    if (s == nullptr) {
        if (src != nullptr)
            NewAlloc(src, nullptr, lan);
        return;
    }
    if (!KeyPacketTaken(*s, e, true))
        return;
    // Both ends may start at once: the greater query id keeps the initiator
    // role; equal ids go to the end with the greater cookie.
    if (s->key != 0 &&
        m_crypto.CheckQuery(s->key, e.queryId, s->link.OwnCookie() > s->link.PeerCookie()) == 1)
        CloseKey(*s);
    if (s->key == 0 && (s->key = m_crypto.Open(0)) == 0)
        return;
    if (KeyImported(*s, m_crypto.STA_ImportReply(s->key, e.pKey, e.keyLen, e.queryId, 1), true))
        RaiseWork(*s, QV_SOCKWORK_ENCR, 4);
}

void CQVSocket::RecvEncR(const uint8_t* data, uint32_t len, Sock* s)
{
    QVEncPacket e{};
    if (!KeyPacketRead(data, len, false, &e))
        return;
    if (s == nullptr) {
        QV_SOCK_NOTE(&m_notes, "CQVSocket::RecvEncR: Socket not exist.");
        return;
    }
    if (!KeyPacketTaken(*s, e, false) || s->key == 0)
        return;
    if (KeyImported(*s, m_crypto.STA_ImportReply(s->key, e.pKey, e.keyLen, e.queryId, 0), false))
        KeyReady(*s);
}
