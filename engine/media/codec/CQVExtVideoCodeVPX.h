// Codec 2: VP8 through libvpx. Encoders run at constant bit rate with
// quantizers 31 to 63, static threshold 800, cpu-used 4, one token
// partition and noise sensitivity 1, in real time; a key frame is forced
// every key-frame interval (counted from frame 0) and after a request
// (Ctrl type 0). Decoders give I420 in the layout of qvImg.h and refuse
// pictures of another size than the context's.
//
// Threads: one thread at a time per context; the object holds no state.
#pragma once
#include "IQVExtVideoCode.h"

class CQVExtVideoCodeVPX : public IQVExtVideoCode {
public:
    // bitRate in kbit/s; frameRate sets the encoder's time base (frames are
    // stamped with their number).
    int Init(void** ctx, uint32_t width, uint32_t height, uint32_t encode, uint32_t bitRate,
             uint32_t frameRate, uint32_t keyInterval, uint32_t option) override;
    void Free(void* ctx) override;
    // The picture must be the context's size. A packet larger than the room
    // fails and the frame counter stays (a pending key request too); *key is
    // the packet's own key flag.
    int Encode(void* ctx, const uint8_t* picture, uint32_t pictureSize, uint32_t width,
               uint32_t height, uint8_t* out, uint32_t* outSize, uint32_t* key) override;
    int Decode(void* ctx, const uint8_t* data, uint32_t size, uint32_t key, uint8_t* out,
               uint32_t* outSize, uint32_t* width, uint32_t* height) override;
    int Ctrl(void* ctx, uint32_t type, uint32_t value) override;
};
