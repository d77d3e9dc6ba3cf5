// Runs the calling thread's window messages while a test waits.
#pragma once
#include "QVTestWait.h"
#include "qvOsGui.h"

// Pumps the calling thread's window messages until cond holds; false when
// it still does not after the wait's bound (10 s).
template <class Cond>
bool qvTestGuiPumpUntil(Cond cond)
{
    return qvTestWaitUntil([&] {
        qvOsGuiWait(5);
        qvOsGuiPump();
        return cond();
    });
}
