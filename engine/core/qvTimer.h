// The timer service: the process's one source of periodic callbacks. One
// thread, woken every 10 ms by a ticker, walks a fixed table of timer units
// and calls each due unit's IQVTimerProc.
//
// A period that is not a multiple of 10 ms is rounded up (a 5 ms timer fires
// every 10 ms, a 25 ms timer every 30 ms) and a period of 0 fires on every
// tick. Time is counted in ticks received: a tick that comes while the
// thread is still busy is lost and every timer falls behind by 10 ms.
//
// Threads: qvTimerAdd and qvTimerDelete may be called from any thread, also
// from inside OnTimer. qvTimerInit and qvTimerClean are called by the
// process's start-up and shut-down code (never from OnTimer). Callbacks run
// one after another on the timer thread without any lock of the service
// held; they must not block (they set bits, post messages, signal events).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "CQVThread.h"
#include "CQVUnitPool.h"
#include "qvOsEvent.h"
#include "qvOsTicker.h"

class IQVTimerProc {
public:
    // Runs on the timer thread; handle is the timer's handle.
    virtual void OnTimer(uint32_t handle, uintptr_t param) = 0;

protected:
    ~IQVTimerProc() = default;
};

// Starts the service with max(count, 128) units. 1, or 0 when the table,
// the thread or the ticker cannot be had. While the service runs it answers
// 1 at once and keeps its live table.
int qvTimerInit(uint32_t count);
// A new timer: its handle (unit index << 16 | cookie), or 0 when no unit is
// idle (logged), the service is stopped or the callback is null.
uint32_t qvTimerAdd(uint32_t periodMs, IQVTimerProc* proc, uintptr_t param);
// Deletes a timer; stale and invalid handles are ignored. When it returns
// no callback of that timer is running any more, unless it is called on the
// timer thread itself (a callback deleting its own or another timer).
void qvTimerDelete(uint32_t handle);
// Stops the service and discards every timer without calling it.
void qvTimerClean();

// Test seams. qvTimerInitTicker starts the service on a ticker the caller
// owns and drives (a CQVOsManualTicker), which must outlive the run.
int qvTimerInitTicker(uint32_t count, IQVOsTicker* ticker);
// Scans of the unit table completed since the process started.
uint64_t qvTimerScanCount();
// Waits up to timeoutMs until at least `scans` scans have completed.
bool qvTimerWaitScans(uint64_t scans, uint32_t timeoutMs);

// The service object behind the free functions (one per process).
//
// Locks: m_mutex guards the table, the scanning flag and the firing timer.
// The loop holds it while it walks the table and releases it only around
// each OnTimer call, after taking a snapshot of the unit (handle, callback,
// parameter); so a callback never runs for a unit that was deleted before
// the snapshot, and qvTimerDelete can wait on m_fired for a callback that
// started after it.
//
// The table hands out the lowest free unit. A timer deleted while a scan is
// under way keeps its unit (callback cleared) until the scan passes it, so
// its unit is not handed out again within that scan.
class CQVTimerImp : public CQVThread {
public:
    static constexpr uint32_t kMinUnits = 128;
    static constexpr uint32_t kTickMs = 10;

    CQVTimerImp() = default;
    ~CQVTimerImp() override;

    static CQVTimerImp& Instance();

    int Init(uint32_t count, IQVOsTicker* ticker);
    uint32_t Add(uint32_t periodMs, IQVTimerProc* proc, uintptr_t param);
    void Delete(uint32_t handle);
    void Clean();
    uint64_t ScanCount();
    bool WaitScans(uint64_t scans, uint32_t timeoutMs);

protected:
    void Proc() override;
    void WakeForStop() override { m_event.Set(); }

private:
    struct Unit {
        IQVTimerProc* proc = nullptr; // null: deleted, freed when the scan passes it
        uintptr_t param = 0;
        uint32_t period = 0;
        uint32_t elapsed = 0;
        uint32_t last = 0; // elapsed at the last firing
    };

    void Scan();
    void FreeTable();

    std::mutex m_mutex;
    std::condition_variable m_fired;   // a callback returned
    std::condition_variable m_scanned; // a scan completed
    CQVUnitPool<Unit> m_units;
    bool m_scanning = false;
    uint32_t m_firing = 0; // the timer whose callback runs now, 0 = none
    uint64_t m_scans = 0;
    std::atomic<bool> m_running{false};
    CQVEvent m_event;
    CQVOsTicker m_realTicker;
    IQVOsTicker* m_ticker = nullptr;
};
