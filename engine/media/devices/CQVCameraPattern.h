// The virtual camera: a test pattern delivered as bottom-up BGR24 frames,
// so that the native side's pipeline (size check, rate gate, conversion,
// flip) runs in full. The picture, top row first: a white band of 8 rows,
// vertical colour bars that move one bar per frame, and in rows 8 to 15
// the frame counter and the capture tick as 32 black or white 4-pixel
// cells each (most significant bit first).
//
// Clock: real time (one thread per open camera, a frame every period on a
// steady grid from the open, stamped with its grid tick as a camera's own
// clock would; frames a late thread missed are skipped) or by hand
// (Deliver, from the test's thread, with ticks a period apart).
// Knobs: the number of cameras, a largest size (bigger opens fail), short
// frames (one byte missing), a stall before the next frame, markers (all
// white frames at chosen ticks). Counters: opens, cameras open, frames
// delivered.
//
// Threads: any thread; the backend's mutex guards the list of open cameras
// and is held while Deliver hands frames over, so a camera being destroyed
// waits for that delivery and gets none after.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

#include "IQVCameraBackend.h"
#include "qvOsLock.h"

class CQVCameraPattern final : public IQVCameraBackend {
public:
    enum class Clock : uint8_t {
        RealTime,
        Manual
    };
    struct Counters {
        uint32_t opens = 0;
        uint32_t open = 0;
        uint64_t frames = 0;
    };

    explicit CQVCameraPattern(Clock clock = Clock::RealTime, uint32_t periodMs = 33);
    ~CQVCameraPattern() override;

    void SetPeriod(uint32_t ms);
    void SetCameras(uint32_t count);
    void SetMaxSize(uint32_t width, uint32_t height);
    void SetShortFrames(bool on);
    // Moving bars (the default) or bars that stand still.
    void SetMoving(bool on);
    void Stall(uint32_t ms);
    // Markers on the qvOsTickMs clock, in order: each camera paints the
    // first frame it captures at or after each tick all white (a late
    // thread makes a late white frame, never none). MarkerTicks gives the
    // ticks at which the white frames were handed over so far, in order:
    // the time a receiver that stamps frames on arrival gives them (on the
    // manual clock, their ticks).
    void SetMarkers(std::vector<uint32_t> ticks);
    std::vector<uint32_t> MarkerTicks();
    Counters Count();
    // Manual clock: every open camera delivers `frames` frames now.
    void Deliver(uint32_t frames);

    // Fills a bottom-up BGR24 picture of the pattern.
    static void Paint(uint8_t* bgr, uint32_t width, uint32_t height, uint32_t counter,
                      uint32_t tick, bool moving = true);

    uint32_t Attempts() override { return 1; }
    const char* UseLine(uint32_t attempt) override;
    IQVCamera* Open(uint32_t index, uint32_t attempt, uint32_t width, uint32_t height,
                    uint32_t intervalMs, IQVCameraSink* sink) override;

private:
    class Stream;
    friend class Stream;

    // Whether the frame at `tick` is white, moving `next` past the markers
    // it reached (under m_mutex).
    bool MarkerLocked(size_t& next, uint32_t tick) QV_REQUIRES(m_mutex);

    const Clock m_clock;
    CQVMutex m_mutex;
    uint32_t m_periodMs QV_GUARDED_BY(m_mutex);
    uint32_t m_cameras QV_GUARDED_BY(m_mutex) = 1;
    uint32_t m_maxWidth QV_GUARDED_BY(m_mutex) = 4096;
    uint32_t m_maxHeight QV_GUARDED_BY(m_mutex) = 4096;
    bool m_short QV_GUARDED_BY(m_mutex) = false;
    bool m_moving QV_GUARDED_BY(m_mutex) = true;
    std::atomic<uint32_t> m_stallMs{0};
    std::vector<uint32_t> m_markers QV_GUARDED_BY(m_mutex);
    std::vector<uint32_t> m_markerTicks QV_GUARDED_BY(m_mutex);
    Counters m_counters QV_GUARDED_BY(m_mutex);
    std::vector<Stream*> m_streams QV_GUARDED_BY(m_mutex);
};
