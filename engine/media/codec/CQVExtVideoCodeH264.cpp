/*
 * Wraps one CQVCodecVideo in a heap context that Init makes, the other calls cast back from void*,
 * and Free destroys. The context remembers the picture size and direction, so Encode and Decode
 * can refuse a wrong size or an opposite context before the coder is reached. Key-frame requests
 * wait in the context until the next Encode takes them.
 */
#include "CQVExtVideoCodeH264.h"

#include <new>

#include "qvDebug.h"
#include "qvImg.h"

namespace {

struct FFContext {
    uint32_t initialised = 1;
    uint32_t encode = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitRate = 0;
    uint32_t frameRate = 0;
    uint32_t keyInterval = 0;
    // Starts at 1, so the first Encode asks for a key frame without any Ctrl call.
    uint32_t keyRequest = 1;
    CQVCodecVideo coder;
};

} // namespace

int CQVExtVideoCodeFF::Init(void** ctx, uint32_t width, uint32_t height, uint32_t encode,
                            uint32_t bitRate, uint32_t frameRate, uint32_t keyInterval,
                            uint32_t option)
{
    // The bit rate is multiplied by 1024 below; a larger value would wrap in 32 bits.
    if (!ctx || bitRate > UINT32_MAX / 1024)
        return 0;
    FFContext* c = new (std::nothrow) FFContext;
    if (!c)
        return 0;
    qvDebugOut("%s::Init: Option=%u", Name(), option);
    if (!c->coder.Init(Index(), encode, width, height, frameRate, keyInterval, bitRate * 1024)) {
        if (Index() == CQVCodecVideo::kHevc)
            qvDebugOut("%s::Init: init software codec failed.", Name());
        delete c;
        return 0;
    }
    c->encode = encode ? 1 : 0;
    c->width = width;
    c->height = height;
    c->bitRate = bitRate;
    c->frameRate = frameRate;
    c->keyInterval = keyInterval;
    // Bit 0 and bit 1 are split into two 0 or 1 settings: option 2 gives set(0) and filter mode 1.
    c->coder.set(option & 1);
    c->coder.SetFilterMode((option >> 1) & 1);
    *ctx = c;
    return 1;
}

void CQVExtVideoCodeFF::Free(void* ctx)
{
    FFContext* c = static_cast<FFContext*>(ctx);
    if (!c)
        return;
    c->coder.Clean();
    delete c;
}

int CQVExtVideoCodeFF::Encode(void* ctx, const uint8_t* picture, uint32_t pictureSize,
                              uint32_t width, uint32_t height, uint8_t* out, uint32_t* outSize,
                              uint32_t* key)
{
    FFContext* c = static_cast<FFContext*>(ctx);
    if (!c || !c->initialised || !c->encode || width != c->width || height != c->height)
        return 0;
    // k carries the request in and the packet's key flag out. The request is cleared before the
    // coder runs, so a call that gives 0 while the encoder holds the frame back does not ask again
    // on the next one.
    uint32_t k = c->keyRequest;
    c->keyRequest = 0;
    if (!c->coder.Encode(picture, pictureSize, out, outSize, &k))
        return 0;
    if (key)
        *key = k;
    return 1;
}

int CQVExtVideoCodeFF::Decode(void* ctx, const uint8_t* data, uint32_t size, uint32_t, uint8_t* out,
                              uint32_t* outSize, uint32_t* width, uint32_t* height)
{
    FFContext* c = static_cast<FFContext*>(ctx);
    if (!c || !c->initialised || c->encode)
        return 0;
    if (!c->coder.Decode(data, size, out, outSize))
        return 0;
    // The size reported is the one given to Init; it is not read from the packet.
    if (width)
        *width = c->width;
    if (height)
        *height = c->height;
    return 1;
}

int CQVExtVideoCodeFF::Ctrl(void* ctx, uint32_t type, uint32_t value)
{
    FFContext* c = static_cast<FFContext*>(ctx);
    if (!c)
        return 0;
    // Other types change nothing and still answer 1.
    if (type == 0)
        c->keyRequest = 1;
    else if (type == 1)
        c->coder.set(value);
    else if (type == 2)
        c->coder.SetFilterMode(static_cast<int>(value));
    return 1;
}

const CQVCodecVideo* CQVExtVideoCodeFF::Coder(void* ctx)
{
    return ctx ? &static_cast<FFContext*>(ctx)->coder : nullptr;
}
