// The audio module's instance recordings (control codes 0 and 1), handed
// to the media-file module: a playback instance records the frames
// written to it as received; a capture instance (kind
// QV_AUDIO_REC_CAPTURE, or Direct 0x10) records its microphone's coded
// frames of its code, which the microphone's cache then forwards.
//
// Owns: nothing beyond what each instance record keeps (its media-file
// instance, value, path and result).
//
// Threads and locks: called by the module and its parts under the module
// lock; no lock of its own (a cache's forward flag is the cache's).
#pragma once
#include <cstdint>

#include "CQVAudioEnv.h"
#include "CQVAudioInstances.h"
#include "CQVAudioSlots.h"

class CQVAudioRecorder {
public:
    CQVAudioRecorder(CQVAudioEnv& env, CQVAudioInstances& instances, CQVAudioSlots& slots)
        : m_env(env), m_instances(instances), m_slots(slots)
    {
    }
    CQVAudioRecorder(const CQVAudioRecorder&) = delete;
    CQVAudioRecorder& operator=(const CQVAudioRecorder&) = delete;

    // Starts the instance's recording into path, or stops it (empty path):
    // 0 done, 1 no media-file module, 6 wrong state, 7 refused.
    uint32_t Start(QVAudioInstance* in, uint32_t kind, uint32_t delay, uint32_t value,
                   uint32_t video, const char* path);
    // Hands a coded microphone frame to the instances recording it; clears
    // the cache's forward flag when none took it.
    void Forward(CQVAudioSlots::Mic& m, uint32_t micId, uint32_t code, const QVSysBuf* frame);
    // Hands a frame written into a recording playback instance over as
    // received.
    void Received(QVAudioInstance* in, const QVExtAudioFrame* rec, uint32_t sequence);

private:
    CQVAudioEnv& m_env;
    CQVAudioInstances& m_instances;
    CQVAudioSlots& m_slots;
};
