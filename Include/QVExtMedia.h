// What the audio, video and media-file modules and the classes that use
// them share: one identity of the audio and video codecs, and the 272-byte
// record of the file requests (recordings and snapshots) that the audio and
// video modules take through their control codes.
//
// The codec numbers are the ones every part of the media stack speaks: the
// option texts ("Option.Code", "Option.Audio.Code", "Option.Video.Code"),
// the codec byte of QVExtAudioFrame and QVExtVideoFrame (IQVExt.h), the
// codec tables of the modules, the media files and the peers' messages.
// The FFmpeg binding numbers its video codecs its own way (the FFmpeg-side
// index, which also names codecs the engine does not code); that index is
// derived from the codec number here and nowhere else.
#pragma once
#include <cstdint>

// Audio codecs (QVExtAudioFrame::codec, "Option.Code" of the audio module).
// A code of QV_ACODEC_NONE or more means no codec: an audio instance
// without one opens no device.
enum : uint32_t {
    QV_ACODEC_PCM = 0,  // 16-bit mono PCM, 882 bytes a frame
    QV_ACODEC_ALAW = 1, // G.711 A-law, 441 bytes a frame
    QV_ACODEC_AAC = 2,  // AAC (FFmpeg), 1024 samples a coded frame
    QV_ACODEC_NONE = 3,
};

// Video codecs (QVExtVideoFrame::codec, "Option.Code" of the video module).
// QV_VCODEC_NONE is the video module's default: no coded stream.
enum : uint32_t {
    QV_VCODEC_JPEG = 1, // one picture a frame, every frame a key frame
    QV_VCODEC_VP8 = 2,  // libvpx
    QV_VCODEC_H264 = 3, // libx264 through FFmpeg
    QV_VCODEC_HEVC = 4, // libx265 through FFmpeg
    QV_VCODEC_NONE = 5,
};

// A codec number the audio or video side codes.
constexpr bool qvAudioCodecValid(uint32_t codec)
{
    return codec < QV_ACODEC_NONE;
}
constexpr bool qvVideoCodecValid(uint32_t codec)
{
    return codec >= QV_VCODEC_JPEG && codec < QV_VCODEC_NONE;
}

// Whether a video codec's frames lean on the ones before them, so that a
// receiver that lost one waits for a key frame (VP8, H.264, HEVC; a JPEG
// frame stands alone).
constexpr bool qvVideoCodecPredictive(uint32_t codec)
{
    return codec == QV_VCODEC_VP8 || codec == QV_VCODEC_H264 || codec == QV_VCODEC_HEVC;
}

// Whether a video codec needs the FFmpeg libraries (H.264 and HEVC); the
// engine codes JPEG and VP8 without them.
constexpr bool qvVideoCodecNeedsFFmpeg(uint32_t codec)
{
    return codec == QV_VCODEC_H264 || codec == QV_VCODEC_HEVC;
}

// The FFmpeg-side video codec index of a codec number (1 MJPEG, 2 VP8, 4
// H.264, 8 HEVC; 0 for none), as the binding's coders and the media files
// take it.
constexpr uint32_t qvVideoCodecIndex(uint32_t codec)
{
    return codec == QV_VCODEC_JPEG ? 1
        : codec == QV_VCODEC_VP8   ? 2
        : codec == QV_VCODEC_H264  ? 4
        : codec == QV_VCODEC_HEVC  ? 8
                                   : 0;
}
// The codec number of an FFmpeg-side index, QV_VCODEC_NONE for an index
// the engine does not code.
constexpr uint32_t qvVideoCodecOfIndex(uint32_t index)
{
    for (uint32_t c = QV_VCODEC_JPEG; c < QV_VCODEC_NONE; ++c)
        if (qvVideoCodecIndex(c) == index)
            return c;
    return QV_VCODEC_NONE;
}

// The result codes the media modules write into a control call's 4-byte
// output (file requests, conversations, hand-offs): the owner passes them
// on as the answer of its request.
enum : uint32_t {
    QV_EXT_RES_OK = 0,
    QV_EXT_RES_NO_AVI = 1,   // no media-file module is linked, or no such recording
    QV_EXT_RES_PARAM = 2,    // the request's text or source is wrong
    QV_EXT_RES_STATE = 6,    // wrong state (already recording, nothing to stop or save)
    QV_EXT_RES_REFUSED = 7,  // the file was refused, or the recording wrote no frame
    QV_EXT_RES_NO_SLOT = 19, // no free conversation slot
};

// The file request of the audio and video modules (272 bytes, pointer
// free): a recording started or stopped, a snapshot taken, or what the
// last of them was. Requests fill it in; the answers (the audio module's
// control code 1, the video module's 3 and 4) fill value, result and path.
struct QVExtFileCtl {
    // Recording: the kind asked for (the audio module's QV_AUDIO_REC_*,
    // the video module's QV_VIDEO_REC_*). Snapshot: the source flags
    // (QV_VIDEO_SNAP_*). 0 in answers.
    uint32_t kind;
    // The owner's value for the recording or snapshot, given back in the
    // answers.
    uint32_t value;
    // Request: whether the file gets the other kind of media too (a
    // recording of both). Answer: the finished recording's result (0, or
    // 7 when it wrote no frame).
    uint32_t other;
    // Recording: the delay in ms the media-file module holds frames for.
    uint32_t delay;
    // UTF-8, NUL-terminated inside the field; empty stops a recording.
    char path[256];
};
static_assert(sizeof(QVExtFileCtl) == 272, "four words and the path");
