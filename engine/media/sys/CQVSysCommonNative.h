// The native device side of the system object: the local machine's audio
// inputs and outputs and cameras, through the audio and camera backends
// (engine/media/devices: ALSA or the virtual room, V4L2 or the virtual
// camera; qvMediaBackends.h chooses them for the process, SetBackends for
// one object). File dialogs go to the window layer's dialog provider;
// CapScreen runs the interactive capture of CQVSysCapScreen.
//
// Unit tables: 4 audio inputs, 4 audio outputs, 32 cameras, fixed for the
// object's life. An open takes the lowest free unit and gives it a new
// cookie; the device number is (unit << 16) | cookie, bit 31 clear. A close
// gives the unit a new cookie again, so a closed device's number is
// refused. Every operation on a number checks the unit index, the cookie
// and the in-use flag, in that order.
//
// Audio (CQVSysAudioUnit): primary ("wave") mode on the device index's
// stream with a device thread; when that stream does not open, fallback
// ("audio client") mode on the default stream with a client thread.
// Cameras: the backend's attempts in order; every frame is measured
// against its format and size, thinned (qvFrameRateGate), converted to
// I420, turned upright when the camera gives it bottom-up, and handed to
// OnCapture with format 10 and flag 1.
//
// Threads: any thread. Each device kind has its own lock, held for a whole
// open or close; a close stops and joins the device's threads before it
// clears the unit, so no callback runs for a closed device. AddBuf and
// DelBuf take only the unit's own lock. No lock of this side is held while
// a callback runs. Initialize and Clean do nothing with open devices.
#pragma once
#include <cstdint>

#include "CQVSysAudioUnit.h"
#include "CQVSysCapScreen.h"
#include "IQVCameraBackend.h"
#include "IQVSysDeviceSide.h"
#include "qvFrameRateGate.h"
#include "qvOsLock.h"

class CQVSysCommonNative final : public IQVSysDeviceSide {
public:
    static constexpr uint32_t kAudioInUnits = 4;
    static constexpr uint32_t kAudioOutUnits = 4;
    static constexpr uint32_t kVideoInUnits = 32;
    // Index words at or above this pick the default device.
    static constexpr uint32_t kDefaultDevice = 0xFFFF;
    // Camera indexes at or above this mean camera 0.
    static constexpr uint32_t kCameraIndexLimit = 255;

    CQVSysCommonNative();
    ~CQVSysCommonNative();

    // Backends of this object instead of the process's choice (null: the
    // process's). For tests with several rooms.
    void SetBackends(IQVAudioBackend* audio, IQVCameraBackend* camera);

    int Initialize() override;
    void Clean() override;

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
    // Open (0), save (1) and folder (2) dialogs on the window layer's
    // dialog provider (qvSysFileDlg.h); the context and reserved words are
    // not read.
    int FileDialog(uint32_t type, uintptr_t context, const char* path, const char* filter,
                   const char* defaultExt, char* result, uintptr_t reserved) override;
    // The interactive screen-rectangle capture (CQVSysCapScreen); the mode
    // is not read. Runs on the calling thread's message loop. The user's
    // presses count in the page's window: the one registered for param
    // (CapScreen), or the one given (CapScreenFor: a host whose page lives
    // in a window it did not register, the browser's).
    int CapScreen(uint32_t mode, const char* path, uintptr_t param) override;
    int CapScreenFor(const char* path, uintptr_t param, uintptr_t pageWnd);
    // Ends the open capture of param without a file or a report; whether a
    // capture window is open (the calling thread's, as CapScreen).
    void CapScreenCancel(uintptr_t param) { m_capScreen.Cancel(param); }
    bool CapScreenOpen() const { return m_capScreen.State() != 0; }

    // For tests and diagnostics: units in use per kind, the mode of an open
    // audio device (1 primary, 2 fallback, 0 refused number) and the ring
    // size of a fallback output.
    uint32_t AudioInUsed();
    uint32_t AudioOutUsed();
    uint32_t VideoInUsed();
    int AudioMode(uint32_t device, bool input);
    uint32_t AudioOutRing(uint32_t device);

private:
    // The units of one direction. The lock serialises opening and closing
    // them (what Open and Close set in a unit, CQVSysAudioUnit.h); the
    // array and its count are set by the constructor and never change.
    struct AudioKind {
        CQVLock lock;
        CQVSysAudioUnit* units = nullptr;
        uint32_t count = 0;
    };
    struct VideoUnit;

    IQVAudioBackend* AudioBackend();
    IQVCameraBackend* CameraBackend();
    // The unit a number names, or null (index out of range, stale cookie,
    // not in use).
    static CQVSysAudioUnit* Find(AudioKind& kind, uint32_t device);
    uint32_t AudioOpen(AudioKind& kind, bool input, const QVAudioFormat& format,
                       uint32_t bufferBytes, IQVSysAudioIn* in, IQVSysAudioOut* out,
                       uintptr_t param, uint32_t indexWord);
    // Starts the unit's fallback client; 1 or 0.
    static int StartClient(CQVSysAudioUnit& unit);
    static void ClearAudio(CQVSysAudioUnit& unit);
    void AudioClose(AudioKind& kind, uint32_t device);
    int AudioAddBuf(AudioKind& kind, uint32_t device, QVSysBuf* buf);
    void AudioDelBuf(AudioKind& kind, uint32_t device, QVSysBuf* buf);

    void InitVideo();
    // Closes cameras left open and frees the units.
    void CleanVideo();
    VideoUnit* FindVideo(uint32_t device) QV_REQUIRES(m_videoLock);
    void ClearVideo(VideoUnit& unit) QV_REQUIRES(m_videoLock);
    void OnFrame(VideoUnit& unit, const QVCameraFrame& frame);
    // The frame in I420 in buffer A; false when it cannot be converted.
    static bool ToI420(VideoUnit& unit, const QVCameraFrame& frame);

    IQVAudioBackend* m_audioBackend = nullptr;
    IQVCameraBackend* m_cameraBackend = nullptr;
    AudioKind m_audioIn;
    AudioKind m_audioOut;
    CQVLock m_videoLock;
    VideoUnit* m_videoUnits QV_GUARDED_BY(m_videoLock)
        QV_PT_GUARDED_BY(m_videoLock) = nullptr; // kVideoInUnits units
    CQVSysCapScreen m_capScreen;                 // used by the thread that calls CapScreen
};
