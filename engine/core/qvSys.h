// The process's system object and the start and stop of the process-wide
// services. The host constructs exactly one system object (a subclass of
// CQVSysCommon) at load; its constructor publishes it.
//
// Threads: qvSysGet from any thread. qvSysInit and qvSysClean are called by
// the hosts from one thread: qvSysInit when the first engine host object of
// the process starts, qvSysClean when the last one ends.
#pragma once
#include "IQVSys.h"

// The process's system object, or null before the host has made it.
IQVSys* qvSysGet();

// Starts the process-wide services: the system object's Initialize, the URL
// cache list and the timer service (128 timers). 1, or 0 with what was
// started undone and the failure written to the debug output and the log.
int qvSysInit();

// Stops the timer service and the URL cache list, then cleans the system
// object. Nothing when there is no system object.
void qvSysClean();

// Used by the system object's constructor and destructor.
void qvSysPublish(IQVSys* sys);
// Withdraws sys if it is the published object.
void qvSysWithdraw(IQVSys* sys);
