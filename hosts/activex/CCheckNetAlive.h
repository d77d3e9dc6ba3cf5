// The system's network-alive check: the library libqvsensapi.so loaded at
// run time by name (from the folder of the module first, then where the
// system finds libraries) and its entry IsNetworkAlive
// (os/sensapi/qvSensApi.h).
// When either cannot be had, the debugger is told ("Load 'SENSAPI.DLL'
// failed! \r\n" or "Load 'IsNetworkAlive' failed! \r\n", the texts this
// check has always written) and the check is not usable.
//
// Threads: the control's thread.
#pragma once

#include "qvSensApi.h"

class CCheckNetAlive {
public:
    CCheckNetAlive();
    ~CCheckNetAlive();
    CCheckNetAlive(const CCheckNetAlive&) = delete;
    CCheckNetAlive& operator=(const CCheckNetAlive&) = delete;

    bool Loaded() const { return m_isNetworkAlive != nullptr; }
    // True when the check succeeds and the LAN or the WAN is alive.
    bool IsAlive() const;

    // Tests: the library's name or path (null: the real name).
    static void SetLibrary(const char* name);

private:
    void* m_library = nullptr;
    QVIsNetworkAlive m_isNetworkAlive = nullptr;
};
