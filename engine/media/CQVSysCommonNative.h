// The native device side of the system object: the local machine's audio
// input and output, cameras, file dialog and screen-rectangle capture. It
// starts without device backends: every open answers 0, AudioCtrl 0,
// VideoCtrl and VideoInputCtrl 1, FileDialog and CapScreen 0, and the
// operations on a device number refuse every number (no unit is in use).
// The media subsystem plugs its backends into the unit tables.
//
// Device numbers: (unit << 16) | cookie, bit 31 clear. A unit takes a new
// cookie at every open and close, so a closed device's number is refused.
//
// Threads: any thread. Each device kind has its own lock (audio input,
// audio output, video input), held for a whole open or close; no lock is
// held while a device callback runs.
#pragma once
#include <cstdint>

#include "IQVSysDeviceSide.h"
#include "qvOsLock.h"

class CQVSysCommonNative final : public IQVSysDeviceSide {
public:
    static constexpr uint32_t kAudioInUnits = 4;
    static constexpr uint32_t kAudioOutUnits = 4;
    static constexpr uint32_t kVideoInUnits = 32;

    CQVSysCommonNative();

    int Initialize() override { return 1; }
    void Clean() override { }

    int AudioCtrl(uint32_t code, void* data, uint32_t size) override;
    int VideoCtrl(uint32_t code, void* data, uint32_t size) override;
    uint32_t AudioInputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec, uint32_t channels,
                            uint32_t bufferBytes, IQVSysAudioIn* callback, uintptr_t param,
                            uint32_t* deviceIndex) override;
    void AudioInputClose(uint32_t device) override;
    int AudioInputAddBuf(uint32_t device, QVSysBuf* buf) override;
    void AudioInputDelBuf(uint32_t device, QVSysBuf* buf) override;
    uint32_t AudioOutputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec, uint32_t channels,
                             uint32_t bufferBytes, IQVSysAudioOut* callback, uintptr_t param,
                             uint32_t* deviceWords) override;
    void AudioOutputClose(uint32_t device) override;
    int AudioOutputAddBuf(uint32_t device, QVSysBuf* buf) override;
    void AudioOutputDelBuf(uint32_t device, QVSysBuf* buf) override;
    uint32_t VideoInputOpen(uint32_t bytesPerPixel, uint32_t width, uint32_t height,
                            uint32_t frameIntervalMs, IQVSysVideoIn* callback, uintptr_t param,
                            uint32_t* camera, uint32_t reserved) override;
    void VideoInputClose(uint32_t device) override;
    int VideoInputCtrl(uint32_t device, uint32_t code, uint32_t value) override;
    int FileDialog(uint32_t type, uintptr_t context, const char* path, const char* filter,
                   const char* defaultExt, char* result, uintptr_t reserved) override;
    int CapScreen(uint32_t mode, const char* path, uintptr_t param) override;

private:
    struct Unit {
        uint16_t inUse;
        uint16_t cookie;
    };

    // The unit a device number names while it is in use, else null. Called
    // under the kind's lock.
    static Unit* UnitOf(Unit* table, uint32_t count, uint32_t device);
    // Closes an in-use unit: a new cookie, no longer in use.
    static void Release(Unit* unit);

    CQVLock m_audioInLock;
    CQVLock m_audioOutLock;
    CQVLock m_videoInLock;
    Unit m_audioIn[kAudioInUnits];
    Unit m_audioOut[kAudioOutUnits];
    Unit m_videoIn[kVideoInUnits];
};
