/*
 * Loads and saves PNG files through libpng and trades the same pixels with callers as one block.
 * Load and SetBits empty the record first, fill in its size and depth, and let Alloc derive the
 * stride, byte count and buffers. libpng then works through the row table, which maps its
 * top-first rows onto the bottom-up block. Once a jump point is set, a libpng error lands back in
 * ReadPng or WritePng, which destroys the libpng structs and returns false; the record itself is
 * freed by Load or Save.
 */
#include "CQVImagePng.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <png.h>

#include "qvDebug.h"

namespace {

// libpng reports through these: an error jumps back to the jump point of
// the call that met it, and neither prints anything.
[[noreturn]] void PngError(png_structp png, png_const_charp)
{
    // libpng requires that its error handler does not return; the jump makes setjmp yield 1 in
    // ReadPng or WritePng.
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp)
{
}

// Reads the signature: at the start of the file, or behind a 128-byte
// prefix. On success the file stands right after the signature.
bool qvPngCheckSig(FILE* file)
{
    uint8_t head[8];
    qvDebugOut("reading %d bytes", static_cast<int>(sizeof(head)));
    if (fread(head, 1, sizeof(head), file) != sizeof(head))
        return false;
    if (png_sig_cmp(head, 0, sizeof(head)) == 0)
        return true;
    uint8_t more[128];
    qvDebugOut("reading %d bytes", static_cast<int>(sizeof(more)));
    // The 8 bytes already read count towards the prefix, so the last 8 of these 128 are file bytes
    // 128 to 135.
    if (fread(more, 1, sizeof(more), file) == sizeof(more) &&
        png_sig_cmp(more + sizeof(more) - 8, 0, 8) == 0)
        return true;
    qvDebugOut("err_not_a_png");
    return false;
}

// Read transform of 2-bit rows: four 2-bit samples a byte become two 4-bit
// samples a byte, values unchanged. Worked from the end of the row, one
// output byte (two samples) at a time: output byte k is read from input
// byte k / 2, which no later step (a lower k) overwrites before reading.
void qvPngExpandRow(png_structp, png_row_infop row, png_bytep data)
{
    if (row->bit_depth != 2 || row->channels != 1)
        return;
    const png_uint_32 width = row->width;
    const size_t bytes = (static_cast<size_t>(width) + 1) / 2;
    // Example: input byte 0xE4 holds samples 3, 2, 1, 0. Step k = 1 stores 0x10, then k = 0 still
    // finds 0xE4 in byte 0 and stores 0x32.
    for (size_t k = bytes; k-- > 0;) {
        const size_t s0 = 2 * k, s1 = 2 * k + 1;
        const uint8_t hi = (data[s0 / 4] >> (6 - 2 * (s0 % 4))) & 3;
        // An odd width has no second sample for the last byte, so its low half becomes 0.
        const uint8_t lo = s1 < width ? (data[s1 / 4] >> (6 - 2 * (s1 % 4))) & 3 : 0;
        data[k] = static_cast<uint8_t>(hi << 4 | lo);
    }
    row->bit_depth = 4;
    row->pixel_depth = 4;
    row->rowbytes = bytes;
}

} // namespace

CQVImagePng::~CQVImagePng()
{
    Free();
}

void CQVImagePng::Free()
{
    free(m_img.palette);
    free(m_img.rows);
    free(m_img.pixels);
    // Nulls the pointers, so a second Free, as when Load cleans up after a failed Alloc, releases
    // nothing twice.
    m_img = QVPngImage{};
}

bool CQVImagePng::Alloc()
{
    // Rounds the row up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, which gives 16
    // bytes. The 64-bit product keeps a large width from wrapping before the size check.
    const uint64_t stride = (static_cast<uint64_t>(m_img.width) * m_img.bitsPerPixel + 31) / 32 * 4;
    if (m_img.width == 0 || m_img.height == 0 || !qvBmpRowsFit(m_img.height, stride, 0xFFFFFFFFu)) {
        Free();
        return false;
    }
    const uint64_t bytes = stride * m_img.height;
    m_img.rowStride = static_cast<uint32_t>(stride);
    m_img.imageBytes = static_cast<uint32_t>(bytes);
    m_img.palette =
        m_img.paletteEntries ? static_cast<uint8_t*>(calloc(m_img.paletteEntries, 3)) : nullptr;
    m_img.rows = static_cast<uint8_t**>(malloc(sizeof(uint8_t*) * m_img.height));
    // Zeroed, so the padding at the end of each row is 0.
    m_img.pixels = static_cast<uint8_t*>(calloc(bytes, 1));
    if ((m_img.paletteEntries && !m_img.palette) || !m_img.rows || !m_img.pixels) {
        Free();
        return false;
    }
    // With height 3, rows[0] points at the third block row and rows[2] at the first.
    for (uint32_t i = 0; i < m_img.height; ++i)
        m_img.rows[i] = m_img.pixels + static_cast<size_t>(m_img.height - 1 - i) * stride;
    return true;
}

bool CQVImagePng::ReadPng(FILE* file)
{
    if (!qvPngCheckSig(file))
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    png_infop end = png_create_info_struct(png);
    // Also taken when an info struct could not be made. The jump point has to be set before the
    // calls below, because PngError has nowhere else to land.
    if (!info || !end || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, &end);
        return false;
    }
    png_init_io(png, file);
    // qvPngCheckSig has consumed the signature, so libpng must start at the first chunk.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    png_uint_32 width, height;
    int depth, type;
    png_get_IHDR(png, info, &width, &height, &depth, &type, nullptr, nullptr, nullptr);
    // Kept because the second png_get_IHDR reports the depth after the transforms, while the grey
    // ramp needs the file's own.
    const int fileDepth = depth;
    const bool palette = type == PNG_COLOR_TYPE_PALETTE;
    if (type & PNG_COLOR_MASK_ALPHA)
        png_set_strip_alpha(png);
    if (type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA)
        png_set_bgr(png);
    if (depth == 2) {
        png_set_read_user_transform_fn(png, qvPngExpandRow);
        // Announces the widened samples, so that libpng sizes its rows for 4 bits and reports
        // depth 4 after the update.
        png_set_user_transform_info(png, nullptr, 4, 1);
    }
    if (depth == 16)
        png_set_strip_16(png);
    png_set_interlace_handling(png);
    // Applies the transforms requested above to info; they must all be set before this call, and
    // the getters after it describe the rows as delivered.
    png_read_update_info(png, info);
    png_get_IHDR(png, info, &width, &height, &depth, &type, nullptr, nullptr, nullptr);

    m_img.width = width;
    m_img.height = height;
    // Examples: 8-bit RGBA without its alpha gives 3 x 8 = 24, 16-bit grey gives 8, a 2-bit
    // palette image gives 4.
    m_img.bitsPerPixel = png_get_channels(png, info) * static_cast<uint32_t>(depth);
    m_img.paletteEntries = m_img.bitsPerPixel <= 8 ? 1u << m_img.bitsPerPixel : 0;
    m_img.topDown = 0;
    m_img.alpha = (type & PNG_COLOR_MASK_ALPHA) != 0;
    // Raised as a libpng error so that the jump above also destroys the read structs.
    if (!Alloc())
        png_error(png, "out of memory");

    png_colorp plte = nullptr;
    int entries = 0;
    if (palette && png_get_PLTE(png, info, &plte, &entries) == PNG_INFO_PLTE) {
        // Copies no more entries than the table holds. A shorter PLTE leaves the remaining entries
        // black, since Alloc zeroed them.
        const uint32_t n = static_cast<uint32_t>(entries) < m_img.paletteEntries
            ? static_cast<uint32_t>(entries)
            : m_img.paletteEntries;
        memcpy(m_img.palette, plte, static_cast<size_t>(n) * 3);
    } else if (!palette && m_img.paletteEntries) {
        // The grey ramp of the file's bit depth (16 counts as 8).
        const uint32_t levels = 1u << (fileDepth > 8 ? 8 : fileDepth);
        // A 2-bit file gives 0, 85, 170, 255 in entries 0 to 3; entries 4 to 15 of its widened
        // table stay 0.
        for (uint32_t i = 0; i < levels && i < m_img.paletteEntries; ++i)
            memset(m_img.palette + 3 * i, static_cast<int>(i * 255 / (levels - 1)), 3);
    }
    png_read_image(png, m_img.rows);
    // Reads on to the end chunk, so a file cut off after its pixels still fails to load.
    png_read_end(png, end);
    png_destroy_read_struct(&png, &info, &end);
    return true;
}

bool CQVImagePng::WritePng(FILE* file)
{
    if (!m_img.pixels)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, 6);
    const uint32_t bits = m_img.bitsPerPixel;
    int type, depth;
    if (bits == 24 || bits == 32) {
        type = bits == 32 && m_img.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
        depth = 8;
        png_set_compression_mem_level(png, 9);
    } else if (bits <= 8) {
        // A greyscale image from Load is also written as a palette image, with its grey ramp as
        // the palette.
        type = PNG_COLOR_TYPE_PALETTE;
        depth = static_cast<int>(bits);
        png_set_PLTE(png, info, reinterpret_cast<png_colorp>(m_img.palette),
                     static_cast<int>(m_img.paletteEntries));
    } else {
        // Reached by counts between 9 and 31 other than 24, for instance 16, which SetBits
        // accepts.
        png_error(png, "bit count");
    }
    png_set_IHDR(png, info, m_img.width, m_img.height, depth, type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The block has 4 bytes a pixel but the file gets 3; the filler setting makes libpng skip the
    // fourth.
    if (bits == 32 && !m_img.alpha)
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    if (bits >= 24)
        png_set_bgr(png);
    png_write_image(png, m_img.rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

int CQVImagePng::Load(const char* path)
{
    // The old image goes before the path is looked at, so even a null path leaves the object
    // empty.
    Free();
    FILE* file = path ? fopen(path, "rbe") : nullptr;
    const bool ok = file && ReadPng(file);
    if (file)
        fclose(file);
    if (!ok) {
        qvDebugOut("error");
        Free();
        return 0;
    }
    return 1;
}

int CQVImagePng::Save(const char* path)
{
    // Without held pixels the file is not opened, so an existing one is not truncated.
    FILE* file = path && m_img.pixels ? fopen(path, "wbe") : nullptr;
    bool ok = file && WritePng(file);
    // Closing flushes buffered bytes, so a write error may show only here.
    if (file)
        ok = fclose(file) == 0 && ok;
    if (!ok) {
        qvDebugOut("error");
        Free();
        return 0;
    }
    return 1;
}

int CQVImagePng::SetBits(const QVBitmapInfoHeader* header, const void* pixels)
{
    if (!header)
        return 0;
    // From here on a refused header also loses the old image; only a null header keeps it.
    Free();
    if (header->width <= 0 || header->height <= 0 || header->bitCount == 0 || header->bitCount > 32)
        return 0;
    m_img.width = static_cast<uint32_t>(header->width);
    m_img.height = static_cast<uint32_t>(header->height);
    m_img.bitsPerPixel = header->bitCount;
    if (!Alloc())
        return 0;
    if (header->sizeImage > m_img.imageBytes) {
        Free();
        return 0;
    }
    // An image size below the block's leaves the tail zero, and an image size of 0 copies nothing.
    if (pixels)
        memcpy(m_img.pixels, pixels, header->sizeImage);
    return 1;
}

// The pixel buffer needs room for the full image size; a first call with null pixels tells how
// much.
int CQVImagePng::GetBits(QVBitmapInfoHeader* header, void* pixels)
{
    if (header) {
        header->width = static_cast<int32_t>(m_img.width);
        header->height = static_cast<int32_t>(m_img.height);
        header->planes = 1;
        header->bitCount = static_cast<uint16_t>(m_img.bitsPerPixel);
        header->compression = QV_BI_RGB;
        header->sizeImage = m_img.imageBytes;
    }
    if (pixels && m_img.pixels)
        memcpy(pixels, m_img.pixels, m_img.imageBytes);
    return 1;
}
