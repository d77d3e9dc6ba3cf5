// Static peers and the sockets of their name. A static peer (flag 0x04) is
// authorised by the script, not by the server, so it binds to whichever
// socket reaches it first: its own dial to the address of request 37, or
// an incoming socket announcing its name (the other side dialled first, or
// the script gave no address). Two engines that know each other as static
// peers dial each other at once; the socket layer keeps one socket per
// address, so the incoming handshake and the own dial can meet on one
// socket, and events queued for it while it waited in the new-socket table
// must still reach the peer. Here: the entry of a socket, a static peer
// whose socket gave up, the socket caller, the script's flags; an incoming
// socket of a static peer's name is the part CQVPeerSocket's, the entry of
// a socket the peer table's.
#include <cstring>

#include "CQVClassPeer.h"
#include "IQVClassProc.h"
#include "qvDebug.h"

// The socket of a static peer gave up (its common-try limit): the script
// hears of it (event 1, request 34, error 11), and since there is no server
// to ask where the peer went, the socket dials again. A first round that
// went unanswered (lost on the way, or crossed with the peer's own dial
// while its side was not ready) is followed by another instead of leaving
// the socket idle until something new is sent on it.
void CQVClassPeer::StaticPeerLost(PeerEntry* e)
{
    m_status.PostEventError(e, QV_PREQ_STATUS, 11);
    if (e->sock == kNone)
        return;
    qvDebugOut("CQVClassPeer::StaticPeerLost, dial again, uPrivID=%u, uSock=%u", IndexOf(e),
               e->sock);
    m_pSocket->InitRestart(e->sock);
}

uint32_t CQVClassPeer::SocketCaller(uint32_t caller, uint32_t sock)
{
    if ((caller & 0xFFFF) != 0xFFFF)
        return caller;
    PeerEntry* e = EntryBySock(sock);
    return e ? IndexOf(e) << 16 : caller;
}

// The class made the object for an incoming socket of that name before the
// script added it: the script's flags (static, digest, restricted, info)
// replace the class's mark. A static peer that already holds a connected
// socket of its name is reached now.
int CQVClassPeer::AdoptFlags(uint32_t entry, uint32_t flag)
{
    constexpr uint32_t kScriptFlags =
        QV_PEERF_STATIC | QV_PEERF_DIGEST | QV_PEERF_RESTRICTED | QV_PEERF_INFO;
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE || !(e->flags & QV_PEERF_BYCLASS) || !flag ||
        (flag & ~kScriptFlags))
        return 0;
    qvDebugOut("CQVClassPeer::AdoptFlags, uPrivID=%u, uFlag=0x%x", entry, flag);
    e->flags = (e->flags & ~(QV_PEERF_BYCLASS | kScriptFlags)) | flag;
    if (flag & QV_PEERF_RESTRICTED) {
        e->sendMask = 0x3;
        e->recvMask = 0x3;
    }
    if ((e->flags & QV_PEERF_STATIC) && e->sock != kNone && e->connected) {
        if (e->status < QV_PEER_AUTH)
            SetStatus(e, QV_PEER_AUTH);
        ReportSync(e);
    }
    return 1;
}
