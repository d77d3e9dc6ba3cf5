// A deterministic synthetic picture sequence for media tests and
// benchmarks, and PSNR over I420 planes.
//
// Frame n of width x height shows: a diagonal colour gradient that drifts
// with n, a filled disc and a rectangle that move with n, a band of
// fine-grained texture (a hash of the pixel position, fixed in the picture)
// and the frame number written as digits in the top-left corner. The same
// n and size always give the same bytes; any size of 1 x 1 and up works.
//
// Threads: no state; any thread may call them.
#pragma once
#include <cstdint>
#include <vector>

// Frame n as RGB24 rows without padding, top row first; bgr 1 gives the
// bytes B, G, R, else R, G, B.
std::vector<uint8_t> qvTestPictureRGB24(uint32_t n, uint32_t width, uint32_t height, int bgr = 1);

// Frame n as I420 (the layout of qvImg.h), made from the RGB24 frame by
// libyuv, not by the engine's converters.
std::vector<uint8_t> qvTestPictureI420(uint32_t n, uint32_t width, uint32_t height);

// PSNR in dB of picture b against picture a, both I420 of width x height:
// each plane's, and the mean of the three. Equal planes give 100 dB.
struct QVTestPsnr {
    double y;
    double u;
    double v;
    double mean;
};
QVTestPsnr qvTestPsnrI420(const uint8_t* a, const uint8_t* b, uint32_t width, uint32_t height);

// PSNR of two byte blocks of the same length (e.g. RGB24 pictures).
double qvTestPsnrBytes(const uint8_t* a, const uint8_t* b, uint64_t size);
