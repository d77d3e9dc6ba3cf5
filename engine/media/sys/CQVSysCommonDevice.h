// The host-callback device side of the system object: devices that a host
// would serve itself through callback functions. No host registers any, so
// its opens write a debug line saying the callback function is null and
// answer 0, and the operations on its device numbers
// (((unit | 0x8000) << 16) | cookie) only log; AudioCtrl and VideoCtrl
// answer 1, FileDialog and CapScreen 0. What it does not log is the side's
// default (IQVSysDeviceSide).
//
// Threads: any thread; m_lock guards the block pool and the created flag.
#pragma once
#include <cstdint>

#include "CQVBufPool.h"
#include "IQVSysDeviceSide.h"
#include "qvOsLock.h"

class CQVSysCommonDevice final : public IQVSysDeviceSide {
public:
    // The block pool: 32-byte units, 128 KiB blocks, 16 MiB in all.
    static constexpr uint32_t kPoolUnit = 32;
    static constexpr uint32_t kPoolBlock = 0x20000;
    static constexpr uint32_t kPoolTotal = 0x1000000;

    CQVSysCommonDevice() = default;

    // Creates the block pool once. 1, or 0 (logged) when it cannot.
    int Initialize() override;
    // Frees the block pool and forgets that it was created.
    void Clean() override;
    bool PoolCreated();

    int AudioCtrl(uint32_t code, void* data, uint32_t size) override;
    uint32_t AudioInputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec, uint32_t channels,
                            uint32_t bufferBytes, IQVSysAudioIn* callback, uintptr_t param,
                            uint32_t* deviceIndex) override;
    void AudioInputClose(uint32_t device) override;
    uint32_t AudioOutputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec, uint32_t channels,
                             uint32_t bufferBytes, IQVSysAudioOut* callback, uintptr_t param,
                             uint32_t* deviceWords) override;
    void AudioOutputClose(uint32_t device) override;
    int AudioOutputAddBuf(uint32_t device, QVSysBuf* buf) override;
    uint32_t VideoInputOpen(uint32_t bytesPerPixel, uint32_t width, uint32_t height,
                            uint32_t frameIntervalMs, IQVSysVideoIn* callback, uintptr_t param,
                            uint32_t* camera, uint32_t reserved) override;
    void VideoInputClose(uint32_t device) override;
    int VideoInputCtrl(uint32_t device, uint32_t code, uint32_t value) override;

private:
    CQVLock m_lock;
    CQVBufPool m_pool QV_GUARDED_BY(m_lock);
    bool m_created QV_GUARDED_BY(m_lock) = false;
};
