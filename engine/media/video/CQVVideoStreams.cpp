// The video module's mode buffers, coded streams and frame caches.
#include "CQVVideoStreams.h"

#include <cstring>
#include <new>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvHandle.h"

namespace {

// The index fills the high 16 bits and the cookie the low 16: index 3 with cookie 0x1234 gives
// 0x00031234. ModeBufOf and StreamOf split an id the same way, so the three must change together.
uint32_t IdOf(uint32_t index, uint16_t cookie)
{
    return index << 16 | cookie;
}

} // namespace

QVVideoModeBuf* CQVVideoStreams::ModeBufOf(uint32_t id)
{
    // The index is checked against the table size before any slot is read, since an id may hold
    // any 16-bit index.
    const uint32_t i = id >> 16;
    if (!id || i >= kModeBufs || !m_modeBufs[i].used || m_modeBufs[i].cookie != (id & 0xFFFF))
        return nullptr;
    return &m_modeBufs[i];
}

QVVideoStream* CQVVideoStreams::StreamOf(uint32_t id)
{
    const uint32_t i = id >> 16;
    if (!id || i >= kStreams || !m_streams[i].used || m_streams[i].cookie != (id & 0xFFFF))
        return nullptr;
    return &m_streams[i];
}

uint32_t CQVVideoStreams::ModeBufCreate(IQVSys* sys, uint32_t camera, uint32_t mode)
{
    for (uint32_t i = 0; i < kModeBufs; ++i) {
        QVVideoModeBuf& b = m_modeBufs[i];
        if (b.used)
            continue;
        // The reference is taken once a free slot is found, so a return of 0 holds none.
        // ModeBufFree gives it back.
        sys->VideoSizeAddRef(mode);
        b.lock.Lock();
        b.cookie = qvRand16(b.cookie);
        b.camera = camera;
        b.mode = mode;
        b.flags = 0;
        b.stamp = 0;
        b.picture.size = 0;
        for (uint32_t& s : b.stream)
            s = 0;
        // The slot is marked used after its fields are filled, so a reader under the slot's lock
        // does not see a half-set buffer.
        b.used = 1;
        b.lock.Unlock();
        return IdOf(i, b.cookie);
    }
    return 0;
}

void CQVVideoStreams::ModeBufFree(IQVSys* sys, uint32_t id)
{
    QVVideoModeBuf* mb = ModeBufOf(id);
    if (!mb)
        return;
    // The streams go first, before this function takes the buffer's lock: StreamFree takes that
    // lock itself, and it still has to find the buffer by its id to clear the stream entry.
    for (uint32_t c = 0; c < 5; ++c)
        if (mb->stream[c])
            StreamFree(mb->stream[c]);
    // Kept in a local because the slot can be reused once it is released, while the size reference
    // is dropped after the unlock.
    const uint32_t mode = mb->mode;
    mb->lock.Lock();
    qvVideoBufFree(mb->picture);
    mb->cookie = qvRand16(mb->cookie);
    mb->used = 0;
    mb->lock.Unlock();
    sys->VideoSizeRelease(mode);
}

// The new stream copies the camera and mode of its buffer and is entered in mb->stream under the
// codec number, so `codec` must be below 5.
uint32_t CQVVideoStreams::StreamCreate(QVVideoModeBuf* mb, uint32_t mbId, uint32_t codec,
                                       void* encoder)
{
    for (uint32_t i = 0; i < kStreams; ++i) {
        QVVideoStream& s = m_streams[i];
        if (s.used)
            continue;
        // Both locks are held together, mode buffer first, so the stream's fields and the buffer's
        // entry for it change as one step.
        mb->lock.Lock();
        s.lock.Lock();
        s.cookie = qvRand16(s.cookie);
        s.camera = mb->camera;
        s.modeBuf = mbId;
        s.mode = mb->mode;
        s.codec = codec;
        s.seq = 0;
        s.forward = 0;
        s.encoder = encoder;
        s.encodes = 0;
        s.used = 1;
        const uint32_t id = IdOf(i, s.cookie);
        mb->stream[codec] = id;
        s.lock.Unlock();
        mb->lock.Unlock();
        return id;
    }
    return 0;
}

void CQVVideoStreams::StreamFree(uint32_t id)
{
    QVVideoStream* s = StreamOf(id);
    if (!s)
        return;
    QVVideoModeBuf* mb = ModeBufOf(s->modeBuf);
    // A stream whose mode buffer is already gone is still freed, with just its own lock held.
    if (mb)
        mb->lock.Lock();
    s->lock.Lock();
    // The entry is cleared if it still names this stream; an entry that has passed to another
    // stream stays.
    if (mb && mb->stream[s->codec] == id)
        mb->stream[s->codec] = 0;
    // The encoder goes back to the codec that s->codec names, under the stream's lock, so no
    // holder of that lock is still using it.
    if (s->encoder)
        m_coding.Codec(s->codec)->Free(s->encoder);
    s->encoder = nullptr;
    qvVideoBufFree(s->frame);
    s->cache.FreeAll();
    s->cookie = qvRand16(s->cookie);
    s->used = 0;
    s->lock.Unlock();
    if (mb)
        mb->lock.Unlock();
}

uint64_t CQVVideoStreams::Encodes(uint32_t id)
{
    QVVideoStream* s = StreamOf(id);
    if (!s)
        return 0;
    s->lock.Lock();
    const uint64_t n = s->encodes;
    s->lock.Unlock();
    return n;
}

// Below the codec's cache length a new node is made; at full length an old node is recycled with
// its byte block. Either way the node ends at the tail, which keeps the list oldest first.
bool CQVVideoStreams::CachePush(QVVideoStream* s, uint32_t key, uint32_t rotationDeg,
                                uint32_t stamp)
{
    const uint32_t len = CQVVideoCoding::CacheLen(s->codec);
    const uint32_t span = CQVVideoCoding::KeySpan(s->codec);
    QVVideoNode* node = nullptr;
    if (s->cache.count < len) {
        node = new (std::nothrow) QVVideoNode();
    } else if (key) {
        // A new key frame replaces the oldest cached key frame, so delta frames are not pushed out
        // by it while a key frame is there to give up.
        for (QVVideoNode* n = s->cache.head; n && !node; n = n->next)
            if (n->key)
                node = n;
    } else {
        bool seenKey = false;
        uint32_t keySeq = 0;
        // A delta frame replaces the oldest delta that has no cached key before it or lies outside
        // that key's span. With a key at sequence 10 and a span of 8, frames 11 to 17 are passed
        // over and 18 can be reused.
        for (QVVideoNode* n = s->cache.head; n && !node; n = n->next) {
            if (n->key) {
                seenKey = true;
                keySeq = n->seq;
            } else if (!seenKey || n->seq <= keySeq || n->seq >= keySeq + span) {
                node = n;
            }
        }
    }
    // With no better candidate, or no memory for a new node, the oldest node is reused.
    if (!node && s->cache.count)
        node = s->cache.head;
    if (!node) {
        qvDebugOut("CQVExtVideo::VideoInBufCchPush, buffer size limit");
        return false;
    }
    // A fresh node is in no list and must not be removed. The head test catches a node that is
    // alone in the list and so has no neighbours.
    if (node->prev || node->next || s->cache.head == node)
        s->cache.Remove(node);
    if (!qvVideoBufGrow(node->bytes, s->frame.size)) {
        // The node goes back into the list so that the cache still owns it. Sequence 0 with no key
        // mark keeps CacheRead from finding it.
        node->seq = 0;
        node->key = 0;
        node->bytes.size = 0;
        s->cache.PushBack(node);
        return false;
    }
    std::memcpy(node->bytes.data, s->frame.data, s->frame.size);
    node->bytes.size = s->frame.size;
    node->key = key ? 1 : 0;
    node->seq = s->seq;
    node->stamp = stamp;
    // Degrees become quarter turns modulo 4: 270 gives 3, 360 gives 0.
    node->rotation = (rotationDeg / 90) & 3;
    s->cache.PushBack(node);
    return true;
}

int CQVVideoStreams::CacheRead(QVVideoStream* s, uint32_t seq, QVExtVideoFrame* f)
{
    QVVideoNode* found = nullptr;
    // Searching from the tail finds the newest match first.
    for (QVVideoNode* n = s->cache.tail; n && !found; n = n->prev)
        if (seq ? n->seq == seq : (n->key && n->seq))
            found = n;
    if (!found)
        return 0;
    if (found->bytes.size > f->size || !f->data) {
        // The caller learns the size it needs and can ask again with a larger buffer.
        f->size = found->bytes.size;
        qvDebugOut("CQVExtVideo::VideoInCodeBufCchPop: Buffer too short. uBufSize=%u, FrmSize=%u",
                   f->size, found->bytes.size);
        qvLog(0, "CQVExtVideo::VideoInCodeBufCchPop: Buffer too short. uBufSize=%u, FrmSize=%u",
              f->size, found->bytes.size);
        return 0;
    }
    std::memcpy(f->data, found->bytes.data, found->bytes.size);
    f->size = found->bytes.size;
    f->key = uint8_t(found->key);
    f->rotation = uint8_t(found->rotation);
    f->time = found->stamp;
    f->sequence = found->seq;
    return 1;
}
