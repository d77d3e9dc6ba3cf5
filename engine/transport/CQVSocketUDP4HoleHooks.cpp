// What the forward-node work plugs into the holes (the spray work's hooks
// are in CQVSocketUDP4Spray.cpp). Until it does, a hole has no forward node:
// these leave the hole as it is, and the routes and handlers of hole
// punching go on without them. All are called under the main lock.
#include "CQVSocketUDP4.h"

// ---- Forward nodes ----

bool CQVSocketUDP4::HoleFwdActive(Hole*)
{
    return false;
}

void CQVSocketUDP4::HoleFwdAsk(Hole*)
{
}

void CQVSocketUDP4::HoleFwdDrop(Hole*)
{
}

void CQVSocketUDP4::HoleFwdFree(Hole*)
{
}

int CQVSocketUDP4::HoleFwdSend(const QVNetAddr4&, QVDrivBuf*)
{
    return -1;
}
