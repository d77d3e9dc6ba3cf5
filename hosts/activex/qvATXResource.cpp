/*
 * Draws the icons pixel by pixel and looks up the strings by number. An unknown id gives a null
 * picture or an empty string, never an error.
 */
#include "qvATXResource.h"

#include <vector>

namespace {

constexpr uint32_t kIconSide = 32;

// A disc of one colour with a ring of another, the icons' whole design:
// the module's blue and white, the flash's orange and white.
QVOsImage* Disc(uint32_t fill, uint32_t ring)
{
    // Zero is fully transparent, so the corners outside the disc stay clear.
    std::vector<uint32_t> argb(size_t(kIconSide) * kIconSide, 0);
    // 15.5, between pixels 15 and 16, which keeps the disc symmetric.
    const float centre = (kIconSide - 1) / 2.0f;
    for (uint32_t y = 0; y < kIconSide; ++y) {
        for (uint32_t x = 0; x < kIconSide; ++x) {
            const float dx = float(x) - centre, dy = float(y) - centre;
            const float r2 = dx * dx + dy * dy;
            // Squared distances save the root. Pixel (15, 5) gives 110.5, between 81 and 144, so
            // it is ring; pixel (0, 0) gives 480.5, above 240.25, and stays clear.
            if (r2 <= 15.5f * 15.5f)
                argb[size_t(y) * kIconSide + x] = r2 >= 9.0f * 9.0f && r2 <= 12.0f * 12.0f
                    ? 0xFF000000 | ring
                    : 0xFF000000 | fill;
        }
    }
    return qvOsGuiCreateImage(argb.data(), kIconSide, kIconSide);
}

} // namespace

QVOsImage* qvATXLoadIcon(uint32_t id)
{
    switch (id) {
    case QV_ATX_ICON_MODULE:
        return Disc(0x1E64C8, 0xFFFFFF);
    case QV_ATX_ICON_FLASH:
        return Disc(0xF08C1E, 0xFFFFFF);
    default:
        return nullptr;
    }
}

const char* qvATXString(uint32_t id)
{
    switch (id) {
    case 200:
        return "General";
    case 300:
        return "Quovanta客户端有新版本：%s，是否下载安装？";
    case 301:
        return "Quovanta客户端下载完成，是否安装？";
    case 401:
        return "Quovanta client has a new version: %s, download and install ?";
    case 402:
        return "Quovanta client is complete download, whether install it？";
    default:
        return "";
    }
}
