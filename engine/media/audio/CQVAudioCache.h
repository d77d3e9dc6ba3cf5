// One coded-frame cache of a microphone (one per code): the newest
// kFrames coded frames, read by sequence number (OnRead), and whether the
// frames are also handed to recordings.
//
// Owns: copies of the frames in pool buffers of the system object given
// to each call.
//
// Threads and locks: its own lock, taken last (after the module lock and
// the microphone slot's lock); every call takes it itself.
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "IQVExt.h"
#include "IQVSys.h"
#include "qvOsLock.h"

class CQVAudioCache {
public:
    static constexpr uint32_t kFrames = 24;

    CQVAudioCache() = default;
    CQVAudioCache(const CQVAudioCache&) = delete;
    CQVAudioCache& operator=(const CQVAudioCache&) = delete;

    // Keeps a copy of a coded frame (its words too), the oldest going once
    // kFrames are kept; false without memory.
    bool Push(IQVSys* sys, const QVSysBuf* frame);
    // The frame of that sequence number into rec (data, flag, time, size;
    // rec->data holds at least a PCM frame); false when none is kept.
    bool Read(uint32_t seq, QVExtAudioFrame* rec);
    void Empty(IQVSys* sys);
    uint32_t Count();
    // Recordings take the coded frames of this cache.
    void SetForward(bool on);
    bool Forward();

private:
    CQVLock m_lock;
    CQVList m_frames QV_GUARDED_BY(m_lock);
    uint32_t m_count QV_GUARDED_BY(m_lock) = 0;
    bool m_forward QV_GUARDED_BY(m_lock) = false;
};
