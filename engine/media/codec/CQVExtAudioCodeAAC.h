// Code 2: AAC through one CQVCodecAudio per open (the handle), at 11025 Hz
// and 32768 bit/s, mono only. Needs the FFmpeg binding (qvExtAudioCodecLoad):
// without it Open fails.
#pragma once
#include "IQVExtAudioCode.h"

class CQVExtAudioCodeAAC : public IQVExtAudioCode {
public:
    static constexpr uint32_t kSampleRate = 11025;
    static constexpr uint32_t kBitRate = 32768;

    int Open(void** handle, uint32_t encode, uint32_t bitsPerSample, uint32_t channels) override;
    void Close(void* handle) override;
    // The coder's Encode: 0 until it lets a packet out (see CQVCodecAudio.h).
    int Encode(void* handle, const uint8_t* pcm, uint32_t size, uint8_t* out,
               uint32_t* outSize) override;
    // The coder's Decode: call again with the same packet until it gives 0.
    int Decode(void* handle, const uint8_t* data, uint32_t size, uint8_t* out,
               uint32_t* outSize) override;
};
