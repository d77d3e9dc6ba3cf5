// The Linux host's system object: the engine's device routing of
// CQVSysCommon, with the screen-capture notice handed to the host's owner.
// One per process (its constructor publishes it for qvSysGet).
// Threads: OnCapScreen comes from the capture side's thread; the callback
// must be set before the capture starts.
#pragma once
#include <cstdint>
#include <functional>

#include "CQVSysCommon.h"

class CQVHostSys : public CQVSysCommon {
public:
    CQVHostSys() = default;
    ~CQVHostSys() override = default;

    std::function<void(const char* path, uintptr_t param)> onCapScreen;

    void OnCapScreen(const char* path, uintptr_t param) override
    {
        if (onCapScreen)
            onCapScreen(path ? path : "", param);
    }
};
