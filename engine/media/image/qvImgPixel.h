// The engine's own BT.601 arithmetic (studio range, 10-bit fixed point, one
// multiply per coefficient, no tables), shared by the RGB24 converters.
// Every result lies in 0..255 for any 8-bit input, so nothing is clamped on
// the way to YUV.
#pragma once
#include <cstdint>

// Y of one pixel; 16384 puts black at 16 (white gives 234).
inline uint8_t qvImgPixelY(int32_t r, int32_t g, int32_t b)
{
    return static_cast<uint8_t>((100 * b + 263 * r + 516 * g + 16384) >> 10);
}

// U and V of one pixel; 131072 centres chroma at 128.
inline uint8_t qvImgPixelU(int32_t r, int32_t g, int32_t b)
{
    return static_cast<uint8_t>((449 * b - 151 * r - 298 * g + 131072) >> 10);
}

inline uint8_t qvImgPixelV(int32_t r, int32_t g, int32_t b)
{
    return static_cast<uint8_t>((449 * r - 72 * b - 376 * g + 131072) >> 10);
}

// One colour part: clamped to 0..0x3FFFF, then out of fixed point.
inline uint8_t qvImgPixelClamp(int32_t v)
{
    return static_cast<uint8_t>((v < 0 ? 0 : (v > 0x3FFFF ? 0x3FFFF : v)) >> 10);
}

// R, G, B of a Y with the U and V of its block. Y below 17 is black.
inline void qvImgPixelYUV2RGB(int32_t y, int32_t u, int32_t v, uint8_t* r, uint8_t* g, uint8_t* b)
{
    const int32_t c = y < 17 ? 0 : (y - 16) * 1192;
    u -= 128;
    v -= 128;
    *r = qvImgPixelClamp(c + 1634 * v);
    *g = qvImgPixelClamp(c - 400 * u - 833 * v);
    *b = qvImgPixelClamp(c + 2066 * u);
}
