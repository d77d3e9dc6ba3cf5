// The audio module (extension number 1): lends the microphones and
// speakers of the system object out as instances. Option text keys
// Option.Direct (0x01 capture, 0x02 playback, 0x10 capture for recording
// only), Option.Flag (0x01 tick events, 0x02 data events also for silent
// frames), Option.Code (0 PCM, 1 A-law, 2 AAC; 3 = none, the default; a
// non-zero Direct needs a code), Option.Mode, Option.MicNo and
// Option.SpeakerNo (0xFFFF the default device).
//
// Capture: every open microphone (32 slots shared by number) runs its
// echo-cancel unit, capture gain and voice detector and one encoder per
// code in use; the newest 24 coded frames per code are kept for OnRead by
// sequence number, announced by event 2. Level events (128) at most every
// 200 ms, at once with level 0 when a talk spurt ends. Playback: written
// frames are decoded into a play-out queue per instance (cache limit 5,
// grown by lateness; a file's sound, written with kWriteWhole, plays whole
// where speech drops its silences and too short spurts), mixed per speaker
// (32 slots) and fed to the device
// three buffers deep; each mixed frame is handed to the echo-cancel unit
// of the microphone paired with the speaker. The direct path (control code
// 17) hands frames to the device as they came.
//
// Control codes 0 to 18 as the option table in the module's README gives
// them. Codes 0 and 1 are instance recordings handed to the media-file
// module (frames a playback instance receives, or the microphone's coded
// frames with kind 16 or Direct 0x10); code 16 starts and stops the two
// conversation recordings.
//
// Threads: device callbacks and the 10 ms timer only post to the worker
// (CQVExtAudioThread), which does all device and frame work. Locks: the
// module lock (instances, slots, settings, the worker's frame work), then a
// microphone slot's lock (echo-cancel unit, encoders), then a cache's lock;
// the direct-list lock last. Events are posted with the module lock held.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "CQVExtAudioAec.h"
#include "CQVExtAudioCodeAAC.h"
#include "CQVExtAudioCodeG711A.h"
#include "CQVExtAudioCodePCM.h"
#include "CQVExtAudioDetect.h"
#include "CQVList.h"
#include "CQVThread.h"
#include "IQVExt.h"
#include "IQVSys.h"
#include "qvOsLock.h"
#include "qvTimer.h"

class IQVExtProc;
class CQVExtAudio;

// The worker's messages.
enum : uint32_t {
    QV_AUDIO_MSG_RecordDone = 1024,
    QV_AUDIO_MSG_PlayDone = 1025,
    QV_AUDIO_MSG_Tick = 1026,
    QV_AUDIO_MSG_Fill = 1027,
    QV_AUDIO_MSG_Coded = 1028,
    QV_AUDIO_MSG_Direct = 1029,
};

class CQVSysExtAudioIn final : public IQVSysAudioIn {
public:
    explicit CQVSysExtAudioIn(CQVExtAudio& module) : m_module(module) { }
    void OnOpen(uint32_t, uintptr_t) override { }
    void OnClose(uint32_t, uintptr_t) override { }
    void OnRecord(uint32_t device, QVSysBuf* buf, uint32_t delayMs, uintptr_t param) override;

private:
    CQVExtAudio& m_module;
};

class CQVSysExtAudioOut final : public IQVSysAudioOut {
public:
    explicit CQVSysExtAudioOut(CQVExtAudio& module) : m_module(module) { }
    void OnOpen(uint32_t, uintptr_t) override { }
    void OnClose(uint32_t, uintptr_t) override { }
    void OnPlayed(uint32_t device, QVSysBuf* buf, uintptr_t param) override;

private:
    CQVExtAudio& m_module;
};

class CQVExtAudioThread final : public CQVThread {
public:
    explicit CQVExtAudioThread(CQVExtAudio& module) : m_module(module) { }

private:
    void Proc() override;
    CQVExtAudio& m_module;
};

class CQVExtAudioTimer final : public IQVTimerProc {
public:
    explicit CQVExtAudioTimer(CQVExtAudio& module) : m_module(module) { }
    void OnTimer(uint32_t handle, uintptr_t param) override;

private:
    CQVExtAudio& m_module;
};

class CQVExtAudio final : public IQVExt {
public:
    static constexpr uint32_t kSlots = 32;
    static constexpr uint32_t kFrameBytes = 882;
    static constexpr uint32_t kFrameMs = 40;
    // Audio the device layer keeps at a speaker's endpoint beyond the
    // buffers it has not given back (CQVSysAudioCltOut: two buffers' time).
    static constexpr uint32_t kEndpointMs = 2 * kFrameMs;
    static constexpr uint32_t kCacheFrames = 24;
    static constexpr uint32_t kRecordBufs = 12;
    static constexpr uint32_t kPlayBufs = 3;
    static constexpr uint32_t kDirectBufs = 8;
    static constexpr uint32_t kMixMax = 32;
    static constexpr uint32_t kCacheLimit = 5;
    static constexpr uint32_t kLevelMs = 200;
    static constexpr uint32_t kOverdueMs = 1500;
    static constexpr uint32_t kDefaultNo = 0xFFFF;
    static constexpr uint32_t kNoCode = 3;
    // OnWrite's flag: 0x04 takes a frame's state from the instance's own
    // detector; kWriteWhole (a file's sound) plays every frame in its time,
    // as a frame of talk (kStateTalk), silences and short sounds included.
    static constexpr uint32_t kWriteWhole = 0x08;
    static constexpr uint32_t kStateTalk = 2;

    // One coded-frame cache of a microphone (per code).
    struct Cache {
        CQVList frames;
        uint32_t count = 0;
        uint32_t encRef = 0;
        void* encoder = nullptr;
        uint32_t silentRun = 0;
        uint32_t recordForward = 0;
        CQVLock lock;
    };
    struct Mic {
        uint16_t used = 0;
        uint16_t cookie = 0;
        uint32_t micNo = kDefaultNo;
        uint32_t openedNo = kDefaultNo;
        uint32_t device = 0;
        uint32_t ref = 0;
        uint32_t option = 0;
        uint32_t volume = 100;
        uint32_t seq = 0;
        uint32_t queued = 0;
        CQVExtAudioDetect detect;
        CQVExtAudioAec aec;
        Cache cache[3];
        CQVLock lock;
    };
    // Conversation recordings: each captured frame of the slot's microphone
    // plus the oldest waiting mixed frame of its speaker, clipped, as PCM.
    // At most kConvWait mixed frames wait (the oldest goes): a microphone
    // that produces nothing must not make the list grow for the whole
    // recording.
    static constexpr uint32_t kConvSlots = 2;
    static constexpr uint32_t kConvWait = 25;
    struct ConvSlot {
        void* handle = nullptr;
        uint32_t mic = kDefaultNo;
        uint32_t spk = kDefaultNo;
        char path[256] = {};
        QVSysBuf* waiting[kConvWait] = {};
        uint32_t first = 0;
        uint32_t count = 0;
    };
    struct Speaker {
        uint16_t used = 0;
        uint16_t cookie = 0;
        uint32_t speakerNo = kDefaultNo;
        uint32_t openedNo = kDefaultNo;
        uint32_t device = 0;
        uint32_t ref = 0;
        uint32_t queued = 0;
        uint32_t continuous = 0;
        // How long a buffer stays at the device, from its write to its
        // return (ms, averaged; 0 until one came back).
        uint32_t outDelay = 0;
        CQVList playList;
        uint32_t pairedMic = kDefaultNo;
    };
    struct Instance {
        QVListLink link;
        QVListLink playLink;
        uint32_t hExt = 0;
        uint32_t direct = 0;
        uint32_t flag = 0;
        uint32_t code = kNoCode;
        uint32_t mode = 0;
        uint32_t micId = 0;
        uint32_t spkId = 0;
        uint32_t volume = 100;
        uint32_t lastLevel = 0;
        uint32_t levels = 0;
        uint32_t localSeq = 0;
        uint32_t path = 1;
        void* decoder = nullptr;
        uint32_t cacheLimit = kCacheLimit;
        uint32_t queued = 0;
        uint32_t lateStep = 0;
        uint32_t lateCount = 0;
        uint32_t lastPut = 0;
        uint32_t playSeq = 0;
        uint32_t lastGain = 100;
        CQVList queue;
        CQVExtAudioDetect detect;
        // Counters for the owner's statistics and the tests.
        uint32_t lostTotal = 0;
        uint32_t lateTotal = 0;
        uint32_t droppedTotal = 0;
        // Recording hand-off: the media-file instance (null while not
        // recording), the value and path given at its start.
        void* recHandle = nullptr;
        // The current recording's, or after its stop the last one's (control
        // code 1 gives them to the owner's answer): its value, its path and
        // its result (7 when it wrote no frame).
        uint32_t recValue = 0;
        char recPath[256] = {};
        uint32_t recResult = 0;
    };

    CQVExtAudio();
    CQVExtAudio(const CQVExtAudio&) = delete;
    CQVExtAudio& operator=(const CQVExtAudio&) = delete;

    // IQVExt.
    QV_DECL_IQVEXT_MODULE;
    QV_DECL_IQVEXT_INSTANCE;

    // Device callbacks and the timer (any thread): post to the worker.
    void OnRecord(uint32_t device, QVSysBuf* buf, uint32_t delayMs, uintptr_t micId);
    void OnPlayed(uint32_t device, QVSysBuf* buf, uintptr_t spkId);
    void OnTimer(uint32_t handle, uintptr_t param);
    // The worker's body.
    void OnThreadProc();

    // The module linked at that number (only the media-file module, 5).
    IQVExt* Linked(uint32_t number) const { return number == QV_EXT_Avi ? m_avi : nullptr; }

    // For tests: a view of the state under the module lock.
    template <class F>
    auto Inspect(F f)
    {
        CQVAutoLock guard(m_lock);
        return f(*this);
    }
    Mic& MicSlot(uint32_t index) { return m_mics[index]; }
    Speaker& SpeakerSlot(uint32_t index) { return m_speakers[index]; }
    uint32_t EncodeCalls(uint32_t code) const { return m_encodeCalls[code].load(); }
    uint32_t DirectCount()
    {
        CQVAutoLock guard(m_directLock);
        return m_directCount;
    }
    // Messages waiting for the worker (and one being served).
    uint32_t WorkerQueued() { return m_thread.QueuedCount() + m_busy.load(); }
    // Captured buffers the worker has finished with (message 1024).
    uint32_t RecordsDone() const { return m_recordsDone.load(); }
    // The frame clock (ms): the tick unless a test sets its own.
    void SetClock(uint32_t (*clock)()) { m_clock = clock; }
    // Runs one worker message on the calling thread (tests with no worker
    // traffic of their own).
    void Dispatch(uint32_t code, uintptr_t w1, uintptr_t w2, uintptr_t w3);

private:
    ~CQVExtAudio() override;
    friend class CQVExtAudioThread;

    uint32_t Now() const;
    void Post(const Instance* in, uint32_t type, uint32_t param);
    // Instance recordings through the media-file module: the result code of
    // control code 0 (0 done, 1 no media-file module, 6 wrong state, 7
    // refused).
    uint32_t RecordStart(Instance* in, uint32_t kind, uint32_t delay, uint32_t value,
                         uint32_t video, const char* path);
    // Hands a coded microphone frame to the instances recording it; clears
    // the cache's forward flag when none took it.
    void RecordForward(Mic& m, uint32_t micId, uint32_t code, const QVSysBuf* frame)
        QV_REQUIRES(m_lock);
    // Hands a frame written into a recording playback instance over as
    // received.
    void RecordReceived(Instance* in, const QVExtAudioFrame* rec, uint32_t sequence);
    // Control code 16: start (start non-zero) or stop (by path) a
    // conversation recording; 0 done, 1 no media-file module or no such
    // path, 7 refused, 19 no free slot.
    uint32_t Conversation(uint32_t start, uint32_t mic, uint32_t spk, uint32_t video,
                          uint32_t delay, const char* path);
    void ConvFree(ConvSlot& slot) QV_REQUIRES(m_convLock);
    // The two feeding points: a speaker's mixed frame, a microphone's
    // processed frame.
    void ConvOutput(const Speaker& s, const QVSysBuf* mixed);
    void ConvInput(const Mic& m, const QVSysBuf* frame, uint32_t seq);
    bool Running() const { return m_running; }

    // Slots (module lock).
    Mic* MicOf(uint32_t id);
    Speaker* SpeakerOf(uint32_t id);
    uint32_t MicId(uint32_t index) const { return index << 16 | m_mics[index].cookie; }
    uint32_t SpeakerId(uint32_t index) const { return index << 16 | m_speakers[index].cookie; }
    uint32_t WaveInMicAlloc(uint32_t number);
    uint32_t WaveOutSpeakerAlloc(uint32_t number);
    void WaveInMicFree(uint32_t id, bool force);
    void WaveOutSpeakerFree(uint32_t id, bool force);
    Mic* FindMicByNumber(uint32_t number);
    int WaveInInit(uint32_t id) QV_REQUIRES(m_lock);
    void WaveInClean(uint32_t id);
    int WaveOutInit(uint32_t id) QV_REQUIRES(m_lock);
    void WaveOutClean(uint32_t id);
    int WaveOutSetAecMicNo(uint32_t spkId, uint32_t micNo);
    int BufInRecordAddBuf(uint32_t id);
    void CodeInInit(uint32_t micId, uint32_t code, uint32_t hExt);
    void CodeInClean(uint32_t micId, uint32_t code);
    void CacheEmpty(Cache& cache);

    // Capture (worker).
    void BufInFinish(uint32_t micId, uint32_t tag, uint32_t hint) QV_REQUIRES(m_lock);
    void BufInCoded(uint32_t micId, uint32_t tag, uint32_t code) QV_REQUIRES(m_lock);
    QVSysBuf* BufInEncode(Mic& mic, uint32_t code, const QVSysBuf* frame, uint32_t state);
    bool BufInCachePush(Mic& mic, uint32_t code, const QVSysBuf* frame);
    void DataEvents(uint32_t micId, uint32_t code, const QVSysBuf* frame) QV_REQUIRES(m_lock);
    void CaptureLevels(uint32_t micId, uint32_t state, uint32_t level) QV_REQUIRES(m_lock);

    // Playback (module lock).
    void BufOutPut(Instance* in, uint32_t writeFlag, const QVExtAudioFrame* frame,
                   uint32_t sequence);
    int BufOutQueue(Instance* in, uint32_t writeFlag, uint32_t recordFlag, uint32_t time,
                    QVSysBuf* frame);
    void QueStaPut(Instance* in, QVSysBuf* frame, uint32_t time);
    int QueStaCache(Instance* in, bool forced);
    QVSysBuf* QueStaPlay(Instance* in);
    void QueStaFree(Instance* in, bool forced);
    void QueStaGrain(Instance* in, QVSysBuf* frame, uint32_t target);
    int BufOutMix(uint32_t spkId) QV_REQUIRES(m_lock);
    void RenderToMic(Speaker& spk, const QVSysBuf* mixed, bool farEnd);
    void RenderDropFromMic(Speaker& spk);
    void BufOutDirect(Instance* in, uint32_t recordFlag, const QVExtAudioFrame* frame,
                      uint32_t sequence);
    void DirectSend(uint32_t spkId);
    void DirectDrop(uint32_t spkId);
    void PlayDone(uint32_t tag, uint32_t spkId, uint32_t returnedAt) QV_REQUIRES(m_lock);
    void OutDelayTake(Speaker& s, uint32_t ms);
    void PlayLevels(Instance* in, uint32_t state, uint32_t level, uint32_t time);
    bool Playing(const Instance* in) const { return in->playLink.list != nullptr; }

    int Ctrl(Instance* in, uint32_t code, void* in_, uint32_t inSize, void* out, uint32_t* outSize)
        QV_REQUIRES(m_lock);
    int CtrlPath(Instance* inst, uint32_t code, void* in_, uint32_t inSize, void* out,
                 uint32_t* outSize);
    // Control code 19: the milliseconds a frame written now waits before its
    // first sample is heard.
    uint32_t PlayLead(const Instance* in);
    uint32_t PlayHold(const Instance* in);
    uint32_t PlayHoldOf(const Instance* in, uint32_t frames);
    int CtrlDevice(Instance* inst, uint32_t code, const int32_t* in, uint32_t inSize, uint32_t* o,
                   uint32_t* outSize);
    int CtrlAec(uint32_t code, int32_t* in, uint32_t inSize) QV_REQUIRES(m_lock);
    void FreeList(CQVList& list);

    IQVSys* m_sys = nullptr;
    IQVExtProc* m_sink = nullptr;
    IQVExt* m_avi = nullptr;
    ConvSlot m_conv[kConvSlots] QV_GUARDED_BY(m_convLock);
    CQVLock m_convLock;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_threadRun{false};
    CQVSysExtAudioIn m_in;
    CQVSysExtAudioOut m_out;
    CQVExtAudioThread m_thread;
    CQVList m_instances QV_GUARDED_BY(m_lock);
    CQVLock m_lock;
    CQVExtAudioCodePCM m_pcm;
    CQVExtAudioCodeG711A m_alaw;
    CQVExtAudioCodeAAC m_aac;
    IQVExtAudioCode* m_codes[3];
    Mic m_mics[kSlots];
    Speaker m_speakers[kSlots];
    uint32_t m_inKind QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_outKind QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_directPlay QV_GUARDED_BY(m_lock) = 0;
    CQVList m_direct QV_GUARDED_BY(m_directLock);
    uint32_t m_directCount QV_GUARDED_BY(m_directLock) = 0;
    CQVLock m_directLock;
    CQVExtAudioTimer m_timer;
    uint32_t m_timerHandle = 0;
    uint32_t m_aecOn QV_GUARDED_BY(m_lock) = 1;
    uint32_t m_aecMobile QV_GUARDED_BY(m_lock) = 0;
    int m_mobile QV_GUARDED_BY(m_lock) = -1;
    int m_routeMode QV_GUARDED_BY(m_lock) = -1;
    int m_echoSupLevel QV_GUARDED_BY(m_lock) = -1;
    int m_noiseSupLevel QV_GUARDED_BY(m_lock) = -1;
    int m_voiceDetLevel QV_GUARDED_BY(m_lock) = -1;
    bool m_codecLoaded = false;
    std::atomic<uint32_t> m_encodeCalls[3] = {};
    std::atomic<uint32_t> m_busy{0};
    std::atomic<uint32_t> m_recordsDone{0};
    uint32_t (*m_clock)() = nullptr;
};
