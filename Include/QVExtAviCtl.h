// The media-file module's vocabulary (extension 5, engine/media/mediafile):
// what its owners (the engine module's Avi commands, the Live class) and
// the audio and video modules' recording hand-offs pass through its open
// parameter, its flags and its control codes. Reads and writes carry
// QVExtAudioFrame and QVExtVideoFrame (IQVExt.h); the flag of OnRead,
// OnWrite and OnClose, and the sub value of the events, name the media
// kinds (QV_EXT_SUB_Audio, QV_EXT_SUB_Video, QV_EXT_SUB_Both).
#pragma once
#include <cstdint>

#include "IQVExt.h"

// "Option.Direct".
enum : uint32_t {
    QV_AVI_DIRECT_READ = 0x01,      // read the file for the owner
    QV_AVI_DIRECT_PLAY = 0x02,      // play what the owner writes
    QV_AVI_DIRECT_READ_PLAY = 0x10, // read the file and play it
    QV_AVI_DIRECT_RECORD = 0x20,    // record what the owner writes
};

// The open parameter: below QV_AVI_HANDOFF an owner's atom; from it on a
// recording hand-off of the audio or video module, whose flag of OnWrite
// and OnClose is the same value (one path's hand-offs share one file).
enum : uint32_t {
    QV_AVI_HANDOFF = 0x10000,
    QV_AVI_HANDOFF_AUDIO = QV_AVI_HANDOFF | QV_EXT_SUB_Audio,
    QV_AVI_HANDOFF_VIDEO = QV_AVI_HANDOFF | QV_EXT_SUB_Video,
};

// Control codes (OnCtrl / ExtCtrl).
enum : uint32_t {
    QV_AVI_CTL_INFO = 0,         // in QVAviInfo, filled: what the file holds
    QV_AVI_CTL_RECORD = 1,       // in QVAviPath: start (path) or stop (empty) recording;
                                 // out u32 result
    QV_AVI_CTL_RECORDED = 2,     // out QVAviPath: the last recording's value and path (taken)
    QV_AVI_CTL_PAUSE = 3,        // in u32: pause (non-zero) or go on
    QV_AVI_CTL_SEEK = 4,         // in double: the position as a fraction 0 to 1
    QV_AVI_CTL_SNAPSHOT = 5,     // in QVAviPath: the next picture as a JPEG; out u32 result
    QV_AVI_CTL_SNAPSHOT_GET = 6, // out QVAviPath: the snapshot's value and path
    QV_AVI_CTL_WRITTEN = 7,      // out QVAviWritten: ends the recording, what it wrote
    QV_AVI_CTL_PICTURE_HOLD = 8, // out u32: ms a picture played beside sound is held
};

// Events (OnExtEvent(hExt, sub, type, param)) beside the shared ones of
// IQVExt.h (1 service, 2 a frame read or progress, 3 opened, 4 end).
enum : uint32_t {
    QV_AVI_EV_RECORD_STOP = 128, // recording into the file stopped (0)
    QV_AVI_EV_SNAPSHOT = 129,    // a picture snapshot was written (0)
};

// Media information of an atom (QV_AVI_CTL_INFO).
struct QVAviInfo {
    uint32_t media;      // bit 0 audio, bit 1 video
    uint32_t audioTotal; // frames: 1024-sample frames for AAC, 441-sample otherwise
    uint32_t audioCode;
    uint32_t audioMode;
    uint32_t audioChannels;
    uint32_t videoTotal;
    uint32_t videoCode;
    uint32_t videoMode;
    uint32_t videoRate; // frame interval in ms
    uint32_t videoRotate;
};
static_assert(sizeof(QVAviInfo) == 40, "ten 32-bit fields");

// A recording or snapshot request and result (QV_AVI_CTL_RECORD,
// _RECORDED, _SNAPSHOT, _SNAPSHOT_GET).
struct QVAviPath {
    uint32_t value; // record id or snapshot value
    uint32_t mask;  // bit 0 audio, bit 1 video
    uint32_t delay; // ms
    char path[256]; // zero-terminated UTF-8
};
static_assert(sizeof(QVAviPath) == 268, "three words and the path");

// QV_AVI_CTL_WRITTEN's answer: the captured frames (not fillers) the file
// took of each kind.
struct QVAviWritten {
    uint32_t audio;
    uint32_t video;
};
static_assert(sizeof(QVAviWritten) == 8, "two words");

// For the audio and video modules before they close a recording hand-off:
// ends its recording and tells whether it wrote captured frames of the
// module's kind (QV_EXT_SUB_Audio or QV_EXT_SUB_Video).
inline bool qvAviHandOffWritten(IQVExt* avi, void* handle, uint32_t kind)
{
    QVAviWritten written = {0, 0};
    uint32_t size = sizeof(written);
    return avi && avi->OnCtrl(handle, QV_AVI_CTL_WRITTEN, nullptr, 0, &written, &size) &&
        size == sizeof(written) && (kind == QV_EXT_SUB_Video ? written.video : written.audio) != 0;
}
