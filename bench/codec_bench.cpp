// The codecs beside the libraries they wrap, on the same frames in the same
// run: VP8 (libvpx), H.264 (libx264) and HEVC (libx265) encode and decode
// through the engine's codec interface beside libvpx and libavcodec called
// directly with the same settings (tests/support/media/QVTestVideoCoders.h);
// the JPEG codec beside libyuv and libjpeg called directly for the same
// work (I420 to R, G, B rows and a quality-75 JPEG, and back); the AAC and
// A-law audio codecs beside libavcodec's; CQVPixCvt beside
// sws_scale and libyuv called directly (I420 to RGB24, and a 2:1 scale).
// Video at 320 x 240 and 1280 x 720 on 50 frames of the synthetic sequence
// at 512 kbit/s (key frame every 75), audio on 40 ms blocks of a tone.
//
// Each case runs in interleaved repetitions (5 unless given); the table at
// the end takes each case's fastest repetition and prints ours / direct
// (the goal is at most 1.10), with the PSNR and bit rate of both coders
// over the 50 frames. FFmpeg is bound at start (qvFFmpegLoad).
// Pin it to quiet cores: taskset -c 2-4 build/release/bench/codec_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <libyuv.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CQVCodecAudio.h"
#include "CQVExtAudioCodeAAC.h"
#include "CQVExtAudioCodeG711A.h"
#include "CQVExtVideoCodeH264.h"
#include "CQVExtVideoCodeH265.h"
#include "CQVExtVideoCodeJPEG.h"
#include "CQVExtVideoCodeVPX.h"
#include "CQVPixCvt.h"
#include "QVBenchJpeg.h"
#include "QVBenchPairs.h"
#include "QVTestPictures.h"
#include "QVTestVideoCoders.h"
#include "qvDebug.h"
#include "qvFFmpeg.h"
#include "qvImg.h"

namespace {

using Bytes = std::vector<uint8_t>;
// One pass of 50 frames at 25 per second is 2 seconds of video. Since 75 is larger than 50, the
// interval asks for no second key frame within a pass made by a fresh encoder.
constexpr uint32_t kFrames = 50, kKbps = 512, kFps = 25, kInterval = 75;

// One picture size and its synthetic frames, each a packed I420 buffer: w * h luma bytes, then the
// U and V planes, each (w + 1) / 2 by (h + 1) / 2.
struct Frames {
    uint32_t w = 0, h = 0;
    std::vector<Bytes> i420;
};

// Builds the frames of a size on first use and keeps them for the rest of the run. Callers fetch
// them before their timed loop, so picture generation stays out of the figures and both sides of a
// pair read identical input.
const Frames& FramesOf(uint32_t w, uint32_t h)
{
    static std::map<uint64_t, Frames> all;
    // Width goes in the high 32 bits and height in the low ones. The cast must come before the
    // shift, as moving a 32-bit value by 32 is undefined. References into a std::map survive later
    // insertions, so a caller may hold one size while another is added.
    Frames& f = all[static_cast<uint64_t>(w) << 32 | h];
    if (f.i420.empty()) {
        f.w = w, f.h = h;
        for (uint32_t n = 0; n < kFrames; ++n)
            f.i420.push_back(qvTestPictureI420(n, w, h));
    }
    return f;
}

// One engine codec object per format, shared by the coders CoderOf makes for our side.
CQVExtVideoCodeVPX g_vp8;
CQVExtVideoCodeH264 g_h264;
CQVExtVideoCodeH265 g_h265;

// Maps the format numbers used throughout: 2 is VP8, 3 is H.264, and any other value falls through
// to HEVC, which the cases call 4. The casts give the three branches of the conditional one common
// type.
IQVExtVideoCode* CodecOf(uint32_t number)
{
    return number == 2 ? static_cast<IQVExtVideoCode*>(&g_vp8)
        : number == 3  ? static_cast<IQVExtVideoCode*>(&g_h264)
                       : static_cast<IQVExtVideoCode*>(&g_h265);
}

// Gives a new coder that the caller owns, behind one interface for both sides, so Encode and
// Decode below run the same loop whichever side is measured. The caller must still Open it.
std::unique_ptr<QVTestVideoCoder> CoderOf(uint32_t number, bool ours)
{
    return ours ? qvTestEngineCoder(CodecOf(number)) : qvTestDirectCoder(number);
}

// The packets of the 50 frames (from the direct coder; both decoders read
// the same stream).
const std::vector<Bytes>& PacketsOf(uint32_t number, uint32_t w, uint32_t h)
{
    static std::map<std::string, std::vector<Bytes>> all;
    // The key is format and width, such as "3/320", without the height. That tells the registered
    // sizes apart, but a second size of equal width would get the first one's packets.
    std::vector<Bytes>& p = all[std::to_string(number) + "/" + std::to_string(w)];
    if (p.empty()) {
        auto coder = CoderOf(number, false);
        coder->Open(w, h, kKbps, kFps, kInterval);
        const Frames& f = FramesOf(w, h);
        Bytes packet;
        for (uint32_t n = 0; n < kFrames; ++n) {
            uint32_t key = 0;
            // A packet is kept only when Encode answers 1, so the list may hold fewer than 50
            // entries and packet n need not belong to frame n. Decode therefore wraps at the
            // list's own size rather than at kFrames.
            if (coder->Encode(f.i420[n].data(), &packet, &key) == 1)
                p.push_back(packet);
        }
    }
    return p;
}

// Times one frame per iteration. Opening the coder happens before the loop and is not measured; a
// failed open marks the case as failed, which also makes the program exit with 1.
void Encode(benchmark::State& st, uint32_t number, bool ours)
{
    const Frames& f = FramesOf(st.range(0), st.range(1));
    auto coder = CoderOf(number, ours);
    if (!coder->Open(f.w, f.h, kKbps, kFps, kInterval)) {
        st.SkipWithError("open failed");
        return;
    }
    Bytes packet;
    uint32_t n = 0, key = 0;
    for (auto _ : st) {
        coder->Encode(f.i420[n].data(), &packet, &key);
        // After frame 49 the input starts again at frame 0 while the coder stays open, so the
        // encoder sees one endless stream with a jump in the picture every 50 frames.
        n = (n + 1) % kFrames;
    }
}

// Times one packet per iteration. The packets come from the direct coder for both sides, so a
// difference in time comes from decoding and not from differing streams. An empty packet list
// fails the case here, which also keeps the wrap below from dividing by zero.
void Decode(benchmark::State& st, uint32_t number, bool ours)
{
    const Frames& f = FramesOf(st.range(0), st.range(1));
    const std::vector<Bytes>& packets = PacketsOf(number, f.w, f.h);
    auto coder = CoderOf(number, ours);
    if (packets.empty() || !coder->Open(f.w, f.h, kKbps, kFps, kInterval)) {
        st.SkipWithError("open failed");
        return;
    }
    Bytes out(qvImgSizeI420(f.w, f.h));
    size_t n = 0;
    for (auto _ : st) {
        coder->Decode(packets[n].data(), static_cast<uint32_t>(packets[n].size()), out.data());
        // Round again from the first packet, a key frame.
        n = (n + 1) % packets.size();
    }
}

// Makes the four cases of one video format. The function names matter: the table in main splits
// them at the first underscore and pairs Name##Encode_Ours with Name##Encode_Direct, so Name
// itself must hold no underscore.
#define QV_VIDEO(Name, number)                                                                     \
    void Name##Encode_Ours(benchmark::State& st)                                                   \
    {                                                                                              \
        Encode(st, number, true);                                                                  \
    }                                                                                              \
    void Name##Encode_Direct(benchmark::State& st)                                                 \
    {                                                                                              \
        Encode(st, number, false);                                                                 \
    }                                                                                              \
    void Name##Decode_Ours(benchmark::State& st)                                                   \
    {                                                                                              \
        Decode(st, number, true);                                                                  \
    }                                                                                              \
    void Name##Decode_Direct(benchmark::State& st)                                                 \
    {                                                                                              \
        Decode(st, number, false);                                                                 \
    }

QV_VIDEO(Vp8, 2)
QV_VIDEO(H264, 3)
QV_VIDEO(Hevc, 4)

// ---- JPEG beside libavcodec's MJPEG ----
void JpegEncode_Ours(benchmark::State& st)
{
    const Frames& f = FramesOf(st.range(0), st.range(1));
    CQVExtVideoCodeJPEG jpeg;
    // Twice the raw picture plus 64 KiB: for 320 x 240 that is 2 * 115200 + 65536 = 295936 bytes.
    // The direct case uses the same room.
    Bytes out(f.i420[0].size() * 2 + 65536);
    uint32_t n = 0, key = 0;
    for (auto _ : st) {
        // The size goes in as the buffer's capacity and comes back as the bytes written
        // (JpegPackets relies on this), so it has to be set afresh in each round.
        uint32_t size = static_cast<uint32_t>(out.size());
        jpeg.Encode(nullptr, f.i420[n].data(), static_cast<uint32_t>(f.i420[n].size()), f.w, f.h,
                    out.data(), &size, &key);
        n = (n + 1) % kFrames;
    }
}

// The same work by hand: libyuv to R, G, B rows, libjpeg at quality 75
// into memory.
void JpegEncode_Direct(benchmark::State& st)
{
    const Frames& f = FramesOf(st.range(0), st.range(1));
    // Chroma sizes round up, so a width of 321 would give 161. The row stride is rounded up to a
    // multiple of 4: 321 * 3 = 963 becomes 964, while 320 * 3 = 960 stays as it is.
    const uint32_t cw = (f.w + 1) / 2, ch = (f.h + 1) / 2, stride = (f.w * 3 + 3) & ~3u;
    Bytes rgb(static_cast<size_t>(stride) * f.h), out(f.i420[0].size() * 2 + 65536);
    uint32_t n = 0;
    for (auto _ : st) {
        const uint8_t* y = f.i420[n].data();
        const uint8_t* u = y + static_cast<size_t>(f.w) * f.h;
        // libyuv's RAW is R, G, B in memory, the order JCS_RGB expects in qvBenchJpegEncode. The V
        // plane starts cw * ch bytes after U.
        libyuv::I420ToRAW(y, f.w, u, cw, u + static_cast<size_t>(cw) * ch, cw, rgb.data(), stride,
                          f.w, f.h);
        qvBenchJpegEncode(rgb.data(), stride, f.w, f.h, out.data(), out.size());
        n = (n + 1) % kFrames;
    }
}

// Encodes the 50 frames once with the engine's codec, for both decode cases and for PrintQuality.
// One entry is pushed per frame, so entry n belongs to frame n. The cache key is the width alone,
// so registered sizes must differ in width.
const std::vector<Bytes>& JpegPackets(uint32_t w, uint32_t h)
{
    static std::map<uint32_t, std::vector<Bytes>> all;
    std::vector<Bytes>& p = all[w];
    if (p.empty()) {
        CQVExtVideoCodeJPEG jpeg;
        const Frames& f = FramesOf(w, h);
        for (uint32_t n = 0; n < kFrames; ++n) {
            Bytes out(f.i420[n].size() * 2 + 65536);
            uint32_t size = static_cast<uint32_t>(out.size()), key = 0;
            jpeg.Encode(nullptr, f.i420[n].data(), static_cast<uint32_t>(f.i420[n].size()), w, h,
                        out.data(), &size, &key);
            // Cuts the generous buffer down to the bytes written, since the decoders take the
            // vector's size as the packet's length.
            out.resize(size);
            p.push_back(out);
        }
    }
    return p;
}

void JpegDecode_Ours(benchmark::State& st)
{
    const Frames& f = FramesOf(st.range(0), st.range(1));
    const std::vector<Bytes>& p = JpegPackets(f.w, f.h);
    CQVExtVideoCodeJPEG jpeg;
    Bytes out(qvImgSizeI420(f.w, f.h));
    uint32_t n = 0, w = 0, h = 0;
    for (auto _ : st) {
        // Reset in each round so that every call is offered the whole buffer, whatever the
        // previous one left in the variable.
        uint32_t size = static_cast<uint32_t>(out.size());
        jpeg.Decode(nullptr, p[n].data(), static_cast<uint32_t>(p[n].size()), 1, out.data(), &size,
                    &w, &h);
        n = (n + 1) % kFrames;
    }
}

void JpegDecode_Direct(benchmark::State& st)
{
    const Frames& f = FramesOf(st.range(0), st.range(1));
    const std::vector<Bytes>& p = JpegPackets(f.w, f.h);
    const uint32_t cw = (f.w + 1) / 2, ch = (f.h + 1) / 2, stride = (f.w * 3 + 3) & ~3u;
    Bytes rgb(static_cast<size_t>(stride) * f.h), out(qvImgSizeI420(f.w, f.h));
    uint32_t n = 0;
    for (auto _ : st) {
        // A new decompressor is set up and destroyed for each picture, and that cost is part of
        // the measured time. The error manager must be in place before jpeg_create_decompress,
        // because libjpeg reports errors through it from the start.
        jpeg_decompress_struct c{};
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_decompress(&c);
        jpeg_mem_src(&c, p[n].data(), p[n].size());
        jpeg_read_header(&c, TRUE);
        jpeg_start_decompress(&c);
        // jpeg_read_scanlines advances output_scanline, which both picks the target row and ends
        // the loop.
        while (c.output_scanline < c.output_height) {
            JSAMPROW row = rgb.data() + static_cast<size_t>(c.output_scanline) * stride;
            jpeg_read_scanlines(&c, &row, 1);
        }
        jpeg_finish_decompress(&c);
        jpeg_destroy_decompress(&c);
        uint8_t* u = out.data() + static_cast<size_t>(f.w) * f.h;
        // The decoded rows are in R, G, B order, so RAWToI420 is the matching way back. It writes
        // into the same plane layout as the source frames: Y, then U, then V.
        libyuv::RAWToI420(rgb.data(), stride, out.data(), f.w, u, cw,
                          u + static_cast<size_t>(cw) * ch, cw, f.w, f.h);
        n = (n + 1) % kFrames;
    }
}

// ---- CQVPixCvt beside sws_scale and libyuv ----
void PixCvt(benchmark::State& st, int which, bool scale)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    const Frames& f = FramesOf(st.range(0), st.range(1));
    const uint32_t dw = scale ? f.w / 2 : f.w, dh = scale ? f.h / 2 : f.h;
    // BGR24 is the layout that libyuv calls RGB24, with B first in memory, so all three ways
    // produce the same byte order.
    const AVPixelFormat dfmt = scale ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGR24;
    // Four bytes per source pixel is more than either target needs: 24-bit output takes 3, and the
    // half-size I420 picture about 0.375.
    Bytes out(static_cast<size_t>(f.w) * f.h * 4);
    const uint8_t* src = f.i420[0].data();
    const uint32_t cw = (f.w + 1) / 2, ch = (f.h + 1) / 2;
    const uint8_t* su = src + static_cast<size_t>(f.w) * f.h;
    const uint8_t* sv = su + static_cast<size_t>(cw) * ch;
    if (which == 0) {
        // One converter object serves all rounds, just as the sws case below creates its context
        // once outside the loop.
        CQVPixCvt cvt;
        for (auto _ : st) {
            uint32_t size = static_cast<uint32_t>(out.size());
            cvt.Convert(AV_PIX_FMT_YUV420P, f.w, f.h, src, static_cast<uint32_t>(f.i420[0].size()),
                        dfmt, dw, dh, out.data(), &size, 0);
        }
    } else if (which == 1) {
        // With a null first argument this creates a new context, which has to be freed after the
        // loop.
        SwsContext* sws =
            ff->sws_getCachedContext(nullptr, f.w, f.h, AV_PIX_FMT_YUV420P, dw, dh, dfmt,
                                     SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        const uint8_t* planes[4] = {src, su, sv, nullptr};
        const int strides[4] = {static_cast<int>(f.w), static_cast<int>(cw), static_cast<int>(cw),
                                0};
        uint8_t* dst[4];
        int dstStrides[4];
        // Fills in the plane pointers and strides of the output for alignment 1, so rows are
        // packed without padding, as in the libyuv case.
        ff->av_image_fill_arrays(dst, dstStrides, out.data(), dfmt, dw, dh, 1);
        for (auto _ : st)
            ff->sws_scale(sws, planes, strides, 0, f.h, dst, dstStrides);
        ff->sws_freeContext(sws);
    } else {
        // Plane layout of the scaled picture: from 320 x 240 the target is 160 x 120, so chroma
        // rows are 80 bytes and V starts 80 * 60 bytes after U. The colour conversion ignores
        // these pointers and writes to `out` directly.
        const uint32_t dcw = (dw + 1) / 2;
        uint8_t* dy = out.data();
        uint8_t* du = dy + static_cast<size_t>(dw) * dh;
        uint8_t* dv = du + static_cast<size_t>(dcw) * ((dh + 1) / 2);
        for (auto _ : st) {
            if (scale)
                libyuv::I420Scale(src, f.w, su, cw, sv, cw, f.w, f.h, dy, dw, du, dcw, dv, dcw, dw,
                                  dh, libyuv::kFilterBilinear);
            else
                libyuv::I420ToRGB24(src, f.w, su, cw, sv, cw, out.data(), f.w * 3, f.w, f.h);
        }
    }
}
void ToRgb24_Ours(benchmark::State& st)
{
    PixCvt(st, 0, false);
}
// "Direct" means sws_scale here, so the table's ratio is taken against it; libyuv's time appears
// in a column of its own.
void ToRgb24_Direct(benchmark::State& st)
{
    PixCvt(st, 1, false);
}
void ToRgb24_Libyuv(benchmark::State& st)
{
    PixCvt(st, 2, false);
}
void Scale2to1_Ours(benchmark::State& st)
{
    PixCvt(st, 0, true);
}
void Scale2to1_Direct(benchmark::State& st)
{
    PixCvt(st, 1, true);
}
void Scale2to1_Libyuv(benchmark::State& st)
{
    PixCvt(st, 2, true);
}

// ---- audio: 40 ms blocks of a 440 Hz tone ----
std::vector<int16_t> ToneBlocks()
{
    // 44100 samples at 11025 Hz are 4 seconds, or 100 blocks of 441. A 440 Hz tone completes 1760
    // whole periods in that time, so wrapping from the end to the start makes no jump in the wave.
    std::vector<int16_t> s(441 * 100);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 11025.0));
    return s;
}

void AacEncode_Ours(benchmark::State& st)
{
    static const std::vector<int16_t> pcm = ToneBlocks();
    CQVExtAudioCodeAAC aac;
    void* h = nullptr;
    aac.Open(&h, 1, 16, 1);
    uint8_t out[4096];
    size_t at = 0;
    for (auto _ : st) {
        uint32_t size = sizeof(out);
        // 441 samples of 16 bits are 882 bytes, and 441 / 11025 s is 40 ms.
        aac.Encode(h, reinterpret_cast<const uint8_t*>(pcm.data() + at), 882, out, &size);
        // 441 divides the tone's length exactly: the last block starts at 43659 and the next step
        // gives 0, so a block never reads past the end.
        at = (at + 441) % pcm.size();
    }
    aac.Close(h);
}

// libavcodec's AAC encoder fed the same blocks, gathered and converted to
// float by hand.
void AacEncode_Direct(benchmark::State& st)
{
    static const std::vector<int16_t> pcm = ToneBlocks();
    const QVFFmpegApi* ff = qvFFmpeg();
    const AVCodec* c = ff->avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = ff->avcodec_alloc_context3(c);
    ctx->sample_rate = 11025;
    ctx->bit_rate = 32768;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->thread_count = 1;
    ff->av_channel_layout_from_mask(&ctx->ch_layout, AV_CH_LAYOUT_MONO);
    ff->avcodec_open2(ctx, c, nullptr);
    AVFrame* frame = ff->av_frame_alloc();
    AVPacket* pkt = ff->av_packet_alloc();
    std::vector<int16_t> gathered;
    std::vector<float> conv(1024);
    uint8_t out[4096];
    size_t at = 0;
    int64_t pts = 0;
    for (auto _ : st) {
        gathered.insert(gathered.end(), pcm.begin() + at, pcm.begin() + at + 441);
        at = (at + 441) % pcm.size();
        // An AAC frame takes 1024 samples but a block brings 441, so samples are gathered first.
        // The count goes 441, 882, 1323; the third round encodes and leaves 299 over. Rounds that
        // stop here still count as iterations, so the reported time is an average per 40 ms block,
        // not per AAC frame.
        if (gathered.size() < 1024)
            continue;
        // Scales 16-bit samples to the -1 to 1 range of the float format: 8000 becomes about
        // 0.244.
        for (int i = 0; i < 1024; ++i)
            conv[i] = gathered[i] * (1.0f / 32768.0f);
        gathered.erase(gathered.begin(), gathered.begin() + 1024);
        frame->nb_samples = 1024;
        frame->format = AV_SAMPLE_FMT_FLTP;
        ff->av_channel_layout_from_mask(&frame->ch_layout, AV_CH_LAYOUT_MONO);
        // This makes the frame point at `conv` without copying. 4096 is 1024 samples of 4 bytes.
        ff->avcodec_fill_audio_frame(frame, 1, AV_SAMPLE_FMT_FLTP,
                                     reinterpret_cast<uint8_t*>(conv.data()), 4096, 1);
        frame->pts = pts;
        pts += 1024;
        ff->avcodec_send_frame(ctx, frame);
        // The encoder may hold a frame back and have no packet yet, so a failed receive is passed
        // over. The copy into `out` puts the packet in a caller's buffer, as our side's Encode is
        // asked to do.
        if (ff->avcodec_receive_packet(ctx, pkt) == 0) {
            memcpy(out, pkt->data, std::min<size_t>(pkt->size, sizeof(out)));
            ff->av_packet_unref(pkt);
        }
    }
    ff->av_packet_free(&pkt);
    ff->av_frame_free(&frame);
    ff->avcodec_free_context(&ctx);
}

void AlawEncode_Ours(benchmark::State& st)
{
    static const std::vector<int16_t> pcm = ToneBlocks();
    CQVExtAudioCodeG711A alaw;
    // A-law stores one byte per 16-bit sample, so 882 bytes in become 441 out.
    uint8_t out[441];
    size_t at = 0;
    for (auto _ : st) {
        uint32_t size = sizeof(out);
        alaw.Encode(&alaw, reinterpret_cast<const uint8_t*>(pcm.data() + at), 882, out, &size);
        at = (at + 441) % pcm.size();
    }
}

void AlawEncode_Direct(benchmark::State& st)
{
    static const std::vector<int16_t> pcm = ToneBlocks();
    const QVFFmpegApi* ff = qvFFmpeg();
    const AVCodec* c = ff->avcodec_find_encoder(AV_CODEC_ID_PCM_ALAW);
    AVCodecContext* ctx = ff->avcodec_alloc_context3(c);
    ctx->sample_rate = 11025;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ff->av_channel_layout_from_mask(&ctx->ch_layout, AV_CH_LAYOUT_MONO);
    ff->avcodec_open2(ctx, c, nullptr);
    AVFrame* frame = ff->av_frame_alloc();
    AVPacket* pkt = ff->av_packet_alloc();
    uint8_t out[441];
    size_t at = 0;
    // PCM coding has no fixed frame size, so each block is sent as it is, without the gathering
    // the AAC case needs. The frame points straight into the tone.
    for (auto _ : st) {
        frame->nb_samples = 441;
        frame->format = AV_SAMPLE_FMT_S16;
        ff->av_channel_layout_from_mask(&frame->ch_layout, AV_CH_LAYOUT_MONO);
        ff->avcodec_fill_audio_frame(frame, 1, AV_SAMPLE_FMT_S16,
                                     reinterpret_cast<const uint8_t*>(pcm.data() + at), 882, 1);
        ff->avcodec_send_frame(ctx, frame);
        if (ff->avcodec_receive_packet(ctx, pkt) == 0) {
            memcpy(out, pkt->data, std::min<size_t>(pkt->size, sizeof(out)));
            ff->av_packet_unref(pkt);
        }
        at = (at + 441) % pcm.size();
    }
    ff->av_packet_free(&pkt);
    ff->av_frame_free(&frame);
    ff->avcodec_free_context(&ctx);
}

// The two arguments become width and height in st.range(0) and st.range(1), and also part of the
// case's name, such as Vp8Encode_Ours/320/240, which main takes apart for its table.
#define QV_PAIR(name)                                                                              \
    BENCHMARK(name)->Args({320, 240})->Args({1280, 720})->Unit(benchmark::kMicrosecond)
// The audio functions never read these arguments. They give the name the same slash-separated form
// as the picture cases, and main prints "40 ms" in their place.
#define QV_AUDIO(name) BENCHMARK(name)->Args({441, 1})->Unit(benchmark::kMicrosecond)

QV_PAIR(Vp8Encode_Ours);
QV_PAIR(Vp8Encode_Direct);
QV_PAIR(Vp8Decode_Ours);
QV_PAIR(Vp8Decode_Direct);
QV_PAIR(H264Encode_Ours);
QV_PAIR(H264Encode_Direct);
QV_PAIR(H264Decode_Ours);
QV_PAIR(H264Decode_Direct);
QV_PAIR(HevcEncode_Ours);
QV_PAIR(HevcEncode_Direct);
QV_PAIR(HevcDecode_Ours);
QV_PAIR(HevcDecode_Direct);
QV_PAIR(JpegEncode_Ours);
QV_PAIR(JpegEncode_Direct);
QV_PAIR(JpegDecode_Ours);
QV_PAIR(JpegDecode_Direct);
QV_PAIR(ToRgb24_Ours);
QV_PAIR(ToRgb24_Direct);
QV_PAIR(ToRgb24_Libyuv);
QV_PAIR(Scale2to1_Ours);
QV_PAIR(Scale2to1_Direct);
QV_PAIR(Scale2to1_Libyuv);
QV_AUDIO(AacEncode_Ours);
QV_AUDIO(AacEncode_Direct);
QV_AUDIO(AlawEncode_Ours);
QV_AUDIO(AlawEncode_Direct);

// PSNR and bit rate of both coders over the 50 frames.
void PrintQuality()
{
    printf("\n%-6s %-9s %12s %12s %14s %14s\n", "codec", "size", "ours dB", "direct dB",
           "ours kbit/s", "direct kbit/s");
    // Indexed by the format number, which starts at 2, hence the two unused entries.
    const char* names[] = {"", "", "VP8", "H.264", "HEVC"};
    for (uint32_t number : {2u, 3u, 4u}) {
        for (auto [w, h] : {std::pair{320u, 240u}, std::pair{1280u, 720u}}) {
            // Each coder is a temporary that is destroyed at the end of its statement, so our
            // coder is gone before the direct one is created.
            const QVTestVideoRun a =
                qvTestVideoRun(*CoderOf(number, true), w, h, kKbps, kFps, kInterval, kFrames);
            const QVTestVideoRun b =
                qvTestVideoRun(*CoderOf(number, false), w, h, kKbps, kFps, kInterval, kFrames);
            printf("%-6s %4ux%-4u %12.2f %12.2f %14.1f %14.1f\n", names[number], w, h, a.psnr,
                   b.psnr, a.kbps, b.kbps);
        }
    }
    // JPEG is encoded and decoded by the engine here, with no direct counterpart, so those columns
    // show a dash.
    for (auto [w, h] : {std::pair{320u, 240u}, std::pair{1280u, 720u}}) {
        CQVExtVideoCodeJPEG jpeg;
        const Frames& f = FramesOf(w, h);
        const std::vector<Bytes>& p = JpegPackets(w, h);
        Bytes out(qvImgSizeI420(w, h));
        double sum = 0, bytes = 0;
        for (uint32_t n = 0; n < kFrames; ++n) {
            uint32_t size = static_cast<uint32_t>(out.size()), ow = 0, oh = 0;
            jpeg.Decode(nullptr, p[n].data(), static_cast<uint32_t>(p[n].size()), 1, out.data(),
                        &size, &ow, &oh);
            sum += qvTestPsnrI420(f.i420[n].data(), out.data(), w, h).mean;
            bytes += p[n].size();
        }
        // The bit rate is taken as if the pictures played at 25 per second: 50 frames last 2
        // seconds, so 1,000,000 bytes in total would print as 4000 kbit/s.
        printf("%-6s %4ux%-4u %12.2f %12s %14.1f %14s\n", "JPEG", w, h, sum / kFrames, "-",
               bytes * 8 / 1000 / (kFrames / static_cast<double>(kFps)), "-");
    }
}

} // namespace

int main(int argc, char** argv)
{
    qvDebugSet(0); // the codecs' progress lines would mix with the figures
    // Must succeed before any case runs, as the direct cases call FFmpeg through the table this
    // binds.
    if (!qvFFmpegLoad()) {
        fprintf(stderr, "codec_bench: the FFmpeg libraries cannot be bound\n");
        return 1;
    }
    QVBestReporter reporter;
    // The lambda runs after the last case, when `best` is filled. It walks the names in sorted
    // order and prints a row for each "Ours" case whose "Direct" partner was also measured; a case
    // filtered out or failed simply yields no row.
    const int status = qvBenchRunPaired(argc, argv, &reporter, [&reporter] {
        printf("\n%-12s %-10s %12s %12s %8s %12s\n", "case", "size", "ours us", "direct us",
               "ratio", "libyuv us");
        for (const auto& [name, us] : reporter.best) {
            // For Vp8Encode_Ours/320/240 the underscore is at 9 and the slash at 14, giving base
            // "Vp8Encode", kind "Ours" and, from the slash on, the suffix used to look up the
            // partners.
            const size_t cut = name.find('_'), slash = name.find('/');
            const std::string base = name.substr(0, cut),
                              kind = name.substr(cut + 1, slash - cut - 1);
            if (kind != "Ours")
                continue;
            auto it = reporter.best.find(base + "_Direct" + name.substr(slash));
            if (it == reporter.best.end())
                continue;
            auto yuv = reporter.best.find(base + "_Libyuv" + name.substr(slash));
            std::string size = name.substr(slash + 1);
            std::replace(size.begin(), size.end(), '/', 'x');
            if (base.find("Aac") == 0 || base.find("Alaw") == 0)
                size = "40 ms";
            char extra[32] = "";
            if (yuv != reporter.best.end())
                snprintf(extra, sizeof(extra), "%12.1f", yuv->second);
            // The ratio is our time over the direct one, so 1.10 means ours is 10 percent slower
            // and a figure below 1 means it is faster.
            printf("%-12s %-10s %12.1f %12.1f %8.3f %s\n", base.c_str(), size.c_str(), us,
                   it->second, us / it->second, extra);
        }
        PrintQuality();
    });
    // Released only after the run has returned, because the tables printed at its end still decode
    // and encode through FFmpeg.
    qvFFmpegFree();
    return status;
}
