// What the forward-node work and the spray work plug into the holes. Until
// they do, a hole has no forward node and no spray socket: these leave the
// hole as it is, and the routes and handlers of hole punching go on without
// them. All are called under the main lock.
#include "CQVSocketUDP4.h"

// The forward-node hooks (HoleFwd*) are in CQVSocketUDP4Fwd.cpp.

// ---- Spray punching ----

bool CQVSocketUDP4::HoleSprayRoute(Hole*, uint32_t* pRef)
{
    *pRef = 0;
    return false;
}

int CQVSocketUDP4::HoleSpraySend(uint32_t, QVDrivBuf*, const QVNetAddr4&)
{
    return -1;
}

void CQVSocketUDP4::HoleSprayReopen()
{
}

void CQVSocketUDP4::HoleSprayFill(Hole*, QVUDP4ExtPxy*)
{
}

void CQVSocketUDP4::HoleSprayAnswer(Hole*, const QVUDP4ExtPxy&, QVUDP4ExtPxy*)
{
}

void CQVSocketUDP4::HoleSprayStep(Hole*, const QVUDP4ExtPxy&, const QVNetAddr4&)
{
}

void CQVSocketUDP4::HoleSprayCnntRequest(Hole*, const QVNetAddr4&, int)
{
}

void CQVSocketUDP4::HoleSprayPassiveEnd(Hole*)
{
}

void CQVSocketUDP4::HoleSprayFree(Hole*)
{
}

void CQVSocketUDP4::HoleSprayMaintenance()
{
}
