/*
 * Runs VP8 encoding and decoding on a heap context that holds the libvpx codec, the fixed picture
 * size and the key-frame bookkeeping. Init sets the codec up for one direction, and Encode and
 * Decode refuse a context of the other. Encode lays an image over the caller's planes without
 * copying, takes one packet and only then advances the frame number; Decode copies the decoder's
 * padded planes into a packed picture. Free must follow a successful Init to release the codec.
 */
#include "CQVExtVideoCodeVPX.h"

#include <cstring>
#include <new>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "qvDebug.h"
#include "qvImg.h"

namespace {

struct VpxContext {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t encode = 0;
    // Counts delivered packets; it is both the timestamp of the next frame and the base of the
    // key-frame interval.
    uint32_t frame = 0;
    uint32_t keyInterval = 0;
    uint32_t keyRequest = 1;
    vpx_codec_ctx_t codec{};
};

// Starts from libvpx's defaults and overrides the fields set below, so the others keep the
// library's values. On failure the caller destroys the codec and frees the context.
int InitEncoder(VpxContext* c, uint32_t bitRate, uint32_t frameRate)
{
    vpx_codec_enc_cfg_t cfg;
    const vpx_codec_err_t err = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
    if (err != VPX_CODEC_OK) {
        qvDebugOut("Failed to encode, get config: %s\n", vpx_codec_err_to_string(err));
        return 0;
    }
    qvDebugOut("VP8 encode def config: g_w=%d, g_h=%d, rc_target_bitrate=%d, rc_end_usage=%d, "
               "rc_min_quantizer=%d, rc_max_quantizer=%d",
               cfg.g_w, cfg.g_h, cfg.rc_target_bitrate, cfg.rc_end_usage, cfg.rc_min_quantizer,
               cfg.rc_max_quantizer);
    cfg.g_w = c->width;
    cfg.g_h = c->height;
    // libvpx takes this in kilobits per second, the unit of bitRate, so it needs no scaling.
    cfg.rc_target_bitrate = bitRate;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_min_quantizer = 31;
    cfg.rc_max_quantizer = 63;
    // Frames are stamped with their number: the time base is one frame, so
    // the rate control spends the bit rate per second of frames.
    if (frameRate) {
        // At 25 frames per second one tick is 1/25 s, so frame 50 stands at 2 seconds. With a rate
        // of 0 the library's default time base stays.
        cfg.g_timebase.num = 1;
        cfg.g_timebase.den = static_cast<int>(frameRate);
    }
    if (vpx_codec_enc_init(&c->codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
        qvDebugOut("Failed to init encoder: %s\n", vpx_codec_error(&c->codec));
        return 0;
    }
    // These controls act on a live codec, so they have to come after the init call.
    vpx_codec_control(&c->codec, VP8E_SET_STATIC_THRESHOLD, 800);
    vpx_codec_control(&c->codec, VP8E_SET_CPUUSED, 4);
    vpx_codec_control(&c->codec, VP8E_SET_TOKEN_PARTITIONS, 0);
    vpx_codec_control(&c->codec, VP8E_SET_NOISE_SENSITIVITY, 1);
    return 1;
}

int InitDecoder(VpxContext* c)
{
    // The zeroed configuration gives no picture size; the decoder learns it from the stream, and
    // Decode compares it with the context's.
    vpx_codec_dec_cfg_t cfg{};
    if (vpx_codec_dec_init(&c->codec, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) {
        qvDebugOut("Failed to init decoder: %s\n", vpx_codec_error(&c->codec));
        return 0;
    }
    return 1;
}

// One plane of rows into a packed block.
void PackPlane(const uint8_t* src, int stride, uint32_t width, uint32_t rows, uint8_t* dst)
{
    // The decoder's rows can be longer than the picture is wide, so each row is copied alone and
    // the padding is left behind.
    for (uint32_t r = 0; r < rows; ++r)
        memcpy(dst + static_cast<size_t>(r) * width, src + static_cast<ptrdiff_t>(r) * stride,
               width);
}

} // namespace

int CQVExtVideoCodeVPX::Init(void** ctx, uint32_t width, uint32_t height, uint32_t encode,
                             uint32_t bitRate, uint32_t frameRate, uint32_t keyInterval, uint32_t)
{
    if (!ctx || !width || !height || !qvImgSizeI420(width, height) || width > 16384 ||
        height > 16384)
        return 0;
    VpxContext* c = new (std::nothrow) VpxContext;
    if (!c)
        return 0;
    c->width = width;
    c->height = height;
    c->encode = encode ? 1 : 0;
    c->keyInterval = keyInterval;
    if (!(c->encode ? InitEncoder(c, bitRate, frameRate) : InitDecoder(c))) {
        // This also runs when the codec was never initialised; the zeroed codec member then makes
        // the destroy call return an error without touching anything.
        vpx_codec_destroy(&c->codec);
        delete c;
        return 0;
    }
    *ctx = c;
    return 1;
}

void CQVExtVideoCodeVPX::Free(void* ctx)
{
    VpxContext* c = static_cast<VpxContext*>(ctx);
    if (!c)
        return;
    vpx_codec_destroy(&c->codec);
    delete c;
}

int CQVExtVideoCodeVPX::Encode(void* ctx, const uint8_t* picture, uint32_t pictureSize,
                               uint32_t width, uint32_t height, uint8_t* out, uint32_t* outSize,
                               uint32_t* key)
{
    VpxContext* c = static_cast<VpxContext*>(ctx);
    if (!c || !c->encode || !picture || !out || !outSize || width != c->width ||
        height != c->height || pictureSize < qvImgSizeI420(width, height))
        return 0;
    // The I420 layout of qvImg.h: chroma planes of (w + 1) / 2 x (h + 1) / 2.
    vpx_image_t img;
    // The image structure has no const planes; the encoder only reads through them.
    uint8_t* y = const_cast<uint8_t*>(picture);
    if (!vpx_img_wrap(&img, VPX_IMG_FMT_I420, width, height, 1, y))
        return 0;
    const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    // The planes and strides are set by hand to match the packed layout at odd sizes too. For 5 x
    // 3, Y takes 15 bytes, U starts at 15 with 3 x 2 bytes, and V starts at 21.
    img.planes[VPX_PLANE_Y] = y;
    img.planes[VPX_PLANE_U] = y + static_cast<size_t>(width) * height;
    img.planes[VPX_PLANE_V] = img.planes[VPX_PLANE_U] + static_cast<size_t>(cw) * ch;
    img.stride[VPX_PLANE_Y] = static_cast<int>(width);
    img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = static_cast<int>(cw);

    // An interval of 30 forces frames 0, 30 and 60. An interval of 0 forces frame 0 only, and a
    // pending request forces any frame.
    const bool force = c->keyRequest || (c->keyInterval && c->frame % c->keyInterval == 0) ||
        (!c->keyInterval && c->frame == 0);
    if (vpx_codec_encode(&c->codec, &img, c->frame, 1, force ? VPX_EFLAG_FORCE_KF : 0,
                         VPX_DL_REALTIME) != VPX_CODEC_OK) {
        qvDebugOut("Failed to ecode data: %s\n", vpx_codec_error(&c->codec));
        return 0;
    }
    vpx_codec_iter_t iter = nullptr;
    int ok = 0;
    // After the first frame packet is copied the loop goes on only to drain the iterator; ok keeps
    // a later packet from overwriting the output.
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&c->codec, &iter)) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT || ok)
            continue;
        // Leaves ok at 0 and *outSize unchanged.
        if (pkt->data.frame.sz > *outSize)
            break;
        memcpy(out, pkt->data.frame.buf, pkt->data.frame.sz);
        *outSize = static_cast<uint32_t>(pkt->data.frame.sz);
        if (key)
            *key = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) ? 1 : 0;
        ok = 1;
    }
    // Also reached when the encoder gave no packet at all for this picture.
    if (!ok)
        return 0;
    // A pending request makes force true, so it is cleared only once a packet has reached the
    // caller.
    if (force)
        c->keyRequest = 0;
    ++c->frame;
    return 1;
}

int CQVExtVideoCodeVPX::Decode(void* ctx, const uint8_t* data, uint32_t size, uint32_t,
                               uint8_t* out, uint32_t* outSize, uint32_t* width, uint32_t* height)
{
    VpxContext* c = static_cast<VpxContext*>(ctx);
    if (!c || c->encode || !data || !size || !out || !outSize)
        return 0;
    if (vpx_codec_decode(&c->codec, data, size, nullptr, 0) != VPX_CODEC_OK) {
        qvDebugOut("Failed to decode data: %s\n", vpx_codec_error(&c->codec));
        return 0;
    }
    vpx_codec_iter_t iter = nullptr;
    // One picture is taken per packet. A packet that decodes but yields no picture counts as a
    // failure.
    const vpx_image_t* img = vpx_codec_get_frame(&c->codec, &iter);
    if (!img) {
        qvDebugOut("CQVExtVideoCodeVPX::Decode, get frame failed");
        return 0;
    }
    if (img->d_w != c->width || img->d_h != c->height) {
        qvDebugOut("CQVExtVideoCodeVPX::Decode, size not match");
        return 0;
    }
    const uint32_t w = c->width, h = c->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    const uint32_t need = qvImgSizeI420(w, h);
    // The decoder has already consumed the packet here, so a refusal does not undo its effect on
    // the reference frames.
    if (*outSize < need)
        return 0;
    PackPlane(img->planes[VPX_PLANE_Y], img->stride[VPX_PLANE_Y], w, h, out);
    uint8_t* u = out + static_cast<size_t>(w) * h;
    PackPlane(img->planes[VPX_PLANE_U], img->stride[VPX_PLANE_U], cw, ch, u);
    PackPlane(img->planes[VPX_PLANE_V], img->stride[VPX_PLANE_V], cw, ch,
              u + static_cast<size_t>(cw) * ch);
    *outSize = need;
    if (width)
        *width = w;
    if (height)
        *height = h;
    return 1;
}

int CQVExtVideoCodeVPX::Ctrl(void* ctx, uint32_t type, uint32_t)
{
    VpxContext* c = static_cast<VpxContext*>(ctx);
    if (!c)
        return 0;
    // Other types are accepted without effect.
    if (type == 0)
        c->keyRequest = 1;
    return 1;
}
