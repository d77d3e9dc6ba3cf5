// BMP files of 24 or 32 bits a pixel without a colour table: the 14-byte
// file header, the 40-byte info header and the pixels right behind them.
// The pixels are exchanged exactly as the file holds them (bottom-up rows
// for a positive height, rows padded to 4 bytes, B, G, R(, X) order).
//
// Load refuses every other file: another bit count, no "BM", anything
// between the headers and the pixels or after them (file size - 54 must
// equal the image size) and an image size below height x the padded row.
// Save writes a positive height: a top-down image (negative height) is
// written with its rows reversed, so the file shows the same picture.
#pragma once
#include "CQVImageBlock.h"

class CQVImageBmp final : public CQVImageBlock {
public:
    CQVImageBmp() = default;

    int Load(const char* path) override;
    // 0 when no pixels are held or a byte cannot be written.
    int Save(const char* path) override;
};
