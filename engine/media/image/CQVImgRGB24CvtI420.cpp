/*
 * Converts between tightly packed RGB24 rows and the three I420 planes. The two public methods
 * check pointers and sizes, then choose the template instance for the byte order. The row helpers
 * below check nothing themselves and rely on those tests for their bounds. No state is kept
 * between calls.
 */
#include "CQVImgRGB24CvtI420.h"

#include <cstddef>

#include "qvImg.h"
#include "qvImgPixel.h"

// One constant object can serve all callers because it has no data members.
const CQVImgRGB24CvtI420 GQVImgRGB24CvtI420;

namespace {

// The byte order is a template argument so that each inner loop is compiled
// for one order.
template <bool kBgr>
void FromRows(const uint8_t* rgb, uint32_t width, uint32_t height, uint8_t* out)
{
    // Green is the middle byte in both orders, so only red and blue trade places.
    constexpr int kR = kBgr ? 2 : 0;
    constexpr int kB = kBgr ? 0 : 2;
    const uint32_t cw = (width + 1) / 2;
    const uint32_t ch = (height + 1) / 2;
    // Example for 5 x 3: Y takes bytes 0 to 14, U (3 x 2) 15 to 20, V 21 to 26. Odd sizes round up
    // so the last column and row still get chroma.
    uint8_t* const planeU = out + static_cast<size_t>(width) * height;
    uint8_t* const planeV = planeU + static_cast<size_t>(cw) * ch;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = rgb + static_cast<size_t>(y) * width * 3;
        uint8_t* rowY = out + static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x)
            rowY[x] = qvImgPixelY(s[3 * x + kR], s[3 * x + 1], s[3 * x + kB]);
        // Odd rows supply only Y; their chroma came from the row above.
        if (y & 1)
            continue;
        // The top-left pixel of each 2 x 2 block gives the block's chroma.
        uint8_t* rowU = planeU + static_cast<size_t>(y / 2) * cw;
        uint8_t* rowV = planeV + static_cast<size_t>(y / 2) * cw;
        for (uint32_t c = 0; c < cw; ++c) {
            // Two pixels are 6 bytes. For width 5 the last step, c = 2, reads pixel 4, which is
            // still inside the row.
            const uint8_t* p = s + 6 * c;
            rowU[c] = qvImgPixelU(p[kR], p[1], p[kB]);
            rowV[c] = qvImgPixelV(p[kR], p[1], p[kB]);
        }
    }
}

template <bool kBgr>
void ToRows(const uint8_t* in, uint32_t width, uint32_t height, uint8_t* rgb)
{
    constexpr int kR = kBgr ? 2 : 0;
    constexpr int kB = kBgr ? 0 : 2;
    const uint32_t cw = (width + 1) / 2;
    const uint32_t ch = (height + 1) / 2;
    const uint8_t* const planeU = in + static_cast<size_t>(width) * height;
    const uint8_t* const planeV = planeU + static_cast<size_t>(cw) * ch;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* rowY = in + static_cast<size_t>(y) * width;
        const uint8_t* rowU = planeU + static_cast<size_t>(y / 2) * cw;
        const uint8_t* rowV = planeV + static_cast<size_t>(y / 2) * cw;
        uint8_t* d = rgb + static_cast<size_t>(y) * width * 3;
        // Each chroma sample serves up to four pixels: columns 2 and 3 of rows 0 and 1 all use
        // sample 1 of chroma row 0.
        for (uint32_t x = 0; x < width; ++x, d += 3)
            qvImgPixelYUV2RGB(rowY[x], rowU[x / 2], rowV[x / 2], &d[kR], &d[1], &d[kB]);
    }
}

} // namespace

int CQVImgRGB24CvtI420::FromRGB24(const uint8_t* rgb, uint32_t rgbSize, uint32_t width,
                                  uint32_t height, uint8_t* out, uint32_t* outSize, int bgr) const
{
    // Computed in 64 bits, so an oversized frame is refused instead of wrapping to a small size.
    const uint64_t need = qvImgFrameBytes(QV_IMG_I420, width, height);
    // outSize is tested before it is read. It brings in the room and takes out the bytes written;
    // a refusal leaves it unchanged.
    if (!rgb || !out || !outSize || need > 0xFFFFFFFFu ||
        rgbSize < static_cast<uint64_t>(width) * height * 3 || *outSize < need)
        return 0;
    if (bgr)
        FromRows<true>(rgb, width, height, out);
    else
        FromRows<false>(rgb, width, height, out);
    *outSize = static_cast<uint32_t>(need);
    return 1;
}

int CQVImgRGB24CvtI420::ToRGB24(const uint8_t* in, uint32_t inSize, uint32_t width, uint32_t height,
                                uint8_t* rgb, uint32_t* rgbSize, int bgr) const
{
    // The RGB rows carry no padding, so width 5 takes exactly 15 bytes a row.
    const uint64_t need = static_cast<uint64_t>(width) * height * 3;
    if (!in || !rgb || !rgbSize || need > 0xFFFFFFFFu ||
        inSize < qvImgFrameBytes(QV_IMG_I420, width, height) || *rgbSize < need)
        return 0;
    if (bgr)
        ToRows<true>(in, width, height, rgb);
    else
        ToRows<false>(in, width, height, rgb);
    *rgbSize = static_cast<uint32_t>(need);
    return 1;
}
