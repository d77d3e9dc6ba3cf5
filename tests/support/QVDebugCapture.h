// Captures the process-wide debug output for the life of the object and
// restores the sink that was installed before when it ends. Lines may come
// from any thread; every accessor takes the capture's own lock.
#pragma once
#include <string>
#include <vector>

#include "QVTestWait.h"
#include "qvOsDebug.h"
#include "qvOsLock.h"

class QVDebugCapture {
public:
    QVDebugCapture()
    {
        m_previous = qvOsDebugSetSink([this](const char* line) {
            CQVMutexGuard guard(m_mutex);
            m_lines.emplace_back(line);
        });
    }
    ~QVDebugCapture() { qvOsDebugSetSink(m_previous); }
    QVDebugCapture(const QVDebugCapture&) = delete;
    QVDebugCapture& operator=(const QVDebugCapture&) = delete;

    // Every line so far, each with its time stamp and line end.
    std::vector<std::string> Lines()
    {
        CQVMutexGuard guard(m_mutex);
        return m_lines;
    }
    // Every line so far, run together.
    std::string Text()
    {
        CQVMutexGuard guard(m_mutex);
        std::string all;
        for (const std::string& line : m_lines)
            all += line;
        return all;
    }
    // The number of lines holding text.
    int Count(const std::string& text)
    {
        CQVMutexGuard guard(m_mutex);
        int n = 0;
        for (const std::string& line : m_lines)
            n += line.find(text) != std::string::npos;
        return n;
    }
    bool Has(const std::string& text) { return Count(text) > 0; }
    // Waits, at most timeoutMs, for a line holding text.
    bool WaitFor(const std::string& text, int timeoutMs = 10000)
    {
        return qvTestWaitUntil([&] { return Has(text); }, timeoutMs);
    }
    // Hands over the lines so far and forgets them.
    std::vector<std::string> Take()
    {
        CQVMutexGuard guard(m_mutex);
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
    }

private:
    CQVMutex m_mutex;
    std::vector<std::string> m_lines QV_GUARDED_BY(m_mutex);
    QVOsDebugSink m_previous;
};
