// The native device side of the system object: the local machine's audio
// input and output, cameras, file dialog and screen-rectangle capture. It
// starts without device backends: every open answers 0, AudioCtrl 0,
// VideoCtrl and VideoInputCtrl 1, FileDialog and CapScreen 0 (the side's
// defaults, IQVSysDeviceSide), and the operations on a device number
// refuse every number (no unit is in use). The media subsystem plugs its
// backends into the unit tables.
//
// Device numbers: (unit << 16) | cookie, bit 31 clear. A unit takes a new
// cookie at every open and close, so a closed device's number is refused;
// an open takes the lowest free unit.
//
// Threads: any thread. Each device kind has its own lock (audio input,
// audio output, video input), held for a whole open or close; no lock is
// held while a device callback runs. Initialize and Clean take all three.
#pragma once
#include <cstdint>

#include "CQVUnitPool.h"
#include "IQVSysDeviceSide.h"
#include "qvOsLock.h"

class CQVSysCommonNative final : public IQVSysDeviceSide {
public:
    static constexpr uint32_t kAudioInUnits = 4;
    static constexpr uint32_t kAudioOutUnits = 4;
    static constexpr uint32_t kVideoInUnits = 32;

    CQVSysCommonNative() = default;

    // Makes the three unit tables (once). 1, or 0 (logged) when memory is
    // short.
    int Initialize() override;
    // Frees the unit tables: every device number is refused afterwards.
    void Clean() override;

    void AudioInputClose(uint32_t device) override;
    int AudioInputAddBuf(uint32_t device, QVSysBuf* buf) override;
    void AudioOutputClose(uint32_t device) override;
    int AudioOutputAddBuf(uint32_t device, QVSysBuf* buf) override;
    void VideoInputClose(uint32_t device) override;
    int VideoInputCtrl(uint32_t device, uint32_t code, uint32_t value) override;

private:
    // What a backend keeps for an open device.
    struct Device { };
    // The units of one device kind and their lock.
    struct Kind {
        CQVLock lock;
        CQVUnitPool<Device> units;
    };

    static int InitKind(Kind& kind, uint32_t count);
    // 1 when the number names an open device of the kind.
    static int IsOpen(Kind& kind, uint32_t device);
    // Closes an open device; other numbers are ignored.
    static void Close(Kind& kind, uint32_t device);

    Kind m_audioIn;
    Kind m_audioOut;
    Kind m_videoIn;
};
