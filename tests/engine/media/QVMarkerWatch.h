// The markers of a file played in real time, taken as a person would: the
// beeps a virtual room's speakers start (QVBeepOnsets) and the white
// pictures a window turns to (QVFlashWatch). Shared by the real-time
// media-file cases and the Live sync run.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "CQVAudioRoom.h"
#include "qvOsGui.h"
#include "qvOsTime.h"

// The room frames at which beeps start on a room's speakers: a sample
// beyond +-3000 after at least 200 ms (at 11025 Hz) of quieter ones. It
// takes the room's speaker sink when made; the speakers write from the
// modules' threads, so it must outlive their streams (made after the room,
// read once the modules have stopped).
class QVBeepOnsets {
public:
    explicit QVBeepOnsets(CQVAudioRoom& room)
    {
        room.SetSpeakerSinkAt([this](int64_t at, const int16_t* s, uint32_t n) { Take(at, s, n); });
    }
    QVBeepOnsets(const QVBeepOnsets&) = delete;
    QVBeepOnsets& operator=(const QVBeepOnsets&) = delete;

    std::vector<int64_t> Onsets() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_onsets;
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_onsets.size();
    }

private:
    static constexpr int16_t kLoud = 3000;
    static constexpr int64_t kQuietFrames = 2205;

    void Take(int64_t at, const int16_t* s, uint32_t n)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (uint32_t i = 0; i < n; ++i) {
            if (s[i] <= kLoud && s[i] >= -kLoud)
                continue;
            const int64_t frame = at + int64_t(i);
            if (frame - m_lastLoud >= kQuietFrames)
                m_onsets.push_back(frame);
            m_lastLoud = frame;
        }
    }

    mutable std::mutex m_lock;
    std::vector<int64_t> m_onsets;          // guarded by m_lock
    int64_t m_lastLoud = -5 * kQuietFrames; // a second before frame 0
};

// The ticks (qvOsTickMs) at which a window's pixel at (x, y) turns white,
// read by each Look (the caller polls).
class QVFlashWatch {
public:
    QVFlashWatch(QVOsWnd wnd, uint32_t x, uint32_t y) : m_wnd(wnd), m_x(x), m_y(y) { }

    void Look()
    {
        uint32_t px = 0;
        if (!qvOsGuiReadSurface(m_wnd, m_x, m_y, 1, 1, &px))
            return;
        const bool white = (px & 0xFF) > 200 && ((px >> 8) & 0xFF) > 200;
        if (white && !m_white)
            m_flashes.push_back(qvOsTickMs());
        m_white = white;
    }
    const std::vector<uint32_t>& Flashes() const { return m_flashes; }

private:
    QVOsWnd m_wnd;
    uint32_t m_x, m_y;
    bool m_white = false;
    std::vector<uint32_t> m_flashes;
};
