// The video module's vocabulary (extension 2, engine/media/video): what
// its owners (the Video and Live classes, the media-file module) put in
// option texts and pass through ExtCtrl, ExtRead and ExtWrite. Reads and
// writes carry QVExtVideoFrame (IQVExt.h) with the codec numbers of
// QVExtMedia.h.
//
// Every control code checks its sizes: an in size (or for the output codes
// an *outSize) other than the one given here answers 0 and changes nothing.
// Codes about "the default camera" address the camera entry with number
// QV_VIDEO_DEFAULT_CAMERA.
#pragma once
#include <cstdint>

#include "QVExtMedia.h"

// "Option.Direct".
enum : uint32_t {
    QV_VIDEO_DIRECT_SEND = 0x01,    // a camera's coded stream, data events
    QV_VIDEO_DIRECT_DRAW = 0x02,    // received frames decoded and drawn
    QV_VIDEO_DIRECT_PREVIEW = 0x10, // the camera's picture drawn locally
    QV_VIDEO_DIRECT_RECORD = 0x20,  // the camera for recording only
    // Instances that use a camera, and those that draw.
    QV_VIDEO_DIRECT_CAMERA = 0x01 | 0x10 | 0x20,
    QV_VIDEO_DIRECT_DRAWS = 0x02 | 0x10,
};

// "Option.Flag".
enum : uint32_t {
    QV_VIDEO_FLAG_TICK = 0x01,         // event 1 on the instance's tick
    QV_VIDEO_FLAG_DRAW_THREAD = 0x02,  // a draw thread of its own
    QV_VIDEO_FLAG_DEVICE = 0x04,       // the external drawing device, decoded pictures
    QV_VIDEO_FLAG_DEVICE_CODED = 0x08, // the external drawing device, coded frames
    QV_VIDEO_FLAG_DECODER_OPT = 0x10,  // the decoder's second option
};

// "Option.CameraNo" of the default camera.
constexpr uint32_t QV_VIDEO_DEFAULT_CAMERA = 0xFFFF;
// Size modes of the system object: "Option.Mode" below this.
constexpr uint32_t QV_VIDEO_MODES = 32;

// Control codes (OnCtrl / ExtCtrl).
enum : uint32_t {
    QV_VIDEO_CTL_SNAPSHOT = 1,       // in QVExtFileCtl (kind: QV_VIDEO_SNAP_*): a JPEG file;
                                     // out u32 result (QV_EXT_RES_*), event 128 follows
    QV_VIDEO_CTL_RECORD = 2,         // in QVExtFileCtl (kind: QV_VIDEO_REC_*): start (path) or
                                     // stop (empty); out u32 result (QV_EXT_RES_*)
    QV_VIDEO_CTL_SNAPSHOT_GET = 3,   // out QVExtFileCtl: the last snapshot's value and path
    QV_VIDEO_CTL_RECORDED = 4,       // out QVExtFileCtl: the recording's value, result, path
    QV_VIDEO_CTL_FORCE = 5,          // in u32: the instance's force flag
    QV_VIDEO_CTL_CAMERA_NO = 6,      // in u32: the default camera's device number
    QV_VIDEO_CTL_FORMAT = 7,         // in u32: the default camera's pixel format
    QV_VIDEO_CTL_ROTATION = 8,       // in u32: the default camera's rotation, 0/90/180/270
    QV_VIDEO_CTL_CONVERT = 9,        // in QVVideoModeSize: the default camera's conversion
    QV_VIDEO_CTL_RATE = 10,          // in u32, non-zero: the default camera's frame interval
    QV_VIDEO_CTL_DEFAULTS = 11,      // in QVVideoDefaults: the coding defaults
    QV_VIDEO_CTL_CODING = 12,        // in QVVideoCoding: one (mode, codec) entry
    QV_VIDEO_CTL_EXT_CAMERA = 13,    // in u32: the external camera switch
    QV_VIDEO_CTL_CAMERA_ENABLE = 14, // in u32: the default camera on (non-zero) or off
    QV_VIDEO_CTL_FIT = 15,           // in u32: the draw fit mode
    QV_VIDEO_CTL_DEVICE_DRAW = 16,   // in u32: device drawing for instances opened later
    QV_VIDEO_CTL_KEY_FRAME = 17,     // none: a key frame of the instance's coded stream
    QV_VIDEO_CTL_MODE_SIZE_SET = 18, // in QVVideoModeSize: a size mode's picture size
    QV_VIDEO_CTL_DEVICE_CODED = 19,  // in u32: coded device drawing for later instances
    QV_VIDEO_CTL_AUDIO_CTRL = 20,    // in u32: to the system object's AudioCtrl (code 1)
    QV_VIDEO_CTL_CODEC_OPTION = 21,  // in u32: 0 sets codec option bit 0, others bit 1
    QV_VIDEO_CTL_CAMERA = 22,        // in QVVideoCameraOptions: any camera's options
    QV_VIDEO_CTL_IMG_ROTATE = 23,    // in u32 camera number, out u32: its image rotation
    QV_VIDEO_CTL_MODE_SIZE = 24,     // in u32 mode, out QVVideoSize (8 bytes or more)
    QV_VIDEO_CTL_CODEC_USABLE = 25,  // in u32 codec: 1 when this engine codes and decodes it
};

// QVExtFileCtl::kind of QV_VIDEO_CTL_SNAPSHOT: the source.
enum : uint32_t {
    QV_VIDEO_SNAP_CAMERA = 1, // the camera's picture in the instance's mode
    QV_VIDEO_SNAP_DRAWN = 2,  // the picture the instance drew last
};
// QVExtFileCtl::kind of QV_VIDEO_CTL_RECORD: 0 records the frames a
// receiving instance gets; QV_VIDEO_REC_CAMERA the camera's coded stream
// (always so for Direct 0x20).
constexpr uint32_t QV_VIDEO_REC_CAMERA = 32;

// Events (OnExtEvent(hExt, 0, type, param)) beside the shared ones of
// IQVExt.h (1 tick, 2 a coded frame to read with its sequence number).
enum : uint32_t {
    QV_VIDEO_EV_SNAPSHOT = 128,    // the snapshot was written (0)
    QV_VIDEO_EV_RECORD_STOP = 129, // the recording hand-off stopped (0)
};

// OnRead's offset that asks for the newest key frame of a coded stream.
constexpr uint32_t QV_VIDEO_READ_KEY = 0;

// QV_VIDEO_CTL_CONVERT and QV_VIDEO_CTL_MODE_SIZE_SET.
struct QVVideoModeSize {
    uint32_t mode;          // below QV_VIDEO_MODES
    uint32_t width, height; // non-zero
};
static_assert(sizeof(QVVideoModeSize) == 12, "three words");

// QV_VIDEO_CTL_MODE_SIZE's answer.
struct QVVideoSize {
    uint32_t width, height;
};
static_assert(sizeof(QVVideoSize) == 8, "two words");

// QV_VIDEO_CTL_DEFAULTS: a 0 leaves that value.
struct QVVideoDefaults {
    uint32_t bitRate;     // kbit/s
    uint32_t minInterval; // ms between coded frames at least
    uint32_t keyInterval; // ms between key frames
    uint32_t sequenceGap; // frames a receiver may miss before it waits for a key frame
};
static_assert(sizeof(QVVideoDefaults) == 16, "four words");

// QV_VIDEO_CTL_CODING: one entry of the coding table; a 0 leaves that value.
struct QVVideoCoding {
    uint32_t codec;     // below QV_VCODEC_NONE
    uint32_t mode;      // below QV_VIDEO_MODES
    uint32_t values[4]; // as QVVideoDefaults
};
static_assert(sizeof(QVVideoCoding) == 24, "six words");

// QV_VIDEO_CTL_CAMERA: a camera's options; -1 leaves one unchanged.
struct QVVideoCameraOptions {
    uint32_t cameraNo;
    int32_t rate;     // frame interval in ms
    int32_t rotation; // degrees
    int32_t format;   // pixel format
    int32_t cvtMode;  // conversion: size mode, width, height
    int32_t cvtWidth;
    int32_t cvtHeight;
    int32_t imgRotate; // quarter turns
};
static_assert(sizeof(QVVideoCameraOptions) == 32, "eight words");
