// What the audio module's parts see of the module: the system object (its
// devices and pool buffers), the owner's event sink, the media-file module
// linked for recordings, the frame clock, the worker's message queue and
// the three coders (0 PCM, 1 A-law, 2 AAC). The module fills it in
// OnInitialize and Link, before any part runs.
//
// Threads and locks: the fields are set before the worker starts (the
// media-file module when the modules are linked) and only read afterwards;
// no lock of its own.
#pragma once
#include <cstdint>

#include "CQVThread.h"
#include "IQVExt.h"
#include "IQVExtAudioCode.h"
#include "IQVExtProc.h"
#include "IQVSys.h"
#include "qvOsTime.h"

// The worker's messages.
enum : uint32_t {
    QV_AUDIO_MSG_RecordDone = 1024,
    QV_AUDIO_MSG_PlayDone = 1025,
    QV_AUDIO_MSG_Tick = 1026,
    QV_AUDIO_MSG_Fill = 1027,
    QV_AUDIO_MSG_Coded = 1028,
    QV_AUDIO_MSG_Direct = 1029,
};

class CQVAudioEnv {
public:
    static constexpr uint32_t kCodes = 3; // coders; code 3 is "none"

    IQVSys* sys = nullptr;
    IQVExtProc* sink = nullptr;
    IQVExt* avi = nullptr;
    CQVThread* worker = nullptr;
    IQVExtAudioCode* codes[kCodes] = {};
    uint32_t (*clock)() = nullptr;

    // The frame clock (ms): the tick unless a test sets its own.
    uint32_t Now() const { return clock ? clock() : qvOsTickMs(); }
    // An event to the owner of instance handle hExt.
    void Post(uint32_t hExt, uint32_t type, uint32_t param) const
    {
        if (sink)
            sink->OnExtEvent(hExt, 0, type, param);
    }
    // A message to the worker: 1 queued, 0 refused.
    int ToWorker(uint32_t code, uintptr_t w1, uintptr_t w2, uintptr_t w3) const
    {
        return worker ? worker->PostMessage(code, w1, w2, w3) : 0;
    }
    // Frees every pool buffer of a list of them.
    void FreeList(CQVList& list) const;
};
