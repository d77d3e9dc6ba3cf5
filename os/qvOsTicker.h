// Periodic ticker: calls a callback once per period (the engine runs one at
// 10 ms). Ticks fall on a fixed grid start + k * period. A tick that comes
// late (the callback ran long, the thread was not scheduled) is delivered
// once and every grid point already passed is dropped: the ticker never
// bursts to catch up, and it does not drift.
//
// Two implementations share the interface: CQVOsTicker, one thread sleeping
// to absolute deadlines on the monotonic clock, and CQVOsManualTicker,
// driven by hand so that tests can count ticks exactly.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "qvOsThread.h"

constexpr uint32_t QV_OS_TICK_MS = 10;

// Start and Stop are called by the owner from one thread, never from within
// the callback.
class IQVOsTicker {
public:
    using Callback = std::function<void()>;
    virtual ~IQVOsTicker() = default;
    // Ticks every periodMs from now on; the first tick comes one period
    // after Start. False when running already, the period is 0 or the
    // ticker cannot start.
    virtual bool Start(uint32_t periodMs, Callback onTick) = 0;
    // After Stop returns no callback runs. Stopping a stopped ticker is fine.
    virtual void Stop() = 0;
    virtual bool IsRunning() const = 0;
};

// The callback runs on the ticker's own thread (priority hint 1, above
// normal). Stop waits for a callback in progress and for the thread's
// current sleep, at most one period.
class CQVOsTicker final : public IQVOsTicker {
public:
    CQVOsTicker() = default;
    ~CQVOsTicker() override { Stop(); }
    CQVOsTicker(const CQVOsTicker&) = delete;
    CQVOsTicker& operator=(const CQVOsTicker&) = delete;

    bool Start(uint32_t periodMs, Callback onTick) override;
    void Stop() override;
    bool IsRunning() const override { return m_thread.IsAttached(); }

private:
    void Run(uint32_t periodMs);

    CQVOsThread m_thread;
    Callback m_onTick;
    std::atomic<bool> m_stop{false};
};

// Time moves only through Advance, on the caller's thread, and the callback
// runs inside Advance. Advance(ms) moves the clock by ms at once, as if the
// ticker's thread had not run for that long: one callback when a tick is
// due, the other passed grid points dropped. Call Advance(period) repeatedly
// for steady ticking. Advance from inside the callback adds time spent in
// the callback (a slow callback), which can make later ticks drop.
class CQVOsManualTicker final : public IQVOsTicker {
public:
    bool Start(uint32_t periodMs, Callback onTick) override;
    void Stop() override;
    bool IsRunning() const override { return m_running; }

    void Advance(uint32_t ms);
    // The hand-driven clock, in ms since this object was made.
    uint64_t NowMs() const { return m_now; }

private:
    Callback m_onTick;
    bool m_running = false;
    bool m_inTick = false;
    uint64_t m_now = 0;
    uint64_t m_start = 0;
    uint64_t m_next = 0;
    uint64_t m_period = 0;
};
