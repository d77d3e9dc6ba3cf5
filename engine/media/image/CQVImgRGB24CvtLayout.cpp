/*
 * Converts RGB24 to and from several packed, semi-planar, planar and 4-byte layouts with one pair
 * of loops for YUV and one for RGBA. A YUV layout is reduced by GeometryOf to bases, strides and
 * steps, so the loops address samples without knowing the format. FrameBytes uses the same
 * geometry for the size checks, which keeps the checked size and the addressed bytes in step. Each
 * global object differs from the others only in the layout passed to its constructor.
 */
#include "CQVImgRGB24CvtLayout.h"

#include "qvImgPixel.h"

const CQVImgRGB24CvtLayout GQVImgRGB24CvtYVYU(CQVImgRGB24CvtLayout::kYVYU);
const CQVImgRGB24CvtLayout GQVImgRGB24CvtYUYV(CQVImgRGB24CvtLayout::kYUYV);
const CQVImgRGB24CvtLayout GQVImgRGB24CvtNV21(CQVImgRGB24CvtLayout::kNV21);
const CQVImgRGB24CvtLayout GQVImgRGB24CvtYUV422SP(CQVImgRGB24CvtLayout::kYUV422SP);
const CQVImgRGB24CvtLayout GQVImgRGB24CvtYV12(CQVImgRGB24CvtLayout::kYV12);
const CQVImgRGB24CvtLayout GQVImgRGB24CvtBGRA(CQVImgRGB24CvtLayout::kBGRA);
// This one uses the NV12 layout, with U first in each chroma pair.
const CQVImgRGB24CvtLayout GQVImgRGB24CvtYUV420SP(CQVImgRGB24CvtLayout::kNV12);
const CQVImgRGB24CvtLayout GQVImgRGB24CvtARGB(CQVImgRGB24CvtLayout::kARGB);

namespace {

// Where the samples of pixel (x, y) lie in a YUV layout:
//   Y at yBase + y * yStride + (x / 2) * yPair + (x & 1) * yOdd
//   U at uBase + (y >> vShift) * cStride + (x / 2) * cStep, V likewise.
struct Geometry {
    // yPair is the distance from one pair of pixels to the next, yOdd that from the even to the
    // odd Y within a pair: 4 and 2 when packed, 2 and 1 in a separate Y plane.
    uint64_t yBase, yStride, yPair, yOdd;
    uint64_t uBase, vBase, cStride, cStep;
    // 1 when two pixel rows share a chroma row, 0 when each row has its own.
    uint32_t vShift;
    uint64_t bytes;
};

Geometry GeometryOf(CQVImgRGB24CvtLayout::Layout layout, uint32_t width, uint32_t height)
{
    const uint64_t w = width, h = height, cw = (w + 1) / 2, ch = (h + 1) / 2, luma = w * h;
    using L = CQVImgRGB24CvtLayout;
    switch (layout) {
    case L::kYVYU:
    case L::kYUYV: {
        // Two pixels share 4 bytes and an odd width rounds up: width 5 gives 12 bytes a row.
        const uint64_t row = cw * 4;
        const bool yuyv = layout == L::kYUYV;
        // YUYV stores Y, U, Y, V at offsets 0 to 3; YVYU swaps the two chroma offsets.
        return {0, row, 4, 2, yuyv ? 1u : 3u, yuyv ? 3u : 1u, row, 4, 0, row * h};
    }
    case L::kNV21:
    case L::kNV12: {
        const bool nv12 = layout == L::kNV12;
        // NV12 and NV21 differ only in which chroma byte comes first. A 5 x 3 frame has 15 Y bytes
        // and two chroma rows of 6, 27 bytes in all.
        return {0,
                w,
                2,
                1,
                luma + (nv12 ? 0 : 1),
                luma + (nv12 ? 1 : 0),
                cw * 2,
                2,
                1,
                luma + cw * 2 * ch};
    }
    case L::kYUV422SP:
        // Chroma is halved only across: a 5 x 3 frame needs 15 + 6 x 3 = 33 bytes.
        return {0, w, 2, 1, luma, luma + 1, cw * 2, 2, 0, luma + cw * 2 * h};
    case L::kYV12:
    default:
        // The V plane comes first and U follows it. RGBA layouts do not get here, as the callers
        // test IsRgba before asking for a geometry.
        return {0, w, 2, 1, luma + cw * ch, luma, cw, 1, 1, luma + cw * ch * 2};
    }
}

bool IsRgba(CQVImgRGB24CvtLayout::Layout layout)
{
    return layout == CQVImgRGB24CvtLayout::kBGRA || layout == CQVImgRGB24CvtLayout::kARGB;
}

// Offsets of R, G, B, A inside a 4-byte pixel.
void RgbaOrder(CQVImgRGB24CvtLayout::Layout layout, int* r, int* g, int* b, int* a)
{
    // Memory order runs opposite to the layout's name: kBGRA stores A, R, G, B and kARGB stores B,
    // G, R, A.
    if (layout == CQVImgRGB24CvtLayout::kBGRA) {
        *a = 0, *r = 1, *g = 2, *b = 3;
    } else {
        *b = 0, *g = 1, *r = 2, *a = 3;
    }
}

} // namespace

uint64_t CQVImgRGB24CvtLayout::FrameBytes(uint32_t width, uint32_t height) const
{
    if (IsRgba(m_layout))
        return static_cast<uint64_t>(width) * height * 4;
    return GeometryOf(m_layout, width, height).bytes;
}

int CQVImgRGB24CvtLayout::FromRGB24(const uint8_t* rgb, uint32_t rgbSize, uint32_t width,
                                    uint32_t height, uint8_t* out, uint32_t* outSize, int bgr) const
{
    const uint64_t need = FrameBytes(width, height);
    // Later code indexes without bounds checks, so both buffers must pass here; a refusal writes
    // nothing.
    if (!rgb || !out || !outSize || need > 0xFFFFFFFFu ||
        rgbSize < static_cast<uint64_t>(width) * height * 3 || *outSize < need)
        return 0;
    const int kr = bgr ? 2 : 0, kb = bgr ? 0 : 2;
    if (IsRgba(m_layout)) {
        int r, g, b, a;
        RgbaOrder(m_layout, &r, &g, &b, &a);
        for (uint64_t i = 0, n = static_cast<uint64_t>(width) * height; i < n; ++i) {
            const uint8_t* s = rgb + i * 3;
            uint8_t* d = out + i * 4;
            // RGB24 has no alpha, so every pixel is made opaque.
            d[r] = s[kr], d[g] = s[1], d[b] = s[kb], d[a] = 255;
        }
    } else {
        const Geometry q = GeometryOf(m_layout, width, height);
        for (uint64_t y = 0; y < height; ++y) {
            for (uint64_t x = 0; x < width; ++x) {
                const uint8_t* s = rgb + (y * width + x) * 3;
                const uint64_t at = q.yBase + y * q.yStride + (x / 2) * q.yPair;
                // In YUYV of width 5, pixel (3, 1) has its Y at 12 + 4 + 2 = 18.
                out[at + (x & 1) * q.yOdd] = qvImgPixelY(s[kr], s[1], s[kb]);
                // An odd width repeats its last Y in the missing half of
                // the pair, so that a packed row holds no stale byte.
                if (q.yOdd == 2 && x + 1 == width && !(x & 1))
                    out[at + 2] = out[at];
                // Chroma comes from even columns, and from even rows only where rows share it, so
                // each sample is written once.
                if ((x & 1) || ((y & 1) && q.vShift))
                    continue;
                const uint64_t c = (y >> q.vShift) * q.cStride + (x / 2) * q.cStep;
                out[q.uBase + c] = qvImgPixelU(s[kr], s[1], s[kb]);
                out[q.vBase + c] = qvImgPixelV(s[kr], s[1], s[kb]);
            }
        }
    }
    *outSize = static_cast<uint32_t>(need);
    return 1;
}

int CQVImgRGB24CvtLayout::ToRGB24(const uint8_t* in, uint32_t inSize, uint32_t width,
                                  uint32_t height, uint8_t* rgb, uint32_t* rgbSize, int bgr) const
{
    const uint64_t need = static_cast<uint64_t>(width) * height * 3;
    if (!in || !rgb || !rgbSize || need > 0xFFFFFFFFu || inSize < FrameBytes(width, height) ||
        *rgbSize < need)
        return 0;
    const int kr = bgr ? 2 : 0, kb = bgr ? 0 : 2;
    if (IsRgba(m_layout)) {
        int r, g, b, a;
        RgbaOrder(m_layout, &r, &g, &b, &a);
        for (uint64_t i = 0, n = static_cast<uint64_t>(width) * height; i < n; ++i) {
            const uint8_t* s = in + i * 4;
            uint8_t* d = rgb + i * 3;
            // The alpha byte is dropped without being applied to the colours.
            d[kr] = s[r], d[1] = s[g], d[kb] = s[b];
        }
    } else {
        const Geometry q = GeometryOf(m_layout, width, height);
        for (uint64_t y = 0; y < height; ++y) {
            for (uint64_t x = 0; x < width; ++x) {
                // Both pixels of a pair get the same offset, and so do rows 2y and 2y + 1 when
                // vShift is 1.
                const uint64_t c = (y >> q.vShift) * q.cStride + (x / 2) * q.cStep;
                const uint8_t luma =
                    in[q.yBase + y * q.yStride + (x / 2) * q.yPair + (x & 1) * q.yOdd];
                uint8_t* d = rgb + (y * width + x) * 3;
                qvImgPixelYUV2RGB(luma, in[q.uBase + c], in[q.vBase + c], &d[kr], &d[1], &d[kb]);
            }
        }
    }
    *rgbSize = static_cast<uint32_t>(need);
    return 1;
}
