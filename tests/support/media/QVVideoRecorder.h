// Camera callback for tests: counts OnCapture calls and keeps the last
// frame, its device number, format and flag. Accessors take its lock.
#pragma once
#include <cstdint>
#include <vector>

#include "IQVSys.h"
#include "qvOsLock.h"

// Each OnCapture call updates its fields under one lock, but every accessor locks on its own, so
// two accessor calls in a row may describe different frames. Pixels are copied only after
// Keep(true); until then Last() stays empty. Closed() names a device number whose further frames
// are counted apart, so a test can tell whether frames still arrive for it.
class QVVideoRecorder : public IQVSysVideoIn {
public:
    void OnOpen(uint32_t, uintptr_t) override { }
    void OnClose(uint32_t, uintptr_t) override { }
    void OnCapture(uint32_t device, const uint8_t* frame, uint32_t bytes, uint32_t format,
                   uint32_t flag, uintptr_t param) override
    {
        CQVMutexGuard guard(m_mutex);
        ++m_count;
        m_device = device;
        m_format = format;
        m_flag = flag;
        m_param = param;
        // With keeping off m_last is left alone, so Last() goes on returning the last frame that
        // was kept, not the newest one counted.
        if (m_keep)
            m_last.assign(frame, frame + bytes);
        else
            m_lastBytes = bytes;
        // Zero means that no number was named. After Closed(3) a frame from device 3 raises both
        // counts, one from device 4 only m_count.
        if (m_closed && device == m_closed)
            ++m_afterClose;
    }

    void Keep(bool on)
    {
        CQVMutexGuard guard(m_mutex);
        m_keep = on;
    }
    // Frames that carry this (closed) number count as late.
    void Closed(uint32_t device)
    {
        CQVMutexGuard guard(m_mutex);
        m_closed = device;
    }
    int Count()
    {
        CQVMutexGuard guard(m_mutex);
        return m_count;
    }
    int AfterClose()
    {
        CQVMutexGuard guard(m_mutex);
        return m_afterClose;
    }
    std::vector<uint8_t> Last()
    {
        CQVMutexGuard guard(m_mutex);
        return m_last;
    }
    uint32_t Device()
    {
        CQVMutexGuard guard(m_mutex);
        return m_device;
    }
    uint32_t Format()
    {
        CQVMutexGuard guard(m_mutex);
        return m_format;
    }
    uint32_t Flag()
    {
        CQVMutexGuard guard(m_mutex);
        return m_flag;
    }
    // The late count, the closed number and the keep switch survive a reset.
    void Reset()
    {
        CQVMutexGuard guard(m_mutex);
        m_count = 0;
        m_last.clear();
    }

private:
    CQVMutex m_mutex;
    int m_count QV_GUARDED_BY(m_mutex) = 0;
    int m_afterClose QV_GUARDED_BY(m_mutex) = 0;
    uint32_t m_closed QV_GUARDED_BY(m_mutex) = 0;
    uint32_t m_device QV_GUARDED_BY(m_mutex) = 0;
    uint32_t m_format QV_GUARDED_BY(m_mutex) = 0;
    uint32_t m_flag QV_GUARDED_BY(m_mutex) = 0;
    uintptr_t m_param QV_GUARDED_BY(m_mutex) = 0;
    bool m_keep QV_GUARDED_BY(m_mutex) = false;
    uint32_t m_lastBytes QV_GUARDED_BY(m_mutex) = 0;
    std::vector<uint8_t> m_last QV_GUARDED_BY(m_mutex);
};
