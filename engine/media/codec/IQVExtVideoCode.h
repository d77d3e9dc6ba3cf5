// The video codecs of the video module, one object per codec number: 1 JPEG
// (CQVExtVideoCodeJPEG), 2 VP8 (CQVExtVideoCodeVPX), 3 H.264
// (CQVExtVideoCodeH264), 4 HEVC (CQVExtVideoCodeH265). Pictures are I420 in
// the layout of qvImg.h. Each encoder or decoder is a context that Init
// makes and Free frees.
//
// Option bits of Init: 1 and 2 are the two settings of the FFmpeg coder
// (CQVCodecVideo::set and its filter mode); 4 is passed but unused here.
//
// Threads: one thread at a time per context; the codec objects themselves
// keep no state that coding changes.
#pragma once
#include <cstdint>

class IQVExtVideoCode {
public:
    virtual ~IQVExtVideoCode() = default;
    // bitRate in kbit/s, keyInterval in frames. 1 with *ctx set, or 0 with
    // nothing made.
    virtual int Init(void** ctx, uint32_t width, uint32_t height, uint32_t encode, uint32_t bitRate,
                     uint32_t frameRate, uint32_t keyInterval, uint32_t option) = 0;
    virtual void Free(void* ctx) = 0;
    // *outSize: the room in, the packet's size out; *key: whether the packet
    // is a key frame. 1 or 0.
    virtual int Encode(void* ctx, const uint8_t* picture, uint32_t pictureSize, uint32_t width,
                       uint32_t height, uint8_t* out, uint32_t* outSize, uint32_t* key) = 0;
    // *outSize: the room in, the picture's size out, with its width and
    // height. 1 or 0.
    virtual int Decode(void* ctx, const uint8_t* data, uint32_t size, uint32_t key, uint8_t* out,
                       uint32_t* outSize, uint32_t* width, uint32_t* height) = 0;
    // Type 0 asks for a key frame on the next Encode. 1, or 0 without a
    // context.
    virtual int Ctrl(void* ctx, uint32_t type, uint32_t value) = 0;
};

// The video module's reference on the FFmpeg binding, as
// qvExtAudioCodecLoad (IQVExtAudioCode.h): 1 even when the libraries are
// missing (H.264 and HEVC opens then fail; JPEG and VP8 work).
int qvExtVideoCodecLoad();
void qvExtVideoCodecFree();
