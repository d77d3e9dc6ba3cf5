// Pictures: icons and menu bitmaps as ARGB pixels, icon files, and their
// drawing over a background.
#include <new>

#include "qvGuiIconFile.h"
#include "qvGuiImage.h"
#include "qvOsGuiDesktop.h"

namespace {

// Icon files beyond this size are refused before they are read.
constexpr uint32_t kMaxIconFile = 1 << 20;

// Returns an image of zeroed pixels that the caller owns, or null for a zero or too large side or
// when memory runs out. The sides are checked before the allocation, which bounds its size.
QVOsImage* NewImage(uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0 || width > QV_IMAGE_MAX_SIDE || height > QV_IMAGE_MAX_SIDE)
        return nullptr;
    QVOsImage* image = new (std::nothrow) QVOsImage;
    if (!image)
        return nullptr;
    try {
        image->argb.resize(size_t(width) * height);
    } catch (const std::bad_alloc&) {
        delete image;
        return nullptr;
    }
    image->width = width;
    image->height = height;
    return image;
}

// Blends each colour channel by the alpha in the top byte, adding 127 to round to nearest.
// Foreground 200 over 100 at alpha 128 gives (25600 + 12700 + 127) / 255 = 150. Alpha 255 gives
// exactly the foreground, 0 exactly the background, and the result's top byte is 0.
uint32_t Mix(uint32_t argb, uint32_t back)
{
    const uint32_t a = argb >> 24;
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const uint32_t fg = (argb >> shift) & 0xFF, bg = (back >> shift) & 0xFF;
        out |= ((fg * a + bg * (255 - a) + 127) / 255) << shift;
    }
    return out;
}

} // namespace

QVOsImage* qvOsGuiCreateImage(const uint32_t* argb, uint32_t width, uint32_t height)
{
    if (!argb)
        return nullptr;
    QVOsImage* image = NewImage(width, height);
    // NewImage already sized the vector to this count, so the assignment fits its storage and
    // needs no further allocation.
    if (image)
        image->argb.assign(argb, argb + size_t(width) * height);
    return image;
}

QVOsImage* qvOsGuiLoadIconFile(const char* path)
{
    std::vector<uint8_t> file;
    QVGuiIconFileImage icon;
    // The file is parsed only if it could be read within the size limit.
    if (!qvGuiReadSmallFile(path, kMaxIconFile, &file) ||
        !qvGuiParseIconFile(file, QV_ICONFILE_ICON, &icon))
        return nullptr;
    return qvOsGuiCreateImage(icon.argb.data(), icon.width, icon.height);
}

QVOsImage* qvOsGuiCopyImage(const QVOsImage* image)
{
    // The copy has pixels of its own, so either image can be destroyed first.
    return image ? qvOsGuiCreateImage(image->argb.data(), image->width, image->height) : nullptr;
}

void qvOsGuiDestroyImage(QVOsImage* image)
{
    delete image;
}

int qvOsGuiImageInfo(const QVOsImage* image, uint32_t* width, uint32_t* height)
{
    if (!image)
        return 0;
    if (width)
        *width = image->width;
    if (height)
        *height = image->height;
    return 1;
}

int qvOsGuiImagePixels(const QVOsImage* image, std::vector<uint32_t>* argb)
{
    if (!image || !argb)
        return 0;
    *argb = image->argb;
    return 1;
}

// The picture is mixed with the one colour backRGB, not with what the canvas holds, so the caller
// passes the colour that lies behind it. The mixing goes to a temporary buffer and leaves the
// image unchanged.
int qvGuiDrawImage(QVOsDC* dc, const QVOsRect& target, const QVOsImage& image, uint32_t backRGB)
{
    if (!dc || image.argb.empty())
        return 0;
    std::vector<uint32_t> mixed;
    try {
        mixed.resize(image.argb.size());
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = Mix(image.argb[i], backRGB);
    // Rows are packed, so the stride is 4 bytes per pixel: 64 for a 16-pixel icon.
    return qvOsGuiDrawBGRX(dc, target, reinterpret_cast<const uint8_t*>(mixed.data()), image.width,
                           image.height, image.width * 4);
}
