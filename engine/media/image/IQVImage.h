// Image files behind one interface: CQVImageBmp, CQVImagePng and
// CQVImageJpg read and write a file and exchange its pixels as a bitmap
// header (QVBitmapInfoHeader) plus pixel bytes. Each class keeps the pixel
// layout of its own format (see its header): BMP as in the file, PNG
// bottom-up B, G, R rows padded to 4 bytes, JPEG top row first R, G, B rows
// padded to 4 bytes.
//
// Paths are UTF-8. The classes open exactly the path they are given: the
// callers check page-given paths (the sandbox) before they get here.
//
// Threads: an object is used by one thread at a time; separate objects are
// independent.
#pragma once
#include <bit>
#include <cstdint>

// The 40-byte bitmap info header, as it lies in a BMP file (little-endian,
// no padding; this build runs on little-endian machines only).
struct __attribute__((packed)) QVBitmapInfoHeader {
    uint32_t size; // 40
    int32_t width;
    int32_t height; // negative: rows top first
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression; // QV_BI_RGB
    uint32_t sizeImage;   // bytes of pixels
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t clrUsed;
    uint32_t clrImportant;
};
static_assert(sizeof(QVBitmapInfoHeader) == 40);
static_assert(std::endian::native == std::endian::little);

constexpr uint32_t QV_BI_RGB = 0;

// Bytes of one row of width pixels of bits each, padded to 4 bytes.
inline uint64_t qvBmpRowBytes(int64_t width, uint32_t bits)
{
    const uint64_t w = static_cast<uint64_t>(width < 0 ? -width : width);
    return (w * bits + 31) / 32 * 4;
}

// Whether rows x rowBytes bytes fit in size bytes, without overflow.
inline bool qvBmpRowsFit(uint64_t rows, uint64_t rowBytes, uint64_t size)
{
    return rows == 0 || rowBytes <= size / rows;
}

class IQVImage {
public:
    // Reads the file, replacing what the object held. 1 or 0.
    virtual int Load(const char* path) = 0;
    // Writes what the object holds. 1 or 0.
    virtual int Save(const char* path) = 0;
    // Takes a header and header->sizeImage bytes of pixels (the class may
    // refuse a header it cannot hold). 1 or 0.
    virtual int SetBits(const QVBitmapInfoHeader* header, const void* pixels) = 0;
    // Copies the header and the pixels out; either may be null (call once
    // with null pixels to learn header->sizeImage). 1.
    virtual int GetBits(QVBitmapInfoHeader* header, void* pixels) = 0;
    virtual ~IQVImage() = default;
};
