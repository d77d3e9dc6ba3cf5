// The live instances of the process, and the browser thread's link to the
// window layer.
//
// Every instance state registers with a serial that is never reused. The
// browser's plug-in thread calls carry only that serial (no heap record of
// their own), and a call whose instance is gone does nothing; the browser
// may also drop calls of a destroyed instance itself.
//
// The instances' windows belong to the browser's plug-in thread, whose loop
// is the browser's: the window layer wakes it through a plug-in thread call
// made with any live instance (qvNppPortOpen), and that call pumps the
// layer's messages. When the instance a wake went through is destroyed
// (its call may be dropped), the wake is made again through another one,
// or, when none lives, through the next instance made.
//
// Threads: the registry may be used from any thread; qvNppLiveFind's answer
// may be used only on the browser's thread, which alone removes instances.
// Its one lock comes after an instance's delivery lock and the window
// layer's (a post in window mode holds both when the layer wakes the thread
// through WakeForWindows); under it only the browser's own lock is taken
// (the wake's thread call), never an instance's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qvNpapi.h"

class CQVNppClass;

// Registers an instance state with its browser instance; its serial.
uint64_t qvNppLiveAdd(CQVNppClass* cls, NPP npp);
// The browser instance is gone (NPP_Destroy): the state stays registered
// but no call is made through it any more.
void qvNppLiveForget(uint64_t serial);
void qvNppLiveRemove(uint64_t serial);
CQVNppClass* qvNppLiveFind(uint64_t serial);
size_t qvNppLiveCount();

// The plug-in thread call of a queued message: serves one message of the
// instance whose serial is userData, if it still lives.
void qvNppAsyncCall(void* userData);

// Makes the calling thread, the browser's plug-in thread, the loop of the
// instances' windows (once; later calls do nothing), and ends that.
void qvNppPortOpen();
void qvNppPortClose();
