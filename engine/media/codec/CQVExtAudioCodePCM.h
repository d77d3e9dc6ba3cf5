// Code 0: the PCM samples as they are. The handle is the object itself.
#pragma once
#include "IQVExtAudioCode.h"

class CQVExtAudioCodePCM : public IQVExtAudioCode {
public:
    int Open(void** handle, uint32_t encode, uint32_t bitsPerSample, uint32_t channels) override;
    void Close(void*) override { }
    // Copies the input's 16-bit samples; 0 when the room is smaller than the
    // input.
    int Encode(void* handle, const uint8_t* pcm, uint32_t size, uint8_t* out,
               uint32_t* outSize) override;
    int Decode(void* handle, const uint8_t* data, uint32_t size, uint8_t* out,
               uint32_t* outSize) override;

protected:
    uint32_t m_bitsPerSample = 16;
    uint32_t m_channels = 1;
};
