// The audio module's instances: what each open instance is (its option
// words, its microphone and speaker slots, its play-out queue and voice
// detector, its recording hand-off) and the table of them.
//
// Owns: the instance records (made by Add's caller with new, deleted by
// the module's close) and their list.
//
// Threads and locks: used only by the module and its parts under the
// module lock; no lock of its own.
#pragma once
#include <cstdint>

#include "CQVExtAudioDetect.h"
#include "CQVList.h"
#include "QVExtAudioCtl.h"

struct QVAudioInstance {
    static constexpr uint32_t kNoCode = 3;
    static constexpr uint32_t kCacheLimit = 5;
    // Level events at most this often (ms), at once when a talk spurt ends.
    static constexpr uint32_t kLevelMs = 200;
    // The path of written frames: through the play-out queue, or direct
    // to the device (control code 17 before the open).
    static constexpr uint32_t kPathQueue = 1;
    static constexpr uint32_t kPathDirect = 2;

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
    uint32_t path = kPathQueue;
    void* decoder = nullptr;
    uint32_t cacheLimit = kCacheLimit;
    uint32_t queued = 0;
    uint32_t lateStep = 0;
    uint32_t lateCount = 0;
    uint32_t lastPut = 0;
    uint32_t playSeq = 0;
    uint32_t lastGain = 100;
    // When a frame of the queue was last mixed for the device (control
    // code 21; mixed is 0 before the first).
    uint32_t mixedAt = 0;
    uint32_t mixed = 0;
    CQVList queue;
    CQVExtAudioDetect detect;
    // Counters for the owner's statistics and the tests.
    uint32_t lostTotal = 0;
    uint32_t lateTotal = 0;
    uint32_t droppedTotal = 0;
    // Recording hand-off: the media-file instance (null while not
    // recording).
    void* recHandle = nullptr;
    // The current recording's, or after its stop the last one's (control
    // code 1 gives them to the owner's answer): its value, its path and
    // its result (7 when it wrote no frame).
    uint32_t recValue = 0;
    char recPath[256] = {};
    uint32_t recResult = 0;

    bool Captures() const { return direct & QV_AUDIO_DIRECT_CAPTURE; }
    bool UsesMic() const { return direct & QV_AUDIO_DIRECT_MIC; }
    bool RecordOnly() const { return direct & QV_AUDIO_DIRECT_RECORD; }
    bool Plays() const { return direct & QV_AUDIO_DIRECT_PLAY; }
    bool HasCode() const { return code < kNoCode; }
    // In its speaker's play list (the queue is playing).
    bool Playing() const { return playLink.list != nullptr; }
};

class CQVAudioInstances {
public:
    void Add(QVAudioInstance* in) { qvListAppend(&m_list, &in->link); }
    void Remove(QVAudioInstance* in) { qvListRemove(&m_list, &in->link); }
    QVAudioInstance* First() const { return Of(m_list.head); }
    // Calls f on each instance (f must not add or remove one).
    template <class F>
    void ForEach(F f) const
    {
        for (QVListLink* l = m_list.head; l; l = l->next)
            f(*Of(l));
    }

private:
    static QVAudioInstance* Of(QVListLink* link)
    {
        // link is the record's first member.
        return reinterpret_cast<QVAudioInstance*>(link);
    }
    CQVList m_list;
};
