/*
 * Computes numbered test pictures and measures how far two pictures differ. Each RGB24 frame is
 * built pixel by pixel from its number and size, later shapes covering earlier ones, and the
 * counter is stamped on last. The I420 frame is that same picture after conversion, and one PSNR
 * routine serves both the plane and the whole-buffer comparison. Width and height must be at least
 * 1, because positions are taken modulo them.
 */
#include "QVTestPictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <libyuv.h>

namespace {

// 3 x 5 digit shapes, one bit per pixel, rows top first.
constexpr uint16_t kDigits[10] = {
    0x7B6F, 0x2492, 0x73E7, 0x73CF, 0x5BC9, 0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF,
};

uint32_t Hash(uint32_t x, uint32_t y)
{
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

void Put(uint8_t* p, int bgr, uint8_t r, uint8_t g, uint8_t b)
{
    p[bgr ? 2 : 0] = r;
    p[1] = g;
    p[bgr ? 0 : 2] = b;
}

// Writes the frame number with digits of `scale` pixels a cell.
void DrawCounter(std::vector<uint8_t>& rgb, uint32_t n, uint32_t width, uint32_t height, int bgr)
{
    const uint32_t scale = width >= 64 ? 3 : 1;
    char text[12];
    const int len = snprintf(text, sizeof(text), "%u", n);
    for (int i = 0; i < len; ++i) {
        const uint16_t shape = kDigits[text[i] - '0'];
        for (uint32_t row = 0; row < 5 * scale; ++row) {
            for (uint32_t col = 0; col < 3 * scale; ++col) {
                const uint32_t x = 2 + static_cast<uint32_t>(i) * 4 * scale + col, y = 2 + row;
                if (x >= width || y >= height)
                    continue;
                // Bit 14 is the top-left cell and bit 0 the bottom-right one. For 7 (0x7249, rows
                // 111 001 001 001 001) row 1, column 2 reads bit 14 - 3 - 2 = 9, which is set.
                const bool on = shape >> (14 - (row / scale) * 3 - col / scale) & 1;
                const uint8_t v = on ? 255 : 0;
                Put(&rgb[(static_cast<size_t>(y) * width + x) * 3], bgr, v, v, v);
            }
        }
    }
}

// Identical or empty blocks return 100 early, which also avoids a division by zero. The cap means
// that 100 does not prove equality: one byte off by 1 in 1920 x 1080 samples computes to about 111
// dB. All bytes off by 1 give about 48.1 dB.
double Psnr(const uint8_t* a, const uint8_t* b, uint64_t size)
{
    if (size == 0)
        return 100.0;
    double sum = 0;
    for (uint64_t i = 0; i < size; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0)
        return 100.0;
    const double psnr = 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(size) / sum);
    return psnr > 100.0 ? 100.0 : psnr;
}

} // namespace

std::vector<uint8_t> qvTestPictureRGB24(uint32_t n, uint32_t width, uint32_t height, int bgr)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    // Disc and rectangle paths: they wrap around the picture.
    const int32_t radius = std::max(1, std::min(w, h) / 6);
    // At width 320, frame 10 puts the disc centre at x = 70 and the rectangle's left edge at 319 -
    // 50 = 269. Parts past the border are cut off there, not continued on the other side.
    const int32_t cx = static_cast<int32_t>((n * 7) % width);
    const int32_t cy = h / 2 + static_cast<int32_t>(((n * 3) % height)) / 4;
    const int32_t rx = static_cast<int32_t>((width - 1) - (n * 5) % width);
    const int32_t ry = h / 5;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            // The cast keeps the low 8 bits, so the ramp wraps as n grows: the right edge is 255
            // in frame 0 and 0 in frame 1. The max(1, ...) keeps a one-pixel side from dividing by
            // zero.
            uint8_t r = static_cast<uint8_t>((x * 255) / std::max(1, w - 1) + n);
            uint8_t g = static_cast<uint8_t>((y * 255) / std::max(1, h - 1));
            uint8_t b = static_cast<uint8_t>(((x + y) * 128) / std::max(1, w + h) + 2 * n);
            if (y >= h * 3 / 4 && y < h * 7 / 8) {
                const uint32_t t = Hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
                r = static_cast<uint8_t>(t), g = static_cast<uint8_t>(t >> 8),
                b = static_cast<uint8_t>(t >> 16);
            }
            const int32_t dx = x - cx, dy = y - cy;
            if (dx * dx + dy * dy <= radius * radius)
                r = 230, g = 40, b = 40;
            if (x >= rx && x < rx + radius * 2 && y >= ry && y < ry + radius)
                r = 30, g = 60, b = 220;
            Put(p, bgr, r, g, b);
        }
    }
    DrawCounter(rgb, n, width, height, bgr);
    return rgb;
}

std::vector<uint8_t> qvTestPictureI420(uint32_t n, uint32_t width, uint32_t height)
{
    // libyuv's RGB24 is B, G, R in memory, hence bgr 1; the other order would swap red and blue.
    const std::vector<uint8_t> rgb = qvTestPictureRGB24(n, width, height, 1);
    // Chroma sizes round up, so 5 x 3 has 3 x 2 chroma planes and takes 15 + 6 + 6 = 27 bytes.
    const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::vector<uint8_t> out(static_cast<size_t>(width) * height +
                             2 * static_cast<size_t>(cw) * ch);
    uint8_t* u = out.data() + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    libyuv::RGB24ToI420(rgb.data(), static_cast<int>(width * 3), out.data(),
                        static_cast<int>(width), u, static_cast<int>(cw), v, static_cast<int>(cw),
                        static_cast<int>(width), static_cast<int>(height));
    return out;
}

QVTestPsnr qvTestPsnrI420(const uint8_t* a, const uint8_t* b, uint32_t width, uint32_t height)
{
    const uint64_t luma = static_cast<uint64_t>(width) * height;
    const uint64_t chroma = static_cast<uint64_t>((width + 1) / 2) * ((height + 1) / 2);
    QVTestPsnr r;
    r.y = Psnr(a, b, luma);
    r.u = Psnr(a + luma, b + luma, chroma);
    r.v = Psnr(a + luma + chroma, b + luma + chroma, chroma);
    // A plain average of the dB values: the small chroma planes weigh as much as luma.
    r.mean = (r.y + r.u + r.v) / 3;
    return r;
}

double qvTestPsnrBytes(const uint8_t* a, const uint8_t* b, uint64_t size)
{
    return Psnr(a, b, size);
}
