/*
 * Converts, turns, scales and blanks video frames by giving libyuv plane pointers into one
 * contiguous buffer, and resizes RGB24 with integer arithmetic of its own. PlanesOf finds the
 * planes from the sides alone, so the sides must be bounded first: by SizeOk, or by the fixed
 * limits of the scale and the resize. qvImgFrameBytes holds the size rule of each format with a
 * FourCC, and the conversions test sources and report output sizes by it. libyuv answers 0 for
 * success, which becomes 1 here.
 */
#include "qvImg.h"

#include <cstring>
#include <libyuv.h>

#include "CQVImgRGB24CvtI420.h"
#include "CQVImgRGB24CvtLayout.h"
#include "CQVLog.h"

namespace {

// Widths and heights go to libyuv as int, which also multiplies them by 4
// inside; 2^24 keeps every such product far from overflow.
constexpr uint32_t kMaxSide = 1u << 24;
constexpr uint32_t kScaleMax = 32768;
constexpr uint32_t kResizeMax = 16384;

// The FourCC libyuv is given for a format number; 0 for none.
uint32_t FourCC(uint32_t format, int bgr)
{
    switch (format) {
    case QV_IMG_RGB24:
        return bgr ? libyuv::FOURCC_BGR3 : libyuv::FOURCC_RGB3;
    case QV_IMG_YUYV:
        return libyuv::FOURCC_YUYV;
    case QV_IMG_NV21:
        return libyuv::FOURCC_NV21;
    case QV_IMG_I420:
        return libyuv::FOURCC_I420;
    case QV_IMG_YV12:
        return libyuv::FOURCC_YV12;
    case QV_IMG_BGRA:
        return libyuv::FOURCC_BGRA;
    case QV_IMG_NV12:
        return libyuv::FOURCC_NV12;
    case QV_IMG_ARGB:
        return libyuv::FOURCC_ARGB;
    default:
        return 0;
    }
}

// The three planes of an I420 frame of width x height at base.
struct Planes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int stride;  // of Y
    int cstride; // of U and V
};

// Chroma sides round up, so odd sizes keep a sample for their last column and row: 5 x 3 has 15
// bytes of Y, then U at 15 and V at 21 with 3 x 2 bytes each, 27 in all. The sides must already be
// bounded, as the strides are narrowed to int.
Planes PlanesOf(const uint8_t* base, uint32_t width, uint32_t height)
{
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    uint8_t* p = const_cast<uint8_t*>(base);
    return {p, p + luma, p + luma + chroma, static_cast<int>(width),
            static_cast<int>((width + 1) / 2)};
}

bool SizeOk(uint32_t width, uint32_t height)
{
    // The side limit guards libyuv's int arithmetic, the second test the total: 65536 x 65536
    // passes the first but needs 6442450944 bytes, for which qvImgSizeI420 gives 0. A side of 0
    // gives 0 as well and is refused.
    return width <= kMaxSide && height <= kMaxSide && qvImgSizeI420(width, height) != 0;
}

// libyuv picks its processor paths itself; enabling every feature once is
// what the engine asks of it (the call probes the processor, so it is not
// repeated per frame).
void EnableCpuFeatures()
{
    static const int once = libyuv::MaskCpuFlags(-1);
    (void)once;
}

// One of libyuv's same-size I420 operations over a frame (sides of 0 count
// as 1). upsideDown passes a negative height, which makes libyuv read the
// source from its last row up.
using I420PlaneOp = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*,
                            int, uint8_t*, int, uint8_t*, int, int, int);
int SameSizeI420(I420PlaneOp op, const uint8_t* src, uint8_t* out, uint32_t width, uint32_t height,
                 bool upsideDown)
{
    EnableCpuFeatures();
    // This must come before SizeOk, which refuses a side of 0. A 0 x 0 call therefore reads and
    // writes a 1 x 1 frame of 3 bytes.
    width = width ? width : 1;
    height = height ? height : 1;
    if (!src || !out || !SizeOk(width, height))
        return 0;
    const Planes s = PlanesOf(src, width, height);
    const Planes d = PlanesOf(out, width, height);
    const int rows = upsideDown ? -static_cast<int>(height) : static_cast<int>(height);
    return op(s.y, s.stride, s.u, s.cstride, s.v, s.cstride, d.y, d.stride, d.u, d.cstride, d.v,
              d.cstride, static_cast<int>(width), rows) == 0;
}

} // namespace

const IQVImgRGB24Cvt* qvImgRGB24Cvt(uint32_t format)
{
    // The index is the format number, so the order must follow the enum in qvImg.h; slot 8 (NV12)
    // holds the object named YUV420SP. Slot 0 is null because RGB24 needs no converter:
    // qvImgConvert copies it.
    static const IQVImgRGB24Cvt* const table[QV_IMG_FORMATS] = {
        nullptr,
        &GQVImgRGB24CvtYVYU,
        &GQVImgRGB24CvtYUYV,
        &GQVImgRGB24CvtNV21,
        &GQVImgRGB24CvtYUV422SP,
        &GQVImgRGB24CvtI420,
        &GQVImgRGB24CvtYV12,
        &GQVImgRGB24CvtBGRA,
        &GQVImgRGB24CvtYUV420SP,
        &GQVImgRGB24CvtARGB,
    };
    return format < QV_IMG_FORMATS ? table[format] : nullptr;
}

uint32_t qvImgSizeI420(uint32_t width, uint32_t height)
{
    const uint64_t n = qvImgFrameBytes(QV_IMG_I420, width, height);
    return n > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(n);
}

uint32_t qvImgFormatI420()
{
    return QV_IMG_I420;
}

uint64_t qvImgFrameBytes(uint32_t format, uint32_t width, uint32_t height)
{
    // Widening comes before the 1 is added and before the products, so a large frame cannot look
    // small by wrapping at 32 bits. For 5 x 3, cw is 3 and ch is 2: YUYV takes 36 bytes, the 4:2:0
    // formats 27, RGB24 45 and the 4-byte formats 60.
    const uint64_t w = width, h = height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (format) {
    case QV_IMG_RGB24:
        return w * h * 3;
    case QV_IMG_YUYV:
        return cw * 4 * h;
    case QV_IMG_NV21:
    case QV_IMG_I420:
    case QV_IMG_YV12:
    case QV_IMG_NV12:
        return w * h + cw * ch * 2;
    case QV_IMG_BGRA:
    case QV_IMG_ARGB:
        return w * h * 4;
    default:
        return 0;
    }
}

int qvImgConvert(uint32_t format, uint32_t width, uint32_t height, const uint8_t* rgb,
                 uint32_t rgbSize, uint8_t* out, uint32_t* outSize, int bgr)
{
    if (format == QV_IMG_RGB24) {
        if (!rgb || !out || !outSize || *outSize < rgbSize)
            return 0;
        memcpy(out, rgb, rgbSize);
        *outSize = rgbSize;
        return 1;
    }
    const IQVImgRGB24Cvt* cvt = qvImgRGB24Cvt(format);
    return cvt ? cvt->FromRGB24(rgb, rgbSize, width, height, out, outSize, bgr) : 0;
}

int qvImgToI420(uint32_t format, uint32_t width, uint32_t height, const uint8_t* src,
                uint32_t srcSize, uint8_t* out, uint32_t* outSize, int bgr)
{
    const uint32_t fourcc = FourCC(format, bgr);
    // The FourCC test has to stand: for a format without one qvImgFrameBytes gives 0, and any
    // srcSize would pass. *outSize is not read as room here.
    if (!fourcc || !src || !out || !outSize || !SizeOk(width, height) ||
        srcSize < qvImgFrameBytes(format, width, height))
        return 0;
    const Planes d = PlanesOf(out, width, height);
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    if (libyuv::ConvertToI420(src, srcSize, d.y, d.stride, d.u, d.cstride, d.v, d.cstride, 0, 0, w,
                              h, w, h, libyuv::kRotate0, fourcc) != 0)
        return 0;
    *outSize = qvImgSizeI420(width, height);
    return 1;
}

int qvImgFromI420(uint32_t format, uint32_t width, uint32_t height, const uint8_t* src,
                  uint32_t srcSize, uint8_t* out, uint32_t* outSize, int bgr)
{
    const uint32_t fourcc = FourCC(format, bgr);
    if (!fourcc || !src || !out || !outSize || !SizeOk(width, height) ||
        srcSize < qvImgSizeI420(width, height))
        return 0;
    // An I420 source that fits 32 bits can still have a target that does not: 40000 x 30000 takes
    // 1.8e9 bytes in I420 but 4.8e9 in ARGB.
    const uint64_t bytes = qvImgFrameBytes(format, width, height);
    if (bytes > 0xFFFFFFFFu)
        return 0;
    const Planes s = PlanesOf(src, width, height);
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // For a width of 5 this is 3, which makes the NV12 chroma rows 6 bytes and the YUYV rows 12,
    // just as qvImgFrameBytes counts them.
    const int cw = s.cstride;
    int r;
    if (format == QV_IMG_NV12 || format == QV_IMG_NV21) {
        // The interleaved chroma rows are cw pairs apart: the one stride
        // ConvertFromI420 would use for both planes (the width) makes the
        // rows of an odd width overlap.
        uint8_t* uv = out + static_cast<size_t>(width) * height;
        r = format == QV_IMG_NV12
            ? libyuv::I420ToNV12(s.y, s.stride, s.u, cw, s.v, cw, out, w, uv, cw * 2, w, h)
            : libyuv::I420ToNV21(s.y, s.stride, s.u, cw, s.v, cw, out, w, uv, cw * 2, w, h);
    } else {
        // Packed 4:2:2 rows hold whole pairs: 4 x cw bytes (2 x width when
        // even); 0 gives every other format its natural stride.
        const int stride = format == QV_IMG_YUYV ? cw * 4 : 0;
        r = libyuv::ConvertFromI420(s.y, s.stride, s.u, cw, s.v, cw, out, stride, w, h, fourcc);
    }
    if (r != 0)
        return 0;
    *outSize = static_cast<uint32_t>(bytes);
    return 1;
}

int qvImgRotateI420(const uint8_t* src, uint8_t* out, uint32_t width, uint32_t height,
                    uint32_t angle)
{
    libyuv::RotationMode mode;
    switch (angle) {
    case 0:
        mode = libyuv::kRotate0;
        break;
    case 90:
        mode = libyuv::kRotate90;
        break;
    case 180:
        mode = libyuv::kRotate180;
        break;
    case 270:
        mode = libyuv::kRotate270;
        break;
    default:
        return 0;
    }
    if (!src || !out || !SizeOk(width, height))
        return 0;
    const bool turned = angle == 90 || angle == 270;
    const Planes s = PlanesOf(src, width, height);
    // A quarter turn keeps the total size but swaps the sides, so the output's strides and plane
    // offsets must come from the swapped ones: 640 x 480 turned by 90 gets a Y stride of 480.
    // libyuv is still given the source's sides.
    const Planes d = turned ? PlanesOf(out, height, width) : PlanesOf(out, width, height);
    return libyuv::I420Rotate(s.y, s.stride, s.u, s.cstride, s.v, s.cstride, d.y, d.stride, d.u,
                              d.cstride, d.v, d.cstride, static_cast<int>(width),
                              static_cast<int>(height), mode) == 0;
}

int qvImgMirrorI420(const uint8_t* src, uint8_t* out, uint32_t width, uint32_t height)
{
    return SameSizeI420(libyuv::I420Mirror, src, out, width, height, false);
}

int qvImgFlipI420(const uint8_t* src, uint8_t* out, uint32_t width, uint32_t height)
{
    return SameSizeI420(libyuv::I420Copy, src, out, width, height, true);
}

int qvImgScaleI420(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint8_t* out,
                   uint32_t outWidth, uint32_t outHeight)
{
    EnableCpuFeatures();
    if (srcWidth > kScaleMax || srcHeight > kScaleMax || outWidth > kScaleMax ||
        outHeight > kScaleMax) {
        qvLog(1, "Warning - size too large to test.  Skipping");
        return 0;
    }
    if (!src || !out)
        return 0;
    const Planes s = PlanesOf(src, srcWidth, srcHeight);
    const Planes d = PlanesOf(out, outWidth, outHeight);
    return libyuv::I420Scale(s.y, s.stride, s.u, s.cstride, s.v, s.cstride,
                             static_cast<int>(srcWidth), static_cast<int>(srcHeight), d.y, d.stride,
                             d.u, d.cstride, d.v, d.cstride, static_cast<int>(outWidth),
                             static_cast<int>(outHeight), libyuv::kFilterBox) == 0;
}

void qvImgBlack420(uint8_t* frame, uint32_t width, uint32_t height)
{
    const uint64_t luma = static_cast<uint64_t>(width) * height;
    const uint64_t all = qvImgFrameBytes(QV_IMG_I420, width, height);
    if (!frame || all > 0xFFFFFFFFu)
        return;
    memset(frame, 0, luma);
    // U and V lie next to each other, so one fill covers both; 4 x 2 gets 8 zeros and then 4 bytes
    // of 128.
    memset(frame + luma, 128, all - luma);
}

namespace {

// The two source positions an output position falls between and their
// integer weights (w0 + w1 = the denominator). A single output position
// takes the middle source position whole.
struct Tap {
    uint32_t p0, p1;
    uint64_t w0, w1;
};

// Maps the first output position to the first source position and the last to the last. With 4
// source and 3 output positions, position 1 gives s = 3 and den = 2, so it takes source positions
// 1 and 2 with weight 1 each. srcCount must be at least 1.
Tap TapOf(uint32_t pos, uint32_t srcCount, uint32_t outCount)
{
    if (outCount == 1)
        return {(srcCount - 1) / 2, (srcCount - 1) / 2, 1, 0};
    const uint64_t den = outCount - 1;
    const uint64_t s = static_cast<uint64_t>(pos) * (srcCount - 1);
    const uint32_t p0 = static_cast<uint32_t>(s / den);
    const uint64_t w1 = s % den;
    // With no remainder p1 stays at p0, which keeps the last output position (p0 = srcCount - 1)
    // from reading past the source.
    return {p0, w1 ? p0 + 1 : p0, den - w1, w1};
}

} // namespace

int qvImgResizeRGB24(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint8_t* out,
                     uint32_t outWidth, uint32_t outHeight)
{
    if (srcWidth > kResizeMax || srcHeight > kResizeMax || outWidth > kResizeMax ||
        outHeight > kResizeMax)
        return 0;
    if (outWidth == 0 || outHeight == 0)
        return 1;
    if (!src || !out || srcWidth == 0 || srcHeight == 0)
        return 0;
    const uint64_t dx = outWidth > 1 ? outWidth - 1 : 1;
    const uint64_t dy = outHeight > 1 ? outHeight - 1 : 1;
    // Equals the sum of the four weights below, with 1 standing in for a single row or column as
    // in TapOf. It reaches 16383 x 16383 and the sums reach 255 times that, hence 64 bits.
    const uint64_t den = dx * dy;
    const size_t srcRow = static_cast<size_t>(srcWidth) * 3;
    for (uint32_t y = 0; y < outHeight; ++y) {
        const Tap r = TapOf(y, srcHeight, outHeight);
        const uint8_t* row0 = src + r.p0 * srcRow;
        const uint8_t* row1 = src + r.p1 * srcRow;
        uint8_t* d = out + static_cast<size_t>(y) * outWidth * 3;
        for (uint32_t x = 0; x < outWidth; ++x, d += 3) {
            const Tap c = TapOf(x, srcWidth, outWidth);
            const uint64_t w00 = c.w0 * r.w0, w01 = c.w1 * r.w0;
            const uint64_t w10 = c.w0 * r.w1, w11 = c.w1 * r.w1;
            for (int k = 0; k < 3; ++k) {
                const uint64_t sum = row0[c.p0 * 3 + k] * w00 + row0[c.p1 * 3 + k] * w01 +
                    row1[c.p0 * 3 + k] * w10 + row1[c.p1 * 3 + k] * w11;
                // Adding half of den rounds to nearest: the centre of 2 x 2 made 3 x 3 weighs each
                // pixel 1 with den 4, so 10, 20, 30 and 42 give (102 + 2) / 4 = 26. The sum never
                // exceeds 255 x den, so the cast loses nothing.
                d[k] = static_cast<uint8_t>((sum + den / 2) / den);
            }
        }
    }
    return 1;
}
