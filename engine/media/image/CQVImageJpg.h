// JPEG files through CAVVideoJpeg. The pixels are rows top row first,
// R, G, B (1 byte of grey for a greyscale JPEG), each row padded to a
// multiple of 4 bytes; the header's image size is height x that stride,
// and its height is positive although the rows come top first.
#pragma once
#include "CAVVideoJpeg.h"
#include "CQVImageBlock.h"

class CQVImageJpg final : public CQVImageBlock {
public:
    CQVImageJpg() = default;

    // Reads and decodes the whole file. 1, or 0 for a file that cannot be
    // read or does not decode (nothing held changes then).
    int Load(const char* path) override;
    // Codes the held pixels as a 24-bit image of the header's width and
    // height. 0 when no 24-bit pixels of that size are held, or the file
    // cannot be written.
    int Save(const char* path) override;

private:
    CAVVideoJpeg m_coder;
};
