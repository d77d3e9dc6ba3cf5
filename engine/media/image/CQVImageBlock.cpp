/*
 * Owns one malloc'ed pixel block beside its bitmap header, copying pixels in and out; a block is
 * reused while the image size stays the same and freed otherwise.
 */
#include "CQVImageBlock.h"

#include <cstdlib>
#include <cstring>

CQVImageBlock::~CQVImageBlock()
{
    Drop();
}

void CQVImageBlock::Drop()
{
    free(m_block);
    m_block = nullptr;
    m_size = 0;
}

// Takes ownership of block, which must come from malloc because Drop releases it with free.
void CQVImageBlock::Adopt(const QVBitmapInfoHeader& header, uint8_t* block, uint32_t size)
{
    Drop();
    m_header = header;
    m_block = block;
    m_size = size;
}

int CQVImageBlock::SetBits(const QVBitmapInfoHeader* header, const void* pixels)
{
    if (!header)
        return 0;
    if (header->sizeImage != m_size)
        Drop();
    if (!pixels)
        return 1;
    if (!m_block && header->sizeImage) {
        m_block = static_cast<uint8_t*>(malloc(header->sizeImage));
        if (!m_block)
            return 0;
        m_size = header->sizeImage;
    }
    if (m_size)
        memcpy(m_block, pixels, m_size);
    m_header = *header;
    return 1;
}

int CQVImageBlock::GetBits(QVBitmapInfoHeader* header, void* pixels)
{
    if (header)
        *header = m_header;
    // The caller's room must hold m_size bytes; without a block, pixels stays untouched.
    if (pixels && m_block)
        memcpy(pixels, m_block, m_size);
    return 1;
}
