// The camera half of the native device side: units, opens and closes, and
// the frame pipeline.
#include <libyuv.h>

#include <cstring>

#include "CQVLog.h"
#include "CQVSysCommonNative.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvHandle.h"
#include "qvImg.h"
#include "qvOsTime.h"

// One camera slot, which is also the sink its camera delivers to. A frame therefore reaches its
// own unit directly, without a lookup by device number and without the video lock.
struct CQVSysCommonNative::VideoUnit final : IQVCameraSink {
    CQVSysCommonNative* owner = nullptr;
    uint32_t index = 0;
    // Under the video lock.
    bool inUse = false;
    // Survives ClearVideo, since the next cookie is drawn from the old one.
    uint16_t cookie = 0;
    // Set by the open before the camera starts; the frame thread reads them
    // and writes only the gate and the two buffers.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frameBytes = 0;
    QVFrameRateGate gate;
    uint8_t* a = nullptr; // the converted frame
    uint8_t* b = nullptr; // the upright frame of a bottom-up camera
    // The exact I420 size, which is also the length given to the callback: 460800 for 640 x 480.
    uint32_t room = 0;    // bytes of a and b
    IQVSysVideoIn* callback = nullptr;
    uintptr_t param = 0;
    uint32_t device = 0;
    uint32_t attempt = 0;
    // Owned by the unit. Its thread uses the fields above, so it must be deleted before they are
    // cleared.
    IQVCamera* camera = nullptr;

    void OnFrame(const QVCameraFrame& frame) override { owner->OnFrame(*this, frame); }
};

void CQVSysCommonNative::InitVideo()
{
    CQVAutoLock guard(m_videoLock);
    m_videoUnits = new VideoUnit[kVideoInUnits];
    for (uint32_t i = 0; i < kVideoInUnits; ++i) {
        m_videoUnits[i].owner = this;
        m_videoUnits[i].index = i;
    }
}

// The lock is let go between reading the number and closing, because VideoInputClose takes the
// same lock itself. The table is deleted only when all units have been gone through.
void CQVSysCommonNative::CleanVideo()
{
    for (uint32_t i = 0; i < kVideoInUnits; ++i) {
        uint32_t device = 0;
        {
            CQVAutoLock guard(m_videoLock);
            if (m_videoUnits[i].inUse)
                device = m_videoUnits[i].device;
        }
        if (device)
            VideoInputClose(device);
    }
    CQVAutoLock guard(m_videoLock);
    delete[] m_videoUnits;
    m_videoUnits = nullptr;
}

// The caller holds the video lock, which guards cookie and flag. 0x001F0007 names unit 31 with
// cookie 7; 0x00200007 is refused, as index 32 is past the table.
CQVSysCommonNative::VideoUnit* CQVSysCommonNative::FindVideo(uint32_t device)
{
    uint32_t index = qvHandleIndex(device);
    if (device & 0x80000000u || index >= kVideoInUnits)
        return nullptr;
    VideoUnit& unit = m_videoUnits[index];
    if (unit.cookie != qvHandleCookie(device) || !unit.inUse)
        return nullptr;
    return &unit;
}

// The camera goes first: its thread writes into a and b, so freeing them earlier would let a late
// frame write to freed memory. Also used to undo a half-finished open. owner and index stay for
// the next use.
void CQVSysCommonNative::ClearVideo(VideoUnit& unit)
{
    delete unit.camera;
    unit.camera = nullptr;
    qvFree(unit.a);
    qvFree(unit.b);
    unit.a = unit.b = nullptr;
    unit.room = 0;
    unit.frameBytes = 0;
    unit.gate = {};
    unit.callback = nullptr;
    unit.param = 0;
    unit.inUse = false;
}

// camera, when given, must point to at least nine words: word 0 is the wanted index, and words 0,
// 2 and 8 are written on success. bytesPerPixel must be 3, although the callback receives I420.
uint32_t CQVSysCommonNative::VideoInputOpen(uint32_t bytesPerPixel, uint32_t width, uint32_t height,
                                            uint32_t frameIntervalMs, IQVSysVideoIn* callback,
                                            uintptr_t param, uint32_t* camera, uint32_t)
{
    IQVCameraBackend* backend = CameraBackend();
    if (bytesPerPixel != 3 || !callback || !backend)
        return 0;
    // Multiplied in 64 bits so that a huge size is refused instead of wrapping: 65536 x 65536 x 3
    // would be 0 in 32 bits.
    uint64_t frameBytes = uint64_t(width) * height * 3;
    uint32_t room = qvImgSizeI420(width, height);
    if (width == 0 || height == 0 || frameBytes > 0xFFFFFFFFu || room == 0)
        return 0;
    CQVAutoLock guard(m_videoLock);
    VideoUnit* unit = nullptr;
    for (uint32_t i = 0; i < kVideoInUnits && !unit; ++i) {
        if (!m_videoUnits[i].inUse)
            unit = &m_videoUnits[i];
    }
    if (!unit)
        return 0;
    unit->inUse = true;
    unit->cookie = qvRand16(unit->cookie);
    unit->width = width;
    unit->height = height;
    unit->frameBytes = uint32_t(frameBytes);
    // Both buffers must exist before the camera starts, as frames may arrive before Open returns.
    // b is needed in any case, because only the frame itself tells whether it is bottom-up.
    unit->a = static_cast<uint8_t*>(qvAlloc(room));
    unit->b = static_cast<uint8_t*>(qvAlloc(room));
    if (!unit->a || !unit->b) {
        ClearVideo(*unit);
        return 0;
    }
    unit->room = room;
    // A count of 0 makes the gate pass the first frame and restart from that frame's own tick.
    unit->gate = {frameIntervalMs, 0, qvOsTickMs()};
    unit->callback = callback;
    unit->param = param;
    unit->device = qvHandleMake(unit->index, unit->cookie);

    // A null pointer or an index of 255 and above opens camera 0; 254 is passed on as it is.
    uint32_t index = camera && camera[0] < kCameraIndexLimit ? camera[0] : 0;
    for (uint32_t attempt = 0; attempt < backend->Attempts(); ++attempt) {
        // Stored before the open, because the frame thread reads it for its log text.
        unit->attempt = attempt;
        unit->camera = backend->Open(index, attempt, width, height, frameIntervalMs, unit);
        if (unit->camera) {
            if (camera) {
                camera[0] = index;
                camera[2] = 0;
                camera[8] = 0;
            }
            qvLog(0, "%s", backend->UseLine(attempt));
            return unit->device;
        }
    }
    ClearVideo(*unit);
    qvLog(0, "SysCommon::VideoInputOpen, failed.");
    return 0;
}

void CQVSysCommonNative::VideoInputClose(uint32_t device)
{
    CQVAutoLock guard(m_videoLock);
    VideoUnit* unit = FindVideo(device);
    if (!unit)
        return;
    // Destroying the camera joins its thread: no frame follows.
    delete unit->camera;
    // ClearVideo deletes the camera too; the null makes that second delete do nothing.
    unit->camera = nullptr;
    unit->cookie = qvRand16(unit->cookie);
    ClearVideo(*unit);
}

// Answers 1 to any request and looks at neither device nor code.
int CQVSysCommonNative::VideoInputCtrl(uint32_t, uint32_t, uint32_t)
{
    return 1;
}

uint32_t CQVSysCommonNative::VideoInUsed()
{
    CQVAutoLock guard(m_videoLock);
    uint32_t n = 0;
    for (uint32_t i = 0; i < kVideoInUnits; ++i)
        n += m_videoUnits[i].inUse;
    return n;
}

// Fills a with the three planes back to back, chroma sizes rounded up. At 5 x 3, Y takes 15 bytes,
// U starts at 15, V at 21, and the frame ends at 27.
bool CQVSysCommonNative::ToI420(VideoUnit& unit, const QVCameraFrame& frame)
{
    uint32_t w = unit.width;
    uint32_t h = unit.height;
    if (frame.format == QV_CAM_MJPEG) {
        uint32_t cw = (w + 1) / 2;
        uint32_t ch = (h + 1) / 2;
        uint8_t* y = unit.a;
        uint8_t* u = y + size_t(w) * h;
        uint8_t* v = u + size_t(cw) * ch;
        return libyuv::MJPGToI420(frame.data, frame.bytes, y, int(w), u, int(cw), v, int(cw),
                                  int(w), int(h), int(w), int(h)) == 0;
    }
    // Goes in as the space available and must come back as exactly the I420 size; any other length
    // counts as a failure.
    uint32_t size = unit.room;
    return qvImgToI420(frame.format, w, h, frame.data, frame.bytes, unit.a, &size, frame.bgr) &&
        size == unit.room;
}

// Runs on the camera's thread and must not take the video lock: a close holds that lock while it
// joins this thread, so each would wait for the other.
void CQVSysCommonNative::OnFrame(VideoUnit& unit, const QVCameraFrame& frame)
{
    if (!unit.callback || !frame.data)
        return;
    // A camera delivers the size it was opened at; anything else would be
    // read against the wrong rows.
    if (frame.width != unit.width || frame.height != unit.height)
        return;
    // MJPEG frames vary in length, so only an empty one is refused here; other formats need their
    // full size. A size of 0 drops the frame without a log line.
    uint64_t want =
        frame.format == QV_CAM_MJPEG ? 1 : qvImgFrameBytes(frame.format, frame.width, frame.height);
    if (want == 0)
        return;
    if (frame.bytes < want) {
        const char* proc = unit.attempt == 0 ? "DShowCapProc" : "OnVFWCapProc";
        qvDebugOut("CQVSysCommonNative::%s: Invalid frame, uDataSize=%u, uImgDataSize=%u", proc,
                   frame.bytes, uint32_t(want));
        qvLog(1, "SysCommonNative:%s: Invalid frame, uDataSize=%u, uImgDataSize=%u", proc,
              frame.bytes, uint32_t(want));
        return;
    }
    // Placed before the conversion so that dropped frames cost none. With 100 ms wanted and frames
    // every 40 ms, the frame at tick 1000 passes, the one at 1040 is dropped (average 40, k = 2,
    // count 1) and the one at 1080 passes.
    if (qvFrameRateGate(&unit.gate, frame.tickMs))
        return;
    if (!ToI420(unit, frame))
        return;
    const uint8_t* out = unit.a;
    if (frame.bottomUp) {
        if (!qvImgFlipI420(unit.a, unit.b, unit.width, unit.height))
            return;
        out = unit.b;
    }
    // out points into the unit's own buffers, which the next frame overwrites, so the callback
    // must copy what it wants to keep.
    unit.callback->OnCapture(unit.device, out, unit.room, 10, 1, unit.param);
}
