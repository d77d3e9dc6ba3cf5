// Code 1: G.711 A-law, one byte a 16-bit sample. Compression looks the
// sample up in a process-wide 16384-entry table (entry k: the code of the
// samples s with (s + 32768) >> 2 = k), built once by the first object;
// expansion is the standard G.711 one.
#pragma once
#include "CQVExtAudioCodePCM.h"

class CQVExtAudioCodeG711A : public CQVExtAudioCodePCM {
public:
    CQVExtAudioCodeG711A();
    // size / 2 codes; 0 when the room holds fewer.
    int Encode(void* handle, const uint8_t* pcm, uint32_t size, uint8_t* out,
               uint32_t* outSize) override;
    // 2 x size bytes of samples; 0 when the room holds fewer.
    int Decode(void* handle, const uint8_t* data, uint32_t size, uint8_t* out,
               uint32_t* outSize) override;

    static uint8_t Compress(int16_t sample);
    static int16_t Expand(uint8_t code);
};
