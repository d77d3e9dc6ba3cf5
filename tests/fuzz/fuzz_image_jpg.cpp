// JPEG data as a peer's video frames or an image file bring them: decoded
// in memory by CAVVideoJpeg into exactly the room its rows need, and a
// decoded colour picture coded again into a room that fits any JPEG of its
// size.
//
// Input: the JPEG bytes. Pictures of more than 4 M pixels are only sized
// (the full decode would allocate and run long, which is allowed).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CAVVideoJpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > 1 << 20)
        return 0;
    CAVVideoJpeg coder;
    uint32_t size = 0, w = 0, h = 0;
    const uint32_t n = static_cast<uint32_t>(uSize);
    if (!coder.Decode(pData, n, nullptr, &size, &w, &h) || !w || !h || uint64_t{w} * h > (1u << 22))
        return 0;
    const uint32_t comps = size / w / h;
    const uint32_t stride = (w * comps + 3) & ~3u;
    std::vector<uint8_t> rows(static_cast<size_t>(stride) * h);
    size = static_cast<uint32_t>(rows.size());
    if (!coder.Decode(pData, n, rows.data(), &size, &w, &h) || comps != 3)
        return 0;
    std::vector<uint8_t> coded(((w + 15) & ~15u) * size_t{(h + 15) & ~15u} * 3 + 2048);
    uint32_t room = static_cast<uint32_t>(coded.size());
    if (!coder.Encode(rows.data(), static_cast<uint32_t>(rows.size()), w, h, coded.data(), &room))
        __builtin_trap(); // a decoded picture always codes
    return 0;
}
