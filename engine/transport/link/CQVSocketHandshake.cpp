// CQVSocket: the two-way handshake (InitQ, InitR) and its steps.
#include "CQVSocket.h"

#include <cstring>

#include "CQVSockNotes.h"
#include "qvDebug.h"
#include "qvOsTime.h"
#include "qvSockPacket.h"

namespace {

constexpr uint32_t kInitResendRounds = 10;

} // namespace

void CQVSocket::RestartHandshake(Sock& s, bool newCookie)
{
    s.link.SetState(0);
    s.initQOut = false;
    if (newCookie) {
        s.link.SetOwnCookie(Random32());
        s.link.SetPeerCookie(0);
    }
    RaiseWork(s, QV_SOCKWORK_INITSTART, 4);
}

void CQVSocket::SendInit(Sock& s, uint8_t type)
{
    uint8_t pkt[QV_INIT_SIZE];
    qvInitWrite(type, QV_CAP_LOSS_RANGE, s.link.PeerCookie(), s.link.OwnCookie(), m_szName, pkt);
    if (s.peer != 0)
        TxSendNow(s.peer, pkt, sizeof(pkt));
}

// The 50 ms round of a socket in state 1 with an InitQ out: every 10th
// round (500 ms) the InitQ goes again; beyond the common-try limit the
// socket gives up (common-try work: report code 1 and state 0).
void CQVSocket::InitResendRound(Sock& s)
{
    if (s.link.State() != 1 || !s.initQOut)
        return;
    ++s.initQCnt;
    if (s.initQCnt % kInitResendRounds == 0) {
        SendInit(s, QV_PKT_INITQ); // flushes the held packets
        if (s.peer != 0)
            m_pProc->PeerStall(s.peer, 0);
        qvDebugOut("CQVSocket::DispTimer: Sock=%u, uStamp=%u, Send init timeout", IndexOf(s),
                   qvOsTickMs());
    }
    if (s.initQCnt > m_env.tryLimit) {
        s.initQOut = false;
        s.initQCnt = 0;
        RaiseWork(s, QV_SOCKWORK_TRYTIMEOUT, 4);
        if (s.peer != 0)
            m_pProc->PeerStall(s.peer, 1);
    }
}

bool CQVSocket::StepInitStart(Sock& s)
{
    qvDebugOut("CQVSocket::DispInitStart: Sock=%u, Name=%s, uStamp=%u", IndexOf(s), s.peerName,
               qvOsTickMs());
    if (m_szName[0] == 0 || s.link.State() != 0)
        return true;
    s.link.SetState(1);
    SendInit(s, QV_PKT_INITQ);
    s.initQOut = true;
    s.initQCnt = 0;
    LinkTimer(&s.link);
    RecountRequests();
    return true;
}

bool CQVSocket::StepInitQuery(Sock& s)
{
    qvDebugOut("CQVSocket::DispInitQuery: Sock=%u, Name=%s, uStamp=%u", IndexOf(s), s.peerName,
               qvOsTickMs());
    if (!s.link.AnswerPending())
        s.answerRenews = false;
    if (m_szName[0] == 0 || !s.link.AnswerPending() || s.peer == 0)
        return true;
    // The peer restarted a connected session and numbers the blocks it
    // queued from 0 again, while blocks of the old numbering may still be
    // on their way (a network that delays and reorders lets the InitQ
    // overtake them). Taken after the re-base below, an old block would
    // fill the position of the same number in the new numbering and splice
    // into the message sent there. The answer therefore carries a new own
    // cookie: the peer tags its new session with it, and the old session's
    // Data, Ack and key packets are dropped as late ones.
    if (s.answerRenews && s.link.State() == 2) {
        uint32_t fresh = Random32();
        while (fresh == s.link.OwnCookie())
            fresh = Random32();
        s.link.RenewOwnCookie(fresh);
    }
    s.answerRenews = false;
    uint8_t pkt[QV_INIT_SIZE];
    qvInitWrite(QV_PKT_INITR, QV_CAP_LOSS_RANGE, s.link.PeerCookie(), s.link.OwnCookie(), m_szName,
                pkt);
    if (!TxSendNow(s.peer, pkt, sizeof(pkt)))
        return true; // the answer stays pending until the peer's next InitQ
    s.link.SetAnswerPending(false);
    s.link.Rebase();
    if (s.link.State() == 2)
        RekeyForPeer(s);
    return true;
}

bool CQVSocket::StepInitReply(Sock& s)
{
    if (m_szName[0] == 0 || s.link.State() != 1)
        return true;
    s.initQOut = false;
    s.link.Connect();
    QueueEvent(2, 0, 0, 0, 0, s.cmnParam, 0, IndexOf(s));
    CloseKey(s); // a new key is agreed when one is needed
    char addr[64] = {};
    m_pProc->PeerAddrText(s.peer, addr, sizeof(addr));
    qvDebugOut("CQVSocket::DispInitReply. Sock=%u, SockName=%s, Addr=%s", IndexOf(s), s.peerName,
               addr);
    RecountRequests();
    return true;
}

// The sockets in use that are not connected.
uint32_t CQVSocket::HandshakeCount()
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_socks.Count(); ++i)
        if (const Sock* s = m_socks.AtIndex(i); s != nullptr && s->link.State() != 2)
            ++n;
    return n;
}

// Server side, while a request limit is set: the manager's allowance of
// main requests per second is the limit less the sockets still in their
// handshake, at least 1; the limit goes with it (for the UDP4 driver).
void CQVSocket::RecountRequests()
{
    if (m_uRequestLimit == 0)
        return;
    const uint32_t n = HandshakeCount();
    m_pProc->SetRequestAllowance(n < m_uRequestLimit ? m_uRequestLimit - n : 1, m_uRequestLimit);
}

void CQVSocket::StepTryTimeout(Sock& s)
{
    s.initQOut = false;
    s.link.SetState(0);
    QueueRecord(0, SockId(s), 1);
}

void CQVSocket::RecvInitQ(const QVNetAddr* src, const uint8_t* data, uint32_t len, Sock* s,
                          uint32_t lan)
{
    QVInitPacket q{};
    if (!qvInitRead(data, len, &q)) {
        QV_SOCK_NOTE(&m_notes, "CQVSocket::RecvInitQ: Data size to short");
        return;
    }
    if (s == nullptr) {
        if (src != nullptr)
            NewAlloc(src, &q, lan);
        return;
    }
    memcpy(s->peerName, q.name, kNameMax);
    // An InitQ sent again with the cookie this end had before it answered
    // the peer's restart (the answer was lost or is still on its way) is
    // answered with the current cookie, without a restart of this end.
    const bool current = q.rcvCookie == s->link.OwnCookie();
    const bool former = !current && q.rcvCookie != 0 && q.rcvCookie == s->link.FormerCookie();
    if (!current && !former && s->link.State() != 1) {
        QV_SOCK_NOTE(
            &m_notes,
            "CQVSocket::RecvInitQ: cookie not match, Sock=%u, CookieLcl=%u, CookieRecv=%u, "
            "CookieSrc=%u",
            IndexOf(*s), s->link.OwnCookie(), q.rcvCookie, q.sndCookie);
        RestartHandshake(*s, false);
    }
    s->flags |= lan ? 1 : 0;
    // Data may arrive before this side's handshake completes: its acks
    // carry the peer's cookie and, with the capability, their loss range.
    s->link.SetPeerCaps(q.caps);
    s->link.SetPeerCookie(q.sndCookie);
    s->link.SetAnswerPending(true);
    // Kept until the answer goes out (another InitQ may come first).
    s->answerRenews = s->answerRenews || (current && s->link.State() == 2);
    RaiseWork(*s, QV_SOCKWORK_INITQUERY, 4);
}

void CQVSocket::RecvInitR(const uint8_t* data, uint32_t len, Sock* s, uint32_t lan)
{
    QVInitPacket r{};
    if (!qvInitRead(data, len, &r)) {
        QV_SOCK_NOTE(&m_notes, "CQVSocket::RecvInitR: Data size to short");
        return;
    }
    if (s == nullptr) {
        QV_SOCK_NOTE(&m_notes, "CQVSocket::RecvInitR: Socket not exist.");
        return;
    }
    // Own cookie 0 is a busy server's answer: keep asking.
    if (r.sndCookie == 0)
        return;
    memcpy(s->peerName, r.name, kNameMax);
    s->link.SetPeerCookie(r.sndCookie);
    if (r.rcvCookie == s->link.OwnCookie()) {
        s->flags |= lan ? 1 : 0;
        s->link.SetPeerCaps(r.caps);
        RaiseWork(*s, QV_SOCKWORK_INITREPLY, 4);
    } else {
        QV_SOCK_NOTE(
            &m_notes,
            "CQVSocket::RecvInitR: cookie not match, Sock=%u, CookieLcl=%u, CookieRecv=%u, "
            "CookieSrc=%u",
            IndexOf(*s), s->link.OwnCookie(), r.rcvCookie, r.sndCookie);
        RestartHandshake(*s, false);
    }
}
