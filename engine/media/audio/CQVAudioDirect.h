// The audio module's direct path (control code 17): written frames go to
// the speaker's device as they came, without decoding, queue or mixing.
// At most kBufs frames wait for the worker; the oldest goes when a
// further one comes.
//
// Owns: the waiting frames (pool buffers; the speaker's identifier in the
// first user word).
//
// Threads and locks: its own lock, taken last; the instance's write puts
// frames (under the module lock), the worker sends them, a speaker's close
// drops its own.
#pragma once
#include <cstdint>

#include "CQVAudioEnv.h"
#include "qvOsLock.h"

class CQVAudioDirect {
public:
    static constexpr uint32_t kBufs = 8;

    explicit CQVAudioDirect(CQVAudioEnv& env) : m_env(env) { }
    CQVAudioDirect(const CQVAudioDirect&) = delete;
    CQVAudioDirect& operator=(const CQVAudioDirect&) = delete;

    // Keeps a copy of the written frame for speaker spkId and asks the
    // worker to send it (code: the instance's code; micId rides along).
    void Put(uint32_t spkId, uint32_t micId, uint32_t code, uint32_t recordFlag,
             const QVExtAudioFrame* rec, uint32_t sequence);
    // The first waiting frame of spkId, taken off the list (null: none).
    QVSysBuf* Take(uint32_t spkId);
    // Frees the frames of spkId (all: every frame).
    void Drop(uint32_t spkId);
    void DropAll();
    uint32_t Count();

private:
    CQVAudioEnv& m_env;
    CQVLock m_lock;
    CQVList m_list QV_GUARDED_BY(m_lock);
    uint32_t m_count QV_GUARDED_BY(m_lock) = 0;
};
