/*
 * Both directions are the same bounded copy, and a refused call leaves *outSize as it was.
 */
#include "CQVExtAudioCodePCM.h"

#include <cstring>

int CQVExtAudioCodePCM::Open(void** handle, uint32_t, uint32_t bitsPerSample, uint32_t channels)
{
    if (!handle)
        return 0;
    m_bitsPerSample = bitsPerSample;
    m_channels = channels;
    *handle = this;
    return 1;
}

int CQVExtAudioCodePCM::Encode(void*, const uint8_t* pcm, uint32_t size, uint8_t* out,
                               uint32_t* outSize)
{
    if (!outSize || *outSize < size || (size && (!pcm || !out)))
        return 0;
    // An empty input may come with null pointers, which memcpy must not be given.
    if (size)
        memcpy(out, pcm, size);
    *outSize = size;
    return 1;
}

int CQVExtAudioCodePCM::Decode(void* handle, const uint8_t* data, uint32_t size, uint8_t* out,
                               uint32_t* outSize)
{
    // The call is virtual: a subclass that overrides Encode alone changes Decode too.
    return Encode(handle, data, size, out, outSize);
}
