// One side of the system object's device operations: the host-callback side
// (CQVSysCommonDevice) or the native side (CQVSysCommonNative). CQVSysCommon
// holds one of each and hands every device operation to the side that the
// operation's flag or device number picks, with the remaining arguments
// unchanged; the operations mean what the IQVSys operations of the same
// name mean, without the side-choosing flag.
//
// Threads: any thread; each side locks its own state.
#pragma once
#include <cstdint>

#include "IQVSys.h"

class IQVSysDeviceSide {
public:
    IQVSysDeviceSide() = default;
    IQVSysDeviceSide(const IQVSysDeviceSide&) = delete;
    IQVSysDeviceSide& operator=(const IQVSysDeviceSide&) = delete;

    // The system object this side belongs to (not owned).
    void SetOwner(IQVSys* owner) { m_owner = owner; }

    // 1 when the side is ready, 0 (logged by the side) when it cannot start.
    virtual int Initialize() = 0;
    // Frees what Initialize made; Initialize may run again afterwards.
    virtual void Clean() = 0;

    // What a side does not serve it refuses: the defaults below answer 0
    // (VideoCtrl 1, as both sides do) and do nothing, so each side
    // overrides only the operations it serves.
    virtual int AudioCtrl(uint32_t, void*, uint32_t) { return 0; }
    virtual int VideoCtrl(uint32_t, void*, uint32_t) { return 1; }
    virtual uint32_t AudioInputOpen(uint32_t /*bitsPerSample*/, uint32_t /*samplesPerSec*/,
                                    uint32_t /*channels*/, uint32_t /*bufferBytes*/,
                                    IQVSysAudioIn* /*callback*/, uintptr_t /*param*/,
                                    uint32_t* /*deviceIndex*/)
    {
        return 0;
    }
    virtual void AudioInputClose(uint32_t device) = 0;
    virtual int AudioInputAddBuf(uint32_t, QVSysBuf*) { return 0; }
    virtual void AudioInputDelBuf(uint32_t, QVSysBuf*) { }
    virtual uint32_t AudioOutputOpen(uint32_t /*bitsPerSample*/, uint32_t /*samplesPerSec*/,
                                     uint32_t /*channels*/, uint32_t /*bufferBytes*/,
                                     IQVSysAudioOut* /*callback*/, uintptr_t /*param*/,
                                     uint32_t* /*deviceWords*/)
    {
        return 0;
    }
    virtual void AudioOutputClose(uint32_t device) = 0;
    virtual int AudioOutputAddBuf(uint32_t device, QVSysBuf* buf) = 0;
    virtual void AudioOutputDelBuf(uint32_t, QVSysBuf*) { }
    virtual uint32_t VideoInputOpen(uint32_t /*bytesPerPixel*/, uint32_t /*width*/,
                                    uint32_t /*height*/, uint32_t /*frameIntervalMs*/,
                                    IQVSysVideoIn* /*callback*/, uintptr_t /*param*/,
                                    uint32_t* /*camera*/, uint32_t /*reserved*/)
    {
        return 0;
    }
    virtual void VideoInputClose(uint32_t device) = 0;
    virtual int VideoInputCtrl(uint32_t device, uint32_t code, uint32_t value) = 0;
    virtual int FileDialog(uint32_t /*type*/, uintptr_t /*context*/, const char* /*path*/,
                           const char* /*filter*/, const char* /*defaultExt*/, char* /*result*/,
                           uintptr_t /*reserved*/)
    {
        return 0;
    }
    virtual int CapScreen(uint32_t /*mode*/, const char* /*path*/, uintptr_t /*param*/)
    {
        return 0;
    }

protected:
    ~IQVSysDeviceSide() = default;

    IQVSys* m_owner = nullptr;
};
