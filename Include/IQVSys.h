// The process's system object: a pool of tagged buffers, a table of 64
// native windows with a message hook each, 32 video size modes, process
// start and stop, and the device operations (audio in and out, cameras, the
// file dialog, the screen-rectangle capture). One object per process, made
// by the host at load and reached everywhere through qvSysGet (qvSys.h).
//
// Handles: a window handle is index << 16 | cookie (index below 64). A
// device number is (unit << 16) | cookie from the native side and
// ((unit | 0x8000) << 16) | cookie from the host-callback side; 0 is never
// a handle and is the failure result of every open.
//
// Threads: any thread may call any operation. Buffers, windows and video
// modes each have their own lock; device operations are locked by the
// device sides. Hooks and device callbacks run without any of these locks.
#pragma once
#include <cstdint>

#include "CQVList.h"

// A buffer record of the system object's pool. It belongs to the pool:
// its user returns it with BufFree or BufFreeTag and never frees it.
struct QVSysBuf {
    QVListLink link;        // for the user's own queues
    uint8_t waveHeader[32]; // opaque area of the wave devices
    uintptr_t user[8];      // the user's own words
    uint8_t* data;          // the data block
    uint32_t capacity;      // bytes the data block holds
    uint32_t length;        // valid bytes (cleared by every allocation)
    uint32_t cleared[4];    // further words cleared by every allocation
};

// The message record a host hands to WndDispatch and a hook receives (as
// its void* msg): the window message, its two parameters and a result.
struct QVSysWndMsg {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    intptr_t result;
};

// Message hook of a registered window; its result is not used.
class IQVSysWndProc {
public:
    virtual void OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg, uintptr_t hookParam) = 0;

protected:
    ~IQVSysWndProc() = default;
};

// Device callbacks, called on device threads without any lock of the system
// object held; their results are ignored.
class IQVSysAudioIn {
public:
    virtual void OnOpen(uint32_t device, uintptr_t param) = 0;
    virtual void OnClose(uint32_t device, uintptr_t param) = 0;
    // delayMs is always 80.
    virtual void OnRecord(uint32_t device, QVSysBuf* buf, uint32_t delayMs, uintptr_t param) = 0;

protected:
    ~IQVSysAudioIn() = default;
};

class IQVSysAudioOut {
public:
    virtual void OnOpen(uint32_t device, uintptr_t param) = 0;
    virtual void OnClose(uint32_t device, uintptr_t param) = 0;
    virtual void OnPlayed(uint32_t device, QVSysBuf* buf, uintptr_t param) = 0;

protected:
    ~IQVSysAudioOut() = default;
};

class IQVSysVideoIn {
public:
    virtual void OnOpen(uint32_t device, uintptr_t param) = 0;
    virtual void OnClose(uint32_t device, uintptr_t param) = 0;
    // format 10 is an I420 frame; flag is 1.
    virtual void OnCapture(uint32_t device, const uint8_t* frame, uint32_t bytes, uint32_t format,
                           uint32_t flag, uintptr_t param) = 0;

protected:
    ~IQVSysVideoIn() = default;
};

// The capture devices of DeviceAllowed.
enum : uint32_t {
    QV_SYS_DEVICE_Microphone = 1,
    QV_SYS_DEVICE_Camera = 2,
    QV_SYS_DEVICE_Screen = 4,
    QV_SYS_DEVICE_All = 7,
};

// The operations, in their fixed order.
class IQVSys {
public:
    // Buffer pool.
    virtual QVSysBuf* BufFind(uint32_t tag) = 0;
    virtual QVSysBuf* BufAlloc(uint32_t size) = 0;
    virtual uint32_t BufGetTag(QVSysBuf* buf) = 0;
    virtual void BufFree(QVSysBuf* buf, int destroy) = 0;
    virtual void BufFreeTag(uint32_t tag, int destroy) = 0;

    // Window table.
    virtual uint32_t WndAdd(uintptr_t nativeWnd, uintptr_t param) = 0;
    virtual void WndDelete(uint32_t hWnd) = 0;
    virtual int WndGetNative(uint32_t hWnd, uintptr_t* nativeWnd) = 0;
    virtual int WndGetParam(uint32_t hWnd, uintptr_t* param) = 0;
    virtual void WndSetProc(uint32_t hWnd, IQVSysWndProc* proc, uintptr_t hookParam) = 0;
    virtual int WndGetProc(uint32_t hWnd, IQVSysWndProc** proc, uintptr_t* hookParam) = 0;
    virtual uint32_t WndFindByParam(uintptr_t param) = 0;
    virtual uint32_t WndFindByNative(uintptr_t nativeWnd) = 0;
    virtual uint32_t WndFindParamByNative(uintptr_t nativeWnd, uintptr_t* param) = 0;
    virtual int WndDispatch(uint32_t hWnd, void* msg) = 0;

    // Video size modes 0..31.
    virtual int VideoSizeSet(uint32_t mode, uint32_t width, uint32_t height) = 0;
    virtual uint32_t VideoSizeWidth(uint32_t mode) = 0;
    virtual uint32_t VideoSizeHeight(uint32_t mode) = 0;
    virtual uint32_t VideoSizeBytes(uint32_t mode) = 0;
    virtual void VideoSizeAddRef(uint32_t mode) = 0;
    virtual void VideoSizeRelease(uint32_t mode) = 0;

    // Start and stop.
    virtual int Initialize() = 0;
    virtual void Clean() = 0;

    // Devices. The flag of an operation without a device number selects the
    // side: 0 native, non-zero host-callback.
    virtual int AudioCtrl(uint32_t code, void* data, uint32_t size, uint32_t flag) = 0;
    virtual int VideoCtrl(uint32_t code, void* data, uint32_t size, uint32_t flag) = 0;
    virtual uint32_t AudioInputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec,
                                    uint32_t channels, uint32_t bufferBytes,
                                    IQVSysAudioIn* callback, uintptr_t param, uint32_t* deviceIndex,
                                    uint32_t flag) = 0;
    virtual void AudioInputClose(uint32_t device) = 0;
    virtual int AudioInputAddBuf(uint32_t device, QVSysBuf* buf) = 0;
    virtual void AudioInputDelBuf(uint32_t device, QVSysBuf* buf) = 0;
    // deviceWords: [0] device index in and out, [1] out-silent flag out.
    virtual uint32_t AudioOutputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec,
                                     uint32_t channels, uint32_t bufferBytes,
                                     IQVSysAudioOut* callback, uintptr_t param,
                                     uint32_t* deviceWords, uint32_t flag) = 0;
    virtual void AudioOutputClose(uint32_t device) = 0;
    virtual int AudioOutputAddBuf(uint32_t device, QVSysBuf* buf) = 0;
    virtual void AudioOutputDelBuf(uint32_t device, QVSysBuf* buf) = 0;
    // camera: ten 32-bit words, in and out.
    virtual uint32_t VideoInputOpen(uint32_t bytesPerPixel, uint32_t width, uint32_t height,
                                    uint32_t frameIntervalMs, IQVSysVideoIn* callback,
                                    uintptr_t param, uint32_t* camera, uint32_t reserved,
                                    uint32_t flag) = 0;
    virtual void VideoInputClose(uint32_t device) = 0;
    virtual int VideoInputCtrl(uint32_t device, uint32_t code, uint32_t value) = 0;
    // type 0 open file, 1 save file, 2 folder; context is the host's
    // context; result: path in its first 256 bytes, file name in the next
    // 256. 1 when the user chose.
    virtual int FileDialog(uint32_t type, uintptr_t context, const char* path, const char* filter,
                           const char* defaultExt, char* result, uintptr_t reserved,
                           uint32_t flag) = 0;
    virtual int CapScreen(uint32_t mode, const char* path, uintptr_t param, uint32_t flag) = 0;
    // A screen capture was saved (path, or an empty text).
    virtual void OnCapScreen(const char* path, uintptr_t param) = 0;

    // Whether the caller may capture from the devices in `kinds` now (a sum
    // of QV_SYS_DEVICE_*), asked before a capture that does not go through
    // AudioInputOpen or VideoInputOpen (the screen), by a camera that opens
    // later, and by a page's request before it starts what will open them:
    // 1 or 0. The process's object answers 1; the gate of a page's engine
    // answers by the page host's permission, and refuses AudioInputOpen and
    // VideoInputOpen the same way.
    virtual int DeviceAllowed(uint32_t kinds)
    {
        (void)kinds;
        return 1;
    }

    virtual ~IQVSys() = default;
};
