// What the video module's parts share: the module lock with the tables it
// guards (CQVVideoState), and the module itself as its parts see it
// (IQVVideoEnv: the system object, the codecs, the media-file module, the
// events to instances and the messages to the module's threads).
//
// The parts get the state as a parameter of each call that needs it, so
// the lock analysis sees one lock: the state's, whether the module or a
// part holds it. A part's function marked QV_REQUIRES(st.lock) runs with
// the module lock held; one without takes it itself.
//
// Lock order: the module lock, then a mode buffer's own lock, then a
// stream's or an instance's own lock, then the coding part's lock. Cameras are opened and closed
// only on the capture thread and never under the module lock, because a closing device waits for
// its frame callback, which takes that lock. Decoding and coding run outside the module lock.
// Events are posted under it.
#pragma once
#include <cstdint>

#include "CQVVideoCameras.h"
#include "CQVVideoCoding.h"
#include "CQVVideoInstances.h"
#include "CQVVideoStreams.h"
#include "IQVExt.h"
#include "IQVSys.h"
#include "qvOsLock.h"

// Messages of the module's threads.
enum : uint32_t {
    QV_VIDEO_MSG_CODE = 1024,      // capture: code a camera's new pictures (camera)
    QV_VIDEO_MSG_DECODE = 1025,    // output: decode an instance's next frame (instance id)
    QV_VIDEO_MSG_CAM_INIT = 1026,  // capture: open a camera for a mode (camera, mode)
    QV_VIDEO_MSG_CAM_OPEN = 1027,  // capture: open a camera's device (camera, mode, try)
    QV_VIDEO_MSG_CAM_CLOSE = 1028, // capture: close a camera's device (camera, device)
    QV_VIDEO_MSG_PREVIEW = 1029,   // output: draw a camera's previews (camera)
    QV_VIDEO_MSG_TICK = 1030,      // tick: an instance's timer (timer, instance id)
};

class CQVVideoState {
public:
    explicit CQVVideoState(CQVVideoCoding& coding) : streams(coding) { }
    CQVVideoState(const CQVVideoState&) = delete;
    CQVVideoState& operator=(const CQVVideoState&) = delete;

    // The coded stream an instance reads: (camera, mode, codec), or 0.
    uint32_t StreamIdOf(const QVVideoInstance* inst) QV_REQUIRES(lock);
    // A camera's mode buffer of a mode, or null.
    QVVideoModeBuf* ModeBufOf(const QVVideoCameraEntry* cam, uint32_t mode) QV_REQUIRES(lock);

    CQVLock lock; // the module lock
    CQVVideoInstances instances QV_GUARDED_BY(lock);
    CQVVideoCameras cameras QV_GUARDED_BY(lock);
    CQVVideoStreams streams QV_GUARDED_BY(lock);
    // Control codes 13, 16 and 19: an external camera, and device drawing
    // (decoded or coded) for instances opened later.
    uint32_t extCamera QV_GUARDED_BY(lock) = 0;
    uint32_t devDraw QV_GUARDED_BY(lock) = 0;
    uint32_t devDrawCoded QV_GUARDED_BY(lock) = 0;
};

// The module as its parts see it.
class IQVVideoEnv {
public:
    virtual IQVSys* Sys() = 0;
    virtual CQVVideoCoding& Coding() = 0;
    // The media-file module recordings go to (null when not linked).
    virtual IQVExt* Avi() = 0;
    // False once the module is being cleaned.
    virtual bool Running() const = 0;
    virtual void PostEvent(QVVideoInstance* inst, uint32_t type, uint32_t param) = 0;
    // A message to the capture or the output thread; false when it failed.
    virtual bool PostCapture(uint32_t code, uintptr_t v1, uintptr_t v2, uintptr_t v3) = 0;
    virtual bool PostOutput(uint32_t code, uintptr_t v1, uintptr_t v2, uintptr_t v3) = 0;

protected:
    ~IQVVideoEnv() = default;
};
