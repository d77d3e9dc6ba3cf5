// The I420 member of the converter table: RGB24 to and from I420 with the
// engine's own BT.601 arithmetic (qvImgPixel.h). Chroma is taken from the
// top-left pixel of each 2 x 2 block, not averaged: this is cheaper than an
// averaging converter and differs from one (libyuv's) only in U and V.
//
// I420 layout as in qvImg.h: Y plane, then U and V planes of
// ((width + 1) / 2) x ((height + 1) / 2) bytes each.
#pragma once
#include "IQVImgRGB24Cvt.h"

class CQVImgRGB24CvtI420 final : public IQVImgRGB24Cvt {
public:
    constexpr CQVImgRGB24CvtI420() = default;

    // Refused when rgbSize < width x height x 3 or the room is below
    // qvImgSizeI420; writes qvImgSizeI420 bytes.
    int FromRGB24(const uint8_t* rgb, uint32_t rgbSize, uint32_t width, uint32_t height,
                  uint8_t* out, uint32_t* outSize, int bgr) const override;
    // Refused when inSize is below qvImgSizeI420 or the room below
    // width x height x 3; writes width x height x 3 bytes.
    int ToRGB24(const uint8_t* in, uint32_t inSize, uint32_t width, uint32_t height, uint8_t* rgb,
                uint32_t* rgbSize, int bgr) const override;
};

extern const CQVImgRGB24CvtI420 GQVImgRGB24CvtI420;
