// The camera backend interface of the native device side. A backend opens
// a camera at an exact size in one of its attempts (V4L2: YUYV first, MJPEG
// second; the virtual camera: one attempt) and delivers every frame to the
// opener's sink on a thread of its own, described by its pixel format,
// size, row order and capture tick. The native side measures, thins,
// converts and hands the frames on (CQVSysCommonNative).
//
// Threads: Open and the camera's destruction run on the opener's thread;
// OnFrame runs on the camera's thread. Once the camera object is destroyed
// no OnFrame call runs or follows.
#pragma once
#include <cstdint>

// Frame formats: the qvImg.h numbers (0 RGB24, 2 YUYV, 5 I420, ...) and
// MJPEG, which has none there.
constexpr uint32_t QV_CAM_MJPEG = 100;

struct QVCameraFrame {
    const uint8_t* data = nullptr;
    uint32_t bytes = 0;
    uint32_t format = 0; // a qvImg.h format number or QV_CAM_MJPEG
    uint32_t width = 0;
    uint32_t height = 0;
    bool bgr = false;      // RGB24 bytes in B, G, R order
    bool bottomUp = false; // the last row first in memory
    uint32_t tickMs = 0;   // the capture time on the qvOsTickMs clock
};

class IQVCameraSink {
public:
    virtual void OnFrame(const QVCameraFrame& frame) = 0;

protected:
    ~IQVCameraSink() = default;
};

// An open camera; destroying it stops the stream and joins its thread.
class IQVCamera {
public:
    virtual ~IQVCamera() = default;
};

class IQVCameraBackend {
public:
    virtual ~IQVCameraBackend() = default;
    // The attempts an open makes, in order.
    virtual uint32_t Attempts() = 0;
    // The log line of a successful attempt.
    virtual const char* UseLine(uint32_t attempt) = 0;
    // Opens camera `index` (the index-th camera of the backend) at exactly
    // width x height with the given frame interval. Null when the attempt
    // fails (the backend logs why).
    virtual IQVCamera* Open(uint32_t index, uint32_t attempt, uint32_t width, uint32_t height,
                            uint32_t intervalMs, IQVCameraSink* sink) = 0;
};
