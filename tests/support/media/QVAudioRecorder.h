// Device callbacks for audio tests: records every OnOpen, OnClose, OnRecord
// and OnPlayed with the calling thread, and the samples of every record.
// Accessors take the recorder's own lock; callbacks only copy.
#pragma once
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "IQVSys.h"
#include "qvOsLock.h"

// Each callback appends one Event to a single list under m_mutex, so the list shows the order in
// which callbacks took the lock, across devices and directions. The accessors return copies, which
// a test can walk while callbacks go on.
class QVAudioRecorder : public IQVSysAudioIn, public IQVSysAudioOut {
public:
    struct Event {
        char kind; // 'o' open, 'c' close, 'r' record, 'p' played
        uint32_t device;
        // Kept to identify the buffer, not its contents; null for open and close.
        QVSysBuf* buf;
        uint32_t length;
        // Set for records; the other kinds store 0.
        uint32_t delay;
        uintptr_t param;
        std::thread::id thread{};
    };

    void OnOpen(uint32_t device, uintptr_t param) override
    {
        Add({'o', device, nullptr, 0, 0, param, {}});
    }
    void OnClose(uint32_t device, uintptr_t param) override
    {
        Add({'c', device, nullptr, 0, 0, param, {}});
    }
    void OnRecord(uint32_t device, QVSysBuf* buf, uint32_t delayMs, uintptr_t param) override
    {
        // Doesn't go through Add, which takes the lock itself: the event and its samples must
        // enter under one lock, so that no reader sees one without the other.
        CQVMutexGuard guard(m_mutex);
        m_events.push_back(
            {'r', device, buf, buf->length, delayMs, param, std::this_thread::get_id()});
        if (m_keepSamples) {
            // Bytes to 16-bit samples: 882 bytes give 441, and an odd last byte is dropped.
            size_t n = buf->length / 2;
            size_t at = m_samples.size();
            m_samples.resize(at + n);
            std::memcpy(m_samples.data() + at, buf->data, n * 2);
        }
    }
    void OnPlayed(uint32_t device, QVSysBuf* buf, uintptr_t param) override
    {
        Add({'p', device, buf, buf->length, 0, param, {}});
    }

    void KeepSamples(bool on)
    {
        CQVMutexGuard guard(m_mutex);
        // Affects later records only; samples already kept stay until Clear.
        m_keepSamples = on;
    }
    std::vector<Event> Events()
    {
        CQVMutexGuard guard(m_mutex);
        return m_events;
    }
    int Count(char kind)
    {
        CQVMutexGuard guard(m_mutex);
        int n = 0;
        for (const Event& e : m_events)
            n += e.kind == kind;
        return n;
    }
    std::vector<int16_t> Samples()
    {
        CQVMutexGuard guard(m_mutex);
        return m_samples;
    }
    void Clear()
    {
        // Leaves the KeepSamples setting as it is.
        CQVMutexGuard guard(m_mutex);
        m_events.clear();
        m_samples.clear();
    }

private:
    void Add(Event e)
    {
        // Runs on the thread that made the callback, so this is the caller's id.
        e.thread = std::this_thread::get_id();
        CQVMutexGuard guard(m_mutex);
        m_events.push_back(e);
    }

    CQVMutex m_mutex;
    std::vector<Event> m_events QV_GUARDED_BY(m_mutex);
    bool m_keepSamples QV_GUARDED_BY(m_mutex) = false;
    std::vector<int16_t> m_samples QV_GUARDED_BY(m_mutex);
};
