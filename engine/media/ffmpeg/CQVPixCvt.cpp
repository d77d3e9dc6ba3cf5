#include "CQVPixCvt.h"

#include <libyuv.h>

#include "qvFFmpeg.h"

namespace {

// I420 to I420 without a filter through libyuv: a plane copy at the same
// size, its bilinear scaler otherwise. Both give the picture the FFmpeg
// scaler's fast bilinear mode gives (the copy exactly; the scale within a
// few grey levels, bench/README.md), at a fraction of its time: sws_scale
// took 7 to 16 times libyuv's time for a 2:1 scale. 0 when libyuv refuses.
int I420ScaleYuv(const uint8_t* const src[4], const int srcStrides[4], uint32_t srcWidth,
                 uint32_t srcHeight, uint8_t* const dst[4], const int dstStrides[4],
                 uint32_t dstWidth, uint32_t dstHeight)
{
    const int sw = static_cast<int>(srcWidth), sh = static_cast<int>(srcHeight);
    const int dw = static_cast<int>(dstWidth), dh = static_cast<int>(dstHeight);
    if (sw == dw && sh == dh)
        return libyuv::I420Copy(src[0], srcStrides[0], src[1], srcStrides[1], src[2], srcStrides[2],
                                dst[0], dstStrides[0], dst[1], dstStrides[1], dst[2], dstStrides[2],
                                dw, dh) == 0;
    return libyuv::I420Scale(src[0], srcStrides[0], src[1], srcStrides[1], src[2], srcStrides[2],
                             sw, sh, dst[0], dstStrides[0], dst[1], dstStrides[1], dst[2],
                             dstStrides[2], dw, dh, libyuv::kFilterBilinear) == 0;
}

} // namespace

CQVPixCvt::~CQVPixCvt()
{
    Clean();
}

void CQVPixCvt::Clean()
{
    const QVFFmpegApi* ff = qvFFmpeg();
    if (ff) {
        ff->sws_freeContext(m_sws);
        ff->sws_freeFilter(m_filter);
    }
    m_sws = nullptr;
    m_filter = nullptr;
    m_mode = 0;
}

int CQVPixCvt::Convert(int srcFormat, uint32_t srcWidth, uint32_t srcHeight,
                       const uint8_t* const srcPlanes[4], const int srcStrides[4], int dstFormat,
                       uint32_t dstWidth, uint32_t dstHeight, uint8_t* dst, uint32_t* dstSize,
                       int filterMode)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    if (!ff || !srcPlanes || !srcStrides || !dst || !dstSize || !srcWidth || !srcHeight ||
        !dstWidth || !dstHeight || srcWidth > 16384 || srcHeight > 16384 || dstWidth > 16384 ||
        dstHeight > 16384)
        return 0;
    if (srcFormat == AV_PIX_FMT_YUV420P && dstFormat == AV_PIX_FMT_YUV420P && filterMode == 0)
        return ConvertI420(srcPlanes, srcStrides, srcWidth, srcHeight, dstWidth, dstHeight, dst,
                           dstSize);
    if (filterMode && !m_filter) {
        m_filter = ff->sws_getDefaultFilter(1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0);
        if (!m_filter)
            return 0;
    }
    // The cache compares sizes and formats, not filters.
    if (m_sws && filterMode != m_mode) {
        ff->sws_freeContext(m_sws);
        m_sws = nullptr;
    }
    m_mode = filterMode;
    SwsFilter* srcFilter = filterMode > 0 ? m_filter : nullptr;
    SwsFilter* dstFilter = filterMode < 0 ? m_filter : nullptr;
    m_sws =
        ff->sws_getCachedContext(m_sws, static_cast<int>(srcWidth), static_cast<int>(srcHeight),
                                 static_cast<AVPixelFormat>(srcFormat), static_cast<int>(dstWidth),
                                 static_cast<int>(dstHeight), static_cast<AVPixelFormat>(dstFormat),
                                 SWS_FAST_BILINEAR, srcFilter, dstFilter, nullptr);
    if (!m_sws)
        return 0;
    const int need =
        ff->av_image_get_buffer_size(static_cast<AVPixelFormat>(dstFormat),
                                     static_cast<int>(dstWidth), static_cast<int>(dstHeight), 1);
    if (need <= 0 || static_cast<uint32_t>(need) > *dstSize)
        return 0;
    uint8_t* planes[4];
    int strides[4];
    if (ff->av_image_fill_arrays(planes, strides, dst, static_cast<AVPixelFormat>(dstFormat),
                                 static_cast<int>(dstWidth), static_cast<int>(dstHeight), 1) < 0)
        return 0;
    if (ff->sws_scale(m_sws, srcPlanes, srcStrides, 0, static_cast<int>(srcHeight), planes,
                      strides) != static_cast<int>(dstHeight))
        return 0;
    *dstSize = static_cast<uint32_t>(need);
    return 1;
}

int CQVPixCvt::Convert(int srcFormat, uint32_t srcWidth, uint32_t srcHeight, const uint8_t* src,
                       uint32_t srcSize, int dstFormat, uint32_t dstWidth, uint32_t dstHeight,
                       uint8_t* dst, uint32_t* dstSize, int filterMode)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    if (!ff || !src || srcWidth > 16384 || srcHeight > 16384)
        return 0;
    const int have =
        ff->av_image_get_buffer_size(static_cast<AVPixelFormat>(srcFormat),
                                     static_cast<int>(srcWidth), static_cast<int>(srcHeight), 1);
    if (have <= 0 || static_cast<uint32_t>(have) > srcSize)
        return 0;
    uint8_t* planes[4];
    int strides[4];
    if (ff->av_image_fill_arrays(planes, strides, src, static_cast<AVPixelFormat>(srcFormat),
                                 static_cast<int>(srcWidth), static_cast<int>(srcHeight), 1) < 0)
        return 0;
    return Convert(srcFormat, srcWidth, srcHeight, planes, strides, dstFormat, dstWidth, dstHeight,
                   dst, dstSize, filterMode);
}

int CQVPixCvt::ConvertI420(const uint8_t* const srcPlanes[4], const int srcStrides[4],
                           uint32_t srcWidth, uint32_t srcHeight, uint32_t dstWidth,
                           uint32_t dstHeight, uint8_t* dst, uint32_t* dstSize)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    const int w = static_cast<int>(dstWidth), h = static_cast<int>(dstHeight);
    const int need = ff->av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1);
    if (need <= 0 || static_cast<uint32_t>(need) > *dstSize)
        return 0;
    uint8_t* planes[4];
    int strides[4];
    if (ff->av_image_fill_arrays(planes, strides, dst, AV_PIX_FMT_YUV420P, w, h, 1) < 0 ||
        !I420ScaleYuv(srcPlanes, srcStrides, srcWidth, srcHeight, planes, strides, dstWidth,
                      dstHeight))
        return 0;
    *dstSize = static_cast<uint32_t>(need);
    return 1;
}
