// The audio module's conversation recordings (control code 16): each
// captured frame of a microphone plus the oldest waiting mixed frame of a
// speaker, clipped, written as PCM into a media-file instance. At most
// kWait mixed frames wait (the oldest goes): a microphone that produces
// nothing must not make the list grow for the whole recording.
//
// Owns: kSlots recordings, their media-file instances and the waiting
// mixed frames (pool buffers).
//
// Threads and locks: its own lock, taken after the module lock and a
// microphone slot's; the worker feeds it, control code 16 starts and stops
// recordings.
#pragma once
#include <cstdint>

#include "CQVAudioEnv.h"
#include "qvOsLock.h"

class CQVAudioConversation {
public:
    static constexpr uint32_t kSlots = 2;
    static constexpr uint32_t kWait = 25;

    explicit CQVAudioConversation(CQVAudioEnv& env) : m_env(env) { }
    CQVAudioConversation(const CQVAudioConversation&) = delete;
    CQVAudioConversation& operator=(const CQVAudioConversation&) = delete;

    // Starts (start non-zero) a recording of microphone `mic` and speaker
    // `spk` (device numbers) into path, or stops the one of that path:
    // 0 done, 1 no media-file module or no such path, 7 refused, 19 no free
    // slot.
    uint32_t Control(uint32_t start, uint32_t mic, uint32_t spk, uint32_t video, uint32_t delay,
                     const char* path);
    // The two feeding points: a speaker's mixed frame (by the speaker's
    // configured and opened numbers), a microphone's processed frame.
    void Output(uint32_t speakerNo, uint32_t openedNo, const QVSysBuf* mixed);
    void Input(uint32_t micNo, uint32_t openedNo, const QVSysBuf* frame, uint32_t seq);
    // Stops every recording.
    void StopAll();

private:
    struct Slot {
        void* handle = nullptr;
        uint32_t mic = 0xFFFF;
        uint32_t spk = 0xFFFF;
        char path[256] = {};
        QVSysBuf* waiting[kWait] = {};
        uint32_t first = 0;
        uint32_t count = 0;
    };
    void Free(Slot& slot) QV_REQUIRES(m_lock);

    CQVAudioEnv& m_env;
    CQVLock m_lock;
    Slot m_slots[kSlots] QV_GUARDED_BY(m_lock);
};
