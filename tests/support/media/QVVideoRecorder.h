// Camera callback for tests: counts OnCapture calls and keeps the last
// frame, its device number, format and flag. Accessors take its lock.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "IQVSys.h"

class QVVideoRecorder : public IQVSysVideoIn {
public:
    void OnOpen(uint32_t, uintptr_t) override { }
    void OnClose(uint32_t, uintptr_t) override { }
    void OnCapture(uint32_t device, const uint8_t* frame, uint32_t bytes, uint32_t format,
                   uint32_t flag, uintptr_t param) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_count;
        m_device = device;
        m_format = format;
        m_flag = flag;
        m_param = param;
        if (m_keep)
            m_last.assign(frame, frame + bytes);
        else
            m_lastBytes = bytes;
        if (m_closed && device == m_closed)
            ++m_afterClose;
    }

    void Keep(bool on)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_keep = on;
    }
    // Frames that carry this (closed) number count as late.
    void Closed(uint32_t device)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_closed = device;
    }
    int Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_count;
    }
    int AfterClose()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_afterClose;
    }
    std::vector<uint8_t> Last()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_last;
    }
    uint32_t Device()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_device;
    }
    uint32_t Format()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_format;
    }
    uint32_t Flag()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_flag;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_count = 0;
        m_last.clear();
    }

private:
    std::mutex m_mutex;
    int m_count = 0;
    int m_afterClose = 0;
    uint32_t m_closed = 0;
    uint32_t m_device = 0;
    uint32_t m_format = 0;
    uint32_t m_flag = 0;
    uintptr_t m_param = 0;
    bool m_keep = false;
    uint32_t m_lastBytes = 0;
    std::vector<uint8_t> m_last;
};
