/*
 * Runs one FFmpeg codec context per object, either as encoder or as decoder, with one send call
 * and at most one receive call for each picture or packet. Init opens the context and records the
 * direction, the codec index and the size, which Encode and Decode test later. Encode points the
 * shared frame at the caller's planes and copies the coded packet out. Decode points the shared
 * packet at the caller's bytes and passes the picture through m_cvt into the caller's buffer.
 * Clean frees these objects through the binding table, so it has to run while the binding is still
 * held.
 */
#include "CQVCodecVideo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qvDebug.h"
#include "qvFFmpeg.h"

namespace {

// The position in the table is the codec index, so its order must follow the enum in the header: 4
// gives H.264 and 8 HEVC. An index past the end, such as 9, gives AV_CODEC_ID_NONE, which both
// open paths treat as no codec.
AVCodecID IdOf(uint32_t index)
{
    static const AVCodecID kIds[] = {
        AV_CODEC_ID_NONE, AV_CODEC_ID_MJPEG, AV_CODEC_ID_VP8, AV_CODEC_ID_MPEG4, AV_CODEC_ID_H264,
        AV_CODEC_ID_BMP,  AV_CODEC_ID_LJPEG, AV_CODEC_ID_PNG, AV_CODEC_ID_HEVC,
    };
    return index < sizeof(kIds) / sizeof(kIds[0]) ? kIds[index] : AV_CODEC_ID_NONE;
}

// H.264 and HEVC through x264 and x265 (other encoders of the same codec,
// e.g. hardware ones, do not take the options below).
const AVCodec* FindEncoder(const QVFFmpegApi* ff, uint32_t index)
{
    const char* name = index == CQVCodecVideo::kH264 ? "libx264"
        : index == CQVCodecVideo::kHevc              ? "libx265"
                                                     : nullptr;
    const AVCodec* c = name ? ff->avcodec_find_encoder_by_name(name) : nullptr;
    const AVCodecID id = IdOf(index);
    // Without the named library the search falls back to FFmpeg's default encoder for the codec.
    // Such an encoder may refuse the options of SetRates, and Init then fails.
    return c ? c : (id == AV_CODEC_ID_NONE ? nullptr : ff->avcodec_find_encoder(id));
}

bool ListsYuv420(const AVCodec* c)
{
    // A codec that states no format list counts as not taking planar 4:2:0. Encoders that list
    // only RGB formats are refused here too, though the same index can still open as a decoder.
    if (!c->pix_fmts)
        return false;
    for (const AVPixelFormat* f = c->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_YUV420P)
            return true;
    }
    return false;
}

} // namespace

int CQVCodecVideo::Init(uint32_t index, uint32_t encode, uint32_t width, uint32_t height,
                        uint32_t fps, uint32_t keyInterval, uint32_t bitRate)
{
    if (m_ctx)
        return 1;
    if (!qvFFmpeg()) {
        qvDebugOut("CQVCodecVideo::Init: FFmpeg not loaded");
        return 0;
    }
    // The same limit stands in CQVPixCvt::Convert, which every decoded picture passes through.
    if (!width || !height || width > 16384 || height > 16384)
        return 0;
    const int ok = encode ? OpenEncoder(index, width, height, fps, keyInterval, bitRate)
                          : OpenDecoder(index, width, height);
    // The open functions return at the first failure and leave what they made in the members.
    // Clean frees it and sets m_ctx back to null, so that a later Init does not take the object
    // for an open one.
    if (!ok) {
        Clean();
        return 0;
    }
    m_encode = encode ? 1 : 0;
    m_index = index;
    m_width = width;
    m_height = height;
    m_frameNo = 0;
    return 1;
}

int CQVCodecVideo::OpenEncoder(uint32_t index, uint32_t width, uint32_t height, uint32_t fps,
                               uint32_t keyInterval, uint32_t bitRate)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    const AVCodec* c = FindEncoder(ff, index);
    if (!c) {
        qvDebugOut("CQVCodecVideo::Init: avcodec_find_encoder failed");
        return 0;
    }
    if (!ListsYuv420(c)) {
        qvDebugOut("CQVCodecVideo::Init: not find 'AV_PIX_FMT_YUV420P'");
        return 0;
    }
    m_ctx = ff->avcodec_alloc_context3(c);
    if (!m_ctx) {
        qvDebugOut("CQVCodecVideo::Init: avcodec_alloc_context3 failed");
        return 0;
    }
    m_ctx->width = static_cast<int>(width);
    m_ctx->height = static_cast<int>(height);
    // One tick is one picture, matching the count Encode puts in pts: at 25 fps, picture 50 stands
    // at 2 seconds.
    m_ctx->time_base = AVRational{1, static_cast<int>(fps)};
    m_ctx->gop_size = static_cast<int>(keyInterval);
    // Without B-frames no picture waits for a later one, and packets come out in picture order.
    m_ctx->max_b_frames = 0;
    m_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One thread unless the codec's own options say otherwise (x264: 4).
    m_ctx->thread_count = 1;
    if (index == kHevc)
        m_ctx->sample_aspect_ratio = AVRational{1, 1};
    // The options go into the private data that avcodec_alloc_context3 made for this codec, and
    // the encoder reads them when it opens, so this must come before avcodec_open2.
    if (!SetRates(index, keyInterval, bitRate))
        return 0;
    m_frame = ff->av_frame_alloc();
    m_packet = ff->av_packet_alloc();
    if (!m_frame || !m_packet) {
        qvDebugOut("CQVCodecVideo::Init: av_frame_alloc failed");
        return 0;
    }
    if (ff->avcodec_open2(m_ctx, c, nullptr) < 0) {
        qvDebugOut("CQVCodecVideo::Init: avcodec_open2 failed");
        return 0;
    }
    // avcodec_send_frame needs the format and size on the frame itself. The plane pointers are set
    // anew by each Encode.
    m_frame->format = m_ctx->pix_fmt;
    m_frame->width = m_ctx->width;
    m_frame->height = m_ctx->height;
    return 1;
}

// The private options and rate control by codec.
int CQVCodecVideo::SetRates(uint32_t index, uint32_t keyInterval, uint32_t bitRate)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    void* priv = m_ctx->priv_data;
    const float b = static_cast<float>(bitRate);
    int ok = 1;
    if (index == kH264 || index == kHevc) {
        ok = ff->av_opt_set(priv, "preset", "ultrafast", 0) >= 0 &&
            ff->av_opt_set(priv, "tune", "fastdecode", 0) >= 0 &&
            ff->av_opt_set_int(priv, "forced-idr", 1, 0) >= 0;
    }
    if (index == kH264) {
        ok = ok && ff->av_opt_set(priv, "x264opts", "crop-rect=0,0,0,0:threads=4", 0) >= 0;
        if (!bitRate) {
            ok = ok && ff->av_opt_set(priv, "crf", "23.0", 0) >= 0 &&
                ff->av_opt_set(priv, "crf_max", "0", 0) >= 0;
            m_ctx->rc_max_rate = 0;
        }
    } else if (index == kHevc) {
        // x265 runs one frame thread (no frames held back for threading)
        // and prints only errors (it writes to standard error itself).
        char params[160];
        // With bit rate 0 and interval 50 the text starts
        // "qp=20:repeat-headers=1:keyint=50:min-keyint=50". Equal limits keep the interval fixed.
        // Two ten-digit intervals give about 100 characters, which fit the buffer.
        snprintf(
            params, sizeof(params),
            "%srepeat-headers=1:keyint=%u:min-keyint=%u:pools=4:frame-threads=1:log-level=error",
            bitRate ? "" : "qp=20:", keyInterval, keyInterval);
        ok = ok && ff->av_opt_set(priv, "x265-params", params, 0) >= 0;
    }
    if (bitRate && index != kNone) {
        m_ctx->bit_rate = bitRate;
        m_ctx->rc_max_rate = bitRate;
        // At 1000000 bit/s the minimum is 300000, or 100000 for HEVC.
        m_ctx->rc_min_rate = static_cast<int64_t>((index == kHevc ? 0.1f : 0.3f) * b);
    }
    if (!ok)
        qvDebugOut("CQVCodecVideo::Init: option refused");
    return ok;
}

int CQVCodecVideo::OpenDecoder(uint32_t index, uint32_t width, uint32_t height)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    const AVCodecID id = IdOf(index);
    const AVCodec* c = id == AV_CODEC_ID_NONE ? nullptr : ff->avcodec_find_decoder(id);
    if (!c) {
        qvDebugOut("CQVCodecVideo::Init: avcodec_find_decoder failed");
        return 0;
    }
    m_ctx = ff->avcodec_alloc_context3(c);
    if (!m_ctx) {
        qvDebugOut("CQVCodecVideo::Init: avcodec_alloc_context3 failed");
        return 0;
    }
    m_ctx->width = static_cast<int>(width);
    m_ctx->height = static_cast<int>(height);
    m_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    m_ctx->flags &= ~(AV_CODEC_FLAG_PSNR | AV_CODEC_FLAG_LOW_DELAY | 0x10000);
    // Frame threads would hold pictures back: one packet, one picture.
    m_ctx->thread_count = 1;
    m_frame = ff->av_frame_alloc();
    m_packet = ff->av_packet_alloc();
    if (!m_frame || !m_packet || ff->avcodec_open2(m_ctx, c, nullptr) < 0) {
        qvDebugOut("CQVCodecVideo::Init: avcodec_open failed");
        return 0;
    }
    return 1;
}

void CQVCodecVideo::Clean()
{
    // The free functions exist only in the bound table. They accept null members, so a half-opened
    // object can be cleaned as well. The values given to set and SetFilterMode outlive this call.
    const QVFFmpegApi* ff = qvFFmpeg();
    if (ff) {
        ff->avcodec_free_context(&m_ctx);
        ff->av_frame_free(&m_frame);
        ff->av_packet_free(&m_packet);
    }
    m_cvt.Clean();
    m_ctx = nullptr;
    m_frame = nullptr;
    m_packet = nullptr;
    m_encode = m_frameNo = m_index = m_width = m_height = 0;
}

int CQVCodecVideo::Encode(const uint8_t* picture, uint32_t length, uint8_t* out, uint32_t* outSize,
                          uint32_t* key)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    if (!ff || !m_ctx || !m_encode || !picture || !out || !outSize)
        return 0;
    // Only pointers into the caller's picture are set, with lines packed without padding. At
    // 640x480 the planes take 307200 + 76800 + 76800 = 460800 bytes, and a shorter input is
    // refused before the encoder reads it.
    const int size = ff->av_image_fill_arrays(m_frame->data, m_frame->linesize, picture,
                                              m_ctx->pix_fmt, m_ctx->width, m_ctx->height, 1);
    if (size <= 0 || static_cast<uint32_t>(size) > length)
        return 0;
    const bool wantKey = key && *key;
    m_frame->key_frame = wantKey ? 1 : 0;
    // AV_PICTURE_TYPE_NONE leaves the choice of picture type to the encoder. The fields are
    // written on each call because the frame is reused and would otherwise keep the last request.
    m_frame->pict_type = wantKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    m_frame->pts = m_frameNo++;
    // The frame is not reference-counted: the encoder copies what it keeps.
    int ret = ff->avcodec_send_frame(m_ctx, m_frame);
    if (ret < 0)
        return 0;
    // A negative result can be AVERROR(EAGAIN): the encoder has taken the picture but has no
    // packet yet. A 0 from Encode therefore does not mean that the picture was refused.
    ret = ff->avcodec_receive_packet(m_ctx, m_packet);
    if (ret < 0)
        return 0;
    int ok = 0;
    // A packet larger than the room is dropped, and *outSize and *key keep the caller's values.
    if (static_cast<uint32_t>(m_packet->size) <= *outSize) {
        memcpy(out, m_packet->data, static_cast<size_t>(m_packet->size));
        *outSize = static_cast<uint32_t>(m_packet->size);
        if (key && (m_index == kH264 || m_index == kHevc))
            *key = (m_packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
        ok = 1;
    }
    // Reached whether or not the packet fitted, so its buffer is released in both cases.
    ff->av_packet_unref(m_packet);
    return ok;
}

int CQVCodecVideo::Decode(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t* outSize)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    // FFmpeg holds packet sizes as int, hence the upper limit on length.
    if (!ff || !m_ctx || m_encode || !packet || !length || length > INT32_MAX || !out || !outSize)
        return 0;
    // Not reference-counted: the decoder copies it (with its padding).
    m_packet->data = const_cast<uint8_t*>(packet);
    m_packet->size = static_cast<int>(length);
    int ret = ff->avcodec_send_packet(m_ctx, m_packet);
    // The bytes belong to the caller, so the packet forgets them at once, before the result is
    // looked at.
    m_packet->data = nullptr;
    m_packet->size = 0;
    if (ret < 0)
        return 0;
    ret = ff->avcodec_receive_frame(m_ctx, m_frame);
    if (ret < 0)
        return 0;
    int ok = 0;
    // Compared with the size given to Init, since m_ctx follows the stream. An object opened at
    // 640x480 that meets a 1280x720 picture logs it and gives 0.
    if (static_cast<uint32_t>(m_frame->width) == m_width &&
        static_cast<uint32_t>(m_frame->height) == m_height) {
        // Both sizes are equal, so nothing is scaled: the call changes the pixel format where it
        // differs and packs the lines, which may be padded in the decoder's frame. It also checks
        // the room in *outSize.
        ok = m_cvt.Convert(m_frame->format, static_cast<uint32_t>(m_frame->width),
                           static_cast<uint32_t>(m_frame->height), m_frame->data, m_frame->linesize,
                           AV_PIX_FMT_YUV420P, static_cast<uint32_t>(m_frame->width),
                           static_cast<uint32_t>(m_frame->height), out, outSize, m_filterMode);
    } else {
        qvDebugOut("CQVCodecVideo::Decode: size not match");
    }
    ff->av_frame_unref(m_frame);
    return ok;
}
