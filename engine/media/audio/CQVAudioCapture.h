// The audio module's capture side: a captured frame of a microphone slot
// goes through the slot's echo-cancel unit, capture gain and voice
// detector, feeds the conversation recordings, and is coded once per code
// in use into that code's cache; the instances of the microphone hear of
// it (data events, level events at most every kLevelMs, at once with
// level 0 when a talk spurt ends) and recordings take the coded frame. A
// device that codes itself hands coded frames straight to the cache.
// OnRead takes a cached frame by sequence number.
//
// Owns: the encoder call counters (the tests' view); the frames belong to
// the slots' caches.
//
// Threads and locks: the worker calls it with the module lock held (OnRead
// too, from the owner's thread); it takes a microphone slot's lock around
// the echo-cancel unit and the encoders.
#pragma once
#include <atomic>
#include <cstdint>

#include "CQVAudioConversation.h"
#include "CQVAudioEnv.h"
#include "CQVAudioInstances.h"
#include "CQVAudioRecorder.h"
#include "CQVAudioSlots.h"

class CQVAudioCapture {
public:
    CQVAudioCapture(CQVAudioEnv& env, CQVAudioInstances& instances, CQVAudioSlots& slots,
                    CQVAudioConversation& conversation, CQVAudioRecorder& recorder)
        : m_env(env),
          m_instances(instances),
          m_slots(slots),
          m_conversation(conversation),
          m_recorder(recorder)
    {
    }
    CQVAudioCapture(const CQVAudioCapture&) = delete;
    CQVAudioCapture& operator=(const CQVAudioCapture&) = delete;

    // A PCM buffer of the microphone's device came back (tag; hint: the
    // device's delay in ms).
    void BufInFinish(uint32_t micId, uint32_t tag, uint32_t hint);
    // A coded buffer (code 1 or 2) of a device that codes itself came.
    void BufInCoded(uint32_t micId, uint32_t tag, uint32_t code);
    // OnRead: the instance's cached frame of that sequence number into rec
    // (2 given, 1 not there yet).
    int Read(const QVAudioInstance& in, QVExtAudioFrame* rec, uint32_t seq);
    uint32_t EncodeCalls(uint32_t code) const { return m_encodeCalls[code].load(); }

private:
    // The processed frame coded for one code (null when no instance uses
    // it): empty for a silent frame after a few of them.
    QVSysBuf* BufInEncode(CQVAudioSlots::Mic& m, uint32_t code, const QVSysBuf* frame,
                          uint32_t state) QV_REQUIRES(m.lock);
    void DataEvents(uint32_t micId, uint32_t code, const QVSysBuf* frame);
    void CaptureLevels(uint32_t micId, uint32_t state, uint32_t level);
    // Through the echo-cancel unit: false when the unit holds the frame
    // back; *late grows by a frame when the unit gave the one before.
    bool Cancel(CQVAudioSlots::Mic& m, QVSysBuf* buf, uint32_t hint, uint32_t* late);

    CQVAudioEnv& m_env;
    CQVAudioInstances& m_instances;
    CQVAudioSlots& m_slots;
    CQVAudioConversation& m_conversation;
    CQVAudioRecorder& m_recorder;
    std::atomic<uint32_t> m_encodeCalls[CQVAudioEnv::kCodes] = {};
};
