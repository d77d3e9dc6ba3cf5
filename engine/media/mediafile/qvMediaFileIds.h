// What the writing and the reading side of CQVMediaFile share: the FFmpeg
// codec of each video index (CQVCodecVideo's table) and time stamps moved
// between time bases.
#pragma once
#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/rational.h>
}

namespace qvmf {

inline constexpr AVCodecID kVideoIds[9] = {
    AV_CODEC_ID_NONE, AV_CODEC_ID_MJPEG, AV_CODEC_ID_VP8, AV_CODEC_ID_MPEG4, AV_CODEC_ID_H264,
    AV_CODEC_ID_BMP,  AV_CODEC_ID_LJPEG, AV_CODEC_ID_PNG, AV_CODEC_ID_HEVC,
};
inline constexpr uint32_t kMjpeg = 1, kVp8 = 2, kH264 = 4, kHevc = 8;

// v x from / to, rounded to the nearest (0 for a bad time base).
inline int64_t Rescale(int64_t v, AVRational from, AVRational to)
{
    const __int128 num = static_cast<__int128>(from.num) * to.den;
    const __int128 den = static_cast<__int128>(from.den) * to.num;
    if (den <= 0 || num < 0)
        return 0;
    return static_cast<int64_t>((v * num + den / 2) / den);
}

} // namespace qvmf
