#include "CQVImageJpg.h"

#include <cstdlib>

#include "qvFile.h"

namespace {

// The whole file in a malloc block; null when it cannot be read or does
// not fit 32 bits.
uint8_t* ReadFile(const char* path, uint32_t* size)
{
    uint64_t fileSize = 0;
    if (!qvFileInfo(path, &fileSize, nullptr, 0) || fileSize == 0 || fileSize > 0xFFFFFFFFu)
        return nullptr;
    uint32_t n = static_cast<uint32_t>(fileSize);
    uint8_t* data = static_cast<uint8_t*>(malloc(n));
    if (data && !qvFileRead(path, data, &n, 0)) {
        free(data);
        return nullptr;
    }
    *size = n;
    return data;
}

// Room for any baseline JPEG of width x height (4:2:0, the coder's
// default): 3 bytes a pixel of the image padded to whole 16 x 16 blocks
// plus 2048 bytes of headers, as libjpeg-turbo bounds it.
uint64_t CodedRoom(uint32_t width, uint32_t height)
{
    return static_cast<uint64_t>((width + 15) & ~15u) * ((height + 15) & ~15u) * 3 + 2048;
}

} // namespace

int CQVImageJpg::Load(const char* path)
{
    uint32_t dataSize = 0;
    uint8_t* data = path ? ReadFile(path, &dataSize) : nullptr;
    if (!data)
        return 0;
    uint32_t width = 0, height = 0, size = 0;
    uint8_t* block = nullptr;
    int ok = m_coder.Decode(data, dataSize, nullptr, &size, &width, &height) && width && height;
    uint32_t components = ok ? size / width / height : 0;
    // Rows lie at the padded stride, so the block is sized by it.
    const uint64_t blockSize = static_cast<uint64_t>((width * components + 3) & ~3u) * height;
    if (ok && blockSize <= 0xFFFFFFFFu) {
        block = static_cast<uint8_t*>(malloc(blockSize));
        size = static_cast<uint32_t>(blockSize);
        ok = block && m_coder.Decode(data, dataSize, block, &size, &width, &height);
    } else {
        ok = 0;
    }
    free(data);
    if (!ok) {
        free(block);
        return 0;
    }
    QVBitmapInfoHeader header{};
    header.size = sizeof(header);
    header.width = static_cast<int32_t>(width);
    header.height = static_cast<int32_t>(height);
    header.planes = 1;
    header.bitCount = static_cast<uint16_t>(components * 8);
    header.compression = QV_BI_RGB;
    header.sizeImage = static_cast<uint32_t>(blockSize);
    Adopt(header, block, static_cast<uint32_t>(blockSize));
    return 1;
}

int CQVImageJpg::Save(const char* path)
{
    const int32_t width = m_header.width, height = m_header.height;
    if (!path || !m_block || m_header.bitCount != 24 || width <= 0 || height <= 0 ||
        !qvBmpRowsFit(static_cast<uint64_t>(height), qvBmpRowBytes(width, 24), m_size))
        return 0;
    const uint64_t room = CodedRoom(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    if (room > 0xFFFFFFFFu)
        return 0;
    uint32_t size = static_cast<uint32_t>(room);
    uint8_t* out = static_cast<uint8_t*>(malloc(size));
    int ok = out &&
        m_coder.Encode(m_block, m_size, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                       out, &size);
    uint32_t written = size;
    ok = ok && qvFileWrite(path, out, &written, -1) && written == size;
    free(out);
    return ok;
}
