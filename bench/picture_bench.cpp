// The picture code beside the libraries it wraps, on the same frames in the
// same run: each wrapper of qvImg.h beside the direct libyuv call (ToI420
// from RGB24, YUYV and NV12; FromI420 to RGB24; rotate by 90; scale 2:1),
// the FFmpeg converter's (CQVPixCvt) I420 scale 2:1 beside libyuv's
// bilinear scale, the engine's own RGB24-to-I420 converter beside libyuv's,
// and CAVVideoJpeg's encode and decode beside libjpeg called directly
// (memory source and destination, quality 75, the same rows). At 640 x 480
// and 1280 x 720, frames from the synthetic test sequence.
//
// Each case runs in interleaved repetitions (5 unless given); the table at
// the end takes each case's fastest repetition and prints the pair's ratio
// (ours / direct; the goal for the wrappers is at most 1.05). Pin it to
// quiet cores: taskset -c 2-4 build/release/bench/picture_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <libyuv.h>
#include <map>
#include <string>
#include <vector>

#include "CAVVideoJpeg.h"
#include "CQVPixCvt.h"
#include "QVBenchJpeg.h"
#include "QVBenchPairs.h"
#include "QVTestPictures.h"
#include "qvFFmpeg.h"
#include "qvImg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The frames of one size in every form the cases read.
struct Frames {
    // Chroma plane size, half the luma size rounded up, so an odd width keeps its last column; 640
    // x 480 gives 320 x 240.
    uint32_t w, h, cw, ch;
    // The same picture in each form; the uncompressed ones have no row padding at the two sizes
    // used, which the strides passed below rely on.
    Bytes rgb, i420, yuyv, nv12, jpeg;
    Bytes out; // room for any result
};

// Builds the frames of a size on the first request and returns the kept copy afterwards. The cases
// call it before their timing loop, so the building is never measured. A std::map does not move
// its elements, so the references stay valid when another size is added.
const Frames& FramesOf(uint32_t w, uint32_t h)
{
    static std::map<uint64_t, Frames> all;
    // Width in the high 32 bits and height in the low ones, so 640 x 480 and 480 x 640 get
    // different entries. The lookup itself inserts an empty entry for a new size.
    Frames& f = all[static_cast<uint64_t>(w) << 32 | h];
    // An empty rgb marks an entry that was only just inserted.
    if (!f.rgb.empty())
        return f;
    f.w = w, f.h = h, f.cw = (w + 1) / 2, f.ch = (h + 1) / 2;
    f.rgb = qvTestPictureRGB24(0, w, h, 1);
    f.i420 = qvTestPictureI420(0, w, h);
    uint32_t size = 0;
    f.yuyv.resize(qvImgFrameBytes(QV_IMG_YUYV, w, h));
    // YUYV and NV12 are made from the I420 picture, so the conversions back to I420 start from the
    // same content.
    qvImgFromI420(QV_IMG_YUYV, w, h, f.i420.data(), static_cast<uint32_t>(f.i420.size()),
                  f.yuyv.data(), &size, 1);
    f.nv12.resize(qvImgFrameBytes(QV_IMG_NV12, w, h));
    qvImgFromI420(QV_IMG_NV12, w, h, f.i420.data(), static_cast<uint32_t>(f.i420.size()),
                  f.nv12.data(), &size, 1);
    // JPEG rows: R, G, B at a stride padded to 4 (w is a multiple of 4).
    const Bytes rgb = qvTestPictureRGB24(0, w, h, 0);
    // Room for the uncompressed size (921600 bytes at 640 x 480) while encoding; size goes in as
    // that capacity, and the vector is then cut to the length that comes back.
    f.jpeg.resize(w * h * 3);
    size = static_cast<uint32_t>(f.jpeg.size());
    CAVVideoJpeg().Encode(rgb.data(), static_cast<uint32_t>(rgb.size()), w, h, f.jpeg.data(),
                          &size);
    f.jpeg.resize(size);
    // Four bytes a pixel and some slack: 1232896 bytes at 640 x 480, more than the 921600 an RGB24
    // result takes. Every case of this size writes here, so no case may count on what another
    // left.
    f.out.resize(static_cast<size_t>(w) * h * 4 + 4096);
    return f;
}

// The cases write to out and need plain pointers to the inputs. Dropping the const is defined
// because the frames in the map are not const objects.
Frames& Mutable(const Frames& f)
{
    return const_cast<Frames&>(f);
}

// I420 planes of a frame at p.
struct P {
    uint8_t *y, *u, *v;
};
// Works out where the planes start when they follow each other without padding, and copies
// nothing. At 640 x 480 luma takes 307200 bytes and each chroma plane 76800, so u starts at 307200
// and v at 384000.
P Planes(uint8_t* p, uint32_t w, uint32_t h)
{
    const size_t luma = static_cast<size_t>(w) * h, chroma = ((w + 1) / 2) * ((h + 1) / 2);
    return {p, p + luma, p + luma + chroma};
}

// Both halves of a pair must be registered with the same sizes: the arguments become part of the
// reported name, as in Rotate90_Wrapper/640/480, and main finds the partner by that name.
#define QV_PAIR(name)                                                                              \
    BENCHMARK(name)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond)

// ---- ToI420 ----
void ToI420Rgb24_Wrapper(benchmark::State& st)
{
    // range(0) is the width and range(1) the height, in the order of Args.
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    uint32_t size;
    for (auto _ : st)
        qvImgToI420(0, f.w, f.h, f.rgb.data(), static_cast<uint32_t>(f.rgb.size()), f.out.data(),
                    &size, 1);
}
void ToI420Rgb24_Direct(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    // The plane pointers are set before the loop, so the loop times the libyuv call alone.
    const P d = Planes(f.out.data(), f.w, f.h);
    for (auto _ : st)
        libyuv::RGB24ToI420(f.rgb.data(), f.w * 3, d.y, f.w, d.u, f.cw, d.v, f.cw, f.w, f.h);
}
void ToI420Yuyv_Wrapper(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    uint32_t size;
    for (auto _ : st)
        qvImgToI420(2, f.w, f.h, f.yuyv.data(), static_cast<uint32_t>(f.yuyv.size()), f.out.data(),
                    &size, 1);
}
void ToI420Yuyv_Direct(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    const P d = Planes(f.out.data(), f.w, f.h);
    // YUYV holds two pixels in 4 bytes, so a row takes cw * 4 bytes: 1280 for a width of 640.
    for (auto _ : st)
        libyuv::YUY2ToI420(f.yuyv.data(), f.cw * 4, d.y, f.w, d.u, f.cw, d.v, f.cw, f.w, f.h);
}
void ToI420Nv12_Wrapper(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    uint32_t size;
    for (auto _ : st)
        qvImgToI420(8, f.w, f.h, f.nv12.data(), static_cast<uint32_t>(f.nv12.size()), f.out.data(),
                    &size, 1);
}
void ToI420Nv12_Direct(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    const P d = Planes(f.out.data(), f.w, f.h);
    // The interleaved chroma of NV12 follows the luma plane; its rows hold cw pairs, hence the
    // stride of cw * 2.
    const uint8_t* uv = f.nv12.data() + static_cast<size_t>(f.w) * f.h;
    for (auto _ : st)
        libyuv::NV12ToI420(f.nv12.data(), f.w, uv, f.cw * 2, d.y, f.w, d.u, f.cw, d.v, f.cw, f.w,
                           f.h);
}

// ---- FromI420, rotate, scale ----
void FromI420Rgb24_Wrapper(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    uint32_t size;
    for (auto _ : st)
        qvImgFromI420(0, f.w, f.h, f.i420.data(), static_cast<uint32_t>(f.i420.size()),
                      f.out.data(), &size, 1);
}
void FromI420Rgb24_Direct(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    const P s = Planes(f.i420.data(), f.w, f.h);
    for (auto _ : st)
        libyuv::I420ToRGB24(s.y, f.w, s.u, f.cw, s.v, f.cw, f.out.data(), f.w * 3, f.w, f.h);
}
void Rotate90_Wrapper(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    for (auto _ : st)
        qvImgRotateI420(f.i420.data(), f.out.data(), f.w, f.h, 90);
}
void Rotate90_Direct(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    const P s = Planes(f.i420.data(), f.w, f.h);
    // Turning by 90 swaps the sides: 640 x 480 becomes 480 x 640, so the destination's luma stride
    // is h and its chroma stride 240. The size handed to I420Rotate is still the source's.
    const P d = Planes(f.out.data(), f.h, f.w);
    const int dcw = static_cast<int>((f.h + 1) / 2);
    for (auto _ : st)
        libyuv::I420Rotate(s.y, f.w, s.u, f.cw, s.v, f.cw, d.y, f.h, d.u, dcw, d.v, dcw, f.w, f.h,
                           libyuv::kRotate90);
}
void Scale2to1_Wrapper(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    for (auto _ : st)
        qvImgScaleI420(f.i420.data(), f.w, f.h, f.out.data(), f.w / 2, f.h / 2);
}
// libyuv's 2:1 scale of the frame with a filter.
void LibyuvScale2to1(benchmark::State& st, libyuv::FilterMode filter)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    const P s = Planes(f.i420.data(), f.w, f.h);
    // The halved picture has its own chroma stride, rounded up again: 1280 x 720 becomes 640 x 360
    // with chroma rows of 320.
    const uint32_t w2 = f.w / 2, h2 = f.h / 2, cw2 = (w2 + 1) / 2;
    const P d = Planes(f.out.data(), w2, h2);
    for (auto _ : st)
        libyuv::I420Scale(s.y, f.w, s.u, f.cw, s.v, f.cw, f.w, f.h, d.y, w2, d.u, cw2, d.v, cw2, w2,
                          h2, filter);
}
void Scale2to1_Direct(benchmark::State& st)
{
    // The filter decides much of the cost of a scale, so a ratio shows the wrapper's overhead only
    // while both sides filter alike.
    LibyuvScale2to1(st, libyuv::kFilterBox);
}

// ---- the FFmpeg converter's scale beside libyuv's ----
void CvtScale2to1_Wrapper(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    // Made outside the loop, so its construction is not timed and one object serves all the
    // iterations.
    CQVPixCvt cvt;
    for (auto _ : st) {
        // Set anew in each iteration because the call gets a pointer to it; otherwise a value left
        // by one call would be the next one's capacity.
        uint32_t size = static_cast<uint32_t>(f.out.size());
        cvt.Convert(AV_PIX_FMT_YUV420P, f.w, f.h, f.i420.data(),
                    static_cast<uint32_t>(f.i420.size()), AV_PIX_FMT_YUV420P, f.w / 2, f.h / 2,
                    f.out.data(), &size, 0);
    }
}
void CvtScale2to1_Direct(benchmark::State& st)
{
    LibyuvScale2to1(st, libyuv::kFilterBilinear);
}

// ---- the own converter beside libyuv's ----
void OwnRgb24ToI420_Own(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    for (auto _ : st) {
        uint32_t size = static_cast<uint32_t>(f.out.size());
        qvImgConvert(5, f.w, f.h, f.rgb.data(), static_cast<uint32_t>(f.rgb.size()), f.out.data(),
                     &size, 1);
    }
}
void OwnRgb24ToI420_Libyuv(benchmark::State& st)
{
    // The same work as ToI420Rgb24_Direct, run under a second name because main looks for the
    // partner under the same base name.
    ToI420Rgb24_Direct(st);
}

// ---- JPEG ----
void JpegEncode_Wrapper(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    CAVVideoJpeg coder;
    for (auto _ : st) {
        uint32_t size = static_cast<uint32_t>(f.out.size());
        coder.Encode(f.rgb.data(), static_cast<uint32_t>(f.rgb.size()), f.w, f.h, f.out.data(),
                     &size);
    }
}
void JpegEncode_Direct(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    for (auto _ : st) {
        qvBenchJpegEncode(f.rgb.data(), static_cast<size_t>(f.w) * 3, f.w, f.h, f.out.data(),
                          f.out.size());
    }
}
void JpegDecode_Wrapper(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    CAVVideoJpeg coder;
    for (auto _ : st) {
        // size goes in as the room in out; w and h are only filled by the call and not used
        // afterwards.
        uint32_t size = static_cast<uint32_t>(f.out.size()), w, h;
        coder.Decode(f.jpeg.data(), static_cast<uint32_t>(f.jpeg.size()), f.out.data(), &size, &w,
                     &h);
    }
}
void JpegDecode_Direct(benchmark::State& st)
{
    Frames& f = Mutable(FramesOf(st.range(0), st.range(1)));
    for (auto _ : st) {
        // The decompressor is set up and torn down within the loop, so its cost is part of the
        // direct figure.
        jpeg_decompress_struct c{};
        jpeg_error_mgr err;
        // The error manager has to be in place before jpeg_create_decompress, which already
        // reports through it. The standard one ends the process on a fatal error, so no result is
        // checked below.
        c.err = jpeg_std_error(&err);
        jpeg_create_decompress(&c);
        jpeg_mem_src(&c, f.jpeg.data(), f.jpeg.size());
        jpeg_read_header(&c, TRUE);
        jpeg_start_decompress(&c);
        // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the
        // next row: row 10 at a width of 640 starts at byte 19200. All rows must be read before
        // jpeg_finish_decompress.
        while (c.output_scanline < c.output_height) {
            JSAMPROW row = f.out.data() + static_cast<size_t>(c.output_scanline) * f.w * 3;
            jpeg_read_scanlines(&c, &row, 1);
        }
        jpeg_finish_decompress(&c);
        jpeg_destroy_decompress(&c);
    }
}

// main splits these names at the first underscore: a base name shared by the pair, then Wrapper
// against Direct or Own against Libyuv. A new pair has to follow this to appear in the table.
QV_PAIR(ToI420Rgb24_Wrapper);
QV_PAIR(ToI420Rgb24_Direct);
QV_PAIR(ToI420Yuyv_Wrapper);
QV_PAIR(ToI420Yuyv_Direct);
QV_PAIR(ToI420Nv12_Wrapper);
QV_PAIR(ToI420Nv12_Direct);
QV_PAIR(FromI420Rgb24_Wrapper);
QV_PAIR(FromI420Rgb24_Direct);
QV_PAIR(Rotate90_Wrapper);
QV_PAIR(Rotate90_Direct);
QV_PAIR(Scale2to1_Wrapper);
QV_PAIR(Scale2to1_Direct);
QV_PAIR(CvtScale2to1_Wrapper);
QV_PAIR(CvtScale2to1_Direct);
QV_PAIR(OwnRgb24ToI420_Own);
QV_PAIR(OwnRgb24ToI420_Libyuv);
QV_PAIR(JpegEncode_Wrapper);
QV_PAIR(JpegEncode_Direct);
QV_PAIR(JpegDecode_Wrapper);
QV_PAIR(JpegDecode_Direct);

} // namespace

int main(int argc, char** argv)
{
    // Loaded before any case runs, since the CvtScale2to1 cases convert through FFmpeg.
    if (!qvFFmpegLoad()) {
        printf("picture_bench: FFmpeg did not load\n");
        return 1;
    }
    QVBestReporter reporter;
    // The callback prints from the reporter's best times, which it holds by reference, so the
    // reporter has to outlive this call.
    const int status = qvBenchRunPaired(argc, argv, &reporter, [&reporter] {
        printf("\n%-16s %-10s %12s %12s %8s\n", "case", "size", "ours us", "direct us", "ratio");
        for (const auto& [name, us] : reporter.best) {
            // For Rotate90_Wrapper/640/480 the cut is at 8 and the slash at 16, which gives the
            // base Rotate90 and the kind Wrapper.
            const size_t cut = name.find('_'), slash = name.find('/');
            const std::string base = name.substr(0, cut),
                              kind = name.substr(cut + 1, slash - cut - 1);
            // Only our half of a pair starts a row, so a pair is printed once.
            if (kind != "Wrapper" && kind != "Own")
                continue;
            // Rotate90_Wrapper/640/480 looks for Rotate90_Direct/640/480.
            const std::string other =
                base + (kind == "Own" ? "_Libyuv" : "_Direct") + name.substr(slash);
            auto it = reporter.best.find(other);
            // The partner has no time if, for example, a filter on the command line left it out;
            // then there is no ratio to print.
            if (it == reporter.best.end())
                continue;
            std::string size = name.substr(slash + 1);
            std::replace(size.begin(), size.end(), '/', 'x');
            // Above 1 our side is slower: 105 us against 100 us prints 1.050.
            printf("%-16s %-10s %12.1f %12.1f %8.3f\n", base.c_str(), size.c_str(), us, it->second,
                   us / it->second);
        }
    });
    // Released only after the last case has run; the status was kept so that it can still be
    // returned.
    qvFFmpegFree();
    return status;
}
