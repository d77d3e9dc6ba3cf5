// The audio module's device slots: 32 microphones and 32 speakers shared
// by device number among the instances. A slot is named by an identifier
// (index << 16 | cookie; 0 none) that goes stale once the slot is freed.
// Slot 0 of each table is the default device's and outlives its instances.
//
// A microphone slot opens its device with kRecordBufs buffers queued,
// runs its echo-cancel unit and keeps one encoder and one coded-frame
// cache per code; a speaker slot opens its device and keeps the list of
// play-out queues it mixes and the microphone its mixed frames go to (the
// pairing). The device settings of control codes 8-10, 12 and 13 are
// kept here for the next opens.
//
// Threads and locks: called by the module and its parts under the module
// lock. Each microphone slot has a lock of its own (taken after the
// module lock, before a cache's) for its echo-cancel unit and encoders,
// which the capture side also uses outside the module's other state.
#pragma once
#include <cstdint>

#include "CQVAudioCache.h"
#include "CQVAudioEnv.h"
#include "CQVExtAudioAec.h"
#include "CQVExtAudioDetect.h"
#include "qvOsLock.h"

class CQVAudioSlots {
public:
    static constexpr uint32_t kSlots = 32;
    static constexpr uint32_t kRecordBufs = 12;
    static constexpr uint32_t kDefaultNo = 0xFFFF;

    // One code's encoder of a microphone, shared by the instances of that
    // code; silentRun counts the silent frames since the last talk.
    struct Coder {
        uint32_t ref = 0;
        void* encoder = nullptr;
        uint32_t silentRun = 0;
    };
    // What a microphone and a speaker slot share: the device number asked
    // for and the one the device opened as, the open device, the instances
    // that use it and the buffers queued at it.
    struct Slot {
        uint16_t used = 0;
        uint16_t cookie = 0;
        uint32_t number = kDefaultNo;
        uint32_t openedNo = kDefaultNo;
        uint32_t device = 0;
        uint32_t ref = 0;
        uint32_t queued = 0;

        bool Named(uint32_t no) const { return number == no || (device && openedNo == no); }
    };
    struct Mic : Slot {
        uint32_t option = 0;
        uint32_t volume = 100;
        uint32_t seq = 0;
        CQVExtAudioDetect detect;
        CQVAudioCache cache[CQVAudioEnv::kCodes];
        CQVLock lock;
        CQVExtAudioAec aec QV_GUARDED_BY(lock);
        Coder coders[CQVAudioEnv::kCodes] QV_GUARDED_BY(lock);

        // The instances of a code that share its encoder.
        uint32_t EncoderRefs(uint32_t code)
        {
            CQVAutoLock guard(lock);
            return coders[code].ref;
        }
    };
    struct Speaker : Slot {
        uint32_t continuous = 0;
        // How long a buffer stays at the device, from its write to its
        // return (ms, averaged; 0 until one came back).
        uint32_t outDelay = 0;
        CQVList playList;
        uint32_t pairedMic = kDefaultNo;
    };
    // The settings the next device opens and the canceller take.
    struct Settings {
        uint32_t inKind = 0;
        uint32_t outKind = 0;
        uint32_t aecOn = 1;
        uint32_t aecMobile = 0;
        int mobile = -1;
        int routeMode = -1;
        int echoSupLevel = -1;
        int noiseSupLevel = -1;
        int voiceDetLevel = -1;
    };

    CQVAudioSlots(CQVAudioEnv& env, IQVSysAudioIn& in, IQVSysAudioOut& out)
        : m_env(env), m_in(in), m_out(out)
    {
    }
    CQVAudioSlots(const CQVAudioSlots&) = delete;
    CQVAudioSlots& operator=(const CQVAudioSlots&) = delete;

    Settings settings;

    Mic* MicOf(uint32_t id);
    Speaker* SpeakerOf(uint32_t id);
    Mic& MicAt(uint32_t index) { return m_mics[index]; }
    Speaker& SpeakerAt(uint32_t index) { return m_speakers[index]; }
    uint32_t MicId(uint32_t index) const { return index << 16 | m_mics[index].cookie; }
    uint32_t SpeakerId(uint32_t index) const { return index << 16 | m_speakers[index].cookie; }
    // The slot of that device number (kDefaultNo: slot 0), null when none.
    Mic* FindMicByNumber(uint32_t number);
    // The instance's microphone, else slot 0's when it is in use.
    Mic* MicOrDefault(Mic* mic) { return mic ? mic : (m_mics[0].used ? &m_mics[0] : nullptr); }

    // A slot for the device number (an existing one of that number, slot 0
    // for kDefaultNo): its identifier, 0 when the table is full.
    uint32_t WaveInMicAlloc(uint32_t number);
    uint32_t WaveOutSpeakerAlloc(uint32_t number);
    // Frees a slot (slot 0 only when forced).
    void WaveInMicFree(uint32_t id, bool force);
    void WaveOutSpeakerFree(uint32_t id, bool force);
    // Frees the slots no instance uses any more (slot 0 stays).
    void FreeUnusedMics();
    void FreeUnusedSpeakers();
    // Opens the device on the first reference, counts the others: 1 done.
    int WaveInInit(uint32_t id);
    int WaveOutInit(uint32_t id);
    // Drops a reference, closes the device on the last one.
    void WaveInClean(uint32_t id);
    void WaveOutClean(uint32_t id);
    // Queues one more capture buffer at the microphone's device: 1 done.
    int BufInRecordAddBuf(uint32_t id);
    // Pairs a speaker with the microphone its mixed frames go to; 0 when
    // that microphone is paired with another speaker already.
    int WaveOutSetAecMicNo(uint32_t spkId, uint32_t micNo);
    // The microphone's encoder of a code, opened on its first instance
    // (hExt hears of frames already cached), closed on its last.
    void CodeInInit(uint32_t micId, uint32_t code, uint32_t hExt);
    void CodeInClean(uint32_t micId, uint32_t code);
    // Every slot closed and freed (the module's clean).
    void CloseAll();

private:
    void MicReset(Mic& m);

    CQVAudioEnv& m_env;
    IQVSysAudioIn& m_in;
    IQVSysAudioOut& m_out;
    Mic m_mics[kSlots];
    Speaker m_speakers[kSlots];
};
