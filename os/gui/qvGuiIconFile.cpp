#include "qvGuiIconFile.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

constexpr uint32_t kMaxSide = 256;
constexpr size_t kDirHeader = 6;
constexpr size_t kDirEntry = 16;

uint32_t Le16(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t Le32(const uint8_t* p)
{
    return Le16(p) | Le16(p + 2) << 16;
}

// One directory entry's bitmap into image. false for anything but an
// uncompressed 24- or 32-bit bitmap that lies inside the file.
bool ParseEntry(const std::vector<uint8_t>& file, const uint8_t* entry, QVGuiIconFileImage* image)
{
    const size_t size = file.size();
    const uint32_t bytes = Le32(entry + 8), offset = Le32(entry + 12);
    if (offset > size || bytes > size - offset || bytes < 40)
        return false;
    const uint8_t* bmp = file.data() + offset;
    const uint32_t headerSize = Le32(bmp);
    const int32_t w = int32_t(Le32(bmp + 4)), h2 = int32_t(Le32(bmp + 8));
    const uint32_t bits = Le16(bmp + 14), compression = Le32(bmp + 16);
    if (headerSize < 40 || headerSize > bytes || w <= 0 || h2 <= 0 || (h2 & 1) ||
        uint32_t(w) > kMaxSide || uint32_t(h2 / 2) > kMaxSide || (bits != 24 && bits != 32) ||
        compression != 0)
        return false;
    const uint32_t h = uint32_t(h2 / 2);
    const uint64_t colourStride = (uint64_t(w) * bits + 31) / 32 * 4;
    const uint64_t maskStride = (uint64_t(w) + 31) / 32 * 4;
    if (headerSize + colourStride * h + maskStride * h > bytes)
        return false;
    const uint8_t* colour = bmp + headerSize;
    const uint8_t* mask = colour + colourStride * h;
    // A 32-bit image whose alpha is all zero is an old one that relies on
    // its mask.
    bool anyAlpha = false;
    if (bits == 32)
        for (uint32_t y = 0; y < h && !anyAlpha; ++y)
            for (int32_t x = 0; x < w && !anyAlpha; ++x)
                anyAlpha = colour[y * colourStride + x * 4 + 3] != 0;
    try {
        image->argb.assign(size_t(w) * h, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t y = 0; y < h; ++y) {
        // Row y of the picture is row h - 1 - y of the file.
        const uint8_t* c = colour + (h - 1 - y) * colourStride;
        const uint8_t* m = mask + (h - 1 - y) * maskStride;
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = c + size_t(x) * (bits / 8);
            const uint32_t a = anyAlpha ? p[3] : ((m[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255);
            image->argb[size_t(y) * w + x] =
                a << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
    }
    image->width = uint32_t(w);
    image->height = h;
    return true;
}

} // namespace

bool qvGuiReadSmallFile(const char* path, uint32_t maxBytes, std::vector<uint8_t>* data)
{
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (!f)
        return false;
    bool ok = false;
    if (fseek(f, 0, SEEK_END) == 0) {
        const long size = ftell(f);
        if (size > 0 && uint64_t(size) <= maxBytes && fseek(f, 0, SEEK_SET) == 0) {
            try {
                data->resize(size_t(size));
                ok = fread(data->data(), 1, data->size(), f) == data->size();
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
    }
    fclose(f);
    return ok;
}

bool qvGuiParseIconFile(const std::vector<uint8_t>& file, uint32_t type, QVGuiIconFileImage* image)
{
    const uint8_t* d = file.data();
    if (file.size() < kDirHeader + kDirEntry || Le16(d) != 0 || Le16(d + 2) != type)
        return false;
    const size_t count = std::min<size_t>(Le16(d + 4), (file.size() - kDirHeader) / kDirEntry);
    bool found = false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = d + kDirHeader + i * kDirEntry;
        QVGuiIconFileImage candidate;
        if (!ParseEntry(file, entry, &candidate))
            continue;
        if (type == QV_ICONFILE_CURSOR) {
            candidate.hotX = int32_t(std::min(Le16(entry + 4), candidate.width - 1));
            candidate.hotY = int32_t(std::min(Le16(entry + 6), candidate.height - 1));
            *image = std::move(candidate);
            return true; // a cursor shows its first image
        }
        if (!found || candidate.width * candidate.height > image->width * image->height) {
            *image = std::move(candidate);
            found = true;
        }
    }
    return found;
}
