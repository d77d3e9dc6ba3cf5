// The converter table's members other than I420: RGB24 to and from one
// layout with the same BT.601 arithmetic and chroma siting as the I420
// member (the top-left pixel of each block, no averaging). No operation of
// the engine converts through them; they exist so that every format number
// 1 to 9 has a converter that keeps inside its buffers.
//
// Layouts (cw = (width + 1) / 2, ch = (height + 1) / 2):
//   YVYU, YUYV   packed 4:2:2, rows of cw pairs (Y0 V Y1 U / Y0 U Y1 V); an
//                odd width repeats its last Y in the final pair
//   NV21, NV12   Y plane, then ch rows of cw interleaved pairs (V U / U V)
//   YUV422SP     Y plane, then height rows of cw U V pairs
//   YV12         Y plane, V plane, U plane (cw x ch each)
//   BGRA, ARGB   4 bytes a pixel as libyuv orders them (A R G B / B G R A),
//                alpha 255 when made from RGB24
#pragma once
#include "IQVImgRGB24Cvt.h"

class CQVImgRGB24CvtLayout final : public IQVImgRGB24Cvt {
public:
    enum Layout : uint8_t {
        kYVYU,
        kYUYV,
        kNV21,
        kYUV422SP,
        kYV12,
        kBGRA,
        kNV12,
        kARGB,
    };

    constexpr explicit CQVImgRGB24CvtLayout(Layout layout) : m_layout(layout) { }

    int FromRGB24(const uint8_t* rgb, uint32_t rgbSize, uint32_t width, uint32_t height,
                  uint8_t* out, uint32_t* outSize, int bgr) const override;
    int ToRGB24(const uint8_t* in, uint32_t inSize, uint32_t width, uint32_t height, uint8_t* rgb,
                uint32_t* rgbSize, int bgr) const override;

    // Bytes of one frame in this layout (64-bit, so a size that cannot be
    // held is seen).
    uint64_t FrameBytes(uint32_t width, uint32_t height) const;

private:
    const Layout m_layout;
};

extern const CQVImgRGB24CvtLayout GQVImgRGB24CvtYVYU;
extern const CQVImgRGB24CvtLayout GQVImgRGB24CvtYUYV;
extern const CQVImgRGB24CvtLayout GQVImgRGB24CvtNV21;
extern const CQVImgRGB24CvtLayout GQVImgRGB24CvtYUV422SP;
extern const CQVImgRGB24CvtLayout GQVImgRGB24CvtYV12;
extern const CQVImgRGB24CvtLayout GQVImgRGB24CvtBGRA;
extern const CQVImgRGB24CvtLayout GQVImgRGB24CvtYUV420SP;
extern const CQVImgRGB24CvtLayout GQVImgRGB24CvtARGB;
