// The system object with its device operations. Each device operation goes
// to one of two sides: the host-callback side (CQVSysCommonDevice) or the
// native side (CQVSysCommonNative). Operations without a device number (the
// three opens, AudioCtrl, VideoCtrl, FileDialog, CapScreen) go by their last
// argument, non-zero for the host-callback side; operations on a device
// number go to the host-callback side when its bit 31 is set. The number is
// passed on unchanged.
//
// Each host derives its own class and overrides OnCapScreen (and the
// destructor); the constructor publishes the object (qvSysGet).
// Threads: as IQVSys; the sides lock their own devices.
#pragma once
#include "CQVSysBase.h"
#include "CQVSysCommonDevice.h"
#include "CQVSysCommonNative.h"

class CQVSysCommon : public CQVSysBase {
public:
    CQVSysCommon();
    ~CQVSysCommon() override = default;

    // Base start (video modes), then the host-callback side, then the
    // native side; when a side fails everything is cleaned and 0 answered.
    int Initialize() override;
    // Native side, host-callback side, then the base (every buffer freed).
    void Clean() override;

    int AudioCtrl(uint32_t code, void* data, uint32_t size, uint32_t flag) override;
    int VideoCtrl(uint32_t code, void* data, uint32_t size, uint32_t flag) override;
    uint32_t AudioInputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec, uint32_t channels,
                            uint32_t bufferBytes, IQVSysAudioIn* callback, uintptr_t param,
                            uint32_t* deviceIndex, uint32_t flag) override;
    void AudioInputClose(uint32_t device) override;
    int AudioInputAddBuf(uint32_t device, QVSysBuf* buf) override;
    void AudioInputDelBuf(uint32_t device, QVSysBuf* buf) override;
    uint32_t AudioOutputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec, uint32_t channels,
                             uint32_t bufferBytes, IQVSysAudioOut* callback, uintptr_t param,
                             uint32_t* deviceWords, uint32_t flag) override;
    void AudioOutputClose(uint32_t device) override;
    int AudioOutputAddBuf(uint32_t device, QVSysBuf* buf) override;
    void AudioOutputDelBuf(uint32_t device, QVSysBuf* buf) override;
    uint32_t VideoInputOpen(uint32_t bytesPerPixel, uint32_t width, uint32_t height,
                            uint32_t frameIntervalMs, IQVSysVideoIn* callback, uintptr_t param,
                            uint32_t* camera, uint32_t reserved, uint32_t flag) override;
    void VideoInputClose(uint32_t device) override;
    int VideoInputCtrl(uint32_t device, uint32_t code, uint32_t value) override;
    int FileDialog(uint32_t type, uintptr_t context, const char* path, const char* filter,
                   const char* defaultExt, char* result, uintptr_t reserved,
                   uint32_t flag) override;
    int CapScreen(uint32_t mode, const char* path, uintptr_t param, uint32_t flag) override;
    // Nothing here; hosts tell their page.
    void OnCapScreen(const char* path, uintptr_t param) override;
    // The hosts' hold on the interactive capture (the native side's): a
    // page that goes cancels the capture it started; a capture window
    // keeps the module loaded.
    void CapScreenCancel(uintptr_t param) { m_native.CapScreenCancel(param); }
    // A capture for the page whose window (where the user's presses count)
    // is pageWnd (CQVSysCapScreen.h).
    virtual int CapScreenFor(const char* path, uintptr_t param, uintptr_t pageWnd)
    {
        return m_native.CapScreenFor(path, param, pageWnd);
    }
    bool CapScreenOpen() const { return m_native.CapScreenOpen(); }

protected:
    // The side that a flag (non-zero: host-callback) or a device number
    // (bit 31 set: host-callback) picks.
    IQVSysDeviceSide& SideFor(uint32_t flag);
    IQVSysDeviceSide& SideOf(uint32_t device);

    CQVSysCommonNative m_native;
    CQVSysCommonDevice m_device;
};
