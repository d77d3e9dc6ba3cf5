// The audio module's playback side: frames written to a playback instance
// are decoded into the instance's play-out queue (started once it holds
// its cache limit or a talk spurt ended, the limit grown by lateness; a
// file's sound, written with QV_AUDIO_WRITE_WHOLE, plays whole where
// speech drops its silences and too short spurts), mixed per speaker and
// fed to the device kPlayBufs buffers deep; each mixed frame goes to the
// conversation recordings and to the echo-cancel unit of the microphone
// paired with the speaker. Frames of the direct path and of an AAC
// instance without a decoder go to the direct part; the worker sends them.
//
// Owns: the queued frames of each instance (pool buffers in its queue).
//
// Threads and locks: called by the module (writes, closes, control codes
// 19 and 20) and the worker with the module lock held; it takes a
// microphone slot's lock around its echo-cancel unit.
#pragma once
#include <cstdint>

#include "CQVAudioConversation.h"
#include "CQVAudioDirect.h"
#include "CQVAudioEnv.h"
#include "CQVAudioInstances.h"
#include "CQVAudioRecorder.h"
#include "CQVAudioSlots.h"

class CQVAudioPlayout {
public:
    static constexpr uint32_t kPlayBufs = 3;
    static constexpr uint32_t kMixMax = 32;
    static constexpr uint32_t kOverdueMs = 1500;
    static constexpr uint32_t kHeardMs = 500;

    CQVAudioPlayout(CQVAudioEnv& env, CQVAudioSlots& slots, CQVAudioConversation& conversation,
                    CQVAudioRecorder& recorder, CQVAudioDirect& direct)
        : m_env(env),
          m_slots(slots),
          m_conversation(conversation),
          m_recorder(recorder),
          m_direct(direct)
    {
    }
    CQVAudioPlayout(const CQVAudioPlayout&) = delete;
    CQVAudioPlayout& operator=(const CQVAudioPlayout&) = delete;

    // OnWrite of a checked frame (writeFlag: QV_AUDIO_WRITE_*).
    void BufOutPut(QVAudioInstance* in, uint32_t writeFlag, const QVExtAudioFrame* frame,
                   uint32_t sequence);
    // Mixes one frame for the speaker and hands it to the device: 1 when
    // the device takes more.
    int BufOutMix(uint32_t spkId);
    // A buffer came back from the speaker's device at returnedAt.
    void PlayDone(uint32_t tag, uint32_t spkId, uint32_t returnedAt);
    // The direct path's next frame for the speaker to its device.
    void DirectSend(uint32_t spkId);
    // The instance's queue emptied and taken off its speaker (closing).
    void QueStaFree(QVAudioInstance* in, bool forced);
    // Control code 19: the milliseconds a frame written now waits before
    // its first sample is heard; code 20: the same behind what the queue
    // holds now.
    uint32_t PlayLead(const QVAudioInstance* in);
    uint32_t PlayHold(const QVAudioInstance* in);
    // Control code 21: the milliseconds from now until the newest frame
    // of the playing queue begins to be heard; 0 (refused) while the queue
    // does not play or mixed nothing within kHeardMs.
    int PlayHeard(const QVAudioInstance* in, uint32_t* ms);

private:
    int BufOutQueue(QVAudioInstance* in, uint32_t writeFlag, uint32_t recordFlag, uint32_t time,
                    QVSysBuf* frame);
    void DecodeAac(QVAudioInstance* in, uint32_t writeFlag, const QVExtAudioFrame* rec,
                   uint32_t now);
    void QueStaPut(QVAudioInstance* in, QVSysBuf* frame, uint32_t time);
    int QueStaCache(QVAudioInstance* in, bool forced);
    QVSysBuf* QueStaPlay(QVAudioInstance* in);
    void QueStaGrain(QVAudioInstance* in, QVSysBuf* frame, uint32_t target);
    void PlayLevels(QVAudioInstance* in, uint32_t state, uint32_t level, uint32_t time);
    void RenderToMic(CQVAudioSlots::Speaker& spk, const QVSysBuf* mixed, bool farEnd);
    void RenderDropFromMic(CQVAudioSlots::Speaker& spk);
    static void OutDelayTake(CQVAudioSlots::Speaker& s, uint32_t ms);
    // The time a buffer spends at the speaker's device before its first
    // sample is heard.
    uint32_t DeviceMs(uint32_t spkId);
    uint32_t PlayHoldOf(const QVAudioInstance* in, uint32_t frames);

    CQVAudioEnv& m_env;
    CQVAudioSlots& m_slots;
    CQVAudioConversation& m_conversation;
    CQVAudioRecorder& m_recorder;
    CQVAudioDirect& m_direct;
};
