// The parts of a broadcast that are not built yet: the frame cache with its
// playout and loss repair, and the media instances (open, capture,
// recording, snapshots). Each answers as an object without them would: no
// media open succeeds (a source stays opening, a viewer asks the next
// peer), no frame is cached, relayed or captured.
#include "CQVClassLive.h"
#include "qvDebug.h"

int CQVClassLive::HelperInitOpen(Entry* e)
{
    qvDebugOut("CQVClassLive::HelperInitOpen, media not built yet, uPrivID=%u", IndexOf(e));
    return 0;
}

void CQVClassLive::CacheClean(Entry* e)
{
    for (InitSet& s : e->initSet)
        s = InitSet();
}

void CQVClassLive::CachePlay(Entry*, uint32_t)
{
}

void CQVClassLive::HelperLoss(Entry*)
{
}

void CQVClassLive::HelperSendFrame(Entry*, uint32_t, uint32_t)
{
}

void CQVClassLive::HelperSendRelay(Entry*, const uint8_t*, uint32_t, uint32_t)
{
}

int CQVClassLive::CacheFrmAdd(Entry*, const uint8_t*, uint32_t, uint32_t)
{
    return 0;
}

void CQVClassLive::RecordDrop(Entry*)
{
}

void CQVClassLive::ExtDone(Entry*, uint32_t)
{
}
