/*
 * Adapts one CQVCodecAudio per opaque handle to AAC calls: Open creates it, Encode and Decode
 * forward to it, and Close frees it.
 */
#include "CQVExtAudioCodeAAC.h"

#include <new>

#include "CQVCodecAudio.h"

// The unnamed third argument is ignored; the coder is set up with kSampleRate and kBitRate. On a 0
// return *handle stays unwritten.
int CQVExtAudioCodeAAC::Open(void** handle, uint32_t encode, uint32_t, uint32_t channels)
{
    if (!handle)
        return 0;
    CQVCodecAudio* coder = new (std::nothrow) CQVCodecAudio;
    if (!coder)
        return 0;
    if (!coder->Init(CQVCodecAudio::kAac, encode, kSampleRate, channels, kBitRate)) {
        delete coder;
        return 0;
    }
    *handle = coder;
    return 1;
}

// Null does nothing; any other handle is dead afterwards.
void CQVExtAudioCodeAAC::Close(void* handle)
{
    CQVCodecAudio* coder = static_cast<CQVCodecAudio*>(handle);
    if (!coder)
        return;
    coder->Clean();
    delete coder;
}

int CQVExtAudioCodeAAC::Encode(void* handle, const uint8_t* pcm, uint32_t size, uint8_t* out,
                               uint32_t* outSize)
{
    if (!handle)
        return 0;
    // The coder's own result passes through unchanged.
    return static_cast<CQVCodecAudio*>(handle)->Encode(pcm, size, out, outSize);
}

int CQVExtAudioCodeAAC::Decode(void* handle, const uint8_t* data, uint32_t size, uint8_t* out,
                               uint32_t* outSize)
{
    if (!handle)
        return 0;
    return static_cast<CQVCodecAudio*>(handle)->Decode(data, size, out, outSize);
}
