// What CQVImageBmp and CQVImageJpg hold in common: the 40-byte header and
// one pixel block of its image size, exchanged whole through SetBits and
// GetBits. A fresh object holds a zeroed header and no block.
#pragma once
#include <cstddef>
#include <cstdint>

#include "IQVImage.h"

class CQVImageBlock : public IQVImage {
public:
    CQVImageBlock() = default;
    ~CQVImageBlock() override;
    CQVImageBlock(const CQVImageBlock&) = delete;
    CQVImageBlock& operator=(const CQVImageBlock&) = delete;

    // No header: 0. A header whose image size differs from the held
    // block's drops the block. No pixels: 1 without storing the header.
    // Otherwise the block (of the header's image size) takes a copy of the
    // pixels and the header is stored: 1, or 0 when memory runs out.
    int SetBits(const QVBitmapInfoHeader* header, const void* pixels) override;
    // The stored header and the whole block, each when asked. 1.
    int GetBits(QVBitmapInfoHeader* header, void* pixels) override;

protected:
    // Replaces header and block with what a Load made (the block is taken
    // over, allocated with malloc).
    void Adopt(const QVBitmapInfoHeader& header, uint8_t* block, uint32_t size);
    void Drop();

    QVBitmapInfoHeader m_header{};
    uint8_t* m_block = nullptr;
    uint32_t m_size = 0;
};
