// Picture conversion and scaling with FFmpeg's scaler (through the binding,
// qvFFmpeg.h), fast bilinear, with one cached scaler context that FFmpeg
// rebuilds only when sizes, formats or the filter mode change. Formats are
// FFmpeg pixel format numbers (the engine's I420 is AV_PIX_FMT_YUV420P).
//
// Filter mode: 0 none; otherwise the scaler's default filter (luma and
// chroma blur 1.0), as source filter for a positive mode and as
// destination filter for a negative one.
//
// Threads: one thread at a time. The caller holds a reference of the
// binding while it uses the object; the destructor frees the scaler only
// while one is held.
#pragma once
#include <cstdint>

struct SwsContext;
struct SwsFilter;

class CQVPixCvt {
public:
    CQVPixCvt() = default;
    virtual ~CQVPixCvt();
    CQVPixCvt(const CQVPixCvt&) = delete;
    CQVPixCvt& operator=(const CQVPixCvt&) = delete;

    // From a decoded picture's planes and line sizes into a packed buffer of
    // the destination format (*dstSize: room in, bytes out). 1, or 0 with
    // nothing written when the room is smaller than the picture, without a
    // binding or when the scaler refuses the sizes or formats.
    int Convert(int srcFormat, uint32_t srcWidth, uint32_t srcHeight,
                const uint8_t* const srcPlanes[4], const int srcStrides[4], int dstFormat,
                uint32_t dstWidth, uint32_t dstHeight, uint8_t* dst, uint32_t* dstSize,
                int filterMode);
    // From a packed buffer, which must hold the whole source picture.
    int Convert(int srcFormat, uint32_t srcWidth, uint32_t srcHeight, const uint8_t* src,
                uint32_t srcSize, int dstFormat, uint32_t dstWidth, uint32_t dstHeight,
                uint8_t* dst, uint32_t* dstSize, int filterMode);
    void Clean();

private:
    SwsContext* m_sws = nullptr;
    SwsFilter* m_filter = nullptr;
    // The filter mode the cached context was made with.
    int m_mode = 0;
};
