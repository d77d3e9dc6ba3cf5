// The audio codecs of the audio module, one object per code number: 0 PCM
// (CQVExtAudioCodePCM), 1 G.711 A-law (CQVExtAudioCodeG711A), 2 AAC
// (CQVExtAudioCodeAAC). The module codes and decodes its 882-byte frames
// (16-bit mono PCM, 11025 Hz, 40 ms) through this interface; it opens
// encoders with (1, 16, 1) and decoders with (0, 16, 1).
//
// Threads: PCM and A-law objects keep no state that coding changes, so any
// thread may code through them; an AAC handle is used by one thread at a
// time.
#pragma once
#include <cstdint>

class IQVExtAudioCode {
public:
    virtual ~IQVExtAudioCode() = default;
    // 1 with *handle set, or 0.
    virtual int Open(void** handle, uint32_t encode, uint32_t bitsPerSample, uint32_t channels) = 0;
    virtual void Close(void* handle) = 0;
    // *outSize: the room in, the coded size out. 1 or 0.
    virtual int Encode(void* handle, const uint8_t* pcm, uint32_t size, uint8_t* out,
                       uint32_t* outSize) = 0;
    // *outSize: the room in, the PCM size out. 1 or 0.
    virtual int Decode(void* handle, const uint8_t* data, uint32_t size, uint8_t* out,
                       uint32_t* outSize) = 0;
};

// The audio module's reference on the FFmpeg binding (counted per process).
// The first load binds the libraries; when they cannot be bound it logs so
// and still answers 1 (AAC opens then fail; PCM and A-law work), and the
// next load tries again. The last free releases the binding. Called from
// the module's OnInitialize and OnClean.
int qvExtAudioCodecLoad();
void qvExtAudioCodecFree();
