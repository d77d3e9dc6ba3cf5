// Codec 1: JPEG pictures of the I420 frames through CAVVideoJpeg (quality
// 75, width at most 4096). Encode turns the I420 picture into R, G, B rows
// and codes those, so the stream holds real colour JPEGs (a plain MJPEG
// stream); Decode turns a colour JPEG back into I420. Every packet is a key
// frame. No per-stream state: Init hands out the object itself as the
// context, Free and Ctrl do nothing.
//
// Threads: any thread; each thread that codes keeps one block of R, G, B
// rows for its calls (as large as the largest picture it coded).
#pragma once
#include "CAVVideoJpeg.h"
#include "IQVExtVideoCode.h"

class CQVExtVideoCodeJPEG : public IQVExtVideoCode {
public:
    int Init(void** ctx, uint32_t width, uint32_t height, uint32_t encode, uint32_t bitRate,
             uint32_t frameRate, uint32_t keyInterval, uint32_t option) override;
    void Free(void*) override { }
    // 0 for a width above 4096, an empty or short picture or too little room.
    int Encode(void* ctx, const uint8_t* picture, uint32_t pictureSize, uint32_t width,
               uint32_t height, uint8_t* out, uint32_t* outSize, uint32_t* key) override;
    // 0 for data that do not decode, a grey JPEG or too little room.
    int Decode(void* ctx, const uint8_t* data, uint32_t size, uint32_t key, uint8_t* out,
               uint32_t* outSize, uint32_t* width, uint32_t* height) override;
    int Ctrl(void*, uint32_t, uint32_t) override { return 1; }

private:
    CAVVideoJpeg m_jpeg;
};
