// Codecs 3 (H.264, CQVExtVideoCodeH264) and 4 (HEVC, CQVExtVideoCodeH265,
// in CQVExtVideoCodeH265.h) through one CQVCodecVideo per context, opened
// with the bit rate x 1024 bit/s. They share every operation but Init's
// codec and log lines (CQVExtVideoCodeFF). Without the FFmpeg binding
// (qvExtVideoCodecLoad) Init fails.
//
// Ctrl: type 0 asks for a key frame on the next Encode, 1 sets the coder's
// first setting (CQVCodecVideo::set), 2 its filter mode.
//
// Threads: one thread at a time per context.
#pragma once
#include "CQVCodecVideo.h"
#include "IQVExtVideoCode.h"

class CQVExtVideoCodeFF : public IQVExtVideoCode {
public:
    int Init(void** ctx, uint32_t width, uint32_t height, uint32_t encode, uint32_t bitRate,
             uint32_t frameRate, uint32_t keyInterval, uint32_t option) override;
    void Free(void* ctx) override;
    // *key: whether the packet is a key frame. The first calls may give 0
    // (the encoder holds frames back).
    int Encode(void* ctx, const uint8_t* picture, uint32_t pictureSize, uint32_t width,
               uint32_t height, uint8_t* out, uint32_t* outSize, uint32_t* key) override;
    // The picture has the context's width and height.
    int Decode(void* ctx, const uint8_t* data, uint32_t size, uint32_t key, uint8_t* out,
               uint32_t* outSize, uint32_t* width, uint32_t* height) override;
    int Ctrl(void* ctx, uint32_t type, uint32_t value) override;

    // The coder of a context (tests read its settings).
    static const CQVCodecVideo* Coder(void* ctx);

protected:
    // CQVCodecVideo's codec index and the class name of the log lines.
    virtual uint32_t Index() const = 0;
    virtual const char* Name() const = 0;
};

class CQVExtVideoCodeH264 : public CQVExtVideoCodeFF {
protected:
    uint32_t Index() const override { return CQVCodecVideo::kH264; }
    const char* Name() const override { return "CQVExtVideoCodeH264"; }
};
