// The video module's coding part: the four built-in codecs (JPEG, VP8,
// H.264, HEVC) by codec number, the coding values (bit rate, minimum frame
// interval, key-frame interval, sequence gap) as module-wide defaults and
// per size mode and codec, the codec option bits, and how long each codec's
// frame cache is.
//
// Owns: the codec objects (a test may put its own in place before the
// module starts; not owned then) and the value tables.
//
// Threads and locks: the codec table is set before the module's threads
// start and read by every thread without a lock; a codec context is used
// by one thread at a time (its holder's). The values and option bits are
// under this part's own lock, a leaf lock: taken inside the module's locks
// and calling nothing while held.
#pragma once
#include <cstdint>

#include "CQVExtVideoCodeH264.h"
#include "CQVExtVideoCodeH265.h"
#include "CQVExtVideoCodeJPEG.h"
#include "CQVExtVideoCodeVPX.h"
#include "IQVExtVideoCode.h"
#include "qvOsLock.h"

class CQVVideoCoding {
public:
    static constexpr uint32_t kModes = 32;
    static constexpr uint32_t kCodecs = 5; // codec numbers 1-4 code; 0 and 5 do not

    CQVVideoCoding();
    CQVVideoCoding(const CQVVideoCoding&) = delete;
    CQVVideoCoding& operator=(const CQVVideoCoding&) = delete;

    // A codec object in place of the built-in one of codec 1-4 (before the
    // module's threads start).
    void SetCodec(uint32_t codec, IQVExtVideoCode* code);
    // The codec object of codec 1-4.
    IQVExtVideoCode* Codec(uint32_t codec) const { return m_codec[codec]; }
    // Frames a coded stream's cache keeps, and how many frames after a key
    // frame it keeps while it must drop one.
    static uint32_t CacheLen(uint32_t codec) { return codec < kCodecs ? kCacheLen[codec] : 0; }
    static uint32_t KeySpan(uint32_t codec) { return codec < kCodecs ? kKeySpan[codec] : 0; }

    // Defaults: a 0 leaves that value.
    void SetDefaults(const uint32_t values[4]);
    uint32_t Default(uint32_t index);
    // One (mode, codec) entry; a 0 leaves that value. 0 when out of range.
    int SetEntry(uint32_t codec, uint32_t mode, const uint32_t values[4]);
    // The values in effect for (mode, codec): the entry's, else the defaults.
    void Values(uint32_t mode, uint32_t codec, uint32_t values[4]);
    // Control code 21: 0 sets option bit 0 (decoders), others bit 1
    // (encoders).
    void AddOption(uint32_t word);
    uint32_t Option();

    // Opens an encoder for a w x h picture of `mode` from a camera that
    // delivers a frame every cameraRate ms. 1 or 0 (*ctx null).
    int EncoderOpen(uint32_t mode, uint32_t codec, uint32_t w, uint32_t h, uint32_t cameraRate,
                    void** ctx);
    // Whether this engine codes and decodes a codec: JPEG and VP8 always,
    // H.264 and HEVC only with the FFmpeg libraries (a decoder is made and
    // freed).
    int Usable(uint32_t codec);

private:
    static constexpr uint32_t kKeySpan[kCodecs] = {0, 1, 8, 8, 8};
    static constexpr uint32_t kCacheLen[kCodecs] = {0, 2, 13, 13, 13};

    CQVExtVideoCodeJPEG m_jpeg;
    CQVExtVideoCodeVPX m_vpx;
    CQVExtVideoCodeH264 m_h264;
    CQVExtVideoCodeH265 m_h265;
    IQVExtVideoCode* m_codec[kCodecs] = {};

    CQVMutex m_lock;
    uint32_t m_defaults[4] QV_GUARDED_BY(m_lock) = {512, 0, 3000, 0};
    uint32_t m_table[kModes][kCodecs][4] QV_GUARDED_BY(m_lock) = {};
    uint32_t m_option QV_GUARDED_BY(m_lock) = 0;
};
