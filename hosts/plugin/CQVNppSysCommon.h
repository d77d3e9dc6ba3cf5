// The plug-in's system object: one per process, constructed when the
// library is loaded (qvSysGet answers it) and destroyed when it is
// unloaded. It adds only the capture report: a finished screen capture goes
// to the instance that asked for it while that instance's window is still
// registered.
// Threads: OnCapScreen on the browser's plug-in thread (the capture runs
// there).
#pragma once
#include "CQVSysCommon.h"

class CQVNppSysCommon : public CQVSysCommon {
public:
    CQVNppSysCommon() = default;
    ~CQVNppSysCommon() override = default;

    void OnCapScreen(const char* path, uintptr_t param) override;
};

// The process's system object.
CQVNppSysCommon& qvNppSys();
