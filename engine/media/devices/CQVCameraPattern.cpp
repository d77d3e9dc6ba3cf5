/*
 * Produces synthetic colour-bar video for any number of simulated cameras. With the real-time
 * clock each stream paints and delivers frames from its own thread; otherwise Deliver drives all
 * registered streams from the caller's thread. Both ways end in Frame, which paints the stream's
 * single picture buffer and passes it to the sink before returning. The owner's mutex guards the
 * settings, the stream list, the markers and the counters. Open registers a stream before its
 * thread starts, and the destructor joins the thread before it takes the stream off the list.
 */
#include "CQVCameraPattern.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "qvOsThread.h"
#include "qvOsTime.h"

class CQVCameraPattern::Stream final : public IQVCamera {
public:
    Stream(CQVCameraPattern& owner, uint32_t width, uint32_t height, IQVCameraSink* sink)
        : m_owner(owner),
          m_width(width),
          m_height(height),
          m_sink(sink),
          m_picture(size_t(width) * height * 3),
          m_tick(qvOsTickMs())
    {
    }

    void Begin()
    {
        // On the manual clock no thread exists and Deliver makes the frames.
        if (m_owner.m_clock == Clock::RealTime)
            m_thread = std::thread([this] { Run(); });
    }

    ~Stream() override
    {
        {
            // Set under the lock so that Run cannot test the flag, miss the notification and sleep
            // on.
            CQVMutexGuard guard(m_stopLock);
            m_stop = true;
        }
        m_stopped.notify_all();
        // Joined before the owner's mutex is taken: Run locks that mutex for each frame, so
        // joining with it held would deadlock. For the same reason a camera must not be deleted
        // from inside its sink's OnFrame.
        if (m_thread.joinable())
            m_thread.join();
        CQVMutexGuard guard(m_owner.m_mutex);
        auto& list = m_owner.m_streams;
        // From here on Deliver and SetMarkers no longer reach this stream.
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        --m_owner.m_counters.open;
    }

    // One frame at the given tick (the owner's mutex may be held).
    void Frame(uint32_t tick, bool shortFrame, bool moving, bool white)
    {
        if (white)
            std::fill(m_picture.begin(), m_picture.end(), uint8_t(255));
        else
            Paint(m_picture.data(), m_width, m_height, m_counter, tick, moving);
        // White marker frames advance the counter too, so it numbers all frames of the stream.
        ++m_counter;
        QVCameraFrame frame;
        frame.data = m_picture.data();
        // A short frame claims one byte less than the picture has: 230399 instead of 230400 at 320
        // x 240.
        frame.bytes = uint32_t(m_picture.size()) - (shortFrame ? 1 : 0);
        frame.format = 0;
        frame.width = m_width;
        frame.height = m_height;
        frame.bgr = true;
        frame.bottomUp = true;
        frame.tickMs = tick;
        // The sink gets a pointer into m_picture, which the next frame overwrites, so it must copy
        // what it keeps.
        m_sink->OnFrame(frame);
    }

    // Manual clock: the next frame's tick.
    uint32_t NextTick(uint32_t period)
    {
        // With a start of 1000 and a period of 40 the frames carry 1000, 1040, 1080. On the
        // real-time clock the first frame comes one period after the start.
        uint32_t t = m_tick;
        m_tick += period;
        return t;
    }

    // The next of the owner's markers this camera has not painted yet
    // (under the owner's mutex).
    size_t nextMarker = 0;

private:
    // Frames on a steady grid of the period, as a camera's own clock gives
    // them (the time the frame's work takes does not stretch the period),
    // each stamped with its grid tick. A thread that wakes more than a
    // period late skips the frames it missed; a stall moves the grid on.
    void Run()
    {
        qvOsThreadSetName("qvdev-camera");
        uint32_t next = m_tick;
        for (;;) {
            uint32_t period;
            bool shortFrame;
            bool moving;
            {
                CQVMutexGuard guard(m_owner.m_mutex);
                // The settings are copied before the wait, so a change made during it shows from
                // the following frame on. A period of 0 counts as 1, which keeps the division
                // below valid.
                period = std::max<uint32_t>(m_owner.m_periodMs, 1);
                shortFrame = m_owner.m_short;
                moving = m_owner.m_moving;
            }
            next += period + m_owner.m_stallMs.exchange(0);
            // The signed difference stays right when the tick counter wraps.
            int32_t ahead = int32_t(next - qvOsTickMs());
            if (ahead < -int32_t(period)) {
                // With a period of 40 and a thread 130 ms late, 120 is added: three frames are
                // skipped and the next, now 10 ms late, goes out at once, still on the grid.
                next += uint32_t(-ahead) / period * period;
                ahead = int32_t(next - qvOsTickMs());
            }
            // This wait both paces the frames and ends the thread; a stop request cuts it short.
            CQVMutexGuard lock(m_stopLock);
            if (lock.WaitFor(m_stopped, std::chrono::milliseconds(std::max(ahead, 0)),
                             [&]() QV_REQUIRES(m_stopLock) { return m_stop; }))
                return;
            // Released before painting, so the destructor can set the flag while a frame is under
            // way.
            lock.Unlock();
            bool white;
            {
                CQVMutexGuard guard(m_owner.m_mutex);
                white = m_owner.MarkerLocked(nextMarker, next);
            }
            // Called without the owner's mutex, so a slow sink does not block the setters or other
            // cameras.
            Frame(next, shortFrame, moving, white);
            CQVMutexGuard guard(m_owner.m_mutex);
            ++m_owner.m_counters.frames;
        }
    }

    CQVCameraPattern& m_owner;
    const uint32_t m_width;
    const uint32_t m_height;
    // Not owned; it must stay valid until the stream is destroyed.
    IQVCameraSink* m_sink;
    std::vector<uint8_t> m_picture;
    uint32_t m_counter = 0;
    uint32_t m_tick;
    std::thread m_thread;
    CQVMutex m_stopLock;
    std::condition_variable m_stopped;
    bool m_stop QV_GUARDED_BY(m_stopLock) = false;
};

CQVCameraPattern::CQVCameraPattern(Clock clock, uint32_t periodMs)
    : m_clock(clock), m_periodMs(periodMs)
{
}

CQVCameraPattern::~CQVCameraPattern() = default;

void CQVCameraPattern::SetPeriod(uint32_t ms)
{
    CQVMutexGuard guard(m_mutex);
    m_periodMs = ms;
}

void CQVCameraPattern::SetCameras(uint32_t count)
{
    CQVMutexGuard guard(m_mutex);
    // Checked only by Open; cameras already open keep running.
    m_cameras = count;
}

void CQVCameraPattern::SetMaxSize(uint32_t width, uint32_t height)
{
    CQVMutexGuard guard(m_mutex);
    m_maxWidth = width;
    m_maxHeight = height;
}

void CQVCameraPattern::SetShortFrames(bool on)
{
    CQVMutexGuard guard(m_mutex);
    m_short = on;
}

void CQVCameraPattern::SetMoving(bool on)
{
    CQVMutexGuard guard(m_mutex);
    m_moving = on;
}

void CQVCameraPattern::Stall(uint32_t ms)
{
    // One stream's thread takes the whole stall for its next frame; Deliver ignores it.
    m_stallMs.store(ms);
}

void CQVCameraPattern::SetMarkers(std::vector<uint32_t> ticks)
{
    CQVMutexGuard guard(m_mutex);
    m_markers = std::move(ticks);
    m_markerTicks.clear();
    // The positions index the old list, so each camera starts again at the first marker.
    for (Stream* s : m_streams)
        s->nextMarker = 0;
}

std::vector<uint32_t> CQVCameraPattern::MarkerTicks()
{
    CQVMutexGuard guard(m_mutex);
    return m_markerTicks;
}

bool CQVCameraPattern::MarkerLocked(size_t& next, uint32_t tick)
{
    // Every marker the tick has reached (across a wrap of the tick too) is
    // painted by this one frame.
    bool white = false;
    // Markers must be in ascending order, since the loop stops at the first one not reached. With
    // 1000, 1020 and 1100, a frame at 1040 passes two and turns white once.
    while (next < m_markers.size() && int32_t(tick - m_markers[next]) >= 0) {
        ++next;
        white = true;
    }
    // One entry for each white frame of each camera. On the real-time clock it is the moment of
    // painting, not the grid tick.
    if (white)
        m_markerTicks.push_back(m_clock == Clock::RealTime ? qvOsTickMs() : tick);
    return white;
}

CQVCameraPattern::Counters CQVCameraPattern::Count()
{
    CQVMutexGuard guard(m_mutex);
    return m_counters;
}

void CQVCameraPattern::Deliver(uint32_t frames)
{
    // Held through the sinks' OnFrame, so a sink must not call back into this object. Use it on
    // the manual clock only, as a stream's own thread would paint the same buffer.
    CQVMutexGuard guard(m_mutex);
    for (uint32_t i = 0; i < frames; ++i) {
        for (Stream* s : m_streams) {
            const uint32_t tick = s->NextTick(m_periodMs);
            s->Frame(tick, m_short, m_moving, MarkerLocked(s->nextMarker, tick));
            ++m_counters.frames;
        }
    }
}

const char* CQVCameraPattern::UseLine(uint32_t)
{
    return "SysCommon::VideoInputOpen, Use virtual camera.";
}

IQVCamera* CQVCameraPattern::Open(uint32_t index, uint32_t, uint32_t width, uint32_t height,
                                  uint32_t, IQVCameraSink* sink)
{
    // The lambda limits the lock to registration, so the thread starts with the mutex free.
    auto* stream = [&]() -> Stream* {
        CQVMutexGuard guard(m_mutex);
        if (index >= m_cameras || width > m_maxWidth || height > m_maxHeight || !sink)
            return nullptr;
        auto* s = new (std::nothrow) Stream(*this, width, height, sink);
        if (!s)
            return nullptr;
        // The list only borrows the pointer; the caller owns the camera.
        m_streams.push_back(s);
        ++m_counters.opens;
        ++m_counters.open;
        return s;
    }();
    if (stream)
        stream->Begin();
    return stream;
}

void CQVCameraPattern::Paint(uint8_t* bgr, uint32_t width, uint32_t height, uint32_t counter,
                             uint32_t tick, bool moving)
{
    // Bytes are in blue, green, red order, so the second bar is yellow and the third cyan.
    static const uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                        {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    size_t stride = size_t(width) * 3;
    // At least 1, or pictures narrower than 8 pixels would divide by zero.
    uint32_t barWidth = std::max<uint32_t>(width / 8, 1);
    for (uint32_t y = 0; y < height; ++y) {
        // Bottom-up: picture row y is memory row height - 1 - y.
        uint8_t* row = bgr + (height - 1 - y) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = row + size_t(x) * 3;
            if (y < 8) {
                std::memset(p, 255, 3);
            } else if (y < 16 && x < 256) {
                // Two 32-bit numbers, 4 pixels a bit, highest bit first: the frame counter in
                // columns 0 to 127, the tick in 128 to 255. Columns 128 to 131 show bit 31 of the
                // tick.
                uint32_t bits = x < 128 ? counter : tick;
                uint32_t bit = 31 - (x % 128) / 4;
                std::memset(p, (bits >> bit) & 1 ? 255 : 0, 3);
            } else {
                // At width 320 a bar is 40 wide and x = 100 falls in bar 2; with motion on and the
                // counter at 3 it shows bar 5. The remainder also wraps columns left over when the
                // width is no multiple of 8.
                std::memcpy(p, kBars[(x / barWidth + (moving ? counter : 0)) % 8], 3);
            }
        }
    }
}
