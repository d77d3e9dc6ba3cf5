// The audio module (extension number 1): lends the microphones and
// speakers of the system object out as instances. Option text keys
// Option.Direct (0x01 capture, 0x02 playback, 0x10 capture for recording
// only), Option.Flag (0x01 tick events, 0x02 data events also for silent
// frames), Option.Code (0 PCM, 1 A-law, 2 AAC; 3 = none, the default; a
// non-zero Direct needs a code), Option.Mode, Option.MicNo and
// Option.SpeakerNo (0xFFFF the default device). The vocabulary is
// Include/QVExtAudioCtl.h.
//
// The module owns its parts and lends them its state through CQVAudioEnv:
// the device slots (CQVAudioSlots, with the caches CQVAudioCache), the
// instances (CQVAudioInstances), the capture side (CQVAudioCapture), the
// playback side (CQVAudioPlayout), the direct path (CQVAudioDirect), the
// instance recordings (CQVAudioRecorder) and the conversation recordings
// (CQVAudioConversation). It keeps the IQVExt entry points, the control
// codes (CQVExtAudioCtrl.cpp) and the worker.
//
// Threads: device callbacks and the 10 ms timer only post to the worker
// (CQVExtAudioThread), which does all device and frame work. Locks: the
// module lock (the instances, the slots, the settings, the worker's frame
// work: every part without a lock of its own is used under it), then a
// microphone slot's lock (echo-cancel unit, encoders), then a cache's
// lock; the direct path's and the conversations' locks last. Events are
// posted with the module lock held.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "CQVAudioCapture.h"
#include "CQVAudioConversation.h"
#include "CQVAudioDirect.h"
#include "CQVAudioEnv.h"
#include "CQVAudioInstances.h"
#include "CQVAudioPlayout.h"
#include "CQVAudioRecorder.h"
#include "CQVAudioSlots.h"
#include "CQVExtAudioCodeAAC.h"
#include "CQVExtAudioCodeG711A.h"
#include "CQVExtAudioCodePCM.h"
#include "CQVThread.h"
#include "IQVExt.h"
#include "IQVSys.h"
#include "qvOsLock.h"
#include "qvTimer.h"

class IQVExtProc;
class CQVExtAudio;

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
    static constexpr uint32_t kSlots = CQVAudioSlots::kSlots;
    using Instance = QVAudioInstance;
    using Mic = CQVAudioSlots::Mic;
    using Speaker = CQVAudioSlots::Speaker;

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
    IQVExt* Linked(uint32_t number) const { return number == QV_EXT_Avi ? m_env.avi : nullptr; }

    // For tests: a view of the state under the module lock; the slot views
    // are for such a view only.
    template <class F>
    auto Inspect(F f)
    {
        CQVAutoLock guard(m_lock);
        return f(*this);
    }
    Mic& MicSlot(uint32_t index) QV_NO_THREAD_SAFETY_ANALYSIS { return m_slots.MicAt(index); }
    Speaker& SpeakerSlot(uint32_t index) QV_NO_THREAD_SAFETY_ANALYSIS
    {
        return m_slots.SpeakerAt(index);
    }
    uint32_t EncodeCalls(uint32_t code) const QV_NO_THREAD_SAFETY_ANALYSIS
    {
        return m_capture.EncodeCalls(code);
    }
    uint32_t DirectCount() { return m_direct.Count(); }
    // Messages waiting for the worker (and one being served).
    uint32_t WorkerQueued() { return m_thread.QueuedCount() + m_busy.load(); }
    // Captured buffers the worker has finished with (message 1024).
    uint32_t RecordsDone() const { return m_recordsDone.load(); }
    // The frame clock (ms): the tick unless a test sets its own.
    void SetClock(uint32_t (*clock)()) { m_env.clock = clock; }
    // Runs one worker message on the calling thread (tests with no worker
    // traffic of their own).
    void Dispatch(uint32_t code, uintptr_t w1, uintptr_t w2, uintptr_t w3);

private:
    ~CQVExtAudio() override;

    // OnOpen's device sides: the microphone (capture) and the speaker
    // (playback) slots opened for the instance; false when one failed.
    bool OpenSides(Instance* in, bool capture, bool playback, uint32_t micNo, uint32_t speakerNo)
        QV_REQUIRES(m_lock);
    // Control codes (CQVExtAudioCtrl.cpp): by group.
    int Ctrl(Instance* in, uint32_t code, void* in_, uint32_t inSize, void* out, uint32_t* outSize)
        QV_REQUIRES(m_lock);
    int CtrlPath(Instance* inst, uint32_t code, void* in_, uint32_t inSize, void* out,
                 uint32_t* outSize) QV_REQUIRES(m_lock);
    int CtrlDevice(Instance* inst, uint32_t code, const int32_t* in, uint32_t inSize, uint32_t* o,
                   uint32_t* outSize) QV_REQUIRES(m_lock);
    int CtrlAec(uint32_t code, int32_t* in, uint32_t inSize) QV_REQUIRES(m_lock);

    CQVAudioEnv m_env;
    CQVLock m_lock;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_threadRun{false};
    bool m_codecLoaded = false;
    CQVSysExtAudioIn m_in;
    CQVSysExtAudioOut m_out;
    CQVExtAudioThread m_thread;
    CQVExtAudioTimer m_timer;
    uint32_t m_timerHandle = 0;
    CQVExtAudioCodePCM m_pcm;
    CQVExtAudioCodeG711A m_alaw;
    CQVExtAudioCodeAAC m_aac;
    // The parts (see above); direct and conversation lock themselves.
    CQVAudioInstances m_instances QV_GUARDED_BY(m_lock);
    CQVAudioSlots m_slots QV_GUARDED_BY(m_lock);
    CQVAudioConversation m_conversation;
    CQVAudioDirect m_direct;
    CQVAudioRecorder m_recorder QV_GUARDED_BY(m_lock);
    CQVAudioCapture m_capture QV_GUARDED_BY(m_lock);
    CQVAudioPlayout m_playout QV_GUARDED_BY(m_lock);
    // Control code 17: instances opened from now on play directly.
    uint32_t m_directPlay QV_GUARDED_BY(m_lock) = 0;
    std::atomic<uint32_t> m_busy{0};
    std::atomic<uint32_t> m_recordsDone{0};
};
