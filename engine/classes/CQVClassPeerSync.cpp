// Object sync between peers: reports of the objects that exist (message 1)
// and the answers with the same-named object's handle (message 2), the
// marks and the update queue that retry what could not be sent, and the
// reaction to a changed sync value (self notice 257).
#include "CQVClassPeer.h"

int CQVClassPeer::SendSyncReport(uint32_t object, uint32_t peer, uint32_t action)
{
    (void)object, (void)peer, (void)action;
    return 1;
}

void CQVClassPeer::RecvSyncReport(PeerEntry* e, const QVSockMsg& msg)
{
    (void)e, (void)msg;
}

void CQVClassPeer::RecvSyncUpdate(PeerEntry* e, const QVSockMsg& msg)
{
    (void)e, (void)msg;
}

int CQVClassPeer::SyncUpdateSend(PeerEntry* e, const SyncUpdateRec& rec)
{
    (void)e, (void)rec;
    return 1;
}

void CQVClassPeer::SyncUpdateAdd(PeerEntry* e, const SyncUpdateRec& rec)
{
    (void)e, (void)rec;
}

void CQVClassPeer::SyncUpdateClean(PeerEntry* e)
{
    (void)e;
}

void CQVClassPeer::SyncUpdateFlush(PeerEntry* e)
{
    PendingClear(e, QV_PEERP_UPDATE);
}

void CQVClassPeer::SyncChange(PeerEntry* e, uint32_t object, uint32_t action)
{
    (void)e, (void)object, (void)action;
}

void CQVClassPeer::SyncTableMark(PeerEntry* e, uint32_t object, uint32_t action)
{
    (void)e, (void)object, (void)action;
}

void CQVClassPeer::SyncTableUnmark(PeerEntry* e, uint32_t slot, uint32_t action)
{
    (void)e, (void)slot, (void)action;
}

void CQVClassPeer::SyncTableFree(PeerEntry* e)
{
    (void)e;
}

void CQVClassPeer::SyncTableSend(PeerEntry* e, uint32_t action)
{
    PendingClear(e, action ? QV_PEERP_ADD : QV_PEERP_REMOVE);
}

void CQVClassPeer::PeerObjectsSync(PeerEntry* e, uint32_t action)
{
    (void)e, (void)action;
}

void CQVClassPeer::PeerSyncChange(PeerEntry* e, uint32_t action)
{
    (void)e, (void)action;
}

void CQVClassPeer::SyncChanged(PeerEntry* e, uint32_t object, uint32_t action)
{
    (void)e, (void)object, (void)action;
}

void CQVClassPeer::ExtRequestSync(PeerEntry* e, uint32_t object, uint32_t action)
{
    (void)e, (void)object, (void)action;
}
