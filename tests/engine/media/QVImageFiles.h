// Image files written byte by byte for the image tests: BMP headers put
// together by hand, PNG and JPEG through libpng and libjpeg directly (not
// through the classes under test), so that a test can make exactly the
// file a case needs (2-bit grey, 16-bit, a prefix, 4097 pixels wide...).
#pragma once
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace qvimgtest {

using Bytes = std::vector<uint8_t>;

inline void PutLE(Bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A BMP file: headers, `between` bytes (colour table or gap), pixels.
// The image size field says sizeImage (default: the pixel bytes).
inline Bytes Bmp(int32_t width, int32_t height, uint16_t bits, const Bytes& pixels,
                 uint32_t between = 0, int64_t sizeImage = -1)
{
    Bytes b{'B', 'M'};
    PutLE(b, static_cast<uint32_t>(54 + between + pixels.size()), 4);
    PutLE(b, 0, 4);
    PutLE(b, 54 + between, 4);
    PutLE(b, 40, 4);
    PutLE(b, static_cast<uint32_t>(width), 4);
    PutLE(b, static_cast<uint32_t>(height), 4);
    PutLE(b, 1, 2);
    PutLE(b, bits, 2);
    PutLE(b, 0, 4);
    PutLE(b, static_cast<uint32_t>(sizeImage < 0 ? pixels.size() : sizeImage), 4);
    PutLE(b, 2835, 4);
    PutLE(b, 2835, 4);
    PutLE(b, between / 4, 4);
    PutLE(b, 0, 4);
    b.insert(b.end(), between, 0x11);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

inline void Write(const std::string& path, const Bytes& b)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A PNG in memory: rows as libpng takes them (packed samples, big-endian
// 16-bit), with an optional palette of R, G, B triples.
inline Bytes Png(uint32_t width, uint32_t height, int depth, int type,
                 const std::vector<Bytes>& rows, const Bytes& palette = {})
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            Bytes* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, depth, type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty())
        png_set_PLTE(png, info, reinterpret_cast<png_colorp>(const_cast<uint8_t*>(palette.data())),
                     static_cast<int>(palette.size() / 3));
    png_write_info(png, info);
    for (const Bytes& r : rows)
        png_write_row(png, r.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A baseline (or progressive) JPEG in memory of width x height with the given components
// (3 RGB or 1 grey), rows without padding; libjpeg's own memory
// destination, so any width works.
inline Bytes Jpeg(uint32_t width, uint32_t height, int components, const Bytes& pixels,
                  bool progressive = false)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = components;
    c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    if (progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels.data()) +
            static_cast<size_t>(c.next_scanline) * width * components;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(mem, mem + size);
    jpeg_destroy_compress(&c);
    free(mem);
    return out;
}

// A JPEG of one colour (0x00RRGGBB), 80 x 60 (video size mode 0).
inline Bytes SolidJpeg(uint32_t colour)
{
    Bytes rgb(80 * 60 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = uint8_t(colour >> 16);
        rgb[i + 1] = uint8_t(colour >> 8);
        rgb[i + 2] = uint8_t(colour);
    }
    return Jpeg(80, 60, 3, rgb);
}

} // namespace qvimgtest
