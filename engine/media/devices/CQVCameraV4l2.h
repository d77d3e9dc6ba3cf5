// The V4L2 camera backend. Camera index N is the N-th video node
// (/dev/video0 to /dev/video63) that reports video capture and streaming.
// Attempt 0 asks YUYV, attempt 1 MJPEG, each at exactly the requested size:
// a driver that answers another format or size fails the attempt, so the
// caller's size fallback can run. The frame interval is asked with
// VIDIOC_S_PARM (a driver that ignores it keeps its own). Four buffers are
// mapped and streamed on a thread of the camera; frames go to the sink as
// the driver gives them (top row first), with the driver's monotonic time
// stamp as their tick.
//
// Failures write a level-0 log line naming the call and its error number,
// as "SysV4l2::Open, VIDIOC_S_FMT failed, err=%d".
//
// Threads: Open and the camera's destruction on the opener's thread; the
// stream's thread polls the device and a wake-up eventfd.
#pragma once
#include <cstdint>

#include "IQVCameraBackend.h"
#include "IQVV4l2Seam.h"

class CQVCameraV4l2 final : public IQVCameraBackend {
public:
    static constexpr uint32_t kNodes = 64;
    static constexpr uint32_t kBuffers = 4;

    explicit CQVCameraV4l2(IQVV4l2Seam& seam = qvV4l2SystemSeam()) : m_seam(seam) { }

    uint32_t Attempts() override { return 2; }
    const char* UseLine(uint32_t attempt) override;
    IQVCamera* Open(uint32_t index, uint32_t attempt, uint32_t width, uint32_t height,
                    uint32_t intervalMs, IQVCameraSink* sink) override;

private:
    class Stream;
    // The descriptor of the index-th capture node, or a negative errno.
    int FindNode(uint32_t index);

    IQVV4l2Seam& m_seam;
};
