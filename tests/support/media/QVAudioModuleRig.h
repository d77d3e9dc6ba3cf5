// A rig for tests of the audio module on a virtual room with a
// hand-driven clock: a system object whose native side uses the room, the
// module on it, an event sink that keeps every event, and a frame clock
// for the module's level and play-out times that advances with the room.
#pragma once
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "CQVAudioRoom.h"
#include "CQVExtAudio.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVExtAudioCtl.h"
#include "QVTestWait.h"
#include "qvOsLock.h"

class QVAudioEvents final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t hExt, uint32_t sub, uint32_t type, uint32_t param) override
    {
        CQVMutexGuard guard(m_mutex);
        m_events.push_back({hExt, sub, type, param});
        return 1;
    }
    std::vector<QVExtEvent> Take(uint32_t hExt, uint32_t type)
    {
        CQVMutexGuard guard(m_mutex);
        std::vector<QVExtEvent> out;
        std::vector<QVExtEvent> keep;
        for (const QVExtEvent& e : m_events)
            (e.hExt == hExt && e.type == type ? out : keep).push_back(e);
        m_events.swap(keep);
        return out;
    }
    void Clear()
    {
        CQVMutexGuard guard(m_mutex);
        m_events.clear();
    }

private:
    CQVMutex m_mutex;
    std::vector<QVExtEvent> m_events QV_GUARDED_BY(m_mutex);
};

class QVAudioRigSys : public CQVSysCommon {
public:
    CQVSysCommonNative& Native() { return m_native; }
};

// One call site: room, system object, module. Several may live in one
// process (each module uses the system object it was initialised with).
class QVAudioModuleRig {
public:
    explicit QVAudioModuleRig(bool echoCancel = true)
    {
        sys.Initialize();
        sys.Native().SetBackends(&room, nullptr);
        module = new CQVExtAudio();
        s_now.store(0);
        module->SetClock([] { return s_now.load(); });
        ok = module->OnInitialize(&sys, &events, 32767) == 1;
        if (ok && !echoCancel) {
            int32_t off = 0;
            module->OnCtrl(nullptr, QV_AUDIO_CTL_AEC, &off, 4, nullptr, nullptr);
        }
    }
    ~QVAudioModuleRig()
    {
        module->Release();
        sys.Clean();
    }
    QVAudioModuleRig(const QVAudioModuleRig&) = delete;
    QVAudioModuleRig& operator=(const QVAudioModuleRig&) = delete;

    void* Open(const char* option, uint32_t hExt)
    {
        void* in = nullptr;
        return module->OnOpen(&in, "", option, 0, hExt, nullptr) ? in : nullptr;
    }
    uint32_t MicSeq(uint32_t slot = 0)
    {
        return module->Inspect([slot](CQVExtAudio& m) { return m.MicSlot(slot).seq; });
    }
    // Frames of room time (and 40 ms of the module's clock each); waits
    // until every open microphone's frame went through the worker.
    bool Step(uint32_t frames = 1, bool tick = true)
    {
        for (uint32_t f = 0; f < frames; ++f) {
            uint32_t done = module->RecordsDone();
            uint32_t mics = 0;
            uint32_t speakers = 0;
            module->Inspect([&](CQVExtAudio& m) {
                for (uint32_t i = 0; i < CQVExtAudio::kSlots; ++i) {
                    mics += m.MicSlot(i).device != 0;
                    speakers += m.SpeakerSlot(i).device != 0;
                }
                return 0;
            });
            uint64_t played = room.Count().framesPlayed;
            // The clock first: the worker may take the frame the room makes
            // before this thread runs again, and stamps it with the clock.
            if (tick)
                s_now.fetch_add(40);
            room.Advance(441);
            if (!qvTestWaitUntil([&] { return module->RecordsDone() >= done + mics; }, 5000))
                return false;
            // A speaker fed three buffers ahead writes one more frame.
            if (speakers &&
                !qvTestWaitUntil([&] { return room.Count().framesPlayed >= played + 441; }, 5000))
                return false;
        }
        return Settle();
    }
    // Waits until the worker has nothing queued (bounded).
    bool Settle()
    {
        return qvTestWaitUntil(
            [&] {
                // Two quiet looks in a row: nothing posted in between.
                return WorkerIdle() && WorkerIdle();
            },
            5000);
    }
    bool WorkerIdle()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return module->Inspect([](CQVExtAudio& m) { return m.WorkerQueued(); }) == 0;
    }

    static inline std::atomic<uint32_t> s_now{0};
    CQVAudioRoom room{CQVAudioRoom::Clock::Manual};
    QVAudioRigSys sys;
    QVAudioEvents events;
    CQVExtAudio* module = nullptr;
    bool ok = false;
};
