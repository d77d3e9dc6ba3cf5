// The video module's picture and coded-frame buffers: one mode buffer per
// camera and size mode in use (the camera's newest picture scaled to that
// mode) and one coded stream per mode buffer and codec in use (its encoder,
// sequence number and the cache of its newest coded frames, read by
// sequence number). A buffer's or stream's id is (index << 16) | cookie;
// the cookie changes when the slot is freed, so a stale id finds nothing.
//
// Owns: the 128 mode buffers and 256 streams (fixed slots), their pictures,
// encoders and caches.
//
// Threads and locks: the tables are under the module lock (the module
// holds this part as guarded by it). Each slot also has its own lock for
// what the capture and output threads use outside the module lock: a mode
// buffer's picture, flags and stamp, a stream's encoder, frame, sequence,
// forward switch and cache. Order: module lock, then a mode buffer's, then
// a stream's. A slot's used mark, cookie and what it belongs to are set
// under both the module lock and the slot's own, and read under either.
#pragma once
#include <cstdint>

#include "CQVVideoCoding.h"
#include "IQVExt.h"
#include "IQVSys.h"
#include "QVVideoBuf.h"
#include "qvOsLock.h"

struct QVVideoModeBuf {
    uint16_t used = 0;
    uint16_t cookie = 1;
    uint32_t camera = 0;
    uint32_t mode = 0;
    uint32_t stream[5] = {}; // by codec number, under the module lock
    CQVLock lock;
    uint32_t flags QV_GUARDED_BY(lock) = 0; // 1 preview pending, 2 coding pending
    uint32_t stamp QV_GUARDED_BY(lock) = 0;
    QVVideoBuf picture QV_GUARDED_BY(lock);
};

struct QVVideoStream {
    uint16_t used = 0;
    uint16_t cookie = 1;
    uint32_t camera = 0;
    uint32_t modeBuf = 0;
    uint32_t mode = 0;
    uint32_t codec = 0;
    CQVLock lock;
    uint32_t seq QV_GUARDED_BY(lock) = 0;
    uint32_t forward QV_GUARDED_BY(lock) = 0; // frames handed to recordings
    void* encoder QV_GUARDED_BY(lock) = nullptr;
    QVVideoBuf frame QV_GUARDED_BY(lock);
    QVVideoNodeList cache QV_GUARDED_BY(lock);
    uint64_t encodes QV_GUARDED_BY(lock) = 0;
};

class CQVVideoStreams {
public:
    static constexpr uint32_t kModeBufs = 128;
    static constexpr uint32_t kStreams = 256;

    explicit CQVVideoStreams(CQVVideoCoding& coding) : m_coding(coding) { }
    CQVVideoStreams(const CQVVideoStreams&) = delete;
    CQVVideoStreams& operator=(const CQVVideoStreams&) = delete;

    // The slot of an id, null when it is stale or 0.
    QVVideoModeBuf* ModeBufOf(uint32_t id);
    QVVideoStream* StreamOf(uint32_t id);
    // A mode buffer for (camera, mode): takes a reference on the mode's
    // size. 0 when every slot is in use.
    uint32_t ModeBufCreate(IQVSys* sys, uint32_t camera, uint32_t mode);
    // Frees a mode buffer with its streams and lets the mode's size go.
    void ModeBufFree(IQVSys* sys, uint32_t id);
    // A stream of a mode buffer for `codec` with an open encoder (taken
    // over on success; the caller frees it on 0).
    uint32_t StreamCreate(QVVideoModeBuf* mb, uint32_t mbId, uint32_t codec, void* encoder);
    // Takes the stream's mode buffer's lock only when the buffer still
    // exists, which the lock analysis cannot follow.
    void StreamFree(uint32_t id) QV_NO_THREAD_SAFETY_ANALYSIS;
    // The frames a stream coded (a test seam).
    uint64_t Encodes(uint32_t id);

    // The stream's newest frame (s->frame, sequence s->seq) into its cache.
    // False when it could not be kept.
    static bool CachePush(QVVideoStream* s, uint32_t key, uint32_t rotationDeg, uint32_t stamp)
        QV_REQUIRES(s->lock);
    // The cached frame of sequence `seq` (0: the newest key frame) into f.
    static int CacheRead(QVVideoStream* s, uint32_t seq, QVExtVideoFrame* f) QV_REQUIRES(s->lock);

private:
    CQVVideoCoding& m_coding;
    QVVideoModeBuf m_modeBufs[kModeBufs];
    QVVideoStream m_streams[kStreams];
};
