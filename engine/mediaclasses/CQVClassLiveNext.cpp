// The parts of a broadcast that are not built yet: the media instances
// (open, recording, snapshots). Each answers as an object without them
// would: no media open succeeds (a source stays opening, a viewer asks the
// next peer).
#include "CQVClassLive.h"
#include "qvDebug.h"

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
