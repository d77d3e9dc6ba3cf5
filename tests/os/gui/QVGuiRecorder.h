// A window procedure that records every message with the thread it ran on,
// for the window layer's tests. The window's user data points at the
// recorder; WM_PAINT takes the region to paint, as a paint handler does;
// message WM_USER + 7 answers twice its wParam; the rest goes to the
// default procedure.
#pragma once
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qvOsGui.h"
#include "qvOsThread.h"

struct QVGuiRecord {
    uint32_t threadId;
    QVOsWnd wnd;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

class QVGuiRecorder {
public:
    static intptr_t Proc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
    {
        auto* self = reinterpret_cast<QVGuiRecorder*>(qvOsGuiUserData(wnd));
        if (message == QV_WM_PAINT) {
            QVOsRect r;
            qvOsGuiTakeInvalid(wnd, &r);
        }
        if (self) {
            std::lock_guard<std::mutex> guard(self->m_lock);
            self->m_records.push_back({qvOsThreadId(), wnd, message, wParam, lParam});
        }
        if (message == QV_WM_USER + 7)
            return intptr_t(wParam) * 2;
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    }

    std::vector<QVGuiRecord> Records()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_records;
    }
    size_t Count(uint32_t message)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return size_t(std::count_if(m_records.begin(), m_records.end(),
                                    [&](const QVGuiRecord& r) { return r.message == message; }));
    }
    bool Find(uint32_t message, QVGuiRecord* out)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const QVGuiRecord& r : m_records) {
            if (r.message == message) {
                *out = r;
                return true;
            }
        }
        return false;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.clear();
    }

private:
    std::mutex m_lock;
    std::vector<QVGuiRecord> m_records;
};

// Creates a window of the recorder on the calling thread.
inline QVOsWnd qvTestGuiWindow(QVGuiRecorder& rec, int32_t width, int32_t height, int32_t x = 0,
                               int32_t y = 0)
{
    QVOsWndCreate c;
    c.style = QV_WS_VISIBLE;
    c.x = x;
    c.y = y;
    c.width = width;
    c.height = height;
    c.title = "test";
    c.proc = QVGuiRecorder::Proc;
    c.userData = reinterpret_cast<uintptr_t>(&rec);
    return qvOsGuiCreate(c);
}
