// PNG files through libpng. The pixels are a bottom-up bitmap: rows padded
// to 4 bytes, the last PNG row first; B, G, R for colour images (alpha is
// stripped), palette indices for images of 8 bits a pixel or less (the
// palette, or the grey ramp of a greyscale image, stays in the object).
// 16-bit samples are cut to 8; 2-bit images become 4-bit ones with the same
// sample values. A PNG may sit behind a 128-byte prefix.
//
// Every libpng error ends the call that met it with 0 (a jump point per
// call); libpng prints nothing. The only debug lines are "error",
// "err_not_a_png" and "reading %d bytes". A failed Load or Save frees the
// image held.
#pragma once
#include <cstdint>
#include <cstdio>

#include "IQVImage.h"

// The image a CQVImagePng holds.
struct QVPngImage {
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;   // channels x bit depth: 1, 4, 8, 24 (or 32)
    uint32_t paletteEntries; // 1 << bitsPerPixel for 8 bits or less, else 0
    int topDown;             // always 0: rows[i] is block row height - 1 - i
    int alpha;               // never set: alpha is stripped
    uint32_t rowStride;      // ((width x bitsPerPixel + 31) / 32) x 4
    uint32_t imageBytes;     // height x rowStride
    uint8_t* palette;        // paletteEntries x (R, G, B)
    uint8_t** rows;          // one pointer per PNG row, in file order
    uint8_t* pixels;         // the bottom-up block
    uint8_t sigBits[5];      // significant bits: always 0 (no sBIT chunk)
};

class CQVImagePng final : public IQVImage {
public:
    CQVImagePng() = default;
    ~CQVImagePng() override;
    CQVImagePng(const CQVImagePng&) = delete;
    CQVImagePng& operator=(const CQVImagePng&) = delete;

    int Load(const char* path) override;
    // 24 and 32 bits: an RGB PNG (a fourth byte is dropped); 8 bits or
    // less: a palette PNG with the held palette (SetBits leaves none, so
    // such an image saves only after a Load). 0 for anything else.
    int Save(const char* path) override;
    // Takes width, height and bit count from the header and copies its
    // image size of pixels (null pixels: none, the block stays zero). 0 for
    // no header, a width or height not above 0, a bit count of 0 or above
    // 32, an image size above height x row stride, or no memory.
    int SetBits(const QVBitmapInfoHeader* header, const void* pixels) override;
    // Writes width, height, planes 1, bit count, BI_RGB and image size
    // (height x row stride) into the header, leaving its other fields, and
    // copies the block. 1.
    int GetBits(QVBitmapInfoHeader* header, void* pixels) override;

    // The image held (tests read the palette here).
    const QVPngImage& Image() const { return m_img; }

private:
    void Free();
    // Allocates palette, row table and a zeroed block for the record's
    // width, height, bits and palette entries. false (record freed) when
    // memory runs out or the block would not fit 32 bits.
    bool Alloc();
    bool ReadPng(FILE* file);
    bool WritePng(FILE* file);

    QVPngImage m_img{};
};
