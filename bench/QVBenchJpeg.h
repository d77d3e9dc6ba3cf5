// The direct libjpeg encode the picture and codec benchmarks measure the
// engine's JPEG code against: RGB rows at quality 75 into memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// Encodes w x h RGB24 rows of `stride` bytes into out (room bytes); gives
// the size written.
inline unsigned long qvBenchJpegEncode(const uint8_t* rgb, size_t stride, uint32_t w, uint32_t h,
                                       uint8_t* out, unsigned long room)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = out;
    unsigned long size = room;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 75, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(rgb) + c.next_scanline * stride;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return size;
}
