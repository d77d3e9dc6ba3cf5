/*
 * Converts pictures between pixel formats and sizes through one scaler context kept between calls.
 * The overload for packed buffers checks the source length, works out the planes and hands over to
 * the overload for planes, which does the scaling. The context, the filter and the mode last used
 * are shared state, so calls with unchanged settings reuse them until Clean.
 */
#include "CQVPixCvt.h"

#include "qvFFmpeg.h"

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
    // The filter is made at the first non-zero mode and kept until Clean. Positive and negative
    // modes share it.
    if (filterMode && !m_filter) {
        m_filter = ff->sws_getDefaultFilter(1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0);
        if (!m_filter)
            return 0;
    }
    // The cache compares sizes and formats, not filters.
    if (m_sws && filterMode != m_mode) {
        // Going from mode 0 to 1 at the same sizes and formats would otherwise return the old
        // context, which has no filter.
        ff->sws_freeContext(m_sws);
        m_sws = nullptr;
    }
    m_mode = filterMode;
    SwsFilter* srcFilter = filterMode > 0 ? m_filter : nullptr;
    SwsFilter* dstFilter = filterMode < 0 ? m_filter : nullptr;
    // FFmpeg frees the context passed in when it does not match, so the result must replace m_sws
    // even when it is null.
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
    // Checked before the scaler writes anything. *dstSize changes only on success.
    if (need <= 0 || static_cast<uint32_t>(need) > *dstSize)
        return 0;
    uint8_t* planes[4];
    int strides[4];
    if (ff->av_image_fill_arrays(planes, strides, dst, static_cast<AVPixelFormat>(dstFormat),
                                 static_cast<int>(dstWidth), static_cast<int>(dstHeight), 1) < 0)
        return 0;
    // sws_scale returns the number of lines written, so anything other than the full destination
    // height counts as failure.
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
    // The size the source format needs, with unpadded lines. A zero width or height gives an error
    // here, and a short buffer is refused before it is read.
    const int have =
        ff->av_image_get_buffer_size(static_cast<AVPixelFormat>(srcFormat),
                                     static_cast<int>(srcWidth), static_cast<int>(srcHeight), 1);
    if (have <= 0 || static_cast<uint32_t>(have) > srcSize)
        return 0;
    uint8_t* planes[4];
    int strides[4];
    // The planes point into src and nothing is copied.
    if (ff->av_image_fill_arrays(planes, strides, src, static_cast<AVPixelFormat>(srcFormat),
                                 static_cast<int>(srcWidth), static_cast<int>(srcHeight), 1) < 0)
        return 0;
    return Convert(srcFormat, srcWidth, srcHeight, planes, strides, dstFormat, dstWidth, dstHeight,
                   dst, dstSize, filterMode);
}
