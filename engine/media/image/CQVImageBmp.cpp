#include "CQVImageBmp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvFile.h"

namespace {

constexpr uint32_t kFileHeader = 14;
constexpr uint32_t kHeaders = kFileHeader + sizeof(QVBitmapInfoHeader);

void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v)
{
    PutU16(p, static_cast<uint16_t>(v));
    PutU16(p + 2, static_cast<uint16_t>(v >> 16));
}

// |v| as the header holds it (C++20 conversion wraps INT_MIN to itself).
int32_t Abs32(int32_t v)
{
    return v < 0 ? static_cast<int32_t>(-static_cast<int64_t>(v)) : v;
}

// Writes size bytes; true when all were written.
bool WriteAll(FILE* file, const void* data, size_t size)
{
    return size == 0 || fwrite(data, 1, size, file) == size;
}

// The pixels of a top-down image, last row first; true when all were
// written. Bytes past the rows (a block larger than its rows) follow.
bool WriteReversed(FILE* file, const uint8_t* block, uint32_t size, uint64_t row, uint64_t rows)
{
    for (uint64_t i = rows; i-- > 0;)
        if (!WriteAll(file, block + i * row, row))
            return false;
    return WriteAll(file, block + rows * row, size - rows * row);
}

} // namespace

int CQVImageBmp::Load(const char* path)
{
    uint64_t fileSize = 0;
    if (!path || !qvFileInfo(path, &fileSize, nullptr, 0) || fileSize < kHeaders)
        return 0;
    FILE* file = fopen(path, "rbe");
    if (!file)
        return 0;
    uint8_t head[kHeaders];
    QVBitmapInfoHeader info;
    uint8_t* block = nullptr;
    int ok = 0;
    if (fread(head, 1, kHeaders, file) == kHeaders) {
        memcpy(&info, head + kFileHeader, sizeof(info));
        const int64_t rows = info.height < 0 ? -static_cast<int64_t>(info.height) : info.height;
        ok = head[0] == 'B' && head[1] == 'M' && (info.bitCount == 24 || info.bitCount == 32) &&
            fileSize - kHeaders == info.sizeImage &&
            qvBmpRowsFit(static_cast<uint64_t>(rows), qvBmpRowBytes(info.width, info.bitCount),
                         info.sizeImage);
    }
    if (ok && info.sizeImage) {
        block = static_cast<uint8_t*>(malloc(info.sizeImage));
        ok = block && fread(block, 1, info.sizeImage, file) == info.sizeImage;
    }
    fclose(file);
    if (!ok) {
        free(block);
        return 0;
    }
    Adopt(info, block, info.sizeImage);
    return 1;
}

int CQVImageBmp::Save(const char* path)
{
    if (!path || !m_block || m_size > 0xFFFFFFFFu - kHeaders)
        return 0;
    FILE* file = fopen(path, "wbe");
    if (!file)
        return 0;
    uint8_t head[kHeaders] = {'B', 'M'};
    PutU32(head + 2, m_size + kHeaders);
    PutU32(head + 10, kHeaders);
    QVBitmapInfoHeader info = m_header;
    const bool topDown = info.height < 0;
    info.width = Abs32(info.width);
    info.height = Abs32(info.height);
    info.clrUsed = 0;
    info.clrImportant = 0;
    memcpy(head + kFileHeader, &info, sizeof(info));
    const uint64_t row = qvBmpRowBytes(info.width, info.bitCount);
    const uint64_t rows = static_cast<uint32_t>(info.height); // INT_MIN stays 2^31 rows
    bool ok = WriteAll(file, head, sizeof(head));
    // Rows of no bytes (width 0) have nothing to reverse; with row > 0 the
    // fit bounds the row count by the block size.
    if (ok && topDown && row > 0 && qvBmpRowsFit(rows, row, m_size))
        ok = WriteReversed(file, m_block, m_size, row, rows);
    else if (ok)
        ok = WriteAll(file, m_block, m_size);
    return fclose(file) == 0 && ok;
}
