// A system object for tests of the base services: the device operations do
// nothing, Initialize can be made to fail, and Clean calls are counted.
#pragma once
#include "CQVSysBase.h"

// Makes the abstract-looking device side of CQVSysBase inert while Initialize and Clean still run
// the real base code, so a test exercises the base's own start and stop paths. Set initResult
// before calling Initialize, since it is read on that call.
class QVSysStub : public CQVSysBase {
public:
    int initResult = 1;
    int cleanCalls = 0;

    // Zero skips the base Initialize entirely, so none of its setup happens. Any other value only
    // opens the way: with initResult 5 the caller gets the base's result, not 5.
    int Initialize() override { return initResult ? CQVSysBase::Initialize() : 0; }
    void Clean() override
    {
        // Counted before the base runs, so repeated calls add up whatever the base does with them.
        ++cleanCalls;
        CQVSysBase::Clean();
    }

    int AudioCtrl(uint32_t, void*, uint32_t, uint32_t) override { return 0; }
    int VideoCtrl(uint32_t, void*, uint32_t, uint32_t) override { return 0; }
    // The uint32_t pointer is never written, so a caller reads back what it stored there.
    uint32_t AudioInputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysAudioIn*, uintptr_t,
                            uint32_t*, uint32_t) override
    {
        return 0;
    }
    void AudioInputClose(uint32_t) override { }
    int AudioInputAddBuf(uint32_t, QVSysBuf*) override { return 0; }
    void AudioInputDelBuf(uint32_t, QVSysBuf*) override { }
    uint32_t AudioOutputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysAudioOut*, uintptr_t,
                             uint32_t*, uint32_t) override
    {
        return 0;
    }
    void AudioOutputClose(uint32_t) override { }
    int AudioOutputAddBuf(uint32_t, QVSysBuf*) override { return 0; }
    void AudioOutputDelBuf(uint32_t, QVSysBuf*) override { }
    uint32_t VideoInputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysVideoIn*, uintptr_t,
                            uint32_t*, uint32_t, uint32_t) override
    {
        return 0;
    }
    void VideoInputClose(uint32_t) override { }
    int VideoInputCtrl(uint32_t, uint32_t, uint32_t) override { return 0; }
    // Returns 0 with the char buffer untouched.
    int FileDialog(uint32_t, uintptr_t, const char*, const char*, const char*, char*, uintptr_t,
                   uint32_t) override
    {
        return 0;
    }
    int CapScreen(uint32_t, const char*, uintptr_t, uint32_t) override { return 0; }
    void OnCapScreen(const char*, uintptr_t) override { }
};
