// JPEG coding of RGB rows in memory with libjpeg (6.2 API), for the image
// class CQVImageJpg and the JPEG video codec. Rows are top row first,
// 3 bytes a pixel (R, G, B; greyscale JPEGs decode to 1 byte a pixel), and
// lie width x components rounded up to a multiple of 4 bytes apart.
//
// Every libjpeg error, corrupt or truncated data included, ends the one
// call with 0 (an error manager that jumps back); the library's messages
// are not printed. Decoding never reads past the given bytes (data that end
// early answer 0) and encoding never writes past the given room (a room too
// small answers 0).
//
// Threads: one object per thread at a time (it holds only the quality).
#pragma once
#include <cstdint>

class CAVVideoJpeg {
public:
    static constexpr uint32_t kMaxWidth = 4096;

    CAVVideoJpeg() = default;

    // Without out: *width, *height and *size := height x components x
    // width (no row padding) from the header alone. With out: decodes into
    // out, whose room *size must hold height rows at the padded stride;
    // then *width, *height and *size (again without padding). 1, or 0 for
    // data that do not decode, a width above 4096 or too little room.
    int Decode(const uint8_t* data, uint32_t dataSize, uint8_t* out, uint32_t* size,
               uint32_t* width, uint32_t* height) const;
    // Codes width x height RGB rows (rowsSize bytes, at least height x the
    // padded stride) at the quality (75, baseline tables) into out; *size:
    // the room in, the coded bytes out. 1, or 0 for a width above 4096, an
    // empty image, short rows or a room too small.
    int Encode(const uint8_t* rows, uint32_t rowsSize, uint32_t width, uint32_t height,
               uint8_t* out, uint32_t* size) const;

private:
    int m_quality = 75;
};
