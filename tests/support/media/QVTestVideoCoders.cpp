/*
 * Runs the test pictures through a video encoder and decoder pair and reports packet count, bit
 * rate and PSNR. Three coders share one interface: one forwards to the engine's codec object, the
 * other two drive libvpx and libavcodec directly, so their results can be set side by side. The
 * run opens a coder, encodes each picture, decodes every packet at once and compares the result
 * with the picture it belongs to. Open must succeed before Encode or Decode, and pictures travel
 * as tightly packed I420 in both directions.
 */
#include "QVTestVideoCoders.h"

#include <cstdio>
#include <cstring>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "IQVExtVideoCode.h"
#include "QVTestPictures.h"
#include "qvFFmpeg.h"
#include "qvImg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Decoders pad their rows, so a plain block copy would carry the padding along. This copies only
// the visible bytes of each row: a 5-pixel-wide picture with a stride of 64 gives 5 bytes per luma
// row and 3 per chroma row.
void Pack(const uint8_t* const planes[3], const int strides[3], uint32_t w, uint32_t h,
          uint8_t* out)
{
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const uint32_t pw[3] = {w, cw, cw}, ph[3] = {h, ch, ch};
    for (int p = 0; p < 3; ++p) {
        for (uint32_t r = 0; r < ph[p]; ++r) {
            memcpy(out, planes[p] + static_cast<ptrdiff_t>(r) * strides[p], pw[p]);
            out += pw[p];
        }
    }
}

// Holds two handles from the same codec object, one opened for encoding and one for decoding. The
// codec is borrowed: it is not released here and must outlive the coder, whose destructor still
// calls it.
class EngineCoder : public QVTestVideoCoder {
public:
    explicit EngineCoder(IQVExtVideoCode* codec) : m_codec(codec) { }
    ~EngineCoder() override
    {
        if (m_enc)
            m_codec->Free(m_enc);
        if (m_dec)
            m_codec->Free(m_dec);
    }
    bool Open(uint32_t w, uint32_t h, uint32_t kbps, uint32_t fps, uint32_t interval) override
    {
        m_w = w, m_h = h;
        m_room.resize(qvImgSizeI420(w, h) + 65536);
        // The decoder is opened only if the encoder was. After a half-failed Open the destructor
        // frees whichever handle is set.
        return m_codec->Init(&m_enc, w, h, 1, kbps, fps, interval, 0) &&
            m_codec->Init(&m_dec, w, h, 0, kbps, fps, interval, 0);
    }
    int Encode(const uint8_t* i420, Bytes* packet, uint32_t* key) override
    {
        // The packet buffer starts at one raw picture plus 64 KiB; size goes in as this capacity
        // and comes back as the bytes used. On failure the packet keeps its full length, so only
        // the return value tells whether it holds data.
        packet->resize(qvImgSizeI420(m_w, m_h) + 65536);
        uint32_t size = static_cast<uint32_t>(packet->size());
        if (!m_codec->Encode(m_enc, i420, qvImgSizeI420(m_w, m_h), m_w, m_h, packet->data(), &size,
                             key))
            return 0;
        packet->resize(size);
        return 1;
    }
    int Decode(const uint8_t* data, uint32_t size, uint8_t* out) override
    {
        uint32_t room = qvImgSizeI420(m_w, m_h), w = 0, h = 0;
        return m_codec->Decode(m_dec, data, size, 0, out, &room, &w, &h);
    }

private:
    IQVExtVideoCode* m_codec;
    void* m_enc = nullptr;
    void* m_dec = nullptr;
    uint32_t m_w = 0, m_h = 0;
    Bytes m_room;
};

class DirectVpx : public QVTestVideoCoder {
public:
    ~DirectVpx() override
    {
        // Both contexts start zeroed, and libvpx answers a destroy of an uninitialised context
        // with an error code, so this also works after a failed Open.
        vpx_codec_destroy(&m_enc);
        vpx_codec_destroy(&m_dec);
    }
    bool Open(uint32_t w, uint32_t h, uint32_t kbps, uint32_t fps, uint32_t interval) override
    {
        m_w = w, m_h = h, m_interval = interval;
        vpx_codec_enc_cfg_t cfg;
        if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
            return false;
        cfg.g_w = w;
        cfg.g_h = h;
        // libvpx takes kilobits per second, so the value passes unscaled, unlike the bits per
        // second of libavcodec below.
        cfg.rc_target_bitrate = kbps;
        cfg.rc_end_usage = VPX_CBR;
        // On libvpx's 0 to 63 scale, a floor of 31 bars the finer quantizers, so easy pictures may
        // stay below the target rate.
        cfg.rc_min_quantizer = 31;
        cfg.rc_max_quantizer = 63;
        // One tick is one frame, which lets Encode pass the frame counter as the timestamp with a
        // duration of 1.
        cfg.g_timebase = {1, static_cast<int>(fps)};
        if (vpx_codec_enc_init(&m_enc, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
            return false;
        vpx_codec_control(&m_enc, VP8E_SET_STATIC_THRESHOLD, 800);
        vpx_codec_control(&m_enc, VP8E_SET_CPUUSED, 4);
        vpx_codec_control(&m_enc, VP8E_SET_TOKEN_PARTITIONS, 0);
        vpx_codec_control(&m_enc, VP8E_SET_NOISE_SENSITIVITY, 1);
        vpx_codec_dec_cfg_t dcfg{};
        return vpx_codec_dec_init(&m_dec, vpx_codec_vp8_dx(), &dcfg, 0) == VPX_CODEC_OK;
    }
    int Encode(const uint8_t* i420, Bytes* packet, uint32_t* key) override
    {
        vpx_image_t img;
        vpx_img_wrap(&img, VPX_IMG_FMT_I420, m_w, m_h, 1, const_cast<uint8_t*>(i420));
        const uint32_t cw = (m_w + 1) / 2, ch = (m_h + 1) / 2;
        // Planes and strides are set by hand to match the packed layout with rounded-up chroma,
        // whatever alignment the wrap assumed. At 5 x 3, U starts at byte 15 and V at byte 21.
        img.planes[1] = const_cast<uint8_t*>(i420) + static_cast<size_t>(m_w) * m_h;
        img.planes[2] = img.planes[1] + static_cast<size_t>(cw) * ch;
        img.stride[0] = static_cast<int>(m_w);
        img.stride[1] = img.stride[2] = static_cast<int>(cw);
        // An interval of 0 forces only the first key frame. The counter advances only when a
        // packet came out, so a forced key frame that gave none is asked for again.
        const bool force = m_frame == 0 || (m_interval && m_frame % m_interval == 0);
        if (vpx_codec_encode(&m_enc, &img, m_frame, 1, force ? VPX_EFLAG_FORCE_KF : 0,
                             VPX_DL_REALTIME) != VPX_CODEC_OK)
            return -1;
        vpx_codec_iter_t iter = nullptr;
        int got = 0;
        // The packet data belongs to the encoder and lasts only until its next call, so it is
        // copied. The loop runs until the iterator is empty but keeps just the first frame packet.
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&m_enc, &iter)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT || got)
                continue;
            const uint8_t* b = static_cast<const uint8_t*>(pkt->data.frame.buf);
            packet->assign(b, b + pkt->data.frame.sz);
            *key = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) ? 1 : 0;
            got = 1;
        }
        m_frame += got;
        return got;
    }
    int Decode(const uint8_t* data, uint32_t size, uint8_t* out) override
    {
        if (vpx_codec_decode(&m_dec, data, size, nullptr, 0) != VPX_CODEC_OK)
            return 0;
        vpx_codec_iter_t iter = nullptr;
        const vpx_image_t* img = vpx_codec_get_frame(&m_dec, &iter);
        if (!img)
            return 0;
        const uint8_t* planes[3] = {img->planes[0], img->planes[1], img->planes[2]};
        const int strides[3] = {img->stride[0], img->stride[1], img->stride[2]};
        // The copy uses the size given to Open, not the decoded image's own, so the stream must
        // have that size.
        Pack(planes, strides, m_w, m_h, out);
        return 1;
    }

private:
    vpx_codec_ctx_t m_enc{};
    vpx_codec_ctx_t m_dec{};
    uint32_t m_w = 0, m_h = 0, m_interval = 0, m_frame = 0;
};

// libx264 or libx265 through libavcodec, with the engine's settings.
class DirectAv : public QVTestVideoCoder {
public:
    explicit DirectAv(bool hevc) : m_hevc(hevc), m_ff(qvFFmpeg()) { }
    // Without the FFmpeg table nothing was allocated. Otherwise the free functions accept null
    // pointers, which covers an Open that stopped halfway.
    ~DirectAv() override
    {
        if (!m_ff)
            return;
        m_ff->avcodec_free_context(&m_enc);
        m_ff->avcodec_free_context(&m_dec);
        m_ff->av_frame_free(&m_frame);
        m_ff->av_frame_free(&m_out);
        m_ff->av_packet_free(&m_packet);
        m_ff->av_packet_free(&m_in);
    }
    bool Open(uint32_t w, uint32_t h, uint32_t kbps, uint32_t fps, uint32_t interval) override
    {
        if (!m_ff)
            return false;
        m_w = w, m_h = h;
        const AVCodec* c = m_ff->avcodec_find_encoder_by_name(m_hevc ? "libx265" : "libx264");
        const AVCodec* d = m_ff->avcodec_find_decoder(m_hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (!c || !d)
            return false;
        m_enc = m_ff->avcodec_alloc_context3(c);
        m_enc->width = static_cast<int>(w);
        m_enc->height = static_cast<int>(h);
        m_enc->time_base = {1, static_cast<int>(fps)};
        m_enc->gop_size = static_cast<int>(interval);
        // Without B-frames, packets leave in input order, which the pairing of decoded and sent
        // pictures in qvTestVideoRun relies on.
        m_enc->max_b_frames = 0;
        m_enc->pix_fmt = AV_PIX_FMT_YUV420P;
        m_enc->thread_count = 1;
        // 500 kbps becomes 512000 bits per second. A rate of 0 selects constant quality instead:
        // qp 20 for x265, crf 23 for x264.
        const int64_t b = static_cast<int64_t>(kbps) * 1024;
        void* priv = m_enc->priv_data;
        // The encoder reads its private options while it is being opened, so they must all be set
        // before avcodec_open2.
        m_ff->av_opt_set(priv, "preset", "ultrafast", 0);
        m_ff->av_opt_set(priv, "tune", "fastdecode", 0);
        m_ff->av_opt_set_int(priv, "forced-idr", 1, 0);
        if (m_hevc) {
            m_enc->sample_aspect_ratio = {1, 1};
            char params[160];
            // With rate 0 and interval 60 the string begins
            // "qp=20:repeat-headers=1:keyint=60:min-keyint=60". Repeated headers put the parameter
            // sets into the stream, where the decoder, opened without any, must find them.
            snprintf(params, sizeof(params),
                     "%srepeat-headers=1:keyint=%u:min-keyint=%u:pools=4:frame-threads=1:log-level="
                     "error",
                     b ? "" : "qp=20:", interval, interval);
            m_ff->av_opt_set(priv, "x265-params", params, 0);
        } else {
            m_ff->av_opt_set(priv, "x264opts", "crop-rect=0,0,0,0:threads=4", 0);
            if (!b) {
                m_ff->av_opt_set(priv, "crf", "23.0", 0);
                m_ff->av_opt_set(priv, "crf_max", "0", 0);
            }
        }
        if (b) {
            m_enc->bit_rate = b;
            m_enc->rc_max_rate = b;
            // At 512000 bits per second the lower bound is about 153600 for H.264 and 51200 for
            // HEVC.
            m_enc->rc_min_rate = static_cast<int64_t>((m_hevc ? 0.1f : 0.3f) * b);
        }
        if (m_ff->avcodec_open2(m_enc, c, nullptr) < 0)
            return false;
        m_dec = m_ff->avcodec_alloc_context3(d);
        m_dec->thread_count = 1;
        m_frame = m_ff->av_frame_alloc();
        m_out = m_ff->av_frame_alloc();
        m_packet = m_ff->av_packet_alloc();
        m_in = m_ff->av_packet_alloc();
        return m_ff->avcodec_open2(m_dec, d, nullptr) >= 0;
    }
    int Encode(const uint8_t* i420, Bytes* packet, uint32_t* key) override
    {
        // Only points the frame at the caller's bytes. The frame owns no buffer reference, so
        // libavcodec copies the data if it has to keep it after the call.
        m_ff->av_image_fill_arrays(m_frame->data, m_frame->linesize, i420, AV_PIX_FMT_YUV420P,
                                   static_cast<int>(m_w), static_cast<int>(m_h), 1);
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = static_cast<int>(m_w);
        m_frame->height = static_cast<int>(m_h);
        m_frame->pict_type = m_pts == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        m_frame->key_frame = m_pts == 0;
        m_frame->pts = m_pts++;
        if (m_ff->avcodec_send_frame(m_enc, m_frame) < 0)
            return -1;
        const int ret = m_ff->avcodec_receive_packet(m_enc, m_packet);
        // The encoder took the picture but has no packet ready yet, which is no failure. A packet
        // returned by a later call may therefore belong to an earlier picture.
        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret < 0)
            return -1;
        packet->assign(m_packet->data, m_packet->data + m_packet->size);
        *key = (m_packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
        m_ff->av_packet_unref(m_packet);
        return 1;
    }
    int Decode(const uint8_t* data, uint32_t size, uint8_t* out) override
    {
        m_in->data = const_cast<uint8_t*>(data);
        m_in->size = static_cast<int>(size);
        const int sent = m_ff->avcodec_send_packet(m_dec, m_in);
        // The packet only borrowed the caller's data, so the pointer is dropped before that buffer
        // can go away.
        m_in->data = nullptr;
        m_in->size = 0;
        AVFrame* f = m_out;
        const int ok = sent >= 0 && m_ff->avcodec_receive_frame(m_dec, f) >= 0;
        if (ok) {
            const uint8_t* planes[3] = {f->data[0], f->data[1], f->data[2]};
            const int strides[3] = {f->linesize[0], f->linesize[1], f->linesize[2]};
            Pack(planes, strides, m_w, m_h, out);
            m_ff->av_frame_unref(f);
        }
        return ok;
    }

private:
    bool m_hevc;
    const QVFFmpegApi* m_ff;
    AVCodecContext* m_enc = nullptr;
    AVCodecContext* m_dec = nullptr;
    AVFrame* m_frame = nullptr;
    AVFrame* m_out = nullptr;
    AVPacket* m_packet = nullptr;
    AVPacket* m_in = nullptr;
    uint32_t m_w = 0, m_h = 0;
    int64_t m_pts = 0;
};

} // namespace

std::unique_ptr<QVTestVideoCoder> qvTestEngineCoder(IQVExtVideoCode* codec)
{
    return std::make_unique<EngineCoder>(codec);
}

// 2 gives VP8 through libvpx, 3 H.264 and 4 HEVC through libavcodec. Any other number gives null,
// which the caller must check.
std::unique_ptr<QVTestVideoCoder> qvTestDirectCoder(uint32_t codec)
{
    if (codec == 2)
        return std::make_unique<DirectVpx>();
    if (codec == 3 || codec == 4)
        return std::make_unique<DirectAv>(codec == 4);
    return nullptr;
}

QVTestVideoRun qvTestVideoRun(QVTestVideoCoder& coder, uint32_t width, uint32_t height,
                              uint32_t kbps, uint32_t fps, uint32_t keyInterval, uint32_t count)
{
    QVTestVideoRun run;
    if (!coder.Open(width, height, kbps, fps, keyInterval))
        return run;
    // All source pictures are kept because output may lag behind input: if the first packet
    // appears at the fourth Encode, its picture is compared with sent[0], not sent[3]. Memory
    // grows with count, about 11.5 MB for 100 pictures of 320 x 240.
    std::vector<Bytes> sent;
    Bytes packet, out(qvImgSizeI420(width, height));
    double sum = 0;
    for (uint32_t n = 0; n < count; ++n) {
        sent.push_back(qvTestPictureI420(n, width, height));
        uint32_t key = 0;
        // A delayed picture (0) and an error (-1) are both passed over. Nothing is flushed after
        // the loop, so pictures still held inside a coder are missing from the totals.
        if (coder.Encode(sent.back().data(), &packet, &key) != 1)
            continue;
        ++run.packets;
        run.bytes += packet.size();
        if (!coder.Decode(packet.data(), static_cast<uint32_t>(packet.size()), out.data()))
            continue;
        // Pictures come out in order; the k-th decoded is the k-th sent.
        sum += qvTestPsnrI420(sent[run.decoded].data(), out.data(), width, height).mean;
        ++run.decoded;
    }
    run.psnr = run.decoded ? sum / run.decoded : 0;
    // Units of 1000 bits over the playing time of all count pictures, with or without a packet:
    // 125000 bytes for 60 pictures at 30 fps is 1000 kbit in 2 s, so 500. Both count and fps must
    // be above 0.
    run.kbps = static_cast<double>(run.bytes) * 8 / 1000 / (static_cast<double>(count) / fps);
    return run;
}
