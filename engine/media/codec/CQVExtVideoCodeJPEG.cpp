/*
 * Converts between I420 and the R, G, B rows that the JPEG coder works on. Encode checks the
 * sizes, expands the picture into the thread's row block and codes that; Decode asks the coder for
 * the size first, then decodes into the same block and converts to I420. Because the block is
 * shared by both directions on a thread, its contents last only until the next call there.
 */
#include "CQVExtVideoCodeJPEG.h"

#include <libyuv.h>

#include <vector>

#include "qvImg.h"

namespace {

// CAVVideoJpeg's rows: 3 bytes a pixel, padded to 4 bytes.
uint32_t RowStride(uint32_t width)
{
    // A width of 5 gives 15 bytes, padded to 16; a width of 4 gives 12 and needs no padding.
    return (width * 3 + 3) & ~3u;
}

// The R, G, B rows of one picture: one block per thread that codes, grown
// to the largest picture and kept (a fresh block per call cost a tenth of
// the coding time at 1280 x 720 in page faults and zeroing).
uint8_t* RgbRows(size_t bytes)
{
    // Growing can move the block, so a pointer from an earlier call must not be kept.
    thread_local std::vector<uint8_t> rows;
    if (rows.size() < bytes)
        rows.resize(bytes);
    return rows.data();
}

} // namespace

int CQVExtVideoCodeJPEG::Init(void** ctx, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t, uint32_t)
{
    if (!ctx)
        return 0;
    *ctx = this;
    return 1;
}

int CQVExtVideoCodeJPEG::Encode(void*, const uint8_t* picture, uint32_t pictureSize, uint32_t width,
                                uint32_t height, uint8_t* out, uint32_t* outSize, uint32_t* key)
{
    // The one limit kMaxWidth bounds the height as well as the width.
    if (!picture || !out || !outSize || !width || !height || width > CAVVideoJpeg::kMaxWidth ||
        height > CAVVideoJpeg::kMaxWidth)
        return 0;
    const uint32_t need = qvImgSizeI420(width, height);
    if (!need || pictureSize < need)
        return 0;
    // Chroma sizes round up, so a 5 x 3 picture has 3 x 2 chroma planes.
    const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    const uint8_t* y = picture;
    const uint8_t* u = y + static_cast<size_t>(width) * height;
    const uint8_t* v = u + static_cast<size_t>(cw) * ch;
    const uint32_t stride = RowStride(width);
    const size_t bytes = static_cast<size_t>(stride) * height;
    uint8_t* rgb = RgbRows(bytes);
    // libyuv's RAW is R, G, B in memory.
    if (libyuv::I420ToRAW(y, static_cast<int>(width), u, static_cast<int>(cw), v,
                          static_cast<int>(cw), rgb, static_cast<int>(stride),
                          static_cast<int>(width), static_cast<int>(height)) != 0)
        return 0;
    if (!m_jpeg.Encode(rgb, static_cast<uint32_t>(bytes), width, height, out, outSize))
        return 0;
    if (key)
        *key = 1;
    return 1;
}

int CQVExtVideoCodeJPEG::Decode(void*, const uint8_t* data, uint32_t size, uint32_t, uint8_t* out,
                                uint32_t* outSize, uint32_t* width, uint32_t* height)
{
    uint32_t w = 0, h = 0, plain = 0;
    // With no output buffer this pass yields only the sizes, so the room can be checked before any
    // pixel is written.
    if (!data || !out || !outSize || !m_jpeg.Decode(data, size, nullptr, &plain, &w, &h))
        return 0;
    const uint32_t need = qvImgSizeI420(w, h);
    // A colour JPEG reports three bytes a pixel without row padding; another count, as from a grey
    // one, is refused.
    if (!w || !h || plain != w * h * 3 || !need || *outSize < need)
        return 0;
    const uint32_t stride = RowStride(w);
    // The second pass writes padded rows, so its room is counted with the stride and can exceed
    // plain.
    uint32_t room = stride * h;
    uint8_t* rgb = RgbRows(room);
    if (!m_jpeg.Decode(data, size, rgb, &room, &w, &h))
        return 0;
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* u = out + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    if (libyuv::RAWToI420(rgb, static_cast<int>(stride), out, static_cast<int>(w), u,
                          static_cast<int>(cw), v, static_cast<int>(cw), static_cast<int>(w),
                          static_cast<int>(h)) != 0)
        return 0;
    *outSize = need;
    if (width)
        *width = w;
    if (height)
        *height = h;
    return 1;
}
