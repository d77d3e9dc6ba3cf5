// Records the node's and the engine module's log lines (qvNodeLog) with
// their levels for the life of the object, and puts back the capture that
// was installed before when it ends. Lines may come from any thread; every
// accessor takes the recorder's own lock. The node and module fixtures
// derive from it, so their tests call Logged() and the rest directly.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qvNodeLog.h"

class QVNodeLogRecorder {
public:
    using Line = std::pair<uint32_t, std::string>; // level, text

    QVNodeLogRecorder()
    {
        m_previous = qvNodeLogSetCapture([this](uint32_t level, const char* text) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.emplace_back(level, text);
        });
    }
    ~QVNodeLogRecorder() { qvNodeLogSetCapture(m_previous); }
    QVNodeLogRecorder(const QVNodeLogRecorder&) = delete;
    QVNodeLogRecorder& operator=(const QVNodeLogRecorder&) = delete;

    // A line of that level and exactly that text was logged.
    bool Logged(uint32_t level, const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const Line& l : m_lines)
            if (l.first == level && l.second == text)
                return true;
        return false;
    }
    bool LoggedPrefix(const std::string& prefix) { return !LogsFrom(prefix).empty(); }
    // The lines whose text starts with the prefix ("" for all), in order.
    std::vector<Line> LogsFrom(const std::string& prefix)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<Line> out;
        for (const Line& l : m_lines)
            if (l.second.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l);
        return out;
    }
    size_t LogCount()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines.size();
    }
    void ClearLogs()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }

private:
    std::mutex m_lock;
    std::vector<Line> m_lines;
    QVNodeLogCapture m_previous;
};
