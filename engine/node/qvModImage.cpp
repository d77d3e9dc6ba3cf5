// Image conversion of the ImageConvert util command. Each image class
// hands out its pixels in its own layout (BMP as the file holds them, PNG
// bottom-up B, G, R rows or palette indices, JPEG top-down R, G, B rows,
// rows padded to 4 bytes), so the pixels are first turned into top-down
// RGB rows without padding, resized there, and handed to the output class
// in its own layout.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CQVImageBmp.h"
#include "CQVImageJpg.h"
#include "CQVImagePng.h"
#include "CQVModCommand.h"
#include "CQVSandbox.h"
#include "qvFile.h"
#include "qvImg.h"
#include "qvOsFile.h"

namespace {

constexpr uint32_t kMaxSide = 16384;

enum Kind {
    kNone,
    kBmp,
    kPng,
    kJpg
};

Kind KindOf(const char* path)
{
    const char* dot = strrchr(path, '.');
    if (!dot || strchr(dot, '/'))
        return kNone;
    if (strcasecmp(dot + 1, "bmp") == 0)
        return kBmp;
    if (strcasecmp(dot + 1, "png") == 0)
        return kPng;
    if (strcasecmp(dot + 1, "jpg") == 0)
        return kJpg;
    return kNone;
}

std::unique_ptr<IQVImage> NewImage(Kind kind)
{
    switch (kind) {
    case kBmp:
        return std::make_unique<CQVImageBmp>();
    case kPng:
        return std::make_unique<CQVImagePng>();
    case kJpg:
        return std::make_unique<CQVImageJpg>();
    default:
        return nullptr;
    }
}

// A pixel of `bits` (1, 4 or 8) at column x of a row, as an index.
uint32_t Index(const uint8_t* row, uint32_t x, uint32_t bits)
{
    const uint32_t bit = x * bits;
    const uint32_t shift = 8 - bits - bit % 8;
    return (row[bit / 8] >> shift) & ((1u << bits) - 1);
}

// The loaded image's pixels as top-down RGB rows of width x 3 bytes.
bool ToRGB(Kind kind, IQVImage& image, std::vector<uint8_t>& rgb, uint32_t* width, uint32_t* height)
{
    QVBitmapInfoHeader h{};
    if (!image.GetBits(&h, nullptr) || h.width <= 0 || h.height == 0)
        return false;
    const uint32_t w = uint32_t(h.width);
    const uint32_t rows = uint32_t(h.height < 0 ? -int64_t(h.height) : h.height);
    const uint32_t bits = h.bitCount;
    const uint64_t stride = qvBmpRowBytes(w, bits);
    if (w > kMaxSide || rows > kMaxSide || !qvBmpRowsFit(rows, stride, h.sizeImage))
        return false;
    std::vector<uint8_t> block(h.sizeImage);
    if (!image.GetBits(&h, block.data()))
        return false;
    // BMP rows run bottom-up for a positive height, PNG always, JPEG never.
    const bool bottomUp = kind == kPng || (kind == kBmp && h.height > 0);
    const uint8_t* palette = nullptr;
    uint32_t entries = 0;
    if (kind == kPng && bits <= 8) {
        const QVPngImage& png = static_cast<CQVImagePng&>(image).Image();
        palette = png.palette;
        entries = png.paletteEntries;
    }
    const bool grey = kind == kJpg && bits == 8;
    if (!(bits == 24 || bits == 32 || grey || (palette && (bits == 1 || bits == 4 || bits == 8))))
        return false;
    rgb.assign(size_t(w) * rows * 3, 0);
    for (uint32_t y = 0; y < rows; y++) {
        const uint8_t* src = block.data() + (bottomUp ? rows - 1 - y : y) * stride;
        uint8_t* out = rgb.data() + size_t(y) * w * 3;
        for (uint32_t x = 0; x < w; x++, out += 3) {
            if (palette) {
                const uint32_t i = Index(src, x, bits);
                if (i < entries)
                    memcpy(out, palette + i * 3, 3);
            } else if (grey) {
                out[0] = out[1] = out[2] = src[x];
            } else if (kind == kJpg) {
                memcpy(out, src + x * 3, 3);
            } else {
                const uint8_t* p = src + x * (bits / 8);
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
            }
        }
    }
    *width = w;
    *height = rows;
    return true;
}

// Top-down RGB rows into the output class's layout: JPEG top-down R, G, B,
// BMP and PNG bottom-up B, G, R; 24 bits, rows padded to 4 bytes.
bool FromRGB(Kind kind, IQVImage& image, const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h)
{
    const uint64_t stride = qvBmpRowBytes(w, 24);
    std::vector<uint8_t> block(size_t(stride * h), 0);
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t* src = rgb.data() + size_t(y) * w * 3;
        uint8_t* dst = block.data() + (kind == kJpg ? y : h - 1 - y) * stride;
        if (kind == kJpg) {
            memcpy(dst, src, size_t(w) * 3);
            continue;
        }
        for (uint32_t x = 0; x < w; x++) {
            dst[x * 3] = src[x * 3 + 2];
            dst[x * 3 + 1] = src[x * 3 + 1];
            dst[x * 3 + 2] = src[x * 3];
        }
    }
    QVBitmapInfoHeader header{};
    header.size = sizeof(header);
    header.width = int32_t(w);
    header.height = int32_t(h);
    header.planes = 1;
    header.bitCount = 24;
    header.compression = QV_BI_RGB;
    header.sizeImage = uint32_t(block.size());
    return image.SetBits(&header, block.data()) == 1;
}

} // namespace

bool qvModImageFit(uint32_t w, uint32_t h, uint32_t W, uint32_t H, uint32_t* outW, uint32_t* outH)
{
    if (w == 0 || h == 0)
        return false;
    uint64_t ow = w, oh = h;
    if (W && H) {
        // Fits inside W x H: the side that binds is found by cross products.
        if (uint64_t(w) * H < uint64_t(W) * h) {
            ow = uint64_t(H) * w / h;
            oh = H;
        } else {
            ow = W;
            oh = uint64_t(W) * h / w;
        }
    } else if (W) {
        ow = W;
        oh = uint64_t(W) * h / w;
    } else if (H) {
        oh = H;
        ow = uint64_t(H) * w / h;
    }
    // A very thin picture keeps at least one pixel on its short side.
    ow = ow ? ow : 1;
    oh = oh ? oh : 1;
    if (ow > kMaxSide || oh > kMaxSide)
        return false;
    *outW = uint32_t(ow);
    *outH = uint32_t(oh);
    return true;
}

int qvModImageLoadRGB(const char* path, std::vector<uint8_t>& rgb, uint32_t* width,
                      uint32_t* height)
{
    const Kind kind = KindOf(path);
    std::unique_ptr<IQVImage> image = NewImage(kind);
    return image && image->Load(path) && ToRGB(kind, *image, rgb, width, height) ? 1 : 0;
}

int qvModImageConvert(const char* in, const char* out, uint32_t width, uint32_t height)
{
    const Kind inKind = KindOf(in), outKind = KindOf(out);
    if (inKind == kNone || outKind == kNone)
        return 0;
    // Both files are reached through their checked folders: the input is
    // read from the file opened there, the output written anew in place.
    CQVSandboxFile inFile, outFile;
    if (!inFile.Open(in) || !outFile.Open(out))
        return 0;
    const int fd = inFile.OpenRead();
    if (fd < 0)
        return 0;
    int ok = 0;
    if (inKind == outKind && width == 0 && height == 0) {
        ok = outFile.CopyFrom(fd, false);
    } else {
        std::unique_ptr<IQVImage> src = NewImage(inKind), dst = NewImage(outKind);
        std::vector<uint8_t> rgb, scaled;
        uint32_t w = 0, h = 0, ow = 0, oh = 0;
        if (src && dst && src->Load(qvOsFdPath(fd).c_str()) && ToRGB(inKind, *src, rgb, &w, &h) &&
            qvModImageFit(w, h, width, height, &ow, &oh)) {
            scaled.resize(size_t(ow) * oh * 3);
            ok = qvImgResizeRGB24(rgb.data(), w, h, scaled.data(), ow, oh) &&
                FromRGB(outKind, *dst, scaled, ow, oh) &&
                outFile.WriteByPath(0666, [&](const char* path) { return dst->Save(path) != 0; });
        }
    }
    qvOsFdClose(fd);
    return ok ? 1 : 0;
}
