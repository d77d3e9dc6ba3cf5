// The parts of a broadcast that are not built yet: the relay decisions
// (peer work, grants, joining, part requests) and the media instances
// (open, recording, snapshots). Each answers as an object without them
// would: the work flags stay on their records, no media open succeeds (a
// source stays opening). The part check and the release of a part source
// are here in full, for the loss round's release.
#include "CQVClassLive.h"
#include "qvDebug.h"

namespace {

uint32_t Bits(uint32_t mask)
{
    return static_cast<uint32_t>(__builtin_popcount(mask & 0xFF));
}

} // namespace

void CQVClassLive::PeerWork(Entry*)
{
}

void CQVClassLive::PeerGone(Entry*, uint32_t)
{
}

void CQVClassLive::HelperRequest(Entry*, uint32_t)
{
}

void CQVClassLive::HelperSendInitForce(Entry*, uint32_t, uint32_t)
{
}

void CQVClassLive::HelperSendInitTry(Entry*)
{
}

int CQVClassLive::HelperInitChange(Entry*, uint32_t, uint32_t)
{
    return 0;
}

void CQVClassLive::PeerCtlSrcGrant(Entry*, PeerCtl*, uint32_t)
{
}

void CQVClassLive::PartStateRefresh(Entry*)
{
}

int CQVClassLive::HelperInitOpen(Entry* e)
{
    qvDebugOut("CQVClassLive::HelperInitOpen, media not built yet, uPrivID=%u", IndexOf(e));
    return 0;
}

void CQVClassLive::RecordDrop(Entry*)
{
}

void CQVClassLive::ExtDone(Entry*, uint32_t)
{
}

// Can this object grant mask M: enough LoadFree and every bit held.
int CQVClassLive::PartCheck(Entry* e, uint32_t mask)
{
    const uint32_t loadFree = LoadFree(e);
    if (!loadFree || loadFree < Bits(mask))
        return 0;
    for (uint32_t i = 0; i < 8; i++)
        if ((mask & (1u << i)) && e->partState[i] == kNotHeld)
            return 0;
    return 1;
}

// Stops taking parts from the peer (command 4); marked: the peer is no
// candidate for part requests until it shows free load or a new part.
// 1 done, 0 the release could not be sent (nothing changes).
int CQVClassLive::PeerCtlRelease(Entry* e, PeerCtl* rec, uint32_t marked)
{
    if (!HelperSendCmd(e, kCmdRelease, 0, rec->peer, 0))
        return 0;
    bool changed = false;
    for (uint32_t i = 0; i < 8; i++)
        if ((rec->recvMask & (1u << i)) && e->partState[i] != kNotHeld) {
            e->partState[i] = kNotHeld;
            changed = true;
        }
    rec->relation &= ~kRelRecv;
    if (!(rec->relation & kRelSend))
        qvListRemove(&e->relation, &rec->linkRelation);
    rec->relation = marked ? rec->relation | kRelReleased : rec->relation & ~kRelReleased;
    LossReset(rec);
    rec->recvMask = 0;
    rec->recvTime = m_now;
    if (changed)
        CmdBroadcast(e, kCmdStatus);
    return 1;
}
