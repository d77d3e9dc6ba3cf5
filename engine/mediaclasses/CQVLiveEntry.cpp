// The records of a Live object (CQVLiveEntry.h).
#include "CQVLiveEntry.h"

#include <cstddef>

#include "qvAlloc.h"
#include "qvMediaClassUtil.h"

using qvmc::Outer;

// A record can sit on four lists at once through four separate links, so a link must go to the
// function for its own list; another link's offset would give a wrong record address.
QVLive::PeerCtl* QVLive::FromPeer(QVListLink* l)
{
    return Outer<PeerCtl>(l, offsetof(PeerCtl, linkPeer));
}

QVLive::PeerCtl* QVLive::FromWork(QVListLink* l)
{
    return Outer<PeerCtl>(l, offsetof(PeerCtl, linkWork));
}

QVLive::PeerCtl* QVLive::FromRelation(QVListLink* l)
{
    return Outer<PeerCtl>(l, offsetof(PeerCtl, linkRelation));
}

QVLive::PeerCtl* QVLive::FromWait(QVListLink* l)
{
    return Outer<PeerCtl>(l, offsetof(PeerCtl, linkWait));
}

QVLive::Relay* QVLive::FromRelay(QVListLink* l)
{
    return Outer<Relay>(l, offsetof(Relay, link));
}

void QVLive::LossReset(PeerCtl* rec)
{
    qvFree(rec->lossList);
    // Cleared along with the capacity, count and position below, so nothing in the record still
    // refers to the freed array.
    rec->lossList = nullptr;
    rec->lossRounds = 0;
    rec->lossLast = 0;
    rec->lossCap = 0;
    rec->lossCount = 0;
    rec->lossPos = 0;
    rec->lossCredit = 0;
}
