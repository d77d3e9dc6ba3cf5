// The voice detector of the audio module: one per microphone slot and one
// per playback instance. From one 16-bit frame it gives the level (mean
// absolute sample scaled to 0..100) and the frame's state
// (QV_AUDIO_STATE_*): 0 silence, 1 voice starts, 2 voice, 3 hang-over, 4
// voice ends. A frame is quiet when
// its mean absolute sample is below the volume gate; after voice the state
// stays 3 for `keep tail` quiet frames, then 4, then 0. A loud frame during
// the hang-over starts voice again (1).
//
// Threads: none of its own; the owner serialises calls.
#pragma once
#include <cstdint>

class CQVExtAudioDetect {
public:
    // Takes each value below 32768 (logged).
    void FrameSetting(uint32_t keepTail, uint32_t volGate);
    // Level and state of one frame (size in bytes).
    uint32_t Frame(const int16_t* samples, uint32_t bytes, uint32_t* level);
    static uint32_t Level(const int16_t* samples, uint32_t bytes, uint32_t* meanAbs);
    void SetState(uint32_t state) { m_state = state; }
    uint32_t State() const { return m_state; }
    uint32_t KeepTail() const { return m_keepTail; }
    uint32_t VolGate() const { return m_volGate; }

private:
    uint32_t m_state = 0;
    uint32_t m_quiet = 0;
    uint32_t m_keepTail = 10;
    uint32_t m_volGate = 0;
};
