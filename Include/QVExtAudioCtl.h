// The audio module's vocabulary (extension 1, engine/media/audio): what its
// owners (the Audio and Live classes, the media-file module) put in option
// texts and pass through ExtCtrl, ExtRead and ExtWrite. Reads and writes
// carry QVExtAudioFrame (IQVExt.h) with the codec numbers of QVExtMedia.h.
//
// Every control code checks its sizes: an in size (or for the output codes
// an *outSize) other than the one given here answers 0 and changes nothing.
#pragma once
#include <cstdint>

#include "QVExtMedia.h"

// The audio every device side carries: 16-bit mono PCM at 11025 Hz in
// frames of 441 samples.
constexpr uint32_t QV_AUDIO_FRAME_BYTES = 882;
constexpr uint32_t QV_AUDIO_FRAME_MS = 40;

// "Option.Direct": which device sides an instance opens.
enum : uint32_t {
    QV_AUDIO_DIRECT_CAPTURE = 0x01,    // the microphone, data and level events
    QV_AUDIO_DIRECT_PLAY = 0x02,       // the speaker and a decoder
    QV_AUDIO_DIRECT_RECORD = 0x10,     // the microphone for recording only, no events
    QV_AUDIO_DIRECT_MIC = 0x01 | 0x10, // either microphone side
};

// "Option.Flag", changed later by QV_AUDIO_CTL_FLAG.
enum : uint32_t {
    QV_AUDIO_FLAG_TICK = 0x01,   // event 1 on every 10 ms tick
    QV_AUDIO_FLAG_SILENT = 0x02, // data events for silent frames too
};

// A frame's voice state: the voice detector's answer, the flag of a
// captured frame and of a written one (QVExtAudioFrame::flag).
enum : uint32_t {
    QV_AUDIO_STATE_SILENT = 0, // no voice (a coded silent frame is empty)
    QV_AUDIO_STATE_START = 1,  // voice starts
    QV_AUDIO_STATE_TALK = 2,   // voice
    QV_AUDIO_STATE_TAIL = 3,   // quiet after voice, still part of the spurt
    QV_AUDIO_STATE_END = 4,    // the spurt ends
};

// The device number that names the default microphone or speaker
// ("Option.MicNo", "Option.SpeakerNo").
constexpr uint32_t QV_AUDIO_DEFAULT_DEVICE = 0xFFFF;

// OnWrite's flag bits on a playback instance.
enum : uint32_t {
    // The frame's voice state comes from the instance's own detector.
    QV_AUDIO_WRITE_DETECT = 0x04,
    // A file's sound: every frame plays in its time, silences and short
    // sounds included.
    QV_AUDIO_WRITE_WHOLE = 0x08,
};

// Control codes (OnCtrl / ExtCtrl).
enum : uint32_t {
    QV_AUDIO_CTL_RECORD = 0,        // in QVExtFileCtl: start (path) or stop (empty) the
                                    // instance's recording; out u32 result (QV_EXT_RES_*)
    QV_AUDIO_CTL_RECORDED = 1,      // out QVExtFileCtl: value, result and path of the
                                    // recording, or the last one once it stopped
    QV_AUDIO_CTL_VOLUME = 2,        // in QVAudioVolumes: each value of 100 or less is set
    QV_AUDIO_CTL_VOLUME_GET = 3,    // out QVAudioVolumes
    QV_AUDIO_CTL_DEBUG = 4,         // in three i32 (debug, delay, keep): taken by no module
                                    // of this engine, which answers 0
    QV_AUDIO_CTL_MIC_NO = 5,        // in u32: slot 0's microphone number (no own microphone)
    QV_AUDIO_CTL_MIC_OPTION = 6,    // in u32, non-zero: the microphone's device option word
    QV_AUDIO_CTL_DETECT = 7,        // in QVAudioDetect: the microphone's voice detector
    QV_AUDIO_CTL_IN_KIND = 8,       // in u32: input device kind
    QV_AUDIO_CTL_OUT_KIND = 9,      // in u32: output device kind
    QV_AUDIO_CTL_AEC = 10,          // in u32: echo cancelling on (non-zero) or off
    QV_AUDIO_CTL_SPEAKER_NO = 11,   // in u32: slot 0's speaker number (no own speaker)
    QV_AUDIO_CTL_AEC_MOBILE = 12,   // in u32: the canceller's mobile mode
    QV_AUDIO_CTL_PROCESSOR = 13,    // in QVAudioProcessor: the processor's settings
    QV_AUDIO_CTL_AEC_DELAY = 14,    // in QVAudioAecDelay: a microphone's fixed echo delay
    QV_AUDIO_CTL_AEC_TONE = 15,     // in QVExtFileCtl (path only): the canceller's tone file
    QV_AUDIO_CTL_CONVERSATION = 16, // in QVAudioConversation: start or stop one;
                                    // out u32 result (QV_EXT_RES_*)
    QV_AUDIO_CTL_DIRECT_PLAY = 17,  // in u32: direct play-out for instances opened later
    QV_AUDIO_CTL_FLAG = 18,         // in QVAudioFlagCtl: Option.Flag's bits set or cleared
    QV_AUDIO_CTL_PLAY_LEAD = 19,    // out u32: ms a frame is written before it is heard
    QV_AUDIO_CTL_PLAY_HOLD = 20,    // out u32: the same for a frame written now
    QV_AUDIO_CTL_PLAY_HEARD = 21,   // out u32: ms from now until the newest frame
                                    // of the playing queue begins to be heard;
                                    // refused while the queue does not play
};

// QVExtFileCtl::kind of QV_AUDIO_CTL_RECORD: 0 records the frames a
// playback instance receives; QV_AUDIO_REC_CAPTURE the coded microphone
// frames of a capture instance (always so for Direct 0x10).
constexpr uint32_t QV_AUDIO_REC_CAPTURE = 16;

// Events (OnExtEvent(hExt, 0, type, param)) beside the shared ones of
// IQVExt.h (1 tick, 2 a frame to read with its sequence number).
enum : uint32_t {
    QV_AUDIO_EV_LEVEL = 128,       // param: playback level << 16 | capture level, 0..100
    QV_AUDIO_EV_RECORD_STOP = 129, // the recording hand-off stopped (0)
};

// QV_AUDIO_CTL_VOLUME and _GET: 0..100 each.
struct QVAudioVolumes {
    uint32_t capture; // the instance's microphone (slot 0 without one)
    uint32_t play;    // the instance's play-out
};
static_assert(sizeof(QVAudioVolumes) == 8, "two words");

// QV_AUDIO_CTL_DETECT: the voice detector's settings.
struct QVAudioDetect {
    uint32_t keepTail;
    uint32_t volumeGate;
};
static_assert(sizeof(QVAudioDetect) == 8, "two words");

// QV_AUDIO_CTL_PROCESSOR: each value below 0 keeps the processor's
// default.
struct QVAudioProcessor {
    int32_t mobile, routeMode, echoSupLevel, noiseSupLevel, voiceDetLevel;
};
static_assert(sizeof(QVAudioProcessor) == 20, "five words");

// QV_AUDIO_CTL_AEC_DELAY.
struct QVAudioAecDelay {
    uint32_t micNo;
    uint32_t delay; // ms
};
static_assert(sizeof(QVAudioAecDelay) == 8, "two words");

// QV_AUDIO_CTL_CONVERSATION: a recording of what a microphone hears mixed
// with what its speaker plays (start non-zero), or its stop by path.
struct QVAudioConversation {
    uint32_t start;
    uint32_t micNo;
    uint32_t speakerNo;
    uint32_t video; // the file gets video too
    uint32_t delay; // ms
    char path[256];
};
static_assert(sizeof(QVAudioConversation) == 276, "five words and the path");

// QV_AUDIO_CTL_FLAG.
struct QVAudioFlagCtl {
    uint32_t bits;
    uint32_t clear; // non-zero: Flag &= bits; 0: Flag |= bits
};
static_assert(sizeof(QVAudioFlagCtl) == 8, "two words");
